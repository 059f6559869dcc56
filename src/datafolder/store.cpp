#include "datafolder/store.h"

#include <algorithm>

#include "common/text.h"
#include "datafolder/folderguard.h"

namespace datafolder {

std::chrono::milliseconds retryPause(int failedReplacements) {
  return std::chrono::milliseconds(50) * (1 << std::min(std::max(failedReplacements - 1, 0), 4));
}

bool isOwnFile(const TargetAttributes& target) { return foreignReason(target).empty(); }

std::string foreignReason(const TargetAttributes& t) {
  if (!t.exists || t.folder) return {};
  if (t.link) return "is a link";
  if (t.links > 1) return joinText({"has ", std::to_string(t.links), " links"});
  return t.untrusted;
}

PlacementStep nextPlacementStep(const PlacementState& state) {
  const TargetAttributes& t = state.target;
  const bool own = isOwnFile(t);
  if (t.exists && t.folder) return PlacementStep::refuse;
  // The service's own file keeps the plain write's rules: a replacement would silently strip
  // the attribute.
  if (t.exists && own && (t.readOnly || t.hidden || t.system)) return PlacementStep::refuse;
  if (state.removalFailed) return state.inUse ? PlacementStep::failForeign : PlacementStep::fail;
  if (t.exists && !own && t.readOnly) return PlacementStep::removeForeign;
  if (state.failedReplacements == 0) return PlacementStep::replace;
  if (!state.inUse) return PlacementStep::fail;
  if (state.failedReplacements < maxReplacements) return PlacementStep::retryReplace;
  // Writing into a file that is not the service's own would write wherever its other names,
  // its link or its owner say.
  return own ? PlacementStep::writeInPlace : PlacementStep::failForeign;
}

std::string foreignHeldError(const std::string& path, const TargetAttributes& target, bool denied) {
  if (denied) {
    return joinText({"open ", path, ": not the service's own file (it ", foreignReason(target),
                     ") and access to it is denied; left as it is"});
  }
  return joinText({"open ", path, ": not the service's own file (it ", foreignReason(target),
                   ") and held open by another program; left as it is"});
}

Error placeFile(PlacementActions& actions, const std::string& target) {
  if (Error e = actions.flush()) return e;
  PlacementState state;
  if (Error e = actions.judge(state.target)) return e;
  Error last = Error::none();
  for (;;) {
    switch (nextPlacementStep(state)) {
      case PlacementStep::refuse:
        return actions.denied();
      case PlacementStep::retryReplace:
        actions.pause(retryPause(state.failedReplacements));
        [[fallthrough]];
      case PlacementStep::replace: {
        ActionOutcome outcome = actions.replace();
        if (outcome.done) return Error::none();
        ++state.failedReplacements;
        state.inUse = outcome.inUse;
        state.denied = outcome.denied;
        last = outcome.error;
        break;
      }
      case PlacementStep::removeForeign: {
        ActionOutcome outcome = actions.removeEntry();
        if (outcome.done) {
          state.target = TargetAttributes();
          break;
        }
        state.removalFailed = true;
        state.inUse = outcome.inUse;
        state.denied = outcome.denied;
        if (!outcome.inUse) return outcome.error;
        last = outcome.error;
        break;
      }
      case PlacementStep::writeInPlace: {
        // Judged again on the handle that writes: the target may have changed since the first look.
        TargetAttributes now;
        if (Error e = actions.openForWriting(now)) return e;
        if (!isOwnFile(now)) return Error(foreignHeldError(target, now, state.denied));
        if (now.folder || now.readOnly || now.hidden || now.system) return actions.denied();
        return actions.writeInPlace();
      }
      case PlacementStep::failForeign:
        return Error(foreignHeldError(target, state.target, state.denied));
      case PlacementStep::fail:
        return last.failed() ? last : actions.denied();
    }
  }
}

ReadOnlyRemoval readOnlyRemoval(unsigned links) {
  return links <= 1 ? ReadOnlyRemoval::clearAttribute : ReadOnlyRemoval::ignoreAttribute;
}

std::string readOnlyLinkRefusal(unsigned links) {
  return joinText({"the file is read-only and has ", std::to_string(links),
                   " links; clearing the attribute would clear it for the other names too, so it stays"});
}

}  // namespace datafolder
