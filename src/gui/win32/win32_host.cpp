/*
 * Carries out the Win32 side of the commands: the open dialog and message boxes go through a
 * swappable UserDialogs, text reaches the clipboard as UTF-16, and the progress and status bars
 * are painted at once. Two scope guards make sure the clipboard is closed and the unclaimed global
 * memory is freed on every early throw. Text crosses the API as UTF-8 converted to wide strings at
 * each call.
 */
#include "gui/win32/win32_host.h"

#include <commctrl.h>

#include <cstring>
#include <utility>
#include <vector>

#include "error/error.h"
#include "gui/common/titles.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tessaly::gui::win32 {
namespace {

// The clipboard, open for this window while the object lives.
class OpenClipboardScope {
 public:
  // OpenClipboard fails while another window holds the clipboard; the destructor closes it only
  // when this object opened it.
  explicit OpenClipboardScope(HWND owner) : open_(OpenClipboard(owner) != 0) {}
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  bool is_open() const { return open_; }

 private:
  bool open_;
};

// Global memory for the clipboard; freed unless the clipboard took it.
class GlobalBlock {
 public:
  // The clipboard needs movable memory; a failed allocation leaves memory_ null, which callers
  // check through get().
  explicit GlobalBlock(std::size_t size) : memory_(GlobalAlloc(GMEM_MOVEABLE, size)) {}
  ~GlobalBlock() {
    if (memory_ != nullptr) GlobalFree(memory_);
  }
  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  HGLOBAL get() const { return memory_; }
  HGLOBAL release() { return std::exchange(memory_, nullptr); }

 private:
  HGLOBAL memory_;
};

// Reads GetLastError when the message is built, so it must be called straight after the failing
// call.
std::string LastErrorText() { return "system error " + std::to_string(GetLastError()); }

}  // namespace

bool ModalDialogs::ChooseFile(OPENFILENAMEW& request) { return GetOpenFileNameW(&request) != 0; }

void ModalDialogs::ShowMessage(HWND owner, const std::string& text, const std::string& caption,
                               UINT type) {
  MessageBoxW(owner, platform::WideFromUtf8(text).c_str(), platform::WideFromUtf8(caption).c_str(),
              type);
}

std::string DialogFilter(const std::string& filter) {
  std::string result = filter;
  for (char& c : result) {
    if (c == '|') c = '\0';
  }
  // Each piece ends in a null, and the list in a second one (which
  // c_str() adds).
  result += '\0';
  return result;
}

std::string ApplicationTitle(const std::string& executable_path) {
  std::wstring title = platform::WideFromUtf8(ApplicationTitleStem(executable_path));
  // Titles of zero or one character come back unchanged; otherwise the first character keeps its
  // case and the rest is lowered in place.
  if (title.size() > 1) {
    CharLowerBuffW(title.data() + 1, static_cast<DWORD>(title.size() - 1));
  }
  return platform::Utf8FromWide(title);
}

void ShowApplicationBox(const std::string& text, UINT type) {
  ModalDialogs().ShowMessage(nullptr, text, ApplicationTitle(platform::ExecutablePath()), type);
}

bool TOpenDialog::Execute(HWND owner, UserDialogs& dialogs) {
  const std::wstring filters = platform::WideFromUtf8(DialogFilter(Filter));
  // The buffer starts all nulls and the last file name is copied to at most size-1 characters, so
  // the prefill is always terminated, cut short if too long.
  std::vector<wchar_t> file(kFileNameBuffer, L'\0');
  platform::WideFromUtf8(FileName).copy(file.data(), file.size() - 1);

  OPENFILENAMEW request{};
  request.lStructSize = sizeof request;
  request.hwndOwner = owner;
  request.lpstrFilter = filters.c_str();
  request.nFilterIndex = 1;
  request.lpstrFile = file.data();
  request.nMaxFile = kFileNameBuffer;
  request.Flags = Options;
  if (!dialogs.ChooseFile(request)) return false;
  // The last character is forced to null before the buffer is read as a string.
  file.back() = L'\0';
  // An accepted dialog with an empty name counts as a cancel, and FileName keeps its old value.
  if (file[0] == L'\0') return false;
  FileName = platform::Utf8FromWide(file.data());
  return true;
}

// dialogs_ is held as a pointer so that SetDialogs can put a test's script in place of the system
// dialogs later.
Win32Host::Win32Host(TOpenDialog& open_dialog, HWND owner, HWND progress, HWND status,
                     UserDialogs& dialogs)
    : open_dialog_(open_dialog),
      owner_(owner),
      progress_(progress),
      status_(status),
      dialogs_(&dialogs) {}

std::optional<commands::ImageChoice> Win32Host::ChooseImage(const std::string& filter) {
  open_dialog_.Filter = filter;
  if (!open_dialog_.Execute(owner_, *dialogs_)) return std::nullopt;
  // libvmdk is handed the wide path, as the dialog gave it.
  return commands::ImageChoice{open_dialog_.FileName, platform::WidePathFor(open_dialog_.FileName)};
}

void Win32Host::ShowMessage(const commands::Message& message) {
  std::string text = message.text;
  // The reason, when there is one, follows the text after a blank line.
  if (!message.reason.empty()) text += "\r\n\r\n" + message.reason;
  dialogs_->ShowMessage(nullptr, text, ApplicationTitle(platform::ExecutablePath()),
                        kMessageBoxType);
}

void Win32Host::SetClipboardText(const std::string& text) {
  OpenClipboardScope clipboard(owner_);
  if (!clipboard.is_open()) throw Error("Cannot open clipboard", LastErrorText());
  if (!EmptyClipboard()) throw Error("Cannot empty the clipboard", LastErrorText());

  const std::wstring wide = platform::WideFromUtf8(text);
  // The size in bytes counts the terminating null, so the memcpy below copies it too.
  const std::size_t size = (wide.size() + 1) * sizeof(wchar_t);
  GlobalBlock block(size);
  if (block.get() == nullptr) throw Error("Not enough memory for the clipboard", LastErrorText());
  void* bytes = GlobalLock(block.get());
  if (bytes == nullptr) throw Error("Not enough memory for the clipboard", LastErrorText());
  std::memcpy(bytes, wide.c_str(), size);
  GlobalUnlock(block.get());
  // On failure the guards free the block and close the clipboard as the exception leaves.
  if (SetClipboardData(CF_UNICODETEXT, block.get()) == nullptr) {
    throw Error("Cannot put the text on the clipboard", LastErrorText());
  }
  block.release();  // the clipboard owns it now
}

void Win32Host::SetProgressRange(int min, int max) {
  // PBM_SETRANGE32 takes the low end in wparam and the high end in lparam.
  SendMessageA(progress_, PBM_SETRANGE32, static_cast<WPARAM>(min), static_cast<LPARAM>(max));
  // The copy that follows does not return to the message loop: the whole
  // window is painted now, so no part the open dialog covered stays blank.
  RedrawWindow(owner_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void Win32Host::SetProgressPosition(int position) {
  // The copy loop does not return to the message loop: paint the bar now.
  SendMessageA(progress_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  UpdateWindow(progress_);
}

void Win32Host::SetStatusText(const std::string& text) {
  const std::wstring wide = platform::WideFromUtf8(text);
  // SB_SIMPLEID sets the bar's single simple-mode text; the wide string only has to live until the
  // synchronous SendMessageW returns.
  SendMessageW(status_, SB_SETTEXTW, SB_SIMPLEID, reinterpret_cast<LPARAM>(wide.c_str()));
  UpdateWindow(status_);
}

}  // namespace tessaly::gui::win32
