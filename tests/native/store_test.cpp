// How the new content reaches the target: replaced in one step, retried briefly while the
// target is in use, written in place when a reader keeps holding it, refused where the plain
// write would be refused.
#include "update/store.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TargetAttributes file() {
  TargetAttributes t;
  t.exists = true;
  return t;
}

TEST(PlacementStep, DecidesFromTheTargetAndTheReplacementsSoFar) {
  auto with = [](auto change) {
    TargetAttributes t = file();
    change(t);
    return t;
  };
  struct Case {
    const char* what;
    TargetAttributes target;
    int failed;
    bool inUse;
    PlacementStep expected;
  };
  const Case cases[] = {
      {"no target yet", TargetAttributes(), 0, false, PlacementStep::replace},
      {"plain file", file(), 0, false, PlacementStep::replace},
      {"read-only", with([](auto& t) { t.readOnly = true; }), 0, false, PlacementStep::refuse},
      {"hidden", with([](auto& t) { t.hidden = true; }), 0, false, PlacementStep::refuse},
      {"system", with([](auto& t) { t.system = true; }), 0, false, PlacementStep::refuse},
      {"a folder", with([](auto& t) { t.folder = true; }), 0, false, PlacementStep::refuse},
      {"replacement failed otherwise", file(), 1, false, PlacementStep::fail},
      {"in use once", file(), 1, true, PlacementStep::retryReplace},
      {"in use, last retry", file(), maxReplacements - 1, true, PlacementStep::retryReplace},
      {"still in use after the retries", file(), maxReplacements, true, PlacementStep::writeInPlace},
      {"in use, then failed otherwise", file(), 2, false, PlacementStep::fail},
      {"vanished meanwhile, in use", TargetAttributes(), maxReplacements, true, PlacementStep::writeInPlace},
      {"a link, replaced", with([](auto& t) { t.link = true; }), 0, false, PlacementStep::replace},
      {"a link, still in use", with([](auto& t) { t.link = true; }), maxReplacements, true, PlacementStep::refuseLink},
  };
  for (const auto& c : cases) {
    PlacementState state;
    state.target = c.target;
    state.failedReplacements = c.failed;
    state.inUse = c.inUse;
    EXPECT_EQ(nextPlacementStep(state), c.expected) << c.what;
  }
}

TEST(PlacementStep, RetriesStayBrief) {
  std::chrono::milliseconds total{0};
  for (int failed = 1; failed < maxReplacements; ++failed) {
    EXPECT_GT(retryPause(failed), retryPause(failed - 1) - std::chrono::milliseconds(1));
    total += retryPause(failed);
  }
  EXPECT_GE(total, std::chrono::milliseconds(200));  // long enough for a scanner's look
  EXPECT_LE(total, std::chrono::milliseconds(2000));  // short against the reader that stays
}

}  // namespace
}  // namespace update
