#include "renderer/attempt/reliability_hold.h"

#include <array>
#include <limits>
#include <optional>

namespace quorbelix::native {

float HoldTriangular(std::span<const HoldSample> samples) {
  std::array<std::optional<HoldSample>, 5> by_offset;
  for (const HoldSample& sample : samples) {
    if (sample.offset >= -2 && sample.offset <= 2) {
      by_offset[static_cast<std::size_t>(sample.offset + 2)] = sample;
    }
  }
  const auto& centre = by_offset[2];
  if (!centre || !centre->present) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  double sum = 3.0 * centre->value;
  double weight = 3.0;
  const auto counts = [&](int offset) {
    const auto& sample = by_offset[static_cast<std::size_t>(offset + 2)];
    return sample && sample->present && sample->usable;
  };
  for (const int side : {-1, 1}) {
    if (!counts(side)) {
      continue;
    }
    sum += 2.0 * by_offset[static_cast<std::size_t>(side + 2)]->value;
    weight += 2.0;
    if (counts(2 * side)) {
      sum += by_offset[static_cast<std::size_t>(2 * side + 2)]->value;
      weight += 1.0;
    }
  }
  return static_cast<float>(sum / weight);
}

}  // namespace quorbelix::native
