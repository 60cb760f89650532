/*
 * Maps which parts of a sparse VMDK extent hold data. ReadGrainMap parses the header, or the
 * footer near the end for a stream whose header defers its directory. It reads the grain
 * directory, checks it against its redundant copy and for overlapping tables, then reads each
 * table. From them it records, as merged runs of disk bytes, the ranges that are empty, zeroed or
 * past the file's end, with counts and reaches. All reads go through a ReadAt callback that
 * returns false where the bytes are not there, and ReadGrainMapOf supplies one over an ifstream.
 * SparseHeaderFactsOf and ClaimsZeroedGrains read header fields straight from a file without
 * building a map.
 */
#include "vmdk/grain_map.h"

#include "platform/platform.h"
#include "vmdk/descriptor.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

namespace tessaly::vmdk {
namespace {

// Flag bits of the header's flags word. The redundant directory is checked only with the first,
// and entries of 1 count as zeroed only with the second. Compressed grains reach one sector, and
// the footer is sought only with the markers bit.
constexpr std::uint32_t kFlagRedundantDirectory = 1u << 1;
constexpr std::uint32_t kFlagZeroedGrains = 1u << 2;
constexpr std::uint32_t kFlagCompressed = 1u << 16;
constexpr std::uint32_t kFlagMarkers = 1u << 17;
// A directory sector of all ones, together with the markers flag, sends ReadGrainMap to the footer
// for the real one.
constexpr std::uint64_t kDirectoryAtEnd = ~std::uint64_t{0};
// The largest disk read (2^50 bytes, 1 PiB), the largest grain (16 MiB) and
// the most entries a grain table may have: anything past these is no map
// this reader takes.
constexpr std::uint64_t kLargestCapacitySectors = std::uint64_t{1} << 41;
constexpr std::uint64_t kLargestGrainSectors = 1u << 15;
constexpr std::uint32_t kMostEntriesPerTable = 1u << 16;
// The most grain tables a directory may name (a 512 TiB disk of 64 KiB
// grains has 2^24).
constexpr std::uint64_t kMostTables = std::uint64_t{1} << 24;
// The most runs kept of either kind: a map more scattered than this is not
// worth its memory.
constexpr std::size_t kMostRuns = std::size_t{1} << 22;

// Little-endian, lowest byte first: bytes 01 02 00 00 read as 513.
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

// The fields of a sparse extent's header this reader uses.
struct Header {
  std::uint32_t flags = 0;
  std::uint64_t capacity = 0;  // sectors
  std::uint64_t grain = 0;     // sectors
  std::uint32_t entries_per_table = 0;
  std::uint64_t redundant_directory = 0;  // sector
  std::uint64_t directory = 0;            // sector
};

// Fields are read at fixed byte offsets after the magic and version. The directory sectors are not
// checked here; ReadEntries refuses the ones it cannot read.
std::optional<Header> ParseHeader(const unsigned char* bytes, std::string* why_not) {
  auto no = [why_not](const char* why) {
    *why_not = why;
    return std::nullopt;
  };
  if (std::memcmp(bytes, "KDMV", 4) != 0) return no("no sparse extent header");
  const std::uint32_t version = Le32(bytes + 4);
  if (version < 1 || version > 3) return no("a header version this reader does not know");
  Header header;
  header.flags = Le32(bytes + 8);
  header.capacity = Le64(bytes + 12);
  header.grain = Le64(bytes + 20);
  header.entries_per_table = Le32(bytes + 44);
  header.redundant_directory = Le64(bytes + 48);
  header.directory = Le64(bytes + 56);
  if (header.capacity == 0 || header.capacity > kLargestCapacitySectors) {
    return no("a capacity out of bounds");
  }
  // Example: grain 128 passes the power-of-two test, but 96 fails, since 96 & 95 is 64.
  if (header.grain == 0 || header.grain > kLargestGrainSectors ||
      (header.grain & (header.grain - 1)) != 0) {
    return no("a grain size that is no power of two in bounds");
  }
  if (header.entries_per_table == 0 || header.entries_per_table > kMostEntriesPerTable) {
    return no("a grain table size out of bounds");
  }
  return header;
}

// A stream's header leaves the directory's place to its footer, a copy of
// the header near the end of the file, between a footer marker and the
// end-of-stream marker.
std::optional<Header> FooterOf(const ReadAt& read, std::int64_t file_size, std::string* why_not) {
  unsigned char tail[3 * kSectorBytes];
  // The last whole sector minus three. With 10,000 bytes, 19 whole sectors end at 9728, so the
  // tail is read from 8192. at must leave at least the header's sector before it.
  const std::int64_t at = file_size / kSectorBytes * kSectorBytes - 3 * kSectorBytes;
  if (at < kSectorBytes || !read(at, tail, sizeof tail)) {
    *why_not = "no footer where the stream's directory is named";
    return std::nullopt;
  }
  const unsigned char* marker = tail;
  const unsigned char* end = tail + 2 * kSectorBytes;
  // The tail's first and third sectors must carry the marker fields checked here; only then is the
  // middle sector read as a header.
  if (Le64(marker) != 0 || Le32(marker + 8) != 0 || Le32(marker + 12) != 3 || Le64(end) != 0 ||
      Le32(end + 8) != 0 || Le32(end + 12) != 0) {
    *why_not = "no footer where the stream's directory is named";
    return std::nullopt;
  }
  return ParseHeader(tail + kSectorBytes, why_not);
}

// Adds the run [offset, offset + size) to `runs`, merged with the last one
// where they meet; false once there are too many.
bool AddRun(std::vector<Run>& runs, std::int64_t offset, std::int64_t size) {
  // Non-positive sizes add nothing. Only the last run is merged, which works because ReadGrainMap
  // adds runs in ascending order. For example, {0, 65536} followed by (65536, 65536) becomes {0,
  // 131072}. A merge never counts toward kMostRuns.
  if (size <= 0) return true;
  if (!runs.empty() && runs.back().offset + runs.back().size == offset) {
    runs.back().size += size;
    return true;
  }
  if (runs.size() >= kMostRuns) return false;
  runs.push_back({offset, size});
  return true;
}

std::optional<std::vector<std::uint32_t>> ReadEntries(const ReadAt& read, std::uint64_t sector,
                                                      std::size_t count) {
  std::vector<unsigned char> bytes(count * 4);
  // The sector bound keeps sector * 512 within int64. A table's bytes come to at most 256 KiB, and
  // a directory's to 64 MiB.
  if (sector >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kSectorBytes) ||
      !read(static_cast<std::int64_t>(sector) * kSectorBytes, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> entries(count);
  for (std::size_t i = 0; i < count; ++i) entries[i] = Le32(bytes.data() + 4 * i);
  return entries;
}

// True where two tables the directory names share a sector: a hostile map,
// whose tables then need not be read once each.
bool Overlapping(const std::vector<std::uint32_t>& directory, std::uint32_t entries_per_table) {
  std::vector<std::uint32_t> starts;
  for (const std::uint32_t sector : directory) {
    if (sector != 0) starts.push_back(sector);
  }
  std::sort(starts.begin(), starts.end());
  // Table sectors, rounded up: 512 entries are 2048 bytes, or 4 sectors, so tables at 100 and 102
  // overlap. A sector named twice gives a gap of 0.
  const std::uint64_t table_sectors =
      (std::uint64_t{entries_per_table} * 4 + kSectorBytes - 1) / kSectorBytes;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] - std::uint64_t{starts[i - 1]} < table_sectors) return true;
  }
  return false;
}

// The grains of one table, from the disk's byte `at`, into `map`, for a
// file of `file_size` bytes.
bool AddTable(const std::vector<std::uint32_t>& table, std::int64_t at, std::int64_t file_size,
              GrainMap& map) {
  for (const std::uint32_t entry : table) {
    if (at >= map.capacity) break;
    // The last grain is cut at capacity: a 98,304-byte disk of 65,536-byte grains has a second
    // grain of 32,768 bytes.
    const std::int64_t size = std::min(map.grain_bytes, map.capacity - at);
    bool room = true;
    if (entry == 0) {
      room = AddRun(map.empty, at, size);
    } else if (entry == 1 && map.zeroed_grain_entries) {
      ++map.zeroed_grains;
      room = AddRun(map.zeroed, at, size);
    } else {
      ++map.allocated_grains;
      // A compressed grain lies behind its marker, of a size the marker
      // gives; at least the marker is in the file.
      const std::int64_t start = static_cast<std::int64_t>(entry) * kSectorBytes;
      // Example: entry 2048 with 64 KiB grains starts at byte 1,048,576 and reaches 1,114,112, or
      // 1,049,088 when compressed. In a shorter file, that grain is missing.
      const std::int64_t reach = start + (map.compressed ? kSectorBytes : size);
      map.grains_reach = std::max(map.grains_reach, reach);
      if (reach > file_size) room = AddRun(map.missing, at, size);
    }
    // A full run list stops the table with false, which ReadGrainMap reports as too scattered.
    if (!room) return false;
    at += map.grain_bytes;
  }
  return true;
}

}  // namespace

std::optional<GrainMap> ReadGrainMap(const ReadAt& read, std::int64_t file_size,
                                     std::string* why_not) {
  std::string ignored;
  // A null why_not is pointed at a local so the reasons can always be written.
  if (why_not == nullptr) why_not = &ignored;
  unsigned char first[kSectorBytes];
  if (file_size < kSectorBytes || !read(0, first, sizeof first)) {
    *why_not = "no sparse extent header";
    return std::nullopt;
  }
  std::optional<Header> header = ParseHeader(first, why_not);
  if (!header) return std::nullopt;
  // The header is replaced by the footer only when it has the markers flag and its directory
  // sector is all ones. A footer that again defers the directory is refused.
  if (header->directory == kDirectoryAtEnd && (header->flags & kFlagMarkers) != 0) {
    header = FooterOf(read, file_size, why_not);
    if (!header || header->directory == kDirectoryAtEnd) return std::nullopt;
  }
  GrainMap map;
  map.capacity = static_cast<std::int64_t>(header->capacity) * kSectorBytes;
  map.grain_bytes = static_cast<std::int64_t>(header->grain) * kSectorBytes;
  map.zeroed_grain_entries = (header->flags & kFlagZeroedGrains) != 0;
  map.compressed = (header->flags & kFlagCompressed) != 0;
  // Counted in sectors: grain 128 and 512 entries give 65,536 sectors a table covers, so a disk of
  // 2^21 sectors needs 32 tables. Both factors are bounded, so the product stays below 2^31.
  const std::uint64_t grains_per_table = header->grain * header->entries_per_table;
  const std::uint64_t tables = (header->capacity + grains_per_table - 1) / grains_per_table;
  if (tables > kMostTables) {
    *why_not = "a grain directory too large";
    return std::nullopt;
  }
  const std::optional<std::vector<std::uint32_t>> directory =
      ReadEntries(read, header->directory, tables);
  if (!directory) {
    *why_not = "a grain directory past the end of the file";
    return std::nullopt;
  }
  // Only the zero-ness of each pair of entries is compared, not the sectors they name. A copy that
  // cannot be read counts as disagreeing.
  if ((header->flags & kFlagRedundantDirectory) != 0 && header->redundant_directory != 0) {
    // Each table is written twice; only where both directories are whole
    // and name tables alike is either trusted.
    const std::optional<std::vector<std::uint32_t>> redundant =
        ReadEntries(read, header->redundant_directory, tables);
    const bool alike =
        redundant &&
        std::equal(directory->begin(), directory->end(), redundant->begin(),
                   [](std::uint32_t a, std::uint32_t b) { return (a == 0) == (b == 0); });
    if (!alike) {
      *why_not = "the grain directory and its copy disagree";
      return std::nullopt;
    }
  }
  if (Overlapping(*directory, header->entries_per_table)) {
    *why_not = "grain tables that overlap";
    return std::nullopt;
  }
  const std::int64_t table_bytes = static_cast<std::int64_t>(header->entries_per_table) * 4;
  // Bytes of disk one table covers. Table t starts at t times this, and the last table's span is
  // cut at capacity.
  const std::int64_t table_span = map.grain_bytes * header->entries_per_table;
  for (std::size_t t = 0; t < directory->size(); ++t) {
    const std::uint32_t sector = (*directory)[t];
    const std::int64_t at = static_cast<std::int64_t>(t) * table_span;
    // A table sector of 0 marks its whole span empty without any read.
    if (sector == 0) {
      if (!AddRun(map.empty, at, std::min(table_span, map.capacity - at))) {
        *why_not = "a map too scattered to keep";
        return std::nullopt;
      }
      continue;
    }
    const std::int64_t start = static_cast<std::int64_t>(sector) * kSectorBytes;
    // The reach is raised before the bounds check, so a table past the file's end still shows in
    // tables_reach.
    map.tables_reach = std::max(map.tables_reach, start + table_bytes);
    if (start + table_bytes > file_size) {
      // Cut short: the reaches say so, and none of the table's grains can
      // be found.
      if (!AddRun(map.missing, at, std::min(table_span, map.capacity - at))) {
        *why_not = "a map too scattered to keep";
        return std::nullopt;
      }
      continue;
    }
    const std::optional<std::vector<std::uint32_t>> table =
        ReadEntries(read, sector, header->entries_per_table);
    if (!table) {
      *why_not = "a grain table that cannot be read";
      return std::nullopt;
    }
    if (!AddTable(*table, at, file_size, map)) {
      *why_not = "a map too scattered to keep";
      return std::nullopt;
    }
  }
  return map;
}

bool ClaimsZeroedGrains(const std::string& path) {
  // A file that cannot be opened, is shorter than 12 bytes or lacks the magic gives false.
  std::ifstream file(platform::FileSystemPath(path), std::ios::binary);
  unsigned char first[12] = {};
  file.read(reinterpret_cast<char*>(first), sizeof first);
  return file.gcount() == sizeof first && std::memcmp(first, "KDMV", 4) == 0 &&
         (Le32(first + 8) & kFlagZeroedGrains) != 0;
}

std::optional<SparseHeaderFacts> SparseHeaderFactsOf(const std::string& path) {
  std::ifstream file(platform::FileSystemPath(path), std::ios::binary);
  unsigned char first[48] = {};
  file.read(reinterpret_cast<char*>(first), sizeof first);
  if (file.gcount() != sizeof first || std::memcmp(first, "KDMV", 4) != 0) return std::nullopt;
  SparseHeaderFacts facts;
  facts.version = Le32(first + 4);
  facts.flags = Le32(first + 8);
  facts.grain_sectors = Le64(first + 20);
  facts.entries_per_table = Le32(first + 44);
  // The descriptor area: at most 64 KiB are looked at.
  const std::uint64_t at = Le64(first + 28);
  const std::uint64_t sectors = Le64(first + 36);
  facts.empty_descriptor_area = sectors == 0;
  // The area is read only with a start between 1 and 2^40 sectors and a size of 1 to 128 sectors,
  // which is at most 64 KiB. Otherwise empty_descriptor_area only says whether the header gives
  // the area no sectors.
  if (at > 0 && at < (std::uint64_t{1} << 40) && sectors > 0 && sectors <= 128) {
    std::string area(static_cast<std::size_t>(sectors * kSectorBytes), '\0');
    file.seekg(static_cast<std::streamoff>(at * kSectorBytes));
    file.read(area.data(), static_cast<std::streamsize>(area.size()));
    const bool whole = file.gcount() == static_cast<std::streamsize>(area.size());
    // A short read keeps the bytes that came, but the area then does not count as empty. The text
    // stops at its first NUL.
    area.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    facts.holds_descriptor = area.find("createType") != std::string::npos;
    facts.empty_descriptor_area = whole && area.find_first_not_of('\0') == std::string::npos;
    facts.descriptor_text = area.substr(0, area.find('\0'));
  }
  return facts;
}

bool SparseHeaderFacts::LooksLikeSplitExtent() const {
  // True for a known version with 512 entries a table and no compression, whose descriptor area is
  // absent or all zeros.
  return version >= 1 && version <= 3 && entries_per_table == 512 &&
         (flags & kFlagCompressed) == 0 && empty_descriptor_area;
}

std::optional<GrainMap> ReadGrainMapOf(const std::string& path, std::string* why_not) {
  std::ifstream file(platform::FileSystemPath(path), std::ios::binary);
  if (!file) {
    if (why_not != nullptr) *why_not = "the file cannot be read";
    return std::nullopt;
  }
  file.seekg(0, std::ios::end);
  // A failed tellg gives -1, which ReadGrainMap refuses as smaller than a sector.
  const std::int64_t size = static_cast<std::int64_t>(file.tellg());
  // The callback holds the stream by reference, so it is used only within this call.
  const ReadAt read = [&file, size](std::int64_t offset, void* buffer, std::size_t count) {
    // Bounds are checked against the size first, in a form where offset + count cannot overflow.
    // clear() then undoes the eof or fail state a previous short read left.
    if (offset < 0 || offset > size || static_cast<std::int64_t>(count) > size - offset) {
      return false;
    }
    file.clear();
    file.seekg(offset);
    file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return file.gcount() == static_cast<std::streamsize>(count);
  };
  return ReadGrainMap(read, size, why_not);
}

}  // namespace tessaly::vmdk
