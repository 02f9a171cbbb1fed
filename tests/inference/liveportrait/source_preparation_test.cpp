/*
 * Checks how a face crop becomes a prepared source, and the lower-level pieces that work rests on.
 * A crop is scanned for non-finite values, clamped and passed through the appearance and then the
 * motion network; the result is a record with an identity derived from its contents. Failures at
 * each stage must leave that record reset. The later tests call a single session directly to fix
 * the rules for checking inputs and outputs, then cover the finite check, the pose conversion and
 * the shape check without a model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/fingerprint/content_fingerprint.h"
#include "tests/inference/liveportrait/runtime_test_support.h"

namespace quorbelix::inference {
namespace {

using namespace testing_support;

// The runtime and the crop are built once for the suite, because loading the models for each test
// would repeat the work. The tests share them, so a test that needs another crop changes a copy.
class SourcePreparationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new LivePortraitRuntime();
    // A failed load returns from here at once, which leaves crop_ null.
    ASSERT_TRUE(runtime_->Load(ModelDirectory()).ok());
    crop_ = new std::vector<float>(PhotoCrop());
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete crop_;
  }
  static inline LivePortraitRuntime* runtime_ = nullptr;
  static inline std::vector<float>* crop_ = nullptr;
};

TEST_F(SourcePreparationTest, ThePhotographYieldsACertifiedNeutralSource) {
  PreparedSource source;
  LivePortraitPrepareTimings timings;
  // The third argument is the cancellation check; an empty one means the preparation is not
  // interrupted.
  const Status status = runtime_->PrepareSource(crop_->data(), source, {}, &timings);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(source.finite_certificate);
  EXPECT_NE(source.identity, 0u);
  // The identity can be recomputed from two parts of the record, the feature volume and the
  // transformed keypoints, so it changes when either of them does.
  EXPECT_EQ(source.identity,
            PreparedDecoderSourceFingerprint(source.feature_volume, source.transformed_source_keypoints));
  EXPECT_EQ(source.feature_volume.size(), kFeatureVolumeValueCount);
  // The stand-in motion network reports a neutral frontal face at unit scale.
  EXPECT_NEAR(source.pitch, 0.0f, 1e-4f);
  EXPECT_NEAR(source.yaw, 0.0f, 1e-4f);
  EXPECT_NEAR(source.roll, 0.0f, 1e-4f);
  EXPECT_EQ(source.scale, 1.0f);
  EXPECT_EQ(source.expression, KeypointValues{});
  // With no rotation, no expression and unit scale, the transform leaves the canonical keypoints
  // where they are, up to rounding.
  for (int i = 0; i < kKeypointValueCount; ++i) {
    EXPECT_NEAR(source.transformed_source_keypoints[i], source.canonical_keypoints[i], 1e-5f);
  }
  EXPECT_EQ(source.eye_opening_ratios, (std::array<float, 2>{}));
  // 256 x 256 pixels x 3 channels = 196,608: a crop that is accepted has been scanned to its end.
  EXPECT_EQ(timings.input_values_scanned, 196'608u);
  EXPECT_GT(timings.f_prediction_ms, 0.0);
  EXPECT_GT(timings.m_ms, 0.0);
  EXPECT_GE(timings.total_ms, timings.f_ms + timings.m_ms);

  // The same crop gives the same identity; another crop another.
  PreparedSource again;
  ASSERT_TRUE(runtime_->PrepareSource(crop_->data(), again, {}).ok());
  EXPECT_EQ(again.identity, source.identity);
  // Drops the first pixel and appends a black one, so the size stays at 196,608 values while every
  // pixel moves one place.
  std::vector<float> shifted(crop_->begin() + 3, crop_->end());
  shifted.insert(shifted.end(), {0.0f, 0.0f, 0.0f});
  ASSERT_TRUE(runtime_->PrepareSource(shifted.data(), again, {}).ok());
  EXPECT_NE(again.identity, source.identity);
}

TEST_F(SourcePreparationTest, ValuesOutsideTheRangeAreClampedBeforeInference) {
  const std::size_t count = crop_->size();
  PreparedSource low, zero, high, one;
  // The temporary vector lives until the end of the full expression, so its data stays valid
  // throughout the call.
  ASSERT_TRUE(runtime_->PrepareSource(std::vector<float>(count, -0.5f).data(), low, {}).ok());
  ASSERT_TRUE(runtime_->PrepareSource(std::vector<float>(count, 0.0f).data(), zero, {}).ok());
  ASSERT_TRUE(runtime_->PrepareSource(std::vector<float>(count, 1.5f).data(), high, {}).ok());
  ASSERT_TRUE(runtime_->PrepareSource(std::vector<float>(count, 1.0f).data(), one, {}).ok());
  EXPECT_EQ(low.identity, zero.identity);
  EXPECT_EQ(high.identity, one.identity);
  // Guards the two checks above: they would also pass if the identity ignored the crop.
  EXPECT_NE(zero.identity, one.identity);
}

TEST_F(SourcePreparationTest, FailuresLeaveTheRecordReset) {
  PreparedSource filled;
  ASSERT_TRUE(runtime_->PrepareSource(crop_->data(), filled, {}).ok());

  std::vector<float> nan_crop = *crop_;
  nan_crop[1] = std::numeric_limits<float>::quiet_NaN();  // green of pixel (0, 0)
  // Each failure starts from a copy of a filled record. With an empty one, the checks would pass
  // even if nothing had been reset.
  PreparedSource source = filled;
  LivePortraitPrepareTimings timings;
  Status status = runtime_->PrepareSource(nan_crop.data(), source, {}, &timings);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Source crop contains non-finite RGB values");
  // The scan stops at the first bad value: index 1 is the second value read.
  EXPECT_EQ(timings.input_values_scanned, 2u);
  EXPECT_EQ(source.identity, 0u);
  EXPECT_FALSE(source.finite_certificate);
  EXPECT_TRUE(source.feature_volume.empty());

  source = filled;
  status = runtime_->PrepareSource(nullptr, source, {});
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Null source crop");
  EXPECT_EQ(source.identity, 0u);

  // The three checkpoints: before the networks, after the appearance one, after the motion one.
  for (int stop_at = 1; stop_at <= 3; ++stop_at) {
    int calls = 0;
    source = filled;
    // The callback answers true on its call number `stop_at`, so each round cancels at another
    // checkpoint. The call count then shows that the earlier checkpoints were passed and that
    // nothing asks again after the cancellation.
    status = runtime_->PrepareSource(crop_->data(), source, [&] { return ++calls == stop_at; });
    EXPECT_EQ(status.code, StatusCode::kCancelled) << stop_at;
    EXPECT_EQ(status.message, "Source preparation cancelled");
    EXPECT_EQ(calls, stop_at);
    EXPECT_EQ(source.identity, 0u);
    EXPECT_FALSE(source.finite_certificate);
  }

  LivePortraitRuntime unloaded;
  source = filled;
  // The crop is valid, so the refusal can only come from the missing models; the record is reset
  // here too.
  status = unloaded.PrepareSource(crop_->data(), source, {});
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "Runtime is not loaded");
  EXPECT_EQ(source.identity, 0u);
}

TEST_F(SourcePreparationTest, SessionRunsRefuseInvalidInputs) {
  // The stitching session is small enough to test Run() with: one row of 126 values in, 65 values
  // out.
  const Session& stitching = LivePortraitRuntimeTestAccess::State(*runtime_).stitching;
  std::vector<float> features(126, 0.1f);
  std::vector<std::vector<float>> outputs;
  ASSERT_TRUE(liveportrait_internal::Run(stitching, std::vector<TensorInput>{{features.data(), {1, 126}}},
                                         outputs, nullptr, false)
                  .ok());
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].size(), 65u);

  std::vector<float> with_nan = features;
  with_nan[70] = std::numeric_limits<float>::infinity();
  // One reason for refusal each: a dimension of zero, no data, and an infinite value at index 70.
  // All three give the same status and message.
  const std::vector<TensorInput> refused[] = {
      {{features.data(), {0, 126}}}, {{nullptr, {1, 126}}}, {{with_nan.data(), {1, 126}}}};
  for (const auto& inputs : refused) {
    const Status status = liveportrait_internal::Run(stitching, inputs, outputs, nullptr, false);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Non-finite or invalid input tensor");
  }
  // Inputs the caller already checked are not scanned again.
  EXPECT_EQ(liveportrait_internal::Run(stitching, refused[2], outputs, nullptr, true).code,
            StatusCode::kOperationFailed);
}

TEST_F(SourcePreparationTest, OutputsPlacedByTheCallerAreWrittenInPlaceAndChecked) {
  const Session& stitching = LivePortraitRuntimeTestAccess::State(*runtime_).stitching;
  std::vector<float> features(126, 0.1f);
  const std::vector<TensorInput> inputs = {{features.data(), {1, 126}}};
  std::vector<std::vector<float>> copied;
  ASSERT_TRUE(liveportrait_internal::Run(stitching, inputs, copied, nullptr, false).ok());

  // The filler value makes untouched elements visible: equality with the copied result shows that
  // all 65 were written.
  std::vector<float> placed(65, -7.0f);
  std::vector<std::vector<float>> outputs;
  Status status = liveportrait_internal::Run(stitching, inputs, outputs, nullptr, false,
                                             std::vector<TensorOutput>{{placed.data(), {1, 65}}});
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(placed, copied[0]);
  // A placed output keeps its position in `outputs` as an empty vector, so the indexes still match
  // the model's outputs.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].empty());

  // A non-finite output in the caller's memory is refused, unless the caller checks it itself.
  features[70] = std::numeric_limits<float>::infinity();
  // `inputs` points at the memory of `features`, so the infinite value just stored there is seen
  // without rebuilding the list. Passing true skips the input scan and lets it through to the
  // output.
  status = liveportrait_internal::Run(stitching, inputs, outputs, nullptr, true,
                                      std::vector<TensorOutput>{{placed.data(), {1, 65}}});
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.message, "Model returned non-finite values");
  // The third member of the output marks it as checked by the caller: the run succeeds and the
  // non-finite values stay in `placed`.
  status = liveportrait_internal::Run(stitching, inputs, outputs, nullptr, true,
                                      std::vector<TensorOutput>{{placed.data(), {1, 65}, true}});
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_FALSE(liveportrait_internal::AllFinite(placed));

  // Memory of another shape is a failed run, not a write past its end.
  std::vector<float> short_buffer(64);
  // The input is finite again, so the failure below comes from the output's shape alone, 64 values
  // where the model gives 65.
  features[70] = 0.1f;
  EXPECT_FALSE(liveportrait_internal::Run(stitching, inputs, outputs, nullptr, false,
                                          std::vector<TensorOutput>{{short_buffer.data(), {1, 64}}})
                   .ok());
}

TEST(AllFiniteTest, FindsANonFiniteValueAtAnyPosition) {
  // Lengths around the blocks the check works in, with the bad value first, inside and last.
  for (const std::size_t length : {1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 5000u}) {
    std::vector<float> values(length, 1.0f);
    // Negative zero has its sign bit set but is finite, so it must pass.
    values[0] = -0.0f;
    EXPECT_TRUE(liveportrait_internal::AllFinite(values)) << length;
    // For length 1 the three positions are all 0; for 1025 they are 0, 512 and 1024, the last
    // lying just past a block of 1024.
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        std::vector<float> with_bad = values;
        with_bad[at] = bad;
        EXPECT_FALSE(liveportrait_internal::AllFinite(with_bad)) << length << " at " << at;
      }
    }
  }
  // The largest finite value and the smallest denormal lie at the two ends of the exponent range,
  // and both count as finite.
  EXPECT_TRUE(liveportrait_internal::AllFinite(
      std::vector<float>{std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}));
}

TEST(LivePortraitPoseDegreesTest, ExpectationOverTheBins) {
  // The 66 bins are 3 degrees apart and start at -97.5. At -1000 the other bins have practically
  // no weight after the exponential, so the peak at bin 32 gives 32 x 3 - 97.5 = -1.5.
  std::vector<float> peaked(66, -1000.0f);
  peaked[32] = 10.0f;
  EXPECT_NEAR(LivePortraitPoseDegrees(peaked), -1.5f, 1e-5f);
  // Equal values weigh all bins alike: the mean bin is 32.5, and 32.5 x 3 - 97.5 = 0.
  EXPECT_NEAR(LivePortraitPoseDegrees(std::vector<float>(66, 3.0f)), 0.0f, 1e-4f);
  peaked.assign(66, -1000.0f);
  // The last bin gives the upper end of the range: 65 x 3 - 97.5 = 97.5.
  peaked[65] = 0.0f;
  EXPECT_NEAR(LivePortraitPoseDegrees(peaked), 97.5f, 1e-4f);
}

TEST(ValidateLivePortraitPreparationOutputShapesTest, NeedsTheSevenMotionOutputsInOrder) {
  const std::vector<float> feature(kFeatureVolumeValueCount);
  // Only the sizes matter here, so the vectors stay zero-filled.
  std::vector<std::vector<float>> motion = {
      std::vector<float>(66), std::vector<float>(66), std::vector<float>(66), std::vector<float>(3),
      std::vector<float>(63), std::vector<float>(1),  std::vector<float>(63)};
  EXPECT_TRUE(ValidateLivePortraitPreparationOutputShapes(feature, motion).ok());
  EXPECT_EQ(ValidateLivePortraitPreparationOutputShapes(std::vector<float>(10), motion).message,
            "Unexpected F/M output shape");
  auto swapped = motion;
  // Exchanges the outputs of 3 values and 1 value. The number of outputs and the total size stay
  // the same, so only a check of each position can notice it.
  std::swap(swapped[3], swapped[5]);
  EXPECT_EQ(ValidateLivePortraitPreparationOutputShapes(feature, swapped).code,
            StatusCode::kFailedPrecondition);
  // Six outputs are refused even though each one left has the right size.
  motion.pop_back();
  EXPECT_EQ(ValidateLivePortraitPreparationOutputShapes(feature, motion).message,
            "Unexpected F/M output shape");
}

}  // namespace
}  // namespace quorbelix::inference
