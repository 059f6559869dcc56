// UTF-8 inside, UTF-16 at the Windows interfaces. Invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

#ifdef _WIN32
// Out of line: called in many places, each inlined copy would cost the shipped file.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif
