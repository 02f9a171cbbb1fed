/*
 * Decides by fixed rules whether a decoder descriptor may serve a moving preview, first by tier
 * and dimensions, then by the preprocessing ABI's precision and backend.
 */
#include "renderer/attempt/moving_descriptor.h"

namespace quorbelix::native {
namespace {

using inference::LivePortraitDecodeTier;

constexpr std::int32_t kOnnxRuntime = 0;
constexpr std::int32_t kMlx = 1;

bool HasShapeOfItsTier(const inference::LivePortraitDecoderDescriptor& d) {
  switch (d.tier) {
    case LivePortraitDecodeTier::kFull: return d.native_dimension == 512 && d.public_dimension == 512;
    case LivePortraitDecodeTier::kPreview: return d.native_dimension == 256 && d.public_dimension == 256;
    case LivePortraitDecodeTier::kEconomy: return d.native_dimension == 128 && d.public_dimension == 256;
  }
  // Reached only by a tier value outside the three cases, which is refused.
  return false;
}

}  // namespace

bool IsApprovedMovingDescriptor(const inference::LivePortraitDecoderDescriptor& d) {
  if (!HasShapeOfItsTier(d) || d.graph_identity == 0 || d.runtime_identity == 0) return false;
  const bool preview = d.tier == LivePortraitDecodeTier::kPreview;
  const bool economy = d.tier == LivePortraitDecodeTier::kEconomy;
  // Shape is already proven here, so the cases test the tier alone. For example, ABI 5 with
  // economy, backend 0 and precision 0 passes; the same with backend 1 fails.
  switch (d.preprocessing_abi) {
    case 1: return d.precision == 0 || d.precision == 1;
    case 2:
    case 6:
    case 9: return preview && d.backend == kMlx && d.precision == 2;
    case 3: return economy && d.backend == kMlx && d.precision == 2;
    case 4:
    case 8: return preview && d.backend == kOnnxRuntime && d.precision == 0;
    case 5: return economy && d.backend == kOnnxRuntime && d.precision == 0;
    default: return false;
  }
}

}  // namespace quorbelix::native
