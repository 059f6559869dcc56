// How the new content reaches the target: replaced in one step, retried briefly while the
// target is in use, written in place when a reader keeps holding the service's own file,
// refused where the plain write would be refused; a foreign file is only ever replaced whole.
#include "datafolder/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

namespace datafolder {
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
    bool removalFailed = false;
  };
  auto hardLinked = with([](auto& t) { t.links = 2; });
  auto planted = with([](auto& t) { t.untrusted = "is owned by S-1-5-21-1-2-3-1001"; });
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
      {"a link, still in use", with([](auto& t) { t.link = true; }), maxReplacements, true, PlacementStep::failForeign},
      // Foreign files: their name is replaced, their data never written.
      {"hard link, replaced", hardLinked, 0, false, PlacementStep::replace},
      {"hard link, retried while in use", hardLinked, 1, true, PlacementStep::retryReplace},
      {"hard link, still in use", hardLinked, maxReplacements, true, PlacementStep::failForeign},
      {"planted, still in use", planted, maxReplacements, true, PlacementStep::failForeign},
      {"others may write it, still in use", with([](auto& t) { t.untrusted = "lets S-1-1-0 change it"; }),
       maxReplacements, true, PlacementStep::failForeign},
      {"planted, failed otherwise", planted, 1, false, PlacementStep::fail},
      // A foreign file's attributes are not the service's rules: read-only is removed by
      // handle first (a rename cannot replace it), hidden or system is simply replaced.
      {"planted read-only", with([](auto& t) { t.readOnly = true; t.untrusted = "is owned by S-1-5-32-545"; }), 0,
       false, PlacementStep::removeForeign},
      {"hard-linked read-only", with([](auto& t) { t.readOnly = true; t.links = 3; }), 0, false,
       PlacementStep::removeForeign},
      {"planted hidden", with([](auto& t) { t.hidden = true; t.untrusted = "has no owner"; }), 0, false,
       PlacementStep::replace},
      {"removal refused, held", with([](auto& t) { t.readOnly = true; t.links = 2; }), 0, true,
       PlacementStep::failForeign, true},
      {"removal failed otherwise", with([](auto& t) { t.readOnly = true; t.links = 2; }), 0, false,
       PlacementStep::fail, true},
      {"a hard-linked folder entry is still a folder", with([](auto& t) { t.folder = true; t.links = 2; }), 0, false,
       PlacementStep::refuse},
  };
  for (const auto& c : cases) {
    PlacementState state;
    state.target = c.target;
    state.failedReplacements = c.failed;
    state.inUse = c.inUse;
    state.removalFailed = c.removalFailed;
    EXPECT_EQ(nextPlacementStep(state), c.expected) << c.what;
  }
}

TEST(PlacementStep, OwnFileIsOneNameTrustedAndNoLink) {
  struct Case {
    const char* what;
    TargetAttributes target;
    std::string reason;
  };
  auto with = [](auto change) {
    TargetAttributes t = file();
    change(t);
    return t;
  };
  const Case cases[] = {
      {"plain", file(), ""},
      {"missing", TargetAttributes(), ""},
      {"read-only, own", with([](auto& t) { t.readOnly = true; }), ""},
      {"two links", with([](auto& t) { t.links = 2; }), "has 2 links"},
      {"a link", with([](auto& t) { t.link = true; t.links = 2; }), "is a link"},
      {"planted", with([](auto& t) { t.untrusted = "is owned by S-1-5-32-545"; }), "is owned by S-1-5-32-545"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foreignReason(c.target), c.reason) << c.what;
    EXPECT_EQ(isOwnFile(c.target), c.reason.empty()) << c.what;
  }
  EXPECT_EQ(foreignHeldError("C:\\D\\allowedEntities", with([](auto& t) { t.links = 2; })),
            "open C:\\D\\allowedEntities: not the service's own file (it has 2 links) and held open by another "
            "program; left as it is");
  EXPECT_EQ(foreignHeldError("C:\\D\\allowedEntities", with([](auto& t) { t.link = true; }), true),
            "open C:\\D\\allowedEntities: not the service's own file (it is a link) and access to it is denied; "
            "left as it is");
}

TEST(ReadOnlyRemoval, ClearsTheAttributeOnlyOnAFileWithOneName) {
  EXPECT_EQ(readOnlyRemoval(1), ReadOnlyRemoval::clearAttribute);
  EXPECT_EQ(readOnlyRemoval(0), ReadOnlyRemoval::clearAttribute);  // a count the system did not give
  EXPECT_EQ(readOnlyRemoval(2), ReadOnlyRemoval::ignoreAttribute);
  EXPECT_EQ(readOnlyRemoval(1024), ReadOnlyRemoval::ignoreAttribute);
  // The reason alone: the caller puts its one prefix in front.
  EXPECT_EQ(readOnlyLinkRefusal(2),
            "the file is read-only and has 2 links; clearing the attribute would clear it for the other names too, "
            "so it stays");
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

// The real placement loop over a scripted target: each file action first lets another program
// change what is at the target's name (held, linked, flagged, re-owned), then acts on it.
struct ScriptedTarget : PlacementActions {
  TargetAttributes now;  // what is at the name
  bool held = false;     // open elsewhere without delete sharing
  bool saysDenied = false;  // and the system says "access denied" with no holder seen
  std::vector<std::function<void(ScriptedTarget&)>> script;  // one change before each action, in order
  std::vector<std::string> actions;
  TargetAttributes writtenInto;  // the file the in-place write went into

  void next(const char* action) {
    actions.push_back(action);
    if (actions.size() <= script.size() && script[actions.size() - 1]) script[actions.size() - 1](*this);
  }
  bool flushed = false;  // the new content, before it goes anywhere
  Error flush() override {
    flushed = true;
    return Error::none();
  }
  Error judge(TargetAttributes& t) override {
    next("judge");
    t = now;
    return Error::none();
  }
  ActionOutcome replace() override {
    next("replace");
    EXPECT_TRUE(flushed);
    ActionOutcome outcome;
    if (now.exists && (held || now.readOnly || now.folder)) {
      outcome.inUse = true;
      outcome.denied = saysDenied;
      outcome.error = Error("open T: in use");
      return outcome;
    }
    now = file();
    outcome.done = true;
    return outcome;
  }
  ActionOutcome removeEntry() override {
    next("remove");
    ActionOutcome outcome;
    if (held) {
      outcome.inUse = true;
      outcome.denied = saysDenied;
      outcome.error = Error("open T: in use");
      return outcome;
    }
    now = TargetAttributes();
    outcome.done = true;
    return outcome;
  }
  TargetAttributes opened;
  Error openForWriting(TargetAttributes& t) override {
    next("open for writing");
    opened = t = now;
    return Error::none();
  }
  Error writeInPlace() override {
    next("write");
    EXPECT_TRUE(flushed);
    writtenInto = opened;
    return Error::none();
  }
  void pause(std::chrono::milliseconds) override { actions.push_back("pause"); }
  Error denied() override { return Error("open T: Access is denied."); }
};

struct LoopCase {
  const char* name;
  TargetAttributes start;
  bool held;
  std::vector<std::function<void(ScriptedTarget&)>> script;
  std::string error;  // empty: placed
  std::vector<std::string> actions;
  bool denied = false;  // the held target is reported as "access denied", no holder seen
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class PlacementLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(PlacementLoop, TakesTheStepsAndNeverWritesIntoAFileNotItsOwn) {
  ScriptedTarget target;
  target.now = GetParam().start;
  target.held = GetParam().held;
  target.saysDenied = GetParam().denied;
  target.script = GetParam().script;
  Error e = placeFile(target, "T");
  EXPECT_EQ(e.failed() ? e.message() : std::string(), GetParam().error);
  EXPECT_EQ(target.actions, GetParam().actions);
  if (!target.actions.empty() && target.actions.back() == "write") {
    EXPECT_TRUE(isOwnFile(target.writtenInto));
    EXPECT_FALSE(target.writtenInto.readOnly || target.writtenInto.hidden || target.writtenInto.system);
  }
}

const auto nothing = std::function<void(ScriptedTarget&)>();
const std::vector<std::string> heldOwn = {"judge", "replace", "pause", "replace", "pause", "replace", "pause",
                                          "replace", "open for writing"};
std::vector<std::string> plus(std::vector<std::string> list, const char* more) {
  list.push_back(more);
  return list;
}
TargetAttributes readOnlyForeign() {
  TargetAttributes t = file();
  t.readOnly = true;
  t.links = 2;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PlacementLoop,
    testing::Values(
        LoopCase{"NoTarget", TargetAttributes(), false, {}, "", {"judge", "replace"}},
        LoopCase{"OwnFileHeldByAReaderGetsTheContentInPlace", file(), true, {}, "", plus(heldOwn, "write")},
        // The second look, on the handle that writes, sees what the first could not.
        LoopCase{"HardLinkedBeforeTheInPlaceWrite", file(), true,
                 {nothing, nothing, nothing, nothing, nothing, [](ScriptedTarget& t) { t.now.links = 2; }},
                 "open T: not the service's own file (it has 2 links) and held open by another program; left as it is",
                 heldOwn},
        LoopCase{"ReownedBeforeTheInPlaceWrite", file(), true,
                 {nothing, nothing, nothing, nothing, nothing,
                  [](ScriptedTarget& t) { t.now.untrusted = "is owned by S-1-5-21-1-2-3-1001"; }},
                 "open T: not the service's own file (it is owned by S-1-5-21-1-2-3-1001) and held open by another "
                 "program; left as it is",
                 heldOwn},
        LoopCase{"ReplacedByALinkBeforeTheInPlaceWrite", file(), true,
                 {nothing, nothing, nothing, nothing, nothing, [](ScriptedTarget& t) { t.now.link = true; }},
                 "open T: not the service's own file (it is a link) and held open by another program; left as it is",
                 heldOwn},
        LoopCase{"MadeReadOnlyBeforeTheInPlaceWrite", file(), true,
                 {nothing, nothing, nothing, nothing, nothing, [](ScriptedTarget& t) { t.now.readOnly = true; }},
                 "open T: Access is denied.", heldOwn},
        LoopCase{"OwnReadOnlyIsRefusedAtOnce", [] { auto t = file(); t.readOnly = true; return t; }(), false, {},
                 "open T: Access is denied.", {"judge"}},
        LoopCase{"ForeignReadOnlyNameRemovedThenReplaced", readOnlyForeign(), false, {}, "",
                 {"judge", "remove", "replace"}},
        LoopCase{"ForeignReadOnlyHeldIsLeft", readOnlyForeign(), true, {},
                 "open T: not the service's own file (it has 2 links) and held open by another program; left as it is",
                 {"judge", "remove"}},
        LoopCase{"ForeignHeldIsLeft", [] { auto t = file(); t.links = 3; return t; }(), true, {},
                 "open T: not the service's own file (it has 3 links) and held open by another program; left as it is",
                 {"judge", "replace", "pause", "replace", "pause", "replace", "pause", "replace"}},
        // "Access denied" with no holder seen: the text says what the system said, not "held".
        LoopCase{"ForeignDeniedIsLeftSayingSo", [] { auto t = file(); t.links = 3; return t; }(), true, {},
                 "open T: not the service's own file (it has 3 links) and access to it is denied; left as it is",
                 {"judge", "replace", "pause", "replace", "pause", "replace", "pause", "replace"}, true},
        LoopCase{"ForeignReadOnlyRemovalDeniedIsLeftSayingSo", readOnlyForeign(), true, {},
                 "open T: not the service's own file (it has 2 links) and access to it is denied; left as it is",
                 {"judge", "remove"}, true},
        LoopCase{"HardLinkedBeforeTheInPlaceWriteAfterDenials", file(), true,
                 {nothing, nothing, nothing, nothing, nothing, [](ScriptedTarget& t) { t.now.links = 2; }},
                 "open T: not the service's own file (it has 2 links) and access to it is denied; left as it is",
                 heldOwn, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace datafolder
