#pragma once
// Plate noise estimation: how strong the footage's noise is per colour channel as a function of
// brightness, how the channels correlate, and how large its grain is, measured on the flattest
// 16 x 16 blocks of a float RGB image (a plane is fitted per block and channel; the residual is
// the noise).
//
// Pure; block statistics run on the row loop over rows of blocks (parallel from 65,536 pixels),
// the rest on the calling thread.

#include <cstdint>
#include <opencv2/core.hpp>

#include "core/status.h"

namespace quorbelix {

struct PlateNoiseModel {
  float sigma[3][8] = {};  // per channel (R, G, B) and luma bin k covering [k/8, (k+1)/8)
  float mix[3][3] = {
      {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // lower-triangular Cholesky factor of the channel correlation
  float grain_sigma = 0.0f;              // Gaussian grain size in pixels; 0 when not measurable
  std::int32_t block_count = 0;
  bool valid = false;
};

// Measures the noise of image (CV_32FC3, RGB, nominally 0..1) inside rect (cut to the image; an
// empty rect means the whole image). The model is reset first. A region under 16 x 16 pixels or
// fewer than 80 usable flat blocks is success with the model not valid. Failures: code 7 "Plate
// noise needs a float RGB image.", code 11 "Plate noise estimation failed: <what>".
Status EstimatePlateNoise(const cv::Mat& image, const cv::Rect& rect, PlateNoiseModel& model);

}  // namespace quorbelix
