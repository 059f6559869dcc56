// The guard's hold of a data folder it judged sound, over the NT model, with an administrator
// (who may change the service's folders) acting right before it: a name another object took
// meanwhile is judged again and what holds it then is kept; a hold the system refuses ends the
// open with the system's reason, and nothing is judged, moved or made after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "model/modelguard.h"
#include "model/nt_defaults.h"
#include "model/ntmodel.h"

namespace ntmodel {
namespace {

const std::string data = "C:\\ProgramData\\Almerit\\Velmora";

class GuardHold : public ::testing::Test {
 protected:
  GuardHold() {
    v.put("C:\\ProgramData", Kind::folder, sddl(ntdefaults::programData));
    ModelHeldDataFolder made(v, system);
    EXPECT_TRUE(made.open(data, true).ok());
  }

  // The service's open of the data folder (not making it), with `act` run once before the data
  // folder's first hold; the data folder's own steps, in order, in `steps`.
  Error openWith(const std::function<void()>& act) {
    ModelHeldDataFolder held(v, system);
    bool acted = false;
    held.before = [&](const std::string& folder, const std::string& step) {
      if (folder == data) steps.push_back(step);
      if (folder == data && step == "hold" && !acted) {
        acted = true;
        act();
      }
    };
    return held.open(data, false);
  }

  int openAsAdmin(const std::string& path, uint32_t access) {
    OpenRequest r;
    r.access = access;
    r.share = share::all;
    r.openReparsePoint = r.backupIntent = true;
    Opened o = v.open(admin, path, r);
    EXPECT_EQ(o.status, Status::success) << path;
    return o.handle;
  }

  Volume v;
  Token system = localSystem();
  Token admin = elevatedAdministrator();
  std::vector<std::string> steps;
};

TEST_F(GuardHold, ANameTakenByAnotherFolderIsJudgedAgainAndTheFolderThereNowIsKept) {
  const ObjectId judged = *v.find(data);
  ObjectId replacement = 0;
  const Error e = openWith([&] {
    const int h = openAsAdmin(data, right::del | right::readAttributes);
    EXPECT_EQ(v.rename(h, data + ".old", false), Status::success);
    v.close(h);
    replacement = v.create(admin, data, Kind::folder);
  });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "hold"), 2) << ::testing::PrintToString(steps);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "move aside"), 0);
  EXPECT_EQ(*v.find(data), replacement);
  EXPECT_EQ(*v.find(data + ".old"), judged);
}

TEST_F(GuardHold, AHoldTheSystemRefusesEndsTheOpenWithItsReason) {
  const Error e = openWith([&] {
    const int h = openAsAdmin(data, right::writeDac | right::readAttributes);
    EXPECT_EQ(v.setDacl(h, sddl("D:P(D;;FA;;;SY)(A;OICI;FA;;;BA)")), Status::success);
    v.close(h);
  });
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.message(), "open " + data + ": Access is denied.");
  EXPECT_EQ(steps.back(), "hold") << ::testing::PrintToString(steps);
}

}  // namespace
}  // namespace ntmodel
