#include "update/folderguard.h"

#include <array>

namespace update {
namespace {

constexpr uint32_t attributeDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
constexpr uint32_t attributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// FILE_WRITE_DATA (add a file), FILE_APPEND_DATA (add a subfolder), FILE_WRITE_EA,
// FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE.
constexpr uint32_t changing = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;

constexpr std::array<std::string_view, 3> trustedAccounts = {
    "S-1-5-18",      // SYSTEM
    "S-1-5-32-544",  // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

}  // namespace

bool isTrustedAccount(std::string_view sid) {
  for (std::string_view trusted : trustedAccounts) {
    if (sid == trusted) return true;
  }
  return false;
}

uint32_t changingRights(uint32_t mask) { return mask & changing; }

FolderJudgement judgeFolder(const FolderFacts& facts) {
  if (facts.attributes & attributeReparsePoint) return {FolderVerdict::link, {}};
  if (!(facts.attributes & attributeDirectory)) return {FolderVerdict::notFolder, {}};
  if (!isTrustedAccount(facts.owner)) {
    return {FolderVerdict::repair, facts.owner.empty() ? "has no owner" : "is owned by " + facts.owner};
  }
  if (!facts.hasAccessList) return {FolderVerdict::repair, "has no access list"};
  for (const AccessEntry& entry : facts.accessList) {
    if (entry.kind != AccessEntry::Kind::allow || !changingRights(entry.mask) || isTrustedAccount(entry.sid)) continue;
    return {FolderVerdict::repair, "lets " + (entry.sid.empty() ? std::string("an unknown account") : entry.sid) +
                                       " change it"};
  }
  return {FolderVerdict::sound, {}};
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

std::string linkRefusal(const std::string& folder) {
  return "open " + folder + ": the folder is a link; refusing to write through it";
}

std::string repairFailure(const std::string& folder, std::string_view finding, std::string_view reason) {
  return "open " + folder + ": the folder " + std::string(finding) + "; repairing its owner and access list failed: " +
         std::string(reason);
}

}  // namespace update
