// The data folder's entries on disk, as the schedule's switch logic tests and removes them,
// and the removal of one entry by handle that the store shares.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "datafolder/datafolder.h"

namespace datafolder {

// The entries of one folder on disk, each looked at after the guard and below its handle.
class SystemDataFolder : public DataFolder {
 public:
  explicit SystemDataFolder(std::string folder) : folder_(std::move(folder)) {}
  bool present(std::string_view name) noexcept override;
  Error remove(std::string_view name) noexcept override;

 private:
  std::string folder_;
};

// Removes `name` below the held folder `folder` (whose path is `folderPath`): the entry itself,
// never what a link points to; a read-only attribute is cleared only on a file with one name.
// Errors are the reason alone; the caller names the operation and the path.
Error removeEntry(HANDLE folder, const std::string& folderPath, std::string_view name) noexcept;

}  // namespace datafolder
