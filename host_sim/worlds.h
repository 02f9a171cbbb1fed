#pragma once
// Worlds (PF_LayerDef) that the simulated host owns: input frames, outputs and checked-out
// neighbours, in every pixel format either host hands an effect, stored top-down or bottom-up,
// with padded rows and with the picture placed at an offset inside a larger allocation.
//
// A world's pixel format is not in the record; the host's world suite (After Effects) and
// pixel-format suite (Premiere Pro) answer it, so every world registers itself with the host
// (see SimulatedHost::PixelFormatOf).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::host_sim {

enum class WorldFormat {
  kAeArgb8,          // PF_PixelFormat_ARGB32
  kAeArgb16,         // PF_PixelFormat_ARGB64, 16-bit units 0..32768
  kAeArgb32f,        // PF_PixelFormat_ARGB128
  kPremiereBgra8,    // PrPixelFormat_BGRA_4444_8u
  kPremiereBgra32f,  // PrPixelFormat_BGRA_4444_32f
  kPremiereArgb8,    // PrPixelFormat_ARGB_4444_8u
  kUnknown,          // a format no contract accepts (answered as PF_PixelFormat_INVALID)
};

// The format word the host's suites answer for a world of this format.
A_long PixelFormatWord(WorldFormat format);
std::size_t BytesPerPixel(WorldFormat format);

enum class RowOrder { kTopDown, kBottomUp };

struct WorldShape {
  A_long width = 0;
  A_long height = 0;
  WorldFormat format = WorldFormat::kAeArgb8;
  RowOrder row_order = RowOrder::kTopDown;
  // Unused bytes after each row's pixels.
  std::size_t row_padding = 0;
  // The picture starts this many pixels right and rows down inside the allocation.
  A_long offset_x = 0;
  A_long offset_y = 0;
};

class HostWorld {
 public:
  explicit HostWorld(const WorldShape& shape);
  HostWorld(const HostWorld&) = delete;
  HostWorld& operator=(const HostWorld&) = delete;

  PF_EffectWorld* world() { return &world_; }
  const PF_EffectWorld* world() const { return &world_; }
  const WorldShape& shape() const { return shape_; }

  // The bytes of pixel (x, y), y counted from the picture's top.
  unsigned char* Pixel(A_long x, A_long y);
  const unsigned char* Pixel(A_long x, A_long y) const;
  // Fills every pixel with a pattern derived from its position and the seed (all channels).
  void FillPattern(std::uint32_t seed);
  // Every byte outside the picture (padding, offset margins) still holds its guard value.
  bool GuardIntact() const;
  // The picture's bytes, row by row from the top, without padding.
  std::vector<unsigned char> PictureBytes() const;

 private:
  WorldShape shape_;
  std::vector<unsigned char> storage_;
  std::size_t stride_ = 0;  // bytes between rows in memory
  PF_EffectWorld world_{};
};

}  // namespace quorbelix::host_sim
