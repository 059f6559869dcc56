#include "common/winerror-win32.h"

#include "common/utf.h"

namespace {

// FormatMessageW with inserts ignored: US English first, then the default language.
bool formatText(DWORD source, HMODULE module, DWORD code, std::string& text) noexcept {
  const DWORD flags = source | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[300];
  for (DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
    DWORD n = FormatMessageW(flags, module, code, language, buffer, 300, nullptr);
    if (n == 0) continue;
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
    text = narrow(std::wstring_view(buffer, n));
    return true;
  }
  return false;
}

}  // namespace

std::string systemErrorText(DWORD code) noexcept {
  std::string text;
  if (formatText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, text)) return text;
  text = "winapi error #";  // appended, not concatenated: GCC 12 warns falsely on operator+ here
  text += std::to_string(code);
  return text;
}

std::string moduleErrorText(HMODULE module, DWORD code) noexcept {
  std::string text;
  if (module && formatText(FORMAT_MESSAGE_FROM_HMODULE, module, code, text)) return text;
  return systemErrorText(code);
}

Error systemError(DWORD code) noexcept {
  if (code == ERROR_SUCCESS) return Error("invalid argument");
  return Error(systemErrorText(code));
}

Error lastError() { return systemError(GetLastError()); }

Error fileError(std::string_view op, const std::string& path, DWORD code) noexcept {
  return Error(std::string(op) + " " + path + ": " + systemErrorText(code));
}
