#pragma once
// Textured images for the dense-flow tests and benchmarks: smooth random texture that optical
// flow can follow, and the same texture moved by a known displacement.
//
// Header-only: the users link OpenCV's imgproc through the detail library.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace quorbelix::testing {

// A width x height image of the given float type (CV_32FC1 or CV_32FC3) with values in
// [0, scale]: uniform noise blurred to blobs a few pixels wide. The seed fixes the texture.
inline cv::Mat FlowTexture(int width, int height, int type, double scale, int seed = 7) {
  cv::Mat noise(height, width, type);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0.0), cv::Scalar::all(scale));
  cv::Mat blurred;
  cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REFLECT_101);
  cv::normalize(blurred.reshape(1), blurred, 0.0, scale, cv::NORM_MINMAX);
  return blurred.reshape(CV_MAT_CN(type));
}

// The image's content moved by (dx, dy) pixels: out(p + d) = image(p), borders replicated.
inline cv::Mat Shifted(const cv::Mat& image, double dx, double dy) {
  const cv::Matx23d move(1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, move, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

}  // namespace quorbelix::testing
