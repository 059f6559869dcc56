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
#include "windows_only.h"

namespace {

using wintest::readFile;
using wintest::securityText;
using wintest::underWine;

std::wstring sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  ScopedLocal owned(text);
  return text;
}

// The local account of the run: made once for the suite, deleted with its profile after it.
struct Account {
  std::wstring name, password, sid;
  std::string problem;  // why it could not be made; empty when it was
};
Account account;

// The name of the well-known group `sid` on this system (localised).
std::wstring groupName(const wchar_t* sid) {
  PSID group = nullptr;
  if (!ConvertStringSidToSidW(sid, &group)) return {};
  ScopedLocal owned(group);
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, group, name, &nameLength, domain, &domainLength, &use)) return {};
  return name;
}

std::string makeAccount() {
  account.name = widen("vlm-attacker-" + datafolder::randomHex().substr(0, 6));
  // Upper and lower case, digits and signs: whatever the machine's password policy asks.
  account.password = widen("Vw!" + datafolder::randomHex() + datafolder::randomHex() + "-q7Z");
  USER_INFO_1 user{};
  user.usri1_name = account.name.data();
  user.usri1_password = account.password.data();
  user.usri1_priv = USER_PRIV_USER;
  user.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
  DWORD bad = 0;
  if (NET_API_STATUS status = NetUserAdd(nullptr, 1, reinterpret_cast<BYTE*>(&user), &bad); status != NERR_Success) {
    account.name.clear();
    return "NetUserAdd failed: " + std::to_string(status);
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid, domainSize = 256;
  wchar_t domain[256];
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, account.name.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
    return "LookupAccountNameW failed: " + std::to_string(GetLastError());
  }
  account.sid = sidText(sid);
  LOCALGROUP_MEMBERS_INFO_0 member{sid};
  const std::wstring users = groupName(L"S-1-5-32-545");
  NET_API_STATUS added = NetLocalGroupAddMembers(nullptr, users.c_str(), 0, reinterpret_cast<BYTE*>(&member), 1);
  if (added != NERR_Success && added != ERROR_MEMBER_IN_ALIAS) return "adding to Users failed: " + std::to_string(added);
  return {};
}

void deleteAccount() {
  if (account.name.empty()) return;
  // The profile is unloaded a moment after the last process of the logon ends.
  if (!account.sid.empty()) {
    bool gone = false;
    for (int attempt = 0; attempt < 40 && !gone; ++attempt) {
      gone = DeleteProfileW(account.sid.c_str(), nullptr, nullptr) || GetLastError() == ERROR_FILE_NOT_FOUND ||
             GetLastError() == ERROR_PATH_NOT_FOUND;
      if (!gone) Sleep(500);
    }
    EXPECT_TRUE(gone) << "the profile of " << narrow(account.name) << " is left: " << GetLastError();
  }
  EXPECT_EQ(NetUserDel(nullptr, account.name.c_str()), DWORD(NERR_Success)) << narrow(account.name) << " is left";
  account = {};
}

std::wstring inQuotes(const std::wstring& argument) { return L"\"" + argument + L"\""; }

class OtherAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (underWine() || !wintest::elevated()) return;
    account.problem = makeAccount();
  }
  static void TearDownTestSuite() { deleteAccount(); }

  void SetUp() override {
    if (underWine()) GTEST_SKIP() << "Wine cannot log on another account (CreateProcessWithLogonW)";
    ASSERT_TRUE(wintest::elevated()) << "run this test as an administrator (elevated): it makes a local account";
    ASSERT_TRUE(account.problem.empty()) << account.problem;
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
    std::wstring commandLine = inQuotes(attacker) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessWithLogonW(account.name.c_str(), L".", account.password.c_str(), LOGON_WITH_PROFILE,
                                 attacker.c_str(), commandLine.data(), 0, nullptr, widen(base).c_str(), &startup,
                                 &started)) {
      ADD_FAILURE() << "CreateProcessWithLogonW failed: " << GetLastError();
      return ~DWORD(0);
    }
    ScopedHandle process(started.hProcess), thread(started.hThread);
    EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    DWORD code = ~DWORD(0);
    GetExitCodeProcess(process.get(), &code);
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
  EXPECT_EQ(memberOf, std::vector<std::wstring>{groupName(L"S-1-5-32-545")});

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
