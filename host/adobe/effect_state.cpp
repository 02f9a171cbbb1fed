#include "host/adobe/effect_state.h"

namespace quorbelix::adobe {

ProductionEffectState::ProductionEffectState() : renderer_(native::CreateProductionRenderer()) {}

void ProductionEffectState::Shutdown() noexcept {
  shut_down_.store(true, std::memory_order_release);
  // Render admission closes here, waking its waiters.
  worker_.Stop();
  {
    std::lock_guard lock(mutex_);
    // Nothing can answer a request any more: a render path polling for its answer would wait until
    // the host gives up, so the request stops being pending with the client that would have taken it.
    rights_hash_client_.reset();
    hash_pending_ = false;
  }
  try {
    if (renderer_) renderer_->Shutdown();
  } catch (...) {
  }
}

bool ProductionEffectState::HashPending() const {
  std::lock_guard lock(mutex_);
  return hash_pending_;
}

}  // namespace quorbelix::adobe
