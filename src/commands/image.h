// Opening an image for reading its media: which files libvmdk may read, and
// the snapshot parents it needs. Images come from strangers, so every file
// an image names is checked before the library touches it. The opening
// returns one account of what it opened (OpenedImage): the conversion, info
// and the acquisition record all take the files from there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/copy.h"
#include "commands/host.h"
#include "commands/stop.h"
#include "platform/platform.h"
#include "vmdk/libvmdk.h"

namespace tessaly::commands {

struct ImageRules {
  // Folder holding libvmdk for each parent's binding; empty: the executable's.
  std::string library_folder;
  // Allow extent files and parents outside the image's folder, reached
  // through a link or named by a path.
  bool outside_folder = false;
  // The longest snapshot chain followed, the image itself included.
  int max_chain = 32;
  // A stop aborts the opening of each parent too.
  StopToken* stop = nullptr;
  // Take a sparse extent whose grain tables or grains lie past its file's
  // end (salvage reads what is there); else it is refused before anything
  // is written.
  bool take_cut_short = false;
};

// What a file is to the disk.
enum class FileRole { kImage, kExtent, kParent, kParentExtent };
// "image", "extent", "parent", "parent extent".
const char* RoleName(FileRole role);

// One file the disk is read from, as it was when the image was opened.
struct ImageFile {
  FileRole role = FileRole::kImage;
  std::string path;  // as the user or the image names it (folder and name)
  std::string real;  // the file it leads to, links resolved
  platform::FileIdentity identity;
  std::int64_t size = -1;                // bytes; -1 where unknown
  std::optional<std::int64_t> modified;  // seconds since 1970 (UTC)
};

// What an image says of itself, layer by layer, for `info`.
struct ExtentReport {
  std::string type;          // "flat", "sparse", "zero", ... as libvmdk types it
  std::string file;          // as the descriptor names it; empty for a zero extent
  std::string path;          // the file read for it (the image itself for a sparse image)
  std::int64_t offset = -1;  // where in the disk it starts; -1 where unknown
  std::int64_t size = -1;    // bytes of the disk it holds; -1 where unknown
  std::string kind;          // "file", "missing", "folder", "other"; empty for zero
  // For a sparse extent whose grain map was read: bytes of the disk in
  // grains that hold data, and in grains marked as zeros; else -1.
  std::int64_t allocated_bytes = -1;
  std::int64_t zeroed_bytes = -1;
};
struct LayerReport {
  std::string path;
  std::string create_type;  // the descriptor's createType; empty where unknown
  std::optional<std::uint32_t> content_id;
  std::optional<std::uint32_t> parent_content_id;
  std::string parent_hint;       // the parent's file name as the image gives it
  std::int64_t media_size = -1;  // the size this layer gives the disk; -1 where unknown
  std::vector<ExtentReport> extents;
  // What the descriptor's disk database says, as VMware writes it; empty
  // where it says nothing.
  std::string adapter_type;      // ddb.adapterType: "ide", "lsilogic", "pvscsi", ...
  std::string uuid;              // ddb.uuid
  std::string geometry;          // "CYLINDERS/HEADS/SECTORS" from ddb.geometry.*
  std::string hardware_version;  // ddb.virtualHWVersion
  std::string tools_version;     // ddb.toolsVersion
  // ddb.logicalSectorSize (4096 on a 4Kn disk); 512 where not given.
  std::int64_t logical_sector_size = 512;
  // "deflate" where the layer's sparse extents hold compressed grains,
  // "none" where they hold none; empty where unknown (no sparse extent read).
  std::string compression;
  // The bytes the layer's files take on their storage; -1 where unknown.
  std::int64_t disk_usage = -1;
};

// Everything an opened image is read from, and what it said of itself.
struct OpenedImage {
  // Each file once, the image first, then its extents, then each parent and
  // its extents, down the chain.
  std::vector<ImageFile> files;
  // Each layer's own account, the image first.
  std::vector<LayerReport> layers;
  // Runs of the disk known to be zeros without reading them, in order:
  // holes of flat extent files, grains marked as zeros, grains with no data
  // in any layer (docs/architecture.md).
  std::vector<ByteRange> known_zeros;
  // Runs of the disk whose grains lie past the end of a file cut short (an
  // image opened with `take_cut_short`), in order: no read can give them.
  std::vector<ByteRange> known_missing;
  // libvmdk's own version, as the binding that opened it says.
  std::string library_version;

  // True when one of the files is `id`.
  bool Reads(const platform::FileIdentity& id) const;
  // True when both read the same files, in the same order.
  bool SameFilesAs(const OpenedImage& other) const;
};

// A new binding loading libvmdk from `folder`; empty: the executable's folder.
std::unique_ptr<vmdk::TLibVMDK> MakeBinding(const std::string& folder);

// Opens the image file itself: by its 16-bit path where the platform's paths
// are code-page strings, by its bytes elsewhere. 0 when a handle exists.
int OpenImageFile(vmdk::TLibVMDK& lib, const ImageChoice& choice);

// For an image opened with OpenImageFile: checks the extent files it names,
// makes libvmdk open exactly those, opens them, and attaches the snapshot
// parents. Raises an Error whose sentence names the file at fault.
OpenedImage OpenImageData(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules);

// OpenImageFile, then OpenImageData: the whole opening, for a new binding.
// Raises an Error where no handle could be made, too.
OpenedImage OpenImage(vmdk::TLibVMDK& lib, const ImageChoice& choice, const ImageRules& rules);

// For an image of the VMDK stream converter, which libvmdk refuses for its
// embedded descriptor's first line: opens `lib` again through a descriptor
// of its own, staged privately, that names the image as its one extent.
// False for any other file.
bool ReopenAsStreamConverterImage(vmdk::TLibVMDK& lib, const std::string& path);

// Why the file at `path` is not even given to libvmdk as an image: a FIFO
// (whose opening would wait for a writer), a device; nullopt for a
// regular file, a folder or a path with nothing there, which libvmdk's
// failure and WhyUnreadable account for.
std::optional<std::string> RefuseNonFile(const std::string& path);

// Why the image at `path`, opened with OpenImageFile, cannot be read, in
// words that name the file: what the system tells of it (missing, a
// folder, not readable), else that it is no VMDK image, else libvmdk's own
// account of the failure.
std::string WhyUnreadable(const std::string& path, const vmdk::TLibVMDK& lib);

}  // namespace tessaly::commands
