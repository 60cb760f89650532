#include <algorithm>
#include <memory>
#include <optional>

#include "commands/coverage.h"
#include "commands/image.h"
#include "commands/image_files.h"
#include "commands/staging.h"
#include "commands/texts.h"
#include "error/error.h"
#include "vmdk/grain_map.h"

namespace tessaly::commands {
namespace {

using files::LayerFolder;

// The identities of the images of a chain opened so far, the image first.
using Chain = std::vector<platform::FileIdentity>;

// One layer of the chain being opened: its binding and its file, and
// whether it is the image itself or a parent.
struct Layer {
  vmdk::TLibVMDK& lib;
  std::string path;
  LayerFolder where;
  bool top;
  // The text libvmdk reads for the descriptor, where it is not the file's
  // own (a canonical one, for a descriptor written loosely).
  std::optional<std::string> descriptor = std::nullopt;
  FileRole role() const { return top ? FileRole::kImage : FileRole::kParent; }
  FileRole extent_role() const { return top ? FileRole::kExtent : FileRole::kParentExtent; }
};

// The opening of a chain: the account it returns, and each layer's
// coverage of the disk, from which the known zeros come at the end.
struct Opening {
  OpenedImage opened;
  std::vector<LayerCoverage> coverage;
};

// An extent file the checks let through.
struct VettedExtent {
  vmdk::ExtentInfo info;
  std::string shown;             // as the descriptor names it, from the image's folder
  std::string real;              // the file it leads to
  std::int64_t disk_offset = 0;  // where it starts on the disk; -1 where unknown
  // The file's hosted sparse header, where it starts with one; read once.
  std::optional<vmdk::SparseHeaderFacts> header = std::nullopt;
  // A flat extent whose file ends before the extent does (taken with
  // --salvage): the bytes of the extent its file holds, in whole sectors;
  // -1 for any other extent.
  std::int64_t held = -1;
};

bool IsFlat(const vmdk::ExtentInfo& extent) {
  return extent.type == vmdk::kExtentTypeFlat || extent.type == vmdk::kExtentTypeVmfsFlat;
}

// Layouts this libvmdk does not read, or reads wrongly, are refused by name
// before anything is written.
[[noreturn]] void RefuseLayout(const std::string& path, const std::string& why) {
  throw Error(ErrorKind::kImageMalformed, texts::kExtentsFailed, path, path + " " + why);
}

void RefuseDeviceImage(vmdk::TLibVMDK& lib, const std::string& path) {
  const int type = lib.GetDiskType();
  if (type == vmdk::kDiskTypeFullDevice || type == vmdk::kDiskTypePartitionedDevice) {
    RefuseLayout(path,
                 std::string("is a ") +
                     (type == vmdk::kDiskTypeFullDevice ? "fullDevice" : "partitionedDevice") +
                     " image: its extents are physical disks, which are not read");
  }
}

void RefuseExtentLayout(const vmdk::ExtentInfo& extent, const std::string& path) {
  if (extent.type == vmdk::kExtentTypeZero) {
    RefuseLayout(path, "has a ZERO extent, which this libvmdk cannot read");
  }
  if (extent.type == vmdk::kExtentTypeVmfsRaw || extent.type == vmdk::kExtentTypeVmfsRdm) {
    RefuseLayout(path,
                 "has an extent that is a device (" + extent.file_name + "), which is not read");
  }
  if (IsFlat(extent) && extent.file_offset > 0) {
    RefuseLayout(path, "has an extent that starts at sector " + std::to_string(extent.file_offset) +
                           " of its file " + extent.file_name +
                           ", which this libvmdk reads from the wrong place");
  }
}

// The descriptor and the extent file must tell one layout: a file named as
// a flat extent that starts with a sparse header, or one named as a sparse
// extent that has none, is refused rather than read one way or the other.
void RequireLayoutAgrees(const VettedExtent& extent) {
  const std::optional<vmdk::SparseHeaderFacts>& header = extent.header;
  const bool sparse_file = header && header->version >= 1 && header->version <= 3;
  if (IsFlat(extent.info) && sparse_file) {
    RefuseLayout(extent.shown,
                 "is named a flat extent by its descriptor, but it is a sparse "
                 "extent (it starts with a sparse header)");
  }
  if (extent.info.type == vmdk::kExtentTypeSparse && !header) {
    RefuseLayout(extent.shown,
                 "is named a sparse extent by its descriptor, but it has no sparse header");
  }
}

// libvmdk reads the extents of one disk with one grain size: extents whose
// headers give others are refused by name.
void RequireOneGrainSize(const std::vector<VettedExtent>& vetted) {
  const VettedExtent* first = nullptr;
  std::uint64_t grain = 0;
  for (const VettedExtent& extent : vetted) {
    const std::optional<vmdk::SparseHeaderFacts>& header = extent.header;
    if (extent.info.type != vmdk::kExtentTypeSparse || !header) continue;
    if (first == nullptr) {
      first = &extent;
      grain = header->grain_sectors;
    } else if (header->grain_sectors != grain) {
      RefuseLayout(extent.shown, "has grains of " + std::to_string(header->grain_sectors) +
                                     " sectors where " + first->shown + " has " +
                                     std::to_string(grain) +
                                     ": this libvmdk reads the extents of a disk with one grain "
                                     "size only");
    }
  }
}

// An extent the descriptor marks NOACCESS holds part of the disk that may
// not be read: libvmdk reads it anyway, qemu-img leaves it out; neither is
// the disk.
void RefuseNoAccess(const Layer& layer) {
  const std::optional<vmdk::Descriptor> descriptor = files::DescriptorOf(layer.path);
  if (!descriptor) return;
  for (const vmdk::DescriptorExtent& extent : descriptor->extents) {
    if (extent.access == "NOACCESS") {
      RefuseLayout(layer.path, "has an extent that may not be read (NOACCESS" +
                                   (extent.file.empty() ? std::string() : ", " + extent.file) +
                                   "), so the disk is not whole");
    }
  }
}

// A flat extent's file holds the extent's bytes; one cut short would make
// libvmdk refuse the image with no word of which file. With `take_cut_short`
// the extent is read as far as its file goes, and `held` says how far.
void CheckFlatLength(VettedExtent& extent, const ImageRules& rules) {
  if (!IsFlat(extent.info) || extent.info.size < 0) return;
  const auto have = static_cast<std::int64_t>(platform::FileSizeOf(extent.real).value_or(0));
  if (have >= extent.info.size) return;
  if (rules.take_cut_short) {
    extent.held = have / vmdk::kSectorBytes * vmdk::kSectorBytes;
    return;
  }
  throw Error(ErrorKind::kExtentMissing, texts::kExtentsFailed, extent.shown,
              extent.shown + " is shorter than its descriptor says (" + std::to_string(have) +
                  " bytes, " + std::to_string(extent.info.size) +
                  " expected; --salvage takes what is there)");
}

// The extents of `layer`, each checked in the descriptor's order: its
// layout, its name, and the file it leads to (a sparse image that holds its
// own data is that file, whatever its descriptor calls it).
std::vector<VettedExtent> VetExtents(const Layer& layer, int extents, const ImageRules& rules) {
  const bool self_contained = files::IsSelfContained(layer.path);
  RefuseNoAccess(layer);
  std::vector<VettedExtent> vetted;
  std::int64_t disk_at = 0;
  for (int i = 0; i < extents; ++i) {
    VettedExtent extent{layer.lib.GetExtent(i), {}, {}, disk_at};
    RefuseExtentLayout(extent.info, layer.path);
    if (extent.info.file_name.empty()) {
      throw Error(ErrorKind::kImageMalformed,
                  "extent " + std::to_string(i) + " of the image has no file name", layer.path);
    }
    if (self_contained && !vetted.empty()) {
      throw Error(
          ErrorKind::kImageMalformed,
          "the image " + layer.path + " holds its own data but names more than one extent file",
          layer.path);
    }
    if (self_contained) {
      extent.shown = layer.path;
      extent.real = platform::RealPath(layer.path).value_or(layer.path);
    } else {
      extent.shown = files::ExtentPath(extent.info.file_name, layer.where.folder);
      extent.real = files::ResolveExtent(extent.info.file_name, layer.where, rules);
    }
    extent.header = vmdk::SparseHeaderFactsOf(extent.real);
    if (!self_contained) {
      RequireLayoutAgrees(extent);
      CheckFlatLength(extent, rules);
    }
    disk_at = disk_at >= 0 && extent.info.size >= 0 ? disk_at + extent.info.size : -1;
    vetted.push_back(std::move(extent));
  }
  RequireOneGrainSize(vetted);
  return vetted;
}

// The runs `runs` of an extent that starts at `start`, on the disk.
std::vector<ByteRange> OnDisk(const std::vector<vmdk::Run>& runs, std::int64_t start) {
  std::vector<ByteRange> disk;
  for (const vmdk::Run& run : runs) disk.push_back({start + run.offset, run.size});
  return disk;
}

// A hosted sparse header of a version the format does not have, or with
// grain tables of other than the 512 entries it has: reading one would be
// a guess.
void RefuseUnknownHeader(const VettedExtent& extent) {
  const std::optional<vmdk::SparseHeaderFacts>& facts = extent.header;
  if (!facts) return;
  if (facts->version < 1 || facts->version > 3) {
    RefuseLayout(extent.shown, "has a sparse header of version " + std::to_string(facts->version) +
                                   ", which is not known (1 to 3 are)");
  }
  if (facts->entries_per_table != 512) {
    RefuseLayout(extent.shown, "has grain tables of " + std::to_string(facts->entries_per_table) +
                                   " entries, where the format has 512");
  }
}

// What a sparse extent's grain map says of its run of the disk. A map whose
// tables or grains lie past the file's end is refused by name (salvage
// takes what is there); one that cannot be read leaves the extent to
// libvmdk, unless it marks grains as zeros, which libvmdk reads wrongly.
void CoverSparse(const VettedExtent& extent, const ImageRules& rules, LayerCoverage& coverage,
                 ExtentReport& report) {
  RefuseUnknownHeader(extent);
  std::string why;
  const std::optional<vmdk::GrainMap> map = vmdk::ReadGrainMapOf(extent.real, &why);
  if (!map) {
    if (vmdk::ClaimsZeroedGrains(extent.real)) {
      RefuseLayout(extent.shown,
                   "marks grains as zeros, but its grain map cannot be read (" + why + ")");
    }
    coverage.known = false;
    return;
  }
  if (map->capacity != extent.info.size) {
    RefuseLayout(extent.shown, "says in its header that it holds " + std::to_string(map->capacity) +
                                   " bytes of the disk, its "
                                   "descriptor " +
                                   std::to_string(extent.info.size) +
                                   ": which is right is not known");
  }
  const auto file_size = static_cast<std::int64_t>(platform::FileSizeOf(extent.real).value_or(0));
  const std::int64_t reach = std::max(map->tables_reach, map->grains_reach);
  if (reach > file_size && !rules.take_cut_short) {
    throw Error(ErrorKind::kImageMalformed, texts::kExtentsFailed, extent.shown,
                extent.shown + " is cut short: it ends at " + std::to_string(file_size) +
                    " bytes, its " + (map->tables_reach > file_size ? "grain tables" : "grains") +
                    " reach " + std::to_string(reach) + " (--salvage takes what is there)");
  }
  const ByteRange whole{extent.disk_offset, std::min(extent.info.size, map->capacity)};
  const std::vector<ByteRange> zeros = Intersection(OnDisk(map->zeroed, whole.offset), {whole});
  const std::vector<ByteRange> empty = Intersection(OnDisk(map->empty, whole.offset), {whole});
  const std::vector<ByteRange> missing = Intersection(OnDisk(map->missing, whole.offset), {whole});
  coverage.zeros.insert(coverage.zeros.end(), zeros.begin(), zeros.end());
  coverage.missing.insert(coverage.missing.end(), missing.begin(), missing.end());
  const std::vector<ByteRange> data = Difference(Difference({whole}, zeros), empty);
  coverage.data.insert(coverage.data.end(), data.begin(), data.end());
  if (whole.size < extent.info.size) {
    coverage.data.push_back({whole.offset + whole.size, extent.info.size - whole.size});
  }
  report.allocated_bytes = map->allocated_grains * map->grain_bytes;
  report.zeroed_bytes = map->zeroed_grains * map->grain_bytes;
}

// What one extent says of its run of the disk: a flat file's holes are
// zeros and the rest data; a sparse extent's grain map; nothing known of
// other kinds.
void Cover(const VettedExtent& extent, const ImageRules& rules, LayerCoverage& coverage,
           ExtentReport& report) {
  if (extent.disk_offset < 0 || extent.info.size < 0) {
    coverage.known = false;
  } else if (IsFlat(extent.info)) {
    // A file cut short holds the extent's first bytes; the rest is lost.
    const std::int64_t held = extent.held >= 0 ? extent.held : extent.info.size;
    std::vector<ByteRange> holes;
    for (const auto& [offset, length] : platform::HolesOf(extent.real, held)) {
      holes.push_back({extent.disk_offset + offset, length});
    }
    const std::vector<ByteRange> data = Difference({{extent.disk_offset, held}}, holes);
    coverage.zeros.insert(coverage.zeros.end(), holes.begin(), holes.end());
    coverage.data.insert(coverage.data.end(), data.begin(), data.end());
    if (held < extent.info.size) {
      const ByteRange lost{extent.disk_offset + held, extent.info.size - held};
      coverage.data.push_back(lost);
      coverage.missing.push_back(lost);
    }
  } else if (extent.info.type == vmdk::kExtentTypeSparse) {
    CoverSparse(extent, rules, coverage, report);
  } else {
    coverage.known = false;
  }
}

bool IsPlainAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Where libvmdk's own look-up (the image's folder and the name's last
// component) would reach another file than the vetted one, every extent is
// staged instead. A name with a folder part (an absolute one too) is never
// left to libvmdk, whose joining of such names reads past their end; nor is
// one that is not plain ASCII, which libvmdk decodes by a code page of its
// own on Windows ("Café-flat.vmdk" is not found there, a Cyrillic name
// becomes "???").
void StageWhereNeeded(const Layer& layer, const std::vector<VettedExtent>& vetted) {
  const bool must_stage = std::any_of(vetted.begin(), vetted.end(), [&](const VettedExtent& e) {
    const std::string base = files::BaseName(e.info.file_name);
    const std::optional<platform::FileIdentity> looked_up =
        platform::IdentifyFile(layer.where.folder + base);
    return base != e.info.file_name || !IsPlainAscii(base) || !looked_up ||
           !(looked_up == platform::IdentifyFile(e.real));
  });
  if (!must_stage) return;
  if (files::IsSelfContained(layer.path)) {
    const VettedExtent& extent = vetted[0];
    if (IsPlainAscii(files::BaseName(extent.info.file_name)) || !extent.header ||
        extent.header->descriptor_text.empty()) {
      staging::StageExtent(layer.lib, extent.info.file_name, extent.real);
    } else {
      // Its own descriptor, beside it under a plain name.
      staging::ReopenWithStagedExtents(layer.lib, layer.path, {extent.real},
                                       extent.header->descriptor_text);
    }
    return;
  }
  std::vector<std::string> reals;
  for (const VettedExtent& extent : vetted) reals.push_back(extent.real);
  staging::ReopenWithStagedExtents(layer.lib, layer.path, reals, layer.descriptor);
}

// The fixed text with libvmdk's own cause, where it could not open the
// extent data files of the image at `path`.
Error ExtentDataRefused(vmdk::TLibVMDK& lib, const std::string& path) {
  const std::string cause = vmdk::InnermostCause(lib.LastErrorDetails());
  return Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, path,
               cause.empty() ? std::string() : path + ": " + cause, lib.LastErrorDetails());
}

// Opens the extent data files of the image at `path`, or raises why not.
void OpenExtentData(vmdk::TLibVMDK& lib, const std::string& path) {
  if (lib.OpenExtentDataFiles() != 1) throw ExtentDataRefused(lib, path);
}

// Where a flat extent's file is cut short (taken with --salvage), libvmdk
// would refuse the image: it reads it through a private descriptor whose
// extent ends where the file does, followed by one read from a private file
// of holes. What lies there is lost, and never read.
void StageCutShort(const Layer& layer, const std::vector<VettedExtent>& vetted) {
  std::optional<vmdk::Descriptor> descriptor =
      layer.descriptor ? vmdk::ParseDescriptor(*layer.descriptor, nullptr)
                       : files::DescriptorOf(layer.path);
  if (!descriptor || descriptor->extents.size() != vetted.size()) {
    throw Error(ErrorKind::kImageMalformed,
                "the extent lines of " + layer.path + " do not match the extents libvmdk found",
                layer.path);
  }
  vmdk::Descriptor staged = *descriptor;
  staged.extents.clear();
  std::vector<std::string> files;
  for (std::size_t i = 0; i < vetted.size(); ++i) {
    const vmdk::DescriptorExtent& line = descriptor->extents[i];
    const std::int64_t held = vetted[i].held / vmdk::kSectorBytes;
    if (vetted[i].held < 0 || held > 0) {
      staged.extents.push_back(line);
      if (vetted[i].held >= 0) staged.extents.back().sectors = held;
      files.push_back(vetted[i].real);
    }
    if (vetted[i].held >= 0) {
      staged.extents.push_back(line);
      staged.extents.back().sectors = line.sectors - held;
      files.emplace_back();  // holes
    }
  }
  staging::ReopenThrough(layer.lib, layer.path, std::move(staged), files);
}

// Makes libvmdk read exactly the vetted files: through a private descriptor
// where a flat extent is cut short, through private links where its own
// look-up would reach other files.
void StageForReading(const Layer& layer, const std::vector<VettedExtent>& vetted) {
  const bool cut_short = std::any_of(vetted.begin(), vetted.end(),
                                     [](const VettedExtent& extent) { return extent.held >= 0; });
  if (cut_short) {
    StageCutShort(layer, vetted);
  } else {
    StageWhereNeeded(layer, vetted);
  }
}

// Adds `file` to the account, once.
void AddFile(OpenedImage& opened, ImageFile file) {
  if (!opened.Reads(file.identity)) opened.files.push_back(std::move(file));
}

// The layer's own account once its extents are open, its files, and what
// it says of each run of the disk.
void Record(const Layer& layer, const std::vector<VettedExtent>& vetted, const ImageRules& rules,
            Opening& opening) {
  LayerReport report = files::LayerHeader(layer.lib, layer.path);
  LayerCoverage coverage;
  AddFile(opening.opened, files::Describe(layer.role(), layer.path,
                                          platform::RealPath(layer.path).value_or(layer.path)));
  for (const VettedExtent& extent : vetted) {
    report.extents.push_back({files::ExtentTypeName(extent.info.type), extent.info.file_name,
                              extent.shown, extent.disk_offset, extent.info.size, "file"});
    Cover(extent, rules, coverage, report.extents.back());
    AddFile(opening.opened, files::Describe(layer.extent_role(), extent.shown, extent.real));
  }
  opening.opened.layers.push_back(std::move(report));
  opening.coverage.push_back(std::move(coverage));
}

// For a stream converter's image that ReopenAsStreamConverterImage opened
// again: its data is the one file it is.
void OpenStreamConverterData(const Layer& layer, const ImageRules& rules, Opening& opening) {
  OpenExtentData(layer.lib, layer.path);
  VettedExtent extent{layer.lib.GetExtent(0), layer.path,
                      platform::RealPath(layer.path).value_or(layer.path), 0};
  extent.info.file_name = platform::FileNameOf(layer.path);
  extent.header = vmdk::SparseHeaderFactsOf(extent.real);
  Record(layer, {extent}, rules, opening);
}

void OpenChain(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules, Chain chain,
               Opening& opening);

// Opens the parent `hint` names for `layer`, checks it as the image was
// checked, and attaches it.
void AttachParent(const Layer& layer, const std::string& hint, const ImageRules& rules,
                  const Chain& chain, Opening& opening) {
  if (static_cast<int>(chain.size()) >= rules.max_chain) {
    throw Error(ErrorKind::kChainTooDeep,
                "the snapshot chain of " + layer.path + " is longer than " +
                    std::to_string(rules.max_chain) + " images",
                layer.path);
  }
  const std::string parent_path = files::ResolveParent(hint, layer.path, layer.where, rules);
  if (std::find(chain.begin(), chain.end(), platform::IdentifyFile(parent_path)) != chain.end()) {
    throw Error(ErrorKind::kParentLoop, "the snapshot chain loops back to " + parent_path,
                parent_path);
  }
  auto parent = MakeBinding(rules.library_folder);
  {
    StopToken::Watch watch(rules.stop, *parent);
    if (OpenImageFile(*parent, ImageChoice{parent_path, std::nullopt}) != 0) {
      throw Error(ErrorKind::kParentUnreadable,
                  "the parent image " + parent_path + " could not be opened", parent_path);
    }
    try {
      OpenChain(*parent, parent_path, rules, chain, opening);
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
    layer.lib.AttachParent(std::move(parent));
  } catch (const Error& e) {
    throw Error(ErrorKind::kParentForeign,
                "the parent image " + parent_path + " does not belong to " + layer.path,
                parent_path, {}, e.details());
  }
}

// The number of extents libvmdk found in the layer's image; nullopt where
// it is an image of the VMDK stream converter, which the layer's binding now
// reads through a descriptor of our own, staged privately, that names the
// chosen file. A descriptor file written loosely is read through its
// canonical text, which the layer then keeps.
std::optional<int> CountExtents(Layer& layer) {
  vmdk::TLibVMDK& lib = layer.lib;
  try {
    return lib.GetNumberOfExtents();
  } catch (const Error& e) {
    if (ReopenAsStreamConverterImage(lib, layer.path)) return std::nullopt;
    // The image did not open: this is where the library says so.
    const Error refused(ErrorKind::kImageUnreadable, texts::kExtentsFailed, layer.path,
                        WhyUnreadable(layer.path, lib),
                        lib.OpenErrorDetails().empty() ? e.details() : lib.OpenErrorDetails());
    layer.descriptor = staging::ReopenWithCanonicalDescriptor(lib, layer.path);
    if (!layer.descriptor) throw refused;
    try {
      return lib.GetNumberOfExtents();
    } catch (const Error&) {
      throw refused;
    }
  }
}

void OpenChain(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules, Chain chain,
               Opening& opening) {
  if (!lib.CanInspect()) {
    throw Error(ErrorKind::kLibraryLacks,
                "checking an image's files is not supported by this libvmdk", {});
  }
  Layer layer{lib, path, LayerFolder::Of(path), chain.empty()};
  const std::optional<int> extents = CountExtents(layer);
  if (!extents) return OpenStreamConverterData(layer, rules, opening);
  chain.push_back(files::Describe(layer.role(), path, path).identity);
  RefuseDeviceImage(lib, path);
  if (*extents < 1) {
    throw Error(ErrorKind::kImageMalformed, "the image " + path + " names no extent files", path);
  }
  std::vector<VettedExtent> vetted = VetExtents(layer, *extents, rules);
  StageForReading(layer, vetted);
  if (lib.OpenExtentDataFiles() != 1) {
    const Error refused = ExtentDataRefused(lib, path);
    // libvmdk took the descriptor but not its layout (a comment after the
    // createType, a createType its extents do not fit): read it through its
    // canonical text, as where libvmdk refused it at once.
    if (layer.descriptor) throw refused;
    layer.descriptor = staging::ReopenWithCanonicalDescriptor(lib, path);
    if (!layer.descriptor) throw refused;
    vetted = VetExtents(layer, CountExtents(layer).value_or(0), rules);
    StageForReading(layer, vetted);
    OpenExtentData(lib, path);
  }
  Record(layer, vetted, rules, opening);

  const std::string hint = lib.GetParentFileName();
  if (!hint.empty()) AttachParent(layer, hint, rules, chain, opening);
}

}  // namespace

const char* RoleName(FileRole role) {
  switch (role) {
    case FileRole::kImage:
      return "image";
    case FileRole::kExtent:
      return "extent";
    case FileRole::kParent:
      return "parent";
    case FileRole::kParentExtent:
      break;
  }
  return "parent extent";
}

bool OpenedImage::Reads(const platform::FileIdentity& id) const {
  return std::any_of(files.begin(), files.end(),
                     [&id](const ImageFile& file) { return file.identity == id; });
}

bool OpenedImage::SameFilesAs(const OpenedImage& other) const {
  return std::equal(
      files.begin(), files.end(), other.files.begin(), other.files.end(),
      [](const ImageFile& a, const ImageFile& b) { return a.identity == b.identity; });
}

std::unique_ptr<vmdk::TLibVMDK> MakeBinding(const std::string& folder) {
  return folder.empty() ? std::make_unique<vmdk::TLibVMDK>()
                        : std::make_unique<vmdk::TLibVMDK>(folder);
}

int OpenImageFile(vmdk::TLibVMDK& lib, const ImageChoice& choice) {
  std::optional<std::wstring> wide = choice.wide ? choice.wide : platform::WidePathFor(choice.path);
  if (wide) return lib.OpenWide(*wide, vmdk::kAccessRead);
  return lib.Open(choice.path, vmdk::kAccessRead);
}

OpenedImage OpenImageData(vmdk::TLibVMDK& lib, const std::string& path, const ImageRules& rules) {
  Opening opening;
  OpenChain(lib, path, rules, {}, opening);
  OpenedImage& opened = opening.opened;
  opened.library_version = lib.Version();
  if (!opened.layers.empty() && opened.layers[0].media_size > 0) {
    opened.known_zeros = KnownZeros(opening.coverage, opened.layers[0].media_size);
    opened.known_missing = KnownMissing(opening.coverage);
  }
  return std::move(opened);
}

OpenedImage OpenImage(vmdk::TLibVMDK& lib, const ImageChoice& choice, const ImageRules& rules) {
  if (OpenImageFile(lib, choice) != 0) throw Error(texts::kNoHandle);
  return OpenImageData(lib, choice.path, rules);
}

bool ReopenAsStreamConverterImage(vmdk::TLibVMDK& lib, const std::string& path) {
  std::optional<std::string> descriptor = staging::StreamConverterDescriptor(path, "image.vmdk");
  if (!descriptor) return false;
  auto staging = staging::PrivateFolder();
  if (!staging->Link("image.vmdk", platform::RealPath(path).value_or(path)) ||
      !staging->Write("disk.vmdk", *descriptor)) {
    return false;
  }
  lib.Close();
  lib.Keep(staging);
  return OpenImageFile(lib, {staging->path() + "disk.vmdk", std::nullopt}) == 0;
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
  if (files::IsSeSparse(path)) {
    return path + " is a seSparse extent (an ESXi snapshot), which this libvmdk cannot read";
  }
  if (files::DescribesSeSparse(path)) {
    return path + " is a seSparse snapshot (ESXi 6.5 and later), which this libvmdk cannot read";
  }
  // An extent of a split or flat disk given in place of its descriptor.
  const std::optional<vmdk::SparseHeaderFacts> header = vmdk::SparseHeaderFactsOf(path);
  const bool no_descriptor = header && !header->holds_descriptor;
  if (no_descriptor || !files::LooksLikeVmdk(path)) {
    if (const std::optional<files::ExtentOf> of = files::FindDescriptorNaming(path)) {
      return path + " is extent " + std::to_string(of->index) + " of " + std::to_string(of->count) +
             " of " + of->descriptor + ", not a disk of its own: convert " + of->descriptor;
    }
    if (no_descriptor && header->LooksLikeSplitExtent()) {
      return path +
             " is an extent of a split disk, not a disk of its own: convert the "
             "descriptor file that names it";
    }
    // A damaged sparse header is libvmdk's to name, below.
    if (const std::optional<std::string> packed = files::PackedAs(path)) {
      return path + " is " + *packed;
    }
    if (!header) return path + " is not a VMDK image";
  }
  const std::string cause = vmdk::InnermostCause(
      lib.OpenErrorDetails().empty() ? lib.LastErrorDetails() : lib.OpenErrorDetails());
  return cause.empty() ? path + " could not be read" : path + ": " + cause;
}

}  // namespace tessaly::commands
