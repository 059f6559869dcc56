#include "common/winhttp-win32.h"

#include "common/systemlibrary-win32.h"
#include "common/winerror-win32.h"

namespace {

WinHttpFunctions table{};
DWORD loadError = ERROR_SUCCESS;
INIT_ONCE loadOnce = INIT_ONCE_STATIC_INIT;

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& into) {
  into = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return into != nullptr;
}

BOOL CALLBACK load(INIT_ONCE*, void*, void**) {
  HMODULE module = loadSystemLibrary(L"winhttp.dll");
  if (!module) {
    loadError = GetLastError();
    return TRUE;
  }
  WinHttpFunctions loaded{};
  loaded.module = module;
  if (!resolve(module, "WinHttpOpen", loaded.Open) || !resolve(module, "WinHttpConnect", loaded.Connect) ||
      !resolve(module, "WinHttpOpenRequest", loaded.OpenRequest) ||
      !resolve(module, "WinHttpSetOption", loaded.SetOption) ||
      !resolve(module, "WinHttpQueryOption", loaded.QueryOption) ||
      !resolve(module, "WinHttpSetTimeouts", loaded.SetTimeouts) ||
      !resolve(module, "WinHttpSetStatusCallback", loaded.SetStatusCallback) ||
      !resolve(module, "WinHttpSendRequest", loaded.SendRequest) ||
      !resolve(module, "WinHttpReceiveResponse", loaded.ReceiveResponse) ||
      !resolve(module, "WinHttpQueryHeaders", loaded.QueryHeaders) ||
      !resolve(module, "WinHttpReadData", loaded.ReadData) ||
      !resolve(module, "WinHttpCloseHandle", loaded.CloseHandle)) {
    loadError = GetLastError();
    FreeLibrary(module);
    return TRUE;
  }
  table = loaded;  // the module stays loaded for the life of the process
  return TRUE;
}

}  // namespace

Result<const WinHttpFunctions*> winHttp() {
  InitOnceExecuteOnce(&loadOnce, load, nullptr, nullptr);
  if (!table.module) return systemError(loadError).prefixed("loading winhttp.dll: ");
  return &table;
}

void closeInternetHandle(HINTERNET handle) {
  if (auto functions = winHttp(); functions.ok()) (*functions)->CloseHandle(handle);
}
