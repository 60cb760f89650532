// The OVF descriptor read with expat: its file references and disks (a few
// elements and their attributes, whatever namespace prefix the producer
// chose). A descriptor that declares entities is refused: an OVF has no
// use for them, and they are how XML is made to grow without bound.
#include <expat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "appliance/appliance.h"
#include "error/error.h"

namespace tessaly::appliance {
namespace {

using Attributes = std::map<std::string, std::string>;

// The text is handed to expat in pieces of this size, `stopped` asked
// between them.
constexpr std::size_t kPiece = 64 * 1024;

// The name after a namespace prefix.
std::string LocalName(const std::string& name) {
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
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

// What the parse keeps: the File and Disk elements, with the attributes
// that are read.
struct Found {
  std::vector<Attributes> files;
  std::vector<Attributes> disks;
  bool declares_entities = false;
};

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

struct Context {
  XML_Parser parser;
  Found found;
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* context = static_cast<Context*>(data);
  const std::string local = LocalName(name);
  static const std::set<std::string> kFileKeys = {"href", "id", "compression", "chunkSize"};
  static const std::set<std::string> kDiskKeys = {"fileRef", "capacity", "capacityAllocationUnits"};
  const std::set<std::string>* keys = local == "File"   ? &kFileKeys
                                      : local == "Disk" ? &kDiskKeys
                                                        : nullptr;
  if (keys == nullptr) return;
  Attributes kept;
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    std::string key = LocalName(attributes[i]);
    if (keys->count(key) != 0) kept[std::move(key)] = attributes[i + 1];
  }
  (local == "File" ? context->found.files : context->found.disks).push_back(std::move(kept));
}

void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* context = static_cast<Context*>(data);
  context->found.declares_entities = true;
  XML_StopParser(context->parser, XML_FALSE);
}

// The File and Disk elements of `ovf`; none where `stopped` says to stop.
std::optional<Found> Parse(const std::string& ovf, const std::string& appliance,
                           const std::function<bool()>& stopped) {
  Parser parser(XML_ParserCreate(nullptr));
  if (!parser) throw Error("expat could not start");
  Context context{parser.get(), {}};
  XML_SetUserData(parser.get(), &context);
  XML_SetStartElementHandler(parser.get(), OnStart);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  for (std::size_t at = 0;; at += kPiece) {
    if (stopped && stopped()) return std::nullopt;
    const std::size_t size = at < ovf.size() ? std::min(kPiece, ovf.size() - at) : 0;
    const bool last = at + size >= ovf.size();
    const XML_Status status = XML_Parse(parser.get(), ovf.data() + at, static_cast<int>(size),
                                        last ? XML_TRUE : XML_FALSE);
    if (context.found.declares_entities) {
      throw Error(
          ErrorKind::kImageMalformed,
          "the OVF descriptor of " + appliance + " declares XML entities, which are not read",
          appliance);
    }
    if (status != XML_STATUS_OK) {
      throw Error(ErrorKind::kImageMalformed,
                  "the OVF descriptor of " + appliance + " is not well-formed XML", appliance,
                  std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                      std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    if (last) break;
  }
  return std::move(context.found);
}

}  // namespace

std::optional<std::vector<Disk>> DisksOfOvf(const std::string& ovf, const std::string& appliance,
                                            const std::function<bool()>& stopped) {
  const std::optional<Found> found = Parse(ovf, appliance, stopped);
  if (!found) return std::nullopt;
  std::map<std::string, const Attributes*> files;  // by id
  for (const Attributes& file : found->files) files.emplace(Value(file, "id"), &file);
  // The files the disk section names, in its order; without one, every
  // file that is a VMDK image.
  std::vector<const Attributes*> referenced;
  std::vector<std::int64_t> capacities;
  for (const Attributes& disk : found->disks) {
    auto it = files.find(Value(disk, "fileRef"));
    if (!Value(disk, "fileRef").empty() && it != files.end()) {
      referenced.push_back(it->second);
      capacities.push_back(CapacityOf(disk));
    }
  }
  if (found->disks.empty()) {
    for (const Attributes& file : found->files) {
      const std::string href = Value(file, "href");
      if (EndsWith(href, ".vmdk") || EndsWith(href, ".vmdk.gz")) referenced.push_back(&file);
    }
  }
  std::vector<Disk> result;
  std::set<std::string> names;
  for (std::size_t i = 0; i < referenced.size(); ++i) {
    const Attributes& file = *referenced[i];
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
    if (i < capacities.size()) disk.capacity = capacities[i];
    result.push_back(disk);
  }
  return result;
}

}  // namespace tessaly::appliance
