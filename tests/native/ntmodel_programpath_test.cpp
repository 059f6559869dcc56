// The install check and the start-time check over the NT model: the real walk
// (programPlaceFinding) from starting states of real machines, each built as the principal who
// would build it, with Windows' default descriptors inherited. Run as LocalSystem (the service
// at each start) and as the elevated administrator (`-service install`). Each row says what
// must follow; the test also asks the model's access check who could change what the walk met,
// so a row's verdict rests on the model's rules, not on the row's wording.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/trust.h"
#include "model/machines.h"
#include "model/modelprogrampath.h"
#include "model/nt_defaults.h"
#include "model/ntmodel.h"
#include "service/control.h"
#include "service/programpath.h"

namespace ntmodel {
namespace {

using service::PlaceFinding;

const std::string x86 = "C:\\Program Files (x86)";
const std::string almerit = x86 + "\\Almerit";
const std::string installed = almerit + "\\Velmora";
const std::string exe = "VelmoraUpdater.exe";
const std::string program = installed + "\\" + exe;

// The folder `path` lies in, the root as "C:\\".
std::string folderOf(std::string_view path) {
  const std::string folder(splitPath(path).folder);
  return folder.size() == 2 ? folder + "\\" : folder;
}

struct Machine : Principals {
  Volume v;

  Machine() {
    v.put(x86, Kind::folder, sddl(ntdefaults::programFilesX86));
    v.put("C:\\Program Files", Kind::folder, sddl(ntdefaults::programFilesX86));
    putStartingFolders(v);
    v.put("C:\\Users\\admin", Kind::folder, sddl(withUser(ntdefaults::userProfile, sid::admin)));
    v.put("C:\\Windows", Kind::folder, sddl("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
    v.put("C:\\Windows\\Temp", Kind::folder, sddl(ntdefaults::windowsTemp));
  }

  ObjectId make(const Token& who, const std::string& path, Kind kind = Kind::folder) {
    const ObjectId id = v.create(who, path, kind, kind == Kind::file ? "MZ" : "");
    EXPECT_NE(id, 0u) << who.name << " cannot make " << path;
    return id;
  }
  // The program copied into `folder` by `who`, each missing folder made by `who` on the way.
  void place(const Token& who, const std::string& folder, const std::string& name = exe) {
    if (!v.find(folderOf(folder))) place(who, folderOf(folder), {});
    if (!v.find(folder)) make(who, folder);
    if (!name.empty()) make(who, folder + "\\" + name, Kind::file);
  }
  // The package's install: msiexec's service, LocalSystem, below Program Files (x86).
  void package(const std::string& folder = installed) { place(system, folder); }
  // mklink /J or /D (a folder link), or mklink (a file link): made as `who` makes it, then pointed.
  void link(const Token& who, const std::string& path, Kind kind, const std::string& target, bool folder = true) {
    OpenRequest r;
    r.access = right::fileAllAccess;
    r.disposition = Disposition::create;
    r.directory = folder;
    const Opened o = v.open(who, path, r);
    ASSERT_EQ(o.status, Status::success) << who.name << " cannot make " << path;
    EXPECT_EQ(v.setReparse(o.handle, kind, target), Status::success) << path;
    v.close(o.handle);
  }
  void hardLink(const Token& who, const std::string& file, const std::string& path) {
    OpenRequest r;
    r.access = right::readAttributes;
    r.share = share::all;
    const Opened o = v.open(who, file, r);
    ASSERT_EQ(o.status, Status::success) << file;
    EXPECT_EQ(v.hardLink(o.handle, path, false), Status::success) << path;
    v.close(o.handle);
  }
  // icacls PATH /grant: the entry added to the object's own list, as `who` sets it.
  void grant(const Token& who, const std::string& path, const std::string& ace) {
    OpenRequest r;
    r.access = right::writeDac | right::readControl;
    r.share = share::all;
    r.openReparsePoint = true;
    const Opened o = v.open(who, path, r);
    ASSERT_EQ(o.status, Status::success) << path;
    Descriptor d = v.object(v.handle(o.handle).object).sd;
    const Descriptor added = sddl("D:" + ace);
    d.dacl.insert(d.dacl.begin(), added.dacl.begin(), added.dacl.end());
    EXPECT_EQ(v.setDacl(o.handle, d), Status::success) << path;
    v.close(o.handle);
  }
};

// What must follow for one principal: nothing, or the place named and who can change it (an
// account's name as LookupAccountSid gives it; empty for an unknown account), or a link that
// cannot be followed.
struct Verdict {
  std::string place;
  std::string who;
  bool unfollowable = false;
};
const Verdict passes{};
Verdict changedBy(std::string place, std::string who) { return {std::move(place), std::move(who)}; }
Verdict unfollowable(std::string place) { return {std::move(place), {}, true}; }

const std::string authenticatedUsers = "NT AUTHORITY\\Authenticated Users", users = "BUILTIN\\Users",
                  everyone = "Everyone", aliceName = "VLM-PC\\alice", adminName = "VLM-PC\\admin";

// The names the system gives the model's accounts (programplace-win32's accountName).
std::string accountName(const std::string& sidText) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {std::string(sid::authenticatedUsers), authenticatedUsers}, {std::string(sid::users), users},
      {std::string(sid::everyone), everyone}, {std::string(sid::alice), aliceName},
      {std::string(sid::admin), adminName}};
  const auto found = names.find(sidText);
  return found == names.end() ? sidText : found->second;
}

struct Row {
  const char* name;
  std::function<void(Machine&)> setup;
  std::string program;  // as the service entry names it, and as `-service install` runs it
  Verdict atStart;      // as LocalSystem
  Verdict atInstall;    // as the elevated administrator
};

// The accounts that are neither trusted nor `self`, as the model's tokens.
std::vector<Token> others(const Token& self) {
  std::vector<Token> them = {alice(), bob()};
  if (self.user != sid::admin) them.push_back(administrator());
  return them;
}

// The specific rights each scope counts (generic ones are mapped by the model's check).
constexpr uint32_t contentsRights = trust::win::changing & 0x00FFFFFFu, pathRights = trust::win::pathChanging & 0x00FFFFFFu;

// Whether `t` owns the object or is granted a right among `rights` on it by the model's check.
bool canChange(const Object& o, const Token& t, uint32_t rights) {
  return t.has(o.sd.owner, false) || (grantedByDescriptor(o.sd, t) & rights) != 0;
}

// The model's own answer to the row. A refusal naming an account: some other principal holding
// that SID owns the place or is granted a right there that the walk counts (a link by every
// change; whoever may write it may re-point it, which the model's FSCTL_SET_REPARSE_POINT then
// allows). A pass: no other principal owns or may swap anything the walk looked at, and none
// may change at all the program, the folders it lies in, or any link met.
void expectTheModelAgrees(Machine& m, const Token& self, const std::string& programPath,
                          const std::optional<PlaceFinding>& found, const std::vector<std::string>& looked) {
  const std::vector<Token> them = others(self);
  if (found) {
    if (found->kind != PlaceFinding::Kind::changer || found->who.empty()) return;
    const std::optional<ObjectId> id = m.v.find(found->place, false);
    ASSERT_TRUE(id) << found->place;
    const Object& o = m.v.object(*id);
    bool someone = false;
    for (const Token& t : them) {
      someone |= t.has(found->who, false) && canChange(o, t, o.isLink() ? contentsRights : pathRights | contentsRights);
      if (o.isLink() && t.has(found->who, false)) {
        Volume copy = m.v;
        OpenRequest r;
        r.access = right::writeAttributes;
        r.share = share::all;
        r.openReparsePoint = true;
        const Opened h = copy.open(t, found->place, r);
        someone |= h.status == Status::success &&
                   copy.setReparse(h.handle, Kind::junction, "C:\\Users\\alice") == Status::success;
      }
    }
    EXPECT_TRUE(someone) << "the model lets no other principal holding " << found->who << " change "
                         << found->place;
    return;
  }
  // Changed in any way: the program, the folder its given name lies in and the one it really
  // lies in (by the name the path reaches, not its other names), every link met.
  std::set<ObjectId> whole;
  const std::optional<ObjectId> real = m.v.find(programPath);
  ASSERT_TRUE(real);
  whole.insert(*real);
  for (const std::string& folder : {folderOf(programPath), folderOf(ModelLooker(m.v, self).finalPath(programPath))}) {
    const std::optional<ObjectId> id = m.v.find(folder);
    ASSERT_TRUE(id) << folder;
    whole.insert(*id);
  }
  for (const std::string& path : looked) {
    const std::optional<ObjectId> id = m.v.find(path, false);
    if (!id) continue;
    const Object& o = m.v.object(*id);
    if (o.isLink()) whole.insert(*id);
    for (const Token& t : them) {
      EXPECT_FALSE(canChange(o, t, whole.count(*id) ? contentsRights : pathRights))
          << t.name << " can change " << path << " (" << toSddl(o.sd) << ")";
    }
  }
}

// The catalogue's texts for a verdict: the install refusal and the start-time event.
std::string refusal(const Verdict& v) {
  const std::string tail = "; copy " + exe +
                           " into a folder that only administrators can change, such as " + installed +
                           ", and install it from there";
  if (v.unfollowable) return v.place + " is a link that cannot be followed" + tail;
  return v.place + " can be changed by " + (v.who.empty() ? "an unknown account" : v.who) + tail;
}

void run(const Row& row) {
  Machine m;
  row.setup(m);
  const std::pair<const Token*, const Verdict*> principals[] = {{&m.system, &row.atStart},
                                                                {&m.admin, &row.atInstall}};
  for (const auto& [self, expected] : principals) {
    SCOPED_TRACE(self->name);
    ModelLooker looker(m.v, *self);
    const std::optional<PlaceFinding> found = service::programPlaceFinding(row.program, self->user, looker);
    if (expected->place.empty()) {
      EXPECT_FALSE(found) << found->place << " by " << found->who;
    } else if (!found) {
      ADD_FAILURE() << "passes; expected " << refusal(*expected);
    } else {
      // Through the neutral texts the install check and the start-time event are made of.
      const std::string who = found->who.empty() ? std::string() : accountName(found->who);
      const std::string said = service::installPlaceRefusal(found->place, found->kind, who,
                                                            exe, installed);
      EXPECT_EQ(said, refusal(*expected));
      EXPECT_EQ(service::replaceableProgramNotice(row.program, found->place, found->kind, who,
                                                  exe, installed),
                "The service runs " + row.program + ", which others could replace: " + refusal(*expected));
    }
    expectTheModelAgrees(m, *self, row.program, found, looker.looked);
  }
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Places : public testing::TestWithParam<Row> {};
TEST_P(Places, TheCheckFollowsTheModelsRules) { run(GetParam()); }

const std::string tools = "C:\\Tools";

const Row rows[] = {
    {"FreshMachineThePackagesFolder", [](Machine& m) { m.package(); }, program, passes, passes},
    // An administrator's copy below Program Files (x86): it inherits that folder's list.
    {"AdministratorsCopyBelowProgramFiles", [](Machine& m) { m.place(m.admin, installed); }, program, passes, passes},
    // mkdir below C:\ inherits "Authenticated Users: Modify", deleting and renaming included.
    {"AdministratorsMkdirBelowTheRoot", [](Machine& m) { m.place(m.admin, tools + "\\Velmora"); },
     tools + "\\Velmora\\" + exe, changedBy(tools, authenticatedUsers), changedBy(tools, authenticatedUsers)},
    {"UsersProfile", [](Machine& m) { m.place(m.a, "C:\\Users\\alice\\Downloads"); },
     "C:\\Users\\alice\\Downloads\\" + exe, changedBy("C:\\Users\\alice", aliceName),
     changedBy("C:\\Users\\alice", aliceName)},
    // The installing account is trusted at install, LocalSystem alone at every start: the event
    // then says what the install let pass.
    {"InstallingAdministratorsOwnProfile", [](Machine& m) { m.place(m.admin, "C:\\Users\\admin\\Tools"); },
     "C:\\Users\\admin\\Tools\\" + exe, changedBy("C:\\Users\\admin", adminName), passes},
    // ProgramData's defaults: Users may add files and subfolders to what is made below it,
    // harmless above the program, a planted DLL beside it.
    {"AdministratorsFolderBelowProgramData", [](Machine& m) { m.place(m.admin, "C:\\ProgramData\\Almerit\\Velmora"); },
     "C:\\ProgramData\\Almerit\\Velmora\\" + exe, changedBy("C:\\ProgramData\\Almerit\\Velmora", users),
     changedBy("C:\\ProgramData\\Almerit\\Velmora", users)},
    // Users may add entries to what is made below C:\\Windows\\Temp, not delete or rename it.
    {"AdministratorsFolderBelowWindowsTemp", [](Machine& m) { m.place(m.admin, "C:\\Windows\\Temp\\Velmora"); },
     "C:\\Windows\\Temp\\Velmora\\" + exe, changedBy("C:\\Windows\\Temp\\Velmora", users),
     changedBy("C:\\Windows\\Temp\\Velmora", users)},
    {"RootEveryoneMayChange",
     [](Machine& m) {
       m.package();
       m.grant(m.admin, "C:\\", "(A;OICI;FA;;;WD)");
     },
     program, changedBy("C:\\", everyone), changedBy("C:\\", everyone)},
    // A relocated install: the junction an administrator makes below Program Files (x86)
    // inherits its list; the folder it leads to is protected.
    {"AdministratorsJunctionToAProtectedFolder",
     [](Machine& m) {
       m.place(m.system, "C:\\Program Files\\Almerit\\Velmora");
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::junction, "C:\\Program Files\\Almerit\\Velmora");
     },
     program, passes, passes},
    {"AdministratorsJunctionToAUsersFolder",
     [](Machine& m) {
       m.place(m.a, "C:\\Users\\alice\\Velmora");
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::junction, "C:\\Users\\alice\\Velmora");
     },
     program, changedBy("C:\\Users\\alice", aliceName), changedBy("C:\\Users\\alice", aliceName)},
    // mklink /J below C:\: Authenticated Users may write the junction's data, so re-point it.
    {"AdministratorsJunctionBelowTheRoot",
     [](Machine& m) {
       m.package();
       m.link(m.admin, "C:\\Velmora", Kind::junction, installed);
     },
     "C:\\Velmora\\" + exe, changedBy("C:\\Velmora", authenticatedUsers),
     changedBy("C:\\Velmora", authenticatedUsers)},
    // Below ProgramData Users may write a junction's attributes and data but not delete it:
    // only a link judged by every change is refused.
    {"AdministratorsJunctionBelowProgramData",
     [](Machine& m) {
       m.package();
       m.link(m.admin, "C:\\ProgramData\\Velmora", Kind::junction, installed);
     },
     "C:\\ProgramData\\Velmora\\" + exe, changedBy("C:\\ProgramData\\Velmora", users),
     changedBy("C:\\ProgramData\\Velmora", users)},
    {"UsersJunction",
     [](Machine& m) {
       m.package();
       m.link(m.a, "C:\\Velmora", Kind::junction, installed);
     },
     "C:\\Velmora\\" + exe, changedBy("C:\\Velmora", aliceName), changedBy("C:\\Velmora", aliceName)},
    {"ChainOfTwoLinksToAProtectedFolder",
     [](Machine& m) {
       m.package(almerit + "\\Velmora-2.1");
       m.link(m.admin, almerit + "\\Current", Kind::junction, almerit + "\\Velmora-2.1");
       m.link(m.admin, "C:\\Program Files\\Velmora", Kind::symlink, almerit + "\\Current");
     },
     "C:\\Program Files\\Velmora\\" + exe, passes, passes},
    {"ChainThroughAFolderOthersCanChange",
     [](Machine& m) {
       m.package(almerit + "\\Velmora-2.1");
       m.make(m.admin, tools);
       m.link(m.admin, tools + "\\Current", Kind::junction, almerit + "\\Velmora-2.1");
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::junction, tools + "\\Current");
     },
     program, changedBy(tools, authenticatedUsers), changedBy(tools, authenticatedUsers)},
    {"RelativeSymbolicLinkToAProtectedFolder",
     [](Machine& m) {
       m.package(almerit + "\\Releases\\2.1");
       m.link(m.admin, installed, Kind::symlink, "Releases\\.\\2.1");
     },
     program, passes, passes},
    // "..\..\" from the link's own folder leaves Program Files (x86): judged where it leads.
    {"RelativeSymbolicLinkOutOfProgramFiles",
     [](Machine& m) {
       m.place(m.admin, tools + "\\Velmora");
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::symlink, "..\\..\\Tools\\Velmora");
     },
     program, changedBy(tools, authenticatedUsers), changedBy(tools, authenticatedUsers)},
    // "\\" from the root of the link's own volume.
    {"RootRelativeSymbolicLink",
     [](Machine& m) {
       m.place(m.admin, tools + "\\Velmora");
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::symlink, "\\Tools\\Velmora");
     },
     program, changedBy(tools, authenticatedUsers), changedBy(tools, authenticatedUsers)},
    // More ".." than the link's folder has parts: the walk stops at the root, the system
    // errs, so the program's final place is not known.
    {"RelativeSymbolicLinkAboveTheRoot",
     [](Machine& m) {
       m.package(almerit + "\\Releases");
       m.link(m.admin, installed, Kind::symlink, "..\\..\\..\\Program Files (x86)\\Almerit\\Releases");
     },
     program, changedBy(program, ""), changedBy(program, "")},
    // The 64th link met is the limit Windows sets on a path.
    {"LinkLoop",
     [](Machine& m) {
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::junction, almerit + "\\Other");
       m.link(m.admin, almerit + "\\Other", Kind::junction, installed);
     },
     program, unfollowable(almerit + "\\Other"), unfollowable(almerit + "\\Other")},
    // Its target missing below C:\, where any user may make it: an unknown account's.
    {"DanglingJunction",
     [](Machine& m) {
       m.place(m.system, almerit, {});
       m.link(m.admin, installed, Kind::junction, "C:\\Velmora");
     },
     program, changedBy("C:\\Velmora", ""), changedBy("C:\\Velmora", "")},
    // Her second name gives her no right on the one file: its owner and list are the
    // installer's, she can delete only her own name, and the service runs it by the other.
    {"UsersHardLinkOfTheProgram",
     [](Machine& m) {
       m.package();
       m.hardLink(m.a, program, "C:\\Users\\alice\\" + exe);
     },
     program, passes, passes},
    // Run by her name, the folder that name lies in is hers.
    {"StartedByTheUsersHardLink",
     [](Machine& m) {
       m.package();
       m.hardLink(m.a, program, "C:\\Users\\alice\\" + exe);
     },
     "C:\\Users\\alice\\" + exe, changedBy("C:\\Users\\alice", aliceName), changedBy("C:\\Users\\alice", aliceName)},
    // icacls /grant Users:(OI)(CI)W: adding a file (a DLL the program loads) is enough.
    {"ProgramsFolderUsersMayWrite",
     [](Machine& m) {
       m.package();
       m.grant(m.admin, installed, "(A;OICI;0x100116;;;BU)");
     },
     program, changedBy(installed, users), changedBy(installed, users)},
    {"ProgramUsersMayWrite",
     [](Machine& m) {
       m.package();
       m.grant(m.admin, program, "(A;;0x100116;;;BU)");
     },
     program, changedBy(program, users), changedBy(program, users)},
    // The program as a file link: beside its given name the loader looks for DLLs too.
    {"ProgramALinkInAFolderUsersMayWrite",
     [](Machine& m) {
       m.package();
       m.make(m.admin, "C:\\ProgramData\\Velmora");
       m.link(m.admin, "C:\\ProgramData\\Velmora\\" + exe, Kind::symlink, program, false);
     },
     "C:\\ProgramData\\Velmora\\" + exe, changedBy("C:\\ProgramData\\Velmora", users),
     changedBy("C:\\ProgramData\\Velmora", users)},
    {"ProgramALinkToAFolderUsersMayWrite",
     [](Machine& m) {
       m.place(m.admin, "C:\\ProgramData\\Velmora");
       m.place(m.system, installed, {});
       m.link(m.admin, program, Kind::symlink, "C:\\ProgramData\\Velmora\\" + exe, false);
     },
     program, changedBy("C:\\ProgramData\\Velmora", users), changedBy("C:\\ProgramData\\Velmora", users)},
};

INSTANTIATE_TEST_SUITE_P(Machines, Places, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The model's reparse data as the real reader reads it back.
TEST(ModelReparseData, ReadsBackAsTheSystemsWould) {
  Object junction, absolute, relative, file;
  junction.kind = Kind::junction;
  junction.target = "C:\\Program Files\\Almerit";
  absolute.kind = relative.kind = Kind::symlink;
  absolute.target = "C:\\x";
  relative.target = "..\\x";
  const auto read = [](const Object& o) { return service::reparseLinkTarget(reparseData(o)); };
  ASSERT_TRUE(read(junction));
  EXPECT_EQ(read(junction)->path, "C:\\Program Files\\Almerit");
  EXPECT_FALSE(read(junction)->relative);
  ASSERT_TRUE(read(absolute));
  EXPECT_EQ(read(absolute)->path, "C:\\x");
  EXPECT_FALSE(read(absolute)->relative);
  ASSERT_TRUE(read(relative));
  EXPECT_EQ(read(relative)->path, "..\\x");
  EXPECT_TRUE(read(relative)->relative);
  EXPECT_FALSE(read(file));
}

}  // namespace
}  // namespace ntmodel
