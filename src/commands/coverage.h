// What each layer of an image says of each run of its disk, and from that,
// the runs known to be zeros: read from nowhere, written as zeros.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/copy.h"

namespace tessaly::commands {

// One layer's account of the disk, in disk offsets, each list in order and
// without overlaps: runs that are zeros (holes of a flat file, grains
// marked as zeros), runs that hold data; what is in neither is the parent's
// (zeros where there is none). Of the data, `missing` lies past the end of
// a file cut short. `known` is false where the layer cannot say (an extent
// with no map this reader takes).
struct LayerCoverage {
  std::vector<ByteRange> zeros;
  std::vector<ByteRange> data;
  std::vector<ByteRange> missing;
  bool known = true;
};

// The runs of a disk of `size` bytes, read through `layers` (the image
// first, then each parent), that are zeros whatever is read there: where
// the first layer that says anything says zeros, or where none does down to
// the last (past the end of a shorter parent too). Nothing below a layer
// that cannot say counts.
std::vector<ByteRange> KnownZeros(const std::vector<LayerCoverage>& layers, std::int64_t size);

// The runs of the disk whose data the first layer that says anything holds
// past the end of a file cut short: no read can give them.
std::vector<ByteRange> KnownMissing(const std::vector<LayerCoverage>& layers);

// Sorted, disjoint runs: those of `a` that lie in `b`, and those that do not.
std::vector<ByteRange> Intersection(const std::vector<ByteRange>& a,
                                    const std::vector<ByteRange>& b);
std::vector<ByteRange> Difference(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b);
// Sorted, disjoint runs that lie in `a` or in `b`.
std::vector<ByteRange> Union(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b);

}  // namespace tessaly::commands
