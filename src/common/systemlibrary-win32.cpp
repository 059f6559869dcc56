#include "common/systemlibrary-win32.h"

#include <string>

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// The flags came with SetDefaultDllDirectories (Windows 8, and Windows 7 with KB2533623):
// Microsoft documents its presence as the test for them. kernel32 is a known DLL, always
// mapped from the system folder.
SetDefaultDllDirectoriesFunction setDefaultDllDirectories() noexcept {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return nullptr;
  return reinterpret_cast<SetDefaultDllDirectoriesFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
}

}  // namespace

bool hasSafeSearchFlags() noexcept { return setDefaultDllDirectories() != nullptr; }

void searchSystemFolderOnly() noexcept {
  // Takes the current folder out of the search on every system.
  SetDllDirectoryW(L"");
  if (auto set = setDefaultDllDirectories()) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

HMODULE loadSystemLibrary(const wchar_t* name, LoadWay how) noexcept {
  if (how == LoadWay::searchFlag) return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0) return nullptr;
  if (length >= MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  std::wstring path(folder, length);
  path += L'\\';
  path += name;
  // With a full path, this flag searches the DLL's own folder (the system folder) first for
  // the DLLs it imports, instead of the executable's.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE loadSystemLibrary(const wchar_t* name) noexcept {
  return loadSystemLibrary(name, hasSafeSearchFlags() ? LoadWay::searchFlag : LoadWay::fullPath);
}
