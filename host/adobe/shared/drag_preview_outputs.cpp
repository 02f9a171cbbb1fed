/*
 * Exact comparisons that decide whether a stored drag preview fits a request.
 */
#include "host/adobe/shared/drag_preview_outputs.h"

namespace quorbelix::adobe {

bool SameDragIdentity(const DragPreviewKey& a, const DragPreviewKey& b) noexcept {
  return a.rights_epoch == b.rights_epoch && a.frame_time == b.frame_time;
}

bool SameDragValues(const std::vector<double>& a, const std::vector<double>& b) noexcept { return a == b; }

// Doubling avoids rounding: width 5 fails for 11 (10 < 11), though 11 ÷ 2 truncates to 5.
bool PreviewServesRaster(std::int64_t width, std::int64_t height, std::int64_t w, std::int64_t h) noexcept {
  return 2 * width >= w && 2 * height >= h;
}

}  // namespace quorbelix::adobe
