/*
 * Exercises the three steps of a transfer field's life on 512 x 512 planes: building it from
 * images and edit flows, adding up a neighbour's corrections, and moving the field by a bounded
 * part of their mean. A field carries either absolute source positions or an edit motion plus one
 * registration shift, and both forms are run through each step. Accumulation and finishing start
 * from constant hand-made planes, so their expected values can be worked out on paper, while
 * building runs on images. A correction sum and a weight sum, added to in place, are what
 * accumulation hands on to finishing.
 */
#include "detail/uhd/uhd_detail_transfer_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "tests/detail/detail_test_images.h"

namespace quorbelix {
namespace {

// Native pixels are crop pixels times native / kSide: a native side of 512 makes the two units
// equal, and 2048 makes one crop pixel four native ones.
constexpr int kSide = 512;

cv::Mat Constant2(float x, float y) { return cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(x, y)); }
cv::Mat Constant1(float v) { return cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(v)); }

// A purpose 0 field whose source map is p + offset, trusted fully and measured without error.
UhdDetailTransferField MapField(float dx, float dy) {
  UhdDetailTransferField field;
  field.source_map = cv::Mat(kSide, kSide, CV_32FC2);
  for (int y = 0; y < kSide; ++y) {
    // at() takes the row first while the stored vector is (x, y), so row 200, column 300 holds
    // (300 + dx, 200 + dy).
    for (int x = 0; x < kSide; ++x) field.source_map.at<cv::Vec2f>(y, x) = cv::Vec2f(x + dx, y + dy);
  }
  field.transfer_weight = Constant1(1.0f);
  field.consistency_error = Constant1(0.0f);
  return field;
}

// A purpose 1 field with a constant edit motion and shift.
UhdDetailTransferField MotionField(float mx, float my, Point2d shift = {}) {
  UhdDetailTransferField field;
  field.purpose = UhdDetailTransferPurpose::kEditMotion;
  field.edit_motion = Constant2(mx, my);
  field.registration_shift = shift;
  field.transfer_weight = Constant1(1.0f);
  field.consistency_error = Constant1(0.0f);
  return field;
}

// Running totals that accumulation adds to. The initialisers run for each instance, so every Sums
// owns fresh zero planes; copying one would share its pixels, as cv::Mat copies only the header.
struct Sums {
  cv::Mat correction = Constant2(0, 0);
  cv::Mat weight = Constant1(0);
};

// The defaults are neutral: zero flows, full confidence and weight 1 leave only the difference
// between the two fields, so a test changes just the factor it is about.
Status Accumulate(const UhdDetailTransferField& current, const UhdDetailTransferField& neighbour, Sums& sums,
                  float weight = 1.0f, float confidence = 1.0f, int native = 512,
                  const cv::Mat& flow = Constant2(0, 0), const CancelCallback& cancel = {}) {
  return AccumulateUhdDetailTransfer(current, neighbour, flow, Constant2(0, 0), Constant1(confidence), weight,
                                     native, sums.correction, sums.weight, cancel);
}

TEST(UhdDetailTransferFieldTest, Validity) {
  EXPECT_FALSE(UhdDetailTransferField{}.valid());
  EXPECT_TRUE(MapField(0, 0).valid());
  // The limit applies to the length of the shift, not to each component: sqrt(9 + 9) = 4.243
  // passes, 4.25 passes, and 4.3 does not.
  EXPECT_TRUE(MotionField(0, 0, {3.0, 3.0}).valid());  // length 4.243
  EXPECT_TRUE(MotionField(0, 0, {4.25, 0.0}).valid());
  EXPECT_FALSE(MotionField(0, 0, {4.3, 0.0}).valid());

  // Each field below starts valid and breaks one rule: both planes filled, a weight just above 1,
  // a negative error, a NaN position, a one-channel adjustment, and a purpose outside the enum.
  UhdDetailTransferField both = MapField(0, 0);
  both.edit_motion = Constant2(0, 0);
  UhdDetailTransferField heavy = MapField(0, 0);
  heavy.transfer_weight.at<float>(3, 3) = 1.00001f;
  UhdDetailTransferField negative_error = MotionField(0, 0);
  negative_error.consistency_error.at<float>(5, 5) = -0.5f;
  UhdDetailTransferField nan_map = MapField(0, 0);
  nan_map.source_map.at<cv::Vec2f>(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
  UhdDetailTransferField bad_adjustment = MotionField(0, 0);
  bad_adjustment.adjustment = Constant1(0);
  UhdDetailTransferField bad_purpose = MapField(0, 0);
  bad_purpose.purpose = static_cast<UhdDetailTransferPurpose>(2);
  for (const UhdDetailTransferField* field :
       {&both, &heavy, &negative_error, &nan_map, &bad_adjustment, &bad_purpose}) {
    EXPECT_FALSE(field->valid());
  }
}

TEST(UhdDetailTransferFieldTest, AccumulateCarriesTheNeighboursSourcePositionBack) {
  // The neighbour sees each pixel's source 0.1 pixel further right: that is the correction.
  Sums sums;
  // Pixel (300, 200) maps to x = 301 in the current field and 301.1 in the neighbour, hence 0.1.
  // The x tolerance is wider because floats near 301 are about 3e-5 apart, while y subtracts two
  // equal numbers.
  ASSERT_TRUE(Accumulate(MapField(1, 1), MapField(1.1f, 1), sums).ok());
  EXPECT_NEAR(sums.correction.at<cv::Vec2f>(200, 300)[0], 0.1f, 1e-4);
  EXPECT_NEAR(sums.correction.at<cv::Vec2f>(200, 300)[1], 0.0f, 1e-6);
  EXPECT_FLOAT_EQ(sums.weight.at<float>(200, 300), 1.0f);
  // The current source position p + (1, 1) leaves the crop on the last row: nothing is added.
  EXPECT_FLOAT_EQ(sums.weight.at<float>(511, 300), 0.0f);

  // Weights multiply: the neighbour's 0.5 and the confidence at p and at the source position.
  Sums weighted;
  // The confidence counts twice, so the weight is 0.5 x 0.5 x 0.5 = 0.125.
  ASSERT_TRUE(Accumulate(MapField(1, 1), MapField(1.1f, 1), weighted, 0.5f, 0.5f).ok());
  EXPECT_FLOAT_EQ(weighted.weight.at<float>(200, 300), 0.125f);
  // At native side 2048 the same 0.1-pixel correction is 0.4 native pixels and an error of 0.1
  // crop pixels is 0.4: the error term (0.4 - 0.25) / 0.75 lowers the weight.
  UhdDetailTransferField noisy = MapField(1, 1);
  noisy.consistency_error = Constant1(0.1f);
  Sums native;
  ASSERT_TRUE(Accumulate(noisy, MapField(1.1f, 1), native, 1.0f, 1.0f, 2048).ok());
  // The error term is 0.2, which a smoothstep turns into 0.2 x 0.2 x 2.6 = 0.104, leaving a weight
  // of 0.896. Only the current field carries an error here, so one noisy side is enough to lower
  // the weight.
  EXPECT_NEAR(native.weight.at<float>(200, 300), 1.0 - (0.2 * 0.2 * (3 - 0.4)), 1e-5);
}

TEST(UhdDetailTransferFieldTest, AccumulateFollowsTheEditMotionChain) {
  // Neighbour edit motion (0.1, -0.05) against the current zero motion: that difference is the
  // correction of the current edit motion.
  Sums sums;
  ASSERT_TRUE(Accumulate(MotionField(0, 0), MotionField(0.1f, -0.05f), sums).ok());
  EXPECT_NEAR(sums.correction.at<cv::Vec2f>(100, 100)[0], 0.1f, 1e-6);
  EXPECT_NEAR(sums.correction.at<cv::Vec2f>(100, 100)[1], -0.05f, 1e-6);
  EXPECT_FLOAT_EQ(sums.weight.at<float>(100, 100), 1.0f);
  // With registration shifts of (2, 0) the chain p + 2 - 2 + 0.1 + 2 leaves the crop from column 509.
  Sums shifted;
  // The chain ends at column + 2.1, and the last column is 511: 508 gives 510.1 and counts, 509
  // gives 511.1 and adds nothing.
  ASSERT_TRUE(Accumulate(MotionField(0, 0, {2, 0}), MotionField(0.1f, 0, {2, 0}), shifted).ok());
  EXPECT_FLOAT_EQ(shifted.weight.at<float>(100, 508), 1.0f);
  EXPECT_FLOAT_EQ(shifted.weight.at<float>(100, 509), 0.0f);
}

TEST(UhdDetailTransferFieldTest, AccumulateRefusals) {
  Sums sums;
  // Each field is valid by itself; the pair is refused because positions and motions cannot be
  // subtracted from each other.
  const Status mixed = Accumulate(MapField(0, 0), MotionField(0, 0), sums);
  EXPECT_EQ(mixed.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(mixed.message, "Invalid UHD transfer field");
  EXPECT_EQ(Accumulate(MapField(0, 0), MapField(0, 0), sums, 1.5f).code, StatusCode::kInvalidArgument);
  EXPECT_EQ(Accumulate(MapField(0, 0), MapField(0, 0), sums, -0.1f).code, StatusCode::kInvalidArgument);
  // Negative zero compares equal to zero, so it passes the range check that refuses -0.1.
  EXPECT_TRUE(Accumulate(MapField(0, 0), MapField(0, 0), sums, -0.0f).ok());
  EXPECT_EQ(Accumulate(MapField(0, 0), MapField(0, 0), sums, 1.0f, 1.5f).code, StatusCode::kInvalidArgument);
  EXPECT_EQ(Accumulate(MapField(0, 0), MapField(0, 0), sums, 1.0f, 1.0f, 511).code,
            StatusCode::kInvalidArgument);
  Sums wrong;
  // The weight sum must have one channel; a two-channel plane of the right size is still refused.
  wrong.weight = Constant2(0, 0);
  EXPECT_EQ(Accumulate(MapField(0, 0), MapField(0, 0), wrong).code, StatusCode::kInvalidArgument);

  // A cancellation after three stripes keeps what they added.
  int asked = 0;
  Sums partial;
  // The callback first returns true on its fourth call, after three stripes of 64 rows. Rows 0 to
  // 191 are therefore added and row 192 is untouched, so a caller that cancels must treat the sums
  // as partial.
  const Status cancelled = Accumulate(MapField(0, 0), MapField(0.1f, 0), partial, 1.0f, 1.0f, 512,
                                      Constant2(0, 0), [&asked] { return ++asked > 3; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "UHD transfer cancelled");
  EXPECT_FLOAT_EQ(partial.weight.at<float>(191, 10), 1.0f);
  EXPECT_FLOAT_EQ(partial.weight.at<float>(192, 10), 0.0f);
}

TEST(UhdDetailTransferFieldTest, FinishAppliesABoundedShareOfTheMeanCorrection) {
  struct Case {
    const char* name;
    int mode;
    int native;
    float correction;  // x of the correction sum, with weight sum 1 at pixel (200, 100) only
    float expected;    // applied x shift
  };
  // With weight sum 1 the mean equals the correction. Mode 1 passes 0.2 of 1.0; mode 2 passes 0.35
  // of 0.5, which is 0.175. In the last case the limit of 0.35 native pixels decides: at native
  // side 2048 it is 0.35 / 4 = 0.0875 crop pixels.
  const Case cases[] = {
      {"mode 1 caps the share at 0.2", 1, 512, 1.0f, 0.2f},
      {"mode 2 is held by W / (W + 1)", 2, 512, 0.5f, 0.175f},
      {"0.35 native pixels at most", 2, 2048, 10.0f, 0.35f / 4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool motion : {false, true}) {
      UhdDetailTransferField field = motion ? MotionField(0, 0) : MapField(0, 0);
      // Built anew rather than copied from field: a copied cv::Mat shares its pixels, so a change
      // made in place would show in both and the comparison would prove nothing.
      const UhdDetailTransferField before = motion ? MotionField(0, 0) : MapField(0, 0);
      cv::Mat correction = Constant2(0, 0);
      cv::Mat weight = Constant1(0);
      correction.at<cv::Vec2f>(100, 200) = cv::Vec2f(c.correction, 0);
      weight.at<float>(100, 200) = 1.0f;
      double mean = -1.0;
      ASSERT_TRUE(FinishUhdDetailTransfer(field, correction, weight, c.mode, c.native, mean).ok());
      const cv::Mat& plane = motion ? field.edit_motion : field.source_map;
      const cv::Mat& original = motion ? before.edit_motion : before.source_map;
      EXPECT_NEAR(plane.at<cv::Vec2f>(100, 200)[0] - original.at<cv::Vec2f>(100, 200)[0], c.expected, 1e-5);
      ASSERT_FALSE(field.adjustment.empty());
      EXPECT_NEAR(field.adjustment.at<cv::Vec2f>(100, 200)[0], c.expected, 1e-6);
      // The mean is in native pixels and taken over all 512 x 512 pixels, not just the moved one:
      // the first case gives 0.2 / 262144, about 7.6e-7.
      EXPECT_NEAR(mean, c.expected * c.native / 512.0 / (512.0 * 512.0), 1e-12);
      cv::Mat others = plane != original;
      // countNonZero needs a single channel, so reshape(1) lays x and y side by side. A count of 1
      // means that one component of one pixel changed and y stayed exact.
      EXPECT_EQ(cv::countNonZero(others.reshape(1)), 1);
    }
  }
}

TEST(UhdDetailTransferFieldTest, FinishWithoutWeightOrWithBadInputs) {
  UhdDetailTransferField field = MapField(0, 0);
  // A leftover adjustment, set so the test can see that finishing without any weight clears it.
  field.adjustment = Constant2(0, 0);
  const cv::Mat map = field.source_map.clone();
  double mean = -1.0;
  // The correction sum is 1 everywhere but the weight sum is 0, so there is no mean to apply: the
  // call succeeds, the map stays bit for bit the same and the mean is 0.
  ASSERT_TRUE(FinishUhdDetailTransfer(field, Constant2(1, 1), Constant1(0), 2, 1024, mean).ok());
  EXPECT_EQ(cv::norm(field.source_map, map, cv::NORM_INF), 0.0);
  EXPECT_TRUE(field.adjustment.empty());
  EXPECT_EQ(mean, 0.0);

  // A correction that would move the sampled position out of the crop leaves the pixel.
  cv::Mat weight = Constant1(1);
  // Mode 1 applies 0.2 x -0.5 = -0.1. Column 0 would land at -0.1, outside the crop, and keeps
  // exactly 0; column 1 moves to 0.9.
  ASSERT_TRUE(FinishUhdDetailTransfer(field, Constant2(-0.5f, 0), weight, 1, 512, mean).ok());
  EXPECT_EQ(field.source_map.at<cv::Vec2f>(7, 0)[0], 0.0f);
  EXPECT_NEAR(field.source_map.at<cv::Vec2f>(7, 1)[0], 1.0f - 0.1f, 1e-6);

  for (const int mode : {0, 3}) {
    // Preset to -1 to show that a refused call also writes 0 to the mean.
    mean = -1.0;
    EXPECT_EQ(FinishUhdDetailTransfer(field, Constant2(0, 0), weight, mode, 512, mean).code,
              StatusCode::kInvalidArgument);
    EXPECT_EQ(mean, 0.0);
  }
  // A finite weight sum is refused too when it is as large as 2e6.
  EXPECT_EQ(FinishUhdDetailTransfer(field, Constant2(0, 0), Constant1(2e6f), 1, 512, mean).code,
            StatusCode::kInvalidArgument);
  // One past the largest accepted native side; 2048 is used successfully above.
  EXPECT_EQ(FinishUhdDetailTransfer(field, Constant2(0, 0), weight, 1, 2049, mean).code,
            StatusCode::kInvalidArgument);
}

cv::Mat Textured() {
  cv::Mat image(kSide, kSide, CV_32FC3);
  cv::randu(image, 0.2, 0.8);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  return image;
}

// Negating the forward flow gives its exact inverse only when the flow is constant, as in the
// tests here. A varying flow would need a backward flow of its own, or the chain would show a
// residual that comes from the helper.
Status Build(const cv::Mat& source, const cv::Mat& neutral, const cv::Mat& forward, Point2d shift,
             bool registered, UhdDetailTransferField& out, UhdDetailTransferPurpose purpose,
             const CancelCallback& cancel = {}) {
  return BuildUhdDetailTransferField(source, neutral, cv::Mat(64, 64, CV_32FC1, cv::Scalar(1.0f)), forward,
                                     -forward, shift, registered, out, cancel, purpose);
}

TEST(UhdDetailTransferFieldTest, BuildWithoutRegistrationMeasuresNothing) {
  const cv::Mat image = Textured();
  for (const auto purpose : {UhdDetailTransferPurpose::kSourceMap, UhdDetailTransferPurpose::kEditMotion}) {
    UhdDetailTransferField field;
    // Both the flow and the shift are nonzero on purpose: the source map must still come out as
    // the identity, so neither leaks into it when there is no registration.
    ASSERT_TRUE(Build(image, image, Constant2(0.5f, 0), {1, 0}, false, field, purpose).ok());
    ASSERT_TRUE(field.valid());
    EXPECT_EQ(field.purpose, purpose);
    EXPECT_EQ(cv::countNonZero(field.transfer_weight), 0);
    // Every pixel holds exactly 100, a large error that goes with the zero weight; the field still
    // passes valid().
    EXPECT_EQ(cv::countNonZero(field.consistency_error != 100.0f), 0);
    if (purpose == UhdDetailTransferPurpose::kSourceMap) {
      EXPECT_EQ(field.source_map.at<cv::Vec2f>(7, 9), cv::Vec2f(9, 7));  // the identity map
      EXPECT_TRUE(field.edit_motion.empty());
    } else {
      EXPECT_EQ(field.edit_motion.at<cv::Vec2f>(7, 9), cv::Vec2f(0.5f, 0));  // a copy of the edit motion
      EXPECT_TRUE(field.source_map.empty());
    }
  }
}

TEST(UhdDetailTransferFieldTest, BuildFollowsTheEditAndTheRegistration) {
  // The source crop is the neutral decode moved 1 pixel right: the refined flow agrees with the
  // registration shift (1, 0), and a pixel's source position is p + edit + (1, 0).
  const cv::Mat neutral = testing::Photograph();
  cv::Mat source;
  // Without WARP_INVERSE_MAP the matrix maps input to output, so what lies at column x of the
  // neutral image lands at x + 1 in the source.
  const cv::Mat right = (cv::Mat_<double>(2, 3) << 1, 0, 1, 0, 1, 0);
  cv::warpAffine(neutral, source, right, neutral.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  UhdDetailTransferField field;
  ASSERT_TRUE(
      Build(source, neutral, Constant2(0, 0), {1, 0}, true, field, UhdDetailTransferPurpose::kSourceMap)
          .ok());
  ASSERT_TRUE(field.valid());
  const cv::Vec2f at = field.source_map.at<cv::Vec2f>(200, 300);
  // The tolerance leaves room for the refined flow, which is measured from the images and so only
  // close to 1.
  EXPECT_NEAR(at[0], 301.0f, 0.15f);
  EXPECT_NEAR(at[1], 200.0f, 0.15f);
  EXPECT_GT(field.transfer_weight.at<float>(200, 300), 0.9f);
  EXPECT_LT(field.consistency_error.at<float>(200, 300), 0.1f);
  // A registration shift 3 pixels from the refined flow is kept as it is, and the chain's
  // forward-backward residual shows it.
  ASSERT_TRUE(
      Build(source, neutral, Constant2(0, 0), {-2, 0}, true, field, UhdDetailTransferPurpose::kSourceMap)
          .ok());
  // Here the position is 300 - 2 = 298 almost exactly, as the given shift is used unrefined. The
  // true shift is +1, so the residual comes near 3 pixels.
  EXPECT_NEAR(field.source_map.at<cv::Vec2f>(200, 300)[0], 298.0f, 1e-4f);
  EXPECT_GT(field.consistency_error.at<float>(200, 300), 2.5f);
}

TEST(UhdDetailTransferFieldTest, BuildRefusals) {
  const cv::Mat image = Textured();
  // Starts as a valid field, so the check after the refusal shows that a failed build does not
  // leave the old content usable.
  UhdDetailTransferField field = MapField(0, 0);
  EXPECT_EQ(Build(image, image, Constant2(0, 0), {4.3, 0}, true, field, UhdDetailTransferPurpose::kEditMotion)
                .message,
            "Invalid UHD transfer field");
  EXPECT_FALSE(field.valid());
  // Sits at the length limit and is accepted although the two images are identical: a shift that
  // disagrees with the images does not make the build fail.
  EXPECT_TRUE(
      Build(image, image, Constant2(0, 0), {4.25, 0}, true, field, UhdDetailTransferPurpose::kEditMotion)
          .ok());
  EXPECT_EQ(
      Build(image, image, Constant2(0, 0), {0, 0}, true, field, static_cast<UhdDetailTransferPurpose>(2))
          .code,
      StatusCode::kInvalidArgument);
  const Status cancelled = Build(image, image, Constant2(0, 0), {0, 0}, true, field,
                                 UhdDetailTransferPurpose::kEditMotion, [] { return true; });
  EXPECT_EQ(cancelled.message, "UHD transfer cancelled");
  // Unlike a cancelled accumulation, which keeps its finished stripes, a cancelled build leaves no
  // weight plane behind.
  EXPECT_TRUE(field.transfer_weight.empty());
}

}  // namespace
}  // namespace quorbelix
