#include "imaging/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace quorbelix {
namespace {

using std::chrono::seconds;

// Time that moves only when the test moves it; a parked thread waits for a notification alone.
class ManualClock final : public TaskThreadClock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 TimePoint) const override {
    wake.wait(lock);
  }
  void Advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_{0};
};

// Counts the threads that have ended: each job makes a thread_local whose destructor runs when its
// thread ends, so a thread joined has counted itself.
std::atomic<int> g_threads_ended{0};
struct EndOfThread {
  bool made = false;
  ~EndOfThread() {
    if (made) ++g_threads_ended;
  }
};
thread_local EndOfThread t_end_of_thread;

// Jobs whose `ended` the test waits for, recording the thread each ran on.
class Jobs {
 public:
  bool Start(
      TaskThreads& pool, std::function<void()> body = [] {}) {
    TaskThreadJob job;
    job.run = [this, body = std::move(body)] {
      t_end_of_thread.made = true;
      body();
      const std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    };
    job.ended = &Jobs::Ended;
    job.context = this;
    return pool.Start(job);
  }
  // Waits until `count` jobs have ended; false after a bound that only a lost job reaches.
  bool WaitEnded(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(20), [&] { return ended_ >= count; });
  }
  std::vector<std::thread::id> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  static void Ended(void* context) noexcept {
    auto* const self = static_cast<Jobs*>(context);
    const std::lock_guard lock(self->mutex_);
    ++self->ended_;
    self->changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
  std::vector<std::thread::id> threads_;
};

// A thread that ended its job parks and takes the next one; only as many park as the bound lets,
// and a job finding none parked starts a thread.
TEST(TaskThreadsTest, EndedThreadsParkUpToTheBoundAndServeLaterJobs) {
  const ManualClock clock;
  TaskThreads pool(2, seconds(2), &clock);
  Jobs jobs;
  ASSERT_TRUE(jobs.Start(pool));
  ASSERT_TRUE(jobs.WaitEnded(1));
  EXPECT_EQ(pool.parked(), 1u);
  ASSERT_TRUE(jobs.Start(pool));
  ASSERT_TRUE(jobs.WaitEnded(2));
  EXPECT_EQ(pool.started(), 1u);
  EXPECT_EQ(jobs.threads()[0], jobs.threads()[1]);

  // Three at once: one takes the parked thread, two start; two of the three park afterwards.
  std::latch together(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(jobs.Start(pool, [&] { together.arrive_and_wait(); }));
  ASSERT_TRUE(jobs.WaitEnded(5));
  EXPECT_EQ(pool.started(), 3u);
  EXPECT_EQ(pool.parked(), 2u);
  const std::vector<std::thread::id> threads = jobs.threads();
  EXPECT_EQ(std::set<std::thread::id>(threads.begin() + 2, threads.end()).size(), 3u);
}

// A job's `run`, with what it captured, is destroyed on its thread before `ended` is called, on a
// new thread and on a parked one alike.
TEST(TaskThreadsTest, WhatAJobCapturedIsGoneBeforeItsEndIsCalled) {
  struct Capture {
    const std::atomic<bool>* ended;
    std::atomic<int>* destroyed_before_end;
    explicit Capture(const std::atomic<bool>* e, std::atomic<int>* d) : ended(e), destroyed_before_end(d) {}
    Capture(Capture&& other) noexcept
        : ended(other.ended), destroyed_before_end(std::exchange(other.destroyed_before_end, nullptr)) {}
    Capture(const Capture&) = default;
    ~Capture() {
      if (destroyed_before_end != nullptr && !ended->load()) ++*destroyed_before_end;
    }
  };
  struct End {
    std::atomic<bool> ended{false};
    std::latch done{1};
    static void Call(void* context) noexcept {
      auto* const self = static_cast<End*>(context);
      self->ended = true;
      self->done.count_down();
    }
  };
  const ManualClock clock;
  TaskThreads pool(1, seconds(2), &clock);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    End end;
    std::atomic<int> destroyed_before_end{0};
    TaskThreadJob job;
    job.run = [capture = Capture(&end.ended, &destroyed_before_end)] {};
    job.ended = &End::Call;
    job.context = &end;
    ASSERT_TRUE(pool.Start(job));
    end.done.wait();
    EXPECT_EQ(destroyed_before_end.load(), 1);
  }
  EXPECT_EQ(pool.started(), 1u);
}

// The park time is read on the pool's clock: a thread parked for less stays, one parked for longer
// ends, and the next job starts a thread of its own. Stop joins every thread, parked or ended.
TEST(TaskThreadsTest, ParkedThreadsEndAfterTheParkTimeAndStopJoinsThemAll) {
  const int ended_before = g_threads_ended.load();
  ManualClock clock;
  TaskThreads pool(4, seconds(2), &clock);
  Jobs jobs;
  std::latch together(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(jobs.Start(pool, [&] { together.arrive_and_wait(); }));
  ASSERT_TRUE(jobs.WaitEnded(2));
  // A second later one of the two serves a job and parks again: its park time starts anew.
  clock.Advance(seconds(1));
  ASSERT_TRUE(jobs.Start(pool));
  ASSERT_TRUE(jobs.WaitEnded(3));
  ASSERT_EQ(pool.started(), 2u);
  ASSERT_EQ(pool.parked(), 2u);

  clock.Advance(std::chrono::milliseconds(999));
  pool.TimeChanged();
  EXPECT_EQ(pool.parked(), 2u) << "a thread ended before its park time";
  clock.Advance(std::chrono::milliseconds(1));
  pool.TimeChanged();
  EXPECT_EQ(pool.parked(), 1u) << "the thread idle longest did not end at its park time";
  clock.Advance(seconds(1));
  pool.TimeChanged();
  EXPECT_EQ(pool.parked(), 0u);

  ASSERT_TRUE(jobs.Start(pool));
  ASSERT_TRUE(jobs.WaitEnded(4));
  EXPECT_EQ(pool.started(), 3u);
  EXPECT_EQ(pool.parked(), 1u);

  pool.Stop();
  EXPECT_EQ(pool.parked(), 0u);
  EXPECT_EQ(g_threads_ended.load() - ended_before, 3) << "a thread of the pool was not joined";
  // The pool starts threads again after a stop.
  ASSERT_TRUE(jobs.Start(pool));
  ASSERT_TRUE(jobs.WaitEnded(5));
  EXPECT_EQ(pool.started(), 4u);
}

// Stop called while a job runs returns with that job ended and its thread joined, whether the
// thread was still on its job or had parked by then; a pool closed for good starts no thread.
TEST(TaskThreadsTest, StopBesideARunningJobJoinsItsThread) {
  const int ended_before = g_threads_ended.load();
  const ManualClock clock;
  TaskThreads pool(4, seconds(2), &clock);
  Jobs jobs;
  std::latch inside(1);
  std::atomic<bool> release{false};
  ASSERT_TRUE(jobs.Start(pool, [&] {
    inside.count_down();
    release.wait(false);
  }));
  inside.wait();
  std::thread stopper([&] { pool.Stop(); });
  release = true;
  release.notify_all();
  stopper.join();
  EXPECT_TRUE(jobs.WaitEnded(1));
  EXPECT_EQ(pool.parked(), 0u);
  EXPECT_EQ(g_threads_ended.load() - ended_before, 1);

  // Closed for good (as at exit or unload), the pool gives no thread and leaves the job with its
  // caller, who runs it.
  pool.Stop(false);
  bool ran = false;
  TaskThreadJob job;
  job.run = [&ran] { ran = true; };
  EXPECT_FALSE(pool.Start(job));
  ASSERT_TRUE(job.run);
  job.run();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quorbelix
