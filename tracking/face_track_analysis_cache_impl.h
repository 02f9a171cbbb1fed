#pragma once
// The private state and store lookups of FaceTrackAnalysisCache, for the cache itself and for
// tests that drive one store directly. Locking is as face_track_analysis_cache.h describes.

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "tracking/face_track_analysis_cache.h"
#include "tracking/segment_solution.h"
#include "tracking/track_selection.h"

namespace quorbelix {

struct FaceTrackAnalysisCache::Impl {
  struct RecordEntry {
    FrameRecordKey key;
    double frame = 0.0;
    std::shared_ptr<const FrameAnalysisRecord> record;
    std::uint64_t bytes = 0;
  };
  struct LandmarkEntry {
    FrameRecordKey key;
    std::uint64_t detection = 0;
    bool filled = false;
    double frame = 0.0;
    std::shared_ptr<const TrackLandmarks> landmarks;
    std::uint64_t bytes = 0;
  };
  struct PendingLandmarks {
    FrameRecordKey key;
    std::uint64_t detection = 0;
    bool filled = false;
  };
  struct SolutionKey {
    std::int64_t first_frame = 0;
    std::int64_t last_frame = 0;
    std::int32_t segment_length = 0;
    std::int32_t overlap = 0;
    std::int64_t segment = 0;
    friend bool operator==(const SolutionKey&, const SolutionKey&) = default;
  };
  using SelectionKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int32_t,
                                  std::int32_t, std::int64_t, std::int32_t, std::uint64_t, bool>;
  using SolutionMap = std::map<std::int64_t, std::shared_ptr<const SegmentSolution>>;

  Impl(std::uint64_t record_budget, std::uint64_t solution_capacity);

  // Record store lookup, single flight.
  Status Record(std::int64_t frame, const FrameRecordKey& key, TrackFrameSource& source,
                std::shared_ptr<const FrameAnalysisRecord>& out);
  // Landmark store lookup, single flight; a filled request first obtains the plain set.
  Status Landmarks(std::int64_t frame, const FrameRecordKey& key, std::uint64_t detection_index,
                   const FaceDetection& detection, bool filled, TrackFrameSource& source,
                   std::shared_ptr<const TrackLandmarks>& out);
  // The stored set or null, without counting or reordering.
  std::shared_ptr<const TrackLandmarks> PeekLandmarks(const FrameRecordKey& key,
                                                      std::uint64_t detection_index, bool filled);
  // Solution store lookup, single flight; `compute` false leaves `out` null when not cached.
  Status Solve(std::int64_t segment, const SegmentLayout& layout, TrackFrameSource& source, bool compute,
               const std::optional<FrameRecordKey>& focus_key, std::int64_t focus_frame,
               std::shared_ptr<const SegmentSolution>& out);
  // The selection of a segment; null when a solution it needs is missing from the map.
  std::shared_ptr<const SegmentSelection> Selection(std::int64_t segment, const SegmentLayout& layout,
                                                    std::uint64_t ordinal, SelectionMode mode,
                                                    const SolutionMap& solutions);

  template <typename Entry>
  void Evict(std::list<Entry>& list, std::uint64_t& bytes, std::uint64_t budget);

  // Record store (the landmark store shares its mutex, condition and generation).
  std::uint64_t record_budget;
  std::mutex record_mutex;
  std::condition_variable record_condition;
  std::list<RecordEntry> records;
  std::vector<FrameRecordKey> records_in_flight;
  std::uint64_t record_bytes = 0;
  std::uint64_t record_generation = 0;
  double focus_frame = 0.0;
  bool focus_set = false;
  // Landmark store.
  std::list<LandmarkEntry> landmarks;
  std::vector<PendingLandmarks> landmarks_pending;
  std::uint64_t landmark_bytes = 0;
  // Solution store.
  std::uint64_t solution_capacity;
  std::mutex solution_mutex;
  std::condition_variable solution_condition;
  std::list<std::pair<SolutionKey, std::shared_ptr<const SegmentSolution>>> solutions;
  std::vector<SolutionKey> solutions_in_flight;
  std::uint64_t solution_generation = 0;
  // Selection store.
  std::mutex selection_mutex;
  std::uint64_t selection_generation = 0;
  std::map<SelectionKey, std::shared_ptr<const SegmentSelection>> selections;

  std::atomic<std::uint64_t> record_misses{0};
  std::atomic<std::uint64_t> record_hits{0};
  std::atomic<std::uint64_t> record_waits{0};
  std::atomic<std::uint64_t> solution_misses{0};
  std::atomic<std::uint64_t> solution_hits{0};
  std::atomic<std::uint64_t> solution_waits{0};
  std::atomic<std::uint64_t> solution_discards{0};
  std::atomic<std::uint64_t> landmark_misses{0};
  std::atomic<std::uint64_t> landmark_hits{0};
  const TrackSelectionParameters selection_parameters{};
};

}  // namespace quorbelix
