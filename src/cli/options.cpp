#include <algorithm>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/escape.h"
#include "cli/job.h"
#include "digest/digest.h"
#include "platform/platform.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

// What is parsed beside the job, and checked once parsing is done.
struct Parsed {
  CLI::App* size = nullptr;
  CLI::App* info = nullptr;
  CLI::App* convert = nullptr;
  bool sparse = false;
  bool full = false;
  CLI::Option* readers = nullptr;
  // The options that name a file to write.
  CLI::Option* output = nullptr;
  CLI::Option* map = nullptr;
  CLI::Option* log = nullptr;
};

void AddCommands(CLI::App& app, Job& job, Parsed& parsed) {
  app.set_version_flag("--version", std::string("tessaly-cli ") + kVersion);
  app.require_subcommand(1);
  app.add_flag("-v,--verbose", job.verbose, "Say more about failures");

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
      "Where to write the disk: a file (default: IMAGE with the extension .dd), "
      "a folder, a block device, a FIFO, or - for the standard output");
  convert->add_flag("--json", job.json,
                    "Print the result as one JSON record on stdout (not with -o -)");
  for (CLI::App* command : {convert, parsed.info}) {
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
  convert
      .add_flag("--full", parsed.full,
                "Write every byte of a file target, zeros included, instead of leaving holes")
      ->excludes(sparse_flag);
  convert
      .add_option("--hash", job.settings.digests,
                  "Print digests of the disk (sha256, sha1, md5, sha512; several separated by "
                  "commas, or the option given again), each as its coreutils tool does")
      ->delimiter(',')
      ->allow_extra_args(false)  // one value each time; IMAGE is never taken for one
      ->check(CLI::IsMember(digest::Digest::Names()));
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
}

// For benchmarks and tuning, not for users: the window's chunk loop, and
// the engine's sizes.
void AddTuningOptions(CLI::App& convert, Job& job, Parsed& parsed) {
  convert.add_option("--engine", job.engine_name)
      ->check(CLI::IsMember({"pipelined", "chunk"}))
      ->group("");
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
        std::pair{parsed.log, &job.log_path}}) {
    if (option->count() > 0 && value->empty()) {
      err << option->get_name() << " needs a file name, not an empty one\n";
      return kUsageExit;
    }
  }
  // Unless told, one reader a processor free: with a core taken by other
  // work, a second reader only competes with the writer and the digests.
  if (parsed.readers->count() == 0) {
    settings.readers = std::min(settings.readers, platform::FreeProcessors());
  }
  // The window's chunk loop writes every chunk; it makes no holes.
  settings.sparse = !parsed.full && job.engine_name != "chunk";
  if (job.engine_name == "chunk" &&
      (parsed.sparse || settings.salvage || !settings.digests.empty())) {
    err << "--sparse, --salvage and --hash need the default engine\n";
    return kUsageExit;
  }
  if (!job.map_path.empty() && !settings.salvage) {
    err << "--map writes what --salvage could not read: give --salvage too\n";
    return kUsageExit;
  }
  if (job.verify) {
    const platform::FileKind kind = platform::KindOf(platform::NativePath(job.target));
    if (job.target == "-" || kind == platform::FileKind::kFifo ||
        kind == platform::FileKind::kCharDevice) {
      err << "--verify reads the target back, which "
          << (job.target == "-" ? std::string("the standard output") : Escaped(job.target))
          << " cannot be: write to a file or a block device\n";
      return kUsageExit;
    }
    if (settings.digests.empty()) settings.digests.push_back("sha256");
  }
  if (job.json && *parsed.convert && job.target == "-") {
    err << "--json writes to the standard output, which -o - gives the disk\n";
    return kUsageExit;
  }
  return -1;
}

}  // namespace

const char* CommandName(Command command) {
  switch (command) {
    case Command::kSize:
      return "size";
    case Command::kInfo:
      return "info";
    case Command::kConvert:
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return kUsageExit;
  }
  if (const int status = CheckJob(job, parsed, err); status >= 0) return status;
  job.command = *parsed.size ? Command::kSize : *parsed.info ? Command::kInfo : Command::kConvert;
  for (int i = 0; i < argc; ++i) {
    job.command_line += (i == 0 ? "" : " ") + ShellQuoted(i == 0 ? "tessaly-cli" : argv[i]);
  }
  return -1;
}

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

}  // namespace tessaly::cli
