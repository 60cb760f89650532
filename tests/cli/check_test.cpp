// hash and compare: the disk's digests and a raw image checked against the
// disk, with nothing written; the first difference found at its byte, every
// one with --all, and raw images that end early or go on past the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "cli/shell.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

using testing::Images;
using testing::NamesIn;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

TEST(Hash, PrintsTheDisksDigestsAsCoreutilsDoesAndWritesNothing) {
  const std::string dir = ScratchFolder("hash");
  for (const char* layout : {"streamOptimized", "monolithicSparse", "twoGbMaxExtentFlat"}) {
    // The layout is copied into the scratch folder so that NamesIn can list that folder before and
    // after, and catch any file the hash command leaves beside the image.
    std::filesystem::copy(Images() + layout, dir + layout);
    const std::string image = dir + layout + "/disk.vmdk";
    const std::string raw = Images() + layout + "/expected.raw";
    const auto before = NamesIn(dir + layout);
    const Outcome r = RunCli({"hash", image, "--hash", "sha256,md5"});
    ASSERT_EQ(r.code, 0) << layout << ": " << r.err;
    // Each line follows coreutils' "HEX  NAME" form, naming the image rather than expected.raw, in
    // the order --hash listed them. The substr keeps the 64 hex digits of sha256sum's output and
    // the 32 of md5sum's, dropping the "-" name they print for stdin.
    EXPECT_EQ(r.out, Shell("sha256sum < " + raw).substr(0, 64) + "  " + image + "\n" +
                         Shell("md5sum < " + raw).substr(0, 32) + "  " + image + "\n")
        << layout;
    EXPECT_EQ(r.err, "") << layout;
    EXPECT_EQ(NamesIn(dir + layout), before) << layout << ": a file was written";
  }
  // sha256 unless told; the JSON record carries the digests.
  const std::string image = dir + "streamOptimized/disk.vmdk";
  const std::string sha256 =
      Shell("sha256sum < " + Images() + "streamOptimized/expected.raw").substr(0, 64);
  // With no --hash option only one line is printed, the sha256 one.
  EXPECT_EQ(RunCli({"hash", image}).out, sha256 + "  " + image + "\n");
  const Outcome json = RunCli({"hash", image, "--json"});
  ASSERT_EQ(json.code, 0);
  const nlohmann::json record = nlohmann::json::parse(json.out);
  EXPECT_EQ(record["command"], "hash");
  EXPECT_EQ(record["digests"]["sha256"], sha256);
  EXPECT_EQ(record["outcome"], "done");
  // Hashing writes no target, so the record has no "target" key at all.
  EXPECT_FALSE(record.contains("target"));
  // A failure is said as convert says it.
  const Outcome missing = RunCli({"hash", Images() + "missing-extent/disk.vmdk"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  // StartsWith lets further lines follow the first one.
  EXPECT_THAT(missing.err, ::testing::StartsWith("tessaly-cli: " + Images() +
                                                 "missing-extent/disk-flat.vmdk is missing\n"));
}

class Compare : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own scratch folder, named after the test, so the raw files written by Raw
    // are not shared between tests.
    dir = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    image = Images() + "streamOptimized/disk.vmdk";
    disk = ReadFile(Images() + "streamOptimized/expected.raw");
  }
  // Raw writes the bytes into the scratch folder and returns the path, so a row can create its
  // file while it is being built.
  std::string Raw(const std::string& name, const std::string& bytes) {
    WriteFile(dir + name, bytes);
    return dir + name;
  }
  std::string dir;
  std::string image;
  std::string disk;
};

TEST_F(Compare, SaysWhereTheRawImageDiffersAsCmpDoes) {
  std::string changed = disk;
  // Byte 1234567 lies in sector 2411, since 2411 × 512 = 1234432. Bytes 4000000 and 4000001 are
  // next to each other, so --all reports them as one run of 2. The disk must be longer than
  // 4000001 bytes for these indexes to stay in range.
  changed[1234567] ^= 0x01;
  changed[4000000] ^= 0x80;
  changed[4000001] ^= 0x80;
  // This prefix ends before both changed positions.
  const std::string cut = disk.substr(0, 3000000);
  struct Row {
    std::string what;
    std::string raw;
    int code;
    std::string out;  // @ stands for the raw image's path
  };
  const std::string of = " the disk of " + image;
  const Row rows[] = {
      {"the same bytes", Raw("same.raw", disk), 0, "@ holds" + of + ", byte for byte\n"},
      {"one byte changed", Raw("changed.raw", changed), 1,
       "@ differs from" + of + " at byte 1234567 (sector 2411)\n"},
      {"cut short", Raw("cut.raw", cut), 1,
       "@ ends after 3000000 bytes;" + of + " has " + std::to_string(disk.size()) + "\n"},
      {"a byte more", Raw("longer.raw", disk + "x"), 1,
       "@ holds" + of + " and more: " + std::to_string(disk.size() + 1) + " bytes, the disk " +
           std::to_string(disk.size()) + "\n"},
  };
  for (const Row& row : rows) {
    const Outcome r = RunCli({"compare", image, row.raw});
    EXPECT_EQ(r.code, row.code) << row.what << ": " << r.err;
    std::string out = row.out;
    // Each row's expected text holds one @, which is replaced here by that row's raw path.
    out.replace(out.find('@'), 1, row.raw);
    EXPECT_EQ(r.out, out) << row.what;
    EXPECT_EQ(r.err, "") << row.what;
  }
  // --all lists each run that differs, as ddrescue lists positions and sizes.
  const Outcome all = RunCli({"compare", image, dir + "changed.raw", "--all"});
  EXPECT_EQ(all.code, 1);
  // 0x0012D687 is 1234567 and 0x003D0900 is 4000000, each followed by the run's length. The
  // first-difference line is still printed after the list.
  EXPECT_EQ(all.out, "0x0012D687  0x00000001\n0x003D0900  0x00000002\n" + dir +
                         "changed.raw differs from" + of + " at byte 1234567 (sector 2411)\n");
  const Outcome json = RunCli({"compare", image, dir + "changed.raw", "--all", "--json"});
  const nlohmann::json record = nlohmann::json::parse(json.out);
  EXPECT_EQ(record["outcome"], "differs");
  EXPECT_EQ(record["first_difference"], 1234567);
  EXPECT_EQ(record["differences"].size(), 2u);
  EXPECT_EQ(record["differences"][1]["offset"], 4000000);
  EXPECT_EQ(record["differences"][1]["size"], 2);
  // raw_size equals the disk size, because flipping bits leaves the length unchanged.
  EXPECT_EQ(record["raw_size"], disk.size());
}

TEST_F(Compare, TakesASparseFileAndTheStandardInput) {
  // A raw image with holes, as convert writes it: equal without reading
  // them; from a pipe, byte by byte.
  const Outcome written =
      RunCli({"convert", Images() + "monolithicSparse/disk.vmdk", "-o", dir + "sparse.dd"});
  ASSERT_EQ(written.code, 0) << written.err;
  // The target convert writes for the sparse image must compare equal to that same image.
  EXPECT_EQ(RunCli({"compare", Images() + "monolithicSparse/disk.vmdk", dir + "sparse.dd"}).code,
            0);
  const std::string cli = testing::EnvPath("TESSALY_BIN_DIR") + "tessaly-cli";
  // "-" makes compare read the standard input. With -q nothing is printed, so the shell output is
  // only the exit status that echo adds.
  EXPECT_EQ(Shell("cat " + Images() + "streamOptimized/expected.raw | " + cli + " compare -q " +
                  image + " -; echo $?"),
            "0\n");
  std::string changed = disk;
  // Flipping the last byte puts the difference at disk.size() - 1, in sector (disk.size() - 1) /
  // 512.
  changed[disk.size() - 1] ^= 1;
  Raw("last.raw", changed);
  EXPECT_EQ(Shell("cat " + dir + "last.raw | " + cli + " compare " + image + " -; echo $?"),
            "the standard input differs from the disk of " + image + " at byte " +
                std::to_string(disk.size() - 1) + " (sector " +
                std::to_string((disk.size() - 1) / 512) + ")\n1\n");
  // What cannot be compared is an error, exit 2, as for cmp.
  const Outcome none = RunCli({"compare", image, dir + "nosuch.raw"});
  // Exit 2 marks a file that cannot be read, kept apart from 1, which means the bytes differ.
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tessaly-cli: " + dir + "nosuch.raw: No such file or directory\n");
  // A missing image also gives 2, whereas hash reports its missing extent with 1.
  const Outcome no_image = RunCli({"compare", dir + "nosuch.vmdk", dir + "last.raw"});
  EXPECT_EQ(no_image.code, 2);
  EXPECT_EQ(no_image.err, "tessaly-cli: " + dir + "nosuch.vmdk: No such file or directory\n");
}

}  // namespace
}  // namespace tessaly::cli
