// Process start and start-up: mode, command line, data folder, host, logger, then a control
// action or the run.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/logformat.h"
#include "common/options.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/thread-win32.h"
#include "common/utf.h"
#include "program.h"
#include "service/actions.h"
#include "service/host.h"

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
  const std::string root = environmentVariable(L"PROGRAMDATA");
  bool terminal = true;
  if (Error e = service::modeTest(terminal)) {
    writeStderr(e.message() + "\n");
    finish(2);
  }

  const ParsedOptions options = parseOptions(splitCommandLine(narrow(GetCommandLineW())));
  if (options.outcome != ParsedOptions::Outcome::Run) {
    writeStderr(options.output);
    finish(options.exitStatus);
  }

  auto program = std::make_unique<UpdaterProgram>(std::vector<std::string>{dataFolderPath(root)});
  std::unique_ptr<service::Host> host;
  if (Error e = service::Host::create(*program, service::serviceDefinition(), terminal, host)) {
    processLog(e.message());
    finish(1);
  }

  auto* errs = new ErrorQueue(5);  // lives as long as the process; never closed
  std::shared_ptr<Logger> logger;
  if (Error e = host->logger(*errs, logger)) {
    processLog(e.message());
    finish(1);
  }
  program->setLogger(logger);

  auto forwardErrors = [errs] {
    for (;;) {
      Error e = errs->pop();
      if (e) processLog(e.message());
    }
  };
  if (Error e = startDetachedThread(forwardErrors)) {
    processLog(e.prefixed("Starting the error forwarder: ").message());
    finish(1);
  }

  if (!options.service.empty()) {
    if (Error e = host->control(options.service)) {
      processLog("Valid actions: " + quoteList(service::controlActionNames()) + "\n");
      processLog(e.message());
      finish(1);
    }
    finish(0);
  }

  if (Error e = host->run()) logger->error(e.message());
  finish(0);
}
