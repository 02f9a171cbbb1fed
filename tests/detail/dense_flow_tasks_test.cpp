/*
 * Checks that work split over a task group leaves the same statistics as work done in place. Each
 * task runs in a scope of its own that starts with the caller's options, and Wait joins the tasks
 * and adds their statistics to the caller's scope in the order of Run. The cases cover real
 * threads that finish in reverse order, tasks forced to run sequentially, and a task that throws.
 */
#include "detail/dense_flow_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorbelix {
namespace {

// Two tasks on their own threads: the second records first in time, the first waits for it, so
// the statistics must come back in the order of Run and not in the order the tasks finished.
void RunTwoRecordingTasks(DenseFlowTaskGroup& group, DenseFlowOptions& seen_first,
                          std::uint32_t& own_fallbacks) {
  // Shared pointers, because the tasks may still be running after this function has returned and
  // its locals are gone.
  auto mutex = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  auto second_done = std::make_shared<bool>(false);
  // The two results are captured by reference, so the caller has to keep them alive until Wait has
  // returned.
  group.Run([=, &seen_first, &own_fallbacks] {
    std::unique_lock lock(*mutex);
    // The predicate covers a notification sent before this wait begins. The time limit lets the
    // test fail on its checks instead of hanging if the second task never runs.
    changed->wait_for(lock, std::chrono::seconds(20), [&] { return *second_done; });
    seen_first = CurrentDenseFlowOptions();
    RecordGpuTransientFallback();
    own_fallbacks = CurrentTransientFallbacks();
    RecordDenseFlowResult(DenseFlowBackend::kCpu, 7, 2.0, "first reason");
  });
  group.Run([=] {
    RecordGpuTransientFallback();
    RecordGpuTransientFallback();
    RecordDenseFlowResult(DenseFlowBackend::kCuda, 30, 3.0, "second reason");
    RecordGpuSlotWait(1.5);
    {
      // The flag is set under the mutex, so the change cannot slip in between the other task's
      // check and its sleep.
      const std::lock_guard lock(*mutex);
      *second_done = true;
    }
    changed->notify_all();
  });
}

TEST(DenseFlowTaskGroupTest, TasksUseTheCallersOptionsAndAddTheirStatisticsInRunOrder) {
  ScopedDenseFlowExecution render({DenseFlowBackend::kCuda, 3});
  RecordDenseFlowResult(DenseFlowBackend::kCuda, 10, 1.0, "");
  DenseFlowOptions seen_first;
  // A value no task produces, so the check below shows that the first task wrote it.
  std::uint32_t own_fallbacks = 99;
  {
    DenseFlowTaskGroup group;
    RunTwoRecordingTasks(group, seen_first, own_fallbacks);
    group.Wait();
    EXPECT_EQ(group.threaded(), 2u);
  }
  EXPECT_EQ(seen_first.backend, DenseFlowBackend::kCuda);
  EXPECT_EQ(seen_first.device, 3);
  EXPECT_EQ(own_fallbacks, 1u) << "a task sees only its own scope's fallbacks";
  const DenseFlowStatistics& s = render.statistics();
  EXPECT_EQ(s.gpu_estimates, 2u);
  EXPECT_EQ(s.cpu_estimates, 1u);
  EXPECT_EQ(s.fallbacks, 2u);
  // One from the first task and two from the second.
  EXPECT_EQ(s.transient_fallbacks, 3u);
  EXPECT_EQ(s.waits, 1u);
  EXPECT_DOUBLE_EQ(s.wait_ms, 1.5);
  // The caller's own 1.0 recorded before the group is kept: 1.0 + 2.0 + 3.0 = 6.0. The peak is the
  // largest of 10, 7 and 30.
  EXPECT_DOUBLE_EQ(s.elapsed_ms, 6.0);
  EXPECT_EQ(s.peak_scratch_bytes, 30u);
  // The second task's result is the last one in the order of Run.
  EXPECT_EQ(s.backend, DenseFlowBackend::kCuda);
  EXPECT_EQ(s.reason, "second reason");
}

TEST(DenseFlowTaskGroupTest, SequentialTasksGiveTheSameStatistics) {
  // While this object lives the group starts no threads, which threaded() confirms with 0 below.
  const ScopedSequentialTasks sequential;
  ScopedDenseFlowExecution render({DenseFlowBackend::kAuto, 1});
  DenseFlowTaskGroup group;
  group.Run([] { RecordDenseFlowResult(DenseFlowBackend::kCuda, 4, 1.0, "late"); });
  group.Run([] {
    RecordGpuTransientFallback();
    RecordDenseFlowResult(DenseFlowBackend::kCpu, 2, 1.0, "");
  });
  // Nothing reaches the render's scope before the join.
  EXPECT_EQ(render.statistics().gpu_estimates + render.statistics().cpu_estimates, 0u);
  group.Wait();
  EXPECT_EQ(group.threaded(), 0u);
  const DenseFlowStatistics& s = render.statistics();
  EXPECT_EQ(s.gpu_estimates, 1u);
  EXPECT_EQ(s.cpu_estimates, 1u);
  EXPECT_EQ(s.transient_fallbacks, 1u);
  EXPECT_EQ(s.backend, DenseFlowBackend::kCpu);
  // The second task came last and sets the backend, but its empty reason does not erase the first
  // task's.
  EXPECT_EQ(s.reason, "late");
}

TEST(DenseFlowTaskGroupTest, AThrowingTaskStillAddsWhatItRecorded) {
  ScopedDenseFlowExecution render({DenseFlowBackend::kCpu, 0});
  DenseFlowTaskGroup group;
  group.Run([] {
    RecordDenseFlowResult(DenseFlowBackend::kCpu, 0, 1.0, "");
    throw std::runtime_error("flow failed");
  });
  // The exception leaves through Wait, not Run, and the estimate recorded before the throw is
  // still added to the caller's scope.
  EXPECT_THROW(group.Wait(), std::runtime_error);
  EXPECT_EQ(render.statistics().cpu_estimates, 1u);
}

}  // namespace
}  // namespace quorbelix
