// Test helper: the service-mode run of the updater, entered directly. Under Wine every token
// holds the Interactive group, so the shipped program never chooses service mode there; this
// program uses the same host, lifecycle and event-log logger without the mode test.
//
//   servicemode.exe NAME [fail-start] [fail-stop] [delay=MS]
//
// NAME is the service name it connects under and the event source it logs to; install it
// with Wine's service manager under that name, with these arguments in its binary path.
// Without options it runs the real updater program (Start launches the worker) until the
// service control manager stops it.
//   fail-start  Start returns an error without starting anything (exit codes 1066/1).
//   fail-stop   Stop does its work, then returns an error (exit codes 1066/2).
//   delay=MS    Start and Stop first wait MS milliseconds, so the pending states can be seen.
// Exit status as the updater's: 0 when the run ended (its error logged as an error event),
// 1 when the event source cannot be opened, 2 on bad arguments.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/utf.h"
#include "program.h"
#include "service/host.h"

namespace {

class TestProgram : public service::Program {
 public:
  TestProgram(UpdaterProgram& real, bool failStart, bool failStop, DWORD delayMs)
      : real_(real), failStart_(failStart), failStop_(failStop), delayMs_(delayMs) {}

  Error Start(service::Host& host) override {
    Sleep(delayMs_);
    if (failStart_) return Error("Start failed on request");
    return real_.Start(host);
  }
  Error Stop(service::Host& host) override {
    Sleep(delayMs_);
    if (Error e = real_.Stop(host)) return e;
    return failStop_ ? Error("Stop failed on request") : Error::none();
  }

 private:
  UpdaterProgram& real_;
  bool failStart_, failStop_;
  DWORD delayMs_;
};

std::string programData() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PROGRAMDATA", buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buffer, n)) : std::string();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    writeStderr("usage: servicemode NAME [fail-start] [fail-stop] [delay=MS]\n");
    return 2;
  }
  bool failStart = false, failStop = false;
  DWORD delayMs = 0;
  for (int i = 2; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"fail-start") failStart = true;
    else if (arg == L"fail-stop") failStop = true;
    else if (arg.rfind(L"delay=", 0) == 0) delayMs = static_cast<DWORD>(std::wcstoul(arg.c_str() + 6, nullptr, 10));
    else {
      writeStderr("servicemode: unknown argument " + narrow(arg) + "\n");
      return 2;
    }
  }

  UpdaterProgram real(std::vector<std::string>{dataFolderPath(programData())});
  TestProgram program(real, failStart, failStop, delayMs);
  const std::string name = narrow(argv[1]);
  std::unique_ptr<service::Host> host;
  if (Error e = service::Host::create(program, {name, name, std::string(config::description)}, false, host)) {
    processLog(e.message());
    return 1;
  }
  auto* errs = new ErrorQueue(5);  // lives as long as the process, as the updater's
  std::shared_ptr<Logger> logger;
  if (Error e = host->logger(*errs, logger)) {
    processLog(e.message());
    return 1;
  }
  real.setLogger(logger);
  std::thread([errs] {
    for (;;)
      if (Error e = errs->pop()) processLog(e.message());
  }).detach();

  if (Error e = host->run()) logger->error(e.message());
  std::_Exit(0);  // the worker and the forwarder are not waited for
}
