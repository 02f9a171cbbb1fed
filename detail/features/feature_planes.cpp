#include "detail/features/feature_planes.h"

#include "detail/flow/flow_scratch.h"

namespace quorbelix {
namespace {

// The store and its allocator (destroyed first).
struct FeaturePlanes {
  FlowScratchStore store{kFeaturePlaneLimit};
  FlowScratchAllocator allocator{store};
};

FeaturePlanes& Planes() {
  static FeaturePlanes planes;
  return planes;
}

}  // namespace

cv::MatAllocator* FeaturePlaneAllocator() { return &Planes().allocator; }

void ReleaseFeaturePlanes() noexcept { Planes().store.Release(); }

std::uint64_t FeaturePlaneBytesHeld() { return Planes().store.held(); }

}  // namespace quorbelix
