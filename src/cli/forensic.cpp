/*
 * Builds the forensic outputs of a conversion: the ddrescue-style map of read, unreadable and
 * untried bytes, the acquisition record as aligned text or as one-line JSON, and the check that
 * reads a finished target back. RecordText and RecordJson each walk one AcquisitionRecord. The
 * JSON form goes through CaseJson, RangesJson and Dumped, while the text form passes every value
 * through Escaped so that a name cannot break a line. VerifyTarget stands apart: it recomputes the
 * given digests from storage and returns a Verification rather than writing anything.
 */
#include "cli/forensic.h"
#include "cli/escape.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "digest/digest.h"
#include "platform/platform.h"

namespace tessaly::cli {
namespace {

// One data line of the map: position and size in hex of at least eight digits, then the status
// character. Even two 16-digit numbers make about 42 bytes, well within the buffer.
std::string MapLine(std::int64_t offset, std::int64_t size, char status) {
  char line[64];
  std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n",
                static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size), status);
  return line;
}

}  // namespace

// An indent of -1 gives a single line with no added whitespace. The replace handler is what keeps
// invalid UTF-8 from throwing during the dump.
std::string Dumped(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t BytesIn(const std::vector<commands::ByteRange>& ranges) {
  std::int64_t bytes = 0;
  for (const commands::ByteRange& range : ranges) bytes += range.size;
  return bytes;
}

nlohmann::json RangesJson(const std::vector<commands::ByteRange>& ranges) {
  nlohmann::json json = nlohmann::json::array();
  for (const commands::ByteRange& range : ranges) {
    json.push_back({{"offset", range.offset}, {"size", range.size}});
  }
  return json;
}

// Stays empty when gmtime cannot convert the time, so the caller gets an empty field.
std::string UtcTime(std::time_t when) {
  char text[32] = "";
  if (const std::tm* utc = std::gmtime(&when)) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", utc);
  }
  return text;
}

std::string RescueMap(std::int64_t media_size, std::int64_t reached,
                      const std::vector<commands::ByteRange>& unreadable,
                      const std::vector<std::string>& comments, bool finished) {
  // Example: media 1000, reached 600, one unreadable run at offset 100 of size 50 gives 0+100 '+',
  // 100+50 '-', 150+450 '+', then 600+400 '?'. Each gap is measured from the end of the run
  // before, so the runs must come in rising order without overlap.
  std::string map;
  for (const std::string& comment : comments) map += "# " + comment + "\n";
  // Where a copy that ended early stopped; a finished one says so.
  char status[80];
  // The status line holds the position reached, '+' or '?', and pass 1 in the last column.
  std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                static_cast<std::uint64_t>(reached), finished ? '+' : '?');
  map += "# current_pos  current_status  current_pass\n";
  map += status;
  map += "#      pos        size  status\n";
  std::int64_t at = 0;
  for (const commands::ByteRange& range : unreadable) {
    if (range.offset > at) map += MapLine(at, range.offset - at, '+');
    map += MapLine(range.offset, range.size, '-');
    at = range.offset + range.size;
  }
  if (reached > at) map += MapLine(at, reached - at, '+');
  // An unreadable run may end past `reached`. The untried tail then starts after that run, so the
  // two never overlap.
  at = std::max(at, reached);
  if (media_size > at) map += MapLine(at, media_size - at, '?');
  return map;
}

}  // namespace tessaly::cli

namespace tessaly::cli {

Verification VerifyTarget(const std::string& path, std::int64_t size,
                          const std::vector<commands::DigestValue>& digests,
                          const std::function<void(std::int64_t)>& progress) {
  Verification verification;
  // Every early return goes through this and returns the verification as built so far. So
  // read_back is empty when the failure comes before the read, and full when a digest mismatches.
  auto differs = [&verification](const std::string& why) {
    verification.differs = why;
    return verification;
  };
  // One fresh digest per requested value, at the same index as in `digests`. An unknown name stops
  // the check before any byte is read.
  std::vector<std::unique_ptr<digest::Digest>> again;
  for (const commands::DigestValue& digest : digests) {
    again.push_back(digest::Digest::Create(digest.name));
    if (!again.back()) return differs("the " + digest.name + " digest is not available");
  }
  // A file holds the disk and nothing else (one cut short fails the reading
  // back); a device may be larger.
  if (platform::KindOf(path) == platform::FileKind::kRegular) {
    const std::optional<std::uint64_t> have = platform::FileSizeOf(path);
    // A longer file could hold bytes that a read of `size` bytes never sees, so its digests might
    // still agree. That is why it is refused before reading.
    if (have && static_cast<std::int64_t>(*have) > size) {
      return differs(path + " holds " + std::to_string(*have) + " bytes, more than the disk's " +
                     std::to_string(size));
    }
  }
  std::int64_t read = 0;
  const std::optional<std::string> failure =
      platform::ReadBack(path, size, [&](const void* bytes, std::size_t count) {
        for (auto& digest : again) digest->Update(bytes, count);
        read += static_cast<std::int64_t>(count);
        if (progress) progress(read);
      });
  if (failure) return differs(path + " could not be read back: " + *failure);
  // All read-back values are finished before any comparison, so a mismatch still reports every
  // digest that was read back.
  for (std::size_t i = 0; i < digests.size(); ++i) {
    verification.read_back.push_back({digests[i].name, again[i]->FinishHex()});
  }
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const std::string& hex = verification.read_back[i].hex;
    if (hex != digests[i].hex) {
      return differs("the " + digests[i].name + " of " + path + " as read back (" + hex +
                     ") differs from the disk's (" + digests[i].hex + ")");
    }
  }
  return verification;
}

namespace {

// Example: runs 0+512 and 4096+1024 give "1536 bytes in 2 regions (offset+size): 0+512,
// 4096+1024". No runs gives "none".
std::string Ranges(const std::vector<commands::ByteRange>& ranges) {
  if (ranges.empty()) return "none";
  std::string list;
  for (const commands::ByteRange& range : ranges) {
    list += (list.empty() ? "" : ", ") + std::to_string(range.offset) + "+" +
            std::to_string(range.size);
  }
  return std::to_string(BytesIn(ranges)) + " bytes in " + std::to_string(ranges.size()) +
         " regions (offset+size): " + list;
}

}  // namespace

nlohmann::json CaseJson(const CaseInfo& info) {
  // An empty field becomes JSON null, so a consumer can tell "not given" apart from text.
  auto text = [](const std::string& value) {
    return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
  };
  return {{"case_number", text(info.case_number)},
          {"evidence_number", text(info.evidence_number)},
          {"examiner", text(info.examiner)},
          {"description", text(info.description)},
          {"notes", text(info.notes)}};
}

std::string RecordText(const AcquisitionRecord& r) {
  std::string text = "acquisition record\n";
  // Values line up after the padded key. "verification" (12 letters) gets 3 spaces after its
  // colon, and "evidence number" (15) gets one.
  auto line = [&text](const std::string& key, const std::string& value) {
    // A value is one line, whatever a name in it holds.
    text +=
        key + ":" + std::string(key.size() < 15 ? 15 - key.size() : 1, ' ') + Escaped(value) + "\n";
  };
  line("program", r.program);
  line("libvmdk", r.libvmdk.empty() ? "unknown" : r.libvmdk);
  line("system", r.operating_system);
  const CaseInfo& info = r.case_info;
  // Case fields left empty are dropped from the text, while the JSON shows them as null.
  for (const auto& [key, value] :
       {std::pair{"case number", &info.case_number},
        std::pair{"evidence number", &info.evidence_number}, std::pair{"examiner", &info.examiner},
        std::pair{"description", &info.description}, std::pair{"notes", &info.notes}}) {
    if (!value->empty()) line(key, *value);
  }
  line("command line", r.command_line);
  line("user", r.user);
  line("host", r.host);
  line("start (UTC)", r.start);
  line("end (UTC)", r.end);
  line("working folder", r.working_folder);
  line("image", r.image);
  if (!r.disk.empty()) line("disk", r.disk);
  if (!r.manifest.empty()) line("manifest", r.manifest);
  if (!r.certificate.empty()) line("certificate", r.certificate + ", its signature not checked");
  for (const AcquisitionRecord::File& file : r.files) {
    // A missing file gets no size or time, since there is nothing to stat.
    if (file.missing) {
      line("file", file.path + " (" + file.role + "), missing");
      continue;
    }
    line("file", file.path + " (" + file.role + "), " +
                     (file.size >= 0 ? std::to_string(file.size) + " bytes" : "size unknown") +
                     ", modified " + (file.modified.empty() ? "unknown" : file.modified));
  }
  line("media size",
       r.media_size >= 0 ? std::to_string(r.media_size) + " bytes" : std::string("unknown"));
  if (r.sector_size > 0) {
    line("sector size", std::to_string(r.sector_size) + " bytes");
    // Counts whole sectors only: 1000 bytes with 512-byte sectors gives 1, the remainder dropped.
    if (r.media_size >= 0) line("sectors", std::to_string(r.media_size / r.sector_size));
  }
  line("target", r.target + " (" + r.target_kind + ")");
  line("bytes written", std::to_string(r.bytes_written));
  for (const commands::DigestValue& digest : r.digests) line(digest.name, digest.hex);
  for (const commands::DigestValue& digest : r.read_back) {
    line(digest.name + " read back", digest.hex);
  }
  line("verification", r.verification);
  line("unreadable", Ranges(r.unreadable));
  line("outcome", r.outcome + (r.message.empty() ? "" : ": " + r.message));
  // The closing empty line keeps records apart when several are appended to one log.
  return text + "\n";
}

std::string RecordJson(const AcquisitionRecord& r) {
  nlohmann::json files = nlohmann::json::array();
  for (const AcquisitionRecord::File& file : r.files) {
    files.push_back({{"role", file.role},
                     {"path", file.path},
                     {"size", file.size >= 0 ? nlohmann::json(file.size) : nullptr},
                     {"modified", file.modified},
                     {"missing", file.missing}});
  }
  // Digests become an object keyed by name, so two values under one name would keep only the last.
  nlohmann::json digests = nlohmann::json::object();
  for (const commands::DigestValue& digest : r.digests) digests[digest.name] = digest.hex;
  nlohmann::json read_back = nlohmann::json::object();
  for (const commands::DigestValue& digest : r.read_back) read_back[digest.name] = digest.hex;
  // A negative media size or a non-positive sector size becomes null, matching the text form's
  // "unknown"; sectors needs both sizes known.
  nlohmann::json record = {
      {"program", r.program},
      {"libvmdk", r.libvmdk},
      {"system", r.operating_system},
      {"working_folder", r.working_folder},
      {"case", CaseJson(r.case_info)},
      {"command_line", r.command_line},
      {"user", r.user},
      {"host", r.host},
      {"start", r.start},
      {"end", r.end},
      {"image", r.image},
      {"files", files},
      {"media_size", r.media_size >= 0 ? nlohmann::json(r.media_size) : nullptr},
      {"sector_size", r.sector_size > 0 ? nlohmann::json(r.sector_size) : nullptr},
      {"sectors", r.sector_size > 0 && r.media_size >= 0
                      ? nlohmann::json(r.media_size / r.sector_size)
                      : nullptr},
      {"target", r.target},
      {"target_kind", r.target_kind},
      {"bytes_written", r.bytes_written},
      {"digests", digests},
      {"verification", r.verification},
      {"read_back_digests", read_back},
      {"unreadable", RangesJson(r.unreadable)},
      {"outcome", r.outcome},
      {"message", r.message},
  };
  // The appliance fields are added only when set, so records of plain images carry no such keys.
  if (!r.disk.empty()) record["disk"] = r.disk;
  if (!r.manifest.empty()) record["manifest"] = r.manifest;
  if (!r.certificate.empty()) record["certificate"] = r.certificate;
  return Dumped(record);
}

}  // namespace tessaly::cli
