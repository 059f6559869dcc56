// The guard of the vendor and data folders on Windows: each folder's own attributes (a link is not
// followed), its owner and access list read through the handle that is then kept; a folder that
// fails renamed away by handle, and a fresh one made with the protected access list in its place.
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

bool sameObject(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) noexcept {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::string besidePath(const std::string& path, const std::string& name) noexcept {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// Judging and holding ask only for access that no sharing mode governs (sharing governs reading
// and writing data, and deleting): no other program's handle, whatever it shares, stops the
// service at its own folders. DELETE is asked for only to move an object aside.
constexpr ACCESS_MASK judgeAccess = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How often one look at a guarded name may find it taken again, and how many names a move tries.
constexpr int maxRounds = 8;

// Opens `name` below the guarded folder's parent.
ScopedFile openFolder(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition, DWORD& error,
                      PSECURITY_DESCRIPTOR security = nullptr) noexcept {
  const ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | (disposition == FILE_CREATE ? FILE_DIRECTORY_FILE : 0);
  return openBelow(parent, name, access, shareAll, disposition, options, error, security);
}

// The folder above the guarded ones is the system's: opened by path, only as the root of the
// opens and renames below it, with access no sharing mode governs.
ScopedFile openRoot(const std::string& firstGuarded, std::string& rootPath, DWORD& error) noexcept {
  const size_t slash = firstGuarded.find_last_of('\\');
  rootPath = slash == std::string::npos ? std::string(".") : firstGuarded.substr(0, slash + 1);
  ScopedFile root(CreateFileW(widen(rootPath).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!root) error = GetLastError();
  return root;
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

// Opens whatever is at a guarded name (a link itself, not its target) with DELETE from the start,
// so that a move renames the object judged; without it when it is not granted or another program
// holds the object without delete sharing (then it cannot be moved); and, when the owner shut the
// system out of its security, with DELETE alone, which the parent's rights still grant. Sharing
// everything: a rename meanwhile does no harm, a move acts on the judged object wherever it is,
// and a hold is kept only if the name still holds that object.
Judged openToJudge(HANDLE parent, const std::wstring& name, ULONG disposition, PSECURITY_DESCRIPTOR security,
                   DWORD& error) noexcept {
  Judged judged;
  judged.handle = openFolder(parent, name, judgeAccess | DELETE, disposition, error, security);
  if (judged.handle || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) return judged;
  judged.moveError = error;
  judged.handle = openFolder(parent, name, judgeAccess, disposition, error, security);
  if (judged.handle || error != ERROR_ACCESS_DENIED || disposition != FILE_OPEN) return judged;
  judged.readable = false;
  judged.handle = openFolder(parent, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, error);
  judged.moveError = judged.handle ? 0 : error;
  if (!judged.handle) error = ERROR_ACCESS_DENIED;  // what the first open said
  return judged;
}

// The account a process runs as, as SID text; empty if unreadable.
std::string accountOf(HANDLE process) noexcept {
  ScopedHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) return {};
  // A TOKEN_USER and the longest SID fit.
  alignas(8) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// The programs that hold the object open, as far as the system tells.
std::vector<Holder> holdersOf(HANDLE object) noexcept {
  std::vector<Holder> holders;
  if (!object) return holders;
  for (DWORD process : processesUsing(object)) {
    if (process == GetCurrentProcessId()) continue;
    Holder holder;
    holder.process = process;
    ScopedHandle opened(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
    if (opened) {
      wchar_t image[MAX_PATH * 2];
      DWORD size = sizeof image / sizeof *image;
      if (QueryFullProcessImageNameW(opened.get(), 0, image, &size)) holder.image = narrow(std::wstring_view(image, size));
      holder.account = accountOf(opened.get());
    }
    holders.push_back(std::move(holder));
  }
  return holders;
}

// Renames the judged object away, by its handle, in the same parent, under a name that says
// why. A name may be taken beforehand, or hold a dangling link: after any failure another name
// with a random part is tried, except when another program holds the object (`held`).
Error moveAside(HANDLE parent, HANDLE judged, const std::string& path, FolderRole role, bool file,
                const std::string& finding, bool& held) noexcept {
  const std::string stamp = utcStamp();
  std::string movedTo;
  DWORD code = 0;
  for (int attempt = 0; attempt < maxRounds; ++attempt) {
    const std::string name = movedAsideCandidate(lastPart(path), stamp, attempt ? randomHex().substr(0, 8) : "");
    movedTo = besidePath(path, name);
    if (renameInto(judged, parent, widen(name), false)) {
      if (moveLog) moveLog->error(moveNotice(role, file, path, finding, movedTo));
      return Error::none();
    }
    code = GetLastError();
    held = code == ERROR_SHARING_VIOLATION;
    if (held) break;
  }
  return Error(moveFailure(file, path, finding, movedTo, systemErrorText(code)));
}

// A folder made with the protected access list under a random name beside a guarded name, to
// take that name by one rename once what was there is moved aside; deleted unless it does.
class FreshFolder {
 public:
  ~FreshFolder() {
    if (handle_) deleteByHandle(handle_.get());
  }
  explicit operator bool() const { return bool(handle_); }
  HANDLE get() const { return handle_.get(); }
  // It took the guarded name: keep it.
  void keep() { handle_.reset(); }

  // Judged as the guarded folder would be: a system that gives new folders other owners gets none.
  Error make(HANDLE parent, const std::string& path, FolderRole role, const std::string& self) noexcept {
    ProtectedSecurity security;
    DWORD error = security.make();
    if (error) return fileError("mkdir", path, error);
    for (int attempt = 0; attempt < maxRounds && !handle_; ++attempt) {
      handle_ = openFolder(parent, widen(joinText({lastPart(path), ".new-", randomHex()})), judgeAccess | DELETE,
                           FILE_CREATE, error, security.descriptor());
    }
    if (!handle_) return fileError("mkdir", path, error);
    FolderFacts facts;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_.get(), &info)) return fileError("mkdir", path, GetLastError());
    facts.attributes = info.dwFileAttributes;
    if (Error e = readFacts(handle_.get(), facts)) return e.prefixed(joinText({"mkdir ", path, ": "}));
    const FolderJudgement judgement = judgeFolder(facts, self, role);
    if (judgement.verdict != FolderVerdict::sound) {
      return Error(moveFailure(false, path, judgement.finding, path, "a new folder would be the same."));
    }
    return Error::none();
  }

 private:
  ScopedFile handle_;
};

// Opens, checks and keeps one guarded folder below `parent`; `folder` receives the held handle.
// What must be taken back is taken back within this call where anyone can: a fresh folder is made
// first, so only one rename stands between the moved object and the fresh folder at its name,
// and a name taken again meanwhile is judged, moved and taken again, a bounded number of times.
Error guardFolder(HANDLE parent, const std::string& path, FolderRole role, bool create, const std::string& self,
                  ScopedFile& folder) noexcept {
  const std::wstring name = widen(lastPart(path));
  FreshFolder fresh;
  for (int round = 0; round < maxRounds; ++round) {
    // Of a link itself, not of its target: a system that cannot open a link itself (Wine) shows it only here.
    const DWORD pathAttributes = GetFileAttributesW(widen(path).c_str());
    DWORD error = 0;
    Judged judged;
    bool made = false;
    if (pathAttributes == INVALID_FILE_ATTRIBUTES) {
      error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return fileError(create ? "mkdir" : "open", path, error);
      }
      if (fresh) {
        if (renameInto(fresh.get(), parent, name, false)) fresh.keep();
        continue;  // judge what holds the name now
      }
      if (!create) return fileError("open", path, error);
      ProtectedSecurity security;
      if (DWORD code = security.make()) return fileError("mkdir", path, code);
      judged = openToJudge(parent, name, FILE_CREATE, security.descriptor(), error);
      made = bool(judged.handle);
      if (!made && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return fileError("mkdir", path, error);
    }
    if (!judged.handle) judged = openToJudge(parent, name, FILE_OPEN, nullptr, error);
    FolderFacts facts;
    BY_HANDLE_FILE_INFORMATION info;
    bool handleIsTheEntry = true;
    if (judged.handle && GetFileInformationByHandle(judged.handle.get(), &info)) {
      facts.attributes = info.dwFileAttributes;
      facts.links = info.nNumberOfLinks;
      if (pathAttributes != INVALID_FILE_ATTRIBUTES) facts.attributes |= pathAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      // A system that cannot open a link itself (Wine) opened its target: never move that.
      handleIsTheEntry = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (!judged.readable) {
        facts.securityReadable = false;
      } else if (Error e = readFacts(judged.handle.get(), facts)) {
        return e.prefixed(joinText({"open ", path, ": "}));
      }
    } else if (judged.handle || error != ERROR_ACCESS_DENIED || pathAttributes == INVALID_FILE_ATTRIBUTES) {
      if (!judged.handle && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) continue;  // gone meanwhile
      return fileError(create ? "mkdir" : "open", path, judged.handle ? GetLastError() : error);
    } else {
      // Not even opened: the path's attributes still tell a link or a file.
      facts.attributes = pathAttributes;
      facts.securityReadable = false;
    }
    FolderJudgement judgement = judgeFolder(facts, self, role);
    if (judgement.verdict == FolderVerdict::sound) {
      judged.handle.reset();
      folder = holdJudged(parent, path, info, error);
      if (folder) return Error::none();
      if (error) return fileError(create ? "mkdir" : "open", path, error);
      continue;  // replaced since it was judged: judge what is there now
    }
    if (judgement.verdict == FolderVerdict::notFolder) return notAFolder(path, create);
    const bool file = !(facts.attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (made) {
      // The folder just made is itself not trusted: this system gives new folders other owners.
      return Error(moveFailure(file, path, judgement.finding, path, "a new folder would be the same."));
    }
    if (judged.moveError == ERROR_SHARING_VIOLATION) {
      return Error(heldFailure(file, path, judgement.finding, holdersOf(judged.handle.get())));
    }
    if (!judged.handle || judged.moveError || !handleIsTheEntry) {
      const std::string movedTo = besidePath(path, movedAsideName(lastPart(path), utcStamp()));
      const std::string reason =
          !handleIsTheEntry ? std::string("this system opens only what the link points to, which stays as it is.")
                            : systemErrorText(judged.moveError ? judged.moveError : ERROR_ACCESS_DENIED);
      return Error(moveFailure(file, path, judgement.finding, movedTo, reason));
    }
    if (!fresh) {
      if (Error e = fresh.make(parent, path, role, self)) return e;
    }
    bool held = false;
    if (Error e = moveAside(parent, judged.handle.get(), path, role, file, judgement.finding, held)) {
      if (held) return Error(heldFailure(file, path, judgement.finding, holdersOf(judged.handle.get())));
      return e;
    }
    judged.handle.reset();
    // Taken at once by another, this fails: what holds the name then is judged in the next round.
    if (renameInto(fresh.get(), parent, name, false)) fresh.keep();
  }
  return Error(joinText({"open ", path, ": the folder was replaced again and again while it was checked"}));
}

}  // namespace

void reportFolderMovesTo(std::shared_ptr<Logger> log) { moveLog = std::move(log); }

ScopedFile holdJudged(HANDLE parent, const std::string& path, const BY_HANDLE_FILE_INFORMATION& judged,
                      DWORD& error) noexcept {
  ScopedFile held = openFolder(parent, widen(lastPart(path)), judgeAccess, FILE_OPEN, error);
  BY_HANDLE_FILE_INFORMATION now;
  if (!held) return held;
  const DWORD pathAttributes = GetFileAttributesW(widen(path).c_str());
  if (!GetFileInformationByHandle(held.get(), &now) || !sameObject(now, judged) ||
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

std::string processAccount() noexcept { return accountOf(GetCurrentProcess()); }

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
  std::string rootPath;
  DWORD error = 0;
  ScopedFile parent = openRoot(guarded.front(), rootPath, error);
  if (!parent) return fileError(create ? "mkdir" : "open", rootPath, error);
  for (size_t i = 0; i < guarded.size(); ++i) {
    const bool isData = i + 1 == guarded.size();
    ScopedFile folder;
    if (Error e = guardFolder(parent.get(), guarded[i], isData ? FolderRole::data : FolderRole::vendor, create, self,
                              folder)) {
      return e;
    }
    if (isData) {
      held.above_ = std::move(parent);
      held.data_ = std::move(folder);
    } else {
      parent = std::move(folder);
    }
  }
  return held;
}

ScopedFile HeldDataFolder::openForListing() const noexcept {
  DWORD error = 0;
  ScopedFile listing = openBelow(above_.get(), widen(lastPart(path_)), FILE_LIST_DIRECTORY | SYNCHRONIZE, shareAll,
                                 FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, error);
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!listing || !GetFileInformationByHandle(listing.get(), &a) || !GetFileInformationByHandle(data_.get(), &b) ||
      !sameObject(a, b)) {
    return ScopedFile();
  }
  return listing;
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
  if (!sameObject(a, b) || (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return moved;
  return Error::none();
}

}  // namespace update
