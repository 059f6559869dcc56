// The minimal client's scoped WinHTTP handles. It imports winhttp.dll by name, as a plain
// program may; the updater loads it from the system folder and owns its handles as
// ScopedWinHttp (src/common/winhttp-win32.h).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "common/scoped-win32.h"

struct InternetHandleTraits {
  using Handle = HINTERNET;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { WinHttpCloseHandle(h); }
};
using ScopedInternet = Scoped<InternetHandleTraits>;
