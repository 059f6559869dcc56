#include "datafolder/folderguard.h"

#include "common/text.h"

namespace update {

bool isTrustedAccount(std::string_view sid, std::string_view self) {
  if (sid.empty()) return false;
  if (sid == self) return true;
  for (std::string_view trusted : win::trustedAccounts) {
    if (sid == trusted) return true;
  }
  return false;
}

uint32_t changingRights(uint32_t mask) { return mask & win::changing; }

std::string untrustedFinding(const FolderFacts& facts, std::string_view self) {
  return untrustedFinding(facts, self, ChangeScope::contents);
}

std::string untrustedFinding(const FolderFacts& facts, std::string_view self, ChangeScope scope) {
  const Changer who = otherChanger(facts, self, scope);
  switch (who.reason) {
    case Changer::Reason::none:
      break;
    case Changer::Reason::unreadable:
      return "does not let the system read its owner and access list";
    case Changer::Reason::owner:
      return who.sid.empty() ? std::string("has no owner") : joinText({"is owned by ", who.sid});
    case Changer::Reason::noAccessList:
      return "has no access list";
    case Changer::Reason::entry:
      return joinText({"lets ", who.sid.empty() ? std::string_view("an unknown account") : who.sid, " change it"});
  }
  return {};
}

FolderJudgement judgeFolder(const FolderFacts& facts, std::string_view self, FolderRole role) {
  if (facts.attributes & win::attributeReparsePoint) return {FolderVerdict::moveAside, "is a link"};
  const bool folder = facts.attributes & win::attributeDirectory;
  // Another name of the file may lie anywhere its maker could write: not an administrator's file.
  if (!folder && facts.links > 1) return {FolderVerdict::moveAside, joinText({"has ", std::to_string(facts.links), " links"})};
  const ChangeScope scope = folder && role == FolderRole::vendor ? ChangeScope::path : ChangeScope::contents;
  std::string finding = untrustedFinding(facts, self, scope);
  if (!finding.empty()) return {FolderVerdict::moveAside, std::move(finding)};
  if (!folder) return {FolderVerdict::notFolder, {}};
  return {FolderVerdict::sound, {}};
}

std::string movedAsideCandidate(std::string_view name, std::string_view utcTime, std::string_view unique) {
  std::string candidate = movedAsideName(name, utcTime);
  if (!unique.empty()) candidate = joinText({candidate, "-", unique});
  return candidate;
}

std::string moveNotice(FolderRole role, bool file, const std::string& path, std::string_view finding,
                       const std::string& movedTo) {
  if (file) {
    return joinText({"The file ", path, ", where the ", role == FolderRole::vendor ? "vendor" : "data",
                     " folder belongs, ", finding, "; moved it aside to ", movedTo, " and made the folder"});
  }
  if (role == FolderRole::data) {
    return joinText({"The data folder ", path, " ", finding, "; moved it aside to ", movedTo, " and made a new one"});
  }
  // Other products' files go with it: they were as exposed, and moving keeps them.
  return joinText({"The vendor folder ", path, " ", finding, "; moved it aside to ", movedTo,
                   ", with everything in it, and made a new one"});
}

std::string moveFailure(bool file, const std::string& path, std::string_view finding, const std::string& movedTo,
                        std::string_view reason) {
  if (!file) {
    return joinText({"open ", path, ": the folder ", finding, "; moving it aside to ", movedTo, " failed: ", reason,
                     " Nothing is written into it"});
  }
  return joinText({"open ", path, ": a file at the folder's name ", finding, "; moving it aside to ", movedTo,
                   " failed: ", reason, " Nothing is stored"});
}

std::vector<std::string> guardedFolders(const std::string& dataFolder) {
  std::vector<std::string> folders;
  size_t slash = dataFolder.find_last_of('\\');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dataFolder.substr(0, slash);
    if (parent.back() != ':') folders.push_back(std::move(parent));
  }
  folders.push_back(dataFolder);
  return folders;
}

std::string movedAsideName(std::string_view name, std::string_view utcTime) {
  return joinText({name, ".untrusted-", utcTime});
}

namespace {

// One holder as the held-folder error names it.
std::string holderText(const Holder& h) {
  const std::string_view image = h.image.empty() ? std::string_view("a program") : std::string_view(h.image);
  if (h.account.empty()) return joinText({image, " (process ", std::to_string(h.process), ")"});
  return joinText({image, " (process ", std::to_string(h.process), ", account ", h.account, ")"});
}

}  // namespace

std::string heldFailure(bool file, const std::string& path, std::string_view finding,
                        const std::vector<Holder>& holders) {
  std::string who;
  for (const Holder& h : holders) {
    if (!who.empty()) who += ", ";
    who += holderText(h);
  }
  if (who.empty()) who = "a program the system does not name";
  if (file) {
    return joinText({"open ", path, ": a file at the folder's name ", finding,
                     " and cannot be moved aside: it is held open by ", who,
                     ". Nothing is stored until that program lets it go"});
  }
  return joinText({"open ", path, ": the folder ", finding, " and cannot be moved aside: it is held open by ", who,
                   ". Nothing is stored until that program lets it go"});
}

// Who can change it.

Changer otherChanger(const FolderFacts& facts, std::string_view self, ChangeScope scope) {
  if (!facts.securityReadable) return {Changer::Reason::unreadable, {}};
  if (!isTrustedAccount(facts.owner, self)) return {Changer::Reason::owner, facts.owner};
  if (!facts.hasAccessList) return {Changer::Reason::noAccessList, std::string(win::everyoneSid)};
  if (facts.attributes & win::attributeReparsePoint) scope = ChangeScope::contents;
  for (const AccessEntry& entry : facts.accessList) {
    if (entry.kind != AccessEntry::Kind::allow || isTrustedAccount(entry.sid, self)) continue;
    // Whoever may create a child is judged by the right to add it; the owner by the owner check.
    if (entry.sid == win::creatorOwnerSid || entry.sid == win::ownerRightsSid) continue;
    if (scope == ChangeScope::contents ? changingRights(entry.mask) != 0
                                       : !(entry.flags & win::inheritOnly) && (entry.mask & win::pathChanging)) {
      return {Changer::Reason::entry, entry.sid};
    }
  }
  return {};
}

namespace {
// Where the root of `path` ends: after "C:\" or "\\server\share\", also behind "\\?\" and
// "\\?\UNC\"; 0 when it has none.
size_t rootLength(std::string_view path) {
  size_t at = 0;
  bool unc = false;
  if (path.starts_with("\\\\?\\")) {
    at = path.substr(4).starts_with("UNC\\") ? 8 : 4;
    unc = at == 8;
  } else if (path.starts_with("\\\\")) {
    at = 2;
    unc = true;
  }
  if (!unc) return path.size() >= at + 3 && path[at + 1] == ':' && path[at + 2] == '\\' ? at + 3 : 0;
  const size_t share = path.find('\\', at);
  const size_t end = share == std::string_view::npos ? share : path.find('\\', share + 1);
  return end == std::string_view::npos ? 0 : end + 1;
}
}  // namespace

std::vector<PathPlace> programPathPlaces(std::string_view program) {
  std::vector<PathPlace> places;
  const size_t root = rootLength(program);
  std::string_view rest = program;
  while (!rest.empty()) {
    places.push_back({std::string(rest), places.size() < 2 ? ChangeScope::contents : ChangeScope::path});
    if (rest.size() <= root) break;
    size_t slash = rest.find_last_of('\\', rest.size() - 2);  // a trailing backslash is not a step
    if (slash == std::string_view::npos) break;
    // The root keeps its backslash ("C:\"); every other folder is named without one.
    rest = rest.substr(0, slash + 1 == root ? root : slash);
  }
  return places;
}

std::string plainPath(std::string_view resolved) {
  if (resolved.starts_with("\\\\?\\UNC\\")) return joinText({"\\\\", resolved.substr(8)});
  if (resolved.starts_with("\\\\?\\")) return std::string(resolved.substr(4));
  return std::string(resolved);
}

}  // namespace update
