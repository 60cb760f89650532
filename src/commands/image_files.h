// What the opening of an image asks of the files themselves: their first
// bytes, and where the names an image gives lead. Inside the commands layer
// only.
#pragma once

#include <optional>
#include <string>

#include "commands/image.h"
#include "vmdk/descriptor.h"
#include "vmdk/libvmdk.h"

namespace tessaly::commands::files {

// The first `size` bytes of the file at `path`, or as many as it has.
std::string FileStart(const std::string& path, std::size_t size);
// True for a sparse extent file, which carries its own descriptor: such an
// image is the one file the user chose, whatever name its descriptor gives.
bool IsSelfContained(const std::string& path);
// True for a file that starts the way a VMDK image does: a sparse extent's
// header, or a descriptor's text.
bool LooksLikeVmdk(const std::string& path);
// What packs the file at `path`, by its first bytes, and what undoes it
// ("gzip-compressed: gunzip it first"); nullopt for anything else.
std::optional<std::string> PackedAs(const std::string& path);
// True for an ESXi seSparse extent, by its magic number.
bool IsSeSparse(const std::string& path);
// The descriptor file at `path`, read leniently; nullopt for an image that
// holds its own data, or a file that is no descriptor.
std::optional<vmdk::Descriptor> DescriptorOf(const std::string& path);
// True for a descriptor file that names a seSparse extent.
bool DescribesSeSparse(const std::string& path);
// Where the file at `path` is an extent of a disk whose descriptor file lies
// beside it: that descriptor's path, which extent it is (from 1), and how
// many the disk has.
struct ExtentOf {
  std::string descriptor;
  std::size_t index = 0;
  std::size_t count = 0;
};
std::optional<ExtentOf> FindDescriptorNaming(const std::string& path);

// The last component of a name, cut the way the platform's libvmdk cuts it.
std::string BaseName(const std::string& name);
// The resolved form of `folder` with its separator, so that "dir2" is not
// inside "dir".
std::string RealFolderOf(const std::string& folder);
// Where extent file `name` of an image in `folder` is: beside the image, or
// where an absolute name says.
std::string ExtentPath(const std::string& name, const std::string& folder);

// The folder of one layer of a chain, as named and resolved.
struct LayerFolder {
  std::string folder;       // as named, with its separator; "" for the current one
  std::string real_folder;  // resolved, with its separator
  static LayerFolder Of(const std::string& path);
};

// The file that extent `name` of the image in `where` stands for, after the
// checks that keep a hostile descriptor from reaching other files: a name is
// taken beside the image, an absolute one as it stands, and the file it
// leads to must be a regular file in the image's folder unless the rules
// allow otherwise. Returns the resolved path.
std::string ResolveExtent(const std::string& name, const LayerFolder& where,
                          const ImageRules& rules);

// The file the parent hint of the image at `path` stands for: the file of
// the hint's last name component beside the image, where hosts that copy a
// chain put it, else the hint as a path (absolute, or from the image's
// folder). Like an extent, it must lie in the image's folder unless the
// rules allow otherwise. Returns the path as found, not resolved.
std::string ResolveParent(const std::string& hint, const std::string& path,
                          const LayerFolder& where, const ImageRules& rules);

// The file at `path` (resolved: `real`) as the account of an opened image
// lists it; raises an Error where it vanished meanwhile.
ImageFile Describe(FileRole role, const std::string& path, const std::string& real);

// VMware's name of a disk type and libvmdk's of an extent type, in
// libvmdk's numbering; "" and "unknown" for numbers it does not know.
std::string CreateTypeName(int type);
std::string ExtentTypeName(int type);

// A layer's account as libvmdk gives it from its descriptor: type, content
// identifiers, parent hint, the size it gives the disk; and what the
// descriptor's disk database says (adapter, UUID, geometry, versions,
// logical sector size). No extents yet.
LayerReport LayerHeader(vmdk::TLibVMDK& lib, const std::string& path);
// Adds to `layer`, whose extents are known, what its files' storage says:
// the compression of its sparse extents and the bytes its files take.
void AddStorageFacts(LayerReport& layer);

}  // namespace tessaly::commands::files
