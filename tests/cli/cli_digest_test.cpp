// tessaly-cli --hash, checked against what coreutils prints for the target.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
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

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

TEST(Cli, HashPrintsWhatCoreutilsPrintsForTheTarget) {
  const std::string scratch = ScratchFolder("hash");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> tools;  // each digest's coreutils tool, in the order asked
    std::string target;
  };
  for (const Case& c : {
           Case{{"--hash", "sha256"}, {"sha256sum"}, scratch + "out.dd"},
           Case{{"--sparse", "--hash", "md5"}, {"md5sum"}, scratch + "sparse.dd"},
           Case{{"--hash", "sha1"}, {"sha1sum"}, scratch + "back\\slash.dd"},
           Case{{"--hash", "sha256"}, {"sha256sum"}, scratch + "new\nline.dd"},
           // Several at once: a list, and the option again.
           Case{{"--hash", "sha256,md5", "--hash", "sha512", "--hash", "sha1"},
                {"sha256sum", "md5sum", "sha512sum", "sha1sum"},
                scratch + "all.dd"},
       }) {
    std::vector<std::string> args{"convert", Images() + "monolithicSparse/disk.vmdk", "-o",
                                  c.target};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = RunCli(args);
    EXPECT_EQ(r.code, 0) << c.target;
    EXPECT_TRUE(Matches(r.err, kWroteLine)) << r.err;
    EXPECT_TRUE(ReadFile(c.target) == ReadFile(Images() + "monolithicSparse/expected.raw"));
    // The digests of the target file, named as the user named it, each line
    // as its tool prints it ...
    std::string expected;
    for (const std::string& tool : c.tools) expected += Shell(tool + " " + Quoted(c.target));
    EXPECT_EQ(r.out, expected) << c.target;
    // ... which are the digests of the media.
    std::istringstream lines(r.out);
    for (const std::string& tool : c.tools) {
      std::string line;
      std::getline(lines, line);
      std::string hex = line.substr(0, line.find(' '));
      if (!hex.empty() && hex[0] == '\\') hex.erase(0, 1);
      const std::string media =
          Shell(tool + " < " + Quoted(Images() + "monolithicSparse/expected.raw"));
      EXPECT_EQ(hex, media.substr(0, media.find(' '))) << tool;
    }
  }

  // Without -o the line names the target beside the image.
  const std::string image = scratch + "disk.vmdk";
  testing::WriteFile(image, ReadFile(Images() + "streamOptimized/disk.vmdk"));
  const Outcome beside = RunCli({"convert", "--hash", "sha256", image});
  EXPECT_EQ(beside.code, 0);
  EXPECT_EQ(beside.out, Shell("sha256sum " + Quoted(scratch + "disk.dd")));
}

}  // namespace
}  // namespace tessaly::cli
