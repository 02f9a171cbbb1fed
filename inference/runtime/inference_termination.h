#pragma once
// Stopping model runs and session loads that are already inside ONNX Runtime.
//
// A run inside the runtime cannot poll a cancellation callback. Code that holds one installs
// it for its thread with a ScopedInferenceTermination; every RunWatched and every session load
// made on that thread while the scope is active registers with one process-wide watcher
// thread, which asks each registered predicate every 5 milliseconds whether to stop and, when
// one answers true (or throws), triggers the runtime's own stop: the run's terminate flag or
// the session options' load-cancellation flag. The caller then learns whether its run was
// stopped this way.
//
// Threading: scopes and watches belong to the thread that made them and must be destroyed on
// it, innermost first; a watch never outlives the scope that was active when it was made.
// Predicates and actions run on the watcher thread under the watcher's mutex: a predicate must
// be quick and must not create or remove a watch nor call Terminated(). Runs on a thread
// without an active scope take no lock and create nothing beyond the run itself. Nothing here
// throws to the caller except the run's own failure.

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quorbelix::inference {

// Makes `predicate` (true = stop now) the thread's active termination check for its lifetime.
// An empty predicate leaves the thread without an active check instead. Restores the previous
// scope when destroyed.
class ScopedInferenceTermination {
 public:
  explicit ScopedInferenceTermination(std::function<bool()> predicate);
  ~ScopedInferenceTermination();
  ScopedInferenceTermination(const ScopedInferenceTermination&) = delete;
  ScopedInferenceTermination& operator=(const ScopedInferenceTermination&) = delete;

 private:
  friend class InferenceTerminationWatch;
  friend void InferenceWatcherLoop();

  std::function<bool()> predicate_;
  ScopedInferenceTermination* previous_;
};

// Leaves the thread without an active termination check for its lifetime (loads that must not
// be abandoned half-way), then restores the previous one.
class ScopedInferenceTerminationSuspension {
 public:
  ScopedInferenceTerminationSuspension();
  ~ScopedInferenceTerminationSuspension();
  ScopedInferenceTerminationSuspension(const ScopedInferenceTerminationSuspension&) = delete;
  ScopedInferenceTerminationSuspension& operator=(const ScopedInferenceTerminationSuspension&) = delete;

 private:
  ScopedInferenceTermination* previous_;
};

// Registers `action` with the watcher against the thread's active check; the watcher calls the
// action at most once, when the check answers true. Inactive (does nothing) without an active
// check, with an empty action, while the watcher shuts down, or when registering fails.
class InferenceTerminationWatch {
 public:
  struct Slot;

  explicit InferenceTerminationWatch(std::function<void()> action);
  ~InferenceTerminationWatch();
  InferenceTerminationWatch(const InferenceTerminationWatch&) = delete;
  InferenceTerminationWatch& operator=(const InferenceTerminationWatch&) = delete;

  // True once the watcher has triggered the action; false for an inactive watch.
  bool Terminated() const;

 private:
  std::unique_ptr<Slot> slot_;
};

// Runs `session` under a watch whose action sets the terminate flag of the run options (the
// caller's, or fresh ones when `run_options` is null) and returns one value per output name.
// `terminated` tells whether the watch stopped the run; it is set before a failure of the run
// propagates.
std::vector<Ort::Value> RunWatched(Ort::Session& session, Ort::RunOptions* run_options,
                                   const char* const* input_names, const Ort::Value* input_values,
                                   std::size_t input_count, const char* const* output_names,
                                   std::size_t output_count, bool& terminated);

// As RunWatched, into the caller's `output_values` (one per output name): an entry that holds
// a tensor is written in place, so the network's output lands in memory the caller keeps (its
// element type and shape must be the ones the network produces, else the run fails); an empty
// entry receives a tensor the runtime allocates.
void RunWatchedInto(Ort::Session& session, Ort::RunOptions* run_options, const char* const* input_names,
                    const Ort::Value* input_values, std::size_t input_count, const char* const* output_names,
                    Ort::Value* output_values, std::size_t output_count, bool& terminated);

// Stops and joins the watcher thread; a later watch starts a new one. Never throws.
void ShutdownInferenceWatcher();

// Whether the watcher thread is running (for diagnostics and tests).
bool InferenceWatcherRunning();

// The body of the watcher thread.
void InferenceWatcherLoop();

}  // namespace quorbelix::inference
