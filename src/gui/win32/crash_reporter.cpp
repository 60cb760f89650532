/*
 * Builds the crash reporter's dialog on Win32 and supplies the system actions behind its buttons.
 * CrashReporter::Report wraps the actions in a Win32Front and hands the exception, its duplicate
 * filter and that front to report::HandleException. The dialog starts from a template with no
 * controls. On WM_INITDIALOG, Build makes the heading, the message, the buttons and a hidden
 * report view, then sizes the window to end just below the buttons. Clicks reach Command, which
 * reveals the report, opens a mail, or ends the dialog with a Choice through Finish.
 */
#include "gui/win32/crash_reporter.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gui/win32/win32_host.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "report/mailto.h"
#include "report/reporter_flow.h"
#include "report/settings.h"

namespace tessaly::gui::win32 {
namespace {

// The layout, in pixels.
constexpr int kMargin = 10;
constexpr int kButtonWidth = 115;
constexpr int kButtonHeight = 25;
constexpr int kButtonGap = 6;
constexpr int kLineHeight = 16;
constexpr int kReportHeight = 300;
constexpr int kMaxMessageHeight = 300;

constexpr std::string_view kExceptMsg = report::Text("ExceptMsg");

// The buttons the settings ask for, in their order.
struct ButtonRow {
  int id;
  const char* text;
  bool visible;
};
// A button is made only when its flag is set; the flags are compile-time constants, so each build
// has a fixed set of buttons. Their order here is their order from left to right.
constexpr ButtonRow kButtons[] = {
    {CrashDialog::kSendId, "send bug report", report::Flag("SendBtnVis")},
    {CrashDialog::kShowId, "show bug report", report::Flag("ShowBtnVis")},
    {CrashDialog::kContinueId, "continue application", report::Flag("ContinueBtnVis")},
    {CrashDialog::kRestartId, "restart application", report::Flag("RestartBtnVis")},
    {CrashDialog::kCloseId, "close application", report::Flag("CloseBtnVis")},
};

// A dialog template without controls: the dialog makes its own when it
// starts, sized to its text.
std::vector<WORD> EmptyDialogTemplate() {
  DLGTEMPLATE header{};
  // Without DS_SETFONT in the style, no font fields follow the three zero words appended below,
  // and the item count stays 0. Build replaces cx and cy once it places the window.
  header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  header.cx = 300;
  header.cy = 100;
  // DLGTEMPLATE is 18 bytes, so (18 + 1) / 2 gives 9 WORDs; rounding up means an odd size would
  // not lose its last byte.
  std::vector<WORD> words((sizeof header + 1) / 2, 0);
  std::memcpy(words.data(), &header, sizeof header);
  words.insert(words.end(), {0, 0, 0});  // no menu, the standard class, no title
  return words;
}

// The height `text` takes in `font` wrapped to `width` pixels.
int TextHeight(HWND window, HFONT font, const std::string& text, int width) {
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, font);
  RECT box{0, 0, width, 0};
  const std::wstring wide = platform::WideFromUtf8(text);
  // With DT_CALCRECT nothing is drawn: the width is kept and box.bottom is set to the wrapped
  // text's height.
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &box,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return box.bottom - box.top;
}

// Gives `window` a client area of `width` x `height`, centred on the screen's
// work area.
void PlaceCentred(HWND window, int width, int height) {
  RECT frame{0, 0, width, height};
  // This turns the client size into an outer frame size using the window's own styles, so the
  // caption and borders are added on top.
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE)));
  RECT work{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  const int outer_width = frame.right - frame.left;
  const int outer_height = frame.bottom - frame.top;
  // For example, a 1920-pixel-wide work area and a 640-pixel frame give a left edge of work.left +
  // 640. A frame wider than the work area starts at the work area's edge, because the offset is
  // clamped at 0.
  SetWindowPos(window, nullptr,
               work.left + std::max(0L, (work.right - work.left - outer_width) / 2),
               work.top + std::max(0L, (work.bottom - work.top - outer_height) / 2), outer_width,
               outer_height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowPlainMessage(CrashActions& actions, const std::string& text) {
  actions.ShowMessage(ReporterTitle(), text);
}

// The reporter's screen and process, for the shared flow.
class Win32Front : public DialogFront<CrashActions, CrashDialog> {
 public:
  using DialogFront::DialogFront;
  void ShowPlain(const std::string& text) override { ShowPlainMessage(actions_, text); }
};

}  // namespace

// The active window becomes the owner, so the dialog stays above the window that was in use.
int SystemActions::Run(CrashDialog& dialog) { return dialog.RunModal(GetActiveWindow()); }

void SystemActions::ShowMessage(const std::string& title, const std::string& text) {
  ModalDialogs().ShowMessage(nullptr, text, title, MB_OK | MB_TASKMODAL);
}

bool SystemActions::OpenMail(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", platform::WideFromUtf8(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success and an error code of 32 or below otherwise.
  return result > 32;
}

bool SystemActions::StartAgain() {
  // By its UTF-16 path: a folder named outside the ANSI code page must
  // not start another program.
  const std::wstring path = platform::WideFromUtf8(platform::ExecutablePath());
  // The quotes keep a path with spaces as one argument. CreateProcessW may write into the command
  // line, so it gets a non-const buffer.
  std::wstring command_line = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  // The new process is not waited for; both handles are closed at once.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Posting WM_QUIT ends TApplication::Run's loop, and exit_code becomes Run's return value.
void SystemActions::Quit(int exit_code) { PostQuitMessage(exit_code); }

std::string ReporterTitle() { return gui::ReporterTitle(platform::ExecutablePath()); }

CrashDialog::CrashDialog(std::string title, std::string message, std::string report,
                         CrashActions& actions)
    : title_(std::move(title)),
      message_(std::move(message)),
      report_(std::move(report)),
      actions_(actions),
      font_(MakeFormFont()),
      fixed_font_(CreateFontA(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              FIXED_PITCH | FF_MODERN, "Courier New")) {}

CrashDialog::~CrashDialog() {
  // A modal dialog is ended by EndDialog inside the system's dialog loop, so only a window from
  // Create is destroyed here. It goes before the font members, which are destroyed after this
  // body.
  if (window_ != nullptr && !modal_) DestroyWindow(window_);
}

int CrashDialog::RunModal(HWND owner) {
  modal_ = true;
  const std::vector<WORD> layout = EmptyDialogTemplate();
  const INT_PTR result = DialogBoxIndirectParamA(
      GetModuleHandleA(nullptr), reinterpret_cast<const DLGTEMPLATE*>(layout.data()), owner,
      DialogProc, reinterpret_cast<LPARAM>(this));
  // DialogBoxIndirectParamA returns -1 when the dialog can't be made. Any result of 0 or below is
  // treated as that failure and answered as Continue.
  if (result <= 0) {
    // No dialog could be made: say what happened at least.
    ShowPlainMessage(actions_, std::string(kExceptMsg) + "\r\n\r\n" + message_);
    return kContinue;
  }
  return static_cast<int>(result);
}

void CrashDialog::Create(HWND owner) {
  modal_ = false;
  const std::vector<WORD> layout = EmptyDialogTemplate();
  CreateDialogIndirectParamA(GetModuleHandleA(nullptr),
                             reinterpret_cast<const DLGTEMPLATE*>(layout.data()), owner, DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CrashDialog::DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Nothing may unwind into the system's dialog code.
  try {
    if (message == WM_INITDIALOG) {
      auto* self = reinterpret_cast<CrashDialog*>(lparam);
      // The stored pointer links later messages to this object. Messages that arrive before
      // WM_INITDIALOG find it null and are left to the system.
      SetWindowLongPtrA(window, DWLP_USER, lparam);
      self->window_ = window;
      self->Build(window);
      return FALSE;  // Build set the focus
    }
    auto* self = reinterpret_cast<CrashDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    if (self == nullptr) return FALSE;
    switch (message) {
      case WM_COMMAND:
        self->Command(LOWORD(wparam));
        return TRUE;
      case WM_NCDESTROY:
        // From here on, Finish skips ending the window and ShowReport finds no report view, so
        // both do nothing to the gone window.
        self->window_ = nullptr;
        return FALSE;
      default:
        return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
}

void CrashDialog::Build(HWND window) {
  SetWindowTextW(window, platform::WideFromUtf8(title_).c_str());
  HINSTANCE instance = GetModuleHandleA(nullptr);
  // For example, three visible buttons need 2*10 + 3*115 + 2*6 = 377 pixels, so the minimum of 400
  // wins; all five need 20 + 575 + 24 = 619.
  const int visible_buttons = static_cast<int>(
      std::count_if(std::begin(kButtons), std::end(kButtons), [](auto& b) { return b.visible; }));
  const int width = std::max(400, 2 * kMargin + visible_buttons * kButtonWidth +
                                      std::max(0, visible_buttons - 1) * kButtonGap);
  const int text_width = width - 2 * kMargin;

  auto make = [&](const char* window_class, const char* text, DWORD style, int id, int x, int y,
                  int w, int h) {
    HWND control =
        CreateWindowExA(0, window_class, text, WS_CHILD | style, x, y, w, h, window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    // Every control gets the form font here; the report view is switched to the fixed font
    // afterwards.
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    return control;
  };

  const std::string heading(kExceptMsg);
  make("STATIC", heading.c_str(), WS_VISIBLE | SS_LEFT | SS_NOPREFIX, kHeadingId, kMargin, kMargin,
       text_width, kLineHeight);
  // The message starts below the heading, at 10 + 16 + 6 = 32.
  const int message_top = kMargin + kLineHeight + 6;
  // The message area is as high as its wrapped text, but at least one line (16) and at most 300
  // pixels.
  const int message_height = std::clamp(TextHeight(window, font_.get(), message_, text_width),
                                        kLineHeight, kMaxMessageHeight);
  make("STATIC", message_.c_str(), WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, kMessageId,
       kMargin, message_top, text_width, message_height);

  const int buttons_top = message_top + message_height + 12;
  int x = kMargin;
  for (const ButtonRow& button : kButtons) {
    if (!button.visible) continue;
    // Continue is drawn as the default push button, matching DM_SETDEFID below.
    const DWORD kind = button.id == kContinueId ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
    make("BUTTON", button.text, WS_VISIBLE | WS_TABSTOP | kind, button.id, x, buttons_top,
         kButtonWidth, kButtonHeight);
    x += kButtonWidth + kButtonGap;
  }
  // ShowReport needs this value later, after Build has returned, to grow the window.
  buttons_bottom_ = buttons_top + kButtonHeight;

  constexpr bool kAutoShow = report::Flag("AutoShowBugRep");
  // The report view is made without WS_VISIBLE, so it stays hidden until ShowReport.
  HWND report_view = make("EDIT", "",
                          WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY |
                              ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                          kReportId, kMargin, buttons_bottom_ + kMargin, text_width, kReportHeight);
  // A limit of 0 lifts the edit control's default text limit, so a long report isn't cut short.
  SendMessageA(report_view, EM_SETLIMITTEXT, 0, 0);
  // A multiline edit control breaks lines only at CR LF, so the report's line ends are converted.
  SetWindowTextW(report_view, platform::WideFromUtf8(report::WithCrLf(report_)).c_str());
  SendMessageA(report_view, WM_SETFONT, reinterpret_cast<WPARAM>(fixed_font_.get()), FALSE);

  SendMessageA(window, DM_SETDEFID, kContinueId, 0);
  // The client area ends 10 pixels below the buttons, which leaves the report view outside it.
  PlaceCentred(window, width, buttons_bottom_ + kMargin);
  // window_ was set before Build ran, so ShowReport can find the view here. Its resize comes after
  // PlaceCentred and replaces it.
  if (kAutoShow) ShowReport();
  if (HWND continue_button = GetDlgItem(window, kContinueId)) SetFocus(continue_button);
}

void CrashDialog::ShowReport() {
  HWND report_view = GetDlgItem(window_, kReportId);
  // A report that is already visible returns early, so the window grows only once.
  if (report_view == nullptr || IsWindowVisible(report_view)) return;
  ShowWindow(report_view, SW_SHOW);
  RECT client{};
  GetClientRect(window_, &client);
  // The width stays what Build chose; the height now holds the report view: buttons_bottom_ + 20 +
  // 300.
  PlaceCentred(window_, client.right, buttons_bottom_ + 2 * kMargin + kReportHeight);
}

void CrashDialog::SendReport() {
  // When no mail program starts, the user gets a plain message instead.
  if (!actions_.OpenMail(report::BugReportMailto(report_))) {
    ShowPlainMessage(actions_, report::kNoMailProgram);
  }
}

void CrashDialog::Command(int id) {
  switch (id) {
    case kSendId:
      SendReport();
      break;
    case kShowId:
      ShowReport();
      break;
    case kContinueId:
    case IDOK:      // Enter
    case IDCANCEL:  // Escape, or the title bar's close button
      Finish(kContinue);
      break;
    case kRestartId:
      Finish(kRestart);
      break;
    case kCloseId:
      Finish(kClose);
      break;
    default:
      break;
  }
}

// result_ is set first, so result() holds the choice even when the window is already gone. A modal
// dialog returns the choice from DialogBoxIndirectParamA; a window from Create is destroyed.
void CrashDialog::Finish(int choice) {
  result_ = choice;
  if (window_ == nullptr) return;
  if (modal_) {
    EndDialog(window_, choice);
  } else {
    DestroyWindow(window_);
  }
}

// The front lives only for this call. The duplicate filter is a member, so its state carries over
// from one Report call to the next.
void CrashReporter::Report(std::exception_ptr error) {
  Win32Front front(*actions_);
  report::HandleException(error, duplicates_, front, "\r\n");
}

}  // namespace tessaly::gui::win32
