// Windows implementation of the platform layer. Paths and texts are UTF-8
// above this layer; here they become UTF-16 for the wide kernel calls, the
// only ones used, so that no name passes through the ANSI code page (whose
// best-fit mapping would turn "Bébé.vmdk" into another file, "Bebe.vmdk").
// A path too long for the plain form is used in the \\?\ form.
#include <windows.h>
// Must follow windows.h.
#include <fcntl.h>
#include <io.h>
// The platform layer's own DeleteFile, not the system's ANSI/wide macro.
#undef DeleteFile

#include <shellapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tessaly::platform {
namespace {

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer in
  // `text`, which is why its address is cast and why LocalFree follows.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? Utf8FromWide(std::wstring(text, length))
                                   : "system error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  // Trailing CR, LF and full stops are cut so that the sentence can stand inside another one:
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

// The full path of `path` (from the current folder where it is relative),
// of any length; nullopt where the system cannot say.
std::optional<std::wstring> FullPath(const std::wstring& path) {
  // Asked with no buffer, the call returns the size needed, terminator included. The second call
  // returns the characters written without it, so a result of `length` or more means the answer no
  // longer fits and is refused.
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::nullopt;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return std::nullopt;
  full.resize(written);
  return full;
}

// The path as the wide calls take it: UTF-16, "\" between folders, and
// in the \\?\ form where it is too long for the plain one (the plain form
// holds MAX_PATH characters, a folder 12 fewer).
std::wstring Native(const std::string& path) {
  std::wstring wide = WideFromUtf8(NativePath(path));
  if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0 ||
      wide.rfind(L"\\\\.\\", 0) == 0) {
    return wide;
  }
  const std::optional<std::wstring> full = FullPath(wide);
  if (!full) return wide;
  // A network path \\server\share\x becomes \\?\UNC\server\share\x, its two leading backslashes
  // replaced by the UNC prefix.
  if (full->rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full->substr(2);
  return L"\\\\?\\" + *full;
}

// Opens `path` for asking about it, without reading or writing, links
// followed.
HANDLE OpenForQuery(const std::string& path) {
  // Access 0 asks for neither reading nor writing. FILE_FLAG_BACKUP_SEMANTICS lets folders be
  // opened as well, and full sharing keeps the query from clashing with others that hold the file
  // open.
  return CreateFileW(Native(path).c_str(), 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A path the system gave, as the layer's users take it: UTF-8, without the
// \\?\ form.
std::string Shown(std::wstring path) {
  // Undoes what Native adds: \\?\UNC\server\x becomes \\server\x, and \\?\C:\x becomes C:\x. The 8
  // and 4 are the lengths of the two prefixes.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    path = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0) {
    path = path.substr(4);
  }
  return Utf8FromWide(path);
}

}  // namespace

std::wstring WideFromUtf8(const std::string& text) {
  // An empty text returns at once, because a size query on zero characters returns 0, the same
  // value as a failure.
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed size query returns 0, so the result is then an empty string and the second call is
  // skipped.
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  }
  return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                        nullptr, nullptr);
  }
  return utf8;
}

std::filesystem::path FileSystemPath(const std::string& path) {
  return std::filesystem::path(Native(path));
}

std::string PathText(const std::filesystem::path& path) { return Shown(path.wstring()); }

std::vector<std::string> CommandLineArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  // argc and argv are ignored; the command line is read again as UTF-16 and split by the system,
  // so no argument passes through the ANSI code page.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromWide(wide[i]));
  // The array comes back as a single allocation, freed once with LocalFree after every argument
  // has been copied.
  LocalFree(wide);
  return arguments;
}

std::optional<std::string> ReservedDeviceName(const std::string& path) {
  // \\.\NUL is the device, asked for as one; \\?\C:\x\nul.dd a file.
  const std::string native = NativePath(path);
  // A path given as a device (\\.\) or in the long form (\\?\) names exactly what it says, so it
  // is never taken for a reserved name.
  if (native.rfind("\\\\.\\", 0) == 0 || native.rfind("\\\\?\\", 0) == 0) return std::nullopt;
  // The file name is what follows the last separator, ':' included. "C:\d\Nul .txt" gives "Nul
  // .txt", is cut at its dot to "Nul ", loses the blank and compares as "NUL".
  std::string name = path.substr(FolderOf(path).size());
  // The system looks at the name up to its first dot, blanks cut off its end.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::string upper;
  // Only a to z are upper-cased, byte by byte; the bytes of other UTF-8 characters pass unchanged,
  // so they can still match below.
  for (const char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (upper == device) return upper;
  }
  // COM1 to COM9 and LPT1 to LPT9, and with the superscript digits ¹ ² ³.
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    const std::string digit = upper.substr(3);
    if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
        digit == "\xC2\xB2" || digit == "\xC2\xB3") {
      return upper;
    }
  }
  return std::nullopt;
}

const char* const kLibraryFileName = "libvmdk.dll";

ModuleHandle LoadModule(const std::string& path, std::string* reason) {
  // Native gives the full UTF-16 form of the path, so the library is loaded from exactly that
  // file.
  HMODULE module = LoadLibraryW(Native(path).c_str());
  if (module == nullptr && reason != nullptr) *reason = SystemMessage(GetLastError());
  return reinterpret_cast<ModuleHandle>(module);
}

void* ResolveSymbol(ModuleHandle module, const char* name) {
  // A null module returns null without asking the system.
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

std::string ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  // The buffer starts at MAX_PATH and doubles. A result equal to the buffer size means the name
  // was cut, so only a result below it counts as the whole path: 260, then 520, and so on.
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return Shown(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

// Windows takes "/" as well as "\" between folders; ":" ends a drive.
bool IsPathSeparator(char c) { return c == '\\' || c == ':' || c == '/'; }

const char kLibraryPathSeparator = '\\';
const char kOtherTargets[] = "a folder, a disk (\\\\.\\PhysicalDriveN)";

std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    // Every '/' becomes '\', so a path mixing the two comes out in one form.
    if (c == '/') c = '\\';
  }
  return native;
}

std::optional<std::wstring> WidePathFor(const std::string& path) { return Native(path); }

bool IsAbsolutePath(const std::string& path) {
  // A leading slash counts as rooted, and so does anything with ':' as its second character,
  // "C:dir" included.
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return true;
  return path.size() >= 2 && path[1] == ':';
}

std::optional<std::string> RealPath(const std::string& path) {
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  // When the buffer is too small the call returns the size needed with its terminator; on success
  // it returns the length without it. Hence one retry with length + 1.
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length =
      GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
  }
  CloseHandle(file);
  if (length > 0 && length < buffer.size()) return Shown(std::wstring(buffer.data(), length));
  // Wine names no path longer than MAX_PATH this way; the file is there,
  // and its full path leads to it, written as the system would write it.
  std::string full = AbsolutePath(path);
  while (full.size() > 3 && (full.back() == '\\' || full.back() == '/')) full.pop_back();
  return full;
}

FileKind KindOf(const std::string& path) {
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) return FileKind::kMissing;
  BY_HANDLE_FILE_INFORMATION info;
  FileKind kind = FileKind::kOther;
  const DWORD type = GetFileType(file);
  // A disk-type handle is a folder or a file by its directory attribute; a pipe counts as a FIFO
  // and a character device as one. Every other type, and a failed information query, is kOther.
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info)) {
    kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory
                                                                   : FileKind::kRegular;
  } else if (type == FILE_TYPE_PIPE) {
    kind = FileKind::kFifo;
  } else if (type == FILE_TYPE_CHAR) {
    kind = FileKind::kCharDevice;
  }
  CloseHandle(file);
  return kind;
}

std::optional<std::int64_t> ModifiedTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Native(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  // 100 ns steps since 1601.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  // Dividing by ten million turns the 100 ns steps into whole seconds; the subtraction then counts
  // them from 1970 instead of 1601, as ModifiedTime promises.
  return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

int FreeProcessors() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // At least 1, even if the system reported none.
  return std::max(1, static_cast<int>(info.dwNumberOfProcessors));
}

std::string UserName() {
  wchar_t name[257] = L"";
  DWORD size = 257;
  // A failed call gives "", as the header promises for an unknown user.
  return GetUserNameW(name, &size) ? Utf8FromWide(name) : "";
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(name, &size) ? Utf8FromWide(name) : "";
}

std::string OperatingSystem() {
  // RtlGetVersion tells the version as it is, where GetVersionEx tells what
  // the program's manifest asks for.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion is looked up at run time; when it cannot be found, or does not return 0, the
  // text is just "Windows".
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll != nullptr ? reinterpret_cast<GetVersion>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  if (get == nullptr || get(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

std::string CurrentFolder() {
  // The first call returns the size needed with the terminator and the second the characters
  // written without it; a result of `length` or more means the folder changed in between and is
  // refused.
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(length, L'\0');
  const DWORD written = GetCurrentDirectoryW(length, folder.data());
  if (length == 0 || written == 0 || written >= length) return "";
  folder.resize(written);
  return Shown(folder);
}

std::string AbsolutePath(const std::string& path) {
  const std::optional<std::wstring> full = FullPath(WideFromUtf8(NativePath(path)));
  // When the system cannot make the path full, the path comes back as it was given.
  return full ? Shown(*full) : path;
}

std::optional<std::string> ReadBack(const std::string& path, std::int64_t size,
                                    const std::function<void(const void*, std::size_t)>& take) {
  // Unbuffered reads come from the storage: whole sectors into memory
  // aligned to a page, which VirtualAlloc gives.
  HANDLE file =
      CreateFileW(Native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemMessage(GetLastError());
  // Each ReadFile asks for a whole 1 MiB piece. Only the part within `size` is handed on: for a
  // size of 1.5 MiB, the second read may return 1 MiB, but `take` gets 0.5 MiB.
  constexpr DWORD kPiece = 1 << 20;
  void* buffer = VirtualAlloc(nullptr, kPiece, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  std::optional<std::string> failure;
  std::int64_t at = 0;
  while (buffer != nullptr && at < size && !failure) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, kPiece, &got, nullptr)) {
      failure = SystemMessage(GetLastError());
    } else if (got == 0) {
      // A zero-byte read before `size` bytes means the file ended early, and this is reported with
      // the count reached.
      failure = "it ends after " + std::to_string(at) + " bytes";
    } else {
      const std::size_t kept = static_cast<std::size_t>(std::min<std::int64_t>(got, size - at));
      take(buffer, kept);
      at += static_cast<std::int64_t>(kept);
    }
  }
  // A failed VirtualAlloc skips the loop, so its reason is taken here instead.
  if (buffer == nullptr) failure = SystemMessage(GetLastError());
  if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);
  CloseHandle(file);
  return failure;
}

std::optional<std::uint64_t> AllocatedBytesOf(const std::string& path) {
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(Native(path).c_str(), &high);
  // INVALID_FILE_SIZE can also be the true low word of a large file, so it counts as an error only
  // when GetLastError reports one.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return std::nullopt;
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::optional<std::uint64_t> FileSizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Native(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Native(path).c_str());
  // Any reparse point counts, whatever its kind.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Native(path).c_str());
  // An existing folder does not count as a file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DeleteFile(const std::string& path) { return DeleteFileW(Native(path).c_str()) != 0; }

std::optional<std::string> CannotRead(const std::string& path) {
  // The file is opened and closed at once: being able to open it is the test, and a failure's
  // reason is the answer.
  HANDLE file = CreateFileW(Native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemMessage(GetLastError());
  CloseHandle(file);
  return std::nullopt;
}

std::optional<std::string> CannotWrite(const std::string& path) {
  HANDLE file = CreateFileW(Native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemMessage(GetLastError());
  CloseHandle(file);
  return std::nullopt;
}

std::optional<std::string> CannotCreate(const std::string& path) {
  const std::string folder = FolderOf(path);
  // An empty folder part means the current folder. Only that the folder exists and is a folder is
  // checked here; a file standing where the folder should be gives the system's ERROR_DIRECTORY
  // sentence.
  const DWORD attributes = GetFileAttributesW(Native(folder.empty() ? "." : folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return SystemMessage(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return SystemMessage(ERROR_DIRECTORY);
  return std::nullopt;
}

std::string FileNameOf(const std::string& path) {
  // ':' also ends the folder part, so "C:x.vmdk" gives "x.vmdk".
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  // The volume serial number and the 64-bit file index, joined from its two halves, identify the
  // file across the different paths that lead to it.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileIdentity> StandardOutputIdentity() {
  BY_HANDLE_FILE_INFORMATION info;
  // The standard handle is asked directly; a handle the call cannot describe gives nullopt.
  if (!GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Nothing here is treated as a loop device, so every path gives nullopt.
std::optional<FileIdentity> LoopBackingFile(const std::string&) { return std::nullopt; }

std::vector<std::pair<std::int64_t, std::int64_t>> HolesOf(const std::string& path,
                                                           std::int64_t size) {
  // The ranges NTFS has allocated; what lies between them reads as zeros.
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  HANDLE file = CreateFileW(Native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return holes;
  FILE_ALLOCATED_RANGE_BUFFER query;
  query.FileOffset.QuadPart = 0;
  query.Length.QuadPart = size;
  // Up to 256 ranges are asked for per call. ERROR_MORE_DATA means there are more, and the next
  // call starts where the last range ended.
  std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges(256);
  std::int64_t at = 0;
  bool known = false;
  for (;;) {
    DWORD bytes = 0;
    const BOOL ok =
        DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges.data(),
                        static_cast<DWORD>(ranges.size() * sizeof ranges[0]), &bytes, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // Any other error means the file system cannot tell its ranges, so even the holes found so far
    // are dropped.
    if (!ok && error != ERROR_MORE_DATA) {
      holes.clear();  // the file system cannot say: no holes are known
      known = false;
      break;
    }
    known = true;
    const std::size_t count = bytes / sizeof ranges[0];
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t start = ranges[i].FileOffset.QuadPart;
      // The gap before each allocated range is a hole. With size 100 and ranges (10,20) and
      // (50,30), the holes are (0,10) and (30,20), and the tail after 80 gives (80,20).
      if (start > at) holes.emplace_back(at, start - at);
      at = start + ranges[i].Length.QuadPart;
    }
    // The loop also stops when a partial answer brings no ranges, so that it cannot repeat the
    // same query.
    if (ok || count == 0) break;
    query.FileOffset.QuadPart = at;
    query.Length.QuadPart = size - at;
  }
  // What lies after the last allocated range up to `size` is a hole too, but only when the ranges
  // were known.
  if (known && at < size) holes.emplace_back(at, size - at);
  CloseHandle(file);
  return holes;
}

std::optional<std::uint64_t> FreeSpace(const std::string& folder) {
  ULARGE_INTEGER available;
  const std::wstring where = Native(folder);
  // An empty folder passes null, which asks about the current folder's disk. The first output is
  // the space free to this caller, not the disk's whole free space.
  if (!GetDiskFreeSpaceExW(folder.empty() ? nullptr : where.c_str(), &available, nullptr, nullptr))
    return std::nullopt;
  return available.QuadPart;
}

std::optional<std::uint64_t> MaxFileSize(const std::string& folder) {
  wchar_t root[MAX_PATH];
  wchar_t file_system[MAX_PATH];
  // An empty folder means the current one, written as ".\" so that its volume can be found.
  const std::wstring where = Native(folder.empty() ? std::string(".\\") : folder);
  if (!GetVolumePathNameW(where.c_str(), root, MAX_PATH)) return std::nullopt;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH))
    return std::nullopt;
  // FAT file systems keep sizes in 32 bits; the others hold any disk image.
  const std::wstring name = file_system;
  // Only FAT and FAT32 report a limit. For other file systems the answer is nullopt.
  if (name == L"FAT" || name == L"FAT32") return std::uint64_t{0xFFFFFFFF};
  return std::nullopt;
}

// --- LinkFolder ---------------------------------------------------------------

namespace {

// The prefix every run gives its folders, so that RemoveFoldersLeftBehind can find those of other
// runs.
constexpr wchar_t kFolderPrefix[] = L"tessaly-";
// Held open, unshared, by the run that uses its folder, and deleted by the
// system when that run's handle closes, however the run ends.
constexpr wchar_t kLockName[] = L"in-use";

// Removes the files directly in `folder` (links to images, descriptors)
// and the folder itself; false where one stays (the system deletes no link
// to a file that a handle holds open without sharing its deletion).
bool RemoveFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  // `folder` ends with a backslash, so folder + "*" lists what is inside it.
  HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // Entries that are folders, "." and ".." among them, are skipped; only files directly inside
      // are deleted.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      DeleteFileW((folder + name).c_str());
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  // A folder that is already gone counts as removed.
  return RemoveDirectoryW(folder.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND;
}

// Folders of this process that could not be removed yet: a file in them was
// still open through another folder's link to it. Each folder that goes
// tries them again.
std::mutex g_left_mutex;
// Guarded by g_left_mutex, because LinkFolder objects may be destroyed on several threads.
std::vector<std::wstring> g_left;

// Removes the folders earlier runs left in `temp` (a run that was killed,
// or whose files were still open when it ended): those whose lock is gone.
void RemoveFoldersLeftBehind(const std::wstring& temp) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((temp + kFolderPrefix + L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    // A reparse point is skipped so that no link to a folder elsewhere gets emptied.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    const std::wstring folder = temp + entry.cFileName + L"\\";
    // A lock held by a live run cannot be deleted.
    if (DeleteFileW((folder + kLockName).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
      RemoveFolder(folder);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace

LinkFolder::LinkFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH means the path did not fit the buffer.
  if (length == 0 || length > MAX_PATH) {
    last_error_ = "the temporary folder: " + SystemMessage(GetLastError());
    return;
  }
  // Folders left behind are cleared before this run makes its own.
  RemoveFoldersLeftBehind(temp);
  std::random_device random;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[48];
    // The name is the prefix, the process id, '-', and a random 8-digit hex number. A clash with
    // an existing folder only costs another of the 16 attempts.
    std::swprintf(name, 48, L"%ls%lu-%08x", kFolderPrefix, GetCurrentProcessId(), random());
    const std::wstring folder = std::wstring(temp) + name + L"\\";
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      error = GetLastError();
      continue;
    }
    // Sharing 0 keeps others from opening the lock, and FILE_FLAG_DELETE_ON_CLOSE removes it when
    // its handle closes, even when the process is killed. CREATE_NEW fails when another run has
    // already claimed the folder.
    HANDLE held = CreateFileW((folder + kLockName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
      // Another run took the empty folder for one left behind.
      error = GetLastError();
      // The folder just made is removed before another name is tried, so no lockless folder of
      // this run stays.
      RemoveDirectoryW(folder.c_str());
      continue;
    }
    lock_ = reinterpret_cast<std::intptr_t>(held);
    path_ = Shown(folder);
    return;
  }
  // Every attempt failed, so the reason reported is the one from the last of them.
  last_error_ = Shown(temp) + ": " + SystemMessage(error);
}

LinkFolder::~LinkFolder() {
  if (!IsOpen()) return;
  // Closing the lock handle deletes the lock file, which is what lets the folder itself be
  // removed.
  if (lock_ != -1) CloseHandle(reinterpret_cast<HANDLE>(lock_));
  std::lock_guard<std::mutex> lock(g_left_mutex);
  g_left.push_back(Native(path_));
  // RemoveFolder is the predicate, so each listed folder is tried again, this one included. Those
  // removed leave the list; the rest wait for the next LinkFolder to be destroyed.
  g_left.erase(std::remove_if(g_left.begin(), g_left.end(), RemoveFolder), g_left.end());
}

bool LinkFolder::Link(const std::string& name, const std::string& target) {
  if (!IsOpen()) return false;
  const std::wstring link = Native(path_ + name);
  const std::wstring to = Native(target);
  // A hard link where the image shares the temporary folder's volume; else
  // a symbolic link, where the system allows this user one.
  constexpr DWORD kAllowUnprivileged = 0x2;
  // A hard link is tried first; a symbolic link only when that fails. False only when both fail.
  if (!CreateHardLinkW(link.c_str(), to.c_str(), nullptr) &&
      !CreateSymbolicLinkW(link.c_str(), to.c_str(), kAllowUnprivileged)) {
    return false;
  }
  // Only a link that was made is recorded.
  names_.push_back(name);
  return true;
}

// --- OutputFile -------------------------------------------------------------

OutputFile OutputFile::CreateNew(const std::string& path) {
  HANDLE file = CreateFileW(Native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_NEW, 0, nullptr);
  // A failed creation still returns an object, holding -1 and the system's reason, so its writes
  // fail with that reason.
  OutputFile out(file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file));
  if (file == INVALID_HANDLE_VALUE) out.RememberError();
  out.is_file_ = file != INVALID_HANDLE_VALUE;
  return out;
}

OutputFile OutputFile::CreateBeside(const std::string& path) {
  // The counter is shared by all calls in the process and atomic, so each attempt, on any thread,
  // gets a new number.
  static std::atomic<unsigned> serial{0};
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string name;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    // "out.vmdk" becomes "out.vmdk.partial-<pid>-<n>", with the name part cut to at most 255 bytes
    // when it would be longer.
    name = PartialPath(
        path, ".partial-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++),
        255);
    file = CreateFileW(Native(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, CREATE_NEW, 0, nullptr);
    // Only a name that already exists leads to another attempt, at most 100 in all; any other
    // error ends the search.
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  OutputFile out(file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file));
  if (file == INVALID_HANDLE_VALUE) {
    out.RememberError();
    return out;
  }
  out.is_file_ = true;
  // Set only on success. Until ReplaceTarget clears it, Discard and the destructor delete this
  // file.
  out.temporary_path_ = name;
  return out;
}

// `exclusive` and `stopped` are not used: the device or pipe is opened with full sharing and
// without waiting.
OutputFile OutputFile::OpenExisting(const std::string& path, bool, const std::function<bool()>&) {
  HANDLE file = CreateFileW(Native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  OutputFile out(file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file));
  if (file == INVALID_HANDLE_VALUE) {
    out.RememberError();
    return out;
  }
  // Anything but a disk-type handle, such as a pipe or a character device, takes its bytes only in
  // order through WriteAt.
  out.in_order_ = GetFileType(file) != FILE_TYPE_DISK;
  return out;
}

OutputFile OutputFile::StandardOutput() {
  HANDLE copy = INVALID_HANDLE_VALUE;
  const HANDLE process = GetCurrentProcess();
  // A copy of the handle is written to, so that closing this OutputFile leaves the process's
  // standard output open.
  if (!DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    copy = INVALID_HANDLE_VALUE;
  }
  OutputFile out(copy == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(copy));
  if (copy == INVALID_HANDLE_VALUE) out.RememberError();
  // Set even when the copy failed, so the object is still treated as an in-order target.
  out.in_order_ = true;
  return out;
}

// Disks are not written in place on Windows.
std::optional<std::int64_t> OutputFile::DeviceSize() { return std::nullopt; }

bool OutputFile::ReplaceTarget(const std::string& path) {
  // Only a file made by CreateBeside has a temporary path; any other file is refused with false.
  if (temporary_path_.empty()) return false;
  if (!MoveFileExW(Native(temporary_path_).c_str(), Native(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    RememberError();
    return false;
  }
  // The partial name no longer exists, so it is cleared, and a later Discard deletes nothing.
  temporary_path_.clear();
  return true;
}

bool OutputFile::WriteAll(const void* data, std::size_t size, const std::int64_t* offset,
                          std::size_t* written) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // WriteFile takes a DWORD count, so the bytes go in pieces of at most 1 GiB.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    OVERLAPPED at = {};
    // With an offset, each piece carries its own position (*offset + done) in the OVERLAPPED.
    // Without one, the handle's own position moves on.
    if (offset != nullptr) {
      const auto position = static_cast<std::uint64_t>(*offset) + done;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
    }
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(native_), bytes + done, piece, &n,
                   offset != nullptr ? &at : nullptr)) {
      RememberError();
      break;
    }
    // A call that succeeds but writes nothing would repeat forever, so it ends the loop with a
    // reason of its own.
    if (n == 0) {
      last_error_ = "the system wrote no bytes";
      break;
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  // True only when every byte was written; `written` holds the count even on failure.
  return done == size;
}

bool OutputFile::SetLength(std::int64_t length) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(native_), FileEndOfFileInfo, &end,
                                  sizeof end)) {
    RememberError();
    return false;
  }
  return true;
}

bool OutputFile::Reserve(std::int64_t length) {
  FILE_ALLOCATION_INFO room = {};
  room.AllocationSize.QuadPart = length;
  // The room is set aside first and the length set only after; when setting aside fails, the
  // length is not touched.
  return SetFileInformationByHandle(reinterpret_cast<HANDLE>(native_), FileAllocationInfo, &room,
                                    sizeof room) &&
         SetLength(length);
}

bool OutputFile::AllowHoles() {
  DWORD returned = 0;
  // FSCTL_SET_SPARSE marks the file sparse, so that the file system keeps its unwritten ranges as
  // holes.
  return DeviceIoControl(reinterpret_cast<HANDLE>(native_), FSCTL_SET_SPARSE, nullptr, 0, nullptr,
                         0, &returned, nullptr) != 0;
}

bool OutputFile::Close() {
  // An object already closed, or never opened, succeeds at once, so Discard followed by the
  // destructor closes only once.
  if (native_ == -1) return true;
  // The handle is cleared before it is closed, so a failed close is never tried again.
  HANDLE file = reinterpret_cast<HANDLE>(std::exchange(native_, -1));
  if (!CloseHandle(file)) {
    RememberError();
    return false;
  }
  return true;
}

void OutputFile::RememberError() { last_error_ = SystemMessage(GetLastError()); }

// --- StopRequests -------------------------------------------------------------

// The console calls its handler on a thread of its own; one instance at a
// time receives the requests.
struct StopRequests::State {
  // The callback lives in the instance's own State, so the pointer in g_on_stop stays valid while
  // StopRequests objects are moved around.
  std::function<void()> on_stop;
};

namespace {
std::mutex g_stop_mutex;
// Points to the on_stop of the instance that was made last, or is null when there is none; read
// and changed only under g_stop_mutex.
std::function<void()>* g_on_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  // Other control events return FALSE, which leaves them to the next handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
      type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  // The lock is held while on_stop runs, so a destructor that is clearing g_on_stop waits for a
  // running callback to finish.
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  // With no instance, FALSE lets the system's default handling end the process.
  if (g_on_stop == nullptr) return FALSE;
  (*g_on_stop)();
  return TRUE;
}
}  // namespace

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  // A newer instance replaces the one before it as the receiver; the handler is registered again
  // each time.
  g_on_stop = &state_->on_stop;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
  // The handler is removed first; clearing the pointer under the lock then waits for any callback
  // still running.
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  g_on_stop = nullptr;
}

// --- the console ------------------------------------------------------------

Utf8Console::Utf8Console() : previous_(GetConsoleOutputCP()) {
  // A code page of 0 is left alone: nothing is changed now and nothing is restored later.
  if (previous_ != 0) SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
  if (previous_ != 0) SetConsoleOutputCP(previous_);
}

// --- time and diagnostics ---------------------------------------------------

std::uint32_t TickCount() { return GetTickCount(); }

// Converted to UTF-16 for the wide call, so non-ASCII text is shown as it is.
void DebugOutput(const std::string& text) { OutputDebugStringW(WideFromUtf8(text).c_str()); }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// The console, not any character device (NUL is one).
void ReadStandardInputAsBytes() { _setmode(_fileno(stdin), _O_BINARY); }

bool StdoutIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // NUL is a character device too, so the console is told apart by GetConsoleMode also succeeding.
  return GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) != 0;
}

std::string CaptureStack() {
  void* frames[62];
  // Skipping one frame leaves CaptureStack itself out; at most 62 frames are kept.
  const USHORT count = CaptureStackBackTrace(1, 62, frames, nullptr);
  std::ostringstream out;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    // Finds the module that contains the return address without changing its reference count; when
    // none is found, the name stays "?".
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module)) {
      GetModuleFileNameW(module, name, MAX_PATH);
    }
    const std::string path = Utf8FromWide(name);
    // Each line reads " <i># <module file>+<hex offset from the module's base>", the module's
    // folder cut off.
    out << ' ' << i << "# " << path.substr(FolderOf(path).size()) << '+' << std::hex
        << (static_cast<char*>(frames[i]) - reinterpret_cast<char*>(module)) << std::dec << '\n';
  }
  return out.str();
}

}  // namespace tessaly::platform
