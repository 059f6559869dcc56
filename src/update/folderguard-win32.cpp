// The data-folder guard on Windows: the folder's own attributes (a link is not followed), its
// owner and access list read through a handle that keeps it from being renamed meanwhile, and
// the repair with the protected access list.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/folderguard.h"

namespace update {
namespace {

// A file in the folder's place: as creating the folder reports it, or as opening it would.
Error notAFolder(const std::string& path, bool create) {
  return fileError(create ? "mkdir" : "open", path, create ? ERROR_ALREADY_EXISTS : ERROR_DIRECTORY);
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  ScopedLocal owned(text);
  return narrow(text);
}

AccessEntry readEntry(const ACE_HEADER* header) {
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

// The protected form, made from its SDDL text; owned through LocalFree.
class ProtectedSecurity {
 public:
  // ERROR_SUCCESS or the failure's code.
  DWORD make() {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(protectedFolderSddl).c_str(),
                                                              SDDL_REVISION_1, &made, nullptr)) {
      return GetLastError();
    }
    descriptor_.reset(made);
    return ERROR_SUCCESS;
  }
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }
  PSID owner() const {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor(), &owner, &defaulted);
    return owner;
  }
  PACL accessList() const {
    PACL acl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorDacl(descriptor(), &present, &acl, &defaulted);
    return acl;
  }

 private:
  ScopedLocal descriptor_;
};

DWORD createProtectedFolder(const std::wstring& path) {
  ProtectedSecurity security;
  if (DWORD code = security.make()) return code;
  // No owner at creation: the creator's default owner (SYSTEM or Administrators for the
  // service) is kept, since not every caller may name Administrators as owner; the check
  // below repairs any other.
  SECURITY_DESCRIPTOR withoutOwner;
  InitializeSecurityDescriptor(&withoutOwner, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&withoutOwner, TRUE, security.accessList(), FALSE);
  SetSecurityDescriptorControl(&withoutOwner, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &withoutOwner, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) return ERROR_SUCCESS;
  return GetLastError();
}

Error readFacts(HANDLE folder, FolderFacts& facts) {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &acl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return systemError(code);
  ScopedLocal owned(descriptor);
  facts.owner = sidText(owner);
  facts.hasAccessList = acl != nullptr;
  if (acl) {
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(acl, i, &ace)) return lastError();
      facts.accessList.push_back(readEntry(static_cast<const ACE_HEADER*>(ace)));
    }
  }
  return Error::none();
}

// Enables the backup and take-ownership privileges for the calling thread while it lives, on
// a copy of the process token; the thread goes back to the process token afterwards.
class PrivilegedThread {
 public:
  PrivilegedThread() {
    if (!ImpersonateSelf(SecurityImpersonation)) return;
    impersonating_ = true;
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) return;
    ScopedHandle owned(token);
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_TAKE_OWNERSHIP_NAME}) {
      TOKEN_PRIVILEGES privilege{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
      // A privilege the token lacks is simply not enabled; the access that needs it then fails.
      if (LookupPrivilegeValueW(nullptr, name, &privilege.Privileges[0].Luid)) {
        AdjustTokenPrivileges(token, FALSE, &privilege, 0, nullptr, nullptr);
      }
    }
  }
  ~PrivilegedThread() {
    if (impersonating_) RevertToSelf();
  }
  PrivilegedThread(const PrivilegedThread&) = delete;
  PrivilegedThread& operator=(const PrivilegedThread&) = delete;

 private:
  bool impersonating_ = false;
};

// Reads the folder's owner and access list and repairs them if others could change the folder.
// Without privileges, an access denial sets `denied` and returns: the caller tries again with
// them, taking ownership first (as owner, Administrators may then set the access list).
Error inspectAndRepair(const std::string& path, FolderFacts facts, bool create, bool privileged, bool& denied) {
  denied = false;
  const std::wstring wide = widen(path);
  // Held without delete sharing until the end: nobody can rename the folder away and put a
  // link in its place between the check and the repair.
  ScopedFile folder(CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!folder) {
    DWORD code = GetLastError();
    denied = code == ERROR_ACCESS_DENIED && !privileged;
    return fileError("open", path, code);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(folder.get(), &info)) facts.attributes |= info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (Error e = readFacts(folder.get(), facts)) return e.prefixed("open " + path + ": ");

  FolderJudgement judgement = judgeFolder(facts);
  switch (judgement.verdict) {
    case FolderVerdict::sound:
      return Error::none();
    case FolderVerdict::link:
      return Error(linkRefusal(path));
    case FolderVerdict::notFolder:
      return notAFolder(path, create);
    case FolderVerdict::repair:
      break;
  }
  // The repair is trusted once the system accepts it: some systems (Wine) keep no access list
  // and would read back the same finding.
  ProtectedSecurity security;
  DWORD code = security.make();
  auto set = [&](SECURITY_INFORMATION what, PSID owner, PACL acl) {
    return SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT, what, owner, nullptr, acl, nullptr);
  };
  const SECURITY_INFORMATION accessList = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (code == ERROR_SUCCESS && !privileged) {
    code = set(OWNER_SECURITY_INFORMATION | accessList, security.owner(), security.accessList());
    denied = code == ERROR_ACCESS_DENIED;
  } else if (code == ERROR_SUCCESS) {
    code = set(OWNER_SECURITY_INFORMATION, security.owner(), nullptr);
    if (code == ERROR_SUCCESS) code = set(accessList, nullptr, security.accessList());
  }
  if (code != ERROR_SUCCESS) return Error(repairFailure(path, judgement.finding, systemErrorText(code)));
  return Error::none();
}

}  // namespace

Error secureFolder(const std::string& path, bool create) {
  const std::wstring wide = widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());  // of a link itself, not of its target
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (!create || (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)) {
      return fileError(create ? "mkdir" : "open", path, code);
    }
    code = createProtectedFolder(wide);
    if (code != ERROR_SUCCESS && code != ERROR_ALREADY_EXISTS) return fileError("mkdir", path, code);
    attributes = GetFileAttributesW(wide.c_str());  // also when someone else made it meanwhile
    if (attributes == INVALID_FILE_ATTRIBUTES) return fileError("mkdir", path, GetLastError());
  }
  FolderFacts facts;
  facts.attributes = attributes;
  const FolderVerdict byAttributes = judgeFolder(facts).verdict;
  if (byAttributes == FolderVerdict::link) return Error(linkRefusal(path));
  if (byAttributes == FolderVerdict::notFolder) return notAFolder(path, create);

  bool denied = false;
  Error e = inspectAndRepair(path, facts, create, false, denied);
  if (!denied) return e;
  // Someone who owns the folder can lock the system out of it. LocalSystem (and an elevated
  // administrator) may still read it for backup and take it over; only for this, and only on
  // this thread.
  PrivilegedThread privileged;
  return inspectAndRepair(path, facts, create, true, denied);
}

Error guardDataFolder(const std::string& dataFolder) {
  for (const std::string& folder : guardedFolders(dataFolder)) {
    if (Error e = secureFolder(folder, false)) return e;
  }
  return Error::none();
}

}  // namespace update
