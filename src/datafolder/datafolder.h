// What the rest of the program sees of the data folder's entries: the schedule's switch logic
// tests and removes them through this, and the guarded folder on disk implements it
// (datafolder-win32.h), so the schedule knows nothing of the guard.
#pragma once

#include <string_view>

#include "common/error.h"

namespace datafolder {

// The entries of the data folder that the switch logic tests and removes.
class DataFolder {
 public:
  virtual ~DataFolder() = default;
  // False when the entry certainly does not exist, and in a folder that is refused or cannot
  // exist; an entry whose status cannot be read counts as present.
  virtual bool present(std::string_view name) = 0;
  // Removes a file (read-only too) or an empty folder of that name.
  virtual Error remove(std::string_view name) = 0;
  // One pass of the schedule (a start-up attempt or an update pass) begins and ends: between
  // them the folder judged sound at the first step is held for the others (passhold.h).
  virtual void beginPass() = 0;
  virtual void endPass() = 0;
};

}  // namespace datafolder
