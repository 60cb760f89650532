/*
 * Sets up the process-wide application object: it registers the common control classes, publishes
 * itself in Application, and runs the main form's message loop. RunHandler sends each exception
 * from a handler to HandleException, which goes to the crash reporter or, when the settings turn
 * it off, to a plain error box.
 */
#include "gui/win32/application.h"

#include <commctrl.h>

#include <string>

#include "gui/win32/umain.h"
#include "gui/win32/win32_host.h"
#include "report/settings.h"

namespace tessaly::gui::win32 {

TApplication* Application = nullptr;

// system_actions_ is declared before reporter_, so it already exists when the reporter keeps a
// pointer to it. The progress and bar classes are registered before any form makes its progress
// bar or status bar.
TApplication::TApplication() : reporter_(system_actions_) {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_PROGRESS_CLASS | ICC_BAR_CLASSES;
  InitCommonControlsEx(&controls);
  Application = this;
}

TApplication::~TApplication() {
  if (Application == this) Application = nullptr;
}

int TApplication::Run(TForm1& main_form, int show_command) {
  main_form_ = &main_form;
  main_form.Show(show_command);
  MSG message;
  // GetMessageA returns 0 for WM_QUIT and -1 on failure, and either one ends the loop.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    // Tab and the arrow keys move between the window's buttons.
    if (main_form.Handle != nullptr && IsDialogMessageA(main_form.Handle, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  main_form_ = nullptr;
  // A quit message carries the code given to PostQuitMessage: 0 when the main form is destroyed,
  // or the code passed to SystemActions::Quit. A failed GetMessageA gives 1.
  return message.message == WM_QUIT ? static_cast<int>(message.wParam) : 1;
}

void TApplication::HandleException(std::exception_ptr error) noexcept {
  try {
    // The report settings fix this choice at compile time, so only one branch is built.
    if constexpr (report::Flag("Enabled")) {
      reporter_.Report(error);
    } else {
      // The system's own handling: the message in a box.
      const report::ExceptionFacts facts = report::DescribeException(error);
      ShowApplicationBox(facts.message, MB_OK | MB_TASKMODAL | MB_ICONERROR);
    }
  } catch (...) {
    // The reporter itself failed (out of memory, most likely): the user
    // still learns that something went wrong.
    constexpr std::string_view kExceptMsg = report::Text("ExceptMsg");
    ShowApplicationBox(std::string(kExceptMsg), MB_OK | MB_TASKMODAL);
  }
}

bool RunHandler(const std::function<void()>& handler) noexcept {
  try {
    handler();
    return true;
  } catch (...) {
    if (Application != nullptr) {
      Application->HandleException(std::current_exception());
    } else {
      ShowApplicationBox("An error occurred, and no application was there to report it.",
                         MB_OK | MB_TASKMODAL);
    }
    return false;
  }
}

}  // namespace tessaly::gui::win32
