#include "renderer/exchange/render_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "renderer/exchange/render_exchange.h"

namespace quorbelix::native {

RenderImage::~RenderImage() {
  if (exchange == nullptr) return;
  if (output) exchange->output_alpha_mode.store(alpha_mode, std::memory_order_release);
  if (host_image_id != 0) {
    // A destructor must not throw; a release that cannot be listed is only a missed courtesy.
    try {
      exchange->ReleaseImage(host_image_id);
    } catch (...) {
    }
  }
}

float* RenderImage::getPixelAddress(std::int32_t x, std::int32_t y) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (data == nullptr || components < 1 || components > 4) return nullptr;
  if (x < bounds.x0 || x >= bounds.x1 || y < bounds.y0 || y >= bounds.y1) return nullptr;
  if (row_bytes == std::numeric_limits<std::int64_t>::min()) return nullptr;
  const std::int64_t dy = std::int64_t{y} - bounds.y0;
  const std::int64_t magnitude = row_bytes < 0 ? -row_bytes : row_bytes;
  if (dy != 0 && magnitude > kMax / dy) return nullptr;
  const std::int64_t row_offset = row_bytes * dy;
  const std::int64_t column_offset = std::int64_t{components} * (std::int64_t{x} - bounds.x0) * 4;
  if (row_offset > 0 && row_offset > kMax - column_offset) return nullptr;
  return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(data) + row_offset + column_offset);
}

double RenderSettings::Number(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end() || !std::isfinite(it->second)) {
    throw std::invalid_argument("Missing or invalid sampled control: " + std::string(name));
  }
  return it->second;
}

std::int32_t RenderSettings::Truncated(std::string_view name) const {
  const double value = std::trunc(Number(name));
  return static_cast<std::int32_t>(std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace quorbelix::native
