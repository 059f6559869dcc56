#include "datafolder/folderguard.h"

#include "common/paths.h"
#include "common/text.h"

namespace datafolder {

FolderJudgement judgeFolder(const trust::ObjectFacts& facts, std::string_view self, FolderRole role) {
  if (facts.attributes & trust::win::attributeReparsePoint) return {FolderVerdict::moveAside, "is a link"};
  const bool folder = facts.attributes & trust::win::attributeDirectory;
  // Another name of the file may lie anywhere its maker could write: not an administrator's file.
  if (!folder && facts.links > 1) return {FolderVerdict::moveAside, joinText({"has ", std::to_string(facts.links), " links"})};
  const trust::ChangeScope scope = folder && role == FolderRole::vendor ? trust::ChangeScope::path : trust::ChangeScope::contents;
  std::string finding = trust::untrustedFinding(facts, self, scope);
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
  const PathSplit split = splitPath(dataFolder);
  if (!split.folder.empty() && split.folder.back() != ':') folders.emplace_back(split.folder);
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

}  // namespace datafolder
