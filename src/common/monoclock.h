// The program's clock for deadlines and waits: monotonic, so that a change of the wall clock
// (by an administrator or a time sync) neither ends a wait early nor stretches it.
// On Windows it reads the performance counter. The C++ runtime of the toolchain's win32 thread
// model has no monotonic steady_clock of its own: without the POSIX-thread layer it falls back
// to the wall clock.
#pragma once

#include <chrono>

struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
