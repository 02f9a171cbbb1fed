#pragma once
// Textured 512 x 512 RGB float crops and reference decodes made of them, for the tests and
// benchmarks of the reference and flow stages: smooth enough for dense flow, varied enough that
// a shift of a pixel changes every fingerprint.

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>

#include "inference/cache/decoded_result_payloads.h"

namespace quorbelix::testing {

// The pattern moved `shift` pixels to the left.
inline cv::Mat TexturedCrop(float shift) {
  cv::Mat crop(512, 512, CV_32FC3);
  for (int y = 0; y < crop.rows; ++y) {
    for (int x = 0; x < crop.cols; ++x) {
      const float u = (static_cast<float>(x) + shift) / 24.0F;
      const float v = static_cast<float>(y) / 24.0F;
      crop.at<cv::Vec3f>(y, x) =
          cv::Vec3f(0.5F + 0.25F * std::sin(u) * std::cos(v), 0.5F + 0.2F * std::cos(u + v), 0.4F);
    }
  }
  return crop;
}

// A reference decode whose image is TexturedCrop(shift) with a visibility of 1; descriptor fields
// at their defaults.
inline std::shared_ptr<const inference::ReferenceDecodeResult> TexturedReference(float shift) {
  auto reference = std::make_shared<inference::ReferenceDecodeResult>();
  const cv::Mat image = TexturedCrop(shift);
  reference->decode.rgb.assign(image.ptr<float>(), image.ptr<float>() + 512 * 512 * 3);
  reference->decode.visibility.assign(64 * 64, 1.0F);
  return reference;
}

}  // namespace quorbelix::testing
