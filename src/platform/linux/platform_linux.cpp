// POSIX (Linux) implementation of the platform layer.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/stacktrace.hpp>

#include "platform/platform.h"

namespace tessaly::platform {

const char* const kLibraryFileName = "libvmdk.so";

namespace {
// statfs's type of FAT file systems, whose files end below 4 GiB.
constexpr long kMsdosMagic = 0x4d44;
}  // namespace

ModuleHandle LoadModule(const std::string& path, std::string* reason) {
  // A path with a slash makes dlopen take exactly that file.
  ModuleHandle module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr && reason != nullptr) {
    const char* text = dlerror();
    *reason = text != nullptr ? text : "unknown loader error";
  }
  return module;
}

void* ResolveSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return dlsym(module, name);
}

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

bool IsPathSeparator(char c) { return c == '/'; }

const char kLibraryPathSeparator = '/';
const char kOtherTargets[] = "a folder, a block device, a FIFO";

std::string NativePath(const std::string& path) { return path; }

std::optional<std::wstring> WidePathFor(const std::string&) { return std::nullopt; }

std::filesystem::path FileSystemPath(const std::string& path) { return path; }

std::string PathText(const std::filesystem::path& path) { return path.string(); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> ReservedDeviceName(const std::string&) { return std::nullopt; }

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

FileKind KindOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return FileKind::kMissing;
  if (S_ISREG(info.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(info.st_mode)) return FileKind::kDirectory;
  if (S_ISBLK(info.st_mode)) return FileKind::kBlockDevice;
  if (S_ISCHR(info.st_mode)) return FileKind::kCharDevice;
  if (S_ISFIFO(info.st_mode)) return FileKind::kFifo;
  return FileKind::kOther;
}

std::optional<std::string> CannotRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  close(fd);
  return std::nullopt;
}

std::optional<std::string> CannotWrite(const std::string& path) {
  if (access(path.c_str(), W_OK) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

std::optional<std::string> CannotCreate(const std::string& path) {
  const std::string folder = FolderOf(path);
  if (access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

std::string FileNameOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<std::int64_t> ModifiedTime(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtime);
}

int FreeProcessors() {
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // The fourth field of /proc/loadavg: "running/total" scheduling entities
  // now, the reading thread among the running.
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return processors;
  double averages[3];
  int running = 0;
  int total = 0;
  const int read = std::fscanf(file, "%lf %lf %lf %d/%d", &averages[0], &averages[1], &averages[2],
                               &running, &total);
  std::fclose(file);
  if (read != 5 || running < 1) return processors;
  return std::max(1, std::min(processors, processors - (running - 1)));
}

std::string UserName() {
  char buffer[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(geteuid());
}

std::string HostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string OperatingSystem() {
  std::string system;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    system = line.substr(12);
    if (system.size() >= 2 && system.front() == '"' && system.back() == '"') {
      system = system.substr(1, system.size() - 2);
    }
  }
  struct utsname names;
  if (uname(&names) == 0) {
    system += (system.empty() ? "" : ", ") + std::string(names.sysname) + " " + names.release +
              " " + names.machine;
  }
  return system;
}

std::string CurrentFolder() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1 << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string AbsolutePath(const std::string& path) {
  if (IsAbsolutePath(path)) return path;
  const std::string folder = CurrentFolder();
  if (folder.empty()) return path;
  return folder + (folder.back() == '/' ? "" : "/") + path;
}

std::optional<std::string> ReadBack(const std::string& path, std::int64_t size,
                                    const std::function<void(const void*, std::size_t)>& take) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  // Written pages go to the storage first, so that dropping them drops
  // them all; the reads then come from the storage.
  if (fdatasync(fd) != 0 && errno != EINVAL) {
    const std::string why = std::string("it could not be flushed: ") + std::strerror(errno);
    close(fd);
    return why;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(1 << 20);
  std::optional<std::string> failure;
  std::int64_t at = 0;
  while (at < size && !failure) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - at));
    const ssize_t got = pread(fd, buffer.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = std::strerror(errno);
    } else if (got == 0) {
      failure = "it ends after " + std::to_string(at) + " bytes";
    } else {
      take(buffer.data(), static_cast<std::size_t>(got));
      at += got;
    }
  }
  // What was read back is not kept either.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return failure;
}

std::optional<std::uint64_t> AllocatedBytesOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::optional<std::uint64_t> FileSizeOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool IsLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

std::vector<std::pair<std::int64_t, std::int64_t>> HolesOf(const std::string& path,
                                                           std::int64_t size) {
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return holes;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const std::int64_t end = std::min<std::int64_t>(size, info.st_size);
    std::int64_t at = 0;
    while (at < end) {
      const off_t hole = lseek(fd, at, SEEK_HOLE);
      if (hole < 0 || hole >= end) break;
      off_t data = lseek(fd, hole, SEEK_DATA);
      // No data after the hole (ENXIO): the hole runs to the file's end.
      if (data < 0 || data > end) data = static_cast<off_t>(end);
      if (data > hole) holes.emplace_back(hole, data - hole);
      at = data;
    }
  }
  close(fd);
  return holes;
}

std::optional<FileIdentity> StandardOutputIdentity() {
  struct stat info;
  if (fstat(STDOUT_FILENO, &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FileIdentity> LoopBackingFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct loop_info64 info {};
  const bool loop = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  if (!loop) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.lo_device),
                      static_cast<std::uint64_t>(info.lo_inode)};
}

std::optional<std::uint64_t> FreeSpace(const std::string& folder) {
  struct statvfs info;
  if (statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::uint64_t> MaxFileSize(const std::string& folder) {
  std::optional<std::uint64_t> limit;
  const char* where = folder.empty() ? "." : folder.c_str();
  // The file system's own limit where it is known by its type; glibc's
  // FILESIZEBITS answers 32 for every type it does not know (tmpfs and
  // overlayfs among them), which is no answer.
  struct statfs fs;
  if (statfs(where, &fs) == 0 && fs.f_type == kMsdosMagic) {
    limit = std::uint64_t{0xFFFFFFFF};
  } else {
    const long bits = pathconf(where, _PC_FILESIZEBITS);
    if (bits > 32 && bits < 64) limit = (std::uint64_t{1} << (bits - 1)) - 1;
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const auto process_limit = static_cast<std::uint64_t>(rl.rlim_cur);
    if (!limit || process_limit < *limit) limit = process_limit;
  }
  return limit;
}

namespace {

constexpr char kFolderPrefix[] = "tessaly-";

// The process id in a private folder's name, tessaly-PID-XXXXXX; 0 for
// another name.
pid_t FolderOwner(const char* name) {
  const std::size_t prefix = sizeof kFolderPrefix - 1;
  if (std::strncmp(name, kFolderPrefix, prefix) != 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(name + prefix, &end, 10);
  if (end == name + prefix || *end != '-' || std::strlen(end + 1) != 6 || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the private folders in `temp` that runs ended without removing
// (killed, or the machine stopped): a folder of this user whose process is
// gone and whose lock no process holds (a process of another PID namespace
// that shares the folder holds its lock). Only the files and links directly
// in it are removed, as a folder of links holds nothing else.
void RemoveFoldersLeftBehind(const std::string& temp) {
  DIR* dir = opendir(temp.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const pid_t owner = FolderOwner(entry->d_name);
    if (owner == 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
    const int fd =
        openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (DIR* inside = fdopendir(dup(fd))) {
        while (const dirent* file = readdir(inside)) {
          if (std::strcmp(file->d_name, ".") != 0 && std::strcmp(file->d_name, "..") != 0) {
            unlinkat(fd, file->d_name, 0);
          }
        }
        closedir(inside);
      }
      unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR);
    }
    close(fd);
  }
  closedir(dir);
}

}  // namespace

LinkFolder::LinkFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string temp = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (temp.back() != '/') temp += '/';
  RemoveFoldersLeftBehind(temp);
  // The name carries the process id, and the folder is locked while this
  // object lives: a later run can tell a folder left behind.
  const std::string pattern = temp + kFolderPrefix + std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    last_error_ = temp.substr(0, temp.size() - 1) + ": " + std::strerror(errno);
    return;
  }
  path_ = std::string(buffer.data()) + "/";
  const int held = open(buffer.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held >= 0) flock(held, LOCK_EX | LOCK_NB);
  lock_ = held;
}

LinkFolder::~LinkFolder() {
  if (!IsOpen()) return;
  for (const std::string& name : names_) unlink((path_ + name).c_str());
  rmdir(path_.c_str());
  if (lock_ >= 0) close(static_cast<int>(lock_));
}

bool LinkFolder::Link(const std::string& name, const std::string& target) {
  if (!IsOpen()) return false;
  if (symlink(target.c_str(), (path_ + name).c_str()) != 0) return false;
  names_.push_back(name);
  return true;
}

// --- OutputFile -------------------------------------------------------------

namespace {

// A write past the file size limit fails with EFBIG, and one into a pipe
// whose reader has gone with EPIPE, and each says so, instead of ending the
// process.
void KeepWriteSignalsAway() {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

OutputFile OutputFile::CreateNew(const std::string& path) {
  KeepWriteSignalsAway();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  OutputFile file(fd);
  if (fd < 0) file.RememberError();
  file.is_file_ = fd >= 0;
  return file;
}

OutputFile OutputFile::CreateBeside(const std::string& path) {
  KeepWriteSignalsAway();
  static std::atomic<unsigned> serial{0};
  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string folder = FolderOf(path);
    const long name_max = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    name =
        PartialPath(path, ".partial-" + std::to_string(getpid()) + "-" + std::to_string(serial++),
                    name_max > 0 ? static_cast<std::size_t>(name_max) : 255);
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  OutputFile file(fd);
  if (fd < 0) {
    file.RememberError();
    return file;
  }
  file.is_file_ = true;
  file.temporary_path_ = name;
  return file;
}

OutputFile OutputFile::OpenExisting(const std::string& path, bool exclusive,
                                    const std::function<bool()>& stopped) {
  KeepWriteSignalsAway();
  // O_EXCL without O_CREAT on a block device: refused (EBUSY) while it, or
  // a partition on it, is mounted or held.
  const int flags = O_WRONLY | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  struct stat kind;
  int fd = -1;
  if (stat(path.c_str(), &kind) == 0 && S_ISFIFO(kind.st_mode)) {
    // A FIFO's opening waits for a reader; waited for here a little at a
    // time, so that a stop is heard meanwhile.
    for (;;) {
      fd = open(path.c_str(), flags | O_NONBLOCK);
      if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        break;
      }
      if (errno != ENXIO) break;
      if (stopped && stopped()) {
        errno = EINTR;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    fd = open(path.c_str(), flags);
  }
  OutputFile file(fd);
  if (fd < 0) {
    file.in_use_ = exclusive && errno == EBUSY;
    file.RememberError();
    return file;
  }
  struct stat info;
  const bool known = fstat(fd, &info) == 0;
  // What was opened must still be what was looked at: a block device where
  // one was asked for, and never a regular file, which is not written in
  // place.
  if (!known || (exclusive && !S_ISBLK(info.st_mode)) || S_ISREG(info.st_mode)) {
    file.Close();
    file.last_error_ = path + " changed while it was opened";
    return file;
  }
  file.in_order_ = !S_ISBLK(info.st_mode);
  return file;
}

OutputFile OutputFile::StandardOutput() {
  KeepWriteSignalsAway();
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  OutputFile file(fd);
  if (fd < 0) file.RememberError();
  file.in_order_ = true;
  return file;
}

std::optional<std::int64_t> OutputFile::DeviceSize() {
  struct stat info;
  if (!IsOpen() || fstat(static_cast<int>(native_), &info) != 0 || !S_ISBLK(info.st_mode)) {
    return std::nullopt;
  }
  const off_t end = lseek(static_cast<int>(native_), 0, SEEK_END);
  lseek(static_cast<int>(native_), 0, SEEK_SET);
  if (end < 0) return std::nullopt;
  return static_cast<std::int64_t>(end);
}

bool OutputFile::ReplaceTarget(const std::string& path) {
  if (temporary_path_.empty()) return false;
  // The new file keeps the permissions of the one it replaces.
  struct stat old;
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    chmod(temporary_path_.c_str(), old.st_mode & 07777);
  }
  if (rename(temporary_path_.c_str(), path.c_str()) != 0) {
    RememberError();
    return false;
  }
  temporary_path_.clear();
  return true;
}

bool OutputFile::WriteAll(const void* data, std::size_t size, const std::int64_t* offset,
                          std::size_t* written) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const int fd = static_cast<int>(native_);
    const ssize_t n = offset == nullptr
                          ? write(fd, bytes + done, size - done)
                          : pwrite(fd, bytes + done, size - done,
                                   static_cast<off_t>(*offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      RememberError();
      break;
    }
    if (n == 0) {
      last_error_ = "the system wrote no bytes";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return done == size;
}

bool OutputFile::SetLength(std::int64_t length) {
  while (ftruncate(static_cast<int>(native_), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) {
      RememberError();
      return false;
    }
  }
  return true;
}

bool OutputFile::Reserve(std::int64_t length) {
  // fallocate, not posix_fallocate: the latter falls back to writing zeros.
  while (fallocate(static_cast<int>(native_), 0, 0, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) {
      RememberError();
      return false;
    }
  }
  return true;
}

// Files on POSIX systems keep holes wherever nothing was written.
bool OutputFile::AllowHoles() { return true; }

bool OutputFile::Close() {
  if (native_ < 0) return true;
  int fd = static_cast<int>(std::exchange(native_, -1));
  // POSIX leaves the descriptor state unspecified after EINTR; Linux has
  // always released it, so close is never retried.
  if (close(fd) != 0) {
    RememberError();
    return false;
  }
  return true;
}

void OutputFile::RememberError() { last_error_ = std::strerror(errno); }

// --- StopRequests ---------------------------------------------------------

// The stop signals are blocked in this thread (and so in the threads it
// starts later) and taken by a watcher with sigtimedwait, which is free to
// call anything, unlike a signal handler.
const int kWakeSignal = SIGRTMIN + 1;
// Ctrl-C, a termination request, the terminal closing, Ctrl-\: each would
// end the process with a partial file left behind. (SIGPIPE is ignored:
// a write into a closed pipe fails, and the copy ends with it.)
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct StopRequests::State {
  std::function<void()> on_stop;
  sigset_t signals;
  sigset_t old_mask;
  std::atomic<bool> done{false};
  std::thread watcher;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  sigemptyset(&state_->signals);
  for (const int signal : kStopSignals) sigaddset(&state_->signals, signal);
  // A private signal wakes the watcher when it is no longer needed.
  sigaddset(&state_->signals, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->old_mask);
  State* state = state_.get();
  state_->watcher = std::thread([state] {
    const struct timespec tick = {1, 0};
    while (!state->done.load()) {
      const int signal = sigtimedwait(&state->signals, nullptr, &tick);
      if (signal > 0 && signal != kWakeSignal) state->on_stop();
    }
  });
}

StopRequests::~StopRequests() {
  state_->done = true;
  pthread_kill(state_->watcher.native_handle(), kWakeSignal);
  state_->watcher.join();
  pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
}

// --- time and diagnostics ---------------------------------------------------

std::uint32_t TickCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void DebugOutput(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void ReadStandardInputAsBytes() {}

std::string CaptureStack() {
  std::ostringstream out;
  // Skip this function's own frame.
  out << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  return out.str();
}

}  // namespace tessaly::platform
