#pragma once
// The fixed interfaces of the face detector and landmark networks, and the checks that an
// opened network has them. Pure functions of the session: callable from any thread.

#include <onnxruntime_cxx_api.h>

#include <array>
#include <string_view>

#include "core/status.h"

namespace quorbelix::tracking {

inline constexpr std::string_view kYuNetModelFileName = "face_detection_yunet_2026may.onnx";
inline constexpr std::string_view kYuNetInputName = "input";
// Requested by name, in this order.
inline constexpr std::array<std::string_view, 12> kYuNetOutputNames = {
    "cls_8",  "cls_16",  "cls_32",  "obj_8", "obj_16", "obj_32",
    "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};

inline constexpr std::string_view kLandmarkModelFileName = "landmark.onnx";
inline constexpr std::string_view kLandmarkInputName = "input";
inline constexpr std::array<std::string_view, 3> kLandmarkOutputNames = {"output", "853", "856"};
// The only output read: 203 (x, y) pairs normalised to the crop side.
inline constexpr std::string_view kLandmarkPointsOutputName = "856";

// The detector graph: exactly 1 input and 12 outputs, else code 6 "YuNet graph I/O count
// mismatch"; the input named "input", else code 6 "YuNet input name mismatch". A library
// exception becomes code 6 with its text.
Status CheckYuNetGraphSchema(const Ort::Session& session);

// The landmark graph: exactly 1 input and 3 outputs, else code 6 "Landmark graph I/O count
// mismatch"; input "input", float, shape exactly [1, 3, 224, 224], else code 6 "Landmark graph
// input schema mismatch"; outputs "output" [1, 214], "853" [1, 262], "856" [1, 406], float, in
// this order and exactly these shapes, else code 6 "Landmark graph output schema mismatch". A
// library exception becomes code 6 with its text (the caller then releases the session).
Status CheckLandmarkGraphSchema(const Ort::Session& session);

}  // namespace quorbelix::tracking
