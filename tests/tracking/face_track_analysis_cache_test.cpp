// The face-track analysis cache over a scripted frame source: a clip with two crossing faces, a
// face that leaves and returns, a cut and a restart segment where the chains disagree; the
// stores' single flight under threads, invalidation during analysis, cancellation, a source
// that calls back into the cache, eviction around the focus, and the record key.

#include "tracking/face_track_analysis_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "tests/tracking/fake_track_frame_source.h"
#include "tracking/face_track_analysis_cache_impl.h"

namespace quorbelix {
namespace {

using testing::FakeTrackFrameSource;
using testing::ScriptedFace;

// 64 shifted left by 20 bits is 67,108,864. The tests that expect one analysis per frame depend on
// the budget being large enough to evict nothing they ask for again.
constexpr std::uint64_t kRecordBudget = 64ull << 20;

// Shot 1 (0..299): A (larger) and B cross near frame 83; A is gone from 151 to 169. Shot 2
// (300..899): C alone, then the larger D joins at 650.
void ScriptClip(FakeTrackFrameSource& source) {
  // The values are first frame, last frame, top-left corner by frame, box size, a number that
  // differs per face, and the absent ranges. The min stops the movement at frame 100, so A rests
  // at x = 900 from there on.
  ScriptedFace a{
      0,     299, [](std::int64_t f) { return Point2d{300.0 + 6.0 * std::min<std::int64_t>(f, 100), 400.0}; },
      120.0, 1,   {{151, 169}}};
  // B moves against A: 300 + 6f = 1300 - 6f gives f of about 83.3. It runs 30 pixels lower and is
  // smaller, 100 against 120, so the largest-face rule picks A in this shot.
  ScriptedFace b{0,
                 299,
                 [](std::int64_t f) { return Point2d{1300.0 - 6.0 * std::min<std::int64_t>(f, 100), 430.0}; },
                 100.0,
                 2,
                 {}};
  ScriptedFace c{300, 899, [](std::int64_t) { return Point2d{300.0, 400.0}; }, 120.0, 3, {}};
  // D has area 22500 against C's 14400. From frame 650 a new choice by size gives D, while a chain
  // followed from the cut stays with C; the restart test is built on that conflict.
  ScriptedFace d{650, 899, [](std::int64_t) { return Point2d{900.0, 400.0}; }, 150.0, 4, {}};
  source.faces = {a, b, c, d};
  source.shot_starts = {300};
}

// GoogleTest builds a new fixture for each test, so the source's call counters and the cache's
// statistics start from zero every time.
class FaceTrackAnalysisCacheTest : public ::testing::Test {
 protected:
  FaceTrackAnalysisCacheTest() { ScriptClip(source_); }

  // A failed status marks the test as failed but still returns the geometry. With compute set to
  // false the call only looks at what is already cached.
  FrameGeometry At(double time, TemporalConsistencyMode mode = TemporalConsistencyMode::kStandard,
                   bool compute = true, std::uint64_t ordinal = 0) {
    FrameGeometry g;
    const Status status = cache_.Geometry(time, layout_, ordinal, mode, source_, g, {.compute = compute});
    EXPECT_TRUE(status.ok()) << status.message;
    return g;
  }

  FakeTrackFrameSource source_;
  FaceTrackAnalysisCache cache_{kRecordBudget, 32};
  SegmentLayout layout_ = ClipTrackingLayout(0, 899);
};

TEST_F(FaceTrackAnalysisCacheTest, ColdPeekCallsNoSourceOperation) {
  // Nothing has been computed yet, so a peek succeeds with an untracked result and identity 0
  // instead of starting an analysis.
  const FrameGeometry g = At(100.0, TemporalConsistencyMode::kStandard, false);
  EXPECT_FALSE(g.tracked);
  EXPECT_EQ(g.identity, 0u);
  EXPECT_EQ(source_.TotalCalls(), 0);
  FrameGeometry invalid;
  const Status status =
      cache_.Geometry(1.0, SegmentLayout{}, 0, TemporalConsistencyMode::kOff, source_, invalid, {});
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Tracking needs a clip range.");
}

TEST_F(FaceTrackAnalysisCacheTest, FollowsThePersonThroughCrossingAbsenceAndCut) {
  const FrameGeometry start = At(10.0);
  ASSERT_TRUE(start.tracked && start.covered && start.crop_valid && start.landmarks_exact);
  EXPECT_EQ(start.strength, 1.0);
  EXPECT_EQ(start.landmarks.size(), 203u);
  // At frame 10 A's left edge is 300 + 6 * 10 = 360, and half its width of 120 puts the centre at
  // 420. B's centre would be 1290, far outside the tolerance.
  EXPECT_NEAR(start.crop.center_x, 300.0 + 60.0 + 60.0, 15.0);  // A, the larger face
  // The same person across the crossing (segment 0) and across the absence (segment 1); track
  // ids are numbered per segment, so they are compared within one.
  const std::int32_t second_segment_id = At(140.0).track_id;
  // Times below 120 belong to the first segment, later ones to the second. The expected centre
  // follows A's script: at 83 it is 300 + 498 + 60 = 858, and from 100 on it stays at 960. 150 is
  // the last frame before the absence and 175 lies after the return.
  for (const double t : {70.0, 83.0, 90.0, 100.0, 140.0, 150.0, 175.0, 230.0}) {
    const FrameGeometry g = At(t);
    EXPECT_EQ(g.track_id, t < 120.0 ? start.track_id : second_segment_id) << t;
    EXPECT_NEAR(g.crop.center_x, 300.0 + 6.0 * std::min(t, 100.0) + 60.0, 20.0) << t;
  }
  // Strength against the distance to A's last detection at 150 (the next is at 170).
  struct Case {
    double time;
    double strength;
  };
  // The edit holds full strength up to 3 frames from a detection, is at one half at 6 and gone at
  // 9. At 160 both neighbouring detections are 10 frames away. The face stays covered throughout:
  // only the strength fades, and the landmarks are no longer exact.
  for (const Case& c :
       {Case{152.0, 1.0}, Case{153.0, 1.0}, Case{156.0, 0.5}, Case{159.0, 0.0}, Case{160.0, 0.0}}) {
    const FrameGeometry g = At(c.time);
    EXPECT_NEAR(g.strength, c.strength, 1e-12) << c.time;
    EXPECT_TRUE(g.covered) << c.time;
    EXPECT_FALSE(g.landmarks_exact) << c.time;
  }
  // Exact landmarks only at whole frames with a detection; a fractional time interpolates.
  const FrameGeometry whole = At(100.0);
  const FrameGeometry half = At(100.5);
  EXPECT_TRUE(whole.landmarks_exact);
  EXPECT_FALSE(half.landmarks_exact);
  EXPECT_EQ(half.landmarks.size(), 203u);
  EXPECT_EQ(half.strength, 1.0);
  // After the cut the person is chosen again: C, a different track.
  const FrameGeometry after_cut = At(310.0);
  EXPECT_TRUE(after_cut.covered);
  EXPECT_NE(after_cut.track_id, start.track_id);
  // The query is at 310, but the choice is anchored at the cut itself.
  EXPECT_EQ(after_cut.anchor_frame, 300);
  // Ordinal 2 in a shot of two faces: tracked, not covered, no strength.
  const FrameGeometry third = At(10.0, TemporalConsistencyMode::kStandard, true, 2);
  EXPECT_TRUE(third.tracked);
  EXPECT_FALSE(third.covered);
  EXPECT_EQ(third.strength, 0.0);
}

TEST_F(FaceTrackAnalysisCacheTest, RestartWhereTheChainsDisagreeFadesTheEdit) {
  // C has been followed since the cut, and the larger D has been present since 650, so the two
  // ways of choosing a person disagree around here.
  const FrameGeometry g = At(715.0);
  EXPECT_TRUE(g.restart_switched);
  const double x = 7.0 / 12.0;
  // The fade is one minus a smoothstep. With x = 7/12, x * x is 0.3403 and 3 - 2x is 1.8333; their
  // product 0.6238 leaves 0.3762.
  EXPECT_NEAR(g.strength, 1.0 - x * x * (3.0 - 2.0 * x), 1e-12);
  EXPECT_NEAR(g.strength, 0.376, 1e-3);
  // D is already present at 690, yet nothing fades: the effect stays near the restart and does not
  // begin when the second face appears.
  const FrameGeometry far = At(690.0);
  EXPECT_FALSE(far.restart_switched);
  EXPECT_EQ(far.strength, 1.0);
  EXPECT_LE(cache_.Statistics().solution_misses, 7u);
}

TEST_F(FaceTrackAnalysisCacheTest, IdentityAndPeekAfterWarmUp) {
  const FrameGeometry warm = At(100.0);
  // Taken after the warm-up, so any source work done by the peek would raise the sum.
  const int calls = source_.analyze_calls + source_.refine_calls;
  const FrameGeometry peek = At(100.0, TemporalConsistencyMode::kStandard, false);
  EXPECT_EQ(peek.identity, warm.identity);
  EXPECT_NE(warm.identity, 0u);
  EXPECT_EQ(source_.analyze_calls + source_.refine_calls, calls);
  // The mode is part of the identity, so results for different modes cannot be mistaken for each
  // other.
  EXPECT_NE(At(100.0, TemporalConsistencyMode::kOff).identity, warm.identity);
  // A NaN time is handled as time 0, giving a stable identity.
  EXPECT_EQ(At(std::nan(""), TemporalConsistencyMode::kStandard).identity,
            At(0.0, TemporalConsistencyMode::kStandard).identity);
}

TEST_F(FaceTrackAnalysisCacheTest, FocusKeyOfChangedContentDiscardsTheSolution) {
  At(100.0);
  const auto before = cache_.Statistics();
  FrameRecordKey same;
  ASSERT_TRUE(source_.Key(100, same).ok());
  FrameRecordKey changed = same;
  // The frame number stays the same and only the content identity differs, as when the frame's
  // picture has been edited.
  changed.identity += "-edited";
  FrameGeometry g;
  ASSERT_TRUE(
      cache_.Geometry(100.0, layout_, 0, TemporalConsistencyMode::kStandard, source_, g, {.focus_key = same})
          .ok());
  // A matching focus key leaves the cached solution in place. The changed key further down costs
  // exactly one discard and one new solve.
  EXPECT_EQ(cache_.Statistics().solution_discards, before.solution_discards);
  ASSERT_TRUE(
      cache_
          .Geometry(100.0, layout_, 0, TemporalConsistencyMode::kStandard, source_, g, {.focus_key = changed})
          .ok());
  EXPECT_EQ(cache_.Statistics().solution_discards, before.solution_discards + 1);
  EXPECT_EQ(cache_.Statistics().solution_misses, before.solution_misses + 1);
}

TEST_F(FaceTrackAnalysisCacheTest, EightThreadsAnalyseAndRefineEachFrameOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 12; ++k) {
        FrameGeometry g;
        // Thread 0 covers 95 to 100.5 and thread 7 covers 109 to 114.5. Neighbouring ranges
        // overlap, so threads compete for the same frames, and all times stay below 120, inside
        // one segment. That is why a single solution miss is expected below.
        const double t = 95.0 + 2.0 * i + 0.5 * k;
        if (!cache_.Geometry(t, layout_, 0, TemporalConsistencyMode::kStrong, source_, g, {.filled = true})
                 .ok() ||
            !g.crop_valid) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Read only after the joins, when no thread can still add to it.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(source_.MostAnalysesOfOneKey(), 1);
  EXPECT_EQ(source_.MostRefinesOfOneDetection(), 1);
  const auto stats = cache_.Statistics();
  EXPECT_EQ(stats.solution_misses, 1u);
  EXPECT_EQ(stats.record_misses, static_cast<std::uint64_t>(source_.analyze_calls.load()));
  // Filled requests of faces that need no fill share the plain set: two entries, two misses each.
  EXPECT_EQ(stats.landmark_misses, 2u * static_cast<std::uint64_t>(source_.refine_calls.load()));
}

TEST_F(FaceTrackAnalysisCacheTest, EightThreadsOnTheStoresComputeEachEntryOnce) {
  // Every thread walks the same 40 frames from its own starting point, asking for each record
  // and each detection's plain and filled landmarks.
  FaceTrackAnalysisCache::Impl& impl = cache_.Internal();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 40; ++k) {
        // Thread i starts at frame 5 * i and wraps round: thread 7 begins at 35, reaches 39 and
        // continues from 0. Each thread thus visits all 40 frames once, and they meet on the same
        // entries at different moments.
        const std::int64_t frame = (5 * i + k) % 40;
        FrameRecordKey key;
        std::shared_ptr<const FrameAnalysisRecord> record;
        if (!source_.Key(frame, key).ok() || !impl.Record(frame, key, source_, record).ok()) {
          ++failures;
          // Without a record there are no candidates to walk, and the loop below would dereference
          // a null pointer.
          continue;
        }
        for (std::size_t d = 0; d < record->candidates.size(); ++d) {
          std::shared_ptr<const TrackLandmarks> landmarks;
          // Because the starting points are 5 frames apart, the flag follows the frame's parity on
          // every thread: even frames ask for the filled set, odd ones for the plain set. Frame 5
          // is plain for thread 0 (k = 5) and for thread 1 (k = 0).
          if (!impl.Landmarks(frame, key, d, record->candidates[d].detection, (k + i) % 2 == 0, source_,
                              landmarks)
                   .ok()) {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(source_.analyze_calls, 40);
  // A and B are both present in frames 0 to 39, so 40 frames give 80 detections, each refined
  // once.
  EXPECT_EQ(source_.refine_calls, 80);
  EXPECT_EQ(cache_.Statistics().record_misses, 40u);
  // Eight threads make 320 requests. The first one for each frame is a miss and the other 280 are
  // hits, including those that waited for a running analysis.
  EXPECT_EQ(cache_.Statistics().record_hits, 8u * 40u - 40u);
  // A face clear of the frame edge needs no fill: the filled entry is the plain set itself.
  FrameRecordKey key;
  ASSERT_TRUE(source_.Key(3, key).ok());
  const FaceDetection face = FakeTrackFrameSource::Box(source_.faces[0], 3);
  std::shared_ptr<const TrackLandmarks> plain;
  std::shared_ptr<const TrackLandmarks> filled;
  ASSERT_TRUE(impl.Landmarks(3, key, 0, face, false, source_, plain).ok());
  ASSERT_TRUE(impl.Landmarks(3, key, 0, face, true, source_, filled).ok());
  // Compares addresses, not values: the filled entry must share the plain object and not hold an
  // equal copy.
  EXPECT_EQ(plain.get(), filled.get());
  EXPECT_EQ(plain->points.size(), 203u);
}

TEST_F(FaceTrackAnalysisCacheTest, SourceFailuresAndExceptionsLeaveNothingInFlight) {
  // The failing frame is not the queried one. Solving for time 20 also analyses frames further on,
  // so a failure at 30 still reaches the caller.
  source_.fail_frame = 30;
  FrameGeometry g;
  Status status = cache_.Geometry(20.0, layout_, 0, TemporalConsistencyMode::kOff, source_, g, {});
  EXPECT_EQ(status.message, "Scripted analysis failure.");
  EXPECT_FALSE(g.tracked);
  source_.fail_frame = -1;
  source_.throw_frame = 31;
  // The exception passes through to the caller, and the in-flight entry has to go with it. Were it
  // left behind, the next request for that frame would wait for an analysis that never ends.
  EXPECT_THROW((void)cache_.Geometry(20.0, layout_, 0, TemporalConsistencyMode::kOff, source_, g, {}),
               std::runtime_error);
  source_.throw_frame = -1;
  // The same query now succeeds on the same cache, which shows that neither failure was stored as
  // a result.
  status = cache_.Geometry(20.0, layout_, 0, TemporalConsistencyMode::kOff, source_, g, {});
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(g.crop_valid);
}

TEST_F(FaceTrackAnalysisCacheTest, PurgeDuringAnalysisAndCancelledWaiter) {
  FaceTrackAnalysisCache::Impl& impl = cache_.Internal();
  FrameRecordKey key;
  ASSERT_TRUE(source_.Key(5, key).ok());
  // Set before the thread starts, so that the analysis is certain to stop inside the source and
  // stay in flight while the other requests arrive.
  source_.BlockAt(5);
  std::shared_ptr<const FrameAnalysisRecord> first_record;
  auto analysing = std::async(std::launch::async, [&] { return impl.Record(5, key, source_, first_record); });
  while (!source_.Entered()) std::this_thread::yield();

  FakeTrackFrameSource cancelling;
  cancelling.cancelled = true;
  std::shared_ptr<const FrameAnalysisRecord> none;
  // The frame is already being analysed, so this request becomes a waiter. Its own source reports
  // cancellation, and it returns at once without running a second analysis.
  const Status cancelled = impl.Record(5, key, cancelling, none);
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Tracking analysis was cancelled.");
  EXPECT_EQ(cancelling.analyze_calls, 0);

  std::shared_ptr<const FrameAnalysisRecord> waited;
  auto waiting = std::async(std::launch::async, [&] { return impl.Record(5, key, source_, waited); });
  while (cache_.Statistics().record_waits < 2) std::this_thread::yield();
  // The loop above has seen two waits, the cancelled one and this second waiter, so the purge is
  // certain to find a request that is really waiting.
  cache_.InvalidateAll();
  // Collected before Release on purpose: the purge itself has to wake the waiter. If it still
  // depended on the blocked analysis, this line would hang.
  const Status waiter = waiting.get();
  EXPECT_EQ(waiter.message, "Tracking records were purged.");
  source_.Release();
  const Status analyser = analysing.get();
  EXPECT_EQ(analyser.code, StatusCode::kCancelled);
  EXPECT_EQ(analyser.message, "Tracking records were purged during analysis.");
  // The source did run once, yet its result belongs to purged state: it is not stored and does not
  // appear as a miss.
  EXPECT_EQ(cache_.Statistics().resident_bytes, 0u);
  EXPECT_EQ(cache_.Statistics().record_misses, 0u);
  EXPECT_EQ(source_.analyze_calls, 1);
}

TEST_F(FaceTrackAnalysisCacheTest, SourceMayCallBackIntoTheCache) {
  std::atomic<int> callbacks{0};
  // Runs while the cache is in the middle of an analysis. If the cache held its lock during source
  // calls, these calls back into it would deadlock. The peek uses compute = false, so it cannot
  // start a nested analysis, and dropping the selection here must not spoil the outer request.
  source_.on_analyze = [&](std::int64_t frame) {
    FrameGeometry g;
    (void)cache_.Geometry(static_cast<double>(frame), layout_, 0, TemporalConsistencyMode::kOff, source_, g,
                          {.compute = false});
    (void)cache_.Statistics();
    cache_.InvalidateSelection();
    ++callbacks;
  };
  const FrameGeometry g = At(40.0);
  EXPECT_TRUE(g.crop_valid);
  EXPECT_EQ(callbacks, source_.analyze_calls);
}

TEST_F(FaceTrackAnalysisCacheTest, SelectionWithAMissingSolutionFailsCleanly) {
  FaceTrackAnalysisCache::Impl& impl = cache_.Internal();
  FaceTrackAnalysisCache::Impl::SolutionMap map;
  // An empty map gives null, not a selection built on nothing.
  EXPECT_EQ(impl.Selection(0, layout_, 0, SelectionMode::kFollowLayout, map), nullptr);
  std::shared_ptr<const SegmentSolution> solution;
  // Solves one segment directly and hands back the solution, which lets the test build an
  // incomplete map by hand.
  ASSERT_TRUE(impl.Solve(3, layout_, source_, true, std::nullopt, 0, solution).ok());
  map.emplace(3, solution);  // segments 0 to 2 of its chain are missing
  EXPECT_EQ(impl.Selection(3, layout_, 0, SelectionMode::kFollowLayout, map), nullptr);
  // Continuing the chain needs the earlier segments as well, so both modes must notice the gap.
  EXPECT_EQ(impl.Selection(3, layout_, 0, SelectionMode::kContinueChain, map), nullptr);
}

TEST(FaceTrackAnalysisCacheEviction, FocusProtectsNeighbouringFrames) {
  FakeTrackFrameSource source;
  // A budget of 1 is exceeded by a single record, so what survives is decided by protection and
  // not by free space.
  FaceTrackAnalysisCache cache(1, 0);  // every insertion evicts all it may
  cache.SetFocusedFrame(100.0);
  FaceTrackAnalysisCache::Impl& impl = cache.Internal();
  auto fetch = [&](std::int64_t frame) {
    FrameRecordKey key;
    EXPECT_TRUE(source.Key(frame, key).ok());
    std::shared_ptr<const FrameAnalysisRecord> record;
    EXPECT_TRUE(impl.Record(frame, key, source, record).ok());
  };
  // With the focus at 100, frames 90 and 110 are 10 away and protected, while 111 is 11 away and
  // goes once 60 is inserted. 60 itself stays because it is the newest entry. The list runs from
  // newest to oldest, hence 60, 110, 90.
  for (const std::int64_t f : {50, 90, 110, 111, 60}) fetch(f);
  std::vector<double> kept;
  for (const auto& e : impl.records) kept.push_back(e.frame);
  EXPECT_EQ(kept, (std::vector<double>{60, 110, 90}));
  // NaN clears the focus. Frames 90 and 110 lose their protection, and the next insertion leaves
  // only itself.
  cache.SetFocusedFrame(std::nan(""));
  fetch(70);
  EXPECT_EQ(impl.records.size(), 1u);
}

TEST(FrameRecordKeyHash, WordsInOrder) {
  // An independent 64-bit FNV-1a that feeds each word in as eight bytes, lowest first. The test
  // spells out the words, so reordering or adding a hashed field shows up here.
  auto fnv = [](std::initializer_list<std::uint64_t> words) {
    std::uint64_t h = 14695981039346656037ull;
    for (const std::uint64_t w : words) {
      for (int b = 0; b < 8; ++b) {
        h ^= (w >> (8 * b)) & 0xFF;
        h *= 1099511628211ull;
      }
    }
    return h;
  };
  // The bit pattern of the double 1.0; floating-point fields are hashed by their bits.
  const std::uint64_t one = 0x3FF0000000000000ull;
  EXPECT_EQ(FrameRecordKeyHash(FrameRecordKey{}), fnv({0, 0, one, 0, 0, 0, 0, 0, 0, 2}));
  FrameRecordKey abc;
  abc.identity = "abc";
  // Each character of the identity becomes a word of its own ahead of the ten words of the default
  // key, thirteen in total.
  EXPECT_EQ(FrameRecordKeyHash(abc), fnv({97, 98, 99, 0, 0, one, 0, 0, 0, 0, 0, 0, 2}));
  FrameRecordKey negative_zero;
  // -0.0 compares equal to 0.0 but has a different bit pattern. Equal keys must hash alike, so the
  // sign has to be removed before hashing.
  negative_zero.insets.left = -0.0;
  EXPECT_TRUE(negative_zero == FrameRecordKey{});
  EXPECT_EQ(FrameRecordKeyHash(negative_zero), FrameRecordKeyHash(FrameRecordKey{}));
  FrameRecordKey variant;
  // A different variant is enough to make two keys unequal when everything else matches.
  variant.variant = 3;
  EXPECT_FALSE(variant == FrameRecordKey{});
}

}  // namespace
}  // namespace quorbelix
