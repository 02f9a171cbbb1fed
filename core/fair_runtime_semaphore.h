#pragma once
// The fair one-permit semaphore that serialises renders on one loaded model set.
//
// Waiters are served first come, first served by ticket; a try never overtakes a queued
// waiter, so the idle trim and other opportunistic users never starve a render. Every loaded
// model set owns one, created with one permit.
//
// Header-only: every loaded model set embeds one, and renders take it through the exchange.
//
// Threading: every operation may be called from any thread; each holds the semaphore's own
// mutex for its whole body (a waiter releases it while it sleeps). Nothing here throws except
// what the standard mutex and deque throw.
//
// Cancellation: a waiter passes a predicate that is re-read under the semaphore's mutex after
// every wake-up. Whoever turns it true must then call WakeWaiters, which takes and drops the
// mutex before waking everyone, so a waiter between its check and its sleep cannot miss it.
//
// Namespace quorbelix::native (the qualified name its callers use).

#include <condition_variable>
#include <cstddef>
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

  // Takes a ticket and waits, without a time limit, until that ticket heads the queue and a
  // permit is free, or until cancelled() answers true. Either way the ticket leaves the queue
  // and, when a permit is still free, every waiter is woken (a cancelled head lets the next
  // ticket through). Returns true
  // with a permit taken, false when cancelled (no permit taken).
  template <typename Cancelled>
  bool AcquireUnlessCancelled(Cancelled&& cancelled) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    bool stopped = cancelled();
    while (!stopped && !(permits_ > 0 && queue_.front() == ticket)) {
      condition_.wait(lock);
      stopped = cancelled();
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == ticket) {
        queue_.erase(it);
        break;
      }
    }
    if (!stopped) --permits_;
    // Only a free permit with someone still queued lets another waiter on; waking the others
    // otherwise just makes each re-check and sleep again on every hand-off.
    const bool another_may_proceed = permits_ > 0 && !queue_.empty();
    lock.unlock();
    if (another_may_proceed) condition_.notify_all();
    return !stopped;
  }

  // Wakes every waiter so that it re-reads its cancellation predicate.
  void WakeWaiters() {
    { std::lock_guard lock(mutex_); }
    condition_.notify_all();
  }

  // How many waiters are queued; for tests and diagnostics.
  std::size_t QueuedWaiters() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t permits_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace quorbelix::native
