#pragma once
// The threads behind TaskGroup's tasks (see task_group.h). Starting a thread maps a stack for it,
// and that mapping waits behind every other thread's unmapping of large planes; a render gives
// tens of tasks a frame. So a thread that has ended its job parks for a while and takes the next
// job handed to the pool; a new thread starts only when no parked one is free.
//
// Bounds: at most `most_parked` threads park at once (a thread that ends its job past that bound
// ends too), and a thread parked for `park_time` with no job ends, so an idle process keeps no
// threads. A job is never queued: Start hands it to a parked thread or a new one, or answers false
// and leaves the job with its caller.
//
// A job runs in two parts: `run`, then `ended`. The thread destroys `run` (and what it captured)
// before it calls `ended`, and touches nothing of the job after `ended` returns, so the job's owner
// may be gone once `ended` has been called. A thread is counted as parked before it calls `ended`:
// a job started after the owner saw `ended` finds that thread free.
//
// Shutdown: Stop wakes the parked threads and joins every thread of the pool, the ones still on a
// job once their job is done. The process's pool is closed when the process ends or the module is
// unloaded (a task given after that runs on its caller), and stopped earlier by StopTaskThreads at
// the plug-in's global setdown (the next task starts threads again), so no parked thread outlives
// the code it runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorbelix {

struct TaskThreadJob {
  std::function<void()> run;                        // must not throw
  void (*ended)(void* context) noexcept = nullptr;  // the last thing its thread does for the job
  void* context = nullptr;
};

// Where parked threads read the time and wait for it: the steady clock, or a test's own clock.
class TaskThreadClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~TaskThreadClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `wake` (with `lock` held on entry and on return) until it is notified or, by this
  // clock, `until` has come. May return early.
  virtual void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         TimePoint until) const = 0;
};

class TaskThreads {
 public:
  // `clock` null is the steady clock; a clock given must outlive the pool.
  TaskThreads(std::size_t most_parked, std::chrono::steady_clock::duration park_time,
              const TaskThreadClock* clock = nullptr);
  ~TaskThreads();  // Stop
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs `job` on a parked thread, or on a new one. False when no thread can be had (while Stop
  // runs, or the system gives none): `job` is then left as it was.
  bool Start(TaskThreadJob& job);
  // Wakes every parked thread and joins every thread, a running one once its job has ended; never
  // throws. With `reopen` the next Start starts threads again, else Start answers false from now
  // on. Called on one of the pool's threads (a job that ends the process), that thread is let go
  // rather than joined.
  void Stop(bool reopen = true) noexcept;
  // For a test's clock: the parked threads whose park time has passed by the clock end now.
  void TimeChanged();

  std::size_t parked() const;
  // Threads started since the pool was made.
  std::uint64_t started() const;

 private:
  struct Worker;
  void Serve(Worker* worker) noexcept;
  void EndParkedLocked(Worker* worker);
  TaskThreadClock::TimePoint Now() const;

  const std::size_t most_parked_;
  const std::chrono::steady_clock::duration park_time_;
  const TaskThreadClock* const clock_;
  std::mutex stop_mutex_;  // one Stop at a time
  mutable std::mutex mutex_;
  bool closing_ = false;
  std::size_t starting_ = 0;                      // threads being started outside the lock
  std::condition_variable starts_done_;           // starting_ fell to 0
  std::vector<std::unique_ptr<Worker>> workers_;  // every thread not yet ended or joined
  std::vector<Worker*> parked_;                   // the free ones, the most recently parked last
  std::unique_ptr<Worker> ended_;                 // the last thread that ended on its own, to join
  std::uint64_t started_ = 0;
};

// The process's pool, which TaskGroup runs its tasks on.
TaskThreads& ProcessTaskThreads();

// Joins the process pool's threads; the next task starts threads again.
void StopTaskThreads() noexcept;

}  // namespace quorbelix
