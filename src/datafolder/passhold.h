// The data folder judged once per pass: the schedule opens a pass (the start-up fetch's attempt
// or an update pass), and the folder the guard judged sound at the pass's first step is held
// for its other steps (the switch test, the removal, each file's store). A sound folder is one
// only trusted accounts can change, so no user can move or change it between the steps; the
// store still checks before each file takes its place that the path names the held folder, and
// forgets the hold when it does not. A judgement that fails is never kept: the next step judges
// again. Outside a pass nothing is kept, and the pass's end lets the folder go.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "common/result.h"
#include "datafolder/store.h"

namespace datafolder {

// `Held` is the platform's held folder (with `path()`); the judgement is the caller's.
template <class Held>
class PassHold {
 public:
  void beginPass() { inPass_ = true; }
  void endPass() {
    inPass_ = false;
    held_.reset();
  }
  // The held folder at `path` for one step: the pass's, once one was judged sound in it; else
  // `judge()`'s (a Result<std::shared_ptr<Held>>), kept for the pass's other steps only when sound.
  template <class Judge>
  Result<std::shared_ptr<Held>> folder(const std::string& path, Judge&& judge) {
    if (held_ && held_->path() == path) return held_;
    Result<std::shared_ptr<Held>> judged = judge();
    if (judged.ok() && inPass_) held_ = *judged;
    return judged;
  }
  // The path no longer names the held folder: the next step judges again.
  void forget() { held_.reset(); }

 private:
  bool inPass_ = false;
  std::shared_ptr<Held> held_;
};

// Puts a file in place below `folder`, the pass's held folder: only while its path still names
// it (`stillInPlace`), checked right before every file; when it does not, nothing is stored and
// the pass's next step judges the folder at the path again.
template <class Held>
Error placeBelow(PassHold<Held>& hold, const std::type_identity_t<Held>& folder, PlacementActions& actions,
                 const std::string& target) {
  if (Error e = folder.stillInPlace()) {
    hold.forget();
    return e;
  }
  return placeFile(actions, target);
}

}  // namespace datafolder
