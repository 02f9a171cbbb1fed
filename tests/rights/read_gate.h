#pragma once
// A gate that holds the rights worker inside a file read, for tests that need a request to stay
// outstanding.

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/rights_file_calls.h"

namespace quorbelix::rights::testing {

// Holds the worker inside its first whole-file read until released. Its destructor releases the
// worker and waits until it has left the hook, so the gate never goes away under it.
class ReadGate {
 public:
  ReadGate()
      : hooks_({.before = {},
                .after =
                    [this](platform::rights_io::FileCall call, const std::string&, int) {
                      if (call != platform::rights_io::FileCall::kRead) return;
                      std::unique_lock lock(mutex_);
                      if (entered_) return;
                      entered_ = true;
                      inside_ = true;
                      changed_.notify_all();
                      changed_.wait(lock, [&] { return released_; });
                      inside_ = false;
                      changed_.notify_all();
                    },
                .file_system_type = {}}) {}
  ~ReadGate() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !inside_; });
  }

  void WaitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool inside_ = false;
  bool released_ = false;
  platform::rights_io::ScopedFileCallHooks hooks_;
};

}  // namespace quorbelix::rights::testing
