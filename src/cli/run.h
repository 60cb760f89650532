// The commands as the command line runs them: each on one image (an
// appliance's disks one after the other), saying how it ended on the
// console it is handed, and returning the exit status.
#pragma once

#include <ostream>
#include <string>

#include "cli/host.h"
#include "cli/job.h"
#include "commands/stop.h"

namespace tessaly::cli {

// Where a command speaks, and what stops it.
struct Console {
  CliHost& host;
  std::ostream& out;
  std::ostream& err;
  commands::StopToken& stop;
};

// The job's command on one image.
int RunImage(const Job& job, const Subject& subject, Console& console);
// hash and compare on one image: its disk read as convert reads it, hashed,
// or compared with the raw image the job names; nothing written.
int RunHash(const Job& job, const Subject& subject, Console& console);
int RunCompare(const Job& job, const Subject& subject, Console& console);
// The job's command on each disk of the appliance at `path`, each copied out
// into a private folder first; the worst exit status.
int RunAppliance(const Job& job, const std::string& path, Console& console);

}  // namespace tessaly::cli
