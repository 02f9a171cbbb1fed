// Solving one segment from its frame records: shot cuts from signatures (a missing record or an
// unusable signature cuts on both sides), the tracks of the window and their smoothed crops.

#include "tracking/segment_solution.h"

#include <gtest/gtest.h>

#include "tests/tracking/fake_track_frame_source.h"

namespace quorbelix {
namespace {

using testing::FakeTrackFrameSource;

TEST(SegmentSolution, CutsTracksAndShots) {
  const SegmentLayout layout = ClipTrackingLayout(0, 59);  // one segment, window 0..59
  FakeTrackFrameSource source;
  source.faces = {{0, 59, [](std::int64_t f) { return Point2d{400.0 + 2.0 * f, 300.0}; }, 120.0, 1, {}}};
  source.shot_starts = {40};
  std::vector<std::shared_ptr<const FrameAnalysisRecord>> records{nullptr};  // frame -1
  std::vector<FrameRecordKey> keys(1);
  for (std::int64_t f = 0; f <= 59; ++f) {
    auto record = std::make_shared<FrameAnalysisRecord>();
    EXPECT_TRUE(source.Analyze(f, *record).ok());
    if (f == 20) record->signature.valid = false;
    records.push_back(f == 30 ? nullptr : record);
    keys.emplace_back();
    EXPECT_TRUE(source.Key(f, keys.back()).ok());
  }
  const SegmentSolution s = SolveSegment(0, layout, records, keys, {});
  ASSERT_EQ(s.shot_starts.size(), 60u);
  ASSERT_EQ(s.records.size(), 62u);  // one margin frame on each side
  std::vector<std::int64_t> cuts;
  for (std::int64_t f = 0; f <= 59; ++f) {
    if (s.IsShotStart(f)) cuts.push_back(f);
  }
  EXPECT_EQ(cuts, (std::vector<std::int64_t>{20, 21, 30, 31, 40}));
  EXPECT_EQ(s.ShotStart(25), 21);
  EXPECT_EQ(s.ShotEnd(25), 29);
  EXPECT_EQ(s.ShotEnd(59), 59);
  // Tracks end at cuts: one per shot long enough to be confirmed, each smoothed.
  ASSERT_EQ(s.tracks.size(), s.smoothed.size());
  for (std::size_t t = 0; t < s.tracks.size(); ++t) {
    EXPECT_TRUE(s.smoothed[t].valid);
    EXPECT_EQ(s.ShotStart(s.TrackFirst(t)), s.ShotStart(s.TrackLast(t)));
  }
  EXPECT_EQ(s.tracks.size(), 4u);  // 0..19, 21..29, 31..39, 40..59
  EXPECT_EQ(s.Record(30), nullptr);
  EXPECT_EQ(s.Key(61), nullptr);
}

}  // namespace
}  // namespace quorbelix
