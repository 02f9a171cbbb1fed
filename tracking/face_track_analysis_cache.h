#pragma once
// The face-track analysis cache: the clip-level memory of the tracker, one per effect instance.
// It answers where the chosen person's face is at a time (Geometry) and keeps four stores:
// frame records (bounded by bytes), refined landmarks (a quarter of that budget), segment
// solutions (bounded by count) and track selections (cleared past 512 entries).
//
// Threading: every operation may run on any thread at once. Three mutexes (records and
// landmarks; solutions; selections) are never held together and never across a call to the
// frame source. A missing record, landmark set or solution is computed once, outside every lock,
// while other requests for it poll (waits of at most 16 ms, each preceded by the source's
// Cancelled). A result computed before an invalidation is never published. The cache starts no
// threads and never owns the source.
//
// Results are shared and immutable; what a caller holds stays valid after eviction.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/status.h"
#include "tracking/face_geometry.h"
#include "tracking/frame_analysis_record.h"
#include "tracking/primitives/temporal_consistency_mode.h"
#include "tracking/segment_layout.h"

namespace quorbelix {

struct FaceTrackAnalysisStatistics {
  std::uint64_t record_misses = 0;
  std::uint64_t record_hits = 0;
  std::uint64_t record_waits = 0;
  std::uint64_t landmark_misses = 0;
  std::uint64_t landmark_hits = 0;
  std::uint64_t solution_misses = 0;
  std::uint64_t solution_hits = 0;
  std::uint64_t solution_waits = 0;
  std::uint64_t solution_discards = 0;
  std::uint64_t resident_bytes = 0;  // record bytes plus landmark bytes
};

// How one geometry query runs. `compute` false analyses, solves and refines nothing: whatever is
// missing gives success with `tracked` false. `focus_key` (the key of the frame being rendered,
// given only when the time is exactly that frame) discards a cached solution built from other
// content at that frame; `filled` asks for edge-filled landmarks.
struct FaceTrackGeometryOptions {
  bool compute = true;
  std::optional<FrameRecordKey> focus_key;
  bool filled = false;
};

class FaceTrackAnalysisCache {
 public:
  // A budget or capacity of 0 becomes 1. The render path uses 64 MiB and 32 solutions.
  FaceTrackAnalysisCache(std::uint64_t record_budget_bytes, std::uint64_t solution_capacity);
  ~FaceTrackAnalysisCache();
  FaceTrackAnalysisCache(const FaceTrackAnalysisCache&) = delete;
  FaceTrackAnalysisCache& operator=(const FaceTrackAnalysisCache&) = delete;

  // The chosen person's face at `time` (frames; clamped into the clip, the first frame when not
  // finite) for the face `ordinal` in `mode`, as `options` ask. Failures: code 7 "Tracking needs
  // a clip range." for an invalid layout; the status of a failed solve or landmark fetch
  // (cancellation, purge, frame source failure), `out` reset.
  Status Geometry(double time, const SegmentLayout& layout, std::uint64_t ordinal,
                  TemporalConsistencyMode mode, TrackFrameSource& source, FrameGeometry& out,
                  const FaceTrackGeometryOptions& options);

  // Selections only (the face choice changed).
  void InvalidateSelection();
  // Solutions and selections (the detection region or the host clip changed).
  void InvalidateSolutions();
  // Everything (rights context change, purge); running analyses then publish nothing.
  void InvalidateAll();

  // Entries within 10 frames of a finite focus are kept by eviction; none without one.
  void SetFocusedFrame(std::optional<double> frame);

  FaceTrackAnalysisStatistics Statistics() const;

  struct Impl;
  // Called by tests and benchmarks only; no product code calls it.
  Impl& Internal() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix
