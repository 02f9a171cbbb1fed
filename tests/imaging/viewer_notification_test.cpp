#include "imaging/viewer_notification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quorbelix {
namespace {

// An owned RGB(A) frame stored top row first and viewed the way the host render path views it:
// from its last stored row with negative row bytes.
struct HostFrame {
  HostFrame(int w, int h, int c)
      : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < c; ++k) at(y, x)[k] = Background(x, y, k);
      }
    }
  }
  static float Background(int x, int y, int k) {
    return 0.2f + 0.6f * static_cast<float>((x * 7 + y * 13 + k * 5) % 101) / 100.0f;
  }
  float* at(int stored_row, int x) {
    return pixels.data() + (static_cast<std::size_t>(stored_row) * width + x) * channels;
  }
  PixelBufferView View() {
    return {
        at(height - 1, 0), -static_cast<std::int64_t>(width) * channels * 4, {0, 0, width, height}, channels};
  }
  int width, height, channels;
  std::vector<float> pixels;
};

TEST(ViewerNotificationTest, DrawsNothingUnlessTheRequestIsConsistent) {
  HostFrame frame(320, 200, 4);
  const std::vector<float> before = frame.pixels;
  const PixelBufferView view = frame.View();
  const PixelBounds b = view.bounds;
  EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(view, b, {0, 0, 320, 199}, b));
  EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(view, b, b, {1, 0, 320, 200}));
  EXPECT_FALSE(CompositeViewerNotification(view, b, b, b, ViewerNotification::kNone));
  EXPECT_FALSE(CompositeViewerNotification(view, b, b, b, static_cast<ViewerNotification>(2)));
  EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(view, {5, 5, 5, 9}, {5, 5, 5, 9}, {5, 5, 5, 9}));
  PixelBufferView two_channels = view;
  two_channels.channels = 2;
  EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(two_channels, b, b, b));
  EXPECT_EQ(frame.pixels, before);
}

// On a 4K frame the banner is 760 x 150 at scale 760/680 with thickness 2 and a line gap of 12,
// centred on the frame. The stored (top-down) frame must show exactly that banner, upright.
TEST(ViewerNotificationTest, FourKBannerHasThePrescribedGeometry) {
  HostFrame frame(3840, 2160, 3);
  const PixelBufferView view = frame.View();
  ASSERT_TRUE(CompositeColdRuntimeLoadingNotification(view, view.bounds, view.bounds, view.bounds));

  const int columns = 760, rows = 150, gap = 12, thickness = 2;
  const double scale = 760.0 / 680.0;
  int baseline = 0;
  const cv::Size first =
      cv::getTextSize("AI MODEL INITIALIZING", cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  const cv::Size second =
      cv::getTextSize("TRY AGAIN IN A MOMENT", cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  ASSERT_LE(std::max(first.width, second.width), columns - 32);  // no shrinking at this size
  const int y1 = std::max(first.height, first.height + (rows - first.height - (second.height + gap)) / 2);
  const int y2 = y1 + gap + second.height;
  cv::Mat expected_mask(rows, columns, CV_8UC1, cv::Scalar(0));
  cv::putText(expected_mask, "AI MODEL INITIALIZING", {(columns - first.width) / 2, y1},
              cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_AA);
  cv::putText(expected_mask, "TRY AGAIN IN A MOMENT", {(columns - second.width) / 2, y2},
              cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_AA);

  const int left = (3840 - columns) / 2;     // 1540
  const int top_stored = (2160 - rows) / 2;  // 1005, symmetric for rows counted either way
  int text_pixels = 0;
  for (int y = top_stored - 2; y < top_stored + rows + 2; ++y) {
    for (int x = left - 2; x < left + columns + 2; ++x) {
      const bool inside = y >= top_stored && y < top_stored + rows && x >= left && x < left + columns;
      const double a = inside ? expected_mask.at<std::uint8_t>(y - top_stored, x - left) / 255.0 : 0.0;
      text_pixels += a > 0.5;
      for (int k = 0; k < 3; ++k) {
        const double background = HostFrame::Background(x, y, k);
        const double expected = inside ? a + (1.0 - a) * (1.0 - 0.78) * background : background;
        ASSERT_NEAR(frame.at(y, x)[k], expected, 1e-6) << "stored row " << y << " column " << x;
      }
    }
  }
  EXPECT_GT(text_pixels, 2000);
}

// A 200 x 100 frame: the banner fills the width and 92 rows, and the text is shrunk until both
// lines fit within 16 pixels of either side.
TEST(ViewerNotificationTest, SmallFrameBannerFitsTheTextInside) {
  HostFrame frame(200, 100, 4);
  const std::vector<float> before = frame.pixels;
  const PixelBufferView view = frame.View();
  ASSERT_TRUE(CompositeColdRuntimeLoadingNotification(view, view.bounds, view.bounds, view.bounds));

  std::vector<int> text_rows;
  int leftmost = 200, rightmost = -1;
  for (int y = 0; y < 100; ++y) {
    bool row_has_text = false;
    for (int x = 0; x < 200; ++x) {
      const float* p = frame.at(y, x);
      const float* original = before.data() + (static_cast<std::size_t>(y) * 200 + x) * 4;
      ASSERT_EQ(p[3], original[3]);  // alpha never changes
      if (y < 4 || y >= 96) {
        ASSERT_EQ(p[0], original[0]) << "outside the 92-row banner";
        continue;
      }
      const float dimmed = 0.22f * original[0];
      ASSERT_GE(p[0], dimmed - 1e-6f);
      if (p[0] > dimmed + 0.5f) {
        row_has_text = true;
        leftmost = std::min(leftmost, x);
        rightmost = std::max(rightmost, x);
      }
    }
    if (row_has_text) text_rows.push_back(y);
  }
  ASSERT_FALSE(text_rows.empty());
  EXPECT_GE(leftmost, 15);
  EXPECT_LE(rightmost, 184);
  // Two lines: the text rows form two bands separated by the gap.
  int bands = 1;
  for (std::size_t i = 1; i < text_rows.size(); ++i) bands += text_rows[i] > text_rows[i - 1] + 1;
  EXPECT_EQ(bands, 2);
  // Band corners carry no text: they are dimmed to 22 %.
  EXPECT_NEAR(frame.at(4, 0)[1], 0.22f * before[(4 * 200 + 0) * 4 + 1], 1e-6f);
}

}  // namespace
}  // namespace quorbelix
