#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "appliance/appliance.h"
#include "cli/forensic.h"
#include "commands/commands.h"
#include "commands/image.h"
#include "commands/inspect.h"
#include "commands/texts.h"
#include "engine/digest.h"
#include "engine/pipelined_copy.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

// What a shell reports for a program ended by SIGINT.
constexpr int kInterruptedExit = 130;
// A salvaged conversion: complete, with regions that could not be read.
constexpr int kSalvagedExit = 3;

// Lines of a command's text with LF in place of CR LF.
std::string WithLineFeeds(const std::string& text) {
  std::string lines;
  for (char c : text) {
    if (c != '\r') lines += c;
  }
  return lines;
}

// The command line's host: results go to stdout, everything said to the
// user goes to stderr.
class CliHost : public commands::Host {
 public:
  CliHost(std::ostream& out, std::ostream& err, bool verbose)
      : out_(out), err_(err), verbose_(verbose) {}

  void ShowMessage(const commands::Message& message) override {
    EndProgressLine();
    std::string line = WithLineFeeds(message.text);
    if (!message.reason.empty()) line += ": " + message.reason;
    err_ << line << '\n';
    if (verbose_ && !message.details.empty()) err_ << WithLineFeeds(message.details) << '\n';
    if (!said_something_) first_message_ = line;
    said_something_ = true;
  }
  bool HasClipboard() const override { return false; }
  void SetClipboardText(const std::string&) override {}
  void WriteResult(const std::string& text) override {
    if (!quiet_results_) out_ << WithLineFeeds(text) << '\n';
  }
  // With --json, stdout holds the JSON record alone.
  void QuietResults() { quiet_results_ = true; }
  const std::string& first_message() const { return first_message_; }
  void SetProgressRange(int, int) override {}
  void SetProgressPosition(int) override {}
  // The window's status text ("done in Nms"); the command line ends with a
  // line of its own that says what happened to the target.
  void SetStatusText(const std::string&) override {}
  void DebugOutput(const std::string& text) override {
    if (verbose_) err_ << text << '\n';
  }

  // Draws "NN%  DONE of TOTAL  RATE  Ns left" over the previous line, a few
  // times a second.
  void ShowProgress(std::int64_t done, std::int64_t total) {
    const std::uint32_t now = platform::TickCount();
    if (!progress_started_) {
      progress_started_ = true;
      progress_start_ = now;
      last_draw_ = now;
    }
    if (done < total && now - last_draw_ < 200) return;
    last_draw_ = now;
    const double seconds = (now - progress_start_) / 1000.0;
    const double rate = seconds > 0 ? done / seconds : 0.0;
    std::string left = "";
    if (rate > 0 && done < total) {
      left = "  " + std::to_string(static_cast<long long>((total - done) / rate + 0.5)) + " s left";
    }
    std::string line = "\r" + std::to_string(Percent(done, total)) + "%  " + Amount(done) + " of " +
                       Amount(total) + "  " + Amount(rate) + "/s" + left + "   ";
    err_ << line << std::flush;
    progress_line_open_ = true;
  }

  // The last line of a conversion: what the target holds now.
  void SayWhatHappened(const commands::Result& result) {
    EndProgressLine();
    const std::string target =
        result.target == "-" ? std::string("the standard output") : result.target;
    if (result.outcome == commands::Outcome::kDone) {
      const double seconds = result.elapsed_ms / 1000.0;
      char time[32];
      std::snprintf(time, sizeof time, "%.2f", seconds);
      err_ << "wrote " << result.bytes_written << " bytes to " << target << " in " << time << " s, "
           << Amount(seconds > 0 ? result.bytes_written / seconds : 0.0) << "/s\n";
    } else if (result.target_in_place && result.bytes_written > 0) {
      err_ << target << " holds only the first " << result.bytes_written << " bytes of the disk\n";
    } else if (result.target_existed) {
      err_ << "the old " << target << " was kept\n";
    } else if (!result.target.empty()) {
      err_ << target << " was not written\n";
    }
  }

  bool said_something() const { return said_something_; }

 private:
  static int Percent(std::int64_t done, std::int64_t total) {
    return total > 0 ? static_cast<int>(static_cast<double>(done) * 100.0 / total) : 100;
  }
  // "512.0 MiB", "2.3 GiB": bytes in binary units, for people.
  static std::string Amount(double bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 6) {
      bytes /= 1024;
      ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
  }
  void EndProgressLine() {
    if (progress_line_open_) err_ << '\n';
    progress_line_open_ = false;
  }

  std::ostream& out_;
  std::ostream& err_;
  bool verbose_;
  bool quiet_results_ = false;
  bool said_something_ = false;
  std::string first_message_;
  bool progress_started_ = false;
  bool progress_line_open_ = false;
  std::uint32_t progress_start_ = 0;
  std::uint32_t last_draw_ = 0;
};

// What an error says first: the fixed text, then the cause, which names
// the file.
std::string FirstLine(const Error& e) {
  return e.reason().empty() ? std::string(e.what()) : e.what() + (": " + e.reason());
}

// A digest line as sha256sum prints it: "HEX  NAME", where a name holding a
// backslash, CR or LF has them escaped and the line starts with a backslash.
std::string DigestLine(const std::string& hex, const std::string& name) {
  std::string escaped;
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
  return (escaped.size() != name.size() ? "\\" : "") + hex + "  " + escaped;
}

commands::Result FailedResult() {
  commands::Result result;
  result.outcome = commands::Outcome::kFailed;
  return result;
}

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
nlohmann::json JsonRecord(const std::string& command, const std::string& image,
                          const commands::Result& result, const std::string& message) {
  nlohmann::json record = {{"command", command},
                           {"image", image},
                           {"outcome", OutcomeName(result.outcome)},
                           {"message", message}};
  record["media_size"] =
      result.media_size >= 0 ? nlohmann::json(result.media_size) : nlohmann::json(nullptr);
  if (command == "convert") {
    record["target"] = result.target;
    record["bytes_written"] = result.bytes_written;
    record["seconds"] = result.elapsed_ms / 1000.0;
    nlohmann::json digests = nlohmann::json::object();
    for (const commands::DigestValue& digest : result.digests) digests[digest.name] = digest.hex;
    record["digests"] = digests;
  }
  return record;
}

// info's record, whose keys docs/json.md lists.
nlohmann::json InfoJson(const std::string& image, const commands::ImageInfo& info) {
  auto id = [](const std::optional<std::uint32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  nlohmann::json chain = nlohmann::json::array();
  for (const commands::LayerReport& layer : info.chain) {
    nlohmann::json extents = nlohmann::json::array();
    for (const commands::ExtentReport& extent : layer.extents) {
      extents.push_back({{"type", extent.type},
                         {"file", extent.file},
                         {"path", extent.path},
                         {"offset", extent.offset >= 0 ? nlohmann::json(extent.offset) : nullptr},
                         {"size", extent.size >= 0 ? nlohmann::json(extent.size) : nullptr},
                         {"kind", extent.kind}});
    }
    chain.push_back({{"path", layer.path},
                     {"create_type", layer.create_type},
                     {"content_id", id(layer.content_id)},
                     {"parent_content_id", id(layer.parent_content_id)},
                     {"parent_hint", layer.parent_hint},
                     {"media_size", layer.media_size > 0 ? nlohmann::json(layer.media_size)
                                                         : nlohmann::json(nullptr)},
                     {"extents", extents}});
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
    std::snprintf(text, sizeof text, "%08x", value.value_or(0));
    return value ? std::string(text) : std::string("none");
  };
  out << "image:         " << image << '\n';
  out << "media size:    "
      << (info.media_size > 0 ? std::to_string(info.media_size) + " bytes" : "unknown") << '\n';
  out << "convertible:   " << (info.convertible ? "yes" : "no: " + info.reason) << '\n';
  int number = 0;
  for (const commands::LayerReport& layer : info.chain) {
    out << "layer " << ++number << ":       " << layer.path << '\n';
    out << "  create type: " << (layer.create_type.empty() ? "unknown" : layer.create_type) << '\n';
    out << "  CID:         " << hex(layer.content_id) << ", parent CID "
        << hex(layer.parent_content_id) << '\n';
    if (!layer.parent_hint.empty()) out << "  parent:      " << layer.parent_hint << '\n';
    for (const commands::ExtentReport& extent : layer.extents) {
      out << "  extent:      " << extent.type;
      if (extent.size >= 0) out << ", " << extent.size << " bytes";
      if (extent.offset >= 0) out << " from byte " << extent.offset;
      if (!extent.file.empty()) {
        out << ", " << extent.file << " (" << extent.kind;
        // A sparse image holds its own data, whatever name its descriptor gives.
        if (platform::FileNameOf(extent.path) != platform::FileNameOf(extent.file)) {
          out << ", read from " << extent.path;
        }
        out << ")";
      }
      out << '\n';
    }
  }
}

// The record of a command that ended in an error, in its command's shape.
nlohmann::json FailureJson(const std::string& command, const std::string& image,
                           const std::string& line) {
  if (command == "info") {
    commands::ImageInfo info;
    info.reason = line;
    return InfoJson(image, info);
  }
  return JsonRecord(command, image, FailedResult(), line);
}

// What the command line asked for, once parsed.
struct Job {
  std::string command;  // "size", "info" or "convert"
  bool verbose = false;
  bool json = false;
  bool outside_folder = false;
  std::string target;  // -o as given
  std::string engine_name;
  engine::PipelineSettings settings;
  bool err_is_terminal = false;
  const char* library_folder = nullptr;
  // The forensic record: the whole command line, whether to read the target
  // back, and the open map and log files (null where not asked).
  std::string command_line;
  bool verify = false;
  std::string map_path;
  std::string log_path;
  std::ofstream* map = nullptr;
  std::ofstream* log = nullptr;
};

// The image a command runs on: the file libvmdk opens, and how the user
// knows it (an appliance's disk is copied out first).
struct Subject {
  commands::ImageChoice chosen;
  std::string shown;   // the image as the user named it
  std::string disk;    // an appliance's disk: its name; else empty
  std::string target;  // where a conversion writes: as for -o
};

// `word` as a POSIX shell reads it back: bare where that is safe, in single
// quotes, or, where it holds control characters (a newline in a file name),
// in $'...' with escapes, so that the record stays one line.
std::string ShellQuoted(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=,:@+%") == std::string::npos;
  if (plain) return word;
  const bool control = std::any_of(word.begin(), word.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  std::string quoted = control ? "$'" : "'";
  for (char c : word) {
    if (!control) {
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    } else if (c == '\'' || c == '\\') {
      quoted += std::string("\\") + c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// What kind of target a conversion wrote, for the record.
std::string TargetKindOf(const std::string& target) {
  if (target == "-") return "standard output";
  switch (platform::KindOf(target)) {
    case platform::FileKind::kBlockDevice:
      return "block device";
    case platform::FileKind::kCharDevice:
      return "character device";
    case platform::FileKind::kFifo:
      return "FIFO";
    default:
      return "file";
  }
}

// A file as the record lists it: its size and modification time.
AcquisitionRecord::File FileRecord(const std::string& role, const std::string& path) {
  AcquisitionRecord::File file{role, path, -1, {}};
  if (std::optional<std::uint64_t> size = platform::FileSizeOf(path)) {
    file.size = static_cast<std::int64_t>(*size);
  }
  if (std::optional<std::int64_t> when = platform::ModifiedTime(path)) {
    file.modified = UtcTime(static_cast<std::time_t>(*when));
  }
  return file;
}

// Every file the disk was read from, as the opening found them; where it
// did not finish, the image alone.
std::vector<AcquisitionRecord::File> FilesOf(const Subject& subject,
                                             const commands::Result& result) {
  std::vector<AcquisitionRecord::File> files;
  for (const commands::ImageFile& file : result.opened.files) {
    files.push_back({commands::RoleName(file.role), file.path, file.size,
                     file.modified ? UtcTime(static_cast<std::time_t>(*file.modified)) : ""});
  }
  if (files.empty()) files.push_back(FileRecord("image", subject.chosen.path));
  return files;
}

// Says a failure that stopped the command on `image` (an appliance's
// `disk`): its first line, libvmdk's `details` with --verbose, and for a
// conversion that nothing was written; with --json, the command's record.
void SayFailure(const Job& job, const std::string& image, const std::string& disk,
                const std::string& line, const std::string& details, std::ostream& out,
                std::ostream& err) {
  err << line;
  if (job.verbose && !details.empty()) err << '\n' << details;
  err << '\n';
  if (job.command == "convert") err << "nothing was written\n";
  if (job.json) {
    nlohmann::json record = FailureJson(job.command, image, line);
    if (!disk.empty()) record["disk"] = disk;
    out << Dumped(record) << '\n';
  }
}

// Writes a conversion's map and acquisition record, where they were asked
// for, however it ended; `message` is the first line said of a failure.
void KeepRecord(const Job& job, const Subject& subject, const commands::Result& result,
                std::time_t start, const std::string& verification, const std::string& message,
                std::ostream& err) {
  const std::string outcome = message.empty() || result.outcome == commands::Outcome::kDone
                                  ? OutcomeName(result.outcome)
                                  : "failed";
  if (job.map != nullptr) {
    job.map->close();
    job.map->open(platform::NativePath(job.map_path), std::ios::binary | std::ios::trunc);
    const std::int64_t size = result.media_size > 0 ? result.media_size : 0;
    // A file that did not take the target's name was removed: nothing of
    // the disk is kept.
    const bool kept = result.outcome == commands::Outcome::kDone || result.target_in_place;
    *job.map << RescueMap(
        size, kept ? result.bytes_written : 0,
        kept ? result.unreadable : std::vector<commands::ByteRange>{},
        {"Mapfile. Created by tessaly-cli " + std::string(kVersion),
         "Command line: " + job.command_line, "Start time:   " + UtcTime(start) + " UTC",
         "Current time: " + UtcTime(std::time(nullptr)) + " UTC",
         outcome == "done" ? "Finished" : "Ended: " + outcome});
    job.map->flush();
    if (!*job.map) err << "the map " << job.map_path << " could not be written\n";
  }
  if (job.log == nullptr) return;
  AcquisitionRecord r;
  r.program = std::string("tessaly-cli ") + kVersion;
  r.libvmdk = result.opened.library_version;
  if (r.libvmdk.empty()) {
    try {
      r.libvmdk = commands::MakeBinding(job.library_folder)->Version();
    } catch (const Error&) {
      // No library: the record says "unknown".
    }
  }
  r.command_line = job.command_line;
  r.user = platform::UserName();
  r.host = platform::HostName();
  r.start = UtcTime(start);
  r.end = UtcTime(std::time(nullptr));
  r.image = subject.shown;
  r.disk = subject.disk;
  // An appliance's disk was read from a copy that is gone: the record names
  // the appliance.
  r.files = subject.disk.empty()
                ? FilesOf(subject, result)
                : std::vector<AcquisitionRecord::File>{FileRecord("appliance", subject.shown)};
  r.media_size = result.media_size;
  r.target = result.target.empty() ? subject.target : result.target;
  r.target_kind = TargetKindOf(r.target);
  r.bytes_written = result.bytes_written;
  r.digests = result.digests;
  r.verification = verification;
  r.unreadable = result.unreadable;
  r.outcome = outcome;
  r.message = message;
  *job.log << (job.json ? RecordJson(r) + "\n" : RecordText(r));
  job.log->flush();
  if (!*job.log) err << "the log " << job.log_path << " could not be written\n";
}

// Runs the job's command on one image and says how it ended; the exit
// status.
int RunImage(const Job& job, const Subject& subject, CliHost& host, std::ostream& out,
             std::ostream& err, commands::StopToken& stop) {
  commands::LibSlot current_lib;
  commands::Session session{host, current_lib, job.library_folder};
  const commands::ImageChoice& chosen = subject.chosen;
  auto record = [&](nlohmann::json json) {
    if (!subject.disk.empty()) json["disk"] = subject.disk;
    out << Dumped(json) << '\n';
  };
  const std::time_t start = std::time(nullptr);
  commands::Result result;
  std::string verification = "not asked";
  // A conversion's map and record, however it ended.
  auto keep_record = [&](const std::string& message) {
    KeepRecord(job, subject, result, start, verification, message, err);
  };
  try {
    if (job.command == "size") {
      result = commands::RunSizeReport(session, chosen);
    } else if (job.command == "info") {
      const commands::ImageInfo described = commands::InspectImage(
          chosen, commands::ImageRules{job.library_folder, job.outside_folder});
      if (job.json) {
        record(InfoJson(subject.shown, described));
      } else {
        PrintInfo(out, subject.shown, described);
      }
      if (described.convertible) return 0;
      err << described.reason << '\n';
      return 1;
    } else {
      host.DebugOutput(commands::texts::kStart);
      commands::ConvertOptions options;
      options.to_standard_output = subject.target == "-";
      options.target =
          options.to_standard_output ? std::string() : platform::NativePath(subject.target);
      options.outside_folder = job.outside_folder;
      options.stop = &stop;
      options.holes = job.settings.sparse;
      engine::PipelinedCopy pipelined(job.settings);
      if (job.engine_name == "pipelined") options.engine = &pipelined;
      if (job.err_is_terminal) {
        options.byte_progress = [&](std::int64_t done, std::int64_t total) {
          host.ShowProgress(done, total);
        };
      }
      result = commands::RunConversion(session, chosen, options);
      if (result.outcome == commands::Outcome::kDone && !job.json) {
        // With the disk on the standard output, the digest goes beside the
        // messages.
        std::ostream& digests = options.to_standard_output ? err : out;
        for (const commands::DigestValue& digest : result.digests) {
          digests << DigestLine(digest.hex, result.target) << '\n';
        }
      }
      host.SayWhatHappened(result);
    }
    const bool done = result.outcome == commands::Outcome::kDone;
    int status = done                                                ? 0
                 : result.outcome == commands::Outcome::kInterrupted ? kInterruptedExit
                                                                     : 1;
    if (done && !result.unreadable.empty()) {
      err << BytesIn(result.unreadable) << " bytes in " << result.unreadable.size()
          << " regions could not be read\n";
      status = kSalvagedExit;
    }
    if (done && job.verify) {
      const std::optional<std::string> differs =
          VerifyTarget(result.target, result.media_size, result.digests);
      verification = differs ? *differs : "verified";
      err << (differs ? "verification failed: " + *differs : std::string("verified")) << '\n';
      if (differs) status = 1;
    }
    std::string message = host.first_message();
    if (message.empty()) message = result.note;
    if (job.json) {
      nlohmann::json json = JsonRecord(job.command, subject.shown, result, message);
      if (job.command == "convert") {
        json["unreadable"] = RangesJson(result.unreadable);
        json["verification"] = verification;
      }
      record(json);
    }
    if (job.command == "convert")
      keep_record(status == 1 && message.empty() ? verification : message);
    if (status == 1 && !host.said_something() && !result.note.empty()) err << result.note << '\n';
    return status;
  } catch (const Error& e) {
    SayFailure(job, subject.shown, subject.disk, FirstLine(e), e.details(), out, err);
    result.outcome = commands::Outcome::kFailed;
    if (job.command == "convert") keep_record(FirstLine(e));
  } catch (const std::exception& e) {
    SayFailure(job, subject.shown, subject.disk, e.what(), {}, out, err);
    result.outcome = commands::Outcome::kFailed;
    if (job.command == "convert") keep_record(e.what());
  }
  return 1;
}

// The worse of two exit statuses: a failure (1) outweighs a salvage with
// gaps (3), which outweighs success (0).
int Worse(int a, int b) {
  auto rank = [](int status) { return status == 1 ? 2 : status == kSalvagedExit ? 1 : 0; };
  return rank(b) > rank(a) ? b : a;
}

// Runs the job's command on each disk of the appliance at `path`, each
// copied out into a private folder first; the worst exit status.
int RunAppliance(const Job& job, const std::string& path, CliHost& host, std::ostream& out,
                 std::ostream& err, commands::StopToken& stop) {
  std::vector<appliance::Disk> disks;
  try {
    disks = appliance::ReadDisks(path);
  } catch (const Error& e) {
    SayFailure(job, path, {}, FirstLine(e), {}, out, err);
    return 1;
  }
  // Several disks need a folder to go to: each is named after its own file.
  const bool to_folder =
      platform::KindOf(platform::NativePath(job.target)) == platform::FileKind::kDirectory;
  if (job.command == "convert" && disks.size() > 1 && !job.target.empty() && !to_folder) {
    err << "the appliance " << path << " holds " << disks.size()
        << " disks: give a folder with -o, or leave -o out\n";
    return 2;
  }
  if (job.map != nullptr && disks.size() > 1) {
    err << "the appliance " << path << " holds " << disks.size()
        << " disks: --map keeps the map of one\n";
    return 2;
  }
  int status = 0;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const appliance::Disk& disk = disks[i];
    if (!job.json) {
      (job.command == "convert" ? err : out)
          << disk.name << " (disk " << i + 1 << " of " << disks.size() << " in " << path << "):\n";
    }
    int disk_status = 1;
    try {
      platform::LinkFolder staging;
      const std::string staged =
          appliance::StageDisk(path, disk, staging, [&stop] { return stop.StopRequested(); });
      if (staged.empty()) {
        err << commands::texts::kInterrupted << '\n';
        return kInterruptedExit;
      }
      // Beside the appliance, or in the folder -o names, under the disk's
      // own name with ".dd"; -o as it stands for an appliance of one disk.
      std::string target = job.target;
      if (target.empty()) {
        target =
            platform::FolderOf(path) + platform::FileNameOf(commands::TargetPathFor(disk.name));
      }
      disk_status = RunImage(job, Subject{{staged, std::nullopt}, path, disk.name, target}, host,
                             out, err, stop);
    } catch (const Error& e) {
      SayFailure(job, path, disk.name, FirstLine(e), {}, out, err);
      if (job.command == "convert") {
        KeepRecord(job, Subject{{path, std::nullopt}, path, disk.name, job.target}, FailedResult(),
                   std::time(nullptr), "not asked", FirstLine(e), err);
      }
    }
    if (disk_status == kInterruptedExit) return disk_status;
    status = Worse(status, disk_status);
  }
  return status;
}

}  // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err, bool err_is_terminal,
        const char* library_folder) {
  CLI::App app{"Tessaly: turns a VMDK image into a raw disk image.", "tessaly-cli"};
  app.set_version_flag("--version", std::string("tessaly-cli ") + kVersion);
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Say more about failures");

  std::string image;
  CLI::App* size = app.add_subcommand("size", "Print the size of the virtual disk");
  size->add_option("IMAGE", image, "The VMDK image")->required();
  bool json = false;
  size->add_flag("--json", json, "Print the result as one JSON record on stdout");

  CLI::App* info = app.add_subcommand(
      "info", "Describe the image: size, type, identifiers, extents, the snapshot chain");
  info->add_option("IMAGE", image, "The VMDK image")->required();
  info->add_flag("--json", json, "Print the description as one JSON record");

  std::string target;
  CLI::App* convert = app.add_subcommand("convert", "Write the virtual disk to a raw image");
  convert->add_option("IMAGE", image, "The VMDK image")->required();
  convert->add_option("-o,--output", target,
                      "Where to write the disk: a file (default: IMAGE with the extension .dd), "
                      "a folder, a block device, a FIFO, or - for the standard output");
  convert->add_flag("--json", json,
                    "Print the result as one JSON record on stdout (not with -o -)");
  bool outside_folder = false;
  for (CLI::App* command : {convert, info}) {
    // --follow-links: the name of earlier versions, kept working.
    command->add_flag("--allow-outside-folder,--follow-links", outside_folder,
                      "Read extent files and parents that lie outside the image's folder "
                      "(through a link or a path)");
  }
  engine::PipelineSettings settings;
  // A file target keeps runs of zeros as holes unless --full is given, as
  // qemu-img does; --sparse, which asked for that before it was the default,
  // is still taken.
  bool sparse = false;
  bool full = false;
  CLI::Option* sparse_flag = convert->add_flag(
      "--sparse", sparse, "Leave all-zero pages of a file target as holes (the default)");
  convert
      ->add_flag("--full", full,
                 "Write every byte of a file target, zeros included, instead of leaving holes")
      ->excludes(sparse_flag);
  convert
      ->add_option("--hash", settings.digests,
                   "Print digests of the disk (sha256, sha1, md5, sha512; several separated by "
                   "commas, or the option given again), each as its coreutils tool does")
      ->delimiter(',')
      ->allow_extra_args(false)  // one value each time; IMAGE is never taken for one
      ->check(CLI::IsMember(engine::Digest::Names()));
  convert->add_flag("--salvage", settings.salvage,
                    "Go on past reads that fail: what cannot be read is written as zeros, "
                    "said at the end, and the exit status is 3");
  std::string map_path;
  convert
      ->add_option("--map", map_path,
                   "With --salvage: write the regions that could not be read to FILE, in GNU "
                   "ddrescue's mapfile format")
      ->type_name("FILE");
  bool verify = false;
  convert->add_flag("--verify", verify,
                    "Read the target back from the storage once it is complete and check its "
                    "digests (sha256 where --hash names none)");
  std::string log_path;
  convert
      ->add_option("--log", log_path,
                   "Append an acquisition record to FILE (JSON lines with --json)")
      ->type_name("FILE");
  // For benchmarks and tuning, not for users: the window's chunk loop, and
  // the engine's sizes.
  std::string engine_name = "pipelined";
  convert->add_option("--engine", engine_name)
      ->check(CLI::IsMember({"pipelined", "chunk"}))
      ->group("");
  convert->add_option("--block-size", settings.block_size)
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(64 << 10, 16 << 20))
      ->group("");
  CLI::Option* readers =
      convert->add_option("--readers", settings.readers)->check(CLI::Range(1, 16))->group("");
  convert->add_option("--depth", settings.depth)->check(CLI::Range(2, 32))->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return 2;
  }
  // Unless told, one reader a processor free: with a core taken by other
  // work, a second reader only competes with the writer and the digests.
  if (readers->count() == 0) {
    settings.readers = std::min(settings.readers, platform::FreeProcessors());
  }
  // The window's chunk loop writes every chunk; it makes no holes.
  settings.sparse = !full && engine_name != "chunk";
  if (engine_name == "chunk" && (sparse || settings.salvage || !settings.digests.empty())) {
    err << "--sparse, --salvage and --hash need the default engine\n";
    return 2;
  }
  if (!map_path.empty() && !settings.salvage) {
    err << "--map writes what --salvage could not read: give --salvage too\n";
    return 2;
  }
  if (verify) {
    const platform::FileKind kind = platform::KindOf(platform::NativePath(target));
    if (target == "-" || kind == platform::FileKind::kFifo ||
        kind == platform::FileKind::kCharDevice) {
      err << "--verify reads the target back, which "
          << (target == "-" ? std::string("the standard output") : target)
          << " cannot be: write to a file or a block device\n";
      return 2;
    }
    if (settings.digests.empty()) settings.digests.push_back("sha256");
  }
  if (json && *convert && target == "-") {
    err << "--json writes to the standard output, which -o - gives the disk\n";
    return 2;
  }

  Job job;
  job.command = *size ? "size" : *info ? "info" : "convert";
  job.verbose = verbose;
  job.json = json;
  job.outside_folder = outside_folder;
  job.target = target;
  job.engine_name = engine_name;
  job.settings = settings;
  job.err_is_terminal = err_is_terminal;
  job.library_folder = library_folder;
  job.verify = verify;
  job.map_path = map_path;
  job.log_path = log_path;
  for (int i = 0; i < argc; ++i) {
    job.command_line += (i == 0 ? "" : " ") + ShellQuoted(i == 0 ? "tessaly-cli" : argv[i]);
  }
  // The map and the log are opened before anything is copied: one that
  // cannot be written stops the job before it starts.
  std::ofstream map_file;
  std::ofstream log_file;
  auto open_record = [&err](std::ofstream& file, const std::string& path, const char* what,
                            std::ios::openmode mode) {
    file.open(platform::NativePath(path), std::ios::binary | mode);
    if (!file)
      err << "the " << what << " " << path << " cannot be written: " << std::strerror(errno)
          << '\n';
    return static_cast<bool>(file);
  };
  if (!map_path.empty()) {
    // Not emptied yet: a job refused before it starts keeps an old map.
    if (!open_record(map_file, map_path, "map", std::ios::app)) return 1;
    job.map = &map_file;
  }
  if (!log_path.empty()) {
    if (!open_record(log_file, log_path, "log", std::ios::app)) return 1;
    job.log = &log_file;
  }
  CliHost host(out, err, verbose);
  if (json) host.QuietResults();
  if (job.command == "convert" && target == "-" && platform::StdoutIsTerminal()) {
    err << "the disk is not written to a terminal: send the standard output into a pipe "
           "or a file\n";
    return 2;
  }
  const std::string path = platform::NativePath(image);
  // Ctrl-C or SIGTERM stops a conversion within a piece, the opening of the
  // image and reads under way included, and the copying out of an
  // appliance's disk; the partial target is then removed. A second one,
  // while the first is still being answered (by a call into libvmdk that
  // does not heed it), ends the program at once, as SIGKILL would.
  commands::StopToken stop;
  std::optional<platform::StopRequests> stop_requests;
  const bool appliance = appliance::IsAppliance(path);
  if (job.command == "convert" || appliance) {
    stop_requests.emplace([&stop] {
      if (stop.StopRequested()) {
        std::fputs("interrupted\n", stderr);
        std::_Exit(kInterruptedExit);
      }
      stop.RequestStop();
    });
  }
  if (appliance) return RunAppliance(job, path, host, out, err, stop);
  return RunImage(job, Subject{{path, std::nullopt}, path, {}, target}, host, out, err, stop);
}

}  // namespace tessaly::cli
