// Windows' locks, condition variables and detached threads, exercised through the shared code
// that uses them (the bounded queue, the control channel) with real threads. The native tests
// run the same code over the standard types.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <vector>

#include "common/queue.h"
#include "common/scoped-win32.h"
#include "common/monoclock.h"
#include "common/sync.h"
#include "common/thread-win32.h"
#include "service/lifecycle.h"
#include "test_thread.h"

namespace {

using namespace std::chrono_literals;

TEST(WinSync, LockKeepsOtherThreadsOut) {
  Mutex mutex;
  long counter = 0;
  std::vector<std::unique_ptr<TestThread>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::make_unique<TestThread>([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(mutex);
        const long seen = counter;
        if (i % 16 == 0) SwitchToThread();  // widen the window another thread would use
        counter = seen + 1;
      }
    }));
  }
  for (auto& w : workers) w->join();
  EXPECT_EQ(counter, 80000);
}

TEST(WinSync, QueueWaitsWhileFullAndWhileEmptyAndKeepsOrder) {
  BoundedQueue<int> queue(2);
  TestThread producer([&] {
    for (int i = 0; i < 500; ++i) queue.push(i);
  });
  for (int i = 0; i < 500 && queue.size() < 2; ++i) Sleep(10);
  EXPECT_FALSE(producer.finishedWithin(100));  // held at the third push
  EXPECT_EQ(queue.size(), 2u);

  std::vector<int> taken;
  for (int i = 0; i < 500; ++i) taken.push_back(queue.pop());
  EXPECT_TRUE(producer.finishedWithin(5000));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(taken[i], i);

  int popped = 0;
  TestThread consumer([&] { popped = queue.pop(); });
  EXPECT_FALSE(consumer.finishedWithin(100));  // nothing to take
  queue.push(7);
  ASSERT_TRUE(consumer.finishedWithin(5000));
  EXPECT_EQ(popped, 7);
}

TEST(WinSync, ControlChannelHandsOverInOrderAndCloseReleasesTheHandler) {
  service::ControlChannel channel;
  TestThread handler([&] {
    for (std::uint32_t c : {4u, 128u, 1u, 5u}) channel.hand(c);
  });
  std::vector<std::uint32_t> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(*channel.take());
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{4, 128, 1}));
  EXPECT_FALSE(handler.finishedWithin(100));  // the fourth waits to be taken
  channel.close();
  EXPECT_TRUE(handler.finishedWithin(5000));
  EXPECT_EQ(channel.take(), std::nullopt);
}

TEST(WinSync, WaitUntilEndsAtTheDeadlineOrWhenTheConditionHolds) {
  Mutex mutex;
  ConditionVariable changed;
  bool ready = false;
  std::unique_ptr<TestThread> setter;
  {
    UniqueLock lock(mutex);
    // Nobody sets it: the wait ends at the deadline, not before, and says so.
    const auto deadline = MonotonicClock::now() + 50ms;
    EXPECT_FALSE(changed.wait_until(lock, deadline, [&] { return ready; }));
    EXPECT_GE(MonotonicClock::now(), deadline);
    // Set by another thread: the wait sees it long before its deadline.
    setter = std::make_unique<TestThread>([&] {
      std::lock_guard inner(mutex);
      ready = true;
      changed.notify_all();
    });
    EXPECT_TRUE(changed.wait_until(lock, MonotonicClock::now() + 1h, [&] { return ready; }));
  }
  setter->join();
  // A deadline already past with the condition holding still reports it.
  UniqueLock lock(mutex);
  EXPECT_TRUE(changed.wait_until(lock, MonotonicClock::now() - 1s, [&] { return ready; }));
}

TEST(WinThread, RunsTheBodyOnItsOwnThreadAndReleasesItAfterwards) {
  ScopedHandle ran(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(ran);
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  DWORD bodyThread = 0;
  Error e = startDetachedThread([held = std::move(held), &bodyThread, event = ran.get()] {
    bodyThread = GetCurrentThreadId();
    SetEvent(event);
  });
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(WaitForSingleObject(ran.get(), 5000), WAIT_OBJECT_0);
  EXPECT_NE(bodyThread, GetCurrentThreadId());
  for (int i = 0; i < 500 && !watch.expired(); ++i) Sleep(10);
  EXPECT_TRUE(watch.expired()) << "the thread keeps its body after running it";
}

}  // namespace
