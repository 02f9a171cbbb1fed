/*
 * Holds the expected inputs and outputs of each face-editing network and checks an opened graph
 * against them. A caller finds an entry by file name and passes it with the session to the schema
 * check, which compares counts, then inputs, then outputs, and reports the first kind of mismatch.
 * The table is built once on first use and never changes, so lookups need no locking.
 */
#include "inference/liveportrait/liveportrait_model_table.h"

#include <exception>
#include <string>

#include "inference/runtime/graph_signature.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

// The vector is built on the first call and never destroyed, so spans and entry pointers handed
// out stay valid even during static destruction. Tensor order within an entry matters, because
// graphs are compared by position.
const std::vector<LivePortraitModelSchema>& Table() {
  using R = LivePortraitSessionRole;
  static const auto* table = NeverDestroyed(new std::vector<LivePortraitModelSchema>{
      {"appearance_feature_extractor.onnx",
       {{"source_image", {-1, 3, 256, 256}}},
       {{"feature_3d", {-1, 32, 16, 64, 64}}},
       R::kAppearanceFeatureExtractor},
      {"motion_extractor.onnx",
       {{"image", {-1, 3, 256, 256}}},
       {{"pitch", {-1, 66}},
        {"yaw", {-1, 66}},
        {"roll", {-1, 66}},
        {"translation", {-1, 3}},
        {"expression", {-1, 63}},
        {"scale", {-1, 1}},
        {"canonical_keypoints", {-1, 63}}},
       R::kMotionExtractor},
      {"stitching.onnx", {{"features", {-1, 126}}}, {{"delta", {-1, 65}}}, R::kStitching},
      {"retarget_eye.onnx", {{"features", {-1, 66}}}, {{"delta", {-1, 63}}}, R::kEyeRetargeting},
      {"retarget_lip.onnx", {{"features", {-1, 65}}}, {{"delta", {-1, 63}}}, R::kLipRetargeting},
      {"warping_module.onnx",
       {{"feature_3d", {-1, 32, 16, 64, 64}},
        {"driving_keypoints", {-1, 21, 3}},
        {"source_keypoints", {-1, 21, 3}}},
       {{"warped_feature", {-1, 256, 64, 64}},
        {"occlusion_map", {-1, 1, 64, 64}},
        {"deformation", {-1, 16, 64, 64, 3}}},
       R::kWarping},
      {"spade_generator.onnx",
       {{"warped_feature", {-1, 256, 64, 64}}},
       {{"rgb", {-1, 3, 512, 512}}},
       R::kGenerator},
  });
  return *table;
}

bool AllMatch(const std::vector<GraphTensorSignature>& actual,
              const std::vector<LivePortraitTensorSchema>& expected) {
  // Reads actual at every expected index, so the caller must have matched the two sizes
  // beforehand.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!FloatTensorMatches(actual[i], expected[i].name, expected[i].shape)) return false;
  }
  return true;
}

}  // namespace

std::span<const LivePortraitModelSchema> LivePortraitModelTable() { return Table(); }

const LivePortraitModelSchema* FindLivePortraitModelSchema(std::string_view file_name) {
  // The comparison is exact and case-sensitive, and a name that carries a directory finds nothing.
  for (const LivePortraitModelSchema& spec : Table()) {
    if (spec.file_name == file_name) return &spec;
  }
  return nullptr;
}

Status CheckLivePortraitGraphSchema(const Ort::Session& session, const LivePortraitModelSchema& spec) {
  // The view is copied into a string so that it can be appended to the messages.
  const std::string file(spec.file_name);
  try {
    const GraphSignature graph = ReadGraphSignature(session);
    // This has to come before AllMatch, which would otherwise read past a shorter list. The motion
    // extractor, for example, needs exactly 1 input and 7 outputs.
    if (graph.inputs.size() != spec.inputs.size() || graph.outputs.size() != spec.outputs.size()) {
      return Status::Error(StatusCode::kFailedPrecondition, "Graph I/O count mismatch: " + file);
    }
    if (!AllMatch(graph.inputs, spec.inputs)) {
      return Status::Error(StatusCode::kFailedPrecondition, "Graph input schema mismatch: " + file);
    }
    if (!AllMatch(graph.outputs, spec.outputs)) {
      return Status::Error(StatusCode::kFailedPrecondition, "Graph output schema mismatch: " + file);
    }
    return Status::Ok();
  } catch (const std::exception& e) {
    // Turns an exception raised while reading the signature into a status, so callers have one
    // failure path.
    return Status::Error(StatusCode::kFailedPrecondition, e.what());
  }
}

}  // namespace quorbelix::inference
