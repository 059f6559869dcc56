#include "update/clock-win32.h"

#include <ntsecapi.h>

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "common/winerror-win32.h"

namespace update {
namespace {

// A synchronization timer set periodic: the system keeps the due times at whole multiples
// of the period from the start, and an already signalled timer stays signalled once, so
// at most one tick is pending and missed due times are not made up.
class WaitableTimerTicker : public Ticker {
 public:
  WaitableTimerTicker(std::shared_ptr<EventStopSignal> exit, std::chrono::milliseconds period,
                      std::shared_ptr<Logger> logger)
      : exit_(std::move(exit)),
        logger_(std::move(logger)),
        fallback_(GetTickCount64(), static_cast<ULONGLONG>(period.count())) {
    if (!exit_->handle()) {
      fallBack("Creating the stop signal", exit_->creationError());
      return;
    }
    timer_.reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    if (!timer_) {
      fallBack("Creating the update timer", GetLastError());
      return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -period.count() * 10000;  // relative, in 100 ns units
    if (!SetWaitableTimer(timer_.get(), &due, static_cast<LONG>(period.count()), nullptr, nullptr, FALSE)) {
      fallBack("Setting the update timer", GetLastError());
    }
  }

  // One blocking wait on both objects: the thread does not run between ticks. The stop
  // event comes first, so WaitForMultipleObjects takes no tick when both hold; the second
  // look then tells whether a tick was pending too (and takes it).
  Ready wait() noexcept override {
    if (sleeping_) return fallback_.wait(*exit_);
    const HANDLE handles[2] = {exit_->handle(), timer_.get()};
    Ready ready;
    switch (WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
      case WAIT_OBJECT_0:
        ready.stop = true;
        ready.tick = WaitForSingleObject(timer_.get(), 0) == WAIT_OBJECT_0;
        return ready;
      case WAIT_OBJECT_0 + 1:
        ready.tick = true;
        ready.stop = exit_->fired();
        return ready;
      default:
        fallBack("Waiting for the next update", GetLastError());
        return fallback_.wait(*exit_);
    }
  }

  void stop() noexcept override {
    if (timer_) CancelWaitableTimer(timer_.get());
  }

 private:
  void fallBack(std::string_view what, DWORD code) noexcept {
    sleeping_ = true;
    if (logger_) {
      logger_->error(joinText({what, ": ", systemErrorText(code), "; the schedule goes on with plain sleeps"}));
    }
  }

  std::shared_ptr<EventStopSignal> exit_;
  std::shared_ptr<Logger> logger_;
  ScopedHandle timer_;
  bool sleeping_ = false;
  SleepingTicker fallback_;
};

}  // namespace

Ticker::Ready SleepingTicker::wait(const EventStopSignal& exit) noexcept {
  for (;;) {
    Ticker::Ready ready;
    ready.stop = exit.fired();
    ready.tick = takeDueTick();
    if (ready.stop || ready.tick) return ready;
    ULONGLONG now = GetTickCount64();
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(1000, nextDue_ > now ? nextDue_ - now : 0)));
  }
}

bool SleepingTicker::takeDueTick() noexcept {
  ULONGLONG now = GetTickCount64();
  ULONGLONG period = std::max<ULONGLONG>(period_, 1);
  auto firstDueAfter = [&](ULONGLONG t) { return start_ + ((t - start_) / period + 1) * period; };
  if (now < nextDue_) return false;
  nextDue_ = firstDueAfter(now);  // due times passed meanwhile are skipped
  return true;
}

SystemClock::SystemClock(std::shared_ptr<EventStopSignal> exit, std::shared_ptr<Logger> logger)
    : exit_(std::move(exit)), logger_(std::move(logger)) {}

void SystemClock::sleep(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

std::unique_ptr<Ticker> SystemClock::startTicker(std::chrono::milliseconds period) noexcept {
  return std::make_unique<WaitableTimerTicker>(exit_, period, logger_);
}

// Straight from the system's random source: a seeded engine and its distribution cost the
// shipped file several kilobytes. Draws below 2^32 mod bound are taken again, so that every
// result is equally likely.
unsigned SystemClock::randomBelow(unsigned bound) noexcept {
  if (bound <= 1) return 0;
  const uint32_t skip = (0u - bound) % bound;
  for (;;) {
    uint32_t value = 0;
    if (!RtlGenRandom(&value, sizeof value)) return 0;
    if (value >= skip) return value % bound;
  }
}

}  // namespace update
