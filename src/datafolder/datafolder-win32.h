// The data folder's entries on disk, as the schedule's switch logic tests and removes them,
// and the removal of one entry by handle that the store shares.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "datafolder/datafolder.h"
#include "datafolder/folderguard-win32.h"
#include "datafolder/passhold.h"
#include "datafolder/store.h"

namespace datafolder {

// The data folder's hold for one pass, shared by the store and the entries' test and removal:
// the guard judges the folder at a pass's first step, the others act below the same handles.
class FolderHold {
 public:
  void beginPass() noexcept { pass_.beginPass(); }
  void endPass() noexcept { pass_.endPass(); }
  // The pass's held folder, or the guard's open of `folder` now (HeldDataFolder::open).
  Result<std::shared_ptr<const HeldDataFolder>> open(const std::string& folder, bool create) noexcept;
  // The file's placement below `folder`, the folder this gave (placeBelow).
  Error placeBelow(const HeldDataFolder& folder, PlacementActions& actions, const std::string& target) noexcept {
    return datafolder::placeBelow(pass_, folder, actions, target);
  }

 private:
  PassHold<const HeldDataFolder> pass_;
};

// The store over `hold`: each file's store acts below the pass's held folder.
std::unique_ptr<Store> makeStore(std::shared_ptr<FolderHold> hold);

// The entries of one folder on disk, each looked at after the guard and below its handle.
class SystemDataFolder : public DataFolder {
 public:
  explicit SystemDataFolder(std::string folder, std::shared_ptr<FolderHold> hold = std::make_shared<FolderHold>())
      : folder_(std::move(folder)), hold_(std::move(hold)) {}
  bool present(std::string_view name) noexcept override;
  Error remove(std::string_view name) noexcept override;
  void beginPass() noexcept override { hold_->beginPass(); }
  void endPass() noexcept override { hold_->endPass(); }

 private:
  std::string folder_;
  std::shared_ptr<FolderHold> hold_;
};

// Removes `name` below the held folder `folder` (whose path is `folderPath`): the entry itself,
// never what a link points to; a read-only attribute is cleared only on a file with one name.
// Errors are the reason alone; the caller names the operation and the path.
Error removeEntry(HANDLE folder, const std::string& folderPath, std::string_view name) noexcept;

}  // namespace datafolder
