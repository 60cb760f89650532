// What both windows share: the titles they compute and the reporter's
// choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fake_libvmdk/fake_libvmdk.h"
#include "gui/common/crash_front.h"
#include "gui/common/form_commands.h"
#include "gui/common/titles.h"
#include "report/settings.h"
#include "support/recording_host.h"
#include "support/test_env.h"

namespace tessaly::gui {
namespace {

// The buttons' handlers ask for the image first ("Convert" says "start"
// before); a cancelled dialog does nothing else, and a chosen image goes to
// the command.
TEST(ClickHandlers, AskForTheImageAndDoNothingElseWhenCancelled) {
  FakeScript& fake = testing::FakeLib(testing::FakeLibFolder());
  testing::RecordingHost host;
  commands::LibSlot current_lib;
  const std::string library = testing::FakeLibFolder();
  const FormSession form{host, host, current_lib, library};
  EXPECT_EQ(SizeClick(form).outcome, commands::Outcome::kCancelled);
  EXPECT_EQ(ConvertClick(form).outcome, commands::Outcome::kCancelled);
  EXPECT_EQ(host.events,
            (std::vector<std::string>{"choose:VMDK|*.VMDK", "debug:start", "choose:VMDK|*.VMDK"}));
  EXPECT_EQ(fake.initialize_calls, 0);

  const std::string image = testing::ScratchFolder("click") + "disk.vmdk";
  testing::WriteFile(image, "");
  host = testing::RecordingHost{};
  host.choice = commands::ImageChoice{image, std::nullopt};
  EXPECT_EQ(SizeClick(form).outcome, commands::Outcome::kDone);
  EXPECT_EQ(ConvertClick(form).outcome, commands::Outcome::kDone);
  ASSERT_GE(host.events.size(), 5u);
  EXPECT_EQ(host.events[0], "choose:VMDK|*.VMDK");
  EXPECT_EQ(std::count(host.events.begin(), host.events.end(), std::string("debug:start")), 1);
  EXPECT_EQ(host.events[3], "debug:start");  // after the size report's message and clipboard
  EXPECT_EQ(host.events[4], "choose:VMDK|*.VMDK");
  EXPECT_EQ(current_lib, nullptr);
  EXPECT_EQ(fake.handles_alive, 0);
}

TEST(Titles, TheStemIsTheFileNameCutAtItsFirstDot) {
  struct Case {
    const char* path;
    const char* stem;
  };
  for (const Case& c : {Case{"/opt/TESSALY.bin", "TESSALY"}, Case{"/vm.old/tessaly", "tessaly"},
                        Case{"tessaly.exe.bak", "tessaly"}, Case{"/a/.hidden", ""}}) {
    EXPECT_EQ(ApplicationTitleStem(c.path), c.stem) << c.path;
  }
}

TEST(Titles, TheReportersTitleNamesTheExecutable) {
  constexpr std::string_view kTitleBar = report::Text("TitleBar");
  std::string expected(kTitleBar);
  const std::size_t at = expected.find("%appname%");
  ASSERT_NE(at, std::string::npos) << "the setting names no application";
  expected.replace(at, 9, "tessaly.bin");
  EXPECT_EQ(ReporterTitle("/opt/x.y/tessaly.bin"), expected);
}

TEST(CrashFront, DialogResultsMapToChoices) {
  EXPECT_EQ(ChoiceOf(kRestartChoice), report::Choice::kRestart);
  EXPECT_EQ(ChoiceOf(kCloseChoice), report::Choice::kClose);
  EXPECT_EQ(ChoiceOf(kContinueChoice), report::Choice::kContinue);
  // The dialog closed by its title bar, or one that could not be made.
  EXPECT_EQ(ChoiceOf(0), report::Choice::kContinue);
  EXPECT_EQ(ChoiceOf(-1), report::Choice::kContinue);
}

}  // namespace
}  // namespace tessaly::gui
