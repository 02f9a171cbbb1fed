#include "imaging/row_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <set>
#include <thread>
#include <vector>

namespace quorbelix {
namespace {

// Each row of [0, rows) is visited exactly once.
void ExpectEveryRowOnce(const std::vector<std::atomic<int>>& visits) {
  for (std::size_t row = 0; row < visits.size(); ++row) EXPECT_EQ(visits[row].load(), 1) << "row " << row;
}

TEST(RowLoopTest, RunsEveryRowOnceWithAndWithoutCancellation) {
  for (const int rows : {0, 1, 63, 64, 65, 1000}) {
    for (const std::int64_t columns : {1, 4096}) {
      std::vector<std::atomic<int>> plain(rows), blocked(rows);
      EXPECT_TRUE(ForRows(rows, columns, [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) ++plain[y];
      }));
      int polls = 0;
      EXPECT_TRUE(ForRowBlocks(
          rows, columns, [&] { return ++polls < 0; },
          [&](const cv::Range& r) {
            for (int y = r.start; y < r.end; ++y) ++blocked[y];
          }));
      ExpectEveryRowOnce(plain);
      ExpectEveryRowOnce(blocked);
      EXPECT_EQ(polls, (rows + kRowBlockSize - 1) / kRowBlockSize) << rows << " rows";
    }
  }
}

TEST(RowLoopTest, CancellationStopsBeforeTheNextBlock) {
  std::atomic<int> rows_run{0};
  int polls = 0;
  const bool finished = ForRowBlocks(
      1000, 4096, [&] { return ++polls == 3; }, [&](const cv::Range& r) { rows_run += r.end - r.start; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(rows_run.load(), 2 * kRowBlockSize);
  // A callback that throws stops the loop as a cancellation.
  EXPECT_FALSE(ForRowBlocks(
      10, 10, []() -> bool { throw 1; }, [](const cv::Range&) { FAIL() << "no row may run"; }));
}

TEST(RowLoopTest, ParallelOnlyFromTheThresholdAndNeverWhenSerial) {
  EXPECT_FALSE(RowsRunInParallel(255, 256));  // 65280 pixels
  EXPECT_TRUE(RowsRunInParallel(256, 256));   // 65536 pixels
  EXPECT_TRUE(RowsRunInParallel(2, kParallelPixelThreshold));
  EXPECT_FALSE(RowsRunInParallel(1, kParallelPixelThreshold * 4));  // one row cannot be shared
  EXPECT_FALSE(RowsRunInParallel(4096, 4096, RowParallelism::kSerial));
  EXPECT_FALSE(RowsRunInParallel(1 << 30, std::int64_t{1} << 40, RowParallelism::kSerial));
  EXPECT_TRUE(RowsRunInParallel(1 << 30, std::int64_t{1} << 40));  // no overflow

  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  ForRows(
      4096, 4096, [&](const cv::Range&) { elsewhere = elsewhere || std::this_thread::get_id() != caller; },
      {}, RowParallelism::kSerial);
  EXPECT_FALSE(elsewhere.load());
}

// A large loop shares its rows between threads whenever OpenCV has more than one, the
// thread-sanitized test programs included, so races between the row bodies are reachable. Each
// block waits until a second thread has taken one, which only a parallel loop can satisfy; the
// wait is bounded only so that a serial loop fails instead of hanging.
TEST(RowLoopTest, ALargeLoopRunsItsRowsOnMoreThanOneThread) {
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs its loops on one thread here";
  std::mutex mutex;
  std::condition_variable joined;
  std::set<std::thread::id> threads;
  ForRows(512, 512, [&](const cv::Range&) {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    joined.notify_all();
    joined.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= 2; });
  });
  EXPECT_GE(threads.size(), 2u);
}

TEST(RowLoopTest, NestedRowLoopsDoNotDeadlock) {
  std::atomic<std::int64_t> inner_rows{0};
  ForRows(512, 512, [&](const cv::Range& outer) {
    for (int y = outer.start; y < outer.end; ++y) {
      ForRows(512, 512, [&](const cv::Range& inner) { inner_rows += inner.end - inner.start; });
    }
  });
  EXPECT_EQ(inner_rows.load(), 512 * 512);
}

}  // namespace
}  // namespace quorbelix
