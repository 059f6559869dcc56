// The data-folder guard on a real disk: folders made with the protected access list, a vendor or
// data folder others may change moved aside and made afresh, a junction or a hard-linked file at
// either name moved aside, no other program's handle stopping a pass, a user's folder held open
// named with its holder, and a removal that never goes through a link.
// Wine keeps no access lists and makes no junctions: those checks run on Windows only.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "datafolder/datafolder-win32.h"
#include "datafolder/folderguard-win32.h"
#include "datafolder/store.h"
#include "disk_files.h"
#include "windows_only.h"

namespace datafolder {
namespace {

using wintest::makeJunction;
using wintest::readFile;
using wintest::securityText;
using wintest::setAccessList;
using wintest::underWine;
using wintest::writeFile;

// Gives `path` a foreign owner and an empty protected access list: nobody but the owner may
// even read its permissions, as a user who made the folder first could arrange. Setting
// another account as owner needs the restore privilege (an elevated run).
bool lockOut(const std::string& path) {
  if (!ImpersonateSelf(SecurityImpersonation)) return false;
  struct Revert {
    ~Revert() { RevertToSelf(); }
  } revert;
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) return false;
  ScopedHandle owned(token);
  TOKEN_PRIVILEGES privilege{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  if (!LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &privilege.Privileges[0].Luid) ||
      !AdjustTokenPrivileges(token, FALSE, &privilege, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS) {
    return false;
  }
  PSID foreign = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1001", &foreign)) return false;
  ScopedLocal ownedSid(foreign);
  ACL empty;
  InitializeAcl(&empty, sizeof empty, ACL_REVISION);
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(widen(path).c_str()), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               foreign, nullptr, &empty, nullptr) == ERROR_SUCCESS;
}

class FolderGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = wintest::testFolderPath("guard-test");
    vendor = joinPath(base, "Almerit");
    data = joinPath(vendor, "Velmora");
    elsewhere = joinPath(base, "elsewhere");
    ASSERT_TRUE(CreateDirectoryW(widen(base).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(widen(elsewhere).c_str(), nullptr));
  }

  void TearDown() override {
    // Junctions go first, as links, so that nothing is deleted through them.
    for (const std::string& path : {data, vendor}) {
      if (GetFileAttributesW(widen(path).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) RemoveDirectoryW(widen(path).c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(base)), ignored);
  }

  Error store(const std::string& content) { return wintest::storeAllowedEntities(data, content); }
  static bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::string base, vendor, data, elsewhere;
};

// The protected access list in SDDL: "D:P" (maybe with "AI" after it) and exactly these entries.
void expectProtectedForm(const std::string& folder) {
  std::string text = securityText(folder);
  size_t list = text.find("D:P");
  ASSERT_NE(list, std::string::npos) << folder << ": " << text;
  std::string entries = text.substr(text.find('(', list));
  EXPECT_EQ(entries, "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)") << folder << ": " << text;
}

TEST_F(FolderGuardTest, MakesMissingFoldersWithTheProtectedAccessList) {
  ASSERT_TRUE(store("fresh").ok());
  EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists; read back: " << securityText(data);
  for (const std::string& folder : {vendor, data}) {
    std::string text = securityText(folder);
    EXPECT_TRUE(text.starts_with("O:SY") || text.starts_with("O:BA")) << folder << ": " << text;
    expectProtectedForm(folder);
  }
}

// The fresh folder that takes a moved folder's name gets the protected list too (under Wine this
// shows only with a wineserver under umask 0: win.folderguard_umask0).
TEST_F(FolderGuardTest, TheFreshFolderInAMovedFoldersPlaceIsProtectedToo) {
  ASSERT_TRUE(store("first").ok());
  setAccessList(data, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)");
  Error e = store("second");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "second");
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists; read back: " << securityText(data);
  expectProtectedForm(data);
}

struct RecordingLog : Logger {
  void info(std::string_view) override {}
  void error(std::string_view message) override { errors.emplace_back(message); }
  std::vector<std::string> errors;
};

// The entries in `folder` whose names match `pattern`.
std::vector<std::string> entriesNamed(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> found;
  WIN32_FIND_DATAW entry;
  ScopedFind search(FindFirstFileW(widen(joinPath(folder, pattern)).c_str(), &entry));
  if (!search) return found;
  do found.push_back(joinPath(folder, narrow(entry.cFileName)));
  while (FindNextFileW(search.get(), &entry));
  return found;
}

// The entries in `folder` whose names say they were moved aside from `name`.
std::vector<std::string> movedAside(const std::string& folder, const std::string& name = "Velmora") {
  return entriesNamed(folder, name + ".untrusted-*");
}

constexpr const wchar_t* everyoneMayChange = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)";

TEST_F(FolderGuardTest, MovesADataFolderOthersMayChangeAsideUnderASoundVendorFolder) {
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(data).c_str(), nullptr));
  writeFile(joinPath(data, "allowedEntities"), "planted");
  setAccessList(data, everyoneMayChange);
  const std::string vendorBefore = securityText(vendor);
  auto log = std::make_shared<RecordingLog>();
  reportFolderMovesTo(log);
  Error e = store("fresh");
  reportFolderMovesTo(nullptr);
  ASSERT_TRUE(e.ok()) << e.message();
  std::vector<std::string> moved = movedAside(vendor);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(readFile(joinPath(moved[0], "allowedEntities")), "planted");
  EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
  ASSERT_EQ(log->errors.size(), 1u);
  EXPECT_EQ(log->errors[0], "The data folder " + data + " lets S-1-1-0 change it; moved it aside to " + moved[0] +
                                " and made a new one");
  EXPECT_EQ(securityText(vendor), vendorBefore);  // sound: left as it is
  // The fresh folder is sound: the next write moves nothing.
  ASSERT_TRUE(store("again").ok());
  EXPECT_EQ(movedAside(vendor).size(), 1u);
  if (underWine()) GTEST_SKIP() << "Wine maps access lists to Unix modes; read back: " << securityText(data);
  expectProtectedForm(data);
}

// A vendor folder others may change is moved aside with everything in it (the data folder and
// other products' files), made afresh, and only then the data folder is made inside it.
TEST_F(FolderGuardTest, MovesAVendorFolderOthersMayChangeAsideWithEverythingInIt) {
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(data).c_str(), nullptr));
  writeFile(joinPath(data, "allowedEntities"), "planted");
  writeFile(joinPath(vendor, "other product"), "theirs");
  setAccessList(vendor, everyoneMayChange);
  auto log = std::make_shared<RecordingLog>();
  reportFolderMovesTo(log);
  Error e = store("fresh");
  reportFolderMovesTo(nullptr);
  ASSERT_TRUE(e.ok()) << e.message();
  std::vector<std::string> moved = movedAside(base, "Almerit");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(readFile(joinPath(moved[0], "Velmora\\allowedEntities")), "planted");
  EXPECT_EQ(readFile(joinPath(moved[0], "other product")), "theirs");
  EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
  EXPECT_FALSE(exists(joinPath(vendor, "other product")));
  ASSERT_EQ(log->errors.size(), 1u);
  EXPECT_EQ(log->errors[0], "The vendor folder " + vendor + " lets S-1-1-0 change it; moved it aside to " + moved[0] +
                                ", with everything in it, and made a new one");
  ASSERT_TRUE(store("again").ok());
  EXPECT_EQ(movedAside(base, "Almerit").size(), 1u);
  if (underWine()) GTEST_SKIP() << "Wine maps access lists to Unix modes; read back: " << securityText(vendor);
  expectProtectedForm(vendor);
  expectProtectedForm(data);
}

// The hold asks for no access that sharing governs: it stops no one, so a folder renamed away
// while held (only trusted accounts can) is noticed before a file takes its place.
TEST_F(FolderGuardTest, AHeldFolderRenamedAwayIsNoticedBeforeAFileTakesItsPlace) {
  ASSERT_TRUE(store("first").ok());
  auto held = HeldDataFolder::open(data, false);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(held->stillInPlace().ok());
  ASSERT_TRUE(MoveFileW(widen(data).c_str(), widen(joinPath(vendor, "moved")).c_str())) << GetLastError();
  EXPECT_EQ(held->stillInPlace().message(),
            "open " + data + ": the folder was moved or replaced while the file was on its way; nothing is stored");
}

// Another program holding the folder: for reading (a user who may read the service's folders),
// with each sharing mode, or judging it with DELETE. None stops a pass: the folders are judged and
// held with access no sharing mode governs, and the file is stored, whether it exists or not.
TEST_F(FolderGuardTest, NoOtherProgramsHandleOnTheFoldersStopsAPass) {
  const struct {
    const char* name;
    DWORD access, share;
  } holders[] = {
      {"reading, sharing nothing", GENERIC_READ, 0},
      {"reading, sharing reading", GENERIC_READ, FILE_SHARE_READ},
      {"reading, sharing reading and writing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"judging with DELETE, sharing everything", DELETE | FILE_LIST_DIRECTORY | READ_CONTROL,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& holder : holders) {
    for (const std::string* folder : {&vendor, &data}) {
      for (bool exists : {true, false}) {
        SCOPED_TRACE(std::string(holder.name) + " on " + *folder + (exists ? ", the file there" : ", no file yet"));
        ASSERT_TRUE(store("before").ok());
        if (!exists) {
          ASSERT_TRUE(DeleteFileW(widen(joinPath(data, "allowedEntities")).c_str()));
        }
        ScopedFile other(CreateFileW(widen(*folder).c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(other) << GetLastError();
        Error e = store("after");
        EXPECT_TRUE(e.ok()) << e.message();
        EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), e.ok() ? "after" : (exists ? "before" : ""));
        EXPECT_EQ(movedAside(vendor).size() + movedAside(base, "Almerit").size(), 0u);
      }
    }
  }
}

// A folder judged sound is held only if the name still holds that same folder.
TEST_F(FolderGuardTest, HoldsOnlyTheFolderThatWasJudged) {
  const std::string other = joinPath(base, "other");
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(other).c_str(), nullptr));
  ScopedFile parent(CreateFileW(widen(base).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(parent);
  BY_HANDLE_FILE_INFORMATION judged;
  {
    ScopedFile look(CreateFileW(widen(vendor).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(look);
    ASSERT_TRUE(GetFileInformationByHandle(look.get(), &judged));
  }
  EXPECT_TRUE(holdJudged(parent.get(), vendor, judged).ok());
  // Another folder put in its place (renamed there, as its owner could).
  ASSERT_TRUE(MoveFileW(widen(vendor).c_str(), widen(joinPath(base, "judged")).c_str()));
  ASSERT_TRUE(MoveFileW(widen(other).c_str(), widen(vendor).c_str()));
  const Coded<ScopedFile> held = holdJudged(parent.get(), vendor, judged);
  EXPECT_TRUE(held.failed());
  EXPECT_EQ(held.code(), win::nameTakenByAnother);
}

// A file with another name at either folder's name is nobody's to trust, whoever may change it:
// its name is moved aside, the file itself neither opened for writing nor changed, its other name
// left where it is.
TEST_F(FolderGuardTest, AHardLinkedFileAtAFoldersNameIsMovedAsideAndItsOtherNameKept) {
  const std::string victim = joinPath(elsewhere, "victim");
  writeFile(victim, "not the service's");
  struct Writable {  // on every way out, or the folder cannot be removed
    std::string path;
    ~Writable() { SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_NORMAL); }
  } writable{victim};
  for (bool atVendor : {true, false}) {
    SCOPED_TRACE(atVendor ? "at the vendor folder's name" : "at the data folder's name");
    const std::string path = atVendor ? vendor : data;
    if (!atVendor) {
      ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
    }
    ASSERT_TRUE(CreateHardLinkW(widen(path).c_str(), widen(victim).c_str(), nullptr)) << GetLastError();
    SetFileAttributesW(widen(victim).c_str(), FILE_ATTRIBUTE_READONLY);  // as a file its maker cannot change
    auto log = std::make_shared<RecordingLog>();
    reportFolderMovesTo(log);
    Error e = store("fresh");
    reportFolderMovesTo(nullptr);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
    std::vector<std::string> moved = movedAside(atVendor ? base : vendor, atVendor ? "Almerit" : "Velmora");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(readFile(moved[0]), "not the service's");
    EXPECT_EQ(readFile(victim), "not the service's");
    EXPECT_TRUE(GetFileAttributesW(widen(victim).c_str()) & FILE_ATTRIBUTE_READONLY);
    ASSERT_EQ(log->errors.size(), 1u);
    EXPECT_EQ(log->errors[0], "The file " + path + ", where the " + (atVendor ? "vendor" : "data") +
                                  " folder belongs, has 2 links; moved it aside to " + moved[0] + " and made the folder");
    SetFileAttributesW(widen(moved[0]).c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(DeleteFileW(widen(moved[0]).c_str()));
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(vendor)), ignored);
  }
}

// A user's folder held open without delete sharing cannot be moved: every pass fails, saying who
// holds it and that nothing is stored, and touches nothing of the user's; the first pass after the
// holder lets go takes the name back.
TEST_F(FolderGuardTest, AUsersFolderHeldOpenCannotBeMovedAndSaysWhoHoldsIt) {
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(data).c_str(), nullptr));
  writeFile(joinPath(data, "allowedEntities"), "the user's list");
  setAccessList(vendor, everyoneMayChange);
  const std::string vendorBefore = securityText(vendor);
  {
    ScopedFile holder(CreateFileW(widen(vendor).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(holder) << GetLastError();
    for (int pass = 0; pass < 2; ++pass) {
      Error e = store("fresh");
      // The holder is this test itself, which the guard does not name.
      EXPECT_EQ(e.message(), "open " + vendor + ": the folder lets S-1-1-0 change it and cannot be moved aside: it is "
                             "held open by a program the system does not name. Nothing is stored until that program "
                             "lets it go");
      EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "the user's list");
      EXPECT_EQ(securityText(vendor), vendorBefore);
      EXPECT_TRUE(movedAside(base, "Almerit").empty());
      EXPECT_EQ(entriesNamed(base, "Almerit.new-*").size(), 0u);  // the fresh folder is not left behind
    }
  }
  ASSERT_TRUE(store("fresh").ok());
  EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
  ASSERT_EQ(movedAside(base, "Almerit").size(), 1u);
  EXPECT_EQ(readFile(joinPath(movedAside(base, "Almerit")[0], "Velmora\\allowedEntities")), "the user's list");
}

// The system's folder above the guarded ones held open by a reader that shares nothing: the move
// never renames with an invalid folder; a failure names what failed.
TEST_F(FolderGuardTest, AReaderHoldingTheFolderAboveNeverTurnsTheMoveIntoAnotherError) {
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  setAccessList(vendor, everyoneMayChange);
  ScopedFile holder(CreateFileW(widen(base).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(holder) << GetLastError();
  Error e = store("fresh");
  holder.reset();  // listing the folder to look is reading it too
  // Wine's rename does not open the folder it renames into.
  if (underWine()) {
    EXPECT_TRUE(e.ok()) << e.message();
  }
  if (e.ok()) {
    EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
    EXPECT_EQ(movedAside(base, "Almerit").size(), 1u);
  } else {
    // Windows opens the folder a rename goes into for adding an entry, which that reader's
    // sharing refuses: the error says so.
    EXPECT_NE(e.message().find(systemErrorText(ERROR_SHARING_VIOLATION)), std::string::npos) << e.message();
  }
  EXPECT_EQ(e.message().find(systemErrorText(ERROR_BAD_DEV_TYPE)), std::string::npos) << e.message();
}

TEST_F(FolderGuardTest, MovesAsideADataFolderThatLocksTheSystemOut) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists";
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(data).c_str(), nullptr));
  ASSERT_TRUE(lockOut(data)) << "run this test as an administrator (elevated): it needs the restore privilege";
  EXPECT_EQ(securityText(data), "unreadable");
  ASSERT_TRUE(store("fresh").ok());
  EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
  EXPECT_EQ(movedAside(vendor).size(), 1u);
  expectProtectedForm(data);
}

TEST_F(FolderGuardTest, AFileInAFoldersPlaceOrAMissingFolder) {
  writeFile(vendor, "a file");
  Error e = store("new");
  EXPECT_EQ(e.message().rfind("mkdir " + vendor + ": ", 0), 0u) << e.message();
  EXPECT_EQ(HeldDataFolder::open(data, false).error().message().rfind("open " + vendor + ": ", 0), 0u);
  EXPECT_EQ(readFile(vendor), "a file");
  DeleteFileW(widen(vendor).c_str());

  // Checking creates nothing.
  e = HeldDataFolder::open(data, false).error();
  EXPECT_EQ(e.message().rfind("open " + vendor + ": ", 0), 0u) << e.message();
  EXPECT_FALSE(exists(vendor));
  e = SystemDataFolder(data).remove("updateinfo.txt");
  EXPECT_EQ(e.message().rfind("open " + vendor + ": ", 0), 0u) << e.message();
}

TEST_F(FolderGuardTest, AFileOthersMayChangeAtAFoldersNameIsMovedAside) {
  for (bool atVendor : {true, false}) {
    SCOPED_TRACE(atVendor ? "at the vendor folder's name" : "at the data folder's name");
    const std::string path = atVendor ? vendor : data;
    if (!atVendor) {
      ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
    }
    writeFile(path, "a user's file");
    setAccessList(path, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;WD)");
    auto log = std::make_shared<RecordingLog>();
    reportFolderMovesTo(log);
    Error e = store("fresh");
    reportFolderMovesTo(nullptr);
    ASSERT_TRUE(e.ok()) << e.message();
    std::vector<std::string> moved = movedAside(atVendor ? base : vendor, atVendor ? "Almerit" : "Velmora");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(readFile(moved[0]), "a user's file");
    EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
    ASSERT_EQ(log->errors.size(), 1u);
    EXPECT_EQ(log->errors[0], "The file " + path + ", where the " + (atVendor ? "vendor" : "data") +
                                  " folder belongs, lets S-1-1-0 change it; moved it aside to " + moved[0] +
                                  " and made the folder");
    DeleteFileW(widen(moved[0]).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(vendor)), ignored);
  }
}

// A junction at either folder's name may be anyone's: the junction itself is moved aside, nothing
// is written or deleted through it.
TEST_F(FolderGuardTest, MovesAJunctionAsideAndNeverWritesOrDeletesThroughIt) {
  writeFile(joinPath(elsewhere, "updateinfo.txt"), "someone else's");
  writeFile(joinPath(elsewhere, "disableUpdateCheck.txt"), "");
  for (bool vendorIsLink : {false, true}) {
    SCOPED_TRACE(vendorIsLink ? "vendor folder a junction" : "data folder a junction");
    const std::string link = vendorIsLink ? vendor : data;
    if (!vendorIsLink) {
      ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
    }
    if (underWine()) GTEST_SKIP() << "Wine makes no junctions; the end-to-end test uses Unix links";
    ASSERT_TRUE(makeJunction(link, vendorIsLink ? base + "\\elsewhere" : elsewhere)) << GetLastError();
    EXPECT_FALSE(SystemDataFolder(data).present("disableUpdateCheck.txt"));  // moved, not followed
    std::vector<std::string> moved = movedAside(vendorIsLink ? base : vendor, vendorIsLink ? "Almerit" : "Velmora");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(GetFileAttributesW(widen(moved[0]).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_TRUE(store("new").ok());
    EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "new");
    EXPECT_TRUE(SystemDataFolder(data).remove("updateinfo.txt").failed());  // none in the fresh folder
    EXPECT_FALSE(exists(joinPath(elsewhere, "Velmora")));
    EXPECT_FALSE(exists(joinPath(elsewhere, "allowedEntities")));
    EXPECT_EQ(readFile(joinPath(elsewhere, "updateinfo.txt")), "someone else's");
    ASSERT_TRUE(RemoveDirectoryW(widen(moved[0]).c_str()));
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(vendor)), ignored);
  }
}

TEST_F(FolderGuardTest, RemovingALinkedUpdateinfoRemovesTheLinkOnly) {
  ASSERT_TRUE(store("stored").ok());
  if (underWine()) GTEST_SKIP() << "Wine makes no junctions; the end-to-end test uses Unix links";
  ASSERT_TRUE(makeJunction(joinPath(data, "updateinfo.txt"), elsewhere)) << GetLastError();
  const std::string kept = joinPath(elsewhere, "kept");
  writeFile(kept, "someone else's");
  SetFileAttributesW(widen(kept).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(SystemDataFolder(data).remove("updateinfo.txt").ok());
  EXPECT_FALSE(exists(joinPath(data, "updateinfo.txt")));
  EXPECT_EQ(readFile(kept), "someone else's");
  EXPECT_TRUE(GetFileAttributesW(widen(kept).c_str()) & FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(widen(kept).c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace datafolder
