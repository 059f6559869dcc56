// Who may change an object: the rule the data folder's guard and the install check share. An
// object (a folder, a file, a link) counts as safe for the service's use only when no account
// besides the trusted ones owns it or can change it in the way that matters where it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

// The system's values this file's decisions read, copied here so that they build without the
// Windows headers; security-win32.cpp checks them against those headers.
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

// What is read about one folder or file, through a handle on the entry itself.
struct ObjectFacts {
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
Changer otherChanger(const ObjectFacts& facts, std::string_view self, ChangeScope scope = ChangeScope::contents);

// Why an untrusted account owns or can change the object ("is owned by S-1-...", "lets S-1-...
// change it", ...), judged by the changes `scope` counts; empty when only trusted accounts can.
std::string untrustedFinding(const ObjectFacts& facts, std::string_view self);
std::string untrustedFinding(const ObjectFacts& facts, std::string_view self, ChangeScope scope);

}  // namespace trust
