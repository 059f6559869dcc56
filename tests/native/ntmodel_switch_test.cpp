// The schedule's switch test and the removal of updateinfo.txt (Schedule::isUpdateCheckDisabled,
// deleteUpdatecheckFile) over the NT model: the data folder through the real guard loop, the
// entries below it as SystemDataFolder acts on them, from machines' starting states. Whoever
// controls a refused folder switches nothing, and a removal takes the entry itself only.
#include <gtest/gtest.h>

#include <functional>

#include "common/config.h"
#include "model/machines.h"
#include "model/modelguard.h"
#include "model/nt_defaults.h"
#include "model/ntmodel.h"
#include "native/recording_logger.h"
#include "update/schedule.h"

namespace ntmodel {
namespace {

const std::string vendor = "C:\\ProgramData\\Almerit";
const std::string data = "C:\\ProgramData\\Almerit\\Velmora";
const std::string switchFile = data + "\\" + std::string(config::switchFile);
const std::string updateInfo = data + "\\" + std::string(config::updateInfo.localName);

struct NoClock : update::Clock {
  void sleep(std::chrono::milliseconds) override {}
  std::unique_ptr<update::Ticker> startTicker(std::chrono::milliseconds) override { return nullptr; }
  unsigned randomBelow(unsigned) override { return 0; }
};
struct NoDownloads : update::Downloader {
  Error updateFile(std::string_view, std::string_view) override { return Error("not here"); }
};

struct Machine : Principals {
  Volume v;
  Machine() {
    putStartingFolders(v);
  }
  ObjectId make(const Token& who, const std::string& path, Kind kind, std::string_view bytes = {}) {
    const ObjectId id = v.create(who, path, kind, bytes);
    EXPECT_NE(id, 0u) << path;
    return id;
  }
  // The service's folders as its passes left them, updateinfo.txt among its files.
  void servicesFolders() {
    const Pass pass = runPass(v, system, data, "list");
    ASSERT_TRUE(pass.errors.empty()) << pass.errors.front();
  }
};

struct Row {
  const char* name;
  std::function<void(Machine&)> setup;
  bool disabled;           // the switch test's answer
  bool updateInfoRemoved;  // updateinfo.txt gone after the removal
  std::vector<std::string> log;
  std::function<void(Machine&)> check = nullptr;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class SwitchOverTheModel : public testing::TestWithParam<Row> {};

TEST_P(SwitchOverTheModel, OnlyTheServicesOwnFolderSwitches) {
  Machine m;
  GetParam().setup(m);
  ModelDataFolder folder(m.v, m.system, data);
  NoClock clock;
  NoDownloads downloads;
  RecordingLogger log;
  update::Schedule schedule(clock, downloads, folder, log);
  EXPECT_EQ(schedule.isUpdateCheckDisabled(), GetParam().disabled);
  schedule.deleteUpdatecheckFile();
  EXPECT_EQ(!m.v.find(updateInfo, false).has_value(), GetParam().updateInfoRemoved);
  EXPECT_EQ(log.lines, GetParam().log);
  if (GetParam().check) GetParam().check(m);
}

const std::string found = "I: File disableUpdateCheck.txt found; don't check for updates.";

INSTANTIATE_TEST_SUITE_P(
    Machines, SwitchOverTheModel,
    testing::Values(
        Row{"NoDataFolderYet", [](Machine&) {}, false, true, {}},
        Row{"ServicesFolderWithoutTheSwitch", [](Machine& m) { m.servicesFolders(); }, false, true,
            {"I: Deleted updateinfo file"}},
        // An administrator's switch file in the service's folder.
        Row{"AdministratorsSwitchFile",
            [](Machine& m) {
              m.servicesFolders();
              m.make(m.admin, switchFile, Kind::file);
            },
            true, true, {found, "I: Deleted updateinfo file"}},
        // Her own data folder in another product's vendor folder, with her switch file: moved aside
        // by the test's guard, so nothing switches.
        Row{"UsersDataFolderWithHerSwitchFile",
            [](Machine& m) {
              m.v.put(vendor, Kind::folder,
                      childDescriptor(m.v.object(*m.v.find("C:\\ProgramData")).sd, true, m.system));
              m.make(m.a, data, Kind::folder);
              m.make(m.a, switchFile, Kind::file);
              m.make(m.a, updateInfo, Kind::file, "hers");
            },
            false, true, {},
            [](Machine& m) {
              // Her folder, moved aside whole, keeps her files.
              std::optional<ObjectId> moved = m.v.find(data + ".untrusted-20270103T190000Z", false);
              ASSERT_TRUE(moved);
              EXPECT_EQ(m.v.object(*m.v.find(data + ".untrusted-20270103T190000Z\\updateinfo.txt")).data, "hers");
            }},
        // A junction at the data folder's name to her folder with a switch file: the link is moved, her folder stays.
        Row{"JunctionAtTheDataFolderToHerSwitchFile",
            [](Machine& m) {
              m.v.put(vendor, Kind::folder,
                      childDescriptor(m.v.object(*m.v.find("C:\\ProgramData")).sd, true, m.system));
              m.make(m.a, "C:\\Users\\alice\\bait", Kind::folder);
              m.make(m.a, "C:\\Users\\alice\\bait\\disableUpdateCheck.txt", Kind::file);
              m.make(m.a, "C:\\Users\\alice\\bait\\updateinfo.txt", Kind::file, "hers");
              OpenRequest r;
              r.access = right::fileAllAccess;
              r.disposition = Disposition::create;
              r.directory = true;
              Opened o = m.v.open(m.a, data, r);
              ASSERT_EQ(o.status, Status::success);
              ASSERT_EQ(m.v.setReparse(o.handle, Kind::junction, "C:\\Users\\alice\\bait"), Status::success);
              m.v.close(o.handle);
            },
            false, true, {},
            [](Machine& m) {
              EXPECT_EQ(m.v.object(*m.v.find("C:\\Users\\alice\\bait\\updateinfo.txt")).data, "hers");
            }},
        // The service's updateinfo.txt made read-only with a second name elsewhere (an
        // administrator's): its name is removed ignoring the attribute, which the other keeps.
        Row{"ReadOnlyHardLinkedUpdateInfo",
            [](Machine& m) {
              m.servicesFolders();
              const ObjectId id = *m.v.find(updateInfo);
              m.v.object(id).attributes = attribute::readOnly;
              m.v.putLink(id, "C:\\Users\\alice\\info");
            },
            false, true, {"I: Deleted updateinfo file"},
            [](Machine& m) {
              const Object& other = m.v.object(*m.v.find("C:\\Users\\alice\\info"));
              EXPECT_EQ(other.attributes, attribute::readOnly);
              EXPECT_EQ(other.data, "list");
            }},
        // A read-only updateinfo.txt with one name: the attribute is cleared, then it goes.
        Row{"ReadOnlyUpdateInfo",
            [](Machine& m) {
              m.servicesFolders();
              m.v.object(*m.v.find(updateInfo)).attributes = attribute::readOnly;
            },
            false, true, {"I: Deleted updateinfo file"}},
        // Held open without delete sharing by a reader: it stays, nothing is logged, the next pass tries again.
        Row{"UpdateInfoHeldWithoutDeleteSharing",
            [](Machine& m) {
              m.servicesFolders();
              OpenRequest r;
              r.access = right::readData;
              r.share = share::read | share::write;
              Opened o = m.v.open(m.a, updateInfo, r);
              ASSERT_EQ(o.status, Status::success);
            },
            false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ntmodel
