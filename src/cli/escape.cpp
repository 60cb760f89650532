/*
 * Writes the control bytes of a name as visible escapes. Escape does the work, and the two public
 * entry points only choose whether line feeds pass through.
 */
#include "cli/escape.h"

#include <cstdio>

namespace tessaly::cli {
namespace {

std::string Escape(const std::string& text, bool keep_line_feeds) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass untouched, so UTF-8 stays readable. A kept line feed is copied
    // here, before the escaping branches can see it.
    if ((byte >= 0x20 && byte != 0x7f) || (keep_line_feeds && c == '\n')) {
      shown += c;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte == 0x1b) {
      shown += "\\e";
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace

std::string Escaped(const std::string& text) { return Escape(text, false); }

std::string EscapedLines(const std::string& text) { return Escape(text, true); }

}  // namespace tessaly::cli
