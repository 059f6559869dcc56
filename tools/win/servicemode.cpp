// Test helper: the updater's start-up, entered in a chosen mode. Under Wine every token holds
// the Interactive group, so the shipped program never chooses service mode there; this program
// runs the same start-up (startup.h) without the mode test.
//
//   servicemode.exe NAME [terminal] [fail-start] [fail-stop] [delay=MS] [second-interrupt]
//
// NAME is the service name it connects under and the event source it logs to; install it
// with Wine's service manager under that name, with these arguments in its binary path.
// Without options it runs the real updater program (Start launches the worker) until the
// service control manager stops it.
//   terminal          Terminal mode instead: the run ends at Ctrl+C or Ctrl+Break.
//   fail-start        Start returns an error without starting anything (exit codes 1066/1).
//   fail-stop         Stop does its work, then returns an error (exit codes 1066/2).
//   delay=MS          Start and Stop first wait MS milliseconds, so the pending states can be seen.
//   second-interrupt  Stop holds the process until a second Ctrl+C has gone through every
//                     console handler (at most 20 s), then writes "second interrupt passed".
//                     Without this the process ends a moment after the first, before any
//                     second one could arrive.
// Exit status as the updater's: 0 when the run ended (its error logged as an error event),
// 1 when the event source cannot be opened, 2 on bad arguments.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "program.h"
#include "startup.h"

namespace {

// Set by the first console event that reaches onSecondInterrupt: the thread that delivers it.
// Both live as long as the process, since the handler stays subscribed.
ScopedHandle interruptSeen;
ScopedHandle interruptThread;

// Installed after the host's handler, so it is called before it; passes every event on.
BOOL WINAPI onSecondInterrupt(DWORD) {
  if (WaitForSingleObject(interruptSeen.get(), 0) != WAIT_OBJECT_0) {
    interruptThread.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
    SetEvent(interruptSeen.get());
  }
  return FALSE;
}

class TestProgram : public service::Program {
 public:
  TestProgram(UpdaterProgram& real, bool failStart, bool failStop, DWORD delayMs, bool secondInterrupt)
      : real_(real), failStart_(failStart), failStop_(failStop), delayMs_(delayMs), secondInterrupt_(secondInterrupt) {}

  Error Start(service::Host& host) override {
    Sleep(delayMs_);
    if (failStart_) return Error("Start failed on request");
    return real_.Start(host);
  }
  Error Stop(service::Host& host) override {
    Sleep(delayMs_);
    // Before the real Stop logs "Stopping service", which tells the test to send the second.
    if (secondInterrupt_) {
      interruptSeen.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!interruptSeen || !SetConsoleCtrlHandler(onSecondInterrupt, TRUE)) return Error("no console handler");
    }
    if (Error e = real_.Stop(host)) return e;
    if (secondInterrupt_) {
      // The delivering thread ends once every handler has had the event; had none taken it,
      // the system's default would have ended the process with STATUS_CONTROL_C_EXIT by then.
      if (WaitForSingleObject(interruptSeen.get(), 20000) != WAIT_OBJECT_0) return Error("no second interrupt");
      if (interruptThread) WaitForSingleObject(interruptThread.get(), 10000);
      writeStderr("second interrupt passed\n");
    }
    return failStop_ ? Error("Stop failed on request") : Error::none();
  }

 private:
  UpdaterProgram& real_;
  bool failStart_, failStop_;
  DWORD delayMs_;
  bool secondInterrupt_;
};

std::string programData() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PROGRAMDATA", buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buffer, n)) : std::string();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    writeStderr("usage: servicemode NAME [terminal] [fail-start] [fail-stop] [delay=MS] [second-interrupt]\n");
    return 2;
  }
  bool terminal = false, failStart = false, failStop = false, secondInterrupt = false;
  DWORD delayMs = 0;
  for (int i = 2; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"terminal") terminal = true;
    else if (arg == L"fail-start") failStart = true;
    else if (arg == L"fail-stop") failStop = true;
    else if (arg == L"second-interrupt") secondInterrupt = true;
    else if (arg.rfind(L"delay=", 0) == 0) delayMs = static_cast<DWORD>(std::wcstoul(arg.c_str() + 6, nullptr, 10));
    else {
      writeStderr("servicemode: unknown argument " + narrow(arg) + "\n");
      return 2;
    }
  }

  UpdaterProgram real(std::vector<std::string>{dataFolderPath(programData())});
  TestProgram program(real, failStart, failStop, delayMs, secondInterrupt);
  const std::string name = narrow(argv[1]);
  const int status = runUpdater(real, program, {name, name, std::string(config::description)}, terminal, {});
  // As the updater: the worker and the forwarder are not waited for.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}
