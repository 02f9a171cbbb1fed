/*
 * Checks the refined detail flow, its fusion step and the confidence maps derived from such flows.
 * The expected flows are rebuilt from OpenCV calls: a coarse Farneback pair, enlarged to the
 * crop's size, seeds a second pair, and the fusion then blends each refined vector into its seed
 * according to how well the two directions agree. Most comparisons ask for equal values or equal
 * bytes, so a change in the order or rounding of the arithmetic shows up. The remaining tests
 * cover prepared crops, refused inputs, cancellation at each question, the GPU route with its
 * fallback, and the scalar formulas behind the per-pixel loops.
 */
#include "detail/flow/refined_detail_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "detail/dense_flow_scope.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/refined_flow_internal.h"
#include "tests/detail/gpu_test_support.h"
#include "tests/support/flow_images.h"

namespace quorbelix {
namespace {

using testing::FlowTexture;
using testing::Shifted;

// The largest difference over both components of all vectors. A result of 0 means equal values,
// but it does not tell -0 from +0; tests that care about the sign compare bytes.
double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// The texture goes to grey first and is scaled by 255 afterwards. The expected flows are compared
// for equality, so the order of the two steps matters as well as the range.
cv::Mat Grey255(const cv::Mat& rgb) {
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  grey.convertTo(grey, CV_32F, 255.0);
  return grey;
}

// Everything but the window and the flags is the same for both passes. Flag 256 selects OpenCV's
// Gaussian window; 260 adds 4, which makes the call start from the flow already in the output
// argument instead of from zero.
void Farneback(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, int window, int flags) {
  cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 4, window, 5, 7, 1.5, flags);
}

// Vectors are measured in pixels of their own grid, so each component is scaled by the ratio of
// its own axis. From 375 x 250 to 1024 x 683 these are 2.7307 and 2.732, and a seed of 0.4 px
// becomes about 1.09 px.
cv::Mat ScaledUp(const cv::Mat& flow, cv::Size size) {
  cv::Mat up;
  cv::resize(flow, up, size, 0, 0, cv::INTER_LINEAR);
  const float sx = static_cast<float>(size.width) / static_cast<float>(flow.cols);
  const float sy = static_cast<float>(size.height) / static_cast<float>(flow.rows);
  for (int y = 0; y < up.rows; ++y) {
    for (int x = 0; x < up.cols; ++x)
      up.at<cv::Vec2f>(y, x) = {up.at<cv::Vec2f>(y, x)[0] * sx, up.at<cv::Vec2f>(y, x)[1] * sy};
  }
  return up;
}

// The seeded pass spelled out with bare OpenCV calls and the tested fusion.
void ReferenceSeeded(const cv::Mat& grey_a, const cv::Mat& grey_b, cv::Mat& forward, cv::Mat& backward) {
  // Farneback overwrites its starting flow, so it works on clones while forward and backward keep
  // the seeds. The fusions read both refined flows and write only the seeds, so the second one is
  // not affected by the first.
  cv::Mat refined_forward = forward.clone();
  cv::Mat refined_backward = backward.clone();
  Farneback(grey_a, grey_b, refined_forward, 15, 260);
  Farneback(grey_b, grey_a, refined_backward, 15, 260);
  refined_flow::FuseRefinedFlow(refined_forward, refined_backward, forward);
  refined_flow::FuseRefinedFlow(refined_backward, refined_forward, backward);
}

// At 512 px there is no second pass: the expected flow is one unseeded pair with the wide window
// of 31, without any resizing or fusion.
TEST(RefinedDetailFlowTest, CropsOf512OrLessTakeOnePlainCoarsePair) {
  const cv::Mat a = FlowTexture(512, 512, CV_32FC3, 1.0);
  const cv::Mat b = Shifted(a, 2.0, 1.0);
  cv::Mat expected_forward;
  cv::Mat expected_backward;
  Farneback(Grey255(a), Grey255(b), expected_forward, 31, 256);
  Farneback(Grey255(b), Grey255(a), expected_backward, 31, 256);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  cv::Mat forward;
  cv::Mat backward;
  ASSERT_TRUE(EstimateRefinedDetailFlow(a, b, forward, backward, {}).ok());
  EXPECT_EQ(MaxDifference(forward, expected_forward), 0.0);
  EXPECT_EQ(MaxDifference(backward, expected_backward), 0.0);
  // Equality alone would also hold if both sides were wrong in the same way, so the known shift of
  // 2 px is checked at the centre as well.
  EXPECT_NEAR(forward.at<cv::Vec2f>(256, 256)[0], 2.0, 0.1);
  EXPECT_EQ(scope.statistics().cpu_estimates, 1u);
}

TEST(RefinedDetailFlowTest, LargerCropsRunCoarseAtHalfSizeThenTheSeededPass) {
  const cv::Mat a = FlowTexture(1024, 768, CV_32FC3, 1.0);
  const cv::Mat b = Shifted(a, 3.0, -2.0);
  const cv::Mat grey_a = Grey255(a);
  const cv::Mat grey_b = Grey255(b);
  cv::Mat coarse_a;
  cv::Mat coarse_b;
  // The coarse pair runs at 512 x 384, half of each side, where the motion of (3, -2) px is only
  // (1.5, -1) px. ScaledUp doubles the vectors again before they serve as seeds.
  cv::resize(grey_a, coarse_a, cv::Size(512, 384), 0, 0, cv::INTER_AREA);
  cv::resize(grey_b, coarse_b, cv::Size(512, 384), 0, 0, cv::INTER_AREA);
  cv::Mat coarse_forward;
  cv::Mat coarse_backward;
  Farneback(coarse_a, coarse_b, coarse_forward, 31, 256);
  Farneback(coarse_b, coarse_a, coarse_backward, 31, 256);
  cv::Mat expected_forward = ScaledUp(coarse_forward, a.size());
  cv::Mat expected_backward = ScaledUp(coarse_backward, a.size());
  ReferenceSeeded(grey_a, grey_b, expected_forward, expected_backward);

  // The CPU is requested by name, because the comparison with the OpenCV calls below is for
  // equality and the GPU's flows only come close to them.
  ScopedDenseFlowExecution scope({DenseFlowBackend::kCpu, 0});
  cv::Mat forward;
  cv::Mat backward;
  ASSERT_TRUE(EstimateRefinedDetailFlow(a, b, forward, backward, {}).ok());
  ASSERT_EQ(forward.size(), a.size());
  EXPECT_EQ(MaxDifference(forward, expected_forward), 0.0);
  EXPECT_EQ(MaxDifference(backward, expected_backward), 0.0);
  EXPECT_NEAR(forward.at<cv::Vec2f>(400, 500)[0], 3.0, 0.1);
  // The backward flow points the other way, so the vertical shift of -2 reads as +2 here.
  EXPECT_NEAR(backward.at<cv::Vec2f>(400, 500)[1], 2.0, 0.1);
  EXPECT_EQ(scope.statistics().cpu_estimates, 1u);  // one result for the whole call
}

TEST(RefinedDetailFlowTest, SeededRefinementCapsItsGridAt1024AndReportsTheSide) {
  const cv::Mat a = FlowTexture(1500, 1000, CV_32FC3, 1.0);
  const cv::Mat b = Shifted(a, 1.5, 0.0);
  // Seeds measured on a 375 x 250 grid, as the temporal denoise hands over small-crop flows.
  const cv::Mat seed_forward(250, 375, CV_32FC2, cv::Scalar(0.4f, 0.0f));
  const cv::Mat seed_backward(250, 375, CV_32FC2, cv::Scalar(-0.4f, 0.0f));

  cv::Mat work_a;
  cv::Mat work_b;
  // The longer side is capped at 1024 and the other follows in proportion: 1000 * 1024 / 1500 =
  // 682.67, rounded to 683.
  cv::resize(a, work_a, cv::Size(1024, 683), 0, 0, cv::INTER_AREA);
  cv::resize(b, work_b, cv::Size(1024, 683), 0, 0, cv::INTER_AREA);
  // Two changes of scale follow each other: the seeds go from their 375 x 250 grid to the working
  // grid, and the fused flows from there to the crop. Scaling the seeds straight to the crop's
  // size would give the seeded pass starting vectors about 1.46 times too long.
  cv::Mat expected_forward = ScaledUp(seed_forward, work_a.size());
  cv::Mat expected_backward = ScaledUp(seed_backward, work_a.size());
  ReferenceSeeded(Grey255(work_a), Grey255(work_b), expected_forward, expected_backward);
  expected_forward = ScaledUp(expected_forward, a.size());
  expected_backward = ScaledUp(expected_backward, a.size());

  cv::Mat forward;
  cv::Mat backward;
  // Starts at a value that is no side, so the check below proves that the call wrote it.
  int side = -1;
  ASSERT_TRUE(RefineDetailFlowFromSeed(a, b, seed_forward, seed_backward, forward, backward, {}, &side).ok());
  EXPECT_EQ(side, 1024);
  ASSERT_EQ(forward.size(), a.size());
  EXPECT_EQ(MaxDifference(forward, expected_forward), 0.0);
  EXPECT_EQ(MaxDifference(backward, expected_backward), 0.0);
  EXPECT_NEAR(forward.at<cv::Vec2f>(500, 750)[0], 1.5, 0.15);
}

// One prepared crop refined against two others gives, byte for byte, what the calls on the crops
// give, on a grid that is scaled down and on one that is not, expanded for the CPU or not.
TEST(RefinedDetailFlowTest, PreparedCropsGiveTheFlowsOfTheCallsOnTheCrops) {
  for (const cv::Size size : {cv::Size(1500, 1000), cv::Size(700, 600)}) {
    SCOPED_TRACE(size.width);
    const cv::Mat a = FlowTexture(size.width, size.height, CV_32FC3, 1.0);
    const cv::Mat others[2] = {Shifted(a, 1.5, 0.0), Shifted(a, -0.5, 1.0)};
    const cv::Mat seed_forward(250, 375, CV_32FC2, cv::Scalar(0.4f, 0.1f));
    const cv::Mat seed_backward(250, 375, CV_32FC2, cv::Scalar(-0.4f, -0.1f));
    for (const bool expand : {true, false}) {
      // Prepared once outside the inner loop and used against both others, so anything a
      // refinement changed in it would show in the second comparison.
      const SeededFlowCrop shared = PrepareSeededFlowCrop(a, expand);
      ASSERT_TRUE(shared.valid);
      EXPECT_EQ(shared.expansion.levels.empty(), !expand);
      for (const cv::Mat& b : others) {
        cv::Mat expected_forward, expected_backward, forward, backward;
        int expected_side = -1;
        int side = -1;
        ASSERT_TRUE(RefineDetailFlowFromSeed(a, b, seed_forward, seed_backward, expected_forward,
                                             expected_backward, {}, &expected_side)
                        .ok());
        ASSERT_TRUE(RefineDetailFlowFromSeed(shared, PrepareSeededFlowCrop(b, expand), seed_forward,
                                             seed_backward, forward, backward, {}, &side)
                        .ok());
        EXPECT_EQ(side, expected_side);
        ASSERT_EQ(forward.size(), a.size());
        EXPECT_EQ(cv::norm(forward, expected_forward, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(backward, expected_backward, cv::NORM_INF), 0.0);
      }
    }
  }
  // Crops the checks refuse, and prepared crops of two sizes, are refused as the crops are.
  const cv::Mat good = FlowTexture(64, 64, CV_32FC3, 1.0);
  cv::Mat with_nan = good.clone();
  with_nan.at<cv::Vec3f>(5, 5)[2] = std::numeric_limits<float>::quiet_NaN();
  const SeededFlowCrop refused = PrepareSeededFlowCrop(with_nan, true);
  // A refused crop is marked by valid alone and its error stays empty; the refinement that
  // receives it supplies the message.
  EXPECT_FALSE(refused.valid);
  EXPECT_TRUE(refused.error.empty());
  const cv::Mat seed(16, 16, CV_32FC2, cv::Scalar::all(0));
  const SeededFlowCrop prepared = PrepareSeededFlowCrop(good, true);
  // This crop is one row higher than the other, so the pair must be refused for its sizes, not for
  // its pixels.
  const SeededFlowCrop taller = PrepareSeededFlowCrop(FlowTexture(64, 65, CV_32FC3, 1.0), true);
  for (const SeededFlowCrop* other : {&refused, &taller}) {
    cv::Mat forward, backward;
    EXPECT_EQ(RefineDetailFlowFromSeed(prepared, *other, seed, seed, forward, backward, {}).message,
              "Invalid seeded detail flow inputs");
  }
}

// The fusion and the confidence measure their errors with an inline hypot; it must give the C
// library's bits, or the flows and weights would move.
TEST(RefinedDetailFlowTest, ErrorLengthGivesTheLibraryHypotBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float big = std::numeric_limits<float>::max();
  // NaN results only have to be NaN on both sides, as their bits may differ. All other results are
  // compared by their bytes, which also tells -0 from +0.
  const auto same = [](float a, float b) {
    const float expected = std::hypot(a, b);
    const float got = refined_flow::Hypot(a, b);
    if (std::isnan(expected)) return std::isnan(got);
    return std::memcmp(&expected, &got, sizeof(float)) == 0;
  };
  // These are the pairs a plain root of squares gets wrong or may get wrong: two maxima overflow
  // to infinity, an infinity wins over a NaN, and the squares of 1e-20 and 3e-20 fall below the
  // normal float range and lose bits.
  const float pairs[][2] = {{0.0f, -0.0f}, {3.0f, 4.0f}, {0.1f, 0.2f}, {tiny, tiny}, {big, big},
                            {-big, 1.0f},  {inf, nan},   {nan, -inf},  {nan, 1.0f},  {1e-20f, 3e-20f}};
  for (const auto& p : pairs) EXPECT_TRUE(same(p[0], p[1])) << p[0] << ", " << p[1];
  // Random bit patterns, and small errors as the flows have them.
  cv::RNG rng(7);
  // Counted rather than expected one by one, so a wrong formula gives one failure instead of up to
  // four million.
  int differing = 0;
  for (int i = 0; i < 2000000; ++i) {
    // Raw bits reach infinities, NaNs, subnormals and all exponents, which a uniform range of
    // values would hardly ever produce.
    const std::uint32_t bits[2] = {rng.next(), rng.next()};
    float v[2];
    std::memcpy(v, bits, sizeof(v));
    if (!same(v[0], v[1])) ++differing;
    if (!same(rng.uniform(-3.0f, 3.0f), rng.uniform(-3.0f, 3.0f))) ++differing;
  }
  EXPECT_EQ(differing, 0);
}

// The flows brought to a crop's size give the bytes of cv::resize and the scaling, enlarged (over
// the row loop) or not: square and not, by whole and odd factors, with signed zeros in the flow.
TEST(RefinedDetailFlowTest, ResizedFlowsGiveTheBytesOfTheLibrarysResize) {
  // Besides plain enlargements, the cases hold one axis fixed, shrink both, or widen by one column
  // while the height shrinks from 200 to 150, so each axis must take its own factor.
  const struct {
    cv::Size from;
    cv::Size to;
  } cases[] = {{{512, 512}, {1024, 1024}}, {{1024, 1024}, {1806, 1806}}, {{1024, 1000}, {1987, 1941}},
               {{97, 64}, {200, 64}},      {{64, 80}, {64, 333}},        {{600, 600}, {512, 512}},
               {{300, 200}, {301, 150}}};
  cv::RNG rng(5);
  for (const auto& c : cases) {
    cv::Mat flow(c.from, CV_32FC2);
    rng.fill(flow, cv::RNG::UNIFORM, -4.0, 4.0);
    // Puts a negative zero into every seventh row along a diagonal; the two corners below get one
    // in both components. Comparing values would miss a lost sign, so the results are compared
    // with memcmp.
    for (int y = 0; y < flow.rows; y += 7) flow.at<cv::Vec2f>(y, y % flow.cols) = {-0.0f, 0.0f};
    flow.at<cv::Vec2f>(0, 0) = {-0.0f, -0.0f};
    flow.at<cv::Vec2f>(flow.rows - 1, flow.cols - 1) = {-0.0f, -0.0f};
    const cv::Mat expected = ScaledUp(flow, c.to);
    const cv::Mat resized = refined_flow::ResizeFlow(flow, c.to);
    ASSERT_EQ(resized.size(), c.to);
    ASSERT_EQ(resized.type(), CV_32FC2);
    EXPECT_EQ(std::memcmp(resized.data, expected.data, expected.total() * expected.elemSize()), 0)
        << c.from << " -> " << c.to;
  }
}

TEST(RefinedDetailFlowTest, FusionTakesAgreeingVectorsAndKeepsTheSeedFromAThirdOfAPixel) {
  // Refined forward (1, 0) everywhere; the backward flow's error against it sets the weight.
  const cv::Mat refined(8, 8, CV_32FC2, cv::Scalar(1.0f, 0.0f));
  // The weight is 1 up to an error of 0.1 px and reaches 0 at 0.35 px. Halfway, (0.225 - 0.1) * 4
  // = 0.5 gives a weight of 0.5.
  const struct {
    float error;
    float weight;  // of the refined vector
  } cases[] = {{0.0f, 1.0f}, {0.1f, 1.0f}, {0.225f, 0.5f}, {0.35f, 0.0f}, {0.36f, 0.0f}, {2.0f, 0.0f}};
  for (const auto& c : cases) {
    // Forward plus backward is (0, error), so the length of the disagreement is the error itself.
    const cv::Mat other(8, 8, CV_32FC2, cv::Scalar(-1.0f, c.error));
    cv::Mat seed(8, 8, CV_32FC2, cv::Scalar(0.25f, 0.5f));
    refined_flow::FuseRefinedFlow(refined, other, seed);
    const cv::Vec2f v = seed.at<cv::Vec2f>(3, 3);
    if (c.weight == 0.0f) {
      EXPECT_EQ(v, cv::Vec2f(0.25f, 0.5f)) << c.error;  // exactly the seed
    } else {
      // With a weight of 0.5 the seed (0.25, 0.5) moves halfway to (1, 0) and becomes (0.625,
      // 0.25).
      EXPECT_NEAR(v[0], 0.25f + 0.75f * c.weight, 1e-5) << c.error;
      EXPECT_NEAR(v[1], 0.5f - 0.5f * c.weight, 1e-5) << c.error;
    }
    // The last column's target lies outside the grid: its seed stays.
    EXPECT_EQ(seed.at<cv::Vec2f>(3, 7), cv::Vec2f(0.25f, 0.5f)) << c.error;
  }
}

TEST(RefinedDetailFlowTest, RefusesInvalidInputsAndCancels) {
  const cv::Mat good = FlowTexture(64, 64, CV_32FC3, 1.0);
  cv::Mat with_nan = good.clone();
  with_nan.at<cv::Vec3f>(5, 5)[2] = std::numeric_limits<float>::quiet_NaN();
  // The two sizes lie just outside the accepted range of sides: one row fewer than the 64 px crops
  // used elsewhere, and one column more than 2048.
  const cv::Mat c63(63, 64, CV_32FC3, cv::Scalar::all(0.5));
  const cv::Mat c2049(64, 2049, CV_32FC3, cv::Scalar::all(0.5));
  const struct {
    const char* name;
    cv::Mat a, b;
  } crops[] = {{"63 high", c63, c63},
               {"2049 wide", c2049, c2049},
               {"NaN", good, with_nan},
               {"sizes differ", good, FlowTexture(64, 65, CV_32FC3, 1.0)},
               {"grey", Grey255(good), Grey255(good)},
               {"empty", cv::Mat(), cv::Mat()}};
  const cv::Mat seed(16, 16, CV_32FC2, cv::Scalar::all(0));
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  for (const auto& c : crops) {
    // The outputs start non-empty, so finding them empty shows that a refusal clears them and does
    // not just leave them alone.
    cv::Mat forward(2, 2, CV_32FC2);
    cv::Mat backward(2, 2, CV_32FC2);
    Status status = EstimateRefinedDetailFlow(c.a, c.b, forward, backward, {});
    EXPECT_EQ(status.message, "Invalid detail flow inputs") << c.name;
    EXPECT_TRUE(forward.empty() && backward.empty()) << c.name;
    status = RefineDetailFlowFromSeed(c.a, c.b, seed, seed, forward, backward, {});
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(status.message, "Invalid seeded detail flow inputs") << c.name;
  }
  cv::Mat nan_seed = seed.clone();
  nan_seed.at<cv::Vec2f>(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
  // Each pair breaks one rule for seeds. Being smaller than the crop is not among them: a 16 x 16
  // seed for a 64 x 64 crop is otherwise the valid case.
  const struct {
    const char* name;
    cv::Mat forward, backward;
  } seeds[] = {{"empty", cv::Mat(), cv::Mat()},
               {"sizes differ", seed, cv::Mat(16, 17, CV_32FC2, cv::Scalar::all(0))},
               {"one channel", cv::Mat(16, 16, CV_32FC1, 0.0f), cv::Mat(16, 16, CV_32FC1, 0.0f)},
               {"NaN", seed, nan_seed}};
  for (const auto& s : seeds) {
    cv::Mat forward;
    cv::Mat backward;
    // Starts at 9 because a refusal must reset the reported side to 0.
    int side = 9;
    const Status status =
        RefineDetailFlowFromSeed(good, good, s.forward, s.backward, forward, backward, {}, &side);
    EXPECT_EQ(status.message, "Invalid seeded detail flow inputs") << s.name;
    EXPECT_EQ(side, 0) << s.name;
  }
  // Refused calls are not counted as estimates, under either entry point.
  EXPECT_EQ(scope.statistics().cpu_estimates, 0u);

  // Cancelled at every question, from the entry to the fusion's end: never recorded, no output.
  const cv::Mat big_a = FlowTexture(600, 120, CV_32FC3, 1.0);
  const cv::Mat big_b = Shifted(big_a, 1, 0);
  // Each round cancels one question later than the round before. The loop ends at the first n that
  // the call never reaches, so n is then the number of questions plus one.
  for (int n = 1;; ++n) {
    int asked = 0;
    // Once it has answered true it goes on answering true, so the result does not depend on
    // whether the call asks again while it unwinds.
    const CancelCallback cancel = [&] { return ++asked >= n; };
    cv::Mat forward;
    cv::Mat backward;
    const Status status = EstimateRefinedDetailFlow(big_a, big_b, forward, backward, cancel);
    if (status.ok()) {
      // Entry, after the lease, the body, 13 within and one after the coarse pair, 13 within and
      // one after the seeded pair, after the fusion: 32 questions. Each pair of two pyramid levels
      // asks before each level, before each of its five iterations and at its end.
      EXPECT_EQ(n, 33);
      break;
    }
    EXPECT_EQ(status.code, StatusCode::kCancelled) << n;
    EXPECT_EQ(status.message, "Detail consistency cancelled") << n;
    EXPECT_TRUE(forward.empty() && backward.empty()) << n;
  }
  EXPECT_EQ(scope.statistics().cpu_estimates, 1u);  // only the finished call
}

TEST(RefinedDetailFlowTest, EditFlowIsThePlainGreyPairOrTheRefinedFlow) {
  const cv::Mat edited = FlowTexture(512, 512, CV_32FC3, 1.0);
  const cv::Mat neutral = Shifted(edited, -1.0, 2.0);
  cv::Mat plain_forward;
  cv::Mat plain_backward;
  ASSERT_TRUE(
      EstimateDenseFlowPair(Grey255(edited), Grey255(neutral), plain_forward, plain_backward, {}).ok());
  cv::Mat forward;
  cv::Mat backward;
  // Without refinement the call must equal a dense pair on the 255-scaled greys; with it, the
  // refined flow on the RGB images themselves.
  ASSERT_TRUE(EstimateUhdEditFlow(edited, neutral, false, forward, backward, {}).ok());
  EXPECT_EQ(MaxDifference(forward, plain_forward), 0.0);
  EXPECT_EQ(MaxDifference(backward, plain_backward), 0.0);
  cv::Mat refined_forward;
  cv::Mat refined_backward;
  ASSERT_TRUE(EstimateRefinedDetailFlow(edited, neutral, refined_forward, refined_backward, {}).ok());
  ASSERT_TRUE(EstimateUhdEditFlow(edited, neutral, true, forward, backward, {}).ok());
  EXPECT_EQ(MaxDifference(forward, refined_forward), 0.0);

  // One column too few, a fourth channel and 8-bit pixels: each breaks a single part of the
  // required format. The outputs still hold the flows from above at the first refusal, so they
  // must be cleared.
  for (const cv::Mat& wrong :
       {cv::Mat(512, 511, CV_32FC3, cv::Scalar::all(0)), cv::Mat(512, 512, CV_32FC4, cv::Scalar::all(0)),
        cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(0))}) {
    for (const bool refine : {false, true}) {
      const Status status = EstimateUhdEditFlow(wrong, neutral, refine, forward, backward, {});
      EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message, "UHD edit motion needs 512 x 512 RGB generations.");
      EXPECT_TRUE(forward.empty() && backward.empty());
    }
  }
  const Status cancelled =
      EstimateUhdEditFlow(edited, neutral, false, forward, backward, [] { return true; });
  // The plain route reports its own message, which differs from the one the refined flow gives
  // when cancelled.
  EXPECT_EQ(cancelled.message, "Flow cancelled");
}

using RefinedDetailFlowGpuTest = testing::GpuPoolsTest;

TEST_F(RefinedDetailFlowGpuTest, OneLeaseServesBothPassesAndAFailureEndsOnTheCpu) {
  const cv::Mat a = FlowTexture(600, 400, CV_32FC3, 1.0);
  const cv::Mat b = Shifted(a, 2.0, 1.0);
  cv::Mat cpu_forward;
  cv::Mat cpu_backward;
  ASSERT_TRUE(EstimateRefinedDetailFlow(a, b, cpu_forward, cpu_backward, {}).ok());
  {
    ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
    cv::Mat forward;
    cv::Mat backward;
    ASSERT_TRUE(EstimateRefinedDetailFlow(a, b, forward, backward, {}).ok());
    // The GPU's flow need not match bit for bit. A single vector may be off by almost 0.02 px, but
    // the mean limit of 1e-4 px on the x component keeps such differences rare.
    EXPECT_LT(MaxDifference(forward, cpu_forward), 0.02);
    EXPECT_LT(cv::mean(cv::abs(forward - cpu_forward))[0], 1e-4);
    // A width of 600 needs both passes, yet they count as one estimate.
    EXPECT_EQ(scope.statistics().gpu_estimates, 1u);
    EXPECT_EQ(scope.statistics().backend, DenseFlowBackend::kMetal);
    // The peak is 120 bytes per pixel of the full-size crop, here 28,800,000 bytes; a change to
    // the buffers held at the same time changes this factor.
    EXPECT_EQ(scope.statistics().peak_scratch_bytes, 120u * 600 * 400);
  }
  {
    ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
    // Makes the execution fail after the GPU was chosen. The call must still succeed, report the
    // side of 600 and leave the failure's text in the statistics.
    platform::metal::ScopedMetalFaults hang({.execute_failure = "GPU hang"});
    cv::Mat forward;
    cv::Mat backward;
    int side = 0;
    ASSERT_TRUE(RefineDetailFlowFromSeed(a, b, cpu_forward, cpu_backward, forward, backward, {}, &side).ok());
    EXPECT_EQ(side, 600);
    testing::ExpectGpuFailureRepeatedOnCpu(scope.statistics(), "Metal flow execute: GPU hang");
  }
}

TEST(DetailFlowConfidenceTest, FalloffsOfGradientColourAndAgreement) {
  const cv::Mat a = FlowTexture(64, 64, CV_32FC3, 0.5);
  const cv::Mat zero(a.size(), CV_32FC2, cv::Scalar::all(0));
  // A constant offset changes no gradient, so each case moves one factor only. The colour factor
  // falls from 1 at 0.03 to 0 at 0.15, which puts 0.09 at one half; the agreement factor falls
  // from 1 at 0.25 px to 0 at 1.25 px, which puts 0.75 px at one half.
  const struct {
    const char* name;
    cv::Mat b;
    cv::Scalar backward;
    float expected;
  } cases[] = {
      {"identical", a, {0, 0}, 1.0f},
      {"colour off by 0.09", a + cv::Scalar::all(0.09), {0, 0}, 0.5f},
      {"colour off by 0.2", a + cv::Scalar::all(0.2), {0, 0}, 0.0f},
      {"backward off by 0.75", a, {0.75, 0}, 0.5f},
      {"backward off by 1.25", a, {0, -1.25}, 0.0f},
  };
  for (const auto& c : cases) {
    const cv::Mat backward(a.size(), CV_32FC2, c.backward);
    const cv::Mat confidence = DetailFlowConfidence(a, c.b, zero, backward);
    ASSERT_EQ(confidence.type(), CV_32F) << c.name;
    double low = 0.0;
    double high = 0.0;
    // Checking both the minimum and the maximum pins every pixel to the expected value, the
    // borders included.
    cv::minMaxLoc(confidence, &low, &high);
    EXPECT_NEAR(low, c.expected, 1e-4) << c.name;
    EXPECT_NEAR(high, c.expected, 1e-4) << c.name;
  }
  // A gradient error alone: b adds a ramp of 0.07 per pixel, whose value is 0 at column 32. The
  // Sobel slope there differs by 0.07, halfway between 0.02 and 0.12; the colours agree.
  cv::Mat ramped = a.clone();
  for (int y = 0; y < ramped.rows; ++y) {
    for (int x = 0; x < ramped.cols; ++x) ramped.at<cv::Vec3f>(y, x) += cv::Vec3f::all(0.07f * (x - 32));
  }
  const cv::Mat graded = DetailFlowConfidence(a, ramped, zero, zero);
  for (int y = 1; y < 63; y += 7) EXPECT_NEAR(graded.at<float>(y, 32), 0.5f, 1e-3) << y;

  // Targets outside b give 0; inside ones keep theirs.
  const cv::Mat pushing(a.size(), CV_32FC2, cv::Scalar(2.0f, 0.0f));
  const cv::Mat pulling(a.size(), CV_32FC2, cv::Scalar(-2.0f, 0.0f));
  const cv::Mat shifted = DetailFlowConfidence(a, a, pushing, pulling);
  // With 64 columns, column 61 still reaches column 63, while columns 62 and 63 point to 64 and
  // 65. The backward flow is the exact opposite, so disagreement cannot be what makes them 0.
  EXPECT_EQ(cv::countNonZero(shifted.colRange(62, 64)), 0);
  EXPECT_GT(cv::countNonZero(shifted.colRange(0, 62)), 0);

  cv::Mat nan_flow = zero.clone();
  nan_flow.at<cv::Vec2f>(0, 0)[0] = std::numeric_limits<float>::quiet_NaN();
  // Invalid input yields an empty map rather than one of zeros, so callers can tell it from a lack
  // of confidence. The four cases are a missing crop, a crop one column narrower, a NaN in a flow
  // and a flow with three channels.
  EXPECT_TRUE(DetailFlowConfidence(cv::Mat(), a, zero, zero).empty());
  EXPECT_TRUE(DetailFlowConfidence(a, a(cv::Rect(0, 0, 63, 64)).clone(), zero, zero).empty());
  EXPECT_TRUE(DetailFlowConfidence(a, a, nan_flow, zero).empty());
  EXPECT_TRUE(DetailFlowConfidence(a, a, zero, cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(0))).empty());
}

// A crop prepared once serves comparisons with several others, each giving the map of the call on
// the crops; crops the checks refuse are marked, and a map against one of them is empty.
TEST(DetailFlowConfidenceTest, APreparedCropServesSeveralComparisons) {
  const cv::Mat a = FlowTexture(96, 80, CV_32FC3, 0.5);
  const ConfidenceCrop shared = PrepareConfidenceCrop(a);
  ASSERT_TRUE(shared.valid);
  // The two flows add up to (0.1, 0.05), about 0.11 px and below the 0.25 px from which agreement
  // costs confidence, so colour and gradient decide the map.
  const cv::Mat wave(a.size(), CV_32FC2, cv::Scalar(0.6f, -0.3f));
  const cv::Mat back(a.size(), CV_32FC2, cv::Scalar(-0.5f, 0.35f));
  const cv::Mat brighter = a + cv::Scalar::all(0.05);
  for (const cv::Mat& b : {Shifted(a, 0.6, -0.3), brighter}) {
    const cv::Mat expected = DetailFlowConfidence(a, b, wave, back);
    const cv::Mat prepared = DetailFlowConfidence(shared, PrepareConfidenceCrop(b), wave, back);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(cv::norm(prepared, expected, cv::NORM_INF), 0.0);
  }
  cv::Mat with_nan = a.clone();
  with_nan.at<cv::Vec3f>(3, 4)[1] = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat grey(a.size(), CV_32FC1, cv::Scalar(0.5));
  // One crop fails for its values, one for its channel count and one for being empty.
  for (const cv::Mat& refused : {with_nan, grey, cv::Mat()}) {
    const ConfidenceCrop crop = PrepareConfidenceCrop(refused);
    EXPECT_FALSE(crop.valid);
    EXPECT_TRUE(DetailFlowConfidence(shared, crop, wave, back).empty());
  }
}

// Random crops and flows whose targets fall inside, outside and on the edges, on widths that
// are not a multiple of the vector paths' lanes: the fusion and the confidence give, bit for bit,
// the per-pixel formulas spelled out with the scalar pieces.
TEST(DetailFlowConfidenceTest, EveryPixelGivesTheScalarFormulaBitForBit) {
  using refined_flow::Falloff;
  using refined_flow::Hypot;
  using refined_flow::Inside;
  using refined_flow::SampleBilinear;
  // Compares bytes, so a zero of the wrong sign or a difference in the last bit fails.
  const auto same_bits = [](const cv::Mat& x, const cv::Mat& y) {
    return x.size() == y.size() && x.type() == y.type() &&
           std::memcmp(x.data, y.data, x.total() * x.elemSize()) == 0;
  };
  cv::RNG rng(11);
  for (const cv::Size size : {cv::Size(67, 64), cv::Size(64, 71), cv::Size(83, 66)}) {
    const cv::Mat b = FlowTexture(size.width, size.height, CV_32FC3, 0.5);
    cv::Mat noise(size, CV_32FC3);
    cv::Mat forward(size, CV_32FC2);
    cv::Mat backward(size, CV_32FC2);
    rng.fill(noise, cv::RNG::UNIFORM, -0.03, 0.03);
    rng.fill(forward, cv::RNG::UNIFORM, -1.5, 1.5);
    rng.fill(backward, cv::RNG::UNIFORM, -0.4, 0.4);
    const cv::Mat a = b + noise;
    backward -= forward;  // agreeing within 0.4 px or so
    // Some targets far outside, some exactly on the last column.
    for (int y = 0; y < size.height; ++y) {
      // These vectors start in columns 5 to 13. The +40 of the even rows leads to columns 45 to
      // 53, still within the narrowest image, while the -40 of the odd rows leads past the left
      // edge.
      forward.at<cv::Vec2f>(y, 5 + y % 9) = {(y % 2 == 0 ? 1.0f : -1.0f) * 40.0f, 0.5f};
      // In an image 64 wide this leads from column 61 to 63, where the right-hand neighbour of the
      // sample would lie outside.
      forward.at<cv::Vec2f>(y, size.width - 3) = {2.0f, 0.0f};
    }
    const ConfidenceCrop pa = PrepareConfidenceCrop(a);
    const ConfidenceCrop pb = PrepareConfidenceCrop(b);
    const cv::Mat confidence = DetailFlowConfidence(pa, pb, forward, backward);
    // Pixels whose target is outside are skipped below and keep this 0.
    cv::Mat expected(size, CV_32F, cv::Scalar(0));
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const cv::Vec2f f = forward.at<cv::Vec2f>(y, x);
        const float qx = static_cast<float>(x) + f[0];
        const float qy = static_cast<float>(y) + f[1];
        if (!Inside(qx, qy, size.width, size.height)) continue;
        float gx, gy, colour[3], back[2];
        // The gradients come from the prepared crops, so this test checks how they are sampled and
        // combined, not how they are computed.
        SampleBilinear<1>(pb.gx, qx, qy, &gx);
        SampleBilinear<1>(pb.gy, qx, qy, &gy);
        SampleBilinear<3>(b, qx, qy, colour);
        SampleBilinear<2>(backward, qx, qy, back);
        const cv::Vec3f own = a.at<cv::Vec3f>(y, x);
        // The worst channel counts, not the mean, so a change in a single colour is enough to
        // lower the confidence.
        const float c = std::max(
            {std::fabs(own[0] - colour[0]), std::fabs(own[1] - colour[1]), std::fabs(own[2] - colour[2])});
        const float g = Hypot(pa.gx.at<float>(y, x) - gx, pa.gy.at<float>(y, x) - gy);
        // The three factors are multiplied, so one that is 0 rejects the pixel alone. The divisors
        // stay written as differences because a rounded constant such as 0.1f could change the
        // last bit.
        expected.at<float>(y, x) = Falloff((g - 0.02f) / (0.12f - 0.02f)) *
                                   Falloff((c - 0.03f) / (0.15f - 0.03f)) *
                                   Falloff(Hypot(f[0] + back[0], f[1] + back[1]) - 0.25f);
      }
    }
    EXPECT_TRUE(same_bits(confidence, expected)) << size;
    // Most targets are graded between 0 and 1.
    EXPECT_GT(cv::countNonZero((expected > 0.05f) & (expected < 0.95f)), size.area() / 4) << size;

    cv::Mat seed(size, CV_32FC2);
    rng.fill(seed, cv::RNG::UNIFORM, -2.0, 2.0);
    // The fusion works in place, so the seed is cloned once for the tested call and once for the
    // formula, and stays available for the last check.
    cv::Mat fused = seed.clone();
    refined_flow::FuseRefinedFlow(forward, backward, fused);
    cv::Mat fused_expected = seed.clone();
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const cv::Vec2f r = forward.at<cv::Vec2f>(y, x);
        const float qx = static_cast<float>(x) + r[0];
        const float qy = static_cast<float>(y) + r[1];
        if (!Inside(qx, qy, size.width, size.height)) continue;
        float back[2];
        SampleBilinear<2>(backward, qx, qy, back);
        // The steeper slope makes the fusion stricter than the confidence: it drops a vector at
        // 0.35 px of disagreement, where the confidence's agreement factor is still close to 1.
        const float w = Falloff((Hypot(r[0] + back[0], r[1] + back[1]) - 0.1f) * 4.0f);
        cv::Vec2f& s = fused_expected.at<cv::Vec2f>(y, x);
        // Written as a step from the seed, so a weight of 0 leaves finite seed values as they are.
        s[0] += (r[0] - s[0]) * w;
        s[1] += (r[1] - s[1]) * w;
      }
    }
    EXPECT_TRUE(same_bits(fused, fused_expected)) << size;
    EXPECT_FALSE(same_bits(fused, seed)) << size;  // some vectors moved
  }
}

TEST(DetailFlowConfidenceTest, ConfidentFraction) {
  // A value counts fully from 0.35 up and not at all from 0.15 down, with a straight line between:
  // (0.25 - 0.15) / 0.2 = 0.5.
  const struct {
    float value;
    double fraction;
  } cases[] = {{1.0f, 1.0}, {0.35f, 1.0}, {0.25f, 0.5}, {0.15f, 0.0}, {0.0f, 0.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(ConfidentFraction(cv::Mat(4, 5, CV_32F, cv::Scalar(c.value))), c.fraction, 1e-6) << c.value;
  }
  cv::Mat mixed(2, 2, CV_32F, cv::Scalar(0.0f));
  mixed.at<float>(0, 0) = 1.0f;
  mixed.at<float>(1, 1) = 0.25f;
  // The pixels count 1, 0.5, 0 and 0, giving 0.375. Grading the mean value of 0.3125 instead would
  // give about 0.81, so this fixes that grading comes before averaging.
  EXPECT_NEAR(ConfidentFraction(mixed), 1.5 / 4.0, 1e-6);
}

}  // namespace
}  // namespace quorbelix
