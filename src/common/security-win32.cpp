#include "common/security-win32.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>

#include "common/scoped-win32.h"
#include "common/utf.h"

namespace trust {
namespace {

// The decisions build without Windows headers and mirror these values: keep them the same.
static_assert(win::attributeDirectory == FILE_ATTRIBUTE_DIRECTORY &&
              win::attributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(win::writeData == FILE_WRITE_DATA && win::appendData == FILE_APPEND_DATA &&
              win::writeEa == FILE_WRITE_EA && win::deleteChild == FILE_DELETE_CHILD &&
              win::writeAttributes == FILE_WRITE_ATTRIBUTES && win::deleteAccess == DELETE &&
              win::writeDac == WRITE_DAC && win::writeOwner == WRITE_OWNER && win::genericAll == GENERIC_ALL &&
              win::genericWrite == GENERIC_WRITE);

// "S-1-<authority>-<rid>..." as the system writes a SID, at compile time.
constexpr std::string sidString(unsigned authority, std::initializer_list<unsigned long> rids) {
  auto decimal = [](unsigned long n) {
    std::string digits;
    do {
      digits.insert(digits.begin(), char('0' + n % 10));
      n /= 10;
    } while (n);
    return digits;
  };
  std::string text = "S-1-" + decimal(authority);
  for (unsigned long rid : rids) text += "-" + decimal(rid);
  return text;
}
constexpr unsigned ntAuthority = 5;  // SECURITY_NT_AUTHORITY's last byte; the others are 0
constexpr unsigned worldAuthority = 1;  // SECURITY_WORLD_SID_AUTHORITY
static_assert(SID_IDENTIFIER_AUTHORITY(SECURITY_NT_AUTHORITY).Value[5] == ntAuthority);
static_assert(SID_IDENTIFIER_AUTHORITY(SECURITY_WORLD_SID_AUTHORITY).Value[5] == worldAuthority);
static_assert(sidString(ntAuthority, {SECURITY_LOCAL_SYSTEM_RID}) == win::systemSid);
static_assert(sidString(ntAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}) == win::administratorsSid);
static_assert(win::trustedInstallerSid.starts_with(sidString(ntAuthority, {SECURITY_SERVICE_ID_BASE_RID}) + "-"));
static_assert(sidString(worldAuthority, {SECURITY_WORLD_RID}) == win::everyoneSid);
constexpr unsigned creatorAuthority = 3;  // SECURITY_CREATOR_SID_AUTHORITY
static_assert(SID_IDENTIFIER_AUTHORITY(SECURITY_CREATOR_SID_AUTHORITY).Value[5] == creatorAuthority);
static_assert(sidString(creatorAuthority, {SECURITY_CREATOR_OWNER_RID}) == win::creatorOwnerSid);
static_assert(sidString(creatorAuthority, {SECURITY_CREATOR_OWNER_RIGHTS_RID}) == win::ownerRightsSid);

AccessEntry readEntry(const ACE_HEADER* header) noexcept {
  AccessEntry entry;
  entry.flags = header->AceFlags;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Both have the mask and then the trustee right after the header.
      auto ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      entry.mask = ace->Mask;
      entry.sid = sidText(const_cast<DWORD*>(&ace->SidStart));
      break;
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      // Never seen on files; the trustee stays unknown, so any changing right counts.
      entry.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
      break;
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      entry.kind = AccessEntry::Kind::deny;
      break;
    default:
      entry.kind = AccessEntry::Kind::other;
  }
  return entry;
}

}  // namespace

std::string sidText(PSID sid) noexcept {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  ScopedLocal owned(text);
  return narrow(text);
}

Coded<std::string> accountOf(HANDLE process) noexcept {
  ScopedHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) return failedWith(GetLastError());
  // A TOKEN_USER and the longest SID fit.
  alignas(8) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return failedWith(GetLastError());
  std::string sid = sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  if (sid.empty()) return failedWith(GetLastError());
  return sid;
}

Coded<std::string> processAccount() noexcept { return accountOf(GetCurrentProcess()); }

Coded<ObjectFacts> readFacts(HANDLE object) noexcept {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &acl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return failedWith(code);
  ScopedLocal owned(descriptor);
  ObjectFacts facts;
  facts.owner = sidText(owner);
  facts.hasAccessList = acl != nullptr;
  if (acl) {
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(acl, i, &ace)) return failedWith(GetLastError());
      facts.accessList.push_back(readEntry(static_cast<const ACE_HEADER*>(ace)));
    }
  }
  return facts;
}

}  // namespace trust
