/*
 * Lets one polling thread stop runtime calls that block other threads. Scopes set a thread-local
 * check; a watch made under one puts a slot with that check and an action into a shared list, and
 * the loop asks each unfired slot's predicate in every pass. One mutex guards the list, the fired
 * flags and the thread's start and stop. The watched run functions tie this to the terminate flag
 * of the run options.
 */
#include "inference/runtime/inference_termination.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "inference/runtime/inference_termination_internal.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {

// Owned by its watch; the watcher's list holds only a raw pointer, which must be removed before
// the slot is freed.
struct InferenceTerminationWatch::Slot {
  ScopedInferenceTermination* check = nullptr;
  std::function<void()> action;
  bool fired = false;  // guarded by the watcher mutex; never cleared
};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Innermost active check of this thread. Scopes save the former value and put it back, which is
// why they must end in reverse order.
thread_local ScopedInferenceTermination* termination_check = nullptr;

struct Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<InferenceTerminationWatch::Slot*> slots;
  std::thread thread;
  bool stopping = false;
  std::function<void(std::chrono::steady_clock::duration)> test_wait;  // empty outside tests
};

// Never destroyed, so runs during process teardown still find it.
Watcher& GetWatcher() {
  static Watcher* const watcher = NeverDestroyed(new Watcher());
  return *watcher;
}

}  // namespace

ScopedInferenceTermination::ScopedInferenceTermination(std::function<bool()> predicate)
    : predicate_(std::move(predicate)), previous_(termination_check) {
  // Tests the member because the parameter has already been moved from. An empty predicate hides
  // an outer check too.
  termination_check = predicate_ ? this : nullptr;
}

ScopedInferenceTermination::~ScopedInferenceTermination() { termination_check = previous_; }

ScopedInferenceTerminationSuspension::ScopedInferenceTerminationSuspension() : previous_(termination_check) {
  termination_check = nullptr;
}

ScopedInferenceTerminationSuspension::~ScopedInferenceTerminationSuspension() {
  termination_check = previous_;
}

InferenceTerminationWatch::InferenceTerminationWatch(std::function<void()> action) {
  ScopedInferenceTermination* const check = termination_check;
  if (check == nullptr || !action) return;
  try {
    auto slot = std::make_unique<Slot>();
    slot->check = check;
    slot->action = std::move(action);
    Watcher& watcher = GetWatcher();
    {
      std::lock_guard<std::mutex> lock(watcher.mutex);
      // Returning here leaves slot_ null, which is what marks a watch as inactive.
      if (watcher.stopping) return;
      watcher.slots.push_back(slot.get());
      try {
        // Started by the first watch that needs it. The new thread waits for the mutex held here,
        // so it finds the slot already listed.
        if (!watcher.thread.joinable()) watcher.thread = std::thread(InferenceWatcherLoop);
      } catch (...) {
        // The lock is still held, so the last entry is this slot; left in place, it would point to
        // memory freed during unwinding.
        watcher.slots.pop_back();
        throw;
      }
    }
    watcher.wake.notify_all();
    slot_ = std::move(slot);
  } catch (...) {
    // The run proceeds unwatched.
  }
}

InferenceTerminationWatch::~InferenceTerminationWatch() {
  if (!slot_) return;
  Watcher& watcher = GetWatcher();
  // Predicates and actions run under this mutex, so taking it waits out a pass in progress. Once
  // the slot is erased its action cannot run again, and whatever the action refers to may be
  // destroyed.
  std::lock_guard<std::mutex> lock(watcher.mutex);
  const auto it = std::find(watcher.slots.begin(), watcher.slots.end(), slot_.get());
  if (it != watcher.slots.end()) watcher.slots.erase(it);
}

bool InferenceTerminationWatch::Terminated() const {
  if (!slot_) return false;
  Watcher& watcher = GetWatcher();
  std::lock_guard<std::mutex> lock(watcher.mutex);
  return slot_->fired;
}

namespace internal {

void SetInferenceWatcherWaitForTesting(std::function<void(std::chrono::steady_clock::duration)> wait) {
  Watcher& watcher = GetWatcher();
  std::lock_guard<std::mutex> lock(watcher.mutex);
  watcher.test_wait = std::move(wait);
}

}  // namespace internal

void InferenceWatcherLoop() {
  Watcher& watcher = GetWatcher();
  std::unique_lock<std::mutex> lock(watcher.mutex);
  while (!watcher.stopping) {
    // With no slots the thread sleeps here without polling until a watch or a shutdown notifies
    // it.
    watcher.wake.wait(lock, [&watcher] { return watcher.stopping || !watcher.slots.empty(); });
    if (watcher.stopping) return;
    for (InferenceTerminationWatch::Slot* slot : watcher.slots) {
      if (slot->fired) continue;
      bool stop = true;  // a predicate that throws asks to stop
      try {
        stop = slot->check->predicate_();
      } catch (...) {
      }
      if (!stop) continue;
      // Set before the action runs, so the action is called at most once even if it throws.
      slot->fired = true;
      try {
        slot->action();
      } catch (...) {
      }
    }
    if (watcher.test_wait) {
      // Copied because the function can be replaced while the mutex is released.
      const auto wait = watcher.test_wait;
      lock.unlock();
      wait(kPollInterval);
      lock.lock();
      continue;
    }
    // A new registration does not shorten the wait; only a shutdown ends it early.
    const auto next_pass = std::chrono::steady_clock::now() + kPollInterval;
    watcher.wake.wait_until(lock, next_pass, [&watcher] { return watcher.stopping; });
  }
}

void RunWatchedInto(Ort::Session& session, Ort::RunOptions* run_options, const char* const* input_names,
                    const Ort::Value* input_values, std::size_t input_count, const char* const* output_names,
                    Ort::Value* output_values, std::size_t output_count, bool& terminated) {
  // Cleared first, so the caller reads a definite value even when the run throws.
  terminated = false;
  if (termination_check == nullptr) {
    if (run_options != nullptr) {
      session.Run(*run_options, input_names, input_values, input_count, output_names, output_values,
                  output_count);
    } else {
      session.Run(Ort::RunOptions{nullptr}, input_names, input_values, input_count, output_names,
                  output_values, output_count);
    }
    return;
  }
  // Declared before the watch and so destroyed after it, since the watcher may set the terminate
  // flag until the watch is gone.
  std::optional<Ort::RunOptions> fresh;
  if (run_options == nullptr) run_options = &fresh.emplace();
  Ort::RunOptions& options = *run_options;
  InferenceTerminationWatch watch([&options] { options.SetTerminate(); });
  try {
    session.Run(options, input_names, input_values, input_count, output_names, output_values, output_count);
  } catch (...) {
    // Read here because the watch is destroyed once the exception leaves this function.
    terminated = watch.Terminated();
    throw;
  }
  terminated = watch.Terminated();
}

std::vector<Ort::Value> RunWatched(Ort::Session& session, Ort::RunOptions* run_options,
                                   const char* const* input_names, const Ort::Value* input_values,
                                   std::size_t input_count, const char* const* output_names,
                                   std::size_t output_count, bool& terminated) {
  std::vector<Ort::Value> outputs;
  outputs.reserve(output_count);
  // Null values are empty entries, for which the runtime allocates the tensors itself.
  for (std::size_t i = 0; i < output_count; ++i) outputs.emplace_back(nullptr);
  RunWatchedInto(session, run_options, input_names, input_values, input_count, output_names, outputs.data(),
                 output_count, terminated);
  return outputs;
}

void ShutdownInferenceWatcher() {
  try {
    Watcher& watcher = GetWatcher();
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(watcher.mutex);
      watcher.stopping = true;
      // Taking the handle out leaves the member not joinable, so a later watch starts a new
      // thread. The join happens after the lock is released, because the loop needs the mutex to
      // see the stop request.
      thread = std::move(watcher.thread);
    }
    watcher.wake.notify_all();
    if (thread.joinable()) {
      // A join that cannot happen (from the watcher thread itself) must not end the process.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        try {
          thread.join();
        } catch (...) {
          thread.detach();
        }
      }
    }
    std::lock_guard<std::mutex> lock(watcher.mutex);
    // Until this is cleared, new watches stay inactive; afterwards they register again.
    watcher.stopping = false;
  } catch (...) {
  }
}

bool InferenceWatcherRunning() {
  Watcher& watcher = GetWatcher();
  std::lock_guard<std::mutex> lock(watcher.mutex);
  // Turns false as soon as a shutdown has taken the handle, even while the old thread is still
  // finishing.
  return watcher.thread.joinable();
}

}  // namespace quorbelix::inference
