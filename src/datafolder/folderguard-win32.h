// The data-folder guard on Windows (decisions in folderguard.h): every object under the data
// folder opened by handle, below the handle of the folder above, never through a link.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/result.h"
#include "common/ntfile-win32.h"
#include "common/scoped-win32.h"
#include "datafolder/folderguard.h"

namespace update {

// Where the guard reports a folder it moved aside, as an error: the worker's log. Set once
// before the worker's first pass; unset, nothing is reported.
void reportFolderMovesTo(std::shared_ptr<Logger> log);

// 16 hexadecimal digits from the system's random source: unpredictable names.
std::string randomHex() noexcept;

// The account the program runs as, as SID text ("S-1-5-18" for the service); empty if unreadable.
std::string processAccount() noexcept;

// Owner and access list read through `object` (READ_CONTROL), attributes too.
Error readFacts(HANDLE object, FolderFacts& facts) noexcept;

// Opens the guarded folder at `path` (below `parent`, or by path when that is null) again to hold
// it once it was judged sound: without DELETE and without delete sharing, so that nobody renames
// it meanwhile and programs that open the folder itself are not hindered. Fails, with `error` 0,
// when the name no longer holds the object `judged` describes (another object, or a link). Another
// program that has the folder open with DELETE (judging it) is waited for, up to two seconds.
ScopedFile holdJudged(HANDLE parent, const std::string& path, const BY_HANDLE_FILE_INFORMATION& judged,
                      DWORD& error) noexcept;

// The data folder checked and held for one piece of work: the vendor folder opened by path (made
// with the protected access list when missing and `create` is set), the data folder opened below
// its handle, each judged on the handle that is kept or moved: one that others own or can change
// (a file at its name too, and a link at the vendor folder's) moved aside and made afresh, a link
// at the data folder's name refused. Both stay open without delete sharing, so neither can be
// renamed away while the work goes on; they are open with DELETE, so other programs can open
// either folder itself meanwhile only when they share deletion.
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

 private:
  std::string path_;
  ScopedFile vendor_;
  ScopedFile data_;
};

}  // namespace update
