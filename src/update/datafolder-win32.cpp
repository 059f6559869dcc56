// Presence test and removal of entries in the data folder.
#include "update/datafolder-win32.h"

#include <windows.h>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/folderguard.h"

namespace update {

// Opening the entry itself (no access asked, folders allowed) follows symbolic links like
// a status query does. Only a certain "not there" counts as absent: an entry whose status
// cannot be read is taken to be there.
bool SystemDataFolder::present(std::string_view name) {
  const std::wstring path = widen(joinPath(folder_, name));
  ScopedFile entry(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (entry) return true;
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_BAD_NETPATH;
}

namespace {

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the open handle is the entry at `path` itself. A system that cannot open a link
// itself (Wine) opens its target instead: the reparse attribute is then missing on the handle,
// or the handle's own name is another.
bool isTheEntry(HANDLE entry, const std::wstring& path, DWORD pathAttributes, DWORD handleAttributes) {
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

bool setDeleted(HANDLE entry) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

// Removes the entry itself, never what a link points to: the entry is opened as a reparse
// point, and a read-only attribute is cleared on that handle only. The folders above are
// checked first, like before any write.
Error SystemDataFolder::remove(std::string_view name) {
  if (Error e = guardDataFolder(folder_)) return e;
  const std::wstring path = widen(joinPath(folder_, name));
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  ScopedFile entry(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry) return lastError();
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic)) return lastError();
  if (!isTheEntry(entry.get(), path, attributes, basic.FileAttributes)) {
    return Error("remove " + narrow(path) + ": the entry is a link that cannot be removed without touching its target");
  }
  if (setDeleted(entry.get())) return Error::none();  // a folder only when empty
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) &&
      !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Zero times leave the times as they are; only the attributes change.
    FILE_BASIC_INFO writable{}, original{};
    original.FileAttributes = basic.FileAttributes;
    writable.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(entry.get(), FileBasicInfo, &writable, sizeof writable)) {
      if (setDeleted(entry.get())) return Error::none();
      code = GetLastError();
      // An entry that stays keeps its attribute.
      SetFileInformationByHandle(entry.get(), FileBasicInfo, &original, sizeof original);
    }
  }
  return systemError(code);
}

}  // namespace update
