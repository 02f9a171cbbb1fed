/*
 * Checks that an opened ONNX Runtime session has the inputs and outputs the detector code expects,
 * before it is used for inference. Both checks read the graph's signature and compare counts
 * first, which makes the indexing that follows valid. Exceptions derived from std::exception
 * become a failed-precondition status instead of leaving the function.
 */
#include "tracking/detector_graphs.h"

#include <cstdint>
#include <exception>

#include "inference/runtime/graph_signature.h"

namespace quorbelix::tracking {
namespace {

Status GraphFailure(const char* message) { return Status::Error(StatusCode::kFailedPrecondition, message); }

}  // namespace

Status CheckYuNetGraphSchema(const Ort::Session& session) {
  try {
    const inference::GraphSignature graph = inference::ReadGraphSignature(session);
    if (graph.inputs.size() != 1 || graph.outputs.size() != kYuNetOutputNames.size()) {
      return GraphFailure("YuNet graph I/O count mismatch");
    }
    if (graph.inputs[0].name != kYuNetInputName) return GraphFailure("YuNet input name mismatch");
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kFailedPrecondition, e.what());
  }
}

Status CheckLandmarkGraphSchema(const Ort::Session& session) {
  static constexpr std::int64_t kInputShape[] = {1, 3, 224, 224};
  // Paired by index with kLandmarkOutputNames, so the two arrays must keep the same order and
  // length: k = 2 expects "856" with shape [1, 406].
  static constexpr std::int64_t kOutputWidths[] = {214, 262, 406};
  try {
    const inference::GraphSignature graph = inference::ReadGraphSignature(session);
    // Must come first: inputs[0] and outputs[k] below are read without a bounds check of their
    // own.
    if (graph.inputs.size() != 1 || graph.outputs.size() != kLandmarkOutputNames.size()) {
      return GraphFailure("Landmark graph I/O count mismatch");
    }
    // Every expected dimension is fixed, so a dynamic graph dimension does not match.
    if (!inference::FloatTensorMatches(graph.inputs[0], kLandmarkInputName, kInputShape)) {
      return GraphFailure("Landmark graph input schema mismatch");
    }
    for (std::size_t k = 0; k < kLandmarkOutputNames.size(); ++k) {
      const std::int64_t shape[] = {1, kOutputWidths[k]};
      if (!inference::FloatTensorMatches(graph.outputs[k], kLandmarkOutputNames[k], shape)) {
        return GraphFailure("Landmark graph output schema mismatch");
      }
    }
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kFailedPrecondition, e.what());
  }
}

}  // namespace quorbelix::tracking
