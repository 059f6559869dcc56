// The control actions on the Windows service control manager and the registry.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <string_view>

#include "common/error.h"
#include "service/host.h"

namespace service {

Error installService(const Definition& definition) noexcept;
Error uninstallService(const Definition& definition) noexcept;
Error startService(const Definition& definition);
Error stopService(const Definition& definition);
Error restartService(const Definition& definition) noexcept;

// Sends the stop control and waits until the service reports SERVICE_STOPPED or the stop
// time-out plus 100 ms has passed; both count as success.
Error stopAndWait(SC_HANDLE service) noexcept;

// "WaitToKillServiceTimeout" of HKLM\SYSTEM\CurrentControlSet\Control; 20 s when it can't
// be read or parsed. Zero and negative values are kept as they are.
std::chrono::milliseconds stopTimeout() noexcept;

// The Application event-log source of that name: created with its three values, or removed.
// An existing key is left untouched and reported as "<key path> registry key already exists".
Error SetupEventLogSource(std::string_view source) noexcept;
Error RemoveEventLogSource(std::string_view source) noexcept;

}  // namespace service
