// Who can change a place on the program's path: the program and its folder by the data folder's
// rule, every folder above them by what could swap the path below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "service/control.h"
#include "service/programpath.h"
#include "common/trust.h"

namespace service {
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

trust::AccessEntry allow(std::string sid, uint32_t mask, uint8_t flags = both) {
  return {trust::AccessEntry::Kind::allow, std::move(sid), mask, flags};
}

std::string shown(const trust::Changer& who) {
  switch (who.reason) {
    case trust::Changer::Reason::none: return "nobody";
    case trust::Changer::Reason::unreadable: return "unreadable";
    case trust::Changer::Reason::owner: return "owner " + who.sid;
    case trust::Changer::Reason::noAccessList: return "no access list " + who.sid;
    case trust::Changer::Reason::entry: return "entry " + who.sid;
  }
  return "?";
}

// Default access lists of Windows 10 and 11 (icacls), as the system stores them.
trust::ObjectFacts systemDriveRoot() {  // C:\, the system drive's root
  return {0x16, trustedInstaller, true,
          {allow(admins, fullControl), allow(system, fullControl), allow(users, readExecute),
           allow(authenticated, modify, both | inheritOnly),  // what a folder made below C:\ inherits
           allow(authenticated, addSubfolder, 0)}};           // users may make folders here
}
trust::ObjectFacts programFiles() {  // C:\Program Files and C:\Program Files (x86)
  return {0x11, trustedInstaller, true,
          {allow(trustedInstaller, fullControl, 0), allow(trustedInstaller, genericAll, containerInherit | inheritOnly),
           allow(system, modify, 0), allow(system, genericAll, both | inheritOnly), allow(admins, modify, 0),
           allow(admins, genericAll, both | inheritOnly), allow(users, readExecute, 0),
           allow(users, genericRead | genericExecute, both | inheritOnly), allow(creatorOwner, genericAll, both | inheritOnly),
           allow(appPackages, readExecute, 0), allow(appPackages, genericRead | genericExecute, both | inheritOnly)}};
}
trust::ObjectFacts toolsBelowTheRoot() {  // C:\Tools made by an administrator, with what C:\ passes on
  return {0x10, admins, true,
          {allow(admins, fullControl, both | inherited), allow(system, fullControl, both | inherited),
           allow(users, readExecute, both | inherited), allow(authenticated, modify, inherited),
           allow(authenticated, modify, both | inheritOnly | inherited)}};
}
trust::ObjectFacts programData() {  // C:\ProgramData
  return {0x12, system, true,
          {allow(system, fullControl), allow(admins, fullControl), allow(creatorOwner, genericAll, both | inheritOnly),
           allow(users, readExecute), allow(users, addFile | addSubfolder | writeEa | writeAttributes, containerInherit)}};
}
trust::ObjectFacts wineMode(uint32_t everyoneMask) {  // Wine: the running account owns all, the mode maps to Everyone
  return {0x10, installer, true, {allow(system, fullControl), allow(installer, fullControl), allow(everyone, everyoneMask)}};
}
trust::ObjectFacts only(trust::AccessEntry entry) { return {0x10, system, true, {allow(admins, fullControl), std::move(entry)}}; }
trust::ObjectFacts junction(trust::AccessEntry entry) {
  trust::ObjectFacts facts = only(std::move(entry));
  facts.attributes = 0x410;
  return facts;
}

struct ScopeCase {
  const char* what;
  trust::ObjectFacts facts;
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
       {0x10, system, true, {{trust::AccessEntry::Kind::deny, everyone, fullControl, 0}, {trust::AccessEntry::Kind::other, everyone, fullControl, 0}}},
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
    EXPECT_EQ(shown(trust::otherChanger(c.facts, installer, trust::ChangeScope::contents)), c.asContents) << c.what;
    EXPECT_EQ(shown(trust::otherChanger(c.facts, installer, trust::ChangeScope::path)), c.asPath) << c.what;
  }
  // The data folder's text comes from the same judgement.
  EXPECT_EQ(trust::untrustedFinding(toolsBelowTheRoot(), installer), "lets S-1-5-11 change it");
  EXPECT_EQ(trust::untrustedFinding(wineMode(readExecute), installer), "");
  EXPECT_EQ(trust::untrustedFinding(wineMode(readExecute), wineUser), "is owned by " + installer);
}

TEST(PlainPath, ResolvedPathsReadAsGivenOnes) {
  EXPECT_EQ(plainPath("\\\\?\\C:\\Tools\\Velmora\\VelmoraUpdater.exe"), "C:\\Tools\\Velmora\\VelmoraUpdater.exe");
  EXPECT_EQ(plainPath("\\\\?\\UNC\\server\\share\\VelmoraUpdater.exe"), "\\\\server\\share\\VelmoraUpdater.exe");
  EXPECT_EQ(plainPath("C:\\VelmoraUpdater.exe"), "C:\\VelmoraUpdater.exe");
}

trust::ObjectFacts sound() {  // only administrators may change it
  return {0x10, admins, true, {allow(system, fullControl), allow(admins, fullControl), allow(users, readExecute)}};
}
trust::ObjectFacts openToAll() { return wineMode(wineModify); }  // chmod 777
trust::ObjectFacts usersMayAddFiles() {
  trust::ObjectFacts facts = sound();
  facts.accessList.push_back(allow(users, addFile | addSubfolder, 0));
  return facts;
}

// The program's path as the system resolves it, over a disk of entries looked at one by one.
class FakeDisk : public service::PathLooker {
 public:
  using Kind = service::PathEntry::Kind;
  FakeDisk& plain(const std::string& path, trust::ObjectFacts facts) {
    entries_[path] = {Kind::plain, {}, false, std::move(facts)};
    return *this;
  }
  FakeDisk& link(const std::string& path, const std::string& target, trust::ObjectFacts facts = linkFacts()) {
    entries_[path] = {Kind::link, target, false, std::move(facts)};
    return *this;
  }
  FakeDisk& relativeLink(const std::string& path, const std::string& target, trust::ObjectFacts facts = linkFacts()) {
    entries_[path] = {Kind::link, target, true, std::move(facts)};
    return *this;
  }
  // A protected folder with the program in it.
  FakeDisk& programIn(const std::string& folder) {
    return plain(folder, sound()).plain(folder + "\\VelmoraUpdater.exe", sound());
  }
  // Wine's links: the attributes say link, the system tells no target (what `target` holds
  // then is never followed).
  FakeDisk& unreadableLink(const std::string& path, trust::ObjectFacts facts = linkFacts()) {
    entries_[path] = {Kind::unreadable, "C:\\x", false, std::move(facts)};
    return *this;
  }
  // Where the system says the program lies, when it says otherwise than the walk.
  FakeDisk& finally(const std::string& path) {
    final_ = path;
    return *this;
  }
  std::string finalPath(const std::string&) noexcept override {
    if (final_) return *final_;
    return looked.empty() ? std::string() : looked.back();  // the system agrees with the walk
  }
  service::PathEntry look(const std::string& path) noexcept override {
    looked.push_back(path);
    auto found = entries_.find(path);
    if (found == entries_.end()) return {Kind::missing, {}, false, {}};
    return found->second;
  }
  // A link's own access list as an administrator's mklink leaves it in a protected folder.
  static trust::ObjectFacts linkFacts() {
    return {0x410, admins, true, {allow(system, fullControl), allow(admins, fullControl), allow(users, readExecute)}};
  }

  std::vector<std::string> looked;

 private:
  std::map<std::string, service::PathEntry> entries_;
  std::optional<std::string> final_;
};

std::string walked(const std::string& program, FakeDisk& disk) {
  const std::optional<service::PlaceFinding> found = service::programPlaceFinding(program, installer, disk);
  if (!found) return "nobody";
  if (found->kind == service::PlaceFinding::Kind::unreadable) return "unreadable " + found->place;
  return found->place + " by " + (found->who.empty() ? "?" : found->who);
}

// A disk with C:\ and C:\x as Windows has them, the case's entries below.
FakeDisk drive() {
  FakeDisk disk;
  disk.plain("C:\\", systemDriveRoot()).plain("C:\\x", sound());
  return disk;
}

// safe\L1 -> MID\L2 -> safe2\Velmora below C:\x, by absolute or relative links.
FakeDisk chain(bool relative, const std::string& mid, trust::ObjectFacts midFacts, trust::ObjectFacts l2 = FakeDisk::linkFacts()) {
  const std::string l1 = "C:\\x\\safe\\L1", l2Path = "C:\\x\\" + mid + "\\L2";
  FakeDisk disk = drive();
  disk.plain("C:\\x\\safe", sound()).plain("C:\\x\\" + mid, std::move(midFacts)).plain("C:\\x\\safe2", sound())
      .programIn("C:\\x\\safe2\\Velmora");
  if (relative) {
    disk.relativeLink(l1, "..\\" + mid + "\\L2").relativeLink(l2Path, ".\\..\\safe2\\Velmora\\", std::move(l2));
  } else {
    disk.link(l1, l2Path).link(l2Path, "C:\\x\\safe2\\Velmora", std::move(l2));
  }
  return disk;
}

// safe\Velmora -> there\Velmora below C:\x, `there` with `facts`.
FakeDisk linked(trust::ObjectFacts facts) {
  FakeDisk disk = drive();
  disk.plain("C:\\x\\safe", sound()).link("C:\\x\\safe\\Velmora", "C:\\x\\there\\Velmora");
  disk.plain("C:\\x\\there", std::move(facts)).programIn("C:\\x\\there\\Velmora");
  return disk;
}

struct WalkCase {
  const char* what;
  FakeDisk disk;
  std::string program;
  std::string finding;
};

TEST(ProgramPlaceFinding, JudgesEveryPlaceMetWhileThePathResolves) {
  const std::string exe = "\\VelmoraUpdater.exe";
  const WalkCase cases[] = {
      {"a protected path", drive().programIn("C:\\x\\Velmora"),
       "C:\\x\\Velmora" + exe, "nobody"},
      // The chain: safe\L1 -> open\L2 -> safe2\Velmora. Whoever may change open may re-point L2.
      {"a chain of links through a folder open to all", chain(false, "open", openToAll()), "C:\\x\\safe\\L1" + exe,
       "C:\\x\\open by " + everyone},
      {"the same chain by relative links", chain(true, "open", openToAll()), "C:\\x\\safe\\L1" + exe,
       "C:\\x\\open by " + everyone},
      {"the same chain through protected places", chain(false, "mid", sound()), "C:\\x\\safe\\L1" + exe, "nobody"},
      // (A link by every change, even when its attributes would not tell it is one.)
      {"a link in the middle that others may re-point, in a protected folder",
       chain(false, "mid", sound(), only(allow(users, writeAttributes, 0))), "C:\\x\\safe\\L1" + exe,
       "C:\\x\\mid\\L2 by " + users},
      {"a folder above a link's target, open to all", linked(openToAll()), "C:\\x\\safe\\Velmora" + exe,
       "C:\\x\\there by " + everyone},
      {"a protected link to a protected program", linked(sound()), "C:\\x\\safe\\Velmora" + exe, "nobody"},
      // Program Files moved to another volume by a junction with Program Files' own list.
      {"a relocated Program Files",
       drive().link("C:\\Program Files (x86)", "D:\\Program Files (x86)", [] {
                 trust::ObjectFacts facts = programFiles();
                 facts.attributes = 0x411;
                 return facts;
               }())
           .plain("D:\\", systemDriveRoot()).plain("D:\\Program Files (x86)", programFiles())
           .plain("D:\\Program Files (x86)\\Almerit", sound()).programIn("D:\\Program Files (x86)\\Almerit\\Velmora"),
       "C:\\Program Files (x86)\\Almerit\\Velmora" + exe, "nobody"},
      // A junction made by mklink /J below C:\ inherits Authenticated Users: Modify, so any user
      // may re-point it.
      {"a junction with what C:\\ passes on", drive().link("C:\\Apps", "D:\\Apps", toolsBelowTheRoot()),
       "C:\\Apps\\Velmora" + exe, "C:\\Apps by " + authenticated},
      {"a volume mounted in a folder",
       drive().plain("C:\\x\\mnt", sound()).link("C:\\x\\mnt\\data", "\\\\?\\Volume{1b3c}\\")
           .plain("\\\\?\\Volume{1b3c}\\", systemDriveRoot()).programIn("\\\\?\\Volume{1b3c}\\Velmora"),
       "C:\\x\\mnt\\data\\Velmora" + exe, "nobody"},
      {"the program at a mounted volume's root, where users may add files",
       drive().link("C:\\x\\data", "\\\\?\\Volume{1b3c}\\").plain("\\\\?\\Volume{1b3c}\\", systemDriveRoot())
           .plain("\\\\?\\Volume{1b3c}" + exe, sound()),
       "C:\\x\\data" + exe, "\\\\?\\Volume{1b3c}\\ by " + authenticated},
      // Where the system looks for DLLs: the folder the program really lies in, and the one its
      // given name lies in; a folder only passed may take new entries.
      {"the program's real folder takes anyone's files",
       drive().link("C:\\x\\Velmora", "C:\\x\\real\\bin").plain("C:\\x\\real", usersMayAddFiles())
           .plain("C:\\x\\real\\bin", usersMayAddFiles()).plain("C:\\x\\real\\bin" + exe, sound()),
       "C:\\x\\Velmora" + exe, "C:\\x\\real\\bin by " + users},
      {"the program a link in a folder that takes anyone's files",
       drive().plain("C:\\x\\Velmora", usersMayAddFiles()).link("C:\\x\\Velmora" + exe, "C:\\x\\real" + exe)
           .programIn("C:\\x\\real"),
       "C:\\x\\Velmora" + exe, "C:\\x\\Velmora by " + users},
      {"the program a link to a copy in a folder open to all",
       drive().plain("C:\\x\\Velmora", sound()).link("C:\\x\\Velmora" + exe, "C:\\x\\open" + exe)
           .plain("C:\\x\\open", openToAll()).plain("C:\\x\\open" + exe, sound()),
       "C:\\x\\Velmora" + exe, "C:\\x\\open by " + everyone},
      {"the program itself may be rewritten",
       drive().plain("C:\\x\\Velmora", sound()).plain("C:\\x\\Velmora" + exe, only(allow(users, addFile, 0))),
       "C:\\x\\Velmora" + exe, "C:\\x\\Velmora" + exe + " by " + users},
      // Targets relative to the link's volume root, and ".." that cannot climb above a root.
      {"a target from the root", drive().plain("C:\\x\\safe", sound()).relativeLink("C:\\x\\safe\\L", "\\..\\open")
                                     .plain("C:\\open", openToAll()).plain("C:\\open" + exe, sound()),
       "C:\\x\\safe\\L" + exe, "C:\\open by " + everyone},
      {"a target above the root", drive().plain("C:\\x\\safe", sound()).relativeLink("C:\\x\\safe\\L", "..\\..\\..\\..\\open")
                                      .plain("C:\\open", openToAll()).plain("C:\\open" + exe, sound()),
       "C:\\x\\safe\\L" + exe, "C:\\open by " + everyone},
      // What cannot be followed is refused, after any finding on the way to it.
      {"a link the system tells no target of (Wine)",
       drive().plain("C:\\x\\safe", sound()).unreadableLink("C:\\x\\safe\\L1"),
       "C:\\x\\safe\\L1" + exe, "unreadable C:\\x\\safe\\L1"},
      {"an unreadable link in a folder open to all",
       drive().plain("C:\\x\\open", openToAll()).unreadableLink("C:\\x\\open\\L1"),
       "C:\\x\\open\\L1" + exe, "C:\\x\\open by " + everyone},
      {"a target in no form the walk knows", drive().link("C:\\x\\L", "\\Device\\HarddiskVolume3\\x"),
       "C:\\x\\L" + exe, "unreadable C:\\x\\L"},
      {"a loop", drive().link("C:\\x\\a", "C:\\x\\b").relativeLink("C:\\x\\b", "a"), "C:\\x\\a" + exe,
       "unreadable C:\\x\\b"},  // the 64th link
      {"an entry that cannot be opened", drive(), "C:\\x\\gone" + exe, "C:\\x\\gone by ?"},
      {"a root that cannot be opened", drive().link("C:\\x\\L", "E:\\x"), "C:\\x\\L" + exe, "E:\\ by ?"},
      {"a share", FakeDisk().plain("\\\\server\\share\\", sound()).programIn("\\\\server\\share\\tools"),
       "\\\\server\\share\\tools" + exe, "nobody"},
      // The system's own resolution, walked too where it differs.
      {"a file link the system does not show as one (Wine)",
       drive().programIn("C:\\x\\Velmora")
           .plain("C:\\x\\open", openToAll()).plain("C:\\x\\open" + exe, sound()).finally("C:\\x\\open" + exe),
       "C:\\x\\Velmora" + exe, "C:\\x\\open by " + everyone},
      {"a drive letter made by subst",
       drive().plain("X:\\", sound()).programIn("X:\\Velmora")
           .plain("C:\\x\\open", openToAll()).programIn("C:\\x\\open\\Velmora").finally("C:\\x\\open\\Velmora" + exe),
       "X:\\Velmora" + exe, "C:\\x\\open by " + everyone},
      {"the same path in other case: one walk",
       drive().programIn("C:\\x\\Velmora")
           .finally("c:\\X\\VELMORA\\velmoraupdater.EXE"),
       "C:\\x\\Velmora" + exe, "nobody"},
      {"the system cannot tell where it lies",
       drive().programIn("C:\\x\\Velmora").finally(""),
       "C:\\x\\Velmora" + exe, "C:\\x\\Velmora" + exe + " by ?"},
      {"no root", FakeDisk(), "VelmoraUpdater.exe", "VelmoraUpdater.exe by ?"},
  };
  for (WalkCase c : cases) EXPECT_EQ(walked(c.program, c.disk), c.finding) << c.what;
}

TEST(ProgramPlaceFinding, FollowsALoopNoFurtherThanWindows) {
  FakeDisk disk = drive();
  disk.relativeLink("C:\\x\\L", "L");
  EXPECT_EQ(walked("C:\\x\\L\\VelmoraUpdater.exe", disk), "unreadable C:\\x\\L");
  EXPECT_EQ(std::count(disk.looked.begin(), disk.looked.end(), "C:\\x\\L"), service::maxLinksOnAPath + 1);
}

// The data of FSCTL_GET_REPARSE_POINT: tag, data length, reserved, the names' offsets and
// lengths, a symbolic link's flags, then the print name and the substitute name.
std::vector<std::uint8_t> reparseData(std::uint32_t tag, std::string_view substitute, uint32_t flags = 0,
                                      std::string_view print = "shown") {
  std::vector<std::uint8_t> data;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  const std::u16string sub = toUtf16(substitute), shown = toUtf16(print);
  const bool symbolic = tag == 0xA000000C;
  put(tag, 4);
  put(static_cast<std::uint32_t>((symbolic ? 12 : 8) + 2 * (sub.size() + shown.size())), 2);
  put(0, 2);
  put(static_cast<std::uint32_t>(2 * shown.size()), 2);  // the substitute name after the print name
  put(static_cast<std::uint32_t>(2 * sub.size()), 2);
  put(0, 2);
  put(static_cast<std::uint32_t>(2 * shown.size()), 2);
  if (symbolic) put(flags, 4);
  for (char16_t c : shown) put(c, 2);
  for (char16_t c : sub) put(c, 2);
  return data;
}

std::string target(const std::vector<std::uint8_t>& data) {
  const std::optional<service::LinkTarget> found = service::reparseLinkTarget(data);
  if (!found) return "none";
  return (found->relative ? "relative " : "") + found->path;
}

TEST(ReparseLinkTarget, ReadsSymbolicLinksJunctionsAndMountPoints) {
  constexpr std::uint32_t symbolicLink = 0xA000000C, mountPoint = 0xA0000003;
  EXPECT_EQ(target(reparseData(symbolicLink, "\\??\\C:\\x\\open\\L2")), "C:\\x\\open\\L2");
  EXPECT_EQ(target(reparseData(symbolicLink, "..\\open\\L2", 1)), "relative ..\\open\\L2");
  EXPECT_EQ(target(reparseData(symbolicLink, "\\??\\UNC\\server\\share\\x")), "\\\\server\\share\\x");
  EXPECT_EQ(target(reparseData(mountPoint, "\\??\\D:\\Program Files (x86)\\")), "D:\\Program Files (x86)\\");
  EXPECT_EQ(target(reparseData(mountPoint, "\\??\\Volume{1b3c-42}\\")), "\\\\?\\Volume{1b3c-42}\\");
  EXPECT_EQ(target(reparseData(mountPoint, "\\??\\C:\\Stra\xc3\x9f" "e")), "C:\\Stra\xc3\x9f" "e");
  // A junction has no flags: what would be a symbolic link's flags are its names.
  EXPECT_EQ(target(reparseData(mountPoint, "\\??\\C:\\x", 0, "")), "C:\\x");

  // Nothing the walk could follow.
  EXPECT_EQ(target(reparseData(symbolicLink, "\\Device\\HarddiskVolume3\\x")), "none");
  EXPECT_EQ(target(reparseData(symbolicLink, "\\??\\GLOBALROOT\\Device\\x")), "none");
  EXPECT_EQ(target(reparseData(symbolicLink, "C:\\x")), "none");  // absolute names are the system's own
  EXPECT_EQ(target(reparseData(symbolicLink, "")), "none");
  EXPECT_EQ(target(reparseData(symbolicLink, std::string_view("\\??\\C:\\x\0y", 10))), "none");
  EXPECT_EQ(target(reparseData(0x8000001B, "\\??\\C:\\x")), "none");  // another kind of reparse data
  EXPECT_EQ(target(reparseData(0xA000001D, "\\??\\C:\\x")), "none");  // a name surrogate of another kind
  std::vector<std::uint8_t> data = reparseData(symbolicLink, "\\??\\C:\\x\\open");
  for (std::size_t cut : {std::size_t(0), std::size_t(8), std::size_t(19), data.size() - 1}) {
    EXPECT_EQ(target(std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(cut))), "none") << cut;
  }
  data[10] = 3;  // an odd length
  EXPECT_EQ(target(data), "none");
  data[10] = 0xfe;  // beyond the data
  EXPECT_EQ(target(data), "none");
}

}  // namespace
}  // namespace service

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
                                              service::PlaceFinding::Kind::changer,
                                              "NT AUTHORITY\\Authenticated Users", "VelmoraUpdater.exe",
                                              "C:\\Program Files (x86)\\Almerit\\Velmora"),
            "The service runs C:\\Tools\\Velmora\\VelmoraUpdater.exe, which others could replace: C:\\Tools can be "
            "changed by NT AUTHORITY\\Authenticated Users; copy VelmoraUpdater.exe into a folder that only "
            "administrators can change, such as C:\\Program Files (x86)\\Almerit\\Velmora, and install it from there");
}

}  // namespace
