#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "appliance/appliance.h"
#include "cli/host.h"
#include "cli/job.h"
#include "cli/run.h"
#include "commands/stop.h"
#include "platform/platform.h"

namespace tessaly::cli {
namespace {

// Opens a map or log file to append to, before anything is copied: one that
// cannot be written stops the job before it starts (and an old map is not
// emptied yet).
bool OpenRecordFile(std::ofstream& file, const std::string& path, const char* what,
                    std::ostream& err) {
  file.open(platform::NativePath(path), std::ios::binary | std::ios::app);
  if (!file) {
    err << "the " << what << " " << path << " cannot be written: " << std::strerror(errno) << '\n';
  }
  return static_cast<bool>(file);
}

}  // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err, bool err_is_terminal,
        const char* library_folder) {
  Job job;
  if (const int status = ParseCommandLine(argc, argv, out, err, job); status >= 0) return status;
  job.err_is_terminal = err_is_terminal;
  job.library_folder = library_folder;
  std::ofstream map_file;
  std::ofstream log_file;
  if (!job.map_path.empty()) {
    if (!OpenRecordFile(map_file, job.map_path, "map", err)) return 1;
    job.map = &map_file;
  }
  if (!job.log_path.empty()) {
    if (!OpenRecordFile(log_file, job.log_path, "log", err)) return 1;
    job.log = &log_file;
  }
  CliHost host(out, err, job.verbose);
  if (job.json) host.QuietResults();
  if (job.command == Command::kConvert && job.target == "-" && platform::StdoutIsTerminal()) {
    err << "the disk is not written to a terminal: send the standard output into a pipe "
           "or a file\n";
    return kUsageExit;
  }
  const std::string path = platform::NativePath(job.image);
  // Ctrl-C or SIGTERM stops a conversion within a piece, the opening of the
  // image and reads under way included, and the copying out of an
  // appliance's disk; the partial target is then removed. A second one,
  // while the first is still being answered (by a call into libvmdk that
  // does not heed it), ends the program at once, as SIGKILL would.
  commands::StopToken stop;
  std::optional<platform::StopRequests> stop_requests;
  const bool appliance = appliance::IsAppliance(path);
  if (job.command == Command::kConvert || appliance) {
    stop_requests.emplace([&stop] {
      if (stop.StopRequested()) {
        std::fputs("interrupted\n", stderr);
        std::_Exit(kInterruptedExit);
      }
      stop.RequestStop();
    });
  }
  Console console{host, out, err, stop};
  if (appliance) return RunAppliance(job, path, console);
  return RunImage(job, Subject{{path, std::nullopt}, path, {}, job.target}, console);
}

}  // namespace tessaly::cli
