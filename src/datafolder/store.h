// The data folder as the download writes it: a new file built beside the target and put in
// its place in one step, so a reader never sees a target empty or cut short. When another
// program holds the target open for reading and writing (but not for deletion), the step
// cannot be taken; the complete new content is then written into the target in place, as
// any writer that shares the file with its readers would, but only into the service's own
// file: anything else at the target's name is replaced whole or left alone, never written.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace datafolder {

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
  unsigned links = 1;  // names of the file (hard links); its data and attributes are shared by all
  std::string untrusted;  // why others own or can change it (untrustedFinding); empty when none can
};

// The service's own file: one name, not a link, owned by and changeable only by trusted
// accounts. Only such a file is ever written in place or refused for its attributes; anything
// else is foreign: its name is replaced, its data and attributes never touched.
bool isOwnFile(const TargetAttributes& target);
// Why a target is foreign ("has 2 links", "is a link", "is owned by S-1-..."); empty for one's own.
std::string foreignReason(const TargetAttributes& target);

// Where putting the new content in place stands, and what to do next.
struct PlacementState {
  TargetAttributes target;
  int failedReplacements = 0;  // replacements tried and failed so far
  bool inUse = false;          // the last one failed because the target is open elsewhere
  bool removalFailed = false;  // removing a foreign target's name failed (inUse says whether it was held)
  bool denied = false;         // the last failure was "access denied", no holder seen (ActionOutcome)
};

enum class PlacementStep {
  refuse,         // fail with "access denied": the target may not be written (folder; own file read-only, hidden, system)
  replace,        // put the new file in the target's place in one step
  retryReplace,   // wait a moment, then replace again: scanners and indexers hold new files briefly
  writeInPlace,   // open the own target for writing, sharing reading and writing, and copy the content in
  removeForeign,  // remove a foreign read-only target's name by handle (a rename cannot replace it), then replace
  failForeign,    // a foreign target is held open (or access to it denied): fail, saying so, and leave it
  fail,           // report the last replacement's or removal's error
};

inline constexpr int maxReplacements = 4;
// The pause before the n-th retry (n from 1): short, the reader may hold the file for long.
std::chrono::milliseconds retryPause(int failedReplacements);

PlacementStep nextPlacementStep(const PlacementState& state);

// "open PATH: not the service's own file (it has 2 links) and held open by another program; left as it is";
// when `denied`, what the system said instead: "... and access to it is denied; left as it is".
std::string foreignHeldError(const std::string& path, const TargetAttributes& target, bool denied = false);

// What one file action of the placement did.
struct ActionOutcome {
  bool done = false;                // it took place
  bool inUse = false;               // it failed because another program holds the target open
  // With inUse: the system said "access denied" and nothing showed another program holding the
  // target (its permissions, or an attribute set meanwhile, refuse as well): said so, not "held".
  bool denied = false;
  Error error = Error::none();      // why it failed, naming the target: "open PATH: reason"
};

// The file actions that put a new file in the target's place, below the held data folder, each
// on the entry at the target's name as it is at that moment (another program may change it
// between any two). The platform's store implements them; the tests and the fuzz target run the
// same loop over a scripted file system.
class PlacementActions {
 public:
  virtual ~PlacementActions() = default;
  // Flushes the new file's content to disk, so that a crash after it takes the target's place
  // leaves the new content there, not an empty or partial file.
  virtual Error flush() = 0;
  // What is at the target's name, read on a handle of the entry itself (a link is not followed).
  virtual Error judge(TargetAttributes& target) = 0;
  // Puts the new file in the target's place in one step, replacing what is there.
  virtual ActionOutcome replace() = 0;
  // Removes the entry at the target's name by handle: a link itself, never what it points to.
  virtual ActionOutcome removeEntry() = 0;
  // Opens the target for writing, sharing reading and writing, and reads it on that same handle.
  virtual Error openForWriting(TargetAttributes& target) = 0;
  // Copies the new content into the target that openForWriting opened.
  virtual Error writeInPlace() = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // "open PATH: " and the system's text for access denied.
  virtual Error denied() = 0;
};

// Puts the new file in the target's place: flushes it, judges the target, then takes nextPlacementStep's
// steps through `actions` until one ends it. An in-place write goes only into the service's own
// file, judged again on the handle that writes it.
Error placeFile(PlacementActions& actions, const std::string& target);

// How a read-only file's name is removed: clearing the attribute changes it for every name of
// the file, so only a file with one name may have it cleared; another is removed with the
// system's ignore-read-only disposition where it exists, else not at all.
enum class ReadOnlyRemoval { clearAttribute, ignoreAttribute };
ReadOnlyRemoval readOnlyRemoval(unsigned links);
// "the file is read-only and has 2 links; ..." when the system has no such disposition.
std::string readOnlyLinkRefusal(unsigned links);

// The platform's data-folder store.
std::unique_ptr<Store> makeStore();

}  // namespace datafolder
