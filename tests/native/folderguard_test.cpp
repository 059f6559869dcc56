// The data-folder guard's decisions over owners, access entries and attributes.
#include "datafolder/folderguard.h"

#include <gtest/gtest.h>

#include <ostream>

namespace datafolder {
namespace {

constexpr uint32_t directory = 0x10, readOnly = 0x1, hidden = 0x2, reparse = 0x400;
constexpr uint8_t containerInherit = 0x2, objectInherit = 0x1, inheritOnly = 0x8, inherited = 0x10;
// File rights as they appear in access masks.
constexpr uint32_t fullControl = 0x1f01ff, readExecute = 0x1200a9, addFile = 0x2, addSubfolder = 0x4,
                   writeEa = 0x10, deleteChild = 0x40, writeAttributes = 0x100, deleteRight = 0x10000,
                   readControl = 0x20000, writeDac = 0x40000, writeOwner = 0x80000, synchronize = 0x100000,
                   genericAll = 0x10000000, genericExecute = 0x20000000, genericWrite = 0x40000000,
                   genericRead = 0x80000000u;

const std::string system = "S-1-5-18", admins = "S-1-5-32-544",
                  trustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                  users = "S-1-5-32-545", everyone = "S-1-1-0", creatorOwner = "S-1-3-0",
                  authenticated = "S-1-5-11", someone = "S-1-5-21-1-2-3-1001", wineUser = "S-1-5-21-0-0-0-1000";

trust::AccessEntry allow(std::string sid, uint32_t mask, uint8_t flags = containerInherit | objectInherit) {
  return {trust::AccessEntry::Kind::allow, std::move(sid), mask, flags};
}
trust::AccessEntry deny(std::string sid, uint32_t mask) { return {trust::AccessEntry::Kind::deny, std::move(sid), mask, 0}; }

// The access list the program gives its folders.
std::vector<trust::AccessEntry> protectedList() {
  return {allow(system, fullControl), allow(admins, fullControl), allow(users, readExecute)};
}

// C:\ProgramData's own list on Windows 10 and 11 (icacls: SYSTEM (OI)(CI)(F), Administrators
// (OI)(CI)(F), CREATOR OWNER (OI)(CI)(IO)(F), Users (OI)(CI)(RX), Users (CI)(WD,AD,WEA,WA)).
constexpr uint32_t usersMayAdd = addFile | addSubfolder | writeEa | writeAttributes;
std::vector<trust::AccessEntry> programDataList() {
  return {allow(system, fullControl), allow(admins, fullControl),
          allow(creatorOwner, genericAll, inheritOnly | containerInherit | objectInherit), allow(users, readExecute),
          allow(users, usersMayAdd, containerInherit)};
}
// What a folder (or, with `file`, a file) made below it inherits: the same entries marked
// inherited; a file gets only the object-inheritable ones, without inheritance flags.
std::vector<trust::AccessEntry> inheritedFromProgramData(bool file = false) {
  if (file) return {allow(system, fullControl, inherited), allow(admins, fullControl, inherited), allow(users, readExecute, inherited)};
  return {allow(system, fullControl, containerInherit | objectInherit | inherited),
          allow(admins, fullControl, containerInherit | objectInherit | inherited),
          allow(creatorOwner, genericAll, inheritOnly | containerInherit | objectInherit | inherited),
          allow(users, readExecute, containerInherit | objectInherit | inherited),
          allow(users, usersMayAdd, containerInherit | inherited)};
}
// The same made by a user: the creator-owner entry becomes the user's own full control.
std::vector<trust::AccessEntry> madeByAUserBelowProgramData(bool file = false) {
  std::vector<trust::AccessEntry> list = inheritedFromProgramData(file);
  list.push_back(allow(someone, fullControl, file ? inherited : uint8_t(containerInherit | objectInherit | inherited)));
  return list;
}

struct GuardCase {
  const char* name;
  trust::ObjectFacts facts;
  FolderVerdict verdict;
  std::string finding;
  // The vendor folder's verdict when it differs: others may add entries to it, nothing more.
  bool soundAsVendor = false;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class Judge : public testing::TestWithParam<GuardCase> {};

// The account the program runs as in these cases: an ordinary user's terminal run.
const std::string self = "S-1-5-21-7-7-7-1005";

TEST_P(Judge, DecidesWhatToDoWithTheDataFolder) {
  FolderJudgement judgement = judgeFolder(GetParam().facts, self, FolderRole::data);
  EXPECT_EQ(judgement.verdict, GetParam().verdict);
  EXPECT_EQ(judgement.finding, GetParam().finding);
  // The same facts about a file: foreign exactly when the folder would be moved aside.
  if (judgement.verdict == FolderVerdict::sound || (judgement.verdict == FolderVerdict::moveAside &&
                                                    !(GetParam().facts.attributes & reparse) && GetParam().facts.links == 1)) {
    EXPECT_EQ(trust::untrustedFinding(GetParam().facts, self), GetParam().finding);
  }
}

// The vendor folder by the path rule: the same verdicts, except that a folder others may only
// add entries to is sound.
TEST_P(Judge, JudgesTheVendorFolderByWhatCanReplaceItsEntries) {
  FolderJudgement judgement = judgeFolder(GetParam().facts, self, FolderRole::vendor);
  if (GetParam().soundAsVendor) {
    EXPECT_EQ(judgement.verdict, FolderVerdict::sound);
    EXPECT_EQ(judgement.finding, "");
  } else {
    EXPECT_EQ(judgement.verdict, GetParam().verdict);
    EXPECT_EQ(judgement.finding, GetParam().finding);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, Judge,
    testing::Values(
        // Sound: trusted owner, changing rights for trusted accounts only.
        GuardCase{"ProtectedFormOwnedByAdministrators", {directory, admins, true, protectedList()}, FolderVerdict::sound, ""},
        GuardCase{"OwnedBySystem", {directory, system, true, protectedList()}, FolderVerdict::sound, ""},
        GuardCase{"OwnedByTrustedInstaller", {directory | readOnly | hidden, trustedInstaller, true, protectedList()},
                  FolderVerdict::sound, ""},
        GuardCase{"OthersMayOnlyReadListAndReadPermissions",
                  {directory, admins, true,
                   {allow(users, readExecute), allow(everyone, genericRead | genericExecute, inheritOnly | objectInherit),
                    allow(authenticated, readControl | synchronize), allow(someone, 0)}},
                  FolderVerdict::sound, ""},
        GuardCase{"DenyEntriesAndOthersGrantNothing",
                  {directory, system, true,
                   {allow(admins, fullControl), deny(everyone, fullControl | genericAll),
                    {trust::AccessEntry::Kind::other, everyone, fullControl, 0}}},
                  FolderVerdict::sound, ""},
        GuardCase{"EmptyAccessListLetsNobodyIn", {directory, admins, true, {}}, FolderVerdict::sound, ""},

        // A link at either name may be anyone's (both names lie where users may add entries): the
        // link itself is moved aside, before anything else is looked at.
        GuardCase{"Junction", {directory | reparse, someone, true, {}}, FolderVerdict::moveAside, "is a link"},
        GuardCase{"LinkEvenWithSoundSecurity", {directory | reparse, admins, true, protectedList()},
                  FolderVerdict::moveAside, "is a link"},
        GuardCase{"LinkToAFile", {reparse, admins, true, protectedList()}, FolderVerdict::moveAside, "is a link"},
        // A file at the folder's name: an administrator's is left (the folder cannot be made);
        // one that others own or can change is moved aside like a folder.
        GuardCase{"FileInTheFoldersPlace", {0x20, admins, true, protectedList()}, FolderVerdict::notFolder, ""},
        GuardCase{"ReadOnlyFileOfTheRunningAccount",
                  {readOnly | hidden, self, true, {allow(system, fullControl), allow(self, fullControl)}},
                  FolderVerdict::notFolder, ""},
        GuardCase{"FileOwnedByAUser", {0x20, someone, true, protectedList()}, FolderVerdict::moveAside,
                  "is owned by S-1-5-21-1-2-3-1001"},
        GuardCase{"FileEveryoneMayChange",
                  {0x20, self, true, {allow(system, fullControl), allow(self, fullControl), allow(everyone, 0x1301ff, 0)}},
                  FolderVerdict::moveAside, "lets S-1-1-0 change it"},
        GuardCase{"FileThatLocksTheSystemOut", {0x20, "", true, {}, false}, FolderVerdict::moveAside,
                  "does not let the system read its owner and access list"},
        GuardCase{"LinkOwnedByAUser", {reparse, someone, true, {allow(everyone, fullControl)}}, FolderVerdict::moveAside,
                  "is a link"},
        // A file with another name elsewhere is not an administrator's, however sound its list:
        // its name is moved aside (the file and its other name stay as they are).
        GuardCase{"HardLinkedFileOfAnAdministrator", {0x20, admins, true, protectedList(), true, 2},
                  FolderVerdict::moveAside, "has 2 links"},
        GuardCase{"HardLinkedReadOnlyFileOfTheRunningAccount",
                  {readOnly, self, true, {allow(system, fullControl), allow(self, fullControl)}, true, 3},
                  FolderVerdict::moveAside, "has 3 links"},

        // Owners that are not trusted: what a user who made the folder first gets, and Wine's synthesized one.
        GuardCase{"OwnedByAUser", {directory, someone, true, protectedList()}, FolderVerdict::moveAside,
                  "is owned by S-1-5-21-1-2-3-1001"},
        GuardCase{"OwnedByUsersGroup", {directory, users, true, protectedList()}, FolderVerdict::moveAside,
                  "is owned by S-1-5-32-545"},
        GuardCase{"SynthesizedWineOwner",
                  {directory, wineUser, true, {allow(system, fullControl), allow(wineUser, fullControl), allow(everyone, readExecute)}},
                  FolderVerdict::moveAside, "is owned by S-1-5-21-0-0-0-1000"},
        GuardCase{"NoOwner", {directory, "", true, protectedList()}, FolderVerdict::moveAside, "has no owner"},
        GuardCase{"NoAccessList", {directory, admins, false, {}}, FolderVerdict::moveAside, "has no access list"},
        GuardCase{"SecurityUnreadable", {directory, "", true, {}, false}, FolderVerdict::moveAside,
                  "does not let the system read its owner and access list"},
        GuardCase{"SecurityUnreadableDespiteATrustedOwner", {directory, admins, true, protectedList(), false},
                  FolderVerdict::moveAside, "does not let the system read its owner and access list"},

        // The account the program runs as is trusted: what it made itself, and Wine's folders.
        GuardCase{"OwnedByTheRunningAccount",
                  {directory, self, true, {allow(system, fullControl), allow(self, fullControl), allow(everyone, readExecute)}},
                  FolderVerdict::sound, ""},
        GuardCase{"RunningAccountButEveryoneMayModify",
                  {directory, self, true, {allow(system, fullControl), allow(self, fullControl), allow(everyone, 0x1301ff)}},
                  FolderVerdict::moveAside, "lets S-1-1-0 change it"},

        // Windows' default lists (C:\ProgramData on Windows 10 and 11, as icacls shows it, and what a
        // folder made below it inherits): Users may add files and subfolders and write attributes
        // there. A vendor folder made so by an administrator (owner Administrators) or by another
        // product's installer (owner SYSTEM) is sound; a data folder made so is not.
        GuardCase{"ProgramDataItself", {directory, system, true, programDataList()}, FolderVerdict::moveAside,
                  "lets S-1-5-32-545 change it", true},
        GuardCase{"InheritedFromProgramDataUsersMayAddFiles", {directory, admins, true, inheritedFromProgramData()},
                  FolderVerdict::moveAside, "lets S-1-5-32-545 change it", true},
        GuardCase{"MadeBelowProgramDataByAnInstaller", {directory, system, true, inheritedFromProgramData()},
                  FolderVerdict::moveAside, "lets S-1-5-32-545 change it", true},
        // A folder a user made there: theirs (the creator-owner entry became their full control).
        GuardCase{"MadeBelowProgramDataByAUser",
                  {directory, someone, true, madeByAUserBelowProgramData()}, FolderVerdict::moveAside,
                  "is owned by S-1-5-21-1-2-3-1001"},
        GuardCase{"MadeBelowProgramDataByAnAdministratorThenGivenToAUser",
                  {directory, admins, true, [] {
                     auto list = inheritedFromProgramData();
                     list.insert(list.begin(), allow(someone, fullControl));
                     return list;
                   }()},
                  FolderVerdict::moveAside, "lets S-1-5-21-1-2-3-1001 change it"},
        // An administrator's file below ProgramData inherits Users read only (the add entry is for
        // folders only): left alone at either name.
        GuardCase{"FileMadeBelowProgramDataByAnAdministrator", {0x20, admins, true, inheritedFromProgramData(true)},
                  FolderVerdict::notFolder, ""},
        // A file at the vendor folder's name is judged by every change, like the data folder.
        GuardCase{"FileUsersMayWriteButNotDelete", {0x20, admins, true, {allow(admins, fullControl, 0), allow(users, 0x120116, 0)}},
                  FolderVerdict::moveAside, "lets S-1-5-32-545 change it"},
        GuardCase{"FileMadeBelowProgramDataByAUser", {0x20, someone, true, madeByAUserBelowProgramData(true)},
                  FolderVerdict::moveAside, "is owned by S-1-5-21-1-2-3-1001"},

        // Each right that lets another account change the folder or its files; those that let it
        // rename or replace the folder or its entries count for the vendor folder too.
        GuardCase{"CreatorOwnerForChildrenOnly",
                  {directory, admins, true, {allow(admins, fullControl), allow(creatorOwner, genericAll, inheritOnly | containerInherit | objectInherit)}},
                  FolderVerdict::sound, ""},  // becomes the creator's entry: someone who may add files
        GuardCase{"EveryoneGenericWriteOnFilesOnly",
                  {directory, admins, true, {allow(everyone, genericWrite, inheritOnly | objectInherit)}},
                  FolderVerdict::moveAside, "lets S-1-1-0 change it", true},
        GuardCase{"EveryoneFullControlOnChildrenOnly",
                  {directory, admins, true, {allow(everyone, fullControl, inheritOnly | containerInherit | objectInherit)}},
                  FolderVerdict::moveAside, "lets S-1-1-0 change it", true},  // judged where it lands
        GuardCase{"UserMayWriteAndAddOnly", {directory, system, true, {allow(someone, genericWrite | addFile | addSubfolder)}},
                  FolderVerdict::moveAside, "lets S-1-5-21-1-2-3-1001 change it", true},
        GuardCase{"UserHasGenericAll", {directory, system, true, {allow(someone, genericAll, containerInherit)}},
                  FolderVerdict::moveAside, "lets S-1-5-21-1-2-3-1001 change it"},
        GuardCase{"UserMayChangePermissions", {directory, system, true, {allow(someone, readExecute | writeDac)}},
                  FolderVerdict::moveAside, "lets S-1-5-21-1-2-3-1001 change it"},
        GuardCase{"UserMayTakeOwnership", {directory, system, true, {allow(someone, writeOwner)}}, FolderVerdict::moveAside,
                  "lets S-1-5-21-1-2-3-1001 change it"},
        GuardCase{"UserMayDelete", {directory, system, true, {allow(someone, deleteRight)}}, FolderVerdict::moveAside,
                  "lets S-1-5-21-1-2-3-1001 change it"},
        GuardCase{"UserMayDeleteChildren", {directory, system, true, {allow(someone, deleteChild)}}, FolderVerdict::moveAside,
                  "lets S-1-5-21-1-2-3-1001 change it"},
        GuardCase{"UnknownTrusteeWithFullControl", {directory, system, true, {allow("", fullControl)}},
                  FolderVerdict::moveAside, "lets an unknown account change it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderGuard, EveryChangingRightCountsAndNoReadingRightDoes) {
  for (uint32_t right : {addFile, addSubfolder, writeEa, deleteChild, writeAttributes, deleteRight, writeDac, writeOwner,
                         genericAll, genericWrite}) {
    EXPECT_EQ(trust::changingRights(right), right) << std::hex << right;
  }
  EXPECT_EQ(trust::changingRights(readExecute | readControl | synchronize | genericRead | genericExecute), 0u);
}

TEST(FolderGuard, TrustsOnlySystemAdministratorsTrustedInstallerAndTheRunningAccount) {
  for (const std::string& sid : {system, admins, trustedInstaller, self}) EXPECT_TRUE(trust::isTrustedAccount(sid, self)) << sid;
  for (const std::string& sid : {users, everyone, creatorOwner, authenticated, someone, wineUser, std::string(),
                                 std::string("S-1-5-32-5440"), std::string("S-1-5-1")}) {
    EXPECT_FALSE(trust::isTrustedAccount(sid, self)) << sid;
  }
  // No account read (empty): nobody extra is trusted, least of all an entry without a trustee.
  EXPECT_FALSE(trust::isTrustedAccount("", ""));
  EXPECT_TRUE(trust::isTrustedAccount(system, ""));
}

struct FoldersCase {
  std::string dataFolder;
  std::vector<std::string> guarded;
};

TEST(FolderGuard, GuardsTheVendorAndTheDataFolderButNotTheRoot) {
  const FoldersCase cases[] = {
      {"C:\\ProgramData\\Almerit\\Velmora", {"C:\\ProgramData\\Almerit", "C:\\ProgramData\\Almerit\\Velmora"}},
      {"\\\\srv\\share\\Almerit\\Velmora", {"\\\\srv\\share\\Almerit", "\\\\srv\\share\\Almerit\\Velmora"}},
      // An empty root: relative to the working directory, checked the same way.
      {"Almerit\\Velmora", {"Almerit", "Almerit\\Velmora"}},
      {".\\C:\\Almerit\\Velmora", {".\\C:\\Almerit", ".\\C:\\Almerit\\Velmora"}},
      {"C:\\Almerit\\Velmora", {"C:\\Almerit", "C:\\Almerit\\Velmora"}},
      // Fewer parts (only ever in tests): never a drive on its own.
      {"C:\\Velmora", {"C:\\Velmora"}},
      {"Velmora", {"Velmora"}},
  };
  for (const FoldersCase& c : cases) EXPECT_EQ(guardedFolders(c.dataFolder), c.guarded) << c.dataFolder;
}

TEST(FolderGuard, MovedAsideNamesSayWhyAndWhen) {
  EXPECT_EQ(movedAsideName("Velmora", "20261214T221700Z"), "Velmora.untrusted-20261214T221700Z");
  EXPECT_EQ(movedAsideName("Almerit\\Velmora", "20270101T000000Z"), "Almerit\\Velmora.untrusted-20270101T000000Z");
}

TEST(FolderGuard, ATakenMoveAsideNameGetsARandomPart) {
  EXPECT_EQ(movedAsideCandidate("Almerit", "20261214T221700Z", ""), "Almerit.untrusted-20261214T221700Z");
  EXPECT_EQ(movedAsideCandidate("Almerit", "20261214T221700Z", "0f1e2d3c"), "Almerit.untrusted-20261214T221700Z-0f1e2d3c");
}

TEST(FolderGuard, MoveTextsSayWhatWasAtTheNameAndWhereItWent) {
  const std::string vendor = "C:\\ProgramData\\Almerit", data = "C:\\ProgramData\\Almerit\\Velmora";
  EXPECT_EQ(moveNotice(FolderRole::vendor, false, vendor, "lets S-1-1-0 change it",
                       vendor + ".untrusted-20261214T221700Z"),
            "The vendor folder C:\\ProgramData\\Almerit lets S-1-1-0 change it; moved it aside to "
            "C:\\ProgramData\\Almerit.untrusted-20261214T221700Z, with everything in it, and made a new one");
  EXPECT_EQ(moveNotice(FolderRole::vendor, false, vendor, "is a link", vendor + ".untrusted-20261214T221700Z-0f1e2d3c"),
            "The vendor folder C:\\ProgramData\\Almerit is a link; moved it aside to "
            "C:\\ProgramData\\Almerit.untrusted-20261214T221700Z-0f1e2d3c, with everything in it, and made a new one");
  EXPECT_EQ(moveNotice(FolderRole::vendor, true, vendor, "is owned by S-1-5-21-1-2-3-1001",
                       vendor + ".untrusted-20261214T221700Z"),
            "The file C:\\ProgramData\\Almerit, where the vendor folder belongs, is owned by S-1-5-21-1-2-3-1001; "
            "moved it aside to C:\\ProgramData\\Almerit.untrusted-20261214T221700Z and made the folder");
  EXPECT_EQ(moveNotice(FolderRole::data, true, data, "lets S-1-1-0 change it", data + ".untrusted-20261214T221700Z"),
            "The file C:\\ProgramData\\Almerit\\Velmora, where the data folder belongs, lets S-1-1-0 change it; "
            "moved it aside to C:\\ProgramData\\Almerit\\Velmora.untrusted-20261214T221700Z and made the folder");
  EXPECT_EQ(moveFailure(true, vendor, "lets S-1-1-0 change it", vendor + ".untrusted-20261214T221700Z",
                        "Access is denied."),
            "open C:\\ProgramData\\Almerit: a file at the folder's name lets S-1-1-0 change it; moving it aside to "
            "C:\\ProgramData\\Almerit.untrusted-20261214T221700Z failed: Access is denied. Nothing is stored");
}

TEST(FolderGuard, AHeldFolderNamesWhoHoldsItAndThatNothingIsStored) {
  const std::string vendor = "C:\\ProgramData\\Almerit";
  EXPECT_EQ(heldFailure(false, vendor, "is owned by S-1-5-21-1-2-3-1001",
                        {{"C:\\Users\\eve\\hold.exe", 4242, "S-1-5-21-1-2-3-1001"}, {"", 17, ""}}),
            "open C:\\ProgramData\\Almerit: the folder is owned by S-1-5-21-1-2-3-1001 and cannot be moved aside: it "
            "is held open by C:\\Users\\eve\\hold.exe (process 4242, account S-1-5-21-1-2-3-1001), a program "
            "(process 17). Nothing is stored until that program lets it go");
  EXPECT_EQ(heldFailure(true, vendor, "has 2 links", {}),
            "open C:\\ProgramData\\Almerit: a file at the folder's name has 2 links and cannot be moved aside: it is "
            "held open by a program the system does not name. Nothing is stored until that program lets it go");
}

TEST(FolderGuard, TextsNameTheFolderTheReasonAndWhereItWent) {
  const std::string data = "C:\\ProgramData\\Almerit\\Velmora";
  const std::string moved = "C:\\ProgramData\\Almerit\\Velmora.untrusted-20261214T221700Z";
  EXPECT_EQ(moveNotice(FolderRole::data, false, data, "lets S-1-5-32-545 change it", moved),
            "The data folder C:\\ProgramData\\Almerit\\Velmora lets S-1-5-32-545 change it; moved it aside to "
            "C:\\ProgramData\\Almerit\\Velmora.untrusted-20261214T221700Z and made a new one");
  EXPECT_EQ(moveFailure(false, data, "is owned by S-1-5-21-1-2-3-1001", moved, "Access is denied."),
            "open C:\\ProgramData\\Almerit\\Velmora: the folder is owned by S-1-5-21-1-2-3-1001; moving it aside to "
            "C:\\ProgramData\\Almerit\\Velmora.untrusted-20261214T221700Z failed: Access is denied. Nothing is "
            "written into it");
}

}  // namespace
}  // namespace datafolder
