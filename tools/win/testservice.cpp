// Test helper: a minimal service for Wine's service manager, so that the control actions
// can start, stop and restart something real.
//   testservice.exe install NAME stops|hangs   entry NAME that runs this program (demand start)
//   testservice.exe retarget NAME stops|hangs  point an existing entry NAME at this program
//   testservice.exe remove NAME                stop entry NAME if it runs (hanging or not), then delete it
//   testservice.exe release                    let a hanging instance stop
//   testservice.exe state NAME                 print the state number and process id, or "absent"
//   testservice.exe errortext CODE             print the system's text for an error code
//   testservice.exe run stops|hangs NAME       the service itself (started by the manager)
// "stops" stops at once on the stop control; "hangs" reports SERVICE_STOP_PENDING and never
// reaches SERVICE_STOPPED until released (or two minutes have passed).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/control.h"

namespace {

constexpr wchar_t releaseEventName[] = L"VelmoraTestServiceRelease";

std::wstring serviceName;
bool hangs = false;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;
HANDLE released = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? 1000 : 0;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    if (!hangs) SetEvent(stopRequested);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(serviceName.c_str(), handler, nullptr);
  if (!statusHandle) return;
  report(SERVICE_RUNNING);
  const HANDLE events[] = {stopRequested, released};
  WaitForMultipleObjects(2, events, FALSE, 120000);
  report(SERVICE_STOPPED);
}

int fail(const char* what) {
  std::fprintf(stderr, "testservice: %s failed: %lu\n", what, GetLastError());
  return 1;
}

std::wstring serviceCommandLine(const std::wstring& name, const std::wstring& mode) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return widen(service::escapeCommandLineArgument(narrow(self)) + " run " + narrow(mode) + " " +
               service::escapeCommandLineArgument(narrow(name)));
}

int install(const std::wstring& name, const std::wstring& mode) {
  ScopedService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("OpenSCManagerW");
  ScopedService service(CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       serviceCommandLine(name, mode).c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
  return service ? 0 : fail("CreateServiceW");
}

int retarget(const std::wstring& name, const std::wstring& mode) {
  ScopedService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("OpenSCManagerW");
  ScopedService service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return fail("OpenServiceW");
  const BOOL ok = ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                       serviceCommandLine(name, mode).c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
  return ok ? 0 : fail("ChangeServiceConfigW");
}

int release() {
  ScopedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, releaseEventName));
  if (event) SetEvent(event.get());
  return 0;
}

SERVICE_STATUS_PROCESS currentStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
  return status;
}

int remove(const std::wstring& name) {
  ScopedService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("OpenSCManagerW");
  ScopedService service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return fail("OpenServiceW");
  release();
  SERVICE_STATUS ignored;
  ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
  for (int i = 0; i < 200 && currentStatus(service.get()).dwCurrentState != SERVICE_STOPPED; ++i) Sleep(50);
  return DeleteService(service.get()) ? 0 : fail("DeleteService");
}

int state(const std::wstring& name) {
  ScopedService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("OpenSCManagerW");
  ScopedService service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    std::printf("absent\n");
    return 0;
  }
  const SERVICE_STATUS_PROCESS status = currentStatus(service.get());
  std::printf("%lu %lu\n", status.dwCurrentState, status.dwProcessId);
  return 0;
}

int errorText(const std::wstring& code) {
  std::printf("%s\n", systemErrorText(std::wcstoul(code.c_str(), nullptr, 10)).c_str());
  return 0;
}

int run(const std::wstring& mode, const std::wstring& name) {
  serviceName = name;
  hangs = mode == L"hangs";
  stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  released = CreateEventW(nullptr, TRUE, FALSE, releaseEventName);
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : fail("StartServiceCtrlDispatcherW");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"install" && argc == 4) return install(argv[2], argv[3]);
  if (command == L"retarget" && argc == 4) return retarget(argv[2], argv[3]);
  if (command == L"remove" && argc == 3) return remove(argv[2]);
  if (command == L"release" && argc == 2) return release();
  if (command == L"run" && argc == 4) return run(argv[2], argv[3]);
  if (command == L"state" && argc == 3) return state(argv[2]);
  if (command == L"errortext" && argc == 3) return errorText(argv[2]);
  std::fprintf(stderr, "usage: testservice install|retarget NAME stops|hangs | remove NAME | release | state NAME | errortext CODE\n");
  return 2;
}
