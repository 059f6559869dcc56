// The data-folder guard on Windows: each folder's own attributes (a link is not followed), its
// owner and access list read through the handle that is then kept, an untrusted data folder
// renamed away by handle and a fresh one made with the protected access list.
#include "datafolder/folderguard-win32.h"

#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <winternl.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"

namespace update {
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


// Set once by the worker before its first pass.
std::shared_ptr<Logger> moveLog;

std::string sidText(PSID sid) noexcept {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  ScopedLocal owned(text);
  return narrow(text);
}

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

// The protected form, made from its SDDL text without the owner (not every caller may name
// Administrators as owner; the creator's own is kept, and it is a trusted one).
class ProtectedSecurity {
 public:
  DWORD make() noexcept {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(protectedFolderSddl).c_str(),
                                                              SDDL_REVISION_1, &made, nullptr)) {
      return GetLastError();
    }
    full_.reset(made);
    PACL acl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorDacl(made, &present, &acl, &defaulted);
    InitializeSecurityDescriptor(&withoutOwner_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&withoutOwner_, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&withoutOwner_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return ERROR_SUCCESS;
  }
  PSECURITY_DESCRIPTOR descriptor() { return &withoutOwner_; }

 private:
  ScopedLocal full_;
  SECURITY_DESCRIPTOR withoutOwner_{};
};

// "20261214T221700Z" (no printf family in the program: it is large).
std::string utcStamp() noexcept {
  SYSTEMTIME now;
  GetSystemTime(&now);
  const unsigned parts[] = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  char text[] = "00000000T000000Z";
  char* end[] = {text + 4, text + 6, text + 8, text + 11, text + 13, text + 15};
  for (int i = 0; i < 6; ++i) {
    for (unsigned value = parts[i], at = 1; at <= (i == 0 ? 4u : 2u); ++at, value /= 10) end[i][-int(at)] = char('0' + value % 10);
  }
  return text;
}

std::string lastPart(const std::string& path) noexcept {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string besidePath(const std::string& path, const std::string& name) noexcept {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

constexpr ACCESS_MASK checkAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG holdSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;  // no renaming or deleting it meanwhile
constexpr DWORD holdRetryMs = 10, holdPatienceMs = 2000;

// Opens a guarded folder: below `parent` by its last part, or by path for the first one.
ScopedFile openFolder(HANDLE parent, const std::string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                      DWORD& error, PSECURITY_DESCRIPTOR security = nullptr) noexcept {
  const ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | (disposition == FILE_CREATE ? FILE_DIRECTORY_FILE : 0);
  if (parent) return openBelow(parent, widen(lastPart(path)), access, share, disposition, options, error, security);
  // The first folder: the path above it is the system's.
  if (disposition == FILE_CREATE) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    if (!CreateDirectoryW(widen(path).c_str(), &attributes)) {
      error = GetLastError();
      return ScopedFile();
    }
  }
  ScopedFile folder(CreateFileW(widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                                    SECURITY_IDENTIFICATION,
                                nullptr));
  if (!folder) error = GetLastError();
  return folder;
}

// A file in the folder's place: as creating the folder reports it, or as opening it would.
Error notAFolder(const std::string& path, bool create) noexcept {
  return fileError(create ? "mkdir" : "open", path, create ? ERROR_ALREADY_EXISTS : ERROR_DIRECTORY);
}

// A guarded name's object, opened for judging on the handle that a move then renames.
struct Judged {
  ScopedFile handle;
  DWORD moveError = 0;   // why this handle cannot move the object (no DELETE); 0 when it can
  bool readable = true;  // READ_CONTROL granted: its owner and access list can be read
};

// Judging shares deletion for the moment it takes, so that another program's own judging (which
// asks for DELETE) is not refused meanwhile. A rename during it does no harm: a move acts on the
// judged object wherever it is, and the hold is kept only if the name still holds that object.
constexpr ULONG judgeSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens whatever is at a guarded name (a link itself, not its target) with DELETE from the start,
// so that a move renames the object judged; without it when it is not granted or another program
// holds the object (then it cannot be moved); and, when the owner shut the system out of its
// security, with DELETE alone, which the parent's rights still grant.
Judged openToJudge(HANDLE parent, const std::string& path, ULONG disposition, PSECURITY_DESCRIPTOR security,
                   DWORD& error) noexcept {
  Judged judged;
  judged.handle = openFolder(parent, path, checkAccess | DELETE, judgeSharing, disposition, error, security);
  if (judged.handle || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) return judged;
  judged.moveError = error;
  judged.handle = openFolder(parent, path, checkAccess, judgeSharing, disposition, error, security);
  if (judged.handle || error != ERROR_ACCESS_DENIED || disposition != FILE_OPEN) return judged;
  judged.readable = false;
  judged.handle = openFolder(parent, path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, judgeSharing, FILE_OPEN, error);
  judged.moveError = judged.handle ? 0 : error;
  if (!judged.handle) error = ERROR_ACCESS_DENIED;  // what the first open said
  return judged;
}

// Renames the judged object away, by its handle, in the same parent, under a name that says
// why; a taken name is passed over for one with a random part.
Error moveAside(HANDLE parent, HANDLE judged, const std::string& path, FolderRole role, bool file,
                const std::string& finding) noexcept {
  const std::string stamp = utcStamp();
  std::string movedTo = besidePath(path, movedAsideName(lastPart(path), stamp));
  DWORD code = 0;
  ScopedFile root;
  if (!parent) {
    // The first guarded folder's parent is the system's root: opened only as the rename's
    // destination (a rename without one is not understood everywhere).
    size_t slash = path.find_last_of('\\');
    const std::string rootPath = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    root.reset(CreateFileW(widen(rootPath).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!root) code = GetLastError();
    parent = root.get();
  }
  for (int attempt = 0; parent && attempt < 8; ++attempt) {
    const std::string name = movedAsideCandidate(lastPart(path), stamp, attempt ? randomHex().substr(0, 8) : "");
    movedTo = besidePath(path, name);
    if (renameInto(judged, parent, widen(name), false)) {
      if (moveLog) moveLog->error(moveNotice(role, file, path, finding, movedTo));
      return Error::none();
    }
    code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) break;
  }
  return Error(moveFailure(file, path, finding, movedTo, systemErrorText(code)));
}

// Opens, checks and keeps one guarded folder; `folder` receives the held handle.
Error guardFolder(HANDLE parent, const std::string& path, FolderRole role, bool create, const std::string& self,
                  ScopedFile& folder) noexcept {
  bool moved = false;
  for (int round = 0; round < 3; ++round) {
    // Of a link itself, not of its target: a system that cannot open a link itself (Wine) shows it only here.
    const DWORD pathAttributes = GetFileAttributesW(widen(path).c_str());
    DWORD error = 0;
    Judged judged;
    bool made = false;
    if (pathAttributes == INVALID_FILE_ATTRIBUTES) {
      error = GetLastError();
      if (!create || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) {
        return fileError(create ? "mkdir" : "open", path, error);
      }
      ProtectedSecurity security;
      if (DWORD code = security.make()) return fileError("mkdir", path, code);
      judged = openToJudge(parent, path, FILE_CREATE, security.descriptor(), error);
      made = bool(judged.handle);
      if (!made && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return fileError("mkdir", path, error);
    }
    if (!judged.handle) judged = openToJudge(parent, path, FILE_OPEN, nullptr, error);
    FolderFacts facts;
    BY_HANDLE_FILE_INFORMATION info;
    bool handleIsTheEntry = true;
    if (judged.handle && GetFileInformationByHandle(judged.handle.get(), &info)) {
      facts.attributes = info.dwFileAttributes;
      if (pathAttributes != INVALID_FILE_ATTRIBUTES) facts.attributes |= pathAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      // A system that cannot open a link itself (Wine) opened its target: never move that.
      handleIsTheEntry = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (!judged.readable) {
        facts.securityReadable = false;
      } else if (Error e = readFacts(judged.handle.get(), facts)) {
        return e.prefixed(joinText({"open ", path, ": "}));
      }
    } else if (judged.handle || error != ERROR_ACCESS_DENIED || pathAttributes == INVALID_FILE_ATTRIBUTES) {
      return fileError(create ? "mkdir" : "open", path, judged.handle ? GetLastError() : error);
    } else {
      // Not even opened: the path's attributes still tell a link or a file.
      facts.attributes = pathAttributes;
      facts.securityReadable = false;
    }
    FolderJudgement judgement = judgeFolder(facts, self, role);
    switch (judgement.verdict) {
      case FolderVerdict::sound:
        judged.handle.reset();
        folder = holdJudged(parent, path, info, error);
        if (folder) return Error::none();
        if (error) return fileError(create ? "mkdir" : "open", path, error);
        continue;  // replaced since it was judged: judge what is there now
      case FolderVerdict::link:
        return Error(linkRefusal(path));
      case FolderVerdict::notFolder:
        return notAFolder(path, create);
      case FolderVerdict::moveAside:
        break;
    }
    const bool file = !(facts.attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (made) {
      // The folder just made is itself not trusted: this system gives new folders other owners.
      return Error(moveFailure(file, path, judgement.finding, path, "a new folder would be the same."));
    }
    if (moved) {
      // Something took the name again between the move and the making.
      return Error(moveFailure(file, path, judgement.finding, path, "another took its place at once."));
    }
    if (!judged.handle || judged.moveError || !handleIsTheEntry) {
      const std::string movedTo = besidePath(path, movedAsideName(lastPart(path), utcStamp()));
      const std::string reason =
          !handleIsTheEntry ? std::string("this system opens only what the link points to, which stays as it is.")
                            : systemErrorText(judged.moveError ? judged.moveError : ERROR_ACCESS_DENIED);
      return Error(moveFailure(file, path, judgement.finding, movedTo, reason));
    }
    if (Error e = moveAside(parent, judged.handle.get(), path, role, file, judgement.finding)) return e;
    moved = true;
    create = true;  // a fresh one in its place
  }
  return Error(joinText({"open ", path, ": the folder was replaced again and again while it was checked"}));
}

}  // namespace

void reportFolderMovesTo(std::shared_ptr<Logger> log) { moveLog = std::move(log); }

ScopedFile holdJudged(HANDLE parent, const std::string& path, const BY_HANDLE_FILE_INFORMATION& judged,
                      DWORD& error) noexcept {
  // Another program's judging holds DELETE for the moment it takes, and a hold that refuses delete
  // sharing cannot be opened beside it: wait that moment out, but not for long.
  ScopedFile held;
  for (DWORD waited = 0;; waited += holdRetryMs) {
    held = openFolder(parent, path, checkAccess, holdSharing, FILE_OPEN, error);
    if (held || error != ERROR_SHARING_VIOLATION || waited >= holdPatienceMs) break;
    Sleep(holdRetryMs);
  }
  BY_HANDLE_FILE_INFORMATION now;
  if (!held) return held;
  const DWORD pathAttributes = GetFileAttributesW(widen(path).c_str());
  if (!GetFileInformationByHandle(held.get(), &now) || now.dwVolumeSerialNumber != judged.dwVolumeSerialNumber ||
      now.nFileIndexHigh != judged.nFileIndexHigh || now.nFileIndexLow != judged.nFileIndexLow ||
      pathAttributes == INVALID_FILE_ATTRIBUTES || (pathAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error = 0;  // another object took the name
    return ScopedFile();
  }
  return held;
}

std::string randomHex() noexcept {
  unsigned char bytes[8] = {};
  RtlGenRandom(bytes, sizeof bytes);
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) text += {hexDigits[b >> 4], hexDigits[b & 0xf]};
  return text;
}

std::string processAccount() noexcept {
  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return {};
  // A TOKEN_USER and the longest SID fit.
  alignas(8) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

Error readFacts(HANDLE object, FolderFacts& facts) noexcept {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &acl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return systemError(code);
  ScopedLocal owned(descriptor);
  facts.owner = sidText(owner);
  facts.hasAccessList = acl != nullptr;
  facts.accessList.clear();
  if (acl) {
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(acl, i, &ace)) return lastError();
      facts.accessList.push_back(readEntry(static_cast<const ACE_HEADER*>(ace)));
    }
  }
  return Error::none();
}

Result<HeldDataFolder> HeldDataFolder::open(const std::string& dataFolder, bool create) noexcept {
  const std::string self = processAccount();
  std::vector<std::string> guarded = guardedFolders(dataFolder);
  HeldDataFolder held;
  held.path_ = dataFolder;
  ScopedFile parent;
  for (size_t i = 0; i < guarded.size(); ++i) {
    const bool isData = i + 1 == guarded.size();
    ScopedFile folder;
    if (Error e = guardFolder(parent ? parent.get() : nullptr, guarded[i], isData ? FolderRole::data : FolderRole::vendor, create, self,
                              folder)) {
      return e;
    }
    if (isData) {
      held.vendor_ = std::move(parent);
      held.data_ = std::move(folder);
    } else {
      parent = std::move(folder);
    }
  }
  return held;
}

Error HeldDataFolder::stillInPlace() const noexcept {
  const std::wstring wide = widen(path_);
  const Error moved(
      joinText({"open ", path_, ": the folder was moved or replaced while the file was on its way; nothing is stored"}));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return moved;
  ScopedFile now(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                                 SECURITY_IDENTIFICATION,
                             nullptr));
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!now || !GetFileInformationByHandle(now.get(), &a) || !GetFileInformationByHandle(data_.get(), &b)) {
    return moved;
  }
  if (a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
      a.nFileIndexLow != b.nFileIndexLow || (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return moved;
  }
  return Error::none();
}

}  // namespace update
