// The guard of the data folder: the service writes, replaces and deletes files there with the
// highest rights, so the data folder must be a folder object that only trusted accounts ever
// owned or could change, and never a link that would redirect those writes. The vendor folder
// above it is shared with the vendor's other products and, on every real machine, inherits
// ProgramData's "Users may add files and subfolders": it must only be such that nobody else can
// rename or replace it or what is in it. A folder that fails this is not repaired in place
// (handles opened before keep their rights, and a new inheritable access list would spread into
// whatever was planted inside): it is moved aside and a fresh one takes its name. The judgement
// is here and the loop that acts on it in guardloop.h; the Windows actions are in
// folderguard-win32.cpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace update {

// The system's values this file's decisions read, copied here so that they build without the
// Windows headers; folderguard-win32.cpp checks them against those headers.
namespace win {
constexpr uint32_t attributeDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
constexpr uint32_t attributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// The rights that let an account change a folder or what it holds.
constexpr uint32_t writeData = 0x2;            // FILE_WRITE_DATA: add a file
constexpr uint32_t appendData = 0x4;           // FILE_APPEND_DATA: add a subfolder
constexpr uint32_t writeEa = 0x10;             // FILE_WRITE_EA
constexpr uint32_t deleteChild = 0x40;         // FILE_DELETE_CHILD
constexpr uint32_t writeAttributes = 0x100;    // FILE_WRITE_ATTRIBUTES
constexpr uint32_t deleteAccess = 0x10000;     // DELETE
constexpr uint32_t writeDac = 0x40000;         // WRITE_DAC
constexpr uint32_t writeOwner = 0x80000;       // WRITE_OWNER
constexpr uint32_t genericAll = 0x10000000;    // GENERIC_ALL
constexpr uint32_t genericWrite = 0x40000000;  // GENERIC_WRITE
constexpr uint32_t changing = writeData | appendData | writeEa | deleteChild | writeAttributes | deleteAccess |
                              writeDac | writeOwner | genericAll | genericWrite;

constexpr std::string_view systemSid = "S-1-5-18";
constexpr std::string_view administratorsSid = "S-1-5-32-544";
constexpr std::string_view trustedInstallerSid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr std::string_view everyoneSid = "S-1-1-0";
// Stand-ins that no token holds: an entry for the creator of a child becomes the creator's own
// when the child is made, and one for the owner's rights applies to the owner, judged apart.
constexpr std::string_view creatorOwnerSid = "S-1-3-0";
constexpr std::string_view ownerRightsSid = "S-1-3-4";
constexpr std::string_view trustedAccounts[] = {systemSid, administratorsSid, trustedInstallerSid};
}  // namespace win

// One entry of an access list, as read from the system.
struct AccessEntry {
  enum class Kind { allow, deny, other };  // other: audit, label and the like; they grant nothing
  Kind kind = Kind::allow;
  std::string sid;  // "S-1-5-18"; empty when the entry's trustee could not be read
  uint32_t mask = 0;
  uint8_t flags = 0;  // inheritance flags; an entry for children only still counts
};

// What the guard reads about one folder or file, through a handle on the entry itself.
struct FolderFacts {
  uint32_t attributes = 0;  // file attributes of the entry itself, not of a link's target
  std::string owner;        // empty when there is none
  bool hasAccessList = true;  // no access list at all lets everyone do everything
  std::vector<AccessEntry> accessList;
  bool securityReadable = true;  // false: the owner shut the system out of reading it
  unsigned links = 1;  // names of a file (hard links); a folder has one
};

// The accounts whose folders and files the service may keep: SYSTEM, Administrators,
// TrustedInstaller, and `self`, the account the program runs as (LocalSystem for the service;
// the user of a terminal run, who owns what that run makes).
bool isTrustedAccount(std::string_view sid, std::string_view self);

// Rights that let a holder change the folder or what is in it (write, delete, permissions, owner).
uint32_t changingRights(uint32_t mask);

enum class ChangeScope;

// Why an untrusted account owns or can change the object ("is owned by S-1-...", "lets S-1-...
// change it", ...), judged by the changes `scope` counts; empty when only trusted accounts can.
std::string untrustedFinding(const FolderFacts& facts, std::string_view self);
std::string untrustedFinding(const FolderFacts& facts, std::string_view self, ChangeScope scope);

// The vendor folder is shared with the vendor's other products; the data folder is this one's.
enum class FolderRole { vendor, data };

enum class FolderVerdict {
  sound,      // keep and use it
  moveAside,  // a link at its name, others own it or could change it (a file at its name too), or
              // a file with more than one name: rename it away and put a fresh folder in its place
  notFolder,  // a file at the folder's name with one name that only trusted accounts can change:
              // an administrator's, left alone
};

struct FolderJudgement {
  FolderVerdict verdict = FolderVerdict::sound;
  std::string finding;  // for moveAside: what was wrong, for the log and error texts
};

// Both folders sit where users may create entries (ProgramData, and a vendor folder with its
// inherited add rights), so whatever is at either name may be anyone's. A link there is moved
// aside, the link itself (its target is never touched). The data folder must be one that only
// trusted accounts own and can change in any way (ChangeScope::contents); the vendor folder one
// that only trusted accounts own and can rename, replace, or change the entries, owner or access
// list of (ChangeScope::path): others may add entries to it, which threatens nothing of the
// service's, and its other products' entries are never touched. A folder that fails is moved
// aside with everything in it, never repaired in place. A file at either name is an
// administrator's only when it has one name and only trusted accounts can change it; it is left
// alone (the folder cannot be made), anything else is moved aside.
FolderJudgement judgeFolder(const FolderFacts& facts, std::string_view self, FolderRole role);

// A move-aside name for `name` moved at `utcTime`: movedAsideName's, and when that is taken, the
// same with "-" and `unique` (random) after it: a name taken beforehand never stops a move.
std::string movedAsideCandidate(std::string_view name, std::string_view utcTime, std::string_view unique);

// The error-level log entry of a folder, or a file at a folder's name, moved aside:
// "The vendor folder PATH FINDING; moved it aside to MOVED, with everything in it, and made a new one",
// "The file PATH, where the data folder belongs, FINDING; moved it aside to MOVED and made the folder",
// "The data folder PATH FINDING; moved it aside to MOVED and made a new one".
std::string moveNotice(FolderRole role, bool file, const std::string& path, std::string_view finding,
                       const std::string& movedTo);
// The error when the move is refused: nothing is written below that name ("open PATH: the folder
// FINDING; moving it aside to MOVED failed: REASON Nothing is written into it", and for a file
// "open PATH: a file at the folder's name FINDING; moving it aside ... Nothing is stored").
std::string moveFailure(bool file, const std::string& path, std::string_view finding, const std::string& movedTo,
                        std::string_view reason);

// The folders the guard checks for a data folder: the vendor folder above it, then the data
// folder itself (its last two parts). The root above them is the system's and is not checked.
std::vector<std::string> guardedFolders(const std::string& dataFolder);

// "Velmora.untrusted-20261214T221700Z" for `name` moved aside at that UTC time.
std::string movedAsideName(std::string_view name, std::string_view utcTime);

// A program that holds a folder open, as far as the system tells: its image path, process id and
// account (SID text); either text is empty when it could not be read.
struct Holder {
  std::string image;
  unsigned long process = 0;
  std::string account;
};

// The error when a folder (or a file at a folder's name) that must be moved aside is held open by
// another program without delete sharing, so it cannot be moved: "open PATH: the folder FINDING
// and cannot be moved aside: it is held open by IMAGE (process N, account SID). Nothing is stored
// until that program lets it go". An empty list: "by a program the system does not name".
std::string heldFailure(bool file, const std::string& path, std::string_view finding,
                        const std::vector<Holder>& holders);

// The protected access list every guarded folder gets: SYSTEM and Administrators full
// control, Users read and execute, inherited by files and subfolders. Only the access list is
// applied: the owner the text names is left out (not every caller may set Administrators as
// owner), so a new folder gets the default owner of the account that makes it, which the guard
// trusts (`self`, or Administrators for an elevated run).
inline constexpr std::wstring_view protectedFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Who can change it: one rule for the data folder and for the program the service runs.

// Which changes of an object count.
enum class ChangeScope {
  // The object and what it holds (the data folder, the program and its folder): any changing
  // right, in an entry for the object or for its children.
  contents,
  // A folder above them: only what can swap what lies below it. Renaming or deleting the
  // folder (DELETE), deleting or renaming its entries (FILE_DELETE_CHILD), changing its access
  // list or owner (WRITE_DAC, WRITE_OWNER), GENERIC_ALL as it maps; in entries that apply to
  // the folder itself. Adding entries (users may make folders in C:\) does not threaten the
  // path, and an entry for children only is judged where it lands, one folder further down.
  // A link (a reparse point) is judged by every change: whoever may write its data or
  // attributes may point it elsewhere.
  path,
};

namespace win {
constexpr uint8_t inheritOnly = 0x8;  // INHERIT_ONLY_ACE: the entry applies to children only
constexpr uint32_t pathChanging = deleteAccess | deleteChild | writeDac | writeOwner | genericAll;
}  // namespace win

// The account besides the trusted ones and `self` that can change an object, and why.
struct Changer {
  enum class Reason { none, unreadable, owner, noAccessList, entry };
  Reason reason = Reason::none;
  // The owner's or the entry's SID; S-1-1-0 (Everyone) for no access list; empty when the
  // owner or trustee could not be read (or the object has no owner).
  std::string sid;
  explicit operator bool() const { return reason != Reason::none; }
};

// The first account that is not trusted and owns the object or holds, in an allow entry, a
// right that counts in `scope`; no Changer when only trusted accounts can change it.
Changer otherChanger(const FolderFacts& facts, std::string_view self, ChangeScope scope = ChangeScope::contents);

// The places a program's path consists of, from the program up to the root of its volume.
struct PathPlace {
  std::string path;  // "C:\Tools\Velmora\VelmoraUpdater.exe", ..., "C:\"
  ChangeScope scope;  // contents for the program and its folder, path for every folder above
};
// For "C:\Tools\Velmora\VelmoraUpdater.exe": the program and "C:\Tools\Velmora" (contents),
// then "C:\Tools" and "C:\" (path). A UNC path ends at its share ("\\server\share\").
std::vector<PathPlace> programPathPlaces(std::string_view program);

// A resolved path as the system gives it ("\\?\C:\...", "\\?\UNC\server\share\...")
// in the form of a given one ("C:\...", "\\server\share\...").
std::string plainPath(std::string_view resolved);

}  // namespace update
