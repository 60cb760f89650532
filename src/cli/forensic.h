// What the command line writes for forensic use beside the raw image: the
// map of what could not be read, in GNU ddrescue's mapfile format, and the
// acquisition record.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/job.h"
#include "commands/copy.h"

namespace tessaly::cli {

// `json` on one line; bytes of a name that are not UTF-8 (a file name in
// another code) become U+FFFD instead of failing the record.
std::string Dumped(const nlohmann::json& json);

// The bytes the runs hold together.
std::int64_t BytesIn(const std::vector<commands::ByteRange>& ranges);
// The runs as JSON: [{"offset": N, "size": N}, ...].
nlohmann::json RangesJson(const std::vector<commands::ByteRange>& ranges);

// A time as "YYYY-MM-DD HH:MM:SS" in UTC.
std::string UtcTime(std::time_t when);

// The ddrescue mapfile of a copy of a disk of `media_size` bytes that
// reached `reached`: what it read (+), the `unreadable` runs (-), and what it
// never tried (?). `comments` go first, each line after "# ". Its status
// says `finished` (+), or where the copy stopped (?): a copy refused before
// it began stopped at 0.
std::string RescueMap(std::int64_t media_size, std::int64_t reached,
                      const std::vector<commands::ByteRange>& unreadable,
                      const std::vector<std::string>& comments, bool finished);

}  // namespace tessaly::cli

namespace tessaly::cli {

// What reading a target back found.
struct Verification {
  // Nothing when every digest agrees, else a sentence that says which
  // differs or why the target could not be read.
  std::optional<std::string> differs;
  // The digests of what was read back; empty where it could not be read.
  std::vector<commands::DigestValue> read_back;
};

// Reads the `size` bytes of the target at `path` back from the storage and
// recomputes each of `digests`, telling `progress` the bytes read so far. A
// file that is not exactly `size` bytes long differs too (a device may be
// larger).
Verification VerifyTarget(const std::string& path, std::int64_t size,
                          const std::vector<commands::DigestValue>& digests,
                          const std::function<void(std::int64_t)>& progress = {});

// What the acquisition record holds: one conversion, from the command line
// to its outcome.
struct AcquisitionRecord {
  struct File {
    std::string role;  // "image", "extent", "parent", "parent extent"
    std::string path;
    std::int64_t size = -1;
    std::string modified;  // UTC; empty where unknown
    bool missing = false;  // named by the image, and not there
  };
  std::string program;
  std::string libvmdk;
  std::string operating_system;
  std::string working_folder;
  CaseInfo case_info;
  std::string command_line;
  std::string user;
  std::string host;
  std::string start;  // UTC
  std::string end;    // UTC
  std::string image;
  std::string disk;  // an appliance's disk; empty otherwise
  // An appliance's disk: what its manifest said ("checked: ..."), and its
  // certificate's member name; empty otherwise.
  std::string manifest;
  std::string certificate;
  std::vector<File> files;
  std::int64_t media_size = -1;
  std::int64_t sector_size = -1;  // the disk's logical sector size; -1 where unknown
  std::string target;
  std::string target_kind;  // "file", "block device", "FIFO", "character device", "standard output"
  std::int64_t bytes_written = 0;
  std::vector<commands::DigestValue> digests;
  std::string verification;                      // "verified", "not asked", or what differed
  std::vector<commands::DigestValue> read_back;  // --verify: the digests read back
  std::vector<commands::ByteRange> unreadable;
  std::string outcome;  // "done", "failed", "interrupted"
  std::string message;  // the first line said about a failure
};

// What the examiner told of the acquisition, as the JSON records hold it:
// each key null where not given.
nlohmann::json CaseJson(const CaseInfo& info);

// The record as lines of text, "key: value", ending with an empty line.
std::string RecordText(const AcquisitionRecord& record);
// The record as one JSON object on one line.
std::string RecordJson(const AcquisitionRecord& record);

}  // namespace tessaly::cli
