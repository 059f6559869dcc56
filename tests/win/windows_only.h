// What the Windows tests share for the checks only a real Windows machine shows: whether this is
// Wine (where such a check is skipped with its reason), an object's owner and access list as
// SDDL, a protected access list set on a path, and a junction made by hand.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/scoped-win32.h"
#include "common/utf.h"

namespace wintest {

// Wine's ntdll exports wine_get_version; Windows' never has.
inline bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Owner and access list of `path` as SDDL, with the protection flag; "unreadable" when the
// descriptor cannot be read.
inline std::string securityText(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  ScopedLocal owned(descriptor);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return "unconvertible";
  }
  ScopedLocal ownedText(text);
  return narrow(text);
}

// Replaces the access list of `path` (protected, as given) and leaves the owner.
inline void setAccessList(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  ScopedLocal owned(descriptor);
  PACL acl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(widen(path).c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            DWORD(ERROR_SUCCESS));
}

// Makes the empty folder `link` a junction to `target` with FSCTL_SET_REPARSE_POINT (no privilege
// needed, unlike a symbolic link). False where junctions cannot be made (Wine).
inline bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(widen(link).c_str(), nullptr)) return false;
  ScopedFile folder(CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return false;
  wchar_t full[MAX_PATH];
  if (!GetFullPathNameW(widen(target).c_str(), MAX_PATH, full, nullptr)) return false;
  std::wstring substitute = L"\\??\\" + std::wstring(full);
  // Mount-point reparse data ("REPARSE_DATA_BUFFER"): tag, data length, reserved, then offsets
  // and lengths of the substitute and print names, then both names with their terminators (the
  // print name empty).
  std::vector<BYTE> buffer(8 + 8 + (substitute.size() + 2) * sizeof(wchar_t));
  auto word = [&](size_t at, WORD value) { memcpy(buffer.data() + at, &value, sizeof value); };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buffer.data(), &tag, sizeof tag);
  word(4, WORD(buffer.size() - 8));
  word(8, 0);
  word(10, WORD(substitute.size() * sizeof(wchar_t)));
  word(12, WORD((substitute.size() + 1) * sizeof(wchar_t)));
  word(14, 0);
  memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  if (!DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                       &returned, nullptr)) {
    return false;
  }
  return (GetFileAttributesW(widen(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The process token's user SID as text ("S-1-5-21-..."), or its default owner's.
inline std::string tokenSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  ScopedHandle owned(token);
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  if (!GetTokenInformation(token, which, buffer.data(), DWORD(buffer.size()), &size)) return {};
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  ScopedLocal ownedText(text);
  return narrow(text);
}

// Whether this process runs elevated (an administrator's full token).
inline bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  ScopedHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

}  // namespace wintest
