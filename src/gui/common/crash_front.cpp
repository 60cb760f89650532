#include "gui/common/crash_front.h"

namespace tessaly::gui {

report::Choice ChoiceOf(int dialog_result) {
  switch (dialog_result) {
    case kRestartChoice:
      return report::Choice::kRestart;
    case kCloseChoice:
      return report::Choice::kClose;
    default:  // continue, or the dialog closed by its title bar
      return report::Choice::kContinue;
  }
}

}  // namespace tessaly::gui
