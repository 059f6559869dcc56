#include "update/clock-win32.h"

namespace update {
namespace {

// A synchronization timer set periodic: the system keeps the due times at whole multiples
// of the period from the start, and an already signalled timer stays signalled once, so
// at most one tick is pending and missed due times are not made up.
class WaitableTimerTicker : public Ticker {
 public:
  WaitableTimerTicker(std::shared_ptr<EventStopSignal> exit, std::chrono::milliseconds period)
      : exit_(std::move(exit)), timer_(CreateWaitableTimerW(nullptr, FALSE, nullptr)) {
    LARGE_INTEGER due;
    due.QuadPart = -period.count() * 10000;  // relative, in 100 ns units
    if (timer_) SetWaitableTimer(timer_.get(), &due, static_cast<LONG>(period.count()), nullptr, nullptr, FALSE);
  }

  // One blocking wait on both objects: the thread does not run between ticks. The stop
  // event comes first, so WaitForMultipleObjects takes no tick when both hold; the second
  // look then tells whether a tick was pending too (and takes it).
  Ready wait() override {
    const HANDLE handles[2] = {exit_->handle(), timer_.get()};
    Ready ready;
    switch (WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
      case WAIT_OBJECT_0:
        ready.stop = true;
        ready.tick = WaitForSingleObject(timer_.get(), 0) == WAIT_OBJECT_0;
        break;
      case WAIT_OBJECT_0 + 1:
        ready.tick = true;
        ready.stop = exit_->fired();
        break;
      default:
        break;  // neither: the worker cannot wait on, and ends
    }
    return ready;
  }

  void stop() override { CancelWaitableTimer(timer_.get()); }

 private:
  std::shared_ptr<EventStopSignal> exit_;
  ScopedHandle timer_;
};

}  // namespace

EventStopSignal::EventStopSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void EventStopSignal::fire() { SetEvent(event_.get()); }

bool EventStopSignal::fired() const { return WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

SystemClock::SystemClock(std::shared_ptr<EventStopSignal> exit) : exit_(std::move(exit)) {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  random_.seed(seed);
}

void SystemClock::sleep(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

std::unique_ptr<Ticker> SystemClock::startTicker(std::chrono::milliseconds period) {
  return std::make_unique<WaitableTimerTicker>(exit_, period);
}

unsigned SystemClock::randomBelow(unsigned bound) {
  return std::uniform_int_distribution<unsigned>(0, bound - 1)(random_);
}

}  // namespace update
