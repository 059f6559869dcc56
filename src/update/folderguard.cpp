#include "update/folderguard.h"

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
  if (!facts.securityReadable) return "does not let the system read its owner and access list";
  if (!isTrustedAccount(facts.owner, self)) {
    return facts.owner.empty() ? std::string("has no owner") : joinText({"is owned by ", facts.owner});
  }
  if (!facts.hasAccessList) return "has no access list";
  for (const AccessEntry& entry : facts.accessList) {
    if (entry.kind != AccessEntry::Kind::allow || !changingRights(entry.mask) || isTrustedAccount(entry.sid, self)) {
      continue;
    }
    return joinText({"lets ", entry.sid.empty() ? std::string_view("an unknown account") : entry.sid, " change it"});
  }
  return {};
}

FolderJudgement judgeFolder(const FolderFacts& facts, std::string_view self, FolderRole role) {
  if (facts.attributes & win::attributeReparsePoint) {
    if (role == FolderRole::vendor) return {FolderVerdict::moveAside, "is a link"};
    return {FolderVerdict::link, {}};
  }
  std::string finding = untrustedFinding(facts, self);
  if (!finding.empty()) return {FolderVerdict::moveAside, std::move(finding)};
  if (!(facts.attributes & win::attributeDirectory)) return {FolderVerdict::notFolder, {}};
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
  if (role == FolderRole::data) return movedAsideNotice(path, finding, movedTo);
  // Other products' files go with it: they were as exposed, and moving keeps them.
  return joinText({"The vendor folder ", path, " ", finding, "; moved it aside to ", movedTo,
                   ", with everything in it, and made a new one"});
}

std::string moveFailure(bool file, const std::string& path, std::string_view finding, const std::string& movedTo,
                        std::string_view reason) {
  if (!file) return moveAsideFailure(path, finding, movedTo, reason);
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

std::string linkRefusal(const std::string& folder) {
  return joinText({"open ", folder, ": the folder is a link; refusing to write through it"});
}

std::string movedAsideNotice(const std::string& folder, std::string_view finding, const std::string& movedTo) {
  return joinText({"The data folder ", folder, " ", finding, "; moved it aside to ", movedTo, " and made a new one"});
}

std::string moveAsideFailure(const std::string& folder, std::string_view finding, const std::string& movedTo,
                             std::string_view reason) {
  return joinText({"open ", folder, ": the folder ", finding, "; moving it aside to ", movedTo, " failed: ", reason,
                   " Nothing is written into it"});
}

}  // namespace update
