#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;

StatusReport report(std::uint32_t state, std::uint32_t accepted, std::uint32_t win32, std::uint32_t specific) {
  StatusReport r;
  r.currentState = state;
  r.controlsAccepted = accepted;
  r.win32ExitCode = win32;
  r.serviceSpecificExitCode = specific;
  return r;
}

const StatusReport startPending = report(svc::startPending, 0, 0, 0);
const StatusReport running = report(svc::running, 5, 0, 0);
const StatusReport stopPending = report(svc::stopPending, 0, 0, 0);
const StatusReport stopped = report(svc::stopped, 0, 0, 0);

// Runs the lifecycle on its own thread, as the service's main routine does, and records what
// it does; the test plays the control handler.
class LifecycleRun {
 public:
  // failReport: the 1-based number of the report that fails with failCode (0: none fails).
  explicit LifecycleRun(Error startResult = Error::none(), Error stopResult = Error::none(), int failReport = 0, std::uint32_t failCode = 0) {
    steps_.report = [=, this](const StatusReport& r) -> std::uint32_t {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
      return static_cast<int>(reports_.size()) == failReport ? failCode : 0;
    };
    steps_.start = [=, this] {
      std::lock_guard lock(mutex_);
      calls_.push_back("Start");
      return startResult;
    };
    steps_.stop = [=, this] {
      std::lock_guard lock(mutex_);
      calls_.push_back("Stop");
      return stopResult;
    };
    done_ = std::async(std::launch::async, [this] { runLifecycle(steps_, controls, error); });
  }
  ~LifecycleRun() {
    controls.close();
    done_.wait();
  }

  bool finished() { return done_.wait_for(5s) == std::future_status::ready; }
  std::vector<StatusReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` reports were made (the lifecycle may still be on its way).
  void awaitReports(std::size_t n) {
    for (int i = 0; i < 500 && reports().size() < n; ++i) std::this_thread::sleep_for(10ms);
  }

  ControlChannel controls;
  GuardedError error;

 private:
  std::mutex mutex_;
  LifecycleSteps steps_;
  std::vector<StatusReport> reports_;
  std::vector<std::string> calls_;
  std::future<void> done_;
};

TEST(StatusReportTest, FieldsPerState) {
  EXPECT_EQ(statusReport(svc::running), running);
  EXPECT_EQ(statusReport(svc::startPending).controlsAccepted, 0u);
  EXPECT_EQ(statusReport(svc::stopped, 2), report(svc::stopped, 0, 1066, 2));
  const StatusReport r = statusReport(svc::stopPending);
  EXPECT_EQ(r.serviceType, 0x10u);
  EXPECT_EQ(r.checkPoint, 0u);
  EXPECT_EQ(r.waitHint, 0u);
}

TEST(LifecycleTest, StopAndShutdownEndTheRunAlike) {
  for (std::uint32_t control : {svc::controlStop, svc::controlShutdown}) {
    LifecycleRun run;
    run.controls.hand(control);  // returns once the lifecycle has taken it
    ASSERT_TRUE(run.finished()) << control;
    EXPECT_EQ(run.reports(), (std::vector<StatusReport>{startPending, running, stopPending, stopped})) << control;
    EXPECT_EQ(run.calls(), (std::vector<std::string>{"Start", "Stop"}));
    EXPECT_TRUE(run.error.get().ok());
  }
}

TEST(LifecycleTest, InterrogateRepeatsTheStatusAndOtherRequestsChangeNothing) {
  LifecycleRun run;
  run.controls.hand(svc::controlInterrogate);
  run.controls.hand(2);    // pause: never accepted
  run.controls.hand(3);    // continue
  run.controls.hand(128);  // user-defined
  run.controls.hand(svc::controlInterrogate);
  run.awaitReports(4);
  EXPECT_EQ(run.reports(), (std::vector<StatusReport>{startPending, running, running, running}));
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"Start"}));
  run.controls.hand(svc::controlStop);
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.reports().back(), stopped);
}

TEST(LifecycleTest, FailedStartEndsWithCode1WithoutStop) {
  LifecycleRun run(Error("cannot start"));
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.reports(), (std::vector<StatusReport>{startPending, report(svc::stopped, 0, 1066, 1)}));
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"Start"}));
  EXPECT_EQ(run.error.get().message(), "cannot start");
  run.controls.hand(svc::controlStop);  // after the end a request is answered at once
}

TEST(LifecycleTest, FailedStopEndsWithCode2) {
  LifecycleRun run(Error::none(), Error("cannot stop"));
  run.controls.hand(svc::controlStop);
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.reports(),
            (std::vector<StatusReport>{startPending, running, stopPending, report(svc::stopped, 0, 1066, 2)}));
  EXPECT_EQ(run.error.get().message(), "cannot stop");
}

TEST(LifecycleTest, FailedReportEndsAtOnceWithItsCode) {
  struct Case {
    int failing;
    std::uint32_t code;
    std::vector<StatusReport> expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, 6, {startPending, report(svc::stopped, 0, 1066, 6)}, {}},
      {2, 5, {startPending, running, report(svc::stopped, 0, 1066, 5)}, {"Start"}},
      {3, svc::reportFailedWithoutCode,
       {startPending, running, stopPending, report(svc::stopped, 0, 1066, 0x20000000)},
       {"Start"}},
      {4, 6, {startPending, running, stopPending, stopped, report(svc::stopped, 0, 1066, 6)}, {"Start", "Stop"}},
  };
  for (const Case& c : cases) {
    LifecycleRun run(Error::none(), Error::none(), c.failing, c.code);
    if (c.failing > 2) run.controls.hand(svc::controlStop);
    ASSERT_TRUE(run.finished()) << c.failing;
    EXPECT_EQ(run.reports(), c.expected) << c.failing;
    EXPECT_EQ(run.calls(), c.calls) << c.failing;
    EXPECT_TRUE(run.error.get().ok()) << c.failing;
  }
}

TEST(ControlChannelTest, HandWaitsUntilTheRequestIsTaken) {
  ControlChannel channel;
  auto handed = std::async(std::launch::async, [&] { channel.hand(svc::controlStop); });
  EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(channel.take(), svc::controlStop);
  EXPECT_EQ(handed.wait_for(5s), std::future_status::ready);
}

TEST(ControlChannelTest, RequestsArriveOneAtATimeInOrder) {
  ControlChannel channel;
  auto handler = std::async(std::launch::async, [&] {
    for (std::uint32_t c : {4u, 128u, 1u}) channel.hand(c);
  });
  std::vector<std::uint32_t> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(*channel.take());
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{4, 128, 1}));
  handler.wait();
}

TEST(ControlChannelTest, CloseReleasesAWaitingHandler) {
  ControlChannel channel;
  auto handed = std::async(std::launch::async, [&] { channel.hand(svc::controlInterrogate); });
  EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout);
  channel.close();
  EXPECT_EQ(handed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(channel.take(), std::nullopt);
}

}  // namespace
}  // namespace service
