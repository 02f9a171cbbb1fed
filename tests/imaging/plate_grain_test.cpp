/*
 * Pins down the grain generator: the noise level looked up for a brightness, the seed made from an
 * identity and a time, the noise field grown from that seed, and the resampling of a grain share.
 * The seed and the frame coordinates alone decide the white noise, which the model's grain size
 * then blurs and its mix correlates between channels. The tests therefore compare overlapping
 * rectangles exactly, but variance and correlation only within statistical tolerances. Refused
 * requests are checked for their status and for an emptied output.
 */
#include "imaging/plate_grain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

// Gives each channel and bin its own level, so that a lookup in the wrong place shows: channel 1
// bin 0 is 1.01, channel 2 bin 7 is 2.08. The mix keeps its default, the identity.
PlateNoiseModel Model(float grain_sigma) {
  PlateNoiseModel model;
  model.grain_sigma = grain_sigma;
  model.valid = true;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 8; ++k) model.sigma[c][k] = 0.01f * (k + 1) + c;
  return model;
}

TEST(PlateGrainTest, NoiseLookupInterpolatesBetweenBinCentres) {
  const PlateNoiseModel model = Model(1.0f);
  // Eight bins cover 0 to 1, so their centres lie at (k + 0.5) / 8: 0.0625 is the centre of bin 0,
  // and 0.125 is halfway to bin 1, which gives 1.015 in channel 1. Beyond the outer centres the
  // end bins hold. A channel outside 0 to 2, a NaN brightness or an invalid model gives 0.
  EXPECT_EQ(PlateNoiseSigma(model, 0, 0.0625), model.sigma[0][0]);
  EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 1, 0.125), (model.sigma[1][0] + model.sigma[1][1]) / 2);
  EXPECT_EQ(PlateNoiseSigma(model, 2, 2.0), model.sigma[2][7]);
  EXPECT_EQ(PlateNoiseSigma(model, 2, -1.0), model.sigma[2][0]);
  EXPECT_EQ(PlateNoiseSigma(model, 3, 0.5), 0.0f);
  EXPECT_EQ(PlateNoiseSigma(model, 0, std::nan("")), 0.0f);
  PlateNoiseModel invalid = model;
  invalid.valid = false;
  EXPECT_EQ(PlateNoiseSigma(invalid, 0, 0.5), 0.0f);

  // The three-channel lookup gives each channel's value, bit for bit, across and beyond the bins.
  for (const PlateNoiseModel& m : {model, invalid}) {
    for (const double luma : {-0.3, 0.0, 0.03, 0.0625, 0.1, 0.37, 0.5, 0.93, 0.9375, 1.0, 1.7,
                              std::numeric_limits<double>::infinity(), std::nan("")}) {
      // Starts at -1, a value no lookup here returns, so a channel left unwritten is noticed, also
      // where the expected result is 0.
      float sigma[3] = {-1.0f, -1.0f, -1.0f};
      PlateNoiseSigmas(m, luma, sigma);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(sigma[c], PlateNoiseSigma(m, c, luma)) << luma << " " << c;
    }
  }
}

TEST(PlateGrainTest, SeedQuantisesTime) {
  // A shift of 2^-22, about 0.24 millionths, stays in the same time quantum, while 2^-20, about
  // 0.95 millionths, reaches another. Times that are not finite count as time 0.
  EXPECT_EQ(PlateGrainSeed("clip", 1.0), PlateGrainSeed("clip", 1.0 + std::ldexp(1.0, -22)));
  EXPECT_NE(PlateGrainSeed("clip", 1.0), PlateGrainSeed("clip", 1.0 + std::ldexp(1.0, -20)));
  EXPECT_EQ(PlateGrainSeed("clip", std::numeric_limits<double>::infinity()), PlateGrainSeed("clip", 0.0));
  EXPECT_EQ(PlateGrainSeed("clip", std::nan("")), PlateGrainSeed("clip", 0.0));
  EXPECT_NE(PlateGrainSeed("clip", 1.0), PlateGrainSeed("clip2", 1.0));
  // Jitter around time 0 reaches the quantum 0 from below as well.
  EXPECT_EQ(PlateGrainSeed("clip", -std::ldexp(1.0, -22)), PlateGrainSeed("clip", 0.0));
  EXPECT_EQ(PlateGrainSeed("clip", -0.0), PlateGrainSeed("clip", std::ldexp(1.0, -22)));
  EXPECT_NE(PlateGrainSeed("clip", -std::ldexp(1.0, -20)), PlateGrainSeed("clip", 0.0));
}

// Values worked out independently from the generator's definition (FNV-1a of the identity, the
// quantised time, splitmix64 counters keyed by frame coordinates, Box–Muller), so that grain
// stays reproducible across builds and any other implementation of the same generator.
TEST(PlateGrainTest, SeedAndWhiteNoiseMatchTheirDefinition) {
  EXPECT_EQ(PlateGrainSeed("source-a", 1.5), 0xcdede3939c81a8b0ull);
  EXPECT_EQ(PlateGrainSeed("", 0.0), 0x5b21f68ffa77f14cull);

  PlateNoiseModel white;  // grain size 0 and the identity mix: the unblurred white noise
  cv::Mat grain;
  // The rectangle is x, y, width, height in frame pixels, so it covers columns -3 to 7 and rows
  // -11 to 5. Two of the pixels below are its corners, which brings negative coordinates into the
  // check.
  ASSERT_TRUE(SynthesizePlateGrain(0xcdede3939c81a8b0ull, white, {-3, -11, 11, 17}, grain).ok());
  const struct {
    int x, y;
    cv::Vec3f value;
  } pixels[] = {{-3, 5, {-1.375099778f, 1.658861399f, 0.457969099f}},
                {7, -11, {-1.106305718f, -0.068852939f, 0.341041774f}},
                {0, 0, {-0.342737347f, -0.755395770f, 0.147466466f}}};
  for (const auto& p : pixels) {
    // Frame coordinates become matrix indices by subtracting the rectangle's origin: frame pixel
    // (0, 0) is row 11, column 3.
    const cv::Vec3f v = grain.at<cv::Vec3f>(p.y + 11, p.x + 3);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], p.value[c], 1e-6) << p.x << "," << p.y << " " << c;
  }
}

TEST(PlateGrainTest, GrainIsAnchoredToFramePixels) {
  for (const float size : {0.0f, 1.5f}) {
    const PlateNoiseModel model = Model(size);
    cv::Mat a, b;
    ASSERT_TRUE(SynthesizePlateGrain(99, model, {-20, -7, 60, 40}, a).ok());
    // At size 1.5 the first column of b is blurred with noise from columns left of b. An exact
    // match with a is possible only if that noise is generated too, rather than mirrored or padded
    // at the rectangle's edge.
    ASSERT_TRUE(SynthesizePlateGrain(99, model, {-5, 3, 50, 50}, b).ok());
    ASSERT_EQ(a.type(), CV_32FC3);
    // Overlap: frame columns -5..39, rows 3..32.
    const cv::Mat overlap_a = a(cv::Rect(15, 10, 45, 30));
    const cv::Mat overlap_b = b(cv::Rect(0, 0, 45, 30));
    EXPECT_EQ(cv::norm(overlap_a, overlap_b, cv::NORM_INF), 0.0) << size;
    cv::Mat c;
    // Another seed must change the field; otherwise a constant output would pass the comparison
    // above.
    ASSERT_TRUE(SynthesizePlateGrain(100, model, {-5, 3, 50, 50}, c).ok());
    EXPECT_GT(cv::norm(b, c, cv::NORM_INF), 0.1);
  }
  // A rectangle large enough for the parallel row loop agrees with a small one inside it, also
  // at the largest grain size (a 49-tap kernel).
  for (const float size : {1.0f, 8.0f}) {
    cv::Mat large, small;
    ASSERT_TRUE(SynthesizePlateGrain(7, Model(size), {-300, -200, 400, 300}, large).ok());
    ASSERT_TRUE(SynthesizePlateGrain(7, Model(size), {-17, 60, 9, 5}, small).ok());
    EXPECT_EQ(cv::norm(large(cv::Rect(283, 260, 9, 5)), small, cv::NORM_INF), 0.0) << size;
  }
}

TEST(PlateGrainTest, UnitVarianceAndTheModelsCorrelation) {
  PlateNoiseModel model = Model(1.0f);
  // The squares in each row sum to 1, as in 0.36 + 0.64, so mixing independent unit channels keeps
  // their variance at 1. The correlation of two channels is then the dot product of their rows,
  // 0.34 for channels 1 and 2.
  const float mix[3][3] = {{1, 0, 0}, {0.6f, 0.8f, 0}, {0.3f, 0.2f, std::sqrt(1 - 0.09f - 0.04f)}};
  std::copy(&mix[0][0], &mix[0][0] + 9, &model.mix[0][0]);
  cv::Mat grain;
  // A Gaussian blur of sigma 1 alone would shrink the deviation of white noise to about 0.28, so
  // the check for 1.0 also covers the rescaling after the blur.
  ASSERT_TRUE(SynthesizePlateGrain(5, model, {0, 0, 400, 400}, grain).ok());
  cv::Mat channels[3];
  cv::split(grain, channels);
  cv::Scalar mean, deviation;
  for (int c = 0; c < 3; ++c) {
    cv::meanStdDev(channels[c], mean, deviation);
    EXPECT_NEAR(deviation[0], 1.0, 0.08) << c;
    EXPECT_NEAR(mean[0], 0.0, 0.1) << c;
  }
  // The mean product equals the correlation only because the means are near 0 and the deviations
  // near 1. The capture is by reference, so after the second split the lambda reads the new
  // channels.
  const auto correlation = [&](int i, int j) { return cv::mean(channels[i].mul(channels[j]))[0]; };
  EXPECT_NEAR(correlation(0, 1), 0.6, 0.05);
  EXPECT_NEAR(correlation(0, 2), 0.3, 0.05);
  EXPECT_NEAR(correlation(1, 2), 0.6 * 0.3 + 0.8 * 0.2, 0.05);
  // Identity mix: independent channels.
  ASSERT_TRUE(SynthesizePlateGrain(5, Model(0.0f), {0, 0, 300, 300}, grain).ok());
  cv::split(grain, channels);
  EXPECT_NEAR(correlation(0, 1), 0.0, 0.03);
}

TEST(PlateGrainTest, RefusesBadRequestsAndShares) {
  cv::Mat out(2, 2, CV_32FC3);
  // A grain size of 8 is the inclusive upper limit. The call also leaves out filled, so the first
  // refusal below has something to clear.
  EXPECT_TRUE(SynthesizePlateGrain(1, Model(8.0f), {0, 0, 4, 4}, out).ok());
  for (const float bad : {8.01f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    const Status status = SynthesizePlateGrain(1, Model(bad), {0, 0, 4, 4}, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid grain synthesis request.");
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(SynthesizePlateGrain(1, Model(1.0f), {0, 0, 0, 4}, out).message,
            "Invalid grain synthesis request.");

  // Shares just outside 0 to 1 are taken as rounding and clamped: 1.000005 becomes 1 and -0.000005
  // becomes 0, while 1.0001 is refused. A single NaN among the million values refuses the whole
  // share.
  cv::Mat share(1024, 1024, CV_32FC1, cv::Scalar(1.000005f));
  ASSERT_TRUE(ResamplePlateGrainShare(share, 512, out).ok());
  EXPECT_EQ(out.size(), cv::Size(512, 512));
  EXPECT_EQ(out.at<float>(100, 100), 1.0f);
  share.setTo(cv::Scalar(1.0001f));
  EXPECT_EQ(ResamplePlateGrainShare(share, 512, out).message, "Invalid plate grain share.");
  EXPECT_TRUE(out.empty());
  share.setTo(cv::Scalar(0.5f));
  share.at<float>(7, 9) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ResamplePlateGrainShare(share, 512, out).message, "Invalid plate grain share.");
  share.setTo(cv::Scalar(-0.000005f));
  ASSERT_TRUE(ResamplePlateGrainShare(share, 256, out).ok());
  EXPECT_EQ(cv::countNonZero(out), 0);
  // Resampled in place.
  cv::Mat in_place(64, 64, CV_32FC1, cv::Scalar(0.25f));
  // Source and destination are the same matrix here, so the result must not overwrite input that
  // is still to be read.
  ASSERT_TRUE(ResamplePlateGrainShare(in_place, 16, in_place).ok());
  EXPECT_EQ(in_place.size(), cv::Size(16, 16));
  EXPECT_EQ(in_place.at<float>(3, 3), 0.25f);
  EXPECT_EQ(ResamplePlateGrainShare(cv::Mat(), 512, out).code, StatusCode::kInvalidArgument);
  EXPECT_EQ(ResamplePlateGrainShare(cv::Mat(8, 8, CV_32FC1, cv::Scalar(0.5)), 0, out).code,
            StatusCode::kInvalidArgument);
  EXPECT_EQ(ResamplePlateGrainShare(cv::Mat(8, 8, CV_64FC1, cv::Scalar(0.5)), 4, out).code,
            StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace quorbelix
