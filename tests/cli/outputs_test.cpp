// Nothing the user hands over is ever written over: every output (the
// target, the standard output, --map, --log) is checked against every file
// read (the image, its extents, its parents, an appliance) and against the
// other outputs, before anything is opened for writing. Each row names the
// files by their place in a scratch folder and checks that every file there
// before the run holds the same bytes after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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

// Every regular file below `dir` (links followed) and its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
  }
  return files;
}

// A scratch folder holding a sparse image, a flat image, a snapshot chain,
// an appliance, links to the sparse image, a FIFO and a folder.
std::string Evidence(const std::string& name) {
  const std::string dir = ScratchFolder(name);
  std::filesystem::copy_file(Images() + "monolithicSparse/disk.vmdk", dir + "e.vmdk");
  std::filesystem::copy(Images() + "monolithicFlat", dir + "flat");
  std::filesystem::copy(testing::EnvPath("TESSALY_HOSTILE") + "chain", dir + "chain");
  std::filesystem::create_hard_link(dir + "e.vmdk", dir + "hard.vmdk");
  std::filesystem::create_symlink(dir + "e.vmdk", dir + "soft.vmdk");
  WriteFile(dir + "old.dd", "an old target\n");
  std::filesystem::create_directory(dir + "folder");
  EXPECT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir + "ova");
  std::filesystem::copy_file(Images() + "streamOptimized/disk.vmdk", dir + "ova/disk.vmdk");
  WriteFile(dir + "ova/self.ovf",
            "<?xml version=\"1.0\"?>\n<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
            "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\"><References><File "
            "ovf:href=\"disk.vmdk\" ovf:id=\"f\"/></References><DiskSection><Disk "
            "ovf:diskId=\"d\" ovf:fileRef=\"f\" ovf:capacity=\"4194304\"/></DiskSection>"
            "</Envelope>\n");
  EXPECT_EQ(
      std::system(("tar -C " + dir + "ova -cf " + dir + "self.ova self.ovf disk.vmdk").c_str()), 0);
  std::filesystem::remove_all(dir + "ova");
  return dir;
}

struct Row {
  std::string what;
  std::vector<std::string> args;  // after "convert"; "@" stands for the scratch folder
  int code;
  std::string first_line;  // a pattern for stderr's first line
};

const Row kRows[] = {
    {"a map over the image",
     {"@e.vmdk", "-o", "@r.dd", "--salvage", "--map", "@e.vmdk"},
     2,
     "--map names the image @e.vmdk: nothing was written"},
    {"a map over a flat image's extent",
     {"@flat/disk.vmdk", "-o", "@r.dd", "--salvage", "--map", "@flat/disk-flat.vmdk"},
     2,
     "--map names the image's extent @flat/disk-flat.vmdk"},
    {"a map over the target",
     {"@e.vmdk", "-o", "@old.dd", "--salvage", "--map", "@old.dd"},
     2,
     "--map names the target @old.dd: nothing was written"},
    {"a map over the default target",
     {"@e.vmdk", "--salvage", "--map", "@e.dd"},
     2,
     "--map names the target @e.dd: nothing was written"},
    {"a log over the image",
     {"@e.vmdk", "-o", "@r.dd", "--log", "@e.vmdk"},
     2,
     "--log names the image @e.vmdk: nothing was written"},
    {"a log over the image through a hard link",
     {"@e.vmdk", "-o", "@r.dd", "--log", "@hard.vmdk"},
     2,
     "--log names the image @e.vmdk: nothing was written"},
    {"a log over the image through a symbolic link",
     {"@e.vmdk", "-o", "@r.dd", "--log", "@soft.vmdk"},
     2,
     "--log names the image @e.vmdk: nothing was written"},
    {"a log over the target",
     {"@e.vmdk", "-o", "@old.dd", "--log", "@old.dd"},
     2,
     "--log names the target @old.dd: nothing was written"},
    {"a log over a parent",
     {"@chain/top.vmdk", "-o", "@r.dd", "--log", "@chain/base.vmdk"},
     2,
     "--log names the parent image @chain/base.vmdk"},
    {"the log and the map one file",
     {"@e.vmdk", "-o", "@r.dd", "--log", "@x.log", "--salvage", "--map", "@x.log"},
     2,
     "--log and --map name the same file @x.log: nothing was written"},
    {"a log that is a FIFO",
     {"@e.vmdk", "-o", "@r.dd", "--log", "@fifo"},
     1,
     "the log @fifo cannot be written: it is not a regular file"},
    {"a map that is a folder",
     {"@e.vmdk", "-o", "@r.dd", "--salvage", "--map", "@folder"},
     1,
     "the map @folder cannot be written: Is a directory"},
    {"an appliance as its own target",
     {"@self.ova", "-o", "@self.ova"},
     1,
     "source and target are the same file: @self.ova"},
    {"a log over the appliance",
     {"@self.ova", "-o", "@r.dd", "--log", "@self.ova"},
     2,
     "--log names the appliance @self.ova: nothing was written"},
};

std::string Placed(const std::string& text, const std::string& dir) {
  std::string placed;
  for (char c : text) placed += c == '@' ? dir : std::string(1, c);
  return placed;
}

TEST(Outputs, NeverWriteOverAFileReadOrAnotherOutput) {
  const std::string dir = Evidence("outputs");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const auto before = Snapshot(dir);
    std::vector<std::string> args{"convert"};
    for (const std::string& arg : row.args) args.push_back(Placed(arg, dir));
    const Outcome r = RunCli(args);
    EXPECT_EQ(r.code, row.code) << r.err;
    // The first line said, after an appliance's line that names its disk.
    std::string said = r.err.substr(0, r.err.find('\n'));
    if (Matches(said, ".* \\(disk 1 of 1 in .*\\):")) {
      said = r.err.substr(said.size() + 1, r.err.find('\n', said.size() + 1) - said.size() - 1);
    }
    EXPECT_EQ(said, "tessaly-cli: " + Placed(row.first_line, dir));
    EXPECT_TRUE(Snapshot(dir) == before) << "a file changed, or one was added";
  }
}

// The standard output opened onto the image (a shell's 1<>) is refused
// like any other output.
TEST(Outputs, TheStandardOutputIsNeverTheImage) {
  const std::string dir = Evidence("outputs-stdout");
  const auto before = Snapshot(dir);
  const std::string cli = testing::EnvPath("TESSALY_BIN_DIR") + "tessaly-cli";
  const std::string err = ScratchFolder("outputs-stdout-err") + "err";
  const std::string code =
      Shell("cd " + dir + " && " + cli + " convert e.vmdk -o - 2>" + err + " 1<>e.vmdk; echo $?");
  EXPECT_EQ(code, "2\n");
  EXPECT_THAT(ReadFile(err),
              ::testing::StartsWith("tessaly-cli: the standard output is the image e.vmdk\n"));
  EXPECT_TRUE(Snapshot(dir) == before);
}

// The partial file's name fits where the target's does: a target name as
// long as the folder takes converts, and nothing partial is left.
TEST(Outputs, ATargetNameAsLongAsTheFolderTakesIsWritten) {
  const std::string dir = ScratchFolder("outputs-long-name");
  const std::string target = dir + std::string(252, 'n') + ".dd";  // 255 bytes
  const Outcome r = RunCli({"convert", Images() + "streamOptimized/disk.vmdk", "-o", target});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(target) == ReadFile(Images() + "streamOptimized/expected.raw"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tessaly::cli
