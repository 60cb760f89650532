/*
 * Finds the first file to be written that coincides with a file read or with an earlier file to be
 * written, and words the clash so that it names both roles. FileInPlay::At records a file's
 * identity when the file exists. Same compares two files by identity when either has one, and
 * otherwise by the resolved path each would take.
 */
#include "commands/clash.h"

namespace tessaly::commands {
namespace {

// Where a file that does not exist yet would be: its folder resolved, and
// its name.
std::string WouldBeAt(const std::string& path) {
  const std::string folder = platform::FolderOf(path);
  // An empty folder means a bare name, which lives in the current folder, so "." is resolved.
  const std::optional<std::string> real = platform::RealPath(folder.empty() ? "." : folder);
  // Where the folder cannot be resolved, the path is compared as given.
  return real ? platform::NativePath(*real + "/") + platform::FileNameOf(path) : path;
}

bool Same(const FileInPlay& a, const FileInPlay& b) {
  // An existing file never matches one that does not exist yet.
  if (a.identity || b.identity) return a.identity && b.identity && *a.identity == *b.identity;
  // Two files with empty paths never match.
  return !a.path.empty() && !b.path.empty() && WouldBeAt(a.path) == WouldBeAt(b.path);
}

std::string Named(const FileInPlay& file) {
  return file.path.empty() ? file.role : file.role + " " + file.path;
}

// "--map names the image's extent x.vmdk"; "the standard output is the
// image x.vmdk".
std::string Clash(const FileInPlay& output, const FileInPlay& other) {
  return output.role + (output.path.empty() ? " is " : " names ") + Named(other);
}

}  // namespace

FileInPlay FileInPlay::At(std::string role, std::string path) {
  std::optional<platform::FileIdentity> identity = platform::IdentifyFile(path);
  return {std::move(role), std::move(path), identity};
}

std::optional<std::string> FindClash(const std::vector<FileInPlay>& inputs,
                                     const std::vector<FileInPlay>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const FileInPlay& output = outputs[i];
    for (const FileInPlay& input : inputs) {
      if (Same(output, input)) return Clash(output, input);
    }
    // Only the outputs before `i` are checked, so each pair is tested once and the later output is
    // the one named first.
    for (std::size_t j = 0; j < i; ++j) {
      if (Same(output, outputs[j])) {
        return output.role + " and " + outputs[j].role + " name the same file " + output.path;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tessaly::commands
