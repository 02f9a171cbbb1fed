#pragma once
// Which decoder descriptors may serve a moving preview. Pure function, any thread.

#include "inference/liveportrait/decoder_descriptors.h"

namespace quorbelix::native {

// True only for the full shape (decoder tier full, 512/512), the preview shape (tier preview,
// 256/256) or the economy shape (tier economy, 128/256), with non-zero graph and runtime-set
// identities, and an approved combination of preprocessing ABI, precision and backend:
//   ABI 1: any of the three shapes, any backend, precision 0 or 1;
//   ABI 2, 6 or 9: preview, MLX, precision 2;   ABI 3: economy, MLX, precision 2;
//   ABI 4 or 8: preview, ONNX Runtime, precision 0;   ABI 5: economy, ONNX Runtime, precision 0.
bool IsApprovedMovingDescriptor(const inference::LivePortraitDecoderDescriptor& descriptor);

}  // namespace quorbelix::native
