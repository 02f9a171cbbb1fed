/*
 * Gives render images their exchange bookkeeping and pixel addressing, reads sampled controls as
 * checked numbers, and retires images whose pixels are costly to free. An image's end of life has
 * two halves: its destructor reports to the exchange on the thread that destroys it, while the
 * release helper can first move the pixel storage into a task. Addressing and release both accept
 * negative row strides, so both rule out the one 64-bit value that cannot be negated.
 */
#include "renderer/exchange/render_records.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#include "imaging/plane_release.h"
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
  // The bounds check above makes this non-negative, so the division below needs only the zero
  // test.
  const std::int64_t dy = std::int64_t{y} - bounds.y0;
  const std::int64_t magnitude = row_bytes < 0 ? -row_bytes : row_bytes;
  if (dy != 0 && magnitude > kMax / dy) return nullptr;
  const std::int64_t row_offset = row_bytes * dy;
  // With bounds starting at (10, 20), four components and row bytes of -64, pixel (12, 21) gives a
  // row offset of -64 and a column offset of 32, so its address is data - 32.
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
  // Clamping comes before the cast because converting an out-of-range double to an integer is
  // undefined; -2.7 gives -2 and 3e9 gives 2147483647.
  return static_cast<std::int32_t>(std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

void ReleaseRenderImageBeside(TaskGroup* group, std::unique_ptr<RenderImage>& image) {
  if (image != nullptr && group != nullptr &&
      (!image->owned_pixels.empty() || image->pixel_owner != nullptr)) {
    RenderImage& held = *image;
    // The bytes of the image's own rows, lowest address first; only pages no one else holds go back.
    const void* start = nullptr;
    std::size_t size = 0;
    const std::int64_t rows = held.bounds.height();
    // Counts bytes, not pixels: four per float component.
    const std::int64_t row_pixels = held.bounds.width() * held.components * 4;
    if (!held.owned_pixels.empty()) {
      start = held.owned_pixels.data();
      size = held.owned_pixels.size() * sizeof(float);
    } else if (!held.pages_reused && held.pixel_owner.use_count() == 1 && held.data != nullptr && rows > 0 &&
               row_pixels > 0 && held.components >= 1 && held.components <= 4 && held.row_bytes != 0 &&
               held.row_bytes != std::numeric_limits<std::int64_t>::min()) {
      const std::int64_t magnitude = held.row_bytes < 0 ? -held.row_bytes : held.row_bytes;
      if (magnitude >= row_pixels &&
          rows - 1 <= (std::numeric_limits<std::int64_t>::max() - row_pixels) / magnitude) {
        // With a negative stride the last row lies lowest. Three rows of 48 bytes at a stride of
        // -64 start at data - 128 and span 64 × 2 + 48 = 176 bytes.
        const std::int64_t lowest = held.row_bytes < 0 ? held.row_bytes * (rows - 1) : 0;
        start = reinterpret_cast<const unsigned char*>(held.data) + lowest;
        size = static_cast<std::size_t>(magnitude * (rows - 1) + row_pixels);
      }
    }
    try {
      std::function<void()> free_them = [owned = std::move(held.owned_pixels),
                                         owner = std::move(held.pixel_owner), start, size]() mutable {
        // The pages go back while the storage is still owned; after the free, the range could
        // already belong to another allocation.
        if (start != nullptr) ReturnPages(start, size);
        owned = std::vector<float>();
        owner.reset();
      };
      held.data = nullptr;
      group->Run(std::move(free_them));
    } catch (const std::bad_alloc&) {
      // Whatever the task did not take is freed here.
    }
  }
  // Runs the destructor on the calling thread, so the exchange hears of the release without
  // waiting for the task.
  image.reset();
}

}  // namespace quorbelix::native
