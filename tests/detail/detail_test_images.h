#pragma once
// Inputs shared by the detail suites: the bundled photograph as float RGB, frame views of
// matrices and upright crops centred on a point.

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "tests/support/float_images.h"
#include "tests/support/test_support.h"

namespace quorbelix::testing {

// data/images/astronaut.png as a 512 x 512 CV_32FC3 RGB image in [0, 1]; loaded once.
inline const cv::Mat& Photograph() {
  static const cv::Mat photo = [] {
    const cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
    return rgb;
  }();
  return photo;
}

// A CV_32FC3 matrix as a frame, without copying.
inline FloatRgbFrame FrameOf(const cv::Mat& image) {
  return {image.ptr<float>(), image.cols, image.rows, static_cast<std::int64_t>(image.step1())};
}

// The upright 512 crop of `size` frame pixels centred on (cx, cy).
inline CropTransform CentredCrop(double cx, double cy, double size) {
  const double scale = size / 512.0;
  return ScaledCrop(scale, cx - 256.0 * scale, cy - 256.0 * scale);
}

}  // namespace quorbelix::testing
