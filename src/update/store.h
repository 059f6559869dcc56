// The data folder as the download writes it: a new file built beside the target and put in
// its place in one step, so a reader never sees a target empty or cut short.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace update {

// A replacement under construction. Discarded (its temporary file deleted) unless committed.
class Replacement {
 public:
  virtual ~Replacement() = default;
  virtual Error write(std::string_view bytes) = 0;
  // Flushes the new content to disk and puts it in the target's place.
  virtual Error commit() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Makes sure `folder` exists (with missing parents) and starts a replacement of folder\name.
  // Errors read "op path: reason".
  virtual Error begin(const std::string& folder, std::string_view name, std::unique_ptr<Replacement>& out) = 0;
};

// The platform's data-folder store.
std::unique_ptr<Store> makeStore();

}  // namespace update
