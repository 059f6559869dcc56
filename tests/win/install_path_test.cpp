// The install check's walk of the program's path on a real disk (programPlaceChanger, as
// -service install and every service start run it): each junction met is read and followed to
// where it leads, so a protected folder reached through one passes and a folder others can
// change, reached through one or lying on the way to one, is the finding. Wine makes no
// junctions and tells no link's target: there only the paths without links run (the end-to-end
// control tests hold Wine's answers for its Unix links).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/paths.h"
#include "common/utf.h"
#include "datafolder/folderguard-win32.h"
#include "disk_files.h"
#include "service/programplace-win32.h"
#include "windows_only.h"

namespace service {
namespace {

using wintest::makeJunction;
using wintest::setAccessList;
using wintest::underWine;
using wintest::writeFile;

constexpr const wchar_t* everyoneMayChange = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)";

class InstallPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string given = wintest::testFolderPath("install-path");
    ASSERT_TRUE(CreateDirectoryW(widen(given).c_str(), nullptr));
    // In the full, long form the system's final path takes, whatever form the temporary folder has.
    wchar_t plain[MAX_PATH], full[MAX_PATH];
    ASSERT_TRUE(GetFullPathNameW(widen(given).c_str(), MAX_PATH, plain, nullptr));
    DWORD n = GetLongPathNameW(plain, full, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    base = narrow(std::wstring(full, n));
    const Coded<std::string> account = trust::processAccount();
    ASSERT_TRUE(account.ok()) << account.code();
    self = *account;
    // Only the trusted accounts may change it, whatever the temporary folder passes on.
    setAccessList(base, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    for (const char* name : {"sound", "sound2", "open"}) {
      ASSERT_TRUE(CreateDirectoryW(widen(at(name)).c_str(), nullptr));
      writeFile(joinPath(at(name), "VelmoraUpdater.exe"), "the program");
    }
    setAccessList(at("open"), everyoneMayChange);
  }

  void TearDown() override {
    // Links first, as links, so that nothing is deleted through them.
    for (const char* link : {"toSound", "toOpen", "openLink", "sound\\L1", "open\\L2"}) {
      if (GetFileAttributesW(widen(at(link)).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveDirectoryW(widen(at(link)).c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(base)), ignored);
  }

  std::string at(const std::string& relative) const { return joinPath(base, relative); }
  std::string program(const std::string& folder) const { return joinPath(at(folder), "VelmoraUpdater.exe"); }

  std::string base, self;
};

std::string described(const std::optional<PlaceChanger>& found) {
  if (!found) return "nothing found";
  return found->place + (found->kind == PlaceFinding::Kind::unreadable ? " (a link that cannot be followed)"
                                                                       : " (can be changed by " + found->who + ")");
}

TEST_F(InstallPathTest, APathWithoutLinksIsJudgedByItsFolders) {
  const std::optional<PlaceChanger> none = programPlaceChanger(program("sound"), self);
  EXPECT_FALSE(none) << described(none);
  const std::optional<PlaceChanger> found = programPlaceChanger(program("open"), self);
  ASSERT_TRUE(found) << program("open");
  EXPECT_EQ(found->place, at("open")) << described(found);
  EXPECT_EQ(found->kind, PlaceFinding::Kind::changer);
  EXPECT_FALSE(found->who.empty());
}

// Junctions made with FSCTL_SET_REPARSE_POINT: read with FSCTL_GET_REPARSE_POINT, each is followed
// and judged where it lies and where it leads.
TEST_F(InstallPathTest, AJunctionIsFollowedAndJudgedWhereItLiesAndWhereItLeads) {
  if (underWine()) GTEST_SKIP() << "Wine makes no junctions and tells no link's target";
  ASSERT_TRUE(makeJunction(at("toSound"), at("sound"))) << GetLastError();
  ASSERT_TRUE(makeJunction(at("toOpen"), at("open"))) << GetLastError();
  ASSERT_TRUE(makeJunction(at("openLink"), at("sound"))) << GetLastError();
  setAccessList(at("openLink"), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301ff;;;WD)");  // anyone may re-point it
  // A chain: sound\L1 -> open\L2 -> sound2. Whoever may change `open` may re-point L2.
  ASSERT_TRUE(makeJunction(at("open\\L2"), at("sound2"))) << GetLastError();
  ASSERT_TRUE(makeJunction(at("sound\\L1"), at("open\\L2"))) << GetLastError();
  const struct {
    const char* through;
    const char* found;  // nullptr: nothing
  } cases[] = {
      {"toSound", nullptr},
      {"toOpen", "open"},
      {"openLink", "openLink"},
      {"sound\\L1", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.through);
    const std::optional<PlaceChanger> found = programPlaceChanger(program(c.through), self);
    if (!c.found) {
      EXPECT_FALSE(found) << described(found);
      continue;
    }
    ASSERT_TRUE(found) << program(c.through);
    EXPECT_EQ(found->place, at(c.found)) << described(found);
    EXPECT_EQ(found->kind, PlaceFinding::Kind::changer) << described(found);
  }
}

}  // namespace
}  // namespace service
