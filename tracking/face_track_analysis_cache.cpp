/*
 * Computes the crop, landmarks and edit strength of a tracked face at one time in a clip, and
 * keeps intermediate results for reuse. A query resolves its time to segments, solves each from
 * per-frame records, selects a track, assembles the geometry and fades it around a restart.
 * Records, landmarks and solutions are claimed under a mutex and computed outside it, so
 * concurrent queries wait for one result instead of repeating the work. Generation counters reveal
 * a purge that happened meanwhile, and such results are not stored. The record, solution and
 * selection mutexes are not held together.
 */
#include "tracking/face_track_analysis_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "core/fnv1a_fold.h"
#include "tracking/face_track_analysis_cache_impl.h"
#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(16);
constexpr double kFocusRadius = 10.0;
constexpr std::size_t kSelectionStoreLimit = 512;

Status Cancelled(const char* message) { return Status::Error(StatusCode::kCancelled, message); }

// Runs `work` and, when it throws, runs `cleanup` before letting the exception continue.
template <typename Work, typename Cleanup>
Status GuardedCall(Work&& work, Cleanup&& cleanup) {
  try {
    return work();
  } catch (...) {
    // Without the cleanup, a throw would leave the claim in the in-flight list, and later callers
    // for the same key would wait for a result that never comes.
    cleanup();
    throw;
  }
}

// The single-flight wait of the record and landmark stores, under the record mutex: answers
// with `found` set when `find` finds the entry, with `found` clear when nobody computes it (the
// caller claims it), and with code 1 when the source cancels or the records are purged while
// waiting. Each wait polls at most 16 ms and asks the source first, outside the lock.
template <typename Find, typename InFlight, typename CountWait>
Status AwaitStoreEntry(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       const std::uint64_t& generation_now, std::uint64_t generation,
                       TrackFrameSource& source, Find&& find, InFlight&& in_flight, CountWait&& count_wait,
                       bool& found) {
  found = false;
  for (;;) {
    if (find()) {
      found = true;
      return Status::Ok();
    }
    // The lock is still held on this return, so no other thread can claim the key before the
    // caller does. After a failed computation one of the waiters gets here, takes over the claim
    // and tries again itself.
    if (!in_flight()) return Status::Ok();
    count_wait();
    lock.unlock();
    const bool cancelled = source.Cancelled();
    lock.lock();
    if (cancelled) return Cancelled("Tracking analysis was cancelled.");
    condition.wait_for(lock, kPollInterval);
    // Checked before the loop looks for the entry again, so a waiter from before a purge does not
    // pick up or claim an entry that belongs to the time after it.
    if (generation_now != generation) return Cancelled("Tracking records were purged.");
  }
}

// Finds the entry, moves it to the front of its most-recently-used list, hands it out and counts
// the hit.
template <typename Entry, typename Match, typename HandOut>
bool TakeHit(std::list<Entry>& list, Match&& match, std::atomic<std::uint64_t>& hits, HandOut&& hand_out) {
  const auto hit = std::find_if(list.begin(), list.end(), match);
  if (hit == list.end()) return false;
  list.splice(list.begin(), list, hit);
  hand_out(*hit);
  hits.fetch_add(1, std::memory_order_relaxed);
  return true;
}

template <typename Entry>
std::uint64_t EntryBytes(const Entry& entry) {
  return entry.bytes;
}

std::uint64_t LandmarkBytes(const TrackLandmarks& landmarks) {
  return sizeof(FaceTrackAnalysisCache::Impl::LandmarkEntry) + sizeof(TrackLandmarks) +
         landmarks.points.capacity() * sizeof(Point2d);
}

bool SamePending(const FaceTrackAnalysisCache::Impl::PendingLandmarks& p, const FrameRecordKey& key,
                 std::uint64_t detection, bool filled) {
  return p.detection == detection && p.filled == filled && p.key == key;
}

// Does nothing when a purge has already emptied the list.
void EraseEqual(std::vector<FrameRecordKey>& keys, const FrameRecordKey& key) {
  std::erase_if(keys, [&](const FrameRecordKey& k) { return k == key; });
}

// FNV-1a 64 over 64-bit little-endian words.
class IdentityHash {
 public:
  void Mix(std::uint64_t word) { fold_.Word(word); }
  // Hashes the exact bit pattern, so 0.0 and -0.0 count as different. With both overloads present
  // a plain int argument would be ambiguous, so callers pass a std::uint64_t explicitly.
  void Mix(double value) { Mix(std::bit_cast<std::uint64_t>(value)); }
  std::uint64_t value() const { return fold_.value(); }

 private:
  Fnv1aFold fold_;
};

// Rises from 0 to 1 with zero slope at both ends: 0.25 gives 0.0625 * 2.5 = 0.15625, and 0.5 gives
// 0.5.
double Smoothstep(double x) {
  const double u = std::clamp(x, 0.0, 1.0);
  return u * u * (3.0 - 2.0 * u);
}

}  // namespace

// A zero capacity would make Solve push each solution and pop it at once; raising it to 1 keeps
// the latest.
FaceTrackAnalysisCache::Impl::Impl(std::uint64_t budget, std::uint64_t capacity)
    : record_budget(budget == 0 ? 1 : budget), solution_capacity(capacity == 0 ? 1 : capacity) {}

// Drops entries from the least recently used end until the total fits the budget. Entries near the
// focused frame are passed over: a focus at 100 protects frames 90 to 110. The front entry is not
// considered either, so the one just added survives even if it alone exceeds the budget. When only
// such entries are left, the total stays above the budget. The caller must hold the record mutex,
// which guards the lists, the totals and the focus.
template <typename Entry>
void FaceTrackAnalysisCache::Impl::Evict(std::list<Entry>& list, std::uint64_t& bytes, std::uint64_t budget) {
  auto is_protected = [&](const Entry& e) {
    return focus_set && std::isfinite(e.frame) && std::fabs(e.frame - focus_frame) <= kFocusRadius;
  };
  while (bytes > budget && list.size() > 1) {
    auto victim = list.end();
    for (auto it = std::prev(list.end()); it != list.begin(); --it) {
      if (!is_protected(*it)) {
        victim = it;
        break;
      }
    }
    if (victim == list.end()) return;
    bytes -= EntryBytes(*victim);
    list.erase(victim);
  }
}

// Answers from the store, or claims the key, runs the analysis without the lock and stores the
// result. Misses count only the analyses that were stored, not failed or purged ones.
Status FaceTrackAnalysisCache::Impl::Record(std::int64_t frame, const FrameRecordKey& key,
                                            TrackFrameSource& source,
                                            std::shared_ptr<const FrameAnalysisRecord>& out) {
  std::unique_lock lock(record_mutex);
  const std::uint64_t generation = record_generation;
  bool found = false;
  const Status waited = AwaitStoreEntry(
      lock, record_condition, record_generation, generation, source,
      [&] {
        return TakeHit(
            records, [&](const RecordEntry& e) { return e.key == key; }, record_hits,
            [&](const RecordEntry& e) { out = e.record; });
      },
      [&] {
        return std::any_of(records_in_flight.begin(), records_in_flight.end(),
                           [&](const FrameRecordKey& k) { return k == key; });
      },
      [&] { record_waits.fetch_add(1, std::memory_order_relaxed); }, found);
  if (!waited.ok() || found) return waited;

  // The claim goes in before the lock is released; otherwise a second thread could find neither
  // entry nor claim and analyse the same frame.
  records_in_flight.push_back(key);
  lock.unlock();
  auto record = std::make_shared<FrameAnalysisRecord>();
  const Status status = GuardedCall([&] { return source.Analyze(frame, *record); },
                                    [&] {
                                      {
                                        // The exception path runs while `lock` is released, so
                                        // taking the mutex here does not deadlock.
                                        std::lock_guard relock(record_mutex);
                                        EraseEqual(records_in_flight, key);
                                      }
                                      record_condition.notify_all();
                                    });
  lock.lock();
  EraseEqual(records_in_flight, key);
  if (!status.ok()) {
    lock.unlock();
    record_condition.notify_all();
    return status;
  }
  // A purge during the analysis has emptied the store and reset its byte total; adding this record
  // now would bring back what the purge removed.
  if (record_generation != generation) {
    lock.unlock();
    record_condition.notify_all();
    return Cancelled("Tracking records were purged during analysis.");
  }
  record_misses.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t bytes = record->Bytes();
  records.push_front({key, static_cast<double>(frame), record, bytes});
  record_bytes += bytes;
  Evict(records, record_bytes, record_budget);
  out = std::move(record);
  lock.unlock();
  record_condition.notify_all();
  return Status::Ok();
}

// Works like Record, with the detection index and the filled flag as part of the identity. A
// filled request first obtains the plain set through this same method, so both variants are cached
// and later unfilled requests can reuse the plain one.
Status FaceTrackAnalysisCache::Impl::Landmarks(std::int64_t frame, const FrameRecordKey& key,
                                               std::uint64_t detection_index, const FaceDetection& detection,
                                               bool filled, TrackFrameSource& source,
                                               std::shared_ptr<const TrackLandmarks>& out) {
  std::unique_lock lock(record_mutex);
  const std::uint64_t generation = record_generation;
  bool found = false;
  const Status waited = AwaitStoreEntry(
      lock, record_condition, record_generation, generation, source,
      [&] {
        return TakeHit(
            landmarks,
            [&](const LandmarkEntry& e) {
              return e.detection == detection_index && e.filled == filled && e.key == key;
            },
            landmark_hits, [&](const LandmarkEntry& e) { out = e.landmarks; });
      },
      [&] {
        return std::any_of(landmarks_pending.begin(), landmarks_pending.end(),
                           [&](const auto& p) { return SamePending(p, key, detection_index, filled); });
      },
      [] {}, found);
  if (!waited.ok() || found) return waited;

  landmarks_pending.push_back({key, detection_index, filled});
  lock.unlock();
  auto remove_pending = [&] {
    std::erase_if(landmarks_pending,
                  [&](const auto& p) { return SamePending(p, key, detection_index, filled); });
  };
  std::shared_ptr<const TrackLandmarks> result;
  const Status status = GuardedCall(
      [&]() -> Status {
        if (!filled) {
          auto plain = std::make_shared<TrackLandmarks>();
          const Status refined = source.Refine(frame, key, detection, plain->points);
          if (refined.ok()) result = std::move(plain);
          return refined;
        }
        std::shared_ptr<const TrackLandmarks> plain;
        // The nested call does not wait for this call's own claim, because that claim carries
        // filled = true and the nested one asks for false. The mutex must be free here, since the
        // nested call locks it again.
        const Status got = Landmarks(frame, key, detection_index, detection, false, source, plain);
        if (!got.ok()) return got;
        auto made = std::make_shared<TrackLandmarks>();
        std::shared_ptr<const FrameEdgeFillPlan> plan;
        const Status refined = source.RefineFilled(frame, key, detection, plain->points, made->points, plan);
        if (!refined.ok()) return refined;
        // No plan means that nothing had to be filled: the filled entry then points at the plain
        // set, and the separate copy is dropped.
        if (plan == nullptr) {
          result = plain;
        } else {
          made->plan = std::move(plan);
          result = std::move(made);
        }
        return Status::Ok();
      },
      [&] {
        {
          std::lock_guard relock(record_mutex);
          remove_pending();
        }
        record_condition.notify_all();
      });
  lock.lock();
  remove_pending();
  if (!status.ok() || record_generation != generation) {
    lock.unlock();
    record_condition.notify_all();
    return status.ok() ? Cancelled("Tracking records were purged during refinement.") : status;
  }
  landmark_misses.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t bytes = LandmarkBytes(*result);
  landmarks.push_front({key, detection_index, filled, static_cast<double>(frame), result, bytes});
  landmark_bytes += bytes;
  // Landmarks get a quarter of the record budget on top of it, and at least 1 byte: a record
  // budget of 4000 bytes allows 1000 more for landmarks.
  Evict(landmarks, landmark_bytes, std::max<std::uint64_t>(record_budget / 4, 1));
  out = std::move(result);
  lock.unlock();
  record_condition.notify_all();
  return Status::Ok();
}

// Looks without computing or waiting: a set that another thread is still refining counts as
// absent. Neither the recency order nor the hit counter changes.
std::shared_ptr<const TrackLandmarks> FaceTrackAnalysisCache::Impl::PeekLandmarks(
    const FrameRecordKey& key, std::uint64_t detection_index, bool filled) {
  std::lock_guard lock(record_mutex);
  for (const LandmarkEntry& e : landmarks) {
    if (e.detection == detection_index && e.filled == filled && e.key == key) return e.landmarks;
  }
  return nullptr;
}

// Hands out the segment's solution from the cache or, when `compute` is set, solves it from the
// records of its frames. With `compute` clear, a miss is success with `out` null, and there is no
// waiting. Concurrent callers that compute the same key wait for the first one.
Status FaceTrackAnalysisCache::Impl::Solve(std::int64_t segment, const SegmentLayout& layout,
                                           TrackFrameSource& source, bool compute,
                                           const std::optional<FrameRecordKey>& focus_key,
                                           std::int64_t focus_frame,
                                           std::shared_ptr<const SegmentSolution>& out) {
  out.reset();
  // restart_interval is not part of this key, so layouts that differ only in it share solutions;
  // the selection key does include it.
  const SolutionKey key{layout.first_frame, layout.last_frame, layout.segment_length, layout.overlap,
                        segment};
  std::unique_lock lock(solution_mutex);
  std::uint64_t generation = 0;
  for (;;) {
    // Read anew in each round, so a waiter that lives through InvalidateSolutions goes on under
    // the new generation. The record and landmark stores cancel their waiters instead.
    generation = solution_generation;
    const auto hit =
        std::find_if(solutions.begin(), solutions.end(), [&](const auto& e) { return e.first == key; });
    if (hit != solutions.end()) {
      solutions.splice(solutions.begin(), solutions, hit);
      const SegmentSolution& cached = *hit->second;
      const FrameRecordKey* stored = cached.Key(focus_frame);
      // The caller's key for the focused frame differs from the one this solution was built with,
      // so the solution is dropped and the loop goes on as for a miss. Without a focus key, or
      // with no stored key for that frame, the entry counts as a hit.
      if (focus_key.has_value() && stored != nullptr && !(*stored == *focus_key)) {
        solution_discards.fetch_add(1, std::memory_order_relaxed);
        std::erase_if(solutions, [&](const auto& e) { return e.first == key; });
      } else {
        solution_hits.fetch_add(1, std::memory_order_relaxed);
        out = hit->second;
        return Status::Ok();
      }
    }
    if (!compute) return Status::Ok();
    if (std::find(solutions_in_flight.begin(), solutions_in_flight.end(), key) == solutions_in_flight.end())
      break;
    solution_waits.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    const bool cancelled = source.Cancelled();
    lock.lock();
    if (cancelled) return Cancelled("Tracking solve was cancelled.");
    solution_condition.wait_for(lock, kPollInterval);
  }
  solutions_in_flight.push_back(key);
  lock.unlock();

  // Withdraws the claim and wakes the waiters, after an error status as well as after an
  // exception. The claim may already be gone, because InvalidateSolutions clears the list.
  auto leave = [&] {
    {
      std::lock_guard relock(solution_mutex);
      if (const auto it = std::find(solutions_in_flight.begin(), solutions_in_flight.end(), key);
          it != solutions_in_flight.end()) {
        solutions_in_flight.erase(it);
      }
    }
    solution_condition.notify_all();
  };
  std::shared_ptr<const SegmentSolution> solved;
  const Status status = GuardedCall(
      [&]() -> Status {
        const SegmentFrames window = layout.Window(segment);
        std::vector<std::shared_ptr<const FrameAnalysisRecord>> frame_records;
        std::vector<FrameRecordKey> keys;
        // Takes one frame more on each side than the window: for frames 10 to 20 the lists run
        // from 9 to 21. Frames outside the clip get empty placeholders, so the index stays frame -
        // window.first + 1 and frame 10 is at 1 even when frame 9 does not exist.
        for (std::int64_t f = window.first - 1; f <= window.last + 1; ++f) {
          if (f < layout.first_frame || f > layout.last_frame) {
            frame_records.emplace_back();
            keys.emplace_back();
            continue;
          }
          if (source.Cancelled()) return Cancelled("Tracking solve was cancelled.");
          FrameRecordKey frame_key;
          Status got = source.Key(f, frame_key);
          if (!got.ok()) return got;
          std::shared_ptr<const FrameAnalysisRecord> record;
          got = Record(f, frame_key, source, record);
          if (!got.ok()) return got;
          frame_records.push_back(std::move(record));
          keys.push_back(std::move(frame_key));
        }
        solved = std::make_shared<const SegmentSolution>(SolveSegment(
            segment, layout, std::move(frame_records), std::move(keys), SegmentSolveParameters{}));
        solution_misses.fetch_add(1, std::memory_order_relaxed);
        return Status::Ok();
      },
      leave);
  if (!status.ok()) {
    leave();
    return status;
  }
  lock.lock();
  if (const auto it = std::find(solutions_in_flight.begin(), solutions_in_flight.end(), key);
      it != solutions_in_flight.end()) {
    solutions_in_flight.erase(it);
  }
  // A solution finished after a purge is not cached, but the caller still gets it below.
  if (solution_generation == generation) {
    std::erase_if(solutions, [&](const auto& e) { return e.first == key; });
    solutions.emplace_front(key, solved);
    while (solutions.size() > solution_capacity) solutions.pop_back();
  }
  lock.unlock();
  solution_condition.notify_all();
  out = std::move(solved);
  return Status::Ok();
}

// Selects the track for a segment, continuing from the previous segment's choice unless this one
// restarts. The recursion walks back to the nearest restart, so on a cache miss the map must hold
// the solutions it needs on the way; a gap makes the whole answer null. Only the requested segment
// follows `mode`; the earlier ones follow the layout.
std::shared_ptr<const SegmentSelection> FaceTrackAnalysisCache::Impl::Selection(
    std::int64_t segment, const SegmentLayout& layout, std::uint64_t ordinal, SelectionMode mode,
    const SolutionMap& solution_map) {
  // The key stores this resolved flag and not the mode: for a segment that is not a restart both
  // modes mean the same and share one entry.
  const bool restart =
      segment <= 0 || (mode == SelectionMode::kFollowLayout ? layout.IsRestart(segment) : false);
  std::uint64_t solution_gen = 0;
  {
    std::lock_guard lock(solution_mutex);
    solution_gen = solution_generation;
  }
  SelectionKey key;
  {
    std::lock_guard lock(selection_mutex);
    key = {solution_gen,
           selection_generation,
           layout.first_frame,
           layout.last_frame,
           layout.segment_length,
           layout.overlap,
           segment,
           layout.restart_interval,
           ordinal,
           restart};
    if (const auto it = selections.find(key); it != selections.end()) return it->second;
  }
  // A missing solution is the caller's error; it is answered with no selection.
  const auto own = solution_map.find(segment);
  if (own == solution_map.end() || own->second == nullptr) return nullptr;
  std::shared_ptr<const SegmentSelection> previous;
  const SegmentSolution* previous_solution = nullptr;
  if (!restart) {
    const auto before = solution_map.find(segment - 1);
    if (before == solution_map.end() || before->second == nullptr) return nullptr;
    previous = Selection(segment - 1, layout, ordinal, SelectionMode::kFollowLayout, solution_map);
    if (previous == nullptr) return nullptr;
    previous_solution = before->second.get();
  }
  auto selection = std::make_shared<const SegmentSelection>(
      SelectSegment(*own->second, layout, ordinal, selection_parameters, previous.get(), previous_solution));
  // The selection was computed without a lock, so two threads may both have built it. emplace
  // keeps the entry that is already there, and each caller returns its own result.
  std::lock_guard lock(selection_mutex);
  // The store is emptied whole, with no order of use. Selections already handed out stay alive
  // through their shared pointers.
  if (selections.size() > kSelectionStoreLimit) selections.clear();
  selections.emplace(key, selection);
  return selection;
}

FaceTrackAnalysisCache::FaceTrackAnalysisCache(std::uint64_t record_budget_bytes,
                                               std::uint64_t solution_capacity)
    : impl_(std::make_unique<Impl>(record_budget_bytes, solution_capacity)) {}

FaceTrackAnalysisCache::~FaceTrackAnalysisCache() = default;

// Raising the generation matters as well as clearing: a selection whose key was already taken is
// stored under the old number, where later lookups do not find it.
void FaceTrackAnalysisCache::InvalidateSelection() {
  std::lock_guard lock(impl_->selection_mutex);
  ++impl_->selection_generation;
  impl_->selections.clear();
}

// Waiting threads wake, find neither the solution nor a claim, and solve afresh. Selections go
// too, since they were derived from the dropped solutions.
void FaceTrackAnalysisCache::InvalidateSolutions() {
  {
    std::lock_guard lock(impl_->solution_mutex);
    ++impl_->solution_generation;
    impl_->solutions.clear();
    impl_->solutions_in_flight.clear();
  }
  impl_->solution_condition.notify_all();
  InvalidateSelection();
}

// Threads that wait for a record or landmarks, or are computing them, report cancellation once
// they see the new generation. The record mutex is released before InvalidateSolutions takes the
// next one, which keeps the mutexes from being nested.
void FaceTrackAnalysisCache::InvalidateAll() {
  {
    std::lock_guard lock(impl_->record_mutex);
    ++impl_->record_generation;
    impl_->records.clear();
    impl_->records_in_flight.clear();
    impl_->landmarks.clear();
    impl_->landmarks_pending.clear();
    impl_->record_bytes = 0;
    impl_->landmark_bytes = 0;
  }
  impl_->record_condition.notify_all();
  InvalidateSolutions();
}

// Takes the record mutex because Evict reads the focus under it. Setting the focus evicts nothing
// by itself; the next insert applies it. A NaN or infinite frame clears it.
void FaceTrackAnalysisCache::SetFocusedFrame(std::optional<double> frame) {
  std::lock_guard lock(impl_->record_mutex);
  impl_->focus_set = frame.has_value() && std::isfinite(*frame);
  impl_->focus_frame = impl_->focus_set ? *frame : 0.0;
}

// The counters are read one after another, so while other threads work they need not belong to the
// same moment. The byte totals are plain integers and need the record mutex.
FaceTrackAnalysisStatistics FaceTrackAnalysisCache::Statistics() const {
  FaceTrackAnalysisStatistics s;
  s.record_misses = impl_->record_misses.load(std::memory_order_relaxed);
  s.record_hits = impl_->record_hits.load(std::memory_order_relaxed);
  s.record_waits = impl_->record_waits.load(std::memory_order_relaxed);
  s.landmark_misses = impl_->landmark_misses.load(std::memory_order_relaxed);
  s.landmark_hits = impl_->landmark_hits.load(std::memory_order_relaxed);
  s.solution_misses = impl_->solution_misses.load(std::memory_order_relaxed);
  s.solution_hits = impl_->solution_hits.load(std::memory_order_relaxed);
  s.solution_waits = impl_->solution_waits.load(std::memory_order_relaxed);
  s.solution_discards = impl_->solution_discards.load(std::memory_order_relaxed);
  std::lock_guard lock(impl_->record_mutex);
  s.resident_bytes = impl_->record_bytes + impl_->landmark_bytes;
  return s;
}

}  // namespace quorbelix

namespace quorbelix {
namespace {

bool WindowCovers(const TrackWindow& w, std::int64_t first, std::int64_t last) {
  return w.track.valid && w.track.start_frame <= first &&
         last <= w.track.start_frame + static_cast<std::int64_t>(w.track.measurements.size()) - 1;
}

// Null when the frame lies outside the window or has no measurement of its own. The pointer does
// not keep the landmarks alive, so it must not outlive the window.
const TrackLandmarks* WindowLandmarks(const TrackWindow& w, std::int64_t frame) {
  const std::int64_t index = frame - w.track.start_frame;
  if (index < 0 || index >= static_cast<std::int64_t>(w.landmarks.size())) return nullptr;
  const auto at = static_cast<std::size_t>(index);
  if (!w.track.measurements[at].present) return nullptr;
  return w.landmarks[at].get();
}

// Identities are equal when mode, flags, strength, crop, landmarks and edge fill hash match bit
// for bit. Score, track id, anchor frame and `eligible` are left out, so a change in those alone
// does not show.
std::uint64_t GeometryIdentity(const FrameGeometry& g, TemporalConsistencyMode mode) {
  IdentityHash hash;
  hash.Mix(std::uint64_t{2});
  hash.Mix(static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(mode))));
  // Each flag takes its own bit: covered, crop_valid and landmarks_exact without a switch give 1 +
  // 2 + 4 = 7.
  hash.Mix(static_cast<std::uint64_t>(g.covered) + 2u * g.crop_valid + 4u * g.landmarks_exact +
           8u * g.restart_switched);
  hash.Mix(g.strength);
  for (const double e : g.crop.forward) hash.Mix(e);
  for (const Point2d& p : g.landmarks) {
    hash.Mix(p.x);
    hash.Mix(p.y);
  }
  if (g.edge_fill != nullptr) hash.Mix(g.edge_fill->identity_hash);
  return hash.value();
}

// Where a query time falls: the frame and fraction, its segment, the segments whose solutions
// it needs (the chain before a restart it overlaps), and the restart segment whose hand-over
// fades the strength, if any.
struct QueryTime {
  double value = 0.0;  // the time clamped into the clip
  std::int64_t frame = 0;
  double frac = 0.0;
  std::int64_t segment = 0;
  std::int64_t first_segment = 0;
  std::int64_t last_segment = 0;
  std::int64_t restart = -1;
  bool whole_time_in_clip = false;
};

QueryTime ResolveQueryTime(double time, const SegmentLayout& layout) {
  QueryTime q;
  // A time that is not finite counts as the first frame. Because the clamp ends at last_frame, a
  // nonzero fraction implies that frame + 1 is still in the clip.
  q.value = std::isfinite(time) ? std::clamp(time, static_cast<double>(layout.first_frame),
                                             static_cast<double>(layout.last_frame))
                                : static_cast<double>(layout.first_frame);
  q.frame = static_cast<std::int64_t>(std::floor(q.value));
  q.frac = q.value - static_cast<double>(q.frame);
  const std::int64_t u = layout.SegmentOf(q.frame);
  q.segment = u;
  q.first_segment = layout.ChainStart(u);
  q.last_segment = u;
  // If the next segment restarts at frame 100 and the overlap is 10, frames 90 to 99 lie in the
  // fade-out, and the next segment has to be solved as well.
  if (layout.Exists(u + 1) && layout.IsRestart(u + 1) &&
      q.frame >= layout.SegmentStart(u + 1) - layout.overlap) {
    q.last_segment = u + 1;
    q.restart = u + 1;
  }
  // In the same example frames 100 to 109 lie in the fade-in. The comparison with a continued
  // chain needs the solutions before the restart, so the range starts further back. If both tests
  // hold, this one sets the restart.
  if (u > 0 && layout.IsRestart(u) && q.frame < layout.SegmentStart(u) + layout.overlap) {
    q.restart = u;
    q.first_segment = layout.ChainStart(u - 1);
  }
  // Tests the time as given, not as clamped: a time beyond the clip lands on last_frame, but the
  // caller's focus key is then not taken to describe that frame.
  q.whole_time_in_clip = std::isfinite(time) && time == std::floor(time) &&
                         time >= static_cast<double>(layout.first_frame) &&
                         time <= static_cast<double>(layout.last_frame);
  return q;
}

// The geometry of one query from the solved segments: the chosen track, its strength over the
// shot, the crop and landmarks of its smoothed window (or extrapolated from the nearest
// detection), and the fade across a restart.
class GeometryAssembly {
 public:
  GeometryAssembly(FaceTrackAnalysisCache::Impl& impl, const QueryTime& q, const SegmentSolution& solution,
                   const SegmentSelection& selection, TemporalConsistencyMode mode, TrackFrameSource& source,
                   const FaceTrackGeometryOptions& options, FrameGeometry& g)
      : impl_(impl),
        q_(q),
        p_(solution),
        s_(selection),
        mode_(mode),
        source_(source),
        options_(options),
        g_(g) {}

  // False when a landmark window could not be smoothed (status set) or, without computing,
  // landmarks are missing (status Ok).
  bool Build(Status& status) {
    const auto at = static_cast<std::size_t>(q_.frame - s_.core_first);
    g_.tracked = true;
    g_.covered = s_.covered[at];
    g_.anchor_frame = s_.anchor_frame[at];
    g_.eligible = s_.eligible[at];
    chosen_ = s_.track[at];
    if (chosen_ >= 0) g_.track_id = p_.tracks[static_cast<std::size_t>(chosen_)].id;
    if (g_.covered) {
      CollectShotTracks();
      Strength();
      status = CropFromChosenTrack();
      // The first method leaves crop_valid clear without an error when the chosen track or its
      // window does not reach the time; only then is the nearest detection tried.
      if (status.ok() && !g_.crop_valid) status = CropFromNearestDetection();
      if (!status.ok()) return false;
      // A crop is reported only together with landmarks. Without them the strength drops to 0,
      // while `covered` and the track id stay.
      if (!g_.crop_valid || g_.landmarks.empty()) {
        g_.crop_valid = false;
        g_.strength = 0.0;
      }
    }
    return !landmarks_missing_;
  }

 private:
  // Finds the track's detection in frame j and gets its landmarks, computing them or only peeking
  // as the options say. A frame without a detection or record is success with null. In peek mode
  // an absent set raises landmarks_missing_ and still returns Ok, so that Build can tell it from
  // an error and reject the geometry smoothed without it.
  Status Fetch(std::int64_t j, std::int32_t k, std::shared_ptr<const TrackLandmarks>& out) {
    out.reset();
    if (k < 0) return Status::Ok();
    const std::int32_t d = p_.DetectionAt(static_cast<std::size_t>(k), j);
    const FrameAnalysisRecord* record = p_.Record(j);
    const FrameRecordKey* key = p_.Key(j);
    if (d < 0 || record == nullptr || key == nullptr ||
        static_cast<std::size_t>(d) >= record->candidates.size()) {
      return Status::Ok();
    }
    const auto index = static_cast<std::uint64_t>(d);
    if (options_.compute) {
      return impl_.Landmarks(j, *key, index, record->candidates[index].detection, options_.filled, source_,
                             out);
    }
    out = impl_.PeekLandmarks(*key, index, options_.filled);
    if (out == nullptr) landmarks_missing_ = true;
    return Status::Ok();
  }

  Status SmoothWindow(std::int32_t track, double time, TrackWindow& window) {
    const LandmarkFetch fetch = [this](std::int64_t j, std::int32_t k,
                                       std::shared_ptr<const TrackLandmarks>& out) {
      return Fetch(j, k, out);
    };
    return SmoothAround(p_, track, time, Window(), fetch, window);
  }

  std::int32_t Window() const {
    return mode_ == TemporalConsistencyMode::kStrong ? impl_.selection_parameters.landmark_window_strong
                                                     : impl_.selection_parameters.landmark_window;
  }

  // The tracks chosen anywhere in the frame's shot, and the chosen one.
  void CollectShotTracks() {
    // The shot can reach past the segment, so the range is cut to the core, where the selection
    // has its entries.
    const std::int64_t shot_last = std::min(p_.ShotEnd(q_.frame), s_.core_last);
    for (std::int64_t f = std::max(p_.ShotStart(q_.frame), s_.core_first); f <= shot_last; ++f) {
      const std::int32_t t = s_.track[static_cast<std::size_t>(f - s_.core_first)];
      if (t >= 0 && std::find(shot_tracks_.begin(), shot_tracks_.end(), t) == shot_tracks_.end())
        shot_tracks_.push_back(t);
    }
    if (chosen_ >= 0 && std::find(shot_tracks_.begin(), shot_tracks_.end(), chosen_) == shot_tracks_.end()) {
      shot_tracks_.push_back(chosen_);
    }
  }

  // The edit strength from the distance to the nearest detection, interpolated between frames.
  void Strength() {
    const TrackStrengthParameters& strength = impl_.selection_parameters.strength;
    const auto at = [&](std::int64_t frame) {
      return TrackEditStrength(Nearest(p_, shot_tracks_, static_cast<double>(frame)).distance, strength);
    };
    g_.strength = at(q_.frame);
    // With strength 1.0 at frame 12 and 0.6 at frame 13, time 12.25 gives 0.75 * 1.0 + 0.25 * 0.6
    // = 0.9. Whole times skip frame + 1, which at the end of the clip would lie outside it.
    if (q_.frac != 0.0) g_.strength = (1.0 - q_.frac) * g_.strength + q_.frac * at(q_.frame + 1);
  }

  // The crop and landmarks of the chosen track's smoothed window, when it covers the time.
  Status CropFromChosenTrack() {
    // A time between frames needs both neighbours, so the track and its window must reach the
    // later one too.
    const std::int64_t next = q_.frac != 0.0 ? q_.frame + 1 : q_.frame;
    if (chosen_ < 0 || p_.TrackFirst(static_cast<std::size_t>(chosen_)) > q_.frame ||
        next > p_.TrackLast(static_cast<std::size_t>(chosen_))) {
      return Status::Ok();
    }
    TrackWindow window;
    const Status status = SmoothWindow(chosen_, q_.value, window);
    if (!status.ok() || !WindowCovers(window, q_.frame, next)) return status;
    g_.crop_valid = true;
    g_.crop = CropAtTime(window.track, q_.value, mode_);
    // Measured landmarks serve only a whole time whose frame has a measurement. Otherwise they are
    // interpolated, and landmarks_exact, edge_fill and score keep their defaults.
    const TrackLandmarks* exact = q_.frac == 0.0 ? WindowLandmarks(window, q_.frame) : nullptr;
    if (exact == nullptr) {
      g_.landmarks = InterpolatedLandmarks(window, q_.value, mode_, g_.crop);
      return Status::Ok();
    }
    g_.landmarks_exact = true;
    g_.landmarks = exact->points;
    g_.edge_fill = exact->plan;
    const std::int32_t d = p_.DetectionAt(static_cast<std::size_t>(chosen_), q_.frame);
    const FrameAnalysisRecord* record = p_.Record(q_.frame);
    if (d >= 0 && record != nullptr && static_cast<std::size_t>(d) < record->candidates.size()) {
      g_.score = record->candidates[static_cast<std::size_t>(d)].detection.score;
    }
    return Status::Ok();
  }

  // The crop extrapolated from the nearest detection of the shot, its landmarks carried along.
  Status CropFromNearestDetection() {
    const NearestDetection nearest = Nearest(p_, shot_tracks_, q_.value);
    if (nearest.track < 0) return Status::Ok();
    TrackWindow window;
    const Status status = SmoothWindow(nearest.track, static_cast<double>(nearest.frame), window);
    if (!status.ok()) return status;
    const TrackLandmarks* anchor =
        WindowCovers(window, nearest.frame, nearest.frame) ? WindowLandmarks(window, nearest.frame) : nullptr;
    if (anchor == nullptr) return Status::Ok();
    // The offset is signed: a detection at frame 20 and a time of 17.5 extrapolate by -2.5 frames.
    const CropState state = ExtrapolateCropState(CropStateAtFrame(window.track, nearest.frame, mode_),
                                                 q_.value - static_cast<double>(nearest.frame),
                                                 impl_.selection_parameters.extrapolation_damping);
    g_.crop_valid = true;
    g_.crop = QuantizeTemporalCropGeometry(CropFromState(state, window.track.median_size, 512));
    const CropTransform at_anchor = CropAtFrame(window.track, nearest.frame, mode_);
    g_.landmarks.reserve(anchor->points.size());
    for (const Point2d& point : anchor->points) {
      // The point enters crop space through the crop at the detection and leaves it through the
      // extrapolated crop, so it keeps its place within the crop while the crop moves.
      g_.landmarks.push_back(TransformPoint(g_.crop.inverse, TransformPoint(at_anchor.forward, point)));
    }
    // Without a chosen track at this frame, the id of the track that was extrapolated is reported.
    if (g_.track_id < 0) g_.track_id = p_.tracks[static_cast<std::size_t>(nearest.track)].id;
    return Status::Ok();
  }

  FaceTrackAnalysisCache::Impl& impl_;
  const QueryTime& q_;
  const SegmentSolution& p_;
  const SegmentSelection& s_;
  const TemporalConsistencyMode mode_;
  TrackFrameSource& source_;
  const FaceTrackGeometryOptions& options_;
  FrameGeometry& g_;
  std::int32_t chosen_ = -1;
  std::vector<std::int32_t> shot_tracks_;
  bool landmarks_missing_ = false;
};

const char* const kMissingSolution = "Tracking selection is missing a segment solution.";

// Across a restart the strength fades out before the restarted segment and in after it, when the
// restart chose another track than the continued chain would have. False when a selection is
// missing.
bool FadeAcrossRestart(FaceTrackAnalysisCache::Impl& impl, const QueryTime& q, const SegmentLayout& layout,
                       std::uint64_t ordinal, const FaceTrackAnalysisCache::Impl::SolutionMap& solved,
                       FrameGeometry& g) {
  // Both selections are for the same segment: one as the layout says, one as if the chain had gone
  // on. Equal tracks mean that the restart changed nothing, so there is no fade.
  const auto restarted = impl.Selection(q.restart, layout, ordinal, SelectionMode::kFollowLayout, solved);
  const auto continued = impl.Selection(q.restart, layout, ordinal, SelectionMode::kContinueChain, solved);
  if (restarted == nullptr || continued == nullptr) return false;
  const std::int64_t d = layout.SegmentStart(q.restart);
  const std::int64_t end = std::min(restarted->core_last + 1, d + layout.overlap);
  // The first frame where either selection has a track decides, and the loop ends there. With an
  // overlap of 0 the loop does not run at all, so the divisions below have a nonzero divisor.
  for (std::int64_t f = d; f < end; ++f) {
    const auto i = static_cast<std::size_t>(f - d);
    const std::int32_t a = restarted->track[i];
    const std::int32_t b = continued->track[i];
    if (a < 0 && b < 0) continue;
    if (a != b) {
      g.restart_switched = true;
      const double overlap = static_cast<double>(layout.overlap);
      const double dd = static_cast<double>(d);
      const double v = q.value;
      // With the restart at 100 and an overlap of 10, the factor is 1 - 0.5 = 0.5 at time 95, 0 at
      // 100 and 0.5 again at 105.
      g.strength *=
          v < dd ? 1.0 - Smoothstep((v - (dd - overlap)) / overlap) : Smoothstep((v - dd) / overlap);
    }
    break;
  }
  return true;
}

}  // namespace

// `g` holds its defaults on each return except the last, so a caller sees a finished geometry or
// none. When not computing, a missing solution or landmark set gives Ok with `tracked` false.
Status FaceTrackAnalysisCache::Geometry(double time, const SegmentLayout& layout, std::uint64_t ordinal,
                                        TemporalConsistencyMode mode, TrackFrameSource& source,
                                        FrameGeometry& g, const FaceTrackGeometryOptions& options) {
  g = FrameGeometry{};
  if (!layout.Valid()) return Status::Error(StatusCode::kInvalidArgument, "Tracking needs a clip range.");
  const QueryTime q = ResolveQueryTime(time, layout);
  Impl::SolutionMap solved;
  for (std::int64_t segment = q.first_segment; segment <= q.last_segment; ++segment) {
    std::shared_ptr<const SegmentSolution> solution;
    // The focus key stands for the frame at a whole time, so only the segment that holds that
    // frame is checked against it.
    const std::optional<FrameRecordKey> focus =
        segment == q.segment && q.whole_time_in_clip ? options.focus_key : std::nullopt;
    const Status status = impl_->Solve(segment, layout, source, options.compute, focus, q.frame, solution);
    if (!status.ok()) return status;
    if (solution == nullptr) return Status::Ok();
    solved.emplace(segment, std::move(solution));
  }

  const std::shared_ptr<const SegmentSelection> selection =
      impl_->Selection(q.segment, layout, ordinal, SelectionMode::kFollowLayout, solved);
  if (selection == nullptr) return Status::Error(StatusCode::kInternal, kMissingSolution);
  Status status = Status::Ok();
  if (!GeometryAssembly(*impl_, q, *solved.at(q.segment), *selection, mode, source, options, g)
           .Build(status)) {
    g = FrameGeometry{};
    return status;
  }
  if (q.restart > 0 && !FadeAcrossRestart(*impl_, q, layout, ordinal, solved, g)) {
    g = FrameGeometry{};
    return Status::Error(StatusCode::kInternal, kMissingSolution);
  }
  // Comes last, because the fade changes strength and restart_switched, which the hash includes.
  g.identity = GeometryIdentity(g, mode);
  return Status::Ok();
}

}  // namespace quorbelix
