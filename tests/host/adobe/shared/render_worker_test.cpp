// The render worker: one reused thread with an 8 MiB stack, one job slot, jobs in submission
// order, and a destructor that runs a queued job before joining.

#include "host/adobe/shared/render_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quorbelix::adobe {
namespace {

// A one-shot gate a job can block on, and a flag telling the test the job has started.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A job that announces it runs, then blocks until the gate opens.
std::function<void()> Blocking(Gate& started, Gate& release) {
  return [&started, &release] {
    started.Open();
    release.Wait();
  };
}

TEST(RenderWorkerTest, FirstSubmissionStartsOneThreadWithAnEightMebibyteStackThatLaterJobsReuse) {
  const std::uint64_t before = internal::RenderWorkerThreadsStarted();
  std::vector<pthread_t> threads;
  std::size_t stack_bytes = 0;
  {
    RenderWorker worker;
    EXPECT_EQ(internal::RenderWorkerThreadsStarted(), before);
    for (int job = 0; job < 3; ++job) {
      auto work = worker.Submit([&] {
        threads.push_back(pthread_self());
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
          pthread_attr_getstacksize(&attributes, &stack_bytes);
          pthread_attr_destroy(&attributes);
        }
      });
      ASSERT_TRUE(work.has_value());
      EXPECT_TRUE(work->Wait());
    }
    EXPECT_EQ(internal::RenderWorkerThreadsStarted(), before + 1);
  }
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_TRUE(pthread_equal(threads[0], threads[1]) && pthread_equal(threads[1], threads[2]));
  EXPECT_FALSE(pthread_equal(threads[0], pthread_self()));
  EXPECT_GE(stack_bytes, std::size_t{8} << 20);
}

TEST(RenderWorkerTest, OneJobWaitsBesideARunningJobAndAThirdIsRefused) {
  RenderWorker worker;
  Gate started, release;
  std::vector<int> order;
  auto running = worker.Submit([&] {
    Blocking(started, release)();
    order.push_back(1);
  });
  ASSERT_TRUE(running.has_value());
  started.Wait();  // the first job has left the slot
  auto queued = worker.Submit([&] { order.push_back(2); });
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(worker.Submit([&] { order.push_back(3); }).has_value());
  release.Open();
  EXPECT_TRUE(queued->Wait());
  EXPECT_TRUE(running->Wait());
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2));
}

TEST(RenderWorkerTest, AThrowingJobEndsNotOkAndTheWorkerGoesOn) {
  RenderWorker worker;
  auto failed = worker.Submit([] { throw std::runtime_error("render failed"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->Wait());
  auto next = worker.Submit([] {});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->Wait());
  // A finished job answers again at once with the stored result.
  EXPECT_FALSE(failed->Wait());
}

TEST(RenderWorkerTest, EveryWaiterOfAJobWakes) {
  RenderWorker worker;
  Gate started, release;
  auto work = worker.Submit(Blocking(started, release));
  ASSERT_TRUE(work.has_value());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([copy = *work, &woken] {
      if (copy.Wait()) ++woken;
    });
  }
  release.Open();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(RenderWorkerTest, DestroyingTheWorkerRunsTheQueuedJobThenJoins) {
  Gate started, release;
  std::atomic<bool> queued_ran{false};
  std::optional<RenderWorker::Work> queued;
  auto worker = std::make_unique<RenderWorker>();
  ASSERT_TRUE(worker->Submit(Blocking(started, release)).has_value());
  started.Wait();
  queued = worker->Submit([&] { queued_ran = true; });
  ASSERT_TRUE(queued.has_value());
  // The destructor waits in its join for the running job; the gate opens while it does (the pause
  // only makes that likely; the queued job must run either way).
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Open();
  });
  worker.reset();
  opener.join();
  ASSERT_TRUE(queued_ran.load());
  EXPECT_TRUE(queued->Wait());
}

TEST(RenderWorkerTest, AWorkerThatNeverRanAJobStartsNoThreadAndAStoppedOneRefuses) {
  const std::uint64_t before = internal::RenderWorkerThreadsStarted();
  { RenderWorker unused; }
  RenderWorker worker;
  worker.Stop();
  EXPECT_FALSE(worker.Submit([] {}).has_value());
  EXPECT_EQ(internal::RenderWorkerThreadsStarted(), before);
}

TEST(RenderWorkerTest, AThreadThatCannotStartThrowsAndQueuesNothing) {
  RenderWorker worker;
  bool ran = false;
  {
    internal::ScopedRenderWorkerStartFailure failure(EAGAIN);
    try {
      worker.Submit([&] { ran = true; });
      ADD_FAILURE() << "the submission did not throw";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::error_code(EAGAIN, std::generic_category()));
    }
  }
  EXPECT_FALSE(ran);
  // The slot stayed free: the next submission starts the thread and runs its own job only.
  auto work = worker.Submit([] {});
  ASSERT_TRUE(work.has_value());
  EXPECT_TRUE(work->Wait());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorbelix::adobe
