/*
 * Parses VMDK descriptor text line by line. Lines splits and screens the bytes. Each trimmed line
 * whose first word is an access mode goes to ExtentLine, every other non-comment line goes to
 * FieldLine, and ddb.* fields go to the disk database list. ParseDescriptor stops at the first
 * line it cannot read and requires at least one extent and a non-empty createType. Canonical
 * writes the parts back in a fixed layout, adjusting createType and encoding through
 * TypeOfExtents, Fits and EncodingLibvmdkKnows.
 */
#include "vmdk/descriptor.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tessaly::vmdk {
namespace {

// A descriptor file is small; anything larger, or with a line longer than
// a path and its fields, is not one.
constexpr std::size_t kLargestText = 1 << 20;
// Lines refuses the text once a line would pass this length; a line of exactly 8192 characters is
// kept.
constexpr std::size_t kLongestLine = 8192;
constexpr std::size_t kMostExtents = 4096;

constexpr const char* kBlanks = " \t";

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  // A line of only blanks gives empty; otherwise the length is last minus first plus one.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The text's lines, whatever ends them (LF, CRLF, CR), without a leading
// byte-order mark and up to the first NUL; nullopt where it holds bytes no
// descriptor holds.
std::optional<std::vector<std::string>> Lines(std::string text) {
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // Everything from the first NUL on is dropped; with no NUL, find gives npos and substr keeps the
  // whole text.
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      // A CR directly followed by LF ends one line, not two, so "a\r\nb" and "a\rb" both give two
      // lines.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(line));
      line.clear();
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Any control byte other than tab, or DEL, makes the whole text no descriptor. The length is
    // checked before appending.
    if ((byte < 0x20 && c != '\t') || byte == 0x7f || line.size() >= kLongestLine) {
      return std::nullopt;
    }
    line += c;
  }
  // The last line is kept even when empty, so a final break yields a trailing empty line, which
  // ParseDescriptor skips.
  lines.push_back(std::move(line));
  return lines;
}

bool IsAccess(const std::string& word) {
  return word == "RW" || word == "RDONLY" || word == "NOACCESS";
}

bool IsExtentType(const std::string& word) {
  static const char* const kTypes[] = {"FLAT",       "SPARSE",  "ZERO",    "VMFS",
                                       "VMFSSPARSE", "VMFSRDM", "VMFSRAW", "SESPARSE"};
  return std::find(std::begin(kTypes), std::end(kTypes), word) != std::end(kTypes);
}

// Reads a number of sectors at `at` in `line`; nullopt where there is none
// or it does not fit.
std::optional<std::int64_t> Number(const std::string& line, std::size_t& at) {
  const std::size_t start = at;
  std::int64_t value = 0;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0) {
    const int digit = line[at] - '0';
    // value * 10 + digit passes the int64 maximum exactly when value is above (max - digit) / 10,
    // so the check comes before any overflow.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++at;
  }
  if (at == start) return std::nullopt;
  return value;
}

// Stops at a blank or '#', so a comment glued to a word ends it. The word may be empty.
std::string Word(const std::string& line, std::size_t& at) {
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '#') ++at;
  return line.substr(start, at - start);
}

void SkipBlanks(const std::string& line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
}

// ACCESS SECTORS TYPE ["FILE" [OFFSET]] [# comment], any blanks between.
std::optional<DescriptorExtent> ExtentLine(const std::string& line) {
  DescriptorExtent extent;
  std::size_t at = 0;
  // The access word is not checked here; ParseDescriptor calls ExtentLine only after IsAccess
  // accepted it.
  extent.access = Word(line, at);
  SkipBlanks(line, at);
  const std::optional<std::int64_t> sectors = Number(line, at);
  if (!sectors || *sectors <= 0) return std::nullopt;
  extent.sectors = *sectors;
  SkipBlanks(line, at);
  extent.type = Word(line, at);
  if (!IsExtentType(extent.type)) return std::nullopt;
  SkipBlanks(line, at);
  // Example: RW 204800 FLAT "disk-flat.vmdk" 0 gives that access, size, type, file and offset 0.
  // Without the trailing number, the offset stays -1.
  if (at < line.size() && line[at] == '"') {
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string::npos || close == at + 1) return std::nullopt;
    extent.file = line.substr(at + 1, close - at - 1);
    at = close + 1;
    SkipBlanks(line, at);
    if (at < line.size() && line[at] != '#') {
      const std::optional<std::int64_t> offset = Number(line, at);
      if (!offset) return std::nullopt;
      extent.offset = *offset;
      SkipBlanks(line, at);
    }
  }
  if (at < line.size() && line[at] != '#') return std::nullopt;
  // Every type but ZERO needs a file name, and ZERO may name none.
  if (extent.file.empty() != (extent.type == "ZERO")) return std::nullopt;
  // Only FLAT and VMFS extents may carry an offset.
  if (extent.offset >= 0 && extent.type != "FLAT" && extent.type != "VMFS") return std::nullopt;
  return extent;
}

// KEY = VALUE or KEY = "VALUE", any blanks around the sign, a comment after.
std::optional<std::pair<std::string, std::string>> FieldLine(const std::string& line) {
  const std::size_t sign = line.find('=');
  if (sign == std::string::npos) return std::nullopt;
  std::string key = Trimmed(line.substr(0, sign));
  if (key.empty() || key.find_first_of(" \t\"#") != std::string::npos) return std::nullopt;
  std::size_t at = sign + 1;
  SkipBlanks(line, at);
  std::string value;
  // A quoted value runs to the next quote and may hold blanks, '#' and '=', but never a quote. An
  // unquoted value ends at a blank or '#' and may hold no quote.
  if (at < line.size() && line[at] == '"') {
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string::npos) return std::nullopt;
    value = line.substr(at + 1, close - at - 1);
    at = close + 1;
  } else {
    value = Word(line, at);
    if (value.find('"') != std::string::npos) return std::nullopt;
  }
  SkipBlanks(line, at);
  // Only blanks and a comment may follow the value, so key = a b is refused.
  if (at < line.size() && line[at] != '#') return std::nullopt;
  return std::make_pair(std::move(key), std::move(value));
}

// The createType that names the layout of `extents`, where all are of one
// type; empty where they are not.
std::string TypeOfExtents(const std::vector<DescriptorExtent>& extents) {
  // Reads front(), so at least one extent is needed; ParseDescriptor returns no descriptor without
  // one.
  const std::string& first = extents.front().type;
  for (const DescriptorExtent& extent : extents) {
    if (extent.type != first) return {};
  }
  // Example: one FLAT extent gives monolithicFlat and three give twoGbMaxExtentFlat. FLAT mixed
  // with ZERO gives empty, as do extents that are only ZERO, VMFSRDM, VMFSRAW or SESPARSE.
  if (first == "FLAT") return extents.size() == 1 ? "monolithicFlat" : "twoGbMaxExtentFlat";
  if (first == "SPARSE") return "twoGbMaxExtentSparse";
  if (first == "VMFS") return "vmfs";
  if (first == "VMFSSPARSE") return "vmfsSparse";
  return {};
}

// Whether createType `type` may name extents of `extent_type`.
bool Fits(const std::string& type, const std::string& extent_type) {
  if (extent_type == "FLAT") return type == "monolithicFlat" || type == "twoGbMaxExtentFlat";
  if (extent_type == "SPARSE") {
    return type == "twoGbMaxExtentSparse" || type == "monolithicSparse" ||
           type == "streamOptimized";
  }
  if (extent_type == "VMFS") return type == "vmfs" || type == "vmfsPreallocated";
  if (extent_type == "VMFSSPARSE") return type == "vmfsSparse";
  // Other extent types fit any createType.
  return true;
}

// The name libvmdk knows a descriptor's encoding by, where the writers in
// the field use another for it (VMware on Japanese or Korean Windows writes
// "Shift_JIS", "EUC-KR"; libvmdk knows their Windows code pages by number).
std::string EncodingLibvmdkKnows(const std::string& encoding) {
  static const std::pair<const char*, const char*> kAliases[] = {
      {"shift_jis", "windows-932"}, {"shift-jis", "windows-932"}, {"sjis", "windows-932"},
      {"euc-kr", "windows-949"},    {"big5", "windows-950"},      {"gb2312", "windows-936"},
  };
  std::string lower = encoding;
  // Matching ignores case, so Shift_JIS and SHIFT_JIS both become windows-932. Unlisted names come
  // back unchanged, in their own case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [alias, known] : kAliases) {
    if (lower == alias) return known;
  }
  return encoding;
}

}  // namespace

std::string Descriptor::Field(const std::string& key) const {
  for (const auto& [name, value] : fields) {
    // The first field of that name wins; a missing field and an empty value both give empty.
    if (name == key) return value;
  }
  return {};
}

std::string Descriptor::Canonical() const {
  std::string text = "# Disk DescriptorFile\n";
  bool versioned = false;
  // A version line is added first only where the fields have none; an existing one is written in
  // its own place.
  for (const auto& [key, value] : fields) versioned = versioned || key == "version";
  if (!versioned) text += "version=1\n";
  const std::string fitting = TypeOfExtents(extents);
  for (const auto& [key, value] : fields) {
    // version, CID and parentCID are written bare when their values hold no blank or '#'; every
    // other value is quoted.
    const bool plain = value.find_first_of(" \t#") == std::string::npos;
    if (plain && (key == "version" || key == "CID" || key == "parentCID")) {
      text += key + "=" + value + "\n";
    } else if (key == "createType" && !fitting.empty() && !Fits(value, extents.front().type)) {
      text += key + "=\"" + fitting + "\"\n";
    } else if (key == "encoding") {
      text += key + "=\"" + EncodingLibvmdkKnows(value) + "\"\n";
    } else {
      text += key + "=\"" + value + "\"\n";
    }
  }
  text += "\n# Extent description\n";
  for (const DescriptorExtent& extent : extents) {
    text += extent.access + " " + std::to_string(extent.sectors) + " " + extent.type;
    if (!extent.file.empty()) text += " \"" + extent.file + "\"";
    if (extent.offset >= 0) text += " " + std::to_string(extent.offset);
    text += "\n";
  }
  // The titles are comment lines, which ParseDescriptor skips.
  text += "\n# The Disk Data Base\n#DDB\n\n";
  for (const auto& [key, value] : ddb) text += key + " = \"" + value + "\"\n";
  return text;
}

std::optional<Descriptor> ParseDescriptor(const std::string& text, std::string* why_not) {
  std::string ignored;
  if (why_not == nullptr) why_not = &ignored;
  if (text.size() > kLargestText) {
    *why_not = "larger than a descriptor";
    return std::nullopt;
  }
  const std::optional<std::vector<std::string>> lines = Lines(text);
  if (!lines) {
    *why_not = "not a descriptor's text";
    return std::nullopt;
  }
  Descriptor descriptor;
  std::size_t number = 0;
  for (const std::string& raw : *lines) {
    // number counts blank and comment lines too, so a reason names the line where it stands in the
    // text.
    ++number;
    const std::string line = Trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    std::size_t at = 0;
    // The first word decides the kind of line: RW, RDONLY or NOACCESS make an extent line, and
    // anything else must be a field.
    if (IsAccess(Word(line, at))) {
      std::optional<DescriptorExtent> extent = ExtentLine(line);
      // An extent line past kMostExtents is reported as unreadable, like a malformed one.
      if (!extent || descriptor.extents.size() >= kMostExtents) {
        *why_not = "its extent line " + std::to_string(number) + " cannot be read";
        return std::nullopt;
      }
      descriptor.extents.push_back(std::move(*extent));
      continue;
    }
    std::optional<std::pair<std::string, std::string>> field = FieldLine(line);
    if (!field) {
      *why_not = "its line " + std::to_string(number) + " is neither a field nor an extent";
      return std::nullopt;
    }
    if (field->first.compare(0, 4, "ddb.") == 0) {
      descriptor.ddb.push_back(std::move(*field));
    } else {
      descriptor.fields.push_back(std::move(*field));
    }
  }
  if (descriptor.extents.empty()) {
    *why_not = "it names no extent";
    return std::nullopt;
  }
  if (descriptor.Field("createType").empty()) {
    *why_not = "it has no createType";
    return std::nullopt;
  }
  return descriptor;
}

}  // namespace tessaly::vmdk
