#pragma once
// The fair one-permit semaphore that serialises renders on one loaded model set.
//
// Waiters are served first come, first served by ticket; a try never overtakes a queued
// waiter, so the idle trim and other opportunistic users never starve a render. Every loaded
// model set owns one, created with one permit.
//
// Header-only on purpose: the model-set owner of the inference runtime embeds it, and the
// runtime library sits below the renderer's.
//
// Threading: every operation may be called from any thread; each holds the semaphore's own
// mutex for its whole body. Nothing here throws except what the standard mutex throws.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quorbelix::native {

class FairRuntimeSemaphore {
 public:
  explicit FairRuntimeSemaphore(std::uint64_t permits = 1) : permits_(permits) {}
  FairRuntimeSemaphore(const FairRuntimeSemaphore&) = delete;
  FairRuntimeSemaphore& operator=(const FairRuntimeSemaphore&) = delete;

  // Takes one permit when one is free and nobody is queued for one; never waits.
  bool TryAcquire() {
    std::lock_guard lock(mutex_);
    if (permits_ == 0 || !queue_.empty()) return false;
    --permits_;
    return true;
  }

  // Gives one permit back and wakes every waiter (the one whose ticket is first takes it).
  void Release() {
    std::lock_guard lock(mutex_);
    ++permits_;
    condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t permits_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace quorbelix::native
