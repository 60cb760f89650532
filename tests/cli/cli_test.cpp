// tessaly-cli's words and exit codes, run in process on real images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "cli/run_cli.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

// What this build says of an appliance without an OVF descriptor.
#ifdef _WIN32
const char* const kNoOvf =
    "is not read by this build: unpack it (tar -xf) and convert the .vmdk files it holds";
#else
const char* const kNoOvf = "holds no OVF descriptor (a member NAME.ovf)";
#endif

using testing::FakeLib;
using testing::FakeLibFolder;
using testing::Images;
using testing::ReadFile;
using testing::RealLibFolder;
using testing::ScratchFolder;

// The three lines divide down by 1024: 1073741824 bytes / 1024 = 1048576 KBytes, and / 1024 again
// = 1024 MBytes. All of them go to stdout and nothing goes to stderr.
TEST(Cli, SizePrintsTheThreeLinesOnStdout) {
  const Outcome r = RunCli({"size", Images() + "gib.vmdk"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1073741824 Bytes\n1048576 KBytes\n1024 MBytes\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, ConvertWritesTheImageAndTheTime) {
  const std::string target = ScratchFolder("convert") + "out.dd";
  const Outcome r = RunCli({"convert", Images() + "streamOptimized/disk.vmdk", "-o", target});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // The report of the write goes to stderr, so stdout stays empty. kWroteLine is matched as a
  // pattern rather than compared, because the line carries a time.
  EXPECT_TRUE(Matches(r.err, kWroteLine)) << r.err;
  // EXPECT_TRUE over == compares the two images byte for byte without gtest printing both whole
  // files on a failure.
  EXPECT_TRUE(ReadFile(target) == ReadFile(Images() + "streamOptimized/expected.raw"));

  // --verbose is given before the command here, and after it (-v) in the next call. Both must
  // still end with the same wrote line.
  const Outcome verbose =
      RunCli({"--verbose", "convert", Images() + "monolithicSparse/disk.vmdk", "-o", target});
  EXPECT_EQ(verbose.code, 0);
  EXPECT_TRUE(Matches(verbose.err, kWroteLine)) << verbose.err;
  // -v after the command too; -q says nothing where all went well.
  EXPECT_EQ(RunCli({"convert", Images() + "monolithicSparse/disk.vmdk", "-o", target, "-v"}).code,
            0);
  // -q is placed between the command and the image; a quiet success leaves stderr empty.
  const Outcome quiet =
      RunCli({"convert", "-q", Images() + "monolithicSparse/disk.vmdk", "-o", target});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(Cli, HashIsTheDigestOfTheDisk) {
  // On every platform, whichever library computes it.
  const std::string target = ScratchFolder("hash-any") + "out.dd";
  const Outcome r =
      RunCli({"convert", "--hash", "sha256", Images() + "streamOptimized/disk.vmdk", "-o", target});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the first line of expected.sha256 is kept; anything after the digest on that line is not
  // cut here.
  std::string expected = ReadFile(Images() + "streamOptimized/expected.sha256");
  expected = expected.substr(0, expected.find('\n'));
  // A sha256 is 64 hex digits. Stopping here keeps a malformed expected file from turning the
  // search below into a match on a short string.
  ASSERT_EQ(expected.size(), 64u);
  // The digest is followed by two spaces, as in sha256sum's "DIGEST  NAME" lines, and may sit
  // anywhere in stdout.
  EXPECT_NE(r.out.find(expected + "  "), std::string::npos) << r.out;
}

TEST(Cli, FailuresSayTheirTextOnStderrAndExitNonZero) {
  const std::string scratch = ScratchFolder("failures");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must exit 1, leave stdout empty and start stderr with its text. The same-file case
  // gives only the start of its message.
  for (const Case& c : {
           Case{{"size", Images() + "not-an-image.vmdk"},
                "tessaly-cli: " + Images() + "not-an-image.vmdk is not a VMDK image\n"},
           // The system's own words for a file that is not there.
           Case{{"size", scratch + "nothing-here.vmdk"},
                "tessaly-cli: " + scratch + "nothing-here.vmdk: " +
                    platform::CannotRead(scratch + "nothing-here.vmdk").value_or("?") + "\n"},
           Case{{"convert", Images() + "missing-extent/disk.vmdk", "-o", scratch + "x.dd"},
                "tessaly-cli: " + platform::NativePath(Images() + "missing-extent/disk-flat.vmdk") +
                    " is missing\nnothing was written\n"},
           Case{{"convert", Images() + "gib.vmdk", "-o", Images() + "gib.vmdk"},
                "tessaly-cli: source and target are the same file: "},
       }) {
    const Outcome r = RunCli(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    // rfind from position 0 returns 0 only when r.err begins with c.err, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The second argument is the folder the library is loaded from. The scratch folder holds none,
  // so even a good image fails, and the message names the library's file name.
  const Outcome no_lib = RunCli({"size", Images() + "gib.vmdk"}, scratch);
  EXPECT_EQ(no_lib.code, 1);
  EXPECT_EQ(no_lib.err,
            std::string("tessaly-cli: could not find ") + platform::kLibraryFileName + "\n");
}

TEST(Cli, ReadFailuresAreNotSuccess) {
  FakeScript& fake = FakeLib(FakeLibFolder());
  // 3 * 65536 = 196608, the offset the expected message names.
  fake.fail_read_at = 3 * 65536;
  const std::string folder = ScratchFolder("read-failure");
  // An empty file serves as the image, since the fake library, not the file's bytes, supplies the
  // disk.
  testing::WriteFile(folder + "disk.vmdk", "");
  const Outcome r =
      RunCli({"convert", folder + "disk.vmdk", "-o", folder + "out.dd"}, FakeLibFolder());
  EXPECT_EQ(r.code, 1);
  // [^\n]* stands for the folder before out.dd. The last line offers --salvage as the way past the
  // failed read.
  EXPECT_TRUE(
      Matches(r.err,
              "tessaly-cli: read failed at offset 196608: fake libvmdk: read failed\n[^\n]*out.dd "
              "was not "
              "written\n--salvage writes zeros where the image cannot be read "
              "and goes on\n"))
      << r.err;

  // With handle creation made to fail, the exact message below shows nothing else is reported, not
  // even about the relative name "disk.vmdk".
  FakeLib(FakeLibFolder()).initialize_result = -1;
  const Outcome no_handle = RunCli({"size", "disk.vmdk"}, FakeLibFolder());
  EXPECT_EQ(no_handle.code, 1);
  EXPECT_EQ(no_handle.err, "tessaly-cli: could not create a libvmdk handle\n");
}

// A regular file is replaced by the whole image or not at all, on every
// platform: a failed read leaves the old target and no partial file.
TEST(Cli, ARegularTargetIsReplacedWholeOrNotAtAll) {
  const std::string folder = ScratchFolder("replace-whole");
  const std::string target = folder + "disk.dd";
  testing::WriteFile(folder + "disk.vmdk", "");
  testing::WriteFile(target, "the old image");
  FakeLib(FakeLibFolder()).fail_read_at = 3 * 65536;
  // Without -o the target is the image's name with .dd beside it, here the disk.dd written with
  // old bytes above.
  EXPECT_EQ(RunCli({"convert", folder + "disk.vmdk"}, FakeLibFolder()).code, 1);
  EXPECT_EQ(ReadFile(target), "the old image");

  // Calling FakeLib again without setting fail_read_at gives a script whose reads succeed, so this
  // conversion completes.
  FakeLib(FakeLibFolder());
  EXPECT_EQ(RunCli({"convert", folder + "disk.vmdk"}, FakeLibFolder()).code, 0);
  // 1u << 20 = 1048576 bytes, the size of the disk the fake supplies by default.
  EXPECT_EQ(ReadFile(target).size(), 1u << 20);
  // Only the image and the target are in the folder: no partial file.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // UnorderedElementsAre is used because directory_iterator gives no set order.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("disk.vmdk", "disk.dd"));
}

// -o FOLDER writes the image's name with .dd inside it, as cp does.
TEST(Cli, AFolderTargetGetsTheImagesName) {
  const std::string folder = ScratchFolder("folder-target");
  const Outcome r = RunCli({"convert", Images() + "streamOptimized/disk.vmdk", "-o", folder});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(folder + "disk.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
}

TEST(Cli, NoDigestForAConversionThatFailed) {
  FakeScript& fake = FakeLib(FakeLibFolder());
  // media_size 3 << 20 is 3 MiB. fail_read_at is 2097152 + 5, yet the message reports 2097152,
  // where the failing read begins.
  fake.media_size = 3 << 20;
  fake.fail_read_at = (2 << 20) + 5;
  const std::string folder = ScratchFolder("hash-failure");
  testing::WriteFile(folder + "disk.vmdk", "");
  const Outcome r =
      RunCli({"convert", "--hash", "sha256", folder + "disk.vmdk", "-o", folder + "out.dd"},
             FakeLibFolder());
  EXPECT_EQ(r.code, 1);
  // Stdout stays empty: no digest is printed for a conversion that failed.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      Matches(r.err,
              "tessaly-cli: read failed at offset 2097152: [^\n]*\n[^\n]*out.dd was not written\n"
              "--salvage[^\n]*\n"))
      << r.err;
}

TEST(Cli, TheProgressLineReachesTheEndOnATerminal) {
  const std::string target = ScratchFolder("progress") + "out.dd";
  // The third argument asks for a terminal on stderr, which the test name ties to the progress
  // line appearing.
  const Outcome r = RunCli({"convert", Images() + "streamOptimized/disk.vmdk", "-o", target},
                           RealLibFolder(), true);
  EXPECT_EQ(r.code, 0);
  // Any number of \r-led percentage updates may come first. The line must then reach \r100% and
  // end with a newline before the wrote line.
  EXPECT_TRUE(Matches(r.err, "(\r[ 0-9]+%[^\r\n]*)*\r100%[^\r\n]*\n" + kWroteLine)) << r.err;
}

TEST(Cli, UsageErrorsExitTwoAndHelpAndVersionZero) {
  // Usage errors covered: no arguments, a command without an image, an unknown command, an unknown
  // option, an unknown digest, and the chunk engine with --sparse or with --hash.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"size"},
        {"frobnicate", "x"},
        {"convert", "a", "--bogus"},
        {"convert", "a", "--hash", "crc32"},
        {"convert", "a", "--engine", "chunk", "--sparse"},
        {"convert", "a", "--engine", "chunk", "--hash", "md5"}}) {
    EXPECT_EQ(RunCli(args).code, 2) << args.size();
  }
  const Outcome version = RunCli({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("tessaly-cli 0.1 (MIT licence)\nlibvmdk "));
  const Outcome help = RunCli({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("convert"));
}

// A tar archive of one member and no OVF descriptor: an appliance, never
// handed to libvmdk as an image. This build says what it makes of it.
TEST(Cli, AnArchiveIsTakenForAnAppliance) {
  // A 512-byte ustar header is built by hand. It holds the name at 0, the mode at 100, the size in
  // octal at 124 (4, the length of "hey\n") and the time at 136.
  std::string header(512, '\0');
  header.replace(0, 9, "notes.txt");
  header.replace(100, 7, "0000644");
  header.replace(124, 11, "00000000004");  // size
  header.replace(136, 11, "00000000000");  // time
  // Type flag '0' marks a regular file; the magic "ustar" plus NUL goes at 257 and the version
  // "00" at 263.
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  // The tar checksum is summed with its own eight bytes read as spaces, so the field is blanked
  // before the loop.
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  // The sum is stored as six octal digits and a NUL, which leaves the field's eighth byte a space.
  header.replace(148, 7, std::string(checksum, 6) + '\0');
  std::string data = "hey\n";
  data.resize(512, '\0');
  const std::string ova = ScratchFolder("appliance") + "a.ova";
  // The data block is padded to 512 bytes, and two zero blocks (1024 bytes) end the archive.
  testing::WriteFile(ova, header + data + std::string(1024, '\0'));
  // No -o is given; the refusal comes before any target is made.
  const Outcome r = RunCli({"convert", ova});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tessaly-cli: the appliance " + ova + " " + kNoOvf + "\nnothing was written\n");
}

}  // namespace
}  // namespace tessaly::cli
