// The guard of the vendor and data folders on Windows (decisions in folderguard.h): every object
// opened by handle, below the handle of the folder above, never through a link.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/coded.h"
#include "common/logger.h"
#include "common/result.h"
#include "common/ntfile-win32.h"
#include "common/scoped-win32.h"
#include "common/security-win32.h"
#include "datafolder/folderguard.h"
#include "datafolder/guardloop.h"

namespace datafolder {

// Where the guard reports a folder it moved aside, as an error: the worker's log. Set once
// before the worker's first pass; unset, nothing is reported.
void reportFolderMovesTo(std::shared_ptr<Logger> log);

// 16 hexadecimal digits from the system's random source: unpredictable names. Empty when the
// source fails: no caller falls back to a name another program could guess.
std::string randomHex() noexcept;

// Opens the guarded folder at `path` below `parent` again to hold it once it was judged sound,
// with access that no sharing mode governs (attributes, security, synchronize), so that no other
// program's handle can stop it and it stops none. Fails with win::nameTakenByAnother when the
// name no longer holds the object `judged` describes (another object, or a link).
Coded<ScopedFile> holdJudged(HANDLE parent, const std::string& path, const BY_HANDLE_FILE_INFORMATION& judged) noexcept;

// The data folder checked and held for one piece of work: the vendor folder opened below the
// system's folder above it (made with the protected access list when missing and `create` is
// set), the data folder below the vendor folder's handle, each judged on the handle that is kept
// or moved (judgeFolder): what fails is moved aside and a fresh folder takes its name. Both are
// held with access no sharing mode governs: a reader's handle never stops the work, and the path
// is checked again (stillInPlace) before a file takes its place.
class HeldDataFolder {
 public:
  // Errors read "open PATH: reason" or "mkdir PATH: reason"; a missing folder without `create`
  // fails with the system's "not found".
  static Result<HeldDataFolder> open(const std::string& dataFolder, bool create) noexcept;

  HANDLE handle() const { return data_.get(); }
  const std::string& path() const { return path_; }
  // Whether the path still names the held folder, not a link or another folder put in its place:
  // checked right before a file takes its place.
  Error stillInPlace() const noexcept;
  // The held folder opened again for listing its entries (reading, which another program's
  // sharing may refuse): invalid when it cannot be, or when its name holds another folder now.
  ScopedFile openForListing() const noexcept;

 private:
  // Whether `other` is open on the held folder itself, not on a link.
  bool holds(HANDLE other) const noexcept;

  std::string path_;
  ScopedFile above_;  // the vendor folder, or the system's folder when the data folder has no vendor folder
  ScopedFile data_;
  // The held folder's volume and file id, as the guard judged them: an open handle's object never
  // changes, and each read costs a round of system calls.
  BY_HANDLE_FILE_INFORMATION dataInfo_{};
};

}  // namespace datafolder
