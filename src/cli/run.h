// The commands as the command line runs them: each on one image (an
// appliance's disks one after the other), saying how it ended on the
// console it is handed, and returning the exit status.
#pragma once

#include <ostream>
#include <string>

#include "cli/host.h"
#include "cli/job.h"
#include "commands/commands.h"
#include "commands/stop.h"
#include "engine/pipelined_copy.h"

namespace tessaly::cli {

// Where a command speaks, and what stops it.
struct Console {
  CliHost& host;
  std::ostream& out;
  std::ostream& err;
  commands::StopToken& stop;
};

// What the runs share: the conversion the job asks for (its target, rules,
// stop, progress and the files named besides the image), as the command
// routines take it; a result's exit status (0, 1, 130); the first line said
// about a failure (the host's, else the command's note); and that note said
// where the command failed without saying anything.
commands::ConvertOptions OptionsFor(const Job& job, const Subject& subject, Console& console,
                                    engine::PipelinedCopy& pipelined);
int StatusOf(const commands::Result& result);
std::string MessageOf(const CliHost& host, const commands::Result& result);
void SayNote(int status, const CliHost& host, const commands::Result& result, std::ostream& err);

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
