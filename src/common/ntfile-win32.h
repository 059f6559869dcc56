// Files opened, renamed, listed and deleted by handle, relative to a folder's handle, never
// through a link: the calls the data folder's guard and store and the check of the program's
// path build on. The NT calls are found in ntdll at run time, so the import table stays as it is.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/coded.h"
#include "common/scoped-win32.h"

// Opens `name` below the folder `folder` itself (a link there is opened, not followed), naming
// the impersonation level so that no server behind the name could act as the service.
// `disposition` and `options` as NtCreateFile takes them (FILE_OPEN, FILE_CREATE; options get
// FILE_OPEN_REPARSE_POINT and synchronous I/O added). The open handle, or the Windows error code.
Coded<ScopedFile> openBelow(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security = nullptr) noexcept;

// Renames the object behind `object` (opened with DELETE) to `name` in `folder` (null: in its own
// folder), by handle.
bool renameInto(HANDLE object, HANDLE folder, std::wstring_view name, bool replace) noexcept;

// The entries of the folder behind `folder` (opened with FILE_LIST_DIRECTORY), read through that
// handle: the held folder itself, whatever its path names now.
struct FolderEntry {
  std::wstring name;
  DWORD attributes = 0;
};
std::vector<FolderEntry> listFolder(HANDLE folder) noexcept;

// The ids of the processes that have the object behind `object` open, as the system tells
// (FileProcessIdsUsingFileInformation); empty when it does not.
std::vector<DWORD> processesUsing(HANDLE object) noexcept;

// Marks the object behind `entry` (opened with DELETE) for deletion.
bool deleteByHandle(HANDLE entry) noexcept;

// Whether `entry`, opened below its folder by the last part of `path` without following a link,
// is that entry itself and not what a link there points to; `pathAttributes` as the path shows
// them before the open, `handleAttributes` as the handle does. Check it before deleting by handle.
bool isTheEntry(HANDLE entry, const std::wstring& path, DWORD pathAttributes, DWORD handleAttributes) noexcept;
