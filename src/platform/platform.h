// The operating-system services Tessaly uses, behind one small interface.
// linux/ and windows/ each implement all of it; nothing above this layer
// asks which platform it runs on. Nothing here throws: a failure comes back
// as a small result with the system's own sentence (false and LastError(),
// or an optional reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::platform {

// File name of the libvmdk shared library, looked for beside the executable.
extern const char* const kLibraryFileName;

// --- shared libraries -------------------------------------------------------

using ModuleHandle = void*;

// Loads the shared library at exactly `path` (no search path is consulted).
// Returns null on failure and puts the loader's reason into *reason.
ModuleHandle LoadModule(const std::string& path, std::string* reason);
// Null when the module does not export `name`.
void* ResolveSymbol(ModuleHandle module, const char* name);
void ReleaseModule(ModuleHandle module);

// --- paths ------------------------------------------------------------------

// Full path of the running executable.
std::string ExecutablePath();
// True for the characters that end a folder part of a path on this platform.
bool IsPathSeparator(char c);
// The separator libvmdk cuts extent file names at on this platform.
extern const char kLibraryPathSeparator;
// The targets besides a file this platform's conversion writes to, as the
// help names them: "a folder, a block device, a FIFO".
extern const char kOtherTargets[];
// The path written with this platform's own separators, as libvmdk needs
// it (on Windows, "/" becomes "\").
std::string NativePath(const std::string& path);
// The path cut after its last separator: the folder with its trailing
// separator, or "" when the path has none.
std::string FolderOf(const std::string& path);
// `path` with `suffix` added to its file name, the name cut first where
// both together would pass `name_max` bytes (a folder's limit).
std::string PartialPath(const std::string& path, const std::string& suffix, std::size_t name_max);
// The path as the library's 16-bit open wants it, where the system's own
// paths are UTF-16 (Windows); nullopt where paths are plain byte strings
// and the 8-bit open is the right one.
std::optional<std::wstring> WidePathFor(const std::string& path);
// The path as the standard library's files and folders take it, and such a
// path as this layer's users take paths (UTF-8 on Windows, bytes elsewhere).
std::filesystem::path FileSystemPath(const std::string& path);
std::string PathText(const std::filesystem::path& path);
// The program's arguments as this layer's users take paths: on Windows the
// UTF-16 command line in UTF-8 (never through the ANSI code page), elsewhere
// argv as it is.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// The device a path names where the system takes certain file names for
// devices wherever they stand (Windows: CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// with any extension, in any case), in capitals; nullopt for any other
// path, and for one given as a device (\\.\NUL).
std::optional<std::string> ReservedDeviceName(const std::string& path);

// --- files ------------------------------------------------------------------

// True when `path` starts at a root (or, on Windows, a drive).
bool IsAbsolutePath(const std::string& path);
// The path with every link and "." or ".." resolved; nullopt when some part
// of it does not exist.
std::optional<std::string> RealPath(const std::string& path);

// What is at a path, links followed.
enum class FileKind { kMissing, kRegular, kDirectory, kBlockDevice, kCharDevice, kFifo, kOther };
FileKind KindOf(const std::string& path);
// The size of the file at `path`, links followed.
std::optional<std::uint64_t> FileSizeOf(const std::string& path);
// The bytes the file at `path` takes on its storage (less than its size
// where it has holes or is compressed); nullopt where unknown.
std::optional<std::uint64_t> AllocatedBytesOf(const std::string& path);
// When the file was last modified, in seconds since 1970 (UTC).
std::optional<std::int64_t> ModifiedTime(const std::string& path);
// Processors not taken by other work at this moment (at least 1): the
// machine's, less the tasks that are running or waiting to run, this one
// left out; all of them where the system does not say.
int FreeProcessors();

// Who runs the program, and on which machine; empty where unknown.
std::string UserName();
std::string HostName();
// The operating system and its version, as its own tools name them
// ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64",
// "Windows 10.0.19045").
std::string OperatingSystem();
// The process's working folder; empty where it cannot be told.
std::string CurrentFolder();
// `path` made absolute against the working folder, without resolving links.
std::string AbsolutePath(const std::string& path);

// Reads the first `size` bytes of the file or device at `path` as they are
// on the storage, not from the system's cache of it (what was written is
// flushed, its cached pages dropped or bypassed), handing each piece to
// `take` in order. nullopt when all were read; else the system's reason.
std::optional<std::string> ReadBack(const std::string& path, std::int64_t size,
                                    const std::function<void(const void*, std::size_t)>& take);
// True when `path` itself is a symbolic link.
bool IsLink(const std::string& path);

// True when something other than a directory exists at `path`.
bool FileExists(const std::string& path);
// Why this process may not read the file at `path` (the system's sentence:
// "No such file or directory", "Permission denied"), or nullopt when it may.
// Never waits for a FIFO's writer.
std::optional<std::string> CannotRead(const std::string& path);
// Why this process may not write the existing file at `path` (the system's
// sentence), or nullopt when it may.
std::optional<std::string> CannotWrite(const std::string& path);
// Why this process may not make a new file at `path` (its folder missing or
// not writable: the system's sentence), or nullopt when it may.
std::optional<std::string> CannotCreate(const std::string& path);
// The file name of `path`: what follows its last separator.
std::string FileNameOf(const std::string& path);
// Deletes the file at `path`; false when it could not be deleted.
bool DeleteFile(const std::string& path);

// What makes two paths the same file, links followed.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};
std::optional<FileIdentity> IdentifyFile(const std::string& path);
// What the process's standard output is open on; nullopt where unknown.
std::optional<FileIdentity> StandardOutputIdentity();
// The file a loop device at `path` reads and writes; nullopt for anything
// else.
std::optional<FileIdentity> LoopBackingFile(const std::string& path);

// The holes the file system knows in the first `size` bytes of the file at
// `path`, as (offset, length) pairs in order: bytes that read as zeros and
// need no reading. Empty where it knows none or cannot say.
std::vector<std::pair<std::int64_t, std::int64_t>> HolesOf(const std::string& path,
                                                           std::int64_t size);

// Where the bytes of a conversion go: a file created anew, a device or pipe
// written in place, or the standard output. Closes itself when destroyed; a
// failed opening leaves an object whose writes fail, with the reason.
class OutputFile {
 public:
  OutputFile() = default;
  // Creates the file only when nothing exists at `path` yet.
  static OutputFile CreateNew(const std::string& path);
  // Creates a new file beside `path`, in its folder, under a name of its
  // own that says it is partial ("<name>.partial-<unique>", the name cut
  // where the folder takes no longer one), to be put in
  // place of `path` by ReplaceTarget once it is whole, or removed by
  // Discard.
  static OutputFile CreateBeside(const std::string& path);
  // Opens the device or pipe at `path` for writing in place: nothing is
  // created, cut or deleted. `exclusive` refuses a block device the system
  // is using (mounted, or held by another driver). A FIFO is waited for
  // until a reader opens it, or until `stopped` (when given) says so.
  static OutputFile OpenExisting(const std::string& path, bool exclusive,
                                 const std::function<bool()>& stopped = {});
  // The process's standard output (a copy of it, closed on its own).
  static OutputFile StandardOutput();
  // Takes what is written, at its offset, instead of a file: for commands
  // that hash or check the disk without writing it. `take` returns false,
  // with its reason in *why, to fail the write. A null `data` stands for
  // `size` bytes of zeros (see TakeZeros).
  using Taker = std::function<bool(std::int64_t offset, const void* data, std::size_t size,
                                   std::string* why)>;
  static OutputFile Taking(Taker take);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool IsOpen() const;
  // True for a file made by CreateNew or CreateBeside: one that can be
  // reserved, cut and left with holes.
  bool IsFile() const { return is_file_; }
  // True when OpenExisting refused an exclusive opening because the system
  // uses the device.
  bool InUse() const { return in_use_; }
  // The size in bytes of a device opened by OpenExisting; nullopt where it
  // has none (a pipe) or it is unknown.
  std::optional<std::int64_t> DeviceSize();
  // For a file made by CreateBeside, once closed: puts it in place of
  // `path` in one step (an old file there is replaced, never first
  // deleted; on POSIX systems its permissions carry over). False, with the
  // reason in LastError, when it could not.
  bool ReplaceTarget(const std::string& path);
  // For a file made by CreateBeside: closes and removes it.
  void Discard();
  // Writes all `size` bytes at the current position; *written tells how many
  // made it. False when the write failed or came up short.
  bool Write(const void* data, std::size_t size, std::size_t* written);
  // Writes all `size` bytes at byte `offset` of the file, whatever was
  // written before; *written tells how many made it. Not to be mixed with
  // Write on one file (where the position ends up is the platform's affair).
  bool WriteAt(const void* data, std::size_t size, std::int64_t offset, std::size_t* written);
  // True for an OutputFile made by Taking.
  bool Takes() const { return taker_ != nullptr; }
  // For an OutputFile made by Taking: hands it `size` bytes of zeros at
  // `offset` as a null `data`, so that it need not look at them. False where
  // the taker refused them (LastError says why), and for any other file.
  bool TakeZeros(std::int64_t offset, std::int64_t size);
  // Makes the file exactly `length` bytes long: cut, or extended by bytes that
  // read as zero and take no space where the file system allows holes.
  bool SetLength(std::int64_t length);
  // Sets aside room for `length` bytes and makes the file that long, where
  // the file system can do so without writing them; later writes into the
  // room then cost less. False where it cannot (nothing is changed then).
  bool Reserve(std::int64_t length);
  // Lets ranges that are never written stay holes. File systems that keep
  // holes only in files marked sparse need this before the first write;
  // elsewhere it does nothing.
  bool AllowHoles();
  // Closes the file; false when closing reported an error (data may be lost).
  bool Close();
  // The system's sentence for the last failure of this file.
  const std::string& LastError() const { return last_error_; }

 private:
  explicit OutputFile(std::intptr_t native) : native_(native) {}
  void RememberError();
  // Write and WriteAt on an open file: every byte, at `*offset` or (null)
  // the position.
  bool WriteAll(const void* data, std::size_t size, const std::int64_t* offset,
                std::size_t* written);

  std::intptr_t native_ = -1;
  std::string last_error_;
  bool is_file_ = false;
  bool in_order_ = false;  // a pipe or character device: WriteAt takes only the next bytes
  bool in_use_ = false;
  std::int64_t position_ = 0;  // with in_order_: bytes written so far
  std::string temporary_path_;
  std::shared_ptr<Taker> taker_;  // Taking: what takes the bytes
};

// Bytes free for an unprivileged writer on the file system holding `folder`.
std::optional<std::uint64_t> FreeSpace(const std::string& folder);
// The largest file the file system holding `folder` can store (and the
// process may write); nullopt when unknown.
std::optional<std::uint64_t> MaxFileSize(const std::string& folder);

// A private folder of links made for one job, removed with its links when
// destroyed. Its name carries the process id; making one removes the
// folders of processes that are gone (killed before they could).
class LinkFolder {
 public:
  // Makes the folder in the system's temporary folder; where it cannot,
  // IsOpen() is false and LastError() says where and why.
  LinkFolder();
  ~LinkFolder();
  LinkFolder(const LinkFolder&) = delete;
  LinkFolder& operator=(const LinkFolder&) = delete;

  bool IsOpen() const { return !path_.empty(); }
  // Where the folder was to be made, and the system's reason it was not.
  const std::string& LastError() const { return last_error_; }
  // The folder, with its trailing separator; empty where none was made.
  const std::string& path() const { return path_; }
  // Makes path() + name lead to `target`; false when it could not.
  bool Link(const std::string& name, const std::string& target);
  // Makes a file path() + name that holds `contents`; false when it could
  // not.
  bool Write(const std::string& name, const std::string& contents);
  // Creates the file path() + name, which goes with the folder; check
  // IsOpen() on what it returns.
  OutputFile Create(const std::string& name);

 private:
  std::string path_;
  std::string last_error_;
  std::vector<std::string> names_;
  // The folder, held open (and on Linux locked) while it is in use.
  std::intptr_t lock_ = -1;
};

// --- interruption ----------------------------------------------------------

// While it exists, a request that would end the process (Ctrl-C, SIGTERM,
// SIGHUP, SIGQUIT; on Windows the console closing, a log-off or shut-down)
// calls `on_stop` on a thread of its own instead of ending the process.
// Create it before starting other threads.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> on_stop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- the console ------------------------------------------------------------

// While it exists, what the program writes to a console is shown as the
// UTF-8 it is (Windows: the console's output code page is UTF-8 meanwhile,
// and as it was after); elsewhere there is nothing to do.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  [[maybe_unused]] unsigned previous_ = 0;  // Windows: the code page to go back to
};

// --- time and diagnostics ---------------------------------------------------

// Milliseconds from a monotonic clock, wrapping at 2^32.
std::uint32_t TickCount();
// Hands a text to an attached debugger (stderr where there is no such thing).
void DebugOutput(const std::string& text);
// True when the standard error stream is an interactive terminal.
bool StderrIsTerminal();
// True when the standard output stream is an interactive terminal.
bool StdoutIsTerminal();
// Makes the standard input give its bytes as they are (Windows would
// otherwise turn CR LF into LF and stop at Ctrl-Z).
void ReadStandardInputAsBytes();
// A readable call stack of the calling thread, innermost frame first.
std::string CaptureStack();

}  // namespace tessaly::platform
