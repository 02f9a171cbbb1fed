#pragma once
// The fixed interface table of the face-editing networks and the check that an opened
// network matches its entry.
//
// Every tensor is 32-bit float. A dimension of -1 accepts any size (including a dynamic one);
// any other dimension must match exactly. The first five entries are the preparation and
// editing networks opened at load time, the last two the full decoder pair opened on first
// use. Pure data and pure functions: callable from any thread.

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace quorbelix::inference {

enum class LivePortraitSessionRole {
  kAppearanceFeatureExtractor,
  kMotionExtractor,
  kStitching,
  kEyeRetargeting,
  kLipRetargeting,
  kWarping,    // full decoder
  kGenerator,  // full decoder
};

struct LivePortraitTensorSchema {
  std::string_view name;
  std::vector<std::int64_t> shape;
};

struct LivePortraitModelSchema {
  std::string_view file_name;
  std::vector<LivePortraitTensorSchema> inputs;   // graph order
  std::vector<LivePortraitTensorSchema> outputs;  // graph order
  LivePortraitSessionRole role;
};

// The seven entries, in table order.
std::span<const LivePortraitModelSchema> LivePortraitModelTable();
// The entry of `file_name`, or null.
const LivePortraitModelSchema* FindLivePortraitModelSchema(std::string_view file_name);

// Compares the opened network with its entry:
//   input or output count differs        -> code 6 "Graph I/O count mismatch: <file name>"
//   an input's name, type, rank or fixed dimension differs -> code 6 "Graph input schema mismatch: <file
//   name>" the same for an output                -> code 6 "Graph output schema mismatch: <file name>" the
//   inference library throws          -> code 6 with the exception's text
Status CheckLivePortraitGraphSchema(const Ort::Session& session, const LivePortraitModelSchema& spec);

}  // namespace quorbelix::inference
