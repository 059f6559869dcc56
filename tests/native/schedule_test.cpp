// The worker's schedule on a simulated clock: hours of schedule run in milliseconds.
#include "update/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "recording_logger.h"

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds kRetrySleep = 300s;
// The interval the worker draws when the random source gives 0.
constexpr milliseconds T = 10800s;

// Simulated time, the stop signal and scripted chance. Time moves only when the worker
// sleeps, waits, or a fake download says it took a while.
class FakeClock : public update::Clock {
 public:
  milliseconds now{0};
  std::optional<milliseconds> stopAt;  // the stop signal fires when time reaches this
  bool stopFired = false;
  std::vector<std::pair<milliseconds, milliseconds>> sleeps;  // (when, how long)
  std::deque<unsigned> randomScript;                         // next values of randomBelow; 0 when empty
  std::vector<unsigned> randomBounds;
  milliseconds tickerStartedAt{-1};
  milliseconds tickerPeriod{0};
  bool tickerStopped = false;
  const int* passesOpen = nullptr;  // the folder's open passes: none while the worker sleeps or waits
  int inPass = 0;                   // sleeps and waits inside a pass

  void sleep(milliseconds d) override {
    if (passesOpen && *passesOpen) ++inPass;
    sleeps.emplace_back(now, d);
    now += d;
  }
  unsigned randomBelow(unsigned bound) override {
    randomBounds.push_back(bound);
    if (randomScript.empty()) return 0;
    unsigned v = randomScript.front();
    randomScript.pop_front();
    return v;
  }
  std::unique_ptr<update::Ticker> startTicker(milliseconds period) override {
    tickerStartedAt = now;
    tickerPeriod = period;
    return std::make_unique<FakeTicker>(*this);
  }

 private:
  // Due times are start + k * period; a tick is pending when a due time passed since the
  // last one taken, so missed due times collapse into one pending tick.
  class FakeTicker : public update::Ticker {
   public:
    explicit FakeTicker(FakeClock& c) : c_(c) {}
    Ready wait() override {
      if (c_.passesOpen && *c_.passesOpen) ++c_.inPass;
      for (int guard = 0; guard < 100000; ++guard) {
        if (c_.stopAt && c_.now >= *c_.stopAt) c_.stopFired = true;
        const long long due = (c_.now - c_.tickerStartedAt) / c_.tickerPeriod;
        const bool tick = due > taken_;
        if (tick || c_.stopFired) {
          if (tick) taken_ = due;
          return {tick, c_.stopFired};
        }
        milliseconds next = c_.tickerStartedAt + (taken_ + 1) * c_.tickerPeriod;
        if (c_.stopAt) next = std::min(next, *c_.stopAt);
        c_.now = next;
      }
      ADD_FAILURE() << "the worker never stopped";
      return {false, true};
    }
    void stop() override { c_.tickerStopped = true; }

   private:
    FakeClock& c_;
    long long taken_ = 0;
  };
};

// Entries of the data folder; `locked` entries refuse removal (held open by another process).
// It notes the passes over it and every look outside one.
class FakeFolder : public datafolder::DataFolder {
 public:
  std::set<std::string, std::less<>> entries;
  std::set<std::string, std::less<>> locked;
  int removals = 0;
  int open = 0;                          // passes begun and not ended
  std::vector<milliseconds> passStarts;  // when each began
  int outside = 0;                       // tests, removals and downloads outside a pass
  const milliseconds* now = nullptr;

  void beginPass() override {
    if (open) ADD_FAILURE() << "a pass begun inside another";
    ++open;
    passStarts.push_back(now ? *now : 0ms);
  }
  void endPass() override {
    if (open != 1) ADD_FAILURE() << "a pass ended that was not begun";
    --open;
  }
  bool present(std::string_view name) override {
    outside += open != 1;
    return entries.count(name) > 0;
  }
  Error remove(std::string_view name) override {
    outside += open != 1;
    ++removals;
    if (locked.count(name)) return Error("The process cannot access the file");
    if (auto it = entries.find(name); it != entries.end()) entries.erase(it);
    return Error::none();
  }
};

struct Call {
  milliseconds at;
  std::string remote, local;
};

// Stores the file in the fake folder unless `respond` gives an error; `respond` may also
// move time, fire the stop signal or change the folder.
class FakeDownloader : public update::Downloader {
 public:
  FakeDownloader(FakeClock& clock, FakeFolder& folder) : clock_(clock), folder_(folder) {}
  std::vector<Call> calls;
  std::function<Error(const Call&)> respond = [](const Call&) { return Error::none(); };

  Error updateFile(std::string_view remote, std::string_view local) override {
    folder_.outside += folder_.open != 1;
    calls.push_back({clock_.now, std::string(remote), std::string(local)});
    Error e = respond(calls.back());
    if (e.ok()) folder_.entries.insert(std::string(local));
    return e;
  }

 private:
  FakeClock& clock_;
  FakeFolder& folder_;
};


using Lines = std::vector<std::string>;

const Lines kPassLines = {
    "I: Updating allowedEntities: start",    "I: Updating allowedEntities: finished",
    "I: Updating restrictedEntities: start", "I: Updating restrictedEntities: finished",
    "I: Updating updateinfo",                "I: Updating updateinfo: finished",
};
const std::string kSwitchFound = "I: File disableUpdateCheck.txt found; don't check for updates.";
const std::string kRetryLine = "I: Fetching failed, sleeping 5 minutes and try again";

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class ScheduleTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeFolder folder;
  FakeDownloader downloader{clock, folder};
  RecordingLogger log;
  update::Schedule schedule{clock, downloader, folder, log};

  void SetUp() override {
    clock.passesOpen = &folder.open;
    folder.now = &clock.now;
  }
  // Every test: each download, switch test and removal inside one pass, no sleep or wait inside
  // one, and every pass ended.
  void TearDown() override {
    EXPECT_EQ(folder.outside, 0);
    EXPECT_EQ(clock.inPass, 0);
    EXPECT_EQ(folder.open, 0);
  }

  void runUntil(milliseconds stopAt) {
    clock.stopAt = stopAt;
    schedule.run();
    EXPECT_TRUE(clock.tickerStopped);
  }
  std::vector<milliseconds> passStarts() const {
    std::vector<milliseconds> starts;
    for (const Call& c : downloader.calls)
      if (c.remote == "allowedEntities" && c.at > clock.tickerStartedAt && clock.tickerStartedAt >= 0ms)
        starts.push_back(c.at);
    return starts;
  }
  long count(const std::string& line) const { return std::count(log.lines.begin(), log.lines.end(), line); }
};

// --- start-up fetch -------------------------------------------------------------------

struct IntervalCase {
  unsigned drawn;
  const char* message;
  milliseconds interval;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << "drawn " << c.drawn; }

class FirstAttemptSuccess : public ScheduleTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(FirstAttemptSuccess, LogsThreeLinesAndNextRequestsOneIntervalLater) {
  clock.randomScript = {GetParam().drawn};
  runUntil(GetParam().interval + 1s);

  EXPECT_EQ(log.lines, concat({{"I: Init: Update files", "I: Init: successfully done.", GetParam().message},
                               kPassLines}));
  EXPECT_EQ(clock.randomBounds.front(), 3600u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(clock.tickerPeriod, GetParam().interval);
  ASSERT_EQ(downloader.calls.size(), 6u);
  EXPECT_EQ(downloader.calls[2].local, "updateinfo.txt");
  EXPECT_EQ(downloader.calls[3].at, GetParam().interval);  // no pass right after start-up
}

INSTANTIATE_TEST_SUITE_P(Interval, FirstAttemptSuccess,
                         ::testing::Values(IntervalCase{0, "I: Executing update process every 10800 seconds", 10800s},
                                           IntervalCase{1234, "I: Executing update process every 12034 seconds", 12034s},
                                           IntervalCase{3599, "I: Executing update process every 14399 seconds", 14399s}),
                         [](const auto& info) { return "Drawn" + std::to_string(info.param.drawn); });

TEST_F(ScheduleTest, OnlyAllowedEntitiesFailsTheOthersAreStillFetchedThenAllAgain) {
  downloader.respond = [&](const Call& c) {
    return c.remote == "allowedEntities" && c.at == 0ms ? Error("status 503") : Error::none();
  };
  runUntil(1s + kRetrySleep);

  EXPECT_EQ(log.lines, (Lines{"I: Init: Update files", "E: Updating allowedEntities: status 503", kRetryLine,
                              "I: Init: Update files", "I: Init: successfully done.",
                              "I: Executing update process every 10800 seconds"}));
  EXPECT_TRUE(folder.entries.count("restrictedEntities") && folder.entries.count("updateinfo.txt"));
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0].second, kRetrySleep);
  ASSERT_EQ(downloader.calls.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    static const char* order[] = {"allowedEntities", "restrictedEntities", "updateinfo"};
    EXPECT_EQ(downloader.calls[i].remote, order[i % 3]);
    EXPECT_EQ(downloader.calls[i].at, i < 3 ? 0ms : kRetrySleep);
  }
}

struct AttemptsCase {
  const char* name;
  int failedAttempts;  // every file fails in the first this many attempts
  bool succeeds;
};

void PrintTo(const AttemptsCase& c, std::ostream* os) { *os << c.name; }

class StartupAttempts : public ScheduleTest, public ::testing::WithParamInterface<AttemptsCase> {};

TEST_P(StartupAttempts, SleepsAfterEveryFailedAttemptThenSchedules) {
  const AttemptsCase& p = GetParam();
  downloader.respond = [&](const Call& c) {
    return c.at < p.failedAttempts * kRetrySleep ? Error("host not found") : Error::none();
  };
  runUntil(p.failedAttempts * kRetrySleep);  // stops at the first wait

  const int attempts = std::min(p.failedAttempts + 1, 6);
  EXPECT_EQ(count("I: Init: Update files"), attempts);
  EXPECT_EQ(count("I: Init: successfully done."), p.succeeds ? 1 : 0);
  EXPECT_EQ(count(kRetryLine), p.failedAttempts);
  EXPECT_EQ(count("E: Updating updateinfo: host not found"), p.failedAttempts);
  EXPECT_EQ(clock.sleeps.size(), static_cast<size_t>(p.failedAttempts));
  for (const auto& s : clock.sleeps) EXPECT_EQ(s.second, kRetrySleep);
  EXPECT_EQ(downloader.calls.size(), static_cast<size_t>(3 * attempts));
  EXPECT_EQ(clock.tickerStartedAt, p.failedAttempts * kRetrySleep);
  EXPECT_EQ(log.lines.back(), "I: Executing update process every 10800 seconds");
  // The line before the interval: success, or the sixth failure's retry line.
  EXPECT_EQ(log.lines[log.lines.size() - 2], p.succeeds ? "I: Init: successfully done." : kRetryLine);
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupAttempts,
                         ::testing::Values(AttemptsCase{"FirstTry", 0, true}, AttemptsCase{"SixthTry", 5, true},
                                           AttemptsCase{"SixFailures", 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScheduleTest, AfterSixFailuresEveryPassLogsOneErrorPerFileAndGoesOn) {
  downloader.respond = [](const Call&) { return Error("host not found"); };
  runUntil(6 * kRetrySleep + 2 * T + 1s);

  const Lines failedPass = {"I: Updating allowedEntities: start",    "E: Updating allowedEntities: host not found",
                            "I: Updating restrictedEntities: start", "E: Updating restrictedEntities: host not found",
                            "I: Updating updateinfo",                "E: Updating updateinfo: host not found"};
  const Lines tail(log.lines.end() - 12, log.lines.end());
  EXPECT_EQ(tail, concat({failedPass, failedPass}));
  EXPECT_EQ(passStarts(), (std::vector<milliseconds>{6 * kRetrySleep + T, 6 * kRetrySleep + 2 * T}));
}

// --- ticker and wait ----------------------------------------------------------------------

struct RateCase {
  const char* name;
  std::vector<milliseconds> passDurations;  // by pass; later passes take no time
  std::vector<milliseconds> expectedStarts;
  milliseconds stopAt;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FixedRate : public ScheduleTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FixedRate, PassesStartAtTicksNotAfterTheEndOfThePreviousPass) {
  int pass = -1;
  downloader.respond = [&](const Call& c) {
    if (clock.tickerStartedAt < 0ms) return Error::none();  // the start-up fetch takes no time
    if (c.remote == "allowedEntities") ++pass;
    const auto& d = GetParam().passDurations;
    if (pass < static_cast<int>(d.size())) clock.now += d[pass] / 3;  // three files per pass
    return Error::none();
  };
  runUntil(GetParam().stopAt);
  EXPECT_EQ(passStarts(), GetParam().expectedStarts);
}

INSTANTIATE_TEST_SUITE_P(
    Ticker, FixedRate,
    ::testing::Values(
        // Fixed rate: a pass of 0.3 T does not push the next one to 2.3 T.
        RateCase{"PassesOneIntervalApart", {T * 3 / 10, T * 3 / 10, T * 3 / 10}, {T, 2 * T, 3 * T}, 3 * T + 1s},
        // A pass of 2.4 T: the tick at 2 T waits, the one at 3 T is dropped, not made up; the
        // next pass after the catch-up is at 4 T.
        RateCase{"SlowPassDropsTicks", {T * 24 / 10}, {T, T * 34 / 10, 4 * T, 5 * T}, 5 * T + 1s},
        // Every pass slower than the interval: back to back, one pending tick at a time.
        RateCase{"EveryPassSlow", {T * 3 / 2, T * 3 / 2}, {T, T * 5 / 2, 4 * T}, 4 * T + 1s}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  std::function<void(FakeClock&, FakeDownloader&)> arrange;
  size_t calls;                  // every call the worker makes before it ends
  milliseconds endsAt;           // when run returns
  std::deque<unsigned> choices;  // random source after the interval draw
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTaken : public ScheduleTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTaken, IsTakenOnlyAtTheWait) {
  clock.stopAt = std::nullopt;
  clock.randomScript = {0};
  for (unsigned c : GetParam().choices) clock.randomScript.push_back(c);
  GetParam().arrange(clock, downloader);
  schedule.run();

  EXPECT_TRUE(clock.tickerStopped);
  EXPECT_EQ(downloader.calls.size(), GetParam().calls);
  EXPECT_EQ(clock.now, GetParam().endsAt);
  EXPECT_EQ(count("I: Executing update process every 10800 seconds"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopTaken,
    ::testing::Values(
        StopCase{"DuringTheFetch",
                 [](FakeClock& clock, FakeDownloader& d) {
                   d.respond = [&clock](const Call&) {
                     clock.stopFired = true;
                     return Error::none();
                   };
                 },
                 3, 0ms, {}},
        // Fired 100 s into the first sleep: the sleep and the second attempt go on.
        StopCase{"DuringASleep",
                 [](FakeClock& clock, FakeDownloader& d) {
                   clock.stopAt = 100s;
                   d.respond = [&clock](const Call&) {
                     return clock.now == 0ms ? Error("timeout") : Error::none();
                   };
                 },
                 6, kRetrySleep, {}},
        StopCase{"AtTheWait", [](FakeClock& clock, FakeDownloader&) { clock.stopAt = 5000s; }, 3, 5000s, {}},
        // Stop and tick both at T: the random source decides.
        StopCase{"TogetherWithATickChoosingStop", [](FakeClock& clock, FakeDownloader&) { clock.stopAt = 10800s; },
                 3, 10800s, {1}},
        StopCase{"TogetherWithATickChoosingTheTick",
                 [](FakeClock& clock, FakeDownloader&) { clock.stopAt = 10800s; }, 6, 10800s, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScheduleTest, TickAndStopTogetherAskTheRandomSourceForOneOfTwo) {
  runUntil(T);
  EXPECT_EQ(clock.randomBounds, (std::vector<unsigned>{3600, 2}));
}

// --- the data folder held for one pass ------------------------------------------------------

// Each start-up attempt and each update pass is one pass over the folder (begun once, ended
// before the retry's sleep and the wait), whether its files fail, succeed or the switch is on.
TEST_F(ScheduleTest, EachAttemptAndEachPassHoldsTheFolderOnce) {
  folder.entries = {"disableUpdateCheck.txt", "updateinfo.txt"};
  downloader.respond = [&](const Call& c) {
    if (c.at == 2 * kRetrySleep + T && c.remote == "allowedEntities") folder.entries.clear();  // the switch goes
    return c.at < 2 * kRetrySleep || c.at == 2 * kRetrySleep + 2 * T ? Error("host not found") : Error::none();
  };
  runUntil(2 * kRetrySleep + 2 * T + 1s);

  EXPECT_EQ(folder.passStarts, (std::vector<milliseconds>{0ms, kRetrySleep, 2 * kRetrySleep, 2 * kRetrySleep + T,
                                                          2 * kRetrySleep + 2 * T}));
  EXPECT_EQ(count(kRetryLine), 2);
  EXPECT_EQ(count("I: Deleted updateinfo file"), 1);
  EXPECT_EQ(downloader.calls.size(), 2u * 3 + 3 + 3);  // no updateinfo while the switch is there
}

// --- update-check switch ------------------------------------------------------------------

TEST_F(ScheduleTest, SwitchAtStartUpRemovesUpdateinfoAndTheEntityListsDecide) {
  folder.entries = {"disableUpdateCheck.txt", "updateinfo.txt"};
  runUntil(T + 1s);

  EXPECT_EQ(log.lines, (Lines{"I: Init: Update files", kSwitchFound, "I: Deleted updateinfo file",
                              "I: Init: successfully done.", "I: Executing update process every 10800 seconds",
                              "I: Updating allowedEntities: start", "I: Updating allowedEntities: finished",
                              "I: Updating restrictedEntities: start", "I: Updating restrictedEntities: finished",
                              kSwitchFound}));
  for (const Call& c : downloader.calls) EXPECT_NE(c.remote, "updateinfo");
  EXPECT_FALSE(folder.entries.count("updateinfo.txt"));
}

TEST_F(ScheduleTest, SwitchAppearingAndDisappearingTakesEffectAtTheNextPass) {
  // Before pass 2 an administrator places the switch; before pass 4 removes it.
  downloader.respond = [&](const Call& c) {
    if (c.remote == "allowedEntities" && c.at == 2 * T) folder.entries.insert("disableUpdateCheck.txt");
    if (c.remote == "allowedEntities" && c.at == 4 * T) folder.entries.erase("disableUpdateCheck.txt");
    return Error::none();
  };
  runUntil(4 * T + 1s);

  const Lines listsOnly(kPassLines.begin(), kPassLines.begin() + 4);
  const Lines start = {"I: Init: Update files", "I: Init: successfully done.",
                       "I: Executing update process every 10800 seconds"};
  EXPECT_EQ(log.lines, concat({start, kPassLines, listsOnly, {kSwitchFound, "I: Deleted updateinfo file"},
                               listsOnly, {kSwitchFound}, kPassLines}));
  EXPECT_TRUE(folder.entries.count("updateinfo.txt"));  // fetched again at pass 4
}

TEST_F(ScheduleTest, UpdateinfoThatCannotBeRemovedIsTriedAgainAtEveryPassUnlogged) {
  folder.entries = {"disableUpdateCheck.txt", "updateinfo.txt"};
  folder.locked = {"updateinfo.txt"};
  downloader.respond = [&](const Call& c) {
    if (c.at == 3 * T) folder.locked.clear();  // the other process lets go before pass 3
    return Error::none();
  };
  runUntil(3 * T + 1s);

  EXPECT_EQ(count("I: Init: successfully done."), 1);  // the failed removal does not count
  EXPECT_EQ(count(kSwitchFound), 4);
  EXPECT_EQ(folder.removals, 4);
  EXPECT_EQ(count("I: Deleted updateinfo file"), 1);
  EXPECT_EQ(log.lines.back(), "I: Deleted updateinfo file");
  for (const std::string& line : log.lines) EXPECT_NE(line[0], 'E') << line;
}

TEST_F(ScheduleTest, SwitchDoesNotRescueAFailedEntityList) {
  folder.entries = {"disableUpdateCheck.txt"};
  downloader.respond = [&](const Call& c) {
    return c.remote == "restrictedEntities" && c.at == 0ms ? Error("status 404") : Error::none();
  };
  runUntil(kRetrySleep);

  EXPECT_EQ(log.lines, (Lines{"I: Init: Update files", "E: Updating restrictedEntities: status 404", kSwitchFound,
                              kRetryLine, "I: Init: Update files", kSwitchFound, "I: Init: successfully done.",
                              "I: Executing update process every 10800 seconds"}));
  EXPECT_EQ(folder.removals, 0);  // nothing to remove, nothing logged
}

}  // namespace
