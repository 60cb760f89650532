#include "cli/record.h"
#include "cli/escape.h"

#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "cli/forensic.h"
#include "cli/say.h"
#include "commands/image.h"
#include "commands/inspect.h"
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

// A file as the record lists it: its absolute path, its size and
// modification time now, or that it is missing.
AcquisitionRecord::File FileRecord(const std::string& role, const std::string& path) {
  AcquisitionRecord::File file{role, platform::AbsolutePath(path), -1, {}};
  file.missing = platform::KindOf(path) == platform::FileKind::kMissing;
  if (std::optional<std::uint64_t> size = platform::FileSizeOf(path)) {
    file.size = static_cast<std::int64_t>(*size);
  }
  if (std::optional<std::int64_t> when = platform::ModifiedTime(path)) {
    file.modified = UtcTime(static_cast<std::time_t>(*when));
  }
  return file;
}

// Every file the disk was read from, as the opening found them. Where the
// opening did not finish, the files the image's own account names (those
// that are not there marked missing), as info gives it. An appliance's disk
// was read from a copy that is gone: the record names the appliance.
std::vector<AcquisitionRecord::File> FilesOf(const Subject& subject, const commands::Result& result,
                                             const commands::ImageInfo* account) {
  if (!subject.disk.empty()) return {FileRecord("appliance", subject.shown)};
  std::vector<AcquisitionRecord::File> files;
  for (const commands::ImageFile& file : result.opened.files) {
    files.push_back({commands::RoleName(file.role), platform::AbsolutePath(file.path), file.size,
                     file.modified ? UtcTime(static_cast<std::time_t>(*file.modified)) : ""});
  }
  if (!files.empty()) return files;
  files.push_back(FileRecord("image", subject.chosen.path));
  if (account == nullptr) return files;
  std::set<std::string> listed{subject.chosen.path};
  for (std::size_t i = 0; i < account->chain.size(); ++i) {
    const commands::LayerReport& layer = account->chain[i];
    if (i > 0 && listed.insert(layer.path).second)
      files.push_back(FileRecord("parent", layer.path));
    for (const commands::ExtentReport& extent : layer.extents) {
      if (extent.path.empty() || !listed.insert(extent.path).second) continue;
      files.push_back(FileRecord(i == 0 ? "extent" : "parent extent", extent.path));
    }
  }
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
       outcome == "done" ? "Finished" : "Ended: " + outcome},
      outcome == "done");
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
  r.operating_system = platform::OperatingSystem();
  r.working_folder = platform::CurrentFolder();
  r.case_info = job.case_info;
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
  // Where the conversion did not open the image, its own account (as info
  // gives it) says what it could: its files, the size its descriptor gives.
  std::optional<commands::ImageInfo> account;
  if (result.opened.files.empty() && subject.disk.empty()) {
    try {
      account = commands::InspectImage(
          subject.chosen, commands::ImageRules{job.library_folder, job.outside_folder});
    } catch (const Error&) {
      // No library: the image alone.
    }
  }
  r.files = FilesOf(subject, result, account ? &*account : nullptr);
  r.media_size = result.media_size;
  if (r.media_size < 0 && account && account->media_size > 0) r.media_size = account->media_size;
  if (!result.opened.layers.empty()) {
    r.sector_size = result.opened.layers[0].logical_sector_size;
  } else if (account && !account->chain.empty()) {
    r.sector_size = account->chain[0].logical_sector_size;
  }
  r.target = result.target.empty() ? subject.target : result.target;
  if (!r.target.empty() && r.target != "-") r.target = platform::AbsolutePath(r.target);
  r.target_kind = TargetKindOf(r.target);
  r.bytes_written = result.bytes_written;
  r.digests = result.digests;
  r.verification = ending.verification;
  r.read_back = ending.read_back;
  r.unreadable = result.unreadable;
  r.outcome = OutcomeOf(result, ending);
  r.message = ending.message;
  // Appended, never cut: the records before stay as they are.
  std::ofstream log(platform::FileSystemPath(job.log_path), std::ios::binary | std::ios::app);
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
