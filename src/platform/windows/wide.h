// Windows only: the UTF-8 the rest of the program speaks, as the UTF-16 of
// the wide system calls, and back. Bytes that are not UTF-8 become U+FFFD:
// such a name can name no file.
#pragma once

#include <string>

namespace tessaly::platform {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace tessaly::platform
