#include "imaging/pixel_views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorbelix {
namespace {

// An owned frame stored top row first, as the renderer keeps its frames.
struct TopDownFrame {
  TopDownFrame(int w, int h, int c, float fill) : width(w), height(h), channels(c), pixels(w * h * c, fill) {}
  float* row(int stored_row) {
    return pixels.data() + static_cast<std::ptrdiff_t>(stored_row) * width * channels;
  }
  std::int64_t row_bytes() const { return static_cast<std::int64_t>(width) * channels * 4; }

  // The host's view: frame rows count upward, so data points at the last stored row.
  PixelBufferView UpwardView(int left = 0, int top = 0) {
    return {row(height - 1), -row_bytes(), {left, top, left + width, top + height}, channels};
  }
  PixelBufferView DownwardView(int left = 0, int top = 0) {
    return {row(0), row_bytes(), {left, top, left + width, top + height}, channels};
  }

  int width, height, channels;
  std::vector<float> pixels;
};

float Code(int x, int y, int c) { return static_cast<float>(x * 1000 + y * 10 + c); }

void FillByFramePosition(const PixelBufferView& view) {
  for (int y = view.bounds.top; y < view.bounds.bottom; ++y) {
    for (int x = view.bounds.left; x < view.bounds.right; ++x) {
      float* p = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(view.data) +
                                          (y - view.bounds.top) * view.row_bytes) +
                 (x - view.bounds.left) * view.channels;
      for (int c = 0; c < view.channels; ++c) p[c] = Code(x, y, c);
    }
  }
}

const float* FramePixel(const PixelBufferView& view, int x, int y) {
  return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(view.data) +
                                        (y - view.bounds.top) * view.row_bytes) +
         (x - view.bounds.left) * view.channels;
}

TEST(PixelViewsTest, ComponentCountsAndIntersection) {
  EXPECT_FALSE(IsSupportedComponentCount(1));
  EXPECT_TRUE(IsSupportedComponentCount(3));
  EXPECT_TRUE(IsSupportedComponentCount(4));
  EXPECT_FALSE(IsSupportedComponentCount(5));

  EXPECT_EQ(Intersect({0, 0, 10, 10}, {5, -3, 20, 4}), (PixelBounds{5, 0, 10, 4}));
  const PixelBounds disjoint = Intersect({0, 0, 10, 10}, {20, 0, 30, 10});
  EXPECT_TRUE(disjoint.empty());
  EXPECT_EQ(disjoint.left, 20);
  EXPECT_EQ(disjoint.right, 10);  // not normalised
}

TEST(PixelViewsTest, CopyRefusesUnusableInputsAndCopiesNothing) {
  TopDownFrame source(6, 4, 3, 1.0f);
  TopDownFrame rgba(6, 4, 4, 7.0f);
  TopDownFrame rgb(6, 4, 3, 7.0f);
  const PixelBounds all{0, 0, 6, 4};

  EXPECT_FALSE(CopyFloatPixels(source.DownwardView(), rgba.DownwardView(), all));  // 3 into 4
  PixelBufferView null_source = source.DownwardView();
  null_source.data = nullptr;
  EXPECT_FALSE(CopyFloatPixels(null_source, rgb.DownwardView(), all));
  PixelBufferView two_channels = source.DownwardView();
  two_channels.channels = 2;
  PixelBufferView two_channel_target = rgb.DownwardView();
  two_channel_target.channels = 2;
  EXPECT_FALSE(CopyFloatPixels(two_channels, two_channel_target, all));
  // A limit disjoint from the frames intersects to an inverted rectangle.
  EXPECT_FALSE(CopyFloatPixels(source.DownwardView(), rgb.DownwardView(), Intersect(all, {10, 0, 12, 4})));
  for (float v : rgb.pixels) ASSERT_EQ(v, 7.0f);
  for (float v : rgba.pixels) ASSERT_EQ(v, 7.0f);
}

// Copying into a view that runs backwards puts every pixel at the same frame position; only the
// memory order of the rows is reversed. The copy covers limit ∩ both bounds and nothing else.
TEST(PixelViewsTest, CopyKeepsFramePositionsAcrossRowDirections) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    TopDownFrame source(8, 5, channels, 0.0f);
    const PixelBufferView source_view = source.DownwardView(10, 20);  // bounds {10, 20, 18, 25}
    FillByFramePosition(source_view);

    TopDownFrame upward(6, 6, channels, -1.0f);
    TopDownFrame downward(6, 6, channels, -1.0f);
    const PixelBufferView up = upward.UpwardView(12, 18);  // bounds {12, 18, 18, 24}
    const PixelBufferView down = downward.DownwardView(12, 18);
    const PixelBounds limit{0, 19, 100, 23};
    ASSERT_TRUE(CopyFloatPixels(source_view, up, limit));
    ASSERT_TRUE(CopyFloatPixels(source_view, down, limit));

    const PixelBounds copied = Intersect(Intersect(limit, source_view.bounds), up.bounds);
    ASSERT_EQ(copied, (PixelBounds{12, 20, 18, 23}));
    for (int y = up.bounds.top; y < up.bounds.bottom; ++y) {
      for (int x = up.bounds.left; x < up.bounds.right; ++x) {
        const bool inside = x >= copied.left && x < copied.right && y >= copied.top && y < copied.bottom;
        for (int c = 0; c < channels; ++c) {
          const float expected = inside ? Code(x, y, c) : -1.0f;
          ASSERT_EQ(FramePixel(up, x, y)[c], expected) << x << "," << y;
          ASSERT_EQ(FramePixel(down, x, y)[c], expected) << x << "," << y;
        }
      }
    }
    // Frame row 20 (the lowest copied row) is the last stored row upward and stored row 2 downward.
    EXPECT_EQ(upward.row(upward.height - 1 - (20 - 18))[0], Code(12, 20, 0));
    EXPECT_EQ(downward.row(20 - 18)[0], Code(12, 20, 0));
  }
}

// A frame-sized copy runs its rows on the parallel row loop: every row still lands at its frame
// position (an upward source into a downward target) and the rows the limit leaves out stay.
TEST(PixelViewsTest, FrameSizedCopyPutsEveryRowInPlace) {
  TopDownFrame source(400, 300, 4, 0.0f);
  const PixelBufferView from = source.UpwardView();
  FillByFramePosition(from);
  TopDownFrame target(400, 300, 4, -1.0f);
  const PixelBufferView to = target.DownwardView();
  ASSERT_TRUE(CopyFloatPixels(from, to, {0, 1, 400, 299}));
  int wrong = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float expected = y >= 1 && y < 299 ? Code(x, y, c) : -1.0f;
        wrong += FramePixel(to, x, y)[c] != expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

class MaskOverlayTest : public ::testing::Test {
 protected:
  // A 4 x 3 mask with only its top row covered, placed on frame rows 1..3 of a 6 x 5 frame.
  void SetUp() override {
    mask_ = {255, 255, 255, 255,  //
             0,   0,   0,   0,    //
             0,   0,   0,   0};
  }
  TopDownByteMaskView Mask() const { return {mask_.data(), 4, 4, 3}; }
  static constexpr PixelBounds kPlacement{1, 1, 5, 4};
  std::vector<std::uint8_t> mask_;
};

TEST_F(MaskOverlayTest, DimOneBlackensBackgroundAndDrawsMaskUprightInWhite) {
  TopDownFrame frame(6, 5, 4, 0.5f);
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) frame.pixels[i] = 0.25f;
  const PixelBufferView view = frame.UpwardView();
  ASSERT_TRUE(CompositeTopDownMaskOverFloatPixels(view, view.bounds, kPlacement, Mask(), 1.0f));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const float* p = FramePixel(view, x, y);
      const bool placed = x >= 1 && x < 5 && y >= 1 && y < 4;
      // The mask's top row lands on the placement's highest frame row (3).
      const float expected = !placed ? 0.5f : (y == 3 ? 1.0f : 0.0f);
      for (int c = 0; c < 3; ++c) ASSERT_FLOAT_EQ(p[c], expected) << x << "," << y;
      ASSERT_EQ(p[3], 0.25f);
    }
  }
  // Upright on screen: the stored top-down image has the white row above the black ones.
  EXPECT_EQ(frame.row(1)[4], 1.0f);
  EXPECT_EQ(frame.row(2)[4], 0.0f);
}

TEST_F(MaskOverlayTest, DimZeroOnlyAddsTheMaskAndClipLimitsTheDrawing) {
  TopDownFrame frame(6, 5, 3, 0.5f);
  const PixelBufferView view = frame.UpwardView();
  const PixelBounds clip{0, 0, 3, 5};  // columns 1 and 2 of the placement only
  ASSERT_TRUE(CompositeTopDownMaskOverFloatPixels(view, clip, kPlacement, Mask(), -0.0f));
  EXPECT_FLOAT_EQ(FramePixel(view, 1, 3)[0], 1.0f);
  EXPECT_FLOAT_EQ(FramePixel(view, 2, 2)[1], 0.5f);
  EXPECT_FLOAT_EQ(FramePixel(view, 3, 3)[2], 0.5f);  // clipped away
}

TEST_F(MaskOverlayTest, RefusesInvalidInputsWithoutTouchingPixels) {
  TopDownFrame frame(6, 5, 4, 0.5f);
  const PixelBufferView view = frame.UpwardView();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float dim : {-0.01f, 1.01f, nan, std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(CompositeTopDownMaskOverFloatPixels(view, view.bounds, kPlacement, Mask(), dim)) << dim;
  }
  TopDownByteMaskView zero_stride = Mask();
  zero_stride.row_bytes = 0;
  EXPECT_FALSE(CompositeTopDownMaskOverFloatPixels(view, view.bounds, kPlacement, zero_stride, 0.5f));
  EXPECT_FALSE(CompositeTopDownMaskOverFloatPixels(view, view.bounds, {1, 1, 5, 5}, Mask(), 0.5f));
  EXPECT_FALSE(CompositeTopDownMaskOverFloatPixels(view, {10, 10, 20, 20}, kPlacement, Mask(), 0.5f));
  PixelBufferView two_channels = view;
  two_channels.channels = 2;
  EXPECT_FALSE(CompositeTopDownMaskOverFloatPixels(two_channels, view.bounds, kPlacement, Mask(), 0.5f));
  for (float v : frame.pixels) ASSERT_EQ(v, 0.5f);
}

}  // namespace
}  // namespace quorbelix
