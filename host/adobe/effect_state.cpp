#include "host/adobe/effect_state.h"

namespace quorbelix::adobe {

ProductionEffectState::ProductionEffectState() : renderer_(native::CreateProductionRenderer()) {}

void ProductionEffectState::Shutdown() noexcept {
  shut_down_.store(true, std::memory_order_release);
  // Render admission closes here, waking its waiters.
  worker_.Stop();
  // Nothing can answer a request any more: a render path polling for its answer would wait until
  // the host gives up, so the request stops being pending with the client that would have taken it.
  rights_.Shutdown();
  try {
    if (renderer_) renderer_->Shutdown();
  } catch (...) {
  }
}

bool ProductionEffectState::HashPending() const { return rights_.HashPending(); }

}  // namespace quorbelix::adobe
