#pragma once
// Flow-measuring work run at the same time (imaging/task_group.h) without losing the render's
// dense-flow scope: every task runs under a ScopedDenseFlowExecution of its own that has the
// options of the thread that made the group, so it uses the render's backend and device, and
// Wait adds what each task's scope recorded to that thread's innermost scope, in the order of
// Run, as if the tasks had run there one after another.
//
// A task that compares transient fallbacks before and after a measurement reads them with
// CurrentTransientFallbacks() on its own thread, which sees only its own scope.
//
// Threading: Run and Wait on the thread that made the group, or Wait (and Discard) on another
// thread once the one that made it has been joined (a group handed over with its result).

#include <functional>
#include <memory>
#include <vector>

#include "detail/dense_flow_scope.h"
#include "imaging/task_group.h"

namespace quorbelix {

class DenseFlowTaskGroup {
 public:
  // Takes the calling thread's CurrentDenseFlowOptions for every task.
  DenseFlowTaskGroup();
  // Joins every task; what they recorded is added as Wait adds it. Never throws.
  ~DenseFlowTaskGroup();
  DenseFlowTaskGroup(const DenseFlowTaskGroup&) = delete;
  DenseFlowTaskGroup& operator=(const DenseFlowTaskGroup&) = delete;

  void Run(std::function<void()> task);
  // Joins every task, adds their statistics to this thread's innermost scope, then rethrows the
  // first exception of a task (TaskGroup::Wait).
  void Wait();
  // Joins every task and drops what they recorded: for estimates made ahead that nobody took, so
  // that they count nowhere. Never throws.
  void Discard() noexcept;
  std::size_t threaded() const { return tasks_.threaded(); }

 private:
  void AddRecorded() noexcept;

  DenseFlowOptions options_;
  std::vector<std::unique_ptr<DenseFlowStatistics>> recorded_;  // one per task, in the order of Run
  TaskGroup tasks_;
};

}  // namespace quorbelix
