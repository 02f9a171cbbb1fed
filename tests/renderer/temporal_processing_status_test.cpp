/*
 * Checks that work gets an identifier, counted from 1, only while recording is on, and that ending
 * an identifier removes just that entry.
 */
#include "renderer/temporal_processing_status.h"

#include <gtest/gtest.h>

namespace quorbelix::native {
namespace {

TEST(TemporalProcessingStatusTest, RecordsOnlyWhileRecordingAndEndRemovesItsWork) {
  TemporalProcessingStatus status;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(status.Begin(1, 2, 3.0, {0, 0, 10, 10}, now), 0u);  // off when built
  EXPECT_TRUE(status.Snapshot().empty());
  status.End(0);

  status.SetRecording(true);
  const std::uint64_t a = status.Begin(1, 2, 3.0, {0, 0, 10, 10}, now);
  const std::uint64_t b = status.Begin(4, 5, 6.0, {1, 1, 2, 2}, now);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(status.Latest(), b);
  ASSERT_EQ(status.Snapshot().size(), 2u);
  // Begin returns 0 while recording is off, so callers may end 0; that must leave both live
  // entries in place.
  status.End(0);
  EXPECT_EQ(status.Snapshot().size(), 2u);
  status.End(a);
  ASSERT_EQ(status.Snapshot().size(), 1u);
  EXPECT_EQ(status.Snapshot()[0].identifier, b);
  EXPECT_EQ(status.Snapshot()[0].time, 6.0);
}

}  // namespace
}  // namespace quorbelix::native
