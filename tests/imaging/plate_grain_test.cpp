#include "imaging/plate_grain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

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
  EXPECT_EQ(PlateNoiseSigma(model, 0, 0.0625), model.sigma[0][0]);
  EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 1, 0.125), (model.sigma[1][0] + model.sigma[1][1]) / 2);
  EXPECT_EQ(PlateNoiseSigma(model, 2, 2.0), model.sigma[2][7]);
  EXPECT_EQ(PlateNoiseSigma(model, 2, -1.0), model.sigma[2][0]);
  EXPECT_EQ(PlateNoiseSigma(model, 3, 0.5), 0.0f);
  EXPECT_EQ(PlateNoiseSigma(model, 0, std::nan("")), 0.0f);
  PlateNoiseModel invalid = model;
  invalid.valid = false;
  EXPECT_EQ(PlateNoiseSigma(invalid, 0, 0.5), 0.0f);
}

TEST(PlateGrainTest, SeedQuantisesTime) {
  EXPECT_EQ(PlateGrainSeed("clip", 1.0), PlateGrainSeed("clip", 1.0 + std::ldexp(1.0, -22)));
  EXPECT_NE(PlateGrainSeed("clip", 1.0), PlateGrainSeed("clip", 1.0 + std::ldexp(1.0, -20)));
  EXPECT_EQ(PlateGrainSeed("clip", std::numeric_limits<double>::infinity()), PlateGrainSeed("clip", 0.0));
  EXPECT_EQ(PlateGrainSeed("clip", std::nan("")), PlateGrainSeed("clip", 0.0));
  EXPECT_NE(PlateGrainSeed("clip", 1.0), PlateGrainSeed("clip2", 1.0));
}

TEST(PlateGrainTest, GrainIsAnchoredToFramePixels) {
  for (const float size : {0.0f, 1.5f}) {
    const PlateNoiseModel model = Model(size);
    cv::Mat a, b;
    ASSERT_TRUE(SynthesizePlateGrain(99, model, {-20, -7, 60, 40}, a).ok());
    ASSERT_TRUE(SynthesizePlateGrain(99, model, {-5, 3, 50, 50}, b).ok());
    ASSERT_EQ(a.type(), CV_32FC3);
    // Overlap: frame columns -5..39, rows 3..32.
    const cv::Mat overlap_a = a(cv::Rect(15, 10, 45, 30));
    const cv::Mat overlap_b = b(cv::Rect(0, 0, 45, 30));
    EXPECT_EQ(cv::norm(overlap_a, overlap_b, cv::NORM_INF), 0.0) << size;
    cv::Mat c;
    ASSERT_TRUE(SynthesizePlateGrain(100, model, {-5, 3, 50, 50}, c).ok());
    EXPECT_GT(cv::norm(b, c, cv::NORM_INF), 0.1);
  }
}

TEST(PlateGrainTest, UnitVarianceAndTheModelsCorrelation) {
  PlateNoiseModel model = Model(1.0f);
  const float mix[3][3] = {{1, 0, 0}, {0.6f, 0.8f, 0}, {0.3f, 0.2f, std::sqrt(1 - 0.09f - 0.04f)}};
  std::copy(&mix[0][0], &mix[0][0] + 9, &model.mix[0][0]);
  cv::Mat grain;
  ASSERT_TRUE(SynthesizePlateGrain(5, model, {0, 0, 400, 400}, grain).ok());
  cv::Mat channels[3];
  cv::split(grain, channels);
  cv::Scalar mean, deviation;
  for (int c = 0; c < 3; ++c) {
    cv::meanStdDev(channels[c], mean, deviation);
    EXPECT_NEAR(deviation[0], 1.0, 0.08) << c;
    EXPECT_NEAR(mean[0], 0.0, 0.1) << c;
  }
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
  EXPECT_TRUE(SynthesizePlateGrain(1, Model(8.0f), {0, 0, 4, 4}, out).ok());
  for (const float bad : {8.01f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    const Status status = SynthesizePlateGrain(1, Model(bad), {0, 0, 4, 4}, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid grain synthesis request.");
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(SynthesizePlateGrain(1, Model(1.0f), {0, 0, 0, 4}, out).message, "Invalid grain synthesis request.");

  cv::Mat share(1024, 1024, CV_32FC1, cv::Scalar(1.000005f));
  ASSERT_TRUE(ResamplePlateGrainShare(share, 512, out).ok());
  EXPECT_EQ(out.size(), cv::Size(512, 512));
  EXPECT_EQ(out.at<float>(100, 100), 1.0f);
  share.setTo(cv::Scalar(1.0001f));
  EXPECT_EQ(ResamplePlateGrainShare(share, 512, out).message, "Invalid plate grain share.");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ResamplePlateGrainShare(cv::Mat(), 512, out).code, StatusCode::kInvalidArgument);
  EXPECT_EQ(ResamplePlateGrainShare(cv::Mat(8, 8, CV_32FC1, cv::Scalar(0.5)), 0, out).code, StatusCode::kInvalidArgument);
  EXPECT_EQ(ResamplePlateGrainShare(cv::Mat(8, 8, CV_64FC1, cv::Scalar(0.5)), 4, out).code, StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace quorbelix
