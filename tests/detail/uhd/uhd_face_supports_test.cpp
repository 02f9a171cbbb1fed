#include "detail/uhd/uhd_face_supports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

namespace quorbelix {
namespace {

// A crop whose forward matrix is the identity: landmarks are given in crop pixels.
CropTransform IdentityCrop() {
  CropTransform crop;
  crop.forward = kIdentityMatrix3;
  crop.inverse = kIdentityMatrix3;
  crop.size = 512.0;
  return crop;
}

std::vector<Point2d> Square(double low, double high) {
  return {{low, low}, {high, low}, {high, high}, {low, high}, {(low + high) / 2, (low + high) / 2}};
}

TEST(BuildUhdFaceSupportTest, HullGrownBy24PixelsWithASoftEdge) {
  const std::vector<Point2d> landmarks = Square(200, 300);
  cv::Mat support;
  int passes = 0;
  ASSERT_TRUE(BuildUhdFaceSupport(IdentityCrop(), landmarks, {}, support, passes).ok());
  ASSERT_EQ(support.type(), CV_32FC1);
  ASSERT_EQ(support.size(), cv::Size(512, 512));
  EXPECT_EQ(passes, 1);
  EXPECT_FLOAT_EQ(support.at<float>(250, 250), 1.0f);
  EXPECT_FLOAT_EQ(support.at<float>(250, 312), 1.0f);     // 12 pixels out: still 10 inside the grown hull
  EXPECT_NEAR(support.at<float>(250, 324), 0.5f, 0.15f);  // the grown hull's edge
  EXPECT_FLOAT_EQ(support.at<float>(250, 340), 0.0f);
  EXPECT_FLOAT_EQ(support.at<float>(10, 10), 0.0f);
  double low = 0.0;
  double high = 0.0;
  cv::minMaxLoc(support, &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 1.0);

  // Serial rows give the same support and leave the counter alone; non-finite landmarks are skipped.
  std::vector<Point2d> with_nan = landmarks;
  with_nan.push_back({std::nan(""), 5.0});
  UhdDetailExecutionOptions serial;
  serial.serial_rows = true;
  cv::Mat serial_support;
  ASSERT_TRUE(BuildUhdFaceSupport(IdentityCrop(), with_nan, serial, serial_support, passes).ok());
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(cv::norm(support, serial_support, cv::NORM_INF), 0.0);
}

TEST(BuildUhdFaceSupportTest, RefusesTooFewPointsAndDegenerateHulls) {
  const double nan = std::nan("");
  struct Case {
    std::vector<Point2d> landmarks;
    const char* message;
  };
  const Case cases[] = {
      {{{10, 10}, {20, 30}}, "UHD detail preparation requires at least three finite landmarks."},
      {{{10, 10}, {20, 30}, {nan, 4}}, "UHD detail preparation requires at least three finite landmarks."},
      {{{10, 10}, {20, 20}, {30, 30}}, "UHD detail landmark hull is degenerate."},
  };
  for (const Case& c : cases) {
    cv::Mat support(4, 4, CV_32FC1);
    int passes = 0;
    const Status status = BuildUhdFaceSupport(IdentityCrop(), c.landmarks, {}, support, passes);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(support.empty());
  }
}

TEST(UhdAnatomicalSupportCacheTest, KeepsFourMostRecentlyUsedKeys) {
  UhdAnatomicalSupportCache cache;
  const CropTransform crop = IdentityCrop();
  std::vector<std::shared_ptr<const cv::Mat>> first(5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache.Lookup(crop, Square(100 + i, 300), first[i]).ok());
  EXPECT_EQ(cache.Entries(), 4u);

  // A hit hands out the same matrix and makes key 0 the most recent; key 4 then evicts key 1.
  std::shared_ptr<const cv::Mat> again;
  ASSERT_TRUE(cache.Lookup(crop, Square(100, 300), again).ok());
  EXPECT_EQ(again.get(), first[0].get());
  ASSERT_TRUE(cache.Lookup(crop, Square(104, 300), first[4]).ok());
  EXPECT_EQ(cache.Entries(), 4u);
  ASSERT_TRUE(cache.Lookup(crop, Square(100, 300), again).ok());
  EXPECT_EQ(again.get(), first[0].get());
  ASSERT_TRUE(cache.Lookup(crop, Square(101, 300), again).ok());
  EXPECT_NE(again.get(), first[1].get());                         // rebuilt
  EXPECT_EQ(cv::norm(*again, *first[1], cv::NORM_INF), 0.0);      // the evicted one stays valid
  ASSERT_TRUE(cache.Lookup(crop, Square(102, 300), again).ok());  // evicted by the rebuild of 1
  EXPECT_NE(again.get(), first[2].get());

  // Keys compare bit patterns: -0 and +0 are different keys.
  CropTransform negative_zero = crop;
  negative_zero.forward[1] = -0.0;
  cache.Clear();
  EXPECT_EQ(cache.Entries(), 0u);
  ASSERT_TRUE(cache.Lookup(crop, Square(100, 300), again).ok());
  ASSERT_TRUE(cache.Lookup(negative_zero, Square(100, 300), again).ok());
  EXPECT_EQ(cache.Entries(), 2u);

  // A failing build caches nothing and hands out nothing.
  std::shared_ptr<const cv::Mat> none = first[0];
  EXPECT_EQ(cache.Lookup(crop, std::vector<Point2d>{{1, 1}}, none).message,
            "UHD detail preparation requires at least three finite landmarks.");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(cache.Entries(), 2u);
}

TEST(UhdAnatomicalSupportCacheTest, ConcurrentMissesLeaveOneEntry) {
  UhdAnatomicalSupportCache cache;
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<const cv::Mat>> supports(kThreads);
  std::vector<Status> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { statuses[i] = cache.Lookup(IdentityCrop(), Square(150, 350), supports[i]); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cache.Entries(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(statuses[i].ok());
    EXPECT_EQ(cv::norm(*supports[i], *supports[0], cv::NORM_INF), 0.0);
  }
}

TEST(UhdPreviewPasteSupportTest, StrengthsShapeTheSupport) {
  cv::Mat anatomical(512, 512, CV_32FC1, cv::Scalar(0.0f));
  anatomical(cv::Rect(100, 100, 200, 200)).setTo(1.0f);
  anatomical.at<float>(0, 0) = 0.25f;
  cv::Mat out(2, 2, CV_32FC1);
  ASSERT_TRUE(UhdPreviewPasteSupport(anatomical, 0.0, 0.0, out).ok());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(UhdPreviewPasteSupport(anatomical, 0.0, 1.0, out).ok());
  EXPECT_EQ(out.data, anatomical.data);                                 // shared, not copied
  ASSERT_TRUE(UhdPreviewPasteSupport(anatomical, 0.5, 1.0, out).ok());  // e = 0.5
  EXPECT_FLOAT_EQ(out.at<float>(200, 200), 1.0f);
  EXPECT_FLOAT_EQ(out.at<float>(400, 400), 0.5f);
  EXPECT_FLOAT_EQ(out.at<float>(0, 0), 0.625f);
  ASSERT_TRUE(UhdPreviewPasteSupport(anatomical, 1.0, 1.0, out).ok());  // e = 0: 1 everywhere
  EXPECT_EQ(cv::countNonZero(out != 1.0f), 0);

  const char* message = "Preview paste support needs a 512 x 512 anatomical support and finite strengths.";
  EXPECT_EQ(UhdPreviewPasteSupport(anatomical, std::nan(""), 1.0, out).message, message);
  EXPECT_EQ(UhdPreviewPasteSupport(anatomical, 0.0, std::numeric_limits<double>::infinity(), out).message,
            message);
  EXPECT_EQ(UhdPreviewPasteSupport(cv::Mat(511, 512, CV_32FC1), 0.0, 1.0, out).message, message);
  EXPECT_TRUE(out.empty());
}

TEST(UhdStandardEditSupportTest, FollowsTheChangedPixels) {
  cv::Mat neutral(512, 512, CV_32FC3);
  cv::randu(neutral, 0.2, 0.8);
  cv::GaussianBlur(neutral, neutral, cv::Size(0, 0), 3.0);
  const cv::Mat support = cv::Mat::zeros(512, 512, CV_32FC1);
  cv::Mat out(3, 3, CV_32FC1);
  ASSERT_TRUE(UhdStandardEditSupport(neutral, neutral, support, 1.0, out, {}).ok());
  EXPECT_TRUE(out.empty());  // nothing changed: no support, no motion measured

  // A brightened square: inside it the support is 1, far away 0; strength 0 with a zero anatomical
  // support gives every pixel presence 0, so nothing counts.
  cv::Mat edited = neutral.clone();
  edited(cv::Rect(200, 200, 100, 100)) += cv::Scalar::all(0.2);
  ASSERT_TRUE(UhdStandardEditSupport(neutral, edited, support, 1.0, out, {}).ok());
  ASSERT_EQ(out.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(out.at<float>(250, 250), 1.0f);
  EXPECT_EQ(out.at<float>(20, 20), 0.0f);
  ASSERT_TRUE(UhdStandardEditSupport(neutral, edited, support, 0.0, out, {}).ok());
  EXPECT_TRUE(out.empty());

  const char* message = "Standard edit support needs matching finite 512 x 512 generations.";
  cv::Mat with_nan = edited.clone();
  with_nan.at<cv::Vec3f>(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(UhdStandardEditSupport(neutral, with_nan, support, 1.0, out, {}).message, message);
  EXPECT_EQ(UhdStandardEditSupport(neutral, edited, cv::Mat(), 1.0, out, {}).message, message);
  EXPECT_EQ(UhdStandardEditSupport(neutral, edited, support, std::nan(""), out, {}).message, message);
  const Status cancelled = UhdStandardEditSupport(neutral, edited, support, 1.0, out, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_TRUE(out.empty());
}

TEST(UhdPreviewPasteSupportIdentityTest, EveryInputCounts) {
  const CropTransform crop = IdentityCrop();
  const std::vector<Point2d> landmarks = Square(100, 200);
  const std::uint64_t base = UhdPreviewPasteSupportIdentity(crop, landmarks, 0.25, 1.0);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(UhdPreviewPasteSupportIdentity(crop, landmarks, 0.25, 1.0), base);
  CropTransform moved = crop;
  moved.forward[1] = -0.0;
  std::vector<Point2d> other = landmarks;
  other[3].y += 1e-9;
  EXPECT_NE(UhdPreviewPasteSupportIdentity(moved, landmarks, 0.25, 1.0), base);
  EXPECT_NE(UhdPreviewPasteSupportIdentity(crop, other, 0.25, 1.0), base);
  EXPECT_NE(UhdPreviewPasteSupportIdentity(crop, landmarks, 0.5, 1.0), base);
  EXPECT_NE(UhdPreviewPasteSupportIdentity(crop, landmarks, 0.25, 0.9), base);
  // FNV-1a of nothing but these bytes starts from the offset basis; an empty landmark set is valid.
  EXPECT_NE(UhdPreviewPasteSupportIdentity(crop, {}, 0.25, 1.0), base);
}

// A 203-point set whose mouth has corners (200, 300) and (300, 300) (w = 100) and an inner lip
// ring opened by `half_gap` pixels above and below the mouth line.
std::vector<Point2d> Mouth(double half_gap) {
  std::vector<Point2d> points(203, Point2d{256, 256});
  points[48] = {200, 300};
  points[66] = {300, 300};
  points[84] = {210, 300};
  points[96] = {290, 300};
  for (int k = 1; k <= 11; ++k) {
    const double x = 210 + 80.0 * k / 12.0;
    points[static_cast<std::size_t>(84 + k)] = {x, 300 - half_gap};   // upper inner lip, left to right
    points[static_cast<std::size_t>(108 - k)] = {x, 300 + half_gap};  // lower inner lip, paired with 84 + k
  }
  return points;
}

TEST(AutomaticContactLineExclusionTest, ClosedSourceLipsAndAnOpenedEdit) {
  // Source gap 2 = 0.02 w (closed); the edit opens the ring by 4 pixels each way: the inner area
  // grows by far more than 2 w.
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(Mouth(1.0), Mouth(5.0)), 1.0);
  // An open source mouth (gap 0.2 w) keeps nothing out.
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(Mouth(10.0), Mouth(20.0)), 0.0);
  // No opening: nothing to exclude.
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(Mouth(1.0), Mouth(1.0)), 0.0);
  // Missing sets.
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(Mouth(1.0), std::vector<Point2d>(68)), 1.0);
  std::vector<Point2d> broken = Mouth(1.0);
  broken[70].x = std::nan("");
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(broken, Mouth(5.0)), 0.0);
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(Mouth(1.0), broken), 1.0);
  std::vector<Point2d> collapsed = Mouth(1.0);
  collapsed[66] = collapsed[48];
  EXPECT_DOUBLE_EQ(AutomaticContactLineExclusion(collapsed, Mouth(5.0)), 1.0);
}

TEST(ContactLineDistanceTest, BandAroundTheLipsAndDistancesToTheLine) {
  const std::vector<cv::Point> points = {{800, 1000}, {1200, 1000}, {1200, 1040}, {800, 1040}};
  ContactLineDistance distance;
  BuildContactLineDistance(points, distance, false);
  EXPECT_EQ(distance.row_offset, 987);
  EXPECT_EQ(distance.distance.rows, 1054 - 987);
  EXPECT_EQ(distance.distance.cols, 2048);
  EXPECT_FLOAT_EQ(distance.At(1000, 900), 0.0f);
  EXPECT_NEAR(distance.At(1020, 900), 20.0f, 0.01f);
  EXPECT_NEAR(distance.At(1020, 790), 10.0f, 0.01f);
  EXPECT_EQ(distance.At(986, 900), 4e9f);
  EXPECT_EQ(distance.At(1054, 900), 4e9f);

  BuildContactLineDistance(points, distance, true);
  EXPECT_EQ(distance.row_offset, 0);
  EXPECT_EQ(distance.distance.rows, 2048);
  EXPECT_NEAR(distance.At(0, 900), 1000.0f, 0.01f);
  const std::vector<cv::Point> off_grid = {{800, 1000}, {1200, 1000}, {1200, 2100}};
  BuildContactLineDistance(off_grid, distance, false);
  EXPECT_EQ(distance.distance.rows, 2048);
}

}  // namespace
}  // namespace quorbelix
