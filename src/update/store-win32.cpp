// The data-folder store on Windows: the new content goes into a temporary file beside the
// target, created exclusively under an unpredictable name, and replaces the target in one step;
// a target that readers hold open is written in place instead (store.h).
#include <windows.h>
#include <ntsecapi.h>

#include <vector>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/folderguard.h"
#include "update/store.h"

namespace update {
namespace {

bool isFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `path` and every missing folder above it; an existing folder is accepted.
Error makeFolders(const std::string& path) {
  if (isFolder(path)) return Error::none();
  size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (parent.back() != ':' && !isFolder(parent)) {
      if (Error e = makeFolders(parent)) return e;
    }
  }
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) return Error::none();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isFolder(path)) return Error::none();  // made by someone else meanwhile
  return fileError("mkdir", path, code);
}

// The root above the guarded folders as above; each guarded folder (vendor, then data folder)
// made with the protected access list and checked before anything is made or written in it.
Error makeDataFolder(const std::string& folder) {
  std::vector<std::string> guarded = guardedFolders(folder);
  size_t slash = guarded.front().find_last_of('\\');
  if (slash != std::string::npos && slash > 0) {
    std::string root = guarded.front().substr(0, slash);
    if (root.back() != ':') {
      if (Error e = makeFolders(root)) return e;
    }
  }
  for (const std::string& each : guarded) {
    if (Error e = secureFolder(each, true)) return e;
  }
  return Error::none();
}

// Temporary files are "~NAME.<16 hex digits>.tmp".
// GCC 12 warns falsely (-Wrestrict) on the inlined copy of "~" + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string tempPrefix(std::string_view name) { return "~" + std::string(name) + "."; }
#pragma GCC diagnostic pop

bool isTempName(std::string_view file, std::string_view name) {
  std::string prefix = tempPrefix(name);
  if (file.size() != prefix.size() + 16 + 4 || !file.starts_with(prefix) || !file.ends_with(".tmp")) return false;
  std::string_view digits = file.substr(prefix.size(), 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes temporary files a killed process left behind. One still open by a live writer
// cannot be deleted and stays.
void removeLeftovers(const std::string& folder, std::string_view name) {
  WIN32_FIND_DATAW found;
  std::wstring pattern = widen(joinPath(folder, tempPrefix(name) + "*.tmp"));
  ScopedFind search(FindFirstFileW(pattern.c_str(), &found));
  if (!search) return;
  do {
    std::string file = narrow(found.cFileName);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isTempName(file, name)) {
      DeleteFileW(widen(joinPath(folder, file)).c_str());
    }
  } while (FindNextFileW(search.get(), &found));
}

std::string randomHex() {
  unsigned char bytes[8] = {};
  RtlGenRandom(bytes, sizeof bytes);
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) text += {hexDigits[b >> 4], hexDigits[b & 0xf]};
  return text;
}

// A target held open by another program: a sharing violation, or (on Windows, for a file
// open without delete sharing) access denied.
bool isInUse(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Writes all of `bytes`; false with the last error set when a write fails.
bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

TargetAttributes targetAttributes(const std::string& path) {
  TargetAttributes t;
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return t;
  t.exists = true;
  t.folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  t.readOnly = attributes & FILE_ATTRIBUTE_READONLY;
  t.hidden = attributes & FILE_ATTRIBUTE_HIDDEN;
  t.system = attributes & FILE_ATTRIBUTE_SYSTEM;
  t.link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  return t;
}

// Error texts name the target, never the temporary file: that is what an operator knows.
class FileReplacement : public Replacement {
 public:
  FileReplacement(std::string target, std::string temp, ScopedFile file)
      : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

  ~FileReplacement() override {
    if (moved_) return;  // it has taken the target's place
    file_.reset();
    DeleteFileW(widen(temp_).c_str());
  }

  Error write(std::string_view bytes) override {
    if (!writeAll(file_.get(), bytes)) return fileError("write", target_, GetLastError());
    return Error::none();
  }

  Error commit() override {
    if (!FlushFileBuffers(file_.get())) return fileError("close", target_, GetLastError());
    file_.reset();  // closed, so that it can be moved
    PlacementState state;
    state.target = targetAttributes(target_);
    DWORD lastError = 0;
    for (;;) {
      switch (nextPlacementStep(state)) {
        case PlacementStep::refuse:
          return fileError("open", target_, ERROR_ACCESS_DENIED);
        case PlacementStep::retryReplace:
          Sleep(static_cast<DWORD>(retryPause(state.failedReplacements).count()));
          [[fallthrough]];
        case PlacementStep::replace:
          if (replace()) {
            moved_ = true;
            return Error::none();
          }
          lastError = GetLastError();
          ++state.failedReplacements;
          state.inUse = isInUse(lastError);
          break;
        case PlacementStep::writeInPlace:
          return writeInPlace();
        case PlacementStep::refuseLink:
          return Error("open " + target_ + ": the file is a link; refusing to write through it");
        case PlacementStep::fail:
          return fileError("open", target_, lastError);
      }
    }
  }

 private:
  // A holder that does not let others write keeps the target as it is, as it would against
  // the plain write; one that lets them write but not delete stops the rename alone.
  bool replace() {
    ScopedFile probe(CreateFileW(widen(target_).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    probe.reset();
    return MoveFileExW(widen(temp_).c_str(), widen(target_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }

  // The plain write of the target, for when it cannot be replaced: the same sharing and
  // disposition as any writer that lets readers keep their handles. The content is complete
  // and verified by now; only readers that look during the copy see it partly written.
  // A link at the target's name never gets here (refuseLink); the flag below keeps the open
  // from following one planted meanwhile.
  Error writeInPlace() {
    ScopedFile source(CreateFileW(widen(temp_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) return fileError("open", target_, GetLastError());
    ScopedFile target(CreateFileW(widen(target_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!target) return fileError("open", target_, GetLastError());
    std::vector<char> buffer(1 << 16);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return fileError("write", target_, GetLastError());
      }
      if (got == 0) break;
      if (!writeAll(target.get(), std::string_view(buffer.data(), got))) {
        return fileError("write", target_, GetLastError());
      }
    }
    if (!FlushFileBuffers(target.get())) return fileError("close", target_, GetLastError());
    if (!CloseHandle(target.release())) return fileError("close", target_, GetLastError());
    return Error::none();
  }

  std::string target_;
  std::string temp_;
  ScopedFile file_;
  bool moved_ = false;
};

class FolderStore : public Store {
 public:
  Result<std::unique_ptr<Replacement>> begin(const std::string& folder, std::string_view name) override {
    if (Error e = makeDataFolder(folder)) return e;
    removeLeftovers(folder, name);
    // CREATE_NEW: nothing planted at the name beforehand can redirect the write.
    for (int attempt = 0;; ++attempt) {
      std::string temp = joinPath(folder, tempPrefix(name) + randomHex() + ".tmp");
      ScopedFile file(CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
      if (file) {
        return std::make_unique<FileReplacement>(joinPath(folder, name), std::move(temp), std::move(file));
      }
      DWORD code = GetLastError();
      if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 3) {
        return fileError("open", joinPath(folder, name), code);
      }
    }
  }
};

}  // namespace

std::unique_ptr<Store> makeStore() { return std::make_unique<FolderStore>(); }

}  // namespace update
