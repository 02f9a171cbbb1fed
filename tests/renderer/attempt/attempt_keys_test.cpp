/*
 * Checks how cache keys for decoded results and mask previews are built, and the helpers that feed
 * them: control equality, landmark distance ratios and the identity of a prepared source. The key
 * tests share one pattern: fixture functions return a fresh baseline, one input is changed, and
 * the resulting key must differ from the baseline key. An unchanged rebuild must compare equal, so
 * a key that varied between calls would fail too. The last two tests work on plain 2D points and
 * follow the ratios into the stamped identity.
 */
#include "renderer/attempt/attempt_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "renderer/attempt/render_failures.h"
#include "renderer/content_fingerprints.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using inference::LivePortraitDecoderDescriptor;
using inference::LivePortraitDecodeTier;
using inference::QuorbelixParameters;

// The prepared identity of 5 deliberately differs from the 99 passed to DecodedResultKeyFor, so
// the key test can tell which of the two ends up in the key.
inference::DecodedResultSourceIdentity Source() {
  inference::DecodedResultSourceIdentity source;
  source.source_fingerprint = 0x1234;
  source.source_identity = "clip.mov#12";
  source.prepared_source_identity = 5;
  source.frame_time = 12.0;
  source.component_count = 4;
  return source;
}

// Baseline decoder for the key tests. The single-field changes below must pick values that differ
// from these, or the changed key would equal the baseline and the test would fail.
LivePortraitDecoderDescriptor Full() {
  return {LivePortraitDecodeTier::kFull, 0, 512, 512, inference::kOnnxFullDecoderGraphIdentity, 7, 0, 1};
}

TEST(DecodedResultKeyForTest, EveryDecoderFieldSeparatesKeysAndThePreparedSourceInUseIsKeyed) {
  QuorbelixParameters controls;
  controls.smile = 0.4;
  Status running;
  const auto full = DecodedResultKeyFor(Source(), 99, controls, Full(), running);
  EXPECT_TRUE(running.ok());
  EXPECT_EQ(full.source.prepared_source_identity, 99u);
  EXPECT_EQ(full.graph_identity, inference::kOnnxFullDecoderGraphIdentity);
  EXPECT_EQ(full.runtime_identity, 7u);
  EXPECT_EQ(full, DecodedResultKeyFor(Source(), 99, controls, Full(), running));
  EXPECT_FALSE(full == DecodedResultKeyFor(Source(), 98, controls, Full(), running));

  // Several fields change together here, as in a real switch of decoder, so this check alone
  // cannot show which field separates the keys. The loop below isolates them one at a time.
  LivePortraitDecoderDescriptor economy = Full();
  economy.tier = LivePortraitDecodeTier::kEconomy;
  economy.public_dimension = 256;
  economy.native_dimension = 256;
  economy.graph_identity = inference::kFusedEconomyDecoderGraphIdentity;
  economy.runtime_identity = inference::kFusedDecoderRuntimeSetIdentity;
  EXPECT_FALSE(full == DecodedResultKeyFor(Source(), 99, controls, economy, running));

  // Lambdas without captures convert to plain function pointers, so each entry can edit its own
  // fresh copy of Full(). The index printed on failure is the position in this list.
  const std::vector<void (*)(LivePortraitDecoderDescriptor&)> changes = {
      [](LivePortraitDecoderDescriptor& d) { d.public_dimension = 256; },
      [](LivePortraitDecoderDescriptor& d) { d.native_dimension = 256; },
      [](LivePortraitDecoderDescriptor& d) { d.tier = LivePortraitDecodeTier::kPreview; },
      [](LivePortraitDecoderDescriptor& d) { d.backend = 1; },
      [](LivePortraitDecoderDescriptor& d) { d.graph_identity += 1; },
      [](LivePortraitDecoderDescriptor& d) { d.runtime_identity += 1; },
      [](LivePortraitDecoderDescriptor& d) { d.precision = 1; },
      [](LivePortraitDecoderDescriptor& d) { d.preprocessing_abi = 2; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    LivePortraitDecoderDescriptor other = Full();
    changes[i](other);
    EXPECT_FALSE(full == DecodedResultKeyFor(Source(), 99, controls, other, running)) << "field " << i;
  }
}

TEST(DecodedResultKeyForTest, ANonFiniteControlThrowsItsStatusAndKeepsIt) {
  QuorbelixParameters controls;
  controls.blink = std::numeric_limits<double>::infinity();
  Status running;
  try {
    DecodedResultKeyFor(Source(), 1, controls, Full(), running);
    // FAIL() returns from the test when the call does not throw, so the status check after the
    // handler runs only once the exception was caught.
    FAIL() << "no throw";
  } catch (const RenderStatusError& error) {
    EXPECT_EQ(error.code(), StatusCode::kInvalidArgument);
    EXPECT_FALSE(error.fail_render());
    EXPECT_EQ(std::string(error.what()), running.message);
  }
  EXPECT_EQ(running.code, StatusCode::kInvalidArgument);
}

// Serves twice: Settings() fills these names with a number, and the mask preview test bumps each
// in turn. A control added to the key needs its name here to be covered by that loop.
constexpr const char* kNumberControls[] = {
    "inference_backend",
    "gpu_device",
    "cuda_failure_policy",
    "input_encoding",
    "mix",
    "temporal_consistency",
    "detail_consistency",
    "uhd_detail_reprojection",
    "uhd_detail_temporal_denoise",
    "uhd_detail_reprojection_blend",
    "face_selection",
    "preview_policy",
    "manual_preview_tier",
    "face_detection_crop_left",
    "face_detection_crop_right",
    "face_detection_crop_top",
    "face_detection_crop_bottom",
    "motion_blur",
    "motion_blur_shutter_angle",
    "keyframe_stabilizer",
    "keyframe_interval",
    "keyframe_offset",
    "keyframe_placement",
    "keyframe_region",
    "keyframe_region_expand",
    "keyframe_region_softness",
    "keyframe_small_faces",
    "generated_feature_detail",
    "uhd_mouth_pixels",
    "uhd_eye_pixels",
    "mouth_motion_smoothing",
    "eye_motion_smoothing",
    "automatic_mouth_source",
    "frame_edge_fill",
    "plate_grain_mix",
    "automatic_placement_softness",
    "temporal_stabilize",
};

RenderSettings Settings() {
  RenderSettings settings;
  for (const char* name : kNumberControls) settings.values[name] = 0.0;
  // These two overrides must follow the zero fill, which would otherwise reset them. In the bump
  // loop they go from 1 to 2, while the other controls go from 0 to 1.
  settings.values["temporal_stabilize"] = 1.0;
  settings.values["mix"] = 1.0;
  return settings;
}

MaskPreviewKeyInputs Inputs() {
  MaskPreviewKeyInputs inputs;
  inputs.mask_preview_generation = 3;
  inputs.prepared_epoch = 8;
  inputs.content_identity = "clip.mov#12";
  inputs.time = 12.0;
  inputs.render = {0, 0, 64, 32};
  inputs.arguments_rect = {0, 0, 64, 32};
  inputs.channels = 4;
  inputs.first_keyframe_frame = 4;
  inputs.schedule_fingerprint = 0xabcdef12345ULL;
  return inputs;
}

TEST(MaskPreviewKeyForTest, EveryKeyedControlAndThePackChangeTheKeyNothingElseDoes) {
  int reads = 0;
  const auto pack = [&reads] {
    ++reads;
    return std::string("pack-a");
  };
  const MaskPreviewKey base = MaskPreviewKeyFor(Inputs(), Settings(), pack);
  // Checked before any further key is built, because later calls with the same lambda raise the
  // counter again.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(base.generated_pack_identity, "pack-a");
  EXPECT_EQ(base.prepared_epoch, 8u);
  EXPECT_EQ(base.settings[27], 4.0);
  // Dropping 11 bits leaves at most 53 of a 64-bit fingerprint, which a double holds exactly. Here
  // 0xabcdef12345 becomes 0x1579bde24. Fingerprints that differ only in their low 11 bits
  // therefore give the same value in this slot.
  EXPECT_EQ(base.settings[28], static_cast<double>(0xabcdef12345ULL >> 11));
  EXPECT_EQ(base, MaskPreviewKeyFor(Inputs(), Settings(), pack));

  for (const char* name : kNumberControls) {
    RenderSettings changed = Settings();
    changed.values[name] += 1.0;
    EXPECT_FALSE(base == MaskPreviewKeyFor(Inputs(), changed, pack)) << name;
  }
  // A fractional step from 0 to 0.25 catches a key that rounds or truncates this control, which
  // the whole-number steps above would miss.
  RenderSettings grain = Settings();
  grain.values["plate_grain_mix"] = 0.25;
  EXPECT_FALSE(base == MaskPreviewKeyFor(Inputs(), grain, pack));
  EXPECT_FALSE(base == MaskPreviewKeyFor(Inputs(), Settings(), [] { return std::string("pack-b"); }));

  MaskPreviewKeyInputs epoch = Inputs();
  epoch.prepared_epoch = 9;
  EXPECT_FALSE(base == MaskPreviewKeyFor(epoch, Settings(), pack));
  MaskPreviewKeyInputs smile = Inputs();
  smile.controls.smile = 0.5;
  EXPECT_FALSE(base == MaskPreviewKeyFor(smile, Settings(), pack));
}

// Equality must follow floating-point comparison rather than raw bytes: -0.0 equals 0.0 despite
// different bits, and a NaN control makes an object unequal even to itself. The loop then shifts
// one member per fresh object, so a control left out of the comparison shows up.
TEST(QuorbelixParametersEqualityTest, SignedZerosAreEqualNaNNeverIsAndEveryControlCounts) {
  QuorbelixParameters a;
  QuorbelixParameters b;
  b.smile = -0.0;
  b.rotate_yaw = -0.0;
  EXPECT_TRUE(a == b);
  a.blink = std::nan("");
  EXPECT_FALSE(a == a);
  for (const auto member : inference::kFaceControlMembers) {
    QuorbelixParameters changed;
    changed.*member += 0.5;
    EXPECT_FALSE(QuorbelixParameters{} == changed);
  }
}

// Points 0 and 1 lie 5 apart (a 3-4-5 triangle) and points 2 and 3 lie 2 apart, giving roughly
// 2.5. With the same point twice in the denominator, the added 1e-6 keeps the result finite at
// about 5,000,000 instead of dividing by zero.
TEST(DistanceRatioTest, RatioOfLengthsAndCoincidentDenominatorPoints) {
  const std::vector<Point2d> points = {{0.0, 0.0}, {3.0, 4.0}, {1.0, 1.0}, {1.0, 3.0}, {2.0, 2.0}};
  EXPECT_FLOAT_EQ(DistanceRatio(points, 0, 1, 2, 3), static_cast<float>(5.0 / (2.0 + 1e-6)));
  EXPECT_EQ(DistanceRatio(points, 0, 1, 4, 4), static_cast<float>(5.0 / 1e-6));
}

TEST(DistanceRatioTest, PreparedSourceCarriesTheEyeAndLipRatiosInItsIdentity) {
  std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks();
  landmarks[18] = {landmarks[6].x, landmarks[6].y + 3.0};  // left eye opening of 3 pixels
  inference::PreparedSource prepared;
  prepared.identity = 41;
  // Stamping replaces the identity in place, so the expected fingerprint further down starts from
  // the literal 41 and not from prepared.identity.
  ASSERT_TRUE(StampPreparedSourceRatios(prepared, landmarks));
  const float left = DistanceRatio(landmarks, 6, 18, 0, 12);
  const float right = DistanceRatio(landmarks, 30, 42, 24, 36);
  const float lips = DistanceRatio(landmarks, 90, 102, 48, 66);
  EXPECT_FLOAT_EQ(
      left,
      static_cast<float>(
          3.0 / (std::hypot(landmarks[0].x - landmarks[12].x, landmarks[0].y - landmarks[12].y) + 1e-6)));
  EXPECT_EQ(prepared.eye_opening_ratios[0], left);
  EXPECT_EQ(prepared.eye_opening_ratios[1], right);
  EXPECT_EQ(prepared.lip_opening_ratio, lips);
  EXPECT_EQ(prepared.identity, PreparedSourceFingerprint(41, left, right, lips));

  inference::PreparedSource untouched;
  untouched.identity = 41;
  // One point fewer makes stamping return false, and the source must then keep its old identity
  // and zero lip ratio, with no partial update. The removal comes last because the ratios above
  // need the full set.
  landmarks.pop_back();
  EXPECT_FALSE(StampPreparedSourceRatios(untouched, landmarks));
  EXPECT_EQ(untouched.identity, 41u);
  EXPECT_EQ(untouched.lip_opening_ratio, 0.0f);
}

}  // namespace
}  // namespace quorbelix::native
