/*
 * Passes jobs from the caller to one worker thread through a deque. While the worker exists, one
 * mutex guards the deque, both flags and the failure. A single condition variable serves both
 * directions, so each waiter tests its own predicate and every change wakes them all.
 */
#include "host_sim/tool/write_queue.h"

#include <exception>
#include <system_error>
#include <utility>

namespace quorbelix::host_sim {

WriteQueue::WriteQueue(std::size_t capacity) : capacity_(capacity) {
  if (capacity_ == 0) return;
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // Add reads the capacity without the lock, which works because it changes only here, before
    // the constructor returns.
    capacity_ = 0;
  }
}

WriteQueue::~WriteQueue() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Status WriteQueue::Run(const Job& job) noexcept {
  try {
    return job();
  } catch (const std::exception&) {
    return Status::Error(StatusCode::kInternal, "A frame could not be written.");
  }
}

Status WriteQueue::Add(Job job) {
  if (capacity_ == 0) {
    if (failure_.ok()) failure_ = Run(job);
    return failure_;
  }
  std::unique_lock lock(mutex_);
  // The running job counts too: at capacity 2, one running and one queued make the caller wait.
  changed_.wait(lock, [&] { return !failure_.ok() || jobs_.size() + (running_ ? 1 : 0) < capacity_; });
  if (!failure_.ok()) return failure_;
  jobs_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();
  return Status::Ok();
}

Status WriteQueue::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

Status WriteQueue::Drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.empty() && !running_; });
  return failure_;
}

void WriteQueue::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    // Running unlocked lets Add queue more meanwhile; running_ keeps Drain waiting although the
    // deque may be empty.
    lock.unlock();
    Status status = Run(job);
    job = nullptr;  // the frames it held go now, not when the next job comes
    lock.lock();
    running_ = false;
    if (!status.ok()) {
      failure_ = std::move(status);
      jobs_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace quorbelix::host_sim
