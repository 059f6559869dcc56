// Presence test and removal of entries in the data folder, below the guarded folder's handle.
#include "datafolder/datafolder-win32.h"

#include <windows.h>
#include <winternl.h>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "datafolder/folderguard-win32.h"
#include "datafolder/store.h"

namespace datafolder {
namespace {

bool isNotFound(DWORD code) noexcept {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

// The system's delete that ignores the read-only attribute (Windows 10 1809 and later; older
// systems refuse the information class). The build targets Windows 7, whose headers declare
// neither the class nor its flags: they are the documented values. The class follows the last one
// Windows 7 has (FileFullDirectoryRestartInfo) and the five that Windows 8 added.
static_assert(FileFullDirectoryRestartInfo == 15);
bool deleteIgnoringReadOnly(HANDLE entry) noexcept {
  constexpr auto dispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
  constexpr DWORD deleteFlag = 0x1, posixSemantics = 0x2, ignoreReadOnly = 0x10;
  DWORD flags = deleteFlag | posixSemantics | ignoreReadOnly;  // FILE_DISPOSITION_INFO_EX
  return SetFileInformationByHandle(entry, dispositionEx, &flags, sizeof flags);
}

}  // namespace

Result<std::shared_ptr<const HeldDataFolder>> FolderHold::open(const std::string& folder, bool create) noexcept {
  return pass_.folder(folder, [&]() -> Result<std::shared_ptr<const HeldDataFolder>> {
    auto held = HeldDataFolder::open(folder, create);
    if (held.failed()) return held.error();
    return std::make_shared<const HeldDataFolder>(std::move(*held));
  });
}

// Only a certain "not there" counts as absent: an entry whose status cannot be read is taken to
// be there. A link at the name is there, wherever it points. Nothing is present in a folder that
// is refused or cannot exist: whoever controls a refused folder switches nothing.
bool SystemDataFolder::present(std::string_view name) noexcept {
  auto held = hold_->open(folder_, false);
  if (held.failed()) return false;
  const HeldDataFolder* folder = held->get();
  Coded<ScopedFile> entry = openBelow(folder->handle(), widen(name), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                      FILE_OPEN_FOR_BACKUP_INTENT);
  return entry.ok() || !isNotFound(entry.code());
}

Error SystemDataFolder::remove(std::string_view name) noexcept {
  auto held = hold_->open(folder_, false);
  if (held.failed()) return held.error();
  return removeEntry((*held)->handle(), folder_, name).prefixed(joinText({"remove ", joinPath(folder_, name), ": "}));
}

Error removeEntry(HANDLE folder, const std::string& folderPath, std::string_view name) noexcept {
  const std::string pathText = joinPath(folderPath, name);
  const std::wstring path = widen(pathText);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  Coded<ScopedFile> opened = openBelow(folder, widen(name), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                       FILE_OPEN_FOR_BACKUP_INTENT);
  if (opened.failed()) return systemError(opened.code());
  const ScopedFile entry = std::move(*opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(entry.get(), &info)) return lastError();
  if (!isTheEntry(entry.get(), path, attributes, info.dwFileAttributes)) {
    return Error("the entry is a link that cannot be removed without touching its target");
  }
  if (deleteByHandle(entry.get())) return Error::none();  // a folder only when empty
  DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED || !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return systemError(code);
  }
  if (readOnlyRemoval(info.nNumberOfLinks) == ReadOnlyRemoval::ignoreAttribute) {
    if (deleteIgnoringReadOnly(entry.get())) return Error::none();
    return Error(readOnlyLinkRefusal(info.nNumberOfLinks));
  }
  // Zero times leave the times as they are; only the attributes change.
  FILE_BASIC_INFO writable{}, original{};
  original.FileAttributes = info.dwFileAttributes;
  writable.FileAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (SetFileInformationByHandle(entry.get(), FileBasicInfo, &writable, sizeof writable)) {
    if (deleteByHandle(entry.get())) return Error::none();
    code = GetLastError();
    // An entry that stays keeps its attribute.
    SetFileInformationByHandle(entry.get(), FileBasicInfo, &original, sizeof original);
  }
  return systemError(code);
}

}  // namespace datafolder
