#pragma once
// How a render attempt reports failures: RenderStatusError carries a StatusCode (and a flag)
// besides its text, and the renderer's Execute turns it into the render's status. The
// persistent render message is posted best effort: a failure to post is ignored.

#include <stdexcept>
#include <string>

#include "core/status.h"
#include "renderer/exchange/render_exchange.h"

namespace quorbelix {

class RenderStatusError : public std::runtime_error {
 public:
  RenderStatusError(StatusCode code, const std::string& text, bool flag = false)
      : std::runtime_error(text), code_(code), flag_(flag) {}
  // The status's message and code; fail_render asks the host layer to report an error.
  RenderStatusError(const Status& status, bool fail_render)
      : std::runtime_error(status.message), code_(status.code), flag_(fail_render) {}

  StatusCode code() const noexcept { return code_; }
  bool flag() const noexcept { return flag_; }
  bool fail_render() const noexcept { return flag_; }

 private:
  StatusCode code_;
  bool flag_;
};

namespace native {

// Posts a persistent message (kind 0) on channel "quorbelix.render" with value 0; never throws.
void SetPersistentMessageBestEffort(RenderExchange& exchange, const std::string& text) noexcept;

}  // namespace native
}  // namespace quorbelix
