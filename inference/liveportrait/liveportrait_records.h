#pragma once
// The records that pass in and out of the LivePortrait runtime: the prepared source of one face
// crop, a decoded face, and the timings of preparation, decoding and warm-up; plus the two pure
// checks of network outputs that build them.
//
// Images are interleaved R G B floats, rows top to bottom, values in [0, 1]. Durations are
// milliseconds. Plain values: owned by their creator, shared read-only afterwards.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/face_controls.h"

namespace quorbelix::inference {

inline constexpr std::size_t kFeatureVolumeValueCount = 2'097'152;  // 1 x 32 x 16 x 64 x 64
inline constexpr int kSourceCropSide = 256;
inline constexpr std::size_t kPoseLogitCount = 66;
inline constexpr std::size_t kVisibilityValueCount = 4'096;        // 64 x 64
inline constexpr std::size_t kFullDecoderRgbValueCount = 786'432;  // 3 x 512 x 512

// Everything the decoders need of one source crop. Identity 0 or a missing certificate means no
// valid preparation, and every decode refuses such a source.
struct PreparedSource {
  std::vector<float> feature_volume;  // "feature_3d" as the appearance network lays it out
  KeypointValues canonical_keypoints{};
  KeypointValues expression{};
  KeypointValues transformed_source_keypoints{};
  std::array<float, 3> translation{};
  float scale = 1.0f;
  float pitch = 0.0f;  // degrees
  float yaw = 0.0f;
  float roll = 0.0f;
  // Filled by the render attempt from the face's landmarks; preparation leaves them 0.
  std::array<float, 2> eye_opening_ratios{};
  float lip_opening_ratio = 0.0f;
  std::uint64_t identity = 0;  // PreparedDecoderSourceFingerprint
  bool finite_certificate = false;
};

struct LivePortraitPrepareTimings {
  double input_conversion_ms = 0.0;
  std::uint64_t input_values_scanned = 0;
  double f_ms = 0.0;
  double f_prediction_ms = 0.0;
  double f_output_copy_ms = 0.0;
  double m_ms = 0.0;
  double m_prediction_ms = 0.0;
  double m_output_copy_ms = 0.0;
  double output_conversion_ms = 0.0;
  double total_ms = 0.0;
};

// A decoded face. Each decode first resets it to the values below.
struct LivePortraitDecodeResult {
  std::vector<float> rgb;         // public x public x 3
  std::vector<float> visibility;  // the 64 x 64 occlusion map
  std::int32_t public_dimension = 512;
  std::int32_t native_dimension = 512;
  std::int32_t backend = 0;  // 0 ONNX Runtime, 1 MLX
  std::int32_t tier = 0;
  std::uint64_t graph_identity = 1;
  std::uint64_t runtime_identity = 1;
  std::int32_t precision = 0;
  std::int32_t preprocessing_abi = 1;
  std::uint64_t reserved_0 = 0;  // carried for the record's layout; nothing sets them
  std::uint64_t reserved_1 = 0;
  bool full_decoder_backing_off = false;
  bool moving_decoder_out_of_gpu_memory = false;
};

struct LivePortraitDecodeTimings {
  double controls_ms = 0.0;  // the keypoint pipeline up to and including stitching
  double w_ms = 0.0;
  double w_prediction_ms = 0.0;
  double w_output_copy_ms = 0.0;
  double warped_feature_check_ms = 0.0;
  double g_ms = 0.0;
  double g_prediction_ms = 0.0;
  double g_output_copy_ms = 0.0;
  double native_decoder_ms = 0.0;
  double output_conversion_ms = 0.0;
  double total_ms = 0.0;
  double reserved = 0.0;
};

// The decoder's inputs exactly as handed over.
struct LivePortraitDecodeInputs {
  std::vector<float> feature_volume;
  KeypointValues source_keypoints{};
  KeypointValues driving_keypoints{};
};

struct LivePortraitWarmUpTimings {
  LivePortraitPrepareTimings prepare;
  LivePortraitDecodeTimings decode;
  double total_ms = 0.0;
};

// The head-pose angle of 66 bin logits: the softmax expectation E over bins 0..65, as
// 3 E - 97.5 degrees.
float LivePortraitPoseDegrees(std::span<const float> logits);

// The appearance output must hold 2,097,152 values and the motion network's seven outputs 66,
// 66, 66, 3, 63, 1 and 63 ("pitch", "yaw", "roll", "translation", "expression", "scale",
// "canonical_keypoints"); otherwise code 6 "Unexpected F/M output shape".
Status ValidateLivePortraitPreparationOutputShapes(std::span<const float> feature,
                                                   std::span<const std::vector<float>> motion_outputs);

// Turns the generator's planar 3 x 512 x 512 output and the 4,096 visibility values into an
// interleaved RGB image and a visibility map, every value clamped to [0, 1]. Both outputs are
// emptied first and filled only on success:
//   wrong sizes          -> code 6 "ONNX decoder output shape mismatch"
//   non-finite RGB       -> code 10 "Generator returned non-finite values"
//   non-finite visibility-> code 10 "Warping returned non-finite visibility values"
//   allocation failure   -> code 10 "Decoder output conversion failed: <text>"
Status ConvertLivePortraitOnnxDecoderOutputs(std::span<const float> rgb, std::span<const float> visibility,
                                             std::vector<float>& rgb_out, std::vector<float>& visibility_out);

}  // namespace quorbelix::inference
