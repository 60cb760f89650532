#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "appliance/appliance.h"
#include "cli/escape.h"
#include "cli/record.h"
#include "cli/run.h"
#include "cli/say.h"
#include "commands/commands.h"
#include "commands/texts.h"
#include "error/error.h"
#include "platform/platform.h"

namespace tessaly::cli {
namespace {

// The worse of two exit statuses: a failure (1) outweighs a salvage with
// gaps (3), which outweighs success (0).
int Worse(int a, int b) {
  auto rank = [](int status) { return status == 1 ? 2 : status == kSalvagedExit ? 1 : 0; };
  return rank(b) > rank(a) ? b : a;
}

// A disk to convert, and the file name of its raw image.
struct Planned {
  appliance::Disk disk;
  std::string output;
};

// The appliance's disks to convert: each member once, whatever number of
// the OVF's disks name it; each raw image under a name no other takes, as a
// file system that folds case compares them ("sys.dd", then "sys-2.dd").
// `repeated` gets the members named more than once.
std::vector<Planned> Plan(const std::vector<appliance::Disk>& disks,
                          std::vector<std::string>& repeated) {
  const auto folded = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  std::vector<Planned> planned;
  std::set<std::string> members;
  std::set<std::string> taken;
  for (const appliance::Disk& disk : disks) {
    if (!members.insert(disk.member).second) {
      if (std::find(repeated.begin(), repeated.end(), disk.member) == repeated.end()) {
        repeated.push_back(disk.member);
      }
      continue;
    }
    // The name always ends in ".dd".
    const std::string wanted = platform::FileNameOf(commands::TargetPathFor(disk.name));
    std::string output = wanted;
    for (int n = 2; !taken.insert(folded(output)).second; ++n) {
      output = wanted.substr(0, wanted.size() - 3) + "-" + std::to_string(n) + ".dd";
    }
    planned.push_back({disk, output});
  }
  return planned;
}

// Why the job cannot run on the appliance's `disks` as asked; empty when it
// can.
std::string Refusal(const Job& job, const std::string& path, const std::vector<Planned>& disks) {
  const std::string holds =
      "the appliance " + path + " holds " + std::to_string(disks.size()) + " disks: ";
  // Several disks need a folder to go to: each is named after its own file.
  const bool to_folder =
      platform::KindOf(platform::NativePath(job.target)) == platform::FileKind::kDirectory;
  if (job.command == Command::kConvert && disks.size() > 1 && !job.target.empty() && !to_folder) {
    return holds + "give a folder with -o, or leave -o out";
  }
  if (!job.map_path.empty() && disks.size() > 1) return holds + "--map keeps the map of one";
  if (job.command == Command::kCompare && disks.size() > 1) {
    return holds + "compare takes an appliance of one disk";
  }
  return {};
}

// Copies disk `index` of the appliance out and runs the job on the copy;
// its exit status.
int RunDisk(const Job& job, const std::string& path, const appliance::Contents& contents,
            const std::vector<Planned>& disks, std::size_t index, Console& console) {
  const appliance::Disk& disk = disks[index].disk;
  if (!job.json && !job.quiet) {
    // Where stdout holds digests or a comparison's answer, the heading goes
    // beside the messages.
    const bool results_on_out = job.command == Command::kSize || job.command == Command::kInfo;
    (results_on_out ? console.out : console.err)
        << Escaped(disk.name) << " (disk " << index + 1 << " of " << disks.size() << " in "
        << Escaped(path) << "):\n";
  }
  try {
    platform::LinkFolder staging;
    const std::string staged = appliance::StageDisk(
        path, disk, staging, [&console] { return console.stop.StopRequested(); });
    if (staged.empty()) {
      console.err << kLead << commands::texts::kInterrupted << '\n';
      return kInterruptedExit;
    }
    const ApplianceChecks checks{contents.manifest, disk.member,
                                 disk.listed ? disk.listed->algorithm : std::string(),
                                 contents.certificate};
    if (!job.json && !job.quiet && !contents.manifest.empty()) {
      console.err << "manifest " << Escaped(ManifestSaid(checks)) << '\n';
    }
    // Beside the appliance, or in the folder -o names, under the name
    // planned for it; -o as it stands for an appliance of one disk.
    std::string target = job.target;
    if (target.empty()) {
      target = platform::FolderOf(path) + disks[index].output;
    } else if (platform::KindOf(platform::NativePath(target)) == platform::FileKind::kDirectory) {
      if (!platform::IsPathSeparator(target.back())) target += platform::NativePath("/");
      target += disks[index].output;
    }
    const Subject subject{commands::ImageChoice{staged, std::nullopt}, path, disk.name, target,
                          checks};
    return RunImage(job, subject, console);
  } catch (const Error& e) {
    SayFailure(job, path, disk.name, LineOf(e), {}, console.out, console.err);
    if (job.command == Command::kConvert) {
      KeepRecord(job, Subject{{path, std::nullopt}, path, disk.name, job.target, std::nullopt},
                 FailedResult(), Ending{std::time(nullptr), "not asked", LineOf(e)}, console.err);
    }
  }
  return 1;
}

// Says on `err` what the appliance holds besides its disks: a certificate,
// a manifest that lists members it lacks or lines that are not read.
void SayContents(const std::string& path, const appliance::Contents& contents, std::ostream& err) {
  if (!contents.certificate.empty()) {
    err << "the appliance " << Escaped(path) << " holds a certificate, "
        << Escaped(contents.certificate) << "; its signature is not checked\n";
  }
  for (const std::string& member : contents.missing) {
    err << "the manifest " << Escaped(contents.manifest) << " lists " << Escaped(member)
        << ", which the appliance does not hold\n";
  }
  if (contents.manifest_unread_lines > 0) {
    err << contents.manifest_unread_lines << " lines of the manifest " << Escaped(contents.manifest)
        << " are not read (not NAME(MEMBER)= DIGEST, or a digest "
        << "other than SHA1, SHA256, SHA512)\n";
  }
}

}  // namespace

int RunAppliance(const Job& job, const std::string& path, Console& console) {
  std::optional<appliance::Contents> contents;
  try {
    contents = appliance::ReadAppliance(path, [&console] { return console.stop.StopRequested(); });
  } catch (const Error& e) {
    SayFailure(job, path, {}, LineOf(e), {}, console.out, console.err);
    return 1;
  }
  if (!contents) {
    console.err << kLead << commands::texts::kInterrupted << '\n';
    return kInterruptedExit;
  }
  std::vector<std::string> repeated;
  const std::vector<Planned> planned = Plan(contents->disks, repeated);
  if (const std::string refusal = Refusal(job, path, planned); !refusal.empty()) {
    console.err << kLead << Escaped(refusal) << '\n';
    return kUsageExit;
  }
  // Inside an appliance no extent or parent can rightly lie outside the
  // private folder its disk is copied into.
  Job disk_job = job;
  disk_job.outside_folder = false;
  if (job.outside_folder) {
    console.err << "--allow-outside-folder has no effect inside an appliance: a disk's extents "
                   "and parents must come from the appliance\n";
  }
  if (!job.json) {
    SayContents(path, *contents, console.err);
    for (const std::string& member : repeated) {
      console.err << Escaped(member) << " is named by several disks of the appliance: it is read "
                  << "once\n";
    }
  }
  int status = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const int disk_status = RunDisk(disk_job, path, *contents, planned, i, console);
    if (disk_status == kInterruptedExit) return disk_status;
    status = Worse(status, disk_status);
  }
  return status;
}

}  // namespace tessaly::cli
