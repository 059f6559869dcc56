// Test helper: what an ordinary local user does before the service, run as that user.
//   attacker.exe mkdir PATH          makes the folder PATH
//   attacker.exe write PATH TEXT     makes the file PATH holding TEXT (a new file only)
// Whatever it makes is that user's, as the folders and files a real user plants. Exit status
// 0, or the Windows error code of the step that failed (2 for a wrong command line).
#include <windows.h>

#include <string>

#include "common/scoped-win32.h"
#include "common/utf.h"

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"mkdir" && argc == 3) {
    return CreateDirectoryW(argv[2], nullptr) ? 0 : static_cast<int>(GetLastError());
  }
  if (command == L"write" && argc == 4) {
    ScopedFile file(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return static_cast<int>(GetLastError());
    const std::string text = narrow(argv[3]);
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return static_cast<int>(GetLastError());
    }
    return written == text.size() ? 0 : ERROR_WRITE_FAULT;
  }
  return 2;
}
