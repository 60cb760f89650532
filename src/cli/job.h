// What the command line asks for, once parsed and checked, and the image a
// command runs on.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "commands/host.h"
#include "engine/pipelined_copy.h"

namespace tessaly::cli {

// What a shell reports for a program ended by SIGINT.
constexpr int kInterruptedExit = 130;
// A salvaged conversion: complete, with regions that could not be read.
constexpr int kSalvagedExit = 3;
// A usage error.
constexpr int kUsageExit = 2;
// What leads each line that says a failure or a refusal, as Unix tools
// write it: the program's name.
inline constexpr char kLead[] = "tessaly-cli: ";

enum class Command { kSize, kInfo, kConvert, kHash, kCompare };
// "size", "info", "convert", "hash", "compare": as the user types it, and
// as records name it.
const char* CommandName(Command command);

// What the examiner tells of the acquisition, as ewfacquire takes it; each
// empty where not given.
struct CaseInfo {
  std::string case_number;
  std::string evidence_number;
  std::string examiner;
  std::string description;
  std::string notes;
};

struct Job {
  Command command = Command::kSize;
  std::string image;  // as given
  bool verbose = false;
  bool quiet = false;     // -q: failures only
  bool progress = false;  // -p: a progress line even where stderr is no terminal
  bool json = false;
  bool outside_folder = false;
  std::string target;             // -o as given
  std::string raw;                // compare: the raw image as given ("-": the standard input)
  bool every_difference = false;  // compare --all
  std::string engine_name = "pipelined";
  engine::PipelineSettings settings;
  bool err_is_terminal = false;
  const char* library_folder = nullptr;
  // The forensic record: the whole command line, whether to read the target
  // back, and where the map and the log go (empty where not asked).
  std::string command_line;
  bool verify = false;
  std::string map_path;
  std::string log_path;
  CaseInfo case_info;
};

// What an appliance's manifest and certificate said of one of its disks.
struct ApplianceChecks {
  std::string manifest;     // the manifest's member name; empty where there is none
  std::string member;       // the disk's member
  std::string algorithm;    // the digest the manifest lists and that matched; empty: not listed
  std::string certificate;  // the certificate's member name; empty where there is none
};

// The manifest's check as a sentence: "checked: the SHA256 of M is the one
// F lists", "F does not list M: not checked", "none in the appliance".
std::string ManifestSaid(const ApplianceChecks& checks);

// The image a command runs on: the file libvmdk opens, and how the user
// knows it (an appliance's disk is copied out first).
struct Subject {
  commands::ImageChoice chosen;
  std::string shown;                      // the image as the user named it
  std::string disk;                       // an appliance's disk: its name; else empty
  std::string target;                     // where a conversion writes: as for -o
  std::optional<ApplianceChecks> checks;  // an appliance's disk: what its manifest said
};

// Parses `argv` into `job` and checks what goes together. Returns -1 when
// the job is to run, else the exit status (help and version printed, 0; a
// usage error said on `err`, 2).
int ParseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err, Job& job);

// `word` as a POSIX shell reads it back: bare where that is safe, in single
// quotes, or, where it holds control characters (a newline in a file name),
// in $'...' with escapes, so that the record stays one line.
std::string ShellQuoted(const std::string& word);

}  // namespace tessaly::cli
