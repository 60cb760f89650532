// Path rules that hold on every platform, given its separators.
#include "platform/platform.h"

namespace tessaly::platform {

std::string FolderOf(const std::string& path) {
  // Scans back from the end, so the last separator wins and is kept: "a/b/c.vmdk" gives "a/b/".
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsPathSeparator(path[i - 1])) return path.substr(0, i);
  }
  return {};
}

std::string PartialPath(const std::string& path, const std::string& suffix, std::size_t name_max) {
  const std::string folder = FolderOf(path);
  std::string name = path.substr(folder.size());
  if (name.size() + suffix.size() > name_max) {
    // Only the file name is cut, never the folder: "disk.vmdk" with an 8-byte suffix and name_max
    // 12 keeps "disk". A suffix longer than name_max leaves the name empty.
    name.resize(name_max > suffix.size() ? name_max - suffix.size() : 0);
  }
  return folder + name + suffix;
}

}  // namespace tessaly::platform
