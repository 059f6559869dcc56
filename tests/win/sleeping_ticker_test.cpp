// The ticker's fallback when no timer can be waited on: plain sleeps that keep the fixed rate
// (ticks at whole multiples of the period, at most one pending, missed ones skipped) and still
// end at the stop signal.
#include <windows.h>

#include <gtest/gtest.h>

#include "update/clock-win32.h"

namespace update {
namespace {

TEST(SleepingTicker, KeepsTheFixedRateAndSkipsMissedTicks) {
  EventStopSignal exit;
  const ULONGLONG start = GetTickCount64();
  SleepingTicker ticker(start, 300);

  Ticker::Ready ready = ticker.wait(exit);
  ULONGLONG first = GetTickCount64() - start;
  EXPECT_TRUE(ready.tick);
  EXPECT_FALSE(ready.stop);
  EXPECT_GE(first, 290u);

  // Three periods pass while the worker is busy: one tick is pending, not three.
  Sleep(static_cast<DWORD>(start + 1000 - GetTickCount64()));  // just after the third due time (900)
  EXPECT_TRUE(ticker.wait(exit).tick);
  ULONGLONG before = GetTickCount64() - start;
  EXPECT_TRUE(ticker.wait(exit).tick);
  ULONGLONG next = GetTickCount64() - start;
  EXPECT_LT(before, 1100u);
  EXPECT_GE(next, 1190u);  // the next multiple, 1200, not 1000 + 300
}

TEST(SleepingTicker, EndsAtTheStopSignal) {
  EventStopSignal exit;
  SleepingTicker ticker(GetTickCount64(), 3600 * 1000);
  exit.fire();
  Ticker::Ready ready = ticker.wait(exit);
  EXPECT_TRUE(ready.stop);
  EXPECT_FALSE(ready.tick);
}

}  // namespace
}  // namespace update
