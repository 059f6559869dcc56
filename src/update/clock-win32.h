// The worker's clock on Windows: sleeps, the ticker and the random source.
#pragma once

#include <windows.h>

#include <memory>

#include "common/logger.h"
#include "update/schedule.h"
#include "update/stopsignal-win32.h"

namespace update {

// Sleep, the ticker on a periodic waitable timer, and the system's random source. When the
// timer or the stop event cannot be made, or a wait fails, the ticker logs the error and keeps
// the schedule with plain sleeps: the worker never ends silently.
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::shared_ptr<EventStopSignal> exit, std::shared_ptr<Logger> logger = nullptr);
  void sleep(std::chrono::milliseconds duration) override;
  std::unique_ptr<Ticker> startTicker(std::chrono::milliseconds period) noexcept override;
  unsigned randomBelow(unsigned bound) noexcept override;

 private:
  std::shared_ptr<EventStopSignal> exit_;
  std::shared_ptr<Logger> logger_;
};

// The ticker's way when no timer can be waited on: sleeps of at most a second, looking at
// the stop signal between them; ticks at whole multiples of the period from `start`, at most
// one pending, missed ones skipped.
class SleepingTicker {
 public:
  SleepingTicker(ULONGLONG startMs, ULONGLONG periodMs)
      : start_(startMs), period_(periodMs), nextDue_(startMs + periodMs) {}
  Ticker::Ready wait(const EventStopSignal& exit) noexcept;

 private:
  bool takeDueTick() noexcept;
  ULONGLONG start_;
  ULONGLONG period_;
  ULONGLONG nextDue_;
};

}  // namespace update
