// The detector's letterbox: geometry for frames of every shape, the bilinear and area paths
// against OpenCV's resamplers, value clamping, the padding, and table reuse.

#include "tracking/yunet_preprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <ostream>

namespace quorbelix {
namespace {

constexpr int kSide = 640;
// 409600 values; the tensor holds three such planes one after another.
constexpr std::size_t kPlane = kSide * kSide;

// A smooth, colourful frame whose three channels differ, values inside (0, 1).
cv::Mat Pattern(int width, int height) {
  cv::Mat image(height, width, CV_32FC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The sine and cosine stay within 0.1..0.9, while the last channel climbs to 96/97 and drops
      // back to 0, which gives the resamplers hard edges as well as smooth areas.
      image.at<cv::Vec3f>(y, x) = {0.5f + 0.4f * std::sin(x * 0.05f + y * 0.01f),
                                   0.5f + 0.4f * std::cos(y * 0.03f),
                                   static_cast<float>((x + 2 * y) % 97) / 97.0f};
    }
  }
  return image;
}

// The stride counts floats, not bytes, as step1() does: 1920 for a row of 640 pixels. The view
// owns nothing, so the image must outlive it.
FloatRgbFrame View(const cv::Mat& image) {
  return {image.ptr<float>(), image.cols, image.rows, static_cast<std::int64_t>(image.step1())};
}

// Value of plane p at input pixel (x, y).
float At(const YuNetPreprocessWorkspace& w, int plane, int x, int y) {
  // Planes are stored row by row, so (5, 9) in plane 0 is value 9 x 640 + 5 = 5765.
  return w.PlanarBgr()[plane * kPlane + y * kSide + x];
}

// Largest difference between the tensor's image area and `expected` (RGB 0..1, the resized size).
double MaxDifference(const YuNetPreprocessWorkspace& w, const cv::Mat& expected) {
  // The padding offsets lead to the image area, and 2 - c pairs the tensor's blue, green and red
  // planes with the RGB channels. The expected value is multiplied in float precision, so an
  // unresized copy can match it with a difference of exactly 0. The padding itself is not
  // compared.
  const YuNetLetterboxMapping m = w.Mapping();
  double worst = 0.0;
  for (int y = 0; y < m.resized_height; ++y) {
    for (int x = 0; x < m.resized_width; ++x) {
      const cv::Vec3f rgb = expected.at<cv::Vec3f>(y, x);
      for (int c = 0; c < 3; ++c) {
        worst = std::max(
            worst, std::abs(static_cast<double>(At(w, 2 - c, m.pad_x + x, m.pad_y + y)) - 255.0f * rgb[c]));
      }
    }
  }
  return worst;
}

// The expected scale is the smaller of 640 / width and 640 / height, and area says whether the
// reducing path should be taken.
struct GeometryCase {
  const char* name;
  int width;
  int height;
  double scale;
  int resized_width;
  int resized_height;
  int pad_x;
  int pad_y;
  bool area;
};

class YuNetLetterboxGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

TEST_P(YuNetLetterboxGeometryTest, PlacesTheFrameAndClearsOnlyThePadding) {
  const GeometryCase& c = GetParam();
  const cv::Mat frame = Pattern(c.width, c.height);
  YuNetPreprocessWorkspace workspace;
  ASSERT_TRUE(workspace.Prepare(View(frame)).ok());
  // Mark every value, then prepare again: padding must come back as 0, content as the image.
  workspace.FillTensorForTesting(-7.0f);
  // This pass meets a tensor that already holds data, the state in which a skipped write would
  // show.
  ASSERT_TRUE(workspace.Prepare(View(frame)).ok());

  const YuNetLetterboxMapping m = workspace.Mapping();
  EXPECT_DOUBLE_EQ(m.scale, c.scale);
  EXPECT_EQ(m.resized_width, c.resized_width);
  EXPECT_EQ(m.resized_height, c.resized_height);
  EXPECT_EQ(m.pad_x, c.pad_x);
  EXPECT_EQ(m.pad_y, c.pad_y);
  const YuNetPreprocessStatistics s = workspace.Statistics();
  EXPECT_EQ(s.area_path, c.area);
  EXPECT_EQ(s.tensor_values, 3 * kPlane);
  // For the full HD case 640 x 360 = 230400 per plane, so 691200 content and 537600 padding values
  // make up the tensor's 1228800.
  const std::uint64_t content = static_cast<std::uint64_t>(c.resized_width) * c.resized_height;
  EXPECT_EQ(s.content_values, 3 * content);
  EXPECT_EQ(s.padding_values, 3 * (kPlane - content));

  std::uint64_t zeros = 0, marked = 0;
  for (int p = 0; p < 3; ++p) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const bool inside =
            x >= c.pad_x && x < c.pad_x + c.resized_width && y >= c.pad_y && y < c.pad_y + c.resized_height;
        const float v = At(workspace, p, x, y);
        // Prepared values lie in 0..255, so a remaining -7 marks a place that was not written.
        // Zeros are counted outside the picture alone, because the pattern contains zeros of its
        // own.
        if (v == -7.0f) ++marked;
        if (!inside && v == 0.0f) ++zeros;
      }
    }
  }
  EXPECT_EQ(marked, 0u);
  EXPECT_EQ(zeros, s.padding_values);
}

// The area path is expected exactly where the scale is below 1. In the thin case 5000 rows set the
// scale to 0.128; the single column would shrink to 0.128 but stays 1 wide, and the 639 spare
// columns split into 319 left and 320 right. GoogleTest needs the case names to be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Frames, YuNetLetterboxGeometryTest,
                         ::testing::Values(GeometryCase{"FullHd", 1920, 1080, 1.0 / 3.0, 640, 360, 0, 140,
                                                        true},
                                           GeometryCase{"Square", 640, 640, 1.0, 640, 640, 0, 0, false},
                                           GeometryCase{"Small", 320, 240, 2.0, 640, 480, 0, 80, false},
                                           GeometryCase{"Portrait", 720, 1280, 0.5, 360, 640, 140, 0, true},
                                           GeometryCase{"Thin", 1, 5000, 0.128, 1, 640, 319, 0, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(YuNetLetterboxTest, SquareFrameIsCopiedUnchangedInBlueGreenRedOrder) {
  const cv::Mat frame = Pattern(640, 640);
  YuNetPreprocessWorkspace workspace;
  ASSERT_TRUE(workspace.Prepare(View(frame)).ok());
  // At scale 1 no resampling error is tolerated: each value must be the plain float product of 255
  // and the source.
  EXPECT_EQ(MaxDifference(workspace, frame), 0.0);
  EXPECT_EQ(At(workspace, 0, 5, 9), 255.0f * frame.at<cv::Vec3f>(9, 5)[2]);
}

TEST(YuNetLetterboxTest, EnlargesBilinearlyAndReducesByAreaLikeOpenCv) {
  YuNetPreprocessWorkspace workspace;
  const cv::Mat small = Pattern(320, 240);
  ASSERT_TRUE(workspace.Prepare(View(small)).ok());
  cv::Mat enlarged;
  cv::resize(small, enlarged, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
  // The limit applies on the 0..255 scale, so it leaves room for rounding differences and little
  // else.
  EXPECT_LT(MaxDifference(workspace, enlarged), 0.01);

  // A whole-number reduction (1/3) and a fractional one (1080 -> 640 across 1200 x 1080).
  for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(1200, 1080)}) {
    const cv::Mat large = Pattern(size.width, size.height);
    ASSERT_TRUE(workspace.Prepare(View(large)).ok());
    // For 1200 x 1080 the width sets the scale, 640 / 1200 = 0.533, and the 1080 rows become 576.
    // Taking the size from the mapping leaves this test to judge the values alone.
    const YuNetLetterboxMapping m = workspace.Mapping();
    cv::Mat reduced;
    cv::resize(large, reduced, cv::Size(m.resized_width, m.resized_height), 0, 0, cv::INTER_AREA);
    EXPECT_LT(MaxDifference(workspace, reduced), 0.01) << size;
  }
}

TEST(YuNetLetterboxTest, ClampsValuesBeforeScaling) {
  cv::Mat frame(4, 4, CV_32FC3, cv::Scalar(1.7f, -0.2f, 0.5f));
  // The NaN sits in the blue of one corner pixel. Tensor position (300, 300) draws on source
  // pixels 1 and 2 in each direction, so the other checks do not touch it.
  frame.at<cv::Vec3f>(0, 0)[2] = std::numeric_limits<float>::quiet_NaN();
  YuNetPreprocessWorkspace workspace;
  ASSERT_TRUE(workspace.Prepare(View(frame)).ok());
  const YuNetLetterboxMapping m = workspace.Mapping();  // 4 x 4 enlarged to 640 x 640
  EXPECT_EQ(At(workspace, 2, 300, 300), 255.0f);        // red 1.7
  EXPECT_EQ(At(workspace, 1, 300, 300), 0.0f);          // green -0.2
  EXPECT_FLOAT_EQ(At(workspace, 0, 300, 300), 127.5f);  // blue 0.5
  EXPECT_EQ(At(workspace, 0, m.pad_x, m.pad_y), 0.0f);  // NaN
}

TEST(YuNetLetterboxTest, RebuildsTablesOnlyWhenTheFrameSizeChanges) {
  YuNetPreprocessWorkspace workspace;
  const cv::Mat a = Pattern(1280, 720);
  const cv::Mat b = Pattern(320, 240);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workspace.Prepare(View(a)).ok());
  EXPECT_EQ(workspace.Statistics().mapping_rebuilds, 1u);
  ASSERT_TRUE(workspace.Prepare(View(b)).ok());
  ASSERT_TRUE(workspace.Prepare(View(a)).ok());
  // Going to b and returning to a cost one rebuild each: the tables of an earlier size are not
  // kept, though the tensor is.
  EXPECT_EQ(workspace.Statistics().mapping_rebuilds, 3u);
  EXPECT_EQ(workspace.Statistics().tensor_allocations, 1u);
  // Content of `a` after `b`: the switch back left nothing of `b` behind.
  YuNetPreprocessWorkspace fresh;
  ASSERT_TRUE(fresh.Prepare(View(a)).ok());
  // b filled rows 80..559 and a fills 140..499, so the rows between have to be zeroed again. The
  // comparison covers the padding too, and relies on both tensors having the same length.
  EXPECT_TRUE(std::equal(fresh.PlanarBgr().begin(), fresh.PlanarBgr().end(), workspace.PlanarBgr().begin()));
}

TEST(YuNetLetterboxTest, RejectsInvalidFramesAndMovedFromWorkspaces) {
  const cv::Mat frame = Pattern(8, 8);
  const FloatRgbFrame good = View(frame);
  // In turn: no pixels, zero width, negative height, and a stride one short of the 3 x 8 = 24
  // floats a row needs.
  const FloatRgbFrame bad[] = {
      {nullptr, 8, 8, 24}, {good.data, 0, 8, 24}, {good.data, 8, -1, 24}, {good.data, 8, 8, 23}};
  YuNetPreprocessWorkspace workspace;
  for (const FloatRgbFrame& f : bad) {
    const Status status = workspace.Prepare(f);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid RGB frame for YuNet preprocessing");
  }
  // The refusals above must leave the workspace usable.
  ASSERT_TRUE(workspace.Prepare(good).ok());
  YuNetPreprocessWorkspace taken(std::move(workspace));
  // Even a valid frame is refused after the move, and the getters below fall back to empty values
  // while the new owner keeps the mapping, 640 / 8 = 80.
  EXPECT_EQ(workspace.Prepare(good).code, StatusCode::kInvalidArgument);
  EXPECT_TRUE(workspace.PlanarBgr().empty());
  EXPECT_EQ(workspace.Mapping().scale, 0.0);
  EXPECT_EQ(workspace.Statistics().mapping_rebuilds, 0u);
  EXPECT_EQ(taken.Mapping().scale, 80.0);
}

TEST(BuildAreaAxisTest, WeighsEachSourcePixelByItsOverlap) {
  AreaAxis axis;
  BuildAreaAxis(5, 2, 0.4, axis);  // outputs cover [0, 2.5) and [2.5, 5)
  // capacity is the number of weight slots set aside per output, so output 1 starts at weight 5.
  // Source pixel 2 straddles the border at 2.5 and gives each output 0.5 / 2.5 = 0.2.
  EXPECT_EQ(axis.capacity, 5);
  EXPECT_EQ(axis.first[0], 0);
  EXPECT_EQ(axis.tap_count[0], 3);
  EXPECT_FLOAT_EQ(axis.weights[0], 0.4f);
  EXPECT_FLOAT_EQ(axis.weights[2], 0.2f);
  EXPECT_EQ(axis.first[1], 2);
  EXPECT_EQ(axis.tap_count[1], 3);
  EXPECT_FLOAT_EQ(axis.weights[5], 0.2f);
  EXPECT_FLOAT_EQ(axis.weights[6], 0.4f);

  // Rounding the output up leaves output 2 past the source's end: it repeats the last pixel.
  BuildAreaAxis(4, 3, 0.5, axis);
  // At two source pixels per output, output 2 would cover [4, 6), but the last source pixel is 3.
  EXPECT_EQ(axis.first[2], 3);
  EXPECT_EQ(axis.tap_count[2], 1);
  EXPECT_FLOAT_EQ(axis.weights[2 * axis.capacity], 1.0f);

  BuildAreaAxis(3840, 640, 1.0 / 6.0, axis);
  for (int i = 0; i < 640; ++i) {
    const float* w = axis.weights.data() + i * axis.capacity;
    // Each output averages six source pixels. The weights must sum to 1, or a flat area would
    // change its brightness.
    EXPECT_NEAR(std::accumulate(w, w + axis.tap_count[i], 0.0), 1.0, 1e-6);
    // More taps than slots would run into the next output's weights.
    EXPECT_LE(axis.tap_count[i], axis.capacity);
  }
}

}  // namespace
}  // namespace quorbelix
