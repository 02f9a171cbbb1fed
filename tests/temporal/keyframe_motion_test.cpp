// Keyframe motion fit: an exact translation, the 4-pixel cap, the gate far from trusted motion,
// the depth ridge, serial against parallel runs, every failure, and the shared image helpers.

#include "temporal/keyframe_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "core/render_scratch_peaks.h"

namespace quorbelix {
namespace {

// Runs RegularizeKeyframeFlow on synthetic flows whose right answer is known. The call fits an
// affine motion, with a parallax term if a usable depth is given, adds a limited correction where
// motion is trusted, and returns the regularized flow, a trust map and diagnostics. The tests
// rebuild the affine model from those diagnostics to separate it from the correction. A failed
// call empties both images but leaves the diagnostics as they were. The empty image declared here
// stands for an absent support or confidence.
const cv::Mat kNone;

cv::Mat Ones() { return cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0f)); }

// A flow that is not affine: a smooth wave in x, a slope in y, and some noise.
cv::Mat WavyFlow() {
  cv::Mat flow(512, 512, CV_32FC2);
  // The fixed seed gives every test the same noise. The wave runs through one full period, from +8
  // at column 0 to -8 at column 256, which no affine model can follow, while the slope in y can be
  // fitted completely.
  cv::RNG rng(7);
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j)
      flow.at<cv::Vec2f>(i, j) =
          cv::Vec2f(float(8.0 * std::cos(2.0 * std::numbers::pi * j / 512.0) + rng.gaussian(0.3)),
                    float(0.01 * i - 1.0 + rng.gaussian(0.3)));
  return flow;
}

TEST(KeyframeMotion, TranslationFitsExactly) {
  const cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(3, -2));
  cv::Mat regularized;
  cv::Mat trust;
  KeyframeMotionDiagnostics d;
  // The peaks are kept per thread and outlast a call, so they are reset to make the byte counts
  // below belong to this fit alone.
  detail::RenderScratchThreadPeaks() = {};
  ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), kNone, regularized, trust, &d, {}, nullptr).ok());
  for (double j : {d.jacobian_xx, d.jacobian_xy, d.jacobian_yx, d.jacobian_yy}) EXPECT_NEAR(j, 0.0, 1e-9);
  EXPECT_NEAR(d.translation_x, 3.0, 1e-9);
  EXPECT_NEAR(d.translation_y, -2.0, 1e-9);
  // The fit samples every second pixel in both directions: 256 * 256 = 65536 samples of weight 1.
  EXPECT_EQ(d.fit_weight, 65536.0);
  EXPECT_EQ(d.fit_confidence, 1.0);
  EXPECT_NEAR(d.fit_residual_rms, 0.0, 1e-6);
  EXPECT_NEAR(d.correction_rms, 0.0, 1e-6);
  EXPECT_EQ(d.depth_regularization, 0.0);
  EXPECT_LE(cv::norm(regularized, flow, cv::NORM_INF), 1e-5);
  EXPECT_LE(cv::norm(trust, Ones(), cv::NORM_INF), 1e-6);
  // Eleven working images: seven of two channels and four of one.
  EXPECT_EQ(detail::RenderScratchThreadPeaks().stabilizer_bytes, 18874368u);
  EXPECT_EQ(detail::RenderScratchThreadPeaks().uhd_bytes, 0u);
  // Starts at 1, so reading 0 afterwards proves that the other thread really stored its own
  // untouched peak.
  std::uint64_t other_thread = 1;
  std::thread([&] { other_thread = detail::RenderScratchThreadPeaks().stabilizer_bytes; }).join();
  EXPECT_EQ(other_thread, 0u);  // the peak belongs to the thread that raised it
}

TEST(KeyframeMotion, CorrectionIsCappedAndGated) {
  const cv::Mat flow = WavyFlow();
  cv::Mat regularized;
  cv::Mat trust;
  KeyframeMotionDiagnostics d;
  ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), kNone, regularized, trust, &d, {}, nullptr).ok());
  // Rebuilds the affine part of the fit. Coordinates are taken from 255.5, the middle of pixels 0
  // to 511, so the translation is the motion at the crop's centre and not at its corner.
  const auto model = [&](int i, int j) {
    return cv::Vec2f(float(d.translation_x + d.jacobian_xx * (j - 255.5) + d.jacobian_xy * (i - 255.5)),
                     float(d.translation_y + d.jacobian_yx * (j - 255.5) + d.jacobian_yy * (i - 255.5)));
  };
  // Around the wave's trough the residual is about 8 pixels long: the correction is cut to 4,
  // pointing the same way.
  const cv::Vec2f c = regularized.at<cv::Vec2f>(256, 256) - model(256, 256);
  EXPECT_NEAR(std::hypot(c[0], c[1]), 4.0, 1e-3);
  EXPECT_LT(c[0], -3.9f);

  // Trusted motion only in the left third: far to the right the blurred weight vanishes and
  // the result is the model itself.
  cv::Mat confidence(512, 512, CV_32FC1, cv::Scalar(0.0f));
  // Columns 0 to 169 are trusted, so column 500, checked below, lies 330 columns from the nearest
  // trusted pixel.
  confidence.colRange(0, 170).setTo(1.0f);
  ASSERT_TRUE(RegularizeKeyframeFlow(flow, confidence, kNone, regularized, trust, &d, {}, nullptr).ok());
  for (int i : {0, 200, 511}) {
    const cv::Vec2f gap = regularized.at<cv::Vec2f>(i, 500) - model(i, 500);
    EXPECT_LE(std::hypot(gap[0], gap[1]), 1e-4) << i;
    EXPECT_EQ(trust.at<float>(i, 500), 0.0f);
  }
  // Well inside the trusted part the gate must stay open, otherwise a trust map of zeros would
  // pass the checks above.
  EXPECT_GT(trust.at<float>(200, 20), 0.9f);
}

TEST(KeyframeMotion, DepthRidgeFollowsItsReliability) {
  FaceDepth depth;
  depth.depth = cv::Mat(512, 512, CV_32FC1);
  // A round bump with its peak of 0.2 at (256, 256). It is no linear function of position, so the
  // affine terms cannot take over its share of the flow.
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j)
      depth.depth.at<float>(i, j) =
          float(0.2 * std::exp(-((i - 256.0) * (i - 256.0) + (j - 256.0) * (j - 256.0)) / 8000.0));
  cv::Mat flow(512, 512, CV_32FC2);
  // The x motion is 1 plus ten times the depth, up to 3 at the peak, so the true parallax
  // coefficient is 10. The y motion does not depend on depth.
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j)
      flow.at<cv::Vec2f>(i, j) = cv::Vec2f(1.0f + 10.0f * depth.depth.at<float>(i, j), 0.5f);
  double coefficient_at[2] = {0.0, 0.0};
  const double reliabilities[] = {0.5, 1.0};
  // Factors per unit of fit weight, matching the reliabilities above in order. With 65536 samples
  // of weight 1 the ridge is 655.36 at reliability 0.5 and about 0.066 at 1.
  const double lambdas[] = {0.01, 1e-6};
  for (int k = 0; k < 2; ++k) {
    depth.reliability = reliabilities[k];
    cv::Mat regularized;
    cv::Mat trust;
    KeyframeMotionDiagnostics d;
    ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), kNone, regularized, trust, &d, {}, &depth).ok());
    EXPECT_NEAR(d.depth_regularization, lambdas[k] * d.fit_weight, 1e-9) << k;
    EXPECT_EQ(d.depth_reliability, reliabilities[k]);
    coefficient_at[k] = d.depth_coefficient_x;
  }
  // The weak ridge of a fully reliable depth lets the parallax coefficient reach the true 10; the
  // strong one of a half-reliable depth pulls it well towards 0.
  EXPECT_NEAR(coefficient_at[1], 10.0, 0.01);
  EXPECT_GT(coefficient_at[0], 0.0);
  EXPECT_LT(coefficient_at[0], 9.0);
  // The pointer is still set, but zero reliability must act like no depth at all: no coefficient
  // and no ridge.
  depth.reliability = 0.0;  // not used at all
  cv::Mat regularized;
  cv::Mat trust;
  KeyframeMotionDiagnostics d;
  ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), kNone, regularized, trust, &d, {}, &depth).ok());
  EXPECT_EQ(d.depth_coefficient_x, 0.0);
  EXPECT_EQ(d.depth_regularization, 0.0);
}

TEST(KeyframeMotion, SerialAndParallelRunsAgree) {
  const cv::Mat flow = WavyFlow();
  cv::Mat support(512, 512, CV_32FC1);
  cv::randu(support, 0.0f, 1.0f);
  FaceDepth depth;
  depth.depth = cv::Mat(512, 512, CV_32FC1);
  cv::randu(depth.depth, -0.1f, 0.1f);
  depth.reliability = 0.8;
  for (bool full : {false, true}) {
    // A null depth fits the affine terms alone, and the real one adds the parallax term, so both
    // forms of the model are compared for each value of the second option.
    const FaceDepth* const depths[] = {nullptr, &depth};
    for (const FaceDepth* used : depths) {
      cv::Mat r1, t1, r2, t2;
      KeyframeMotionDiagnostics d1, d2;
      // The two calls differ only in the first option, so any difference in the outputs comes from
      // how the work is split.
      ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), support, r1, t1, &d1, {false, full}, used).ok());
      ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), support, r2, t2, &d2, {true, full}, used).ok());
      EXPECT_EQ(cv::norm(r1, r2, cv::NORM_INF), 0.0) << full;
      EXPECT_EQ(cv::norm(t1, t2, cv::NORM_INF), 0.0) << full;
      // Compared exactly, not with a tolerance: a sum whose order of addition depended on the
      // threads would differ in its last digits.
      EXPECT_EQ(d1.correction_rms, d2.correction_rms);
      // Confirms that the random support was counted, so the runs did not agree merely by leaving
      // it out.
      EXPECT_GT(d1.support_mean, 0.0);
    }
  }
}

TEST(KeyframeMotion, FailuresLeaveTheOutputsEmpty) {
  const cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(1, 1));
  cv::Mat nan_flow = flow.clone();
  nan_flow.at<cv::Vec2f>(5, 5)[0] = std::numeric_limits<float>::quiet_NaN();
  // Parallax fitted on the grid, and one finite depth between grid samples so large that the
  // model there overflows.
  FaceDepth overflowing;
  overflowing.reliability = 1.0;
  overflowing.depth = cv::Mat(512, 512, CV_32FC1);
  cv::randu(overflowing.depth, -0.1f, 0.1f);
  cv::Mat parallax_flow(512, 512, CV_32FC2);
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j)
      parallax_flow.at<cv::Vec2f>(i, j) = cv::Vec2f(10.0f * overflowing.depth.at<float>(i, j), 0.0f);
  // Must come after the flow is built. Otherwise the flow here would be 10 * 3e38, which is
  // infinite, and the case would be refused as bad input. Both indices are odd and so fall between
  // the fit's samples: the coefficient still comes out near 10, and the model then overflows at
  // this one pixel.
  overflowing.depth.at<float>(257, 257) = 3e38f;
  // A depth that only repeats the constant regressor, at a scale where the ridge is lost in
  // rounding: the normal equations are not positive definite.
  FaceDepth constant_depth;
  constant_depth.reliability = 1.0;
  // Its square is 1e40, next to which a ridge of about 0.066 is far below the precision of a
  // double. The depth is finite and its reliability valid, so the failure is kUnavailable and not
  // a refused input.
  constant_depth.depth = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1e20f));
  const cv::Mat high(512, 512, CV_32FC1, cv::Scalar(1.01f));
  const cv::Mat low(512, 512, CV_32FC1, cv::Scalar(-0.01f));
  cv::Mat patch(512, 512, CV_32FC1, cv::Scalar(0.0f));
  // A 40x40 patch holds 20 * 20 samples of the grid. It is used once as confidence and once as
  // support, and either one alone must be enough to make the fit give up.
  patch(cv::Rect(100, 100, 40, 40)).setTo(1.0f);  // 400 grid samples
  FaceDepth wrong_type;
  wrong_type.reliability = 0.5;
  wrong_type.depth = cv::Mat(512, 512, CV_64FC1, cv::Scalar(0.0));
  FaceDepth too_reliable;
  too_reliable.reliability = 1.5;
  too_reliable.depth = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.0f));
  FaceDepth nan_depth = too_reliable;
  nan_depth.reliability = 0.5;
  // Copying the struct copies only the cv::Mat header, which shares its pixels. Without the clone,
  // the infinity written next would also end up in too_reliable.
  nan_depth.depth = too_reliable.depth.clone();
  nan_depth.depth.at<float>(0, 0) = std::numeric_limits<float>::infinity();
  const char* invalid = "Invalid keyframe motion inputs.";
  const char* bad_depth = "Invalid keyframe motion depth.";
  struct Case {
    cv::Mat flow, confidence, support;
    const FaceDepth* depth;
    StatusCode code;
    const char* message;
  };
  // The depth pointers refer to the locals above. Each depth case comes with a valid flow and
  // confidence, so the earlier input check cannot answer in its place.
  const Case cases[] = {
      {cv::Mat(512, 512, CV_32FC1, cv::Scalar(0)), Ones(), kNone, nullptr, StatusCode::kInvalidArgument,
       invalid},
      {flow(cv::Rect(0, 0, 256, 512)).clone(), Ones(), kNone, nullptr, StatusCode::kInvalidArgument, invalid},
      {nan_flow, Ones(), kNone, nullptr, StatusCode::kInvalidArgument, invalid},
      {flow, high, kNone, nullptr, StatusCode::kInvalidArgument, invalid},
      {flow, low, kNone, nullptr, StatusCode::kInvalidArgument, invalid},
      {flow, Ones(), high, nullptr, StatusCode::kInvalidArgument, invalid},
      {flow, kNone, kNone, nullptr, StatusCode::kInvalidArgument, invalid},
      {flow, Ones(), kNone, &wrong_type, StatusCode::kInvalidArgument, bad_depth},
      {flow, Ones(), kNone, &too_reliable, StatusCode::kInvalidArgument, bad_depth},
      {flow, Ones(), kNone, &nan_depth, StatusCode::kInvalidArgument, bad_depth},
      {flow, patch, kNone, nullptr, StatusCode::kUnavailable,
       "Too little trusted face motion for a keyframe fit."},
      {flow, Ones(), patch, nullptr, StatusCode::kUnavailable,
       "Too little trusted face motion for a keyframe fit."},
      {flow, Ones(), kNone, &constant_depth, StatusCode::kUnavailable, "Keyframe motion fit is degenerate."},
      {parallax_flow, Ones(), kNone, &overflowing, StatusCode::kInternal,
       "Keyframe motion model is not finite."},
  };
  for (const Case& c : cases) {
    cv::Mat regularized(2, 2, CV_32FC2);
    cv::Mat trust(2, 2, CV_32FC1);
    KeyframeMotionDiagnostics d;
    // A mark that no successful fit could leave, since weights are not negative. It must survive
    // the call: diagnostics are written only on success, whereas the images are cleared on
    // failure.
    d.fit_weight = -1.0;
    const Status s =
        RegularizeKeyframeFlow(c.flow, c.confidence, c.support, regularized, trust, &d, {}, c.depth);
    EXPECT_EQ(s.code, c.code) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_TRUE(regularized.empty() && trust.empty()) << c.message;
    EXPECT_EQ(d.fit_weight, -1.0) << c.message;
  }
  // A confidence a hair above 1 is accepted and clamped.
  cv::Mat regularized;
  cv::Mat trust;
  const cv::Mat hair(512, 512, CV_32FC1, cv::Scalar(1.00005f));
  // The diagnostics pointer is null here, so this also shows that they are optional.
  EXPECT_TRUE(RegularizeKeyframeFlow(flow, hair, kNone, regularized, trust, nullptr, {}, nullptr).ok());
}

TEST(KeyframeMotion, StripeBlurEqualsTheWholeImageBlur) {
  cv::Mat image(512, 512, CV_32FC2);
  cv::randu(image, -5.0f, 5.0f);
  // A stripe must read its real neighbour rows across a seam and apply the border rule only at the
  // edges of the image. Treating a seam as a border would darken it with the constant rule, and an
  // exact comparison shows that at once.
  for (int border : {cv::BORDER_CONSTANT, cv::BORDER_REPLICATE}) {
    for (double sigma : {8.0, 12.0}) {
      cv::Mat whole;
      cv::GaussianBlur(image, whole, cv::Size(0, 0), sigma, sigma, border);
      cv::Mat striped;
      StripeGaussianBlur(image, striped, sigma, border, false);
      EXPECT_EQ(cv::norm(whole, striped, cv::NORM_INF), 0.0) << border << " " << sigma;
    }
  }
  cv::Mat in_place = image.clone();
  // Source and destination are the same image, so no stripe may read rows that another one has
  // already blurred.
  StripeGaussianBlur(in_place, in_place, 3.0, cv::BORDER_REPLICATE, true);
  cv::Mat whole;
  cv::GaussianBlur(image, whole, cv::Size(0, 0), 3.0, 3.0, cv::BORDER_REPLICATE);
  EXPECT_EQ(cv::norm(whole, in_place, cv::NORM_INF), 0.0);

  // Values up to 0.00009 outside the range pass as rounding, while 0.0002 outside is refused on
  // either side.
  const cv::Mat values = (cv::Mat_<float>(1, 4) << -0.00005f, 0.5f, 1.00009f, 1.0f);
  EXPECT_TRUE(UnitRange(values));
  EXPECT_FALSE(UnitRange((cv::Mat_<float>(1, 2) << -0.0002f, 0.5f)));
  EXPECT_FALSE(UnitRange((cv::Mat_<float>(1, 2) << 0.5f, 1.0002f)));
  // Brings the tolerated values back to exactly 0 and 1 and leaves those inside the range
  // unchanged.
  const cv::Mat clamped = ClampUnit(values);
  EXPECT_EQ(clamped.at<float>(0, 0), 0.0f);
  EXPECT_EQ(clamped.at<float>(0, 1), 0.5f);
  EXPECT_EQ(clamped.at<float>(0, 2), 1.0f);
}

}  // namespace
}  // namespace quorbelix
