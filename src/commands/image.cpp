#include "commands/image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "commands/texts.h"
#include "platform/error.h"

namespace tessaly::commands {
namespace {

// The last component of a name, cut the way the platform's libvmdk cuts it.
std::string BaseName(const std::string& name) {
  const std::size_t cut = name.rfind(platform::kLibraryPathSeparator);
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The last component of a parent hint, which may come from a host with
// either kind of separator.
std::string HintBaseName(const std::string& hint) {
  const std::size_t cut = hint.find_last_of("/\\:");
  return cut == std::string::npos ? hint : hint.substr(cut + 1);
}

bool HasParentStep(const std::string& name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || platform::IsPathSeparator(name[i])) {
      if (name.compare(start, i - start, "..") == 0 && i - start == 2) return true;
      start = i + 1;
    }
  }
  return false;
}

// True for a sparse extent file, which carries its own descriptor: such an
// image is the one file the user chose, whatever name its descriptor gives.
// The first `size` bytes of the file at `path`, or as many as it has.
std::string FileStart(const std::string& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string start(size, '\0');
  in.read(start.data(), static_cast<std::streamsize>(size));
  start.resize(static_cast<std::size_t>(in.gcount()));
  return start;
}

bool IsSelfContained(const std::string& path) {
  const std::string magic = FileStart(path, 4);
  return magic == "KDMV" || magic == "COWD";
}

// True for a file that starts the way a VMDK image does: a sparse extent's
// header, or a descriptor's text.
bool LooksLikeVmdk(const std::string& path) {
  const std::string start = FileStart(path, 1024);
  return start.compare(0, 4, "KDMV") == 0 || start.compare(0, 4, "COWD") == 0 ||
         start.find("# Disk DescriptorFile") != std::string::npos ||
         start.find("createType") != std::string::npos;
}

// True for an ESXi seSparse extent, by its magic number.
bool IsSeSparse(const std::string& path) { return FileStart(path, 4) == "\xbe\xba\xfe\xca"; }

// The descriptor embedded in a sparse extent written by the VMDK stream
// converter (VMDKstream; cloud images' streamOptimized disks), as a
// descriptor file of its own that names `extent` as its one extent; nullopt
// for any other file. libvmdk refuses the embedded one for its first line
// alone.
std::optional<std::string> StreamConverterDescriptor(const std::string& path,
                                                     const std::string& extent) {
  // The first lines the stream converter's versions write, where libvmdk
  // wants "# Disk DescriptorFile".
  static const char* const kFirstLines[] = {"# Description file created by VMDK stream converter",
                                            "# Disk Descriptor File\n"};
  const std::string start = FileStart(path, 64 * 1024);
  if (start.compare(0, 4, "KDMV") != 0) return std::nullopt;
  std::size_t at = std::string::npos;
  std::size_t length = 0;
  for (const char* line : kFirstLines) {
    at = start.find(line);
    length = std::char_traits<char>::length(line);
    if (at != std::string::npos) break;
  }
  if (at == std::string::npos) return std::nullopt;
  std::string text = start.substr(at, start.find('\0', at) - at);
  text.replace(0, length,
               text[length - 1] == '\n' ? "# Disk DescriptorFile\n" : "# Disk DescriptorFile");
  // The one extent line: its file becomes `extent`.
  std::string result;
  int extents = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t end = std::min(text.find('\n', line_start), text.size());
    std::string line = text.substr(line_start, end - line_start);
    const std::size_t open = line.find('"');
    if ((line.rfind("RW ", 0) == 0 || line.rfind("RDONLY ", 0) == 0) &&
        line.find(" SPARSE ") != std::string::npos && open != std::string::npos) {
      line = line.substr(0, open) + "\"" + extent + "\"";
      ++extents;
    }
    result += line + "\n";
    line_start = end + 1;
  }
  if (extents != 1 || result.find("parentFileNameHint") != std::string::npos) return std::nullopt;
  return result;
}

platform::FileIdentity IdentityOf(const std::string& path) {
  std::optional<platform::FileIdentity> id = platform::IdentifyFile(path);
  if (!id) {
    throw Error(ErrorKind::kGeneral, "the file " + path + " vanished while the image was opened",
                path);
  }
  return *id;
}

// The file that extent `name` of the image in `folder` (with its resolved
// form `real_folder`) stands for, after the checks that keep a hostile
// descriptor from reaching other files.
std::string ResolveExtent(const std::string& name, const std::string& folder,
                          const std::string& real_folder, const ImageRules& rules) {
  if (platform::IsAbsolutePath(name)) {
    throw Error(ErrorKind::kExtentRefused,
                "the image names its extent file by an absolute path (" + name +
                    "); only files beside the image are read",
                name);
  }
  if (HasParentStep(name)) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file " + name + " lies outside the image's folder", name);
  }
  const std::string path = folder + name;
  const platform::FileKind kind = platform::KindOf(path);
  std::optional<std::string> real = platform::RealPath(path);
  if (kind == platform::FileKind::kMissing || !real) {
    throw Error(ErrorKind::kExtentMissing, texts::kExtentsFailed, path, path + " is missing",
                "the extent file " + path + " is missing");
  }
  if (kind != platform::FileKind::kRegular) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file " + path + " is not a regular file", path);
  }
  const bool inside = real->compare(0, real_folder.size(), real_folder) == 0;
  if (!inside && !rules.follow_links) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file " + path + " is a link to " + *real +
                    ", outside the image's folder",
                path);
  }
  return *real;
}

// The names under which libvmdk looks for extent `name` in the folder it is
// given. Names with a folder part are cut to a length taken from the folder
// part by Debian's libvmdk 20200926; a fixed one takes the whole last
// component. Both are staged. Where the cut would read past the name's end,
// no name is safe.
std::vector<std::string> LookupNames(const std::string& name) {
  const std::string base = BaseName(name);
  if (base.empty()) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file name " + name + " names a folder", name);
  }
  if (base.size() == name.size()) return {base};
  const std::size_t cut = name.size() - base.size() - 1;
  if (cut == 0 || cut > base.size()) {
    throw Error(
        ErrorKind::kExtentRefused,
        "the image's extent file name " + name + " cannot be opened safely with this libvmdk",
        name);
  }
  return {base, base.substr(0, cut)};
}

// Opens the extent data files of the image at `path`; where libvmdk cannot,
// raises the fixed text with libvmdk's own cause.
void OpenExtentData(vmdk::TLibVMDK& lib, const std::string& path) {
  if (lib.OpenExtentDataFiles() == 1) return;
  const std::string cause = vmdk::InnermostCause(lib.LastErrorDetails());
  throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, path,
              cause.empty() ? std::string() : path + ": " + cause, lib.LastErrorDetails());
}

// For a stream converter's image that ReopenAsStreamConverterImage opened
// again: its data, the one file it is.
ImageFiles OpenStreamConverterData(vmdk::TLibVMDK& lib, const std::string& path, ImageFiles chain) {
  OpenExtentData(lib, path);
  chain.push_back(IdentityOf(path));
  return {chain.back()};
}

ImageFiles OpenChain(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules,
                     ImageFiles chain) {
  const std::string folder = platform::FolderOf(path);
  // The resolved folder with its separator, so that "dir2" is not inside "dir".
  const std::string real_folder =
      platform::NativePath(platform::RealPath(folder.empty() ? "." : folder).value_or("") + "/");
  if (!lib.CanInspect()) {
    throw Error(ErrorKind::kLibraryLacks,
                "checking an image's files is not supported by this libvmdk", {});
  }
  int extents = 0;
  try {
    extents = lib.GetNumberOfExtents();
  } catch (const Error& e) {
    // An image of the VMDK stream converter: libvmdk reads its data through
    // a descriptor of our own, staged privately, that names the chosen file.
    if (ReopenAsStreamConverterImage(lib, path)) return OpenStreamConverterData(lib, path, chain);
    // The image did not open: this is where the library says so.
    throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, path, WhyUnreadable(path, lib),
                lib.OpenErrorDetails().empty() ? e.details() : lib.OpenErrorDetails());
  }
  chain.push_back(IdentityOf(path));
  ImageFiles files{chain.back()};
  // Layouts this libvmdk does not read, or reads wrongly, are refused by name
  // before anything is written.
  auto refuse = [&path](const std::string& why) {
    throw Error(ErrorKind::kImageMalformed, texts::kExtentsFailed, path, path + " " + why);
  };
  if (const int type = lib.GetDiskType();
      type == vmdk::kDiskTypeFullDevice || type == vmdk::kDiskTypePartitionedDevice) {
    refuse(std::string("is a ") +
           (type == vmdk::kDiskTypeFullDevice ? "fullDevice" : "partitionedDevice") +
           " image: its extents are physical disks, which are not read");
  }
  if (extents < 1) {
    throw Error(ErrorKind::kImageMalformed, "the image " + path + " names no extent files", path);
  }

  const bool self_contained = IsSelfContained(path);
  // Where libvmdk's own look-up (the image's folder and the name) would reach
  // another file than the vetted one, every extent is staged instead.
  std::map<std::string, std::string> staged;
  bool must_stage = false;
  int data_extents = 0;
  for (int i = 0; i < extents; ++i) {
    const vmdk::ExtentInfo extent = lib.GetExtent(i);
    if (extent.type == vmdk::kExtentTypeZero) {
      refuse("has a ZERO extent, which this libvmdk cannot read");
    }
    if (extent.type == vmdk::kExtentTypeVmfsRaw || extent.type == vmdk::kExtentTypeVmfsRdm) {
      refuse("has an extent that is a device (" + extent.file_name + "), which is not read");
    }
    if ((extent.type == vmdk::kExtentTypeFlat || extent.type == vmdk::kExtentTypeVmfsFlat) &&
        extent.file_offset > 0) {
      refuse("has an extent that starts at sector " + std::to_string(extent.file_offset) +
             " of its file " + extent.file_name +
             ", which this libvmdk reads from the wrong place");
    }
    if (extent.file_name.empty()) {
      throw Error(ErrorKind::kImageMalformed,
                  "extent " + std::to_string(i) + " of the image has no file name", path);
    }
    ++data_extents;
    if (self_contained && data_extents > 1) {
      throw Error(ErrorKind::kImageMalformed,
                  "the image " + path + " holds its own data but names more than one extent file",
                  path);
    }
    const std::string file = self_contained
                                 ? platform::RealPath(path).value_or(path)
                                 : ResolveExtent(extent.file_name, folder, real_folder, rules);
    files.push_back(IdentityOf(file));
    // A flat extent's file holds the extent's bytes; one cut short would
    // make libvmdk refuse the image with no word of which file.
    if ((extent.type == vmdk::kExtentTypeFlat || extent.type == vmdk::kExtentTypeVmfsFlat) &&
        extent.size >= 0 && !self_contained) {
      const auto have = static_cast<std::int64_t>(platform::FileSizeOf(file).value_or(0));
      if (have < extent.size) {
        const std::string shown = folder + extent.file_name;
        throw Error(ErrorKind::kExtentMissing, texts::kExtentsFailed, shown,
                    shown + " is shorter than its descriptor says (" + std::to_string(have) +
                        " bytes, " + std::to_string(extent.size) + " expected)");
      }
    }
    const std::vector<std::string> names = LookupNames(extent.file_name);
    must_stage = must_stage || names.size() > 1 || (self_contained && names[0] != BaseName(path));
    for (const std::string& name : names) {
      auto [it, added] = staged.emplace(name, file);
      if (!added && it->second != file) {
        throw Error(ErrorKind::kExtentRefused,
                    "two extent files of the image are both looked up as " + name, file);
      }
    }
  }
  if (must_stage) {
    auto staging = std::make_shared<platform::LinkFolder>();
    for (const auto& [name, file] : staged) {
      if (!staging->Link(name, file)) {
        throw Error(ErrorKind::kGeneral,
                    "the image's extent file " + file + " could not be prepared for reading", file);
      }
    }
    std::string staging_path = staging->path();
    staging_path.pop_back();  // the library adds the separator itself
    lib.SetExtentDataFilesPath(staging_path);
    lib.Keep(staging);
  }
  OpenExtentData(lib, path);

  const std::string hint = lib.GetParentFileName();
  if (hint.empty()) return files;
  const std::string parent_path = folder + HintBaseName(hint);
  if (static_cast<int>(chain.size()) >= rules.max_chain) {
    throw Error(ErrorKind::kChainTooDeep,
                "the snapshot chain of " + path + " is longer than " +
                    std::to_string(rules.max_chain) + " images",
                path);
  }
  if (platform::KindOf(parent_path) != platform::FileKind::kRegular) {
    throw Error(ErrorKind::kParentMissing,
                "the parent image " + parent_path + " of " + path + " is missing", parent_path);
  }
  if (std::find(chain.begin(), chain.end(), IdentityOf(parent_path)) != chain.end()) {
    throw Error(ErrorKind::kParentLoop, "the snapshot chain loops back to " + parent_path,
                parent_path);
  }
  auto parent = MakeBinding(rules.library_folder);
  if (OpenImageFile(*parent, ImageChoice{parent_path, std::nullopt}) != 0) {
    throw Error(ErrorKind::kParentUnreadable,
                "the parent image " + parent_path + " could not be opened", parent_path);
  }
  ImageFiles parent_files;
  try {
    parent_files = OpenChain(*parent, parent_path, rules, chain);
  } catch (const Error& e) {
    // The parent's own files are named by the parent's sentence; where it
    // did not open at all, the sentence names the parent.
    if (e.kind() != ErrorKind::kImageUnreadable && e.kind() != ErrorKind::kExtentMissing) throw;
    throw Error(ErrorKind::kParentUnreadable,
                "the parent image " + parent_path + " could not be opened", parent_path, e.reason(),
                e.details());
  }
  try {
    lib.AttachParent(std::move(parent));
  } catch (const Error& e) {
    throw Error(ErrorKind::kParentForeign,
                "the parent image " + parent_path + " does not belong to " + path, parent_path, {},
                e.details());
  }
  files.insert(files.end(), parent_files.begin(), parent_files.end());
  return files;
}

}  // namespace

std::unique_ptr<vmdk::TLibVMDK> MakeBinding(const std::string& folder) {
  return folder.empty() ? std::make_unique<vmdk::TLibVMDK>()
                        : std::make_unique<vmdk::TLibVMDK>(folder);
}

bool ReopenAsStreamConverterImage(vmdk::TLibVMDK& lib, const std::string& path) {
  std::optional<std::string> descriptor = StreamConverterDescriptor(path, "image.vmdk");
  if (!descriptor) return false;
  auto staging = std::make_shared<platform::LinkFolder>();
  if (!staging->Link("image.vmdk", platform::RealPath(path).value_or(path)) ||
      !staging->Write("disk.vmdk", *descriptor)) {
    return false;
  }
  lib.Close();
  lib.Keep(staging);
  return lib.Open(staging->path() + "disk.vmdk", vmdk::kAccessRead) == 0;
}

std::optional<std::string> RefuseNonFile(const std::string& path) {
  switch (platform::KindOf(path)) {
    case platform::FileKind::kMissing:
    case platform::FileKind::kRegular:
    case platform::FileKind::kDirectory:
      return std::nullopt;
    default:
      return path + " is not a regular file";
  }
}

std::string WhyUnreadable(const std::string& path, const vmdk::TLibVMDK& lib) {
  if (std::optional<std::string> why = RefuseNonFile(path)) return *why;
  if (platform::KindOf(path) == platform::FileKind::kDirectory) return path + " is a folder";
  // A missing file too: the system says so in its own words.
  if (std::optional<std::string> why = platform::CannotRead(path)) return path + ": " + *why;
  if (IsSeSparse(path)) {
    return path + " is a seSparse extent (an ESXi snapshot), which this libvmdk cannot read";
  }
  if (!LooksLikeVmdk(path)) return path + " is not a VMDK image";
  const std::string cause = vmdk::InnermostCause(
      lib.OpenErrorDetails().empty() ? lib.LastErrorDetails() : lib.OpenErrorDetails());
  return cause.empty() ? path + " could not be read" : path + ": " + cause;
}

namespace {

// VMware's name of each disk type, in libvmdk's numbering.
std::string CreateTypeName(int type) {
  static const char* const kNames[] = {"",
                                       "twoGbMaxExtentFlat",
                                       "twoGbMaxExtentSparse",
                                       "custom",
                                       "fullDevice",
                                       "partitionedDevice",
                                       "monolithicFlat",
                                       "monolithicSparse",
                                       "streamOptimized",
                                       "vmfs",
                                       "vmfsPreallocated",
                                       "vmfsEagerZeroedThick",
                                       "vmfsRaw",
                                       "vmfsRawDeviceMap",
                                       "vmfsPassthroughRawDeviceMap",
                                       "vmfsSparse",
                                       "vmfsThin"};
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return {};
  return kNames[type];
}

std::string ExtentTypeName(int type) {
  static const char* const kNames[] = {"",         "flat",     "sparse", "vmfs-flat", "vmfs-sparse",
                                       "vmfs-raw", "vmfs-rdm", "zero"};
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[type];
}

std::string KindName(platform::FileKind kind) {
  switch (kind) {
    case platform::FileKind::kRegular:
      return "file";
    case platform::FileKind::kMissing:
      return "missing";
    case platform::FileKind::kDirectory:
      return "folder";
    default:
      return "other";
  }
}

// One layer's own account; false where libvmdk could not read it.
bool DescribeLayer(const ImageRules& rules, const std::string& path, LayerReport& layer) {
  layer.path = path;
  if (RefuseNonFile(path)) return false;
  auto lib = MakeBinding(rules.library_folder);
  if (OpenImageFile(*lib, ImageChoice{path, std::nullopt}) != 0) return false;
  int extents = 0;
  try {
    extents = lib->GetNumberOfExtents();
  } catch (const Error&) {
    return false;
  }
  layer.create_type = CreateTypeName(lib->GetDiskType());
  layer.content_id = lib->GetContentIdentifier();
  layer.parent_content_id = lib->GetParentContentIdentifier();
  const std::string folder = platform::FolderOf(path);
  std::int64_t start = 0;
  for (int i = 0; i < extents; ++i) {
    const vmdk::ExtentInfo extent = lib->GetExtent(i);
    ExtentReport report;
    report.type = ExtentTypeName(extent.type);
    report.size = extent.size;
    // The extents follow each other through the disk in the order listed.
    report.offset = start;
    start = start >= 0 && extent.size >= 0 ? start + extent.size : -1;
    if (extent.type != vmdk::kExtentTypeZero) {
      report.file = extent.file_name;
      report.path = platform::IsAbsolutePath(extent.file_name)
                        ? extent.file_name
                        : folder + platform::NativePath(extent.file_name);
      report.kind = KindName(platform::KindOf(report.path));
    }
    layer.extents.push_back(report);
  }
  layer.parent_hint = lib->GetParentFileName();
  layer.media_size = lib->GetMediaSize();
  return true;
}

}  // namespace

ImageInfo InspectImage(const ImageChoice& image, const ImageRules& rules) {
  ImageInfo info;
  // A conversion's own opening says whether, and why not.
  try {
    if (std::optional<std::string> why = RefuseNonFile(image.path)) {
      throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, image.path, *why);
    }
    auto lib = MakeBinding(rules.library_folder);
    if (OpenImageFile(*lib, image) != 0) throw Error(texts::kNoHandle);
    OpenImageData(*lib, image.path, rules);
    info.media_size = lib->GetMediaSize();
    info.convertible = info.media_size > 0;
    if (!info.convertible) {
      info.reason = std::string(texts::kMediaSizeFailed) + ": " + WhyUnreadable(image.path, *lib);
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kLibraryMissing || e.kind() == ErrorKind::kLibraryUnloadable) throw;
    info.reason = e.reason().empty() ? std::string(e.what()) : e.what() + (": " + e.reason());
  }
  // Each layer as it describes itself, as far down the chain as the files go.
  std::string path = image.path;
  for (int depth = 0; depth < rules.max_chain && !path.empty(); ++depth) {
    LayerReport layer;
    const bool read = DescribeLayer(rules, path, layer);
    info.chain.push_back(layer);
    // Where the extents do not open, the image's own account still gives
    // the size.
    if (depth == 0 && info.media_size <= 0 && layer.media_size > 0) {
      info.media_size = layer.media_size;
    }
    if (!read || layer.parent_hint.empty()) break;
    path = platform::FolderOf(path) + HintBaseName(layer.parent_hint);
    if (platform::KindOf(path) != platform::FileKind::kRegular) break;
  }
  return info;
}

int OpenImageFile(vmdk::TLibVMDK& lib, const ImageChoice& choice) {
  std::optional<std::wstring> wide = choice.wide ? choice.wide : platform::WidePathFor(choice.path);
  if (wide) return lib.OpenWide(*wide, vmdk::kAccessRead);
  return lib.Open(choice.path, vmdk::kAccessRead);
}

ImageFiles OpenImageData(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules) {
  return OpenChain(lib, path, rules, {});
}

}  // namespace tessaly::commands
