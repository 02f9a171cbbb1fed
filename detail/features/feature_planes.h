#pragma once
// The crop-sized working planes the feature stages make every frame (the source-only warp's
// weights and masks, the Automatic mouth's spline map, the visibility record, the Auto detail
// build's registered sample) come from a store of their own through this allocator (set as an
// image's `allocator` before the image is made, or handed to the stages that take one), so that
// they are written into pages already mapped rather than into fresh ones the kernel faults in and
// zeroes one by one. A store of their own keeps them from pushing the flows' large planes out of
// theirs. It keeps at most kFeaturePlaneLimit idle bytes, about sixty planes of 512 x 512 floats.
// Its images must be gone before the module unloads: every caller lets them go before its call
// returns.

#include <cstdint>
#include <opencv2/core.hpp>

namespace quorbelix {

inline constexpr std::uint64_t kFeaturePlaneLimit = std::uint64_t{64} << 20;
cv::MatAllocator* FeaturePlaneAllocator();

// Frees the store's idle blocks; blocks held by images are kept when they come back.
void ReleaseFeaturePlanes() noexcept;
// The bytes of the store's idle blocks.
std::uint64_t FeaturePlaneBytesHeld();

}  // namespace quorbelix
