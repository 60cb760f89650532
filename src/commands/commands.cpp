#include "commands/commands.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "commands/image.h"
#include "commands/texts.h"
#include "platform/error.h"

namespace tessaly::commands {
namespace {

// Holds the command's binding in the session's slot and empties the slot
// however the command ends, which closes the image and releases the library.
class CurrentLibScope {
 public:
  explicit CurrentLibScope(Session& session) : slot_(session.current_lib) {
    slot_ = MakeBinding(session.library_folder);
  }
  ~CurrentLibScope() { slot_.reset(); }
  CurrentLibScope(const CurrentLibScope&) = delete;
  CurrentLibScope& operator=(const CurrentLibScope&) = delete;

  vmdk::TLibVMDK& lib() { return *slot_; }

 private:
  LibSlot& slot_;
};

Result Failed(std::string note = {}) {
  Result result;
  result.outcome = Outcome::kFailed;
  result.note = std::move(note);
  return result;
}

}  // namespace

std::string SizeReportText(std::int64_t media_size) {
  const std::int64_t kbytes = media_size / 1024;
  const std::int64_t mbytes = kbytes / 1024;
  return std::to_string(media_size) + " Bytes" + texts::kLineBreak + std::to_string(kbytes) +
         " KBytes" + texts::kLineBreak + std::to_string(mbytes) + " MBytes";
}

std::string TargetPathFor(const std::string& source) {
  for (std::size_t i = source.size(); i > 0; --i) {
    const char c = source[i - 1];
    if (c == '.') return source.substr(0, i - 1) + ".dd";
    if (platform::IsPathSeparator(c)) break;
  }
  return source + ".dd";
}

bool IsSameFile(const std::string& source, const std::string& target) {
  if (source == target) return true;
  std::optional<platform::FileIdentity> a = platform::IdentifyFile(source);
  std::optional<platform::FileIdentity> b = platform::IdentifyFile(target);
  return a && b && *a == *b;
}

ProgressScale::ProgressScale(std::int64_t media_size) : media_size_(media_size), divisor_(1) {
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  if (media_size_ > kMax) divisor_ = media_size_ / kMax + 1;
}

int ProgressScale::Position(std::int64_t offset) const {
  return static_cast<int>(offset / divisor_);
}

Result RunSizeReport(Session& session, const ImageChoice& image) {
  Host& host = session.host;
  if (std::optional<std::string> why = RefuseNonFile(image.path)) {
    host.ShowMessage({texts::kMediaSizeFailed, *why, {}});
    return Failed();
  }
  CurrentLibScope scope(session);
  vmdk::TLibVMDK& lib = scope.lib();
  if (lib.Open(image.path, vmdk::kAccessRead) != 0) {
    lib.Close();
    return Failed(texts::kNoHandle);
  }
  Result result;
  std::int64_t media_size = lib.GetMediaSize();
  if (media_size <= 0 && ReopenAsStreamConverterImage(lib, image.path)) {
    media_size = lib.GetMediaSize();
  }
  if (media_size > 0) {
    result.media_size = media_size;
    const std::string report = SizeReportText(media_size);
    if (host.HasClipboard()) {
      host.ShowMessage(
          {report + texts::kLineBreak + texts::kLineBreak + texts::kClipboardNote, {}, {}});
      host.SetClipboardText(report);
    } else {
      host.WriteResult(report);
    }
  } else {
    host.ShowMessage(
        {texts::kMediaSizeFailed, WhyUnreadable(image.path, lib),
         lib.OpenErrorDetails().empty() ? lib.LastErrorDetails() : lib.OpenErrorDetails()});
    result = Failed();
  }
  lib.Close();
  return result;
}

namespace {

// What a target is, and so how it is written.
enum class TargetKind {
  kFile,            // a new file put in place of the path once whole
  kBlockDevice,     // written in place, every byte, nothing past the disk
  kInOrder,         // a FIFO or a character device: the bytes in order
  kStandardOutput,  // the process's standard output: the bytes in order
};

struct Target {
  TargetKind kind = TargetKind::kFile;
  std::string path;       // where the bytes end up; "-" for the standard output
  bool dangling = false;  // a link that leads nowhere
};

// Where the options send the image's bytes: a folder named by the user
// holds the image's name with ".dd", as cp does; a link is followed to the
// file it leads to, which is replaced while the link stays.
Target ChooseTarget(const std::string& image, const ConvertOptions& options) {
  if (options.to_standard_output) return {TargetKind::kStandardOutput, "-"};
  std::string path = options.target.empty() ? TargetPathFor(image) : options.target;
  if (!options.target.empty() && platform::KindOf(path) == platform::FileKind::kDirectory) {
    if (!platform::IsPathSeparator(path.back())) path += platform::NativePath("/");
    path += platform::FileNameOf(TargetPathFor(image));
  }
  if (platform::IsLink(path)) {
    std::optional<std::string> real = platform::RealPath(path);
    if (!real) return {TargetKind::kFile, path, true};
    path = *real;
  }
  switch (platform::KindOf(path)) {
    case platform::FileKind::kBlockDevice:
      return {TargetKind::kBlockDevice, path};
    case platform::FileKind::kCharDevice:
    case platform::FileKind::kFifo:
      return {TargetKind::kInOrder, path};
    default:
      return {TargetKind::kFile, path};
  }
}

// Why a file target cannot take the disk, said before anything is written;
// nullopt when nothing stands in the way.
std::optional<Message> RefuseFile(const Target& target, std::int64_t media_size,
                                  const ConvertOptions& options) {
  const std::string& path = target.path;
  // The link is never replaced by a file.
  if (target.dangling) {
    return Message{texts::kWriteFailed, path + " is a link that leads nowhere", {}};
  }
  switch (platform::KindOf(path)) {
    case platform::FileKind::kMissing:
      break;
    case platform::FileKind::kRegular:
      // Opening it for writing would say the same.
      if (std::optional<std::string> why = platform::CannotWrite(path)) {
        return Message{texts::kWriteFailed, *why, {}};
      }
      break;
    case platform::FileKind::kDirectory:
      return Message{texts::kWriteFailed, path + " is a folder", {}};
    default:
      return Message{texts::kWriteFailed, path + " is neither a file nor a device", {}};
  }
  if (!options.check_space) return std::nullopt;
  const std::string folder = platform::FolderOf(path);
  const auto needed = static_cast<std::uint64_t>(media_size);
  if (std::optional<std::uint64_t> max = platform::MaxFileSize(folder); max && needed > *max) {
    return Message{texts::kWriteFailed,
                   "the raw image needs " + std::to_string(needed) +
                       " bytes, but files where it goes can hold at most " + std::to_string(*max) +
                       " bytes",
                   {}};
  }
  // The new file is written beside an old one, which stays until the new
  // one is whole: its room is not free.
  if (std::optional<std::uint64_t> free = platform::FreeSpace(folder);
      !options.holes && free && needed > *free) {
    return Message{texts::kWriteFailed,
                   "the raw image needs " + std::to_string(needed) + " bytes, but only " +
                       std::to_string(*free) + " bytes are free where it goes",
                   {}};
  }
  return std::nullopt;
}

platform::OutputFile OpenTarget(const Target& target, const StopToken* stop) {
  switch (target.kind) {
    case TargetKind::kFile:
      return platform::OutputFile::CreateBeside(target.path);
    case TargetKind::kBlockDevice:
      return platform::OutputFile::OpenExisting(target.path, true);
    case TargetKind::kInOrder:
      return platform::OutputFile::OpenExisting(
          target.path, false, [stop] { return stop != nullptr && stop->StopRequested(); });
    case TargetKind::kStandardOutput:
      break;
  }
  return platform::OutputFile::StandardOutput();
}

// Why an opened block device cannot take the disk; nullopt when it can.
std::optional<Message> RefuseDevice(const Target& target, platform::OutputFile& device,
                                    std::int64_t media_size) {
  if (!device.IsOpen()) {
    return Message{texts::kWriteFailed,
                   device.InUse() ? target.path + " is in use (mounted, or held by the system)"
                                  : device.LastError(),
                   {}};
  }
  const std::optional<std::int64_t> size = device.DeviceSize();
  if (size && *size < media_size) {
    return Message{texts::kWriteFailed,
                   "the device " + target.path + " holds " + std::to_string(*size) +
                       " bytes, but the disk has " + std::to_string(media_size),
                   {}};
  }
  return std::nullopt;
}

}  // namespace

Result RunConversion(Session& session, const ImageChoice& image, const ConvertOptions& options) {
  Host& host = session.host;
  Result result;
  const Target where = ChooseTarget(image.path, options);
  result.target = where.path;
  result.target_in_place = where.kind != TargetKind::kFile;
  result.target_existed = where.kind == TargetKind::kFile && !where.dangling &&
                          platform::KindOf(where.path) == platform::FileKind::kRegular;
  auto failed = [&result]() -> Result& {
    result.outcome = Outcome::kFailed;
    return result;
  };
  const bool named = where.kind != TargetKind::kStandardOutput;
  if (named && IsSameFile(image.path, where.path)) {
    host.ShowMessage({texts::kSameFile, where.path, {}});
    return failed();
  }
  ImageRules rules{session.library_folder, options.outside_folder};
  rules.stop = options.stop;
  if (std::optional<std::string> why = RefuseNonFile(image.path)) {
    throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, image.path, *why);
  }

  auto stopped = [&]() -> Result& {
    // Stopped before the copy: nothing was written.
    host.ShowMessage({texts::kInterrupted, {}, {}});
    result.outcome = Outcome::kInterrupted;
    return result;
  };
  CurrentLibScope scope(session);
  vmdk::TLibVMDK& lib = scope.lib();
  {
    // A stop while the image opens aborts libvmdk's work; whatever that
    // makes fail is then no failure of the image.
    StopToken::Watch watch(options.stop, lib);
    try {
      if (OpenImageFile(lib, image) != 0) {
        failed().note = texts::kNoHandle;
        return result;
      }
      result.opened = OpenImageData(lib, image.path, rules);
    } catch (const Error&) {
      if (options.stop != nullptr && options.stop->StopRequested()) return stopped();
      throw;
    }
  }
  if (options.stop != nullptr && options.stop->StopRequested()) return stopped();
  const std::int64_t media_size = lib.GetMediaSize();
  if (media_size <= 0) {
    host.ShowMessage(
        {texts::kMediaSizeFailed, WhyUnreadable(image.path, lib), lib.LastErrorDetails()});
    return failed();
  }
  result.media_size = media_size;
  // Checked once the image is open, so that no extent or parent of the image
  // is ever written over: not through its own name, nor through a loop
  // device that reads and writes it.
  auto reads = [&result](std::optional<platform::FileIdentity> id) {
    return id && result.opened.Reads(*id);
  };
  if (named &&
      (reads(platform::IdentifyFile(where.path)) ||
       (where.kind == TargetKind::kBlockDevice && reads(platform::LoopBackingFile(where.path))))) {
    host.ShowMessage({texts::kSameFile, where.path, {}});
    return failed();
  }
  if (where.kind == TargetKind::kFile) {
    if (std::optional<Message> refusal = RefuseFile(where, media_size, options)) {
      host.ShowMessage(*refusal);
      return failed();
    }
  }
  if (options.stop != nullptr && options.stop->StopRequested()) return stopped();

  platform::OutputFile target = OpenTarget(where, options.stop);
  // Stopped while a FIFO waited for its reader.
  if (options.stop != nullptr && options.stop->StopRequested()) return stopped();
  if (where.kind == TargetKind::kBlockDevice) {
    if (std::optional<Message> refusal = RefuseDevice(where, target, media_size)) {
      host.ShowMessage(*refusal);
      return failed();
    }
  }
  const ProgressScale scale(media_size);
  host.SetProgressRange(0, scale.Max());
  const std::uint32_t start = platform::TickCount();

  CopyJob job{lib,
              target,
              media_size,
              [&](std::int64_t offset) {
                host.SetProgressPosition(scale.Position(offset));
                if (options.byte_progress) options.byte_progress(offset, media_size);
              },
              [&] {
                // Each reader's opening is checked as the first was, and
                // must come to the same files.
                auto reader = MakeBinding(session.library_folder);
                if (!OpenImage(*reader, image, rules).SameFilesAs(result.opened)) {
                  throw Error(ErrorKind::kGeneral,
                              "the files of " + image.path + " changed while it was read",
                              image.path);
                }
                return reader;
              },
              options.stop,
              result.opened.known_zeros};
  ChunkLoop chunk_loop;
  CopyEngine& engine = options.engine != nullptr ? *options.engine : chunk_loop;
  CopyReport report = engine.Copy(job);
  result.bytes_written = report.offset;
  result.unreadable = report.unreadable;

  bool complete = report.status == CopyReport::Status::kComplete;
  switch (report.status) {
    case CopyReport::Status::kComplete:
      break;
    case CopyReport::Status::kWriteFailed:
      host.ShowMessage({texts::kWriteFailed, report.reason, {}});
      break;
    case CopyReport::Status::kReadFailed:
      host.ShowMessage({texts::kReadFailedAt + std::to_string(report.offset), {}, report.reason});
      break;
    case CopyReport::Status::kInterrupted:
      // A partial file goes; an old target stays as it was.
      target.Discard();
      if (!result.target_in_place) result.bytes_written = 0;
      host.ShowMessage({texts::kInterrupted, {}, {}});
      result.outcome = Outcome::kInterrupted;
      return result;
  }
  if (!target.Close() && complete) {
    host.ShowMessage({texts::kWriteFailed, target.LastError(), {}});
    complete = false;
  }
  // The whole disk takes the target's place in one step; never a part.
  if (complete && where.kind == TargetKind::kFile && !target.ReplaceTarget(where.path)) {
    host.ShowMessage({texts::kWriteFailed, target.LastError(), {}});
    complete = false;
  }
  if (!complete) target.Discard();
  result.elapsed_ms = platform::TickCount() - start;
  host.SetStatusText(texts::kDoneIn + std::to_string(result.elapsed_ms) + "ms");
  if (!complete) return failed();
  result.digests = std::move(report.digests);
  return result;
}

}  // namespace tessaly::commands
