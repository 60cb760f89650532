// What every build knows of appliances: the tar header, and the OVF
// descriptor's file references and disks (a few elements and their
// attributes, whatever namespace prefix the producer chose).
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "appliance/appliance.h"
#include "error/error.h"

namespace tessaly::appliance {
namespace {

using Attributes = std::map<std::string, std::string>;

// `text` with the five predefined XML entities and character references
// replaced.
std::string Unescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string result;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          result += c;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
      const std::size_t end = text.find(';', i);
      if (!replaced && text.compare(i, 2, "&#") == 0 && end != std::string::npos) {
        const bool hex = text.compare(i, 3, "&#x") == 0;
        const std::string digits = text.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
        char* digits_end = nullptr;
        const unsigned long code = std::strtoul(digits.c_str(), &digits_end, hex ? 16 : 10);
        // Only ASCII is taken; names are compared, never shown in another code.
        if (!digits.empty() && *digits_end == '\0' && code > 0 && code < 0x80) {
          result += static_cast<char>(code);
        }
        i = end + 1;
        replaced = true;
      }
    }
    if (!replaced) result += text[i++];
  }
  return result;
}

// The name after a namespace prefix.
std::string LocalName(const std::string& name) {
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Every element named `local` in `xml`, as its attributes by local name.
std::vector<Attributes> Elements(const std::string& xml, const std::string& local) {
  std::vector<Attributes> found;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string::npos) {
    if (xml.compare(at, 4, "<!--") == 0) {
      at = xml.find("-->", at);
      continue;
    }
    ++at;
    if (at < xml.size() && (xml[at] == '/' || xml[at] == '?' || xml[at] == '!')) continue;
    const std::size_t name_end = xml.find_first_of(" \t\r\n/>", at);
    if (name_end == std::string::npos) break;
    if (LocalName(xml.substr(at, name_end - at)) != local) continue;
    Attributes attributes;
    std::size_t i = name_end;
    while (i < xml.size() && xml[i] != '>') {
      const std::size_t equals = xml.find('=', i);
      const std::size_t close = xml.find('>', i);
      if (equals == std::string::npos || equals > close) break;
      const std::size_t name_start = xml.find_first_not_of(" \t\r\n/", i);
      std::string name = xml.substr(name_start, equals - name_start);
      name.erase(name.find_last_not_of(" \t\r\n") + 1);
      const std::size_t quote = xml.find_first_of("\"'", equals);
      if (quote == std::string::npos) break;
      const std::size_t value_end = xml.find(xml[quote], quote + 1);
      if (value_end == std::string::npos) break;
      attributes[LocalName(name)] = Unescape(xml.substr(quote + 1, value_end - quote - 1));
      i = value_end + 1;
    }
    found.push_back(attributes);
  }
  return found;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Value(const Attributes& attributes, const std::string& name) {
  auto it = attributes.find(name);
  return it == attributes.end() ? std::string() : it->second;
}

// A Disk element's capacity in bytes: ovf:capacity times its allocation
// units ("byte", "byte * 2^30"); -1 where it cannot be read.
std::int64_t CapacityOf(const Attributes& disk) {
  const std::string value = Value(disk, "capacity");
  char* end = nullptr;
  const long long capacity = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || capacity < 0) return -1;
  const std::string units = Value(disk, "capacityAllocationUnits");
  int shift = 0;
  if (const std::size_t power = units.find("2^"); power != std::string::npos) {
    shift = std::atoi(units.c_str() + power + 2);
  }
  if (shift < 0 || shift > 40 || capacity > (std::int64_t{1} << (62 - shift))) return -1;
  return static_cast<std::int64_t>(capacity) << shift;
}

}  // namespace

bool IsAppliance(const std::string& path) {
  // Only a regular file is opened: a FIFO would wait for a writer.
  if (platform::KindOf(path) != platform::FileKind::kRegular) return false;
  // A tar header: its first 512-byte block, "ustar" at byte 257, and the
  // checksum at byte 148 (octal) the sum of the block's bytes with that
  // field read as spaces; some writers summed signed bytes.
  std::ifstream in(path, std::ios::binary);
  char header[512] = {};
  in.read(header, sizeof header);
  if (in.gcount() != static_cast<std::streamsize>(sizeof header) ||
      std::string(header + 257, 5) != "ustar") {
    return false;
  }
  long unsigned_sum = 0;
  long signed_sum = 0;
  for (int i = 0; i < 512; ++i) {
    const bool field = i >= 148 && i < 156;
    unsigned_sum += field ? ' ' : static_cast<unsigned char>(header[i]);
    signed_sum += field ? ' ' : static_cast<signed char>(header[i]);
  }
  long stored = 0;
  int i = 148;
  while (i < 156 && header[i] == ' ') ++i;
  const int digits_from = i;
  for (; i < 156 && header[i] >= '0' && header[i] <= '7'; ++i)
    stored = stored * 8 + (header[i] - '0');
  if (i == digits_from || (i < 156 && header[i] != '\0' && header[i] != ' ')) return false;
  return stored == unsigned_sum || stored == signed_sum;
}

std::vector<Disk> DisksOfOvf(const std::string& ovf, const std::string& appliance) {
  std::map<std::string, Attributes> files;  // by id
  std::vector<Attributes> in_order;
  for (const Attributes& file : Elements(ovf, "File")) {
    files[Value(file, "id")] = file;
    in_order.push_back(file);
  }
  // The files the disk section names, in its order; without one, every
  // file that is a VMDK image.
  std::vector<Attributes> referenced;
  std::vector<std::int64_t> capacities;
  const std::vector<Attributes> disks = Elements(ovf, "Disk");
  for (const Attributes& disk : disks) {
    auto it = files.find(Value(disk, "fileRef"));
    if (!Value(disk, "fileRef").empty() && it != files.end()) {
      referenced.push_back(it->second);
      capacities.push_back(CapacityOf(disk));
    }
  }
  if (disks.empty()) {
    for (const Attributes& file : in_order) {
      const std::string href = Value(file, "href");
      if (EndsWith(href, ".vmdk") || EndsWith(href, ".vmdk.gz")) referenced.push_back(file);
    }
  }
  std::vector<Disk> result;
  std::set<std::string> names;
  for (const Attributes& file : referenced) {
    Disk disk;
    disk.member = Value(file, "href");
    const std::string compression = Value(file, "compression");
    if (!Value(file, "chunkSize").empty()) {
      throw Error(ErrorKind::kImageMalformed,
                  "the disk " + disk.member + " of " + appliance +
                      " is split into chunks, which are not read",
                  appliance);
    }
    if (!compression.empty() && compression != "gzip" && compression != "identity") {
      throw Error(ErrorKind::kImageMalformed,
                  "the disk " + disk.member + " of " + appliance + " is compressed with " +
                      compression + ", which is not read",
                  appliance);
    }
    disk.gzip = compression == "gzip" || EndsWith(disk.member, ".gz");
    disk.name = disk.member.substr(disk.member.find_last_of("/\\") + 1);
    if (disk.gzip && EndsWith(disk.name, ".gz")) disk.name.resize(disk.name.size() - 3);
    // The name becomes a file name of ours: never empty, a folder or a
    // name another disk already has.
    if (disk.name.empty() || disk.name == "." || disk.name == ".." ||
        !names.insert(disk.name).second) {
      disk.name = "disk-" + std::to_string(result.size() + 1) + ".vmdk";
      names.insert(disk.name);
    }
    if (result.size() < capacities.size()) disk.capacity = capacities[result.size()];
    result.push_back(disk);
  }
  return result;
}

}  // namespace tessaly::appliance
