#pragma once
// The generated-feature model's residual as the decoded-result cache stores it: the model's fine
// detail relative to a plain 4x enlargement of the decode, inside a rectangle of the 2048 x 2048
// space (four times the 512 decode), with a coverage mask at decode resolution.

#include <cstdint>
#include <vector>

namespace quorbelix {

struct GeneratedFeatureModelResult {
  std::vector<float> residual;  // width x height x 3, rows top to bottom, RGB interleaved
  std::int32_t x = 0;           // rectangle in the 2048 x 2048 space; pixel u is centred on
  std::int32_t y = 0;           // decode position (u + 0.5) / 4 - 0.5
  std::int32_t width = 2048;
  std::int32_t height = 2048;
  std::vector<std::uint8_t> mask;  // 512 x 512: 255 where the residual holds model output, else 0
};

// An empty residual is valid exactly when the mask is empty too. Otherwise: x, y >= 0; width and
// height 1..2048; x, y, width and height multiples of 4; the rectangle inside the 2048 space; the
// residual exactly width x height x 3 finite floats; the mask exactly 512 x 512 bytes, non-zero
// only at rows r and columns c with y <= 4r < y + height and x <= 4c < x + width.
bool IsGeneratedFeatureModelResultValid(const GeneratedFeatureModelResult& result);

}  // namespace quorbelix
