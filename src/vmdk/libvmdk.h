// TLibVMDK: Tessaly's only access to VMDK images. It loads libvmdk at run time
// from the executable's own folder and passes the library's results through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace tessaly::vmdk {

// libvmdk's C interface, declared from its documented signatures so that the
// binding needs neither the library's headers nor the library at build time.
extern "C" {
using libvmdk_handle_t = void;
using libvmdk_error_t = void;
using off64_type = std::int64_t;
using size64_type = std::uint64_t;

using TInitialize = int (*)(libvmdk_handle_t** handle, libvmdk_error_t** error);
using TFree = int (*)(libvmdk_handle_t** handle, libvmdk_error_t** error);
using TOpen = int (*)(libvmdk_handle_t* handle, const char* filename, int access_flags,
                      libvmdk_error_t** error);
using TOpenWide = int (*)(libvmdk_handle_t* handle, const wchar_t* filename, int access_flags,
                          libvmdk_error_t** error);
using TClose = int (*)(libvmdk_handle_t* handle, libvmdk_error_t** error);
using TOpenExtentDataFiles = int (*)(libvmdk_handle_t* handle, libvmdk_error_t** error);
using TReadBufferAtOffset = ssize_t (*)(libvmdk_handle_t* handle, void* buffer,
                                        std::size_t buffer_size, off64_type offset,
                                        libvmdk_error_t** error);
using TWriteBuffer = ssize_t (*)(libvmdk_handle_t* handle, const void* buffer,
                                 std::size_t buffer_size, libvmdk_error_t** error);
using TGetMediaSize = int (*)(libvmdk_handle_t* handle, size64_type* media_size,
                              libvmdk_error_t** error);
using TSeekOffset = off64_type (*)(libvmdk_handle_t* handle, off64_type offset, int whence,
                                   libvmdk_error_t** error);
using TReadBuffer = ssize_t (*)(libvmdk_handle_t* handle, void* buffer, std::size_t buffer_size,
                                libvmdk_error_t** error);
// Image structure, snapshot parents and aborting; optional.
using libvmdk_extent_descriptor_t = void;
using TGetNumberOfExtents = int (*)(libvmdk_handle_t* handle, int* number_of_extents,
                                    libvmdk_error_t** error);
using TGetExtentDescriptor = int (*)(libvmdk_handle_t* handle, int extent_index,
                                     libvmdk_extent_descriptor_t** extent_descriptor,
                                     libvmdk_error_t** error);
using TExtentDescriptorFree = int (*)(libvmdk_extent_descriptor_t** extent_descriptor,
                                      libvmdk_error_t** error);
using TExtentDescriptorGetType = int (*)(libvmdk_extent_descriptor_t* extent_descriptor, int* type,
                                         libvmdk_error_t** error);
using TExtentDescriptorGetUtf8FilenameSize = int (*)(libvmdk_extent_descriptor_t* extent_descriptor,
                                                     std::size_t* size, libvmdk_error_t** error);
using TExtentDescriptorGetUtf8Filename = int (*)(libvmdk_extent_descriptor_t* extent_descriptor,
                                                 std::uint8_t* name, std::size_t size,
                                                 libvmdk_error_t** error);
using TExtentDescriptorGetRange = int (*)(libvmdk_extent_descriptor_t* extent_descriptor,
                                          off64_type* offset, size64_type* size,
                                          libvmdk_error_t** error);
using TGetUtf8ParentFilenameSize = int (*)(libvmdk_handle_t* handle, std::size_t* size,
                                           libvmdk_error_t** error);
using TGetUtf8ParentFilename = int (*)(libvmdk_handle_t* handle, std::uint8_t* name,
                                       std::size_t size, libvmdk_error_t** error);
using TSetParentHandle = int (*)(libvmdk_handle_t* handle, libvmdk_handle_t* parent_handle,
                                 libvmdk_error_t** error);
using TSetExtentDataFilesPath = int (*)(libvmdk_handle_t* handle, const char* path,
                                        std::size_t path_length, libvmdk_error_t** error);
using TSetExtentDataFilesPathWide = int (*)(libvmdk_handle_t* handle, const wchar_t* path,
                                            std::size_t path_length, libvmdk_error_t** error);
using TSignalAbort = int (*)(libvmdk_handle_t* handle, libvmdk_error_t** error);
using TGetDiskType = int (*)(libvmdk_handle_t* handle, int* disk_type, libvmdk_error_t** error);
using TGetContentIdentifier = int (*)(libvmdk_handle_t* handle, std::uint32_t* identifier,
                                      libvmdk_error_t** error);
using TGetVersion = const char* (*)();
// Error disposal; optional, used to free what the library leaves behind and to
// keep its backtrace for a diagnosis.
using TErrorFree = void (*)(libvmdk_error_t** error);
using TErrorBacktraceSprint = int (*)(libvmdk_error_t* error, char* string, std::size_t size);
}

// libvmdk's read-only access flag.
constexpr std::uint8_t kAccessRead = 1;
// libvmdk's extent type for a range that reads as zeros and has no file.
constexpr int kExtentTypeZero = 7;

// libvmdk's extent types that are plain byte ranges of their file, a
// hosted sparse extent, and those that are devices.
constexpr int kExtentTypeFlat = 1;
constexpr int kExtentTypeSparse = 2;
constexpr int kExtentTypeVmfsFlat = 3;
constexpr int kExtentTypeVmfsRaw = 5;
constexpr int kExtentTypeVmfsRdm = 6;
// libvmdk's disk types whose extents are physical disks.
constexpr int kDiskTypeFullDevice = 4;
constexpr int kDiskTypePartitionedDevice = 5;

// One extent line of an image's descriptor.
struct ExtentInfo {
  int type = 0;
  std::string file_name;   // as written in the descriptor, UTF-8
  std::int64_t size = -1;  // bytes of the disk it holds; -1 where unknown
  // Where a flat extent starts in its file, in sectors, as the descriptor
  // says; -1 where unknown.
  std::int64_t file_offset = -1;
};

// The cause in libvmdk's account of a failure: the innermost error that
// libvmdk itself raised (the first such line of the backtrace; the lines of
// the libraries below it speak of their own internals), without the
// function that raised it and its closing period. Empty for an empty
// account.
std::string InnermostCause(const std::string& details);

// What an entry point is for: the handle's life cycle and reading (the
// calls every command makes), or one of the features beyond them.
enum class Feature {
  kHandle,             // create, open, read, size, close
  kUnused,             // write, seek and plain read: resolved, never called
  kExtents,            // listing an image's extents
  kExtentDescriptors,  // reading an extent's type and file name
  kParents,            // following snapshot parents
  kExtentPath,         // choosing where extent files are looked up
  kWideExtentPath,     // the same by a UTF-16 path (Windows' own)
  kExtentRanges,       // the bytes of the disk each extent holds
  kIdentity,           // the disk type and the content identifiers
  kAbort,              // cutting a read short from another thread
  kErrorText,          // keeping and freeing the library's error accounts
};

// How the binding copes when the library lacks an entry point.
enum class Need {
  kCalled,    // the operation that calls it yields its failure value (-1)
  kResolved,  // resolved and never called: nothing
  kRequired,  // the feature is refused with an Error naming it
  kOptional,  // the call is skipped
};

class TLibVMDK {
 public:
  // Create: loads the library from the running executable's folder.
  TLibVMDK();
  // The same, from `folder` (a path ending in a separator), for hosts and
  // tests that keep the library elsewhere.
  explicit TLibVMDK(const std::string& folder);
  // Destroy: closes a handle that is still open and releases the library.
  ~TLibVMDK();

  TLibVMDK(const TLibVMDK&) = delete;
  TLibVMDK& operator=(const TLibVMDK&) = delete;

  // 0 when a handle exists afterwards, else -1. Whether the image itself
  // opened shows at the next call.
  int Open(const std::string& file_name, std::uint8_t access_flags);
  int OpenWide(const std::wstring& file_name, std::uint8_t access_flags);
  // The library's result unchanged: 1 = success.
  int OpenExtentDataFiles();
  // Bytes read, 0 at the end of the media, -1 on failure.
  std::int32_t ReadBufferAtOffset(void* buffer, std::int32_t size, std::int64_t offset);
  // The media size in bytes, or -1.
  std::int64_t GetMediaSize();
  void Close();

  // Whether this libvmdk has every entry point `feature` needs.
  bool Offers(Feature feature) const;
  // Whether this libvmdk offers every call that checking an image's files
  // and following its snapshot parents takes.
  bool CanInspect() const;
  // Image structure, for checking an image before its files are opened.
  // Each raises an Error (kLibraryLacks) naming the missing feature when
  // this libvmdk lacks the entry point, and one (kImageMalformed) with
  // libvmdk's account when the call fails.
  int GetNumberOfExtents();
  ExtentInfo GetExtent(int index);
  // The parent (snapshot base) file name hint; empty when there is none.
  std::string GetParentFileName();
  // Reads what this image does not hold from `parent`, which this object
  // keeps and destroys after its own handle is closed. Raises kParentForeign
  // when the library will not take it.
  void AttachParent(std::unique_ptr<TLibVMDK> parent);
  // Where the library looks for extent data files.
  void SetExtentDataFilesPath(const std::string& folder);
  // The descriptor's createType as libvmdk numbers it; -1 where unknown.
  int GetDiskType();
  // The content identifier (CID), and the parent's (parentCID, where the
  // image names one that is not ffffffff); nullopt where unknown.
  std::optional<std::uint32_t> GetContentIdentifier();
  std::optional<std::uint32_t> GetParentContentIdentifier();
  // The library's own version ("20200926"); empty where it does not say.
  std::string Version() const;
  // Makes a read under way return early; safe from another thread.
  void SignalAbort();
  // Keeps `resource` alive until this object's handle has been closed.
  void Keep(std::shared_ptr<void> resource) { kept_.push_back(std::move(resource)); }

  bool HasOpenWide() const { return open_wide_ != nullptr; }
  // libvmdk's own account of the last failure (its error backtrace), for a
  // diagnosis; empty when the library said nothing.
  const std::string& LastErrorDetails() const { return last_error_details_; }
  // libvmdk's account of why the last Open or OpenWide did not open the
  // image; empty when it opened (or said nothing).
  const std::string& OpenErrorDetails() const { return open_error_details_; }

 private:
  // Calls visit(name, field, need, feature) for every entry point the
  // binding knows: the one table of them.
  template <typename Self, typename Visit>
  static void ForEachEntryPoint(Self& self, Visit visit);

  void Load(const std::string& folder);
  // Open and OpenWide: a handle, then the image by its path.
  template <typename OpenFn, typename Char>
  int OpenWith(OpenFn open, const Char* file_name, std::uint8_t access_flags);
  // Raises "<feature> is not supported by this libvmdk" where this libvmdk
  // lacks an entry point `feature` requires.
  void Require(Feature feature) const;
  // Raises `what` (of `kind`) with libvmdk's account, when `result` is not 1.
  void Check(int result, libvmdk_error_t*& error, const std::string& what,
             ErrorKind kind = ErrorKind::kImageMalformed);
  // A content identifier through `get`; nullopt where there is none.
  std::optional<std::uint32_t> Identifier(TGetContentIdentifier get);
  // Keeps the text of what a call left in `error` and frees it.
  void Dispose(libvmdk_error_t*& error);

  platform::ModuleHandle FLibModule = nullptr;
  libvmdk_handle_t* FHandle = nullptr;
  // The entry points the commands are built on, in the library's order.
  TOpen open_ = nullptr;
  TOpenWide open_wide_ = nullptr;
  TClose close_ = nullptr;
  TInitialize initialize_ = nullptr;
  TFree free_ = nullptr;
  TOpenExtentDataFiles open_extent_data_files_ = nullptr;
  TReadBufferAtOffset read_buffer_at_offset_ = nullptr;
  TWriteBuffer write_buffer_ = nullptr;
  TGetMediaSize get_media_size_ = nullptr;
  TSeekOffset seek_offset_ = nullptr;
  TReadBuffer read_buffer_ = nullptr;
  // Those of the features beyond them.
  TGetNumberOfExtents get_number_of_extents_ = nullptr;
  TGetExtentDescriptor get_extent_descriptor_ = nullptr;
  TExtentDescriptorFree extent_descriptor_free_ = nullptr;
  TExtentDescriptorGetType extent_descriptor_get_type_ = nullptr;
  TExtentDescriptorGetUtf8FilenameSize extent_descriptor_get_utf8_filename_size_ = nullptr;
  TExtentDescriptorGetUtf8Filename extent_descriptor_get_utf8_filename_ = nullptr;
  TExtentDescriptorGetRange extent_descriptor_get_range_ = nullptr;
  TGetUtf8ParentFilenameSize get_utf8_parent_filename_size_ = nullptr;
  TGetUtf8ParentFilename get_utf8_parent_filename_ = nullptr;
  TSetParentHandle set_parent_handle_ = nullptr;
  TSetExtentDataFilesPath set_extent_data_files_path_ = nullptr;
  TSetExtentDataFilesPathWide set_extent_data_files_path_wide_ = nullptr;
  TSignalAbort signal_abort_ = nullptr;
  TGetDiskType get_disk_type_ = nullptr;
  TGetContentIdentifier get_content_identifier_ = nullptr;
  TGetContentIdentifier get_parent_content_identifier_ = nullptr;
  TGetVersion get_version_ = nullptr;
  TErrorFree error_free_ = nullptr;
  TErrorBacktraceSprint error_backtrace_sprint_ = nullptr;
  std::string last_error_details_;
  // Guards the handle's coming and going against SignalAbort, which another
  // thread may call while the handle is closed and opened again.
  std::mutex handle_mutex_;
  std::string open_error_details_;
  // Declared last so they go after the handle: parents, staged files.
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace tessaly::vmdk
