#pragma once
// The machinery both GPU device pools (dense flow and motion blur) are built from: a process-wide
// pool of devices per device index with a cap on devices per index, idle devices reused most
// recent first, waits for a free device in slices with a deadline and cancellation, a back-off
// after failed device creations, and a generation that retires devices leased before a release.
//
// Threading: one mutex guards a pool; it is never held while a device is created, works or is
// destroyed. Waiters sleep on the pool's condition variable in slices of at most 50 ms, which is
// notified whenever a device is returned, destroyed or a creation fails. Every count change and
// wake-up goes through the operations below, so created and leased always count the devices that
// exist and those handed out.
//
// Time comes from the pools' clock (GpuPoolClock), which tests replace to count waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {

using GpuPoolTime = std::chrono::steady_clock::time_point;

// Now, and a wait on the pool's condition variable (lock held) until a time point.
struct GpuPoolClock {
  std::function<GpuPoolTime()> now;
  std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&, GpuPoolTime)> wait_until;
};
// The clock in force: the steady clock and a plain condition-variable wait unless a test set one.
GpuPoolClock CurrentGpuPoolClock();

// Replaces the pools' clock for its lifetime (tests only; set it while no pool call runs).
class ScopedGpuPoolClockForTesting {
 public:
  explicit ScopedGpuPoolClockForTesting(GpuPoolClock clock);
  ~ScopedGpuPoolClockForTesting();
  ScopedGpuPoolClockForTesting(const ScopedGpuPoolClockForTesting&) = delete;
  ScopedGpuPoolClockForTesting& operator=(const ScopedGpuPoolClockForTesting&) = delete;

 private:
  GpuPoolClock previous_;
};

inline constexpr std::chrono::seconds kGpuWaitDeadline{10};
inline constexpr std::chrono::milliseconds kGpuWaitSlice{50};

// Failed device creations per device index: after a failure, creation is not tried again before
// its retry time; the delay starts at 2 s and doubles with each further failure up to 300 s.
class GpuCreationBackoff {
 public:
  struct Failure {
    std::chrono::nanoseconds delay{0};
    GpuPoolTime retry_time{};
    std::string message;  // the creation error followed by " (retry deferred)"
  };
  void Fail(int device_index, std::string message, GpuPoolTime now);
  // The failure that still holds back creation for the index at `now`, or null.
  const Failure* Holding(int device_index, GpuPoolTime now) const;
  void Erase(int device_index) { failures_.erase(device_index); }
  void Clear() noexcept { failures_.clear(); }

 private:
  std::map<int, Failure> failures_;
};

// A failure expected to pass (a wait timeout, a momentary lack of memory, a device that failed a
// job); counted as a transient fallback by the caller.
class GpuTransientFallback : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many devices of one index exist, are idle and are handed out.
struct GpuPoolCounts {
  int idle = 0;
  int created = 0;
  int leased = 0;
};

// Fixed texts of one pool's failures.
struct GpuPoolTexts {
  const char* unavailable;     // creation answered no device
  const char* wait_cancelled;  // cancelled while waiting
  const char* wait_timeout;    // the deadline passed while waiting (transient)
};

template <typename Device>
class GpuDevicePool {
 public:
  using DevicePtr = std::unique_ptr<Device>;
  using Create = std::function<DevicePtr(int device_index)>;

  struct Grant {
    DevicePtr device;
    std::uint64_t generation = 0;
  };

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

  // With the lock held: hands out the most recently returned idle device of the index, or
  // creates one (outside the lock) while fewer than max_devices exist, or waits a slice and
  // tries again. Throws the creation error (recorded in the back-off), the back-off's stored
  // message, texts.unavailable, or a wait failure (see WaitSlice). Returns with the lock held.
  Grant Obtain(std::unique_lock<std::mutex>& lock, int device_index, int max_devices, const Create& create,
               const GpuPoolTexts& texts, const CancelCallback& cancel, GpuPoolTime deadline, bool& waited) {
    for (;;) {
      Entry& entry = entries_[device_index];
      const std::uint64_t generation = generation_;
      if (!entry.idle.empty()) {
        DevicePtr device = std::move(entry.idle.back());
        entry.idle.pop_back();
        ++entry.leased;
        return {std::move(device), generation};
      }
      if (entry.created < max_devices) {
        const GpuPoolClock clock = CurrentGpuPoolClock();
        if (const auto* failure = backoff_.Holding(device_index, clock.now())) {
          throw std::runtime_error(failure->message);
        }
        ++entry.created;
        ++entry.leased;
        lock.unlock();
        DevicePtr device;
        std::string error;
        try {
          device = create(device_index);
          if (!device) error = texts.unavailable;
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {  // not a standard error: the counts are mended, then it goes on up
          lock.lock();
          Forget(device_index);
          throw;
        }
        lock.lock();
        if (!device) {
          Forget(device_index);
          backoff_.Fail(device_index, error, clock.now());
          throw std::runtime_error(error);
        }
        backoff_.Erase(device_index);
        return {std::move(device), generation};
      }
      WaitSlice(lock, texts, cancel, deadline, waited);
    }
  }

  // With the lock held: marks the call as having waited, fails with texts.wait_cancelled when
  // cancelled or (transiently) with texts.wait_timeout at the deadline, else sleeps one slice.
  void WaitSlice(std::unique_lock<std::mutex>& lock, const GpuPoolTexts& texts, const CancelCallback& cancel,
                 GpuPoolTime deadline, bool& waited) {
    waited = true;
    if (CancelRequested(cancel)) throw std::runtime_error(texts.wait_cancelled);
    const GpuPoolClock clock = CurrentGpuPoolClock();
    const GpuPoolTime now = clock.now();
    if (now >= deadline) throw GpuTransientFallback(texts.wait_timeout);
    const GpuPoolTime until = now + kGpuWaitSlice;
    clock.wait_until(changed_, lock, until < deadline ? until : deadline);
  }

  // With the lock held: takes back a leased device. It goes to the idle vector when it is not
  // broken and its generation is current (before_pool, when set, sees it and the idle devices
  // first); otherwise it is counted out and returned for the caller to destroy after unlocking.
  // Waiters are notified.
  DevicePtr GiveBack(std::unique_lock<std::mutex>&, int device_index, DevicePtr device,
                     std::uint64_t generation, bool broken,
                     const std::function<void(Device&, const std::vector<DevicePtr>&)>& before_pool = {}) {
    Entry& entry = entries_[device_index];
    --entry.leased;
    changed_.notify_all();
    if (broken || generation != generation_) {
      --entry.created;
      return device;
    }
    if (before_pool) before_pool(*device, entry.idle);
    entry.idle.push_back(std::move(device));
    return nullptr;
  }

  // Without the lock: a leased device that failed is counted out and destroyed.
  void Discard(int device_index, DevicePtr device) {
    {
      std::lock_guard guard(mutex_);
      Forget(device_index);
    }
    changed_.notify_all();
    device.reset();
  }

  // With the lock released: gives back a device that could not take its job for the moment (as
  // GiveBack, destroying it outside the lock when retired). When no other device of the index is
  // leased, none can finish and make room: fails transiently with `failure`. Otherwise waits one
  // slice as WaitSlice does. Returns with the lock held.
  void RequeueForRetry(std::unique_lock<std::mutex>& lock, int device_index, Grant grant,
                       const std::string& failure, const GpuPoolTexts& texts, const CancelCallback& cancel,
                       GpuPoolTime deadline, bool& waited) {
    lock.lock();
    if (DevicePtr doomed = GiveBack(lock, device_index, std::move(grant.device), grant.generation, false)) {
      lock.unlock();
      doomed.reset();
      lock.lock();
    }
    if (entries_[device_index].leased <= 0) throw GpuTransientFallback(failure);
    WaitSlice(lock, texts, cancel, deadline, waited);
  }

  // Retires every device leased now (destroyed when returned) and destroys the idle ones.
  // Without memory for the list of doomed devices nothing is released (the next release tries
  // again); nothing else can fail.
  void Release() noexcept {
    std::vector<DevicePtr> doomed;
    {
      std::lock_guard guard(mutex_);
      std::size_t idle = 0;
      for (const auto& [index, entry] : entries_) idle += entry.idle.size();
      try {
        doomed.reserve(idle);
      } catch (...) {
        return;
      }
      ++generation_;
      for (auto& [index, entry] : entries_) {
        entry.created -= static_cast<int>(entry.idle.size());
        for (DevicePtr& device : entry.idle) doomed.push_back(std::move(device));
        entry.idle.clear();
      }
    }
    changed_.notify_all();
    doomed.clear();
  }

  void ClearBackoff() noexcept {
    std::lock_guard guard(mutex_);
    backoff_.Clear();
  }

  GpuPoolCounts Counts(int device_index) {
    std::lock_guard guard(mutex_);
    const auto it = entries_.find(device_index);
    if (it == entries_.end()) return {};
    return {static_cast<int>(it->second.idle.size()), it->second.created, it->second.leased};
  }

 private:
  struct Entry {
    std::vector<DevicePtr> idle;
    int created = 0;  // devices of this index in existence, idle or leased
    int leased = 0;   // devices handed out
  };

  // With the lock held: one device that was being created or was leased no longer exists.
  void Forget(int device_index) {
    Entry& entry = entries_[device_index];
    --entry.created;
    --entry.leased;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Entry> entries_;
  std::uint64_t generation_ = 0;
  GpuCreationBackoff backoff_;
};

// Milliseconds between two pool time points.
inline double GpuPoolMilliseconds(GpuPoolTime from, GpuPoolTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace quorbelix
