// Process start: mode, command line and data folder, then the shared start-up (startup.h).
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/options.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/systemlibrary-win32.h"
#include "common/utf.h"
#include "service/host.h"
#include "startup.h"

namespace {

std::string environmentVariable(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};  // unset counts as empty
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return narrow(value);
}

// The worker and the error forwarder are never waited for. End the process at once: no static
// destructors under their feet, and no orderly thread shutdown (under Wine, ExitProcess racing
// the console-control thread sometimes ends the process by SIGKILL, losing the exit status).
// Everything written went out in single unbuffered writes already.
[[noreturn]] void finish(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached
}

}  // namespace

int main() {
  // Before anything loads a DLL by name: no DLL from beside the executable, ever.
  searchSystemFolderOnly();
  const std::string root = environmentVariable(L"PROGRAMDATA");
  const Result<bool> terminal = service::modeTest();
  if (terminal.failed()) {
    writeStderr(terminal.error().message() + "\n");
    finish(2);
  }

  const ParsedOptions options = parseOptions(splitCommandLine(narrow(GetCommandLineW())));
  if (options.outcome != ParsedOptions::Outcome::Run) {
    writeStderr(options.output);
    finish(options.exitStatus);
  }

  auto program = std::make_unique<UpdaterProgram>(std::vector<std::string>{dataFolderPath(root)});
  finish(runUpdater(*program, *program, service::serviceDefinition(), *terminal, options.service));
}
