/*
 * Pins down how a square decoded face is warped into a region of a frame, blended there under a
 * mask, and cut by a matte, for tightly packed float images. The early tests take each step alone:
 * filter choice, region bounds, warp, then blend. The last test runs the whole chain through
 * PasteBackFloat and WarpDecodedPasteBackRoi. Expected values are worked out by hand or rebuilt
 * from the single-pixel functions, and refusals are checked by status code, by message or by both.
 * The tests share constants but no images; only the failing parallel loop touches process-wide
 * state, which it must put back before other tests run.
 */
#include "compositing/decoded_face_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <string>
#include <vector>

#include "tests/support/float_images.h"
#include "tests/support/parallel_loop.h"

namespace quorbelix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Matrix3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

using Image = testing::OwnedFloatImage;
using testing::ScaledCrop;

// Cubic needs both flags false, a nonzero third argument and a finite size above zero; a failure
// of any one condition falls back to bilinear instead of reporting an error.
TEST(DecodedWarpHelpersTest, FilterChoice) {
  EXPECT_EQ(SelectDecodedWarpFilter(false, false, 512, 300.0), DecodedWarpFilter::kAdaptiveCubic);
  // 4.9e-324 is the smallest positive double, so the size test is a plain "greater than zero" with
  // no tolerance.
  EXPECT_EQ(SelectDecodedWarpFilter(false, false, 512, 4.9e-324), DecodedWarpFilter::kAdaptiveCubic);
  for (const double size : {0.0, -1.0, kInf, kNaN}) {
    EXPECT_EQ(SelectDecodedWarpFilter(false, false, 512, size), DecodedWarpFilter::kBilinear) << size;
  }
  EXPECT_EQ(SelectDecodedWarpFilter(false, false, 0, 300.0), DecodedWarpFilter::kBilinear);
  EXPECT_EQ(SelectDecodedWarpFilter(true, false, 512, 300.0), DecodedWarpFilter::kBilinear);
  EXPECT_EQ(SelectDecodedWarpFilter(false, true, 512, 300.0), DecodedWarpFilter::kBilinear);
}

TEST(DecodedWarpHelpersTest, Bounds) {
  // The near side would start at -2 because of the margin, but is clipped to the frame at 0. The
  // far side is 512 + 3 = 515, which the frame has room for.
  EXPECT_EQ(WarpedCropBounds(kIdentity, 512, 1920, 1080), cv::Rect(0, 0, 515, 515));
  // Worked in x: the near corner 100.25 floors to 100, less 2 gives 98. The far corner 0.5 * 512 +
  // 100.25 = 356.25 floors to 356, plus 3 gives an exclusive end of 359, so the width is 359 - 98
  // = 261. In y, 50.75 and 306.75 give 48 and 309, again 261.
  EXPECT_EQ(WarpedCropBounds({0.5, 0, 100.25, 0, 0.5, 50.75, 0, 0, 1}, 512, 1920, 1080),
            cv::Rect(98, 48, 261, 261));
  EXPECT_EQ(WarpedCropBounds({1, 0, 0, 0, 1, 0, 0, 0, 0}, 512, 1920, 1080), cv::Rect());  // w = 0 at (0, 0)
  // A crop wholly to the right of the frame gives the same empty rectangle as a degenerate matrix
  // or an empty frame, so callers have a single case to test for.
  EXPECT_EQ(WarpedCropBounds({1, 0, 5000, 0, 1, 0, 0, 0, 1}, 512, 1920, 1080), cv::Rect());
  EXPECT_EQ(WarpedCropBounds(kIdentity, 512, 0, 1080), cv::Rect());
}

TEST(WarpDecodedFaceRoiTest, RefusesBadLayoutsAndRegistration) {
  Image decoded(8, 8, 3, 0.5f), out(8, 8, 3);
  Status status =
      WarpDecodedFaceRoi(decoded.cview(), kIdentity, 3.5, 0, DecodedWarpFilter::kBilinear, out.view());
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid decoded face warp or registration.");
  // The all-zero matrix cannot be inverted, and the other has an infinite translation. Both share
  // the message used for a bad offset.
  for (const Matrix3& m : {Matrix3{}, Matrix3{1, 0, kInf, 0, 1, 0, 0, 0, 1}}) {
    EXPECT_EQ(WarpDecodedFaceRoi(decoded.cview(), m, 0, 0, DecodedWarpFilter::kBilinear, out.view()).message,
              "Invalid decoded face warp or registration.");
  }
  // The enum is built from a number outside its two filters; it must be refused as an argument,
  // not treated as one of them.
  EXPECT_EQ(WarpDecodedFaceRoi(decoded.cview(), kIdentity, 0, 0, DecodedWarpFilter(2), out.view()).code,
            StatusCode::kInvalidArgument);
  Image wide(8, 7, 3);
  FloatImageView bottom_up = decoded.cview();
  bottom_up.data = decoded.at(0, 7);
  // Starting at row 7 and stepping back 8 * 3 = 24 floats describes the same pixels bottom row
  // first. The memory is valid, so only the layout rule can refuse it.
  bottom_up.row_stride = -24;
  Image four(8, 8, 4);
  // Four refusals in turn: a face that is not square, a negative stride, four channels, and a
  // target that is the source itself.
  for (const FloatImageView& bad : {wide.cview(), bottom_up, four.cview(), decoded.cview()}) {
    // Only the last view begins at the first decoded pixel, since the bottom-up one begins at row
    // 7. That one alone is paired with its own buffer, which makes the warp in place.
    const MutableFloatImageView target = bad.data == decoded.pixels.data() ? decoded.view() : out.view();
    status = WarpDecodedFaceRoi(bad, kIdentity, 0, 0, DecodedWarpFilter::kBilinear, target);
    EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
    EXPECT_EQ(status.message, "Invalid decoded face warp layout.");
  }
}

TEST(WarpDecodedFaceRoiTest, EdgeIsReplicatedOutsideTheFaceAtEveryOffset) {
  // The last column differs from the rest, so the border rule shows: zeros, the interior or the edge.
  Image decoded(512, 512, 3, 0.6f);
  // Just column 511 is set to 0.9, so a sample beyond the right side reads 0.9 if the edge is
  // repeated and 0.6 if the interior leaks in.
  for (int y = 0; y < 512; ++y)
    for (int c = 0; c < 3; ++c) decoded.at(511, y)[c] = 0.9f;
  for (const DecodedWarpFilter filter : {DecodedWarpFilter::kBilinear, DecodedWarpFilter::kAdaptiveCubic}) {
    for (const double offset : {0.0, 0.25}) {
      SCOPED_TRACE(::testing::Message() << "filter " << int(filter) << " offset " << offset);
      // Rows of 520 pixels in a buffer 530 wide: every pixel of the rows is written (the paste
      // relies on it, its region face is not cleared first), the ten beyond each row never.
      Image out(530, 4, 3, -1.0f);
      // The stride is counted in floats and spans the full 530 pixels, while the width says 520,
      // which leaves ten pixels of padding that must keep their -1.
      const MutableFloatImageView rows{out.pixels.data(), 520, 4, 3, 530 * 3};
      ASSERT_TRUE(WarpDecodedFaceRoi(decoded.cview(), kIdentity, offset, 0, filter, rows).ok());
      EXPECT_NEAR(out.at(100, 1)[0], 0.6f, 1e-5);
      EXPECT_NEAR(out.at(515, 1)[0], 0.9f, 1e-5);  // beyond the face: its edge
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 530; ++x) {
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(out.at(x, y)[c] == -1.0f, x >= 520) << x << "," << y << " channel " << c;
        }
      }
    }
  }
  // The offset moves the face: at P = 256 a shift of 2 crop pixels is 1 decoded pixel.
  Image ramp(256, 256, 3);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 3; ++c) ramp.at(x, y)[c] = x / 256.0f;
  Image out(256, 256, 3);
  // The ramp makes position readable from the value: offsets are in units of a 512-pixel crop, so
  // 2 * 256 / 512 = 1 and output column 100 shows source column 99.
  ASSERT_TRUE(
      WarpDecodedFaceRoi(ramp.cview(), kIdentity, 2.0, 0, DecodedWarpFilter::kBilinear, out.view()).ok());
  EXPECT_NEAR(out.at(100, 50)[0], 99 / 256.0f, 1e-5);  // content moves right by one decoded pixel
}

TEST(BlendWarpedPasteBackRoiTest, MaskAndStrengthRules) {
  Image original(6, 1, 3, 0.2f), warped(6, 1, 3, 0.8f), mask(6, 1, 1), out(6, 1, 3, -1.0f);
  // The first four masks (NaN, zero, negative, infinite) must leave the pixel alone. Infinity does
  // not count as a large mask, unlike the finite 2, which is clamped to 1.
  const float masks[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, -1.0f,
                         std::numeric_limits<float>::infinity(),  2.0f, 0.5f};
  for (int x = 0; x < 6; ++x) mask.at(x, 0)[0] = masks[x];
  WarpedPasteBackBlendOptions options;
  options.strength = 0.5;
  WarpedPasteBackBlendDiagnostics diagnostics;
  ASSERT_TRUE(BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), options,
                                      &diagnostics)
                  .ok());
  // Exact comparison is meant: an excluded pixel is copied, not mixed with weight 0, which could
  // round differently.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(x, 0)[0], 0.2f) << x;
  EXPECT_FLOAT_EQ(out.at(4, 0)[0], 0.2f * 0.5f + 0.8f * 0.5f);  // mask 2 acts as 1
  // The weight is mask times strength, 0.5 * 0.5 = 0.25, leaving 0.75 for the original.
  EXPECT_FLOAT_EQ(out.at(5, 0)[1], 0.2f * 0.75f + 0.8f * 0.25f);
  EXPECT_FALSE(diagnostics.parallel);

  options.strength = 0.0;
  ASSERT_TRUE(
      BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), options, nullptr)
          .ok());
  for (int x = 0; x < 6; ++x) EXPECT_EQ(out.at(x, 0)[2], 0.2f) << x;
  options.overlay = true;  // the tint shows where the strength is 0
  ASSERT_TRUE(
      BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), options, nullptr)
          .ok());
  // The tint weight is 0.45 times the clamped mask and does not depend on strength: 0.45 * 0.5 =
  // 0.225 here, and the full 0.45 where the mask is 2. Green is tinted towards 1.0 and red towards
  // 0.05.
  EXPECT_FLOAT_EQ(out.at(5, 0)[1], 0.2f * (1 - 0.225f) + 1.0f * 0.225f);
  EXPECT_FLOAT_EQ(out.at(4, 0)[0], 0.2f * (1 - 0.45f) + 0.05f * 0.45f);
  // A mask of 0 keeps the overlay out as well, so the tint marks exactly the pixels an edit could
  // reach.
  EXPECT_EQ(out.at(1, 0)[1], 0.2f);
}

TEST(BlendWarpedPasteBackRoiTest, PremultipliedAlphaAndEncodings) {
  Image original(1, 1, 4), warped(1, 1, 3, 0.5f), mask(1, 1, 1, 0.5f), out(1, 1, 4, -1.0f);
  const float colour[4] = {0.1f, 0.2f, 0.3f, 0.5f};
  std::copy(colour, colour + 4, original.pixels.begin());
  WarpedPasteBackBlendOptions options;
  options.strength = 1.0;
  options.encoding = HostEncoding::kLinearRec709;
  ASSERT_TRUE(BlendWarpedPasteBackRoi(original.cview(true), warped.cview(), mask.cview(), out.view(), options,
                                      nullptr)
                  .ok());
  float host_edit[3];
  const float half[3] = {0.5f, 0.5f, 0.5f};
  // The edit arrives in sRGB while the host pixel is linear, so the expected value converts the
  // edit first, using the library's own conversion.
  SrgbToHostEncodedPixel(half, host_edit, HostEncoding::kLinearRec709);
  for (int c = 0; c < 3; ++c) {
    // Red is divided by alpha, 0.1 / 0.5 = 0.2, mixed half and half with the converted edit, then
    // multiplied by 0.5 again. Mixing without the division would give the edit too much weight in
    // a translucent pixel.
    EXPECT_FLOAT_EQ(out.at(0, 0)[c], 0.5f * (colour[c] / 0.5f * 0.5f + host_edit[c] * 0.5f)) << c;
  }
  EXPECT_EQ(out.at(0, 0)[3], 0.5f);
  options.encoding = HostEncoding::kSrgb;  // no division for sRGB
  ASSERT_TRUE(BlendWarpedPasteBackRoi(original.cview(true), warped.cview(), mask.cview(), out.view(), options,
                                      nullptr)
                  .ok());
  // Here the stored 0.1 is mixed as it stands: 0.05 + 0.25 = 0.3. The same view under linear
  // encoding went through the division above.
  EXPECT_FLOAT_EQ(out.at(0, 0)[0], 0.1f * 0.5f + 0.5f * 0.5f);
  // In place: the original is its own output and keeps its alpha.
  ASSERT_TRUE(BlendWarpedPasteBackRoi(original.cview(true), warped.cview(), mask.cview(), original.view(),
                                      options, nullptr)
                  .ok());
  EXPECT_FLOAT_EQ(original.at(0, 0)[0], 0.1f * 0.5f + 0.5f * 0.5f);
  EXPECT_EQ(original.at(0, 0)[3], 0.5f);
}

// Rows wider than the blend converts at once, with unchanged pixels scattered among the changing
// ones: every pixel equals the pixel-by-pixel rule built from the single-pixel mixing function.
TEST(BlendWarpedPasteBackRoiTest, LogEncodedRowsMatchThePixelRule) {
  constexpr int kWidth = 700;
  constexpr float kGreen[3] = {0.05f, 1.0f, 0.3f};
  // Nine masks repeat along the row, mixing skipped and changed pixels so that any batching has
  // gaps to handle. Row 1 starts three entries later, so the two rows have different gaps.
  const float masks[] = {0.3f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f, 2.0f, -1.0f, 0.7f, 0.05f,
                         1.0f};
  Image original(kWidth, 2, 4), warped(kWidth, 2, 3), mask(kWidth, 2, 1), out(kWidth, 2, 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Every fourth pixel is opaque, and the others run from 0.25 to 0.55, so neighbours need
      // different divisors.
      const float alpha = x % 4 == 0 ? 1.0f : 0.25f + 0.05f * (x % 7);
      const float colour[4] = {0.1f + 0.001f * x * alpha, 0.4f * alpha, (0.6f - 0.0005f * x) * alpha, alpha};
      std::copy(colour, colour + 4, original.at(x, y));
      const float edit[3] = {0.001f * x, 0.9f - 0.001f * x, y * 0.5f};
      std::copy(edit, edit + 3, warped.at(x, y));
      mask.at(x, y)[0] = masks[(x + 3 * y) % 9];
    }
  }
  // One green value is NaN at a pixel whose mask is 1: (500 + 3) % 9 = 8 picks the last entry. It
  // must be sanitized when the pixel changes, yet copied untouched when strength is 0 without the
  // overlay.
  original.at(500, 1)[1] = kNaN;
  for (const HostEncoding encoding :
       {HostEncoding::kRec709Gamma24, HostEncoding::kDaVinciIntermediateWideGamut, HostEncoding::kAcesCctAp1,
        HostEncoding::kLinearRec709}) {
    for (const double strength : {0.0, 0.6, 1.0}) {
      for (const bool overlay : {false, true}) {
        SCOPED_TRACE(std::string(HostEncodingName(encoding)) + " strength " + std::to_string(strength) +
                     (overlay ? " overlay" : ""));
        WarpedPasteBackBlendOptions options;
        options.strength = strength;
        options.encoding = encoding;
        options.overlay = overlay;
        ASSERT_TRUE(BlendWarpedPasteBackRoi(original.cview(true), warped.cview(), mask.cview(), out.view(),
                                            options, nullptr)
                        .ok());
        int unlike = 0;
        for (int y = 0; y < 2; ++y) {
          for (int x = 0; x < kWidth; ++x) {
            const float* o = original.at(x, y);
            const float m = mask.at(x, y)[0];
            const float b = std::min(m, 1.0f) * static_cast<float>(strength);
            // Starts as a copy of the original, so a skipped pixel is expected back bit for bit
            // and alpha is carried over.
            float expected[4] = {o[0], o[1], o[2], o[3]};
            // With the overlay on, a pixel counts as changed even at weight 0, so it still goes
            // through the division and both mixes.
            if (m > 0.0f && std::isfinite(m) && (overlay || b > 0.0f)) {
              float c[3] = {o[0], o[1], o[2]};
              if (!std::isfinite(c[1])) SanitizedHostPixel(o, c, encoding);
              const float a = HostUnpremultiplyAlpha(o, 4, true, encoding);
              float straight[3] = {c[0] / a, c[1] / a, c[2] / a};
              MixEditedSrgbPixelInHostEncoding(straight, warped.at(x, y), b, encoding, expected);
              for (int k = 0; k < 3; ++k) expected[k] *= a;
              if (overlay) {
                // The tint is laid over the finished edit, so its input is derived from the first
                // result. Going back through the multiplied value, not a kept straight one,
                // repeats the rounding that the bitwise comparison depends on.
                for (int k = 0; k < 3; ++k) straight[k] = expected[k] / a;
                MixEditedSrgbPixelInHostEncoding(straight, kGreen, 0.45f * std::min(m, 1.0f), encoding,
                                                 expected);
                for (int k = 0; k < 3; ++k) expected[k] *= a;
              }
            }
            // Bytes are compared because NaN is unequal to itself, and the copied NaN pixel has to
            // count as a match. Counting mismatches gives one failure per combination instead of
            // up to 1400.
            unlike += std::memcmp(expected, out.at(x, y), sizeof(expected)) != 0;
          }
        }
        EXPECT_EQ(unlike, 0);
      }
    }
  }
}

TEST(BlendWarpedPasteBackRoiTest, ParallelFromSixtyFiveThousandPixelsAndFailures) {
  // The two heights straddle the threshold: 256 * 255 = 65280 pixels stay serial, 256 * 256 =
  // 65536 go parallel.
  for (const auto& [height, parallel] : {std::pair{255, false}, std::pair{256, true}}) {
    Image original(256, height, 3, 0.1f), warped(256, height, 3, 0.9f), mask(256, height, 1, 1.0f),
        out(256, height, 3);
    WarpedPasteBackBlendDiagnostics diagnostics;
    ASSERT_TRUE(
        BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), {}, &diagnostics)
            .ok());
    EXPECT_EQ(diagnostics.parallel, parallel);
    // With default options and a mask of 1 the edit replaces the original exactly, checked in the
    // last row so that a missed final stripe would show.
    EXPECT_EQ(out.at(200, height - 1)[2], 0.9f);
    WarpedPasteBackBlendOptions serial;
    serial.serial = true;
    ASSERT_TRUE(BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), serial,
                                        &diagnostics)
                    .ok());
    // The same diagnostics object held true after the parallel run at height 256, so false here
    // shows that the call writes the field each time.
    EXPECT_FALSE(diagnostics.parallel);
  }
  Image original(4, 4, 3), warped(4, 4, 3), mask(4, 4, 1), out(4, 4, 3), small(4, 3, 3), four(4, 4, 4);
  EXPECT_EQ(BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), small.view(), {}, nullptr)
                .message,
            "Invalid warped paste-back ROI layout.");
  EXPECT_EQ(
      BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), four.view(), {}, nullptr).code,
      StatusCode::kInvalidLayout);
  WarpedPasteBackBlendOptions bad;
  bad.strength = kNaN;
  EXPECT_EQ(BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), bad, nullptr)
                .message,
            "Invalid warped paste-back blend options.");
  bad.strength = 1.0;
  // Strength is valid again by now, so the out-of-range encoding is the only reason left to
  // refuse.
  bad.encoding = HostEncoding(6);
  EXPECT_EQ(
      BlendWarpedPasteBackRoi(original.cview(), warped.cview(), mask.cview(), out.view(), bad, nullptr).code,
      StatusCode::kInvalidArgument);
}

// While alive, OpenCV's parallel loop fails as a broken worker pool would: every OpenCV call that
// goes parallel throws OpenCV's exception before running a row.
class FailingParallelLoop {
 public:
  // The backend is global to the process, so every OpenCV loop is affected while this object
  // lives, not just the warp under test.
  FailingParallelLoop() { cv::parallel::setParallelForBackend(std::make_shared<Backend>()); }
  ~FailingParallelLoop() {
    // Installs the shared test backend, not whatever was active before, so these objects should
    // not be nested.
    cv::parallel::setParallelForBackend(quorbelix::testing::TestParallelLoopBackend());
  }
  // A copy would restore the working loop when it died, while the other object was still meant to
  // keep it failing.
  FailingParallelLoop(const FailingParallelLoop&) = delete;
  FailingParallelLoop& operator=(const FailingParallelLoop&) = delete;

 private:
  struct Backend : cv::parallel::ParallelForAPI {
    void parallel_for(int, FN_parallel_for_body_cb_t, void*) override {
      // CV_Error throws cv::Exception carrying this text, which the test later looks for inside
      // the status message.
      CV_Error(cv::Error::StsInternal, "worker pool unavailable");
    }
    int getThreadNum() const override { return 0; }
    int getNumThreads() const override { return 4; }
    int setNumThreads(int) override { return 4; }
    const char* getName() const override { return "failing"; }
  };
};

TEST(DecodedWarpFailureTest, AnOpenCvExceptionBecomesAnInternalStatusWithItsPrefix) {
  // Large enough for the warp to go parallel.
  Image decoded(512, 512, 3, 0.5f), face(600, 300, 3);
  const auto warp = [&] {
    return WarpDecodedFaceRoi(decoded.cview(), kIdentity, 0, 0, DecodedWarpFilter::kBilinear, face.view());
  };
  Status status;
  {
    // The inner scope limits the failure to one call. If the exception escaped the warp, unwinding
    // would still run the destructor and give later tests a working loop.
    const FailingParallelLoop failing;
    status = warp();
  }
  EXPECT_EQ(status.code, StatusCode::kInternal);
  // rfind with position 0 can match only at the start, so this checks the prefix. The text after
  // it comes from OpenCV and is searched only for the thrown phrase.
  EXPECT_EQ(status.message.rfind("Decoded face warp failed: ", 0), 0u) << status.message;
  EXPECT_NE(status.message.find("worker pool unavailable"), std::string::npos) << status.message;
  // The warp works again once the failing loop is gone.
  EXPECT_TRUE(warp().ok());
}

TEST(ApplyPremultipliedMatteRoiTest, AlphaRules) {
  struct Case {
    HostAlpha rule;
    float alpha, r, g, b;
  } cases[] = {{HostAlpha::kStraight, 0.25f, 0.05f, 0.1f, 0.15f},
               {HostAlpha::kPremultiplied, 0.25f, 0.1f, 0.2f, 0.3f},
               {HostAlpha::kIgnored, 0.5f, 0.1f, 0.2f, 0.3f}};
  for (const Case& c : cases) {
    Image pixel(1, 1, 4), matte(1, 1, 1, 0.5f);
    const float values[4] = {0.2f, 0.4f, 0.6f, 0.5f};
    std::copy(values, values + 4, pixel.pixels.begin());
    ASSERT_TRUE(ApplyPremultipliedMatteRoi(pixel.view(), matte.cview(), c.rule).ok());
    EXPECT_FLOAT_EQ(pixel.pixels[3], c.alpha);
    EXPECT_FLOAT_EQ(pixel.pixels[0], c.r);
    EXPECT_FLOAT_EQ(pixel.pixels[1], c.g);
    EXPECT_FLOAT_EQ(pixel.pixels[2], c.b);
  }
  Image rgb(2, 1, 3, 0.8f), matte(2, 1, 1);
  // An infinite matte counts as 0 and blacks out the first pixel, while 3 is clamped to 1 and
  // leaves the second as it was. Index 3 is the second pixel's red.
  matte.pixels = {std::numeric_limits<float>::infinity(), 3.0f};
  ASSERT_TRUE(ApplyPremultipliedMatteRoi(rgb.view(), matte.cview(), HostAlpha::kIgnored).ok());
  EXPECT_EQ(rgb.pixels[0], 0.0f);
  EXPECT_EQ(rgb.pixels[3], 0.8f);
  Image wrong(2, 2, 1);
  EXPECT_EQ(ApplyPremultipliedMatteRoi(rgb.view(), wrong.cview(), HostAlpha::kIgnored).message,
            "Invalid matte output ROI layout.");
  // An unknown alpha rule is reported as a layout error here, unlike the unknown filter and
  // encoding, which are argument errors.
  EXPECT_EQ(ApplyPremultipliedMatteRoi(rgb.view(), matte.cview(), HostAlpha(3)).code,
            StatusCode::kInvalidLayout);
}

TEST(WholeOperationPasteBackTest, FloatPasteBackAndRegionRecord) {
  Image frame(300, 200, 4, 0.25f), out(300, 200, 4);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) frame.at(x, y)[3] = 0.75f;
  Image decoded(512, 512, 3, 0.9f);
  Image mask(512, 512, 1, 1.0f);
  const CropTransform crop = ScaledCrop(0.25, 50, 20);  // crop covers frame (50..177.75, 20..147.75)
  ASSERT_TRUE(PasteBackFloat(frame.cview(), decoded.cview(), mask.cview(), crop, out.view()).ok());
  EXPECT_FLOAT_EQ(out.at(100, 80)[0], 0.9f);
  EXPECT_EQ(out.at(100, 80)[3], 0.75f);
  EXPECT_EQ(out.at(10, 10)[0], 0.25f);
  // Column 178 is the first whole pixel past the crop's right side at 177.75, so the paste must
  // not bleed into it.
  EXPECT_EQ(out.at(178, 80)[0], 0.25f);
  EXPECT_EQ(
      PasteBackFloat(frame.cview(), decoded.cview(), Image(511, 512, 1).cview(), crop, out.view()).message,
      "Invalid paste-back image layout.");

  WarpRoiComposite composite;
  ASSERT_TRUE(
      WarpDecodedPasteBackRoi(decoded.pixels.data(), 512, crop, 300, 200, false, false, composite).ok());
  // Same margins as in the bounds test: 50 - 2 = 48, 20 - 2 = 18, and the far side 50 + 512 * 0.25
  // = 178 ends at 181, which makes the width 133.
  EXPECT_EQ(composite.x, 48);
  EXPECT_EQ(composite.y, 18);
  EXPECT_EQ(composite.width, 178 - 48 + 3);
  EXPECT_EQ(composite.filter, DecodedWarpFilter::kAdaptiveCubic);
  ASSERT_EQ(composite.colour.size(), std::size_t(composite.width) * composite.height * 3);
  ASSERT_EQ(composite.mask.size(), std::size_t(composite.width) * composite.height);
  // Region pixel (60, 60) is frame pixel (108, 78), which maps back to crop position (232, 232),
  // well inside the face and its mask.
  const std::size_t centre = std::size_t(60) * composite.width + 60;
  EXPECT_NEAR(composite.colour[centre * 3], 0.9f, 1e-5);
  EXPECT_NEAR(composite.mask[centre], 1.0f, 1e-6);
  // The region's first pixel lies two pixels outside the crop, so the mask must be 0 there even
  // though the colour is filled.
  EXPECT_EQ(composite.mask[0], 0.0f);
  EXPECT_NEAR(composite.colour[0], 0.9f, 1e-5);  // outside the crop the face's edge is replicated
  ASSERT_TRUE(
      WarpDecodedPasteBackRoi(decoded.pixels.data(), 512, crop, 300, 200, true, false, composite).ok());
  EXPECT_EQ(composite.filter, DecodedWarpFilter::kBilinear);
  EXPECT_NEAR(composite.colour[0], 0.9f, 1e-5);
  // A crop off the frame is a success with nothing to paste. The composite still held the previous
  // warp, so the call has to empty it.
  ASSERT_TRUE(WarpDecodedPasteBackRoi(decoded.pixels.data(), 512, ScaledCrop(1, 5000, 0), 300, 200, false,
                                      false, composite)
                  .ok());
  EXPECT_EQ(composite.width, 0);
  EXPECT_TRUE(composite.colour.empty());
  EXPECT_EQ(WarpDecodedPasteBackRoi(nullptr, 512, crop, 300, 200, false, false, composite).message,
            "Composite warp received an invalid decoded payload.");
  // The payload pointer is valid here; side 128 with this crop is refused under the transform's
  // message, apart from the payload error above.
  EXPECT_EQ(
      WarpDecodedPasteBackRoi(decoded.pixels.data(), 128, crop, 300, 200, false, false, composite).message,
      "Decoded paste-back transform is invalid.");
}

}  // namespace
}  // namespace quorbelix
