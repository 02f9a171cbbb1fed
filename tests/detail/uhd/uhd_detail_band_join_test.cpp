/*
 * Covers two layers of the same feature: a multiband blend of two detail images under a mask, and
 * a join that applies banded mixing around the seam of a pull field. The join tests share a
 * fixture whose photograph and generated detail are seeded noise, while cell weights decide where
 * a seam exists. The join edits the detail buffer in place, so each test copies it first and
 * compares afterwards. Failed or cancelled joins must leave that buffer as it was, and successful
 * ones may write only inside the reported rectangle.
 */
#include "detail/uhd/uhd_detail_band_join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "detail/uhd/uhd_detail_reprojection.h"

namespace quorbelix {
namespace {

// The pull and support grids stay at 512 x 512 cells whatever the side of the source, so cell
// coordinates must be scaled to reach source pixels.
constexpr std::size_t kCells = 512 * 512;

// The fixed seed makes each image repeatable, so two calls with the same arguments give equal
// pixels and different seeds give unrelated ones.
cv::Mat Noise(int rows, int cols, int type, double amplitude, int seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(m, cv::RNG::UNIFORM, -amplitude, amplitude);
  return m;
}

TEST(BlendDetailLaplacian, RejectsBadInputsAndCancels) {
  const cv::Mat a = Noise(64, 64, CV_32FC3, 1.0, 1);
  const cv::Mat mask(64, 64, CV_32FC1, cv::Scalar(0.5));
  // Starts non-empty so that the emptiness check below proves a refused call releases the old
  // output.
  cv::Mat out(1, 1, CV_32FC1);
  for (const int levels : {0, 7}) {
    const Status s = BlendDetailLaplacian(a, a, mask, levels, out, {});
    EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message, "Invalid multiband detail blend.");
    EXPECT_TRUE(out.empty());
  }
  cv::Mat bad = a.clone();
  // A single NaN in one channel of one pixel must be enough to refuse the blend.
  bad.at<cv::Vec3f>(3, 3)[1] = NAN;
  EXPECT_EQ(BlendDetailLaplacian(a, bad, mask, 3, out, {}).code, StatusCode::kInvalidArgument);
  EXPECT_EQ(BlendDetailLaplacian(a, Noise(64, 64, CV_32FC1, 1.0, 2), mask, 3, out, {}).code,
            StatusCode::kInvalidArgument);
  const Status cancelled = BlendDetailLaplacian(a, a, mask, 3, out, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Multiband blend cancelled.");
}

TEST(BlendDetailLaplacian, LevelCountFollowsTheShortSide) {
  struct Case {
    int rows, cols, asked, runs;
  };
  // The expected counts fit floor(log2(short side)) - 1, capped at the count asked for. A short
  // side of 63 gives 5 - 1 = 4 and 64 gives 6 - 1 = 5, while 512 would allow 8 but is held to the
  // 6 requested.
  const Case cases[] = {{30, 200, 4, 3},  {64, 300, 5, 5}, {63, 300, 5, 4}, {512, 512, 1, 1},
                        {512, 512, 6, 6}, {4, 4, 6, 1},    {300, 16, 4, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(DetailBlendLevels(c.rows, c.cols, c.asked), c.runs) << c.rows << "x" << c.cols;
}

TEST(BlendDetailLaplacian, EqualImagesComeBackAndTheMaskSelects) {
  const cv::Mat a = Noise(96, 80, CV_32FC3, 0.3, 3);
  const cv::Mat b = Noise(96, 80, CV_32FC3, 0.3, 4);
  cv::Mat mask(96, 80, CV_32FC1, cv::Scalar(0.0));
  // Mask value 1 selects the first image, here columns 0 to 39, and 0 selects the second.
  mask.colRange(0, 40).setTo(1.0f);
  cv::Mat out;
  // Blending an image with itself must return it for any mask, because the two weights in each
  // band add up to one; the tolerance only absorbs float rounding.
  for (const int levels : {1, 3}) {
    ASSERT_TRUE(BlendDetailLaplacian(a, a, mask, levels, out, {}).ok());
    EXPECT_LT(cv::norm(out, a, cv::NORM_INF), 1e-5);
  }
  ASSERT_TRUE(BlendDetailLaplacian(a, b, mask, 3, out, {}).ok());
  // Far from the mask edge the blend is the selected image.
  EXPECT_LT(cv::norm(out(cv::Rect(0, 0, 8, 96)), a(cv::Rect(0, 0, 8, 96)), cv::NORM_INF), 1e-4);
  // Columns 72 to 79 start 32 pixels from the mask edge at column 40, beyond the visible reach of
  // a three-level blend.
  EXPECT_LT(cv::norm(out(cv::Rect(72, 0, 8, 96)), b(cv::Rect(72, 0, 8, 96)), cv::NORM_INF), 1e-4);
}

// A source whose photograph is textured, a pull field with a given weight layout and no offsets,
// a support map covering the crop and a generated detail of noise.
struct JoinFixture {
  UhdDetailSource source;
  std::vector<float> pull;
  std::vector<float> support = std::vector<float>(kCells, 1.0f);
  std::vector<float> detail;

  explicit JoinFixture(int n, int channels = 6) : pull(kCells * channels, 0.0f) {
    source.dimension = n;
    const cv::Mat photo = Noise(n, n, CV_32FC3, 0.5, 5) + cv::Scalar::all(0.5);
    // Copying from the first row pointer needs the rows to be contiguous, which holds for a
    // freshly allocated matrix.
    source.photograph.assign(photo.ptr<float>(), photo.ptr<float>() + photo.total() * 3);
    const cv::Mat gen = Noise(n, n, CV_32FC3, 0.3, 6);
    detail.assign(gen.ptr<float>(), gen.ptr<float>() + gen.total() * 3);
    // Weight sits at index 2 of each cell. A uniform 1 has no intermediate values, so the fixture
    // starts without a seam.
    for (std::size_t i = 0; i < kCells; ++i) pull[i * channels + 2] = 1.0f;
  }
  // The rectangle is in grid cells, not source pixels, and the channel count must match the one
  // given to the constructor or the writes land on other fields.
  void Weight(const cv::Rect& r, float w, int channels = 6) {
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x)
        pull[(static_cast<std::size_t>(y) * 512 + x) * channels + 2] = w;
  }
};

TEST(JoinUhdDetailBands, NoSeamLeavesTheDetailUnchanged) {
  JoinFixture f(1024);
  // A hard step between weights 0 and 1 does not count as a seam; only values in between do.
  f.Weight(cv::Rect(100, 100, 200, 200), 0.0f);
  const std::vector<float> before = f.detail;
  UhdDetailBandJoinDiagnostics d;
  // Preset to a wrong value so that the zero expected below shows the diagnostics are reset even
  // when nothing is joined.
  d.levels = 9;
  ASSERT_TRUE(JoinUhdDetailBands(f.source, f.pull, f.support, {0.0, 0.0}, f.detail, &d, {}).ok());
  EXPECT_EQ(f.detail, before);
  EXPECT_EQ(d.levels, 0);
  EXPECT_EQ(d.right, 0);
  // A seam outside the support map is no seam either.
  f.Weight(cv::Rect(10, 10, 4, 4), 0.5f);
  std::fill(f.support.begin(), f.support.end(), 0.0f);
  ASSERT_TRUE(JoinUhdDetailBands(f.source, f.pull, f.support, {0.0, 0.0}, f.detail, &d, {}).ok());
  EXPECT_EQ(f.detail, before);
}

TEST(JoinUhdDetailBands, RejectsInvalidInputsWithoutWriting) {
  JoinFixture f(512);
  const std::vector<float> before = f.detail;
  std::vector<float> short_detail(10, 0.0f);
  std::vector<float> short_pull(kCells * 5, 0.0f);
  // Each call spoils one input: five floats per cell, a cut-off support map, a NaN offset, and a
  // detail buffer of the wrong length.
  const Status bad[] = {
      JoinUhdDetailBands(f.source, short_pull, f.support, {0.0, 0.0}, f.detail, nullptr, {}),
      JoinUhdDetailBands(f.source, f.pull, std::span<const float>(f.support).first(100), {0.0, 0.0}, f.detail,
                         nullptr, {}),
      JoinUhdDetailBands(f.source, f.pull, f.support, {NAN, 0.0}, f.detail, nullptr, {}),
      JoinUhdDetailBands(f.source, f.pull, f.support, {0.0, 0.0}, short_detail, nullptr, {}),
  };
  for (const Status& s : bad) {
    EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message, "The detail band join received invalid inputs.");
  }
  EXPECT_EQ(f.detail, before);
}

TEST(JoinUhdDetailBands, SeamNearTheBorderIsClippedAndBounded) {
  // The join is not told the channel count, so it has to follow from the length of the pull field;
  // both layouts must give the same rectangle.
  for (const int channels : {6, 10}) {
    JoinFixture f(1024, channels);
    f.Weight(cv::Rect(0, 0, 512, 512), 0.0f, channels);
    f.Weight(cv::Rect(2, 200, 40, 60), 0.5f, channels);
    f.Weight(cv::Rect(42, 200, 30, 60), 0.9f, channels);
    // A large generated detail: writes must stay within ±0.12.
    for (float& v : f.detail) v *= 10.0f;
    const std::vector<float> before = f.detail;
    UhdDetailBandJoinDiagnostics d;
    ASSERT_TRUE(JoinUhdDetailBands(f.source, f.pull, f.support, {0.0, 0.0}, f.detail, &d, {}).ok());
    // The seam covers cells 2 to 72 across and 200 to 260 down. At two source pixels per cell that
    // is 4 to 144 and 400 to 520. The margin of 32 would put the left side at -28, which is
    // clipped to 0.
    EXPECT_EQ(d.left, 0);
    EXPECT_EQ(d.top, 400 - 32);
    EXPECT_EQ(d.right, 144 + 32);
    EXPECT_EQ(d.bottom, 520 + 32);
    EXPECT_EQ(d.levels, 5);  // the clipped rectangle is 176 x 184
    EXPECT_GT(d.mean_change, 0.0);
    for (int y = 0; y < 1024; ++y) {
      for (int x = 0; x < 1024; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * 1024 + x) * 3;
        const bool inside = x >= d.left && x < d.right && y >= d.top && y < d.bottom;
        if (inside) {
          // The noise was scaled to about ±3, so the limit really takes effect here.
          ASSERT_LE(std::abs(f.detail[i]), 0.12f);
        } else {
          ASSERT_EQ(f.detail[i], before[i]);
        }
      }
    }
  }
}

TEST(JoinUhdDetailBands, CancelledJoinWritesNothing) {
  JoinFixture f(512);
  f.Weight(cv::Rect(200, 200, 50, 50), 0.5f);
  const std::vector<float> before = f.detail;
  // Cancelling at the first, second and third poll shows that at least three polls come before
  // anything is written to the detail. The fixture can be reused between runs for the same reason.
  for (const int answer_at : {1, 2, 3}) {
    int polls = 0;
    const Status s = JoinUhdDetailBands(f.source, f.pull, f.support, {0.0, 0.0}, f.detail, nullptr,
                                        [&] { return ++polls >= answer_at; });
    EXPECT_EQ(s.code, StatusCode::kCancelled);
    EXPECT_EQ(f.detail, before);
  }
}

}  // namespace
}  // namespace quorbelix
