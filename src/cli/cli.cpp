#include "cli/cli.h"
#include "cli/escape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "appliance/appliance.h"
#include "cli/host.h"
#include "cli/job.h"
#include "cli/run.h"
#include "commands/clash.h"
#include "commands/commands.h"
#include "commands/stop.h"
#include "platform/platform.h"

namespace tessaly::cli {
namespace {

// Whether the map or log at `path` can be written: a regular file this
// process may write, or a new one; said on `err` where not, before anything
// is opened or copied (and an old map is kept).
bool CanWriteRecord(const std::string& path, const char* what, std::ostream& err) {
  std::optional<std::string> why;
  switch (platform::KindOf(path)) {
    case platform::FileKind::kRegular:
      why = platform::CannotWrite(path);
      break;
    case platform::FileKind::kMissing:
      why = platform::CannotCreate(path);
      break;
    case platform::FileKind::kDirectory:
      why = std::strerror(EISDIR);
      break;
    default:
      why = "it is not a regular file";
  }
  if (why)
    err << kLead << "the " << what << " " << Escaped(path) << " cannot be written: " << *why
        << '\n';
  return !why;
}

// Refuses a map or log that names the image, the appliance, the target or
// the other record, before anything is opened; the image's other files are
// checked once it is open.
bool RecordsClash(const Job& job, const std::string& path, bool appliance, std::ostream& err) {
  std::vector<commands::FileInPlay> inputs{
      commands::FileInPlay::At(appliance ? "the appliance" : "the image", path)};
  std::string target;
  if (job.command == Command::kConvert) {
    target = job.target.empty() && !appliance ? commands::TargetPathFor(path) : job.target;
  }
  if (!target.empty() && target != "-") {
    inputs.push_back(commands::FileInPlay::At("the target", platform::NativePath(target)));
  }
  std::vector<commands::FileInPlay> outputs;
  if (!job.map_path.empty()) {
    outputs.push_back(commands::FileInPlay::At("--map", platform::NativePath(job.map_path)));
  }
  if (!job.log_path.empty()) {
    outputs.push_back(commands::FileInPlay::At("--log", platform::NativePath(job.log_path)));
  }
  const std::optional<std::string> clash = commands::FindClash(inputs, outputs);
  if (clash) err << kLead << Escaped(*clash) << ": nothing was written\n";
  return clash.has_value();
}

}  // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err, bool err_is_terminal,
        const char* library_folder) {
  Job job;
  job.library_folder = library_folder;
  if (const int status = ParseCommandLine(argc, argv, out, err, job); status >= 0) return status;
  job.err_is_terminal = err_is_terminal;
  const std::string path = platform::NativePath(job.image);
  const bool appliance = appliance::IsAppliance(path);
  if (RecordsClash(job, path, appliance, err)) return kUsageExit;
  if (!job.map_path.empty() && !CanWriteRecord(platform::NativePath(job.map_path), "map", err)) {
    return 1;
  }
  if (!job.log_path.empty() && !CanWriteRecord(platform::NativePath(job.log_path), "log", err)) {
    return 1;
  }
  CliHost host(out, err, job.verbose);
  if (job.json) host.QuietResults();
  if (job.command == Command::kConvert && job.target == "-" && platform::StdoutIsTerminal()) {
    err << kLead
        << "the disk is not written to a terminal: send the standard output into a pipe "
           "or a file\n";
    return kUsageExit;
  }
  // Ctrl-C or SIGTERM stops a conversion within a piece, the opening of the
  // image and reads under way included, and the copying out of an
  // appliance's disk; the partial target is then removed. A second one,
  // while the first is still being answered (by a call into libvmdk that
  // does not heed it), ends the program at once, as SIGKILL would.
  commands::StopToken stop;
  std::optional<platform::StopRequests> stop_requests;
  if (job.command == Command::kConvert || job.command == Command::kHash ||
      job.command == Command::kCompare || appliance) {
    stop_requests.emplace([&stop] {
      if (stop.StopRequested()) {
        std::fputs("tessaly-cli: interrupted\n", stderr);
        std::_Exit(kInterruptedExit);
      }
      stop.RequestStop();
    });
  }
  Console console{host, out, err, stop};
  if (appliance) return RunAppliance(job, path, console);
  const Subject subject{
      commands::ImageChoice{path, std::nullopt}, path, {}, job.target, std::nullopt};
  return RunImage(job, subject, console);
}

}  // namespace tessaly::cli
