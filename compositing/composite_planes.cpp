#include "compositing/composite_planes.h"

#include "detail/flow/flow_scratch.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

// Never destroyed, like the detail stages' stores: a plane handed to a release group may be let go
// after the module's statics (a render still running at exit).
KeptImageStore& Planes() {
  static KeptImageStore* const planes = NeverDestroyed(new KeptImageStore(kCompositePlaneLimit, true));
  return *planes;
}

}  // namespace

cv::MatAllocator* CompositePlaneAllocator() { return &Planes().allocator; }

void ReleaseCompositePlanes() noexcept { Planes().store.Release(); }

std::uint64_t CompositePlaneBytesHeld() { return Planes().store.held(); }

}  // namespace quorbelix
