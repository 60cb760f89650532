#include "commands/image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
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

// The first `size` bytes of the file at `path`, or as many as it has.
std::string FileStart(const std::string& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string start(size, '\0');
  in.read(start.data(), static_cast<std::streamsize>(size));
  start.resize(static_cast<std::size_t>(in.gcount()));
  return start;
}

// True for a sparse extent file, which carries its own descriptor: such an
// image is the one file the user chose, whatever name its descriptor gives.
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

// A descriptor's text with the file names of its extent lines, in order,
// replaced by `names`; nullopt where it has another number of named
// extents. The rest of each line (access, size, type, offset) stays.
std::optional<std::string> WithExtentNames(const std::string& text,
                                           const std::vector<std::string>& names) {
  std::string result;
  std::size_t named = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t end = std::min(text.find('\n', line_start), text.size());
    std::string line = text.substr(line_start, end - line_start);
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    const bool extent = first != std::string::npos && (line.compare(first, 3, "RW ") == 0 ||
                                                       line.compare(first, 7, "RDONLY ") == 0 ||
                                                       line.compare(first, 9, "NOACCESS ") == 0);
    if (extent && open != close) {
      if (named == names.size()) return std::nullopt;
      line = line.substr(0, open + 1) + names[named++] + line.substr(close);
    }
    result += line + "\n";
    line_start = end + 1;
  }
  if (named != names.size()) return std::nullopt;
  return result;
}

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
  if (text.find("parentFileNameHint") != std::string::npos) return std::nullopt;
  text.replace(0, length,
               text[length - 1] == '\n' ? "# Disk DescriptorFile\n" : "# Disk DescriptorFile");
  return WithExtentNames(text, {extent});
}

platform::FileIdentity IdentityOf(const std::string& path) {
  std::optional<platform::FileIdentity> id = platform::IdentifyFile(path);
  if (!id) {
    throw Error(ErrorKind::kGeneral, "the file " + path + " vanished while the image was opened",
                path);
  }
  return *id;
}

// The resolved form of `folder` with its separator, so that "dir2" is not
// inside "dir".
std::string RealFolderOf(const std::string& folder) {
  return platform::NativePath(platform::RealPath(folder.empty() ? "." : folder).value_or("") + "/");
}

// Where extent file `name` of an image in `folder` is: beside the image, or
// where an absolute name says.
std::string ExtentPath(const std::string& name, const std::string& folder) {
  return platform::IsAbsolutePath(name) ? name : folder + platform::NativePath(name);
}

// True where the resolved path `real` lies in the resolved folder
// `real_folder` (given with its separator).
bool Inside(const std::string& real, const std::string& real_folder) {
  return real.compare(0, real_folder.size(), real_folder) == 0;
}

// The file that extent `name` of the image in `folder` (with its resolved
// form `real_folder`) stands for, after the checks that keep a hostile
// descriptor from reaching other files: a name is taken beside the image,
// an absolute one as it stands, and the file it leads to must lie in the
// image's folder unless the rules allow otherwise.
std::string ResolveExtent(const std::string& name, const std::string& folder,
                          const std::string& real_folder, const ImageRules& rules) {
  const std::string path = ExtentPath(name, folder);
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
  if (!Inside(*real, real_folder) && !rules.outside_folder) {
    throw Error(
        ErrorKind::kExtentRefused,
        "the image's extent file " + path + " leads to " + *real + ", outside the image's folder",
        path);
  }
  return *real;
}

// The file the parent hint of the image at `path` stands for: the file of
// the hint's last name component beside the image, where hosts that copy a
// chain put it, else the hint as a path (absolute, or from the image's
// folder). Like an extent, it must lie in the image's folder unless the
// rules allow otherwise.
std::string ResolveParent(const std::string& hint, const std::string& path,
                          const std::string& folder, const std::string& real_folder,
                          const ImageRules& rules) {
  std::string parent = folder + HintBaseName(hint);
  if (platform::KindOf(parent) == platform::FileKind::kMissing && HintBaseName(hint) != hint) {
    const std::string named = platform::IsAbsolutePath(hint) ? hint : folder + hint;
    if (platform::KindOf(named) != platform::FileKind::kMissing) parent = named;
  }
  std::optional<std::string> real = platform::RealPath(parent);
  if (platform::KindOf(parent) != platform::FileKind::kRegular || !real) {
    throw Error(ErrorKind::kParentMissing,
                "the parent image " + parent + " of " + path + " is missing", parent);
  }
  if (!Inside(*real, real_folder) && !rules.outside_folder) {
    throw Error(ErrorKind::kParentRefused,
                "the parent image " + parent + " of " + path + " leads to " + *real +
                    ", outside the image's folder",
                parent);
  }
  return parent;
}

// The names under which libvmdk looks for extent `name` in a folder it is
// given with SetExtentDataFilesPath. Names with a folder part are cut to a
// length taken from the folder part by Debian's libvmdk 20200926; a fixed
// one takes the whole last component. Both are staged. Empty where the cut
// would read past the name's end: then no name is safe.
std::vector<std::string> LookupNames(const std::string& name) {
  const std::string base = BaseName(name);
  if (base.empty()) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file name " + name + " names a folder", name);
  }
  if (base.size() == name.size()) return {base};
  const std::size_t cut = name.size() - base.size() - 1;
  if (cut == 0 || cut > base.size()) return {};
  return {base, base.substr(0, cut)};
}

// Makes libvmdk read `file` for the one extent, named `name`, of a sparse
// image that holds its own data, through a private folder.
void StageExtent(vmdk::TLibVMDK& lib, const std::string& name, const std::string& file) {
  const std::vector<std::string> names = LookupNames(name);
  if (names.empty()) {
    throw Error(
        ErrorKind::kExtentRefused,
        "the image's extent file name " + name + " cannot be opened safely with this libvmdk",
        name);
  }
  auto staging = std::make_shared<platform::LinkFolder>();
  for (const std::string& staged : names) {
    if (!staging->Link(staged, file)) {
      throw Error(ErrorKind::kGeneral,
                  "the image's extent file " + file + " could not be prepared for reading", file);
    }
  }
  std::string staging_path = staging->path();
  staging_path.pop_back();  // the library adds the separator itself
  lib.SetExtentDataFilesPath(staging_path);
  lib.Keep(staging);
}

// Opens `lib` again through a copy of the descriptor file at `path`, staged
// privately, whose extents are links, named plainly, to `files`: libvmdk
// then reads exactly the vetted files, whatever names and folders the
// descriptor gives.
void ReopenWithStagedExtents(vmdk::TLibVMDK& lib, const std::string& path,
                             const std::vector<std::string>& files) {
  constexpr std::size_t kLargestDescriptor = 1 << 20;
  const std::string text = FileStart(path, kLargestDescriptor + 1);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    names.push_back("extent-" + std::to_string(i + 1) + ".vmdk");
  }
  std::optional<std::string> staged_text =
      text.size() > kLargestDescriptor ? std::nullopt : WithExtentNames(text, names);
  if (!staged_text) {
    throw Error(ErrorKind::kImageMalformed,
                "the extent lines of " + path + " do not match the extents libvmdk found", path);
  }
  auto staging = std::make_shared<platform::LinkFolder>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!staging->Link(names[i], files[i])) {
      throw Error(ErrorKind::kGeneral,
                  "the image's extent file " + files[i] + " could not be prepared for reading",
                  files[i]);
    }
  }
  if (!staging->Write("disk.vmdk", *staged_text)) {
    throw Error(ErrorKind::kGeneral, "the image " + path + " could not be prepared for reading",
                path);
  }
  lib.Close();
  lib.Keep(staging);
  if (lib.Open(staging->path() + "disk.vmdk", vmdk::kAccessRead) != 0) {
    throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, path, WhyUnreadable(path, lib),
                lib.OpenErrorDetails());
  }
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
                     ImageFiles chain, std::vector<ByteRange>* known_zeros) {
  const std::string folder = platform::FolderOf(path);
  const std::string real_folder = RealFolderOf(folder);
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
  // Where libvmdk's own look-up (the image's folder and the name's last
  // component) would reach another file than the vetted one, every extent is
  // staged instead.
  std::vector<std::string> extent_files;  // resolved, in the descriptor's order
  bool must_stage = false;
  int data_extents = 0;
  std::int64_t disk_at = 0;  // where the extent starts on the disk; -1 once unknown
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
    extent_files.push_back(file);
    // A flat extent's holes are runs of zeros on the disk, as long as no
    // layer above it has data there (checked once the parent is known).
    if (known_zeros != nullptr && disk_at >= 0 &&
        (extent.type == vmdk::kExtentTypeFlat || extent.type == vmdk::kExtentTypeVmfsFlat)) {
      for (const auto& [offset, length] : platform::HolesOf(file, extent.size)) {
        known_zeros->push_back({disk_at + offset, length});
      }
    }
    disk_at = disk_at >= 0 && extent.size >= 0 ? disk_at + extent.size : -1;
    // A flat extent's file holds the extent's bytes; one cut short would
    // make libvmdk refuse the image with no word of which file.
    if ((extent.type == vmdk::kExtentTypeFlat || extent.type == vmdk::kExtentTypeVmfsFlat) &&
        extent.size >= 0 && !self_contained) {
      const auto have = static_cast<std::int64_t>(platform::FileSizeOf(file).value_or(0));
      if (have < extent.size) {
        const std::string shown = ExtentPath(extent.file_name, folder);
        throw Error(ErrorKind::kExtentMissing, texts::kExtentsFailed, shown,
                    shown + " is shorter than its descriptor says (" + std::to_string(have) +
                        " bytes, " + std::to_string(extent.size) + " expected)");
      }
    }
    // A name with a folder part (an absolute one too) is never left to
    // libvmdk, whose joining of such names reads past their end.
    const std::optional<platform::FileIdentity> looked_up =
        platform::IdentifyFile(folder + BaseName(extent.file_name));
    must_stage = must_stage || BaseName(extent.file_name) != extent.file_name || !looked_up ||
                 !(*looked_up == files.back());
  }
  if (must_stage) {
    if (self_contained) {
      StageExtent(lib, lib.GetExtent(0).file_name, extent_files[0]);
    } else {
      ReopenWithStagedExtents(lib, path, extent_files);
    }
  }
  OpenExtentData(lib, path);

  const std::string hint = lib.GetParentFileName();
  if (hint.empty()) return files;
  if (known_zeros != nullptr) known_zeros->clear();
  if (static_cast<int>(chain.size()) >= rules.max_chain) {
    throw Error(ErrorKind::kChainTooDeep,
                "the snapshot chain of " + path + " is longer than " +
                    std::to_string(rules.max_chain) + " images",
                path);
  }
  const std::string parent_path = ResolveParent(hint, path, folder, real_folder, rules);
  if (std::find(chain.begin(), chain.end(), IdentityOf(parent_path)) != chain.end()) {
    throw Error(ErrorKind::kParentLoop, "the snapshot chain loops back to " + parent_path,
                parent_path);
  }
  auto parent = MakeBinding(rules.library_folder);
  ImageFiles parent_files;
  {
    StopToken::Watch watch(rules.stop, *parent);
    if (OpenImageFile(*parent, ImageChoice{parent_path, std::nullopt}) != 0) {
      throw Error(ErrorKind::kParentUnreadable,
                  "the parent image " + parent_path + " could not be opened", parent_path);
    }
    try {
      parent_files = OpenChain(*parent, parent_path, rules, chain, nullptr);
    } catch (const Error& e) {
      // The parent's own files are named by the parent's sentence; where it
      // did not open at all, the sentence names the parent.
      if (e.kind() != ErrorKind::kImageUnreadable && e.kind() != ErrorKind::kExtentMissing) throw;
      throw Error(ErrorKind::kParentUnreadable,
                  "the parent image " + parent_path + " could not be opened", parent_path,
                  e.reason(), e.details());
    }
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
      report.path = ExtentPath(extent.file_name, folder);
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
    try {
      const std::string folder = platform::FolderOf(path);
      path = ResolveParent(layer.parent_hint, path, folder, RealFolderOf(folder), rules);
    } catch (const Error&) {
      break;  // the conversion's account above says why
    }
  }
  return info;
}

int OpenImageFile(vmdk::TLibVMDK& lib, const ImageChoice& choice) {
  std::optional<std::wstring> wide = choice.wide ? choice.wide : platform::WidePathFor(choice.path);
  if (wide) return lib.OpenWide(*wide, vmdk::kAccessRead);
  return lib.Open(choice.path, vmdk::kAccessRead);
}

ImageFiles OpenImageData(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules,
                         std::vector<ByteRange>* known_zeros) {
  if (known_zeros != nullptr) known_zeros->clear();
  return OpenChain(lib, path, rules, {}, known_zeros);
}

}  // namespace tessaly::commands
