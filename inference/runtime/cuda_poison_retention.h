#pragma once
// Keeping the GPU sessions of a component alive for good once the process is CUDA-poisoned.
//
// Components that may own GPU sessions (the face detector, the landmark refiner, the
// LivePortrait runtime) hold one owned implementation pointer and offer two operations for
// this: DetachImplementation (the implementation in a shared holder; empty, with the
// implementation kept, when the holder cannot be allocated) and AbandonImplementation (the
// implementation given up without being destroyed). Either leaves the component empty, as a
// moved-from one. Nothing here throws.

#include <memory>
#include <utility>

#include "inference/runtime/cuda_poison.h"

namespace quorbelix::inference {

// For a component's DetachImplementation, in the file where Impl is complete.
template <typename Impl>
std::shared_ptr<void> DetachImplementationForRetention(std::unique_ptr<Impl>& implementation) noexcept {
  if (!implementation) return {};
  try {
    auto holder = std::make_shared<std::unique_ptr<Impl>>();
    *holder = std::move(implementation);
    return holder;
  } catch (...) {
    return {};
  }
}

// When enabled and the process is CUDA-poisoned, moves the component's implementation aside so
// that the sessions it owns are never destroyed (kept by RetainForeverAfterCudaPoison, or,
// without memory for a holder, never freed) and answers true; otherwise changes nothing and
// answers false.
template <typename Component>
bool LeakIfCudaPoisoned(Component& component, bool enabled) noexcept {
  if (!enabled || !CudaPoisoned()) return false;
  if (std::shared_ptr<void> holder = component.DetachImplementation()) {
    RetainForeverAfterCudaPoison(std::move(holder));
  } else {
    component.AbandonImplementation();
  }
  return true;
}

}  // namespace quorbelix::inference
