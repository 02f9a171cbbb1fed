#pragma once
// A process-wide value that a test may replace for a scope (a factory, a clock): readers copy it
// under its lock, so a replacement never races a reader. The slot itself is made with
// NeverDestroyed by its owner, so a thread running at exit never meets a destroyed lock.

#include <mutex>
#include <utility>

namespace quorbelix {

template <typename T>
class OverrideSlot {
 public:
  // A copy of the current value (a default-constructed T until one is set).
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Sets `value` and answers the value it replaces, for the scope to put back.
  T Exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quorbelix
