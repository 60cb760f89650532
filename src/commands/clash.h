// Whether a file to be written is one of the files read, or another file
// to be written: the check every output passes before anything is opened
// for writing, so that nothing the user hands over is ever written over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessaly::commands {

// A file in play, as the user would name it ("the image's extent", "--map").
struct FileInPlay {
  std::string role;
  std::string path;  // empty where only `identity` tells the file (the standard output)
  std::optional<platform::FileIdentity> identity;

  // The file at `path` now: its identity where it exists.
  static FileInPlay At(std::string role, std::string path);
};

// The first output that is the same file as an input, or as an output
// before it, in words that name both: "--map names the image's extent
// vm/disk-flat.vmdk"; nullopt where none is. Files are the same by
// identity (through links and hard links); an output that does not exist
// yet is the same as another by the path it would take.
std::optional<std::string> FindClash(const std::vector<FileInPlay>& inputs,
                                     const std::vector<FileInPlay>& outputs);

}  // namespace tessaly::commands
