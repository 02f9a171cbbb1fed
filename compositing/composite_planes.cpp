#include "compositing/composite_planes.h"

#include "detail/flow/flow_scratch.h"

namespace quorbelix {
namespace {

KeptImageStore& Planes() {
  static KeptImageStore planes(kCompositePlaneLimit, true);
  return planes;
}

}  // namespace

cv::MatAllocator* CompositePlaneAllocator() { return &Planes().allocator; }

void ReleaseCompositePlanes() noexcept { Planes().store.Release(); }

std::uint64_t CompositePlaneBytesHeld() { return Planes().store.held(); }

}  // namespace quorbelix
