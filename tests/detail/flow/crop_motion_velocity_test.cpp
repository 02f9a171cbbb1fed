/*
 * Checks the per-pixel velocity estimated for a crop from its previous and next frames. Neighbours
 * are made by shifting one photograph, and constant flow fields are handed in where the expected
 * number must be exact. The flow pairs are ordered previous first, next second, and each runs from
 * the current crop to the neighbour and back. The remaining tests cover flows that do not fit the
 * crop, refused crops and a cancelled call.
 */
#include "detail/flow/crop_motion_velocity.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/detail/detail_test_images.h"

namespace quorbelix {
namespace {

// The constant flows must have the photograph's size, or they would be set aside and measured
// anew, as the second test shows.
constexpr int kSide = 512;

using testing::Photograph;

// The photograph moved by (dx, dy) whole pixels: content at p shows at p + (dx, dy).
cv::Mat Moved(int dx, int dy) {
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  // warpAffine inverts the matrix itself, so it holds the forward move. Nearest sampling copies
  // whole-pixel shifts unchanged, and the uncovered strip is filled with mirrored content.
  cv::warpAffine(Photograph(), out, m, Photograph().size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
  return out;
}

cv::Mat Constant(float x, float y) { return cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(x, y)); }

cv::Vec2f Centre(const cv::Mat& velocity) { return velocity.at<cv::Vec2f>(256, 256); }

TEST(EstimateCropMotionVelocityTest, SignedConfidenceWeightedMean) {
  const cv::Mat current = Photograph();
  // The next frame shows the face 2 pixels to the right, the previous one 2 to the left.
  const cv::Mat next = Moved(2, 0);
  const cv::Mat previous = Moved(-2, 0);
  // Content seen at p now was at p - (2, 0) before, so the first pair's forward flow is -2 and
  // must be negated to give a velocity of +2.
  const std::array<CropMotionFlow, 2> exact = {CropMotionFlow{Constant(-2, 0), Constant(2, 0)},
                                               CropMotionFlow{Constant(2, 0), Constant(-2, 0)}};
  // Backward flows 0.75 pixel off: the forward-backward error gives confidence 1 - S(0.5) = 0.5.
  const std::array<CropMotionFlow, 2> half = {CropMotionFlow{Constant(-2, 0), Constant(2.75f, 0)},
                                              CropMotionFlow{Constant(2, 0), Constant(-2.75f, 0)}};
  struct Case {
    const char* name;
    cv::Mat previous;
    cv::Mat next;
    const std::array<CropMotionFlow, 2>* flows;
    float expected_x;
  };
  // The results fit a weighted sum divided by the larger of 1 and the total weight. One
  // half-confident neighbour gives 0.5 * 2 / 1 = 1, two give (1 + 1) / 1 = 2, and two full ones
  // give (2 + 2) / 2 = 2. The shot cut has perfectly consistent flows, so only its pixels can rule
  // it out.
  const Case cases[] = {
      {"no neighbours", cv::Mat(), cv::Mat(), &exact, 0.0f},
      {"next alone", cv::Mat(), next, &exact, 2.0f},
      {"previous alone, negated", previous, cv::Mat(), &exact, 2.0f},
      {"both: weights add to 2, the mean is kept", previous, next, &exact, 2.0f},
      {"half confidence shrinks the velocity by half", cv::Mat(), next, &half, 1.0f},
      {"two halves add to full weight", previous, next, &half, 2.0f},
      {"a shot cut contributes nothing", cv::Mat(), cv::Mat(kSide, kSide, CV_32FC3, cv::Scalar::all(1.0f)),
       &exact, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat velocity;
    ASSERT_TRUE(EstimateCropMotionVelocity(c.previous, current, c.next, velocity, {}, c.flows).ok());
    ASSERT_EQ(velocity.type(), CV_32FC2);
    ASSERT_EQ(velocity.size(), current.size());
    EXPECT_NEAR(Centre(velocity)[0], c.expected_x, 1e-3);
    EXPECT_NEAR(Centre(velocity)[1], 0.0f, 1e-3);
  }
}

TEST(EstimateCropMotionVelocityTest, SuppliedFlowsOfAnotherSizeAreMeasuredInstead) {
  const cv::Mat current = Photograph();
  // The second entry belongs to the next frame; using its flows would show up as 9 instead of 2.
  const std::array<CropMotionFlow, 2> wrong = {CropMotionFlow{},
                                               CropMotionFlow{cv::Mat(256, 256, CV_32FC2, cv::Scalar(9, 9)),
                                                              cv::Mat(256, 256, CV_32FC2, cv::Scalar(9, 9))}};
  cv::Mat velocity;
  ASSERT_TRUE(EstimateCropMotionVelocity(cv::Mat(), current, Moved(2, 0), velocity, {}, &wrong).ok());
  // This flow is measured from pixels, hence a wider tolerance than for the supplied constants.
  EXPECT_NEAR(Centre(velocity)[0], 2.0f, 0.1);
  EXPECT_NEAR(Centre(velocity)[1], 0.0f, 0.1);
}

TEST(EstimateCropMotionVelocityTest, RefusalsAndCancellation) {
  const cv::Mat current = Photograph();
  // Starts non-empty, so the first refusal has something to release.
  cv::Mat velocity(2, 2, CV_32FC2);
  const cv::Mat cases[][2] = {
      {cv::Mat(), cv::Mat()},
      {cv::Mat(kSide, kSide, CV_32FC1), cv::Mat()},
      {current, cv::Mat(256, 256, CV_32FC3)},
  };
  for (const auto& c : cases) {
    const Status status = EstimateCropMotionVelocity(cv::Mat(), c[0], c[1], velocity, {}, nullptr);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid motion velocity crops.");
    EXPECT_TRUE(velocity.empty());
  }
  const Status cancelled = EstimateCropMotionVelocity(
      cv::Mat(), current, current, velocity, [] { return true; }, nullptr);
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Motion blur cancelled.");
}

}  // namespace
}  // namespace quorbelix
