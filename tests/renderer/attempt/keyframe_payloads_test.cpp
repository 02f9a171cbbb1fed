/*
 * Checks how keyframe references are blended into the four decode payloads, and how the mask that
 * confines the blend to part of the face is built. The blend tests share one fixture, which owns
 * the decodes, points `payloads` at them and hands out a blend that refers back to its own input.
 * A successful blend shows in payload pointers that have moved to `outputs`; a refused one leaves
 * them on the original vectors. The mask tests work from synthetic landmarks and a crop computed
 * from them, and cover the refinement callback, its lease and the settings derived from a region
 * number.
 */
#include "renderer/attempt/keyframe_payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/renderer/support/reference_crops.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

// Every pixel stores its own position, x first, so a remap through this map reads the same place:
// x = 3, y = 7 holds (3, 7).
cv::Mat IdentityMap() {
  cv::Mat map(512, 512, CV_32FC2);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x)
      map.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
  }
  return map;
}

// The result is not const, so a test case can shorten or spoil one plane after the fixture has
// been built. The planes hold 786432 and 4096 floats.
std::shared_ptr<inference::ReferenceDecodeResult> ConstantReference(float image, float visibility) {
  auto reference = std::make_shared<inference::ReferenceDecodeResult>();
  reference->decode.rgb.assign(512 * 512 * 3, image);
  reference->decode.visibility.assign(64 * 64, visibility);
  return reference;
}

// One keyframe on the current crop (identity map, full trust, weight 1) whose references are flat
// 0.8 images with visibility 1; the current decodes are flat 0.2 images with visibility 0.
struct BlendFixture {
  // Two separate objects with equal contents: a case can damage the neutral reference while the
  // spatial one stays valid.
  std::shared_ptr<inference::ReferenceDecodeResult> spatial = ConstantReference(0.8F, 1.0F);
  std::shared_ptr<inference::ReferenceDecodeResult> neutral = ConstantReference(0.8F, 1.0F);
  CanonicalFeatureInput input;
  std::vector<float> edited_image = std::vector<float>(512 * 512 * 3, 0.2F);
  std::vector<float> edited_visibility = std::vector<float>(64 * 64, 0.0F);
  std::vector<float> neutral_image = std::vector<float>(512 * 512 * 3, 0.2F);
  std::vector<float> neutral_visibility = std::vector<float>(64 * 64, 0.0F);
  // The index fixes the meaning: edited image, edited visibility, neutral image, neutral
  // visibility, with `outputs` in the same order. The pointers name members of this object, so a
  // copied fixture would still point into the one it was copied from.
  std::array<const std::vector<float>*, 4> payloads{&edited_image, &edited_visibility, &neutral_image,
                                                    &neutral_visibility};
  std::array<std::vector<float>, 4> outputs;
  int mask_steps = 0;

  // The blend holds the address of `input`, so the fixture must outlive it. The references are
  // handed over here: changing the object behind `spatial` later still takes effect, assigning
  // another pointer to `spatial` does not.
  KeyframePayloadBlend Blend(double amount) {
    input.spatial_reference = spatial;
    input.neutral_reference = neutral;
    KeyframePayloadBlend blend;
    blend.interpolate = true;
    blend.amount = amount;
    blend.generations.push_back({&input, IdentityMap(), cv::Mat(), 1.0});
    return blend;
  }
  // The callback holds `this` and a matrix header that shares its pixels with the caller's mask.
  // Counting its calls tells whether the blend got as far as the region step.
  KeyframeRegionMaskStep CountingStep(cv::Mat mask) {
    return [this, mask](const std::vector<float>&) {
      ++mask_steps;
      return mask;
    };
  }
  // Compares addresses, not contents, so a payload replaced by an equal copy would be noticed as
  // well.
  bool Unblended() const {
    return payloads[0] == &edited_image && payloads[1] == &edited_visibility &&
           payloads[2] == &neutral_image && payloads[3] == &neutral_visibility;
  }
};

TEST(BlendKeyframePayloads, AnyFailureOrNoGenerationPresentsAllFourPayloadsUnblended) {
  // `arrange` spoils an otherwise valid setup. `mask_steps` separates failures while blending,
  // where the step has not run, from a failure while applying its mask, where it has run once.
  const struct {
    const char* name;
    std::function<void(BlendFixture&, KeyframePayloadBlend&, cv::Mat&)> arrange;
    StatusCode code;
    const char* message;
    int mask_steps;
  } cases[] = {
      // Pair 1 blends before pair 2 fails: it must not be presented on its own.
      {"spatial visibility 32 x 32",
       [](BlendFixture& f, KeyframePayloadBlend&, cv::Mat&) {
         f.spatial->decode.visibility.assign(32 * 32, 1.0F);
       },
       StatusCode::kInvalidArgument, "keyframe payload", 0},
      // Pairs 1 to 3 blend before pair 4 fails.
      {"neutral visibility 32 x 32",
       [](BlendFixture& f, KeyframePayloadBlend&, cv::Mat&) {
         f.neutral->decode.visibility.assign(32 * 32, 1.0F);
       },
       StatusCode::kInvalidArgument, "keyframe payload", 0},
      // Pairs 3 and 4 both fail: the blend reports the earlier pair's failure.
      {"non-finite neutral image and neutral visibility 32 x 32",
       [](BlendFixture& f, KeyframePayloadBlend&, cv::Mat&) {
         // The two failures carry different codes: a single NaN in pair 3 gives kInternal, the
         // short visibility of pair 4 gives kInvalidArgument. The expected code therefore shows
         // which pair was reported.
         f.neutral->decode.rgb[0] = std::numeric_limits<float>::quiet_NaN();
         f.neutral->decode.visibility.assign(32 * 32, 1.0F);
       },
       StatusCode::kInternal, "Keyframe interpolation is not finite.", 0},
      {"missing neutral reference",
       [](BlendFixture& f, KeyframePayloadBlend&, cv::Mat&) { f.input.neutral_reference.reset(); },
       StatusCode::kInvalidArgument, "keyframe payload", 0},
      // Every blend succeeds, the region application of the first pair fails.
      {"region mask of another size",
       [](BlendFixture&, KeyframePayloadBlend&, cv::Mat& mask) { mask = cv::Mat(256, 256, CV_32FC1, 1.0F); },
       StatusCode::kInvalidArgument, "Invalid keyframe region inputs.", 1},
      {"no accepted generation",
       [](BlendFixture&, KeyframePayloadBlend& blend, cv::Mat&) {
         // Nothing to blend is a normal outcome: the call returns false but the status stays OK,
         // so a caller has to read the status to tell this from a failure.
         blend.interpolate = false;
         blend.generations.clear();
       },
       StatusCode::kOk, "", 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    BlendFixture f;
    KeyframePayloadBlend blend = f.Blend(1.0);
    cv::Mat mask(512, 512, CV_32FC1, 1.0F);
    // Runs after Blend(), which would otherwise put back a reference the case has reset, and
    // before CountingStep(), which captures whatever matrix `mask` holds at that moment.
    entry.arrange(f, blend, mask);
    EXPECT_FALSE(BlendKeyframePayloads(blend, f.payloads, f.outputs, f.CountingStep(mask)));
    EXPECT_EQ(blend.status.code, entry.code);
    EXPECT_EQ(blend.status.message, entry.message);
    EXPECT_TRUE(f.Unblended());
    // Pairs that had already blended must leave nothing behind in `outputs` either.
    for (const std::vector<float>& out : f.outputs) EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.mask_steps, entry.mask_steps);
    EXPECT_EQ(f.edited_image[0], 0.2F);
    EXPECT_EQ(f.neutral_visibility[0], 0.0F);
  }
}

TEST(BlendKeyframePayloads, ReplacesAllFourPayloadsByTheBlendAtTheirOwnSizes) {
  BlendFixture f;
  KeyframePayloadBlend blend = f.Blend(0.5);
  // Lies outside the range of the blended values, so a step that did not run cannot pass the check
  // for 0.5.
  float seen = -1.0F;
  const KeyframeRegionMaskStep step = [&](const std::vector<float>& blended) {
    seen = blended[12345];
    return cv::Mat();  // no region: the blend covers the crop
  };
  ASSERT_TRUE(BlendKeyframePayloads(blend, f.payloads, f.outputs, step));
  EXPECT_TRUE(blend.status.ok());
  EXPECT_NEAR(seen, 0.5F, 1e-6F);  // the step sees the blended edited face
  const std::size_t sizes[] = {512 * 512 * 3, 64 * 64, 512 * 512 * 3, 64 * 64};
  const float blended[] = {0.5F, 0.5F, 0.5F, 0.5F};  // halfway from 0.2 to 0.8 and from 0 to 1
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The payload must now name the output of the same index. The size is asserted before the
    // values, because an empty output would pass the loop without one comparison.
    ASSERT_EQ(f.payloads[i], &f.outputs[i]);
    ASSERT_EQ(f.outputs[i].size(), sizes[i]);
    for (const float v : f.outputs[i]) ASSERT_NEAR(v, blended[i], 1e-5F);
  }
}

TEST(BlendKeyframePayloads, AMouthRegionKeepsEveryPixelOutsideTheMouthExactly) {
  const std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks();
  CropTransform crop;
  ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, crop, 512, 2.3, 0.0, -0.125).ok());
  // Region 2 switches on the mouth alone; the next two arguments are expand (0) and feather (3).
  const cv::Mat mask = BuildKeyframeRegionMask(KeyframeRegionMaskSettings(2, 0.0, 3.0), landmarks, crop, {});
  ASSERT_FALSE(mask.empty());
  const int inside = cv::countNonZero(mask > 0.0F);
  ASSERT_GT(inside, 0);
  ASSERT_LT(inside, 512 * 512 / 8);  // the mouth only

  BlendFixture f;
  const cv::Mat texture = testing::TexturedCrop(0.0F);
  // Assigning into the existing vector keeps payloads[0] valid, as that points at the vector and
  // not at its buffer. Reading 786432 floats from one pointer needs a crop stored without gaps
  // between its rows.
  f.edited_image.assign(texture.ptr<float>(), texture.ptr<float>() + 512 * 512 * 3);
  KeyframePayloadBlend blend = f.Blend(1.0);
  ASSERT_TRUE(BlendKeyframePayloads(blend, f.payloads, f.outputs, f.CountingStep(mask)));
  // Wraps the output without copying it, so `out` is good only while f.outputs[0] keeps its
  // buffer.
  const cv::Mat out(512, 512, CV_32FC3, f.outputs[0].data());
  int changed = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // Where the mask is 0 there is no tolerance: the texture has to come through unchanged.
      // Where it is 1, amount 1 leaves just the reference value 0.8. Pixels between the two are
      // not compared.
      if (mask.at<float>(y, x) == 0.0F) {
        ASSERT_EQ(out.at<cv::Vec3f>(y, x), texture.at<cv::Vec3f>(y, x)) << x << "," << y;
      } else if (mask.at<float>(y, x) == 1.0F) {
        ASSERT_NEAR(out.at<cv::Vec3f>(y, x)[2], 0.8F, 1e-5F);
        ++changed;
      }
    }
  }
  EXPECT_GT(changed, 0);
}

TEST(RefineAndBuildKeyframeRegionMask, RefinesUnderTheLeaseAndStillBuildsTheMaskWhenTheRefinementFails) {
  const std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks();
  KeyframeRegionMaskInputs inputs;
  inputs.settings = KeyframeRegionMaskSettings(3, 0.0, 3.0);
  inputs.landmarks = landmarks;
  ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, inputs.crop, 512, 2.3, 0.0, -0.125).ok());
  // Needs the crop computed above: these are the same landmarks carried into crop coordinates by
  // its forward transform.
  for (const Point2d& p : landmarks) inputs.crop_landmarks.push_back(TransformPoint(inputs.crop.forward, p));
  bool held = false;
  inputs.acquire_lease = [&held]() -> std::shared_ptr<void> {
    held = true;
    // A shared_ptr built from null with a deleter still owns that deleter and runs it on the last
    // release. `held` thus drops to false exactly when the lease is let go, although the pointer
    // itself is null.
    return std::shared_ptr<void>(nullptr, [&held](void*) { held = false; });
  };
  const std::vector<float> blended(512 * 512 * 3, 0.5F);
  for (const bool refined_ok : {true, false}) {
    SCOPED_TRACE(refined_ok);
    bool held_while_refining = false;
    inputs.refine = [&](const float* crop, std::span<const Point2d> prior, std::vector<Point2d>& points) {
      held_while_refining = held;
      // The refinement gets the caller's buffer itself, not a copy of the blended crop.
      EXPECT_EQ(crop, blended.data());
      EXPECT_EQ(prior.size(), 203U);
      if (!refined_ok) return Status::Error(StatusCode::kInvalidArgument, "Invalid generated landmark crop.");
      points.assign(prior.begin(), prior.end());
      return Status();
    };
    // Starts with a stale point, so the failing case proves that the list is emptied (0 points)
    // and not just left alone; success gives 203.
    std::vector<Point2d> refined{{1.0, 1.0}};
    const cv::Mat mask = RefineAndBuildKeyframeRegionMask(inputs, blended, refined);
    EXPECT_TRUE(held_while_refining);
    // The lease must be gone by the time the call returns, whether or not the refinement
    // succeeded.
    EXPECT_FALSE(held);
    EXPECT_EQ(refined.size(), refined_ok ? 203U : 0U);
    ASSERT_FALSE(mask.empty());
    EXPECT_GT(cv::countNonZero(mask > 0.0F), 0);
  }
}

TEST(KeyframeRegionMaskSettings, StabilizeRegionChoosesModeAndTheEditedRegionsOnly) {
  // The region number acts as two bits, 1 for the eyes and 2 for the mouth, so 3 = 1 + 2 selects
  // both. Region 0 selects no part and gives mode 1 where the others give mode 2.
  const struct {
    std::int32_t region;
    std::int32_t mode;
    std::int32_t eyes;
    std::int32_t mouth;
  } cases[] = {{0, 1, 0, 0}, {1, 2, 1, 0}, {2, 2, 0, 1}, {3, 2, 1, 1}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.region);
    const FaceRegionMaskSettings s = KeyframeRegionMaskSettings(entry.region, 12.0, 4.0);
    EXPECT_EQ(s.mode, entry.mode);
    EXPECT_EQ(s.eye_left, entry.eyes);
    EXPECT_EQ(s.eye_right, entry.eyes);
    EXPECT_EQ(s.mouth, entry.mouth);
    EXPECT_EQ(s.brows + s.nose + s.cheeks + s.jaw + s.forehead + s.output, 0);
    EXPECT_EQ(s.expand, 12.0);
    EXPECT_EQ(s.feather, 4.0);
  }
}

}  // namespace
}  // namespace quorbelix::native
