// The two things the window asks of Tessaly: the size report and the raw
// conversion (`info` is in inspect.h). Each takes the image chosen, runs to
// its end on the caller's thread, talks to the user only through the Host
// it is handed, and returns what a caller needs afterwards. What stops one
// before anything is written (a missing library, an image, extent or parent
// that is not read) leaves as an Error; the failures the window shows in
// its own words go through Host::ShowMessage and end in Outcome::kFailed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/clash.h"
#include "commands/copy.h"
#include "commands/host.h"
#include "commands/image.h"
#include "commands/stop.h"
#include "vmdk/libvmdk.h"

namespace tessaly::commands {

enum class Outcome { kDone, kCancelled, kFailed, kInterrupted };

struct Result {
  Outcome outcome = Outcome::kDone;
  // A failure that is the caller's: the files asked for clash (an output
  // names a file read, or another output), said before anything was written.
  bool refused = false;
  // Why the command failed where it showed no message about it.
  std::string note;
  // The virtual disk's size in bytes; -1 where it was not learnt.
  std::int64_t media_size = -1;
  // The conversion's: every file the disk was read from, as opened; empty
  // where the opening did not finish.
  OpenedImage opened;
  // The conversion's: the raw image's path ("-" for the standard output),
  // the bytes of the media written before the copy ended (all of them when
  // it is done; a file target that failed was removed all the same), the
  // time the copy took, and the digests asked for (after a complete copy).
  std::string target;
  // What was at the target before: a regular file (which a failed
  // conversion leaves as it was); and whether the target is written in
  // place (a device or a pipe, which keeps what was written before a
  // failure).
  bool target_existed = false;
  bool target_in_place = false;
  std::int64_t bytes_written = 0;
  std::uint32_t elapsed_ms = 0;
  std::vector<DigestValue> digests;
  // Where the engine salvaged: the runs of the media no read gave, written
  // as zeros.
  std::vector<ByteRange> unreadable;
  // The conversion's: where in the media a read failed and ended the copy;
  // -1 where none did.
  std::int64_t read_failed_at = -1;
};

// Where the running command keeps its binding (the window's CurrentLib):
// set while a command runs, null before and after.
using LibSlot = std::unique_ptr<vmdk::TLibVMDK>;

struct Session {
  Host& host;
  LibSlot& current_lib;
  // Folder holding the library; empty means the executable's own folder.
  std::string library_folder;
};

struct ConvertOptions {
  // Where to write; empty means beside the source with the extension ".dd".
  // A folder means the image's name with ".dd" inside it; a link, the file
  // it leads to. A regular file is replaced only once the whole disk is
  // written; a block device, a character device or a FIFO is written in
  // place.
  std::string target;
  // Write the disk to the standard output instead (`target` is then unused).
  bool to_standard_output = false;
  // Hand each piece of the disk, at its offset, to `take` instead of a
  // target (`target` is then unused): for hashing or checking the disk
  // without writing it. No file is made; what `take` refuses ends the copy
  // as a failed write, with its reason.
  platform::OutputFile::Taker take;
  // How to copy; null means the chunk loop the window uses.
  CopyEngine* engine = nullptr;
  // Refuse, before writing, a disk larger than files where it goes may be,
  // or (without `holes`) than the free room there.
  bool check_space = true;
  // The engine leaves runs of zeros as holes, which need no room.
  bool holes = false;
  // Allow extent files and parents outside the image's folder.
  bool outside_folder = false;
  // The engine salvages what it cannot read: a sparse extent cut short is
  // taken as it is, not refused.
  bool salvage = false;
  // Asked from another thread (or a signal watcher) to stop the conversion;
  // the partial target is then removed.
  StopToken* stop = nullptr;
  // Files written besides the target (a map, a log) and read besides the
  // image's own (the appliance it came from), each with the role a user
  // knows it by: none may be the same file as a file read or another file
  // written.
  std::vector<FileInPlay> also_written;
  std::vector<FileInPlay> also_read;
  // Told the bytes written and the media size after each piece, beside the
  // progress bar; for hosts that show a rate.
  std::function<void(std::int64_t done, std::int64_t total)> byte_progress;
};

// Shows the media size of the image. Exceptions (a missing library) leave
// the routine for the caller's exception handling.
Result RunSizeReport(Session& session, const ImageChoice& image);
// Writes the image's media to a raw file.
Result RunConversion(Session& session, const ImageChoice& image, const ConvertOptions& options);

// The three report lines for a media size, joined by CR LF.
std::string SizeReportText(std::int64_t media_size);
// Why `path`, a name the system takes for `device` wherever it stands
// (Windows: aux.dd is AUX), is not written to: it names no file.
std::string DeviceNameRefused(const std::string& path, const std::string& device);
// The source path with its extension replaced by ".dd" (appended where the
// file name has no extension).
std::string TargetPathFor(const std::string& source);
// True when writing `target` would overwrite `source`: the same path, or the
// same file through a link.
bool IsSameFile(const std::string& source, const std::string& target);

// Maps media offsets onto a progress bar whose range is a 32-bit int: both
// the size and the offsets are divided by one common factor where needed.
class ProgressScale {
 public:
  explicit ProgressScale(std::int64_t media_size);
  int Max() const { return Position(media_size_); }
  int Position(std::int64_t offset) const;

 private:
  std::int64_t media_size_;
  std::int64_t divisor_;
};

}  // namespace tessaly::commands
