#pragma once
// Pictures and detections shared by the tracking tests.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/pixel_views.h"
#include "tests/support/test_support.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix::testing {

// The test photograph (512 x 512, one face inside x 170..280, y 50..185) as RGB floats 0..1.
inline cv::Mat AstronautRgb() {
  cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(bgr.empty());
  cv::Mat rgb;
  if (bgr.empty()) return rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
  return rgb;
}

// A view of a CV_32FC3 image.
inline FloatRgbFrame FrameView(const cv::Mat& image) {
  return {image.ptr<float>(), image.cols, image.rows, static_cast<std::int64_t>(image.step1())};
}

// A detection with that box and score and its landmarks spread across the box's middle row.
inline FaceDetection FaceBox(double x, double y, double width, double height, double score) {
  FaceDetection d;
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  d.score = score;
  for (int p = 0; p < 5; ++p) d.landmarks[p] = {x + width * (0.2 + 0.15 * p), y + height / 2};
  return d;
}

// A detection with that box and score and its landmarks where an upright frontal face's eyes,
// nose tip and mouth corners lie in it.
inline FaceDetection FrontalFaceBox(double x, double y, double width, double height, double score) {
  FaceDetection d = FaceBox(x, y, width, height, score);
  const double fx[5] = {0.3, 0.7, 0.5, 0.35, 0.65};
  const double fy[5] = {0.35, 0.35, 0.55, 0.75, 0.75};
  for (int p = 0; p < 5; ++p) d.landmarks[p] = {x + fx[p] * width, y + fy[p] * height};
  return d;
}

}  // namespace quorbelix::testing
