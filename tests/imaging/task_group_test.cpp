#include "imaging/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// A gate the tasks of a test wait at until `count` of them have arrived. The wait is bounded only
// so that tasks that do not run at the same time fail the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  bool Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
  int arrived_ = 0;
};

TEST(TaskGroupTest, TasksRunAtTheSameTimeAndResultsAreReadInTheirOrder) {
  constexpr int kTasks = 4;
  Rendezvous all(kTasks);
  std::vector<int> results(kTasks, -1);
  std::vector<char> met(kTasks, 0);
  TaskGroup group;
  for (int i = 0; i < kTasks; ++i) {
    group.Run([&, i] {
      met[i] = all.Arrive() ? 1 : 0;
      results[i] = i * i;
    });
  }
  group.Wait();
  EXPECT_EQ(group.threaded(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(met[i], 1) << "task " << i << " never met the others";
    EXPECT_EQ(results[i], i * i);
  }
}

TEST(TaskGroupTest, SequentialTasksRunOnTheCallingThreadInOrder) {
  const ScopedSequentialTasks sequential;
  EXPECT_TRUE(TasksRunSequentially());
  const auto caller = std::this_thread::get_id();
  std::vector<int> order;
  bool elsewhere = false;
  TaskGroup group;
  for (int i = 0; i < 5; ++i) {
    group.Run([&, i] {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      order.push_back(i);
    });
  }
  // A task that must not run on its caller is not run at all.
  EXPECT_FALSE(group.RunOnThread([&] { order.push_back(5); }));
  group.Wait();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(group.threaded(), 0u);
}

TEST(TaskGroupTest, TheFirstFailureInRunOrderIsRethrownAfterEveryTaskJoined) {
  // Task 1 throws first in time; task 0 throws later but comes first in the order of Run.
  std::mutex mutex;
  std::condition_variable changed;
  bool second_threw = false;
  std::atomic<int> finished{0};
  TaskGroup group;
  group.Run([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return second_threw; });
    ++finished;
    throw std::runtime_error("first");
  });
  group.Run([&] {
    {
      const std::lock_guard lock(mutex);
      second_threw = true;
    }
    changed.notify_all();
    ++finished;
    throw std::runtime_error("second");
  });
  group.Run([&] { ++finished; });
  try {
    group.Wait();
    FAIL() << "Wait did not rethrow";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_EQ(finished.load(), 3);

  // A group destroyed without Wait joins its tasks and keeps their failures to itself.
  std::atomic<bool> ran{false};
  {
    TaskGroup unattended;
    unattended.Run([&] {
      ran = true;
      throw std::runtime_error("unattended");
    });
  }
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroupTest, PastTheThreadBoundATaskRunsOnTheCallingThread) {
  const std::size_t limit = MaximumTaskThreads();
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t waiting = 0;
  TaskGroup group;
  for (std::size_t i = 0; i < limit; ++i) {
    group.Run([&] {
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == limit; });
  }
  EXPECT_EQ(group.threaded(), limit);
  std::thread::id ran_on;
  group.Run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  bool ran_here = false;
  EXPECT_FALSE(group.RunOnThread([&] { ran_here = true; }));
  EXPECT_FALSE(ran_here);
  EXPECT_EQ(group.threaded(), limit);
  {
    const std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  group.Wait();
  // The threads are given back: the next group runs on threads again.
  TaskGroup next;
  next.Run([&] { ran_on = std::this_thread::get_id(); });
  next.Wait();
  EXPECT_EQ(next.threaded(), 1u);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  std::thread::id ran_on_thread;
  EXPECT_TRUE(next.RunOnThread([&] { ran_on_thread = std::this_thread::get_id(); }));
  next.Wait();
  EXPECT_EQ(next.threaded(), 2u);
  EXPECT_NE(ran_on_thread, std::this_thread::get_id());
}

// Groups inside the row loop whose tasks run the row loop and groups of their own finish, and
// every row of every loop is visited once.
TEST(TaskGroupTest, NestedInsideTheRowLoopNothingDeadlocks) {
  constexpr int kOuterRows = 512;
  constexpr int kInnerRows = 300;
  constexpr int kTasks = 3;
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(kOuterRows) * kTasks * kTasks * kInnerRows);
  ForRows(kOuterRows, 4096, [&](const cv::Range& outer) {
    for (int y = outer.start; y < outer.end; ++y) {
      TaskGroup group;
      for (int t = 0; t < kTasks; ++t) {
        group.Run([&, y, t] {
          TaskGroup inner;
          for (int u = 0; u < kTasks; ++u) {
            inner.Run([&, y, t, u] {
              const std::size_t base = ((static_cast<std::size_t>(y) * kTasks + t) * kTasks + u) * kInnerRows;
              ForRows(kInnerRows, 4096, [&](const cv::Range& rows) {
                for (int r = rows.start; r < rows.end; ++r) ++visits[base + static_cast<std::size_t>(r)];
              });
            });
          }
          inner.Wait();
        });
      }
      group.Wait();
    }
  });
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "entry " << i;
}

// A task reaches its thread without a copy of what it captured, so it can be the last holder of
// what it frees: a copy left with the caller would hold the captures there until Run returns.
TEST(TaskGroupTest, ATaskReachesItsThreadWithoutACopyOfWhatItCaptured) {
  struct Counted {
    explicit Counted(int* count) : copies(count) {}
    Counted(const Counted& other) : copies(other.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    int* copies;
  };
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential tasks" : "task threads");
    std::optional<ScopedSequentialTasks> one_thread;
    if (sequential) one_thread.emplace();
    int copies = 0;
    std::atomic<int> ran{0};
    TaskGroup group;
    group.Run([counted = Counted(&copies), &ran] { ran += counted.copies != nullptr ? 1 : 0; });
    group.Wait();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(copies, 0);
  }
}

// What a task captured is destroyed on the task's thread before Wait returns, also when the thread
// is one that served an earlier task.
TEST(TaskGroupTest, ATasksCapturesAreDestroyedOnItsThreadBeforeWaitReturns) {
  struct Noted {
    std::thread::id* where;
    explicit Noted(std::thread::id* at) : where(at) {}
    Noted(Noted&& other) noexcept : where(std::exchange(other.where, nullptr)) {}
    Noted(const Noted& other) = default;
    ~Noted() {
      if (where != nullptr) *where = std::this_thread::get_id();
    }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::thread::id ran_on;
    std::thread::id destroyed_on;
    TaskGroup group;
    group.Run([noted = Noted(&destroyed_on), &ran_on] { ran_on = std::this_thread::get_id(); });
    group.Wait();
    ASSERT_EQ(group.threaded(), 1u);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(destroyed_on, ran_on);
  }
}

}  // namespace
}  // namespace quorbelix
