// The lifetime of a request's context between its owner and the system's notices: freed once,
// by whichever of the owner's disown and the closing notice comes second, never touched after.
// Built with AddressSanitizer: a context freed too early fails here as a use after free.
#include "update/httpcontext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

namespace update {
namespace {

using namespace std::chrono_literals;

TEST(RequestLifeTest, TheClosingNoticeFreesTheContextOfAnOwnerThatWentFirst) {
  const int before = RequestLife::live();
  auto* life = new RequestLife;
  const uintptr_t value = life->noticeValue();  // what the system holds
  EXPECT_EQ(RequestLife::live(), before + 1);
  RequestLife::disown(life);  // the cancelled step is still inside the system
  EXPECT_EQ(RequestLife::live(), before + 1) << "freed while the system may still call with it";
  RequestLife* noticed = RequestLife::fromNotice(value);
  noticed->complete({12002, 0});  // a late completion still reaches a live context
  ASSERT_TRUE(noticed->closing()) << "the owner has gone: the notice's caller must free it";
  delete noticed;
  EXPECT_EQ(RequestLife::live(), before);
}

TEST(RequestLifeTest, TheOwnerFreesTheContextOnceTheClosingHasBeenReported) {
  const int before = RequestLife::live();
  auto* life = new RequestLife;
  EXPECT_FALSE(RequestLife::fromNotice(life->noticeValue())->closing()) << "the owner still holds it";
  EXPECT_TRUE(life->waitClosed(RequestLife::Clock::now()));
  EXPECT_EQ(RequestLife::live(), before + 1);
  RequestLife::disown(life);
  EXPECT_EQ(RequestLife::live(), before);
}

TEST(RequestLifeTest, OwnerAndNoticeRacingFreeTheContextExactlyOnce) {
  const int before = RequestLife::live();
  for (int i = 0; i < 500; ++i) {
    auto* life = new RequestLife;
    const uintptr_t value = life->noticeValue();
    std::atomic<bool> go{false};
    std::thread notice([&] {
      while (!go) {
      }
      RequestLife* noticed = RequestLife::fromNotice(value);
      if (noticed->closing()) delete noticed;
    });
    go = true;
    RequestLife::disown(life);
    notice.join();
    ASSERT_EQ(RequestLife::live(), before) << "round " << i;
  }
}

TEST(RequestLifeTest, AStepWaitsForItsNoticeUntilItsDeadline) {
  RequestLife life;
  life.arm();
  EXPECT_FALSE(life.waitDone(RequestLife::Clock::now() + 20ms)) << "no notice: the deadline ends the wait";
  std::thread notice([&] {
    std::this_thread::sleep_for(10ms);
    life.addSecureFailure(0x10);
    life.addSecureFailure(0x08);
    life.complete({0, 4096});
  });
  auto outcome = life.waitDone(RequestLife::Clock::now() + 10s);
  notice.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, 0u);
  EXPECT_EQ(outcome->count, 4096u);
  EXPECT_EQ(life.secureFailure(), 0x18u);
  life.arm();  // the next step starts without the last one's outcome
  EXPECT_FALSE(life.waitDone(RequestLife::Clock::now()));
  EXPECT_FALSE(life.waitClosed(RequestLife::Clock::now()));
}

TEST(RequestLifeDeathTest, ANoticeThatReachesAFreedContextStopsTheProgram) {
  // The context's storage stays allocated, so that the test itself reads no freed memory: only
  // the object in it has ended, as the destructor leaves a freed context.
  alignas(RequestLife) unsigned char storage[sizeof(RequestLife)];
  auto* life = new (storage) RequestLife;
  const uintptr_t value = life->noticeValue();
  life->~RequestLife();
  EXPECT_DEATH((void)RequestLife::fromNotice(value),
               "^fault: a request's notice reached its context after it was freed\\s");
}

}  // namespace
}  // namespace update
