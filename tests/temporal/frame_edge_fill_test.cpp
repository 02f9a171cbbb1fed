// Frame-edge fill: the colour gain's strips, pixel count and clamp; the plan's identity; and the
// filled crop inside the frame, without strength, and across the border blend.

#include "temporal/frame_edge_fill.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "temporal/face_depth.h"

namespace quorbelix {
namespace {

const std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The canonical face `width` pixels wide with the point between its eyes at (cx, cy).
std::vector<Point2d> FaceAt(double cx, double cy, double width) {
  std::vector<Point2d> points;
  for (const Point2d& p : CanonicalFaceLayout()) points.push_back({cx + width * p.x, cy + width * p.y});
  return points;
}

cv::Mat Frame(float value) { return cv::Mat(400, 600, CV_32FC3, cv::Scalar::all(value)); }

TEST(FrameEdgeFill, GainStripsCountAndClamp) {
  // A face 150 wide at the left border: one strip of 15 columns. Column 0 lies on the
  // reference's own edge and is not counted; columns 1..13 read 1.0, column 14 reads 1.1, and
  // everything beyond would drive the gain to its upper clamp.
  const std::vector<Point2d> face = FaceAt(60, 150, 150 / std::hypot(1.0, 0.0039));
  cv::Mat current = Frame(100.0f);
  current.colRange(0, 14).setTo(cv::Scalar::all(1.0));
  current.col(14).setTo(cv::Scalar::all(1.1));
  const cv::Mat reference = Frame(1.0f);
  const std::array<float, 3> gains = MeasureEdgeFillGain(current, reference, kIdentity, face);
  EXPECT_GT(gains[0], 1.0f);
  EXPECT_LT(gains[0], 1.1f);
  EXPECT_EQ(gains[0], gains[2]);

  // A reference twice as bright: clamped to 0.8.
  const std::array<float, 3> dark = MeasureEdgeFillGain(Frame(0.5f), Frame(1.0f), kIdentity, face);
  EXPECT_EQ(dark, (std::array<float, 3>{0.8f, 0.8f, 0.8f}));

  // A face 15 wide: strips of 2 columns hold too few pixels to measure.
  const std::vector<Point2d> small = FaceAt(6, 150, 15);
  EXPECT_EQ(MeasureEdgeFillGain(Frame(0.5f), Frame(1.0f), kIdentity, small), (std::array<float, 3>{1, 1, 1}));
  // Clear of every border, mismatched frames, too few landmarks: nothing to measure.
  EXPECT_EQ(MeasureEdgeFillGain(Frame(0.5f), Frame(1.0f), kIdentity, FaceAt(300, 150, 150))[0], 1.0f);
  EXPECT_EQ(MeasureEdgeFillGain(Frame(0.5f), cv::Mat(400, 600, CV_32FC1), kIdentity, face)[0], 1.0f);
  EXPECT_EQ(MeasureEdgeFillGain(Frame(0.5f), Frame(1.0f), kIdentity, std::span(face).first(144))[0], 1.0f);
}

TEST(FrameEdgeFill, GainNeedsMoreThan200Pixels) {
  // A rectangular hull from x = -5, 100 pixels wide between landmarks 108 and 144: a left strip
  // of 10 columns, of which columns 1..9 count, on every row of the rectangle.
  for (const auto& [rows, expect_unit] : {std::pair{22, true}, std::pair{23, false}}) {  // 198 and 207 pixels
    const Point2d corners[4] = {{-5, 100}, {300, 100}, {300, 99.0 + rows}, {-5, 99.0 + rows}};
    std::vector<Point2d> points(203);
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = corners[i % 4];
    points[108] = {-5, 100};
    points[144] = {95, 100};
    const std::array<float, 3> gains = MeasureEdgeFillGain(Frame(0.5f), Frame(0.55f), kIdentity, points);
    EXPECT_EQ(gains[0] == 1.0f, expect_unit) << rows;
  }
}

TEST(FrameEdgeFill, PlanIdentityHashesContentOnly) {
  EdgeFillReference r;
  r.valid = true;
  r.frame = 72;
  r.identity = "frame-72";
  r.distance = 28;
  r.strength = 0.75;
  r.transform = {1, 0, -56, 0, 1, 0, 0, 0, 1};
  r.residual = 0.01;
  r.pose_frames = 3;
  const std::array<float, 3> gains{1.0f, 0.9f, 1.1f};
  const auto a = MakeFrameEdgeFillPlan(r, gains);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->reference_frame, 72);
  EXPECT_EQ(a->gains, gains);
  EXPECT_EQ(a->distance, 28);
  r.distance = 40;
  r.frame = 60;
  r.residual = 0.02;
  EXPECT_EQ(MakeFrameEdgeFillPlan(r, gains)->identity_hash, a->identity_hash);
  for (int change = 0; change < 4; ++change) {
    EdgeFillReference other = r;
    std::array<float, 3> other_gains = gains;
    if (change == 0) other.identity = "frame-73";
    if (change == 1) other.transform[2] = -55;
    if (change == 2) other_gains[1] = 0.95f;
    if (change == 3) other.strength = 0.5;
    EXPECT_NE(MakeFrameEdgeFillPlan(other, other_gains)->identity_hash, a->identity_hash) << change;
  }
  r.valid = false;
  EXPECT_EQ(MakeFrameEdgeFillPlan(r, gains), nullptr);
}

TEST(FrameEdgeFill, CropBlendsBorderIntoReference) {
  cv::Mat frame(200, 200, CV_32FC3);
  cv::randu(frame, 0.1f, 0.3f);
  frame.col(0).setTo(cv::Scalar::all(0.2));
  const cv::Mat reference(200, 200, CV_32FC3, cv::Scalar::all(0.6));
  FrameEdgeFillPlan plan;
  plan.transform = {1, 0, -100, 0, 1, 0, 0, 0, 1};  // the reference is the frame 100 pixels to the right
  plan.strength = 1.0;
  plan.gains = {0.8f, 1.0f, 1.0f};
  const cv::Mat shift = (cv::Mat_<float>(3, 3) << 1, 0, 50, 0, 1, 20, 0, 0, 1);  // crop column = x + 50

  cv::Mat plain;
  cv::warpPerspective(frame, plain, shift, cv::Size(100, 100), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  cv::Mat out;
  SampleFrameEdgeFilledCrop(frame, reference, plan, shift, 100, out);
  ASSERT_EQ(out.type(), CV_32FC3);
  // Inside the frame the crop is the plain sample.
  EXPECT_EQ(cv::norm(out.colRange(50, 100), plain.colRange(50, 100), cv::NORM_INF), 0.0);
  // 12 pixels out: half the replicated border (0.2), half the gain-corrected reference.
  const cv::Vec3f half = out.at<cv::Vec3f>(40, 38);
  EXPECT_NEAR(half[0], 0.5 * 0.2 + 0.5 * 0.8 * 0.6, 1e-6);
  EXPECT_NEAR(half[1], 0.5 * 0.2 + 0.5 * 0.6, 1e-6);
  // 24 and more pixels out: the reference alone.
  EXPECT_NEAR(out.at<cv::Vec3f>(40, 10)[1], 0.6, 1e-6);
  EXPECT_NEAR(out.at<cv::Vec3f>(40, 10)[0], 0.48, 1e-6);

  // No strength: black outside the frame.
  FrameEdgeFillPlan weak = plan;
  weak.strength = 0.0;
  SampleFrameEdgeFilledCrop(frame, reference, weak, shift, 100, out);
  EXPECT_EQ(cv::norm(out, plain, cv::NORM_INF), 0.0);
  // A crop wholly inside the frame: the plain sample whatever the plan.
  const cv::Mat inside = (cv::Mat_<double>(3, 3) << 1, 0, -30, 0, 1, -30, 0, 0, 1);
  cv::warpPerspective(frame, plain, inside, cv::Size(100, 100), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  SampleFrameEdgeFilledCrop(frame, reference, plan, inside, 100, out);
  EXPECT_EQ(cv::norm(out, plain, cv::NORM_INF), 0.0);
  SampleFrameEdgeFilledCrop(frame, reference, plan, cv::Mat::eye(2, 3, CV_64F), 100, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorbelix
