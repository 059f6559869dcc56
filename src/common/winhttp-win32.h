// WinHTTP through a table of its functions, loaded from the system folder on first use.
// winhttp.dll is not one of the system's known DLLs: imported by name, it would be searched
// for beside the executable first, where anyone who can add a file there could plant one.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "common/result.h"
#include "common/scoped-win32.h"

// The functions the program calls, each named once: X(Name) stands for WinHttpName. The
// table's members and the lookups are made from this list.
#define VELMORA_WINHTTP_FUNCTIONS(X)                                                                  \
  X(Open) X(Connect) X(OpenRequest) X(SetOption) X(QueryOption) X(SetTimeouts) X(SetStatusCallback) \
  X(SendRequest) X(ReceiveResponse) X(QueryHeaders) X(ReadData) X(CloseHandle)

struct WinHttpFunctions {
  HMODULE module;  // for the texts of WinHTTP's own error codes
#define VELMORA_WINHTTP_MEMBER(name) decltype(&::WinHttp##name) name;
  VELMORA_WINHTTP_FUNCTIONS(VELMORA_WINHTTP_MEMBER)
#undef VELMORA_WINHTTP_MEMBER
};

// The functions, loaded once per process (the first call loads, every later one returns the
// same table or the same error).
Result<const WinHttpFunctions*> winHttp() noexcept;

// Closes a WinHTTP handle; one exists only after the table has loaded.
void closeInternetHandle(HINTERNET handle) noexcept;

struct WinHttpHandleTraits {
  using Handle = HINTERNET;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { closeInternetHandle(h); }
};
using ScopedWinHttp = Scoped<WinHttpHandleTraits>;
