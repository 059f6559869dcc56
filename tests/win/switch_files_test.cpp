// The update-check switch and the removal of updateinfo.txt on a real disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../native/recording_logger.h"
#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "datafolder/datafolder-win32.h"
#include "update/schedule.h"
#include "windows_only.h"

namespace {

using datafolder::SystemDataFolder;


class SwitchFiles : public ::testing::Test {
 public:
  std::string base, dir;

  // The folder and the one above it are the test's own: a removal checks (and may repair)
  // both, as it does the vendor and the data folder.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    static int serial = 0;
    base = joinPath(narrow(temp), "velmora-switch-" + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(++serial));
    dir = joinPath(base, "Velmora");
    ASSERT_TRUE(CreateDirectoryW(widen(base).c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr)) << GetLastError();
  }
  void TearDown() override {
    // Best effort: clear what a test left, read-only attributes included.
    std::function<void(const std::string&)> clear = [&](const std::string& folder) {
      WIN32_FIND_DATAW found;
      HANDLE h = FindFirstFileW(widen(joinPath(folder, "*")).c_str(), &found);
      if (h == INVALID_HANDLE_VALUE) return;
      do {
        std::string name = narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        std::wstring path = widen(joinPath(folder, name));
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          clear(joinPath(folder, name));
          RemoveDirectoryW(path.c_str());
        } else {
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(h, &found));
      FindClose(h);
    };
    clear(base);
    RemoveDirectoryW(widen(base).c_str());
  }

  std::wstring path(std::string_view name) const { return widen(joinPath(dir, name)); }
  void makeFile(std::string_view name, DWORD attributes = FILE_ATTRIBUTE_NORMAL) const {
    ScopedFile f(CreateFileW(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
    ASSERT_TRUE(f) << GetLastError();
  }
  void makeFolder(std::string_view name) const { ASSERT_TRUE(CreateDirectoryW(path(name).c_str(), nullptr)); }
  bool exists(std::string_view name) const { return GetFileAttributesW(path(name).c_str()) != INVALID_FILE_ATTRIBUTES; }
};

TEST_F(SwitchFiles, PresenceCountsFilesAndFoldersAndOnlyNotFoundAsAbsent) {
  makeFile("file");
  makeFolder("folder");
  SystemDataFolder folder(dir);
  SystemDataFolder missingFolder(joinPath(dir, "no-such-folder"));

  EXPECT_TRUE(folder.present("file"));
  EXPECT_TRUE(folder.present("folder"));
  EXPECT_FALSE(folder.present("missing"));                // ERROR_FILE_NOT_FOUND
  EXPECT_FALSE(missingFolder.present("missing"));         // ERROR_PATH_NOT_FOUND
  EXPECT_FALSE(SystemDataFolder("\\\\no-such-host.invalid\\share").present("missing"));  // a network path that is not there
  EXPECT_TRUE(folder.present("bad|name"));                // ERROR_INVALID_NAME: not known to be absent
}

// A folder that is refused or cannot exist holds nothing: not even a switch whose status cannot
// be read. Whoever controls a refused folder switches nothing.
TEST_F(SwitchFiles, NothingIsPresentInAFolderThatCannotBeUsed) {
  makeFile("file");
  EXPECT_FALSE(SystemDataFolder(joinPath(dir, "file")).present("disableUpdateCheck.txt"));
  EXPECT_FALSE(SystemDataFolder(joinPath(dir, "file\\Velmora")).present("disableUpdateCheck.txt"));
  EXPECT_FALSE(SystemDataFolder(joinPath(dir, "bad|name")).present("disableUpdateCheck.txt"));
}

TEST_F(SwitchFiles, PresenceFollowsSymbolicLinks) {
  // Wine 8 reports success but makes no link at all.
  if (wintest::underWine()) GTEST_SKIP() << "Wine makes no symbolic links";
  makeFile("target");
  // Making a symbolic link needs its privilege: an administrator's elevated run.
  ASSERT_TRUE(CreateSymbolicLinkW(path("live").c_str(), path("target").c_str(), 0)) << GetLastError();
  ASSERT_TRUE(CreateSymbolicLinkW(path("dangling").c_str(), path("gone").c_str(), 0)) << GetLastError();
  WIN32_FIND_DATAW link;
  HANDLE found = FindFirstFileW(path("dangling").c_str(), &link);
  ASSERT_NE(found, INVALID_HANDLE_VALUE) << GetLastError();
  FindClose(found);
  SystemDataFolder folder(dir);
  EXPECT_TRUE(folder.present("live"));
  EXPECT_FALSE(folder.present("dangling"));
}

struct RemovalCase {
  const char* name;
  std::function<void(SwitchFiles&)> arrange;
  bool removed;
  bool left;  // an entry of that name is there afterwards
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class Removal : public SwitchFiles, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(Removal, RemovesFilesReadOnlyFilesAndEmptyFoldersOnly) {
  GetParam().arrange(*this);
  Error e = SystemDataFolder(dir).remove("updateinfo.txt");
  EXPECT_EQ(!e.failed(), GetParam().removed) << e.message();
  EXPECT_EQ(exists("updateinfo.txt"), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Removal,
    ::testing::Values(RemovalCase{"File", [](SwitchFiles& t) { t.makeFile("updateinfo.txt"); }, true, false},
                      RemovalCase{"ReadOnlyFile",
                                  [](SwitchFiles& t) { t.makeFile("updateinfo.txt", FILE_ATTRIBUTE_READONLY); }, true, false},
                      RemovalCase{"EmptyFolder", [](SwitchFiles& t) { t.makeFolder("updateinfo.txt"); }, true, false},
                      RemovalCase{"FolderWithContent",
                                  [](SwitchFiles& t) {
                                    t.makeFolder("updateinfo.txt");
                                    t.makeFile("updateinfo.txt\\inner");
                                  },
                                  false, true},
                      RemovalCase{"Missing", [](SwitchFiles&) {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwitchFiles, FileHeldOpenByAnotherStaysAndKeepsItsReadOnlyAttribute) {
  makeFile("updateinfo.txt", FILE_ATTRIBUTE_READONLY);
  ScopedFile holder(CreateFileW(path("updateinfo.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr));
  ASSERT_TRUE(holder);
  EXPECT_TRUE(SystemDataFolder(dir).remove("updateinfo.txt").failed());
  EXPECT_TRUE(exists("updateinfo.txt"));
  EXPECT_TRUE(GetFileAttributesW(path("updateinfo.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
}

// The worker's switch operations over this folder: what each situation logs and leaves.
struct SwitchCase {
  const char* name;
  std::function<void(SwitchFiles&)> arrange;
  bool disabled;
  std::vector<std::string> log;
  bool updateinfoLeft;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class Switch : public SwitchFiles, public ::testing::WithParamInterface<SwitchCase> {};

struct NoClock : update::Clock {
  void sleep(std::chrono::milliseconds) override {}
  std::unique_ptr<update::Ticker> startTicker(std::chrono::milliseconds) override { return nullptr; }
  unsigned randomBelow(unsigned) override { return 0; }
};
struct NoDownload : update::Downloader {
  Error updateFile(std::string_view, std::string_view) override { return Error("not here"); }
};

TEST_P(Switch, TestsAndRemovesAsTheWorkerDoes) {
  GetParam().arrange(*this);
  NoClock clock;
  NoDownload download;
  SystemDataFolder folder(dir);
  RecordingLogger log;
  update::Schedule schedule(clock, download, folder, log);

  ASSERT_EQ(schedule.isUpdateCheckDisabled(), GetParam().disabled);
  if (GetParam().disabled) schedule.deleteUpdatecheckFile();
  EXPECT_EQ(log.lines, GetParam().log);
  EXPECT_EQ(exists("updateinfo.txt"), GetParam().updateinfoLeft);
}

const std::string kFound = "I: File disableUpdateCheck.txt found; don't check for updates.";

INSTANTIATE_TEST_SUITE_P(
    Situations, Switch,
    ::testing::Values(
        SwitchCase{"Absent", [](SwitchFiles& t) { t.makeFile("updateinfo.txt"); }, false, {}, true},
        SwitchCase{"FileWithReadOnlyUpdateinfo",
                   [](SwitchFiles& t) {
                     t.makeFile("disableUpdateCheck.txt");
                     t.makeFile("updateinfo.txt", FILE_ATTRIBUTE_READONLY);
                   },
                   true, {kFound, "I: Deleted updateinfo file"}, false},
        SwitchCase{"FolderWithoutUpdateinfo", [](SwitchFiles& t) { t.makeFolder("disableUpdateCheck.txt"); }, true,
                   {kFound}, false},
        // A folder in updateinfo.txt's place that is not empty stays, unlogged.
        SwitchCase{"FileWithUpdateinfoFolderInUse",
                   [](SwitchFiles& t) {
                     t.makeFile("disableUpdateCheck.txt");
                     t.makeFolder("updateinfo.txt");
                     t.makeFile("updateinfo.txt\\inner");
                   },
                   true, {kFound}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
