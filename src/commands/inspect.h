// `info`: what an image says of itself, and whether a conversion would read
// it, without writing anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/image.h"

namespace tessaly::commands {

struct ImageInfo {
  std::int64_t media_size = -1;
  // The image first, then each parent, as far as they can be read.
  std::vector<LayerReport> chain;
  // Whether a conversion would read it; else what a conversion would say.
  bool convertible = false;
  std::string reason;
};

// Describes the image without converting it: where a conversion's opening
// succeeds, the layers it opened; else each layer's own account, as far
// down the chain as the files go, and why a conversion would not read it.
ImageInfo InspectImage(const ImageChoice& image, const ImageRules& rules);

}  // namespace tessaly::commands
