#include "common/winhttp-win32.h"

#include "common/systemlibrary-win32.h"
#include "common/winerror-win32.h"

namespace {

WinHttpFunctions table{};
DWORD loadError = ERROR_SUCCESS;
INIT_ONCE loadOnce = INIT_ONCE_STATIC_INIT;

template <typename Function>
bool take(HMODULE module, const char* name, Function& into) noexcept {
  FARPROC found = GetProcAddress(module, name);
  into = reinterpret_cast<Function>(reinterpret_cast<void*>(found));
  return found != nullptr;
}

BOOL CALLBACK load(INIT_ONCE*, void*, void**) noexcept {
  ScopedLibrary module(loadSystemLibrary(L"winhttp.dll"));
  if (!module) {
    loadError = GetLastError();
    return TRUE;
  }
  WinHttpFunctions loaded{};
#define VELMORA_WINHTTP_TAKE(name)                               \
  if (!take(module.get(), "WinHttp" #name, loaded.name)) {       \
    loadError = GetLastError();                                  \
    return TRUE;                                                 \
  }
  VELMORA_WINHTTP_FUNCTIONS(VELMORA_WINHTTP_TAKE)
#undef VELMORA_WINHTTP_TAKE
  loaded.module = module.release();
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
