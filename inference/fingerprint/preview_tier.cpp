/*
 * Turns a preview tier into its name and range-checks it by number, so an integer cast to the
 * enum, such as 3, yields "invalid" and false.
 */
#include "inference/fingerprint/preview_tier.h"

namespace quorbelix::inference {

const char* ToString(PreviewTier tier) {
  switch (tier) {
    case PreviewTier::kEconomy: return "economy";
    case PreviewTier::kPreview: return "preview";
    case PreviewTier::kFull: return "full";
  }
  return "invalid";
}

bool IsValidPreviewTier(PreviewTier tier) {
  const auto value = static_cast<std::int32_t>(tier);
  return value >= 0 && value <= 2;
}

}  // namespace quorbelix::inference
