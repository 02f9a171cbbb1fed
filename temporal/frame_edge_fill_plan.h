#pragma once
// The immutable record of how a crop that leaves the frame is filled: the reference frame used,
// its transform into the current frame, the colour gain, the strength and a 64-bit identity.
// Shared as std::shared_ptr<const FrameEdgeFillPlan> by the tracker's frame source, the tracked
// geometry, the temporal analyses, the prepared sources and every crop sampling step, which mix
// identity_hash into their cache keys so that filled and unfilled crops never share an entry.

#include <array>
#include <cstdint>
#include <string>

namespace quorbelix {

struct FrameEdgeFillPlan {
  std::int64_t reference_frame = 0;
  std::string reference_identity;                // content identity of the reference frame
  std::array<double, 9> transform{};             // row-major 3 x 3: reference pixels to current pixels
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};  // each in [0.8, 1.25]; 1 when not measured
  double strength = 0.0;                         // 0..1
  std::int32_t distance = 0;                     // frame distance of the reference
  double residual = 0.0;                         // fit residual in face widths
  std::uint64_t identity_hash = 0;
};

}  // namespace quorbelix
