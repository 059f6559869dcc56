#include "common/winerror-win32.h"

#include "common/utf.h"

std::string systemErrorText(DWORD code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[300];
  for (DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
    DWORD n = FormatMessageW(flags, nullptr, code, language, buffer, 300, nullptr);
    if (n == 0) continue;
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
    return narrow(std::wstring_view(buffer, n));
  }
  return "winapi error #" + std::to_string(code);
}

Error systemError(DWORD code) {
  if (code == ERROR_SUCCESS) return Error("invalid argument");
  return Error(systemErrorText(code));
}

Error lastError() { return systemError(GetLastError()); }
