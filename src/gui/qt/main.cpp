// tessaly: the window. It takes no arguments (any are ignored) and reads no
// configuration.
#include <atomic>
#include <optional>

#include <QCoreApplication>
#include <QMetaObject>

#include "gui/qt/application.h"
#include "gui/qt/umain.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using tessaly::gui::qt::TForm1;
  // A request to end the program (SIGTERM, the terminal closing, Ctrl-C)
  // stops a conversion under way, whose partial file is then removed and an
  // old .dd kept, and closes the window. Watched from before Qt starts
  // threads of its own, and no longer once the application is gone.
  std::atomic<TForm1*> window{nullptr};
  std::optional<tessaly::platform::StopRequests> stop_requests;
  stop_requests.emplace([&window] {
    if (TForm1* form = window.load()) {
      form->RequestStop();
      QMetaObject::invokeMethod(
          form, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
  });
  // Qt reads its own options from the arguments; hand it none.
  int qt_argc = argc > 0 ? 1 : 0;
  tessaly::gui::qt::TApplication application(qt_argc, argv);
  TForm1 form;
  window = &form;
  form.show();
  const int status = application.exec();
  window = nullptr;
  stop_requests.reset();
  return status;
}
