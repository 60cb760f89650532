/*
 * Builds private folders through which libvmdk reads only the files the opening chose: each
 * staging step makes a PrivateFolder, links the chosen files into it under plain names, often
 * writes a rewritten descriptor there as disk.vmdk, then closes `lib`, hands it the folder with
 * Keep and opens it again through that folder. WithExtentNames does the rewriting of extent lines
 * that StreamConverterDescriptor and ReopenWithStagedExtents rely on. The folder must be filled
 * before `lib` is closed, and handed over before the new open.
 */
#include "commands/staging.h"

#include <algorithm>
#include <memory>

#include "commands/image.h"
#include "commands/image_files.h"
#include "commands/texts.h"
#include "error/error.h"
#include "platform/platform.h"
#include "vmdk/descriptor.h"

namespace tessaly::commands::staging {
namespace {

// The names under which libvmdk looks for extent `name` in a folder it is
// given with SetExtentDataFilesPath. Names with a folder part are cut to a
// length taken from the folder part by Debian's libvmdk 20200926; a fixed
// one takes the whole last component. Both are staged. Empty where the cut
// would read past the name's end: then no name is safe.
std::vector<std::string> LookupNames(const std::string& name) {
  const std::string base = files::BaseName(name);
  if (base.empty()) {
    throw Error(ErrorKind::kExtentRefused,
                "the image's extent file name " + name + " names a folder", name);
  }
  // A name with no folder part is looked up under itself alone, e.g. "disk.vmdk" gives
  // {"disk.vmdk"}.
  if (base.size() == name.size()) return {base};
  // The folder part's length without its separator: where BaseName gives "disk.vmdk" for
  // "dir/disk.vmdk", cut is 13 - 9 - 1 = 3, so the names are "disk.vmdk" and "dis".
  const std::size_t cut = name.size() - base.size() - 1;
  // A cut of 0 (a name such as "/disk.vmdk") or one longer than the base gives no names, and the
  // caller refuses the extent.
  if (cut == 0 || cut > base.size()) return {};
  return {base, base.substr(0, cut)};
}

// Makes `name` in `staging` lead to `file`, or raises an Error naming it.
void LinkOrRaise(platform::LinkFolder& staging, const std::string& name, const std::string& file) {
  if (!staging.Link(name, file)) {
    throw Error(ErrorKind::kGeneral,
                "the image's extent file " + file + " could not be prepared for reading", file);
  }
}

// Descriptor files are small; a larger file is not read as one.
constexpr std::size_t kLargestDescriptor = 1 << 20;

}  // namespace

std::shared_ptr<platform::LinkFolder> PrivateFolder() {
  auto folder = std::make_shared<platform::LinkFolder>();
  if (!folder->IsOpen()) {
    throw Error(ErrorKind::kGeneral, "no private folder could be made for the image's files", {},
                folder->LastError());
  }
  return folder;
}

std::optional<std::string> WithExtentNames(const std::string& text,
                                           const std::vector<std::string>& names) {
  std::string result;
  std::size_t named = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    // With no newline left, find gives npos, so the last line runs to the text's end; every line
    // gets a newline below, so a text without a final one gains one.
    const std::size_t end = std::min(text.find('\n', line_start), text.size());
    std::string line = text.substr(line_start, end - line_start);
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    const bool extent = first != std::string::npos && (line.compare(first, 3, "RW ") == 0 ||
                                                       line.compare(first, 7, "RDONLY ") == 0 ||
                                                       line.compare(first, 9, "NOACCESS ") == 0);
    // A line with no quote, or with only one, has open equal to close and is kept as it is; only a
    // line with two quotes counts as a named extent.
    if (extent && open != close) {
      if (named == names.size()) return std::nullopt;
      // Keeps both quotes and everything around them: RW 100 SPARSE "old.vmdk" with
      // "extent-1.vmdk" becomes RW 100 SPARSE "extent-1.vmdk".
      line = line.substr(0, open + 1) + names[named++] + line.substr(close);
    }
    result += line + "\n";
    line_start = end + 1;
  }
  // Fewer named extent lines than names is refused as well, so success means the counts are equal.
  if (named != names.size()) return std::nullopt;
  return result;
}

std::optional<std::string> StreamConverterDescriptor(const std::string& path,
                                                     const std::string& extent) {
  // The first lines the stream converter's versions write, where libvmdk
  // wants "# Disk DescriptorFile".
  static const char* const kFirstLines[] = {"# Description file created by VMDK stream converter",
                                            "# Disk Descriptor File\n"};
  const std::string start = files::FileStart(path, 64 * 1024);
  // Only a file that starts with the sparse extent magic is looked at.
  if (start.compare(0, 4, "KDMV") != 0) return std::nullopt;
  std::size_t at = std::string::npos;
  std::size_t length = 0;
  // The first of the known lines found wins; `length` is that line's length, and the second line
  // carries its newline, which the replacement below keeps.
  for (const char* line : kFirstLines) {
    at = start.find(line);
    length = std::char_traits<char>::length(line);
    if (at != std::string::npos) break;
  }
  if (at == std::string::npos) return std::nullopt;
  // The embedded text ends at the first NUL after it; with none, find gives npos and the rest of
  // the first 64 KiB is taken.
  std::string text = start.substr(at, start.find('\0', at) - at);
  // A descriptor that names a parent is left alone: only a disk that stands by itself is restaged
  // this way.
  if (text.find("parentFileNameHint") != std::string::npos) return std::nullopt;
  text.replace(0, length,
               text[length - 1] == '\n' ? "# Disk DescriptorFile\n" : "# Disk DescriptorFile");
  return WithExtentNames(text, {extent});
}

void StageExtent(vmdk::TLibVMDK& lib, const std::string& name, const std::string& file) {
  const std::vector<std::string> names = LookupNames(name);
  if (names.empty()) {
    throw Error(
        ErrorKind::kExtentRefused,
        "the image's extent file name " + name + " cannot be opened safely with this libvmdk",
        name);
  }
  auto staging = PrivateFolder();
  // Every lookup name leads to the same vetted file, whichever one libvmdk tries.
  for (const std::string& staged : names) LinkOrRaise(*staging, staged, file);
  std::string staging_path = staging->path();
  staging_path.pop_back();  // the library adds the separator itself
  lib.SetExtentDataFilesPath(staging_path);
  // The shared folder goes to `lib`, since the local pointer ends when this returns.
  lib.Keep(staging);
}

void ReopenWithStagedExtents(vmdk::TLibVMDK& lib, const std::string& path,
                             const std::vector<std::string>& files,
                             const std::optional<std::string>& read_text) {
  // One byte over the limit is read, so that an oversized file shows up as longer than
  // kLargestDescriptor below.
  const std::string text = read_text ? *read_text : files::FileStart(path, kLargestDescriptor + 1);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Plain names in the order of `files`: extent-1.vmdk for files[0], extent-2.vmdk for files[1],
    // and so on.
    names.push_back("extent-" + std::to_string(i + 1) + ".vmdk");
  }
  std::optional<std::string> staged_text =
      text.size() > kLargestDescriptor ? std::nullopt : WithExtentNames(text, names);
  if (!staged_text) {
    throw Error(ErrorKind::kImageMalformed,
                "the extent lines of " + path + " do not match the extents libvmdk found", path);
  }
  auto staging = PrivateFolder();
  for (std::size_t i = 0; i < files.size(); ++i) LinkOrRaise(*staging, names[i], files[i]);
  if (!staging->Write("disk.vmdk", *staged_text)) {
    throw Error(ErrorKind::kGeneral, "the image " + path + " could not be prepared for reading",
                path);
  }
  // The old open is closed only after the folder is fully staged, so a failure above leaves `lib`
  // as it was.
  lib.Close();
  lib.Keep(staging);
  if (OpenImageFile(lib, {staging->path() + "disk.vmdk", std::nullopt}) != 0) {
    throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, path, WhyUnreadable(path, lib),
                lib.OpenErrorDetails());
  }
}

void ReopenThrough(vmdk::TLibVMDK& lib, const std::string& path, vmdk::Descriptor descriptor,
                   const std::vector<std::string>& files) {
  // Built once, both for the what() of a failed hole file and to be thrown if the descriptor
  // cannot be written.
  const Error unprepared(ErrorKind::kGeneral,
                         "the image " + path + " could not be prepared for reading", path);
  // Extents with no file name (zero extents) take no entry of `files`.
  const auto named_extents =
      std::count_if(descriptor.extents.begin(), descriptor.extents.end(),
                    [](const vmdk::DescriptorExtent& extent) { return !extent.file.empty(); });
  if (static_cast<std::size_t>(named_extents) != files.size()) {
    throw Error(ErrorKind::kImageMalformed,
                "the extent lines of " + path + " do not match the extents libvmdk found", path);
  }
  auto staging = PrivateFolder();
  std::size_t named = 0;
  for (vmdk::DescriptorExtent& extent : descriptor.extents) {
    if (extent.file.empty()) continue;
    extent.file = "extent-" + std::to_string(named + 1) + ".vmdk";
    // An empty entry becomes a file of holes as long as the extent: 2048 sectors give 2048 ×
    // kSectorBytes bytes.
    if (files[named].empty()) {
      platform::OutputFile holes = staging->Create(extent.file);
      if (!holes.IsOpen() || !holes.SetLength(extent.sectors * vmdk::kSectorBytes) ||
          !holes.Close()) {
        throw Error(ErrorKind::kGeneral, unprepared.what(), path, holes.LastError());
      }
    } else {
      LinkOrRaise(*staging, extent.file, files[named]);
    }
    ++named;
  }
  if (!staging->Write("disk.vmdk", descriptor.Canonical())) throw unprepared;
  lib.Close();
  lib.Keep(staging);
  if (OpenImageFile(lib, {staging->path() + "disk.vmdk", std::nullopt}) != 0) {
    throw Error(ErrorKind::kImageUnreadable, texts::kExtentsFailed, path, WhyUnreadable(path, lib),
                lib.OpenErrorDetails());
  }
}

std::optional<std::string> ReopenWithCanonicalDescriptor(vmdk::TLibVMDK& lib,
                                                         const std::string& path) {
  // Nothing is done where the file does not read as a descriptor even leniently.
  const std::optional<vmdk::Descriptor> descriptor = files::DescriptorOf(path);
  if (!descriptor) return std::nullopt;
  std::string canonical = descriptor->Canonical();
  // What libvmdk refused already.
  if (canonical == files::FileStart(path, canonical.size() + 1)) return std::nullopt;
  auto staging = PrivateFolder();
  if (!staging->Write("disk.vmdk", canonical)) {
    throw Error(ErrorKind::kGeneral, "the image " + path + " could not be prepared for reading",
                path);
  }
  std::string folder = files::LayerFolder::Of(path).real_folder;
  // A root folder of one character keeps its separator.
  if (folder.size() > 1) folder.pop_back();  // the library adds the separator itself
  lib.Close();
  lib.Keep(staging);
  // `lib` is already closed here, so a refused canonical text leaves it without the image.
  if (OpenImageFile(lib, {staging->path() + "disk.vmdk", std::nullopt}) != 0) return std::nullopt;
  // Set only after the open succeeds: the extents are then looked up in the image's real folder,
  // not the staging one.
  lib.SetExtentDataFilesPath(folder);
  return canonical;
}

}  // namespace tessaly::commands::staging
