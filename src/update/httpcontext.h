// What one asynchronous request shares between its owner (the thread that starts each step
// and waits for it) and the system's notices about it (which come on the system's threads):
// the outcome of the step under way, the reasons of a certificate failure, and the request's
// lifetime. Platform-neutral, so that the order of owner and notices is tested without Windows.
//
// The system may call with the context until the request reports its closing, and that notice
// may come after the owner has gone (a cancelled step that the system lets go of late). So the
// context is freed by whichever comes second: the owner's disown, or the closing notice. When
// the notice comes second, its caller hands the context to a thread-pool work item of the
// program's own, which frees it there rather than inside the system's notice (see http-win32.cpp).
//
// Two things make that lifetime visible: a count of the live contexts in the process, and a
// check value that every notice verifies before it touches anything else. A notice that finds
// the value wrong has reached a context already freed (the system may have written into it
// too): the program stops at once, in every build, and touches nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/sync.h"


namespace update {

class RequestLife {
 public:
  using Clock = MonotonicClock;
  struct Outcome {
    uint32_t error = 0;  // 0: the step completed
    uint32_t count = 0;  // bytes read
  };

  RequestLife() noexcept;
  RequestLife(const RequestLife&) = delete;
  RequestLife& operator=(const RequestLife&) = delete;
  // Only before the context is known to the system, by disown, or by the closing notice's caller.
  virtual ~RequestLife();

  // Contexts made and not yet freed, in this process.
  static int live() noexcept;

  // --- the owner's side ---
  // Before each step: forget the previous step's outcome.
  void arm() noexcept;
  // The step's outcome, if it completed before `until`.
  std::optional<Outcome> waitDone(Clock::time_point until) noexcept;
  // Whether the request reported its closing before `until`.
  bool waitClosed(Clock::time_point until) noexcept;
  uint32_t secureFailure() noexcept;
  // The owner lets go: freed now if the closing has been reported, else left to the notice.
  static void disown(RequestLife* self) noexcept;

  // --- the notices' side ---
  // The value the system hands to every notice of this request.
  uintptr_t noticeValue() noexcept { return reinterpret_cast<uintptr_t>(&anchor_); }
  // The context a notice names, after its check value is verified: a context already freed
  // stops the program here, before anything else of it is read or written.
  static RequestLife* fromNotice(uintptr_t value) noexcept;
  void complete(Outcome outcome) noexcept;
  void addSecureFailure(uint32_t flags) noexcept;
  // The request's last notice. True when the owner has already let go: the context is then the
  // caller's to free (after this returns; nothing else refers to it any more).
  [[nodiscard]] bool closing() noexcept;

 private:
  Mutex mutex_;  // guards everything below but the anchor
  ConditionVariable changed_;
  bool done_ = false;
  bool closed_ = false;    // the request reported its closing
  bool disowned_ = false;  // the owner went first: the closing notice's caller frees the context
  Outcome outcome_;
  uint32_t secureFailure_ = 0;
  // What a notice's value points at: the check value, set while the context lives and
  // overwritten by the destructor, and the context itself. A plain struct, read before
  // anything of the context is; kept away from the start of the object, where a heap puts its
  // own bookkeeping into a freed block. Volatile, so that the destructor's store is not dropped
  // as a store to an object that is going away.
  struct Anchor {
    volatile uint32_t check;
    RequestLife* self;
  };
  Anchor anchor_;
};

}  // namespace update
