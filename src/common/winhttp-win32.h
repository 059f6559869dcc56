// WinHTTP through a table of its functions, loaded from the system folder on first use.
// winhttp.dll is not one of the system's known DLLs: imported by name, it would be searched
// for beside the executable first, where anyone who can add a file there could plant one.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "common/result.h"
#include "common/scoped-win32.h"

struct WinHttpFunctions {
  HMODULE module;  // for the texts of WinHTTP's own error codes
  decltype(&::WinHttpOpen) Open;
  decltype(&::WinHttpConnect) Connect;
  decltype(&::WinHttpOpenRequest) OpenRequest;
  decltype(&::WinHttpSetOption) SetOption;
  decltype(&::WinHttpQueryOption) QueryOption;
  decltype(&::WinHttpSetTimeouts) SetTimeouts;
  decltype(&::WinHttpSetStatusCallback) SetStatusCallback;
  decltype(&::WinHttpSendRequest) SendRequest;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse;
  decltype(&::WinHttpQueryHeaders) QueryHeaders;
  decltype(&::WinHttpReadData) ReadData;
  decltype(&::WinHttpCloseHandle) CloseHandle;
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
