/*
 * Turns a frame number into one or two relative offsets with blend weights, from its phase within
 * the mode's period.
 */
#include "detail/generated/enhanced_detail_references.h"

namespace quorbelix {

std::vector<EnhancedDetailReference> SelectEnhancedDetailReferences(std::int64_t frame, int mode) {
  if (mode != 1 && mode != 2) return {};
  const std::int64_t period = mode == 1 ? 2 : 4;
  // Stays non-negative for negative frames: frame -1 in mode 2 has phase 3, giving {-3, 0.25} and
  // {1, 0.75}.
  const std::int64_t phase = ((frame % period) + period) % period;
  if (phase == 0) return {{0, 1.0f}};
  const double p = static_cast<double>(period);
  const double f = static_cast<double>(phase);
  return {{static_cast<int>(-phase), static_cast<float>(1.0 - f / p)},
          {static_cast<int>(period - phase), static_cast<float>(f / p)}};
}

}  // namespace quorbelix
