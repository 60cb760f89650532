#include "commands/coverage.h"

#include <algorithm>

namespace tessaly::commands {
namespace {

void Append(std::vector<ByteRange>& runs, std::int64_t from, std::int64_t to) {
  if (to <= from) return;
  if (!runs.empty() && runs.back().offset + runs.back().size == from) {
    runs.back().size = to - runs.back().offset;
  } else {
    runs.push_back({from, to - from});
  }
}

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
    std::int64_t at = run.offset;
    for (std::size_t k = j; k < b.size() && b[k].offset < end; ++k) {
      Append(rest, at, std::min(end, b[k].offset));
      at = std::max(at, b[k].offset + b[k].size);
    }
    Append(rest, at, end);
  }
  return rest;
}

std::vector<ByteRange> KnownZeros(const std::vector<LayerCoverage>& layers, std::int64_t size) {
  std::vector<ByteRange> undecided{{0, size}};
  std::vector<ByteRange> zeros;
  for (const LayerCoverage& layer : layers) {
    if (!layer.known) return Merged(zeros);
    const std::vector<ByteRange> layer_zeros = Merged(layer.zeros);
    const std::vector<ByteRange> said = Merged([&] {
      std::vector<ByteRange> all = layer_zeros;
      all.insert(all.end(), layer.data.begin(), layer.data.end());
      return all;
    }());
    const std::vector<ByteRange> now = Intersection(undecided, layer_zeros);
    zeros.insert(zeros.end(), now.begin(), now.end());
    undecided = Difference(undecided, said);
  }
  // Said by no layer down to the last: zeros, within what the last holds.
  if (!layers.empty()) {
    const std::vector<ByteRange> rest = Intersection(undecided, {{0, layers.back().size}});
    zeros.insert(zeros.end(), rest.begin(), rest.end());
  }
  return Merged(zeros);
}

}  // namespace tessaly::commands
