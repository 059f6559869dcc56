// Test helper: drives Wine's service control manager and prints what it reports.
//   scmtool create NAME COMMAND-LINE      own-process service, demand start, LocalSystem
//   scmtool delete NAME
//   scmtool start NAME [MS]               StartServiceW, then every distinct status for up to
//                                         MS milliseconds, until running or stopped
//   scmtool control NAME CODE [MS]        ControlService with CODE, the status it returns, then
//                                         every distinct status for up to MS, until stopped
//   scmtool query NAME                    QueryServiceStatusEx
//   scmtool wait NAME STATE MS            until the state is STATE (exit 1 when it is not)
// A status prints as one line:
//   status state=4 type=16 accepted=5 win32=0 specific=0 checkpoint=0 wait=0
// A failed call prints "error CALL CODE" and exits 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/scoped-win32.h"

namespace {

int fail(const char* call) {
  std::printf("error %s %lu\n", call, GetLastError());
  return 1;
}

void print(const SERVICE_STATUS& s) {
  std::printf("status state=%lu type=%lu accepted=%lu win32=%lu specific=%lu checkpoint=%lu wait=%lu\n",
              s.dwCurrentState, s.dwServiceType, s.dwControlsAccepted, s.dwWin32ExitCode,
              s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
  std::fflush(stdout);
}

bool query(SC_HANDLE service, SERVICE_STATUS& out) {
  SERVICE_STATUS_PROCESS p;
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed))
    return false;
  out = {p.dwServiceType, p.dwCurrentState, p.dwControlsAccepted, p.dwWin32ExitCode,
         p.dwServiceSpecificExitCode, p.dwCheckPoint, p.dwWaitHint};
  return true;
}

bool same(const SERVICE_STATUS& a, const SERVICE_STATUS& b) {
  return a.dwCurrentState == b.dwCurrentState && a.dwServiceType == b.dwServiceType &&
         a.dwControlsAccepted == b.dwControlsAccepted && a.dwWin32ExitCode == b.dwWin32ExitCode &&
         a.dwServiceSpecificExitCode == b.dwServiceSpecificExitCode && a.dwCheckPoint == b.dwCheckPoint &&
         a.dwWaitHint == b.dwWaitHint;
}

// Prints each status that differs from the last one printed, until `done` holds or ms pass.
template <typename Done>
int follow(SC_HANDLE service, SERVICE_STATUS last, DWORD ms, Done done) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  while (!done(last) && GetTickCount64() < deadline) {
    Sleep(5);
    SERVICE_STATUS now;
    if (!query(service, now)) return fail("QueryServiceStatusEx");
    if (!same(now, last)) print(now);
    last = now;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scmtool create|delete|start|control|query|wait NAME ...\n");
    return 2;
  }
  const std::wstring command = argv[1];
  ScopedService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("OpenSCManagerW");

  if (command == L"create" && argc == 4) {
    ScopedService created(CreateServiceW(manager.get(), argv[2], argv[2], SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         argv[3], nullptr, nullptr, nullptr, nullptr, nullptr));
    return created ? 0 : fail("CreateServiceW");
  }

  ScopedService service(OpenServiceW(manager.get(), argv[2], SERVICE_ALL_ACCESS));
  if (!service) return fail("OpenServiceW");
  const DWORD ms = argc > 3 ? std::wcstoul(argv[argc - 1], nullptr, 10) : 0;
  SERVICE_STATUS status;

  if (command == L"delete") return DeleteService(service.get()) ? 0 : fail("DeleteService");
  if (command == L"query") {
    if (!query(service.get(), status)) return fail("QueryServiceStatusEx");
    print(status);
    return 0;
  }
  if (command == L"start") {
    if (!StartServiceW(service.get(), 0, nullptr)) return fail("StartServiceW");
    if (!query(service.get(), status)) return fail("QueryServiceStatusEx");
    print(status);
    return follow(service.get(), status, ms, [](const SERVICE_STATUS& s) {
      return s.dwCurrentState == SERVICE_RUNNING || s.dwCurrentState == SERVICE_STOPPED;
    });
  }
  if (command == L"control" && argc >= 4) {
    const DWORD code = std::wcstoul(argv[3], nullptr, 10);
    const DWORD wait = argc > 4 ? ms : 0;
    if (!ControlService(service.get(), code, &status)) return fail("ControlService");
    print(status);
    return follow(service.get(), status, wait, [](const SERVICE_STATUS& s) { return s.dwCurrentState == SERVICE_STOPPED; });
  }
  if (command == L"wait" && argc == 5) {
    const DWORD state = std::wcstoul(argv[3], nullptr, 10);
    if (!query(service.get(), status)) return fail("QueryServiceStatusEx");
    follow(service.get(), status, ms, [&](const SERVICE_STATUS& s) { status = s; return s.dwCurrentState == state; });
    print(status);
    return status.dwCurrentState == state ? 0 : 1;
  }
  std::fprintf(stderr, "scmtool: bad command\n");
  return 2;
}
