#include "update/store.h"

#include <algorithm>

namespace update {

std::chrono::milliseconds retryPause(int failedReplacements) {
  return std::chrono::milliseconds(50) * (1 << std::min(std::max(failedReplacements - 1, 0), 4));
}

PlacementStep nextPlacementStep(const PlacementState& state) {
  const TargetAttributes& t = state.target;
  // Writing in place would fail on these; a replacement would silently strip the attribute.
  if (t.exists && (t.folder || t.readOnly || t.hidden || t.system)) return PlacementStep::refuse;
  if (state.failedReplacements == 0) return PlacementStep::replace;
  if (!state.inUse) return PlacementStep::fail;
  if (state.failedReplacements < maxReplacements) return PlacementStep::retryReplace;
  // The in-place write would go to wherever a link points.
  return state.target.link ? PlacementStep::refuseLink : PlacementStep::writeInPlace;
}

}  // namespace update
