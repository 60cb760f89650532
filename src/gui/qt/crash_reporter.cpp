/*
 * Implements the Qt crash reporter. Report hands the exception, the duplicate filter and a QtFront
 * to the report library's flow, which calls back into the front. The front shows a CrashDialog and
 * turns its result into the user's choice. Every outward effect (dialogs, message boxes, mail,
 * restart, quit) goes through CrashActions, so tests can script it.
 */
#include "gui/qt/crash_reporter.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/platform.h"
#include "report/mailto.h"
#include "report/reporter_flow.h"
#include "report/settings.h"

namespace tessaly::gui::qt {
namespace {

// The size is passed explicitly, so the view needs no terminating null.
QString FromSetting(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A parentless, application-modal plain-text box titled like the reporter, run through the actions
// so a script can take its place.
void ShowPlainMessage(CrashActions& actions, const QString& text) {
  QMessageBox box;
  box.setWindowTitle(ReporterTitle());
  box.setWindowModality(Qt::ApplicationModal);
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  actions.ShowMessage(box);
}

// The reporter's screen and process, for the shared flow.
class QtFront : public DialogFront<CrashActions, CrashDialog> {
 public:
  using DialogFront::DialogFront;
  void ShowPlain(const std::string& text) override {
    // The flow's texts are decoded as local 8-bit, unlike the settings' UTF-8 texts.
    ShowPlainMessage(actions_, QString::fromLocal8Bit(text));
  }
};

}  // namespace

// exec() returns the value given to done(), or 0 (QDialog::Rejected) when the title bar closes the
// dialog; ChoiceOf reads 0 as continue.
int SystemActions::Run(CrashDialog& dialog) { return dialog.exec(); }

void SystemActions::ShowMessage(QMessageBox& box) { box.exec(); }

bool SystemActions::OpenMail(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool SystemActions::StartAgain() {
  // No arguments are passed, since main ignores any anyway.
  return QProcess::startDetached(QFile::decodeName(platform::ExecutablePath().c_str()), {});
}

void SystemActions::Quit(int exit_code) { QCoreApplication::exit(exit_code); }

QString ReporterTitle() {
  return QString::fromUtf8(gui::ReporterTitle(platform::ExecutablePath()));
}

CrashDialog::CrashDialog(const std::string& title, const std::string& message,
                         const std::string& report, CrashActions& actions)
    : actions_(actions), report_(report) {
  setObjectName("CrashDialog");
  setWindowTitle(QString::fromUtf8(title));
  setWindowModality(Qt::ApplicationModal);

  auto* layout = new QVBoxLayout(this);
  constexpr std::string_view kExceptMsg = report::Text("ExceptMsg");
  auto* heading = new QLabel(FromSetting(kExceptMsg), this);
  heading->setObjectName("ExceptMsg");
  layout->addWidget(heading);
  auto* text = new QLabel(QString::fromLocal8Bit(message), this);
  text->setObjectName("Message");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text);

  auto* buttons = new QHBoxLayout;
  layout->addLayout(buttons);
  // Each button exists only when its compile-time flag is set. Most are looked up again by object
  // name to connect their click.
  if constexpr (report::Flag("SendBtnVis")) {
    buttons->addWidget(AddButton("SendButton", "send bug report"));
    connect(findChild<QPushButton*>("SendButton"), &QPushButton::clicked, this,
            &CrashDialog::SendReport);
  }
  if constexpr (report::Flag("ShowBtnVis")) {
    buttons->addWidget(AddButton("ShowButton", "show bug report"));
    connect(findChild<QPushButton*>("ShowButton"), &QPushButton::clicked, this,
            &CrashDialog::ShowReport);
  }
  if constexpr (report::Flag("ContinueBtnVis")) {
    QPushButton* button = AddButton("ContinueButton", "continue application");
    buttons->addWidget(button);
    button->setDefault(true);
    // Continue is the dialog's default button, and AddButton turns off auto-default on every
    // button, so Enter presses Continue rather than whichever button has focus.
    connect(button, &QPushButton::clicked, this, [this] { done(kContinue); });
  }
  if constexpr (report::Flag("RestartBtnVis")) {
    buttons->addWidget(AddButton("RestartButton", "restart application"));
    connect(findChild<QPushButton*>("RestartButton"), &QPushButton::clicked, this,
            [this] { done(kRestart); });
  }
  if constexpr (report::Flag("CloseBtnVis")) {
    buttons->addWidget(AddButton("CloseButton", "close application"));
    connect(findChild<QPushButton*>("CloseButton"), &QPushButton::clicked, this,
            [this] { done(kClose); });
  }

  // The view stays hidden unless AutoShowBugRep is set; ShowReport reveals it later.
  report_view_ = new QPlainTextEdit(QString::fromLocal8Bit(report_), this);
  report_view_->setObjectName("ReportView");
  report_view_->setReadOnly(true);
  report_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  report_view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  report_view_->setMinimumHeight(300);
  constexpr bool kAutoShow = report::Flag("AutoShowBugRep");
  report_view_->setVisible(kAutoShow);
  layout->addWidget(report_view_);
}

QPushButton* CrashDialog::AddButton(const char* name, const QString& text) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

void CrashDialog::ShowReport() {
  report_view_->setVisible(true);
  // adjustSize grows the dialog to make room for the view just shown.
  adjustSize();
}

void CrashDialog::SendReport() {
  const std::string url = report::BugReportMailto(report_);
  // The mailto URL is parsed strictly as already encoded. If no mail program takes it, a plain
  // message says so.
  if (!actions_.OpenMail(QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode))) {
    ShowPlainMessage(actions_, report::kNoMailProgram);
  }
}

void CrashReporter::Report(std::exception_ptr error) {
  // A new front is made for each report from the current actions, so SetActions applies from the
  // next report on. duplicates_ persists between reports. "\n" is the separator between the
  // sentence and its cause.
  QtFront front(*actions_);
  report::HandleException(error, duplicates_, front, "\n");
}

}  // namespace tessaly::gui::qt
