// OVA appliances through the command line: every disk converted to
// qemu-img's bytes under its own name, size and info listing them, -o for
// one disk or a folder, and each way an appliance can be wrong said in a
// sentence, with nothing left in the private folder where disks are copied
// out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "cli/shell.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

using testing::Images;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

// One References entry for Ovf: the member name and, if compression is non-empty, the
// ovf:compression value.
struct FileRef {
  std::string href;
  std::string compression;  // "gzip", or empty
};

// Builds a descriptor in which each file is named by exactly one Disk, in the order given, each
// with capacity 4 × 2^20 = 4194304 bytes. Ovf({}) gives an empty References and DiskSection.
std::string Ovf(const std::vector<FileRef>& files) {
  std::string references;
  std::string disks;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Ids are 1-based, so the first file is "file1"; EachMemberOnceUnderANameOfItsOwn relies on
    // this to point a third Disk at the first member.
    const std::string id = "file" + std::to_string(i + 1);
    references +=
        "    <File ovf:href=\"" + files[i].href + "\" ovf:id=\"" + id + "\"" +
        (files[i].compression.empty() ? std::string()
                                      : " ovf:compression=\"" + files[i].compression + "\"") +
        "/>\n";
    // The Disk's fileRef repeats the id just written into References, pairing the two sections
    // entry by entry.
    disks += "    <Disk ovf:diskId=\"vmdisk" + std::to_string(i + 1) + "\" ovf:fileRef=\"" + id +
             "\" ovf:capacity=\"4\" ovf:capacityAllocationUnits=\"byte * 2^20\"/>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
         "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\">\n"
         "  <References>\n" +
         references +
         "  </References>\n  <DiskSection>\n    <Info>Virtual disk information</Info>\n" + disks +
         "  </DiskSection>\n</Envelope>\n";
}

// Each test gets a scratch folder named after it. TMPDIR points at its "tmp/" subfolder, so the
// private folder the CLI copies disks into lands where TearDown can check that it was removed.
class Appliances : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    staging = dir + "tmp/";
    std::filesystem::create_directories(staging);
    // The overwrite flag 1 replaces any earlier TMPDIR, and it is set before any RunCli so every
    // run in the test sees it.
    setenv("TMPDIR", staging.c_str(), 1);
    // Two disks: a streamOptimized one as it is, and one of the VMDK stream
    // converter, gzipped.
    std::filesystem::copy_file(Images() + "streamOptimized/disk.vmdk", dir + "vm-disk1.vmdk");
    // The two source images differ, so each output can be matched to its own expected raw image.
    std::filesystem::copy_file(Images() + "stream-converter/disk.vmdk", dir + "vm-disk2.vmdk");
    // gzip -c keeps vm-disk2.vmdk in place beside the .gz, so tests can pack either form.
    ASSERT_EQ(
        std::system(("gzip -c " + dir + "vm-disk2.vmdk > " + dir + "vm-disk2.vmdk.gz").c_str()), 0);
  }
  void TearDown() override {
    // Unset so the process environment does not keep pointing at this test's folder.
    unsetenv("TMPDIR");
    // An empty staging folder shows every private copy was removed, whether the runs in the test
    // succeeded or failed.
    EXPECT_TRUE(std::filesystem::is_empty(staging)) << "the private folder was left behind";
  }
  // Packs `ovf` as NAME.ovf, then the members, into NAME.ova; its path.
  std::string Pack(const std::string& name, const std::string& ovf,
                   const std::vector<std::string>& members) {
    // An empty ovf means no descriptor member at all, which the "no-ovf" row uses.
    if (!ovf.empty()) WriteFile(dir + name + ".ovf", ovf);
    // The command goes to a shell with member names unquoted. Names with spaces or control
    // characters must carry their own quotes, as NamesFromTheArchiveAreEscaped does.
    std::string command = "tar --format=ustar -cf " + dir + name + ".ova -C " + dir;
    if (!ovf.empty()) command += " " + name + ".ovf";
    for (const std::string& member : members) command += " " + member;
    // EXPECT, since gtest's ASSERT cannot be used in a function that returns a value. A failed tar
    // is recorded and the path is still returned.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dir + name + ".ova";
  }
  // The usual appliance: one disk stored as it is and one gzipped, described in that order.
  std::string TwoDisks() {
    return Pack("vm", Ovf({{"vm-disk1.vmdk", ""}, {"vm-disk2.vmdk.gz", "gzip"}}),
                {"vm-disk1.vmdk", "vm-disk2.vmdk.gz"});
  }

  std::string dir;
  std::string staging;
};

// tar given "./" stores its members as "./NAME": the OVF's names still
// find them.
TEST_F(Appliances, MembersStoredWithALeadingDotSlashAreFound) {
  // Passing "./NAME" makes tar store the members under that name, while the OVF names them without
  // the prefix.
  const std::string ova = Pack("dot", Ovf({{"vm-disk1.vmdk", ""}, {"vm-disk2.vmdk.gz", "gzip"}}),
                               {"./vm-disk1.vmdk", "./vm-disk2.vmdk.gz"});
  // Confirms the archive really holds the prefixed name, so the conversion below does meet it.
  ASSERT_THAT(Shell("tar -tf " + ova), ::testing::HasSubstr("./vm-disk1.vmdk\n"));
  const Outcome r = RunCli({"convert", ova, "-o", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each output is named after its member with the disk suffix cut: vm-disk1.vmdk gives
  // vm-disk1.dd and vm-disk2.vmdk.gz gives vm-disk2.dd.
  EXPECT_TRUE(ReadFile(dir + "vm-disk1.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
  EXPECT_TRUE(ReadFile(dir + "vm-disk2.dd") ==
              ReadFile(Images() + "stream-converter/expected.raw"));
}

TEST_F(Appliances, EachDiskConvertsBesideTheApplianceUnderItsOwnName) {
  const std::string ova = TwoDisks();
  // Without -o, each output goes beside the appliance, in dir.
  const Outcome r = RunCli({"convert", ova, "--hash", "sha256"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir + "vm-disk1.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
  EXPECT_TRUE(ReadFile(dir + "vm-disk2.dd") ==
              ReadFile(Images() + "stream-converter/expected.raw"));
  // Each disk gets a heading on stderr with its position and the appliance path.
  EXPECT_THAT(r.err, ::testing::HasSubstr("vm-disk1.vmdk (disk 1 of 2 in " + ova + "):\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("vm-disk2.vmdk (disk 2 of 2 in " + ova + "):\n"));
  // Each disk gets a sha256sum-style line on stdout: the first 64 characters of the expected
  // digest file, two spaces, then the output path.
  EXPECT_THAT(r.out, ::testing::HasSubstr(
                         ReadFile(Images() + "streamOptimized/expected.sha256").substr(0, 64) +
                         "  " + dir + "vm-disk1.dd\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr(
                         ReadFile(Images() + "stream-converter/expected.sha256").substr(0, 64) +
                         "  " + dir + "vm-disk2.dd\n"));

  // Into a folder -o names; one JSON record a disk.
  const std::string folder = dir + "out/";
  std::filesystem::create_directory(folder);
  // With --json, stdout holds one JSON record per line, one per disk.
  const Outcome json = RunCli({"convert", ova, "-o", folder, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  std::istringstream lines(json.out);
  std::string line;
  std::vector<std::string> disks;
  while (std::getline(lines, line)) {
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["image"], ova);
    EXPECT_EQ(record["outcome"], "done");
    // Both disk names start with "vm-diskN.", so substr(0, 8) gives "vm-disk1" or "vm-disk2". The
    // target is therefore the folder plus that plus ".dd".
    EXPECT_EQ(record["target"], folder + record["disk"].get<std::string>().substr(0, 8) + ".dd");
    disks.push_back(record["disk"]);
  }
  // The records come in DiskSection order.
  EXPECT_EQ(disks, (std::vector<std::string>{"vm-disk1.vmdk", "vm-disk2.vmdk"}));

  // The record names the appliance, whose copies are gone, and each disk.
  const Outcome logged =
      RunCli({"convert", ova, "-o", folder, "--json", "--log", dir + "case.log"});
  ASSERT_EQ(logged.code, 0) << logged.err;
  std::istringstream log(ReadFile(dir + "case.log"));
  std::vector<std::string> logged_disks;
  while (std::getline(log, line)) {
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["image"], ova);
    EXPECT_EQ(record["outcome"], "done");
    ASSERT_EQ(record["files"].size(), 1u);
    EXPECT_EQ(record["files"][0]["role"], "appliance");
    EXPECT_EQ(record["files"][0]["path"], ova);
    EXPECT_EQ(record["files"][0]["size"], std::filesystem::file_size(ova));
    logged_disks.push_back(record["disk"]);
  }
  // The log names the same disks in the same order as the --json output.
  EXPECT_EQ(logged_disks, disks);
  // After the logged run, the folder still holds a correct vm-disk2.dd.
  EXPECT_TRUE(ReadFile(folder + "vm-disk2.dd") ==
              ReadFile(Images() + "stream-converter/expected.raw"));
}

// Two members whose names differ only in case, and a third Disk element
// that names the first again: each member is read once, and no raw image
// takes another's name on any file system.
TEST_F(Appliances, EachMemberOnceUnderANameOfItsOwn) {
  // The two copies' names differ only in case. As outputs both would be "sys.dd", which the test
  // expects to come out as sys.dd and sys-2.dd.
  std::filesystem::copy_file(dir + "vm-disk1.vmdk", dir + "sys.vmdk");
  std::filesystem::copy_file(dir + "vm-disk2.vmdk", dir + "sys.VMDK");
  std::string ovf = Ovf({{"sys.vmdk", ""}, {"sys.VMDK", ""}});
  const std::string again =
      "    <Disk ovf:diskId=\"vmdisk3\" ovf:fileRef=\"file1\" ovf:capacity=\"4\" "
      "ovf:capacityAllocationUnits=\"byte * 2^20\"/>\n";
  // The third Disk goes just before DiskSection's closing tag and points at file1 again.
  ovf.insert(ovf.find("  </DiskSection>"), again);
  const std::string ova = Pack("sys", ovf, {"sys.vmdk", "sys.VMDK"});
  const Outcome r = RunCli({"convert", ova});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir + "sys.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
  // The second member gets "-2" added. "disk 2 of 2" shows the repeated Disk is dropped before
  // counting, and a notice names it.
  EXPECT_TRUE(ReadFile(dir + "sys-2.dd") == ReadFile(Images() + "stream-converter/expected.raw"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("sys.VMDK (disk 2 of 2 in " + ova + "):\n"));
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("of 3")));
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "sys.vmdk is named by several disks of the appliance: it is read once\n"));
  // Into a folder -o names, alike.
  const std::string folder = dir + "out/";
  std::filesystem::create_directory(folder);
  // With -o naming a folder, the same "-2" naming holds.
  const Outcome into = RunCli({"convert", ova, "-o", folder});
  ASSERT_EQ(into.code, 0) << into.err;
  EXPECT_TRUE(ReadFile(folder + "sys-2.dd") ==
              ReadFile(Images() + "stream-converter/expected.raw"));
}

// A disk that is a descriptor naming a file outside the appliance is
// refused, --allow-outside-folder or not: that file is not the appliance's.
TEST_F(Appliances, NoExtentComesFromOutsideTheAppliance) {
  // 4 MiB of 'H'. The descriptor's FLAT extent of 8192 sectors (8192 × 512 = 4194304 bytes) names
  // this file by its absolute path, outside the appliance.
  WriteFile(dir + "host-file", std::string(4 << 20, 'H'));
  WriteFile(dir + "outside.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n\n# Extent description\nRW 8192 FLAT \"" +
                dir + "host-file\" 0\n");
  const std::string ova = Pack("outside", Ovf({{"outside.vmdk", ""}}), {"outside.vmdk"});
  // Even with --allow-outside-folder, the run exits 1. It notes that the flag has no effect, names
  // host-file in the error, and writes no output.
  const Outcome r = RunCli({"convert", ova, "--allow-outside-folder"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("--allow-outside-folder has no effect inside an "
                                          "appliance"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("host-file"));
  EXPECT_FALSE(std::filesystem::exists(dir + "outside.dd"));
}

TEST_F(Appliances, SizeAndInfoListTheDisks) {
  const std::string ova = TwoDisks();
  // disk 1's raw size, which size must print as "N Bytes" under disk 1's heading.
  const std::string size =
      std::to_string(std::filesystem::file_size(Images() + "streamOptimized/expected.raw"));
  const Outcome r = RunCli({"size", ova});
  ASSERT_EQ(r.code, 0) << r.err;
  // StartsWith: disk 1's heading and size come first on stdout.
  EXPECT_THAT(r.out, ::testing::StartsWith("vm-disk1.vmdk (disk 1 of 2 in " + ova + "):\n" + size +
                                           " Bytes\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("vm-disk2.vmdk (disk 2 of 2 in " + ova + "):\n"));
  const Outcome info = RunCli({"info", ova, "--json"});
  ASSERT_EQ(info.code, 0) << info.err;
  std::istringstream lines(info.out);
  std::string line;
  int records = 0;
  while (std::getline(lines, line)) {
    // Each info record is convertible and names its disk in DiskSection order; there must be
    // exactly two.
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["command"], "info");
    EXPECT_EQ(record["convertible"], true);
    EXPECT_EQ(record["disk"], records == 0 ? "vm-disk1.vmdk" : "vm-disk2.vmdk");
    ++records;
  }
  EXPECT_EQ(records, 2);
}

TEST_F(Appliances, OutputNamesOneDiskOrAFolder) {
  const std::string one = Pack("one", Ovf({{"vm-disk1.vmdk", ""}}), {"vm-disk1.vmdk"});
  // For an appliance of one disk, -o may name the output file itself.
  const Outcome r = RunCli({"convert", one, "-o", dir + "chosen.dd"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir + "chosen.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
  const Outcome two = RunCli({"convert", TwoDisks(), "-o", dir + "chosen2.dd"});
  // With two disks, a file path for -o is a usage error (exit 2) stated in one sentence, and
  // nothing is written.
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err, "tessaly-cli: the appliance " + dir +
                         "vm.ova holds 2 disks: give a folder with -o, or leave -o out\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "chosen2.dd"));
}

// Replaces only the first occurrence of from. from must occur in text: replace is given find's
// position, and npos there throws std::out_of_range.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Removes only the first occurrence of part, with the same rule that it must occur.
std::string Without(const std::string& text, const std::string& part) {
  return Replaced(text, part, "");
}

// Each row packs an appliance that cannot be converted. The run must exit non-zero, say the row's
// sentence, and leave no .dd file anywhere in dir.
TEST_F(Appliances, WhatCannotBeReadIsSaidAndNothingIsWritten) {
  WriteFile(dir + "plain.vmdk.gz", "this is no gzip data");
  // 80 MiB of zeros in a few KiB: more than the 4 MiB disk the OVF names.
  ASSERT_EQ(std::system(("head -c 83886080 /dev/zero | gzip -c > " + dir + "bomb.vmdk.gz").c_str()),
            0);
  struct Row {
    std::string name;
    std::string ovf;
    std::vector<std::string> members;
    std::string first_line;
  };
  // '@' stands for dir. The bomb row's bound is the Ovf capacity, 4 × 2^20 = 4194304 bytes.
  // Removing the capacity attributes leaves a gzipped disk with no bound. "byte * 2^40" turns 4
  // into 4 TiB, and only the start of that sentence is matched, since the rest is not fixed by the
  // test.
  const Row rows[] = {
      {"no-ovf",
       "",
       {"vm-disk1.vmdk"},
       "the appliance @no-ovf.ova holds no OVF descriptor (a member NAME.ovf)"},
      {"no-disk",
       Ovf({}),
       {"vm-disk1.vmdk"},
       "the appliance @no-disk.ova names no disk in its OVF descriptor no-disk.ovf"},
      {"not-gzip",
       Ovf({{"plain.vmdk.gz", "gzip"}}),
       {"plain.vmdk.gz"},
       "the disk plain.vmdk.gz of @not-gzip.ova is not gzip data"},
      {"bomb",
       Ovf({{"bomb.vmdk.gz", "gzip"}}),
       {"bomb.vmdk.gz"},
       "the disk bomb.vmdk.gz of @bomb.ova unpacks to more than its disk holds (4194304 bytes, "
       "as its OVF descriptor says)"},
      {"no-capacity",
       Without(Ovf({{"bomb.vmdk.gz", "gzip"}}),
               " ovf:capacity=\"4\" ovf:capacityAllocationUnits=\"byte * 2^20\""),
       {"bomb.vmdk.gz"},
       "the disk bomb.vmdk.gz of @no-capacity.ova is gzipped, and its OVF descriptor gives no "
       "capacity"},
      // 4 TiB claimed: more than the staging folder has free.
      {"huge",
       Replaced(Ovf({{"bomb.vmdk.gz", "gzip"}}), "byte * 2^20", "byte * 2^40"),
       {"bomb.vmdk.gz"},
       "the disk bomb.vmdk.gz of @huge.ova may take "},
  };
  for (const Row& row : rows) {
    const std::string ova = Pack(row.name, row.ovf, row.members);
    std::string expected = row.first_line;
    // Only the first '@' is replaced; each row's sentence holds exactly one.
    expected.replace(expected.find('@'), 1, dir);
    const Outcome r = RunCli({"convert", ova});
    EXPECT_NE(r.code, 0) << row.name;
    EXPECT_THAT(r.err, ::testing::HasSubstr(expected)) << row.name;
    // The scan covers all of dir. Since no row may write, any .dd present fails the row in which
    // it is found.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension(), ".dd") << row.name << ": " << entry.path();
    }
  }
  // A member stored sparse (GNU tar -S) may unpack to far more than the
  // appliance holds: refused before anything is copied out.
  WriteFile(dir + "holes.ovf", Ovf({{"holes.vmdk", ""}}));
  // Makes a 64 MiB file of holes with four bytes written at its start. conv=notrunc keeps the 64
  // MiB size. tar's GNU format with -S stores the file as a sparse member.
  ASSERT_EQ(std::system(("cd " + dir +
                         " && truncate -s 64M holes.vmdk && printf KDMV | dd "
                         "of=holes.vmdk conv=notrunc status=none && tar --format=gnu -S -cf "
                         "holes.ova holes.ovf holes.vmdk")
                            .c_str()),
            0);
  const Outcome holes = RunCli({"convert", dir + "holes.ova"});
  // Exit 1, the sparse member named in the error, and no holes.dd written.
  EXPECT_EQ(holes.code, 1);
  EXPECT_THAT(holes.err, ::testing::HasSubstr("the disk holes.vmdk of " + dir +
                                              "holes.ova is stored as a sparse tar member"));
  EXPECT_FALSE(std::filesystem::exists(dir + "holes.dd"));
  // A disk that is missing fails alone: the other is still converted.
  const std::string missing =
      Pack("missing", Ovf({{"vm-disk1.vmdk", ""}, {"vm-disk9.vmdk", ""}}), {"vm-disk1.vmdk"});
  const Outcome r = RunCli({"convert", missing});
  // The run exits 1 because one disk failed. That disk's error ends in "nothing was written",
  // while vm-disk1.dd is still converted in full.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("the appliance " + missing +
                                          " holds no member vm-disk9.vmdk, which its OVF "
                                          "descriptor names\nnothing was written\n"));
  EXPECT_TRUE(ReadFile(dir + "vm-disk1.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
}

// A manifest "ALGORITHM(MEMBER)= HEX" for each of `members` (in `dir`),
// with `tool` (sha256sum, sha1sum) giving the digests.
std::string ManifestOf(const std::string& dir, const std::string& algorithm,
                       const std::string& tool, const std::vector<std::string>& members) {
  std::string manifest;
  for (const std::string& member : members) {
    const std::string hex =
        Shell("cd " + dir + " && " + tool + " < " + member + " | cut -d' ' -f1");
    // The digest is cut at the first newline, dropping the trailing line feed from Shell's output.
    manifest += algorithm + "(" + member + ")= " + hex.substr(0, hex.find('\n')) + "\n";
  }
  return manifest;
}

// The manifest's digest of each member is checked while it is copied out:
// a disk that differs is refused by name and nothing of it is written; an
// OVF descriptor that differs refuses the appliance; what it does not list,
// or lists and the appliance lacks, is said.
TEST_F(Appliances, TheManifestIsCheckedOnTheWay) {
  // One descriptor, m.ovf, serves every row. good lists it and both disks, so the descriptor is
  // checked too.
  const std::string ovf = Ovf({{"vm-disk1.vmdk", ""}, {"vm-disk2.vmdk.gz", "gzip"}});
  WriteFile(dir + "m.ovf", ovf);
  const std::string good =
      ManifestOf(dir, "SHA256", "sha256sum", {"m.ovf", "vm-disk1.vmdk", "vm-disk2.vmdk.gz"});
  const std::string wrong_hex(64, '0');
  // Replaces the 64 hex characters after a member's "= " with zeros. This fits only the SHA256
  // manifest, whose digests are 64 characters.
  auto with_hex = [&](const std::string& member) {
    const std::size_t line = good.find("(" + member + ")= ");
    std::string changed = good;
    // The search for "= " starts at that member's line, so only that member's digest is changed.
    changed.replace(good.find("= ", line) + 2, 64, wrong_hex);
    return changed;
  };
  // m.mf goes in as a member; Pack adds m.ovf before it. m.mf is rewritten for each row before
  // packing.
  const std::vector<std::string> members = {"m.mf", "vm-disk1.vmdk", "vm-disk2.vmdk.gz"};
  struct Row {
    std::string name;
    std::string manifest;
    int status;
    std::vector<std::string> said;  // each on stderr
    bool disk1_written;
    bool disk2_written;
  };
  const std::string ova = "@.ova";  // the row's appliance
  // sha1-spaced: Replaced changes only the first match, so only the m.ovf line gets spaces around
  // its parenthesis and "=". disk2-changed exits 1 yet still writes disk 1. ovf-changed refuses
  // the whole appliance. partly-listed drops vm-disk2's line and lists the absent notes.txt; both
  // are said and the run exits 0.
  const Row rows[] = {
      {"all-good",
       good,
       0,
       {"manifest checked: the SHA256 of vm-disk1.vmdk is the one m.mf lists\n",
        "manifest checked: the SHA256 of vm-disk2.vmdk.gz is the one m.mf lists\n"},
       true,
       true},
      {"sha1-spaced",
       Replaced(Replaced(ManifestOf(dir, "SHA1", "sha1sum",
                                    {"m.ovf", "vm-disk1.vmdk", "vm-disk2.vmdk.gz"}),
                         "(", " ("),
                ")=", ") ="),
       0,
       {"manifest checked: the SHA1 of vm-disk2.vmdk.gz is the one m.mf lists\n"},
       true,
       true},
      {"disk2-changed",
       with_hex("vm-disk2.vmdk.gz"),
       1,
       {"the manifest's SHA256 of vm-disk2.vmdk.gz in @.ova differs: the appliance is damaged or "
        "changed\n"},
       true,
       false},
      {"ovf-changed",
       with_hex("m.ovf"),
       1,
       {"the manifest's SHA256 of m.ovf in @.ova differs: the appliance is damaged or changed\n"},
       false,
       false},
      {"partly-listed",
       good.substr(0, good.find("SHA256(vm-disk2")) + "SHA256(notes.txt)= " + wrong_hex + "\n",
       0,
       {"the manifest m.mf lists notes.txt, which the appliance does not hold\n",
        "manifest m.mf does not list vm-disk2.vmdk.gz: not checked\n"},
       true,
       true},
  };
  for (const Row& row : rows) {
    const std::string out = dir + row.name + "/";
    std::filesystem::create_directory(out);
    WriteFile(dir + "m.mf", row.manifest);
    const std::string packed = Pack("m", ovf, members);
    // Renamed after the row, so each message names the row's appliance, while the members inside
    // stay m.ovf and m.mf.
    const std::string named = dir + row.name + ".ova";
    std::filesystem::rename(packed, named);
    const Outcome r = RunCli({"convert", named, "-o", out});
    EXPECT_EQ(r.code, row.status) << row.name << ": " << r.err;
    for (std::string said : row.said) {
      // '@' becomes dir plus the row name, giving that row's renamed appliance path in "@.ova".
      if (const std::size_t at = said.find('@'); at != std::string::npos) {
        said.replace(at, 1, dir + row.name);
      }
      EXPECT_THAT(r.err, ::testing::HasSubstr(said)) << row.name;
    }
    // out is the row's own folder, so these checks see only that row's outputs.
    EXPECT_EQ(std::filesystem::exists(out + "vm-disk1.dd"), row.disk1_written) << row.name;
    EXPECT_EQ(std::filesystem::exists(out + "vm-disk2.dd"), row.disk2_written) << row.name;
    if (row.disk2_written) {
      EXPECT_TRUE(ReadFile(out + "vm-disk2.dd") ==
                  ReadFile(Images() + "stream-converter/expected.raw"))
          << row.name;
    }
  }
  // The record and --json carry the check, and the certificate's presence.
  const std::string one_disk = Ovf({{"vm-disk1.vmdk", ""}});
  WriteFile(dir + "s.ovf", one_disk);
  WriteFile(dir + "s.mf", ManifestOf(dir, "SHA256", "sha256sum", {"s.ovf", "vm-disk1.vmdk"}));
  WriteFile(dir + "s.cert", "a certificate\n");
  const std::string signed_ova = Pack("s", one_disk, {"s.mf", "s.cert", "vm-disk1.vmdk"});
  const std::string out = dir + "signed/";
  std::filesystem::create_directory(out);
  // -o names a file, which is allowed here since the appliance holds one disk.
  const Outcome text = RunCli({"convert", signed_ova, "-o", out + "a.dd", "--log", out + "log"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.err, ::testing::HasSubstr("the appliance " + signed_ova +
                                             " holds a certificate, s.cert; its signature is not "
                                             "checked\n"));
  EXPECT_THAT(
      ReadFile(out + "log"),
      ::testing::HasSubstr("\nmanifest:       checked: the SHA256 of vm-disk1.vmdk is the one "
                           "s.mf lists\ncertificate:    s.cert, its signature not checked\n"));
  const Outcome json = RunCli({"convert", signed_ova, "-o", out + "b.dd", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The whole of stdout parses as one JSON record, one per disk, with manifest and certificate
  // fields.
  const nlohmann::json record = nlohmann::json::parse(json.out);
  EXPECT_EQ(record["manifest"]["file"], "s.mf");
  EXPECT_EQ(record["manifest"]["member"], "vm-disk1.vmdk");
  EXPECT_EQ(record["manifest"]["checked"], true);
  EXPECT_EQ(record["manifest"]["algorithm"], "SHA256");
  EXPECT_EQ(record["certificate"], "s.cert");
}

// Names from the archive (members, the OVF's references) may hold control
// characters: they reach the terminal and the record escaped, never raw.
TEST_F(Appliances, NamesFromTheArchiveAreEscaped) {
  const std::string esc = "\x1b[2J";
  // A disk whose OVF name holds a line feed, beside a manifest and a
  // certificate whose member names hold an escape sequence.
  std::string ovf = Ovf({{"vm&#10;disk1.vmdk", ""}});
  std::filesystem::copy_file(dir + "vm-disk1.vmdk", dir + "vm\ndisk1.vmdk");
  WriteFile(dir + "m" + esc + ".mf",
            "SHA256(gone" + esc + ".vmdk)= " + std::string(64, '0') + "\n");
  WriteFile(dir + "m" + esc + ".cert", "certificate\n");
  // Each name is wrapped in single quotes so the shell passes the escape byte and the line feed to
  // tar unchanged.
  const std::string ova =
      Pack("m", ovf, {"'m" + esc + ".mf'", "'m" + esc + ".cert'", "'vm\ndisk1.vmdk'"});
  const Outcome r = RunCli({"convert", ova, "-o", dir + "out.dd", "--log", dir + "log"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Neither stderr nor the log holds the raw escape byte or the name with a raw line feed.
  for (const std::string& said : {r.err, ReadFile(dir + "log")}) {
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(said.find("vm\ndisk1"), std::string::npos) << said;
  }
  // The escape byte shows as backslash-e and the line feed as backslash-n.
  EXPECT_THAT(r.err, ::testing::HasSubstr("holds a certificate, m\\e[2J.cert;"));
  EXPECT_THAT(r.err,
              ::testing::HasSubstr("lists gone\\e[2J.vmdk, which the appliance does not hold"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("\nvm\\ndisk1.vmdk (disk 1 of 1 in "));
  EXPECT_THAT(ReadFile(dir + "log"), ::testing::HasSubstr("\ndisk:           vm\\ndisk1.vmdk\n"));
}

// hash names each disk after its appliance, on stdout alone, so that
// sha256sum -c reads the lines back; compare takes an appliance of one disk.
TEST_F(Appliances, HashNamesEachDiskAfterItsAppliance) {
  const std::string ova = TwoDisks();
  const Outcome r = RunCli({"hash", ova});
  ASSERT_EQ(r.code, 0) << r.err;
  // Exact equality: stdout holds only the two digest lines. Each names "appliance:member", and the
  // disk headings go to stderr.
  EXPECT_EQ(r.out, ReadFile(Images() + "streamOptimized/expected.sha256").substr(0, 64) + "  " +
                       ova + ":vm-disk1.vmdk\n" +
                       ReadFile(Images() + "stream-converter/expected.sha256").substr(0, 64) +
                       "  " + ova + ":vm-disk2.vmdk\n");
  EXPECT_THAT(r.err, ::testing::HasSubstr("vm-disk1.vmdk (disk 1 of 2 in " + ova + "):\n"));
  const Outcome two = RunCli({"compare", ova, Images() + "streamOptimized/expected.raw"});
  // compare with a two-disk appliance is a usage error (exit 2) with a one-sentence reason.
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err, "tessaly-cli: the appliance " + ova +
                         " holds 2 disks: compare takes an appliance of one disk\n");
  const std::string one = Pack("one", Ovf({{"vm-disk1.vmdk", ""}}), {"vm-disk1.vmdk"});
  // With one disk the appliance compares as that disk and matches its raw image.
  const Outcome same = RunCli({"compare", one, Images() + "streamOptimized/expected.raw"});
  EXPECT_EQ(same.code, 0) << same.err;
}

// The status of an appliance is its worst disk's: a disk that failed
// outweighs one salvaged with gaps, which outweighs one done.
TEST_F(Appliances, TheStatusIsTheWorstDisks) {
  // A monolithicSparse disk cut short: salvaged with gaps (3).
  ASSERT_EQ(std::system(("cd " + dir +
                         " && head -c 4194304 /dev/urandom > cut.raw"
                         " && qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse "
                         "cut.raw vm-cut.vmdk"
                         " && truncate -s $(( $(stat -c %s vm-cut.vmdk) / 2 )) vm-cut.vmdk")
                            .c_str()),
            0);
  struct Row {
    std::vector<FileRef> disks;
    std::vector<std::string> members;
    int status;
  };
  // Row 1: done plus salvaged gives 3. Rows 2 and 3 pair salvaged with a missing member in both
  // orders and give 1, so the worst status wins whatever the order.
  const Row rows[] = {
      {{{"vm-disk1.vmdk", ""}, {"vm-cut.vmdk", ""}}, {"vm-disk1.vmdk", "vm-cut.vmdk"}, 3},
      {{{"vm-cut.vmdk", ""}, {"vm-gone.vmdk", ""}}, {"vm-cut.vmdk"}, 1},
      {{{"vm-gone.vmdk", ""}, {"vm-cut.vmdk", ""}}, {"vm-cut.vmdk"}, 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string name = "worst" + std::to_string(++n);
    const std::string ova = Pack(name, Ovf(row.disks), row.members);
    const std::string out = dir + name + "/";
    std::filesystem::create_directory(out);
    // --salvage lets the cut disk finish with gaps instead of failing, and each row writes into
    // its own folder.
    const Outcome r = RunCli({"convert", ova, "-o", out, "--salvage"});
    EXPECT_EQ(r.code, row.status) << name << ": " << r.err;
  }
}

}  // namespace
}  // namespace tessaly::cli
