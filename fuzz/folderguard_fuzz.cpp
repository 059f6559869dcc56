// The folder and file judgement against a reference written from the documented file access
// rights and the promise to administrators: "others can change it" means an owner outside the
// trusted accounts, no access list, an owner that keeps the system from reading it, or an allow
// entry (also one for children only) that gives anyone else a right to write, add files or
// subfolders, delete, change permissions or take ownership. Deny entries do not count, in any
// order: the promise is about what is granted, and which accounts a deny covers depends on a
// token the service never sees.
//
// Input: self, owner, flags, then entries of 7 bytes (kind, account, mask x4, flags). An account
// byte picks from a pool of well-known accounts and near misses; 0xff takes a raw text instead.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "datafolder/folderguard.h"
#include "datafolder/store.h"

namespace {

using trust::AccessEntry;
using trust::ObjectFacts;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(byte()) << (8 * i);
    return w;
  }
  std::string text() {
    size_t n = byte() % 48;
    std::string s;
    while (n-- && !empty()) s.push_back(char(byte()));
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const std::array<const char*, 22> accountPool = {
    "S-1-5-18",
    "S-1-5-32-544",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
    "S-1-5-21-1004336348-1177238915-682003330-1001",  // an ordinary user; also a self
    "S-1-5-32-545",                                   // Users
    "S-1-1-0",                                        // Everyone
    "S-1-3-0",                                        // Creator Owner
    "S-1-3-4",                                        // Owner Rights
    "S-1-5-11",                                       // Authenticated Users
    "S-1-5-19",
    "S-1-5-180",
    "S-1-5-1",
    "S-1-5-32-5440",
    "S-1-5-32-54",
    "S-1-5-18-1",
    "s-1-5-18",
    "S-1-5-018",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-227147846",
    "S-1-5-80-956008885-3425522649-1831038044-1853292631-2271478464",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464-1",
    "S-1-5-32-544 ",
    "",  // a trustee the system could not name
};

std::string account(Reader& in) {
  uint8_t pick = in.byte();
  if (pick == 0xff) return in.text();
  return accountPool[pick % accountPool.size()];
}

// --- The reference ------------------------------------------------------------------------

// A security identifier in the system's text form: "S-1-" authority, then decimal
// sub-authorities; no leading zeros, nothing else. Anything not in that form names no account
// the system reports, so it matches no trusted one.
std::optional<std::vector<uint64_t>> parseSid(const std::string& text) {
  if (text.size() < 4 || text.compare(0, 4, "S-1-") != 0) return std::nullopt;
  std::vector<uint64_t> parts;
  size_t i = 4;
  for (;;) {
    size_t start = i;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + uint64_t(text[i] - '0');
      if (value > 0xffffffffffffull) return std::nullopt;
      ++i;
    }
    if (i == start || (text[start] == '0' && i - start > 1)) return std::nullopt;
    parts.push_back(value);
    if (i == text.size()) break;
    if (text[i] != '-') return std::nullopt;
    ++i;
  }
  return parts;  // authority, then sub-authorities
}

// Authority and sub-authorities of the well-known trusted accounts.
constexpr uint64_t ntAuthority = 5;
const std::vector<uint64_t> localSystem = {ntAuthority, 18};                    // SECURITY_LOCAL_SYSTEM_RID
const std::vector<uint64_t> administrators = {ntAuthority, 32, 544};            // BUILTIN, DOMAIN_ALIAS_RID_ADMINS
const std::vector<uint64_t> trustedInstaller = {ntAuthority, 80, 956008885, 3418522649, 1831038044, 1853292631,
                                                2271478464};                    // SECURITY_SERVICE_ID_BASE_RID, RID1..5

bool refTrusted(const std::string& sid, const std::string& self) {
  if (sid.empty()) return false;
  if (sid == self) return true;
  auto parts = parseSid(sid);
  return parts && (*parts == localSystem || *parts == administrators || *parts == trustedInstaller);
}

// The file object's generic mapping, then the specific and standard rights that change the object
// or what is in it.
uint32_t refMapGeneric(uint32_t mask) {
  constexpr uint32_t genericRead = 0x80000000u, genericWrite = 0x40000000, genericExecute = 0x20000000,
                     genericAll = 0x10000000;
  constexpr uint32_t fileGenericRead = 0x120089, fileGenericWrite = 0x120116, fileGenericExecute = 0x1200a0,
                     fileAllAccess = 0x1f01ff;
  uint32_t mapped = mask & ~(genericRead | genericWrite | genericExecute | genericAll);
  if (mask & genericRead) mapped |= fileGenericRead;
  if (mask & genericWrite) mapped |= fileGenericWrite;
  if (mask & genericExecute) mapped |= fileGenericExecute;
  if (mask & genericAll) mapped |= fileAllAccess;
  return mapped;
}

bool refChanges(uint32_t mask) {
  constexpr uint32_t fileWriteData = 0x2 /* FILE_ADD_FILE */, fileAppendData = 0x4 /* FILE_ADD_SUBDIRECTORY */,
                     fileWriteEa = 0x10, fileDeleteChild = 0x40, fileWriteAttributes = 0x100, deleteRight = 0x10000,
                     writeDac = 0x40000, writeOwner = 0x80000;
  return refMapGeneric(mask) & (fileWriteData | fileAppendData | fileWriteEa | fileDeleteChild | fileWriteAttributes |
                                deleteRight | writeDac | writeOwner);
}

// Every reason that holds, as the finding texts word them; empty when only trusted accounts
// can change the object.
std::vector<std::string> refReasons(const trust::ObjectFacts& f, const std::string& self) {
  std::vector<std::string> reasons;
  if (!f.securityReadable) {
    reasons.push_back("does not let the system read its owner and access list");
    return reasons;  // nothing else was read
  }
  if (!refTrusted(f.owner, self)) reasons.push_back(f.owner.empty() ? "has no owner" : "is owned by " + f.owner);
  if (!f.hasAccessList) {
    reasons.push_back("has no access list");
    return reasons;
  }
  for (const trust::AccessEntry& e : f.accessList) {
    // Creator Owner and Owner Rights: no token holds them; the first turns into a child's creator,
    // who needed the right to add it, the second means the owner, judged above.
    auto parts = parseSid(e.sid);
    if (parts && (*parts == std::vector<uint64_t>{3, 0} || *parts == std::vector<uint64_t>{3, 4})) continue;
    if (e.kind == trust::AccessEntry::Kind::allow && refChanges(e.mask) && !refTrusted(e.sid, self)) {
      reasons.push_back("lets " + (e.sid.empty() ? std::string("an unknown account") : e.sid) + " change it");
    }
  }
  return reasons;
}

// The vendor folder's reasons: others may add entries to it; what counts is an owner outside the
// trusted accounts, or an allow entry that applies to the folder itself (not for children only)
// and lets anyone else delete or rename it (DELETE), delete or rename its entries
// (FILE_DELETE_CHILD), or change its access list or owner.
std::vector<std::string> refPathReasons(const trust::ObjectFacts& f, const std::string& self) {
  std::vector<std::string> reasons;
  if (!f.securityReadable) {
    reasons.push_back("does not let the system read its owner and access list");
    return reasons;
  }
  if (!refTrusted(f.owner, self)) reasons.push_back(f.owner.empty() ? "has no owner" : "is owned by " + f.owner);
  if (!f.hasAccessList) {
    reasons.push_back("has no access list");
    return reasons;
  }
  constexpr uint32_t fileDeleteChild = 0x40, deleteRight = 0x10000, writeDac = 0x40000, writeOwner = 0x80000;
  constexpr uint8_t inheritOnly = 0x8;
  for (const trust::AccessEntry& e : f.accessList) {
    auto parts = parseSid(e.sid);
    if (parts && (*parts == std::vector<uint64_t>{3, 0} || *parts == std::vector<uint64_t>{3, 4})) continue;
    if (e.kind == trust::AccessEntry::Kind::allow && !(e.flags & inheritOnly) &&
        (refMapGeneric(e.mask) & (fileDeleteChild | deleteRight | writeDac | writeOwner)) && !refTrusted(e.sid, self)) {
      reasons.push_back("lets " + (e.sid.empty() ? std::string("an unknown account") : e.sid) + " change it");
    }
  }
  return reasons;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const std::string& x : list)
    if (x == s) return true;
  return false;
}

std::string describe(const trust::ObjectFacts& f, const std::string& self) {
  std::string d = "self=" + self + " owner=" + f.owner + " readable=" + std::to_string(f.securityReadable) +
                  " acl=" + std::to_string(f.hasAccessList) + " attr=" + std::to_string(f.attributes);
  for (const trust::AccessEntry& e : f.accessList) {
    d += " [" + std::to_string(int(e.kind)) + " " + e.sid + " " + std::to_string(e.mask) + " " +
         std::to_string(e.flags) + "]";
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const std::string self = account(in);
  trust::ObjectFacts facts;
  facts.owner = account(in);
  const uint8_t flags = in.byte();
  facts.securityReadable = !(flags & 0x01);
  facts.hasAccessList = !(flags & 0x02);
  facts.attributes = (flags & 0x04 ? 0x10u : 0u) | (flags & 0x08 ? 0x400u : 0u) | (flags & 0x10 ? 0x1u : 0u);
  const auto role = flags & 0x20 ? datafolder::FolderRole::vendor : datafolder::FolderRole::data;
  const bool isLink = flags & 0x40;
  const unsigned links = flags & 0x80 ? 2 + in.byte() % 3 : 1;
  facts.links = links;
  while (!in.empty() && facts.accessList.size() < 24) {
    trust::AccessEntry e;
    uint8_t kind = in.byte();
    e.kind = kind % 3 == 0 ? trust::AccessEntry::Kind::allow : kind % 3 == 1 ? trust::AccessEntry::Kind::deny : trust::AccessEntry::Kind::other;
    e.sid = account(in);
    e.mask = in.word();
    e.flags = in.byte();
    facts.accessList.push_back(std::move(e));
  }

  const std::string shown = describe(facts, self);
  const std::vector<std::string> reasons = refReasons(facts, self);
  const std::string finding = trust::untrustedFinding(facts, self);
  FUZZ_CHECK(finding.empty() == reasons.empty(), shown, finding);
  FUZZ_CHECK(finding.empty() || contains(reasons, finding), shown, finding);

  for (const trust::AccessEntry& e : facts.accessList) {
    FUZZ_CHECK((trust::changingRights(e.mask) != 0) == refChanges(e.mask), shown, std::to_string(e.mask));
    FUZZ_CHECK(trust::isTrustedAccount(e.sid, self) == refTrusted(e.sid, self), shown, e.sid);
  }

  // The folder verdict: a link at either name is moved aside without being judged further; so is
  // a file with more than one name. The data folder, and a file at either name, are moved aside
  // when others own or can change them in any way; the vendor folder when others own it or can
  // rename or replace it or its entries. A file with one name only trusted accounts can change is left.
  const datafolder::FolderJudgement j = datafolder::judgeFolder(facts, self, role);
  const bool vendor = role == datafolder::FolderRole::vendor;
  const bool folder = facts.attributes & 0x10;
  const std::vector<std::string> folderReasons = vendor && folder ? refPathReasons(facts, self) : reasons;
  datafolder::FolderVerdict expected = datafolder::FolderVerdict::sound;
  if (facts.attributes & 0x400) expected = datafolder::FolderVerdict::moveAside;
  else if (!folder && links > 1) expected = datafolder::FolderVerdict::moveAside;
  else if (!folderReasons.empty()) expected = datafolder::FolderVerdict::moveAside;
  else if (!folder) expected = datafolder::FolderVerdict::notFolder;
  FUZZ_CHECK(j.verdict == expected, shown, std::to_string(int(j.verdict)), std::to_string(int(expected)));
  FUZZ_CHECK((j.verdict == datafolder::FolderVerdict::moveAside) == !j.finding.empty(), shown, j.finding);
  if (facts.attributes & 0x400) {
    FUZZ_CHECK(j.finding == "is a link", shown, j.finding);
  } else if (!folder && links > 1) {
    FUZZ_CHECK(j.finding == "has " + std::to_string(links) + " links", shown, j.finding);
  } else if (!j.finding.empty()) {
    FUZZ_CHECK(contains(folderReasons, j.finding), shown, j.finding);
  }

  // Own file or foreign: one name, not a link, and no one else can change it.
  datafolder::TargetAttributes t;
  t.exists = true;
  t.folder = false;
  t.link = isLink;
  t.links = links;
  t.readOnly = facts.attributes & 0x1;
  t.untrusted = finding;
  const bool refOwn = !isLink && links == 1 && reasons.empty();
  FUZZ_CHECK(datafolder::isOwnFile(t) == refOwn, shown, datafolder::foreignReason(t));
  FUZZ_CHECK(datafolder::foreignReason(t).empty() == refOwn, shown, datafolder::foreignReason(t));
  return 0;
}
