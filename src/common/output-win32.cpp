#include "common/output.h"

#include <windows.h>

#include "common/utf.h"

LocalTime localNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

void writeStderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    std::wstring wide = widen(text);
    DWORD written;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Files and pipes get the UTF-8 bytes as they are, with no CR added.
  DWORD written;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void processLog(std::string_view message) { writeStderr(processLogLine(localNow(), message)); }
