// The grain map of a hosted sparse extent (monolithicSparse,
// twoGbMaxExtentSparse, streamOptimized), read from the file itself: which
// grains hold data, which are empty and which are marked as zeros. libvmdk
// reads every byte of the disk; this says only what it cannot tell: where
// the disk is known to be zeros, and how far into the file the map reaches.
// The file comes from a stranger: every field is bounded before it is used,
// and whatever is not understood means no map, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::vmdk {

// A run of bytes of an extent, from its start.
struct Run {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  bool operator==(const Run& other) const { return offset == other.offset && size == other.size; }
};

struct GrainMap {
  std::int64_t capacity = 0;     // bytes of the disk the extent holds
  std::int64_t grain_bytes = 0;  // bytes a grain holds
  // The header's flag "zeroed-grain entries used": a grain-table entry of 1
  // is a grain of zeros, whatever a parent holds there.
  bool zeroed_grain_entries = false;
  bool compressed = false;  // streamOptimized: grains compressed, behind markers
  // Runs of grains marked as zeros, and of grains with no data (read as
  // zeros, or a parent's bytes), in order, each merged with its neighbours
  // and cut at the capacity.
  std::vector<Run> zeroed;
  std::vector<Run> empty;
  // Runs of grains that hold data the file cannot give: grains, or whole
  // grain tables, that lie past its end. Empty unless the file is cut short.
  std::vector<Run> missing;
  std::int64_t allocated_grains = 0;
  std::int64_t zeroed_grains = 0;
  // How far into the file the grain tables and the grains reach; a file
  // shorter than either is cut short.
  std::int64_t tables_reach = 0;
  std::int64_t grains_reach = 0;
};

// Reads `size` bytes at `offset` of the extent file into `buffer`; false
// where the file has not that many there.
using ReadAt = std::function<bool(std::int64_t offset, void* buffer, std::size_t size)>;

// The grain map of the extent file of `file_size` bytes that `read` reads;
// nullopt where it is not a hosted sparse extent this reader understands,
// with the reason in `why_not` (for a verbose account). A map whose tables
// or grains lie past the end of the file is still returned: its reaches
// say how far it goes.
std::optional<GrainMap> ReadGrainMap(const ReadAt& read, std::int64_t file_size,
                                     std::string* why_not);

// True where the extent file at `path` has a sparse extent header with the
// flag "zeroed-grain entries used": its map must be read for its bytes to
// be right, whatever libvmdk makes of it.
bool ClaimsZeroedGrains(const std::string& path);

// What the header of a hosted sparse extent says of its own layout.
struct SparseHeaderFacts {
  std::uint32_t version = 0;
  std::uint32_t entries_per_table = 0;
  std::uint64_t grain_sectors = 0;
  std::uint32_t flags = 0;
  // True where the descriptor area names a createType: the file is a disk
  // of its own, not an extent of a split disk.
  bool holds_descriptor = false;
  // True where the descriptor area is empty as writers leave it in the
  // extents of a split disk: none, or whole in the file and all zeros.
  bool empty_descriptor_area = false;
  // The descriptor area's text, up to its first NUL (at most 64 KiB).
  std::string descriptor_text;

  // A header of a layout the format has (version 1 to 3, tables of 512
  // entries, not compressed) with an empty descriptor area: what an extent
  // of a split disk looks like, and a damaged disk does not.
  bool LooksLikeSplitExtent() const;
};

// The facts of the header of the extent file at `path`; nullopt where it
// has no hosted sparse header ("KDMV").
std::optional<SparseHeaderFacts> SparseHeaderFactsOf(const std::string& path);

// The map of the extent file at `path`, read as above.
std::optional<GrainMap> ReadGrainMapOf(const std::string& path, std::string* why_not);

}  // namespace tessaly::vmdk
