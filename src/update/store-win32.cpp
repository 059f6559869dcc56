// The data-folder store on Windows: the new content goes into a temporary file beside the
// target, created exclusively under an unpredictable name, and replaces the target in one step.
#include <windows.h>
#include <ntsecapi.h>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/store.h"

namespace update {
namespace {

Error fileError(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + systemErrorText(code));
}

bool isFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `path` and every missing folder above it; an existing folder is accepted.
Error makeFolders(const std::string& path) {
  if (isFolder(path)) return {};
  size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (parent.back() != ':' && !isFolder(parent)) {
      if (Error e = makeFolders(parent)) return e;
    }
  }
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isFolder(path)) return {};  // made by someone else meanwhile
  return fileError("mkdir", path, code);
}

// Temporary files are "~NAME.<16 hex digits>.tmp".
std::string tempPrefix(std::string_view name) { return "~" + std::string(name) + "."; }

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

class FileReplacement : public Replacement {
 public:
  FileReplacement(std::string target, std::string temp, ScopedFile file)
      : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

  ~FileReplacement() override {
    if (committed_) return;
    file_.reset();
    DeleteFileW(widen(temp_).c_str());
  }

  Error write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) {
        return fileError("write", temp_, GetLastError());
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  Error commit() override {
    if (!FlushFileBuffers(file_.get())) return fileError("close", temp_, GetLastError());
    file_.reset();
    // A read-only target, or one held open without delete sharing, stays: ask first, since
    // not every system refuses the replacement itself.
    if (Error e = checkReplaceable()) return e;
    if (!MoveFileExW(widen(temp_).c_str(), widen(target_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fileError("rename", target_, GetLastError());
    }
    committed_ = true;
    return {};
  }

 private:
  Error checkReplaceable() const {
    ScopedFile probe(CreateFileW(widen(target_).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe) {
      // Windows refuses to replace a read-only file; not every implementation does.
      BY_HANDLE_FILE_INFORMATION info;
      if (GetFileInformationByHandle(probe.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        return fileError("rename", target_, ERROR_ACCESS_DENIED);
      }
      return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return fileError("rename", target_, code);
  }

  std::string target_;
  std::string temp_;
  ScopedFile file_;
  bool committed_ = false;
};

class FolderStore : public Store {
 public:
  Error begin(const std::string& folder, std::string_view name, std::unique_ptr<Replacement>& out) override {
    if (Error e = makeFolders(folder)) return e;
    removeLeftovers(folder, name);
    // CREATE_NEW: nothing planted at the name beforehand can redirect the write.
    for (int attempt = 0;; ++attempt) {
      std::string temp = joinPath(folder, tempPrefix(name) + randomHex() + ".tmp");
      ScopedFile file(CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
      if (file) {
        out = std::make_unique<FileReplacement>(joinPath(folder, name), std::move(temp), std::move(file));
        return {};
      }
      DWORD code = GetLastError();
      if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 3) {
        return fileError("open", temp, code);
      }
    }
  }
};

}  // namespace

std::unique_ptr<Store> makeStore() { return std::make_unique<FolderStore>(); }

}  // namespace update
