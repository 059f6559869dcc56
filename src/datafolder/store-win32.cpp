// The data-folder store on Windows: the data folder is checked and held open from begin() to
// commit(); the new content goes into a temporary file made below that handle, exclusively and
// under an unpredictable name, and takes the target's name by a rename of that file's handle
// into the held folder. A target that readers hold open is written in place instead, and only
// when it is the service's own file, judged on the handle that is then written (store.h).
#include <windows.h>
#include <winternl.h>

#include <vector>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "datafolder/datafolder-win32.h"
#include "datafolder/folderguard-win32.h"
#include "datafolder/guardloop.h"
#include "datafolder/store.h"

namespace datafolder {
namespace {

bool isFolder(const std::string& path) noexcept {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `path` and every missing folder above it; an existing folder is accepted. Only for
// the root above the guarded folders, which is the system's.
Error makeFolders(const std::string& path) noexcept {
  if (isFolder(path)) return Error::none();
  const PathSplit split = splitPath(path);
  if (!split.folder.empty()) {
    const std::string parent(split.folder);
    if (parent.back() != ':' && !isFolder(parent)) {
      if (Error e = makeFolders(parent)) return e;
    }
  }
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) return Error::none();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isFolder(path)) return Error::none();  // made by someone else meanwhile
  return fileError("mkdir", path, code);
}

Error makeRoot(const std::string& folder) noexcept {
  std::vector<std::string> guarded = guardedFolders(folder);
  const std::string root(splitPath(guarded.front()).folder);
  if (root.empty()) return Error::none();
  if (root.back() == ':') return Error::none();
  return makeFolders(root);
}

// Temporary files are "~NAME.<16 hex digits>.tmp".
// GCC 12 warns falsely (-Wrestrict) on the inlined copy of "~" + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string tempPrefix(std::string_view name) { return "~" + std::string(name) + "."; }
#pragma GCC diagnostic pop

bool isTempName(std::string_view file, std::string_view name) noexcept {
  std::string prefix = tempPrefix(name);
  if (file.size() != prefix.size() + 16 + 4 || !file.starts_with(prefix) || !file.ends_with(".tmp")) return false;
  std::string_view digits = file.substr(prefix.size(), 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr ULONG shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Removes temporary files a killed process left behind, listed and deleted by handle below the
// held folder. One still open by a live writer cannot be deleted and stays. Listing reads the
// folder, which another program's sharing may refuse: then the clean-up waits for a later pass.
void removeLeftovers(const HeldDataFolder& folder, std::string_view name) noexcept {
  const ScopedFile listing = folder.openForListing();
  if (!listing) return;
  for (const FolderEntry& found : listFolder(listing.get())) {
    std::string file = narrow(found.name);
    if ((found.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || !isTempName(file, name)) {
      continue;
    }
    const std::wstring path = widen(joinPath(folder.path(), file));
    const DWORD pathAttributes = GetFileAttributesW(path.c_str());
    Coded<ScopedFile> leftover = openBelow(folder.handle(), found.name, DELETE | FILE_READ_ATTRIBUTES, shareAll,
                                           FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    BY_HANDLE_FILE_INFORMATION info;
    // A link at such a name is not a leftover: deleting through it would delete its target.
    if (leftover.ok() && GetFileInformationByHandle(leftover->get(), &info) &&
        isTheEntry(leftover->get(), path, pathAttributes, info.dwFileAttributes)) {
      deleteByHandle(leftover->get());
    }
  }
}

// A target that may be held open by another program: a sharing violation, or access denied,
// which Windows reports for a rename onto an open file (and for a target its permissions
// protect: ActionOutcome::denied tells the two apart for the message).
bool isInUse(DWORD code) noexcept {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Writes all of `bytes`; false with the last error set when a write fails.
bool writeAll(HANDLE file, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool seek(HANDLE file, int64_t offset) noexcept {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
}

// Copies bytes [from, to) of `source` to the same offsets of `target`; false with the last error set.
bool copyRange(HANDLE source, HANDLE target, int64_t from, int64_t to) noexcept {
  if (!seek(source, from) || !seek(target, from)) return false;
  std::vector<char> buffer(1 << 16);
  while (from < to) {
    DWORD want = static_cast<DWORD>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), to - from));
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), want, &got, nullptr)) return false;
    if (got == 0) {
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    if (!writeAll(target, std::string_view(buffer.data(), got))) return false;
    from += got;
  }
  return true;
}

// The target's facts read through `entry`, a handle on the entry itself; `pathAttributes` adds
// what only the path shows of a link on a system that opens a link's target (Wine).
Error readTarget(HANDLE entry, DWORD pathAttributes, const std::string& self, TargetAttributes& t) noexcept {
  // The two classes that name neither the file nor its volume: GetFileInformationByHandle asks
  // for both, which costs a round of system calls on some systems, for every file.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard)) {
    return lastError();
  }
  DWORD attributes = basic.FileAttributes;
  if (pathAttributes != INVALID_FILE_ATTRIBUTES) attributes |= pathAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  t.exists = true;
  t.folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  t.readOnly = attributes & FILE_ATTRIBUTE_READONLY;
  t.hidden = attributes & FILE_ATTRIBUTE_HIDDEN;
  t.system = attributes & FILE_ATTRIBUTE_SYSTEM;
  t.link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  t.links = standard.NumberOfLinks;
  const Coded<trust::ObjectFacts> facts = trust::readFacts(entry);
  // An owner that shuts the system out makes the file foreign, not the write impossible.
  trust::ObjectFacts unreadable;
  unreadable.securityReadable = false;
  t.untrusted = trust::untrustedFinding(facts.ok() ? *facts : unreadable, self);
  return Error::none();
}

// A replacement under way, below the held folder: the new file and its target, and the file
// actions of the store's placement loop (placeFile) on them. Discarded (the temporary file
// deleted) unless placed. Error texts name the target, never the temporary file: that is what
// an operator knows.
class FilePlacement final : public PlacementActions {
 public:
  FilePlacement(std::shared_ptr<FolderHold> hold, std::shared_ptr<const HeldDataFolder> folder, std::string name,
                std::string self, ScopedFile file)
      : hold_(std::move(hold)),
        kept_(std::move(folder)),
        folder_(*kept_),
        name_(std::move(name)),
        target_(joinPath(folder_.path(), name_)),
        self_(std::move(self)),
        file_(std::move(file)) {}

  ~FilePlacement() override {
    if (!moved_) deleteByHandle(file_.get());
  }

  Error write(std::string_view bytes) noexcept {
    if (!writeAll(file_.get(), bytes)) return fileError("write", target_, GetLastError());
    return Error::none();
  }

  Error commit() noexcept { return hold_->placeBelow(folder_, *this, target_); }

 private:
  Error flush() noexcept override {
    if (!FlushFileBuffers(file_.get())) return fileError("close", target_, GetLastError());
    return Error::none();
  }

  Error judge(TargetAttributes& t) noexcept override {
    const DWORD pathAttributes = GetFileAttributesW(widen(target_).c_str());
    Coded<ScopedFile> entry = openBelow(folder_.handle(), widen(name_), FILE_READ_ATTRIBUTES | READ_CONTROL, shareAll,
                                        FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT);
    if (entry.failed() && entry.code() == ERROR_ACCESS_DENIED) {
      // An owner that shuts the system out: not the service's own; its name is replaced.
      t.exists = true;
      t.untrusted = "does not let the system read its owner and access list";
      return Error::none();
    }
    if (entry.failed()) {
      if (entry.code() == ERROR_FILE_NOT_FOUND || entry.code() == ERROR_PATH_NOT_FOUND) return Error::none();
      return fileError("open", target_, entry.code());
    }
    if (Error e = readTarget(entry->get(), pathAttributes, self_, t)) return e.prefixed(openPrefix());
    return Error::none();
  }

  ActionOutcome replace() noexcept override {
    ActionOutcome outcome;
    if (renameInto(file_.get(), folder_.handle(), widen(name_), true)) {
      moved_ = true;
      outcome.done = true;
      return outcome;
    }
    const DWORD code = GetLastError();
    outcome.inUse = isInUse(code);
    outcome.denied = code == ERROR_ACCESS_DENIED && !heldElsewhere();
    outcome.error = fileError("open", target_, code);
    return outcome;
  }

  // Opens the target for deletion, sharing everything, and closes it. Only another program's
  // handle that does not share deleting makes it a sharing violation.
  Coded<void> deleteProbe() noexcept {
    Coded<ScopedFile> probe = openBelow(folder_.handle(), widen(name_), DELETE, shareAll, FILE_OPEN, 0);
    if (probe.failed()) return failedWith(probe.code());
    return {};
  }

  // Whether another program holds the target open. Windows refuses a rename onto an open file with
  // "access denied", as it does for a target its permissions or attributes protect; the probe
  // tells the first case.
  bool heldElsewhere() noexcept {
    const Coded<void> probe = deleteProbe();
    return probe.failed() && (probe.code() == ERROR_SHARING_VIOLATION || probe.code() == ERROR_LOCK_VIOLATION);
  }

  ActionOutcome removeEntry() noexcept override {
    ActionOutcome outcome;
    Error e = datafolder::removeEntry(folder_.handle(), folder_.path(), name_);
    if (e.ok()) {
      outcome.done = true;
      return outcome;
    }
    const Coded<void> probe = deleteProbe();
    outcome.inUse = probe.failed() && isInUse(probe.code());
    outcome.denied = outcome.inUse && probe.code() == ERROR_ACCESS_DENIED;
    outcome.error = outcome.inUse ? fileError("open", target_, probe.code()) : e.prefixed(openPrefix());
    return outcome;
  }

  // The target opened for the plain write, with the same sharing as any writer that lets
  // readers keep their handles, and read on that handle: the loop judges it again there. A
  // missing target is made here: a rename into the folder first opens the folder for adding an
  // entry ("Set File Information Processing", Windows driver documentation), which a reader
  // holding the folder without write sharing refuses; making a file in it opens no folder.
  Error openForWriting(TargetAttributes& t) noexcept override {
    const DWORD pathAttributes = GetFileAttributesW(widen(target_).c_str());
    Coded<ScopedFile> writing =
        openBelow(folder_.handle(), widen(name_), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE);
    if (writing.failed()) return fileError("open", target_, writing.code());
    writing_ = std::move(*writing);
    if (Error e = readTarget(writing_.get(), pathAttributes, self_, t)) return e.prefixed(openPrefix());
    return Error::none();
  }

  // The bytes past the old end go first, so a full disk fails before a byte of the old content
  // changes; only readers that look during the copy see it partly written. If the copy still
  // fails, the error says so, and the next pass writes the target whole again.
  Error writeInPlace() noexcept override {
    ScopedFile target = std::move(writing_);
    LARGE_INTEGER newSize, oldSize;
    if (!GetFileSizeEx(file_.get(), &newSize) || !GetFileSizeEx(target.get(), &oldSize)) {
      return fileError("write", target_, GetLastError());
    }
    if (newSize.QuadPart > oldSize.QuadPart && !copyRange(file_.get(), target.get(), oldSize.QuadPart, newSize.QuadPart)) {
      DWORD code = GetLastError();
      // Back to the old length: the old content was not touched.
      if (seek(target.get(), oldSize.QuadPart)) SetEndOfFile(target.get());
      return fileError("write", target_, code);
    }
    if (!copyRange(file_.get(), target.get(), 0, std::min(oldSize.QuadPart, newSize.QuadPart)) ||
        !seek(target.get(), newSize.QuadPart) || !SetEndOfFile(target.get())) {
      return fileError("write", target_, GetLastError());
    }
    if (!FlushFileBuffers(target.get())) return fileError("close", target_, GetLastError());
    if (!CloseHandle(target.release())) return fileError("close", target_, GetLastError());
    return Error::none();
  }

  void pause(std::chrono::milliseconds duration) noexcept override { Sleep(static_cast<DWORD>(duration.count())); }

  Error denied() noexcept override { return fileError("open", target_, ERROR_ACCESS_DENIED); }

  std::string openPrefix() const { return joinText({"open ", target_, ": "}); }

  std::shared_ptr<FolderHold> hold_;
  std::shared_ptr<const HeldDataFolder> kept_;
  const HeldDataFolder& folder_;
  std::string name_;
  std::string target_;
  std::string self_;
  ScopedFile file_;
  ScopedFile writing_;  // the target, between openForWriting and writeInPlace
  bool moved_ = false;
};

// The Replacement the download sees. A class of its own: one class deriving from both
// interfaces makes the program about 2.5 KB larger (a second table of virtual functions and
// its adjusting thunks).
class FileReplacement : public Replacement {
 public:
  FileReplacement(std::shared_ptr<FolderHold> hold, std::shared_ptr<const HeldDataFolder> folder, std::string name,
                  std::string self, ScopedFile file)
      : placement_(std::move(hold), std::move(folder), std::move(name), std::move(self), std::move(file)) {}
  Error write(std::string_view bytes) noexcept override { return placement_.write(bytes); }
  Error commit() noexcept override { return placement_.commit(); }

 private:
  FilePlacement placement_;
};

class FolderStore : public Store {
 public:
  explicit FolderStore(std::shared_ptr<FolderHold> hold) : hold_(std::move(hold)) {}
  Result<std::unique_ptr<Replacement>> begin(const std::string& folder, std::string_view name) noexcept override {
    if (Error e = makeRoot(folder)) return e;
    auto kept = hold_->open(folder, true);
    if (kept.failed()) return kept.error();
    const HeldDataFolder* held = kept->get();
    removeLeftovers(*held, name);
    // FILE_CREATE below the held folder: nothing planted at the name beforehand can redirect
    // the write, and no folder swapped in on the path can receive it.
    for (int attempt = 0;; ++attempt) {
      const std::string unique = randomHex();
      if (unique.empty()) return Error(joinText({"open ", joinPath(folder, name), ": ", randomSourceFailure}));
      std::string temp = tempPrefix(name) + unique + ".tmp";
      Coded<ScopedFile> file = openBelow(held->handle(), widen(temp), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                         FILE_CREATE, FILE_NON_DIRECTORY_FILE);
      if (file.ok()) {
        return std::make_unique<FileReplacement>(hold_, *kept, std::string(name),
                                                 trust::processAccount().valueOrEmpty(), std::move(*file));
      }
      const DWORD error = file.code();
      if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 3) {
        return fileError("open", joinPath(folder, name), error);
      }
    }
  }

 private:
  std::shared_ptr<FolderHold> hold_;
};

}  // namespace

std::unique_ptr<Store> makeStore(std::shared_ptr<FolderHold> hold) { return std::make_unique<FolderStore>(std::move(hold)); }
std::unique_ptr<Store> makeStore() { return makeStore(std::make_shared<FolderHold>()); }

}  // namespace datafolder
