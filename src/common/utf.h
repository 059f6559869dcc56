// UTF-8 inside, UTF-16 at the Windows interfaces. Invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

#ifdef _WIN32
inline std::wstring widen(std::string_view utf8) {
  std::u16string s = toUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}
inline std::string narrow(std::wstring_view wide) {
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}
#endif
