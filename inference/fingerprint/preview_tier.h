#pragma once
// The preview tier of the adaptive preview: ordered by quality, a higher tier is the larger
// value. This is one of three tier numberings in the system; the decoder's own
// (LivePortraitDecodeTier) and the render telemetry's label are mapped to it in
// inference/liveportrait/decode_tier_mapping.h. Pure values, callable from any thread.

#include <cstdint>

namespace quorbelix::inference {

enum class PreviewTier : std::int32_t {
  kEconomy = 0,
  kPreview = 1,
  kFull = 2,
};

// "economy", "preview", "full"; "invalid" for any other value.
const char* ToString(PreviewTier tier);
// True for the tiers 0, 1 and 2 only.
bool IsValidPreviewTier(PreviewTier tier);

}  // namespace quorbelix::inference
