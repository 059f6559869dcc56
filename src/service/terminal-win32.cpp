// Terminal mode: run until the user presses Ctrl+C or Ctrl+Break.
#include <windows.h>

#include "common/scoped-win32.h"
#include "common/winerror-win32.h"
#include "service/host.h"

namespace service {
namespace {

// Made before the handler is installed and kept as long as the process: the handler stays
// subscribed and may run at any time.
ScopedHandle interruptEvent;

BOOL WINAPI onConsoleEvent(DWORD type) noexcept {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, logoff, shutdown: the system's
  SetEvent(interruptEvent.get());  // later interrupts land on a set event and change nothing
  return TRUE;
}

}  // namespace

Error runTerminal(Host& host) {
  if (Error e = host.program().Start(host)) return e;

  interruptEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!interruptEvent) return lastError();
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return lastError();
  WaitForSingleObject(interruptEvent.get(), INFINITE);

  return host.program().Stop(host);
}

}  // namespace service
