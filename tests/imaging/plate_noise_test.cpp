/*
 * Feeds synthetic plates with known noise to EstimatePlateNoise and checks that the model recovers
 * it: the level in each brightness bin, the mix between channels and the grain size. The
 * generators use fixed seeds and add noise to flat levels, so the expected values follow from the
 * construction. The last test covers plates with too little to measure, which succeed with valid
 * set to false, and inputs of the wrong type, which fail.
 */
#include "imaging/plate_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>

namespace quorbelix {
namespace {

// Each of the three channels gets its own draws, so the channels are uncorrelated and only the
// level is gray. Values are not clipped to 0 to 1.
cv::Mat GrayNoise(int width, int height, double level, double sigma, unsigned seed) {
  cv::Mat image(height, width, CV_32FC3);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x) image.ptr<float>(y)[x] = static_cast<float>(level + noise(rng));
  return image;
}

TEST(PlateNoiseTest, WhiteNoiseGivesItsSigmaAnIdentityMixAndNoGrainSize) {
  const cv::Mat image = GrayNoise(512, 512, 0.5, 0.02, 1);
  PlateNoiseModel model;
  ASSERT_TRUE(EstimatePlateNoise(image, {}, model).ok());
  ASSERT_TRUE(model.valid);
  EXPECT_EQ(model.block_count, 307);  // 30 % of 1024 blocks
  // Brightness 0.5 fills only the middle bins, yet all eight must report 0.02, because bins
  // without samples take over measured levels.
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(model.sigma[c][k], 0.02, 0.002) << c << "," << k;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(model.mix[i][j], i == j ? 1.0 : 0.0, 0.05);
  EXPECT_EQ(model.grain_sigma, 0.0f);
}

TEST(PlateNoiseTest, BlurredNoiseGivesAGrainSizeOfItsBlur) {
  cv::Mat image = GrayNoise(512, 512, 0.0, 0.05, 2);
  // The kernel size of 0 lets OpenCV derive it from the sigma of 1.0, which is the grain size
  // expected back. The blur also lowers the noise from 0.05 to about 0.014.
  cv::GaussianBlur(image, image, {0, 0}, 1.0, 1.0, cv::BORDER_REFLECT);
  image += cv::Scalar::all(0.5);
  PlateNoiseModel model;
  ASSERT_TRUE(EstimatePlateNoise(image, {}, model).ok());
  ASSERT_TRUE(model.valid);
  EXPECT_NEAR(model.grain_sigma, 1.0, 0.15);
}

TEST(PlateNoiseTest, CorrelatedChannelsGiveTheirCholeskyFactor) {
  cv::Mat image(256, 512, CV_32FC3);
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0.0, 0.02);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      // Channel 1 shares 0.6 of its noise with channel 0, and 0.36 + 0.64 keeps its variance equal
      // to the others. The lower Cholesky factor of that correlation has the rows (1, 0, 0), (0.6,
      // 0.8, 0) and (0, 0, 1), the same weights as used here.
      const double a = n(rng), b = n(rng), c = n(rng);
      float* p = image.ptr<float>(y) + x * 3;
      p[0] = static_cast<float>(0.5 + a);
      p[1] = static_cast<float>(0.5 + 0.6 * a + 0.8 * b);
      p[2] = static_cast<float>(0.5 + c);
    }
  }
  PlateNoiseModel model;
  ASSERT_TRUE(EstimatePlateNoise(image, {}, model).ok());
  ASSERT_TRUE(model.valid);
  EXPECT_NEAR(model.mix[1][0], 0.6, 0.05);
  EXPECT_NEAR(model.mix[1][1], 0.8, 0.05);
  EXPECT_NEAR(model.mix[2][2], 1.0, 0.05);
}

// Stripes of brightness 0.3 (bin 2) and 0.65 (bin 5) with their own noise levels.
cv::Mat TwoLevelStripes(double dark_sigma, double bright_sigma) {
  cv::Mat image(512, 512, CV_32FC3);
  std::mt19937 rng(4);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int y = 0; y < 512; ++y) {
    // Stripes are 16 rows high like the measured blocks, so no block mixes the two levels.
    const bool bright = (y / 16) % 2 == 1;
    for (int x = 0; x < 512 * 3; ++x) {
      image.ptr<float>(y)[x] =
          static_cast<float>((bright ? 0.65 : 0.3) + (bright ? bright_sigma : dark_sigma) * n(rng));
    }
  }
  return image;
}

TEST(PlateNoiseTest, LumaBinsInterpolateCopyAndCap) {
  PlateNoiseModel model;
  ASSERT_TRUE(EstimatePlateNoise(TwoLevelStripes(0.01, 0.02), {}, model).ok());
  ASSERT_TRUE(model.valid);
  // Points into model, so after the second estimate below the same pointer reads the new values.
  const float* s = model.sigma[1];
  EXPECT_NEAR(s[2], 0.01, 0.002);
  EXPECT_NEAR(s[5], 0.02, 0.003);
  // Bins outside the two measured ones copy the nearer of them. Bins 3 and 4 lie one and two
  // thirds of the way between, about 0.0133 and 0.0167.
  EXPECT_EQ(s[0], s[2]);
  EXPECT_EQ(s[1], s[2]);
  EXPECT_EQ(s[6], s[5]);
  EXPECT_EQ(s[7], s[5]);
  EXPECT_NEAR(s[3], s[2] + (s[5] - s[2]) / 3.0f, 1e-7);
  EXPECT_NEAR(s[4], s[2] + (s[5] - s[2]) * 2.0f / 3.0f, 1e-7);

  // Bin 5 five times the dark bins: cut to three times the third smallest bin.
  ASSERT_TRUE(EstimatePlateNoise(TwoLevelStripes(0.01, 0.05), {}, model).ok());
  ASSERT_TRUE(model.valid);
  // Bins 0 to 2 share one level near 0.01, so the third smallest is s[2] itself and the cap is
  // about 0.03, below the 0.05 of the bright stripes.
  EXPECT_EQ(s[5], 3.0f * s[2]);
  EXPECT_EQ(s[7], 3.0f * s[2]);

  // A very noisy plate: the bin median is capped at 0.08.
  PlateNoiseModel loud;
  ASSERT_TRUE(EstimatePlateNoise(GrayNoise(512, 512, 0.5, 0.12, 5), {}, loud).ok());
  ASSERT_TRUE(loud.valid);
  EXPECT_EQ(loud.sigma[0][4], 0.08f);
}

TEST(PlateNoiseTest, TooLittleToMeasureIsAnInvalidModel) {
  PlateNoiseModel model;
  // Set beforehand so that the estimate has to clear it. At a width of 15 no block of 16 pixels
  // fits.
  model.valid = true;
  ASSERT_TRUE(EstimatePlateNoise(GrayNoise(15, 200, 0.5, 0.02, 6), {}, model).ok());
  EXPECT_FALSE(model.valid);
  ASSERT_TRUE(EstimatePlateNoise(cv::Mat(256, 256, CV_32FC3, cv::Scalar::all(0.99)), {}, model).ok());
  EXPECT_FALSE(model.valid);
  // 80 usable blocks keep 24 and are valid, 79 keep 23 and are not: a 16 x 1280 strip has 80
  // blocks; a dark last block leaves 79 usable.
  cv::Mat strip = GrayNoise(1280, 16, 0.5, 0.02, 7);
  ASSERT_TRUE(EstimatePlateNoise(strip, {}, model).ok());
  EXPECT_TRUE(model.valid);
  EXPECT_EQ(model.block_count, 24);
  // The view shares the strip's memory, so this darkens the last block of the strip itself.
  strip(cv::Rect(1264, 0, 16, 16)).setTo(cv::Scalar::all(0.0));
  ASSERT_TRUE(EstimatePlateNoise(strip, {}, model).ok());
  EXPECT_FALSE(model.valid);
  // A rectangle reaching out of the image is cut to it; one of width 0 means the whole image.
  ASSERT_TRUE(EstimatePlateNoise(GrayNoise(320, 320, 0.5, 0.02, 8), {-100, -100, 500, 500}, model).ok());
  EXPECT_EQ(model.block_count, 120);
  ASSERT_TRUE(EstimatePlateNoise(GrayNoise(320, 320, 0.5, 0.02, 8), {10, 10, 0, 50}, model).ok());
  EXPECT_EQ(model.block_count, 120);
  // Reaching to the end of the integer range: the right half of the image is measured.
  constexpr int kHuge = std::numeric_limits<int>::max();
  // 160 plus the largest int overflows, so the clipping cannot simply add x and width as ints. The
  // right half has 10 x 20 blocks, of which 60 are kept; the whole image would give 120.
  ASSERT_TRUE(EstimatePlateNoise(GrayNoise(320, 320, 0.5, 0.02, 8), {160, 0, kHuge, kHuge}, model).ok());
  EXPECT_EQ(model.block_count, 60);

  const Status status = EstimatePlateNoise(cv::Mat(64, 64, CV_8UC3), {}, model);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Plate noise needs a float RGB image.");
  EXPECT_EQ(EstimatePlateNoise(cv::Mat(), {}, model).message, "Plate noise needs a float RGB image.");
}

}  // namespace
}  // namespace quorbelix
