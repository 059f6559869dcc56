// Presence test and removal of entries in the data folder.
#include "common/paths.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/clock-win32.h"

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

Error SystemDataFolder::remove(std::string_view name) {
  const std::wstring path = widen(joinPath(folder_, name));
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (RemoveDirectoryW(path.c_str())) return Error::none();  // only an empty one
    return lastError();
  }
  if (DeleteFileW(path.c_str())) return Error::none();
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
    if (SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(path.c_str())) return Error::none();
      code = GetLastError();
      SetFileAttributesW(path.c_str(), attributes);  // a file that stays keeps its attribute
    }
  }
  return systemError(code);
}

}  // namespace update
