#include "detail/features/feature_planes.h"

#include "detail/flow/flow_scratch.h"

namespace quorbelix {
namespace {

KeptImageStore& Planes() {
  static KeptImageStore planes(kFeaturePlaneLimit);
  return planes;
}

}  // namespace

cv::MatAllocator* FeaturePlaneAllocator() { return &Planes().allocator; }

void ReleaseFeaturePlanes() noexcept { Planes().store.Release(); }

std::uint64_t FeaturePlaneBytesHeld() { return Planes().store.held(); }

}  // namespace quorbelix
