/*
 * Routes exceptions that leave Qt's event delivery or Tessaly's own handlers to the crash reporter
 * instead of letting them propagate.
 */
#include "gui/qt/application.h"

#include "report/settings.h"

namespace tessaly::gui::qt {

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv), reporter_(system_actions_) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  // When the settings disable the reporter, events are delivered with no catch at all.
  if constexpr (!report::Flag("Enabled")) return QApplication::notify(receiver, event);
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    HandleException(std::current_exception());
    return false;
  }
}

void RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    auto* application = dynamic_cast<TApplication*>(QCoreApplication::instance());
    // Without a TApplication there is no reporter, so the exception is rethrown unchanged.
    if (application == nullptr) throw;
    application->HandleException(std::current_exception());
  }
}

}  // namespace tessaly::gui::qt
