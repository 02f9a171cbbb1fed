/*
 * Checks how a model's enlargement of a 512 x 512 decode becomes a detail residual and then a
 * delta. Coverage chooses which 112-pixel tiles run, a 192-pixel window around each goes through
 * the model, and what the model adds to a plain enlargement is kept in a masked rectangle at four
 * times the decode's scale. Composition then samples that residual at the requested side and
 * weights it by coverage. A counting fake model shows which calls got as far as the model.
 */
#include "detail/generated/generated_residual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quorbelix {
namespace {

// A decode with texture and a model that adds a fixed fine checker to the bicubic enlargement,
// (4-pixel squares, so it survives sampling between pixels), counting its calls and recording the windows it
// saw.
struct CheckerModel {
  int calls = 0;
  std::vector<cv::Mat> windows;
  GeneratedFeatureModel callback() {
    return [this](const cv::Mat& window, cv::Mat& output) {
      ++calls;
      // Copying a cv::Mat shares its pixels, so the window is cloned to stay as it was at the time
      // of the call.
      windows.push_back(window.clone());
      cv::resize(window, output, {768, 768}, 0.0, 0.0, cv::INTER_CUBIC);
      for (int y = 0; y < output.rows; ++y) {
        for (int x = 0; x < output.cols; ++x)
          output.at<cv::Vec3f>(y, x) += cv::Vec3f::all((((x / 4) + (y / 4)) & 1) ? 0.1f : -0.1f);
      }
      return Status::Ok();
    };
  }
};

// The first channel varies with x alone and the third with y alone, so comparing single pixels
// reveals a shift in either direction. Values stay between 0.2 and 0.6, which leaves room for the
// checker's 0.1 without reaching 0 or 1.
cv::Mat Decode() {
  cv::Mat decode(512, 512, CV_32FC3);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      decode.at<cv::Vec3f>(y, x) =
          cv::Vec3f(0.4f + 0.2f * std::sin(x * 0.05f), 0.5f, 0.45f + 0.1f * std::cos(y * 0.07f));
    }
  }
  return decode;
}

cv::Mat Coverage(const std::vector<cv::Rect>& areas) {
  cv::Mat coverage = cv::Mat::zeros(512, 512, CV_32F);
  for (const cv::Rect& area : areas) coverage(area).setTo(1.0f);
  return coverage;
}

TEST(GeneratedResidualTest, ZeroCoverageCallsNoModel) {
  CheckerModel model;
  GeneratedFeatureModelResult result;
  // Stale contents are put in first, so the test also shows that a call with nothing to do clears
  // the caller's result.
  result.residual.assign(3, 1.0f);
  ASSERT_TRUE(GenerateFeatureModelResult(1, Decode(), Coverage({}), model.callback(), result, {}).ok());
  EXPECT_EQ(model.calls, 0);
  EXPECT_TRUE(result.residual.empty());
  EXPECT_TRUE(result.mask.empty());
  std::vector<float> delta(5, 1.0f);
  ASSERT_TRUE(
      EnhanceGeneratedFeatures(1, Decode(), Coverage({}), 1024, {}, model.callback(), delta, {}).ok());
  EXPECT_TRUE(delta.empty());
  EXPECT_EQ(model.calls, 0);
}

// The last tile starts at 4 * 112 = 448 and has 64 decode pixels left, which gives 448 * 4 = 1792
// and 64 * 4 = 256 in the result.
TEST(GeneratedResidualTest, BottomRightCornerIsOneReflectedTile) {
  CheckerModel model;
  const cv::Mat decode = Decode();
  GeneratedFeatureModelResult result;
  ASSERT_TRUE(
      GenerateFeatureModelResult(1, decode, Coverage({{470, 470, 42, 42}}), model.callback(), result, {})
          .ok());
  ASSERT_EQ(model.calls, 1);
  EXPECT_EQ((cv::Rect(result.x, result.y, result.width, result.height)), cv::Rect(1792, 1792, 256, 256));
  EXPECT_TRUE(IsGeneratedFeatureModelResultValid(result));
  // The window starts 40 pixels before the tile and reaches 88 past the decode by reflection.
  const cv::Mat& window = model.windows[0];
  ASSERT_EQ(window.size(), cv::Size(192, 192));
  EXPECT_EQ(window.at<cv::Vec3f>(0, 0), decode.at<cv::Vec3f>(448 - 40, 448 - 40));
  // The window's last pixel is 408 + 191 = 599, which is 88 past 511. Mirroring without repeating
  // the edge pixel reads 511 - 88 = 423.
  EXPECT_EQ(window.at<cv::Vec3f>(191, 191), decode.at<cv::Vec3f>(511 - 88, 511 - 88));
  // The model's checker survives as the residual.
  EXPECT_NEAR(std::abs(result.residual[3 * (128 * 256 + 128)]), 0.1f, 0.02f);
}

TEST(GeneratedResidualTest, DiagonalTilesMaskTwoOfFourAndComposeOnlyThere) {
  CheckerModel model;
  const cv::Mat decode = Decode();
  const cv::Mat coverage = Coverage({{130, 130, 40, 40}, {250, 250, 40, 40}});  // tiles (1, 1) and (2, 2)
  GeneratedFeatureModelResult result;
  ASSERT_TRUE(GenerateFeatureModelResult(1, decode, coverage, model.callback(), result, {}).ok());
  EXPECT_EQ(model.calls, 2);
  EXPECT_EQ((cv::Rect(result.x, result.y, result.width, result.height)), cv::Rect(448, 448, 896, 896));
  // The mask has one byte per pixel of the whole 512-wide decode, not of the rectangle. The
  // rectangle runs from 112 * 4 = 448 to 336 * 4 = 1344 both ways, so it also encloses the two
  // off-diagonal tiles that the model did not run on.
  const auto marked = [&](int x, int y) { return result.mask[static_cast<std::size_t>(y) * 512 + x] != 0; };
  EXPECT_TRUE(marked(150, 150));
  EXPECT_TRUE(marked(260, 260));
  EXPECT_FALSE(marked(260, 150));
  EXPECT_FALSE(marked(150, 260));

  // Coverage everywhere in the rectangle: composition adds detail only inside marked tiles.
  const cv::Mat full = Coverage({{112, 112, 224, 224}});
  std::vector<float> delta;
  ASSERT_TRUE(ComposeGeneratedFeatureDelta(result, decode, full, 2048, {}, delta, {}).ok());
  ASSERT_EQ(delta.size(), 2048u * 2048u * 3u);
  // Sums the first channel over one tile of the 2048-wide delta. The 16-pixel inset keeps the sum
  // off the tile borders, so the exact zeros expected below do not depend on what happens there.
  const auto energy = [&](int x0, int y0) {
    double sum = 0.0;
    for (int y = 4 * y0 + 16; y < 4 * y0 + 4 * 112 - 16; ++y) {
      for (int x = 4 * x0 + 16; x < 4 * x0 + 4 * 112 - 16; ++x)
        sum += std::abs(delta[(static_cast<std::size_t>(y) * 2048 + x) * 3]);
    }
    return sum;
  };
  EXPECT_GT(energy(112, 112), 1000.0);
  EXPECT_GT(energy(224, 224), 1000.0);
  EXPECT_EQ(energy(224, 112), 0.0);
  EXPECT_EQ(energy(112, 224), 0.0);
  // Outside the coverage the delta is 0.
  EXPECT_EQ(delta[(static_cast<std::size_t>(100) * 2048 + 100) * 3], 0.0f);
}

TEST(GeneratedResidualTest, ModelOutputsAndInputsAreChecked) {
  const cv::Mat decode = Decode();
  const cv::Mat coverage = Coverage({{0, 0, 10, 10}});
  const auto returning = [](cv::Mat output) {
    return [output](const cv::Mat&, cv::Mat& out) {
      out = output.clone();
      return Status::Ok();
    };
  };
  cv::Mat nan_output(768, 768, CV_32FC3, cv::Scalar::all(0.5));
  // Row 700, column 3 lies in the window's margin, as the tile itself takes up 160 to 607 of the
  // output. The whole output has to be checked, not just the part that is kept.
  nan_output.at<cv::Vec3f>(700, 3)[1] = std::numeric_limits<float>::quiet_NaN();
  const GeneratedFeatureModel malformed[] = {returning(cv::Mat(767, 768, CV_32FC3, cv::Scalar::all(0.5))),
                                             returning(cv::Mat(768, 768, CV_32FC1, cv::Scalar::all(0.5))),
                                             returning(nan_output)};
  for (const auto& model : malformed) {
    GeneratedFeatureModelResult result;
    const Status status = GenerateFeatureModelResult(1, decode, coverage, model, result, {});
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Malformed Real-ESRGAN output.");
    EXPECT_TRUE(result.residual.empty());
  }
  const auto failing = [](const cv::Mat&, cv::Mat&) {
    return Status::Error(StatusCode::kUnavailable, "down");
  };
  GeneratedFeatureModelResult result;
  EXPECT_EQ(GenerateFeatureModelResult(1, decode, coverage, failing, result, {}).message, "down");

  CheckerModel model;
  cv::Mat over = coverage.clone();
  // The literal rounds to the next float above 1, so the range check has no tolerance.
  over.at<float>(3, 3) = 1.0000001f;
  EXPECT_EQ(GenerateFeatureModelResult(1, decode, over, model.callback(), result, {}).message,
            "Generated feature coverage is out of range.");
  EXPECT_EQ(GenerateFeatureModelResult(2, decode, coverage, model.callback(), result, {}).message,
            "Invalid generated feature enhancement inputs.");
  EXPECT_EQ(
      GenerateFeatureModelResult(1, decode, coverage, model.callback(), result, [] { return true; }).code,
      StatusCode::kCancelled);
  std::vector<float> delta;
  EXPECT_EQ(EnhanceGeneratedFeatures(1, decode, coverage, 2049, {}, model.callback(), delta, {}).message,
            "Invalid enhancement sampling geometry.");
  // The refused and cancelled calls that were given this model must all end before they run it.
  EXPECT_EQ(model.calls, 0);
}

// A box of 2048 / side pixels reaches half its width each way, the centre pixel takes 0.5 of that,
// and the radius is the rest rounded up. Side 682 gives 3.003 / 2 - 0.5 = 1.001 and radius 2,
// while 683 gives 0.999 and radius 1.
TEST(GeneratedResidualTest, FootprintRadiusFollowsTheSide) {
  GeneratedFeatureModelResult result;
  result.width = result.height = 8;
  result.residual.assign(8 * 8 * 3, 0.0f);
  // Even the widest box, radius 2, spreads this single 1 over rows and columns 2 to 6 of 8, so
  // nothing is lost at a border and the sum stays 1.
  result.residual[3 * (4 * 8 + 4)] = 1.0f;
  const struct {
    int side;
    int radius;
  } cases[] = {{512, 2}, {682, 2}, {683, 1}, {1024, 1}, {2047, 1}, {2048, 0}};
  for (const auto& c : cases) {
    int radius = -1;
    const cv::Mat filtered = generated_residual_internal::FilterFootprint(result, 2048.0 / c.side, radius);
    EXPECT_EQ(radius, c.radius) << c.side;
    // The box keeps the total and, for side 512, spreads as 0.125, 0.25, 0.25, 0.25, 0.125.
    EXPECT_NEAR(cv::sum(filtered)[0], 1.0, 1e-5);
    if (c.side == 512) {
      EXPECT_NEAR(filtered.at<cv::Vec3f>(4, 2)[0], 0.125f * 0.25f, 1e-6);
      EXPECT_NEAR(filtered.at<cv::Vec3f>(4, 4)[0], 0.25f * 0.25f, 1e-6);
    }
  }
}

TEST(GeneratedResidualTest, ComposeClampsAndLeavesOutsidePixelsZero) {
  const cv::Mat decode(512, 512, CV_32FC3, cv::Scalar::all(0.95));
  const cv::Mat coverage(512, 512, CV_32F, cv::Scalar(0.5));
  GeneratedFeatureModelResult result;
  result.x = result.y = 0;
  result.width = result.height = 2048;
  result.residual.assign(2048u * 2048u * 3u, 0.2f);
  result.mask.assign(512u * 512u, 255);
  std::vector<float> delta;
  ASSERT_TRUE(ComposeGeneratedFeatureDelta(result, decode, coverage, 1024, {10.0, 0.0}, delta, {}).ok());
  // Column 0 reads decode x = -10: outside, zero. Further right b + r stops at 1.
  EXPECT_EQ(delta[0], 0.0f);
  // Column 600 reads near decode x = 600 / 2 - 10 = 290. There 0.95 + 0.2 is cut to 1, so half
  // coverage leaves 0.5 * 0.05 = 0.025 and not 0.5 * 0.2 = 0.1.
  EXPECT_NEAR(delta[(100 * 1024 + 600) * 3], 0.5f * (1.0f - 0.95f), 1e-5);
  EXPECT_EQ(ComposeGeneratedFeatureDelta(result, decode, coverage, 511, {}, delta, {}).message,
            "Invalid generated model composition inputs.");
}

}  // namespace
}  // namespace quorbelix
