#pragma once
// The host images of an attempt under test, taken as the attempt frame takes them.

#include "renderer/attempt/attempt_state.h"

namespace quorbelix::testing {

// Takes the exchange's source and output images at time 0 into `state` over `render` with four
// channels, the source already copied into the output.
inline void TakeHostImages(native::AttemptState& state, const native::RenderRect& render) {
  state.source = state.exchange.Image(native::RenderRequestKind::kSourceImage, 0.0);
  state.output = state.exchange.Image(native::RenderRequestKind::kOutputImage, 0.0);
  state.render = render;
  state.channels = 4;
  state.source_in_output = true;
}

}  // namespace quorbelix::testing
