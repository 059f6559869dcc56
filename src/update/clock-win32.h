// The worker's stop signal, clock and data folder on Windows.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "common/logger.h"
#include "common/scoped-win32.h"
#include "update/schedule.h"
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

// Sleep, the ticker on a periodic waitable timer, and a random source seeded when the clock is
// made. When the timer or the stop event cannot be made, or a wait fails, the ticker logs the
// error and keeps the schedule with plain sleeps: the worker never ends silently.
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::shared_ptr<EventStopSignal> exit, std::shared_ptr<Logger> logger = nullptr);
  void sleep(std::chrono::milliseconds duration) override;
  std::unique_ptr<Ticker> startTicker(std::chrono::milliseconds period) override;
  unsigned randomBelow(unsigned bound) override;

 private:
  std::shared_ptr<EventStopSignal> exit_;
  std::shared_ptr<Logger> logger_;
  std::mt19937 random_;
};

// The ticker's way when no timer can be waited on: sleeps of at most a second, looking at
// the stop signal between them; ticks at whole multiples of the period from `start`, at most
// one pending, missed ones skipped.
class SleepingTicker {
 public:
  SleepingTicker(ULONGLONG startMs, ULONGLONG periodMs)
      : start_(startMs), period_(periodMs), nextDue_(startMs + periodMs) {}
  Ticker::Ready wait(const EventStopSignal& exit);

 private:
  bool takeDueTick();
  ULONGLONG start_;
  ULONGLONG period_;
  ULONGLONG nextDue_;
};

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
