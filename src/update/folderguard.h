// The guard of the data folder: the service writes, replaces and deletes files there with the
// highest rights, so the vendor folder and the data folder must be folders that only the
// system and administrators can change, and never links that would redirect those writes.
// The decisions are here; the Windows calls are in folderguard-win32.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace update {

// One entry of a folder's access list, as read from the system.
struct AccessEntry {
  enum class Kind { allow, deny, other };  // other: audit, label and the like; they grant nothing
  Kind kind = Kind::allow;
  std::string sid;  // "S-1-5-18"; empty when the entry's trustee could not be read
  uint32_t mask = 0;
  uint8_t flags = 0;  // inheritance flags; an entry for children only still counts
};

// What the guard reads about one folder.
struct FolderFacts {
  uint32_t attributes = 0;  // file attributes of the entry itself, not of a link's target
  std::string owner;        // empty when there is none
  bool hasAccessList = true;  // no access list at all lets everyone do everything
  std::vector<AccessEntry> accessList;
};

enum class FolderVerdict {
  sound,      // nothing to do
  repair,     // owner or access list let others change the folder: set them to the protected form
  link,       // a reparse point: never followed, never repaired
  notFolder,  // a file in the folder's place
};

struct FolderJudgement {
  FolderVerdict verdict = FolderVerdict::sound;
  std::string finding;  // for a repair: what was wrong, for the error text if the repair fails
};

// Accounts that may own and change the folders: SYSTEM, Administrators, TrustedInstaller.
bool isTrustedAccount(std::string_view sid);

// Rights that let a holder change the folder or what is in it (write, delete, permissions, owner).
uint32_t changingRights(uint32_t mask);

FolderJudgement judgeFolder(const FolderFacts& facts);

// The folders the guard checks for a data folder: the vendor folder above it, then the data
// folder itself (its last two parts). The root above them is the system's and is not checked.
std::vector<std::string> guardedFolders(const std::string& dataFolder);

// Error texts, in the shape of the other file-system errors: "open PATH: reason".
std::string linkRefusal(const std::string& folder);
std::string repairFailure(const std::string& folder, std::string_view finding, std::string_view reason);

// The protected access list every guarded folder gets: SYSTEM and Administrators full
// control, Users read and execute, inherited by files and subfolders; owner Administrators.
inline constexpr std::wstring_view protectedFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Windows side (folderguard-win32.cpp).
//
// Makes `path` a guarded folder: creates it with the protected access list when it is missing
// and `create` is set, refuses a link, and repairs an owner or access list that lets others
// change it. Errors read "mkdir PATH: reason" or "open PATH: reason".
Error secureFolder(const std::string& path, bool create);
// secureFolder for each guarded folder of `dataFolder`, creating nothing.
Error guardDataFolder(const std::string& dataFolder);

}  // namespace update
