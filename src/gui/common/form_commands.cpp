/*
 * Runs the form's two buttons. Each asks the chooser for an image first, and only when one is
 * chosen builds a Session from the form's host, library slot and folder for the command.
 */
#include "gui/common/form_commands.h"

#include "commands/texts.h"

namespace tessaly::gui {
namespace {

commands::Result Cancelled() {
  commands::Result result;
  result.outcome = commands::Outcome::kCancelled;
  return result;
}

}  // namespace

commands::Result SizeClick(const FormSession& form) {
  const std::optional<commands::ImageChoice> image =
      form.chooser.ChooseImage(commands::texts::kImageFilter);
  // A cancelled dialog returns a kCancelled result and runs nothing.
  if (!image) return Cancelled();
  commands::Session session{form.host, form.current_lib, form.library_folder};
  return commands::RunSizeReport(session, *image);
}

commands::Result ConvertClick(const FormSession& form, const commands::ConvertOptions& options) {
  // The debug string goes out before the dialog, so it is written even when the user cancels.
  form.host.DebugOutput(commands::texts::kStart);
  const std::optional<commands::ImageChoice> image =
      form.chooser.ChooseImage(commands::texts::kImageFilter);
  if (!image) return Cancelled();
  commands::Session session{form.host, form.current_lib, form.library_folder};
  return commands::RunConversion(session, *image, options);
}

}  // namespace tessaly::gui
