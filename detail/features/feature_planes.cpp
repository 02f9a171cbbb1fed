#include "detail/features/feature_planes.h"

#include "detail/flow/flow_scratch.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

// Never destroyed: an image may be let go after the module's statics (a render still running at
// exit).
KeptImageStore& Planes() {
  static KeptImageStore* const planes = NeverDestroyed(new KeptImageStore(kFeaturePlaneLimit));
  return *planes;
}

}  // namespace

cv::MatAllocator* FeaturePlaneAllocator() { return &Planes().allocator; }

void ReleaseFeaturePlanes() noexcept { Planes().store.Release(); }

std::uint64_t FeaturePlaneBytesHeld() { return Planes().store.held(); }

}  // namespace quorbelix
