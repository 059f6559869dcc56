// The data folder's hold for one pass (datafolder/passhold.h): a sound judgement kept for the
// pass's other steps, a failed one never, nothing outside a pass, the path checked before each
// file takes its place.
#include "datafolder/passhold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace datafolder {
namespace {

struct FakeHeld {
  std::string folder;
  int judgement = 0;  // which judgement made it
  bool inPlace = true;
  const std::string& path() const { return folder; }
  Error stillInPlace() const { return inPlace ? Error::none() : Error("open " + folder + ": moved"); }
};

const std::string data = "C:\\ProgramData\\Almerit\\Velmora";

// A guard whose verdicts are scripted, one per judgement: true sound, false failed.
struct Guard {
  std::vector<bool> verdicts;
  int judgements = 0;
  Result<std::shared_ptr<FakeHeld>> judge(const std::string& path) {
    const bool sound = judgements < static_cast<int>(verdicts.size()) ? verdicts[judgements] : true;
    ++judgements;
    if (!sound) return Error("open " + path + ": refused");
    return std::make_shared<FakeHeld>(FakeHeld{path, judgements});
  }
};

// Which judgement each step's folder came from (0: the step failed).
std::vector<int> steps(PassHold<FakeHeld>& hold, Guard& guard, const std::vector<std::string>& paths) {
  std::vector<int> from;
  for (const std::string& path : paths) {
    auto held = hold.folder(path, [&] { return guard.judge(path); });
    from.push_back(held.ok() ? (*held)->judgement : 0);
  }
  return from;
}

struct Case {
  const char* name;
  bool inPass;
  std::vector<bool> verdicts;
  std::vector<std::string> paths;
  std::vector<int> from;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PassHoldSteps : public testing::TestWithParam<Case> {};

TEST_P(PassHoldSteps, KeepsOnlyASoundJudgementWithinAPass) {
  PassHold<FakeHeld> hold;
  Guard guard{GetParam().verdicts};
  if (GetParam().inPass) hold.beginPass();
  EXPECT_EQ(steps(hold, guard, GetParam().paths), GetParam().from);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassHoldSteps,
    testing::Values(Case{"JudgedOnceForAllSteps", true, {}, {data, data, data, data}, {1, 1, 1, 1}},
                    Case{"AFailedJudgementIsMadeAgain", true, {false, false, true}, {data, data, data, data},
                         {0, 0, 3, 3}},
                    Case{"NothingKeptOutsideAPass", false, {}, {data, data, data}, {1, 2, 3}},
                    Case{"AnotherFolderIsJudgedOnItsOwn", true, {}, {data, data + "2", data + "2"}, {1, 2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassHold, TheEndOfThePassLetsTheFolderGo) {
  PassHold<FakeHeld> hold;
  Guard guard;
  hold.beginPass();
  std::weak_ptr<FakeHeld> first;
  {
    auto held = hold.folder(data, [&] { return guard.judge(data); });
    first = *held;
  }
  EXPECT_FALSE(first.expired());  // held between the steps
  hold.endPass();
  EXPECT_TRUE(first.expired());
  hold.beginPass();
  EXPECT_EQ(steps(hold, guard, {data, data}), (std::vector<int>{2, 2}));
}

// A placement that ends at its first action, flushing: reached only when the folder is in place.
class FlushOnly : public PlacementActions {
 public:
  int flushes = 0;
  Error flush() override {
    ++flushes;
    return Error("flushed");
  }
  Error judge(TargetAttributes&) override { return Error::none(); }
  ActionOutcome replace() override { return {}; }
  ActionOutcome removeEntry() override { return {}; }
  Error openForWriting(TargetAttributes&) override { return Error::none(); }
  Error writeInPlace() override { return Error::none(); }
  void pause(std::chrono::milliseconds) override {}
  Error denied() override { return Error("denied"); }
};

TEST(PlaceBelow, PlacesOnlyWhileThePathNamesTheHeldFolderAndElseJudgesAgainAtTheNextStep) {
  PassHold<FakeHeld> hold;
  Guard guard;
  hold.beginPass();
  auto held = hold.folder(data, [&] { return guard.judge(data); });
  FlushOnly actions;
  EXPECT_EQ(placeBelow(hold, **held, actions, data + "\\allowedEntities").message(), "flushed");
  EXPECT_EQ(steps(hold, guard, {data}), std::vector<int>{1});

  (*held)->inPlace = false;
  EXPECT_EQ(placeBelow(hold, **held, actions, data + "\\restrictedEntities").message(), "open " + data + ": moved");
  EXPECT_EQ(actions.flushes, 1);
  EXPECT_EQ(steps(hold, guard, {data, data}), (std::vector<int>{2, 2}));
}

}  // namespace
}  // namespace datafolder
