// The guard's loop for one guarded folder (the vendor folder or the data folder), over the
// folder actions the platform implements: what is at the name is judged on the handle that is
// then kept or moved; what fails is moved aside by that handle and a fresh folder, made first
// with the protected access list under a random name, takes the name by one rename. A name
// taken again meanwhile is judged, moved and taken again, a bounded number of rounds. The
// Windows actions are in folderguard-win32.cpp; the tests and fuzz targets run the same loop
// over the NT model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/coded.h"
#include "common/error.h"
#include "datafolder/folderguard.h"

namespace datafolder {

// The Windows error codes the loop tells apart, copied so that it builds without the Windows
// headers; folderguard-win32.cpp checks them against those headers.
namespace win {
constexpr uint32_t errorFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
constexpr uint32_t errorPathNotFound = 3;        // ERROR_PATH_NOT_FOUND
constexpr uint32_t errorAccessDenied = 5;        // ERROR_ACCESS_DENIED
constexpr uint32_t errorSharingViolation = 32;   // ERROR_SHARING_VIOLATION
constexpr uint32_t errorFileExists = 80;         // ERROR_FILE_EXISTS
constexpr uint32_t errorDirectory = 267;         // ERROR_DIRECTORY
constexpr uint32_t errorAlreadyExists = 183;     // ERROR_ALREADY_EXISTS
// The program's own: the guarded name no longer holds the object last judged (another object
// or a link took it), so what is there now is judged again.
constexpr uint32_t nameTakenByAnother = applicationCode(1);
}  // namespace win

// How often one look at a guarded name may find it taken again, and how many names a move or a
// fresh folder tries.
inline constexpr int maxGuardRounds = 8;

// What opening a guarded name to judge it gave.
struct JudgeOpen {
  Coded<void> opened;     // done, or why it was not opened
  Coded<void> movable;    // done when the handle can move the object (DELETE), else why not
  bool readable = true;   // READ_CONTROL granted: its owner and access list can be read
};

// What a handle tells of its object.
struct EntryInfo {
  uint32_t attributes = 0;  // of the object the handle is on
  unsigned links = 1;       // its names (hard links)
};

// The actions on one guarded name below the handle of the folder above it. A failure is a
// Windows error code, turned into text by errorText. The actions keep two objects open for the
// loop: the judged one (what is at the name) and the fresh folder.
class GuardActions {
 public:
  enum class Which { judged, fresh };
  virtual ~GuardActions() = default;
  // The attributes of the entry at the name as its path shows them, a link itself (a system
  // that cannot open a link itself shows it only here).
  virtual Coded<uint32_t> pathAttributes() = 0;
  // Opens whatever is at the name (a link itself, not its target) to judge it, sharing
  // everything, with DELETE where granted, so that a move renames the object judged; with
  // `make`, creates a folder there with the protected access list instead. Closes the judged
  // object opened before.
  virtual JudgeOpen openToJudge(bool make) = 0;
  // Attributes and names read on the judged object's or the fresh folder's handle.
  virtual Coded<EntryInfo> info(Which which) = 0;
  // Its owner and access list (READ_CONTROL): the facts' owner, hasAccessList and accessList.
  virtual Coded<trust::ObjectFacts> readFacts(Which which) = 0;
  // Closes the judged object.
  virtual void release() = 0;
  // Opens the name again to keep it, with access no sharing mode governs, when it still names
  // the object last judged and is no link; win::nameTakenByAnother when another object holds
  // the name now.
  virtual Coded<void> hold() = 0;
  // The programs other than this one that hold the judged object open, as far as the system tells.
  virtual std::vector<Holder> holders() = 0;
  // Renames the judged object, by its handle, to `name` in the same folder, replacing nothing.
  virtual Coded<void> moveAside(const std::string& name) = 0;
  // Makes the fresh folder with the protected access list as `name` beside the guarded name.
  virtual Coded<void> makeFresh(const std::string& name) = 0;
  // Renames the fresh folder, by its handle, to the guarded name, replacing nothing: true when
  // it took the name (it is then no longer the fresh folder).
  virtual bool placeFresh() = 0;
  // Deletes the fresh folder by its handle.
  virtual void dropFresh() = 0;
  // The move-aside log entry (an error: an administrator wants to know).
  virtual void report(const std::string& notice) = 0;
  // "20261214T221700Z", now.
  virtual std::string utcStamp() = 0;
  // 16 hexadecimal digits from the system's random source; empty when it fails.
  virtual std::string randomHex() = 0;
  // The system's text for an error code.
  virtual std::string errorText(uint32_t code) = 0;
};

// The reason given when the system's random source fails: no name is made without it.
inline constexpr std::string_view randomSourceFailure = "the system's random source failed.";

// Checks and keeps the guarded folder at `path` (role, and made when missing and `create` is
// set): afterwards the actions hold it (hold). `self` is the account the program runs as.
// Errors read "open PATH: ..." or "mkdir PATH: ...".
Error guardFolder(GuardActions& actions, const std::string& path, FolderRole role, bool create,
                  std::string_view self);

// `name` beside the last part of a backslashed path (in its folder).
std::string besidePath(const std::string& path, const std::string& name);

}  // namespace datafolder
