#include "common/trust.h"

#include "common/text.h"

namespace trust {

bool isTrustedAccount(std::string_view sid, std::string_view self) {
  if (sid.empty()) return false;
  if (sid == self) return true;
  for (std::string_view trusted : win::trustedAccounts) {
    if (sid == trusted) return true;
  }
  return false;
}

uint32_t changingRights(uint32_t mask) { return mask & win::changing; }

Changer otherChanger(const ObjectFacts& facts, std::string_view self, ChangeScope scope) {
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

std::string untrustedFinding(const ObjectFacts& facts, std::string_view self) {
  return untrustedFinding(facts, self, ChangeScope::contents);
}

std::string untrustedFinding(const ObjectFacts& facts, std::string_view self, ChangeScope scope) {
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

}  // namespace trust
