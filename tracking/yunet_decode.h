#pragma once
// Decoding the detector network's twelve outputs into face detections: score threshold, box
// and landmark mapping back through the letterbox, a top-K cut and greedy suppression.
//
// The outputs are read as flat float arrays of fixed sizes; ReadYuNetOutputs checks each one's
// type and element count before anything reads it, so a network answering other shapes fails
// cleanly instead of reading past its buffers.
//
// All functions are pure and callable from any thread.

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "tracking/primitives/face_detection.h"
#include "tracking/yunet_preprocess.h"

namespace quorbelix {

// The twelve outputs in the order the detector requests them (cls, obj, bbox, kps; strides 8,
// 16, 32 each). For stride s the grid has 640 / s cells per side, stored row-major; per anchor
// cls and obj hold 1 value, bbox 4 (dx, dy, log w, log h), kps 10 (five x, y offsets).
struct YuNetOutputViews {
  std::array<std::span<const float>, 3> cls;
  std::array<std::span<const float>, 3> obj;
  std::array<std::span<const float>, 3> bbox;
  std::array<std::span<const float>, 3> kps;
};

// Values output k must hold (k in the request order).
std::int64_t YuNetOutputElementCount(std::size_t k);

// Views of the run's outputs. Code 6 "YuNet returned <n> outputs; expected 12" for another
// count; code 6 "YuNet output <name> must be a float tensor of <count> values" for an output
// that is not a tensor, not float or not of that size. `views` is set only on success.
Status ReadYuNetOutputs(std::span<const Ort::Value> outputs, YuNetOutputViews& views);

// Every anchor scoring at least the policy's threshold (score = sqrt(cls x obj), both clamped to
// [0, 1]) whose box is positive and overlaps the frame, in frame pixels through `mapping`, in
// decode order (stride 8, 16, 32; rows top to bottom; columns left to right). Views must have
// the sizes ReadYuNetOutputs checks.
void DecodeYuNetCandidates(const YuNetOutputViews& views, const YuNetLetterboxMapping& mapping,
                           std::int32_t frame_width, std::int32_t frame_height, double score_threshold,
                           std::vector<FaceDetection>& candidates);

// Sorts `candidates` by descending score (stable: equal scores keep their order), keeps the
// first `top_k` and then greedily accepts each one whose intersection over union with every
// box accepted so far does not exceed `nms_threshold`. `detections` is replaced.
void SuppressFaceCandidates(std::vector<FaceDetection>& candidates, std::int32_t top_k, double nms_threshold,
                            std::vector<FaceDetection>& detections);

}  // namespace quorbelix
