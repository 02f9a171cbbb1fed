/*
 * Checks a prepared source's buffer sizes against its side length; sample values are not looked
 * at.
 */
#include "detail/uhd_detail_source.h"

namespace quorbelix {

bool UhdDetailSource::valid() const {
  if (dimension < 512 || dimension > 2048) {
    return false;
  }
  // Multiplied as size_t; the range check above has already turned away negative sides, which
  // would wrap in this cast.
  const std::size_t plane = static_cast<std::size_t>(dimension) * static_cast<std::size_t>(dimension);
  const std::size_t rgb = plane * 3;
  const auto empty_or_rgb = [rgb](const std::vector<float>& values) {
    return values.empty() || values.size() == rgb;
  };
  const bool residual_ok = residual.size() == rgb || (residual.empty() && photograph.size() == rgb);
  return residual_ok && support.size() == plane && empty_or_rgb(fine_band) && empty_or_rgb(photograph) &&
         empty_or_rgb(temporal_correction);
}

}  // namespace quorbelix
