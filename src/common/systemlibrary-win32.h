// DLLs from the system folder only. A service that runs as LocalSystem must never pick up a
// DLL that someone placed beside its executable or in the current folder.
#pragma once

#include <windows.h>

// Limits the process's DLL search to the system folder, for every later load by name
// (including those the system's own DLLs make). Call first thing in the process. Systems
// without the safe search flags (Windows 7 before KB2533623) keep their default order, less
// the current folder.
void searchSystemFolderOnly() noexcept;

// Loads `name` (a bare file name such as L"winhttp.dll") from the system folder, never from
// the executable's folder: by the search flag where the system has it, else by the full path
// with the DLL's own folder first for its dependencies. Null, with the last error set, on failure.
HMODULE loadSystemLibrary(const wchar_t* name) noexcept;

// The same with the way of loading chosen by the caller; for the tests of both ways.
enum class LoadWay { searchFlag, fullPath };
HMODULE loadSystemLibrary(const wchar_t* name, LoadWay how) noexcept;

// Whether this system has the safe search flags (LOAD_LIBRARY_SEARCH_*).
bool hasSafeSearchFlags() noexcept;
