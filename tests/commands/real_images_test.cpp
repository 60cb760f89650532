// The commands on images made by qemu-img, through the real libvmdk, with
// qemu-img's own raw output as the expected bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "error/error.h"
#include "platform/platform.h"
#include "support/recording_host.h"
#include "support/test_env.h"

namespace tessaly::commands {
namespace {

using ::testing::ElementsAre;
using testing::Images;
using testing::ReadFile;
using testing::RealLibFolder;
using testing::RecordingHost;
using testing::ScratchFolder;

// Members are built in declaration order, so host and current_lib exist before session is handed
// them; the constructor then points the host's choice at the image.
struct RealRun {
  RecordingHost host;
  LibSlot current_lib;
  Session session{host, current_lib, RealLibFolder()};
  explicit RealRun(const std::string& image) {
    host.choice = ImageChoice{platform::NativePath(image), std::nullopt};
  }
};

class EverySubformat : public ::testing::TestWithParam<const char*> {};

TEST_P(EverySubformat, ConvertsToQemuImgsBytes) {
  const std::string image = Images() + GetParam() + "/disk.vmdk";
  const std::string target = ScratchFolder(GetParam()) + "disk.raw";
  RealRun run(image);
  ConvertOptions options;
  options.target = target;
  EXPECT_EQ(RunConversion(run.session, *run.host.choice, options).outcome, Outcome::kDone);
  EXPECT_TRUE(run.host.messages.empty());
  const std::string expected = ReadFile(Images() + GetParam() + "/expected.raw");
  // 5 MiB plus three 512-byte sectors is 5244416 bytes, which the size report below must print.
  ASSERT_EQ(expected.size(), 5u * 1048576 + 1536);
  EXPECT_TRUE(ReadFile(target) == expected) << "bytes differ from qemu-img's";
  EXPECT_EQ(run.host.position, run.host.range_max);

  RealRun size(image);
  // With no clipboard the report is expected as the last host event instead; 5244416 / 1024 =
  // 5121.5, shown as 5121 KBytes, and 5 MBytes.
  size.host.has_clipboard = false;
  EXPECT_EQ(RunSizeReport(size.session, *size.host.choice).outcome, Outcome::kDone);
  EXPECT_THAT(size.host.events.back(), "result:5244416 Bytes\r\n5121 KBytes\r\n5 MBytes");
}

// The same six layouts run in BothEngines, each folder holding disk.vmdk and qemu-img's
// expected.raw.
INSTANTIATE_TEST_SUITE_P(QemuImg, EverySubformat,
                         ::testing::Values("monolithicSparse", "monolithicFlat",
                                           "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                                           "streamOptimized", "stream-converter"));

// The image is copied into a scratch folder first, so the default target, disk.dd beside it, is
// not written among the test images.
TEST(RealImages, TheDefaultTargetSitsBesideTheSource) {
  const std::string folder = ScratchFolder("beside");
  const std::string image = folder + "disk.vmdk";
  testing::WriteFile(image, ReadFile(Images() + "streamOptimized/disk.vmdk"));
  RealRun run(image);
  EXPECT_EQ(RunConversion(run.session, *run.host.choice, {}).outcome, Outcome::kDone);
  EXPECT_TRUE(ReadFile(folder + "disk.dd") == ReadFile(Images() + "streamOptimized/expected.raw"));
}

// Every one of the three, the file that does not exist included, raises the same error text, and
// the library slot is left empty afterwards.
TEST(RealImages, ImagesLibvmdkCannotReadRaiseOrSayWhy) {
  for (const char* name :
       {"missing-extent/disk.vmdk", "not-an-image.vmdk", "does-not-exist.vmdk"}) {
    RealRun run(Images() + name);
    ConvertOptions options;
    options.target = ScratchFolder("unreadable") + "out.dd";
    try {
      RunConversion(run.session, *run.host.choice, options);
      ADD_FAILURE() << name << ": no exception";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unable to open extent data files") << name;
    }
    EXPECT_EQ(run.current_lib, nullptr);
  }
  // The size report is tried only on the two that are not an image with a missing extent; it fails
  // with a message instead of raising.
  for (const char* name : {"not-an-image.vmdk", "does-not-exist.vmdk"}) {
    RealRun run(Images() + name);
    EXPECT_EQ(RunSizeReport(run.session, *run.host.choice).outcome, Outcome::kFailed) << name;
    EXPECT_THAT(run.host.MessageTexts(), ElementsAre("libvmdk_get_media_size failed")) << name;
    // A failed report leaves the clipboard as the host started with it.
    EXPECT_EQ(run.host.clipboard, "untouched");
  }
}

// 1073741824 bytes is 1048576 KBytes and 1024 MBytes, each a whole division by 1024.
TEST(RealImages, SizeReportOfAGibImage) {
  RealRun run(Images() + "gib.vmdk");
  EXPECT_EQ(RunSizeReport(run.session, *run.host.choice).outcome, Outcome::kDone);
  EXPECT_EQ(run.host.clipboard, "1073741824 Bytes\r\n1048576 KBytes\r\n1024 MBytes");
}

}  // namespace
}  // namespace tessaly::commands
