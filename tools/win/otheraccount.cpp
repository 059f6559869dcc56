// Test helper: a second, ordinary local account for an end-to-end run (tests/win/local_account.h).
//   otheraccount.exe add                      makes it; prints "NAME SID PASSWORD" on one line
//   otheraccount.exe as NAME PROGRAM ARGS...  runs PROGRAM as it, from PROGRAM's folder, the
//                                             password read from the first line of standard input
//   otheraccount.exe delete NAME SID          deletes its profile and the account
// Exit status: PROGRAM's for "as"; else 0, or 1 with the problem on standard error; 2 for a
// wrong command line. Run it elevated.
#include <windows.h>

#include <string>

#include "common/paths.h"
#include "common/utf.h"
#include "local_account.h"
#include "service/control.h"

namespace {

void write(DWORD handle, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(handle), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int failed(const std::string& problem) {
  write(STD_ERROR_HANDLE, "otheraccount: " + problem + "\n");
  return 1;
}

// The first line of standard input, without its line end.
std::string firstLine() {
  std::string line;
  char c;
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) && read == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"add" && argc == 2) {
    wintest::LocalAccount account;
    if (std::string problem = wintest::makeLocalAccount(account); !problem.empty()) {
      std::string left = wintest::deleteLocalAccount(account);
      return failed(left.empty() ? problem : problem + "; " + left);
    }
    write(STD_OUTPUT_HANDLE, narrow(account.name) + " " + narrow(account.sid) + " " + narrow(account.password) + "\n");
    return 0;
  }
  if (command == L"as" && argc >= 4) {
    const wintest::LocalAccount account{argv[2], widen(firstLine()), {}};
    std::string commandLine;
    for (int i = 3; i < argc; ++i) {
      if (i > 3) commandLine += ' ';
      commandLine += service::escapeCommandLineArgument(narrow(argv[i]));
    }
    const std::string program = narrow(argv[3]);
    std::string problem;
    const DWORD code =
        wintest::runAsAccount(account, argv[3], widen(commandLine), widen(splitPath(program).folder), problem);
    if (!problem.empty()) return failed(problem);
    return static_cast<int>(code);
  }
  if (command == L"delete" && argc == 4) {
    if (std::string left = wintest::deleteLocalAccount({argv[2], {}, argv[3]}); !left.empty()) return failed(left);
    return 0;
  }
  return 2;
}
