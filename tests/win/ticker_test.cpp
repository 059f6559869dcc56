// The Windows ticker, stop signal and random source with short periods. Timing checks are
// lower bounds where they can be, and wide where they cannot: the machine may be busy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "common/monoclock.h"
#include "test_thread.h"
#include "update/clock-win32.h"

namespace {

using namespace std::chrono;
using update::EventStopSignal;
using update::SystemClock;

constexpr milliseconds P{200};

class Ticker : public ::testing::Test {
 protected:
  std::shared_ptr<EventStopSignal> exit = std::make_shared<EventStopSignal>();
  SystemClock clock{exit};

  static milliseconds since(MonotonicClock::time_point t) {
    return duration_cast<milliseconds>(MonotonicClock::now() - t);
  }
};

TEST_F(Ticker, TicksAtFixedRateNotAfterEachPass) {
  const auto start = MonotonicClock::now();
  auto ticker = clock.startTicker(P);
  std::vector<milliseconds> at;
  for (int i = 0; i < 5; ++i) {
    const auto ready = ticker->wait();
    at.push_back(since(start));
    EXPECT_TRUE(ready.tick);
    EXPECT_FALSE(ready.stop);
    Sleep(static_cast<DWORD>(P.count() * 6 / 10));  // a pass of 0.6 periods
  }
  ticker->stop();
  std::printf("ticks at (ms):");
  for (auto t : at) std::printf(" %lld", static_cast<long long>(t.count()));
  std::printf("\n");

  EXPECT_GE(at[0], P - 30ms);  // not before one full period
  // Fixed rate puts the fifth tick near 5 P; measured from each pass's end it would be 7.4 P.
  EXPECT_LT(at[4], P * 62 / 10);
}

TEST_F(Ticker, KeepsOnePendingTickAndDropsTheRest) {
  auto ticker = clock.startTicker(P);
  Sleep(static_cast<DWORD>(P.count() * 35 / 10));  // due times at 1, 2 and 3 P pass

  EXPECT_TRUE(ticker->wait().tick);  // the one pending tick, at once
  auto t = MonotonicClock::now();
  EXPECT_TRUE(ticker->wait().tick);  // the next due time, 4 P: nothing was saved up
  const milliseconds second = since(t);
  t = MonotonicClock::now();
  EXPECT_TRUE(ticker->wait().tick);
  const milliseconds third = since(t);
  std::printf("waits after the backlog: %lld ms, %lld ms\n", static_cast<long long>(second.count()),
              static_cast<long long>(third.count()));
  EXPECT_GE(second, P / 4);
  EXPECT_GE(third, P * 7 / 10);
}

TEST_F(Ticker, StopSignalWakesTheWaitAndStaysFired) {
  auto ticker = clock.startTicker(hours(1));
  EXPECT_FALSE(exit->fired());
  TestThread stopper([&] {
    Sleep(100);  // so that the wait below is already blocked when the signal fires
    exit->fire();
  });
  const auto ready = ticker->wait();
  stopper.join();
  EXPECT_FALSE(ready.tick);
  EXPECT_TRUE(ready.stop);
  EXPECT_TRUE(exit->fired());
  exit->fire();  // a second fire changes nothing
  EXPECT_TRUE(ticker->wait().stop);
}

TEST_F(Ticker, ReportsBothWhenATickIsPendingAndStopHasFired) {
  auto ticker = clock.startTicker(P);
  exit->fire();
  Sleep(static_cast<DWORD>(P.count() * 3 / 2));  // past the first due time: a tick is pending too
  const auto ready = ticker->wait();
  EXPECT_TRUE(ready.tick);
  EXPECT_TRUE(ready.stop);
}

TEST_F(Ticker, StoppedTickerNoLongerTicks) {
  auto ticker = clock.startTicker(P / 4);
  ticker->stop();
  Sleep(static_cast<DWORD>(P.count()));  // four due times of the stopped ticker pass
  exit->fire();
  const auto ready = ticker->wait();
  EXPECT_FALSE(ready.tick);
  EXPECT_TRUE(ready.stop);
}

TEST_F(Ticker, SleepLastsAtLeastItsTime) {
  const auto t = MonotonicClock::now();
  clock.sleep(P);
  EXPECT_GE(since(t), P - 30ms);
}

TEST(RandomSource, UniformBelowTheBoundAndSeededPerClock) {
  auto exit = std::make_shared<EventStopSignal>();
  SystemClock a(exit), b(exit);

  int ones = 0;
  for (int i = 0; i < 2000; ++i) ones += a.randomBelow(2);
  EXPECT_GT(ones, 800);  // a fair coin lands outside 800..1200 with odds far below 1e-15
  EXPECT_LT(ones, 1200);

  std::set<unsigned> seen;
  unsigned low = 3600, high = 0;
  for (int i = 0; i < 2000; ++i) {
    unsigned v = a.randomBelow(3600);
    ASSERT_LT(v, 3600u);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_LT(low, 20u);
  EXPECT_GT(high, 3580u);

  std::vector<unsigned> first, second;
  for (int i = 0; i < 8; ++i) {
    first.push_back(a.randomBelow(1u << 31));
    second.push_back(b.randomBelow(1u << 31));
  }
  EXPECT_NE(first, second);  // two clocks are two seeds
}

}  // namespace
