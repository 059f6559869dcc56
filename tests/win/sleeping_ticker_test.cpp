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
  SleepingTicker ticker(start, 500);

  Ticker::Ready ready = ticker.wait(exit);
  EXPECT_TRUE(ready.tick);
  EXPECT_FALSE(ready.stop);
  EXPECT_GE(GetTickCount64() - start, 490u);

  // Due times 1000 to 2500 pass while the worker is busy: one tick is pending, not four.
  Sleep(static_cast<DWORD>(start + 2800 - GetTickCount64()));
  EXPECT_TRUE(ticker.wait(exit).tick);
  ULONGLONG pending = GetTickCount64() - start;
  EXPECT_TRUE(ticker.wait(exit).tick);
  ULONGLONG next = GetTickCount64() - start;
  EXPECT_LT(pending, 2950u);  // taken at once
  // The next whole multiple of the period, 3000, not 500 after the pending tick was taken.
  EXPECT_GE(next, 2990u);
  EXPECT_LT(next, 3250u);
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
