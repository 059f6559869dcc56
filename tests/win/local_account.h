// A second, ordinary local account for the checks only a real Windows machine shows: made for
// one run with a random name ("vlm-attacker-" and six hex digits) and a strong password, a
// member of Users only; programs run as it through CreateProcessWithLogonW, so that what they
// make is that account's; deleted with its profile afterwards. Needs an elevated caller and
// netapi32 and userenv. Shared by win.other_account_test and tools/win/otheraccount.exe (the
// end-to-end tests' account).
#pragma once

#include <windows.h>
#include <lm.h>
#include <sddl.h>
#include <userenv.h>

#include <string>

#include "common/scoped-win32.h"
#include "common/utf.h"
#include "datafolder/folderguard-win32.h"

namespace wintest {

struct LocalAccount {
  std::wstring name, password, sid;
};

inline std::wstring sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  ScopedLocal owned(text);
  return text;
}

// The name of the well-known group `sid` on this system (localised).
inline std::wstring groupName(const wchar_t* sid) {
  PSID group = nullptr;
  if (!ConvertStringSidToSidW(sid, &group)) return {};
  ScopedLocal owned(group);
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, group, name, &nameLength, domain, &domainLength, &use)) return {};
  return name;
}

// Makes the account into `account`: empty on success, else why not. The name stays set once the
// account exists, so that deleteLocalAccount removes it also when a later step failed.
inline std::string makeLocalAccount(LocalAccount& account) {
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

// Deletes the account's profile and the account: empty when both are gone, else what is left.
inline std::string deleteLocalAccount(const LocalAccount& account) {
  if (account.name.empty()) return {};
  std::string left;
  // The profile is unloaded a moment after the last process of the logon ends.
  if (!account.sid.empty()) {
    bool gone = false;
    for (int attempt = 0; attempt < 40 && !gone; ++attempt) {
      gone = DeleteProfileW(account.sid.c_str(), nullptr, nullptr) || GetLastError() == ERROR_FILE_NOT_FOUND ||
             GetLastError() == ERROR_PATH_NOT_FOUND;
      if (!gone) Sleep(500);
    }
    if (!gone) left = "the profile of " + narrow(account.name) + " is left: " + std::to_string(GetLastError());
  }
  if (NET_API_STATUS status = NetUserDel(nullptr, account.name.c_str()); status != NERR_Success) {
    if (!left.empty()) left += "; ";
    left += narrow(account.name) + " is left: NetUserDel failed: " + std::to_string(status);
  }
  return left;
}

// Runs `program` with the whole command line `commandLine` as the account, from `folder`, and
// waits up to a minute: its exit status, or ~0 with `problem` saying why it did not run to its end.
inline DWORD runAsAccount(const LocalAccount& account, const std::wstring& program, std::wstring commandLine,
                          const std::wstring& folder, std::string& problem) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessWithLogonW(account.name.c_str(), L".", account.password.c_str(), LOGON_WITH_PROFILE, program.c_str(),
                               commandLine.data(), 0, nullptr, folder.c_str(), &startup, &started)) {
    problem = "CreateProcessWithLogonW failed: " + std::to_string(GetLastError());
    return ~DWORD(0);
  }
  ScopedHandle process(started.hProcess), thread(started.hThread);
  if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
    problem = "still running after a minute";
    return ~DWORD(0);
  }
  DWORD code = ~DWORD(0);
  if (!GetExitCodeProcess(process.get(), &code)) problem = "GetExitCodeProcess failed: " + std::to_string(GetLastError());
  return code;
}

}  // namespace wintest
