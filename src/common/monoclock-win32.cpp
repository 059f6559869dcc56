#include "common/monoclock.h"

#include <windows.h>

MonotonicClock::time_point MonotonicClock::now() noexcept {
  // Both calls always succeed from Windows XP on; the frequency is fixed at boot.
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // Whole seconds and the rest apart, so that the product cannot overflow after a long uptime.
  const long long seconds = count.QuadPart / frequency.QuadPart;
  const long long rest = count.QuadPart % frequency.QuadPart;
  return time_point(duration(seconds * 1000000000LL + rest * 1000000000LL / frequency.QuadPart));
}
