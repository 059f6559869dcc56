// The guard's rule of who may change an object, checked against the NT model's access check
// (tests/model, written from MS-DTYP 2.5.3.2): whenever otherChanger finds no one in a scope,
// no token but the trusted ones (two users, an unelevated administrator) is granted a right
// that counts in that scope. Also the model itself: its MAXIMUM_ALLOWED computation agrees with
// the algorithm's request mode, entry by entry, for every request.
//
// Input: owner, flags, then entries of 7 bytes (kind, flags, account, mask x4), then requests
// of 4 bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "datafolder/folderguard.h"
#include "model/ntmodel.h"

namespace {

using namespace ntmodel;

const std::string_view accounts[] = {
    sid::system,       sid::administrators, sid::users, sid::authenticatedUsers, sid::everyone, sid::interactive,
    sid::creatorOwner, sid::ownerRights,    sid::trustedInstaller, sid::alice,   sid::bob,      sid::admin,
};
constexpr size_t accountCount = sizeof accounts / sizeof accounts[0];

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool has(size_t n) const { return pos_ + n <= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | byte();
    return w;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// MS-DTYP 2.5.3.2 in its request mode, as the page writes it: the owner's implied rights
// first, then each entry in order; a deny of any remaining asked right denies the request.
bool requestMode(const Descriptor& d, const Token& t, uint32_t desired) {
  if (!d.daclPresent) return true;
  uint32_t remaining = mapGeneric(desired);
  const bool owner = !d.owner.empty() && t.has(d.owner, false);
  bool ownerRights = false;
  for (const Ace& a : d.dacl) {
    if (!(a.flags & aceflag::inheritOnly) && a.sid == sid::ownerRights) ownerRights = true;
  }
  if (owner && !ownerRights) remaining &= ~(right::readControl | right::writeDac);
  for (const Ace& a : d.dacl) {
    if (!remaining) break;
    if (a.flags & aceflag::inheritOnly) continue;
    const bool matches = a.sid == sid::ownerRights ? owner : t.has(a.sid, !a.allow);
    if (!matches) continue;
    const uint32_t mask = mapGeneric(a.mask);
    if (a.allow) {
      remaining &= ~mask;
    } else if (remaining & mask) {
      return false;
    }
  }
  return remaining == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Descriptor d;
  d.owner = std::string(accounts[in.byte() % accountCount]);
  const uint8_t flags = in.byte();
  d.daclPresent = !(flags & 1);
  while (in.has(7) && d.dacl.size() < 8) {
    Ace a;
    a.allow = in.byte() % 4 != 0;
    a.flags = in.byte() & 0x1f;
    a.sid = std::string(accounts[in.byte() % accountCount]);
    a.mask = in.word();
    d.dacl.push_back(a);
  }
  Object o;
  o.kind = (flags & 2) ? Kind::file : Kind::folder;
  o.sd = d;
  const trust::ObjectFacts facts = factsOf(o);
  const std::string self(sid::system);
  const std::string text = toSddl(d);

  const Token others[] = {alice(), bob(), administrator()};
  // The specific rights the guard's scopes stand for (generic ones are mapped in the entries).
  const uint32_t contents = trust::win::changing & 0x00FFFFFFu;
  const uint32_t path = trust::win::pathChanging & 0x00FFFFFFu;
  if (!trust::otherChanger(facts, self, trust::ChangeScope::contents)) {
    for (const Token& t : others) {
      FUZZ_CHECK((grantedByDescriptor(d, t) & contents) == 0, text, t.name);
    }
  }
  if (!trust::otherChanger(facts, self, trust::ChangeScope::path)) {
    for (const Token& t : others) {
      FUZZ_CHECK((grantedByDescriptor(d, t) & path) == 0, text, t.name);
    }
  }

  const Token tokens[] = {alice(), administrator(), elevatedAdministrator(), localSystem()};
  for (int i = 0; i < 4 && in.has(1); ++i) {
    const uint32_t desired = in.word() & 0xF0FFFFFFu;  // no ACCESS_SYSTEM_SECURITY, no MAXIMUM_ALLOWED
    for (const Token& t : tokens) {
      const bool viaMaximum = (mapGeneric(desired) & ~grantedByDescriptor(d, t)) == 0;
      FUZZ_CHECK(viaMaximum == requestMode(d, t, desired), text, t.name);
    }
  }
  return 0;
}
