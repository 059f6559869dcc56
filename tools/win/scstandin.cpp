// Test helper: a stand-in for the system's sc.exe, placed where the package runs it
// ([SystemFolder]sc.exe), so that the package tests see what the installer runs and how a
// failing sc.exe is handled.
//   - appends its whole command line, one line in UTF-8, to sc-calls.log beside itself;
//   - exits with status 1060 (the service manager's "service does not exist") when sc-fail.txt
//     beside it holds a text that its command line contains, else with 0.
// It changes nothing else.
#include <windows.h>

#include <string>

#include "common/scoped-win32.h"

namespace {

std::wstring folderOfSelf() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::string utf8(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string readAll(const std::wstring& path) {
  ScopedFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  std::string text;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int wmain() {
  const std::wstring folder = folderOfSelf();
  const std::string line = utf8(GetCommandLineW());
  {
    ScopedFile log(CreateFileW((folder + L"sc-calls.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, 0, nullptr));
    if (!log) return 2;
    const std::string entry = line + "\n";
    DWORD written = 0;
    if (!WriteFile(log.get(), entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr)) return 2;
  }
  const std::string fail = readAll(folder + L"sc-fail.txt");
  if (!fail.empty() && line.find(fail) != std::string::npos) return 1060;
  return 0;
}
