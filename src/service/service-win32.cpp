// Service mode: the dispatcher, the service's main routine, the control handler and the
// status reports of the lifecycle.
#include <windows.h>

#include <string>

#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/host.h"
#include "service/lifecycle.h"

namespace service {

// The lifecycle builds without Windows headers and mirrors the manager's values: keep them the same.
static_assert(svc::ownProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(svc::stopped == SERVICE_STOPPED && svc::startPending == SERVICE_START_PENDING &&
              svc::stopPending == SERVICE_STOP_PENDING && svc::running == SERVICE_RUNNING);
static_assert(svc::controlStop == SERVICE_CONTROL_STOP && svc::controlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              svc::controlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(svc::acceptStopAndShutdown == (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
static_assert(svc::serviceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);
// Bit 29 marks an application's own error code, which no system code uses.
static_assert(svc::reportFailedWithoutCode == APPLICATION_ERROR_MASK);

namespace {

// One run under the service control manager; lives on runService's stack for the whole
// dispatcher call.
struct ServiceRun {
  explicit ServiceRun(Host& h) : host(h), name(widen(h.definition().name)) {}
  Host& host;
  std::wstring name;
  ControlChannel controls;
  GuardedError startStopError;  // starts cleared with every run
};

// The service's main routine has no context argument: it finds its run here. Set before
// the dispatcher starts and cleared after it returns.
ServiceRun* currentRun = nullptr;

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) noexcept {
  static_cast<ServiceRun*>(context)->controls.hand(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) noexcept {  // start parameters are ignored
  ServiceRun& run = *currentRun;
  SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(run.name.c_str(), onControl, &run);
  if (!status) {
    run.startStopError.set(lastError().prefixed("Failed to register the service control handler: "));
    return;
  }
  LifecycleSteps steps;
  steps.report = [status](const StatusReport& r) noexcept -> std::uint32_t {
    SERVICE_STATUS s{r.serviceType, r.currentState,           r.controlsAccepted, r.win32ExitCode,
                     r.serviceSpecificExitCode, r.checkPoint, r.waitHint};
    if (SetServiceStatus(status, &s)) return 0;
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : svc::reportFailedWithoutCode;
  };
  steps.start = [&run]() noexcept { return run.host.program().Start(run.host); };
  steps.stop = [&run]() noexcept { return run.host.program().Stop(run.host); };
  runLifecycle(steps, run.controls, run.startStopError);
}

}  // namespace

Error runService(Host& host) {
  ServiceRun run(host);
  currentRun = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
  Error dispatcher = Error::none();
  if (!StartServiceCtrlDispatcherW(table)) dispatcher = lastError();
  currentRun = nullptr;
  if (Error e = run.startStopError.get()) return e;
  return dispatcher;
}

}  // namespace service
