#include "commands/commands.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "commands/coverage.h"
#include "commands/image.h"
#include "commands/staging.h"
#include "commands/texts.h"
#include "error/error.h"
#include "vmdk/grain_map.h"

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

std::string DeviceNameRefused(const std::string& path, const std::string& device) {
  return path + " is the device " + device +
         " on Windows, not a file: give another name, or \\\\.\\" + device + " to mean the device";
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
  if (OpenImageFile(lib, image) != 0) {
    lib.Close();
    return Failed(texts::kNoHandle);
  }
  Result result;
  std::int64_t media_size = lib.GetMediaSize();
  if (media_size <= 0 && (ReopenAsStreamConverterImage(lib, image.path) ||
                          staging::ReopenWithCanonicalDescriptor(lib, image.path))) {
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
  kTaken,           // no target: ConvertOptions::take gets the bytes
};

struct Target {
  TargetKind kind = TargetKind::kFile;
  std::string path;       // where the bytes end up; "-" for the standard output
  bool dangling = false;  // a link that leads nowhere
  // The device a file name stands for on this system (Windows: aux.dd is
  // AUX), where it does.
  std::optional<std::string> device = std::nullopt;
};

// Where the options send the image's bytes: a folder named by the user
// holds the image's name with ".dd", as cp does; a link is followed to the
// file it leads to, which is replaced while the link stays.
Target ChooseTarget(const std::string& image, const ConvertOptions& options) {
  if (options.take) return {TargetKind::kTaken, ""};
  if (options.to_standard_output) return {TargetKind::kStandardOutput, "-"};
  std::string path = options.target.empty() ? TargetPathFor(image) : options.target;
  if (!options.target.empty() && platform::KindOf(path) == platform::FileKind::kDirectory) {
    if (!platform::IsPathSeparator(path.back())) path += platform::NativePath("/");
    path += platform::FileNameOf(TargetPathFor(image));
  }
  if (std::optional<std::string> device = platform::ReservedDeviceName(path)) {
    return {TargetKind::kFile, path, false, device};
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

// "writefile failed" with its cause, which names the target first: "out.dd:
// Permission denied", "the standard output: Broken pipe".
Message WriteFailed(const Target& target, const std::string& why) {
  if (target.kind == TargetKind::kTaken) return Message{texts::kWriteFailed, why, {}};
  const std::string name =
      target.kind == TargetKind::kStandardOutput ? std::string("the standard output") : target.path;
  if (why.find(name) != std::string::npos) return Message{texts::kWriteFailed, why, {}};
  return Message{texts::kWriteFailed, name + ": " + why, {}};
}

// Why a file target cannot take the disk, said before anything is written;
// nullopt when nothing stands in the way.
std::optional<Message> RefuseFile(const Target& target, std::int64_t media_size,
                                  const ConvertOptions& options) {
  const std::string& path = target.path;
  if (target.device) return WriteFailed(target, DeviceNameRefused(path, *target.device));
  // The link is never replaced by a file.
  if (target.dangling) {
    return WriteFailed(target, path + " is a link that leads nowhere");
  }
  switch (platform::KindOf(path)) {
    case platform::FileKind::kMissing:
      break;
    case platform::FileKind::kRegular:
      // Opening it for writing would say the same.
      if (std::optional<std::string> why = platform::CannotWrite(path)) {
        return WriteFailed(target, *why);
      }
      break;
    case platform::FileKind::kDirectory:
      return WriteFailed(target, path + " is a folder");
    default:
      return WriteFailed(target, path + " is neither a file nor a device");
  }
  if (!options.check_space) return std::nullopt;
  const std::string folder = platform::FolderOf(path);
  const auto needed = static_cast<std::uint64_t>(media_size);
  if (std::optional<std::uint64_t> max = platform::MaxFileSize(folder); max && needed > *max) {
    return WriteFailed(target, "the raw image needs " + std::to_string(needed) +
                                   " bytes, but files where it goes can hold at most " +
                                   std::to_string(*max) + " bytes");
  }
  // The new file is written beside an old one, which stays until the new
  // one is whole: its room is not free.
  if (std::optional<std::uint64_t> free = platform::FreeSpace(folder);
      !options.holes && free && needed > *free) {
    return WriteFailed(target, "the raw image needs " + std::to_string(needed) +
                                   " bytes, but only " + std::to_string(*free) +
                                   " bytes are free where it goes");
  }
  return std::nullopt;
}

platform::OutputFile OpenTarget(const Target& target, const ConvertOptions& options) {
  const StopToken* stop = options.stop;
  switch (target.kind) {
    case TargetKind::kTaken:
      return platform::OutputFile::Taking(options.take);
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
    return WriteFailed(target, device.InUse()
                                   ? target.path + " is in use (mounted, or held by the system)"
                                   : device.LastError());
  }
  const std::optional<std::int64_t> size = device.DeviceSize();
  if (size && *size < media_size) {
    return WriteFailed(target, "the device " + target.path + " holds " + std::to_string(*size) +
                                   " bytes, but the disk has " + std::to_string(media_size));
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The runs of the disk a single-layer image reads from its sparse extents,
// with the grain size their headers give; none for a chain, where a grain
// of one layer may stand over data of another.
std::vector<GrainRun> GrainRunsOf(const OpenedImage& opened) {
  std::vector<GrainRun> runs;
  if (opened.layers.size() != 1) return runs;
  for (const ExtentReport& extent : opened.layers[0].extents) {
    if (extent.type != "sparse" || extent.offset < 0 || extent.size <= 0) continue;
    const std::optional<vmdk::SparseHeaderFacts> header = vmdk::SparseHeaderFactsOf(extent.path);
    if (!header) continue;
    const std::uint64_t grain = header->grain_sectors * 512;
    // A power of two from a sector to 16 MiB, as the format has them.
    if (grain < 512 || grain > (16u << 20) || (grain & (grain - 1)) != 0) continue;
    runs.push_back({extent.offset, extent.size, static_cast<std::int64_t>(grain)});
  }
  return runs;
}

// One conversion, step by step: each step says a failure itself and
// returns false, or raises an Error the caller says.
class Conversion {
 public:
  Conversion(Session& session, const ImageChoice& image, const ConvertOptions& options)
      : session_(session),
        host_(session.host),
        image_(image),
        options_(options),
        where_(ChooseTarget(image.path, options)) {
    result_.target = where_.path;
    result_.target_in_place = where_.kind != TargetKind::kFile;
    result_.target_existed = where_.kind == TargetKind::kFile && !where_.dangling &&
                             platform::KindOf(where_.path) == platform::FileKind::kRegular;
  }

  Result Run() {
    if (!RefuseSameFileByName()) return Failed();
    if (std::optional<std::string> why = RefuseNonFile(image_.path)) {
      throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, image_.path, *why);
    }
    CurrentLibScope scope(session_);
    vmdk::TLibVMDK& lib = scope.lib();
    if (!Open(lib)) return result_;
    if (StopAsked()) return Stopped();
    if (!LearnMediaSize(lib) || !RefuseClashes() || !RefuseUnfitFile()) return Failed();
    if (StopAsked()) return Stopped();
    platform::OutputFile target = OpenTarget(where_, options_);
    // Stopped while a FIFO waited for its reader.
    if (StopAsked()) return Stopped();
    if (!RefuseUnfitDevice(target)) return Failed();
    return Copy(lib, target);
  }

 private:
  bool StopAsked() const { return options_.stop != nullptr && options_.stop->StopRequested(); }
  bool Named() const {
    return where_.kind != TargetKind::kStandardOutput && where_.kind != TargetKind::kTaken;
  }

  Result& Failed() {
    result_.outcome = Outcome::kFailed;
    return result_;
  }
  // Stopped before the copy: nothing was written.
  Result& Stopped() {
    host_.ShowMessage({texts::kInterrupted, {}, {}});
    result_.outcome = Outcome::kInterrupted;
    return result_;
  }
  bool Refuse(const Message& message) {
    host_.ShowMessage(message);
    return false;
  }

  bool RefuseSameFileByName() {
    return !(Named() && IsSameFile(image_.path, where_.path)) ||
           Refuse({texts::kSameFile, where_.path, {}});
  }

  // Opens the image and every file it is read from into `result_.opened`;
  // false where it did not open and the result says why (a stop included).
  bool Open(vmdk::TLibVMDK& lib) {
    ImageRules rules{session_.library_folder, options_.outside_folder};
    rules.stop = options_.stop;
    rules.take_cut_short = options_.salvage;
    // A stop while the image opens aborts libvmdk's work; whatever that
    // makes fail is then no failure of the image.
    StopToken::Watch watch(options_.stop, lib);
    try {
      if (OpenImageFile(lib, image_) != 0) {
        Failed().note = texts::kNoHandle;
        return false;
      }
      result_.opened = OpenImageData(lib, image_.path, rules);
    } catch (const Error&) {
      if (!StopAsked()) throw;
      Stopped();
      return false;
    }
    return true;
  }

  bool LearnMediaSize(vmdk::TLibVMDK& lib) {
    result_.media_size = lib.GetMediaSize();
    if (result_.media_size > 0) return true;
    result_.media_size = -1;
    return Refuse(
        {texts::kMediaSizeFailed, WhyUnreadable(image_.path, lib), lib.LastErrorDetails()});
  }

  // Every file read: the image's own, as opened, and those the caller names.
  std::vector<FileInPlay> Inputs() const {
    static const char* const kRoles[] = {"the image", "the image's extent", "the parent image",
                                         "the parent's extent"};
    std::vector<FileInPlay> inputs;
    for (const ImageFile& file : result_.opened.files) {
      inputs.push_back({kRoles[static_cast<int>(file.role)], file.path, file.identity});
    }
    for (const FileInPlay& file : options_.also_read) {
      inputs.push_back(FileInPlay::At(file.role, file.path));
    }
    return inputs;
  }

  // Checked once the image is open, so that no file it is read from is
  // ever written over: not the target through its own name, nor through a
  // loop device that reads and writes it (said as the window says it), nor
  // the standard output, a map or a log (the caller's mistake).
  bool RefuseClashes() {
    const std::vector<FileInPlay> inputs = Inputs();
    auto reads = [&inputs](std::optional<platform::FileIdentity> id) {
      return id && std::any_of(inputs.begin(), inputs.end(),
                               [&id](const FileInPlay& input) { return input.identity == id; });
    };
    if (Named() && (reads(platform::IdentifyFile(where_.path)) ||
                    (where_.kind == TargetKind::kBlockDevice &&
                     reads(platform::LoopBackingFile(where_.path))))) {
      return Refuse({texts::kSameFile, where_.path, {}});
    }
    std::vector<FileInPlay> outputs;
    if (Named()) {
      outputs.push_back(FileInPlay::At("the target", where_.path));
    } else if (where_.kind == TargetKind::kStandardOutput) {
      outputs.push_back({"the standard output", {}, platform::StandardOutputIdentity()});
    }
    for (const FileInPlay& file : options_.also_written) {
      outputs.push_back(FileInPlay::At(file.role, file.path));
    }
    const std::optional<std::string> clash = FindClash(inputs, outputs);
    if (!clash) return true;
    result_.refused = true;
    return Refuse({*clash, {}, {}});
  }

  bool RefuseUnfitFile() {
    if (where_.kind != TargetKind::kFile) return true;
    std::optional<Message> refusal = RefuseFile(where_, result_.media_size, options_);
    return !refusal || Refuse(*refusal);
  }

  bool RefuseUnfitDevice(platform::OutputFile& target) {
    if (where_.kind != TargetKind::kBlockDevice) return true;
    std::optional<Message> refusal = RefuseDevice(where_, target, result_.media_size);
    return !refusal || Refuse(*refusal);
  }

  // Each reader's opening is checked as the first was, and must come to the
  // same files.
  std::unique_ptr<vmdk::TLibVMDK> OpenReader() const {
    ImageRules rules{session_.library_folder, options_.outside_folder};
    rules.stop = options_.stop;
    rules.take_cut_short = options_.salvage;
    auto reader = MakeBinding(session_.library_folder);
    if (!OpenImage(*reader, image_, rules).SameFilesAs(result_.opened)) {
      throw Error(ErrorKind::kGeneral, "the files of " + image_.path + " changed while it was read",
                  image_.path);
    }
    return reader;
  }

  Result Copy(vmdk::TLibVMDK& lib, platform::OutputFile& target) {
    const std::int64_t media_size = result_.media_size;
    const ProgressScale scale(media_size);
    host_.SetProgressRange(0, scale.Max());
    const std::uint32_t start = platform::TickCount();
    CopyJob job{lib, target, media_size,
                [&](std::int64_t offset) {
                  host_.SetProgressPosition(scale.Position(offset));
                  if (options_.byte_progress) options_.byte_progress(offset, media_size);
                },
                [this] { return OpenReader(); }, options_.stop,
                // Lost grains are never read: salvage reports them at once.
                Union(result_.opened.known_zeros, result_.opened.known_missing),
                result_.opened.known_missing, GrainRunsOf(result_.opened)};
    ChunkLoop chunk_loop;
    CopyEngine& engine = options_.engine != nullptr ? *options_.engine : chunk_loop;
    CopyReport report = engine.Copy(job);
    result_.bytes_written = report.offset;
    result_.unreadable = report.unreadable;
    if (report.status == CopyReport::Status::kInterrupted) {
      // A partial file goes; an old target stays as it was.
      target.Discard();
      if (!result_.target_in_place) result_.bytes_written = 0;
      return Stopped();
    }
    const bool complete = Finish(report, target);
    result_.elapsed_ms = platform::TickCount() - start;
    host_.SetStatusText(texts::kDoneIn + std::to_string(result_.elapsed_ms) + "ms");
    if (!complete) return Failed();
    result_.digests = std::move(report.digests);
    return result_;
  }

  // Which file of the image holds the media's byte `offset` (where the
  // image's own layer names one), and libvmdk's cause for the failure
  // there.
  std::string WhatFailedAt(std::int64_t offset, const std::string& details) const {
    std::string file;
    if (!result_.opened.layers.empty()) {
      for (const ExtentReport& extent : result_.opened.layers[0].extents) {
        if (extent.offset >= 0 && offset >= extent.offset && offset - extent.offset < extent.size) {
          file = extent.path;
        }
      }
    }
    const std::string cause = vmdk::InnermostCause(details);
    if (file.empty()) return cause;
    return cause.empty() ? file : file + ": " + cause;
  }

  // Says how the copy ended, closes the target, and puts a whole file in
  // place (never a part); true when the whole disk is there.
  bool Finish(const CopyReport& report, platform::OutputFile& target) {
    bool complete = report.status == CopyReport::Status::kComplete;
    if (report.status == CopyReport::Status::kWriteFailed) {
      host_.ShowMessage(WriteFailed(where_, report.reason));
    } else if (report.status == CopyReport::Status::kReadFailed) {
      result_.read_failed_at = report.offset;
      host_.ShowMessage({texts::kReadFailedAt + std::to_string(report.offset),
                         WhatFailedAt(report.offset, report.reason), report.reason});
    }
    if (!target.Close() && complete) {
      complete = Refuse(WriteFailed(where_, target.LastError()));
    }
    if (complete && where_.kind == TargetKind::kFile && !target.ReplaceTarget(where_.path)) {
      complete = Refuse(WriteFailed(where_, target.LastError()));
    }
    if (!complete) target.Discard();
    return complete;
  }

  Session& session_;
  Host& host_;
  const ImageChoice& image_;
  const ConvertOptions& options_;
  const Target where_;
  Result result_;
};

}  // namespace

Result RunConversion(Session& session, const ImageChoice& image, const ConvertOptions& options) {
  return Conversion(session, image, options).Run();
}

}  // namespace tessaly::commands
