/*
 * Checks that a stored residual, its rectangle and its coverage mask agree, with each test relying
 * on ranges proven by the ones before it.
 */
#include "inference/cache/generated_feature_model_result.h"

#include <cmath>

namespace quorbelix {
namespace {

constexpr std::int32_t kModelSpace = 2048;
constexpr std::int32_t kMaskSide = 512;

}  // namespace

bool IsGeneratedFeatureModelResultValid(const GeneratedFeatureModelResult& r) {
  if (r.residual.empty()) return r.mask.empty();
  if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height < 1 || r.height > kModelSpace || r.width > kModelSpace) {
    return false;
  }
  if (r.x % 4 != 0 || r.y % 4 != 0 || r.width % 4 != 0 || r.height % 4 != 0) return false;
  // Subtracting from the bound avoids overflow in x + width for a huge x. With x 2000 and width
  // 100, 2000 exceeds 1948 and is refused.
  if (r.x > kModelSpace - r.width || r.y > kModelSpace - r.height) return false;
  if (r.residual.size() != static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3u)
    return false;
  for (const float v : r.residual) {
    if (!std::isfinite(v)) return false;
  }
  if (r.mask.size() != static_cast<std::size_t>(kMaskSide) * kMaskSide) return false;
  for (std::int32_t row = 0; row < kMaskSide; ++row) {
    const bool row_inside = r.y <= 4 * row && 4 * row < r.y + r.height;
    const std::uint8_t* bytes = r.mask.data() + static_cast<std::size_t>(row) * kMaskSide;
    for (std::int32_t column = 0; column < kMaskSide; ++column) {
      if (bytes[column] == 0) continue;
      // Mask column c stands for model column 4c: x 8 with width 8 permits non-zero bytes only in
      // columns 2 and 3.
      if (!row_inside || 4 * column < r.x || 4 * column >= r.x + r.width) return false;
    }
  }
  return true;
}

}  // namespace quorbelix
