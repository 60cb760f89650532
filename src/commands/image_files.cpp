/*
 * Inspects the files that make up an image before libvmdk reads them, and gathers what each layer
 * says of itself. The reading helpers look only at a file's first bytes: up to 8 for packing, 1024
 * for a VMDK guess, and about 1 MiB for a descriptor. The path helpers turn names from a
 * descriptor or parent hint into paths. They refuse files that are missing or not regular, and
 * those whose resolved path lies outside the layer's resolved folder unless the rules allow it.
 * Describe records each accepted file's identity, size and time. LayerHeader and AddStorageFacts
 * fill a LayerReport, and AddStorageFacts needs the layer's extents filled in first.
 */
#include "commands/image_files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "commands/texts.h"
#include "error/error.h"
#include "vmdk/grain_map.h"

namespace tessaly::commands::files {
namespace {

// The last component of a parent hint, which may come from a host with
// either kind of separator.
std::string HintBaseName(const std::string& hint) {
  // ':' counts as a separator too, so "C:p.vmdk" and "dir\\p.vmdk" both give "p.vmdk"; a hint with
  // none of the three is returned whole.
  const std::size_t cut = hint.find_last_of("/\\:");
  return cut == std::string::npos ? hint : hint.substr(cut + 1);
}

// True where the resolved path `real` lies in the resolved folder
// `real_folder` (given with its separator).
bool Inside(const std::string& real, const std::string& real_folder) {
  // A plain text prefix test, so `real_folder` must end in its separator: "/img/" matches
  // "/img/a.vmdk" but not "/images/a.vmdk".
  return real.compare(0, real_folder.size(), real_folder) == 0;
}

}  // namespace

// Gives fewer than `size` bytes for a shorter file, and an empty string when the file cannot be
// opened, since gcount is then 0.
std::string FileStart(const std::string& path, std::size_t size) {
  std::ifstream in(platform::FileSystemPath(path), std::ios::binary);
  std::string start(size, '\0');
  in.read(start.data(), static_cast<std::streamsize>(size));
  start.resize(static_cast<std::size_t>(in.gcount()));
  return start;
}

// A file shorter than four bytes never matches.
bool IsSelfContained(const std::string& path) {
  const std::string magic = FileStart(path, 4);
  return magic == "KDMV" || magic == "COWD";
}

std::optional<vmdk::Descriptor> DescriptorOf(const std::string& path) {
  constexpr std::size_t kLargestDescriptor = 1 << 20;
  if (IsSelfContained(path)) return std::nullopt;  // read no further than its magic
  // One byte past the limit is read, so the text handed over is longer than the limit exactly when
  // the file is.
  return vmdk::ParseDescriptor(FileStart(path, kLargestDescriptor + 1), nullptr);
}

bool DescribesSeSparse(const std::string& path) {
  const std::optional<vmdk::Descriptor> descriptor = DescriptorOf(path);
  return descriptor && std::any_of(descriptor->extents.begin(), descriptor->extents.end(),
                                   [](const vmdk::DescriptorExtent& extent) {
                                     return extent.type == "SESPARSE";
                                   });
}

// Matches extents by file identity rather than by name, so a link or another spelling of the path
// still counts. The result holds the descriptor's path and the 1-based position among its extents:
// if d.vmdk names this file second of three, it gives {d.vmdk, 2, 3}.
std::optional<ExtentOf> FindDescriptorNaming(const std::string& path) {
  // The .vmdk files of a folder of a few thousand are looked through, each
  // small enough to be a descriptor.
  constexpr int kMostEntries = 4096;
  constexpr std::uintmax_t kLargestDescriptor = 256 * 1024;
  const LayerFolder where = LayerFolder::Of(path);
  const std::optional<platform::FileIdentity> self = platform::IdentifyFile(path);
  // Without an identity for the file itself, no descriptor entry could ever compare equal.
  if (!self) return std::nullopt;
  // Where several name it, the one whose name starts the extent's (d.vmdk
  // for d-s001.vmdk), else the first found.
  const std::string base = BaseName(path);
  std::optional<ExtentOf> found;
  try {
    std::filesystem::directory_iterator entries(
        platform::FileSystemPath(where.folder.empty() ? "." : where.folder));
    int seen = 0;
    for (const std::filesystem::directory_entry& entry : entries) {
      // Every entry counts towards the limit, not only .vmdk files.
      if (++seen > kMostEntries) break;
      std::string extension = platform::PathText(entry.path().extension());
      // Lowercased so ".VMDK" is looked at too.
      for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::error_code ignored;
      if (extension != ".vmdk" || !entry.is_regular_file(ignored) ||
          entry.file_size(ignored) > kLargestDescriptor) {
        continue;
      }
      const std::string candidate = where.folder + platform::PathText(entry.path().filename());
      const std::optional<vmdk::Descriptor> descriptor = DescriptorOf(candidate);
      if (!descriptor) continue;
      const std::string stem = platform::PathText(entry.path().stem());
      // The candidate's stem must be a prefix of the file's name: stem "d" with "d-s001.vmdk"
      // gives true.
      const bool named_alike = base.compare(0, stem.size(), stem) == 0;
      for (std::size_t i = 0; i < descriptor->extents.size(); ++i) {
        const std::string& name = descriptor->extents[i].file;
        if (name.empty() || !(platform::IdentifyFile(ExtentPath(name, where.folder)) == self)) {
          continue;
        }
        // A name-alike match replaces an earlier plain one and ends the search at once; among
        // plain matches the first one stays.
        if (!found || named_alike) found = ExtentOf{candidate, i + 1, descriptor->extents.size()};
        if (named_alike) return found;
      }
    }
  } catch (const std::exception&) {
    // A folder that cannot be listed, or a name the system cannot give:
    // what was found so far.
  }
  return found;
}

// True when either magic starts the file or either descriptor marker appears anywhere in its first
// 1024 bytes.
bool LooksLikeVmdk(const std::string& path) {
  const std::string start = FileStart(path, 1024);
  return start.compare(0, 4, "KDMV") == 0 || start.compare(0, 4, "COWD") == 0 ||
         start.find("# Disk DescriptorFile") != std::string::npos ||
         start.find("createType") != std::string::npos;
}

// Each magic is compared with its own length, so the embedded '\0' counts; the split literal keeps
// "\xfd" from taking the following '7' into its hex escape. The first matching entry wins, and no
// magic is longer than the 8 bytes read.
std::optional<std::string> PackedAs(const std::string& path) {
  static const struct {
    const char* magic;
    std::size_t size;
    const char* said;
  } kPackings[] = {
      {"\x1f\x8b", 2, "gzip-compressed: gunzip it first"},
      {"\xfd"
       "7zXZ\0",
       6, "xz-compressed: unxz it first"},
      {"BZh", 3, "bzip2-compressed: bunzip2 it first"},
      {"\x28\xb5\x2f\xfd", 4, "zstd-compressed: unzstd it first"},
      {"PK\x03\x04", 4, "a zip archive: unzip it and convert the .vmdk files it holds"},
      {"7z\xbc\xaf\x27\x1c", 6, "a 7-Zip archive: unpack it and convert the .vmdk files it holds"},
  };
  const std::string start = FileStart(path, 8);
  for (const auto& packing : kPackings) {
    if (start.compare(0, packing.size, packing.magic, packing.size) == 0) return packing.said;
  }
  return std::nullopt;
}

// Exactly four bytes must match; a shorter file gives false.
bool IsSeSparse(const std::string& path) { return FileStart(path, 4) == "\xbe\xba\xfe\xca"; }

std::string BaseName(const std::string& name) {
  // Splits only on the library's separator, unlike HintBaseName.
  const std::size_t cut = name.rfind(platform::kLibraryPathSeparator);
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string RealFolderOf(const std::string& folder) {
  // The trailing separator is what Inside's prefix test relies on.
  return platform::NativePath(platform::RealPath(folder.empty() ? "." : folder).value_or("") + "/");
}

std::string ExtentPath(const std::string& name, const std::string& folder) {
  // A relative name is appended to `folder` directly, so "d-flat.vmdk" in "/img/" gives
  // "/img/d-flat.vmdk".
  return platform::IsAbsolutePath(name) ? name : folder + platform::NativePath(name);
}

LayerFolder LayerFolder::Of(const std::string& path) {
  LayerFolder where;
  where.folder = platform::FolderOf(path);
  where.real_folder = RealFolderOf(where.folder);
  return where;
}

std::string ResolveExtent(const std::string& name, const LayerFolder& where,
                          const ImageRules& rules) {
  const std::string path = ExtentPath(name, where.folder);
  const platform::FileKind kind = platform::KindOf(path);
  std::optional<std::string> real = platform::RealPath(path);
  // Checks run in this order: missing, then not a regular file, then outside the folder. The first
  // one that fails is the one raised.
  if (kind == platform::FileKind::kMissing || !real) {
    throw Error(ErrorKind::kExtentMissing, texts::kExtentsFailed, path, path + " is missing",
                "the extent file " + path + " is missing");
  }
  if (kind != platform::FileKind::kRegular) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file " + path + " is not a regular file", path);
  }
  if (!Inside(*real, where.real_folder) && !rules.outside_folder) {
    throw Error(
        ErrorKind::kExtentRefused,
        "the image's extent file " + path + " leads to " + *real + ", outside the image's folder",
        path);
  }
  // Gives the resolved path, whereas ResolveParent gives the path as found.
  return *real;
}

std::string ResolveParent(const std::string& hint, const std::string& path,
                          const LayerFolder& where, const ImageRules& rules) {
  // The hint's base name in the layer's folder is tried first. The hint as written is tried only
  // when nothing is there and the hint carried folders. Example: for "../base/p.vmdk" it tries
  // "/img/p.vmdk", then "/img/../base/p.vmdk", which passes only with `outside_folder`.
  std::string parent = where.folder + HintBaseName(hint);
  if (platform::KindOf(parent) == platform::FileKind::kMissing && HintBaseName(hint) != hint) {
    const std::string named = platform::IsAbsolutePath(hint) ? hint : where.folder + hint;
    if (platform::KindOf(named) != platform::FileKind::kMissing) parent = named;
  }
  std::optional<std::string> real = platform::RealPath(parent);
  // A folder, device or unresolvable path is reported as missing, just like an absent file.
  if (platform::KindOf(parent) != platform::FileKind::kRegular || !real) {
    throw Error(ErrorKind::kParentMissing,
                "the parent image " + parent + " of " + path + " is missing", parent);
  }
  if (!Inside(*real, where.real_folder) && !rules.outside_folder) {
    throw Error(ErrorKind::kParentRefused,
                "the parent image " + parent + " of " + path + " leads to " + *real +
                    ", outside the image's folder",
                parent);
  }
  return parent;
}

// Identity and time are taken from the resolved file. The size stays -1 where the platform cannot
// give it.
ImageFile Describe(FileRole role, const std::string& path, const std::string& real) {
  std::optional<platform::FileIdentity> id = platform::IdentifyFile(real);
  if (!id) {
    throw Error(ErrorKind::kGeneral, "the file " + path + " vanished while the image was opened",
                path);
  }
  // Order follows ImageFile's fields: the size is filled in below.
  ImageFile file{role, path, real, *id, -1, platform::ModifiedTime(real)};
  if (std::optional<std::uint64_t> size = platform::FileSizeOf(real)) {
    file.size = static_cast<std::int64_t>(*size);
  }
  return file;
}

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
  // Index 0 and any out-of-range number both give an empty name, LayerReport's "unknown".
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return {};
  return kNames[type];
}

std::string ExtentTypeName(int type) {
  static const char* const kNames[] = {"",         "flat",     "sparse", "vmfs-flat", "vmfs-sparse",
                                       "vmfs-raw", "vmfs-rdm", "zero"};
  // Out of range gives "unknown", index 0 an empty string.
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[type];
}

LayerReport LayerHeader(vmdk::TLibVMDK& lib, const std::string& path) {
  LayerReport layer;
  layer.path = path;
  // The binding's fields come first; the descriptor only adds the ddb entries.
  layer.create_type = CreateTypeName(lib.GetDiskType());
  layer.content_id = lib.GetContentIdentifier();
  layer.parent_content_id = lib.GetParentContentIdentifier();
  layer.parent_hint = lib.GetParentFileName();
  layer.media_size = lib.GetMediaSize();
  // A text descriptor, or the one a sparse file holds in its descriptor
  // area.
  std::optional<vmdk::Descriptor> descriptor = DescriptorOf(path);
  // A self-contained sparse file gives no text descriptor, so the one embedded in its header is
  // used instead.
  if (!descriptor) {
    const std::optional<vmdk::SparseHeaderFacts> header = vmdk::SparseHeaderFactsOf(path);
    if (header && header->holds_descriptor) {
      descriptor = vmdk::ParseDescriptor(header->descriptor_text, nullptr);
    }
  }
  if (descriptor) {
    std::string cylinders, heads, sectors;
    // A key given twice keeps its last value.
    for (const auto& [key, value] : descriptor->ddb) {
      if (key == "ddb.adapterType") layer.adapter_type = value;
      if (key == "ddb.uuid") layer.uuid = value;
      if (key == "ddb.virtualHWVersion") layer.hardware_version = value;
      if (key == "ddb.toolsVersion") layer.tools_version = value;
      if (key == "ddb.geometry.cylinders") cylinders = value;
      if (key == "ddb.geometry.heads") heads = value;
      if (key == "ddb.geometry.sectors") sectors = value;
      if (key == "ddb.logicalSectorSize") {
        char* end = nullptr;
        const long long size = std::strtoll(value.c_str(), &end, 10);
        // A power of two from 512 to 64 KiB, else the value is not taken.
        if (*end == '\0' && size >= 512 && size <= 65536 && (size & (size - 1)) == 0) {
          layer.logical_sector_size = size;
        }
      }
    }
    // The geometry is written only when all three parts are given.
    if (!cylinders.empty() && !heads.empty() && !sectors.empty()) {
      layer.geometry = cylinders + "/" + heads + "/" + sectors;
    }
  }
  return layer;
}

void AddStorageFacts(LayerReport& layer) {
  // The set counts each file once, so a sparse image that is its own extent is measured a single
  // time.
  std::set<std::string> paths{layer.path};
  for (const ExtentReport& extent : layer.extents) {
    // Missing files, folders and zero extents are neither measured nor read for a header.
    if (extent.path.empty() || extent.kind != "file") continue;
    paths.insert(extent.path);
    if (const std::optional<vmdk::SparseHeaderFacts> header =
            vmdk::SparseHeaderFactsOf(extent.path)) {
      // Flag bit 16: the grains are compressed (with deflate, the one
      // algorithm the format has).
      const bool compressed = (header->flags & 0x10000) != 0;
      // Any compressed extent makes "deflate" stick. "none" is written only while nothing is set,
      // so the order none, deflate and the order deflate, none both end as "deflate".
      if (compressed || layer.compression.empty())
        layer.compression = compressed ? "deflate" : "none";
    }
  }
  std::int64_t usage = 0;
  for (const std::string& path : paths) {
    const std::optional<std::uint64_t> bytes = platform::AllocatedBytesOf(path);
    // A single file of unknown allocation leaves the whole layer's usage at -1 rather than a
    // partial sum.
    if (!bytes) return;
    usage += static_cast<std::int64_t>(*bytes);
  }
  layer.disk_usage = usage;
}

}  // namespace tessaly::commands::files
