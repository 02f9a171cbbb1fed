/*
 * Checks the motion blur against a plain filter in doubles that averages bilinear samples along
 * each pixel's streak. The streak is the velocity times the shutter fraction, centred on the
 * pixel. Ramp builds the images and ReferenceBlur gives the expected value of one channel of one
 * pixel. The other tests use streaks whose result can be worked out by hand, fields that amount to
 * a copy, refused inputs and cancellation.
 */
#include "detail/flow/motion_blur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

// The value rises linearly along both axes, and each channel is offset by 0.1, so a sample read
// from the wrong channel is far outside the tolerance of the comparison.
cv::Mat Ramp(int width, int height, int channels) {
  cv::Mat image(height, width, CV_32FC(channels));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c)
        image.ptr<float>(y)[x * channels + c] = 0.01f * x + 0.1f * c + 0.003f * y;
    }
  }
  return image;
}

// The filter as written down, in doubles, for one pixel.
double ReferenceBlur(const cv::Mat& image, int x, int y, double dx, double dy, int c) {
  const int channels = image.channels();
  const double length = std::hypot(dx, dy);
  if (length < 0.001) return image.ptr<float>(y)[x * channels + c];
  // One tap per started pixel of length plus one, at most 64: a length of 1 gives 2 taps, 2.3
  // gives 4 and 100 gives 64. The early return leaves a length above zero, so there are at least 2
  // taps and the division by taps - 1 is defined.
  const int taps = static_cast<int>(std::min(std::ceil(length), 63.0)) + 1;
  double sum = 0.0;
  for (int k = 0; k < taps; ++k) {
    const double t = static_cast<double>(k) / (taps - 1) - 0.5;
    // Clamping the position before it is split makes samples beyond an edge repeat the edge pixel.
    // On the last column x0 + 1 would lie outside the image, so x1 stays on it, where fx is 0.
    const double sx = std::clamp(x + t * dx, 0.0, image.cols - 1.0);
    const double sy = std::clamp(y + t * dy, 0.0, image.rows - 1.0);
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    const int x1 = std::min(x0 + 1, image.cols - 1), y1 = std::min(y0 + 1, image.rows - 1);
    const double fx = sx - x0, fy = sy - y0;
    const auto at = [&](int xx, int yy) {
      return static_cast<double>(image.ptr<float>(yy)[xx * channels + c]);
    };
    sum +=
        (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
  }
  return sum / taps;
}

// The angle counts as a share of 360 degrees, capped at 1: 180 gives 0.5 and 720 gives 1. First
// arguments 0 and 3 give 0 whatever the angle, and so do a negative and an infinite angle;
// infinity is not capped to 1.
TEST(MotionBlurTest, ShutterFraction) {
  EXPECT_EQ(MotionBlurShutterFraction(0, 180), 0.0);
  EXPECT_EQ(MotionBlurShutterFraction(3, 180), 0.0);
  EXPECT_EQ(MotionBlurShutterFraction(1, 180), 0.5);
  EXPECT_EQ(MotionBlurShutterFraction(2, 720), 1.0);
  EXPECT_EQ(MotionBlurShutterFraction(1, -10), 0.0);
  EXPECT_EQ(MotionBlurShutterFraction(1, std::numeric_limits<double>::infinity()), 0.0);
}

TEST(MotionBlurTest, MatchesTheReferenceFilterForEveryChannelCount) {
  for (int channels = 1; channels <= 4; ++channels) {
    const cv::Mat image = Ramp(70, 90, channels);  // two row blocks
    cv::Mat velocity(image.size(), CV_32FC2);
    // Every third row moves 200 px down, which the fraction 0.5 turns into a streak of about 100
    // px and so the full 64 taps. The other rows have streaks of at most 0.5 px and take 2 taps.
    for (int y = 0; y < velocity.rows; ++y) {
      for (int x = 0; x < velocity.cols; ++x)
        velocity.at<cv::Vec2f>(y, x) = {0.3f * (x % 7) - 1.0f, 200.0f * (y % 3 == 0)};
    }
    cv::Mat out;
    MotionBlurDiagnostics diagnostics;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
    ASSERT_EQ(out.size(), image.size());
    ASSERT_EQ(out.type(), image.type());
    EXPECT_EQ(diagnostics.cpu_passes, 1);
    EXPECT_GT(diagnostics.max_streak_px, 99.0);
    for (int y = 0; y < image.rows; y += 5) {
      for (int x = 0; x < image.cols; x += 3) {
        const cv::Vec2f v = velocity.at<cv::Vec2f>(y, x);
        for (int c = 0; c < channels; ++c) {
          EXPECT_NEAR(out.ptr<float>(y)[x * channels + c],
                      ReferenceBlur(image, x, y, 0.5 * v[0], 0.5 * v[1], c), 2e-5)
              << x << "," << y << " c" << c;
        }
      }
    }
  }
}

// The two taps lie half a pixel to either side. Column 4 averages (16 + 9) / 2 = 12.5 and (16 +
// 25) / 2 = 20.5 to 16.5.
TEST(MotionBlurTest, UnitStreakSamplesItsTwoEndsAndEdgesReplicate) {
  cv::Mat image(1, 8, CV_32FC1);
  for (int x = 0; x < 8; ++x) image.at<float>(0, x) = static_cast<float>(x * x);
  cv::Mat velocity(image.size(), CV_32FC2, cv::Scalar(-1.0f, 0.0f));  // streak of exactly 1 pixel
  cv::Mat out;
  ASSERT_TRUE(MotionBlurAlongVelocityCpu(image, velocity, 1.0, out, {}).ok());
  EXPECT_FLOAT_EQ(out.at<float>(0, 4), (image.at<float>(0, 4) * 0.5f + image.at<float>(0, 3) * 0.5f +
                                        image.at<float>(0, 5) * 0.5f + image.at<float>(0, 4) * 0.5f) /
                                           2.0f);
  // At the left edge, moving left: the sample beyond the edge reads the edge column.
  EXPECT_FLOAT_EQ(out.at<float>(0, 0), (0.0f + 0.5f * 1.0f) / 2.0f);
}

TEST(MotionBlurTest, HugeFiniteVelocitiesTakeSixtyFourTapsAtTheStreakEnds) {
  // Every one of the 64 taps lands beyond an edge: 32 read the first column and 32 the last.
  cv::Mat image(2, 9, CV_32FC1, cv::Scalar(5.0f));
  // The interior keeps 5, so a single tap landing there would move the mean away from 32 / 64 =
  // 0.5. The larger speeds also overflow a float when squared.
  image.col(0).setTo(1.0f);
  image.col(8).setTo(0.0f);
  for (const float vx : {3e9f, 1e20f, -std::numeric_limits<float>::max()}) {
    const cv::Mat velocity(image.size(), CV_32FC2, cv::Scalar(vx, 0.0f));
    cv::Mat out;
    ASSERT_TRUE(MotionBlurAlongVelocityCpu(image, velocity, 1.0, out, {}).ok()) << vx;
    for (int x = 0; x < image.cols; ++x) EXPECT_EQ(out.at<float>(1, x), 0.5f) << vx << " at " << x;
  }
}

TEST(MotionBlurTest, StillFieldOrZeroFractionCopiesExactly) {
  const cv::Mat image = Ramp(16, 16, 3);
  cv::Mat velocity(image.size(), CV_32FC2, cv::Scalar(5.0f, 5.0f));
  // The last fraction shortens the streak of 7.07 px to about 0.0007 px, below the 0.001 from
  // which the filter samples at all. The output must still be a buffer of its own.
  for (const double fraction : {0.0, -0.0, 0.0001}) {
    cv::Mat out;
    MotionBlurDiagnostics diagnostics;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, fraction, out, {}, &diagnostics).ok());
    EXPECT_EQ(cv::norm(out, image, cv::NORM_INF), 0.0);
    EXPECT_NE(out.data, image.data);
    EXPECT_EQ(diagnostics.cpu_passes, 0);
  }
}

TEST(MotionBlurTest, RefusesInvalidInputsAndHonoursCancellation) {
  const cv::Mat image = Ramp(8, 8, 3);
  const cv::Mat velocity(8, 8, CV_32FC2, cv::Scalar(1.0f, 0.0f));
  // Cloned because a plain Mat copy shares its pixels, and the NaN would then spoil velocity for
  // the other cases.
  cv::Mat nan_velocity = velocity.clone();
  nan_velocity.at<cv::Vec2f>(3, 3)[1] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    cv::Mat image, velocity;
    double fraction;
  } cases[] = {
      {image, velocity, 1.0000001},
      {image, velocity, -0.5},
      {image, velocity, std::numeric_limits<double>::quiet_NaN()},
      {image, nan_velocity, 0.5},
      {cv::Mat(8, 8, CV_32FC(5), cv::Scalar::all(0)), velocity, 0.5},
      {cv::Mat(8, 8, CV_64FC3, cv::Scalar::all(0)), velocity, 0.5},
      {image, cv::Mat(8, 7, CV_32FC2, cv::Scalar::all(0)), 0.5},
      {cv::Mat(), cv::Mat(), 0.5},
  };
  for (const Case& c : cases) {
    cv::Mat out;
    const Status status = MotionBlurAlongVelocity(c.image, c.velocity, c.fraction, out, {}, nullptr);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid motion blur inputs.");
    EXPECT_TRUE(out.empty());
  }
  cv::Mat out;
  Status status = MotionBlurAlongVelocity(
      image, velocity, 0.5, out, [] { return true; }, nullptr);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Motion blur cancelled.");
  // A callback that throws counts as a cancellation; the exception does not reach the caller.
  status = MotionBlurAlongVelocityCpu(image, velocity, 0.5, out, []() -> bool { throw 1; });
  EXPECT_EQ(status.message, "Motion blur cancelled.");
  // Cancelled between row blocks: the second poll stops it.
  const cv::Mat tall = Ramp(4, 200, 1);
  int polls = 0;
  status = MotionBlurAlongVelocityCpu(tall, cv::Mat(200, 4, CV_32FC2, cv::Scalar(1.0f, 1.0f)), 1.0, out,
                                      [&] { return ++polls == 2; });
  // The first row block was already blurred by then, yet the output stays empty, and no poll
  // follows the one that answered true.
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(polls, 2);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorbelix
