// Exceptions that leave an event handler: the reporter's dialog, its
// buttons, and a window that stays usable after "continue application".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include "gui/qt/qt_host.h"
#include "platform/platform.h"
#include "window_fixture.h"

namespace tessaly::gui::qt::testing {
namespace {

using tessaly::testing::Images;
using tessaly::testing::ScratchFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

QString Path(const std::string& path) { return QString::fromStdString(path); }

// The window of a program that has no libvmdk beside it.
class NoLibrary : public WindowTest {
 protected:
  // Runs the base fixture first so the form exists, then points its library folder at an empty
  // scratch folder, so the first command that needs libvmdk fails to load it.
  void SetUp() override {
    WindowTest::SetUp();
    form.library_folder = ScratchFolder("no_library");
  }
};

TEST_F(NoLibrary, TheProgramStartsAndAClickEndsInTheReporter) {
  EXPECT_TRUE(form.isVisible());
  // No library is loaded before the click, and the failed load must leave none behind either.
  EXPECT_EQ(CurrentLib, nullptr);

  dialogs.files = {Path(Images() + "gib.vmdk")};
  Click(form.Button1);

  // Exactly one reporter dialog is recorded for the first failure.
  ASSERT_EQ(actions.dialogs.size(), 1u);
  const ShownReporter& shown = actions.dialogs[0];
  EXPECT_EQ(shown.title, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
  EXPECT_EQ(shown.heading, "An error occurred in the application.");
  EXPECT_EQ(shown.message, "could not find libvmdk.so");
  EXPECT_EQ(shown.buttons,
            (QStringList{"send bug report", "show bug report", "continue application",
                         "restart application", "close application"}));
  EXPECT_FALSE(shown.report_visible_at_start);
  const std::string report = shown.report.toStdString();
  // Each header line and field must appear somewhere in the report; "TLibVMDK" is expected in the
  // call stack where the error was raised.
  for (const char* part :
       {"==== Tessaly bug report ====\n", "version           : 0.1\n",
        "exception class   : tessaly::Error\n", "exception message : could not find libvmdk.so\n",
        "call stack where the exception was raised:\n", "TLibVMDK", "\nthreads:\n",
        "(the thread the exception arose in)", "\nmodules:\n", "libQt6Widgets"}) {
    EXPECT_THAT(report, HasSubstr(part));
  }
  EXPECT_THAT(report, HasSubstr("executable        : " + platform::ExecutablePath() + "\n"));
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(CurrentLib, nullptr);
  EXPECT_TRUE(actions.quits.empty());
  EXPECT_EQ(actions.starts, 0);
}

// Two names are queued because each click of "size" takes one from the scripted file dialog.
TEST_F(NoLibrary, ContinueLeavesTheWindowUsableForTheNextCommand) {
  dialogs.files = {Path(Images() + "gib.vmdk"), Path(Images() + "gib.vmdk")};
  Click(form.Button1);
  ASSERT_EQ(actions.dialogs.size(), 1u);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isEnabled());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // The library is put in place; the same button now runs its command.
  form.library_folder = tessaly::testing::RealLibFolder();
  // Clearing the clipboard first means the later check sees only what this command pasted.
  QGuiApplication::clipboard()->clear();
  Click(form.Button1);
  // 1073741824 bytes divided by 1024 gives 1048576 KB, and again by 1024 gives 1024 MB; the
  // message adds a blank line and the pasted note, which the clipboard does not get.
  EXPECT_EQ(dialogs.MessageTexts(),
            QStringList{"1073741824 Bytes\r\n1048576 KBytes\r\n1024 MBytes\r\n\r\n"
                        "data pasted in clipboard"});
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            "1073741824 Bytes\r\n1048576 KBytes\r\n1024 MBytes");
  // Still one dialog: the successful command reported nothing new.
  EXPECT_EQ(actions.dialogs.size(), 1u);
}

// The third queued name is for the Convert click below.
TEST_F(NoLibrary, TheSameErrorAgainIsSaidPlainlyWithoutANewReport) {
  dialogs.files = {Path(Images() + "gib.vmdk"), Path(Images() + "gib.vmdk"),
                   Path(Images() + "monolithicSparse/disk.vmdk")};
  Click(form.Button1);
  Click(form.Button1);
  // The second click raises the same words, so no second dialog appears; the user gets a plain box
  // with only an OK button instead.
  ASSERT_EQ(actions.dialogs.size(), 1u);
  ASSERT_EQ(actions.messages.size(), 1u);
  EXPECT_EQ(actions.messages[0].text,
            "An error occurred in the application.\n\ncould not find libvmdk.so\n\n"
            "(This error was reported before.)");
  EXPECT_EQ(actions.messages[0].buttons, QStringList{"OK"});
  // "Convert" raises the same words from the same place.
  Click(form.Button2);
  // The Convert failure counts as a duplicate: the dialog count stays at 1 while plain messages
  // reach 2.
  EXPECT_EQ(actions.dialogs.size(), 1u);
  EXPECT_EQ(actions.messages.size(), 2u);
}

TEST_F(NoLibrary, RestartStartsTheProgramAgainAndCloseEndsIt) {
  // One scripted reporter answer: the button pressed, whether starting a new process succeeds, the
  // expected start count, the exit codes passed to quit, and the number of message boxes.
  struct Case {
    const char* button;
    bool start_succeeds;
    int starts;
    std::vector<int> quits;
    int messages;
  };
  // A restart that starts quits with 0; a failed start does not quit and shows one message; close
  // quits with 1 without starting; continue does neither.
  const Case cases[] = {
      {"RestartButton", true, 1, {0}, 0},
      {"RestartButton", false, 1, {}, 1},  // stays, and says so
      {"CloseButton", true, 0, {1}, 0},
      {"ContinueButton", true, 0, {}, 0},
  };
  for (const Case& c : cases) {
    ScriptedActions fresh;
    fresh.choices = {c.button};
    fresh.start_succeeds = c.start_succeeds;
    // Each case gets a new reporter, so the repeated error is not taken as a duplicate and the
    // dialog shows again.
    App().reporter() = CrashReporter(fresh);  // forgets what it reported
    dialogs.files = {Path(Images() + "gib.vmdk")};
    Click(form.Button1);
    EXPECT_EQ(fresh.dialogs.size(), 1u) << c.button;
    EXPECT_EQ(fresh.starts, c.starts) << c.button;
    EXPECT_EQ(fresh.quits, c.quits) << c.button;
    EXPECT_EQ(fresh.messages.size(), static_cast<std::size_t>(c.messages)) << c.button;
    // Puts back the reporter that records into the fixture's actions before the next case.
    App().reporter() = CrashReporter(actions);
  }
}

TEST_F(NoLibrary, SendOpensTheMailProgramWithTheReport) {
  actions.choices = {"SendButton"};
  dialogs.files = {Path(Images() + "gib.vmdk")};
  Click(form.Button1);
  ASSERT_EQ(actions.mails.size(), 1u);
  // toEncoded percent-encodes the mailto URL, so spaces show as %20, the CRLF pairs as %0D%0A and
  // each "=" as %3D.
  const std::string url = actions.mails[0].toEncoded().toStdString();
  EXPECT_THAT(url,
              StartsWith("mailto:?subject=bug%20report&body=please%20find%20the%20bug%20"
                         "report%20attached%0D%0A%0D%0A%3D%3D%3D%3D%20Tessaly%20bug%20report"));
  EXPECT_THAT(url, HasSubstr("could%20not%20find%20libvmdk.so"));
  EXPECT_TRUE(actions.quits.empty());

  // Without a mail program the user is told where the report is.
  ScriptedActions no_mail;
  // Opening the mail program is scripted to fail, which should lead to a message naming the "show
  // bug report" button.
  no_mail.mail_opens = false;
  no_mail.choices = {"SendButton"};
  App().reporter() = CrashReporter(no_mail);
  dialogs.files = {Path(Images() + "gib.vmdk")};
  Click(form.Button1);
  ASSERT_EQ(no_mail.messages.size(), 1u);
  EXPECT_THAT(no_mail.messages[0].text.toStdString(), HasSubstr("show bug report"));
  App().reporter() = CrashReporter(actions);
}

// An object whose event handler raises what it is told to.
class Raiser : public QObject {
 public:
  // Throws only for QEvent::User; every other event goes to the normal QObject handling.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw std::out_of_range("index 7 is past the end");
    return QObject::event(event);
  }
};

TEST_F(WindowTest, AnyExceptionLeavingAnEventHandlerReachesTheReporter) {
  Raiser raiser;
  QEvent event(QEvent::User);
  // sendEvent returns false because the exception ended the handler, and it still reaches the
  // reporter. For a standard exception, the report gives the stack where it was caught.
  EXPECT_FALSE(QCoreApplication::sendEvent(&raiser, &event));
  ASSERT_EQ(actions.dialogs.size(), 1u);
  EXPECT_EQ(actions.dialogs[0].message, "index 7 is past the end");
  const std::string report = actions.dialogs[0].report.toStdString();
  EXPECT_THAT(report, HasSubstr("exception class   : std::out_of_range\n"));
  EXPECT_THAT(report, HasSubstr("call stack where the exception was caught"));

  // And from the event loop.
  QCoreApplication::postEvent(&raiser, new QEvent(QEvent::User));
  // The posted event is delivered inside processEvents; the same message from the same place is a
  // duplicate, so it adds a plain message, not a dialog.
  QCoreApplication::processEvents();
  EXPECT_EQ(actions.dialogs.size(), 1u);  // the same again: a duplicate
  EXPECT_EQ(actions.messages.size(), 1u);
}

// The real modal dialogs, answered the way a user would: typing a name that
// does not exist into the file dialog, then pressing OK in the message box.
TEST_F(WindowTest, TheRealDialogsRunModallyAndTakeATypedName) {
  // Replaces the fixture's scripted dialogs with real modal ones for this test.
  ModalDialogs modal;
  form.SetDialogs(modal);
  const QString typed = Path(ScratchFolder("typed") + "no-such-folder/typed.vmdk");
  QStringList seen;
  // A modal dialog runs its own event loop, so this timer keeps firing inside it and plays the
  // user.
  QTimer user;  // looks at the screen every few milliseconds while the test runs
  QObject::connect(&user, &QTimer::timeout, [&] {
    QWidget* modal_widget = QApplication::activeModalWidget();
    if (auto* file_dialog = qobject_cast<QFileDialog*>(modal_widget)) {
      seen << "file dialog";
      auto* name = file_dialog->findChild<QLineEdit*>("fileNameEdit");
      name->setText(typed);
      // Return accepts the typed name even though its folder does not exist.
      QTest::keyClick(name, Qt::Key_Return);
    } else if (auto* box = qobject_cast<QMessageBox*>(modal_widget)) {
      seen << box->text();
      box->button(QMessageBox::Ok)->click();
    }
  });
  user.start(10);
  Click(form.Button1);
  // The nonexistent file makes the size command fail with a message box, which the timer then
  // closes with OK.
  EXPECT_EQ(seen, (QStringList{"file dialog", "libvmdk_get_media_size failed"}));
  // No modal widget may be left open once the click returns.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace tessaly::gui::qt::testing
