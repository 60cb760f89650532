// tessaly: the window. It takes no arguments (any are ignored) and reads no
// configuration.
#include "gui/qt/application.h"
#include "gui/qt/umain.h"

int main(int argc, char** argv) {
  // Qt reads its own options from the arguments; hand it none.
  int qt_argc = argc > 0 ? 1 : 0;
  tessaly::gui::qt::TApplication application(qt_argc, argv);
  tessaly::gui::qt::TForm1 form;
  form.show();
  return application.exec();
}
