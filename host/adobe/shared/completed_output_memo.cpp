/*
 * Reduces a rendered frame to a small grid of mean colours and compares request keys without their
 * input fingerprint. Samples are summed and counted per cell in one pass, then divided in a
 * second, with fixed-size local arrays as the only working storage.
 */
#include "host/adobe/shared/completed_output_memo.h"

#include <cmath>

namespace quorbelix::adobe {

OutputThumbnail ComputeOutputThumbnail(const float* rgba, std::uint64_t width, std::uint64_t height) {
  OutputThumbnail thumbnail{};
  if (rgba == nullptr || width == 0 || height == 0) return thumbnail;
  constexpr std::size_t kCells = kOutputThumbnailRows * kOutputThumbnailColumns;
  std::array<double, kCells * 3> sums{};
  std::array<std::uint64_t, kCells> counts{};
  // A 1920 × 1080 frame gives steps of 6 and 6, so 320 × 180 samples; below 180 rows the division
  // yields 0 and the maximum keeps the loop advancing.
  const std::uint64_t row_step = std::max<std::uint64_t>(1, height / 180);
  const std::uint64_t column_step = std::max<std::uint64_t>(1, width / 320);
  const auto finite_or_zero = [](float value) {
    return std::isfinite(value) ? static_cast<double>(value) : 0.0;
  };
  for (std::uint64_t y = 0; y < height; y += row_step) {
    const std::uint64_t cell_row = (y * kOutputThumbnailRows) / height;
    const float* row = rgba + y * width * 4;
    // The cell column (x × 16) ÷ width only grows along a row: step it past each boundary instead
    // of dividing for every sample.
    std::uint64_t cell_column = 0;
    std::uint64_t next_boundary = width;  // (cell_column + 1) × width
    for (std::uint64_t x = 0; x < width; x += column_step) {
      // A loop, since one step can cross several boundaries: at width 8, x = 1 gives 16, which
      // passes 8 and 16 and lands in column 2.
      while (x * kOutputThumbnailColumns >= next_boundary) {
        ++cell_column;
        next_boundary += width;
      }
      const std::size_t cell = cell_row * kOutputThumbnailColumns + cell_column;
      const float* pixel = row + x * 4;
      sums[cell * 3 + 0] += finite_or_zero(pixel[0]);
      sums[cell * 3 + 1] += finite_or_zero(pixel[1]);
      sums[cell * 3 + 2] += finite_or_zero(pixel[2]);
      ++counts[cell];
    }
  }
  for (std::size_t cell = 0; cell < kCells; ++cell) {
    // Small frames leave cells without samples; skipping them avoids 0 ÷ 0 and keeps their zeros.
    if (counts[cell] == 0) continue;
    const double count = static_cast<double>(counts[cell]);
    for (std::size_t channel = 0; channel < 3; ++channel) {
      thumbnail[cell * 3 + channel] = static_cast<float>(sums[cell * 3 + channel] / count);
    }
  }
  return thumbnail;
}

bool SameRequestAnyInput(const OutputMemoKey& a, const OutputMemoKey& b) {
  return a.rights_epoch == b.rights_epoch && a.edit_generation == b.edit_generation &&
         a.frame_time == b.frame_time && a.control_values == b.control_values && a.width == b.width &&
         a.height == b.height;
}

}  // namespace quorbelix::adobe
