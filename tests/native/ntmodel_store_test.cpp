// The store's real placement loop (placeFile) over the NT model, run as LocalSystem in the
// service's own data folder: from each starting state, what a reader at the data file's path
// reads afterwards, what became of what was there, and the error when the pass cannot store.
#include <gtest/gtest.h>

#include <functional>

#include "model/machines.h"
#include "model/modelstore.h"
#include "model/nt_defaults.h"
#include "model/ntmodel.h"

namespace ntmodel {
namespace {

const char* const dataFolder = "C:\\ProgramData\\Almerit\\Velmora";
const char* const target = "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities";
const char* const keep = "C:\\Users\\alice\\keep";  // a second name in the user's profile

struct World {
  Volume v;
  Token system = localSystem();
  Token a = alice();
  Token b = bob();
  int holder = -1;
  World() {
    putStartingFolders(v);
    const ObjectId programData = *v.find("C:\\ProgramData");
    // Both folders as the guard makes them: by LocalSystem, with the protected list.
    Descriptor own = sddl(ntdefaults::serviceFolder);
    Descriptor almerit = childDescriptor(v.object(programData).sd, true, system, &own);
    v.put("C:\\ProgramData\\Almerit", Kind::folder, almerit);
    v.put(dataFolder, Kind::folder, childDescriptor(almerit, true, system, &own));
  }
  // The service's own file as an earlier pass left it.
  ObjectId ownFile(const char* bytes = "old") {
    return v.put(target, Kind::file, childDescriptor(v.object(*v.find(dataFolder)).sd, false, system), bytes);
  }
  // A reader of the data folder itself, listing it, that does not share writing.
  void holdFolder(const Token& who, uint32_t sharing) {
    OpenRequest r;
    r.access = right::readData | right::synchronize;
    r.share = sharing;
    r.directory = true;
    Opened o = v.open(who, dataFolder, r);
    ASSERT_EQ(o.status, Status::success);
    holder = o.handle;
  }
  void hold(const Token& who, uint32_t sharing) {
    OpenRequest r;
    r.access = right::readData | right::synchronize;
    r.share = sharing;
    Opened o = v.open(who, target, r);
    ASSERT_EQ(o.status, Status::success);
    holder = o.handle;
  }
};

struct Row {
  const char* name;
  std::function<void(World&)> setup;
  std::string error;                  // empty: stored
  std::optional<std::string> reader;  // what alice reads at the path afterwards
  std::function<void(World&)> check = nullptr;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class PlacementOverTheModel : public testing::TestWithParam<Row> {};

TEST_P(PlacementOverTheModel, AReaderAtThePathReadsTheServersBytesOrNothingForeign) {
  World w;
  GetParam().setup(w);
  {
    ModelPlacement placement(w.v, w.system, dataFolder, "allowedEntities");
    ASSERT_TRUE(placement.begin("new").ok());
    Error e = placement.commit();
    EXPECT_EQ(e.failed() ? e.message() : std::string(), GetParam().error);
  }
  if (w.holder >= 0) w.v.close(w.holder);
  EXPECT_EQ(w.v.readAt(w.a, target), GetParam().reader);
  if (GetParam().check) GetParam().check(w);
  // No temporary file is left behind.
  for (const auto& [name, id] : w.v.object(*w.v.find(dataFolder)).children) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

const std::string held = "open C:\\ProgramData\\Almerit\\Velmora\\allowedEntities: The process cannot access the file "
                         "because it is being used by another process.";

INSTANTIATE_TEST_SUITE_P(
    StartingStates, PlacementOverTheModel,
    testing::Values(
        Row{"NoFileYet", [](World&) {}, "", "new"},
        Row{"OwnFileIsReplaced",
            [](World& w) { w.ownFile(); }, "", "new",
            [](World& w) {
              const Object& now = w.v.object(*w.v.find(target));
              EXPECT_EQ(now.names.size(), 1u);
              EXPECT_EQ(now.sd.owner, sid::system);
            }},
        // A second name in the user's profile: the name at the path is replaced, the file
        // itself (which the user reads by the other name) is never written.
        Row{"HardLinkedFileKeepsItsOtherName",
            [](World& w) { w.v.putLink(w.ownFile(), keep); }, "", "new",
            [](World& w) { EXPECT_EQ(w.v.readAt(w.a, keep), "old"); }},
        Row{"UsersFileIsReplacedNotWritten",
            [](World& w) {
              w.v.put(target, Kind::file,
                      sddl(withUser("O:{user}D:P(A;;FA;;;{user})(A;;FR;;;BU)", sid::alice)), "alice's");
              w.v.putLink(*w.v.find(target), keep);
            },
            "", "new", [](World& w) { EXPECT_EQ(w.v.readAt(w.a, keep), "alice's"); }},
        // A reader that shares reading and writing: the rename cannot replace an open file,
        // so the content goes into the service's own file in place.
        Row{"OwnFileHeldSharingReadAndWrite",
            [](World& w) {
              w.ownFile();
              w.hold(w.b, share::read | share::write);
            },
            "", "new"},
        Row{"OwnFileHeldSharingEverything",
            [](World& w) {
              w.ownFile();
              w.hold(w.b, share::all);
            },
            "", "new"},
        // A holder that does not share writing keeps the old content; nothing else changes.
        Row{"OwnFileHeldSharingReadOnly",
            [](World& w) {
              w.ownFile();
              w.hold(w.b, share::read);
            },
            held, "old"},
        // Bob may not add files to the data folder, so his sharing 0 still shares reading
        // (MS-FSA 2.1.5.1.2.2): readers keep reading the old list.
        Row{"OwnFileHeldSharingNothing",
            [](World& w) {
              w.ownFile();
              w.hold(w.b, 0);
            },
            held, "old"},
        Row{"HardLinkedFileHeldIsLeftAlone",
            [](World& w) {
              w.v.putLink(w.ownFile(), keep);
              w.hold(w.b, share::read | share::write);
            },
            "open C:\\ProgramData\\Almerit\\Velmora\\allowedEntities: not the service's own file (it has 2 links) "
            "and held open by another program; left as it is",
            "old", [](World& w) { EXPECT_EQ(w.v.readAt(w.a, keep), "old"); }},
        // A link at the name to an administrator's file, held open (the link itself) so that
        // the replacement cannot happen: the link is never followed, the file behind never written.
        Row{"LinkToAnAdministratorsFileHeld",
            [](World& w) {
              w.v.put("C:\\Windows", Kind::folder,
                      sddl("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
              w.v.put("C:\\Windows\\notes.ini", Kind::file, sddl("O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"), "admin's");
              w.v.put(target, Kind::symlink, childDescriptor(w.v.object(*w.v.find(dataFolder)).sd, false, w.system), "",
                      "C:\\Windows\\notes.ini");
              OpenRequest r;
              r.access = right::readData;
              r.share = share::read | share::write;
              r.openReparsePoint = true;
              Opened o = w.v.open(w.b, target, r);
              ASSERT_EQ(o.status, Status::success);
              w.holder = o.handle;
            },
            "open C:\\ProgramData\\Almerit\\Velmora\\allowedEntities: not the service's own file (it is a link) "
            "and held open by another program; left as it is",
            std::nullopt,
            [](World& w) { EXPECT_EQ(w.v.object(*w.v.find("C:\\Windows\\notes.ini")).data, "admin's"); }},
        // The rename into the data folder opens the folder for adding a file ("Set File
        // Information Processing"), which a lister that shares no writing refuses (MS-FSA
        // 2.1.5.1.2.2): the own file is written in place instead.
        Row{"DataFolderListedWithoutWriteSharing",
            [](World& w) {
              w.ownFile();
              w.holdFolder(w.b, share::read);
            },
            "", "new"},
        // With no file there yet nothing can be written in place: the pass stores nothing
        // until the lister lets go.
        Row{"DataFolderListedWithoutWriteSharingAndNoFileYet",
            [](World& w) { w.holdFolder(w.b, share::read | share::del); },
            "open C:\\ProgramData\\Almerit\\Velmora\\allowedEntities: The system cannot find the file specified.",
            std::nullopt},
        // A read-only hard-linked file: its name is removed ignoring the attribute, which the
        // other name keeps.
        Row{"ReadOnlyHardLinkedFile",
            [](World& w) {
              ObjectId id = w.ownFile();
              w.v.object(id).attributes = attribute::readOnly;
              w.v.putLink(id, keep);
            },
            "", "new",
            [](World& w) {
              EXPECT_EQ(w.v.readAt(w.a, keep), "old");
              EXPECT_EQ(w.v.object(*w.v.find(keep)).attributes, attribute::readOnly);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlacementOverTheModel, TakesTheStepsTheLoopChoseForAHeldFile) {
  World w;
  w.ownFile();
  w.hold(w.b, share::read | share::write);
  ModelPlacement placement(w.v, w.system, dataFolder, "allowedEntities");
  ASSERT_TRUE(placement.begin("new").ok());
  ASSERT_TRUE(placement.commit().ok());
  const std::vector<std::string> expected = {"flush", "judge", "replace", "pause", "replace", "pause", "replace",
                                             "pause", "replace", "open for writing", "write"};
  EXPECT_EQ(placement.steps, expected);
}

}  // namespace
}  // namespace ntmodel
