// What both windows' hosts do alike; each adds its dialogs, bars and
// clipboard.
#pragma once

#include <string>

#include "commands/host.h"
#include "gui/common/form_commands.h"
#include "platform/platform.h"

namespace tessaly::gui {

class WindowHost : public commands::Host, public ImageChooser {
 public:
  // A window always has the clipboard, so results reach WriteResult only
  // when a command is run without it: they are shown like any message.
  bool HasClipboard() const override { return true; }
  void WriteResult(const std::string& text) override { ShowMessage({text, {}, {}}); }
  // The debug string goes to an attached debugger.
  void DebugOutput(const std::string& text) override { platform::DebugOutput(text); }
};

}  // namespace tessaly::gui
