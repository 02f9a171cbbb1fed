#pragma once
// Independent pieces of work run at the same time and joined before their results are read: the
// neighbours' flows of one render, the keyframes' motion, the temporal neighbours of the detail
// source. Each task writes only its own result; the caller reads the results after Wait, in the
// order in which it gave the tasks, so nothing that comes out depends on which task ended first.
//
// Threads: a task given to Run gets a thread of its own while fewer than MaximumTaskThreads()
// task threads run in the process. Past that bound, when a thread cannot be started, and while a
// ScopedSequentialTasks exists, Run runs the task on the calling thread before it returns. So no
// task ever waits for a free thread, and a task that runs a TaskGroup of its own, or the row loop,
// cannot deadlock: a group waits only for its own tasks, and a task never waits for its group.
//
// The row loop inside a task: loops that tasks run at the same time share the row pool's workers
// (see row_blocks.h); each task runs chunks of its own loop, so tasks never wait for each other's
// rows.
//
// Failures: an exception thrown by a task is kept; Wait rethrows the first one in the order of
// Run once every task has joined. The destructor joins every task and never throws, so no path
// leaves a joinable thread behind.
//
// Cancellation belongs to the tasks: each polls its own CancelCallback, and the group waits for
// every task it was given.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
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
  // Joins every task given so far; then rethrows the first exception a task threw, in the order
  // of Run. A later Run starts a new round.
  void Wait();
  // How many of the tasks given so far ran on a thread of their own.
  std::size_t threaded() const { return threaded_; }

 private:
  void JoinAll() noexcept;

  // One entry per task, in the order of Run; owned here so that a running task's entry keeps its
  // address while later tasks are added.
  std::vector<std::unique_ptr<std::exception_ptr>> errors_;
  std::vector<std::jthread> threads_;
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

// How many tasks of all groups have run on a thread of their own since the process started.
std::uint64_t TaskThreadsStarted() noexcept;

}  // namespace quorbelix
