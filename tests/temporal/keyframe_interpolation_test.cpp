// Keyframe interpolation: blending generations by weight and amount, the amount map, samples
// that leave their crop, displacements through a scaled map, edit flows, the region blend,
// serial against parallel runs, and every refused input.

#include "temporal/keyframe_interpolation.h"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/core.hpp>
#include <vector>

namespace quorbelix {
namespace {

// Blends synthetic keyframe samples and compares the results with values worked out by hand. A
// sample joins an image or field, passed by pointer, with a position map, an optional mask and a
// weight, so the images must outlive the sample lists built from them. The same samples drive the
// blended image and its amount map, while displacement samples carry a flow field through the same
// kind of map. On failure the blend and the region call leave their output untouched, whereas the
// amount, displacement and edit flow calls empty theirs.
cv::Mat Constant(float v, int type = CV_32FC3) { return cv::Mat(512, 512, type, cv::Scalar::all(v)); }

// Positions scale x p + offset.
cv::Mat ScaledMap(double scale, double offset = 0.0) {
  cv::Mat map(512, 512, CV_32FC2);
  // Channel 0 holds x from column j and channel 1 holds y from row i. With scale 2, pixel (100,
  // 100) points to (200, 200), while (400, 400) points to (800, 800), outside a 512 crop.
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j)
      map.at<cv::Vec2f>(i, j) = cv::Vec2f(float(scale * j + offset), float(scale * i + offset));
  return map;
}

TEST(KeyframeInterpolation, GenerationsMoveTheBaseByWeightAndAmount) {
  cv::Mat texture(512, 512, CV_32FC3);
  cv::randu(texture, 0.0f, 1.0f);
  const cv::Mat base = Constant(1.0f);
  const cv::Mat identity = ScaledMap(1.0);
  cv::Mat out;
  // Full weight, full amount and an identity map leave nothing of the base, so the result must be
  // the texture itself.
  ASSERT_TRUE(InterpolateKeyframeGenerations(std::vector<KeyframeSample>{{&texture, identity, {}, 1.0}}, base,
                                             1.0, out, {})
                  .ok());
  EXPECT_LE(cv::norm(out, texture, cv::NORM_INF), 1e-6);
  ASSERT_TRUE(InterpolateKeyframeGenerations(std::vector<KeyframeSample>{{&texture, identity, {}, 1.0}}, base,
                                             0.25, out, {})
                  .ok());
  // The amount scales the step from the base towards the generation: over a base of 1, a texture
  // value of 0.2 gives 1 + 0.25 * (0.2 - 1) = 0.8.
  EXPECT_LE(cv::norm(out, base + 0.25 * (texture - base), cv::NORM_INF), 1e-6);

  const cv::Mat low = Constant(0.2f);
  const cv::Mat high = Constant(0.6f);
  struct Case {
    double w1, w2, expected;
  };
  // Weight that the samples do not use stays with the base: 0.3 * 0.2 + 0.3 * 0.6 + 0.4 * 1 =
  // 0.64. The third case sums to 1.0000005 and must pass as rounding, not be refused as too heavy.
  for (const Case& c : {Case{0.5, 0.5, 0.4}, Case{0.3, 0.3, 0.64}, Case{0.5, 0.5000005, 0.4}}) {
    const std::vector<KeyframeSample> samples{{&low, identity, {}, c.w1}, {&high, identity, {}, c.w2}};
    ASSERT_TRUE(InterpolateKeyframeGenerations(samples, base, 1.0, out, {}).ok()) << c.w1;
    EXPECT_NEAR(out.at<cv::Vec3f>(100, 100)[1], c.expected, 1e-6) << c.w1;
    cv::Mat amount;
    ASSERT_TRUE(KeyframeGenerationAmount(samples, 0.5, amount, {}).ok());
    // The amount map holds the summed weight, limited to 1, times the amount: 0.3 + 0.3 at amount
    // 0.5 gives 0.3.
    EXPECT_NEAR(amount.at<float>(100, 100), 0.5 * std::min(c.w1 + c.w2, 1.0), 1e-6);
  }
}

TEST(KeyframeInterpolation, SamplesTakePartOnlyInsideTheirCrop) {
  cv::Mat map = ScaledMap(1.0);
  // The last pixel centre is at 511, so 511.5 is already outside, and so is -0.1 on the next line.
  // There is no tolerance of half a pixel at the edge.
  map.at<cv::Vec2f>(10, 20)[0] = 511.5f;
  map.at<cv::Vec2f>(30, 40)[1] = -0.1f;
  // NaN fails every comparison, so a test that only looks for positions below 0 or above 511 would
  // let it through.
  map.at<cv::Vec2f>(50, 60)[0] = std::numeric_limits<float>::quiet_NaN();
  cv::Mat mask(512, 512, CV_32FC1, cv::Scalar(2.0f));  // clamped to 1
  // A negative mask value has to count as 0. Used as it stands, it would push the result away from
  // the generation.
  mask.at<float>(70, 80) = -1.0f;
  const cv::Mat base = Constant(1.0f);
  const cv::Mat generation = Constant(0.5f);
  const cv::Mat field(512, 512, CV_32FC2, cv::Scalar(3, 1));
  const std::vector<KeyframeSample> samples{{&generation, map, mask, 1.0}};
  // Uses the same map and mask as the image sample, so all three calls must leave out the same
  // pixels.
  const std::vector<KeyframeDisplacementSample> displacements{{&field, map, mask, 1.0}};
  cv::Mat out, amount, displacement, weight;
  ASSERT_TRUE(InterpolateKeyframeGenerations(samples, base, 1.0, out, {}).ok());
  ASSERT_TRUE(KeyframeGenerationAmount(samples, 1.0, amount, {}).ok());
  ASSERT_TRUE(InterpolateKeyframeDisplacement(displacements, 1.0, displacement, weight, {}).ok());
  // cv::Point takes x first, so Point(20, 10) is the entry written above as row 10, column 20.
  // With no sample left there, the base shows through and the displacement is a plain zero, not a
  // division by zero weight.
  for (const cv::Point p : {cv::Point(20, 10), cv::Point(40, 30), cv::Point(60, 50), cv::Point(80, 70)}) {
    EXPECT_EQ(out.at<cv::Vec3f>(p)[0], 1.0f) << p;
    EXPECT_EQ(amount.at<float>(p), 0.0f) << p;
    EXPECT_EQ(displacement.at<cv::Vec2f>(p), cv::Vec2f(0, 0)) << p;
    EXPECT_EQ(weight.at<float>(p), 0.0f) << p;
  }
  // Shows that the mask value of 2 was limited to 1: a weight of 2 would give 1 + 2 * (0.5 - 1) =
  // 0 instead of 0.5.
  EXPECT_NEAR(out.at<cv::Vec3f>(200, 200)[0], 0.5f, 1e-6);
  EXPECT_EQ(amount.at<float>(200, 200), 1.0f);
  EXPECT_NEAR(displacement.at<cv::Vec2f>(200, 200)[0], 3.0f, 1e-5);
}

TEST(KeyframeInterpolation, DisplacementsFollowTheMapsScale) {
  const cv::Mat field(512, 512, CV_32FC2, cv::Scalar(4, -2));
  const cv::Mat twice = ScaledMap(2.0);  // the keyframe crop is twice as large
  cv::Mat displacement, weight;
  ASSERT_TRUE(
      InterpolateKeyframeDisplacement(std::vector<KeyframeDisplacementSample>{{&field, twice, {}, 0.8}}, 0.5,
                                      displacement, weight, {})
          .ok());
  // Field vectors are measured in keyframe crop pixels, so a map of scale 2 halves them: (4, -2)
  // becomes (2, -1). The sample weight and the amount do not shorten the vector; they only enter
  // the weight image, as 0.8 * 0.5 = 0.4.
  EXPECT_NEAR(displacement.at<cv::Vec2f>(100, 100)[0], 2.0f, 1e-5);
  EXPECT_NEAR(displacement.at<cv::Vec2f>(100, 100)[1], -1.0f, 1e-5);
  EXPECT_NEAR(weight.at<float>(100, 100), 0.4f, 1e-6);
  EXPECT_EQ(weight.at<float>(400, 400), 0.0f);  // mapped beyond the keyframe crop

  // The edit flow runs both fields the same way; the weight is the first run's.
  const cv::Mat second(512, 512, CV_32FC2, cv::Scalar(-6, 8));
  cv::Mat f1, f2, w;
  // One sample carries two fields that share its map, mask and weight. The first must match the
  // single-field result bit for bit, and the second is halved in the same way, from -6 to -3.
  ASSERT_TRUE(InterpolateKeyframeEditFlow(
                  std::vector<KeyframeEditFlowSample>{{&field, &second, twice, {}, 0.8}}, 0.5, f1, f2, w)
                  .ok());
  EXPECT_EQ(cv::norm(f1, displacement, cv::NORM_INF), 0.0);
  EXPECT_NEAR(f2.at<cv::Vec2f>(100, 100)[0], -3.0f, 1e-5);
  EXPECT_EQ(cv::norm(w, weight, cv::NORM_INF), 0.0);
}

TEST(KeyframeInterpolation, SerialAndParallelRunsAgree) {
  cv::Mat generation(512, 512, CV_32FC3), field(512, 512, CV_32FC2), mask(512, 512, CV_32FC1);
  cv::randu(generation, 0.0f, 1.0f);
  cv::randu(field, -3.0f, 3.0f);
  // The range goes past both ends of 0 to 1, so the runs below also cover the clamping of the
  // mask.
  cv::randu(mask, -0.2f, 1.2f);
  // Positions run from 20 to 0.9 * 511 + 20 = 479.9. Even with the jitter of 0.3 they stay inside
  // the crop, so every pixel takes part unless its mask is zero.
  cv::Mat map = ScaledMap(0.9, 20.0);
  cv::Mat jitter(512, 512, CV_32FC2);
  cv::randu(jitter, -0.3f, 0.3f);
  // The jitter makes the positions fractional and changes the map's local scale from pixel to
  // pixel, so interpolation and displacement scaling are both put to work.
  map += jitter;
  const cv::Mat base = Constant(0.3f);
  const std::vector<KeyframeSample> samples{{&generation, map, mask, 0.7},
                                            {&generation, ScaledMap(1.0), {}, 0.3}};
  const std::vector<KeyframeDisplacementSample> displacements{{&field, map, mask, 0.7}};
  cv::Mat o1, o2, a1, a2, d1, d2, w1, w2;
  ASSERT_TRUE(InterpolateKeyframeGenerations(samples, base, 0.9, o1, {}).ok());
  ASSERT_TRUE(InterpolateKeyframeGenerations(samples, base, 0.9, o2, {true, false}).ok());
  ASSERT_TRUE(KeyframeGenerationAmount(samples, 0.9, a1, {}).ok());
  ASSERT_TRUE(KeyframeGenerationAmount(samples, 0.9, a2, {true, false}).ok());
  ASSERT_TRUE(InterpolateKeyframeDisplacement(displacements, 0.9, d1, w1, {}).ok());
  ASSERT_TRUE(InterpolateKeyframeDisplacement(displacements, 0.9, d2, w2, {true, false}).ok());
  // The difference must be exactly zero: the result may not depend on how the rows are shared
  // between threads.
  EXPECT_EQ(cv::norm(o1, o2, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(a1, a2, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(d1, d2, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(w1, w2, cv::NORM_INF), 0.0);
  // Two runs that both returned zeros would agree as well, so this makes sure that there was
  // motion to compare.
  EXPECT_GT(cv::norm(d1, cv::NORM_INF), 0.0);
}

TEST(KeyframeInterpolation, RegionBlendsAtTheImagesSize) {
  cv::Mat region(512, 512, CV_32FC1, cv::Scalar(0.0f));
  // Slightly above 1 on purpose. The call must accept it and limit it to 1, otherwise the blend at
  // (5, 5) would be 0.80004 and not 0.8.
  region.colRange(0, 256).setTo(1.00005f);
  // The images are half the region's size, so output pixel (0, 128) covers region rows 0 and 1,
  // columns 256 and 257. Their mean of 0.25 gives 0.25 * 0.8 = 0.2.
  region.at<float>(0, 256) = 1.0f;  // averaged with three zeros into one quarter
  const cv::Mat a(256, 256, CV_32FC1, cv::Scalar(0.0f));
  const cv::Mat b(256, 256, CV_32FC1, cv::Scalar(0.8f));
  cv::Mat out;
  ASSERT_TRUE(ApplyKeyframeRegion(a, b, region, out).ok());
  EXPECT_FLOAT_EQ(out.at<float>(5, 5), 0.8f);
  EXPECT_FLOAT_EQ(out.at<float>(0, 128), 0.2f);
  EXPECT_EQ(out.at<float>(5, 200), 0.0f);

  const cv::Mat sentinel(1, 1, CV_32FC1, cv::Scalar(7.0f));
  // A copy, because the other rows still need the valid region. 1.01 is too far above 1 to pass as
  // rounding, unlike 1.00005.
  cv::Mat high_region = region.clone();
  high_region.at<float>(3, 3) = 1.01f;
  struct Case {
    cv::Mat a, b, region;
  };
  // The rows cover images that are not square, images larger than the region, two images of
  // different types, a region value out of range, a region that is not 512x512, and empty images.
  const Case cases[] = {
      {cv::Mat(256, 200, CV_32FC1, cv::Scalar(0)), cv::Mat(256, 200, CV_32FC1, cv::Scalar(0)), region},
      {cv::Mat(600, 600, CV_32FC1, cv::Scalar(0)), cv::Mat(600, 600, CV_32FC1, cv::Scalar(0)), region},
      {a, cv::Mat(256, 256, CV_32FC3, cv::Scalar::all(0)), region},
      {a, b, high_region},
      {a, b, cv::Mat(256, 256, CV_32FC1, cv::Scalar(0))},
      {cv::Mat(), cv::Mat(), region},
  };
  for (const Case& c : cases) {
    cv::Mat kept = sentinel.clone();
    const Status s = ApplyKeyframeRegion(c.a, c.b, c.region, kept);
    EXPECT_EQ(s.message, "Invalid keyframe region inputs.");
    EXPECT_EQ(kept.at<float>(0, 0), 7.0f);  // untouched
  }
}

TEST(KeyframeInterpolation, FailuresReachEveryMessage) {
  const cv::Mat identity = ScaledMap(1.0);
  const cv::Mat generation = Constant(0.5f);
  const cv::Mat grey = Constant(0.5f, CV_32FC1);
  cv::Mat nan_base = Constant(0.5f);
  // The base is not searched for NaN on entry. The fault only shows up in the finished blend,
  // which is why its case expects kInternal.
  nan_base.at<cv::Vec3f>(9, 9)[2] = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat base = Constant(1.0f);
  const char* sample = "Invalid keyframe sample.";
  const char* sum = "Keyframe weights must sum to at most one.";
  const char* inputs = "Invalid keyframe interpolation inputs.";
  struct GenerationCase {
    std::vector<KeyframeSample> samples;
    cv::Mat base;
    double amount;
    StatusCode code;
    const char* message;
  };
  // Each case has to reach its own check. Five samples of 0.1 sum to only 0.5, so it is their
  // number that is refused, while 0.6 + 0.5 = 1.1 breaks the sum. The reshaped mask keeps its
  // element count but becomes 256 rows of 1024, so only its shape is wrong.
  const std::vector<GenerationCase> generation_cases{
      {{}, base, 1.0, StatusCode::kInvalidArgument, inputs},
      {std::vector<KeyframeSample>(5, {&generation, identity, {}, 0.1}), base, 1.0,
       StatusCode::kInvalidArgument, inputs},
      {{{&generation, identity, {}, 1.0}}, base, 1.5, StatusCode::kInvalidArgument, inputs},
      {{{&generation, identity, {}, 1.0}},
       cv::Mat(512, 512, CV_64FC3),
       1.0,
       StatusCode::kInvalidArgument,
       inputs},
      {{{nullptr, identity, {}, 1.0}}, base, 1.0, StatusCode::kInvalidArgument, sample},
      {{{&grey, identity, {}, 1.0}}, base, 1.0, StatusCode::kInvalidArgument, sample},
      {{{&generation, identity, {}, -0.1}}, base, 1.0, StatusCode::kInvalidArgument, sample},
      {{{&generation, identity, grey.clone().reshape(1, 256), 1.0}},
       base,
       1.0,
       StatusCode::kInvalidArgument,
       sample},
      {{{&generation, cv::Mat(512, 512, CV_32FC1), {}, 1.0}},
       base,
       1.0,
       StatusCode::kInvalidArgument,
       sample},
      {{{&generation, identity, {}, 0.6}, {&generation, identity, {}, 0.5}},
       base,
       1.0,
       StatusCode::kInvalidArgument,
       sum},
      {{{&generation, identity, {}, 1.0}},
       nan_base,
       1.0,
       StatusCode::kInternal,
       "Keyframe interpolation is not finite."},
  };
  for (const GenerationCase& c : generation_cases) {
    // Differs in type and value from any valid result, so a write to it would show. Even the late
    // failure on a NaN result must happen before the output is replaced.
    cv::Mat out = Constant(9.0f, CV_32FC1);
    const Status s = InterpolateKeyframeGenerations(c.samples, c.base, c.amount, out, {});
    EXPECT_EQ(s.code, c.code) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(out.at<float>(0, 0), 9.0f) << c.message;  // untouched
  }

  // Filled beforehand, so that the empty image after the call is the work of the failure path.
  cv::Mat amount = grey.clone();
  EXPECT_EQ(KeyframeGenerationAmount({}, 1.0, amount, {}).message, "Invalid keyframe amount inputs.");
  EXPECT_TRUE(amount.empty());
  const std::vector<KeyframeSample> nan_weight{
      {nullptr, identity, {}, std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(KeyframeGenerationAmount(nan_weight, 1.0, amount, {}).message, sample);
  // The samples carry no image, yet the call gets as far as the weight sum. The amount map needs
  // only maps, masks and weights, so a null image is no fault here, although blending refuses it.
  const std::vector<KeyframeSample> heavy{{nullptr, identity, {}, 0.6}, {nullptr, identity, {}, 0.5}};
  EXPECT_EQ(KeyframeGenerationAmount(heavy, 1.0, amount, {}).message, sum);

  const cv::Mat field(512, 512, CV_32FC2, cv::Scalar(1, 1));
  cv::Mat nan_field = field.clone();
  nan_field.at<cv::Vec2f>(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
  // Finite in itself, so it passes the sample check. Dividing by the map scale of 0.0011 takes it
  // far beyond the float range, and only the result check can catch that.
  const cv::Mat huge(512, 512, CV_32FC2, cv::Scalar(3e38f, 0));
  // Positions run from 100 to about 100.56, all inside the crop, so the samples do take part. The
  // determinant is 0.0011 * 0.0011 = 1.21e-6.
  const cv::Mat shrinking = ScaledMap(0.0011, 100.0);  // determinant just above the floor
  struct DisplacementCase {
    std::vector<KeyframeDisplacementSample> samples;
    double amount;
    StatusCode code;
    const char* message;
  };
  const char* displacement_sample = "Invalid keyframe displacement sample.";
  // A NaN in a field is refused as a bad sample before any work, unlike a NaN in the base of the
  // image blend.
  const std::vector<DisplacementCase> displacement_cases{
      {{}, 1.0, StatusCode::kInvalidArgument, "Invalid keyframe displacement inputs."},
      {{{&field, identity, {}, 1.0}},
       std::numeric_limits<double>::infinity(),
       StatusCode::kInvalidArgument,
       "Invalid keyframe displacement inputs."},
      {{{nullptr, identity, {}, 1.0}}, 1.0, StatusCode::kInvalidArgument, displacement_sample},
      {{{&nan_field, identity, {}, 1.0}}, 1.0, StatusCode::kInvalidArgument, displacement_sample},
      {{{&grey, identity, {}, 1.0}}, 1.0, StatusCode::kInvalidArgument, displacement_sample},
      {{{&field, identity, {}, 0.6}, {&field, identity, {}, 0.5}}, 1.0, StatusCode::kInvalidArgument, sum},
      {{{&huge, shrinking, {}, 1.0}}, 1.0, StatusCode::kInternal, "Keyframe displacement is not finite."},
  };
  for (const DisplacementCase& c : displacement_cases) {
    // Both outputs start filled, so finding them empty proves that the failure cleared them.
    cv::Mat d = field.clone();
    cv::Mat w = grey.clone();
    const Status s = InterpolateKeyframeDisplacement(c.samples, c.amount, d, w, {});
    EXPECT_EQ(s.code, c.code) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_TRUE(d.empty() && w.empty()) << c.message;
  }

  cv::Mat f1 = field.clone(), f2, w;
  EXPECT_EQ(InterpolateKeyframeEditFlow({}, 1.0, f1, f2, w).message, "Invalid keyframe edit flow inputs.");
  EXPECT_TRUE(f1.empty());
  // A missing second field is caught by the edit flow's own check and so has its own message.
  const std::vector<KeyframeEditFlowSample> half{{&field, nullptr, identity, {}, 1.0}};
  EXPECT_EQ(InterpolateKeyframeEditFlow(half, 1.0, f1, f2, w).message, "Invalid keyframe edit flow sample.");
  // The NaN sits only in the second field and is reported with the displacement message, since the
  // edit flow relies on that call's checks. All three outputs must still come back empty,
  // including those that belong to the sound first field.
  const std::vector<KeyframeEditFlowSample> bad_second{{&field, &nan_field, identity, {}, 1.0}};
  EXPECT_EQ(InterpolateKeyframeEditFlow(bad_second, 1.0, f1, f2, w).message, displacement_sample);
  EXPECT_TRUE(f1.empty() && f2.empty() && w.empty());
}

}  // namespace
}  // namespace quorbelix
