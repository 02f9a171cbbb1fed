/*
 * Gathers the memory figures of one render attempt and writes them as a single log line at
 * destruction. Construction picks the caches to report on and zeroes the thread's scratch peaks,
 * the stages then raise the counters, and the destructor hands a copy of the peaks to Line. Cache
 * statistics are read only when the line is built, so they show the state at the attempt's end.
 */
#include "renderer/attempt/render_memory_report.h"

#include <string>

#include "core/diagnostic_log.h"
#include "core/render_scratch_peaks.h"

namespace quorbelix::native {

// Prefers the renderer's reference decode cache and falls back to its general decoded results when
// there is none.
RenderMemoryReport::RenderMemoryReport(ProductionRenderer& renderer)
    : main_references(renderer.ReferenceDecodes() != nullptr ? renderer.ReferenceDecodes()
                                                             : &renderer.DecodedResults()),
      frame_local_references(renderer.FrameLocalReferences()) {
  detail::RenderScratchThreadPeaks() = {};
}

RenderMemoryReport::~RenderMemoryReport() {
  RenderScratchThreadPeaks& thread_peaks = detail::RenderScratchThreadPeaks();
  // Copied before zeroing, since the line is built from these values. Zeroing comes before the
  // `enabled` test so that a disabled report resets the peaks too.
  const RenderScratchThreadPeaks peaks = thread_peaks;
  thread_peaks = {};
  if (!enabled) return;
  try {
    WriteDiagnosticLogLine(Line(peaks));
  } catch (...) {
    // Losing the line is all a failure here may cost.
  }
}

void RenderMemoryReport::HoldHostFrame(std::uint64_t bytes) {
  host_frame_bytes += bytes;
  if (host_frame_bytes > host_frame_peak_bytes) host_frame_peak_bytes = host_frame_bytes;
}

void RenderMemoryReport::ReleaseHostFrame(std::uint64_t bytes) {
  // Clamped because the count is unsigned: releasing 150 bytes with 100 held gives 0 instead of
  // wrapping.
  host_frame_bytes = bytes > host_frame_bytes ? 0 : host_frame_bytes - bytes;
}

std::string RenderMemoryReport::Line(const RenderScratchThreadPeaks& peaks) const {
  const auto main =
      main_references != nullptr ? main_references->GetStats() : inference::DecodedResultCache::Stats{};
  std::string line = std::string("render memory mode=") + mode;
  const auto add = [&line](const char* name, auto value) {
    line += name;
    line += std::to_string(value);
  };
  add(" full_frame_peak_bytes=", frames.full_frame_peak_bytes);
  add(" full_frame_peak_count=", frames.full_frame_peak_count);
  add(" host_frame_peak_bytes=", host_frame_peak_bytes);
  add(" product_bytes=", product_bytes);
  add(" released_early=", frames.released_early);
  add(" ledger_violations=", frames.ledger_violations);
  add(" fetches=", fetches);
  add(" identities=", identities);
  add(" refetches=", refetches);
  add(" crops_built=", crops_built);
  add(" crops_reused=", crops_reused);
  add(" uhd_scratch_peak_bytes=", peaks.uhd_bytes);
  add(" generated_scratch_peak_bytes=", peaks.generated_bytes);
  add(" stabilizer_scratch_bytes=", peaks.stabilizer_bytes);
  if (frame_local_references != nullptr) {
    const auto local = frame_local_references->GetStats();
    add(" frame_local_entries=", local.entries);
    add(" frame_local_bytes=", local.bytes);
    add(" frame_local_hits=", frame_local_hits);
  } else {
    // "na" tells a renderer without this cache apart from one whose cache is empty, which prints
    // 0.
    line += " frame_local_entries=na frame_local_bytes=na frame_local_hits=na";
  }
  add(" main_reference_entries=", main.entries);
  add(" main_reference_bytes=", main.bytes);
  return line;
}

}  // namespace quorbelix::native
