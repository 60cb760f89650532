/*
 * Runs one image command and turns its result into an exit status, a --json record on stdout and
 * lines on stderr. RunImage hands convert, hash and compare to routines that catch their own
 * errors, and catches errors for size and info itself. A conversion goes Convert, then
 * CheckConversion, which weighs unreadable regions and the --verify read-back into the status;
 * RunConvert wraps it so that a throw still says the failure and keeps a record. PrintRecord adds
 * the appliance's disk, manifest and certificate to every record printed here.
 */
#include <ctime>
#include <optional>
#include <string>

#include "cli/escape.h"
#include "cli/forensic.h"
#include "cli/record.h"
#include "cli/run.h"
#include "cli/say.h"
#include "commands/commands.h"
#include "commands/inspect.h"
#include "commands/texts.h"
#include "engine/pipelined_copy.h"
#include "error/error.h"
#include "platform/platform.h"

namespace tessaly::cli {
namespace {

// Prints `json` on stdout, naming an appliance's disk.
void PrintRecord(const Subject& subject, nlohmann::json json, std::ostream& out) {
  if (!subject.disk.empty()) json["disk"] = subject.disk;
  // The manifest and certificate keys appear only where the subject carries appliance checks; a
  // plain image's record has neither key at all, not even as null.
  if (subject.checks) {
    const ApplianceChecks& checks = *subject.checks;
    // A null manifest means the appliance has none; "checked" false with a null algorithm means
    // the manifest does not list the member, the case ManifestSaid calls "not checked".
    json["manifest"] = checks.manifest.empty()
                           ? nlohmann::json(nullptr)
                           : nlohmann::json{{"file", checks.manifest},
                                            {"member", checks.member},
                                            {"checked", !checks.algorithm.empty()},
                                            {"algorithm", checks.algorithm.empty()
                                                              ? nlohmann::json(nullptr)
                                                              : nlohmann::json(checks.algorithm)}};
    json["certificate"] =
        checks.certificate.empty() ? nlohmann::json(nullptr) : nlohmann::json(checks.certificate);
  }
  out << Dumped(json) << '\n';
}

// What the user may do about `e`, on a line of its own; nothing where
// there is nothing to do.
void SayWayOut(const Job& job, const Subject& subject, const Error& e, std::ostream& err) {
  // The hint depends on both the error kind and the wording of its message, so an extent or parent
  // refused for any other reason gets none.
  const bool outside =
      (e.kind() == ErrorKind::kExtentRefused || e.kind() == ErrorKind::kParentRefused) &&
      std::string(e.what()).find("outside the image's folder") != std::string::npos;
  // No hint where the option was already given, nor for an appliance's disk.
  if (outside && !job.outside_folder && subject.disk.empty()) {
    err << "--allow-outside-folder reads extents and parents outside the image's folder, where "
           "you trust the image\n";
  }
}

// With --json the record is printed here; otherwise only the note, if any, is written.
int RunSize(const Job& job, const Subject& subject, Console& console) {
  commands::LibSlot current_lib;
  commands::Session session{console.host, current_lib, job.library_folder};
  const commands::Result result = commands::RunSizeReport(session, subject.chosen);
  const int status = StatusOf(result);
  if (job.json) {
    PrintRecord(subject,
                JsonRecord(job.command, subject.shown, result, MessageOf(console.host, result)),
                console.out);
  }
  SayNote(status, console.host, result, console.err);
  return status;
}

int RunInfo(const Job& job, const Subject& subject, Console& console) {
  const commands::ImageInfo described = commands::InspectImage(
      subject.chosen, commands::ImageRules{job.library_folder, job.outside_folder});
  if (job.json) {
    PrintRecord(subject, InfoJson(subject.shown, described), console.out);
  } else {
    PrintInfo(console.out, subject.shown, described);
  }
  // info prints its description either way; it exits 0 only where the image is convertible, else
  // the reason goes to stderr and the status is 1.
  if (described.convertible) return 0;
  console.err << kLead << Escaped(described.reason) << '\n';
  return 1;
}

// The exit status of a finished conversion: a salvage with gaps, a target
// that does not read back as the disk.
int CheckConversion(const Job& job, const commands::Result& result, Ending& ending,
                    Console& console) {
  std::ostream& err = console.err;
  // A refused conversion exits with kUsageExit before salvage or verification is weighed.
  if (result.refused) return kUsageExit;
  int status = StatusOf(result);
  // A failed or interrupted conversion keeps its status: unreadable regions and --verify apply
  // only to a finished one.
  if (status != 0) return status;
  // Two unreadable regions give "N bytes in 2 regions could not be read" and kSalvagedExit; a
  // failed verification afterwards still turns that into 1.
  if (!result.unreadable.empty()) {
    err << BytesIn(result.unreadable) << " bytes in " << result.unreadable.size()
        << (result.unreadable.size() == 1 ? " region" : " regions") << " could not be read\n";
    status = kSalvagedExit;
  }
  if (job.verify) {
    std::function<void(std::int64_t)> progress;
    // Without a terminal or --progress, or with --quiet, `progress` stays empty and the read-back
    // shows nothing.
    if ((job.err_is_terminal || job.progress) && !job.quiet) {
      console.host.RestartProgress("reading back: ");
      // Captures `console` and `result` by reference, which holds because VerifyTarget runs within
      // this call.
      progress = [&console, &result](std::int64_t done) {
        console.host.ShowProgress(done, result.media_size);
      };
    }
    const Verification verification =
        VerifyTarget(result.target, result.media_size, result.digests, progress);
    console.host.EndProgressLine();
    const std::optional<std::string>& differs = verification.differs;
    // Set only with --verify: the difference found, or "verified"; the JSON record and the kept
    // record read it from here.
    ending.verification = differs ? *differs : "verified";
    ending.read_back = verification.read_back;
    if (differs) {
      err << kLead << "verification failed: " << Escaped(*differs) << '\n';
    } else if (!job.quiet) {
      err << "verified\n";
    }
    if (differs) status = 1;
  }
  return status;
}

int Convert(const Job& job, const Subject& subject, Console& console, commands::Result& result,
            Ending& ending) {
  commands::LibSlot current_lib;
  commands::Session session{console.host, current_lib, job.library_folder};
  engine::PipelinedCopy pipelined(job.settings);
  const commands::ConvertOptions options = OptionsFor(job, subject, console, pipelined);
  result = commands::RunConversion(session, subject.chosen, options);
  console.host.EndProgressLine();
  // Digests are printed only for a finished conversion and only without --json, whose record
  // carries them instead.
  if (result.outcome == commands::Outcome::kDone && !job.json) {
    // With the disk on the standard output, the digest goes beside the
    // messages.
    std::ostream& digests = options.to_standard_output ? console.err : console.out;
    for (const commands::DigestValue& digest : result.digests) {
      digests << DigestLine(digest.hex, result.target) << '\n';
    }
  }
  // --quiet silences the summary only for a finished conversion; any other outcome is always said.
  if (!job.quiet || result.outcome != commands::Outcome::kDone) {
    console.host.SayWhatHappened(result);
  }
  // A non-negative read_failed_at marks a read that stopped the conversion; the hint appears only
  // where --salvage was not given.
  if (result.read_failed_at >= 0 && !job.settings.salvage) {
    console.err << "--salvage writes zeros where the image cannot be read and goes on\n";
  }
  const int status = CheckConversion(job, result, ending, console);
  const std::string message = MessageOf(console.host, result);
  if (job.json) {
    nlohmann::json json = JsonRecord(job.command, subject.shown, result, message);
    json["unreadable"] = RangesJson(result.unreadable);
    json["verification"] = ending.verification;
    json["case"] = CaseJson(job.case_info);
    PrintRecord(subject, json, console.out);
  }
  // Where the status is 1 but nothing was said, as when only the read-back differed, the record's
  // message is the verification text.
  ending.message = status == 1 && message.empty() ? ending.verification : message;
  KeepRecord(job, subject, result, ending, console.err);
  SayNote(status, console.host, result, console.err);
  return status;
}

int RunConvert(const Job& job, const Subject& subject, Console& console) {
  commands::Result result;
  Ending ending;
  ending.start = std::time(nullptr);
  std::string failure;
  std::string details;
  bool failure_said = false;
  try {
    // `result` and `ending` live out here so that a throw inside Convert keeps the start time and
    // whatever it filled in; only an Error gets the --allow-outside-folder hint.
    return Convert(job, subject, console, result, ending);
  } catch (const Error& e) {
    failure = LineOf(e);
    details = e.details();
    SayFailure(job, subject.shown, subject.disk, failure, details, console.out, console.err);
    SayWayOut(job, subject, e, console.err);
    failure_said = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure_said) {
    SayFailure(job, subject.shown, subject.disk, failure, details, console.out, console.err);
  }
  // The outcome is forced to failed whatever the conversion set before the throw.
  result.outcome = commands::Outcome::kFailed;
  ending.message = failure;
  KeepRecord(job, subject, result, ending, console.err);
  return 1;
}

}  // namespace

// The first line said about a failure: the host's, else the command's note.
std::string MessageOf(const CliHost& host, const commands::Result& result) {
  // The host's first message wins; the command's note is used only where the host said nothing.
  return host.first_message().empty() ? result.note : host.first_message();
}

// A command's note where it failed without saying anything.
void SayNote(int status, const CliHost& host, const commands::Result& result, std::ostream& err) {
  // Only for status 1, and only where the host printed nothing, so the note is never said twice.
  if (status == 1 && !host.said_something() && !result.note.empty()) {
    err << kLead << result.note << '\n';
  }
}

// Cancelled and failed both map to 1.
int StatusOf(const commands::Result& result) {
  switch (result.outcome) {
    case commands::Outcome::kDone:
      return 0;
    case commands::Outcome::kInterrupted:
      return kInterruptedExit;
    default:
      return 1;
  }
}

// The conversion the job asks for, as the command routines take it.
commands::ConvertOptions OptionsFor(const Job& job, const Subject& subject, Console& console,
                                    engine::PipelinedCopy& pipelined) {
  commands::ConvertOptions options;
  // A target of "-" sends the disk to stdout, and `target` is then left empty.
  options.to_standard_output = subject.target == "-";
  options.target =
      options.to_standard_output ? std::string() : platform::NativePath(subject.target);
  options.outside_folder = job.outside_folder;
  options.stop = &console.stop;
  options.holes = job.settings.sparse;
  options.salvage = job.settings.salvage;
  // Only the "pipelined" engine name uses `pipelined`, held by pointer, so the caller's object
  // must outlive the conversion.
  if (job.engine_name == "pipelined") options.engine = &pipelined;
  if (!job.map_path.empty())
    options.also_written.push_back({"--map", platform::NativePath(job.map_path), {}});
  if (!job.log_path.empty())
    options.also_written.push_back({"--log", platform::NativePath(job.log_path), {}});
  if (!subject.disk.empty()) options.also_read.push_back({"the appliance", subject.shown, {}});
  if ((job.err_is_terminal || job.progress) && !job.quiet) {
    // Captures `console` by reference; the options must not outlive it.
    options.byte_progress = [&console](std::int64_t done, std::int64_t total) {
      console.host.ShowProgress(done, total);
    };
  }
  return options;
}

int RunImage(const Job& job, const Subject& subject, Console& console) {
  // Convert, hash and compare return their own statuses; only size and info reach the catches
  // below.
  if (job.command == Command::kConvert) return RunConvert(job, subject, console);
  if (job.command == Command::kHash) return RunHash(job, subject, console);
  if (job.command == Command::kCompare) return RunCompare(job, subject, console);
  try {
    return job.command == Command::kSize ? RunSize(job, subject, console)
                                         : RunInfo(job, subject, console);
  } catch (const Error& e) {
    SayFailure(job, subject.shown, subject.disk, LineOf(e), e.details(), console.out, console.err);
    SayWayOut(job, subject, e, console.err);
  } catch (const std::exception& e) {
    SayFailure(job, subject.shown, subject.disk, e.what(), {}, console.out, console.err);
  }
  return 1;
}

}  // namespace tessaly::cli
