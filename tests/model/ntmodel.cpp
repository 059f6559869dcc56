// The NT model's rules. Pages named "..." are Microsoft Learn pages by their title (Win32
// "Security" and "File Management" docs, the driver kit's "Installable File System" docs);
// MS-DTYP, MS-FSA and MS-FSCC are Microsoft's protocol documents, by section number.
#include "model/ntmodel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "model/nt_defaults.h"

namespace ntmodel {

// "File Security and Access Rights": GENERIC_READ maps to FILE_GENERIC_READ and so on.
uint32_t mapGeneric(uint32_t mask) {
  uint32_t mapped = mask & ~(right::genericAll | right::genericExecute | right::genericWrite | right::genericRead);
  if (mask & right::genericRead) mapped |= right::fileGenericRead;
  if (mask & right::genericWrite) mapped |= right::fileGenericWrite;
  if (mask & right::genericExecute) mapped |= right::fileGenericExecute;
  if (mask & right::genericAll) mapped |= right::fileAllAccess;
  return mapped;
}

// SDDL.

namespace {

struct Alias {
  const char* code;
  std::string_view sid;
};
// "SID Strings".
constexpr Alias sidAliases[] = {
    {"SY", sid::system},        {"BA", sid::administrators},     {"BU", sid::users},
    {"AU", sid::authenticatedUsers}, {"WD", sid::everyone},      {"CO", sid::creatorOwner},
    {"CG", sid::creatorGroup},  {"OW", sid::ownerRights},        {"AC", sid::allAppPackages},
    {"IU", sid::interactive},
};

struct RightCode {
  const char* code;
  uint32_t mask;
};
// "ACE Strings": generic, standard, file and directory-service rights.
constexpr RightCode rightCodes[] = {
    {"GA", right::genericAll}, {"GR", right::genericRead}, {"GW", right::genericWrite},
    {"GX", right::genericExecute}, {"RC", right::readControl}, {"SD", right::del},
    {"WD", right::writeDac}, {"WO", right::writeOwner}, {"FA", right::fileAllAccess},
    {"FR", right::fileGenericRead}, {"FW", right::fileGenericWrite}, {"FX", right::fileGenericExecute},
    {"CC", 0x1}, {"DC", 0x2}, {"LC", 0x4}, {"SW", 0x8}, {"RP", 0x10}, {"WP", 0x20},
    {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100},
};

struct FlagCode {
  const char* code;
  uint8_t flag;
};
constexpr FlagCode flagCodes[] = {
    {"OI", aceflag::objectInherit}, {"CI", aceflag::containerInherit}, {"NP", aceflag::noPropagate},
    {"IO", aceflag::inheritOnly},   {"ID", aceflag::inherited},
};

std::optional<std::string> parseSid(std::string_view text) {
  if (text.starts_with("S-1-")) return std::string(text);
  for (const Alias& a : sidAliases) {
    if (text == a.code) return std::string(a.sid);
  }
  return std::nullopt;
}

std::optional<uint32_t> parseRights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    if (text.size() < 3) return std::nullopt;
    uint32_t mask = 0;
    for (char c : text.substr(2)) {
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
      if (digit < 0) return std::nullopt;
      mask = mask * 16 + static_cast<uint32_t>(digit);
    }
    return mask;
  }
  if (text.size() % 2) return std::nullopt;
  uint32_t mask = 0;
  for (size_t at = 0; at < text.size(); at += 2) {
    std::string_view code = text.substr(at, 2);
    const RightCode* found = nullptr;
    for (const RightCode& r : rightCodes) {
      if (code == r.code) found = &r;
    }
    if (!found) return std::nullopt;
    mask |= found->mask;
  }
  return mask;
}

std::optional<Ace> parseAce(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == ';') {
      fields.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty()) return std::nullopt;
  Ace ace;
  if (fields[0] == "A") {
    ace.allow = true;
  } else if (fields[0] == "D") {
    ace.allow = false;
  } else {
    return std::nullopt;
  }
  if (fields[1].size() % 2) return std::nullopt;
  for (size_t at = 0; at < fields[1].size(); at += 2) {
    std::string_view code = fields[1].substr(at, 2);
    const FlagCode* found = nullptr;
    for (const FlagCode& f : flagCodes) {
      if (code == f.code) found = &f;
    }
    if (!found) return std::nullopt;
    ace.flags |= found->flag;
  }
  auto mask = parseRights(fields[2]);
  auto who = parseSid(fields[5]);
  if (!mask || !who) return std::nullopt;
  ace.mask = *mask;
  ace.sid = *who;
  return ace;
}

// Where the part that starts at `from` ends: at the next "O:", "G:", "D:" or "S:".
size_t partEnd(std::string_view text, size_t from) {
  for (size_t at = from; at + 1 < text.size(); ++at) {
    if (text[at + 1] == ':' && (text[at] == 'O' || text[at] == 'G' || text[at] == 'D' || text[at] == 'S')) return at;
  }
  return text.size();
}

}  // namespace

std::optional<Descriptor> parseSddl(std::string_view text) {
  Descriptor d;
  d.daclPresent = false;
  size_t at = 0;
  while (at < text.size()) {
    if (at + 2 > text.size() || text[at + 1] != ':') return std::nullopt;
    const char part = text[at];
    const size_t end = partEnd(text, at + 2);
    std::string_view body = text.substr(at + 2, end - at - 2);
    if (part == 'O' || part == 'G') {
      auto who = parseSid(body);
      if (!who) return std::nullopt;
      (part == 'O' ? d.owner : d.group) = *who;
    } else if (part == 'D') {
      d.daclPresent = true;
      size_t open = body.find('(');
      std::string_view flags = body.substr(0, open);
      if (flags == "NO_ACCESS_CONTROL") {
        d.daclPresent = false;
        flags = {};
      }
      while (!flags.empty()) {
        if (flags.starts_with("P")) {
          d.daclProtected = true;
          flags.remove_prefix(1);
        } else if (flags.starts_with("AI")) {
          d.daclAutoInherited = true;
          flags.remove_prefix(2);
        } else if (flags.starts_with("AR")) {
          flags.remove_prefix(2);
        } else {
          return std::nullopt;
        }
      }
      while (open != std::string_view::npos && open < body.size()) {
        if (body[open] != '(') return std::nullopt;
        size_t close = body.find(')', open);
        if (close == std::string_view::npos) return std::nullopt;
        auto ace = parseAce(body.substr(open + 1, close - open - 1));
        if (!ace) return std::nullopt;
        d.dacl.push_back(*ace);
        open = close + 1;
      }
    } else {
      return std::nullopt;  // a SACL is not modelled
    }
    at = end;
  }
  return d;
}

std::string toSddl(const Descriptor& d) {
  std::string out;
  if (!d.owner.empty()) out += "O:" + d.owner;
  if (!d.group.empty()) out += "G:" + d.group;
  out += "D:";
  if (!d.daclPresent) return out + "NO_ACCESS_CONTROL";
  if (d.daclProtected) out += "P";
  if (d.daclAutoInherited) out += "AI";
  for (const Ace& a : d.dacl) {
    out += a.allow ? "(A;" : "(D;";
    for (const FlagCode& f : flagCodes) {
      if (a.flags & f.flag) out += f.code;
    }
    char mask[16];
    std::snprintf(mask, sizeof mask, ";0x%x;;;", a.mask);
    out += mask + a.sid + ")";
  }
  return out;
}

std::string withUser(std::string_view text, std::string_view user, std::string_view owner) {
  std::string out(text);
  for (auto [from, to] : {std::pair{std::string_view("{user}"), user}, std::pair{std::string_view("{owner}"), owner}}) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

Descriptor sddl(std::string_view text) {
  auto d = parseSddl(text);
  if (!d) {
    std::fprintf(stderr, "fixture does not parse: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *d;
}

// Tokens.

bool Token::has(std::string_view s, bool forDeny) const {
  if (s == user) return true;
  for (const Group& g : groups) {
    if (g.sid == s && (forDeny || !g.denyOnly)) return true;
  }
  return false;
}

namespace {
std::vector<Group> userGroups() {
  return {{std::string(sid::users)}, {std::string(sid::everyone)}, {std::string(sid::authenticatedUsers)},
          {std::string(sid::interactive)}};
}
}  // namespace

// "LocalSystem Account": the token includes NT AUTHORITY\SYSTEM and BUILTIN\Administrators; the
// privileges and which are enabled, as that page lists them. The service enables none (no
// AdjustTokenPrivileges in src/), so SeBackup and SeRestore stay disabled and
// FILE_OPEN_FOR_BACKUP_INTENT grants nothing. The default owner (SYSTEM) is not on that page:
// assumed; both candidates are trusted by the guard.
Token localSystem() {
  Token t;
  t.name = "LocalSystem";
  t.user = std::string(sid::system);
  t.groups = {{std::string(sid::administrators)}, {std::string(sid::everyone)},
              {std::string(sid::authenticatedUsers)}};
  t.defaultOwner = t.user;
  for (const char* p : {"SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeBackupPrivilege",
                        "SeChangeNotifyPrivilege", "SeCreateGlobalPrivilege", "SeCreatePagefilePrivilege",
                        "SeCreatePermanentPrivilege", "SeCreateTokenPrivilege", "SeDebugPrivilege",
                        "SeImpersonatePrivilege", "SeIncreaseBasePriorityPrivilege", "SeIncreaseQuotaPrivilege",
                        "SeLoadDriverPrivilege", "SeLockMemoryPrivilege", "SeManageVolumePrivilege",
                        "SeProfileSingleProcessPrivilege", "SeRestorePrivilege", "SeSecurityPrivilege",
                        "SeShutdownPrivilege", "SeSystemEnvironmentPrivilege", "SeSystemtimePrivilege",
                        "SeTakeOwnershipPrivilege", "SeTcbPrivilege", "SeUndockPrivilege"}) {
    t.held.insert(p);
  }
  for (const char* p : {"SeAuditPrivilege", "SeChangeNotifyPrivilege", "SeCreateGlobalPrivilege",
                        "SeCreatePagefilePrivilege", "SeCreatePermanentPrivilege", "SeDebugPrivilege",
                        "SeImpersonatePrivilege", "SeIncreaseBasePriorityPrivilege", "SeLockMemoryPrivilege",
                        "SeProfileSingleProcessPrivilege", "SeTcbPrivilege"}) {
    t.enabled.insert(p);
  }
  return t;
}

// An elevated administrator: Administrators enabled, the administrators' privileges held but
// disabled except bypass traverse checking ("Privilege Constants", "How User Account Control
// works"). Default owner Administrators: the elevated token's usual owner; no page found says
// it, and the guard trusts both it and the user for an elevated run.
Token elevatedAdministrator() {
  Token t;
  t.name = "elevated administrator";
  t.user = std::string(sid::admin);
  t.groups = userGroups();
  t.groups.push_back({std::string(sid::administrators)});
  t.defaultOwner = std::string(sid::administrators);
  for (std::string_view p : {privilege::changeNotify, privilege::backup, privilege::restore, privilege::takeOwnership,
                             privilege::security, privilege::createSymbolicLink}) {
    t.held.insert(std::string(p));
  }
  t.enabled.insert(std::string(privilege::changeNotify));
  return t;
}

// The same administrator unelevated: UAC's filtered token has Administrators for deny only and
// none of the administrators' privileges ("How User Account Control works").
Token administrator() {
  Token t;
  t.name = "administrator";
  t.user = std::string(sid::admin);
  t.groups = userGroups();
  t.groups.push_back({std::string(sid::administrators), true});
  t.defaultOwner = t.user;
  t.held.insert(std::string(privilege::changeNotify));
  t.enabled.insert(std::string(privilege::changeNotify));
  return t;
}

namespace {
Token plainUser(const char* name, std::string_view user) {
  Token t;
  t.name = name;
  t.user = std::string(user);
  t.groups = userGroups();
  t.defaultOwner = t.user;
  // "Privilege Constants": SeChangeNotifyPrivilege "is enabled by default for all users".
  t.held.insert(std::string(privilege::changeNotify));
  t.enabled.insert(std::string(privilege::changeNotify));
  return t;
}
}  // namespace

Token alice() { return plainUser("alice", sid::alice); }
Token bob() { return plainUser("bob", sid::bob); }

// The access check.

// MS-DTYP 2.5.3.2 "Access Check Algorithm Pseudocode", MAXIMUM_ALLOWED mode: no DACL grants
// everything; the owner has READ_CONTROL and WRITE_DAC unless the DACL holds an OWNER RIGHTS
// entry ("Well-known SIDs": S-1-3-4 makes the system ignore those implied rights, and the
// entry's rights apply to the owner instead); entries in order, inherit-only ones skipped, a
// right granted by an earlier allow is not taken back by a later deny and the other way round
// ("Order of ACEs in a DACL", "How DACLs Control Access to an Object"). A deny-only group
// matches deny entries only. Generic rights in an entry are mapped (an assumption for
// explicit entries; inherited effective ones are mapped when inherited).
uint32_t grantedByDescriptor(const Descriptor& d, const Token& token) {
  if (!d.daclPresent) return 0x00FFFFFFu;  // every standard and specific right
  const bool owner = !d.owner.empty() && token.has(d.owner, false);
  bool ownerRightsEntry = false;
  for (const Ace& a : d.dacl) {
    if (!(a.flags & aceflag::inheritOnly) && a.sid == sid::ownerRights) ownerRightsEntry = true;
  }
  uint32_t granted = owner && !ownerRightsEntry ? right::readControl | right::writeDac : 0;
  uint32_t denied = 0;
  for (const Ace& a : d.dacl) {
    if (a.flags & aceflag::inheritOnly) continue;
    const bool matches = a.sid == sid::ownerRights ? owner : token.has(a.sid, !a.allow);
    if (!matches) continue;
    const uint32_t mask = mapGeneric(a.mask);
    if (a.allow) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  return granted;
}

// MS-DTYP 2.5.3.2: an enabled SeTakeOwnershipPrivilege grants WRITE_OWNER and an enabled
// SeSecurityPrivilege ACCESS_SYSTEM_SECURITY; a privilege counts only when held and enabled
// ("Privileges", driver kit).
bool accessCheck(const Descriptor& d, const Token& token, uint32_t desired) {
  uint32_t granted = grantedByDescriptor(d, token);
  if (token.enabledPrivilege(privilege::takeOwnership)) granted |= right::writeOwner;
  if (token.enabledPrivilege(privilege::security)) granted |= right::accessSystemSecurity;
  const uint32_t want = mapGeneric(desired) & ~right::maximumAllowed;
  return (want & ~granted) == 0;
}

// Inheritance: "ACE Inheritance Rules" (which parent entries a file and a folder inherit, and
// how: an effective entry has its generic rights and CREATOR OWNER mapped; a folder that
// inherits an entry with generic parts that stays inheritable gets two, the mapped effective
// one and the unchanged inherit-only one; NO_PROPAGATE_INHERIT_ACE ends the inheritance),
// "Order of ACEs in a DACL" (explicit entries first, then the inherited in the parent's
// order), "DACLs for Newly Created Objects" (a given DACL gets the inheritable entries merged
// in unless it is protected; without one, the inherited entries; without those, the token's
// default DACL, which the model's tokens do not have, so the object has no DACL) and
// "Owner of a New Object" / TOKEN_OWNER (the creator's default owner).
Descriptor childDescriptor(const Descriptor& parent, bool container, const Token& creator, const Descriptor* given) {
  Descriptor c;
  c.owner = given && !given->owner.empty() ? given->owner : creator.defaultOwner;
  c.group = given && !given->group.empty() ? given->group : parent.group;
  std::vector<Ace> inherited;
  const bool protectedGiven = given && given->daclPresent && given->daclProtected;
  if (!protectedGiven && parent.daclPresent) {
    for (const Ace& a : parent.dacl) {
      const bool oi = a.flags & aceflag::objectInherit;
      const bool ci = a.flags & aceflag::containerInherit;
      const bool np = a.flags & aceflag::noPropagate;
      auto effective = [&] {
        Ace e = a;
        e.mask = mapGeneric(a.mask);
        if (e.sid == sid::creatorOwner) e.sid = c.owner;
        if (e.sid == sid::creatorGroup && !c.group.empty()) e.sid = c.group;
        e.flags = aceflag::inherited;
        return e;
      };
      if (!container) {
        if (oi) inherited.push_back(effective());
        continue;
      }
      if (ci) {
        if (np) {
          inherited.push_back(effective());
          continue;
        }
        const bool generic = (a.mask & 0xF0000000u) || a.sid == sid::creatorOwner || a.sid == sid::creatorGroup;
        Ace kept = a;
        kept.flags = static_cast<uint8_t>((a.flags & (aceflag::objectInherit | aceflag::containerInherit)) |
                                          aceflag::inherited);
        if (generic) {
          inherited.push_back(effective());
          kept.flags |= aceflag::inheritOnly;
        }
        inherited.push_back(kept);
      } else if (oi && !np) {
        Ace kept = a;
        kept.flags = aceflag::objectInherit | aceflag::inheritOnly | aceflag::inherited;
        inherited.push_back(kept);
      }
    }
  }
  if (given && given->daclPresent) {
    c.dacl = given->dacl;
    c.daclProtected = given->daclProtected;
  }
  if (!protectedGiven) {
    c.dacl.insert(c.dacl.end(), inherited.begin(), inherited.end());
    c.daclAutoInherited = !inherited.empty();
  }
  c.daclPresent = (given && given->daclPresent) || !inherited.empty();
  return c;
}

// Statuses and their Win32 texts (as FormatMessage gives them for the mapped error code).
const char* statusText(Status s) {
  switch (s) {
    case Status::success: return "The operation completed successfully.";
    case Status::accessDenied: return "Access is denied.";
    case Status::sharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case Status::nameCollision: return "Cannot create a file when that file already exists.";
    case Status::notFound: return "The system cannot find the file specified.";
    case Status::pathNotFound: return "The system cannot find the path specified.";
    case Status::directoryNotEmpty: return "The directory is not empty.";
    case Status::cannotDelete: return "Access is denied.";
    case Status::privilegeNotHeld: return "A required privilege is not held by the client.";
    case Status::notADirectory: return "The directory name is invalid.";
    case Status::fileIsADirectory: return "Access is denied.";
    case Status::invalidParameter: return "The parameter is incorrect.";
    case Status::reparseNotResolved: return "The name of the file cannot be resolved by the system.";
  }
  return "?";
}

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

uint32_t Object::allAttributes() const {
  uint32_t a = attributes & (attribute::readOnly | attribute::hidden | attribute::system);
  if (isDirectory()) a |= attribute::directory;
  if (isLink()) a |= attribute::reparsePoint;
  return a;
}

// The volume.

namespace {
bool sameName(std::string_view a, std::string_view b) { return !CaseLess()(a, b) && !CaseLess()(b, a); }

std::vector<std::string> splitPath(std::string_view path, bool& ok) {
  std::vector<std::string> parts;
  ok = path.size() >= 3 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':' && path[2] == '\\';
  if (!ok) return parts;
  std::string_view rest = path.substr(3);
  while (!rest.empty()) {
    size_t slash = rest.find('\\');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}
// A symbolic link's relative target against the folder the link lies in (`parts` before `at`),
// as "Creating Symbolic Links" describes it: the link replaced by its target, each ".." taking
// away the part before it (more ".." than parts is an error: nothing), "\\x" from the root of
// the link's volume. An absolute one ("C:\\x") as it is.
std::optional<std::string> absoluteTarget(const std::vector<std::string>& parts, size_t at, std::string_view target) {
  if (target.size() >= 3 && target[1] == ':' && target[2] == '\\') return std::string(target);
  std::vector<std::string> folder(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(at));
  if (target.starts_with('\\')) folder.clear();
  while (!target.empty()) {
    const size_t slash = target.find('\\');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (folder.empty()) return std::nullopt;
      folder.pop_back();
    } else if (!part.empty() && part != ".") {
      folder.emplace_back(part);
    }
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
  }
  std::string path = "C:\\";
  for (size_t i = 0; i < folder.size(); ++i) path += (i ? "\\" : "") + folder[i];
  return path;
}
}  // namespace

Volume::Volume() {
  Object root;
  root.id = rootId_ = next_++;
  root.kind = Kind::folder;
  root.sd = sddl(ntdefaults::root);
  objects_[root.id] = root;
}

// Path lookup. Every link met on the way is followed; the last one unless FILE_OPEN_REPARSE_POINT
// asks for the link itself (MS-FSA 2.1.5.1.2 "Open of an Existing File": STATUS_REPARSE otherwise;
// "CreateFile": FILE_FLAG_OPEN_REPARSE_POINT). Traverse
// checking is bypassed for a token with SeChangeNotifyPrivilege enabled, which every default
// token has ("Privilege Constants"; "Checking for Traverse Privilege on IRP_MJ_CREATE"); a
// token without it needs FILE_TRAVERSE on every folder passed. The depth bound only ends loops.
Volume::Resolved Volume::resolve(std::string_view path, bool followLast, const Token* who, int depth) const {
  Resolved r;
  if (depth > 31) {
    r.status = Status::reparseNotResolved;
    return r;
  }
  bool ok = false;
  std::vector<std::string> parts = splitPath(path, ok);
  if (!ok) {
    r.status = Status::invalidParameter;
    return r;
  }
  ObjectId cur = rootId_;
  if (parts.empty()) {
    r.object = rootId_;
    return r;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const Object& dir = objects_.at(cur);
    if (!dir.isDirectory() || dir.isLink()) {
      r.status = Status::pathNotFound;
      return r;
    }
    if (who && !who->enabledPrivilege(privilege::changeNotify) && !accessCheck(dir.sd, *who, right::execute)) {
      r.status = Status::accessDenied;
      return r;
    }
    const bool last = i + 1 == parts.size();
    auto it = dir.children.find(parts[i]);
    if (it == dir.children.end()) {
      if (!last) {
        r.status = Status::pathNotFound;
        return r;
      }
      r.parent = cur;
      r.name = parts[i];
      return r;
    }
    const Object& o = objects_.at(it->second);
    if (o.isLink() && (!last || followLast)) {
      const std::optional<std::string> target = absoluteTarget(parts, i, o.target);
      if (!target) {
        r.status = Status::pathNotFound;  // the page says only "an error is returned"
        return r;
      }
      std::string rest = *target;
      for (size_t j = i + 1; j < parts.size(); ++j) rest += "\\" + parts[j];
      Resolved through = resolve(rest, followLast, who, depth + 1);
      if (through.status == Status::success && !through.object && !last) through.status = Status::pathNotFound;
      return through;
    }
    if (last) {
      r.parent = cur;
      r.name = it->first;
      r.object = it->second;
      return r;
    }
    cur = it->second;
  }
  return r;
}

ObjectId Volume::put(std::string_view path, Kind kind, const Descriptor& sd, std::string data, std::string target) {
  Resolved r = resolve(path, false, nullptr);
  if (r.status != Status::success || r.object || !r.parent) {
    std::fprintf(stderr, "fixture cannot be put at %.*s\n", static_cast<int>(path.size()), path.data());
    std::abort();
  }
  Object o;
  o.id = next_++;
  o.kind = kind;
  o.linkToFolder = kind == Kind::junction;
  o.sd = sd;
  o.data = std::move(data);
  o.target = std::move(target);
  o.names.push_back({r.parent, r.name});
  objects_.at(r.parent).children[r.name] = o.id;
  objects_[o.id] = std::move(o);
  return next_ - 1;
}

void Volume::putLink(ObjectId file, std::string_view path) {
  Resolved r = resolve(path, false, nullptr);
  if (r.status != Status::success || r.object || !r.parent || objects_.at(file).isDirectory()) {
    std::fprintf(stderr, "hard link cannot be put at %.*s\n", static_cast<int>(path.size()), path.data());
    std::abort();
  }
  objects_.at(r.parent).children[r.name] = file;
  objects_.at(file).names.push_back({r.parent, r.name});
}

// The rights an open of an existing object gets, before sharing. MS-FSA 2.1.5.1.2.1
// "Algorithm to Check Access to an Existing File": each right by the object's descriptor;
// DELETE also by FILE_DELETE_CHILD on the parent ("DeleteFile": "delete permission on the
// file, or delete child permission in the parent directory"; "Delete on Close", driver kit).
// With FILE_OPEN_FOR_BACKUP_INTENT an enabled SeBackupPrivilege grants READ_CONTROL,
// ACCESS_SYSTEM_SECURITY, FILE_GENERIC_READ and FILE_TRAVERSE, an enabled SeRestorePrivilege
// WRITE_DAC, WRITE_OWNER, ACCESS_SYSTEM_SECURITY, FILE_GENERIC_WRITE, FILE_ADD_FILE,
// FILE_ADD_SUBDIRECTORY and DELETE ("Privilege Constants").
uint32_t Volume::grantFor(const Object& o, const Object* parent, const Token& who, bool backup) const {
  uint32_t granted = grantedByDescriptor(o.sd, who);
  if (who.enabledPrivilege(privilege::takeOwnership)) granted |= right::writeOwner;
  if (who.enabledPrivilege(privilege::security)) granted |= right::accessSystemSecurity;
  if (backup && who.enabledPrivilege(privilege::backup)) {
    granted |= right::readControl | right::accessSystemSecurity | right::fileGenericRead | right::execute;
  }
  if (backup && who.enabledPrivilege(privilege::restore)) {
    granted |= right::writeDac | right::writeOwner | right::accessSystemSecurity | right::fileGenericWrite |
               right::writeData | right::appendData | right::del;
  }
  if (!(granted & right::del) && parent && (grantedByDescriptor(parent->sd, who) & right::deleteChild)) {
    granted |= right::del;
  }
  return granted;
}

// MS-FSA 2.1.5.1.2.2 "Algorithm to Check Sharing Access to an Existing Stream or Directory":
// only FILE_READ_DATA, FILE_EXECUTE, FILE_WRITE_DATA, FILE_APPEND_DATA and DELETE take part,
// on both sides: an open that asks for none of them is never refused for sharing, and an
// existing open that holds none of them blocks nobody whatever its sharing mode. Attributes,
// extended attributes, READ_CONTROL, WRITE_DAC, WRITE_OWNER and SYNCHRONIZE are never blocked.
Status Volume::checkSharing(ObjectId object, uint32_t granted, uint32_t sharing) const {
  if (!(granted & right::sharingGoverned)) return Status::success;
  for (const Open& e : opens_) {
    if (!e.open || e.object != object || !(e.granted & right::sharingGoverned)) continue;
    if ((!(e.sharing & share::read) && (granted & (right::readData | right::execute))) ||
        (!(e.sharing & share::write) && (granted & (right::writeData | right::appendData))) ||
        (!(e.sharing & share::del) && (granted & right::del)) ||
        (!(sharing & share::read) && (e.granted & (right::readData | right::execute))) ||
        (!(sharing & share::write) && (e.granted & (right::writeData | right::appendData))) ||
        (!(sharing & share::del) && (e.granted & right::del))) {
      return Status::sharingViolation;
    }
  }
  return Status::success;
}

Opened Volume::open(const Token& who, std::string_view path, const OpenRequest& request) {
  Opened result;
  Resolved r = resolve(path, !request.openReparsePoint, &who);
  if (r.status != Status::success) {
    result.status = r.status;
    return result;
  }
  const uint32_t want = mapGeneric(request.access);
  if (!r.object) {
    if (request.disposition == Disposition::open) {
      result.status = Status::notFound;
      return result;
    }
    // MS-FSA 2.1.5.1.1 "Creation of a New File" and "Checking for Other Special Cases on
    // IRP_MJ_CREATE" (driver kit: creating needs access to the parent): FILE_ADD_SUBDIRECTORY on
    // the parent for a folder, FILE_ADD_FILE for a file; the new open is granted what it asked for.
    Object& parent = objects_.at(r.parent);
    const uint32_t add = request.directory ? right::appendData : right::writeData;
    const bool restore = request.backupIntent && who.enabledPrivilege(privilege::restore);
    if (!restore && !accessCheck(parent.sd, who, add)) {
      result.status = Status::accessDenied;
      return result;
    }
    Object o;
    o.id = next_++;
    o.kind = request.directory ? Kind::folder : Kind::file;
    o.sd = childDescriptor(parent.sd, request.directory, who, request.security);
    o.names.push_back({r.parent, r.name});
    parent.children[r.name] = o.id;
    const ObjectId id = o.id;
    objects_[id] = std::move(o);
    Open op;
    op.object = id;
    op.who = &who;
    op.granted = (request.access & right::maximumAllowed) ? right::fileAllAccess : want;
    op.sharing = request.share;
    op.link = {r.parent, r.name};
    opens_.push_back(op);
    result.handle = static_cast<int>(opens_.size() - 1);
    return result;
  }
  if (request.disposition == Disposition::create) {
    result.status = Status::nameCollision;
    return result;
  }
  const Object& o = objects_.at(*r.object);
  if (request.directory && !o.isDirectory()) {
    result.status = Status::notADirectory;
    return result;
  }
  if (request.nonDirectory && o.isDirectory()) {
    result.status = Status::fileIsADirectory;
    return result;
  }
  // A name whose deletion is pending opens for no one (STATUS_DELETE_PENDING, "Access is denied.").
  if (o.deletePending) {
    result.status = Status::accessDenied;
    return result;
  }
  const Object* parent = r.parent ? &objects_.at(r.parent) : nullptr;
  const bool maximum = request.access & right::maximumAllowed;
  const bool readOnlyFile = o.kind == Kind::file && (o.attributes & attribute::readOnly);
  // MS-FSA 2.1.5.1.2.1: writing the data of a read-only file is refused.
  if (!maximum && readOnlyFile && (want & (right::writeData | right::appendData))) {
    result.status = Status::accessDenied;
    return result;
  }
  uint32_t granted = grantFor(o, parent, who, request.backupIntent);
  if (readOnlyFile) granted &= ~(right::writeData | right::appendData);
  const uint32_t asked = want & ~right::maximumAllowed;
  if (asked & ~granted) {
    result.status = Status::accessDenied;
    return result;
  }
  Open op;
  op.object = o.id;
  op.who = &who;
  op.granted = maximum ? granted : asked;
  op.sharing = request.share;
  // MS-FSA 2.1.5.1.2.2, its first rule: whoever may not add files to the parent cannot keep
  // others from reading.
  if (parent && !accessCheck(parent->sd, who, right::writeData)) op.sharing |= share::read;
  if (Status s = checkSharing(o.id, op.granted, op.sharing); s != Status::success) {
    result.status = s;
    return result;
  }
  op.link = {r.parent, r.name};
  opens_.push_back(op);
  result.handle = static_cast<int>(opens_.size() - 1);
  return result;
}

Status Volume::liveHandle(int h) const {
  if (h < 0 || static_cast<size_t>(h) >= opens_.size() || !opens_[static_cast<size_t>(h)].open) {
    return Status::invalidParameter;
  }
  return Status::success;
}

// "DeleteFile": the file is deleted when its last handle is closed.
void Volume::close(int h) {
  if (liveHandle(h) != Status::success) return;
  Open& op = opens_[static_cast<size_t>(h)];
  op.open = false;
  const ObjectId id = op.object;
  for (const Open& e : opens_) {
    if (e.open && e.object == id) return;
  }
  Object& o = objects_.at(id);
  if (o.deletePending) {
    o.deletePending = false;
    unlink(o.pendingName.parent, o.pendingName.name);
  }
  if (exists(id)) collect(id);
}

void Volume::unlink(ObjectId parent, const std::string& name) {
  Object& folder = objects_.at(parent);
  auto it = folder.children.find(name);
  if (it == folder.children.end()) return;
  const ObjectId id = it->second;
  folder.children.erase(it);
  auto& names = objects_.at(id).names;
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const Object::Name& n) { return n.parent == parent && sameName(n.name, name); }),
              names.end());
  collect(id);
}

void Volume::collect(ObjectId id) {
  if (!objects_.at(id).names.empty() || id == rootId_) return;
  for (const Open& e : opens_) {
    if (e.open && e.object == id) return;
  }
  objects_.erase(id);
}

Status Volume::read(int h, std::string& out) const {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::readData)) return Status::accessDenied;
  const Object& o = objects_.at(op.object);
  if (o.isDirectory()) return Status::invalidParameter;
  out = o.data;
  return Status::success;
}

ObjectId Volume::create(const Token& who, std::string_view path, Kind kind, std::string_view bytes) {
  OpenRequest r;
  r.access = right::fileAllAccess;
  r.disposition = Disposition::create;
  r.directory = kind != Kind::file;
  const Opened o = open(who, path, r);
  if (o.status != Status::success) return 0;
  const bool written = kind != Kind::file || write(o.handle, bytes) == Status::success;
  const ObjectId id = handle(o.handle).object;
  close(o.handle);
  return written ? id : 0;
}

Status Volume::write(int h, std::string_view bytes) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::writeData)) return Status::accessDenied;
  Object& o = objects_.at(op.object);
  if (o.isDirectory()) return Status::invalidParameter;
  o.data = std::string(bytes);
  return Status::success;
}

Status Volume::setAttributes(int h, uint32_t attributes) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::writeAttributes)) return Status::accessDenied;
  objects_.at(op.object).attributes = attributes & (attribute::readOnly | attribute::hidden | attribute::system);
  return Status::success;
}

// WRITE_DAC ("Standard Access Rights"). The new list is not propagated to what lies below.
Status Volume::setDacl(int h, const Descriptor& dacl) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::writeDac)) return Status::accessDenied;
  Descriptor& sd = objects_.at(op.object).sd;
  sd.daclPresent = dacl.daclPresent;
  sd.daclProtected = dacl.daclProtected;
  sd.daclAutoInherited = dacl.daclAutoInherited;
  sd.dacl = dacl.dacl;
  return Status::success;
}

// "Owner of a New Object": with WRITE_OWNER access (or SeRestorePrivilege enabled) any valid
// user or group SID may be set as the owner, as that page says it (Windows may hold a caller to
// SIDs of its own token; the model lets an attacker do more, never less).
Status Volume::setOwner(int h, std::string_view owner) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::writeOwner) && !op.who->enabledPrivilege(privilege::restore)) return Status::accessDenied;
  objects_.at(op.object).sd.owner = std::string(owner);
  return Status::success;
}

// MS-FSA 2.1.5.15.3 "FileDispositionInformation": DELETE on the handle; a read-only file cannot
// be deleted (unless FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE, "FILE_DISPOSITION_INFORMATION_EX",
// Windows 10 1809 and later), nor a folder that is not empty.
Status Volume::setDelete(int h, bool ignoreReadOnly) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::del)) return Status::accessDenied;
  const Object& o = objects_.at(op.object);
  if ((o.attributes & attribute::readOnly) && !ignoreReadOnly) return Status::cannotDelete;
  if (o.isDirectory() && !o.isLink() && !o.children.empty()) return Status::directoryNotEmpty;
  Object& target = objects_.at(op.object);
  target.deletePending = true;
  target.pendingName = op.link;
  return Status::success;
}

// "Set File Information Processing" (driver kit): for a rename and a hard link the I/O manager
// opens the target name's parent folder, to ensure the caller may create a child there:
// FILE_ADD_FILE for a file, FILE_ADD_SUBDIRECTORY for a folder. That open is checked for
// sharing like any other (MS-FSA 2.1.5.1.2.2) and asks for a right sharing governs, so a
// handle on that folder that holds data access and does not share writing refuses every
// rename and link into it. The sharing the I/O manager's open grants others is not
// documented; the model assumes reading and writing (a reader of the folder does not block).
Status Volume::checkParentOpen(ObjectId folder, const Token& who, uint32_t access) const {
  if (!accessCheck(objects_.at(folder).sd, who, access)) return Status::accessDenied;
  return checkSharing(folder, access, share::read | share::write);
}

// Replacing an existing name: MS-FSCC 2.4.42 "FileRenameInformation" (STATUS_ACCESS_DENIED when
// "the target file was open and ReplaceIfExists is nonzero"); "Rename and Hard Link Processing"
// (the replaced file is deleted, so the delete checks apply: DELETE on it or FILE_DELETE_CHILD
// on its folder). A folder or a read-only file is never replaced (assumed from MS-FSA's
// replacement rules; confirm on Windows).
Status Volume::checkReplace(ObjectId parent, ObjectId target, const Token& who) const {
  for (const Open& e : opens_) {
    if (e.open && e.object == target) return Status::accessDenied;
  }
  const Object& t = objects_.at(target);
  if (t.isDirectory() || (t.attributes & attribute::readOnly)) return Status::accessDenied;
  if (!accessCheck(t.sd, who, right::del) && !accessCheck(objects_.at(parent).sd, who, right::deleteChild)) {
    return Status::accessDenied;
  }
  return Status::success;
}

// MS-FSA 2.1.5.15.11 "FileRenameInformation": the handle must hold DELETE (which it cannot get
// while another handle does not share deleting: the sharing check at open); no replacing
// unless asked ("FILE_RENAME_INFO": ReplaceIfExists); the name the handle was opened by moves,
// the object and its other names stay. A folder cannot move below itself.
Status Volume::rename(int h, std::string_view newPath, bool replace) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::del)) return Status::accessDenied;
  const Object& o = objects_.at(op.object);
  Resolved r = resolve(newPath, false, op.who);
  if (r.status != Status::success) return r.status;
  if (!r.parent) return Status::invalidParameter;
  if (o.isDirectory()) {
    for (ObjectId up = r.parent; up != 0 && up != rootId_;) {
      if (up == o.id) return Status::invalidParameter;
      const auto& names = objects_.at(up).names;
      up = names.empty() ? 0 : names.front().parent;
    }
  }
  const uint32_t add = o.isDirectory() ? right::appendData : right::writeData;
  if (Status s = checkParentOpen(r.parent, *op.who, add); s != Status::success) return s;
  if (r.object) {
    if (*r.object == o.id && r.parent == op.link.parent) return Status::success;
    if (!replace) return Status::nameCollision;
    if (Status s = checkReplace(r.parent, *r.object, *op.who); s != Status::success) return s;
    unlink(r.parent, r.name);
  }
  const Object::Name old = op.link;
  objects_.at(old.parent).children.erase(old.name);
  objects_.at(r.parent).children[r.name] = op.object;
  for (Object::Name& n : objects_.at(op.object).names) {
    if (n.parent == old.parent && sameName(n.name, old.name)) n = {r.parent, r.name};
  }
  for (Open& e : opens_) {
    if (e.object == op.object && e.link.parent == old.parent && sameName(e.link.name, old.name)) {
      e.link = {r.parent, r.name};
    }
  }
  return Status::success;
}

// MS-FSA 2.1.5.15.6 "FileLinkInformation": not for a folder, not for a deleted name; the new
// name's folder is opened for adding a file ("Set File Information Processing"); replacing as
// for a rename. The access the source handle needs is not given there: the model asks none,
// so an attacker may link any file it can open at all.
Status Volume::hardLink(int h, std::string_view newPath, bool replace) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  const Object& o = objects_.at(op.object);
  if (o.isDirectory()) return Status::fileIsADirectory;
  if (o.deletePending) return Status::accessDenied;
  Resolved r = resolve(newPath, false, op.who);
  if (r.status != Status::success) return r.status;
  if (!r.parent) return Status::invalidParameter;
  if (Status s = checkParentOpen(r.parent, *op.who, right::writeData); s != Status::success) return s;
  if (r.object) {
    if (!replace) return Status::nameCollision;
    if (Status s = checkReplace(r.parent, *r.object, *op.who); s != Status::success) return s;
    unlink(r.parent, r.name);
  }
  objects_.at(r.parent).children[r.name] = op.object;
  objects_.at(op.object).names.push_back({r.parent, r.name});
  return Status::success;
}

// MS-FSA 2.1.5.10.37 "FSCTL_SET_REPARSE_POINT": the handle needs FILE_WRITE_DATA or
// FILE_WRITE_ATTRIBUTES; a mount point (junction) only on a folder; a folder must be empty
// ("FSCTL_SET_REPARSE_POINT control code": STATUS_DIRECTORY_NOT_EMPTY). A symbolic link needs
// SeCreateSymbolicLinkPrivilege ("CreateSymbolicLinkW"; unprivileged creation in developer
// mode is not modelled). A junction needs no privilege.
Status Volume::setReparse(int h, Kind kind, std::string_view target) {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & (right::writeData | right::writeAttributes))) return Status::accessDenied;
  Object& o = objects_.at(op.object);
  if (kind == Kind::junction && !o.isDirectory()) return Status::notADirectory;
  if (kind == Kind::symlink && !op.who->held.count(privilege::createSymbolicLink)) return Status::privilegeNotHeld;
  if (kind != Kind::junction && kind != Kind::symlink) return Status::invalidParameter;
  if (o.isDirectory() && !o.children.empty()) return Status::directoryNotEmpty;
  o.linkToFolder = o.isDirectory();
  o.kind = kind;
  o.target = std::string(target);
  return Status::success;
}

trust::ObjectFacts factsOf(const Object& o) {
  trust::ObjectFacts f;
  f.attributes = o.allAttributes();
  f.owner = o.sd.owner;
  f.hasAccessList = o.sd.daclPresent;
  for (const Ace& a : o.sd.dacl) {
    trust::AccessEntry e;
    e.kind = a.allow ? trust::AccessEntry::Kind::allow : trust::AccessEntry::Kind::deny;
    e.sid = a.sid;
    e.mask = a.mask;
    e.flags = a.flags;
    f.accessList.push_back(std::move(e));
  }
  return f;
}

std::vector<int> Volume::openHandles(ObjectId id) const {
  std::vector<int> found;
  for (size_t h = 0; h < opens_.size(); ++h) {
    if (opens_[h].open && opens_[h].object == id) found.push_back(static_cast<int>(h));
  }
  return found;
}

Status Volume::facts(int h, trust::ObjectFacts& out) const {
  if (Status s = liveHandle(h); s != Status::success) return s;
  const Open& op = opens_[static_cast<size_t>(h)];
  if (!(op.granted & right::readAttributes)) return Status::accessDenied;
  out = factsOf(objects_.at(op.object));
  if (!(op.granted & right::readControl)) {
    out.securityReadable = false;
    out.owner.clear();
    out.accessList.clear();
  }
  return Status::success;
}

std::optional<ObjectId> Volume::find(std::string_view path, bool followLast) const {
  Resolved r = resolve(path, followLast, nullptr);
  if (r.status != Status::success) return std::nullopt;
  return r.object;
}

std::optional<std::string> Volume::readAt(const Token& who, std::string_view path) {
  OpenRequest req;
  req.access = right::readData | right::synchronize;
  req.share = share::all;
  req.nonDirectory = true;
  Opened o = open(who, path, req);
  if (o.status != Status::success) return std::nullopt;
  std::string bytes;
  Status s = read(o.handle, bytes);
  close(o.handle);
  if (s != Status::success) return std::nullopt;
  return bytes;
}

}  // namespace ntmodel
