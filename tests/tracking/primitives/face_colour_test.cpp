/*
 * Checks the hue and saturation histograms taken from a face box and from the region below it, and
 * the distance between two such colours. Painted synthetic frames make the occupied bins
 * predictable, first for plain regions, then for a mixed one, then for inputs that must yield an
 * invalid colour. The distance test fills histograms by hand and needs no frame.
 */
#include "tracking/primitives/face_colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorbelix {
namespace {

// A grey RGB frame with one rectangle painted in a colour.
struct Frame {
  int width, height;
  std::vector<float> pixels;

  // The width is widened to size_t before multiplying, so the sample count is not computed in int.
  Frame(int w, int h, float grey = 0.5f)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3, grey) {}
  // The rectangle is half open: x1 and y1 are not painted. Coordinates are not clipped, so they
  // must lie inside the frame.
  void Paint(int x0, int y0, int x1, int y1, float r, float g, float b) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        float* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
    }
  }
  // The view borrows the pixels, so the Frame must outlive it. The stride counts floats, not
  // bytes: 600 for a width of 200.
  FloatRgbFrame view() const { return {pixels.data(), width, height, 3 * std::int64_t{width}}; }
};

FaceDetection Box(double x, double y, double w, double h, double score = 0.9) {
  FaceDetection d;
  d.x = x, d.y = y, d.width = w, d.height = h, d.score = score;
  return d;
}

// A frame with a red face at (50, 40, 60 x 60) above a blue shirt.
Frame RedFaceBlueShirt() {
  Frame frame(200, 200);
  frame.Paint(50, 40, 110, 100, 1.0f, 0.1f, 0.1f);
  frame.Paint(40, 100, 120, 160, 0.1f, 0.1f, 0.9f);
  return frame;
}

TEST(MeasureFaceColourTest, CountsHueAndSaturationBinsOfFaceAndBelow) {
  const Frame frame = RedFaceBlueShirt();
  const FaceColour colour = MeasureFaceColour(frame.view(), Box(50, 40, 60, 60));
  ASSERT_TRUE(colour.valid);
  // Red: hue bin 0, saturation 0.9 -> bin 3. Blue (0.1, 0.1, 0.9): hue 4/6 of the circle ->
  // bin 10, saturation 0.89 -> bin 3.
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(colour.face_histogram[k], k == 3 ? 1.0f : 0.0f) << k;
    EXPECT_EQ(colour.below_histogram[k], k == 10 * 4 + 3 ? 1.0f : 0.0f) << k;
  }
}

TEST(MeasureFaceColourTest, SplitsARegionBetweenItsColours) {
  Frame frame = RedFaceBlueShirt();
  // The right half of the inner face turns pale yellow (saturation 0.3, hue 1/6 -> bin 2).
  frame.Paint(80, 40, 110, 100, 1.0f, 1.0f, 0.7f);
  const FaceColour colour = MeasureFaceColour(frame.view(), Box(50, 40, 60, 60));
  ASSERT_TRUE(colour.valid);
  EXPECT_FLOAT_EQ(colour.face_histogram[3], 0.5f);
  // Pale yellow has hue 16 / 6 = 2.7 and saturation 0.3 * 4 = 1.2, so it lands in 2 * 4 + 1 = 9.
  // The paint starts at x = 80, the middle of the box, hence equal halves.
  EXPECT_FLOAT_EQ(colour.face_histogram[2 * 4 + 1], 0.5f);
}

TEST(MeasureFaceColourTest, UnusableInputsGiveAnInvalidColour) {
  const Frame frame = RedFaceBlueShirt();
  Frame grey(200, 200, 0.5f);
  grey.Paint(40, 100, 120, 160, 0.1f, 0.1f, 0.9f);
  Frame dark = grey;
  // This red is fully saturated, so only its darkness can make the face unusable.
  dark.Paint(50, 40, 110, 100, 0.07f, 0.0f, 0.0f);
  const FloatRgbFrame good = frame.view();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    FloatRgbFrame view;
    FaceDetection box;
  };
  // Each entry spoils one thing. The box at y = 140 ends at 200, the frame's bottom edge, which
  // leaves no rows for the region below.
  const Case cases[] = {
      {"box outside the frame", good, Box(300, 300, 60, 60)},
      {"region below under the bottom", good, Box(50, 140, 60, 60)},
      {"grey face", grey.view(), Box(50, 40, 60, 60)},
      {"dark face", dark.view(), Box(50, 40, 60, 60)},
      {"no data", {nullptr, 200, 200, 600}, Box(50, 40, 60, 60)},
      {"one pixel wide", {frame.pixels.data(), 1, 200, 3}, Box(0, 40, 1, 60)},
      {"row stride too short", {frame.pixels.data(), 200, 200, 599}, Box(50, 40, 60, 60)},
      {"empty box", good, Box(50, 40, 0, 60)},
      {"score not finite", good, Box(50, 40, 60, 60, nan)},
      {"box not finite", good, Box(nan, 40, 60, 60)},
  };
  for (const Case& c : cases) EXPECT_FALSE(MeasureFaceColour(c.view, c.box).valid) << c.name;
  // Below the frame's bottom the shirt is missing, but the face histogram is still filled.
  const FaceColour cut = MeasureFaceColour(good, Box(50, 140, 60, 60));
  EXPECT_EQ(cut.below_histogram, (std::array<float, 64>{}));
}

TEST(FaceColourDistanceTest, Table) {
  FaceColour red, green, invalid;
  red.face_histogram[3] = 1.0f;
  red.below_histogram[43] = 1.0f;
  red.valid = true;
  green = red;
  green.face_histogram[3] = 0.0f;
  green.face_histogram[5 * 4 + 3] = 1.0f;
  FaceColour split = red;
  split.face_histogram[3] = 0.5f;
  split.face_histogram[5 * 4 + 3] = 0.5f;
  FaceColour stranger;
  stranger.face_histogram[0] = 1.0f;
  stranger.below_histogram[0] = 1.0f;
  stranger.valid = true;
  invalid = red;
  invalid.valid = false;
  EXPECT_EQ(FaceColourDistance(red, red), 0.0);
  EXPECT_DOUBLE_EQ(FaceColourDistance(red, green), 0.5);  // faces differ, shirts agree
  EXPECT_DOUBLE_EQ(FaceColourDistance(red, stranger), 1.0);
  // Each region contributes half. For the faces the overlap is sqrt(1 * 0.5) = 0.707, giving
  // sqrt(1 - 0.707) = 0.541 and a distance of 0.271.
  EXPECT_NEAR(FaceColourDistance(red, split), 0.5 * std::sqrt(1.0 - std::sqrt(0.5)), 1e-7);
  // The histograms are identical here, so the cleared valid flag alone forces the largest
  // distance.
  EXPECT_EQ(FaceColourDistance(red, invalid), 1.0);
  EXPECT_EQ(FaceColourDistance(FaceColour{}, FaceColour{}), 1.0);
}

}  // namespace
}  // namespace quorbelix
