#pragma once
// The region-sized planes the composite makes every frame (the face, the photographic reference,
// the support warped into the region and the mask it narrows) come from a store of their own
// through this allocator, so that they are written into pages already mapped rather than into
// fresh ones the kernel faults in and zeroes one by one. Every such plane is written in full
// before it is read, so what a kept block held before never shows. Sizes are rounded, as the
// region changes by a few pixels from one frame to the next. The store keeps at most
// kCompositePlaneLimit idle bytes, the planes of a 4K frame's face region; its images are let go
// before the composite returns (or by the release group the composite hands them to); the store
// itself is never destroyed, so a plane a render still holds at exit finds it whole.

#include <cstdint>
#include <opencv2/core.hpp>

namespace quorbelix {

inline constexpr std::uint64_t kCompositePlaneLimit = std::uint64_t{128} << 20;
cv::MatAllocator* CompositePlaneAllocator();

// Frees the store's idle blocks; blocks held by images are kept when they come back. The
// renderer's purge, the host's idle trim and global setdown call it.
void ReleaseCompositePlanes() noexcept;
// The bytes of the store's idle blocks.
std::uint64_t CompositePlaneBytesHeld();

}  // namespace quorbelix
