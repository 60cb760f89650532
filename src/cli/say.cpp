/*
 * Formats what the command line says: sha256sum-style digest lines, the --json records, info's
 * listing for people, failure lines and the manifest summary. JsonRecord is the common record
 * shape; FailureJson chooses InfoJson's shape for info and JsonRecord over a failed result
 * otherwise, so a failed command's record has the keys a successful one has. SayFailure writes the
 * failure to stderr and, with --json, that record to stdout.
 */
#include "cli/say.h"
#include "cli/escape.h"

#include <cstdio>

#include "cli/forensic.h"
#include "commands/texts.h"
#include "platform/platform.h"

namespace tessaly::cli {

// A digest line as sha256sum prints it: "HEX  NAME", where a name holding a
// backslash, CR or LF has them escaped and the line starts with a backslash.
std::string DigestLine(const std::string& hex, const std::string& name) {
  std::string escaped;
  // Each escape turns one character into two, so the escaped name is longer exactly when something
  // was escaped; the size comparison below relies on that.
  for (char c : name) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  // A name "a\nb" (with a real newline) gives the line "\HEX  a\nb": one leading backslash, then
  // the two characters backslash and n.
  return (escaped.size() != name.size() ? "\\" : "") + hex + "  " + escaped;
}

commands::Result FailedResult() {
  commands::Result result;
  result.outcome = commands::Outcome::kFailed;
  return result;
}

// kFailed falls out of the switch to "failed", as does any value the switch does not list.
const char* OutcomeName(commands::Outcome outcome) {
  switch (outcome) {
    case commands::Outcome::kDone:
      return "done";
    case commands::Outcome::kCancelled:
      return "cancelled";
    case commands::Outcome::kInterrupted:
      return "interrupted";
    case commands::Outcome::kFailed:
      break;
  }
  return "failed";
}

// The record --json prints on stdout at the end: docs/json.md lists its keys.
nlohmann::json JsonRecord(Command command, const std::string& image, const commands::Result& result,
                          const std::string& message) {
  nlohmann::json record = {{"command", CommandName(command)},
                           {"image", image},
                           {"outcome", OutcomeName(result.outcome)},
                           {"message", message}};
  // A negative media size means it is unknown and becomes null.
  record["media_size"] =
      result.media_size >= 0 ? nlohmann::json(result.media_size) : nlohmann::json(nullptr);
  // target and bytes_written are only for convert; seconds and digests for convert and hash.
  if (command == Command::kConvert) {
    record["target"] = result.target;
    record["bytes_written"] = result.bytes_written;
  }
  if (command == Command::kConvert || command == Command::kHash) {
    // An elapsed_ms of 1500 gives 1.5 seconds.
    record["seconds"] = result.elapsed_ms / 1000.0;
    nlohmann::json digests = nlohmann::json::object();
    // Digests are keyed by name: two with the same name leave only the last.
    for (const commands::DigestValue& digest : result.digests) digests[digest.name] = digest.hex;
    record["digests"] = digests;
  }
  return record;
}

// info's record, whose keys docs/json.md lists.
nlohmann::json InfoJson(const std::string& image, const commands::ImageInfo& info) {
  // A missing content ID becomes null rather than 0.
  auto id = [](const std::optional<std::uint32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  // Empty descriptor facts become null, so a record never holds an empty string for them.
  auto text = [](const std::string& value) {
    return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
  };
  nlohmann::json chain = nlohmann::json::array();
  for (const commands::LayerReport& layer : info.chain) {
    nlohmann::json extents = nlohmann::json::array();
    for (const commands::ExtentReport& extent : layer.extents) {
      extents.push_back(
          {{"type", extent.type},
           {"file", extent.file},
           {"path", extent.path},
           {"offset", extent.offset >= 0 ? nlohmann::json(extent.offset) : nullptr},
           {"size", extent.size >= 0 ? nlohmann::json(extent.size) : nullptr},
           {"kind", extent.kind},
           {"allocated_bytes",
            extent.allocated_bytes >= 0 ? nlohmann::json(extent.allocated_bytes) : nullptr},
           {"zeroed_bytes",
            extent.zeroed_bytes >= 0 ? nlohmann::json(extent.zeroed_bytes) : nullptr}});
    }
    chain.push_back({{"path", layer.path},
                     {"create_type", layer.create_type},
                     {"content_id", id(layer.content_id)},
                     {"parent_content_id", id(layer.parent_content_id)},
                     {"parent_hint", layer.parent_hint},
                     {"media_size", layer.media_size > 0 ? nlohmann::json(layer.media_size)
                                                         : nlohmann::json(nullptr)},
                     {"extents", extents},
                     {"adapter_type", text(layer.adapter_type)},
                     {"uuid", text(layer.uuid)},
                     {"geometry", text(layer.geometry)},
                     {"hardware_version", text(layer.hardware_version)},
                     {"tools_version", text(layer.tools_version)},
                     {"logical_sector_size", layer.logical_sector_size},
                     {"compression", text(layer.compression)},
                     {"disk_usage", layer.disk_usage >= 0 ? nlohmann::json(layer.disk_usage)
                                                          : nlohmann::json(nullptr)}});
  }
  return {{"command", "info"},
          {"image", image},
          {"media_size", info.media_size > 0 ? nlohmann::json(info.media_size) : nullptr},
          {"convertible", info.convertible},
          {"reason", info.reason},
          {"chain", chain}};
}

// info for people: one line a fact, a layer, an extent.
void PrintInfo(std::ostream& out, const std::string& image, const commands::ImageInfo& info) {
  auto hex = [](const std::optional<std::uint32_t>& value) {
    char text[16];
    // value_or(0) only keeps snprintf fed; an absent ID prints "none", and 0x1a prints "0000001a".
    std::snprintf(text, sizeof text, "%08x", value.value_or(0));
    return value ? std::string(text) : std::string("none");
  };
  out << "image:         " << Escaped(image) << '\n';
  out << "media size:    "
      << (info.media_size > 0 ? std::to_string(info.media_size) + " bytes" : "unknown") << '\n';
  out << "convertible:   " << (info.convertible ? "yes" : "no: " + Escaped(info.reason)) << '\n';
  if (!info.chain.empty()) {
    // The sector size comes from the first layer; a media size of 10737418240 bytes with 512-byte
    // sectors reads "20971520 sectors".
    const std::int64_t sector = info.chain[0].logical_sector_size;
    out << "sector size:   " << sector << " bytes";
    if (info.media_size > 0) out << ", " << info.media_size / sector << " sectors";
    out << '\n';
  }
  // A fact of the disk database, where the layer's descriptor gives it.
  auto fact = [&out](const char* name, const std::string& value) {
    // An empty value prints no line, which is why geometry and hardware pass "" rather than a
    // decorated empty string.
    if (!value.empty()) out << name << Escaped(value) << '\n';
  };
  int number = 0;
  for (const commands::LayerReport& layer : info.chain) {
    out << "layer " << ++number << ":       " << Escaped(layer.path) << '\n';
    out << "  create type: " << (layer.create_type.empty() ? "unknown" : layer.create_type) << '\n';
    out << "  CID:         " << hex(layer.content_id) << ", parent CID "
        << hex(layer.parent_content_id) << '\n';
    if (!layer.parent_hint.empty()) out << "  parent:      " << Escaped(layer.parent_hint) << '\n';
    fact("  adapter:     ", layer.adapter_type);
    fact("  UUID:        ", layer.uuid);
    fact("  geometry:    ", layer.geometry.empty() ? "" : layer.geometry + " (C/H/S)");
    fact("  hardware:    ", layer.hardware_version.empty()
                                ? ""
                                : "virtual hardware version " + layer.hardware_version);
    fact("  tools:       ", layer.tools_version);
    fact("  compression: ", layer.compression);
    if (layer.disk_usage >= 0) {
      out << "  disk usage:  " << layer.disk_usage << " bytes in its files\n";
    }
    for (const commands::ExtentReport& extent : layer.extents) {
      out << "  extent:      " << extent.type;
      if (extent.size >= 0) out << ", " << extent.size << " bytes";
      if (extent.offset >= 0) out << " from byte " << extent.offset;
      if (extent.allocated_bytes >= 0) {
        // zeroed_bytes is printed alongside allocated_bytes without a check of its own.
        out << " (" << extent.allocated_bytes << " in grains of data, " << extent.zeroed_bytes
            << " marked as zeros)";
      }
      if (!extent.file.empty()) {
        out << ", " << Escaped(extent.file) << " (" << extent.kind;
        // A sparse image holds its own data, whatever name its descriptor gives.
        if (platform::FileNameOf(extent.path) != platform::FileNameOf(extent.file)) {
          out << ", read from " << Escaped(extent.path);
        }
        out << ")";
      }
      out << '\n';
    }
  }
}

// The record of a command that ended in an error, in its command's shape.
nlohmann::json FailureJson(Command command, const std::string& image, const std::string& line) {
  // info's failure record is InfoJson over an ImageInfo holding only the failure as its reason,
  // with an empty chain.
  if (command == Command::kInfo) {
    commands::ImageInfo info;
    info.reason = line;
    return InfoJson(image, info);
  }
  return JsonRecord(command, image, FailedResult(), line);
}

// Says a failure that stopped the command on `image` (an appliance's
// `disk`): its first line, libvmdk's `details` with --verbose, and for a
// conversion that nothing was written; with --json, the command's record.
void SayFailure(const Job& job, const std::string& image, const std::string& disk,
                const std::string& line, const std::string& details, std::ostream& out,
                std::ostream& err) {
  err << kLead << Escaped(line);
  // libvmdk's details appear only with --verbose, each line escaped.
  if (job.verbose && !details.empty()) err << '\n' << EscapedLines(details);
  err << '\n';
  // Every convert failure said here also says nothing was written.
  if (job.command == Command::kConvert) err << "nothing was written\n";
  if (job.json) {
    nlohmann::json record = FailureJson(job.command, image, line);
    if (!disk.empty()) record["disk"] = disk;
    out << Dumped(record) << '\n';
  }
}

// The error's text and its reason are joined into one line by texts::FailureLine.
std::string LineOf(const Error& e) { return commands::texts::FailureLine(e.what(), e.reason()); }

std::string ManifestSaid(const ApplianceChecks& checks) {
  // Three cases: no manifest, a manifest that does not list the disk (an empty algorithm), or a
  // checked digest.
  if (checks.manifest.empty()) return "none in the appliance";
  if (checks.algorithm.empty()) {
    return checks.manifest + " does not list " + checks.member + ": not checked";
  }
  return "checked: the " + checks.algorithm + " of " + checks.member + " is the one " +
         checks.manifest + " lists";
}

}  // namespace tessaly::cli
