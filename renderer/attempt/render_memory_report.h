#pragma once
// How much memory one render attempt needed. The attempt keeps one report on its stack; its
// stages add to the counters as they fetch, convert, reuse and release frames, and the
// destructor writes one "render memory mode=..." line when the attempt ends by any path.
//
// The six frame counters are the detail frame ledger's block, which the ledger updates itself.
// Construction and destruction both zero the render thread's scratch peaks, so each report
// shows only what its own thread reached during its own run.
//
// Threading: the attempt's render thread only. The destructor never throws.

#include <cstdint>

#include "core/render_scratch_peaks.h"
#include "inference/cache/decoded_result_cache.h"
#include "renderer/detail_frame_ledger.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {

struct RenderMemoryReport {
  // Zeroes the thread's scratch peaks and picks the two reference caches of the renderer.
  explicit RenderMemoryReport(ProductionRenderer& renderer);
  // Reads and zeroes the scratch peaks; when enabled, writes the line.
  ~RenderMemoryReport();
  RenderMemoryReport(const RenderMemoryReport&) = delete;
  RenderMemoryReport& operator=(const RenderMemoryReport&) = delete;

  // Holding and releasing a neighbouring host image of this many bytes; the held count never
  // goes below 0 and the peak follows the held count.
  void HoldHostFrame(std::uint64_t bytes);
  void ReleaseHostFrame(std::uint64_t bytes);

  // The line the destructor writes, for the given scratch peaks.
  std::string Line(const RenderScratchThreadPeaks& peaks) const;

  bool enabled = false;
  const char* mode = "none";  // "legacy", "eager" or "conservative" once chosen
  RenderMemoryFrameCounters frames;
  std::uint64_t host_frame_bytes = 0;
  std::uint64_t host_frame_peak_bytes = 0;
  std::uint64_t product_bytes = 0;
  std::int32_t fetches = 0;
  std::int32_t identities = 0;
  std::int32_t refetches = 0;
  std::int32_t crops_built = 0;
  std::int32_t crops_reused = 0;
  std::uint64_t frame_local_hits = 0;
  const inference::DecodedResultCache* main_references = nullptr;
  const inference::DecodedResultCache* frame_local_references = nullptr;
};

}  // namespace quorbelix::native
