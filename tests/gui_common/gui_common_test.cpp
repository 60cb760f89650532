// What both windows share: the titles they compute and the reporter's
// choices.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gui/common/crash_front.h"
#include "gui/common/titles.h"
#include "report/settings.h"

namespace tessaly::gui {
namespace {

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
