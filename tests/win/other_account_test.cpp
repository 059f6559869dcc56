// The data-folder guard against a second, ordinary local account: an account made for this run
// (a random name and strong password, a member of Users only) plants folders and files at the
// vendor and data folders' names below a folder of ProgramData's defaults, through
// tools/win/attacker.exe started as that user with CreateProcessWithLogonW, so that each is owned
// by that user. The guard must move each aside and write nothing below it. The account and its
// profile are deleted at the end, also after a failure. Needs an elevated run; Wine cannot log
// on another account.
#include <windows.h>
#include <lm.h>
#include <sddl.h>
#include <userenv.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "datafolder/folderguard-win32.h"
#include "disk_files.h"
#include "local_account.h"
#include "windows_only.h"

namespace {

using wintest::readFile;
using wintest::securityText;
using wintest::underWine;

// The local account of the run: made once for the suite, deleted with its profile after it.
wintest::LocalAccount account;
std::string accountProblem;  // why it could not be made; empty when it was

std::wstring inQuotes(const std::wstring& argument) { return L"\"" + argument + L"\""; }

class OtherAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (underWine() || !wintest::elevated()) return;
    accountProblem = wintest::makeLocalAccount(account);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(wintest::deleteLocalAccount(account), "");
    account = {};
  }

  void SetUp() override {
    if (underWine()) GTEST_SKIP() << "Wine cannot log on another account (CreateProcessWithLogonW)";
    ASSERT_TRUE(wintest::elevated()) << "run this test as an administrator (elevated): it makes a local account";
    ASSERT_TRUE(accountProblem.empty()) << accountProblem;
    wchar_t programData[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    // Made with ProgramData's defaults, as ProgramData itself: Users may add folders and files.
    base = joinPath(narrow(std::wstring(programData, n)), "velmora-account-test-" + std::to_string(GetCurrentProcessId()) +
                                                              "-" + datafolder::randomHex().substr(0, 4));
    ASSERT_TRUE(CreateDirectoryW(widen(base).c_str(), nullptr)) << GetLastError();
    vendor = joinPath(base, "Almerit");
    data = joinPath(vendor, "Velmora");
    // The user runs its own copy, from a folder it may read.
    wchar_t self[MAX_PATH];
    n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    const std::filesystem::path helper = std::filesystem::path(std::wstring(self, n)).parent_path().parent_path() / L"attacker.exe";
    attacker = widen(joinPath(base, "attacker.exe"));
    ASSERT_TRUE(CopyFileW(helper.c_str(), attacker.c_str(), TRUE)) << helper.string() << ": " << GetLastError();
  }

  void TearDown() override {
    std::error_code ignored;
    if (!base.empty()) std::filesystem::remove_all(std::filesystem::path(widen(base)), ignored);
  }

  // Runs attacker.exe as the account; its exit status (or a failure to start it).
  DWORD asTheUser(const std::wstring& arguments) {
    std::string problem;
    const DWORD code = wintest::runAsAccount(account, attacker, inQuotes(attacker) + L" " + arguments, widen(base), problem);
    EXPECT_EQ(problem, "");
    return code;
  }

  std::string base, vendor, data;
  std::wstring attacker;
};

// Every file at or below the entries of `folder` whose names say they were moved aside.
std::set<std::string> filesMovedAside(const std::string& folder) {
  std::set<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(widen(folder)), ignored)) {
    if (entry.path().filename().wstring().find(L".untrusted-") == std::wstring::npos) continue;
    if (!entry.is_directory()) {
      files.insert(narrow(entry.path().wstring()));
      continue;
    }
    for (const auto& below : std::filesystem::recursive_directory_iterator(entry.path(), ignored)) {
      if (!below.is_directory()) files.insert(narrow(below.path().wstring()));
    }
  }
  return files;
}

TEST_F(OtherAccountTest, WhatAnOrdinaryUserPlantsAtTheFoldersNamesIsMovedAsideAndNotWrittenTo) {
  // The account is what it should be: a member of Users and of nothing else.
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetUserGetLocalGroups(nullptr, account.name.c_str(), 0, 0, reinterpret_cast<BYTE**>(&groups),
                                  MAX_PREFERRED_LENGTH, &read, &total),
            DWORD(NERR_Success));
  std::vector<std::wstring> memberOf;
  for (DWORD i = 0; i < read; ++i) memberOf.emplace_back(groups[i].lgrui0_name);
  NetApiBufferFree(groups);
  EXPECT_EQ(memberOf, std::vector<std::wstring>{wintest::groupName(L"S-1-5-32-545")});

  const struct {
    const char* what;
    bool installerMadeVendor;  // the vendor folder made first by an administrator, with the defaults
    std::vector<std::wstring> steps;
    const char* planted;  // the user's file, relative to base
  } cases[] = {
      {"the vendor folder, with a data folder and a list in it", false,
       {L"mkdir Almerit", L"mkdir Almerit\\Velmora", L"write Almerit\\Velmora\\allowedEntities \"the user's list\""},
       "Almerit\\Velmora\\allowedEntities"},
      {"a file at the vendor folder's name", false, {L"write Almerit \"the user's list\""}, "Almerit"},
      {"the data folder and a list in it, in a vendor folder an installer made", true,
       {L"mkdir Almerit\\Velmora", L"write Almerit\\Velmora\\allowedEntities \"the user's list\""},
       "Almerit\\Velmora\\allowedEntities"},
      {"a file at the data folder's name, in a vendor folder an installer made", true,
       {L"write Almerit\\Velmora \"the user's list\""}, "Almerit\\Velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.installerMadeVendor) {
      ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr)) << GetLastError();
    }
    for (const std::wstring& step : c.steps) ASSERT_EQ(asTheUser(step), 0u) << narrow(step);
    // Planted by the user: its owner is that account.
    const std::string planted = joinPath(base, c.planted);
    ASSERT_EQ(readFile(planted), "the user's list");
    ASSERT_TRUE(securityText(planted).starts_with("O:" + narrow(account.sid))) << securityText(planted);

    const Error e = wintest::storeAllowedEntities(data, "fresh");
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(readFile(joinPath(data, "allowedEntities")), "fresh");
    for (const std::string& folder : {vendor, data}) {
      const std::string text = securityText(folder);
      EXPECT_TRUE(text.starts_with("O:SY") || text.starts_with("O:BA")) << folder << ": " << text;
    }
    EXPECT_NE(securityText(data).find("D:P"), std::string::npos) << securityText(data);
    // The user's file moved aside with the folder it was in, or alone, as it was; nothing else
    // below what was moved aside (nothing was written there).
    std::set<std::string> moved = filesMovedAside(base);
    std::set<std::string> movedInVendor = filesMovedAside(vendor);
    moved.insert(movedInVendor.begin(), movedInVendor.end());
    ASSERT_EQ(moved.size(), 1u) << "moved aside: " << testing::PrintToString(moved);
    EXPECT_EQ(readFile(*moved.begin()), "the user's list") << *moved.begin();
    EXPECT_TRUE(securityText(*moved.begin()).starts_with("O:" + narrow(account.sid))) << securityText(*moved.begin());

    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(widen(base)), ignored)) {
      if (entry.path().filename() != L"attacker.exe") std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace
