#include "renderer/attempt/render_failures.h"

namespace quorbelix::native {

void SetPersistentMessageBestEffort(RenderExchange& exchange, const std::string& text) noexcept {
  try {
    exchange.Notice({RenderNoticeKind::kPersistentMessage, std::string(kRenderChannel), text, 0.0});
  } catch (...) {
    // Best effort: the render's status still reaches the host.
  }
}

}  // namespace quorbelix::native
