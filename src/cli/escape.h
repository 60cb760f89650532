// Names as the command line shows them: a file name may hold any byte but
// "/", and control characters in one (a newline, an escape sequence) must
// never reach a terminal or a text record raw, where they would forge lines
// or drive the terminal.
#pragma once

#include <string>

namespace tessaly::cli {

// `text` with every control character written as an escape: \n, \r, \t,
// \e, else \xNN (DEL too); the rest as it is. For one line.
std::string Escaped(const std::string& text);
// The same, line by line: the line feeds that separate lines stay.
std::string EscapedLines(const std::string& text);

}  // namespace tessaly::cli
