/*
 * Follows landmark sets on their way to graded feature regions. Reading one feature yields a
 * reliability and the gate that lowered it; region geometry combines the source, neutral and
 * edited reads with an optional supplied reliability, and masks and change measures are built on
 * that. Most tests distort a synthetic face in one respect and check which value reacts, and
 * whether the result is an error status or just a low reliability. The last test holds the outward
 * feather to a plain reference computation.
 */
#include "detail/features/uhd_feature_geometry.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_regions.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// Scales the contour points of one eye about its corner midpoint to the given corner width.
void ScaleEye(std::vector<Point2d>& points, int eye, double width) {
  // An eye owns 24 contour points with its corners at 0 and 12, so eye 1 spans points 24 to 47.
  const Point2d a = points[24 * eye];
  const Point2d b = points[24 * eye + 12];
  const Point2d c{(a.x + b.x) / 2, (a.y + b.y) / 2};
  // One factor serves both axes, so the aspect ratio survives and only the width changes: a 60 px
  // eye asked for 3 px is scaled by 0.05.
  const double s = width / std::hypot(b.x - a.x, b.y - a.y);
  for (int i = 24 * eye; i < 24 * eye + 24; ++i)
    points[i] = {c.x + (points[i].x - c.x) * s, c.y + (points[i].y - c.y) * s};
  // Landmark 197 or 198 goes to the fixed point of the scaling, which keeps it in the middle of
  // the resized eye.
  points[197 + eye] = c;
}

// Moves the top inner lip point to 3 px above the outer lip's top point.
void PushInnerLipOut(std::vector<Point2d>& points) {
  // Image y grows downward, so subtracting 3 lifts inner point 6 above outer point 9.
  points[84 + 6] = {points[48 + 9].x, points[48 + 9].y - 3.0};
}

TEST(UhdFeatureGeometry, WrongLandmarkCountIsRefusedWithZeroedOutputs) {
  // One below and one above the accepted count of 203.
  for (std::size_t count : {202u, 204u}) {
    const std::vector<Point2d> points(count, Point2d{100, 100});
    // Non-zero starting values show that a refusal overwrites the outputs and does not leave old
    // results behind.
    std::array<float, 3> reliabilities{0.5f, 0.5f, 0.5f};
    std::array<UhdShapeGate, 3> gates{UhdShapeGate::kAspect, UhdShapeGate::kAspect, UhdShapeGate::kAspect};
    const Status status = MeasureUhdSourceRegionReliability(points, reliabilities, &gates);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << count;
    EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
    EXPECT_EQ(reliabilities, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(gates[0], UhdShapeGate::kNone);
  }
}

TEST(UhdFeatureGeometry, ShapeGatesAndReliabilitiesOfTheSourceRead) {
  struct Case {
    const char* name;
    void (*change)(std::vector<Point2d>&);
    int region;
    float reliability;
    UhdShapeGate gate;
  };
  // The crop's last pixel index is 511, so 511.5 lies past it and the read drops to zero. The 3 px
  // and 5 px eyes bracket the smallest accepted width. A protruding inner lip only halves the
  // reliability.
  const Case cases[] = {
      {"plain face", [](std::vector<Point2d>&) {}, 2, 1.0f, UhdShapeGate::kNone},
      {"eye point at 511.5", [](std::vector<Point2d>& p) { p[5].x = 511.5; }, 0, 0.0f, UhdShapeGate::kWidth},
      {"eye 3 px wide", [](std::vector<Point2d>& p) { ScaleEye(p, 0, 3.0); }, 0, 0.0f, UhdShapeGate::kWidth},
      {"eye 5 px wide", [](std::vector<Point2d>& p) { ScaleEye(p, 1, 5.0); }, 1, 1.0f, UhdShapeGate::kNone},
      {"inner lip 3 px outside", PushInnerLipOut, 2, 0.5f, UhdShapeGate::kInnerLip},
  };
  for (const Case& c : cases) {
    FeatureFace face = MakeFeatureFace();
    c.change(face.source);
    std::array<float, 3> reliabilities{};
    std::array<UhdShapeGate, 3> gates{};
    ASSERT_TRUE(MeasureUhdSourceRegionReliability(face.source, reliabilities, &gates).ok());
    EXPECT_NEAR(reliabilities[c.region], c.reliability, 1e-5f) << c.name;
    EXPECT_EQ(gates[c.region], c.gate) << c.name;
  }
}

TEST(UhdFeatureGeometry, AspectFactorFallsBetweenOpeningRatios) {
  FeatureFace face = MakeFeatureFace();
  // Rebuilds eye 0 as a symmetric half-sine lens whose opening at k = 6 is ratio times the corner
  // width. With a width of 60 and a ratio of 1.4 the lids lie 42 px either side of the corner
  // line, 84 px apart.
  const auto open_eye = [&](double ratio) {
    std::vector<Point2d> p = face.source;
    const double width = p[12].x - p[0].x;
    const double cy = (p[0].y + p[12].y) / 2;
    for (int k = 1; k <= 11; ++k) {
      const double half = ratio * width / 2 * std::sin(3.14159265358979 * k / 12);
      p[k].y = cy - half;
      // Points k and 24 - k face each other across the eye, so one loop shapes both lids.
      p[24 - k].y = cy + half;
    }
    return uhd::ReadFeature(p, 0);
  };
  EXPECT_NEAR(open_eye(1.0).reliability, 1.0f, 1e-5f);
  // At this ratio the factor has fallen to zero. The feature still counts as measured, which tells
  // a poor shape from one that could not be read at all.
  const uhd::Feature closed_wide = open_eye(1.4);
  EXPECT_EQ(closed_wide.reliability, 0.0f);
  EXPECT_EQ(closed_wide.gate, UhdShapeGate::kAspect);
  EXPECT_TRUE(closed_wide.measured);
  EXPECT_FALSE(closed_wide.usable);
}

TEST(UhdFeatureGeometry, SuppliedReliabilityScalesTheRegion) {
  FeatureFace face = MakeFeatureFace();
  for (std::vector<Point2d>* set : {&face.source, &face.neutral, &face.edited}) PushInnerLipOut(*set);
  // Each read has reliability 0.5, so the neutral and edited compatibilities are 0.5 each.
  const std::pair<float, float> cases[] = {{-1.0f, 0.125f}, {1.7f, 0.25f}, {0.6f, 0.15f}};
  // A negative supplied value falls back to the source read: 0.5 * 0.5 * 0.5 = 0.125. Values above
  // 1 count as 1, so 1.7 gives 1 * 0.25 = 0.25, and 0.6 gives 0.6 * 0.25 = 0.15. The supplied
  // value thus replaces the source's reliability while the two compatibilities still apply.
  for (const auto& [supplied, expected] : cases) {
    UhdFeatureGeometry geometry = face.Geometry();
    geometry.region_reliability[2] = supplied;
    uhd::Region region;
    ASSERT_TRUE(uhd::RegionGeometry(geometry, 2, region).ok());
    EXPECT_NEAR(region.reliability, expected, 1e-5f) << supplied;
    EXPECT_EQ(region.gate, UhdShapeGate::kInnerLip);
  }
}

TEST(UhdFeatureGeometry, UnmeasurableSourceFeatureFailsTheRegion) {
  FeatureFace face = MakeFeatureFace();
  // A source eye that cannot be measured is an error for its own region, not a low reliability.
  // Region 1 is read from other points and still succeeds.
  face.source[5].x = 511.5;
  uhd::Region region;
  const Status status = uhd::RegionGeometry(face.Geometry(), 0, region);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_TRUE(uhd::RegionGeometry(face.Geometry(), 1, region).ok());
}

TEST(UhdFeatureGeometry, SupportDilationFollowsScaleAndReliability) {
  struct Case {
    double width;
    float supplied;
    int radius;
  };
  for (const Case& c : {Case{100.0, -1.0f, 8}, Case{20.0, 0.1f, 6}}) {
    FeatureFace face = MakeFeatureFace();
    // Scaling the three sets alike keeps them in agreement, so the eye's width and the supplied
    // reliability are all that varies between the cases.
    for (std::vector<Point2d>* set : {&face.source, &face.neutral, &face.edited}) ScaleEye(*set, 0, c.width);
    UhdFeatureGeometry geometry = face.Geometry();
    geometry.region_reliability[0] = c.supplied;
    uhd::Region region;
    ASSERT_TRUE(uhd::RegionGeometry(geometry, 0, region).ok());
    const cv::Rect drawn = cv::boundingRect(uhd::Mask(region.source.outer));
    const cv::Rect dilated = cv::boundingRect(region.support);
    // A dilation by r adds r on each side: radius 8 widens the box by 16 and moves its left edge
    // by 8. Measuring against the drawn mask, not the landmarks, keeps rasterisation rounding out
    // of the comparison.
    EXPECT_EQ(dilated.width - drawn.width, 2 * c.radius) << c.width;
    EXPECT_EQ(drawn.x - dilated.x, c.radius) << c.width;
  }
}

TEST(UhdFeatureGeometry, RegionsMeasureWhereTheEditChangedPixels) {
  const FeatureFace still = MakeFeatureFace();
  std::array<uhd::Region, 3> regions;
  // One image serves as both neutral and edited, so no pixel differs. The regions are still read,
  // but no weighted feather is made, and a user of it has to expect an empty matrix.
  ASSERT_TRUE(uhd::Regions(still.Geometry(), still.neutral_image, still.neutral_image, regions, {}).ok());
  for (const uhd::Region& r : regions) {
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.change_strength, 0.0f);
    EXPECT_TRUE(r.weighted_feather.empty());
  }
  FeatureFaceEdit edit;
  edit.mouth_opening = 8.0;
  const FeatureFace open = MakeFeatureFace(edit);
  ASSERT_TRUE(uhd::Regions(open.Geometry(), open.neutral_image, open.edited_image, regions, {}).ok());
  // The mouth edit must not count as a change of the eye.
  EXPECT_FALSE(regions[0].changed);
  ASSERT_TRUE(regions[2].changed);
  EXPECT_EQ(regions[2].change_strength, 1.0f);
  const cv::Point lip(static_cast<int>(open.source[48 + 27].x), static_cast<int>(open.source[48 + 27].y));
  EXPECT_EQ(regions[2].weighted_feather.at<float>(lip), 1.0f);
  EXPECT_EQ(regions[2].weighted_feather.at<float>(10, 10), 0.0f);

  // cv::Mat copies share their pixels, so without the clone the NaN would also reach the image
  // used by the cancelled call below. It sits in a corner away from the features, which shows that
  // the check is not confined to them.
  cv::Mat nan_image = open.edited_image.clone();
  nan_image.at<cv::Vec3f>(3, 3)[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(uhd::Regions(open.Geometry(), open.neutral_image, nan_image, regions, {}).code,
            StatusCode::kInvalidArgument);
  const Status cancelled =
      uhd::Regions(open.Geometry(), open.neutral_image, open.edited_image, regions, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "UHD feature visibility cancelled.");
}

TEST(UhdFeatureGeometry, SourceOnlyRegionCarriesTheMovedRead) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 8.0;
  const FeatureFace face = MakeFeatureFace(edit);
  uhd::Region region;
  ASSERT_TRUE(uhd::SourceOnlyRegionGeometry(face.Geometry(), 2, region).ok());
  ASSERT_TRUE(region.reliable);
  // The opening measure is not the raw edit distance: 8 px raises it by about 5.6, a factor of
  // 0.7.
  EXPECT_NEAR(region.moved.opening - region.source.opening, 5.6f, 0.5f);

  // An edit that pushes the moved mouth out of the crop leaves the region unreliable.
  FeatureFace far = MakeFeatureFace();
  // Points 48 to 107 are both lip rings, 36 outer points followed by 24 inner ones.
  for (int i = 48; i < 108; ++i) far.edited[i].y += 400.0;
  // With neutral equal to source, the moved points are the edited points themselves, so the shift
  // of 400 px counts in full.
  far.neutral = far.source;
  // The call succeeds because the source itself can be read; a moved outline beyond the crop is
  // reported through the reliable flag, not the status.
  ASSERT_TRUE(uhd::SourceOnlyRegionGeometry(far.Geometry(), 2, region).ok());
  EXPECT_FALSE(region.reliable);
  EXPECT_EQ(region.reliability, 0.0f);
}

TEST(UhdFeatureGeometry, GateNames) {
  EXPECT_STREQ(UhdShapeGateName(UhdShapeGate::kWidth), "width");
  EXPECT_STREQ(UhdShapeGateName(UhdShapeGate::kAspect), "aspect");
  EXPECT_STREQ(UhdShapeGateName(UhdShapeGate::kInnerLip), "inner-lip");
  EXPECT_STREQ(UhdShapeGateName(UhdShapeGate::kCompatibility), "compatibility");
  // A value outside the named gates falls back to "none".
  EXPECT_STREQ(UhdShapeGateName(static_cast<UhdShapeGate>(9)), "none");
}

}  // namespace
}  // namespace quorbelix

namespace quorbelix::uhd {
namespace {

// The feather against its definition on OpenCV's exact distance transform, bit for bit: masks
// whose outlines cross the crop's edges, a single pixel, a full crop, grey values that are not
// mask pixels, and an empty mask; widths whole and fractional.
TEST(UhdFeatureRegions, OutwardFeatherEqualsItsDistanceTransformDefinition) {
  const auto reference = [](const cv::Mat& mask, float width) {
    cv::Mat distance;
    // The transform measures the distance to the nearest zero pixel, so the mask is inverted
    // first. Only 255 becomes 0; a grey 254 becomes 1 and stays outside. On the mask the distance
    // is 0 and the feather 1, and it fades out over the given width.
    cv::distanceTransform(255 - mask, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    cv::Mat out(mask.size(), CV_32F);
    for (int y = 0; y < out.rows; ++y) {
      for (int x = 0; x < out.cols; ++x)
        out.at<float>(y, x) = 1.0f - Smooth(0.0f, width, distance.at<float>(y, x));
    }
    return out;
  };
  std::vector<cv::Mat> masks;
  cv::Mat blobs = cv::Mat::zeros(512, 512, CV_8U);
  cv::ellipse(blobs, cv::Point(200, 240), cv::Size(90, 40), 17.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED);
  cv::circle(blobs, cv::Point(2, 509), 30, cv::Scalar(255), cv::FILLED);
  cv::rectangle(blobs, cv::Rect(400, 0, 112, 3), cv::Scalar(255), cv::FILLED);
  blobs.at<std::uint8_t>(300, 450) = 255;
  blobs.at<std::uint8_t>(310, 455) = 254;  // not a mask pixel
  masks.push_back(blobs);
  masks.push_back(cv::Mat::zeros(512, 512, CV_8U));
  masks.push_back(cv::Mat(512, 512, CV_8U, cv::Scalar(255)));
  cv::Mat dots = cv::Mat::zeros(512, 512, CV_8U);
  cv::randu(dots, 0, 256);
  // The comparison yields 255 or 0, so only the values 253, 254 and 255 survive, about one pixel
  // in 85.
  dots = (dots > 252) & 255;
  masks.push_back(dots);
  for (std::size_t k = 0; k < masks.size(); ++k) {
    for (const float width : {3.0f, 2.5f, 6.0f}) {
      const cv::Mat expected = reference(masks[k], width);
      const cv::Mat feather = OutwardFeather(masks[k], width);
      ASSERT_EQ(feather.type(), CV_32F);
      // The comparison marks each differing float, so a count of zero means equality without
      // tolerance.
      EXPECT_EQ(cv::countNonZero(feather != expected), 0) << k << " " << width;
    }
  }
}

}  // namespace
}  // namespace quorbelix::uhd
