// The data folder's entries on disk, as the schedule's switch logic tests and removes them.
#pragma once

#include <string>
#include <string_view>

#include "update/schedule.h"

namespace update {

// The entries of one folder on disk.
class SystemDataFolder : public DataFolder {
 public:
  explicit SystemDataFolder(std::string folder) : folder_(std::move(folder)) {}
  bool present(std::string_view name) override;
  Error remove(std::string_view name) override;

 private:
  std::string folder_;
};

}  // namespace update
