#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// OpenCV's thread count for one test, restored after it.
class ScopedOpenCvThreads {
 public:
  explicit ScopedOpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
  ~ScopedOpenCvThreads() { cv::setNumThreads(previous_); }
  ScopedOpenCvThreads(const ScopedOpenCvThreads&) = delete;
  ScopedOpenCvThreads& operator=(const ScopedOpenCvThreads&) = delete;

 private:
  int previous_;
};

// The threads that ran chunks of each of a few loops. A chunk records its thread, then waits until
// the loops named in `until` have each been run by at least `needed` threads: only loops whose
// chunks run on several threads at the same time get past it. The wait is bounded only so that a
// loop that runs serially fails the test instead of hanging it: after one wait has run out, no
// later one waits.
class ThreadsSeen {
 public:
  explicit ThreadsSeen(int loops) : threads_(loops) {}

  void Record(int loop, const std::vector<int>& until, std::size_t needed) {
    std::unique_lock lock(mutex_);
    threads_[loop].insert(std::this_thread::get_id());
    changed_.notify_all();
    const bool met = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      if (gave_up_) return true;
      for (const int other : until) {
        if (threads_[other].size() < needed) return false;
      }
      return true;
    });
    if (!met) gave_up_ = true;
  }
  std::set<std::thread::id> Of(int loop) {
    const std::lock_guard lock(mutex_);
    return threads_[loop];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::set<std::thread::id>> threads_;
  bool gave_up_ = false;
};

bool PoolCanServeTwoLoops() { return std::thread::hardware_concurrency() >= 5; }

// Two loops begun at the same time on two threads each get workers of their own: each one's chunks
// wait until both loops have run on two threads.
TEST(RowPoolTest, LoopsStartedAtTheSameTimeOnTwoThreadsBothRunInParallel) {
  if (!PoolCanServeTwoLoops()) GTEST_SKIP() << "too few processors for two loops with helpers";
  const ScopedOpenCvThreads threads(3);
  ThreadsSeen seen(2);
  std::vector<std::atomic<int>> visits(2 * 512);
  {
    std::vector<std::jthread> loops;
    for (int loop = 0; loop < 2; ++loop) {
      loops.emplace_back([&, loop] {
        ForRows(512, 512, [&](const cv::Range& rows) {
          seen.Record(loop, {0, 1}, 2);
          for (int y = rows.start; y < rows.end; ++y) ++visits[loop * 512 + y];
        });
      });
    }
  }
  for (int loop = 0; loop < 2; ++loop) {
    const std::set<std::thread::id> used = seen.Of(loop);
    EXPECT_GE(used.size(), 2u) << "loop " << loop;
    EXPECT_LE(used.size(), 3u) << "loop " << loop << " used more threads than OpenCV's count";
  }
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "entry " << i;
}

// A loop run from inside a body spreads its rows over the workers too, and every row of every
// inner loop runs once.
TEST(RowPoolTest, ALoopInsideABodyRunsItsRowsOnMoreThanOneThread) {
  if (!PoolCanServeTwoLoops() || cv::getNumThreads() < 2) GTEST_SKIP() << "too few threads";
  constexpr int kOuter = 2;
  ThreadsSeen seen(kOuter);
  std::vector<std::atomic<int>> visits(kOuter * 512);
  // Two rows a million pixels wide: the outer loop goes parallel, one row to a chunk.
  ForRows(kOuter, 1 << 20, [&](const cv::Range& outer) {
    for (int o = outer.start; o < outer.end; ++o) {
      ForRows(512, 512, [&](const cv::Range& rows) {
        seen.Record(o, {o}, 2);
        for (int y = rows.start; y < rows.end; ++y) ++visits[o * 512 + y];
      });
    }
  });
  for (int o = 0; o < kOuter; ++o) EXPECT_GE(seen.Of(o).size(), 2u) << "inner loop " << o;
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "entry " << i;
}

// A row loop never holds OpenCV's parallel loop: an OpenCV loop begun while a row loop runs, on
// another thread or inside one of its bodies, runs on several threads. Its chunks, and the row
// loop's, wait until it has run on two threads.
TEST(RowPoolTest, OpenCvLoopsBegunWhileARowLoopRunsKeepTheirThreads) {
  if (!PoolCanServeTwoLoops() || cv::getNumThreads() < 2) GTEST_SKIP() << "too few threads";
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "begun inside a row body" : "begun on another thread");
    ThreadsSeen seen(2);  // the row loop, the OpenCV loop
    const auto opencv_loop = [&] {
      cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) { seen.Record(1, {1}, 2); });
    };
    std::atomic<bool> row_loop_runs{false};
    std::jthread other;
    if (!inside) {
      other = std::jthread([&] {
        row_loop_runs.wait(false);
        opencv_loop();
      });
    }
    ForRows(512, 512, [&](const cv::Range& rows) {
      if (rows.start == 0) {
        if (inside) {
          opencv_loop();
        } else {
          row_loop_runs = true;
          row_loop_runs.notify_one();
        }
      }
      seen.Record(0, {1}, 2);
    });
    if (other.joinable()) other.join();
    EXPECT_GE(seen.Of(1).size(), 2u);
  }
}

// An exception thrown by a chunk, on a worker or on the caller, reaches the caller only once the
// other chunks begun have ended (they run until it has been thrown); the pool then runs the next
// loop in full.
TEST(RowPoolTest, AnExceptionReachesTheCallerAfterTheChunksBegunAndThePoolStaysUsable) {
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs its loops on one thread here";
  for (const bool on_caller : {false, true}) {
    SCOPED_TRACE(on_caller ? "thrown on the caller" : "thrown on a worker");
    ThreadsSeen seen(1);
    std::atomic<int> inside{0};
    std::atomic<bool> thrown{false};
    const auto caller = std::this_thread::get_id();
    try {
      ForRows(512, 512, [&](const cv::Range&) {
        ++inside;
        seen.Record(0, {0}, 2);
        if ((std::this_thread::get_id() == caller) == on_caller && !thrown.exchange(true)) {
          --inside;
          throw std::runtime_error("chunk failed");
        }
        while (!thrown.load()) std::this_thread::yield();
        --inside;
      });
      ADD_FAILURE() << "the exception did not reach the caller";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "chunk failed");
    }
    EXPECT_TRUE(thrown.load());
    EXPECT_EQ(inside.load(), 0) << "a chunk was still running when the exception reached the caller";
    EXPECT_GE(seen.Of(0).size(), 2u);
    std::vector<std::atomic<int>> visits(512);
    ForRows(512, 512, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) ++visits[y];
    });
    for (int y = 0; y < 512; ++y) ASSERT_EQ(visits[y].load(), 1) << "row " << y;
  }
}

// While one of OpenCV's own parallel calls runs on another thread, OpenCV would run a loop begun
// here serially on this thread; the loop's rows still spread over several threads, each row once.
TEST(RowPoolTest, ALoopBegunWhileOpenCvRunsItsOwnLoopElsewhereStillRunsInParallel) {
  if (!PoolCanServeTwoLoops()) GTEST_SKIP() << "too few processors for two loops with helpers";
  const ScopedOpenCvThreads threads(3);
  std::latch opencv_busy(1);
  std::latch loop_done(1);
  std::atomic<bool> signalled{false};
  std::jthread opencv_call([&] {
    cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
      if (!signalled.exchange(true)) opencv_busy.count_down();
      loop_done.wait();
    });
  });
  opencv_busy.wait();
  ThreadsSeen seen(1);
  std::vector<std::atomic<int>> visits(512);
  ForRows(512, 512, [&](const cv::Range& rows) {
    seen.Record(0, {0}, 2);
    for (int y = rows.start; y < rows.end; ++y) ++visits[y];
  });
  loop_done.count_down();
  EXPECT_GE(seen.Of(0).size(), 2u);
  for (int y = 0; y < 512; ++y) ASSERT_EQ(visits[y].load(), 1) << "row " << y;
}

// With OpenCV set to one thread, every loop runs on its caller in one call, cancellable or not.
TEST(RowPoolTest, OneOpenCvThreadMakesLoopsSerial) {
  const ScopedOpenCvThreads threads(1);
  const auto caller = std::this_thread::get_id();
  for (const bool cancellable : {false, true}) {
    std::atomic<bool> elsewhere{false};
    int calls = 0, polls = 0;
    const auto body = [&](const cv::Range&) {
      ++calls;
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    };
    if (cancellable) {
      ForRowBlocks(
          4 * kRowBlockSize, 4096, [&] { return ++polls < 0; }, body);
    } else {
      ForRows(4 * kRowBlockSize, 4096, body);
    }
    EXPECT_FALSE(elsewhere.load());
    EXPECT_EQ(calls, cancellable ? 4 : 1);
    EXPECT_EQ(polls, cancellable ? 4 : 0);
  }
}

// The row pool's workers in this process, by the name they give themselves.
std::size_t PoolWorkers() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quorbelix-rows") ++count;
  }
  return count;
}

// The states of the row pool's workers ('R' running, 'S' sleeping, ...), from the process's
// thread list.
std::vector<char> PoolWorkerStates() {
  std::vector<char> states;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "quorbelix-rows") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size()) states.push_back(line[paren + 2]);
  }
  return states;
}

// Waits until every worker sleeps (none running), bounded only so that a worker that never sleeps
// fails the test instead of hanging it; answers whether they did.
bool WaitUntilTheWorkersSleep() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int quiet_looks = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::vector<char> states = PoolWorkerStates();
    const bool asleep =
        !states.empty() && std::all_of(states.begin(), states.end(), [](char s) { return s != 'R'; });
    quiet_looks = asleep ? quiet_looks + 1 : 0;
    if (quiet_looks >= 3) return true;
    std::this_thread::yield();
  }
  return false;
}

// A loop with fewer chunks than there are workers looking for work must not cost the next loop its
// helpers. Each round runs a loop whose chunks wait until every thread OpenCV allows has joined it;
// the caller's last chunk then waits for every other chunk to end, so that the workers are leaving
// and looking for work, and begins a two-row loop. Once the workers have gone to sleep, the next
// round's loop must again wake all of them.
TEST(RowPoolTest, ALoopPostedWhileWorkersLookLeavesTheNextLoopAllItsHelpers) {
  const int threads = cv::getNumThreads();
  if (static_cast<int>(std::thread::hardware_concurrency()) < threads || threads < 4) {
    GTEST_SKIP() << "too few processors";
  }
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 40; ++round) {
    ThreadsSeen seen(1);
    std::atomic<int> ended{0}, rows_run{0};
    ForRows(threads, 1 << 20, [&](const cv::Range& rows) {
      seen.Record(0, {0}, threads);
      if (std::this_thread::get_id() == caller) {
        while (ended.load() < threads - 1) std::this_thread::yield();
        ForRows(2, 1 << 20, [&](const cv::Range& small) { rows_run += small.size(); });
      }
      ended += rows.size();
    });
    ASSERT_EQ(static_cast<int>(seen.Of(0).size()), threads) << "round " << round;
    EXPECT_EQ(rows_run.load(), 2);
    ASSERT_TRUE(WaitUntilTheWorkersSleep()) << "round " << round;
  }
}

// Stopping the pool joins its workers (none is left in the process's thread list);
// the next loop starts them again.
TEST(RowPoolTest, StoppingJoinsTheWorkersAndTheNextLoopStartsThemAgain) {
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs its loops on one thread here";
  StopRowPool();
  EXPECT_EQ(PoolWorkers(), 0u);
  for (int round = 0; round < 2; ++round) {
    ThreadsSeen seen(1);
    ForRows(512, 512, [&](const cv::Range&) { seen.Record(0, {0}, 2); });
    EXPECT_GE(seen.Of(0).size(), 2u) << "round " << round;
    EXPECT_GT(PoolWorkers(), 0u) << "round " << round;
    StopRowPool();
    // A joined thread leaves the process's list a moment after the join returns; the wait is
    // bounded only so that a worker left running fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PoolWorkers() > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(PoolWorkers(), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace quorbelix
