#include "service/control-win32.h"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/control.h"
#include "service/programplace-win32.h"
#include "common/security-win32.h"

namespace service {
namespace {

Error connect(ScopedService& manager) noexcept {
  manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  return manager ? Error::none() : lastError();
}

Error openService(const ScopedService& manager, const Definition& definition, ScopedService& service) noexcept {
  service.reset(OpenServiceW(manager.get(), widen(definition.name).c_str(), SERVICE_ALL_ACCESS));
  return service ? Error::none() : lastError();
}

Error startOpened(SC_HANDLE service) { return StartServiceW(service, 0, nullptr) ? Error::none() : lastError(); }

// Connects, opens the service (a failure is returned as it is), runs `operation` on it, and
// closes the service handle, then the connection.
Error onOpenedService(const Definition& definition, Error (*operation)(SC_HANDLE)) noexcept {
  ScopedService manager;
  if (Error e = connect(manager)) return e;
  ScopedService service;
  if (Error e = openService(manager, definition, service)) return e;
  return operation(service.get());
}

// A relative due time for SetWaitableTimer, in 100 ns units; at least 1, so that a zero or
// negative length fires at once.
LARGE_INTEGER relativeDueTime(std::chrono::milliseconds length) noexcept {
  LARGE_INTEGER due;
  due.QuadPart = length.count() > 0 ? -std::int64_t(length.count()) * 10000 : -1;
  return due;
}

// The service runs the executable as LocalSystem: whoever can replace it, add a DLL beside it,
// or swap a folder on its path, would own the machine.
Error checkInstallPlace(const std::string& exe) noexcept {
  const std::optional<PlaceChanger> found = programPlaceChanger(exe, trust::processAccount().valueOrEmpty());
  if (!found) return Error::none();
  return Error(installPlaceRefusal(found->place, found->kind, found->who, splitPath(exe).last,
                                   installFolderHere()));
}

}  // namespace

Error installService(const Definition& definition) noexcept {
  std::wstring path;
  if (Error e = modulePath(path)) return e;
  if (Error e = checkInstallPlace(narrow(path))) return e;

  // Declared before the service handle, so it is closed after it on every way out.
  ScopedService manager;
  if (Error e = connect(manager)) return e;
  if (ScopedService existing; openService(manager, definition, existing).ok()) {
    return Error(joinText({"service ", definition.name, " already exists"}));
  }

  const std::wstring commandLine = widen(escapeCommandLineArgument(narrow(path)));
  ScopedService service(CreateServiceW(manager.get(), widen(definition.name).c_str(),
                                       widen(definition.displayName).c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return lastError();

  if (!definition.description.empty()) {
    std::wstring description = widen(definition.description);
    SERVICE_DESCRIPTIONW info{description.data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
      Error failure = lastError();  // before DeleteService overwrites the last error
      DeleteService(service.get());
      return failure;
    }
  }

  Error source = SetupEventLogSource(definition.name);
  // A source left over from an earlier installation is kept as it is.
  if (source.failed() && source.message().find("exists") == std::string::npos) {
    DeleteService(service.get());
    return Error(joinText({"SetupEventLogSource() failed: ", source.message()}));
  }
  return Error::none();
}

Error uninstallService(const Definition& definition) noexcept {
  ScopedService manager;
  if (Error e = connect(manager)) return e;
  ScopedService service;
  if (openService(manager, definition, service).failed()) {
    return Error(joinText({"service ", definition.name, " is not installed"}));
  }
  // A running service is only marked: the manager removes it once it has stopped.
  if (!DeleteService(service.get())) return lastError();
  if (Error e = RemoveEventLogSource(definition.name)) {
    return Error(joinText({"RemoveEventLogSource() failed: ", e.message()}));
  }
  return Error::none();
}

Error startService(const Definition& definition) { return onOpenedService(definition, startOpened); }

Error stopService(const Definition& definition) { return onOpenedService(definition, stopAndWait); }

Error restartService(const Definition& definition) noexcept {
  return onOpenedService(definition, [](SC_HANDLE service) {
    if (Error e = stopAndWait(service)) return e;  // not started again after a failed stop
    return startOpened(service);
  });
}

Error stopAndWait(SC_HANDLE service) noexcept {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return lastError();
  DWORD state = status.dwCurrentState;
  if (state == SERVICE_STOPPED) return Error::none();

  // Both timers close on every way out; closing the last handle also stops the tick.
  ScopedHandle timeout(CreateWaitableTimerW(nullptr, TRUE, nullptr));
  if (!timeout) return lastError();
  ScopedHandle tick(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  if (!tick) return lastError();
  LARGE_INTEGER due = relativeDueTime(stopTimeout() + config::stopTimeoutMargin);
  if (!SetWaitableTimer(timeout.get(), &due, 0, nullptr, nullptr, FALSE)) return lastError();
  due = relativeDueTime(config::stopPollPeriod);
  if (!SetWaitableTimer(tick.get(), &due, LONG(config::stopPollPeriod.count()), nullptr, nullptr, FALSE)) {
    return lastError();
  }

  // The time-out comes first in the list: when both are due, the wait ends.
  const HANDLE events[] = {timeout.get(), tick.get()};
  while (state != SERVICE_STOPPED) {
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) break;
    if (which != WAIT_OBJECT_0 + 1) return lastError();
    SERVICE_STATUS_PROCESS current{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&current), sizeof current,
                              &needed)) {
      return lastError();
    }
    state = current.dwCurrentState;
  }
  return Error::none();
}

std::chrono::milliseconds stopTimeout() noexcept {
  ScopedKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, key.receive()) !=
      ERROR_SUCCESS) {
    return config::defaultStopTimeout;
  }
  std::vector<BYTE> data(64);
  DWORD type = 0;
  LSTATUS status;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(key.get(), L"WaitToKillServiceTimeout", nullptr, &type, data.data(), &size);
    if (status != ERROR_MORE_DATA) {
      data.resize(status == ERROR_SUCCESS ? size : 0);
      break;
    }
    data.resize(size);
  }
  // REG_EXPAND_SZ is taken as written, without expansion.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return config::defaultStopTimeout;

  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::copy(data.begin(), data.begin() + text.size() * sizeof(wchar_t), reinterpret_cast<BYTE*>(text.data()));
  text.resize(std::wstring_view(text.c_str()).size());  // the text ends at its first NUL
  const auto parsed = parseStopTimeoutText(narrow(text));
  return parsed ? std::chrono::milliseconds(*parsed) : config::defaultStopTimeout;
}

std::span<const ControlAction> controlActions() {
  // Constant data: no guarded initialisation is linked for it.
  static constexpr ControlAction actions[] = {{"start", &startService},
                                              {"stop", &stopService},
                                              {"restart", &restartService},
                                              {"install", &installService},
                                              {"uninstall", &uninstallService}};
  return actions;
}

Error runControlAction(const Definition& definition, std::string_view action) {
  return dispatchControlAction(definition, action, controlActions());
}

}  // namespace service
