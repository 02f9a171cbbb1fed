#pragma once
// quorbelix-host's writes on a thread of their own, so that compressing and writing one frame's
// files overlaps the render of the next. Jobs run strictly in the order they were handed over, at
// most `capacity` of them waiting or running at a time (a bound on the frames held in memory). The
// first job that fails stops the queue: the jobs after it are dropped and every later call answers
// that failure. A capacity of 0 runs each job on the caller's thread as it is handed over.
//
// Nothing throws: an exception out of a job is a failure, and a thread that cannot be started
// leaves the queue writing on the caller's thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/status.h"

namespace quorbelix::host_sim {

// Two frames: enough to keep the writer busy while the next frame renders, and at 4K with
// 32-bit floats still a few hundred MiB at most.
inline constexpr std::size_t kWriteQueueFrames = 2;

class WriteQueue {
 public:
  using Job = std::function<Status()>;

  explicit WriteQueue(std::size_t capacity = kWriteQueueFrames);
  // Runs the jobs still handed over (unless one failed), then joins the thread.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Hands over the next job, waiting while `capacity` jobs are waiting or running. Returns the
  // first failure so far (the job is dropped then), OK otherwise.
  Status Add(Job job);
  // The first failure so far, without waiting.
  Status failure() const;
  // Waits until every job handed over has run (or was dropped after a failure); the first failure.
  Status Drain();

 private:
  void Work();
  static Status Run(const Job& job) noexcept;

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool running_ = false;   // a job is being run by the thread
  bool stopping_ = false;  // the destructor was reached
  Status failure_;
  std::thread thread_;
};

}  // namespace quorbelix::host_sim
