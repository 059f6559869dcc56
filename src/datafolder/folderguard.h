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
#include "common/trust.h"

namespace datafolder {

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
FolderJudgement judgeFolder(const trust::ObjectFacts& facts, std::string_view self, FolderRole role);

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

}  // namespace datafolder
