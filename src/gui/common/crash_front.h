// The crash reporter's front end, the same in both windows: the report
// library's flow on a window's own dialog and actions.
#pragma once

#include <string>

#include "gui/common/titles.h"
#include "platform/platform.h"
#include "report/reporter_flow.h"

namespace tessaly::gui {

// The reporter dialog's results, as each window's dialog returns them.
enum CrashChoice { kContinueChoice = 1, kRestartChoice, kCloseChoice };

// The user's choice for a dialog's result; anything else (the dialog closed
// by its title bar) continues.
report::Choice ChoiceOf(int dialog_result);

// report::ReporterFront on a window's `Actions` (Run(Dialog&), StartAgain(),
// Quit(int)) and `Dialog` (made from the title, the message, the report and
// the actions). The window adds how a plain message is shown.
template <typename Actions, typename Dialog>
class DialogFront : public report::ReporterFront {
 public:
  explicit DialogFront(Actions& actions) : actions_(actions) {}

  report::Choice ShowReport(const std::string& message, const std::string& report) override {
    Dialog dialog(ReporterTitle(platform::ExecutablePath()), message, report, actions_);
    return ChoiceOf(actions_.Run(dialog));
  }
  bool StartAgain() override { return actions_.StartAgain(); }
  void Quit(int exit_code) override { actions_.Quit(exit_code); }

 protected:
  Actions& actions_;
};

}  // namespace tessaly::gui
