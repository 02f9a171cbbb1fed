/*
 * Checks how a decode made in one face crop is carried into another crop of the same frame.
 * RequestingToOwnCropMap turns two crop transforms into a 3x3 map from requesting-crop pixels to
 * own-crop pixels, and the coverage, decode, flow, alignment and point functions take that map.
 * Images are sampled through the map, while vectors and points go through its inverse. The tests
 * derive the second crop from the first by a known move or scale, so expected values can be worked
 * out by hand.
 */
#include "imaging/own_crop_reuse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/synthetic_landmarks.h"

namespace quorbelix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// EXPECT_TRUE is used because ASSERT_TRUE compiles only in functions returning void; after a
// failure the caller still receives t.
CropTransform FaceCrop(Point2d origin, double width, double roll = 0.0) {
  CropTransform t;
  EXPECT_TRUE(ComputeLandmarkCropTransform(testing::SyntheticFaceLandmarks({origin, width, roll}), t, 512,
                                           2.3, 0.0, -0.125)
                  .ok());
  return t;
}

// The same crop moved by (dx, dy) frame pixels, or scaled about its centre.
CropTransform Moved(const CropTransform& t, double dx, double dy, double scale = 1.0) {
  CropTransform m = t;
  m.center_x += dx;
  m.center_y += dy;
  m.size *= scale;
  // The forward matrix maps frame to crop with s crop pixels per frame pixel, so a smaller m.size
  // gives a larger s. The translation terms cancel the rotated, scaled centre and leave h, which
  // puts the crop centre at (h, h).
  const double s = m.crop_size / m.size, c = std::cos(m.angle), n = std::sin(m.angle), h = m.crop_size / 2.0;
  m.forward = {c * s,  n * s, h - s * (c * m.center_x + n * m.center_y),
               -n * s, c * s, h - s * (c * m.center_y - n * m.center_x),
               0,      0,     1};
  // The inverse copied from t still belongs to the old placement, so it has to be recomputed after
  // forward.
  EXPECT_TRUE(InvertSimilarity(m.forward, m.inverse));
  return m;
}

// Uses smooth patterns, so that interpolated samples stay close to the source. Visibility has one
// cell per 8 x 8 pixels (512 / 64), and its constant 0.75 stands out from the 0 expected where no
// decode reaches.
CropDecodeImages Decode() {
  CropDecodeImages decode;
  decode.neutral.create(512, 512, CV_32FC3);
  decode.edited.create(512, 512, CV_32FC3);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      decode.neutral.at<cv::Vec3f>(y, x) = cv::Vec3f(x / 511.0f, y / 511.0f, 0.5f);
      decode.edited.at<cv::Vec3f>(y, x) =
          cv::Vec3f(0.5f + 0.4f * std::sin(x * 0.05f), y / 511.0f, x / 511.0f);
    }
  }
  decode.visibility.create(64, 64, CV_32FC1);
  decode.visibility.setTo(0.75);
  decode.alignment = NeutralAlignmentResult{2.0, 0.0, 0.97, true};
  return decode;
}

TEST(OwnCropReuseTest, EqualCropsPassEverythingThrough) {
  const CropTransform crop = FaceCrop({900, 500}, 240, 0.2);
  Matrix3 map;
  ASSERT_TRUE(RequestingToOwnCropMap(crop, crop, map).ok());
  EXPECT_TRUE(IsIdentityCropMap(map));
  EXPECT_EQ(OwnCropCoverage(map), 1.0);

  const CropDecodeImages own = Decode();
  CropDecodeImages out;
  ASSERT_TRUE(RemapOwnCropDecode(own, map, out).ok());
  EXPECT_EQ(out.neutral.data, own.neutral.data);  // shared, not copied
  EXPECT_EQ(out.edited.data, own.edited.data);
  EXPECT_FALSE(out.crop_map.has_value());
  EXPECT_TRUE(out.own_neutral.empty());
  ASSERT_TRUE(out.alignment.has_value());
  EXPECT_EQ(out.alignment->dx, 2.0);

  cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(1.0f, -2.0f)), flow_out;
  ASSERT_TRUE(RemapOwnCropFlow(flow, map, flow_out).ok());
  EXPECT_EQ(flow_out.data, flow.data);
  NeutralAlignmentResult shift;
  ASSERT_TRUE(OwnCropAlignmentInRequestingCrop(map, {1.5, -0.5, 0.95, true}, shift).ok());
  EXPECT_NEAR(shift.dx, 1.5, 1e-9);
  EXPECT_NEAR(shift.dy, -0.5, 1e-9);
}

// A requesting crop half the size of the own crop: the map halves lengths, so own-crop vectors
// double in the requesting crop.
TEST(OwnCropReuseTest, HalfSizeRequestingCropDoublesVectors) {
  const CropTransform own = FaceCrop({700, 400}, 300, -0.3);
  const CropTransform requesting = Moved(own, 0, 0, 0.5);
  Matrix3 map;
  ASSERT_TRUE(RequestingToOwnCropMap(requesting, own, map).ok());
  // The root of the 2x2 determinant is the map's uniform scale, whatever the rotation. One
  // requesting pixel spans half the frame distance of an own pixel, hence 0.5.
  EXPECT_NEAR(std::sqrt(map[0] * map[4] - map[1] * map[3]), 0.5, 1e-12);
  EXPECT_EQ(map[6], 0.0);
  EXPECT_EQ(map[8], 1.0);
  EXPECT_EQ(OwnCropCoverage(map), 1.0);

  // A vector of 2 own-crop pixels is divided by the scale 0.5 and becomes 4. Both crops share one
  // angle, so nothing leaks into y.
  cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(2.0f, 0.0f)), out;
  ASSERT_TRUE(RemapOwnCropFlow(flow, map, out).ok());
  for (int y = 0; y < 512; y += 37) {
    for (int x = 0; x < 512; x += 41) {
      ASSERT_NEAR(out.at<cv::Vec2f>(y, x)[0], 4.0f, 1e-5f);
      ASSERT_NEAR(out.at<cv::Vec2f>(y, x)[1], 0.0f, 1e-5f);
    }
  }
  NeutralAlignmentResult shift;
  ASSERT_TRUE(OwnCropAlignmentInRequestingCrop(map, {2.0, 0.0, 0.97, true}, shift).ok());
  EXPECT_NEAR(shift.dx, 4.0, 1e-9);
  EXPECT_NEAR(shift.dy, 0.0, 1e-9);
  EXPECT_EQ(shift.response, 0.97);
  EXPECT_TRUE(shift.valid);

  // Points: the own crop's centre is the requesting crop's centre; a point 10 own pixels right of
  // it is 20 requesting pixels away.
  const Point2d centre = OwnCropPointInRequestingCrop(map, {256, 256});
  EXPECT_NEAR(centre.x, 256.0, 1e-9);
  EXPECT_NEAR(centre.y, 256.0, 1e-9);
  const Point2d right = OwnCropPointInRequestingCrop(map, {266, 256});
  EXPECT_NEAR(std::hypot(right.x - 256, right.y - 256), 20.0, 1e-9);
}

TEST(OwnCropReuseTest, ShiftedCropsCarryTheDecode) {
  const CropTransform own = FaceCrop({600, 600}, 200);
  ASSERT_NEAR(own.angle, 0.0, 0.02);
  // Shift the requesting crop by 16 own-crop pixels along the own crop's x axis.
  const double step = 16.0 * own.size / 512.0;
  // The own crop's x axis in the frame is (cos, sin) of its angle; moving along it keeps map[5] at
  // 0. Requesting pixel x then reads own pixel x + 16.
  const CropTransform requesting = Moved(own, step * std::cos(own.angle), step * std::sin(own.angle));
  Matrix3 map;
  ASSERT_TRUE(RequestingToOwnCropMap(requesting, own, map).ok());
  EXPECT_NEAR(map[2], 16.0, 1e-6);
  EXPECT_NEAR(map[5], 0.0, 1e-6);

  const CropDecodeImages source = Decode();
  CropDecodeImages out;
  ASSERT_TRUE(RemapOwnCropDecode(source, map, out).ok());
  ASSERT_TRUE(out.crop_map.has_value());
  EXPECT_EQ(out.own_edited.data, source.edited.data);
  for (int y = 10; y < 500; y += 49) {
    for (int x = 10; x < 480; x += 47) {
      const cv::Vec3f expected = source.edited.at<cv::Vec3f>(y, x + 16);
      const cv::Vec3f actual = out.edited.at<cv::Vec3f>(y, x);
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(actual[c], expected[c], 1e-4) << x << "," << y;
    }
  }
  // Cells whose neighbourhood leaves the own crop on the right hold no decode.
  for (int ky = 0; ky < 64; ++ky) {
    EXPECT_NEAR(out.visibility.at<float>(ky, 10), 0.75f, 1e-6f);
    EXPECT_EQ(out.visibility.at<float>(ky, 63), 0.0f);
  }
  // 16 pixels are two cells, which alone would leave 62 columns; the neighbourhood rule costs one
  // more, giving 61 of 64.
  EXPECT_NEAR(OwnCropCoverage(map), 61.0 / 64.0, 1e-12);
}

// Having no overlap is a valid outcome, not an error: map and remap both succeed, and only the
// zero coverage and visibility tell the caller that nothing can be reused.
TEST(OwnCropReuseTest, FarAwayCropIsNotCovered) {
  const CropTransform own = FaceCrop({600, 600}, 200);
  const CropTransform requesting = Moved(own, 600, 0);
  Matrix3 map;
  ASSERT_TRUE(RequestingToOwnCropMap(requesting, own, map).ok());
  EXPECT_EQ(OwnCropCoverage(map), 0.0);
  CropDecodeImages out;
  ASSERT_TRUE(RemapOwnCropDecode(Decode(), map, out).ok());
  EXPECT_EQ(cv::countNonZero(out.visibility), 0);
}

TEST(OwnCropReuseTest, RefusesUnusableMapsAndInputs) {
  const CropTransform own = FaceCrop({600, 600}, 200);
  Matrix3 map;
  map.fill(5.0);
  CropTransform small = own;
  small.crop_size = 224;
  Status status = RequestingToOwnCropMap(small, own, map);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid crop transforms for an own-crop reference");
  for (double v : map) EXPECT_EQ(v, 0.0);
  CropTransform projective = own;
  projective.forward[6] = 1e-6;
  EXPECT_EQ(RequestingToOwnCropMap(own, projective, map).message,
            "Invalid crop transforms for an own-crop reference");

  // Negating the first column flips the determinant's sign but keeps the last row, so this
  // transform passes the check that stopped the projective one and is refused for its mirrored
  // map.
  CropTransform mirrored = own;
  mirrored.forward[0] = -mirrored.forward[0];
  mirrored.forward[3] = -mirrored.forward[3];
  status = RequestingToOwnCropMap(own, mirrored, map);
  EXPECT_EQ(status.message, "Degenerate crop-to-crop map");
  for (double v : map) EXPECT_EQ(v, 0.0);

  const Matrix3 tiny = {0.0005, 0, 0, 0, 0.001, 0, 0, 0, 1};  // determinant 5e-7
  // This map sends x to 511 - x, so the pixels stay inside the crop; only the negative determinant
  // gives it away.
  const Matrix3 reflection = {-1, 0, 511, 0, 1, 0, 0, 0, 1};
  const Matrix3 not_affine = {1, 0, 0, 0, 1, 0, 1e-6, 0, 1};
  // The NaN sits in the translation, so the determinant is still 1 and finiteness needs a check of
  // its own.
  const Matrix3 nan_map = {1, 0, kNaN, 0, 1, 0, 0, 0, 1};
  cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(1.0f, 1.0f));
  cv::Mat untouched(2, 2, CV_32FC1, cv::Scalar(3.0f));
  const CropDecodeImages decode = Decode();
  const NeutralAlignmentResult shift{1.0, 2.0, 0.95, true};
  struct Case {
    const Matrix3* map;
    const char* message;
  };
  for (const Case& c :
       {Case{&tiny, "Degenerate crop-to-crop map"}, Case{&reflection, "Degenerate crop-to-crop map"},
        Case{&not_affine, "Invalid crop-to-crop map"}, Case{&nan_map, "Invalid crop-to-crop map"}}) {
    // The three outputs behave differently on refusal: the flow output keeps its old buffer, the
    // decode is emptied so no stale image remains, and the alignment comes back with the input
    // shift, unscaled.
    cv::Mat out = untouched;
    EXPECT_EQ(RemapOwnCropFlow(flow, *c.map, out).message, c.message);
    EXPECT_EQ(out.data, untouched.data);
    CropDecodeImages decoded;
    decoded.neutral = decode.neutral;
    status = RemapOwnCropDecode(decode, *c.map, decoded);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(decoded.neutral.empty());
    NeutralAlignmentResult carried;
    EXPECT_EQ(OwnCropAlignmentInRequestingCrop(*c.map, shift, carried).message, c.message);
    EXPECT_EQ(carried.dx, 1.0);
    EXPECT_EQ(carried.dy, 2.0);
    EXPECT_EQ(OwnCropCoverage(*c.map), 0.0);
  }

  const Matrix3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cv::Mat out;
  EXPECT_EQ(RemapOwnCropFlow(cv::Mat(256, 256, CV_32FC2), identity, out).message, "Invalid own-crop flow");
  EXPECT_EQ(RemapOwnCropFlow(cv::Mat(512, 512, CV_32FC3), identity, out).message, "Invalid own-crop flow");
  const Matrix3 shifted = {1, 0, 8, 0, 1, 0, 0, 0, 1};
  cv::Mat nan_flow = flow.clone();
  // With a shift of 8, output pixel (92, 100) samples this one, so the NaN reaches the resampled
  // flow.
  nan_flow.at<cv::Vec2f>(100, 100)[0] = std::numeric_limits<float>::quiet_NaN();
  status = RemapOwnCropFlow(nan_flow, shifted, out);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(status.message, "Nonfinite own-crop flow");

  CropDecodeImages bad = Decode();
  bad.visibility.at<float>(5, 5) = std::numeric_limits<float>::quiet_NaN();
  CropDecodeImages decoded;
  status = RemapOwnCropDecode(bad, identity, decoded);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid own-crop decode");
  bad = Decode();
  bad.edited = bad.edited(cv::Rect(0, 0, 256, 256)).clone();
  EXPECT_EQ(RemapOwnCropDecode(bad, identity, decoded).message, "Invalid own-crop decode");

  // The determinant is 1 * 4 - 2 * 2 = 0, so no inverse exists. The function returns a point
  // without a status and signals failure through NaN coordinates.
  const Matrix3 singular = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  const Point2d nowhere = OwnCropPointInRequestingCrop(singular, {10, 10});
  EXPECT_TRUE(std::isnan(nowhere.x));
  EXPECT_TRUE(std::isnan(nowhere.y));
}

}  // namespace
}  // namespace quorbelix
