#pragma once
// The largest scratch bytes each kind of heavy stage used on this thread, kept per thread so
// that stages running on a render thread raise their own thread's record without locks. The
// render's memory report zeroes it when the render starts and reads and zeroes it when it ends.

#include <cstdint>

namespace quorbelix {

struct RenderScratchThreadPeaks {
  std::uint64_t uhd_bytes = 0;         // the automatic detail build
  std::uint64_t generated_bytes = 0;   // the generated feature model result
  std::uint64_t stabilizer_bytes = 0;  // the keyframe motion fit
};

namespace detail {

// The calling thread's record.
RenderScratchThreadPeaks& RenderScratchThreadPeaks();

// peak = max(peak, bytes).
inline void RaiseScratchPeak(std::uint64_t& peak, std::uint64_t bytes) {
  if (bytes > peak) peak = bytes;
}

}  // namespace detail
}  // namespace quorbelix
