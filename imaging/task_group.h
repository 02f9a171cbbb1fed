#pragma once
// Independent pieces of work run at the same time and joined before their results are read: the
// neighbours' flows of one render, the keyframes' motion, the temporal neighbours of the detail
// source. Each task writes only its own result; the caller reads the results after Wait, in the
// order in which it gave the tasks, so nothing that comes out depends on which task ended first.
//
// Threads: a task given to Run gets a thread of its own while fewer than MaximumTaskThreads()
// tasks run on task threads in the process. The threads come from a pool (see task_threads.h): a
// thread that has ended a task parks for a while and takes a later one, so a task starts a new
// thread only when no parked one is free. Past the bound, when no thread can be had, and while a
// ScopedSequentialTasks exists, Run runs the task on the calling thread before it returns. So no
// task ever waits for a free thread, and a task that runs a TaskGroup of its own, or the row loop,
// cannot deadlock: a group waits only for its own tasks, and a task never waits for its group.
//
// A task is run and destroyed, with what it captured, on its thread before its group sees it end:
// a task that frees what it was given is the last holder of it. A thread that serves one task
// after another keeps its thread_local state from one to the next.
//
// The row loop inside a task: loops that tasks run at the same time share the row pool's workers
// (see row_blocks.h); each task runs chunks of its own loop, so tasks never wait for each other's
// rows.
//
// Failures: an exception thrown by a task is kept; Wait rethrows the first one in the order of
// Run once every task has ended. The destructor waits for every task and never throws, so no task
// outlives its group.
//
// Cancellation belongs to the tasks: each polls its own CancelCallback, and the group waits for
// every task it was given.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorbelix {

// The most task threads of all groups that run at one time: the processor count, at least 2.
std::size_t MaximumTaskThreads();

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a thread of its own, or on this thread (see the file comment).
  void Run(std::function<void()> task);
  // Runs `task` on a thread of its own as Run does; false, running nothing, where Run would run it
  // on this thread: for a task that waits for what its caller does next.
  bool RunOnThread(std::function<void()> task);
  // Waits until every task given so far has ended; then rethrows the first exception a task
  // threw, in the order of Run. A later Run starts a new round.
  void Wait();
  // How many of the tasks given so far ran on a task thread.
  std::size_t threaded() const { return threaded_; }

 private:
  // Run, or RunOnThread without `here_without_thread`; true when a task thread took the task.
  bool Give(std::function<void()> task, bool here_without_thread);
  static void Ended(void* group) noexcept;
  void WaitForTasks() noexcept;

  // One entry per task, in the order of Run; owned here so that a running task's entry keeps its
  // address while later tasks are added.
  std::vector<std::unique_ptr<std::exception_ptr>> errors_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;  // tasks on threads that have not ended
  std::size_t threaded_ = 0;
};

// While one exists, every TaskGroup of the process runs its tasks on the calling thread, in the
// order given: the seam that lets a test compare a concurrent run with a sequential one.
class ScopedSequentialTasks {
 public:
  ScopedSequentialTasks() noexcept;
  ~ScopedSequentialTasks();
  ScopedSequentialTasks(const ScopedSequentialTasks&) = delete;
  ScopedSequentialTasks& operator=(const ScopedSequentialTasks&) = delete;
};

// True while a ScopedSequentialTasks exists.
bool TasksRunSequentially() noexcept;

// How many tasks of all groups have run on a task thread since the process started.
std::uint64_t TaskThreadsStarted() noexcept;

}  // namespace quorbelix
