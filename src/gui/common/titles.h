// The titles both windows compute from the executable's path.
#pragma once

#include <string>

namespace tessaly::gui {

// The application title before its casing: the executable's file name
// without the folder, cut at its first "." ("/opt/TESSALY.bin" gives
// "TESSALY"). Each window then keeps the first character and puts the rest
// in lower case, the way its own text does.
std::string ApplicationTitleStem(const std::string& executable_path);

// The crash reporter's title: its setting's text with %appname% replaced by
// the executable's file name with its extension.
std::string ReporterTitle(const std::string& executable_path);

}  // namespace tessaly::gui
