// A model of the NT rules the guard, the store and the install check rely on, for tests and
// fuzz targets only (never shipped): security descriptors and their inheritance, tokens, the
// access check, sharing, links and the file operations the service and an attacker use. Each
// rule names the Microsoft page it is written from beside it (in ntmodel.cpp); where no page
// says it, the comment says so and what the model assumes. HACKING.md "The NT model" lists
// what it models, what not, and how to add a rule or a fixture.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datafolder/folderguard.h"

namespace ntmodel {

// Access rights: "File Security and Access Rights", "Standard Access Rights", "Generic Access
// Rights", "ACCESS_MASK" (MS-DTYP 2.4.3).
namespace right {
constexpr uint32_t readData = 0x1;          // FILE_READ_DATA, FILE_LIST_DIRECTORY
constexpr uint32_t writeData = 0x2;         // FILE_WRITE_DATA, FILE_ADD_FILE
constexpr uint32_t appendData = 0x4;        // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
constexpr uint32_t readEa = 0x8;            // FILE_READ_EA
constexpr uint32_t writeEa = 0x10;          // FILE_WRITE_EA
constexpr uint32_t execute = 0x20;          // FILE_EXECUTE, FILE_TRAVERSE
constexpr uint32_t deleteChild = 0x40;      // FILE_DELETE_CHILD
constexpr uint32_t readAttributes = 0x80;   // FILE_READ_ATTRIBUTES
constexpr uint32_t writeAttributes = 0x100; // FILE_WRITE_ATTRIBUTES
constexpr uint32_t del = 0x10000;           // DELETE
constexpr uint32_t readControl = 0x20000;   // READ_CONTROL
constexpr uint32_t writeDac = 0x40000;      // WRITE_DAC
constexpr uint32_t writeOwner = 0x80000;    // WRITE_OWNER
constexpr uint32_t synchronize = 0x100000;  // SYNCHRONIZE
constexpr uint32_t accessSystemSecurity = 0x1000000;
constexpr uint32_t maximumAllowed = 0x2000000;
constexpr uint32_t genericAll = 0x10000000;
constexpr uint32_t genericExecute = 0x20000000;
constexpr uint32_t genericWrite = 0x40000000;
constexpr uint32_t genericRead = 0x80000000;
constexpr uint32_t fileGenericRead = 0x120089;
constexpr uint32_t fileGenericWrite = 0x120116;
constexpr uint32_t fileGenericExecute = 0x1200a0;
constexpr uint32_t fileAllAccess = 0x1f01ff;
// The accesses a sharing mode governs (MS-FSA 2.1.5.1.2.2); every other right is never blocked.
constexpr uint32_t sharingGoverned = readData | execute | writeData | appendData | del;
}  // namespace right

// The file object's generic mapping ("File Security and Access Rights").
uint32_t mapGeneric(uint32_t mask);

// ACE flags (MS-DTYP 2.4.4.1 ACE_HEADER).
namespace aceflag {
constexpr uint8_t objectInherit = 0x1;
constexpr uint8_t containerInherit = 0x2;
constexpr uint8_t noPropagate = 0x4;
constexpr uint8_t inheritOnly = 0x8;
constexpr uint8_t inherited = 0x10;
}  // namespace aceflag

// Well-known SIDs ("Well-known SIDs", "SID Strings").
namespace sid {
constexpr std::string_view system = "S-1-5-18";
constexpr std::string_view administrators = "S-1-5-32-544";
constexpr std::string_view users = "S-1-5-32-545";
constexpr std::string_view authenticatedUsers = "S-1-5-11";
constexpr std::string_view interactive = "S-1-5-4";
constexpr std::string_view everyone = "S-1-1-0";
constexpr std::string_view creatorOwner = "S-1-3-0";
constexpr std::string_view creatorGroup = "S-1-3-1";
constexpr std::string_view ownerRights = "S-1-3-4";
constexpr std::string_view trustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr std::string_view allAppPackages = "S-1-15-2-1";
// The model's accounts (a machine's own domain part).
constexpr std::string_view admin = "S-1-5-21-1111-2222-3333-1000";
constexpr std::string_view alice = "S-1-5-21-1111-2222-3333-1001";
constexpr std::string_view bob = "S-1-5-21-1111-2222-3333-1002";
}  // namespace sid

struct Ace {
  bool allow = true;  // else access denied
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  bool operator==(const Ace&) const = default;
};

// A security descriptor's owner and DACL (MS-DTYP 2.4.6); no SACL, no group checks.
struct Descriptor {
  std::string owner;
  std::string group;
  bool daclPresent = true;  // false: a NULL DACL, which grants everyone everything
  bool daclProtected = false;      // SE_DACL_PROTECTED: inherits nothing
  bool daclAutoInherited = false;  // SE_DACL_AUTO_INHERITED
  std::vector<Ace> dacl;
  bool operator==(const Descriptor&) const = default;
};

// SDDL ("Security Descriptor String Format", "ACE Strings", "SID Strings"): O:, G: and D: with
// allow and deny entries; an unknown part makes it fail.
std::optional<Descriptor> parseSddl(std::string_view text);
// The same text form, entries in hexadecimal masks, SIDs in full.
std::string toSddl(const Descriptor& d);
// `text` with every "{user}" replaced by `user` and every "{owner}" by `owner`.
std::string withUser(std::string_view text, std::string_view user, std::string_view owner = {});
// The fixture's text parsed; stops the test program when a fixture does not parse.
Descriptor sddl(std::string_view text);

// Privileges ("Privilege Constants").
namespace privilege {
constexpr std::string_view changeNotify = "SeChangeNotifyPrivilege";
constexpr std::string_view backup = "SeBackupPrivilege";
constexpr std::string_view restore = "SeRestorePrivilege";
constexpr std::string_view takeOwnership = "SeTakeOwnershipPrivilege";
constexpr std::string_view security = "SeSecurityPrivilege";
constexpr std::string_view createSymbolicLink = "SeCreateSymbolicLinkPrivilege";
}  // namespace privilege

struct Group {
  std::string sid;
  bool denyOnly = false;  // SE_GROUP_USE_FOR_DENY_ONLY: matches deny entries only
};

// An access token: the user, its groups, the owner new objects get, its privileges.
struct Token {
  std::string name;
  std::string user;
  std::vector<Group> groups;
  std::string defaultOwner;
  std::set<std::string, std::less<>> held;     // privileges the token holds
  std::set<std::string, std::less<>> enabled;  // of those, the ones enabled
  bool has(std::string_view sid, bool forDeny) const;
  bool enabledPrivilege(std::string_view p) const { return enabled.count(p) != 0; }
};

// The principals of the tests: the service's account, an administrator elevated and not, two
// ordinary users.
Token localSystem();
Token elevatedAdministrator();
Token administrator();  // the same account with UAC's filtered token
Token alice();
Token bob();

// The access check of MS-DTYP 2.5.3.2 in its MAXIMUM_ALLOWED mode: every right the DACL and the
// owner's implied rights grant `token` (privileges aside).
uint32_t grantedByDescriptor(const Descriptor& d, const Token& token);
// Whether every right of `desired` (generic rights mapped) is granted, privileges included.
bool accessCheck(const Descriptor& d, const Token& token, uint32_t desired);

// The descriptor a new object gets (MS-DTYP 2.5.3.4, "Security Descriptors for New Objects",
// "ACE Inheritance Rules", "Owner of a New Object"): the owner from `given` or the creator's
// default owner; the DACL from `given` (with the parent's inheritable entries after it unless
// `given` is protected), else the parent's inheritable entries.
Descriptor childDescriptor(const Descriptor& parent, bool container, const Token& creator,
                           const Descriptor* given = nullptr);

// NTSTATUS values the operations end with (the Win32 text each maps to: statusText).
enum class Status {
  success,
  accessDenied,
  sharingViolation,
  nameCollision,
  notFound,
  pathNotFound,
  directoryNotEmpty,
  cannotDelete,
  privilegeNotHeld,
  notADirectory,
  fileIsADirectory,
  invalidParameter,
  reparseNotResolved,
};
const char* statusText(Status s);  // "Access is denied." and the like

enum class Kind { file, folder, junction, symlink };

namespace attribute {
constexpr uint32_t readOnly = 0x1;
constexpr uint32_t hidden = 0x2;
constexpr uint32_t system = 0x4;
constexpr uint32_t directory = 0x10;
constexpr uint32_t reparsePoint = 0x400;
}  // namespace attribute

using ObjectId = uint64_t;

struct CaseLess {  // NTFS names compare without case
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct Object {
  ObjectId id = 0;  // the file id: stays with the object through renames and links
  Kind kind = Kind::file;
  bool linkToFolder = false;  // a symbolic link made as a folder link
  Descriptor sd;
  uint32_t attributes = 0;    // read-only, hidden, system; directory and reparse are derived
  std::string data;           // a file's content
  std::string target;         // a link's target: absolute, or a symbolic link's relative to its folder
  std::map<std::string, ObjectId, CaseLess> children;
  struct Name {
    ObjectId parent;
    std::string name;
  };
  std::vector<Name> names;  // a file's hard links; one for a folder
  bool deletePending = false;  // set by a handle; the name goes when the last handle closes
  Name pendingName{};
  bool isDirectory() const {
    return kind == Kind::folder || kind == Kind::junction || (kind == Kind::symlink && linkToFolder);
  }
  bool isLink() const { return kind == Kind::junction || kind == Kind::symlink; }
  uint32_t allAttributes() const;
};

enum class Disposition { open, create, openIf };

struct OpenRequest {
  uint32_t access = 0;
  uint32_t share = 0;  // FILE_SHARE_READ 1, FILE_SHARE_WRITE 2, FILE_SHARE_DELETE 4
  Disposition disposition = Disposition::open;
  bool directory = false;        // FILE_DIRECTORY_FILE; also makes a folder on creation
  bool nonDirectory = false;     // FILE_NON_DIRECTORY_FILE
  bool openReparsePoint = false; // FILE_OPEN_REPARSE_POINT: the link itself
  bool backupIntent = false;     // FILE_OPEN_FOR_BACKUP_INTENT
  const Descriptor* security = nullptr;  // for a new object
};

namespace share {
constexpr uint32_t read = 1, write = 2, del = 4, all = 7;
}

struct Open {
  ObjectId object = 0;
  const Token* who = nullptr;
  uint32_t granted = 0;
  uint32_t sharing = 0;
  Object::Name link;  // the name it was opened by
  bool open = true;
};

struct Opened {
  Status status = Status::success;
  int handle = -1;
};

// One NTFS volume, "C:". Paths are absolute ("C:\ProgramData\Almerit"), without "\\?\".
class Volume {
 public:
  Volume();  // an empty C:\ with the default descriptor of ntdefaults::root

  // Fixtures: an object put at `path` as it is on a machine, with no access check (the parent must exist).
  ObjectId put(std::string_view path, Kind kind, const Descriptor& sd, std::string data = {}, std::string target = {});
  // Another name for a file, with no access check.
  void putLink(ObjectId file, std::string_view path);
  // A folder or file made as `who` makes one (its owner and inherited list, checked), a file
  // written with `bytes`; 0 when the open or the write is refused.
  ObjectId create(const Token& who, std::string_view path, Kind kind, std::string_view bytes = {});

  // The operations, each checked as Windows does for `who`.
  Opened open(const Token& who, std::string_view path, const OpenRequest& request);
  void close(int handle);
  Status read(int handle, std::string& out) const;
  Status write(int handle, std::string_view bytes);  // the whole new content
  Status setAttributes(int handle, uint32_t attributes);
  Status setDacl(int handle, const Descriptor& dacl);
  Status setOwner(int handle, std::string_view owner);
  Status setDelete(int handle, bool ignoreReadOnly = false);
  Status rename(int handle, std::string_view newPath, bool replace);
  Status hardLink(int handle, std::string_view newPath, bool replace);
  Status setReparse(int handle, Kind kind, std::string_view target);
  // What the guard reads through the handle: attributes (FILE_READ_ATTRIBUTES) and the owner and
  // DACL (READ_CONTROL; without it securityReadable is false).
  Status facts(int handle, trust::ObjectFacts& out) const;

  // Looks, with no access check: the object at `path` (links followed or not), and by id.
  std::optional<ObjectId> find(std::string_view path, bool followLast = true) const;
  const Object& object(ObjectId id) const { return objects_.at(id); }
  Object& object(ObjectId id) { return objects_.at(id); }
  bool exists(ObjectId id) const { return objects_.count(id) != 0; }
  const std::map<ObjectId, Object>& objects() const { return objects_; }
  const Open& handle(int h) const { return opens_.at(static_cast<size_t>(h)); }
  // The handles open on the object, as the system names their holders.
  std::vector<int> openHandles(ObjectId id) const;
  ObjectId root() const { return rootId_; }

  // A reader at `path`: opens it for reading as `who`, sharing everything, following links.
  std::optional<std::string> readAt(const Token& who, std::string_view path);

 private:
  struct Resolved {
    Status status = Status::success;
    ObjectId parent = 0;  // the folder the last name lies in
    std::string name;     // the last name
    std::optional<ObjectId> object;
  };
  Resolved resolve(std::string_view path, bool followLast, const Token* who, int depth = 0) const;
  Status checkSharing(ObjectId object, uint32_t granted, uint32_t sharing) const;
  Status checkParentOpen(ObjectId folder, const Token& who, uint32_t access) const;
  Status checkReplace(ObjectId parent, ObjectId target, const Token& who) const;
  void unlink(ObjectId parent, const std::string& name);
  void collect(ObjectId id);
  uint32_t grantFor(const Object& o, const Object* parent, const Token& who, bool backup) const;
  Status liveHandle(int h) const;

  std::map<ObjectId, Object> objects_;
  std::vector<Open> opens_;
  ObjectId next_ = 1;
  ObjectId rootId_ = 0;
};

// The object's facts as the guard reads them (folderguard-win32's readFacts), with no access check.
trust::ObjectFacts factsOf(const Object& o);

}  // namespace ntmodel
