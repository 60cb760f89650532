#include "cli/record.h"
#include "cli/escape.h"

#include <fstream>
#include <optional>
#include <vector>

#include "cli/forensic.h"
#include "cli/say.h"
#include "commands/image.h"
#include "error/error.h"
#include "platform/platform.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

// What kind of target a conversion wrote, for the record.
std::string TargetKindOf(const std::string& target) {
  if (target == "-") return "standard output";
  switch (platform::KindOf(target)) {
    case platform::FileKind::kBlockDevice:
      return "block device";
    case platform::FileKind::kCharDevice:
      return "character device";
    case platform::FileKind::kFifo:
      return "FIFO";
    default:
      return "file";
  }
}

// A file as the record lists it: its size and modification time now.
AcquisitionRecord::File FileRecord(const std::string& role, const std::string& path) {
  AcquisitionRecord::File file{role, path, -1, {}};
  if (std::optional<std::uint64_t> size = platform::FileSizeOf(path)) {
    file.size = static_cast<std::int64_t>(*size);
  }
  if (std::optional<std::int64_t> when = platform::ModifiedTime(path)) {
    file.modified = UtcTime(static_cast<std::time_t>(*when));
  }
  return file;
}

// Every file the disk was read from, as the opening found them; where it
// did not finish, the image alone. An appliance's disk was read from a copy
// that is gone: the record names the appliance.
std::vector<AcquisitionRecord::File> FilesOf(const Subject& subject,
                                             const commands::Result& result) {
  if (!subject.disk.empty()) return {FileRecord("appliance", subject.shown)};
  std::vector<AcquisitionRecord::File> files;
  for (const commands::ImageFile& file : result.opened.files) {
    files.push_back({commands::RoleName(file.role), file.path, file.size,
                     file.modified ? UtcTime(static_cast<std::time_t>(*file.modified)) : ""});
  }
  if (files.empty()) files.push_back(FileRecord("image", subject.chosen.path));
  return files;
}

std::string OutcomeOf(const commands::Result& result, const Ending& ending) {
  return ending.message.empty() || result.outcome == commands::Outcome::kDone
             ? OutcomeName(result.outcome)
             : "failed";
}

// The map is written like a target: whole into a new file beside it, put
// in place at the end; an old map stays until then.
void WriteMap(const Job& job, const commands::Result& result, const Ending& ending,
              std::ostream& err) {
  const std::string outcome = OutcomeOf(result, ending);
  const std::int64_t size = result.media_size > 0 ? result.media_size : 0;
  // A file that did not take the target's name was removed: nothing of the
  // disk is kept.
  const bool kept = result.outcome == commands::Outcome::kDone || result.target_in_place;
  const std::string text = RescueMap(
      size, kept ? result.bytes_written : 0,
      kept ? result.unreadable : std::vector<commands::ByteRange>{},
      {"Mapfile. Created by tessaly-cli " + std::string(kVersion),
       "Command line: " + job.command_line, "Start time:   " + UtcTime(ending.start) + " UTC",
       "Current time: " + UtcTime(std::time(nullptr)) + " UTC",
       outcome == "done" ? "Finished" : "Ended: " + outcome});
  const std::string path = platform::NativePath(job.map_path);
  platform::OutputFile map = platform::OutputFile::CreateBeside(path);
  std::size_t written = 0;
  if (!map.Write(text.data(), text.size(), &written) || !map.Close() || !map.ReplaceTarget(path)) {
    err << kLead << "the map " << Escaped(job.map_path)
        << " could not be written: " << map.LastError() << '\n';
    map.Discard();
  }
}

void WriteLog(const Job& job, const Subject& subject, const commands::Result& result,
              const Ending& ending, std::ostream& err) {
  AcquisitionRecord r;
  r.program = std::string("tessaly-cli ") + kVersion;
  r.libvmdk = result.opened.library_version;
  if (r.libvmdk.empty()) {
    try {
      r.libvmdk = commands::MakeBinding(job.library_folder)->Version();
    } catch (const Error&) {
      // No library: the record says "unknown".
    }
  }
  r.command_line = job.command_line;
  r.user = platform::UserName();
  r.host = platform::HostName();
  r.start = UtcTime(ending.start);
  r.end = UtcTime(std::time(nullptr));
  r.image = subject.shown;
  r.disk = subject.disk;
  if (subject.checks) {
    r.manifest = ManifestSaid(*subject.checks);
    r.certificate = subject.checks->certificate;
  }
  r.files = FilesOf(subject, result);
  r.media_size = result.media_size;
  r.target = result.target.empty() ? subject.target : result.target;
  r.target_kind = TargetKindOf(r.target);
  r.bytes_written = result.bytes_written;
  r.digests = result.digests;
  r.verification = ending.verification;
  r.read_back = ending.read_back;
  r.unreadable = result.unreadable;
  r.outcome = OutcomeOf(result, ending);
  r.message = ending.message;
  // Appended, never cut: the records before stay as they are.
  std::ofstream log(platform::NativePath(job.log_path), std::ios::binary | std::ios::app);
  log << (job.json ? RecordJson(r) + "\n" : RecordText(r));
  log.flush();
  if (!log) err << kLead << "the log " << Escaped(job.log_path) << " could not be written\n";
}

}  // namespace

void KeepRecord(const Job& job, const Subject& subject, const commands::Result& result,
                const Ending& ending, std::ostream& err) {
  // Refused for files that clash: nothing is written, no record either.
  if (result.refused) return;
  if (!job.map_path.empty()) WriteMap(job, result, ending, err);
  if (!job.log_path.empty()) WriteLog(job, subject, result, ending, err);
}

}  // namespace tessaly::cli
