/*
 * Gives each thread its own record, zero-filled before that thread first uses it.
 */
#include "core/render_scratch_peaks.h"

namespace quorbelix::detail {

quorbelix::RenderScratchThreadPeaks& RenderScratchThreadPeaks() {
  thread_local quorbelix::RenderScratchThreadPeaks peaks;
  return peaks;
}

}  // namespace quorbelix::detail
