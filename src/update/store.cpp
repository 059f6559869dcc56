#include "update/store.h"

#include <algorithm>

#include "common/text.h"
#include "update/folderguard.h"

namespace update {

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

std::string foreignHeldError(const std::string& path, const TargetAttributes& target) {
  return joinText({"open ", path, ": not the service's own file (it ", foreignReason(target),
                   ") and held open by another program; left as it is"});
}

ReadOnlyRemoval readOnlyRemoval(unsigned links) {
  return links <= 1 ? ReadOnlyRemoval::clearAttribute : ReadOnlyRemoval::ignoreAttribute;
}

std::string readOnlyLinkRefusal(unsigned links) {
  return joinText({"the file is read-only and has ", std::to_string(links),
                   " links; clearing the attribute would clear it for the other names too, so it stays"});
}

}  // namespace update
