/*
 * Turns argv into a checked Job with CLI11. AddCommands declares the five subcommands and the
 * shared flags, and the other Add helpers hang the options of convert and hash on them while
 * filling a Parsed with option handles. CheckJob then uses those handles to refuse combinations
 * that do not go together and to derive settings. ParseCommandLine runs these in that order, first
 * letting SayUnknownWord name a mistyped leading word with the nearest known one. Help text is
 * rewrapped by Wrapped, and the job keeps its own command line, shell-quoted, for the record.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/escape.h"
#include "cli/job.h"
#include "cli/say.h"
#include "commands/commands.h"
#include "commands/image.h"
#include "digest/digest.h"
#include "platform/platform.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

// What is parsed beside the job, and checked once parsing is done.
struct Parsed {
  // Handles to the subcommands; after parsing, testing one as a bool tells whether it was the
  // command chosen.
  CLI::App* size = nullptr;
  CLI::App* info = nullptr;
  CLI::App* convert = nullptr;
  CLI::App* hash = nullptr;
  CLI::App* compare = nullptr;
  // Only raw flags here; CheckJob turns them into settings.sparse.
  bool sparse = false;
  bool full = false;
  // Its count tells whether --readers was given, which decides whether the free processors cap the
  // reader count.
  CLI::Option* readers = nullptr;
  // The options that name a file to write.
  CLI::Option* output = nullptr;
  CLI::Option* map = nullptr;
  CLI::Option* log = nullptr;
  // --case, --evidence, --examiner, --description, --notes.
  std::vector<CLI::Option*> case_options;
  // hash's own --hash and --log.
  CLI::Option* hash_option = nullptr;
  CLI::Option* hash_log = nullptr;
};

// The flags taken before the command and after it alike.
void AddCommonFlags(CLI::App& app, Job& job) {
  app.add_flag("-v,--verbose", job.verbose, "Say more about failures");
  app.add_flag("-q,--quiet", job.quiet, "Say failures only");
  app.add_flag("-p,--progress", job.progress,
               "Show the progress line even where stderr is no terminal");
}

void AddCommands(CLI::App& app, Job& job, Parsed& parsed) {
  app.set_version_flag("-V,--version", std::string("tessaly-cli ") + kVersion);
  // Exactly one subcommand is required, so a bare flag list is a parse error.
  app.require_subcommand(1);
  AddCommonFlags(app, job);

  parsed.size = app.add_subcommand("size", "Print the size of the virtual disk");
  parsed.size->add_option("IMAGE", job.image, "The VMDK image")->required();
  parsed.size->add_flag("--json", job.json, "Print the result as one JSON record on stdout");

  parsed.info = app.add_subcommand(
      "info", "Describe the image: size, type, identifiers, extents, the snapshot chain");
  parsed.info->add_option("IMAGE", job.image, "The VMDK image")->required();
  parsed.info->add_flag("--json", job.json, "Print the description as one JSON record");

  CLI::App* convert = app.add_subcommand("convert", "Write the virtual disk to a raw image");
  parsed.convert = convert;
  convert->add_option("IMAGE", job.image, "The VMDK image")->required();
  parsed.output = convert->add_option(
      "-o,--output", job.target,
      std::string("Where to write the disk: a file (default: IMAGE with the extension .dd), ") +
          platform::kOtherTargets + ", or - for the standard output");
  convert->add_flag("--json", job.json,
                    "Print the result as one JSON record on stdout (not with -o -)");
  parsed.hash = app.add_subcommand(
      "hash", "Print the digests of the virtual disk, writing nothing (sha256 by default)");
  parsed.hash->add_option("IMAGE", job.image, "The VMDK image")->required();
  parsed.hash->add_flag("--json", job.json, "Print the result as one JSON record on stdout");
  parsed.compare = app.add_subcommand(
      "compare",
      "Check that a raw image holds the virtual disk, byte for byte (exit 0), or "
      "say where it differs (exit 1)");
  parsed.compare->add_option("IMAGE", job.image, "The VMDK image")->required();
  parsed.compare->add_option("RAW", job.raw, "The raw image: a file, a block device, or -")
      ->required();
  parsed.compare->add_flag("--all", job.every_difference,
                           "List every run that differs, not only the first");
  parsed.compare->add_flag("--json", job.json, "Print the result as one JSON record on stdout");
  // The common flags go on every subcommand too, so -v works before or after the command word.
  for (CLI::App* command : {parsed.size, parsed.info, convert, parsed.hash, parsed.compare}) {
    AddCommonFlags(*command, job);
  }
  // size is left out, so it takes no --allow-outside-folder.
  for (CLI::App* command : {convert, parsed.info, parsed.hash, parsed.compare}) {
    // --follow-links: the name of earlier versions, kept working.
    command->add_flag("--allow-outside-folder,--follow-links", job.outside_folder,
                      "Read extent files and parents that lie outside the image's folder "
                      "(through a link or a path)");
  }
}

void AddCopyOptions(CLI::App& convert, Job& job, Parsed& parsed) {
  // A file target keeps runs of zeros as holes unless --full is given, as
  // qemu-img does; --sparse, which asked for that before it was the default,
  // is still taken.
  CLI::Option* sparse_flag = convert.add_flag(
      "--sparse", parsed.sparse, "Leave all-zero pages of a file target as holes (the default)");
  // --full and --sparse exclude each other, so giving both is a parse error.
  convert
      .add_flag("--full", parsed.full,
                "Write every byte of a file target, zeros included, instead of leaving holes")
      ->excludes(sparse_flag);
  // Each value is split at commas and must be a name from digest::Digest::Names(). The --hash of
  // convert and of hash fill the same list.
  convert
      .add_option("--hash", job.settings.digests,
                  "Print digests of the disk (sha256, sha1, md5, sha512; several separated by "
                  "commas, or the option given again), each as its coreutils tool does")
      ->delimiter(',')
      ->allow_extra_args(false)  // one value each time; IMAGE is never taken for one
      ->check(CLI::IsMember(digest::Digest::Names()));
  parsed.hash_option = parsed.hash
                           ->add_option("--hash", job.settings.digests,
                                        "The digests to print (sha256, sha1, md5, sha512; several "
                                        "separated by commas, or the option given again)")
                           ->delimiter(',')
                           ->allow_extra_args(false)
                           ->check(CLI::IsMember(digest::Digest::Names()));
  // This writes to the same job.log_path as convert's --log, which is why CheckJob tests both
  // handles for an empty name.
  parsed.hash_log =
      parsed.hash
          ->add_option("--log", job.log_path,
                       "Append an acquisition record to FILE (JSON lines with --json)")
          ->type_name("FILE");
}

void AddRecordOptions(CLI::App& convert, Job& job, Parsed& parsed) {
  convert.add_flag("--salvage", job.settings.salvage,
                   "Go on past reads that fail: what cannot be read is written as zeros, "
                   "said at the end, and the exit status is 3");
  parsed.map =
      convert
          .add_option("--map", job.map_path,
                      "With --salvage: write the regions that could not be read to FILE, in GNU "
                      "ddrescue's mapfile format")
          ->type_name("FILE");
  convert.add_flag("--verify", job.verify,
                   "Read the target back from the storage once it is complete and check its "
                   "digests (sha256 where --hash names none)");
  parsed.log = convert
                   .add_option("--log", job.log_path,
                               "Append an acquisition record to FILE (JSON lines with --json)")
                   ->type_name("FILE");
  CaseInfo& info = job.case_info;
  // Each case option fills its own CaseInfo field. The handles are kept so CheckJob can require
  // --log or --json with any of them.
  for (const auto& [name, value, help] :
       {std::tuple{"--case", &info.case_number, "The case number, for the record"},
        std::tuple{"--evidence", &info.evidence_number, "The evidence number, for the record"},
        std::tuple{"--examiner", &info.examiner, "The examiner's name, for the record"},
        std::tuple{"--description", &info.description, "What the evidence is, for the record"},
        std::tuple{"--notes", &info.notes, "Notes, for the record"}}) {
    parsed.case_options.push_back(convert.add_option(name, *value, help)->type_name("TEXT"));
  }
}

// For benchmarks and tuning, not for users: the window's chunk loop, and
// the engine's sizes.
void AddTuningOptions(CLI::App& convert, Job& job, Parsed& parsed) {
  // The empty group hides these options from --help.
  convert.add_option("--engine", job.engine_name)
      ->check(CLI::IsMember({"pipelined", "chunk"}))
      ->group("");
  // Sizes such as 1M are read with binary units, then held between 64 KiB and 16 MiB.
  convert.add_option("--block-size", job.settings.block_size)
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(64 << 10, 16 << 20))
      ->group("");
  parsed.readers =
      convert.add_option("--readers", job.settings.readers)->check(CLI::Range(1, 16))->group("");
  convert.add_option("--depth", job.settings.depth)->check(CLI::Range(2, 32))->group("");
}

// Whether the options asked go together; -1 when they do, else 2 with the
// reason said.
int CheckJob(Job& job, const Parsed& parsed, std::ostream& err) {
  engine::PipelineSettings& settings = job.settings;
  // An empty name is no file: never taken for "not given".
  for (const auto& [option, value] :
       {std::pair{parsed.output, &job.target}, std::pair{parsed.map, &job.map_path},
        std::pair{parsed.log, &job.log_path}, std::pair{parsed.hash_log, &job.log_path}}) {
    if (option->count() > 0 && value->empty()) {
      err << kLead << option->get_name() << " needs a file name, not an empty one\n";
      return kUsageExit;
    }
    // A name such as aux.dd is a device on Windows: the bytes would go there.
    if (std::optional<std::string> device = platform::ReservedDeviceName(*value);
        option->count() > 0 && device && *value != "-") {
      err << kLead << option->get_name() << ": "
          << Escaped(commands::DeviceNameRefused(*value, *device)) << "\n";
      return kUsageExit;
    }
  }
  // Unless told, one reader a processor free: with a core taken by other
  // work, a second reader only competes with the writer and the digests.
  if (parsed.readers->count() == 0) {
    // The setting acts as a ceiling: for example, 4 readers with 2 processors free gives 2.
    settings.readers = std::min(settings.readers, platform::FreeProcessors());
  }
  // The window's chunk loop writes every chunk; it makes no holes.
  settings.sparse = !parsed.full && job.engine_name != "chunk";
  // The chunk engine is refused here for what only the pipelined engine does.
  if (job.engine_name == "chunk" &&
      (parsed.sparse || settings.salvage || !settings.digests.empty())) {
    err << kLead << "--sparse, --salvage and --hash need the default engine\n";
    return kUsageExit;
  }
  if (!job.map_path.empty() && !settings.salvage) {
    err << kLead << "--map writes what --salvage could not read: give --salvage too\n";
    return kUsageExit;
  }
  // `*parsed.hash` is true only when hash was the command chosen. With no --hash it prints sha256.
  if (*parsed.hash && settings.digests.empty()) settings.digests.push_back("sha256");
  if (job.verify) {
    // The target's kind is read from the file system now. A FIFO, a character device or the
    // standard output cannot be read back.
    const platform::FileKind kind = platform::KindOf(platform::NativePath(job.target));
    if (job.target == "-" || kind == platform::FileKind::kFifo ||
        kind == platform::FileKind::kCharDevice) {
      err << kLead << "--verify reads the target back, which "
          << (job.target == "-" ? std::string("the standard output") : Escaped(job.target))
          << " cannot be: write to a file or a block device\n";
      return kUsageExit;
    }
    // --verify with no --hash still needs a digest to compare, so sha256 is taken.
    if (settings.digests.empty()) settings.digests.push_back("sha256");
  }
  for (const CLI::Option* option : parsed.case_options) {
    // Case details only ever go into a record, so they need one: a log file or the JSON on stdout.
    if (option->count() > 0 && job.log_path.empty() && !job.json) {
      err << kLead << option->get_name() << " is written to the record: give --log or --json\n";
      return kUsageExit;
    }
  }
  if (job.quiet && (job.verbose || job.progress)) {
    err << kLead << "-q says failures only, which " << (job.verbose ? "-v" : "-p")
        << " would undo: give one of them\n";
    return kUsageExit;
  }
  // -o - puts the disk itself on stdout, where a JSON record would mix into its bytes.
  if (job.json && *parsed.convert && job.target == "-") {
    err << kLead << "--json writes to the standard output, which -o - gives the disk\n";
    return kUsageExit;
  }
  return -1;
}

// The commands, and the words the command line takes before one.
const std::vector<std::string> kCommandNames = {"size", "info", "convert", "hash", "compare"};
// Words the root app takes before the command. Anything else starting with '-' there is called an
// unknown option.
const std::vector<std::string> kLeadingWords = {
    "-v", "--verbose", "-q", "--quiet", "-p", "--progress", "-V", "--version", "-h", "--help"};

// The edit distance between `a` and `b`, a swap of two neighbours counted
// as one edit.
std::size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of neighbours costs one: "szie" against "size" is 1, where plain edits would make
      // it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "; did you mean 'size'?" for the known word nearest `word`, where one is
// within two edits; else nothing.
std::string Suggestion(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  // Starting at 3 keeps only candidates within two edits. On a tie the earlier word in `known`
  // wins, since only a strictly smaller distance replaces it.
  std::size_t best_distance = 3;
  // Such short words get no suggestion at all.
  if (word.size() <= 2) return {};  // one letter is too little to go on
  for (const std::string& candidate : known) {
    const std::size_t distance = Distance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best.empty() ? std::string() : "; did you mean '" + best + "'?";
}

// Says a word before the command that is neither a command nor a flag
// taken there, with the nearest one; true when there was one.
bool SayUnknownWord(int argc, char** argv, std::ostream& err) {
  // The scan stops at the first command word, as what follows belongs to that command; a known
  // leading flag is skipped.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool flag = !word.empty() && word[0] == '-';
    const std::vector<std::string>& known = flag ? kLeadingWords : kCommandNames;
    if (std::find(known.begin(), known.end(), word) != known.end()) {
      if (flag) continue;
      return false;
    }
    // Example: "convrt" gives "unknown command 'convrt'; did you mean 'convert'?".
    err << kLead << "unknown " << (flag ? "option" : "command") << " '" << Escaped(word) << "'"
        << Suggestion(word, known) << "\nRun with --help for more information.\n";
    return true;
  }
  return false;
}

// `text` with each line longer than `width` wrapped at spaces, the lines it
// continues on indented to where its description starts.
std::string Wrapped(const std::string& text, std::size_t width) {
  std::string result;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // A description starts after the first run of two spaces past the
    // line's own indent.
    const std::size_t indent = line.find_first_not_of(' ');
    // Example: "  -o,--output TEXT  Where to write" has indent 2 and its description after the
    // two-space gap, so continuation lines start under "Where".
    std::size_t column = indent == std::string::npos ? 0 : indent;
    if (const std::size_t gap = line.find("  ", column); gap != std::string::npos) {
      column = line.find_first_not_of(' ', gap);
    }
    // A description starting past half the width would leave too little room, so continuations
    // fall back to the line's own indent.
    if (column == std::string::npos || column > width / 2) column = indent;
    while (line.size() > width) {
      std::size_t cut = line.rfind(' ', width);
      // With no space between the description column and the width, the line is left long rather
      // than cut inside a word.
      if (cut == std::string::npos || cut <= column) break;
      result += line.substr(0, cut) + '\n';
      // The continuation drops the spaces at the cut and gains `column` spaces of indent.
      line = std::string(column, ' ') + line.substr(line.find_first_not_of(' ', cut));
    }
    result += line;
    // A line feed is put back only where the text had one, so text without a final newline stays
    // that way.
    if (end < text.size()) result += '\n';
  }
  return result;
}

// --version: the program's version and licence, and the libvmdk it loads.
void SayVersion(const Job& job, std::ostream& out) {
  std::string libvmdk;
  try {
    // Loading the library may throw Error. The version line then says why, in place of the
    // version, and --version still exits 0.
    libvmdk = "libvmdk " + commands::MakeBinding(job.library_folder)->Version();
  } catch (const Error& e) {
    libvmdk = "libvmdk: " + LineOf(e);
  }
  out << "tessaly-cli " << kVersion << " (MIT licence)\n"
      << Escaped(libvmdk) << " (LGPL 3 or later), loaded from the program's own folder\n";
}

}  // namespace

const char* CommandName(Command command) {
  switch (command) {
    case Command::kSize:
      return "size";
    case Command::kInfo:
      return "info";
    case Command::kHash:
      return "hash";
    case Command::kCompare:
      return "compare";
    case Command::kConvert:
      // kConvert falls out of the switch to the final return, so every value of the enum gets a
      // name.
      break;
  }
  return "convert";
}

int ParseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err, Job& job) {
  CLI::App app{"Tessaly: turns a VMDK image into a raw disk image.", "tessaly-cli"};
  Parsed parsed;
  AddCommands(app, job, parsed);
  AddCopyOptions(*parsed.convert, job, parsed);
  AddRecordOptions(*parsed.convert, job, parsed);
  AddTuningOptions(*parsed.convert, job, parsed);
  // Runs before CLI11 parses, so a mistyped leading word gets a suggestion instead of CLI11's own
  // message.
  if (SayUnknownWord(argc, argv, err)) return kUsageExit;
  try {
    // parse throws for help, version and every error. Each is turned into output and an exit
    // status here, rather than ending the process.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << Wrapped(app.help(), 80);
    return 0;
  } catch (const CLI::CallForVersion&) {
    SayVersion(job, out);
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // Extra positionals usually mean a target given after the image, so convert with an image
    // already parsed points to -o.
    err << kLead << e.what() << '\n';
    // qemu-img's order: the target after the image.
    if (*parsed.convert && !job.image.empty()) {
      err << "the target is given with -o: tessaly-cli convert IMAGE -o TARGET\n";
    } else {
      err << "Run with --help for more information.\n";
    }
    return kUsageExit;
  } catch (const CLI::ParseError& e) {
    err << kLead << e.what() << "\nRun with --help for more information.\n";
    return kUsageExit;
  }
  // CheckJob returns -1 to go on, or an exit status whose reason it has already written to err.
  if (const int status = CheckJob(job, parsed, err); status >= 0) return status;
  // convert is what remains when none of the other four subcommands was parsed.
  job.command = *parsed.size      ? Command::kSize
                : *parsed.info    ? Command::kInfo
                : *parsed.hash    ? Command::kHash
                : *parsed.compare ? Command::kCompare
                                  : Command::kConvert;
  // argv[0] is written as the program's name, not the path it ran from. Each word is shell-quoted,
  // so the line can be pasted back into a shell.
  for (int i = 0; i < argc; ++i) {
    job.command_line += (i == 0 ? "" : " ") + ShellQuoted(i == 0 ? "tessaly-cli" : argv[i]);
  }
  return -1;
}

std::string ShellQuoted(const std::string& word) {
  // Only non-empty words made of these characters go bare. An empty word is not plain and comes
  // out as ''.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=,:@+%") == std::string::npos;
  if (plain) return word;
  const bool control = std::any_of(word.begin(), word.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // Examples: it's gives 'it'\''s', and a, a line feed, b gives $'a\x0ab'.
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

}  // namespace tessaly::cli
