// One pass of the service over the NT model from starting states of real machines: the real
// guard loop (guardFolder) and placement loop (placeFile) as LocalSystem, below Windows' default
// C:\ProgramData. For each: what is stored and what a user reading each data file's path reads,
// what was moved aside and logged, the error when nothing can be stored; and that nothing the
// service did not make was written, renamed (other than moved aside), deleted, re-owned or
// re-listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "common/config.h"
#include "model/machines.h"
#include "model/modelguard.h"
#include "model/nt_defaults.h"
#include "model/ntmodel.h"

namespace ntmodel {
namespace {

const std::string programData = "C:\\ProgramData";
const std::string vendor = "C:\\ProgramData\\Almerit";
const std::string data = "C:\\ProgramData\\Almerit\\Velmora";
const std::string stamp = "20270103T190000Z";  // ModelGuardActions::utcStamp

struct World {
  Volume v;
  Token system = localSystem();
  Token admin = elevatedAdministrator();
  Token a = alice();
  Token b = bob();
  std::vector<int> holders;
  std::set<ObjectId> servicesOwn;  // what the service's passes in the setup made
  std::function<void(World&, const std::string& step)> attacker;

  World() {
    putStartingFolders(v);
    v.put("C:\\Windows", Kind::folder, sddl("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
    v.put("C:\\Windows\\win.ini", Kind::file, sddl("O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"),
          "admin's");
  }
  ~World() {
    for (int h : holders) v.close(h);
  }

  // Made as `who` makes it (its owner and inherited list), written with `bytes` when a file.
  ObjectId make(const Token& who, const std::string& path, Kind kind, std::string_view bytes = {}) {
    const ObjectId id = v.create(who, path, kind, bytes);
    EXPECT_NE(id, 0u) << path;
    return id;
  }
  void junction(const Token& who, const std::string& path, const std::string& target) {
    OpenRequest r;
    r.access = right::fileAllAccess;
    r.disposition = Disposition::create;
    r.directory = true;
    Opened o = v.open(who, path, r);
    ASSERT_EQ(o.status, Status::success) << path;
    EXPECT_EQ(v.setReparse(o.handle, Kind::junction, target), Status::success);
    v.close(o.handle);
  }
  void hardLink(const Token& who, const std::string& file, const std::string& path) {
    OpenRequest r;
    r.access = right::readAttributes;
    r.share = share::all;
    Opened o = v.open(who, file, r);
    ASSERT_EQ(o.status, Status::success) << file;
    EXPECT_EQ(v.hardLink(o.handle, path, false), Status::success) << path;
    v.close(o.handle);
  }
  // A reader holding `path` open (listing a folder, reading a file) with `sharing`.
  void hold(const Token& who, const std::string& path, uint32_t sharing) {
    OpenRequest r;
    r.access = right::readData | right::synchronize;
    r.share = sharing;
    Opened o = v.open(who, path, r);
    ASSERT_EQ(o.status, Status::success) << path;
    holders.push_back(o.handle);
  }
  void letGo() {
    for (int h : holders) v.close(h);
    holders.clear();
  }
  // Another product's vendor folder as its installer (LocalSystem) makes it: it inherits
  // ProgramData's "Users may add files and subfolders", and holds that product's files, in use.
  void installersVendorFolder() {
    make(system, vendor, Kind::folder);
    make(system, vendor + "\\Orveth", Kind::folder);
    make(system, vendor + "\\Orveth\\settings.dat", Kind::file, "orveth's");
    make(system, vendor + "\\shared.cfg", Kind::file, "shared");
    hold(system, vendor + "\\Orveth\\settings.dat", share::read);
    hold(admin, vendor + "\\Orveth", share::read | share::write);
  }
  // A user's folder at `path` holding her own list at each data file's name below `files`.
  void usersFolder(const std::string& path, const std::string& files) {
    make(a, path, Kind::folder);
    if (files != path) make(a, files, Kind::folder);
    for (const config::UpdateFile& f : config::updateFiles) {
      make(a, files + "\\" + std::string(f.localName), Kind::file, "alice's");
    }
  }
  Pass pass(std::string_view bytes, const Token& self) {
    return runPass(v, self, data, bytes, [this](const std::string& step) {
      if (attacker) attacker(*this, step);
    });
  }
  // An earlier pass of the service.
  void servicePass(std::string_view bytes) {
    const auto before = v.objects();
    const Pass earlier = pass(bytes, system);
    EXPECT_TRUE(earlier.errors.empty()) << earlier.errors.front();
    for (const auto& [id, o] : v.objects()) {
      if (!before.count(id)) servicesOwn.insert(id);
    }
  }
};

// The objects as they were, to compare with after the pass.
std::map<ObjectId, Object> snapshot(const Volume& v) { return v.objects(); }

// Nothing that existed before the pass changed, except the objects at `moved` renamed aside in
// their own folder ("NAME.untrusted-..."): same content, owner, list, attributes, link target,
// names; nothing deleted. A folder's entries may change (the service adds its own).
using Moves = std::map<std::pair<ObjectId, std::string>, std::string>;  // (folder, name) to the name moved aside
void expectUntouched(const Volume& v, const std::map<ObjectId, Object>& before, const Moves& moved,
                     const std::set<ObjectId>& servicesOwn) {
  for (const auto& [id, was] : before) {
    if (servicesOwn.count(id)) continue;
    ASSERT_TRUE(v.exists(id)) << "deleted: " << (was.names.empty() ? "?" : was.names.front().name);
    const Object& now = v.object(id);
    const std::string name = was.names.empty() ? "C:" : was.names.front().name;
    EXPECT_EQ(now.kind, was.kind) << name;
    EXPECT_EQ(now.sd, was.sd) << name << " re-owned or re-listed: " << toSddl(now.sd);
    EXPECT_EQ(now.attributes, was.attributes) << name;
    EXPECT_EQ(now.data, was.data) << name << " written";
    EXPECT_EQ(now.target, was.target) << name;
    ASSERT_EQ(now.names.size(), was.names.size()) << name;
    for (size_t i = 0; i < was.names.size(); ++i) {
      EXPECT_EQ(now.names[i].parent, was.names[i].parent) << name;
      const auto isMoved = moved.find({was.names[i].parent, was.names[i].name});
      if (isMoved != moved.end()) {
        EXPECT_TRUE(now.names[i].name.starts_with(isMoved->second + ".untrusted-" + stamp)) << now.names[i].name;
      } else {
        EXPECT_EQ(now.names[i].name, was.names[i].name) << name << " renamed";
      }
    }
  }
}

struct Row {
  const char* name;
  std::function<void(World&)> setup;
  std::vector<std::string> moved = {};  // the paths whose objects the pass moves aside, in order
  // Objects a racer puts at the vendor folder's name during the pass, each then moved aside too.
  std::vector<std::string> raced = {};
  std::string error = {};          // empty: every file stored; else part of every file's error
  std::string reader = "new";      // what alice reads at every data file's path afterwards
  bool storedAfterLetGo = false;   // with `error`: the next pass after the holders let go stores
  std::function<void(World&)> check = nullptr;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class GuardOverTheModel : public testing::TestWithParam<Row> {};

TEST_P(GuardOverTheModel, OnePassFromAStartingState) {
  const Row& row = GetParam();
  World w;
  row.setup(w);
  Moves moved;
  auto at = [&](const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    return std::pair(*w.v.find(path.substr(0, slash)), path.substr(slash + 1));
  };
  for (const std::string& path : row.moved) moved[at(path)] = at(path).second;
  for (const std::string& path : row.raced) moved[at(path)] = "Almerit";
  const auto before = snapshot(w.v);
  const Pass pass = w.pass("new", w.system);
  if (row.error.empty()) {
    EXPECT_TRUE(pass.errors.empty()) << pass.errors.front();
  } else {
    ASSERT_EQ(pass.errors.size(), std::size(config::updateFiles));
    for (const std::string& e : pass.errors) EXPECT_NE(e.find(row.error), std::string::npos) << e;
  }
  ASSERT_EQ(pass.notices.size(), row.moved.size() + row.raced.size());
  for (size_t i = 0; i < row.moved.size(); ++i) {
    EXPECT_TRUE(pass.notices[i].find(row.moved[i] + " ") != std::string::npos ||
                pass.notices[i].find(row.moved[i] + ", ") != std::string::npos)
        << pass.notices[i];
    EXPECT_NE(pass.notices[i].find("; moved it aside to " + row.moved[i] + ".untrusted-" + stamp),
              std::string::npos)
        << pass.notices[i];
  }
  for (const config::UpdateFile& f : config::updateFiles) {
    EXPECT_EQ(w.v.readAt(w.a, data + "\\" + std::string(f.localName)), row.reader) << f.localName;
  }
  expectUntouched(w.v, before, moved, w.servicesOwn);
  // The service's own folders: trusted accounts alone may change them, whatever they inherit.
  if (row.error.empty()) {
    for (const std::string& folder : {vendor, data}) {
      const Object& o = w.v.object(*w.v.find(folder, false));
      const trust::ChangeScope scope = folder == vendor ? trust::ChangeScope::path : trust::ChangeScope::contents;
      EXPECT_FALSE(trust::otherChanger(factsOf(o), sid::system, scope)) << folder << ": " << toSddl(o.sd);
    }
  }
  if (row.check) row.check(w);
  if (row.storedAfterLetGo) {
    w.letGo();
    const Pass next = w.pass("newer", w.system);
    EXPECT_TRUE(next.errors.empty()) << next.errors.front();
    for (const config::UpdateFile& f : config::updateFiles) {
      EXPECT_EQ(w.v.readAt(w.a, data + "\\" + std::string(f.localName)), "newer");
    }
  }
}

const std::string heldByAlice = " and cannot be moved aside: it is held open by alice.exe (process ";

// Alice's folder at the data folder's name in another product's vendor folder, held by her with `sharing`.
Row heldVelmora(const char* name, uint32_t sharing) {
  const bool movable = sharing & share::del;
  return Row{name,
             [sharing](World& w) {
               w.installersVendorFolder();
               w.usersFolder(data, data);
               w.hold(w.a, data, sharing);
             },
             movable ? std::vector<std::string>{data} : std::vector<std::string>{},
             {},
             movable ? "" : heldByAlice + std::string(""),
             movable ? "new" : "alice's",
             !movable};
}

INSTANTIATE_TEST_SUITE_P(
    Machines, GuardOverTheModel,
    testing::Values(
        // A fresh Windows 10 or 11 machine: both folders made with the protected list, owned by SYSTEM.
        Row{"FreshMachine", [](World&) {}, {}, {}, "", "new", false,
            [](World& w) {
              for (const std::string& folder : {vendor, data}) {
                const Object& o = w.v.object(*w.v.find(folder));
                EXPECT_EQ(o.sd.owner, sid::system);
                EXPECT_TRUE(o.sd.daclProtected) << folder;
                EXPECT_FALSE(accessCheck(o.sd, w.a, right::writeData)) << folder;
              }
            }},
        // Another product's vendor folder, made by its installer, its files in use: kept as it is.
        Row{"AnotherProductsVendorFolderByItsInstaller", [](World& w) { w.installersVendorFolder(); }},
        Row{"VendorFolderMadeByAnAdministratorWithMkdir", [](World& w) { w.make(w.admin, vendor, Kind::folder); }},
        // A user's vendor folder, her data folder and lists in it: moved aside with everything in it.
        Row{"UsersVendorFolder", [](World& w) { w.usersFolder(vendor, data); }, {vendor}},
        Row{"UsersVendorFolderAsAFile", [](World& w) { w.make(w.a, vendor, Kind::file, "alice's"); }, {vendor}},
        Row{"UsersJunctionAtTheVendorFolder",
            [](World& w) {
              w.usersFolder("C:\\Users\\alice\\bait", "C:\\Users\\alice\\bait\\Velmora");
              w.junction(w.a, vendor, "C:\\Users\\alice\\bait");
            },
            {vendor}},
        // A hard link at the vendor folder's name to a file she cannot change: not an administrator's file.
        Row{"HardLinkAtTheVendorFolder", [](World& w) { w.hardLink(w.a, "C:\\Windows\\win.ini", vendor); }, {vendor}},
        // Users may add entries to another product's vendor folder: whatever she put at the data
        // folder's name is moved aside, a link itself, never its target.
        Row{"UsersDataFolderInAnotherProductsVendorFolder",
            [](World& w) {
              w.installersVendorFolder();
              w.usersFolder(data, data);
            },
            {data}},
        Row{"UsersFileAtTheDataFolder",
            [](World& w) {
              w.installersVendorFolder();
              w.make(w.a, data, Kind::file, "alice's");
            },
            {data}},
        Row{"UsersJunctionAtTheDataFolder",
            [](World& w) {
              w.installersVendorFolder();
              w.usersFolder("C:\\Users\\alice\\bait", "C:\\Users\\alice\\bait");
              w.junction(w.a, data, "C:\\Users\\alice\\bait");
            },
            {data}},
        Row{"HardLinkAtTheDataFolder",
            [](World& w) {
              w.installersVendorFolder();
              w.hardLink(w.a, "C:\\Windows\\win.ini", data);
            },
            {data}},
        // Her data folder held open: only a handle that shares deleting lets it be moved. In the
        // others no one can take the name back; the error names her program, and the first pass
        // after she lets go stores.
        heldVelmora("UsersDataFolderHeldSharingEverything", share::all),
        heldVelmora("UsersDataFolderHeldSharingReadAndWrite", share::read | share::write),
        heldVelmora("UsersDataFolderHeldSharingRead", share::read),
        heldVelmora("UsersDataFolderHeldSharingNothing", 0),
        heldVelmora("UsersDataFolderHeldSharingDelete", share::del),
        // A terminal run by an ordinary user first: the vendor folder it makes is hers, with the
        // protected list, which gives her (its owner) no right to add the data folder, so that
        // run stores nothing; the service's first pass moves her folder aside.
        Row{"TerminalRunByAUserFirst",
            [](World& w) {
              const Pass first = w.pass("user's run", w.a);
              ASSERT_EQ(first.errors.size(), std::size(config::updateFiles));
              EXPECT_EQ(first.errors.front(), "mkdir C:\\ProgramData\\Almerit\\Velmora: Access is denied.");
              EXPECT_EQ(w.v.object(*w.v.find(vendor)).sd.owner, sid::alice);
            },
            {vendor}},
        // Readers of the service's own sound folders, sharing nothing, stop no pass.
        Row{"ReadersOfTheServicesFoldersSharingNothing",
            [](World& w) {
              w.servicePass("old");
              w.hold(w.a, vendor, 0);
              w.hold(w.b, data, 0);
              w.hold(w.a, data + "\\allowedEntities", share::read | share::write);
            }},
        Row{"ProgramDataHeldSharingNothing", [](World& w) { w.hold(w.a, programData, 0); }},
        // But her vendor folder with ProgramData held so: a rename into ProgramData opens it for
        // adding an entry, which her handle refuses, so her folder cannot be moved, and readers
        // get her lists. The error says it is held, and cannot name the holder: it holds the
        // folder above. (Users may add entries to ProgramData, so the sharing she asks for stands.)
        Row{"UsersVendorFolderWithProgramDataHeldSharingRead",
            [](World& w) {
              w.usersFolder(vendor, data);
              w.hold(w.a, programData, share::read);
            },
            {}, {}, "open C:\\ProgramData\\Almerit: the folder is owned by " + std::string(sid::alice) +
            " and cannot be moved aside: it is held open by a program the system does not name.",
            "alice's", true},
        // Dangling links at the plain move-aside names: the next name, with a random part, is taken.
        Row{"DanglingLinksAtTheMoveAsideNames",
            [](World& w) {
              w.usersFolder(vendor, data);
              w.junction(w.a, vendor + ".untrusted-" + stamp, "C:\\nowhere");
            },
            {vendor}},
        // A racer that renames a prepared folder into the freed name right before the fresh folder
        // takes it, three times: each is judged and moved aside in turn, within the pass.
        Row{"RacerForTheFreedName",
            [](World& w) {
              w.usersFolder(vendor, data);
              for (int i = 0; i < 3; ++i) w.usersFolder("C:\\ProgramData\\p" + std::to_string(i), "C:\\ProgramData\\p" + std::to_string(i) + "\\Velmora");
              w.attacker = [next = 0](World& w, const std::string& step) mutable {
                if (step != "place fresh" || next == 3 || w.v.find(vendor)) return;
                OpenRequest r;
                r.access = right::del;
                r.share = share::all;
                Opened o = w.v.open(w.a, "C:\\ProgramData\\p" + std::to_string(next++), r);
                ASSERT_EQ(o.status, Status::success);
                EXPECT_EQ(w.v.rename(o.handle, vendor, false), Status::success);
                w.v.close(o.handle);
              };
            },
            {vendor}, {"C:\\ProgramData\\p0", "C:\\ProgramData\\p1", "C:\\ProgramData\\p2"}, "", "new", false,
            [](World& w) {
              for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.v.find("C:\\ProgramData\\p" + std::to_string(i)));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// The pass judges the data folder once, at its first file, and stores the others below the
// folders it holds since. A judgement that failed is not kept: alice holds her data folder
// without delete sharing while the first file is stored, and lets go before the second, whose
// store judges again, moves her folder aside and stores it and the third.
TEST(OnePass, AFailedJudgementIsMadeAgainAtTheNextFile) {
  World w;
  w.installersVendorFolder();
  w.usersFolder(data, data);
  w.hold(w.a, data, share::read | share::write);
  int stores = 0;
  w.attacker = [&](World& world, const std::string& step) {
    if (step == "store" && ++stores == 2) world.letGo();
  };
  const Pass pass = w.pass("new", w.system);
  ASSERT_EQ(pass.errors.size(), 1u);
  EXPECT_NE(pass.errors[0].find(heldByAlice), std::string::npos) << pass.errors[0];
  ASSERT_EQ(pass.notices.size(), 1u);
  EXPECT_NE(pass.notices[0].find("; moved it aside to " + data + ".untrusted-" + stamp), std::string::npos);
  EXPECT_EQ(w.v.readAt(w.a, data + "\\allowedEntities"), std::nullopt);
  EXPECT_EQ(w.v.readAt(w.a, data + "\\restrictedEntities"), "new");
  EXPECT_EQ(w.v.readAt(w.a, data + "\\updateinfo.txt"), "new");
}

// An administrator renames the held data folder away while a file is on its way (after its
// store began, before it takes its place): that file is not stored, neither in the moved folder
// nor anywhere, and the pass's next file judges the path again, makes a fresh folder and stores.
TEST(OnePass, AFolderMovedDuringAFileStoresNothingThereAndTheNextFileJudgesAgain) {
  World w;
  w.servicePass("old");
  int inPlace = 0;
  w.attacker = [&](World& world, const std::string& step) {
    if (step != "in place" || ++inPlace != 2) return;
    OpenRequest r;
    r.access = right::del;
    r.share = share::all;
    r.openReparsePoint = true;
    Opened o = world.v.open(world.admin, data, r);
    ASSERT_EQ(o.status, Status::success);
    EXPECT_EQ(world.v.rename(o.handle, data + ".old", false), Status::success);
    world.v.close(o.handle);
  };
  const Pass pass = w.pass("new", w.system);
  EXPECT_EQ(pass.errors, std::vector<std::string>{"open " + data + ": the folder was moved or replaced while the file "
                                                  "was on its way; nothing is stored"});
  EXPECT_EQ(w.v.readAt(w.a, data + ".old\\allowedEntities"), "new");
  EXPECT_EQ(w.v.readAt(w.a, data + ".old\\restrictedEntities"), "old");
  EXPECT_EQ(w.v.readAt(w.a, data + "\\restrictedEntities"), std::nullopt);
  EXPECT_EQ(w.v.readAt(w.a, data + "\\updateinfo.txt"), "new");
}

// Without the system's random source the fresh folder gets no unpredictable name: none is made,
// nothing is moved, and the error says why.
TEST(GuardWithoutRandomSource, MakesNoFreshFolderAndMovesNothing) {
  World w;
  w.usersFolder(vendor, data);
  const auto before = snapshot(w.v);
  ModelHeldDataFolder held(w.v, w.system);
  held.randomFails = true;
  const Error e = held.open(data, true);
  EXPECT_EQ(e.failed() ? e.message() : "", "mkdir C:\\ProgramData\\Almerit: the system's random source failed.");
  EXPECT_TRUE(held.notices.empty());
  EXPECT_EQ(w.v.objects().size(), before.size());
  expectUntouched(w.v, before, {}, {});
}

}  // namespace
}  // namespace ntmodel
