// Terminal mode: run until the user presses Ctrl+C or Ctrl+Break.
#include <windows.h>

#include "common/scoped-win32.h"
#include "common/winerror-win32.h"
#include "service/host.h"

namespace service {
namespace {

// Set before the handler is installed and never cleared: the handler may run at any time.
HANDLE interruptEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, logoff, shutdown: the system's
  SetEvent(interruptEvent);  // later interrupts land on a set event and change nothing
  return TRUE;
}

}  // namespace

Error runTerminal(Host& host) {
  if (Error e = host.program().Start(host)) return e;

  // The event lives as long as the process, since the handler stays subscribed.
  static ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return lastError();
  interruptEvent = event.get();
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return lastError();
  WaitForSingleObject(event.get(), INFINITE);

  return host.program().Stop(host);
}

}  // namespace service
