/*
 * Loads libvmdk from a folder at run time, fills one function-pointer field per entry point from a
 * single table, and wraps each library call. The wrappers either turn a failure into a plain
 * result (-1, nullopt, empty) or raise an Error carrying libvmdk's own account of it. Every call
 * hands its error object to Dispose, which keeps the backtrace text in last_error_details_ and
 * frees the object. Open or OpenWide must come before the image calls, since they create FHandle,
 * and Close frees it. SignalAbort, Close and handle creation share handle_mutex_ so that another
 * thread can abort a read.
 */
#include "vmdk/libvmdk.h"

#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include "error/error.h"

namespace tessaly::vmdk {
namespace {

// What a user is told this libvmdk cannot do.
const char* FeatureName(Feature feature) {
  // Names the feature in the "is not supported" message Require raises; kHandle and kUnused have
  // no name of their own and fall through to the generic one.
  switch (feature) {
    case Feature::kExtents:
      return "listing extents";
    case Feature::kExtentDescriptors:
      return "reading extent descriptors";
    case Feature::kParents:
      return "snapshot parents";
    case Feature::kExtentPath:
    case Feature::kWideExtentPath:
      return "choosing the extent files";
    case Feature::kExtentRanges:
      return "the extents' sizes";
    case Feature::kIdentity:
      return "the disk type and identifiers";
    case Feature::kAbort:
      return "stopping a read";
    case Feature::kErrorText:
      return "reading the library's errors";
    case Feature::kHandle:
    case Feature::kUnused:
      break;
  }
  return "reading images";
}

}  // namespace

// Takes the first line that starts with "libvmdk_", or the first line when none does, then strips
// the function prefix and trailing periods, spaces and CRs. Example: "libcfile_open:
// x\nlibvmdk_handle_open: unable to open file.\n" picks the second line and yields "unable to open
// file".
std::string InnermostCause(const std::string& details) {
  std::string line = details.substr(0, details.find('\n'));
  // `end` is clamped to the string's size when no newline follows, so `at = end + 1` steps past
  // the end and stops the loop.
  for (std::size_t at = 0; at < details.size();) {
    const std::size_t end = std::min(details.find('\n', at), details.size());
    if (details.compare(at, 8, "libvmdk_") == 0) {
      line = details.substr(at, end - at);
      break;
    }
    at = end + 1;
  }
  // "function: cause." -> "cause"
  if (const std::size_t colon = line.find(": ");
      colon != std::string::npos && line.find(' ') > colon) {
    // Only a colon that comes before any space marks a function name, so "unable to read: sector
    // 3" keeps its text whole.
    line.erase(0, colon + 2);
  }
  while (!line.empty() && (line.back() == '.' || line.back() == ' ' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// A template over Self so that Load can assign through a mutable object while Offers reads through
// a const one. Both walk the same list, so an entry point added here is resolved and checked at
// once. The Need and Feature given to each entry decide how Offers counts a missing one.
template <typename Self, typename Visit>
void TLibVMDK::ForEachEntryPoint(Self& self, Visit visit) {
  // Resolved in this order: the handle's calls first, as the library lists them.
  visit("libvmdk_handle_initialize", self.initialize_, Need::kCalled, Feature::kHandle);
  visit("libvmdk_handle_free", self.free_, Need::kCalled, Feature::kHandle);
  visit("libvmdk_handle_open", self.open_, Need::kCalled, Feature::kHandle);
  visit("libvmdk_handle_open_wide", self.open_wide_, Need::kCalled, Feature::kHandle);
  visit("libvmdk_handle_open_extent_data_files", self.open_extent_data_files_, Need::kCalled,
        Feature::kHandle);
  visit("libvmdk_handle_close", self.close_, Need::kCalled, Feature::kHandle);
  visit("libvmdk_handle_read_buffer_at_offset", self.read_buffer_at_offset_, Need::kCalled,
        Feature::kHandle);
  // kResolved entries never make a feature unavailable in Offers, so a library without them still
  // counts as complete.
  visit("libvmdk_handle_write_buffer", self.write_buffer_, Need::kResolved, Feature::kUnused);
  visit("libvmdk_handle_get_media_size", self.get_media_size_, Need::kCalled, Feature::kHandle);
  visit("libvmdk_handle_seek_offset", self.seek_offset_, Need::kResolved, Feature::kUnused);
  visit("libvmdk_handle_read_buffer", self.read_buffer_, Need::kResolved, Feature::kUnused);
  visit("libvmdk_handle_get_number_of_extents", self.get_number_of_extents_, Need::kRequired,
        Feature::kExtents);
  visit("libvmdk_handle_get_extent_descriptor", self.get_extent_descriptor_, Need::kRequired,
        Feature::kExtentDescriptors);
  visit("libvmdk_extent_descriptor_free", self.extent_descriptor_free_, Need::kRequired,
        Feature::kExtentDescriptors);
  visit("libvmdk_extent_descriptor_get_type", self.extent_descriptor_get_type_, Need::kRequired,
        Feature::kExtentDescriptors);
  visit("libvmdk_extent_descriptor_get_utf8_filename_size",
        self.extent_descriptor_get_utf8_filename_size_, Need::kRequired,
        Feature::kExtentDescriptors);
  visit("libvmdk_extent_descriptor_get_utf8_filename", self.extent_descriptor_get_utf8_filename_,
        Need::kRequired, Feature::kExtentDescriptors);
  visit("libvmdk_extent_descriptor_get_range", self.extent_descriptor_get_range_, Need::kOptional,
        Feature::kExtentRanges);
  visit("libvmdk_handle_get_utf8_parent_filename_size", self.get_utf8_parent_filename_size_,
        Need::kRequired, Feature::kParents);
  visit("libvmdk_handle_get_utf8_parent_filename", self.get_utf8_parent_filename_, Need::kRequired,
        Feature::kParents);
  visit("libvmdk_handle_set_parent_handle", self.set_parent_handle_, Need::kRequired,
        Feature::kParents);
  visit("libvmdk_handle_set_extent_data_files_path", self.set_extent_data_files_path_,
        Need::kRequired, Feature::kExtentPath);
  visit("libvmdk_handle_set_extent_data_files_path_wide", self.set_extent_data_files_path_wide_,
        Need::kOptional, Feature::kWideExtentPath);
  visit("libvmdk_handle_signal_abort", self.signal_abort_, Need::kOptional, Feature::kAbort);
  visit("libvmdk_handle_get_disk_type", self.get_disk_type_, Need::kOptional, Feature::kIdentity);
  visit("libvmdk_handle_get_content_identifier", self.get_content_identifier_, Need::kOptional,
        Feature::kIdentity);
  visit("libvmdk_handle_get_parent_content_identifier", self.get_parent_content_identifier_,
        Need::kOptional, Feature::kIdentity);
  visit("libvmdk_get_version", self.get_version_, Need::kOptional, Feature::kIdentity);
  visit("libvmdk_error_free", self.error_free_, Need::kOptional, Feature::kErrorText);
  visit("libvmdk_error_backtrace_sprint", self.error_backtrace_sprint_, Need::kOptional,
        Feature::kErrorText);
}

// The library is looked up beside the running executable.
TLibVMDK::TLibVMDK() : TLibVMDK(platform::FolderOf(platform::ExecutablePath())) {}

TLibVMDK::TLibVMDK(const std::string& folder) { Load(folder); }

// Both fields are reset first so that the destructor sees a consistent state if a throw follows.
void TLibVMDK::Load(const std::string& folder) {
  FLibModule = nullptr;
  FHandle = nullptr;
  // The folder is joined to the file name directly, so it must already end in a separator.
  const std::string path = folder + platform::kLibraryFileName;
  if (!platform::FileExists(path)) {
    throw Error(ErrorKind::kLibraryMissing,
                std::string("could not find ") + platform::kLibraryFileName, path, {}, path);
  }
  std::string reason;
  FLibModule = platform::LoadModule(path, &reason);
  if (FLibModule == nullptr) {
    throw Error(ErrorKind::kLibraryUnloadable,
                std::string("could not load ") + platform::kLibraryFileName + ": " + reason, path,
                reason, path);
  }
  // Each field takes whatever ResolveSymbol returns for its name; every call site and Offers treat
  // a null field as an absent entry point.
  ForEachEntryPoint(*this, [this](const char* name, auto& entry, Need, Feature) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        platform::ResolveSymbol(FLibModule, name));
  });
}

// A feature is offered when each of its entry points, except those needed only as kResolved, is
// present. A feature with no entries in the table is always offered, and so is kUnused.
bool TLibVMDK::Offers(Feature feature) const {
  bool offered = true;
  ForEachEntryPoint(*this, [&](const char*, const auto& entry, Need need, Feature of) {
    if (of == feature && need != Need::kResolved && entry == nullptr) offered = false;
  });
  return offered;
}

bool TLibVMDK::CanInspect() const {
  return Offers(Feature::kExtents) && Offers(Feature::kExtentDescriptors) &&
         Offers(Feature::kParents) && Offers(Feature::kExtentPath);
}

void TLibVMDK::Require(Feature feature) const {
  if (!Offers(feature)) {
    throw Error(ErrorKind::kLibraryLacks,
                std::string(FeatureName(feature)) + " is not supported by this libvmdk", {});
  }
}

// Members are destroyed after this body, so kept_, and any parent TLibVMDK in it, goes only after
// this handle is closed and this module released.
TLibVMDK::~TLibVMDK() {
  if (FHandle != nullptr) Close();
  // The module is released in every case, so no load outlives its object.
  platform::ReleaseModule(FLibModule);
  FLibModule = nullptr;
}

// last_error_details_ is replaced only when a backtrace prints; otherwise it keeps whatever it
// held before. The error is freed and nulled in every case, so a second Dispose on the same
// pointer does nothing.
void TLibVMDK::Dispose(libvmdk_error_t*& error) {
  if (error == nullptr) return;
  if (error_backtrace_sprint_ != nullptr) {
    std::array<char, 4096> text{};
    // The last byte is forced to NUL so the copy loop below stops inside the buffer, and reading
    // c[1] after a '\r' never passes the final NUL.
    if (error_backtrace_sprint_(error, text.data(), text.size()) > 0) {
      text.back() = '\0';
      // Lines as the rest of the program writes them: Windows' libvmdk ends
      // them with CR LF.
      last_error_details_.clear();
      for (const char* c = text.data(); *c != '\0'; ++c) {
        if (!(c[0] == '\r' && c[1] == '\n')) last_error_details_ += *c;
      }
    }
  }
  if (error_free_ != nullptr) error_free_(&error);
  error = nullptr;
}

template <typename OpenFn, typename Char>
int TLibVMDK::OpenWith(OpenFn open, const Char* file_name, std::uint8_t access_flags) {
  // -1 without creating a handle when this libvmdk lacks initialize or the chosen open call.
  if (initialize_ == nullptr || open == nullptr) return -1;
  libvmdk_error_t* error = nullptr;
  // Whether the image itself opened shows at the next call; what counts here
  // is that a handle exists. The library's account of a failed open is kept
  // to say why, later.
  open_error_details_.clear();
  int initialized = 0;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    // Only handle creation takes the lock, which is the moment SignalAbort could otherwise see
    // FHandle change.
    initialized = initialize_(&FHandle, &error);
  }
  if (initialized == 1 && open(FHandle, file_name, access_flags, &error) != 1) {
    // The old text is cleared first because Dispose writes nothing when no backtrace prints, and a
    // stale account would otherwise become the open error.
    last_error_details_.clear();
    Dispose(error);
    open_error_details_ = last_error_details_;
  }
  // This frees an error left by a failed initialize; after the open-failure branch the pointer is
  // already null and nothing happens.
  Dispose(error);
  return FHandle != nullptr ? 0 : -1;
}

int TLibVMDK::Open(const std::string& file_name, std::uint8_t access_flags) {
  return OpenWith(open_, file_name.c_str(), access_flags);
}

int TLibVMDK::OpenWide(const std::wstring& file_name, std::uint8_t access_flags) {
  return OpenWith(open_wide_, file_name.c_str(), access_flags);
}

int TLibVMDK::OpenExtentDataFiles() {
  if (open_extent_data_files_ == nullptr) return -1;
  libvmdk_error_t* error = nullptr;
  int result = open_extent_data_files_(FHandle, &error);
  Dispose(error);
  return result;
}

std::int32_t TLibVMDK::ReadBufferAtOffset(void* buffer, std::int32_t size, std::int64_t offset) {
  // A negative size is refused before it could turn into a huge size_t.
  if (FLibModule == nullptr || read_buffer_at_offset_ == nullptr || size < 0) return -1;
  libvmdk_error_t* error = nullptr;
  ssize_t result =
      read_buffer_at_offset_(FHandle, buffer, static_cast<std::size_t>(size), offset, &error);
  Dispose(error);
  // A count outside 0..size cannot be true of this buffer: take it as failure.
  if (result < 0 || result > size) return -1;
  return static_cast<std::int32_t>(result);
}

std::int64_t TLibVMDK::GetMediaSize() {
  // The call's result is not checked; the all-bits-set start value makes a size the library never
  // wrote come out as -1.
  size64_type size = std::numeric_limits<size64_type>::max();
  if (FLibModule == nullptr || FHandle == nullptr || get_media_size_ == nullptr) return -1;
  libvmdk_error_t* error = nullptr;
  get_media_size_(FHandle, &size, &error);
  Dispose(error);
  // All bits set reads as -1; a size past the signed range reads negative,
  // which callers treat as unavailable.
  return static_cast<std::int64_t>(size);
}

void TLibVMDK::Close() {
  // Without a loaded module there are no entry points to close through.
  if (FLibModule == nullptr) return;
  libvmdk_error_t* error = nullptr;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    if (close_ != nullptr) close_(FHandle, &error);
    // The handle is freed even when closing failed (as it does for an image
    // that never opened), so no failed open leaks one.
    if (FHandle != nullptr && free_ != nullptr) free_(&FHandle, &error);
    FHandle = nullptr;
  }
  Dispose(error);
}

void TLibVMDK::Check(int result, libvmdk_error_t*& error, const std::string& what, ErrorKind kind) {
  // The error is disposed even on success, and before the throw, so the Error carries this call's
  // account.
  Dispose(error);
  if (result != 1) throw Error(kind, what, {}, {}, last_error_details_);
}

int TLibVMDK::GetNumberOfExtents() {
  Require(Feature::kExtents);
  int count = 0;
  libvmdk_error_t* error = nullptr;
  Check(get_number_of_extents_(FHandle, &count, &error), error,
        "the image's extents are unreadable");
  return count;
}

ExtentInfo TLibVMDK::GetExtent(int index) {
  Require(Feature::kExtentDescriptors);
  const std::string what = "extent " + std::to_string(index) + " of the image is unreadable";
  libvmdk_error_t* error = nullptr;
  libvmdk_extent_descriptor_t* descriptor = nullptr;
  // On failure Check throws before `release` exists, so a descriptor that was never obtained is
  // never freed. Require guarantees that extent_descriptor_free_ is present.
  Check(get_extent_descriptor_(FHandle, index, &descriptor, &error), error, what);
  // Frees the descriptor on every exit from here on, including a throw from a later Check. Its own
  // error is disposed and not reported.
  struct Release {
    TLibVMDK& lib;
    libvmdk_extent_descriptor_t*& descriptor;
    ~Release() {
      libvmdk_error_t* ignored = nullptr;
      lib.extent_descriptor_free_(&descriptor, &ignored);
      lib.Dispose(ignored);
    }
  } release{*this, descriptor};

  ExtentInfo extent;
  Check(extent_descriptor_get_type_(descriptor, &extent.type, &error), error, what);
  // The range is optional: on failure, or on a size beyond int64, size and file_offset stay -1,
  // and the error is still disposed.
  if (extent_descriptor_get_range_ != nullptr) {
    off64_type offset = 0;
    size64_type size = 0;
    if (extent_descriptor_get_range_(descriptor, &offset, &size, &error) == 1 &&
        size <= static_cast<size64_type>(std::numeric_limits<std::int64_t>::max())) {
      extent.size = static_cast<std::int64_t>(size);
      extent.file_offset = offset;
    }
    Dispose(error);
  }
  // A zero extent has no file, so it is returned without a file name.
  if (extent.type == kExtentTypeZero) return extent;
  std::size_t size = 0;
  Check(extent_descriptor_get_utf8_filename_size_(descriptor, &size, &error), error, what);
  // A descriptor line is short; a name longer than a path can be is no name.
  if (size == 0 || size > 65536)
    throw Error(ErrorKind::kImageMalformed,
                what + ": its file name is " + std::to_string(size) + " bytes long", {});
  // Example: a size of 12 with a NUL at byte 11 gives an 11-character name; strnlen bounds the
  // copy when there is no NUL.
  std::vector<std::uint8_t> name(size);
  Check(extent_descriptor_get_utf8_filename_(descriptor, name.data(), name.size(), &error), error,
        what);
  extent.file_name.assign(reinterpret_cast<const char*>(name.data()),
                          strnlen(reinterpret_cast<const char*>(name.data()), size));
  return extent;
}

std::string TLibVMDK::GetParentFileName() {
  Require(Feature::kParents);
  libvmdk_error_t* error = nullptr;
  std::size_t size = 0;
  const int available = get_utf8_parent_filename_size_(FHandle, &size, &error);
  // A result of 0 means the image has no parent; a size of 1 or less holds at most the terminating
  // NUL. Both give an empty name, and only a result other than 0 or 1 reaches Check and throws.
  if (available == 0 || (available == 1 && size <= 1)) {
    Dispose(error);
    return {};
  }
  Check(available, error, "the image's parent file name is unreadable");
  if (size > 65536)
    throw Error(ErrorKind::kImageMalformed,
                "the image's parent file name is " + std::to_string(size) + " bytes long", {});
  std::vector<std::uint8_t> name(size);
  Check(get_utf8_parent_filename_(FHandle, name.data(), name.size(), &error), error,
        "the image's parent file name is unreadable");
  return std::string(reinterpret_cast<const char*>(name.data()),
                     strnlen(reinterpret_cast<const char*>(name.data()), size));
}

void TLibVMDK::AttachParent(std::unique_ptr<TLibVMDK> parent) {
  Require(Feature::kParents);
  libvmdk_error_t* error = nullptr;
  // Requires a non-null parent. If the library refuses it, the throw leaves `parent` to be
  // destroyed on return, handle and all.
  Check(set_parent_handle_(FHandle, parent->FHandle, &error), error,
        "the parent image does not belong to this snapshot", ErrorKind::kParentForeign);
  // The shared_ptr<void> keeps TLibVMDK's deleter, so the parent is destroyed as its own type when
  // kept_ goes.
  Keep(std::shared_ptr<TLibVMDK>(std::move(parent)));
}

void TLibVMDK::SetExtentDataFilesPath(const std::string& folder) {
  Require(Feature::kExtentPath);
  libvmdk_error_t* error = nullptr;
  // Where the system's paths are UTF-16, the wide call, so that no name
  // passes through a code page.
  const std::optional<std::wstring> wide = platform::WidePathFor(folder);
  // The length passed is the character count without the terminator. When the wide entry point is
  // missing, the narrow call gets the folder's bytes as they are.
  const int result =
      wide && set_extent_data_files_path_wide_ != nullptr
          ? set_extent_data_files_path_wide_(FHandle, wide->c_str(), wide->size(), &error)
          : set_extent_data_files_path_(FHandle, folder.c_str(), folder.size(), &error);
  Check(result, error, "the extent files could not be chosen", ErrorKind::kGeneral);
}

int TLibVMDK::GetDiskType() {
  // -1 covers a missing entry point, no handle and a failed call alike.
  if (get_disk_type_ == nullptr || FHandle == nullptr) return -1;
  int type = -1;
  libvmdk_error_t* error = nullptr;
  if (get_disk_type_(FHandle, &type, &error) != 1) type = -1;
  Dispose(error);
  return type;
}

std::optional<std::uint32_t> TLibVMDK::Identifier(TGetContentIdentifier get) {
  if (get == nullptr || FHandle == nullptr) return std::nullopt;
  std::uint32_t identifier = 0;
  libvmdk_error_t* error = nullptr;
  const int result = get(FHandle, &identifier, &error);
  Dispose(error);
  // ffffffff is how a descriptor says it has none.
  if (result != 1 || identifier == 0xffffffffU) return std::nullopt;
  return identifier;
}

std::string TLibVMDK::Version() const {
  // Empty both when the entry point is missing and when it returns null.
  const char* version = get_version_ != nullptr ? get_version_() : nullptr;
  return version != nullptr ? version : "";
}

std::optional<std::uint32_t> TLibVMDK::GetContentIdentifier() {
  return Identifier(get_content_identifier_);
}

std::optional<std::uint32_t> TLibVMDK::GetParentContentIdentifier() {
  return Identifier(get_parent_content_identifier_);
}

void TLibVMDK::SignalAbort() {
  // The check and the call run under the lock Close holds while freeing, so FHandle cannot be
  // freed between them.
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (signal_abort_ == nullptr || FHandle == nullptr) return;
  // The library's error is deliberately not kept: this may run on another
  // thread than the one reading.
  signal_abort_(FHandle, nullptr);
}

}  // namespace tessaly::vmdk
