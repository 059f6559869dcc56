// The data folder as the download writes it: a new file built beside the target and put in
// its place in one step, so a reader never sees a target empty or cut short. When another
// program holds the target open for reading and writing (but not for deletion), the step
// cannot be taken; the complete new content is then written into the target in place, as
// any writer that shares the file with its readers would.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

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
  virtual Result<std::unique_ptr<Replacement>> begin(const std::string& folder, std::string_view name) = 0;
};

// What the target is before the new content goes in.
struct TargetAttributes {
  bool exists = false;
  bool folder = false;
  bool readOnly = false;
  bool hidden = false;
  bool system = false;
  bool link = false;  // a symbolic link, junction or other reparse point at the target's name
};

// Where putting the new content in place stands, and what to do next.
struct PlacementState {
  TargetAttributes target;
  int failedReplacements = 0;  // replacements tried and failed so far
  bool inUse = false;          // the last one failed because the target is open elsewhere
};

enum class PlacementStep {
  refuse,        // fail with "access denied": the target may not be written (folder, read-only, hidden, system)
  replace,       // put the new file in the target's place in one step
  retryReplace,  // wait a moment, then replace again: scanners and indexers hold new files briefly
  writeInPlace,  // open the target for writing, sharing reading and writing, and copy the content in
  refuseLink,    // the target is a link: replacing it is fine, writing through it is not
  fail,          // report the last replacement's error
};

inline constexpr int maxReplacements = 4;
// The pause before the n-th retry (n from 1): short, the reader may hold the file for long.
std::chrono::milliseconds retryPause(int failedReplacements);

PlacementStep nextPlacementStep(const PlacementState& state);

// The platform's data-folder store.
std::unique_ptr<Store> makeStore();

}  // namespace update
