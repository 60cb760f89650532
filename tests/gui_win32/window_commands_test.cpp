// The two buttons on real images through the real libvmdk: what the user
// sees in the message box, on the clipboard, in the bars and on disk, and
// what reaches the crash reporter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
// Must follow windows.h.
#include <commctrl.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/platform.h"
#include "window_fixture.h"

namespace tessaly::gui::win32::testing {
namespace {

using tessaly::testing::Images;
using tessaly::testing::ReadFile;
using tessaly::testing::ScratchFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The report for an image of 1 GiB: 1073741824 bytes are 1048576 KBytes (divided by 1024) and 1024
// MBytes (divided by 1024 again), one line each, joined by CRLF as a message box shows them.
constexpr char kGibReport[] = "1073741824 Bytes\r\n1048576 KBytes\r\n1024 MBytes";

using WindowCommands = WindowTest;

TEST_F(WindowCommands, SizeShowsTheReportThenPutsItOnTheClipboard) {
  // A known clipboard text first, so the test can tell when the report replaced it: not while the
  // box was up, only after.
  SetClipboard("held before");
  dialogs.files = {Images() + "gib.vmdk"};
  // The click runs the whole command: open dialog, size, message box, clipboard, all before Click
  // returns.
  Click(form.Button1);

  ASSERT_EQ(dialogs.requests.size(), 1u);
  const FileRequest& request = dialogs.requests[0];
  EXPECT_EQ(request.owner, form.Handle);
  // The filter holds embedded NULs, so it is built with an explicit length: "VMDK" (4), NUL,
  // "*.VMDK" (6), NUL make 12 characters.
  EXPECT_EQ(request.filter, std::string("VMDK\0*.VMDK\0", 12));
  EXPECT_EQ(request.index, 1u);
  // The file name buffer, in characters; a later test gives a name longer than this.
  EXPECT_EQ(request.buffer, 260u);
  EXPECT_NE(request.flags & OFN_HIDEREADONLY, 0u);
  // Neither existence flag is set, so the dialog itself rejects no name; a missing file is
  // reported by the size command instead.
  EXPECT_EQ(request.flags & (OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST), 0u)
      << "a name that does not exist must be accepted";
  // The first request starts with an empty name field.
  EXPECT_EQ(request.filled_in, "");

  ASSERT_EQ(dialogs.messages.size(), 1u);
  const ShownMessage& shown = dialogs.messages[0];
  // The report, a blank line, then the note that it was copied.
  EXPECT_EQ(shown.text, std::string(kGibReport) + "\r\n\r\ndata pasted in clipboard");
  // shown.clipboard is what the clipboard held while the box was on screen.
  EXPECT_EQ(shown.clipboard, "held before") << "the clipboard changed before the box closed";
  EXPECT_EQ(shown.type, static_cast<UINT>(MB_OK | MB_TASKMODAL)) << "one OK button, no icon";
  EXPECT_EQ(shown.owner, nullptr) << "centred on the screen, not on the window";
  EXPECT_EQ(shown.caption, "gui_win32_test");  // this program's name as an application title
  // After the box closed, the clipboard holds the report alone, without the note.
  EXPECT_EQ(ClipboardText(), kGibReport);
  // CurrentLib is back to null once the command has returned.
  EXPECT_EQ(CurrentLib, nullptr);
}

// Three clicks: a file that is not an image, a missing file, and "" for a cancelled dialog.
TEST_F(WindowCommands, AFailedOrCancelledSizeReportLeavesTheClipboardAlone) {
  SetClipboard("held before");
  // The empty name makes the third dialog a cancel, which shows no message at all: two messages
  // for three clicks.
  dialogs.files = {Images() + "not-an-image.vmdk", Images() + "no-such-file.vmdk", ""};
  for (int i = 0; i < 3; ++i) Click(form.Button1);
  // The fixed text, then the cause, which names the file.
  const std::string missing = Images() + "no-such-file.vmdk";
  // The missing file's cause is the platform's own sentence for it; value_or("?") makes the test
  // fail if the file turned out readable.
  EXPECT_EQ(dialogs.MessageTexts(),
            (std::vector<std::string>{"libvmdk_get_media_size failed\r\n\r\n" + Images() +
                                          "not-an-image.vmdk is not a VMDK image",
                                      "libvmdk_get_media_size failed\r\n\r\n" + missing + ": " +
                                          platform::CannotRead(missing).value_or("?")}));
  // Neither failure touched the clipboard, and none reached the crash reporter.
  EXPECT_EQ(ClipboardText(), "held before");
  EXPECT_TRUE(actions.dialogs.empty());
}

TEST_F(WindowCommands, TheDialogShowsTheLastAcceptedFileNameAgain) {
  const std::string image = Images() + "gib.vmdk";
  // An accepted image, a cancel, then a name longer than the request's buffer.
  dialogs.files = {image, "", Images() + std::string(300, 'x') + ".vmdk"};
  // Four clicks for three scripted names; the requests after the first must each show the name
  // accepted first.
  for (int i = 0; i < 4; ++i) Click(form.Button1);
  ASSERT_EQ(dialogs.requests.size(), 4u);
  EXPECT_EQ(dialogs.requests[1].filled_in, image);
  EXPECT_EQ(dialogs.requests[2].filled_in, image) << "a cancel forgot the name";
  EXPECT_EQ(dialogs.requests[3].filled_in, image) << "a failed run changed the name";
  // Only the first click produced a message: the cancel and the overlong name showed none.
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

// Records the bar's position each time it is painted.
class PaintWatch {
 public:
  // Subclass id 1 with this object as reference data; the watch must outlive the bar's
  // subclassing, and the destructor removes it.
  explicit PaintWatch(HWND bar) : bar_(bar) {
    SetWindowSubclass(bar, Proc, 1, reinterpret_cast<DWORD_PTR>(this));
  }
  ~PaintWatch() { RemoveWindowSubclass(bar_, Proc, 1); }
  std::vector<int> painted;

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                               DWORD_PTR data) {
    // The position is read as each paint arrives, before the default procedure paints it, so
    // painted lists what every repaint showed.
    if (message == WM_PAINT) {
      reinterpret_cast<PaintWatch*>(data)->painted.push_back(
          static_cast<int>(SendMessageA(window, PBM_GETPOS, 0, 0)));
    }
    return DefSubclassProc(window, message, wparam, lparam);
  }
  HWND bar_;
};

// The source is copied into a scratch folder, with an older target beside it that the conversion
// must replace.
TEST_F(WindowCommands, ConvertWritesTheRawImageBesideTheSource) {
  const std::string folder = ScratchFolder("window_convert");
  const std::string image = folder + "disk.vmdk";
  tessaly::testing::WriteFile(image, ReadFile(Images() + "monolithicSparse/disk.vmdk"));
  // A target that already exists, so the test checks it is overwritten by the new bytes.
  tessaly::testing::WriteFile(folder + "disk.dd", "an older target");
  dialogs.files = {image};
  form.Show(SW_SHOWNORMAL);  // painted at all
  // Pending paints from showing the window are handled before the watch starts, so they are not
  // counted.
  PumpMessages();
  PaintWatch watch(form.pb_img);

  // Called directly, as the button's handler: no message loop runs until it
  // returns, so every paint seen came from the copy loop itself.
  form.Button2Click();

  EXPECT_TRUE(dialogs.messages.empty());
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print both whole images.
  EXPECT_TRUE(ReadFile(folder + "disk.dd") == ReadFile(Images() + "monolithicSparse/expected.raw"))
      << "bytes differ from qemu-img's";
  // PBM_GETRANGE with FALSE returns the upper limit of the range.
  const auto max = static_cast<int>(SendMessageA(form.pb_img, PBM_GETRANGE, FALSE, 0));
  EXPECT_GT(max, 0);
  // The bar ends at its maximum.
  EXPECT_EQ(SendMessageA(form.pb_img, PBM_GETPOS, 0, 0), max);
  // More than two paints: the bar was redrawn during the copy, not only at its start and end.
  ASSERT_GT(watch.painted.size(), 2u) << "the bar was not repainted while copying";
  EXPECT_EQ(watch.painted.back(), max) << "the full bar was never painted";

  // In simple mode the status bar answers its simple text for part 0.
  char status[64] = "";
  // SB_GETTEXTA copies part 0's text; 64 bytes are room for "done in " and a time.
  SendMessageA(form.StatusBar1, SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(status));
  EXPECT_TRUE(std::regex_match(status, std::regex("done in [0-9]+ms"))) << status;
  EXPECT_EQ(CurrentLib, nullptr);
}

// A name chosen in the open dialog is the file converted, whatever the
// system's ANSI code page holds: Cyrillic and accents both, the target
// beside it under the same name, the status bar saying it is done.
TEST_F(WindowCommands, ConvertsTheFileTheDialogNamesByItsOwnName) {
  // A folder and a file named with Cyrillic and accented letters, under the wide-character path
  // the platform makes of them.
  const std::string folder = ScratchFolder("window_names") + "Кот-Bébé\\";
  std::filesystem::create_directories(platform::FileSystemPath(folder));
  const std::string image = folder + "Кот-Bébé.vmdk";
  // The same source image as the other conversion test, so the same expected bytes apply.
  tessaly::testing::WriteFile(image, ReadFile(Images() + "monolithicSparse/disk.vmdk"));
  // A look-alike a best-fit code page could make of the name.
  tessaly::testing::WriteFile(folder + "Kot-Bebe.vmdk", ReadFile(Images() + "gib.vmdk"));
  // The dialog answers with the exact name, as it would hand it to the command.
  dialogs.files = {image};
  // Called directly as the button's handler; no window needs to be shown here.
  form.Button2Click();

  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(ReadFile(folder + "Кот-Bébé.dd") ==
              ReadFile(Images() + "monolithicSparse/expected.raw"))
      << "bytes differ from qemu-img's";
  // No target was made for the look-alike: a name turned into plain letters would have converted
  // the gib image to Kot-Bebe.dd.
  EXPECT_FALSE(std::filesystem::exists(platform::FileSystemPath(folder + "Kot-Bebe.dd")));
  wchar_t status[64] = L"";
  // The wide-character message reads the status text without going through a code page.
  SendMessageW(form.StatusBar1, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(status));
  EXPECT_EQ(std::wstring(status).rfind(L"done in ", 0), 0u);
}

// Holds the clipboard open for a window of its own on a thread of its own
// while it lives, as another program would.
class ClipboardHolder {
 public:
  // The constructor returns only once the other thread has tried to open the clipboard, so the
  // test runs with it held.
  ClipboardHolder() {
    // A thread of its own, so the clipboard belongs to another thread's window, as with another
    // program.
    thread_ = std::thread([this] {
      // A message-only window (HWND_MESSAGE) gives OpenClipboard an owner without anything on
      // screen.
      HWND window = CreateWindowExA(0, "STATIC", "holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
      // opened_ records whether the clipboard was taken; the test asserts on it before relying on
      // the hold.
      opened_ = OpenClipboard(window) != 0;
      // ready_ is signalled whether or not the clipboard opened, so the constructor never waits
      // forever.
      SetEvent(ready_);
      // The thread keeps the clipboard until the destructor signals release_.
      WaitForSingleObject(release_, INFINITE);
      if (opened_) CloseClipboard();
      DestroyWindow(window);
    });
    // The events exist before this point: they are member initializers, built before the
    // constructor body starts the thread.
    WaitForSingleObject(ready_, INFINITE);
  }
  ~ClipboardHolder() {
    // Release first, then join, so the thread closes the clipboard and its window before the
    // handles go.
    SetEvent(release_);
    thread_.join();
    CloseHandle(ready_);
    CloseHandle(release_);
  }
  bool opened() const { return opened_; }

 private:
  // Manual-reset events, unsignalled at first; each is set once and waited for once.
  HANDLE ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool opened_ = false;
  std::thread thread_;
};

// While the clipboard is held the size command must fail into the crash reporter, then work again
// once it is free.
TEST_F(WindowCommands, AHeldClipboardIsAnErrorForTheReporterAndTheWindowStaysUsable) {
  SetClipboard("held before");
  // Two names for two clicks: one with the clipboard held, one after.
  dialogs.files = {Images() + "gib.vmdk", Images() + "gib.vmdk"};
  {
    ClipboardHolder holder;
    ASSERT_TRUE(holder.opened());
    // The click ends while the holder still has the clipboard; the holder's scope then releases
    // it.
    Click(form.Button1);
  }
  // The reporter was asked once, with the clipboard error as its message.
  ASSERT_EQ(actions.dialogs.size(), 1u);
  EXPECT_EQ(actions.dialogs[0].message, "Cannot open clipboard");
  EXPECT_EQ(ClipboardText(), "held before");
  EXPECT_EQ(CurrentLib, nullptr);

  // "continue application": the window takes the next command.
  EXPECT_TRUE(IsWindowEnabled(form.Handle));
  // With the clipboard free again the same command succeeds.
  Click(form.Button1);
  // Two boxes: the first click had already shown its report before the clipboard failed.
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(ClipboardText(), kGibReport);
  // The second click added no reporter dialog.
  EXPECT_EQ(actions.dialogs.size(), 1u);
}

TEST_F(WindowCommands, WithoutTheLibraryTheReporterShowsTheErrorOnceInFull) {
  // A library folder without the DLL, so loading it fails.
  form.library_folder = ScratchFolder("no_library");
  dialogs.files = {Images() + "gib.vmdk", Images() + "gib.vmdk"};
  Click(form.Button1);

  ASSERT_EQ(actions.dialogs.size(), 1u);
  const ShownReporter& shown = actions.dialogs[0];
  // The reporter's title is the executable's file name.
  EXPECT_EQ(shown.title, "gui_win32_test.exe");
  EXPECT_EQ(shown.heading, "An error occurred in the application.");
  EXPECT_EQ(shown.message, "could not find libvmdk.dll");
  EXPECT_EQ(shown.buttons,
            (std::vector<std::string>{"send bug report", "show bug report", "continue application",
                                      "restart application", "close application"}));
  // The report text starts hidden; the scripted "show bug report" press makes it visible.
  EXPECT_FALSE(shown.report_visible_at_start);
  EXPECT_TRUE(shown.report_visible_after_show);
  EXPECT_THAT(shown.report, StartsWith("==== Tessaly bug report ====\r\n"));
  EXPECT_THAT(shown.report, HasSubstr("could not find libvmdk.dll"));
  EXPECT_THAT(shown.report, HasSubstr("gui_win32_test.exe"));  // the modules, the executable
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(CurrentLib, nullptr);

  // The same error again: said, not reported anew.
  Click(form.Button1);
  // A second click with the same failure opens no new reporter dialog.
  EXPECT_EQ(actions.dialogs.size(), 1u);
  // It shows one plain message instead, with the title, heading and error of the first report.
  ASSERT_EQ(actions.messages.size(), 1u);
  EXPECT_THAT(actions.messages[0], StartsWith("gui_win32_test.exe: An error occurred in the "
                                              "application.\r\n\r\ncould not find libvmdk.dll"));
  EXPECT_THAT(actions.messages[0], HasSubstr("reported before"));
}

// Each answer in the reporter leads to its own action, with the scripted mail program or restart
// working or failing as the case says.
TEST_F(WindowCommands, TheReportersButtonsDoWhatTheySay) {
  struct Case {
    int button;
    bool works;  // the mail program or the new process starts
    int mails;
    int starts;
    std::vector<int> quits;
    const char* message;  // what a plain message says, "" for none
  };
  // Continue does nothing more; send tries one mail; restart starts one process and quits with 0
  // only if the start worked; close quits with 1; a failed mail or start shows a message instead.
  const Case cases[] = {
      {CrashDialog::kContinueId, true, 0, 0, {}, ""},
      {CrashDialog::kSendId, true, 1, 0, {}, ""},
      {CrashDialog::kSendId, false, 1, 0, {}, "No mail program could be started."},
      {CrashDialog::kRestartId, true, 0, 1, {0}, ""},
      {CrashDialog::kRestartId, false, 0, 1, {}, "The application could not be started again."},
      {CrashDialog::kCloseId, true, 0, 0, {1}, ""},
  };
  // Every case runs without the library, so each click ends in the reporter.
  form.library_folder = ScratchFolder("no_library");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // A new scripted set of actions per case, which records mails, starts, quits and messages for
    // this case alone.
    ScriptedActions scripted;
    scripted.choices = {c.button};
    // One flag sets both: whether a mail program opens and whether a new process starts.
    scripted.mail_opens = scripted.start_succeeds = c.works;
    // A fresh reporter per case has reported nothing, so each case's error opens a dialog rather
    // than "reported before".
    Application->reporter() = CrashReporter(scripted);
    dialogs.files = {Images() + "gib.vmdk"};
    Click(form.Button1);

    ASSERT_EQ(scripted.dialogs.size(), 1u);
    EXPECT_EQ(static_cast<int>(scripted.mails.size()), c.mails);
    EXPECT_EQ(scripted.starts, c.starts);
    // quits holds the exit codes asked for, in order; empty means the program was not asked to
    // quit.
    EXPECT_EQ(scripted.quits, c.quits);
    // An empty expected message is tested by its first character.
    if (*c.message == '\0') {
      EXPECT_TRUE(scripted.messages.empty());
    } else {
      ASSERT_EQ(scripted.messages.size(), 1u);
      EXPECT_THAT(scripted.messages[0], HasSubstr(c.message));
    }
    for (const std::string& url : scripted.mails) {
      // The mail link is percent-encoded: %20 for spaces, %0D%0A for each line break, %3D for "=",
      // with the report after the subject and opening words.
      EXPECT_THAT(url, StartsWith("mailto:?subject=bug%20report&body=please%20find%20the%20bug%"
                                  "20report%20attached%0D%0A%0D%0A%3D%3D%3D%3D%20Tessaly%20bug"));
      EXPECT_THAT(url, HasSubstr("could%20not%20find%20libvmdk.dll"));
    }
    // Whatever was pressed, the window ends up enabled.
    EXPECT_TRUE(IsWindowEnabled(form.Handle));
  }
}

}  // namespace
}  // namespace tessaly::gui::win32::testing
