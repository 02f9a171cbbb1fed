#pragma once
// Host-layout render images for the renderer benchmarks: 4-channel float pixels owned by the
// image, rows running backwards through the buffer (negative row bytes) as both hosts hand them
// over, a smooth test picture, and whole-buffer copy and comparison.

#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>

#include "renderer/exchange/render_records.h"

namespace quorbelix::bench {

inline std::unique_ptr<native::RenderImage> HostImage(int width, int height) {
  auto image = std::make_unique<native::RenderImage>();
  image->bounds = image->frame_rect = {0, 0, width, height};
  image->components = 4;
  image->owned_pixels.resize(static_cast<std::size_t>(width) * height * 4);
  image->row_bytes = -static_cast<std::int64_t>(width) * 4 * 4;
  image->data = image->owned_pixels.data() + static_cast<std::size_t>(width) * 4 * (height - 1);
  return image;
}

// Smooth colour waves scaled to the frame's height, alpha 1.
inline void FillPicture(native::RenderImage& image) {
  const int width = image.bounds.x1, height = image.bounds.y1;
  const double f = 1080.0 / height;
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* row = image.getPixelAddress(0, y);
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          row[x * 4 + c] =
              static_cast<float>(0.5 + 0.35 * std::sin(x * f * 0.021 + c) * std::cos(y * f * 0.017));
        }
        row[x * 4 + 3] = 1.0f;
      }
    }
  });
}

inline void CopyPixels(const native::RenderImage& from, native::RenderImage& to) {
  std::memcpy(to.owned_pixels.data(), from.owned_pixels.data(), from.owned_pixels.size() * sizeof(float));
}

inline bool SamePixels(const native::RenderImage& a, const native::RenderImage& b) {
  return std::memcmp(a.owned_pixels.data(), b.owned_pixels.data(), a.owned_pixels.size() * sizeof(float)) ==
         0;
}

}  // namespace quorbelix::bench
