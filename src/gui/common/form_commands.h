// What the form's two buttons do, whichever window system shows the form:
// the file dialog first, then the command on the image chosen.
#pragma once

#include <optional>
#include <string>

#include "commands/commands.h"

namespace tessaly::gui {

// The form's file dialog.
class ImageChooser {
 public:
  virtual ~ImageChooser() = default;
  // Runs the dialog with `filter` ("VMDK|*.VMDK"); nullopt on cancel.
  virtual std::optional<commands::ImageChoice> ChooseImage(const std::string& filter) = 0;
};

// One click's surroundings: who tells the user, who asks for the image, the
// window's CurrentLib, and where libvmdk is loaded from (empty: the
// executable's own folder).
struct FormSession {
  commands::Host& host;
  ImageChooser& chooser;
  commands::LibSlot& current_lib;
  const std::string& library_folder;
};

// "size": the dialog, then the size report.
commands::Result SizeClick(const FormSession& form);
// "Convert": the debug string "start", the dialog, then the conversion; the
// window's options write beside the image, with the extension ".dd", chunk
// by chunk.
commands::Result ConvertClick(const FormSession& form,
                              const commands::ConvertOptions& options = {});

}  // namespace tessaly::gui
