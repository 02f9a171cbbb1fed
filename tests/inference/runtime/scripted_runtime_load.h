#pragma once
// Scriptable stand-ins for the runtime load coordinator's callables: build operations that block
// on gates the test opens, publications with a scripted answer, and observers that record every
// call. Every wait is bounded so that a broken coordinator fails a test instead of hanging it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inference/runtime/runtime_load_coordinator.h"

namespace quorbelix::testing {

inline constexpr std::chrono::seconds kTestPatience{10};

// A one-shot latch with a bounded wait.
class Gate {
 public:
  // Notifies under the lock, so that a waiter that returns may destroy the gate at once.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  [[nodiscard]] bool Wait() {
    std::unique_lock lock(mutex_);
    return condition_.wait_for(lock, kTestPatience, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

// Spins (yielding) until predicate holds; false after kTestPatience.
template <typename Predicate>
[[nodiscard]] bool Eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <typename T>
[[nodiscard]] bool Ready(std::future<T>& future) {
  return future.wait_for(kTestPatience) == std::future_status::ready;
}

inline std::shared_ptr<void> MakeCandidate(int value = 7) { return std::make_shared<int>(value); }

inline void ExpectStatus(const Status& status, StatusCode code, const std::string& message,
                         FailureClass failure_class = FailureClass::kUnclassified) {
  EXPECT_EQ(status.code, code) << status.message;
  EXPECT_EQ(status.message, message);
  EXPECT_EQ(status.failure_class, failure_class);
}

// A successful build result carrying candidate.
inline inference::RuntimeLoadBuildResult Built(std::shared_ptr<void> candidate) {
  return {Status{}, std::move(candidate)};
}

// Runs a foreground load on its own thread.
inline std::future<inference::RuntimeLoadResult> LoadAsync(
    inference::RuntimeLoadCoordinator& coordinator, std::string key,
    inference::RuntimeLoadBuildOperation operation, inference::RuntimeLoadPublication publication = {},
    inference::RuntimeLoadCancelPredicate cancel = {}, inference::RuntimeLoadProgressReporter progress = {}) {
  return std::async(std::launch::async, [&coordinator, key, operation, publication, cancel, progress] {
    return coordinator.LoadForeground(key, operation, publication, cancel, progress);
  });
}

// A build operation the test steers. Each run opens `started`, runs `during` (if set) with the
// coordinator's cancel predicate and progress reporter, waits for `release` unless the build was
// made non-blocking, notes whether its cancel predicate then answers true, and returns `result`.
class ScriptedBuild : public std::enable_shared_from_this<ScriptedBuild> {
 public:
  using Step = std::function<void(const inference::RuntimeLoadCancelPredicate&,
                                  const inference::RuntimeLoadProgressReporter&)>;

  static std::shared_ptr<ScriptedBuild> Blocking(inference::RuntimeLoadBuildResult result) {
    auto build = std::make_shared<ScriptedBuild>();
    build->result = std::move(result);
    return build;
  }
  static std::shared_ptr<ScriptedBuild> Immediate(inference::RuntimeLoadBuildResult result) {
    auto build = Blocking(std::move(result));
    build->release.Open();
    return build;
  }

  inference::RuntimeLoadBuildOperation Operation() {
    std::shared_ptr<ScriptedBuild> self = shared_from_this();
    return [self](const inference::RuntimeLoadCancelPredicate& cancel,
                  const inference::RuntimeLoadProgressReporter& progress) {
      self->runs.fetch_add(1);
      self->started.Open();
      if (self->during) self->during(cancel, progress);
      if (!self->release.Wait()) ADD_FAILURE() << "build was never released";
      self->cancelled_at_end.store(cancel());
      if (self->throw_at_end) throw std::runtime_error("scripted build failure");
      return self->result;
    };
  }

  Gate started;
  Gate release;
  Step during;
  inference::RuntimeLoadBuildResult result;
  bool throw_at_end = false;
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled_at_end{false};
};

// A publication with a scripted answer (or a failure) that remembers what it was offered.
class ScriptedPublication {
 public:
  enum class Answer { kInstall, kRefuse, kThrow };

  explicit ScriptedPublication(Answer scripted = Answer::kInstall) : answer(scripted) {}

  inference::RuntimeLoadPublication Function() {
    return [this](const std::shared_ptr<void>& candidate) {
      std::lock_guard lock(mutex);
      offered.push_back(candidate);
      if (answer == Answer::kThrow) throw std::runtime_error("scripted publication failure");
      return answer == Answer::kInstall;
    };
  }
  std::size_t Calls() {
    std::lock_guard lock(mutex);
    return offered.size();
  }

  Answer answer;
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> offered;
};

// Records every call of an observer; `called` opens at the first one.
class RecordingObserver {
 public:
  inference::RuntimeLoadObserver Function() {
    return [this](const inference::RuntimeLoadResult& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      called.Open();
    };
  }
  std::vector<inference::RuntimeLoadResult> Results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::size_t Calls() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }

  Gate called;

 private:
  std::mutex mutex_;
  std::vector<inference::RuntimeLoadResult> results_;
};

}  // namespace quorbelix::testing
