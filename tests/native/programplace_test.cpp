// Who can change a place on the program's path: the program and its folder by the data folder's
// rule, every folder above them by what could swap the path below it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/control.h"
#include "datafolder/folderguard.h"

namespace update {
namespace {

constexpr uint8_t objectInherit = 0x1, containerInherit = 0x2, inheritOnly = 0x8, inherited = 0x10;
constexpr uint8_t both = objectInherit | containerInherit;
constexpr uint32_t fullControl = 0x1f01ff, modify = 0x1301bf, wineModify = 0x1301ff, readExecute = 0x1200a9,
                   addFile = 0x2, addSubfolder = 0x4, writeEa = 0x10, deleteChild = 0x40, writeAttributes = 0x100,
                   deleteRight = 0x10000, writeDac = 0x40000, writeOwner = 0x80000, genericAll = 0x10000000,
                   genericExecute = 0x20000000, genericWrite = 0x40000000, genericRead = 0x80000000u;

const std::string system = "S-1-5-18", admins = "S-1-5-32-544",
                  trustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                  users = "S-1-5-32-545", everyone = "S-1-1-0", creatorOwner = "S-1-3-0", authenticated = "S-1-5-11",
                  appPackages = "S-1-15-2-1", someone = "S-1-5-21-1-2-3-1001", installer = "S-1-5-21-5-5-5-500",
                  wineUser = "S-1-5-21-0-0-0-1000";

AccessEntry allow(std::string sid, uint32_t mask, uint8_t flags = both) {
  return {AccessEntry::Kind::allow, std::move(sid), mask, flags};
}

std::string shown(const Changer& who) {
  switch (who.reason) {
    case Changer::Reason::none: return "nobody";
    case Changer::Reason::unreadable: return "unreadable";
    case Changer::Reason::owner: return "owner " + who.sid;
    case Changer::Reason::noAccessList: return "no access list " + who.sid;
    case Changer::Reason::entry: return "entry " + who.sid;
  }
  return "?";
}

// Default access lists of Windows 10 and 11 (icacls), as the system stores them.
FolderFacts systemDriveRoot() {  // C:\, the system drive's root
  return {0x16, trustedInstaller, true,
          {allow(admins, fullControl), allow(system, fullControl), allow(users, readExecute),
           allow(authenticated, modify, both | inheritOnly),  // what a folder made below C:\ inherits
           allow(authenticated, addSubfolder, 0)}};           // users may make folders here
}
FolderFacts programFiles() {  // C:\Program Files and C:\Program Files (x86)
  return {0x11, trustedInstaller, true,
          {allow(trustedInstaller, fullControl, 0), allow(trustedInstaller, genericAll, containerInherit | inheritOnly),
           allow(system, modify, 0), allow(system, genericAll, both | inheritOnly), allow(admins, modify, 0),
           allow(admins, genericAll, both | inheritOnly), allow(users, readExecute, 0),
           allow(users, genericRead | genericExecute, both | inheritOnly), allow(creatorOwner, genericAll, both | inheritOnly),
           allow(appPackages, readExecute, 0), allow(appPackages, genericRead | genericExecute, both | inheritOnly)}};
}
FolderFacts toolsBelowTheRoot() {  // C:\Tools made by an administrator, with what C:\ passes on
  return {0x10, admins, true,
          {allow(admins, fullControl, both | inherited), allow(system, fullControl, both | inherited),
           allow(users, readExecute, both | inherited), allow(authenticated, modify, inherited),
           allow(authenticated, modify, both | inheritOnly | inherited)}};
}
FolderFacts programData() {  // C:\ProgramData
  return {0x12, system, true,
          {allow(system, fullControl), allow(admins, fullControl), allow(creatorOwner, genericAll, both | inheritOnly),
           allow(users, readExecute), allow(users, addFile | addSubfolder | writeEa | writeAttributes, containerInherit)}};
}
FolderFacts wineMode(uint32_t everyoneMask) {  // Wine: the running account owns all, the mode maps to Everyone
  return {0x10, installer, true, {allow(system, fullControl), allow(installer, fullControl), allow(everyone, everyoneMask)}};
}
FolderFacts only(AccessEntry entry) { return {0x10, system, true, {allow(admins, fullControl), std::move(entry)}}; }
FolderFacts junction(AccessEntry entry) {
  FolderFacts facts = only(std::move(entry));
  facts.attributes = 0x410;
  return facts;
}

struct ScopeCase {
  const char* what;
  FolderFacts facts;
  std::string asContents;  // the program or its folder
  std::string asPath;      // a folder above them
};

TEST(OtherChanger, JudgesTheProgramAndItsFolderByEveryChangeAndTheFoldersAboveByWhatSwapsThePath) {
  const ScopeCase cases[] = {
      // The default places pass as folders above: users may add folders to C:\, and the entries
      // for children only are judged where they land.
      {"C:\\ on Windows", systemDriveRoot(), "entry S-1-5-11", "nobody"},
      // A folder an administrator makes below Program Files inherits all of its entries for
      // children, the creator's among them: it passes as the program's folder too.
      {"Program Files", programFiles(), "nobody", "nobody"},
      {"ProgramData: users may add files and folders", programData(), "entry S-1-5-32-545", "nobody"},
      {"the creator of a child and the owner's rights are no one else",
       only(allow(creatorOwner, fullControl, 0)), "nobody", "nobody"},
      {"owner rights", only(allow("S-1-3-4", fullControl, both)), "nobody", "nobody"},
      {"the creator's group is someone else", only(allow("S-1-3-1", fullControl, both)), "entry S-1-3-1",
       "entry S-1-3-1"},
      {"a folder an administrator made below C:\\ (Authenticated Users: Modify)", toolsBelowTheRoot(),
       "entry S-1-5-11", "entry S-1-5-11"},
      {"Wine, mode 0755", wineMode(readExecute), "nobody", "nobody"},
      {"Wine, mode 0777", wineMode(wineModify), "entry S-1-1-0", "entry S-1-1-0"},
      {"owned by the installing account", {0x10, installer, true, {allow(installer, fullControl)}}, "nobody", "nobody"},

      // Each right alone, for someone else, on the folder itself.
      {"may rename or delete it", only(allow(someone, deleteRight, 0)), "entry " + someone, "entry " + someone},
      {"may delete or rename its entries", only(allow(someone, deleteChild, 0)), "entry " + someone, "entry " + someone},
      {"may change its access list", only(allow(someone, writeDac, 0)), "entry " + someone, "entry " + someone},
      {"may take ownership", only(allow(someone, writeOwner, 0)), "entry " + someone, "entry " + someone},
      {"GENERIC_ALL: everything", only(allow(someone, genericAll, 0)), "entry " + someone, "entry " + someone},
      {"GENERIC_WRITE maps to adding and attributes only", only(allow(someone, genericWrite, 0)), "entry " + someone,
       "nobody"},
      {"may add files and folders, write attributes", only(allow(someone, addFile | addSubfolder | writeEa | writeAttributes, 0)),
       "entry " + someone, "nobody"},
      {"inherited entries count like their own", only(allow(someone, deleteRight, inherited)), "entry " + someone,
       "entry " + someone},
      {"full control for children only", only(allow(someone, fullControl, both | inheritOnly)), "entry " + someone,
       "nobody"},
      // A link above the program: whoever may write its data or attributes may point it elsewhere.
      {"a junction others may re-point", junction(allow(someone, addFile, 0)), "entry " + someone, "entry " + someone},
      {"a junction others may set attributes on", junction(allow(someone, writeAttributes, 0)), "entry " + someone,
       "entry " + someone},
      {"a junction only administrators may change", junction(allow(users, readExecute, 0)), "nobody", "nobody"},
      {"reading rights only", only(allow(everyone, readExecute | genericRead | genericExecute, 0)), "nobody", "nobody"},
      {"a deny entry grants nothing",
       {0x10, system, true, {{AccessEntry::Kind::deny, everyone, fullControl, 0}, {AccessEntry::Kind::other, everyone, fullControl, 0}}},
       "nobody", "nobody"},
      {"unknown trustee that may delete", only(allow("", deleteRight, 0)), "entry ", "entry "},

      // Owners and unreadable security: the same in both.
      {"owned by another user", {0x10, someone, true, {allow(admins, fullControl)}}, "owner " + someone, "owner " + someone},
      {"no owner", {0x10, "", true, {allow(admins, fullControl)}}, "owner ", "owner "},
      {"no access list: everyone may do everything", {0x10, admins, false, {}}, "no access list S-1-1-0",
       "no access list S-1-1-0"},
      {"security unreadable", {0x10, admins, true, {allow(admins, fullControl)}, false}, "unreadable", "unreadable"},
  };
  for (const ScopeCase& c : cases) {
    EXPECT_EQ(shown(otherChanger(c.facts, installer, ChangeScope::contents)), c.asContents) << c.what;
    EXPECT_EQ(shown(otherChanger(c.facts, installer, ChangeScope::path)), c.asPath) << c.what;
  }
  // The data folder's text comes from the same judgement.
  EXPECT_EQ(untrustedFinding(toolsBelowTheRoot(), installer), "lets S-1-5-11 change it");
  EXPECT_EQ(untrustedFinding(wineMode(readExecute), installer), "");
  EXPECT_EQ(untrustedFinding(wineMode(readExecute), wineUser), "is owned by " + installer);
}

struct PlacesCase {
  std::string program;
  std::vector<std::string> contents;  // judged by every change
  std::vector<std::string> path;      // judged as folders above
};

TEST(ProgramPathPlaces, RunFromTheProgramUpToTheRootOfItsVolume) {
  const PlacesCase cases[] = {
      {"C:\\Tools\\Velmora\\VelmoraUpdater.exe", {"C:\\Tools\\Velmora\\VelmoraUpdater.exe", "C:\\Tools\\Velmora"},
       {"C:\\Tools", "C:\\"}},
      {"C:\\Program Files (x86)\\Almerit\\Velmora\\VelmoraUpdater.exe",
       {"C:\\Program Files (x86)\\Almerit\\Velmora\\VelmoraUpdater.exe", "C:\\Program Files (x86)\\Almerit\\Velmora"},
       {"C:\\Program Files (x86)\\Almerit", "C:\\Program Files (x86)", "C:\\"}},
      {"C:\\VelmoraUpdater.exe", {"C:\\VelmoraUpdater.exe", "C:\\"}, {}},
      {"\\\\server\\share\\tools\\VelmoraUpdater.exe",
       {"\\\\server\\share\\tools\\VelmoraUpdater.exe", "\\\\server\\share\\tools"}, {"\\\\server\\share\\"}},
      {"\\\\?\\C:\\a\\b\\VelmoraUpdater.exe", {"\\\\?\\C:\\a\\b\\VelmoraUpdater.exe", "\\\\?\\C:\\a\\b"},
       {"\\\\?\\C:\\a", "\\\\?\\C:\\"}},
      {"\\\\?\\UNC\\server\\share\\VelmoraUpdater.exe",
       {"\\\\?\\UNC\\server\\share\\VelmoraUpdater.exe", "\\\\?\\UNC\\server\\share\\"}, {}},
  };
  for (const PlacesCase& c : cases) {
    std::vector<std::string> contents, path;
    for (const PathPlace& place : programPathPlaces(c.program)) {
      (place.scope == ChangeScope::contents ? contents : path).push_back(place.path);
    }
    EXPECT_EQ(contents, c.contents) << c.program;
    EXPECT_EQ(path, c.path) << c.program;
    // In order: first the program, then upwards.
    EXPECT_EQ(programPathPlaces(c.program).front().path, c.program);
  }
}

TEST(ProgramPathPlaces, ResolvedPathsReadAsGivenOnes) {
  EXPECT_EQ(plainPath("\\\\?\\C:\\Tools\\Velmora\\VelmoraUpdater.exe"), "C:\\Tools\\Velmora\\VelmoraUpdater.exe");
  EXPECT_EQ(plainPath("\\\\?\\UNC\\server\\share\\VelmoraUpdater.exe"), "\\\\server\\share\\VelmoraUpdater.exe");
  EXPECT_EQ(plainPath("C:\\VelmoraUpdater.exe"), "C:\\VelmoraUpdater.exe");
}

}  // namespace
}  // namespace update

namespace {

TEST(InstallFolder, IsWhereTheSystemPuts32BitPrograms) {
  // 64-bit Windows: every process sees %ProgramFiles(x86)%; 32-bit Windows has only %ProgramFiles%.
  EXPECT_EQ(service::suggestedInstallFolder("C:\\Program Files (x86)", "C:\\Program Files"),
            "C:\\Program Files (x86)\\Almerit\\Velmora");
  EXPECT_EQ(service::suggestedInstallFolder("", "C:\\Program Files"), "C:\\Program Files\\Almerit\\Velmora");
  EXPECT_EQ(service::suggestedInstallFolder("D:\\Apps\\", ""), "D:\\Apps\\Almerit\\Velmora");
  EXPECT_EQ(service::suggestedInstallFolder("D:\\", ""), "D:\\Almerit\\Velmora");
  EXPECT_EQ(service::suggestedInstallFolder("", ""), "%ProgramFiles%\\Almerit\\Velmora");
}

TEST(InstallFolder, TheServiceSaysWhichProgramWhichPlaceAndWho) {
  EXPECT_EQ(service::replaceableProgramNotice("C:\\Tools\\Velmora\\VelmoraUpdater.exe", "C:\\Tools",
                                              "NT AUTHORITY\\Authenticated Users", "VelmoraUpdater.exe",
                                              "C:\\Program Files (x86)\\Almerit\\Velmora"),
            "The service runs C:\\Tools\\Velmora\\VelmoraUpdater.exe, which others could replace: C:\\Tools can be "
            "changed by NT AUTHORITY\\Authenticated Users; copy VelmoraUpdater.exe into a folder that only "
            "administrators can change, such as C:\\Program Files (x86)\\Almerit\\Velmora, and install it from there");
}

}  // namespace
