#include "common/winhttp-win32.h"

#include "common/systemlibrary-win32.h"
#include "common/winerror-win32.h"

#include <iterator>

namespace {

WinHttpFunctions table{};
DWORD loadError = ERROR_SUCCESS;
INIT_ONCE loadOnce = INIT_ONCE_STATIC_INIT;

// In the order of the table's members after the module.
constexpr const char* names[] = {"WinHttpOpen",        "WinHttpConnect",          "WinHttpOpenRequest",
                                 "WinHttpSetOption",   "WinHttpQueryOption",      "WinHttpSetTimeouts",
                                 "WinHttpSetStatusCallback", "WinHttpSendRequest", "WinHttpReceiveResponse",
                                 "WinHttpQueryHeaders", "WinHttpReadData",        "WinHttpCloseHandle"};

template <typename Function>
void take(FARPROC from, Function& into) noexcept {
  into = reinterpret_cast<Function>(reinterpret_cast<void*>(from));
}

BOOL CALLBACK load(INIT_ONCE*, void*, void**) noexcept {
  ScopedLibrary module(loadSystemLibrary(L"winhttp.dll"));
  if (!module) {
    loadError = GetLastError();
    return TRUE;
  }
  // One lookup loop instead of one call site per function.
  FARPROC found[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    found[i] = GetProcAddress(module.get(), names[i]);
    if (!found[i]) {
      loadError = GetLastError();
      return TRUE;
    }
  }
  WinHttpFunctions loaded{};
  loaded.module = module.release();
  take(found[0], loaded.Open);
  take(found[1], loaded.Connect);
  take(found[2], loaded.OpenRequest);
  take(found[3], loaded.SetOption);
  take(found[4], loaded.QueryOption);
  take(found[5], loaded.SetTimeouts);
  take(found[6], loaded.SetStatusCallback);
  take(found[7], loaded.SendRequest);
  take(found[8], loaded.ReceiveResponse);
  take(found[9], loaded.QueryHeaders);
  take(found[10], loaded.ReadData);
  take(found[11], loaded.CloseHandle);
  table = loaded;  // the module stays loaded for the life of the process
  return TRUE;
}

}  // namespace

Result<const WinHttpFunctions*> winHttp() noexcept {
  InitOnceExecuteOnce(&loadOnce, load, nullptr, nullptr);
  if (!table.module) return systemError(loadError).prefixed("loading winhttp.dll: ");
  return &table;
}

void closeInternetHandle(HINTERNET handle) noexcept {
  if (auto functions = winHttp(); functions.ok()) (*functions)->CloseHandle(handle);
}
