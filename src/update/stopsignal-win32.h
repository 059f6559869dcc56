// The worker's stop signal on Windows.
#pragma once

#include <windows.h>

#include <atomic>

#include "common/scoped-win32.h"
#include "update/worker.h"

namespace update {

// A manual-reset event: once set it stays set and releases every present and later waiter.
// A flag beside it carries the signal even if the event could not be made.
class EventStopSignal : public StopSignal {
 public:
  EventStopSignal();
  void fire() override;
  bool fired() const override;
  HANDLE handle() const { return event_.get(); }  // null when it could not be made
  DWORD creationError() const { return creationError_; }

 private:
  std::atomic<bool> fired_{false};
  DWORD creationError_ = 0;
  ScopedHandle event_;
};

}  // namespace update
