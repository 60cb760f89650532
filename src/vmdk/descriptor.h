// A VMDK descriptor's text, read as leniently as the writers in the field
// write it (and as qemu-img and VMware read it): any blanks between an
// extent line's fields, comments anywhere and after a value, titles and
// the DDB section missing, a byte-order mark, CR or CRLF line ends. From it,
// the canonical text libvmdk reads, which names the same extents with the
// same sizes and offsets, and the same parent. The text comes from a
// stranger: lengths are bounded, and what is not understood is no
// descriptor, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::vmdk {

// Bytes in a sector, the unit of a descriptor's sizes and of a sparse
// header's offsets.
inline constexpr std::int64_t kSectorBytes = 512;

struct DescriptorExtent {
  std::string access;  // RW, RDONLY or NOACCESS
  std::int64_t sectors = 0;
  std::string type;          // FLAT, SPARSE, ZERO, VMFS, VMFSSPARSE, VMFSRDM, VMFSRAW, SESPARSE
  std::string file;          // empty for ZERO
  std::int64_t offset = -1;  // FLAT and VMFS: the first sector in the file; -1 where not given
};

struct Descriptor {
  // The header's fields (version, encoding, CID, parentCID, createType,
  // parentFileNameHint, ...), in order, values without their quotes.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<DescriptorExtent> extents;
  // The disk database's entries (ddb.*), in order, values without quotes.
  std::vector<std::pair<std::string, std::string>> ddb;

  // The value of header field `key`; empty where it has none.
  std::string Field(const std::string& key) const;
  // The text libvmdk reads: its first line, the header fields one a line,
  // `createType` made to fit the extents where it does not, `encoding` by
  // the name libvmdk knows it by ("Shift_JIS" is "windows-932"), the extent
  // lines with single spaces, and the disk database under its titles.
  std::string Canonical() const;
};

// The descriptor `text` holds; nullopt, with the reason in `why_not`, where
// it is not one (no extent line, an extent line that cannot be read, a
// line longer than a descriptor's, or text that is not text).
std::optional<Descriptor> ParseDescriptor(const std::string& text, std::string* why_not);

}  // namespace tessaly::vmdk
