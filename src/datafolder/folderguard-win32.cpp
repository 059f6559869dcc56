// The guard's folder actions on Windows, for the vendor and the data folder (the loop that
// decides is guardFolder in guardloop.cpp): each folder's own attributes (a link is not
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

#include "common/paths.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "datafolder/guardloop.h"

namespace datafolder {
namespace {

// The decisions build without Windows headers and mirror these values: keep them the same.
static_assert(win::errorFileNotFound == ERROR_FILE_NOT_FOUND && win::errorPathNotFound == ERROR_PATH_NOT_FOUND &&
              win::errorAccessDenied == ERROR_ACCESS_DENIED && win::errorSharingViolation == ERROR_SHARING_VIOLATION &&
              win::errorFileExists == ERROR_FILE_EXISTS && win::errorDirectory == ERROR_DIRECTORY &&
              win::errorAlreadyExists == ERROR_ALREADY_EXISTS);

// Set once by the worker before its first pass.
std::shared_ptr<Logger> moveLog;

// The protected form, made from its SDDL text without the owner (not every caller may name
// Administrators as owner; the creator's own is kept, and it is a trusted one).
class ProtectedSecurity {
 public:
  Coded<void> make() noexcept {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(protectedFolderSddl).c_str(),
                                                              SDDL_REVISION_1, &made, nullptr)) {
      return failedWith(GetLastError());
    }
    full_.reset(made);
    PACL acl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorDacl(made, &present, &acl, &defaulted);
    InitializeSecurityDescriptor(&withoutOwner_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&withoutOwner_, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&withoutOwner_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return {};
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

bool sameObject(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) noexcept {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Judging and holding ask only for access that no sharing mode governs (sharing governs reading
// and writing data, and deleting): no other program's handle, whatever it shares, stops the
// service at its own folders. DELETE is asked for only to move an object aside.
constexpr ACCESS_MASK judgeAccess = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `name` below the guarded folder's parent.
Coded<ScopedFile> openFolder(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                             PSECURITY_DESCRIPTOR security = nullptr) noexcept {
  const ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | (disposition == FILE_CREATE ? FILE_DIRECTORY_FILE : 0);
  return openBelow(parent, name, access, shareAll, disposition, options, security);
}

// The path of the folder above the guarded ones, as openRoot opens it.
std::string rootOf(const std::string& firstGuarded) {
  const PathSplit split = splitPath(firstGuarded);
  return split.hasFolder ? joinText({split.folder, "\\"}) : std::string(".");
}

// The folder above the guarded ones is the system's: opened by path, only as the root of the
// opens and renames below it, with access no sharing mode governs.
Coded<ScopedFile> openRoot(const std::string& rootPath) noexcept {
  ScopedFile root(CreateFileW(widen(rootPath).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!root) return failedWith(GetLastError());
  return root;
}

// Opens whatever is at a guarded name (a link itself, not its target) with DELETE from the start,
// so that a move renames the object judged; without it when it is not granted or another program
// holds the object without delete sharing (then it cannot be moved); and, when the owner shut the
// system out of its security, with DELETE alone, which the parent's rights still grant. Sharing
// everything: a rename meanwhile does no harm, a move acts on the judged object wherever it is,
// and a hold is kept only if the name still holds that object.
struct Judging {
  ScopedFile handle;  // valid when `judged.opened` is done
  JudgeOpen judged;
};
Judging openToJudge(HANDLE parent, const std::wstring& name, ULONG disposition,
                    PSECURITY_DESCRIPTOR security) noexcept {
  Judging result;
  JudgeOpen& judged = result.judged;
  Coded<ScopedFile> handle = openFolder(parent, name, judgeAccess | DELETE, disposition, security);
  if (handle.failed() && (handle.code() == ERROR_ACCESS_DENIED || handle.code() == ERROR_SHARING_VIOLATION)) {
    judged.movable = failedWith(handle.code());
    handle = openFolder(parent, name, judgeAccess, disposition, security);
    if (handle.failed() && handle.code() == ERROR_ACCESS_DENIED && disposition == FILE_OPEN) {
      judged.readable = false;
      handle = openFolder(parent, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN);
      judged.movable = handle.failed() ? failedWith(handle.code()) : Coded<void>();
      if (handle.failed()) handle = failedWith(ERROR_ACCESS_DENIED);  // what the first open said
    }
  }
  if (handle.failed()) {
    judged.opened = failedWith(handle.code());
  } else {
    result.handle = std::move(*handle);
  }
  return result;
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
      holder.account = trust::accountOf(opened.get()).valueOrEmpty();
    }
    holders.push_back(std::move(holder));
  }
  return holders;
}

// The guard's actions on one name below `parent`, each by handle (guardloop.h).
class WinGuardActions final : public GuardActions {
 public:
  WinGuardActions(HANDLE parent, const std::string& path) noexcept
      : parent_(parent), path_(path), wideName_(widen(splitPath(path).last)) {}
  ~WinGuardActions() override { dropFresh(); }
  ScopedFile takeHeld() noexcept { return std::move(held_); }
  // The held object's volume and file id: the hold was kept only where they are the judged one's.
  const BY_HANDLE_FILE_INFORMATION& heldInfo() const noexcept { return judgedInfo_; }

  Coded<uint32_t> pathAttributes() noexcept override {
    const DWORD attributes = GetFileAttributesW(widen(path_).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failedWith(GetLastError());
    return attributes;
  }
  JudgeOpen openToJudge(bool make) noexcept override {
    judged_.reset();
    ProtectedSecurity security;
    if (make) {
      if (Coded<void> made = security.make(); made.failed()) return JudgeOpen{made, {}, true};
    }
    Judging opened = datafolder::openToJudge(parent_, wideName_, make ? FILE_CREATE : FILE_OPEN,
                                             make ? security.descriptor() : nullptr);
    judged_ = std::move(opened.handle);
    return opened.judged;
  }
  Coded<EntryInfo> info(Which which) noexcept override {
    BY_HANDLE_FILE_INFORMATION& read = which == Which::judged ? judgedInfo_ : freshInfo_;
    if (!GetFileInformationByHandle(object(which), &read)) return failedWith(GetLastError());
    return EntryInfo{read.dwFileAttributes, read.nNumberOfLinks};
  }
  Coded<trust::ObjectFacts> readFacts(Which which) noexcept override { return trust::readFacts(object(which)); }
  void release() noexcept override { judged_.reset(); }
  Coded<void> hold() noexcept override {
    Coded<ScopedFile> held = holdJudged(parent_, path_, judgedInfo_);
    if (held.failed()) return failedWith(held.code());
    held_ = std::move(*held);
    return {};
  }
  std::vector<Holder> holders() noexcept override { return holdersOf(judged_.get()); }
  Coded<void> moveAside(const std::string& name) noexcept override {
    if (!renameInto(judged_.get(), parent_, widen(name), false)) return failedWith(GetLastError());
    return {};
  }
  Coded<void> makeFresh(const std::string& name) noexcept override {
    ProtectedSecurity security;
    if (Coded<void> made = security.make(); made.failed()) return made;
    Coded<ScopedFile> fresh =
        openFolder(parent_, widen(name), judgeAccess | DELETE, FILE_CREATE, security.descriptor());
    if (fresh.failed()) return failedWith(fresh.code());
    fresh_ = std::move(*fresh);
    return {};
  }
  bool placeFresh() noexcept override {
    if (!renameInto(fresh_.get(), parent_, wideName_, false)) return false;
    fresh_.reset();
    return true;
  }
  void dropFresh() noexcept override {
    if (fresh_) deleteByHandle(fresh_.get());
    fresh_.reset();
  }
  void report(const std::string& notice) noexcept override {
    if (moveLog) moveLog->error(notice);
  }
  std::string utcStamp() noexcept override { return datafolder::utcStamp(); }
  std::string randomHex() noexcept override { return datafolder::randomHex(); }
  std::string errorText(uint32_t code) noexcept override { return systemErrorText(code); }

 private:
  HANDLE object(Which which) const noexcept { return which == Which::judged ? judged_.get() : fresh_.get(); }

  HANDLE parent_;
  const std::string& path_;
  const std::wstring wideName_;
  ScopedFile judged_, fresh_, held_;
  BY_HANDLE_FILE_INFORMATION judgedInfo_{}, freshInfo_{};
};
}  // namespace

void reportFolderMovesTo(std::shared_ptr<Logger> log) { moveLog = std::move(log); }

Coded<ScopedFile> holdJudged(HANDLE parent, const std::string& path,
                             const BY_HANDLE_FILE_INFORMATION& judged) noexcept {
  Coded<ScopedFile> held = openFolder(parent, widen(splitPath(path).last), judgeAccess, FILE_OPEN);
  BY_HANDLE_FILE_INFORMATION now;
  if (held.failed()) return held;
  const DWORD pathAttributes = GetFileAttributesW(widen(path).c_str());
  if (!GetFileInformationByHandle(held->get(), &now) || !sameObject(now, judged) ||
      pathAttributes == INVALID_FILE_ATTRIBUTES || (pathAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return failedWith(win::nameTakenByAnother);
  }
  return held;
}

std::string randomHex() noexcept {
  unsigned char bytes[8] = {};
  if (!RtlGenRandom(bytes, sizeof bytes)) return {};
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) text += {hexDigits[b >> 4], hexDigits[b & 0xf]};
  return text;
}

Result<HeldDataFolder> HeldDataFolder::open(const std::string& dataFolder, bool create) noexcept {
  const std::string self = trust::processAccount().valueOrEmpty();
  std::vector<std::string> guarded = guardedFolders(dataFolder);
  HeldDataFolder held;
  held.path_ = dataFolder;
  const std::string rootPath = rootOf(guarded.front());
  Coded<ScopedFile> root = openRoot(rootPath);
  if (root.failed()) return fileError(create ? "mkdir" : "open", rootPath, root.code());
  ScopedFile parent = std::move(*root);
  for (size_t i = 0; i < guarded.size(); ++i) {
    const bool isData = i + 1 == guarded.size();
    WinGuardActions actions(parent.get(), guarded[i]);
    if (Error e = guardFolder(actions, guarded[i], isData ? FolderRole::data : FolderRole::vendor, create, self)) {
      return e;
    }
    ScopedFile folder = actions.takeHeld();
    if (isData) {
      held.dataInfo_ = actions.heldInfo();
      held.above_ = std::move(parent);
      held.data_ = std::move(folder);
    } else {
      parent = std::move(folder);
    }
  }
  return held;
}

ScopedFile HeldDataFolder::openForListing() const noexcept {
  Coded<ScopedFile> listing = openBelow(above_.get(), widen(splitPath(path_).last), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                        shareAll, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
  if (listing.failed() || !holds(listing->get())) return ScopedFile();
  return std::move(*listing);
}

bool HeldDataFolder::holds(HANDLE other) const noexcept {
  BY_HANDLE_FILE_INFORMATION a;
  return GetFileInformationByHandle(other, &a) && sameObject(a, dataInfo_) &&
         !(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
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
  if (!now || !holds(now.get())) return moved;
  return Error::none();
}

}  // namespace datafolder
