/*
 * Exercises the draft preview path of the Premiere host: choosing a reduced render size,
 * resampling float RGBA frames, and laying a rendered layer over the full-size source. It also
 * covers picking the sequence canvas, placing a picture on it and drawing the loading notice.
 * Small helpers build frames and layers with known contents, so results can be compared with
 * values worked out by hand. Pixels that must be copied or left alone are mostly compared exactly,
 * while filtered or blended ones get a tolerance of 1e-5.
 */
#include "host/adobe/frames/preview_composition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "imaging/viewer_notification.h"

namespace quorbelix::adobe {
namespace {

using native::AlphaAssociation;
using native::FrameExtent;
using native::PresentedLayer;

// Builds the valid frame the other helpers start from. The 2 is the colour encoding that the
// resampling test later expects to find unchanged in the output layout.
OwnedRgbaFloat32Frame Frame(std::int64_t width, std::int64_t height,
                            AlphaAssociation alpha = AlphaAssociation::kStraight) {
  OwnedRgbaFloat32Frame frame =
      OwnedRgbaFloat32Frame::Create({0, 0, width, height}, alpha, 2, {1, 1}, native::FieldState{});
  EXPECT_TRUE(frame.IsValid());
  return frame;
}

// A frame whose every pixel holds distinct values.
OwnedRgbaFloat32Frame Ramp(std::int64_t width, std::int64_t height) {
  OwnedRgbaFloat32Frame frame = Frame(width, height);
  // Values climb from 0 to 0.996 and start again after 997 floats. As 997 is not a multiple of
  // four, the restart falls on a different channel, so a shifted row or swapped channel shows up.
  for (std::size_t i = 0; i < frame.pixels().size(); ++i)
    frame.pixels()[i] = 0.001f * static_cast<float>(i % 997);
  return frame;
}

OwnedRgbaFloat32Frame Solid(std::int64_t width, std::int64_t height, float r, float g, float b, float a) {
  OwnedRgbaFloat32Frame frame = Frame(width, height);
  for (std::size_t i = 0; i < frame.pixels().size(); i += 4) {
    frame.pixels()[i] = r, frame.pixels()[i + 1] = g, frame.pixels()[i + 2] = b, frame.pixels()[i + 3] = a;
  }
  return frame;
}

// The box is half-open and counted in pixels of the rendered frame. Alpha holds one float per
// pixel and colour three: Layer(8, 6, 24, 18) covers 16 × 12 pixels, giving 192 alpha values and
// 576 colour values.
PresentedLayer Layer(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, float rgb,
                     float alpha) {
  const auto pixels = static_cast<std::size_t>((x1 - x0) * (y1 - y0));
  return PresentedLayer{
      1, x0, y0, x1, y1, std::vector<float>(pixels, alpha), std::vector<float>(pixels * 3, rgb)};
}

// One row of the planning table: the arguments in call order, then the complete plan expected for
// them.
struct PlanCase {
  const char* name;
  bool premiere, interactive, full_quality;
  std::int32_t popup;
  std::int64_t width, height;
  PremierePreviewPlan expected;
};

TEST(PlanPremierePreviewTest, Table) {
  // The popup's pixel count limits the longer side, and the other side follows the same scale. For
  // 1080 × 1920 at 1280 the scale is 2/3, so the width becomes 720. A frame already below the
  // limit keeps its size but still counts as a preview. Halves round up, 2881 × 0.5 = 1440.5
  // giving 1441, and 1 × 0.24 would round to 0, so it is raised to 1.
  const PlanCase cases[] = {
      {"960 px on 4K", true, true, false, 5, 3840, 2160, {true, 960, 540, 0.25}},
      {"960 px on a small frame", true, true, false, 5, 640, 360, {true, 640, 360, 1.0}},
      {"popup 0 uses 1920", true, true, false, 0, 3840, 2160, {true, 1920, 1080, 0.5}},
      {"popup 9 uses 1920", true, true, false, 9, 3840, 2160, {true, 1920, 1080, 0.5}},
      {"Full Quality", true, true, false, 1, 3840, 2160, {false, 3840, 2160, 1.0}},
      {"full quality flag wins", true, true, true, 5, 3840, 2160, {false, 3840, 2160, 1.0}},
      {"not Premiere", false, true, false, 5, 3840, 2160, {false, 3840, 2160, 1.0}},
      {"no interactive edit", true, false, false, 5, 3840, 2160, {false, 3840, 2160, 1.0}},
      {"empty frame", true, true, false, 5, 0, 2160, {false, 0, 2160, 1.0}},
      {"a dimension never below 1", true, true, false, 5, 4000, 1, {true, 960, 1, 0.24}},
      {"portrait 1280 px", true, true, false, 4, 1080, 1920, {true, 720, 1280, 1280.0 / 1920.0}},
      {"2560 px rounds half away", true, true, false, 2, 5120, 2881, {true, 2560, 1441, 0.5}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PremierePreviewPlan plan =
        PlanPremierePreview(c.premiere, c.interactive, c.full_quality, c.popup, c.width, c.height);
    EXPECT_EQ(plan.preview, c.expected.preview);
    EXPECT_EQ(plan.width, c.expected.width);
    EXPECT_EQ(plan.height, c.expected.height);
    // Scales such as 0.24 and 2/3 have no exact binary form, so this comparison allows a few units
    // in the last place.
    EXPECT_DOUBLE_EQ(plan.scale, c.expected.scale);
  }
}

TEST(ResampleOwnedRgbaFloat32Test, SameSizeIsAnExactCopyWithMetadata) {
  OwnedRgbaFloat32Frame source = Ramp(37, 11);
  const FrameConversion out = ResampleOwnedRgbaFloat32(source, {0, 0, 37, 11});
  ASSERT_EQ(out.status, FrameConversionStatus::kOk);
  // No tolerance here: when the size does not change, even rounding noise from a filter pass would
  // be a failure.
  EXPECT_EQ(out.frame->pixels(), source.pixels());
  EXPECT_EQ(out.frame->layout().color_encoding, 2);
  EXPECT_EQ(out.frame->layout().alpha, AlphaAssociation::kStraight);
}

TEST(ResampleOwnedRgbaFloat32Test, EnlargesAndRefusesBadInput) {
  // Both sides grow by four. A flat colour must stay flat when enlarged, edges included, so any
  // drift means that the filter weights do not add up to one. Red and blue differ, which also
  // exposes swapped channels.
  const FrameConversion up = ResampleOwnedRgbaFloat32(Solid(4, 3, 0.25f, 0.5f, 0.75f, 1.0f), {0, 0, 16, 12});
  ASSERT_EQ(up.status, FrameConversionStatus::kOk);
  ASSERT_EQ(up.frame->width(), 16);
  ASSERT_EQ(up.frame->height(), 12);
  for (std::size_t i = 0; i < up.frame->pixels().size(); i += 4) {
    ASSERT_NEAR(up.frame->pixels()[i], 0.25f, 1e-5f);
    ASSERT_NEAR(up.frame->pixels()[i + 2], 0.75f, 1e-5f);
  }
  EXPECT_EQ(ResampleOwnedRgbaFloat32(OwnedRgbaFloat32Frame{}, {0, 0, 4, 4}).status,
            FrameConversionStatus::kInvalidFrame);
}

TEST(ResampleOwnedRgbaFloat32Test, StraightAlphaIsWeightedWhilePremultipliedIsNot) {
  // Left half transparent red, right half opaque green: a straight frame keeps pure green where
  // the filter mixes the halves; a premultiplied one filters colour as it is.
  for (const AlphaAssociation alpha : {AlphaAssociation::kStraight, AlphaAssociation::kPremultiplied}) {
    // Both passes use the same pixel values; only the alpha association differs, so a different
    // result can only come from how the filter treats it.
    OwnedRgbaFloat32Frame frame = Frame(8, 1, alpha);
    for (int x = 0; x < 8; ++x) {
      float* px = frame.pixels().data() + x * 4;
      if (x < 4)
        px[0] = 1.0f, px[3] = 0.0f;
      else
        px[1] = 1.0f, px[3] = 1.0f;
    }
    const FrameConversion out = ResampleOwnedRgbaFloat32(frame, {0, 0, 2, 1});
    ASSERT_EQ(out.status, FrameConversionStatus::kOk);
    // Index 4 is the red of the second output pixel. It stands over the green half, so red gets
    // there only through filter taps reaching across the middle.
    const float red_right = out.frame->pixels()[4];
    if (alpha == AlphaAssociation::kStraight)
      EXPECT_NEAR(red_right, 0.0f, 1e-5f);
    else
      EXPECT_GT(red_right, 0.0f);
  }
}

// The layer's colour is added whole and only the source is scaled by 1 - alpha: at 0.25 that is
// 0.2 × 0.75 + 0.5 = 0.65. Alpha above 1 acts as 1. Zero, negative and NaN alpha leave the source
// untouched, although plain addition would give 0.7 at zero.
TEST(ComposeDraftPreviewTest, AlphaCasesOverTheSource) {
  struct Case {
    float alpha;
    float expected;  // layer colour 0.5 over source colour 0.2
  };
  const Case cases[] = {{1.0f, 0.5f},  {0.25f, std::fma(0.2f, 0.75f, 0.5f)},
                        {4.0f, 0.5f},  {0.0f, 0.2f},
                        {-1.0f, 0.2f}, {std::numeric_limits<float>::quiet_NaN(), 0.2f}};
  const OwnedRgbaFloat32Frame source = Solid(64, 48, 0.2f, 0.2f, 0.2f, 0.6f);
  // The rendered colour 0.9 matches none of the expected values, so falling back to the rendered
  // frame could not pass unnoticed.
  const OwnedRgbaFloat32Frame rendered = Solid(32, 24, 0.9f, 0.9f, 0.9f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    // At scale 0.5 the layer box 8..24 by 6..18 becomes 16..48 by 12..36 in the source. Its centre
    // is (32, 24), the pixel probed below.
    const FrameConversion out =
        ComposeDraftPreview(source, rendered, Layer(8, 6, 24, 18, 0.5f, c.alpha), 0.5, false);
    ASSERT_EQ(out.status, FrameConversionStatus::kOk);
    const OwnedRgbaFloat32Frame& f = *out.frame;
    const auto at = [&](int x, int y, int ch) { return f.pixels()[(y * 64 + x) * 4 + ch]; };
    // Inside the enlarged layer, away from its soft edge.
    EXPECT_NEAR(at(32, 24, 0), c.expected, 1e-5f);
    EXPECT_NEAR(at(32, 24, 2), c.expected, 1e-5f);
    EXPECT_FLOAT_EQ(at(32, 24, 3), 0.6f);  // the source's alpha stays
    // Outside the window the result is the source itself.
    EXPECT_FLOAT_EQ(at(2, 2, 0), 0.2f);
    EXPECT_FLOAT_EQ(at(60, 44, 1), 0.2f);
  }
}

TEST(ComposeDraftPreviewTest, OnlyTheWindowAroundTheLayerChanges) {
  // A ramp rather than a flat colour, so source pixels written back to the wrong place would
  // differ.
  const OwnedRgbaFloat32Frame source = Ramp(80, 60);
  const OwnedRgbaFloat32Frame rendered = Solid(40, 30, 0.0f, 0.0f, 0.0f, 1.0f);
  const FrameConversion out =
      ComposeDraftPreview(source, rendered, Layer(10, 10, 20, 16, 1.0f, 1.0f), 0.5, false);
  ASSERT_EQ(out.status, FrameConversionStatus::kOk);
  // Window: columns 17..43, rows 17..35 (layer ×2 plus a three-pixel margin).
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) {
      const bool in_window = x >= 17 && x < 43 && y >= 17 && y < 35;
      if (in_window) continue;
      const std::size_t i = (y * 80 + x) * 4;
      // Compared exactly, since pixels outside the window must be carried over and not blended or
      // filtered.
      ASSERT_EQ(out.frame->pixels()[i], source.pixels()[i]) << x << "," << y;
    }
  }
  // Column 30, row 26 is the centre of the enlarged layer, 20..40 by 20..32. An opaque white layer
  // gives 1 there, while the black rendered frame would give 0.
  EXPECT_NEAR(out.frame->pixels()[(26 * 80 + 30) * 4], 1.0f, 1e-5f);
}

// A layer that cannot be used is not an error: the call still succeeds and returns the rendered
// frame at source size. The colours tell the outcomes apart: 0.7 is the rendered frame, 0.5 the
// layer and 0.2 the source.
TEST(ComposeDraftPreviewTest, UnusableLayersFallBackToEnlargingTheRenderedFrame) {
  const OwnedRgbaFloat32Frame source = Solid(64, 48, 0.2f, 0.2f, 0.2f, 1.0f);
  const OwnedRgbaFloat32Frame rendered = Solid(32, 24, 0.7f, 0.7f, 0.7f, 1.0f);
  PresentedLayer absent = Layer(8, 6, 24, 18, 0.5f, 1.0f);
  absent.present = 0;
  PresentedLayer short_alpha = Layer(8, 6, 24, 18, 0.5f, 1.0f);
  short_alpha.alpha.pop_back();
  struct Case {
    const char* name;
    PresentedLayer layer;
    bool skip;
  };
  // Each row spoils one thing in a layer that otherwise fits the 32 × 24 rendered frame. A right
  // edge of 33 is one pixel too far, equal left and right edges make the box empty, and the short
  // alpha has 191 values for 192 pixels.
  const Case cases[] = {
      {"skip flag", Layer(8, 6, 24, 18, 0.5f, 1.0f), true},
      {"absent", absent, false},
      {"partly outside", Layer(20, 6, 33, 18, 0.5f, 1.0f), false},
      {"negative origin", Layer(-1, 6, 4, 18, 0.5f, 1.0f), false},
      {"empty", PresentedLayer{1, 8, 6, 8, 18, {}, {}}, false},
      {"short alpha", short_alpha, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameConversion out = ComposeDraftPreview(source, rendered, c.layer, 0.5, c.skip);
    ASSERT_EQ(out.status, FrameConversionStatus::kOk);
    ASSERT_EQ(out.frame->width(), 64);
    EXPECT_NEAR(out.frame->pixels()[(24 * 64 + 32) * 4], 0.7f, 1e-5f);
    // The corner lies outside the layer's window, so 0.7 here shows that the whole frame was
    // replaced and not just the window.
    EXPECT_NEAR(out.frame->pixels()[0], 0.7f, 1e-5f);
  }
}

TEST(ComposeDraftPreviewTest, RefusesBadScalesAndFrames) {
  const OwnedRgbaFloat32Frame source = Solid(8, 8, 0.2f, 0.2f, 0.2f, 1.0f);
  const OwnedRgbaFloat32Frame rendered = Solid(4, 4, 0.2f, 0.2f, 0.2f, 1.0f);
  const PresentedLayer layer = Layer(0, 0, 2, 2, 0.5f, 1.0f);
  // The frames and layer fit together at 0.5, so the scale alone causes each refusal. A draft may
  // not be larger than its source, hence 1.5 is refused too.
  for (const double scale :
       {0.0, -0.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1.5}) {
    EXPECT_EQ(ComposeDraftPreview(source, rendered, layer, scale, false).status,
              FrameConversionStatus::kInvalidFrame)
        << scale;
  }
  EXPECT_EQ(ComposeDraftPreview(OwnedRgbaFloat32Frame{}, rendered, layer, 0.5, false).status,
            FrameConversionStatus::kInvalidFrame);
  EXPECT_EQ(ComposeDraftPreview(source, OwnedRgbaFloat32Frame{}, layer, 0.5, false).status,
            FrameConversionStatus::kInvalidFrame);
}

// The sequence extent is accepted when the outer frame has its width and at least its height, and
// the picture has its width, is not empty and is no taller. An offset picture or sequence is
// refused.
TEST(PremiereSequenceCanvasExtentTest, Table) {
  struct Case {
    const char* name;
    FrameExtent outer, picture, sequence;
    bool fits;
  };
  const Case cases[] = {
      {"letterboxed picture", {0, 0, 1920, 1080}, {0, 0, 1920, 800}, {0, 0, 1920, 1080}, true},
      {"same size", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true},
      {"taller outer", {0, 0, 1920, 1200}, {0, 0, 1920, 1}, {0, 0, 1920, 1080}, true},
      {"picture one pixel narrower", {0, 0, 1920, 1080}, {0, 0, 1919, 800}, {0, 0, 1920, 1080}, false},
      {"picture taller than sequence", {0, 0, 1920, 1200}, {0, 0, 1920, 1081}, {0, 0, 1920, 1080}, false},
      {"empty picture", {0, 0, 1920, 1080}, {0, 0, 1920, 0}, {0, 0, 1920, 1080}, false},
      {"outer shorter", {0, 0, 1920, 1079}, {0, 0, 1920, 800}, {0, 0, 1920, 1080}, false},
      {"outer wider", {0, 0, 1921, 1080}, {0, 0, 1920, 800}, {0, 0, 1920, 1080}, false},
      {"empty sequence", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"offset picture", {0, 0, 1920, 1080}, {0, 1, 1920, 800}, {0, 0, 1920, 1080}, false},
      {"offset sequence", {0, 0, 1920, 1080}, {0, 0, 1920, 800}, {1, 0, 1920, 1080}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FrameExtent> canvas = PremiereSequenceCanvasExtent(c.outer, c.picture, c.sequence);
    ASSERT_EQ(canvas.has_value(), c.fits);
    if (c.fits) {
      // The answer is the sequence's extent, not the outer frame's: with an outer height of 1200
      // the canvas is still 1080 high.
      EXPECT_EQ(*canvas, c.sequence);
    }
  }
}

TEST(PlaceAdobeFrameOnCanvasTest, PlacesRowsAndCutsAtTheBottom) {
  const OwnedRgbaFloat32Frame picture = Ramp(5, 4);
  struct Case {
    std::int64_t canvas_height, offset, placed;
  };
  // With offset 2 the four picture rows land on canvas rows 2 to 5. With offset 6 only the first
  // two fit. An offset equal to the canvas height is allowed and leaves the canvas all zero.
  for (const Case c : {Case{8, 2, 4}, Case{8, 6, 2}, Case{8, 8, 0}, Case{4, 0, 4}}) {
    SCOPED_TRACE(c.offset);
    const FrameConversion out = PlaceAdobeFrameOnCanvas(picture, {0, 0, 5, c.canvas_height}, c.offset);
    ASSERT_EQ(out.status, FrameConversionStatus::kOk);
    const std::vector<float> pixels(out.frame->pixels().begin(), out.frame->pixels().end());
    for (std::int64_t row = 0; row < c.canvas_height; ++row) {
      const std::int64_t r = row - c.offset;
      for (std::int64_t i = 0; i < 20; ++i) {
        // The range test on r comes first, so the picture is never indexed with a row it does not
        // have. Each row is 5 pixels of 4 floats, hence 20.
        const float expected = r >= 0 && r < c.placed ? picture.pixels()[r * 20 + i] : 0.0f;
        ASSERT_EQ(pixels[row * 20 + i], expected) << row;
      }
    }
    EXPECT_EQ(out.frame->layout().color_encoding, picture.layout().color_encoding);
  }
  // Refused in turn: a canvas of another width, a canvas not starting at zero, a negative offset,
  // and offset 9 on 8 rows, one past the last accepted value.
  for (const auto& [canvas, offset] :
       {std::pair{FrameExtent{0, 0, 6, 8}, 0}, std::pair{FrameExtent{0, 1, 5, 8}, 0},
        std::pair{FrameExtent{0, 0, 5, 8}, -1}, std::pair{FrameExtent{0, 0, 5, 8}, 9}}) {
    EXPECT_EQ(PlaceAdobeFrameOnCanvas(picture, canvas, offset).status,
              FrameConversionStatus::kGeometryMismatch);
  }
  // An invalid frame is reported as a geometry mismatch here, unlike the resampling and composing
  // calls, which answer kInvalidFrame.
  EXPECT_EQ(PlaceAdobeFrameOnCanvas(OwnedRgbaFloat32Frame{}, {0, 0, 5, 8}, 0).status,
            FrameConversionStatus::kGeometryMismatch);
}

TEST(CompositeLoadingNoticeTest, DrawsOnValidFramesOnly) {
  OwnedRgbaFloat32Frame frame = Solid(320, 180, 0.1f, 0.1f, 0.1f, 1.0f);
  // The notice is drawn into the frame itself, so the earlier pixels have to be copied first.
  const std::vector<float> before(frame.pixels().begin(), frame.pixels().end());
  ASSERT_TRUE(CompositeLoadingNotice(frame));
  EXPECT_NE(std::vector<float>(frame.pixels().begin(), frame.pixels().end()), before);
  OwnedRgbaFloat32Frame invalid;
  EXPECT_FALSE(CompositeLoadingNotice(invalid));
}

TEST(CompositeLoadingNoticeTest, ViewRowZeroIsThePictureBottom) {
  // The notice drawn through the upward view equals the notice drawn on a top-down copy of the
  // frame turned upside down.
  OwnedRgbaFloat32Frame frame = Ramp(160, 90);
  OwnedRgbaFloat32Frame flipped = Frame(160, 90);
  // The flipped copy must be taken before the notice is drawn, or it would already contain one. A
  // row is 160 pixels of 4 floats, 640 in all.
  for (int y = 0; y < 90; ++y) {
    std::copy_n(frame.pixels().data() + (89 - y) * 640, 640, flipped.pixels().data() + y * 640);
  }
  ASSERT_TRUE(CompositeLoadingNotice(frame));
  const PixelBounds bounds{0, 0, 160, 90};
  ASSERT_TRUE(CompositeColdRuntimeLoadingNotification({flipped.pixels().data(), 640 * 4, bounds, 4}, bounds,
                                                      bounds, bounds));
  for (int y = 0; y < 90; ++y) {
    for (int i = 0; i < 640; ++i) {
      // Every float is compared, so the pixels around the notice must have stayed the same as
      // well.
      ASSERT_EQ(frame.pixels()[y * 640 + i], flipped.pixels()[(89 - y) * 640 + i]) << y;
    }
  }
}

}  // namespace
}  // namespace quorbelix::adobe
