#pragma once
// Small owned float images and crop transforms for the compositing tests.

#include <cstdint>
#include <vector>

#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"

namespace quorbelix::testing {

// An interleaved float image stored top row first with packed rows.
struct OwnedFloatImage {
  int width, height, channels;
  std::vector<float> pixels;

  OwnedFloatImage(int w, int h, int c, float value = 0.0f)
      : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c, value) {}
  float* at(int x, int y) { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
  MutableFloatImageView view() {
    return {pixels.data(), width, height, channels, std::int64_t{width} * channels};
  }
  FloatImageView cview(bool premultiplied = false) {
    return {pixels.data(), width, height, channels, std::int64_t{width} * channels, premultiplied};
  }
};

// A 512 crop whose pixel (x, y) lies at frame (scale x + tx, scale y + ty).
inline CropTransform ScaledCrop(double scale, double tx, double ty) {
  CropTransform crop;
  crop.inverse = {scale, 0, tx, 0, scale, ty, 0, 0, 1};
  crop.forward = {1 / scale, 0, -tx / scale, 0, 1 / scale, -ty / scale, 0, 0, 1};
  crop.size = 512 * scale;
  return crop;
}

}  // namespace quorbelix::testing
