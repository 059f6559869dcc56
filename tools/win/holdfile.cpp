// Test helper: another program holding a file or a folder open for reading.
//   holdfile.exe SHARING PATH GO
// SHARING is "rw" (share reading and writing, as the C runtime's fopen does), "r" (reading
// only) or "none". Opens PATH, prints "held", waits until the file GO exists, then reads
// PATH from its start through the same handle and prints what it sees (nothing for a folder).
// Exit status 0, or 1 when PATH cannot be opened.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "common/scoped-win32.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: holdfile rw|r|none PATH GO\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // the content exactly as read
  std::wstring sharing = argv[1];
  DWORD share = sharing == L"rw" ? FILE_SHARE_READ | FILE_SHARE_WRITE : sharing == L"r" ? FILE_SHARE_READ : 0;
  ScopedFile file(CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    std::fprintf(stderr, "open failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(50);

  SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
  std::string seen;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) seen.append(buffer, got);
  std::fwrite(seen.data(), 1, seen.size(), stdout);
  std::fflush(stdout);
  return 0;
}
