// The worker's stop signal, clock and data folder on Windows.
#pragma once

#include <windows.h>

#include <memory>
#include <random>
#include <string>

#include "common/scoped-win32.h"
#include "update/schedule.h"
#include "update/worker.h"

namespace update {

// A manual-reset event: once set it stays set and releases every present and later waiter.
class EventStopSignal : public StopSignal {
 public:
  EventStopSignal();
  void fire() override;
  bool fired() const override;
  HANDLE handle() const { return event_.get(); }

 private:
  ScopedHandle event_;
};

// Sleep, the ticker on a periodic waitable timer, and a random source seeded when the clock is made.
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::shared_ptr<EventStopSignal> exit);
  void sleep(std::chrono::milliseconds duration) override;
  std::unique_ptr<Ticker> startTicker(std::chrono::milliseconds period) override;
  unsigned randomBelow(unsigned bound) override;

 private:
  std::shared_ptr<EventStopSignal> exit_;
  std::mt19937 random_;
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
