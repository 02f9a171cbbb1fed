/*
 * Places a picture inside a larger guarded buffer and describes it to an effect through a
 * PF_EffectWorld record. The constructor fills the whole allocation with the guard byte and then
 * zeroes just the picture, so that GuardIntact can later find changed bytes around it. Pixel holds
 * the address arithmetic for both row orders, and the methods that fill, check and copy the
 * picture go through it.
 */
#include "host_sim/worlds.h"

#include <cstring>

namespace quorbelix::host_sim {
namespace {

constexpr unsigned char kGuard = 0xA5;

}  // namespace

A_long PixelFormatWord(WorldFormat format) {
  switch (format) {
    case WorldFormat::kAeArgb8: return PF_PixelFormat_ARGB32;
    case WorldFormat::kAeArgb16: return PF_PixelFormat_ARGB64;
    case WorldFormat::kAeArgb32f: return PF_PixelFormat_ARGB128;
    case WorldFormat::kPremiereBgra8: return PrPixelFormat_BGRA_4444_8u;
    case WorldFormat::kPremiereBgra32f: return PrPixelFormat_BGRA_4444_32f;
    case WorldFormat::kPremiereArgb8: return PrPixelFormat_ARGB_4444_8u;
    case WorldFormat::kUnknown: break;
  }
  return PF_PixelFormat_INVALID;
}

std::size_t BytesPerPixel(WorldFormat format) {
  switch (format) {
    case WorldFormat::kAeArgb16: return 8;
    case WorldFormat::kAeArgb32f:
    case WorldFormat::kPremiereBgra32f: return 16;
    // The 8-bit formats and kUnknown end here, so a world of unknown format is still laid out with
    // 4 bytes per pixel.
    default: return 4;
  }
}

HostWorld::HostWorld(const WorldShape& shape) : shape_(shape) {
  // Negative sizes count as 0, since a cast to size_t would turn them into huge values.
  const std::size_t width = shape.width > 0 ? static_cast<std::size_t>(shape.width) : 0;
  const std::size_t height = shape.height > 0 ? static_cast<std::size_t>(shape.height) : 0;
  const std::size_t offset_x = shape.offset_x > 0 ? static_cast<std::size_t>(shape.offset_x) : 0;
  const std::size_t offset_y = shape.offset_y > 0 ? static_cast<std::size_t>(shape.offset_y) : 0;
  const std::size_t bpp = BytesPerPixel(shape.format);
  // For width 4, offset_x 2, 4 bytes per pixel and 8 bytes of padding, a row takes (2 + 4) * 4 + 8
  // = 32 bytes.
  stride_ = (offset_x + width) * bpp + shape.row_padding;
  // The extra byte leaves a guard after the last row even without padding, and keeps the storage
  // non-empty for an empty world.
  storage_.assign(stride_ * (offset_y + height) + 1, kGuard);

  world_.width = shape.width;
  world_.height = shape.height;
  world_.extent_hint = PF_Rect{0, 0, shape.width, shape.height};
  world_.pix_aspect_ratio = PF_RationalScale{1, 1};
  // An empty picture has no top-left pixel to point at, so data is null and rowbytes stays
  // positive for either row order.
  if (width == 0 || height == 0) {
    world_.data = nullptr;
    world_.rowbytes = static_cast<A_long>(stride_);
    return;
  }
  for (A_long y = 0; y < shape.height; ++y) std::memset(Pixel(0, y), 0, width * bpp);
  unsigned char* top = Pixel(0, 0);
  world_.data = top;
  // data points at the picture's top row, which in a bottom-up world is the last one in memory.
  // The negative rowbytes then steps down the picture towards lower addresses: with height 3, row
  // 0 sits in memory row 2 and row 1 in memory row 1.
  world_.rowbytes =
      shape.row_order == RowOrder::kTopDown ? static_cast<A_long>(stride_) : -static_cast<A_long>(stride_);
}

unsigned char* HostWorld::Pixel(A_long x, A_long y) {
  const std::size_t bpp = BytesPerPixel(shape_.format);
  // Bottom-up worlds keep the picture's last row first in memory.
  const std::size_t memory_row = shape_.row_order == RowOrder::kTopDown
                                     ? static_cast<std::size_t>(y)
                                     : static_cast<std::size_t>(shape_.height - 1 - y);
  return storage_.data() + (static_cast<std::size_t>(shape_.offset_y) + memory_row) * stride_ +
         (static_cast<std::size_t>(shape_.offset_x) + static_cast<std::size_t>(x)) * bpp;
}

const unsigned char* HostWorld::Pixel(A_long x, A_long y) const {
  // The other overload only computes an address, so casting const away modifies nothing.
  return const_cast<HostWorld*>(this)->Pixel(x, y);
}

void HostWorld::FillPattern(std::uint32_t seed) {
  const std::size_t bpp = BytesPerPixel(shape_.format);
  for (A_long y = 0; y < shape_.height; ++y) {
    for (A_long x = 0; x < shape_.width; ++x) {
      unsigned char* pixel = Pixel(x, y);
      for (std::size_t b = 0; b < bpp; ++b) {
        // Only the seed, the position and the byte index enter the mix, so worlds of the same size
        // and format get the same picture whatever their padding, offsets or row order.
        std::uint32_t v = seed ^ (static_cast<std::uint32_t>(x) * 2654435761u) ^
                          (static_cast<std::uint32_t>(y) * 40503u) ^ static_cast<std::uint32_t>(b * 97u);
        v ^= v >> 13;
        pixel[b] = static_cast<unsigned char>(v * 0x5bd1e995u >> 24);
      }
      if (shape_.format == WorldFormat::kAeArgb32f || shape_.format == WorldFormat::kPremiereBgra32f) {
        // Keep float worlds finite and within [0, 1].
        for (int c = 0; c < 4; ++c) {
          // Each channel's first byte is read before the float overwrites it, so 51 becomes 0.2
          // and 255 becomes 1.
          const float value = static_cast<float>(pixel[c * 4]) / 255.0f;
          std::memcpy(pixel + c * 4, &value, sizeof(value));
        }
      } else if (shape_.format == WorldFormat::kAeArgb16) {
        for (int c = 0; c < 4; ++c) {
          std::uint16_t value = 0;
          std::memcpy(&value, pixel + c * 2, sizeof(value));
          // The remainder folds the 16-bit value into 0..32768: 40000 becomes 7231.
          value = static_cast<std::uint16_t>(value % 32769u);
          std::memcpy(pixel + c * 2, &value, sizeof(value));
        }
      }
    }
  }
}

bool HostWorld::GuardIntact() const {
  // Marking the picture's bytes first lets one pass over the storage cover margins, padding and
  // the final byte alike.
  std::vector<bool> inside(storage_.size(), false);
  const std::size_t row_bytes =
      static_cast<std::size_t>(shape_.width > 0 ? shape_.width : 0) * BytesPerPixel(shape_.format);
  for (A_long y = 0; y < shape_.height; ++y) {
    const std::size_t start = static_cast<std::size_t>(Pixel(0, y) - storage_.data());
    for (std::size_t i = 0; i < row_bytes; ++i) inside[start + i] = true;
  }
  for (std::size_t i = 0; i < storage_.size(); ++i) {
    if (!inside[i] && storage_[i] != kGuard) return false;
  }
  return true;
}

std::vector<unsigned char> HostWorld::PictureBytes() const {
  const std::size_t row_bytes =
      static_cast<std::size_t>(shape_.width > 0 ? shape_.width : 0) * BytesPerPixel(shape_.format);
  std::vector<unsigned char> bytes;
  bytes.reserve(row_bytes * static_cast<std::size_t>(shape_.height > 0 ? shape_.height : 0));
  // Going by picture row rather than memory row makes the results of top-down and bottom-up worlds
  // directly comparable.
  for (A_long y = 0; y < shape_.height; ++y) {
    const unsigned char* row = Pixel(0, y);
    bytes.insert(bytes.end(), row, row + row_bytes);
  }
  return bytes;
}

}  // namespace quorbelix::host_sim
