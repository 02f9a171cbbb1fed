#include "imaging/task_group.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <opencv2/core.hpp>
#include <thread>
#include <utility>

#include "imaging/task_threads.h"

namespace quorbelix {
namespace {

// OpenCV makes the operator object behind cv::Mat::zeros, ones and eye on first use, behind a
// guard that its own (uninstrumented) code reads; two tasks that both meet it first then look like
// a race to the thread sanitizer. Making it when the library loads, before any task or worker
// thread starts, leaves every later use a read of an object that already exists.
const bool g_matrix_initializers_made = [] {
  try {
    const cv::Mat made = cv::Mat::zeros(1, 1, CV_8UC1);
    return !made.empty();
  } catch (...) {
    return false;
  }
}();

std::atomic<int> g_sequential{0};
std::atomic<std::size_t> g_task_threads{0};
std::atomic<std::uint64_t> g_task_threads_started{0};

// Claims one of the process's task threads; false when all are taken.
bool ClaimTaskThread() {
  const std::size_t limit = MaximumTaskThreads();
  std::size_t running = g_task_threads.load(std::memory_order_relaxed);
  while (running < limit) {
    if (g_task_threads.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void ReleaseTaskThread() noexcept { g_task_threads.fetch_sub(1, std::memory_order_acq_rel); }

void RunKeepingError(const std::function<void()>& task, std::exception_ptr& error) noexcept {
  try {
    task();
  } catch (...) {
    error = std::current_exception();
  }
}

}  // namespace

std::size_t MaximumTaskThreads() {
  static const std::size_t limit = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return limit;
}

TaskGroup::~TaskGroup() { WaitForTasks(); }

void TaskGroup::Run(std::function<void()> task) { Give(std::move(task), true); }

bool TaskGroup::RunOnThread(std::function<void()> task) { return Give(std::move(task), false); }

bool TaskGroup::Give(std::function<void()> task, bool here_without_thread) {
  errors_.push_back(std::make_unique<std::exception_ptr>());
  std::exception_ptr* error = errors_.back().get();
  if (TasksRunSequentially() || !ClaimTaskThread()) {
    if (here_without_thread) RunKeepingError(task, *error);
    return false;
  }
  // The task moves into what its thread runs, never copied: a copy left here would hold what the
  // task captured on this thread until Run returns.
  auto run = [task = std::move(task), error] { RunKeepingError(task, *error); };
  TaskThreadJob job;
  try {
    job.run = std::move(run);
  } catch (const std::bad_alloc&) {
    ReleaseTaskThread();
    if (here_without_thread) run();
    return false;
  }
  job.ended = &TaskGroup::Ended;
  job.context = this;
  {
    const std::lock_guard lock(mutex_);
    ++running_;
  }
  if (ProcessTaskThreads().Start(job)) {
    ++threaded_;
    g_task_threads_started.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // No thread to be had: the task runs here instead.
  {
    const std::lock_guard lock(mutex_);
    --running_;
  }
  ReleaseTaskThread();
  if (here_without_thread) job.run();
  return false;
}

void TaskGroup::Ended(void* group) noexcept {
  ReleaseTaskThread();
  auto* const self = static_cast<TaskGroup*>(group);
  // Notified under the lock: the group cannot see the count fall, and be destroyed, before the
  // notification is done.
  const std::lock_guard lock(self->mutex_);
  if (--self->running_ == 0) self->ended_.notify_all();
}

void TaskGroup::Wait() {
  WaitForTasks();
  std::exception_ptr first;
  for (const auto& error : errors_) {
    if (*error && !first) first = *error;
  }
  errors_.clear();
  if (first) std::rethrow_exception(first);
}

void TaskGroup::WaitForTasks() noexcept {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

ScopedSequentialTasks::ScopedSequentialTasks() noexcept {
  g_sequential.fetch_add(1, std::memory_order_acq_rel);
}

ScopedSequentialTasks::~ScopedSequentialTasks() { g_sequential.fetch_sub(1, std::memory_order_acq_rel); }

bool TasksRunSequentially() noexcept { return g_sequential.load(std::memory_order_acquire) != 0; }

std::uint64_t TaskThreadsStarted() noexcept { return g_task_threads_started.load(std::memory_order_relaxed); }

}  // namespace quorbelix
