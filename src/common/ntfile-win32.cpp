// The handle-relative file calls: NtCreateFile and NtSetInformationFile for what the Win32
// layer only offers by path, the Win32 calls by handle for the rest.
#include "common/ntfile-win32.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>

namespace {

// ntdll's file calls, found at run time: ntdll is always loaded, and the import table stays as it is.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);
using NtSetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtQueryInformationFileFn = NtSetInformationFileFn;  // the same parameters

struct NtCalls {
  NtCreateFileFn create = nullptr;
  StatusToErrorFn toError = nullptr;
  NtSetInformationFileFn setInformation = nullptr;
  NtQueryInformationFileFn queryInformation = nullptr;
};

// Looked up at each use: cheap, and no guarded static.
NtCalls nt() noexcept {
  NtCalls calls;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return calls;
  calls.create = reinterpret_cast<NtCreateFileFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
  calls.toError =
      reinterpret_cast<StatusToErrorFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  calls.setInformation = reinterpret_cast<NtSetInformationFileFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
  calls.queryInformation = reinterpret_cast<NtQueryInformationFileFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
  return calls;
}

bool sameName(std::wstring_view a, std::wstring_view b) noexcept {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

Coded<ScopedFile> openBelow(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security) noexcept {
  const NtCalls calls = nt();
  if (!calls.create || !calls.toError) return failedWith(ERROR_PROC_NOT_FOUND);
  std::wstring text(name);
  UNICODE_STRING unicode{static_cast<USHORT>(text.size() * sizeof(wchar_t)),
                         static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
  SECURITY_QUALITY_OF_SERVICE quality{sizeof quality, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = folder;
  attributes.ObjectName = &unicode;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = security;
  attributes.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK status{};
  HANDLE handle = nullptr;
  NTSTATUS result = calls.create(&handle, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                              share, disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                              nullptr, 0);
  if (result < 0) return failedWith(calls.toError(result));
  return ScopedFile(handle);
}

// The system's information class and record for a rename, as winternl.h declares them; the value
// is the documented one, so a header that numbered the class otherwise would not build.
static_assert(FileRenameInformation == 10);
static_assert(offsetof(FILE_RENAME_INFORMATION, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory) &&
              offsetof(FILE_RENAME_INFORMATION, FileName) == offsetof(FILE_RENAME_INFO, FileName));

bool renameInto(HANDLE object, HANDLE folder, std::wstring_view name, bool replace) noexcept {
  // The service's names are short: a data file's, its temporary file's, a moved-aside folder's.
  alignas(8) unsigned char buffer[sizeof(FILE_RENAME_INFORMATION) + 128 * sizeof(wchar_t)];
  if (name.size() > 128) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  auto info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer);
  info->ReplaceIfExists = replace;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  // Straight to the system: the Win32 layer may take a relative name for a path relative to the
  // working directory. Without a folder, a plain name renames within the object's own folder.
  const NtCalls calls = nt();
  if (!calls.setInformation || !calls.toError) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  IO_STATUS_BLOCK status{};
  NTSTATUS result =
      calls.setInformation(object, &status, info, static_cast<ULONG>(sizeof buffer), FileRenameInformation);
  if (result < 0) {
    SetLastError(calls.toError(result));
    return false;
  }
  return true;
}

std::vector<FolderEntry> listFolder(HANDLE folder) noexcept {
  std::vector<FolderEntry> entries;
  std::vector<unsigned char> buffer(16384);
  for (auto kind = FileIdBothDirectoryRestartInfo;
       GetFileInformationByHandleEx(folder, kind, buffer.data(), static_cast<DWORD>(buffer.size()));
       kind = FileIdBothDirectoryInfo) {
    for (size_t at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      entries.push_back({std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)), info->FileAttributes});
      if (!info->NextEntryOffset) break;
      at += info->NextEntryOffset;
    }
  }
  return entries;
}

std::vector<DWORD> processesUsing(HANDLE object) noexcept {
  // FileProcessIdsUsingFileInformation and its record (a count, then the ids as ULONG_PTR), as
  // documented; the Windows 7 headers of winternl.h declare neither.
  constexpr ULONG processIdsUsingFile = 47;
  struct ProcessIds {
    ULONG count;
    ULONG_PTR ids[64];
  } list{};
  std::vector<DWORD> found;
  const NtCalls calls = nt();
  IO_STATUS_BLOCK status{};
  // A longer list than this fails and names none: 64 are more than an administrator looks through.
  if (!calls.queryInformation || calls.queryInformation(object, &status, &list, sizeof list, processIdsUsingFile) < 0) {
    return found;
  }
  for (ULONG i = 0; i < list.count && i < 64; ++i) found.push_back(static_cast<DWORD>(list.ids[i]));
  return found;
}

bool deleteByHandle(HANDLE entry) noexcept {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

// A system that cannot open a link itself (Wine) opens its target instead: the reparse attribute
// is then missing on the handle, or the handle's own name is another.
bool isTheEntry(HANDLE entry, const std::wstring& path, DWORD pathAttributes, DWORD handleAttributes) noexcept {
  if ((pathAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !(handleAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(entry, final.data(), static_cast<DWORD>(final.size()), 0);
  if (length >= final.size()) {
    final.resize(length);
    length = GetFinalPathNameByHandleW(entry, final.data(), static_cast<DWORD>(final.size()), 0);
  }
  if (length == 0 || length >= final.size()) return true;  // no name to compare: the flags decide
  final.resize(length);
  std::wstring_view finalName(final), name(path);
  finalName.remove_prefix(finalName.find_last_of(L"\\/") + 1);
  name.remove_prefix(name.find_last_of(L"\\/") + 1);
  return sameName(finalName, name);
}
