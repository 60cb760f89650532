/*
 * Set operations on sorted runs of media bytes, and from them the runs of a layered disk known to
 * be zeros or lost. Intersection and Difference walk both lists with one forward cursor, Append
 * joins touching results, and Union sorts and merges. FirstSaid walks the layers from the image
 * down, shrinking the runs no layer has yet spoken of; KnownZeros and KnownMissing each hand it a
 * different take.
 */
#include "commands/coverage.h"

#include <algorithm>
#include <limits>

namespace tessaly::commands {
namespace {

// Empty or reversed spans are dropped; a span starting where the last run ends extends it, so
// {0,10} then 10..15 gives {0,15}.
void Append(std::vector<ByteRange>& runs, std::int64_t from, std::int64_t to) {
  if (to <= from) return;
  if (!runs.empty() && runs.back().offset + runs.back().size == from) {
    runs.back().size = to - runs.back().offset;
  } else {
    runs.push_back({from, to - from});
  }
}

// Sorts by offset, then folds overlapping or touching runs: {5,5} and {0,6} give {0,10}. A
// zero-size run that touches nothing is dropped.
std::vector<ByteRange> Merged(std::vector<ByteRange> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.offset < y.offset; });
  std::vector<ByteRange> merged;
  for (const ByteRange& run : runs) {
    if (!merged.empty() && run.offset <= merged.back().offset + merged.back().size) {
      merged.back().size =
          std::max(merged.back().offset + merged.back().size, run.offset + run.size) -
          merged.back().offset;
    } else if (run.size > 0) {
      merged.push_back(run);
    }
  }
  return merged;
}

}  // namespace

std::vector<ByteRange> Intersection(const std::vector<ByteRange>& a,
                                    const std::vector<ByteRange>& b) {
  std::vector<ByteRange> both;
  std::size_t j = 0;
  for (const ByteRange& run : a) {
    const std::int64_t end = run.offset + run.size;
    while (j < b.size() && b[j].offset + b[j].size <= run.offset) ++j;
    for (std::size_t k = j; k < b.size() && b[k].offset < end; ++k) {
      Append(both, std::max(run.offset, b[k].offset), std::min(end, b[k].offset + b[k].size));
    }
  }
  return both;
}

std::vector<ByteRange> Difference(const std::vector<ByteRange>& a,
                                  const std::vector<ByteRange>& b) {
  std::vector<ByteRange> rest;
  std::size_t j = 0;
  for (const ByteRange& run : a) {
    const std::int64_t end = run.offset + run.size;
    while (j < b.size() && b[j].offset + b[j].size <= run.offset) ++j;
    // `at` is the first byte not yet cut away: {0,10} less {3,2} appends {0,3}, moves `at` to 5,
    // then appends {5,5}.
    std::int64_t at = run.offset;
    for (std::size_t k = j; k < b.size() && b[k].offset < end; ++k) {
      Append(rest, at, std::min(end, b[k].offset));
      at = std::max(at, b[k].offset + b[k].size);
    }
    Append(rest, at, end);
  }
  return rest;
}

std::vector<ByteRange> Union(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
  std::vector<ByteRange> both = a;
  both.insert(both.end(), b.begin(), b.end());
  return Merged(std::move(both));
}

namespace {

// Goes down the layers from the image: `take` is handed each layer with the
// runs of the disk no layer above it has said anything of, and returns what
// it keeps of them. Stops at a layer that cannot say. True when every
// layer could.
template <typename Take>
bool FirstSaid(const std::vector<LayerCoverage>& layers, std::vector<ByteRange>& undecided,
               std::vector<ByteRange>& kept, Take take) {
  for (const LayerCoverage& layer : layers) {
    // The walk stops here; `kept` holds only what the layers above gave, and nothing below this
    // layer counts.
    if (!layer.known) return false;
    const std::vector<ByteRange> now = take(layer, undecided);
    kept.insert(kept.end(), now.begin(), now.end());
    std::vector<ByteRange> said = layer.zeros;
    said.insert(said.end(), layer.data.begin(), layer.data.end());
    // Whatever this layer calls zeros or data is settled; only the rest goes on to its parent.
    undecided = Difference(undecided, Merged(std::move(said)));
  }
  return true;
}

}  // namespace

std::vector<ByteRange> KnownZeros(const std::vector<LayerCoverage>& layers, std::int64_t size) {
  std::vector<ByteRange> undecided{{0, size}};
  std::vector<ByteRange> zeros;
  const bool all_said = FirstSaid(
      layers, undecided, zeros, [](const LayerCoverage& layer, const std::vector<ByteRange>& open) {
        return Intersection(open, Merged(layer.zeros));
      });
  // Said by no layer down to the last: zeros, past a parent's end too (a
  // snapshot may be larger than its parent; libvmdk cannot read there).
  if (all_said) zeros.insert(zeros.end(), undecided.begin(), undecided.end());
  return Merged(zeros);
}

std::vector<ByteRange> KnownMissing(const std::vector<LayerCoverage>& layers) {
  // No disk size is needed here, so the open span reaches the largest offset; the false return of
  // FirstSaid is ignored, as missing runs gathered above an unknown layer still hold.
  std::vector<ByteRange> undecided{{0, std::numeric_limits<std::int64_t>::max()}};
  std::vector<ByteRange> missing;
  FirstSaid(layers, undecided, missing,
            [](const LayerCoverage& layer, const std::vector<ByteRange>& open) {
              return Intersection(open, Merged(layer.missing));
            });
  return Merged(missing);
}

}  // namespace tessaly::commands
