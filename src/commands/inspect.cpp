#include "commands/inspect.h"

#include <optional>

#include "commands/image_files.h"
#include "commands/texts.h"
#include "error/error.h"

namespace tessaly::commands {
namespace {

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

// One layer's own account where the conversion's opening failed: what its
// descriptor says, its extents where they are looked for (a sparse image
// holds its own data, whatever its descriptor calls it); false where
// libvmdk could not read it.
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
  layer = files::LayerHeader(*lib, path);
  const bool self_contained = files::IsSelfContained(path);
  const std::string folder = platform::FolderOf(path);
  std::int64_t start = 0;
  for (int i = 0; i < extents; ++i) {
    const vmdk::ExtentInfo extent = lib->GetExtent(i);
    ExtentReport report;
    report.type = files::ExtentTypeName(extent.type);
    report.size = extent.size;
    // The extents follow each other through the disk in the order listed.
    report.offset = start;
    start = start >= 0 && extent.size >= 0 ? start + extent.size : -1;
    if (extent.type != vmdk::kExtentTypeZero) {
      report.file = extent.file_name;
      report.path = self_contained ? path : files::ExtentPath(extent.file_name, folder);
      report.kind = KindName(platform::KindOf(report.path));
    }
    layer.extents.push_back(report);
  }
  return true;
}

// Each layer as it describes itself, as far down the chain as the files go.
std::vector<LayerReport> DescribeChain(const std::string& image, const ImageRules& rules) {
  std::vector<LayerReport> chain;
  std::string path = image;
  for (int depth = 0; depth < rules.max_chain && !path.empty(); ++depth) {
    // A file that is not there has no account: the reason says so.
    if (platform::KindOf(path) == platform::FileKind::kMissing) break;
    LayerReport layer;
    const bool read = DescribeLayer(rules, path, layer);
    chain.push_back(layer);
    if (!read || layer.parent_hint.empty()) break;
    try {
      path = files::ResolveParent(layer.parent_hint, path, files::LayerFolder::Of(path), rules);
    } catch (const Error&) {
      break;  // the conversion's account says why
    }
  }
  return chain;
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
    const OpenedImage opened = OpenImage(*lib, image, rules);
    info.chain = opened.layers;
    for (LayerReport& layer : info.chain) files::AddStorageFacts(layer);
    info.media_size = lib->GetMediaSize();
    info.convertible = info.media_size > 0;
    if (!info.convertible) {
      info.reason = texts::FailureLine(texts::kMediaSizeFailed, WhyUnreadable(image.path, *lib));
    }
    return info;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kLibraryMissing || e.kind() == ErrorKind::kLibraryUnloadable) throw;
    info.reason = texts::FailureLine(e.what(), e.reason());
  }
  info.chain = DescribeChain(image.path, rules);
  // Where the extents do not open, the image's own account still gives the
  // size.
  if (!info.chain.empty() && info.chain[0].media_size > 0) {
    info.media_size = info.chain[0].media_size;
  }
  for (LayerReport& layer : info.chain) files::AddStorageFacts(layer);
  return info;
}

}  // namespace tessaly::commands
