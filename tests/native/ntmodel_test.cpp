// The NT model against documented behaviour: each row names the Microsoft page (or the
// protocol document's section) that says what it checks. A row that fails means the model and the
// page disagree: mend the model, never the row, unless the page was misread.
#include "model/ntmodel.h"

#include <gtest/gtest.h>

#include "datafolder/folderguard.h"
#include "model/nt_defaults.h"

namespace ntmodel {
namespace {

const std::string aliceSid(sid::alice);
const std::string bobSid(sid::bob);

std::string withAlice(std::string_view text) { return withUser(text, sid::alice); }

TEST(NtModelSddl, FixturesParseAndRoundTrip) {
  for (const char* text : {ntdefaults::root, ntdefaults::programData, ntdefaults::programFilesX86,
                           ntdefaults::windowsTemp, ntdefaults::serviceFolder}) {
    auto d = parseSddl(text);
    ASSERT_TRUE(d) << text;
    EXPECT_TRUE(d->daclProtected) << text;
    EXPECT_EQ(parseSddl(toSddl(*d)), d) << text;
  }
  Descriptor profile = sddl(withAlice(ntdefaults::userProfile));
  EXPECT_EQ(profile.owner, aliceSid);
  EXPECT_EQ(profile.dacl.back().sid, aliceSid);
  // "ACE Strings": WD is WRITE_DAC among rights and Everyone among SIDs; LC is 0x4.
  Descriptor d = sddl("D:(A;;WDLC;;;WD)");
  EXPECT_EQ(d.dacl[0].mask, right::writeDac | right::appendData);
  EXPECT_EQ(d.dacl[0].sid, sid::everyone);
  EXPECT_FALSE(parseSddl("D:(X;;FA;;;SY)"));
  EXPECT_FALSE(parseSddl("D:(A;;FA;;;NOBODY)"));
  EXPECT_FALSE(parseSddl("D:(A;;FA;;;SY"));
  // "SDGXGWGR" on C:\ is Modify once mapped: FILE_GENERIC_READ | WRITE | EXECUTE | DELETE.
  EXPECT_EQ(mapGeneric(sddl("D:(A;;SDGXGWGR;;;AU)").dacl[0].mask), 0x1301bfu);
}

struct CheckRow {
  const char* what;
  const char* page;
  std::string sddl;
  Token token;
  uint32_t desired;
  bool granted;
};

TEST(NtModelAccessCheck, FollowsTheDocumentedAlgorithm) {
  Token withTakeOwnership = localSystem();
  withTakeOwnership.enabled.insert(std::string(privilege::takeOwnership));
  const CheckRow rows[] = {
      {"an explicit deny before the allow denies", "Order of ACEs in a DACL",
       "D:(D;;FA;;;" + aliceSid + ")(A;;FA;;;BU)", alice(), right::readData, false},
      {"the same list allows another member of the group", "Order of ACEs in a DACL",
       "D:(D;;FA;;;" + aliceSid + ")(A;;FA;;;BU)", bob(), right::readData, true},
      {"a right allowed before a deny stays allowed (non-canonical order)", "MS-DTYP 2.5.3.2",
       "D:(A;;0x1;;;BU)(D;;0x1;;;" + aliceSid + ")", alice(), right::readData, true},
      {"a deny of other rights denies nothing asked", "MS-DTYP 2.5.3.2",
       "D:(D;;0x2;;;" + aliceSid + ")(A;;FA;;;BU)", alice(), right::readData, true},
      {"a deny of one asked right denies the request", "MS-DTYP 2.5.3.2",
       "D:(D;;0x2;;;" + aliceSid + ")(A;;FA;;;BU)", alice(), right::readData | right::writeData, false},
      {"rights no entry grants are denied", "MS-DTYP 2.5.3.2", "D:(A;;0x1;;;BU)", alice(), right::writeData, false},
      {"an empty DACL leaves the owner READ_CONTROL", "MS-DTYP 2.5.3.2", "O:" + aliceSid + "D:", alice(),
       right::readControl, true},
      {"an empty DACL leaves the owner WRITE_DAC", "MS-DTYP 2.5.3.2", "O:" + aliceSid + "D:", alice(),
       right::writeDac, true},
      {"an empty DACL gives the owner nothing else", "MS-DTYP 2.5.3.2", "O:" + aliceSid + "D:", alice(),
       right::readData, false},
      {"an empty DACL gives others nothing", "MS-DTYP 2.5.3.2", "O:" + aliceSid + "D:", bob(), right::readControl,
       false},
      {"an OWNER RIGHTS entry takes the owner's WRITE_DAC", "Well-known SIDs (OWNER RIGHTS)",
       "O:" + aliceSid + "D:(A;;0x1200a9;;;OW)", alice(), right::writeDac, false},
      {"and gives the owner its own rights", "Well-known SIDs (OWNER RIGHTS)",
       "O:" + aliceSid + "D:(A;;0x1200a9;;;OW)", alice(), right::readControl | right::readData, true},
      {"an OWNER RIGHTS entry gives others nothing", "Well-known SIDs (OWNER RIGHTS)",
       "O:" + aliceSid + "D:(A;;FA;;;OW)", bob(), right::readData, false},
      {"a NULL DACL grants everyone everything", "MS-DTYP 2.5.3.2", "O:SYD:NO_ACCESS_CONTROL", bob(),
       right::genericAll, true},
      {"GENERIC_READ in an entry grants FILE_GENERIC_READ", "File Security and Access Rights", "D:(A;;GR;;;BU)",
       alice(), right::fileGenericRead, true},
      {"GENERIC_READ grants no writing", "File Security and Access Rights", "D:(A;;GR;;;BU)", alice(),
       right::writeData, false},
      {"a generic request is mapped first", "File Security and Access Rights", "D:(A;;0x120089;;;BU)", alice(),
       right::genericRead, true},
      {"an inherit-only entry does not apply to the object", "ACE Inheritance Rules", "D:(A;OICIIO;FA;;;BU)",
       alice(), right::readData, false},
      {"the filtered administrator's Administrators is for deny only", "How User Account Control works",
       "D:(A;;FA;;;BA)", administrator(), right::readData, false},
      {"the elevated administrator has it", "How User Account Control works", "D:(A;;FA;;;BA)",
       elevatedAdministrator(), right::readData, true},
      {"a deny-only group still matches deny entries", "MS-DTYP 2.5.3.2", "D:(D;;FA;;;BA)(A;;FA;;;WD)",
       administrator(), right::readData, false},
      {"LocalSystem's token holds Administrators", "LocalSystem Account", "D:(A;;FA;;;BA)", localSystem(),
       right::fileAllAccess, true},
      {"LocalSystem's take-ownership privilege is disabled", "LocalSystem Account",
       "O:" + aliceSid + "D:(A;;FA;;;" + aliceSid + ")", localSystem(), right::writeOwner, false},
      {"enabled, it grants WRITE_OWNER whatever the DACL", "MS-DTYP 2.5.3.2",
       "O:" + aliceSid + "D:(A;;FA;;;" + aliceSid + ")", withTakeOwnership, right::writeOwner, true},
      {"ProgramData lets Users add files to it", "(fixture) + MS-DTYP 2.5.3.2", ntdefaults::programData, alice(),
       right::writeData | right::appendData | right::writeAttributes, true},
      {"ProgramData does not let Users delete its entries", "(fixture) + MS-DTYP 2.5.3.2", ntdefaults::programData,
       alice(), right::deleteChild, false},
      {"ProgramData does not let Users delete or re-list it", "(fixture) + MS-DTYP 2.5.3.2",
       ntdefaults::programData, alice(), right::del | right::writeDac, false},
  };
  for (const CheckRow& row : rows) {
    EXPECT_EQ(accessCheck(sddl(row.sddl), row.token, row.desired), row.granted) << row.what << " [" << row.page << "]";
  }
}

struct InheritRow {
  const char* what;
  const char* parent;
  bool container;
  Token creator;
  std::string expected;  // the child's DACL
};

// "ACE Inheritance Rules", "Order of ACEs in a DACL", "DACLs for Newly Created Objects".
TEST(NtModelInheritance, ChildrenOfTheDefaultsInheritAsDocumented) {
  const std::string ba(sid::administrators), sy(sid::system);
  const InheritRow rows[] = {
      {"ProgramData, folder by an administrator", ntdefaults::programData, true, elevatedAdministrator(),
       withUser(ntdefaults::programDataChild, "", ba)},
      {"ProgramData, folder by an installer (LocalSystem)", ntdefaults::programData, true, localSystem(),
       withUser(ntdefaults::programDataChild, "", sy)},
      {"ProgramData, folder by a user", ntdefaults::programData, true, alice(),
       withUser(ntdefaults::programDataChild, "", aliceSid)},
      {"ProgramData, file by a user: object-inherit entries only", ntdefaults::programData, false, alice(),
       "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + aliceSid + ")(A;ID;0x1200a9;;;BU)"},
      {"C:\\, folder by a user", ntdefaults::root, true, alice(), ntdefaults::rootChild},
      {"C:\\Windows\\Temp, folder by a user", ntdefaults::windowsTemp, true, alice(),
       withUser(ntdefaults::windowsTempChild, "", aliceSid)},
      {"Program Files (x86), folder by an installer", ntdefaults::programFilesX86, true, localSystem(),
       withUser(ntdefaults::programFilesX86Child, "", sy)},
      {"a profile, folder by its user", nullptr, true, alice(), withAlice(ntdefaults::userProfileChild)},
      {"no-propagate: effective on the child, inherited no further", "D:(A;OICINP;FA;;;BU)", true, alice(),
       "D:AI(A;ID;FA;;;BU)"},
      {"object-inherit only: a folder keeps it for its files", "D:(A;OI;FA;;;BU)", true, alice(),
       "D:AI(A;OIIOID;FA;;;BU)"},
      {"object-inherit and no-propagate: nothing for a folder", "D:(A;OINP;FA;;;BU)", true, alice(), "D:"},
      {"container-inherit only: nothing for a file", "D:(A;CI;FA;;;BU)", false, alice(), "D:"},
      {"a non-inheritable entry is not inherited", "D:(A;;FA;;;BU)", true, alice(), "D:"},
  };
  for (const InheritRow& row : rows) {
    const std::string parent = row.parent ? std::string(row.parent) : withAlice(ntdefaults::userProfile);
    Descriptor child = childDescriptor(sddl(parent), row.container, row.creator);
    Descriptor expected = sddl(row.expected);
    EXPECT_EQ(child.dacl, expected.dacl) << row.what << "\n  got      " << toSddl(child) << "\n  expected "
                                         << toSddl(expected);
    EXPECT_EQ(child.owner, row.creator.defaultOwner) << row.what;  // "Owner of a New Object"
    EXPECT_FALSE(child.daclProtected) << row.what;
  }
}

TEST(NtModelInheritance, AGivenListMergesUnlessProtected) {
  const Descriptor parent = sddl(ntdefaults::programData);
  // "DACLs for Newly Created Objects": the given DACL, then the inheritable entries.
  Descriptor given = sddl("D:(A;;FA;;;SY)");
  Descriptor merged = childDescriptor(parent, true, localSystem(), &given);
  ASSERT_GT(merged.dacl.size(), 1u);
  EXPECT_EQ(merged.dacl.front(), given.dacl.front());
  EXPECT_TRUE(merged.dacl.back().flags & aceflag::inherited);
  // Protected: nothing inherited, the list as given.
  Descriptor protectedList = sddl(ntdefaults::serviceFolder);
  Descriptor made = childDescriptor(parent, true, localSystem(), &protectedList);
  EXPECT_EQ(made.dacl, protectedList.dacl);
  EXPECT_TRUE(made.daclProtected);
  EXPECT_EQ(made.owner, sid::system);
  // A given owner wins over the token's default.
  Descriptor owned = sddl("O:BAD:P(A;;FA;;;SY)");
  EXPECT_EQ(childDescriptor(parent, true, localSystem(), &owned).owner, sid::administrators);
}

// The guard's own rule of who may change a folder, over the inherited defaults: why the vendor
// folder another product made is sound by the path rule and not by the contents rule.
TEST(NtModelInheritance, TheGuardsRuleOverTheInheritedDefaults) {
  const std::string self(sid::system);
  auto facts = [](const Descriptor& d) {
    Object o;
    o.kind = Kind::folder;
    o.sd = d;
    return factsOf(o);
  };
  const Descriptor programData = sddl(ntdefaults::programData);
  const auto byAdmin = facts(childDescriptor(programData, true, elevatedAdministrator()));
  EXPECT_FALSE(trust::otherChanger(byAdmin, self, trust::ChangeScope::path));
  EXPECT_EQ(trust::otherChanger(byAdmin, self, trust::ChangeScope::contents).sid, sid::users);
  const auto byUser = facts(childDescriptor(programData, true, alice()));
  EXPECT_EQ(trust::otherChanger(byUser, self, trust::ChangeScope::path).sid, aliceSid);  // its owner
  const auto belowRoot = facts(childDescriptor(sddl(ntdefaults::root), true, elevatedAdministrator()));
  EXPECT_EQ(trust::otherChanger(belowRoot, self, trust::ChangeScope::path).sid, sid::authenticatedUsers);
  const auto belowProgramFiles = facts(childDescriptor(sddl(ntdefaults::programFilesX86), true, localSystem()));
  EXPECT_FALSE(trust::otherChanger(belowProgramFiles, self, trust::ChangeScope::contents));
  const auto serviceMade = facts(sddl(withUser("O:SY", "") + ntdefaults::serviceFolder));
  EXPECT_FALSE(trust::otherChanger(serviceMade, self, trust::ChangeScope::contents));
}

// A small machine: C:\ProgramData with its default list, and below it Almerit as another
// product's installer made it (inherited list) and the service's own Velmora (protected list).
struct Machine {
  Volume v;
  Token system = localSystem();
  Token a = alice();
  Token b = bob();
  ObjectId programData, almerit, velmora, profile;
  Machine() {
    programData = v.put("C:\\ProgramData", Kind::folder, sddl(ntdefaults::programData));
    almerit = v.put("C:\\ProgramData\\Almerit", Kind::folder,
                    childDescriptor(v.object(programData).sd, true, localSystem()));
    Descriptor own = sddl(ntdefaults::serviceFolder);
    velmora = v.put("C:\\ProgramData\\Almerit\\Velmora", Kind::folder,
                    childDescriptor(v.object(almerit).sd, true, localSystem(), &own));
    v.put("C:\\Users", Kind::folder, sddl("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)"));
    profile = v.put("C:\\Users\\alice", Kind::folder, sddl(withAlice(ntdefaults::userProfile)));
  }
  Opened open(const Token& who, std::string_view path, uint32_t access, uint32_t sharing,
              Disposition d = Disposition::open, bool directory = false) {
    OpenRequest r;
    r.access = access;
    r.share = sharing;
    r.disposition = d;
    r.directory = directory;
    return v.open(who, path, r);
  }
  int made(const Token& who, std::string_view path, bool directory = false) {
    Opened o = open(who, path, right::genericAll, share::all, Disposition::create, directory);
    EXPECT_EQ(o.status, Status::success) << path;
    return o.handle;
  }
};

struct SharingRow {
  const char* what;
  uint32_t heldAccess, heldShare;
  uint32_t access, sharing;
  Status expected;
};

// MS-FSA 2.1.5.1.2.2 "Algorithm to Check Sharing Access to an Existing Stream or Directory".
TEST(NtModelSharing, BlocksOnlyTheAccessesItGoverns) {
  const uint32_t rd = right::readData, wr = right::writeData, del = right::del;
  const SharingRow rows[] = {
      {"attributes, security and synchronize pass a holder that shares nothing", rd | wr, 0,
       right::readAttributes | right::readControl | right::synchronize, 0, Status::success},
      {"so do WRITE_DAC and WRITE_OWNER", rd | wr, 0, right::writeDac | right::writeOwner, 0, Status::success},
      {"and the extended attributes and writing attributes", rd | wr, 0,
       right::readEa | right::writeEa | right::writeAttributes, 0, Status::success},
      {"reading is blocked by a holder that does not share reading", rd, 0, rd, share::all,
       Status::sharingViolation},
      {"executing counts as reading", rd, 0, right::execute, share::all, Status::sharingViolation},
      {"reading passes a holder that shares reading", rd, share::read, rd, share::all, Status::success},
      {"writing is blocked by a holder that shares reading only", rd, share::read, wr, share::all,
       Status::sharingViolation},
      {"appending counts as writing", rd, share::read, right::appendData, share::all, Status::sharingViolation},
      {"DELETE is blocked by a holder that does not share deleting", rd, share::read | share::write, del,
       share::all, Status::sharingViolation},
      {"DELETE passes a holder that shares deleting", rd, share::all, del, share::all, Status::success},
      {"a holder with no data access blocks nobody, whatever its sharing", right::readAttributes | right::readControl,
       0, rd | wr | del, share::all, Status::success},
      {"the new open's own sharing counts against the holder's access", rd, share::all, rd, share::write,
       Status::sharingViolation},
      {"an open with DELETE not shared blocks by its sharing only if the holder deletes", rd, share::all,
       right::readAttributes | rd, share::read | share::write, Status::success},
  };
  for (const SharingRow& row : rows) {
    Machine m;
    // Alice's own file in ProgramData\Almerit, where she may add files: her sharing is hers.
    int made = m.made(m.a, "C:\\ProgramData\\Almerit\\a.txt");
    m.v.close(made);
    Opened held = m.open(m.a, "C:\\ProgramData\\Almerit\\a.txt", row.heldAccess, row.heldShare);
    ASSERT_EQ(held.status, Status::success) << row.what;
    Opened second = m.open(m.system, "C:\\ProgramData\\Almerit\\a.txt", row.access, row.sharing);
    EXPECT_EQ(second.status, row.expected) << row.what;
  }
}

TEST(NtModelSharing, WhoMayNotAddFilesToTheFolderCannotShutReadersOut) {
  Machine m;
  int made = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities");
  ASSERT_EQ(m.v.write(made, "list"), Status::success);
  m.v.close(made);
  // Bob may read the service's file but may not add files to Velmora: his reading is always
  // shared (MS-FSA 2.1.5.1.2.2, first rule); his refusal to share writing and deleting stands.
  Opened bobs = m.open(m.b, "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities", right::readData, 0);
  ASSERT_EQ(bobs.status, Status::success);
  EXPECT_EQ(m.v.readAt(m.a, "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities"), "list");
  EXPECT_EQ(m.open(m.system, "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities", right::writeData, share::all).status,
            Status::sharingViolation);
  // In Almerit, where users may add files, a user's sharing 0 shuts everyone out.
  int hers = m.made(m.a, "C:\\ProgramData\\Almerit\\mine");
  m.v.close(hers);
  ASSERT_EQ(m.open(m.a, "C:\\ProgramData\\Almerit\\mine", right::readData, 0).status, Status::success);
  EXPECT_EQ(m.v.readAt(m.b, "C:\\ProgramData\\Almerit\\mine"), std::nullopt);
}

// What a user's handle does to the guard's opens of the service's own folders (the hold asks for
// listing, which sharing governs; judging with attributes, security and synchronize only is
// never blocked). Users may add files to ProgramData, so a user's sharing 0 on the vendor folder
// stands; they may not add files to the vendor folder, so on the data folder their sharing
// always includes reading (MS-FSA 2.1.5.1.2.2).
TEST(NtModelSharing, AUsersHandleOnTheServicesFolders) {
  Machine m;
  Descriptor own = sddl(ntdefaults::serviceFolder);
  m.v.put("C:\\ProgramData\\Own", Kind::folder, childDescriptor(m.v.object(m.programData).sd, true, m.system, &own));
  m.v.put("C:\\ProgramData\\Own\\Velmora", Kind::folder,
          childDescriptor(m.v.object(*m.v.find("C:\\ProgramData\\Own")).sd, true, m.system, &own));
  const uint32_t hold =
      right::readData | right::execute | right::readControl | right::readAttributes | right::synchronize;
  const uint32_t judge = right::readAttributes | right::readControl | right::synchronize;
  for (const char* folder : {"C:\\ProgramData\\Own", "C:\\ProgramData\\Own\\Velmora"}) {
    Opened users = m.open(m.b, folder, right::readData, 0, Disposition::open, true);
    ASSERT_EQ(users.status, Status::success) << folder;
    const bool vendor = std::string_view(folder).ends_with("Own");
    EXPECT_EQ(m.open(m.system, folder, hold, share::read | share::write, Disposition::open, true).status,
              vendor ? Status::sharingViolation : Status::success)
        << folder;
    EXPECT_EQ(m.open(m.system, folder, judge, share::all, Disposition::open, true).status, Status::success) << folder;
    EXPECT_EQ(m.open(m.system, folder, right::del | judge, share::all, Disposition::open, true).status,
              Status::sharingViolation)
        << folder;
    m.v.close(users.handle);
  }
}

TEST(NtModelRename, RefusalsAsDocumented) {
  Machine m;
  // A folder an administrator made in ProgramData: users may add to it, never delete or rename
  // it (no DELETE for them, no FILE_DELETE_CHILD on ProgramData): "DeleteFile", MS-FSA 2.1.5.15.11.
  const char* vendor = "C:\\ProgramData\\Almerit";
  EXPECT_EQ(m.open(m.a, vendor, right::del, share::all).status, Status::accessDenied);
  int sub = m.made(m.a, "C:\\ProgramData\\Almerit\\hers", true);
  m.v.close(sub);
  EXPECT_EQ(m.open(m.b, "C:\\ProgramData\\Almerit\\hers", right::del, share::all).status, Status::accessDenied);
  // Below C:\ Authenticated Users have Modify of every new folder: DELETE on it.
  int x = m.made(m.system, "C:\\x", true);
  m.v.close(x);
  Opened del = m.open(m.a, "C:\\x", right::del, share::all);
  EXPECT_EQ(del.status, Status::success);
  m.v.close(del.handle);
  // FILE_DELETE_CHILD on the folder gives DELETE on what is in it, whatever its own list says.
  m.v.put("C:\\shared", Kind::folder, sddl("O:SYD:P(A;OICI;FA;;;SY)(A;;0x1200e9;;;BU)"));
  m.v.put("C:\\shared\\locked", Kind::file, sddl("O:SYD:P(A;;FA;;;SY)"), "x");
  Opened child = m.open(m.a, "C:\\shared\\locked", right::del, share::all);
  EXPECT_EQ(child.status, Status::success);
  m.v.close(child.handle);

  // No replacing unless asked (FILE_RENAME_INFO's ReplaceIfExists).
  int one = m.made(m.a, "C:\\Users\\alice\\one");
  int two = m.made(m.a, "C:\\Users\\alice\\two");
  m.v.close(two);
  EXPECT_EQ(m.v.rename(one, "C:\\Users\\alice\\two", false), Status::nameCollision);
  EXPECT_EQ(m.v.rename(one, "C:\\Users\\alice\\two", true), Status::success);
  // Adding to the target folder: FILE_ADD_FILE there ("Set File Information Processing").
  EXPECT_EQ(m.v.rename(one, "C:\\ProgramData\\Almerit\\Velmora\\planted", false), Status::accessDenied);
  EXPECT_EQ(m.v.rename(one, "C:\\ProgramData\\Almerit\\planted", false), Status::success);
  EXPECT_EQ(m.v.find("C:\\ProgramData\\Almerit\\planted"), m.v.handle(one).object);
  EXPECT_FALSE(m.v.find("C:\\Users\\alice\\two"));
  m.v.close(one);
  // A handle without DELETE cannot rename (MS-FSA 2.1.5.15.11).
  Opened reader = m.open(m.a, "C:\\ProgramData\\Almerit\\planted", right::readData, share::all);
  EXPECT_EQ(m.v.rename(reader.handle, "C:\\ProgramData\\Almerit\\p2", false), Status::accessDenied);
  m.v.close(reader.handle);
}

TEST(NtModelRename, HeldObjectsAndFolders) {
  Machine m;
  int folder = m.made(m.a, "C:\\Users\\alice\\box", true);
  m.v.close(folder);
  // A holder that does not share deleting: no DELETE handle can be had, so no rename (MS-FSA
  // 2.1.5.1.2.2 at open, 2.1.5.15.11 for the rename).
  Opened held =
      m.open(m.a, "C:\\Users\\alice\\box", right::readData, share::read | share::write, Disposition::open, true);
  ASSERT_EQ(held.status, Status::success);
  EXPECT_EQ(m.open(m.system, "C:\\Users\\alice\\box", right::del, share::all).status, Status::sharingViolation);
  m.v.close(held.handle);
  // Once DELETE is held, a new holder must share deleting.
  Opened mover = m.open(m.system, "C:\\Users\\alice\\box", right::del | right::readAttributes, share::all);
  ASSERT_EQ(mover.status, Status::success);
  EXPECT_EQ(m.open(m.a, "C:\\Users\\alice\\box", right::readData, share::read | share::write).status,
            Status::sharingViolation);
  // A folder cannot move below itself.
  EXPECT_EQ(m.v.rename(mover.handle, "C:\\Users\\alice\\box\\inner", false), Status::invalidParameter);

  // The target folder is opened for adding a child: a holder of it with data access that does
  // not share writing refuses the rename into it; one that shares writing, or holds no data
  // access, does not.
  int target = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\dest", true);
  m.v.close(target);
  struct Row {
    uint32_t access, sharing;
    Status expected;
  } rows[] = {
      {right::readData, share::read | share::del, Status::sharingViolation},
      {right::readData, share::read | share::write, Status::success},
      {right::readAttributes | right::readControl | right::synchronize, 0, Status::success},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string name = "C:\\ProgramData\\Almerit\\Velmora\\f" + std::to_string(n++);
    int file = m.made(m.system, name);
    Opened holder = m.open(m.system, "C:\\ProgramData\\Almerit\\Velmora\\dest", row.access, row.sharing,
                           Disposition::open, true);
    ASSERT_EQ(holder.status, Status::success);
    EXPECT_EQ(m.v.rename(file, "C:\\ProgramData\\Almerit\\Velmora\\dest\\moved" + std::to_string(n), false),
              row.expected)
        << n;
    m.v.close(holder.handle);
    m.v.close(file);
  }
  // Replacing a name that another handle holds open, whatever its sharing, is refused
  // (MS-FSCC 2.4.42: "the target file was open and ReplaceIfExists is nonzero").
  int old = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\t");
  m.v.close(old);
  Opened reader = m.open(m.b, "C:\\ProgramData\\Almerit\\Velmora\\t", right::readData, share::all);
  int fresh = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\t.new");
  EXPECT_EQ(m.v.rename(fresh, "C:\\ProgramData\\Almerit\\Velmora\\t", true), Status::accessDenied);
  m.v.close(reader.handle);
  EXPECT_EQ(m.v.rename(fresh, "C:\\ProgramData\\Almerit\\Velmora\\t", true), Status::success);
}

TEST(NtModelDelete, DispositionRules) {
  Machine m;
  int f = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\ro");
  ASSERT_EQ(m.v.setAttributes(f, attribute::readOnly), Status::success);
  // MS-FSA 2.1.5.15.3: read-only cannot be deleted; FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE can.
  EXPECT_EQ(m.v.setDelete(f), Status::cannotDelete);
  EXPECT_EQ(m.v.setDelete(f, true), Status::success);
  // The name stays while another handle is open, and goes with the last one ("DeleteFile").
  Opened other = m.open(m.system, "C:\\ProgramData\\Almerit\\Velmora", right::readAttributes, share::all);
  ASSERT_EQ(other.status, Status::success);
  m.v.close(f);
  EXPECT_FALSE(m.v.find("C:\\ProgramData\\Almerit\\Velmora\\ro"));
  // A folder that is not empty is not deleted.
  Opened velmora = m.open(m.system, "C:\\ProgramData\\Almerit", right::del, share::all);
  EXPECT_EQ(m.v.setDelete(velmora.handle), Status::directoryNotEmpty);
  // Without DELETE on the handle: refused.
  EXPECT_EQ(m.v.setDelete(other.handle), Status::accessDenied);
  // Deleted at the last close, not before.
  int g = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\g");
  m.v.close(g);
  Opened reader = m.open(m.b, "C:\\ProgramData\\Almerit\\Velmora\\g", right::readData, share::all);
  Opened deleter = m.open(m.system, "C:\\ProgramData\\Almerit\\Velmora\\g", right::del, share::all);
  ASSERT_EQ(m.v.setDelete(deleter.handle), Status::success);
  m.v.close(deleter.handle);
  EXPECT_TRUE(m.v.find("C:\\ProgramData\\Almerit\\Velmora\\g"));
  m.v.close(reader.handle);
  EXPECT_FALSE(m.v.find("C:\\ProgramData\\Almerit\\Velmora\\g"));
}

TEST(NtModelReparse, JunctionsAndSymbolicLinks) {
  Machine m;
  // MS-FSA 2.1.5.10.37: an empty folder, and write-data or write-attributes access.
  int box = m.made(m.a, "C:\\ProgramData\\Almerit\\Velmora2", true);
  m.v.close(box);
  Opened readOnly = m.open(m.a, "C:\\ProgramData\\Almerit\\Velmora2", right::readAttributes, share::all);
  EXPECT_EQ(m.v.setReparse(readOnly.handle, Kind::junction, "C:\\Users\\alice"), Status::accessDenied);
  Opened attrs = m.open(m.a, "C:\\ProgramData\\Almerit\\Velmora2", right::writeAttributes, share::all);
  EXPECT_EQ(m.v.setReparse(attrs.handle, Kind::junction, "C:\\Users\\alice"), Status::success);
  m.v.close(attrs.handle);
  m.v.close(readOnly.handle);
  // Followed on the way, unless the link itself is opened (FILE_OPEN_REPARSE_POINT).
  int inProfile = m.made(m.a, "C:\\Users\\alice\\allowedEntities");
  ASSERT_EQ(m.v.write(inProfile, "alice's"), Status::success);
  m.v.close(inProfile);
  EXPECT_EQ(m.v.readAt(m.b, "C:\\ProgramData\\Almerit\\Velmora2\\allowedEntities"), std::nullopt);  // her profile
  EXPECT_EQ(m.v.readAt(m.a, "C:\\ProgramData\\Almerit\\Velmora2\\allowedEntities"), "alice's");
  OpenRequest itself;
  itself.access = right::readAttributes | right::readControl;
  itself.share = share::all;
  itself.openReparsePoint = true;
  Opened link = m.v.open(m.system, "C:\\ProgramData\\Almerit\\Velmora2", itself);
  ASSERT_EQ(link.status, Status::success);
  trust::ObjectFacts facts;
  ASSERT_EQ(m.v.facts(link.handle, facts), Status::success);
  EXPECT_EQ(facts.attributes, attribute::directory | attribute::reparsePoint);
  EXPECT_EQ(facts.owner, aliceSid);
  // Not on a folder with entries, not a junction on a file.
  int full = m.made(m.a, "C:\\ProgramData\\Almerit\\full", true);
  m.v.close(m.made(m.a, "C:\\ProgramData\\Almerit\\full\\x"));
  EXPECT_EQ(m.v.setReparse(full, Kind::junction, "C:\\Users"), Status::directoryNotEmpty);
  int file = m.made(m.a, "C:\\ProgramData\\Almerit\\file");
  EXPECT_EQ(m.v.setReparse(file, Kind::junction, "C:\\Users"), Status::notADirectory);
  // A symbolic link needs SeCreateSymbolicLinkPrivilege ("CreateSymbolicLinkW").
  EXPECT_EQ(m.v.setReparse(file, Kind::symlink, "C:\\Users"), Status::privilegeNotHeld);
}

// "Creating Symbolic Links": a relative link is replaced by its target where it lies, each ".."
// taking away the part before it (more of them than parts is an error), "\\x" from the root.
TEST(NtModelReparse, ARelativeSymbolicLinkResolvesWhereItLies) {
  const struct {
    const char* target;
    const char* reached;  // from "C:\\a\\b\\link", also through the junction "C:\\j" to "C:\\a\\b"
  } rows[] = {
      {"..\\c", "C:\\a\\c"}, {"..\\..\\c", "C:\\c"}, {".\\..\\.\\b", "C:\\a\\b"}, {"\\c", "C:\\c"},
      {"..", "C:\\a"},        {"C:\\c", "C:\\c"},    {"..\\..\\..\\c", nullptr},
  };
  const Descriptor sd = sddl(ntdefaults::serviceFolder);
  for (const auto& row : rows) {
    Machine m;
    for (const char* path : {"C:\\a", "C:\\a\\b", "C:\\a\\c", "C:\\c"}) m.v.put(path, Kind::folder, sd);
    m.v.put("C:\\j", Kind::junction, sd, {}, "C:\\a\\b");
    m.v.put("C:\\a\\b\\link", Kind::symlink, sd, {}, row.target);
    const std::optional<ObjectId> reached = row.reached ? m.v.find(row.reached) : std::nullopt;
    EXPECT_EQ(m.v.find("C:\\a\\b\\link"), reached) << row.target;
    EXPECT_EQ(m.v.find("C:\\j\\link"), reached) << row.target << " through the junction";
  }
}

TEST(NtModelHardLink, LinksAnyFileItCanOpen) {
  Machine m;
  int own = m.made(m.system, "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities");
  m.v.close(own);
  // Alice can read the service's file and add files to Almerit: she may give it a second name
  // there (MS-FSA 2.1.5.15.6; the source handle's access is not given there, the model asks none).
  Opened readHandle =
      m.open(m.a, "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities", right::readAttributes, share::all);
  ASSERT_EQ(readHandle.status, Status::success);
  EXPECT_EQ(m.v.hardLink(readHandle.handle, "C:\\ProgramData\\Almerit\\second", false), Status::success);
  const ObjectId id = m.v.handle(readHandle.handle).object;
  EXPECT_EQ(m.v.object(id).names.size(), 2u);
  EXPECT_EQ(m.v.find("C:\\ProgramData\\Almerit\\second"), id);  // the same file id
  // Not into a folder she may not add to, not onto a name without replacing, not for a folder.
  EXPECT_EQ(m.v.hardLink(readHandle.handle, "C:\\ProgramData\\Almerit\\Velmora\\third", false), Status::accessDenied);
  EXPECT_EQ(m.v.hardLink(readHandle.handle, "C:\\ProgramData\\Almerit\\second", false), Status::nameCollision);
  Opened folder = m.open(m.a, "C:\\ProgramData\\Almerit", right::readAttributes, share::all);
  EXPECT_EQ(m.v.hardLink(folder.handle, "C:\\Users\\alice\\dir", false), Status::fileIsADirectory);
}

TEST(NtModelPrincipals, TraverseCheckingIsBypassedAsWindowsDoesByDefault) {
  Machine m;
  // A folder that grants Users nothing, with a file in it that Users may read.
  m.v.put("C:\\closed", Kind::folder, sddl("O:SYD:P(A;OICI;FA;;;SY)"));
  m.v.put("C:\\closed\\open", Kind::file, sddl("O:SYD:P(A;;FR;;;BU)"), "readable");
  // "Privilege Constants": SeChangeNotifyPrivilege skips all traversal checks, enabled for all users.
  EXPECT_EQ(m.v.readAt(m.a, "C:\\closed\\open"), "readable");
  Token strict = alice();
  strict.enabled.clear();
  EXPECT_EQ(m.v.readAt(strict, "C:\\closed\\open"), std::nullopt);
  // "LocalSystem Account": SYSTEM and Administrators in the token; backup and restore held but
  // disabled, so backup intent grants the service nothing.
  Token system = localSystem();
  EXPECT_TRUE(system.has(sid::administrators, false));
  EXPECT_TRUE(system.held.count(privilege::backup) && !system.enabledPrivilege(privilege::backup));
  EXPECT_TRUE(system.held.count(privilege::restore) && !system.enabledPrivilege(privilege::restore));
  m.v.put("C:\\Users\\alice\\private", Kind::file, sddl("O:" + aliceSid + "D:P(A;;FA;;;" + aliceSid + ")"), "x");
  OpenRequest backup;
  backup.access = right::readControl | right::readAttributes;
  backup.share = share::all;
  backup.backupIntent = true;
  EXPECT_EQ(m.v.open(system, "C:\\Users\\alice\\private", backup).status, Status::accessDenied);
  system.enabled.insert(std::string(privilege::backup));
  EXPECT_EQ(m.v.open(system, "C:\\Users\\alice\\private", backup).status, Status::success);
}

}  // namespace
}  // namespace ntmodel
