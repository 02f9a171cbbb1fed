#pragma once
// The runtime load coordinator: one worker thread that runs every model-set load of the
// process, de-duplicated by key.
//
// A load is a build operation, which produces a candidate (an untyped shared object, in practice
// a loaded model set), and an optional publication, which installs the candidate where renders
// find it. Requests for a key that is already queued or running join that load. Foreground
// callers block until the load completes (waking at least every 2 ms to report progress and
// poll their own cancellation); background callers queue and may attach an observer that is
// told the outcome exactly once.
//
// Currency: a candidate is published only while it is current, that is while the coordinator is
// not stopped, the load was not cancelled, and no invalidation happened since the load was
// queued. The currency check and the publication run together under the coordinator's lock, so
// an invalidation can never slip between them; a publication must therefore never call back into
// the coordinator.
//
// Threads: every public operation may be called from any thread. Build operations, publications
// and the observers of completed builds run on the worker thread without the coordinator's lock
// (publications excepted, see above); observers of flights ended by an invalidation or a stop run
// on the thread that invalidated or stopped. An observer or publication that throws is contained.
//
// Failures come back as statuses with code 1 (the coordinator's own outcomes), 11 (an empty or
// throwing build operation) or the build's own status; nothing here terminates the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/status.h"

namespace quorbelix::inference {

enum class RuntimeLoadPriority : std::uint8_t {
  kBackground = 0,
  kForeground = 1,
};

// The stage a load reports with its progress fraction. The build operation chooses kVerifying,
// kLoading and kWarmingUp; the coordinator sets kQueued at creation and kComplete at completion.
// A background load running in kLoading counts as an active background provider call; a
// background load with foreground waiters is refused its kWarmingUp reports, so that the warm-up
// is skipped in favour of the renders that wait.
enum class RuntimeLoadPhase : std::uint8_t {
  kQueued = 0,
  kVerifying = 1,
  kLoading = 2,
  kWarmingUp = 3,
  kComplete = 4,
};

enum class RuntimeLoadQueueDisposition : std::uint8_t {
  kRejected = 0,         // the coordinator refused; nothing attached
  kAccepted = 1,         // a new flight, or a cancelled queued one revived; the observer is attached
  kAlreadyInFlight = 2,  // a live flight exists for the key; nothing attached, nothing changed
};

struct RuntimeLoadBuildResult {
  Status status;
  std::shared_ptr<void> candidate;  // empty when nothing was built
};

struct RuntimeLoadResult {
  Status status;                    // the outcome as seen by this caller
  std::shared_ptr<void> candidate;  // the published candidate; empty unless the flight published
  // A foreground waiter saw, between its wait slices, the worker busy with a background load in
  // kLoading. Always false in an observer's copy.
  bool waited_behind_background_provider_call = false;
  RuntimeLoadPhase phase = RuntimeLoadPhase::kQueued;  // the flight's last phase
  double fraction = 0.0;                               // the flight's last fraction, in [0, 1]
};

// True when the load should stop. Handed to build operations; a caller's predicate that throws
// counts as true.
using RuntimeLoadCancelPredicate = std::function<bool()>;
// Records progress; false tells the build to skip or stop its current step (or, for a caller's
// reporter, that the caller gives up). A caller's reporter that throws counts as false.
using RuntimeLoadProgressReporter = std::function<bool(RuntimeLoadPhase, double)>;
using RuntimeLoadBuildOperation = std::function<RuntimeLoadBuildResult(const RuntimeLoadCancelPredicate&,
                                                                       const RuntimeLoadProgressReporter&)>;
// Installs the candidate; true when installed. Runs under the coordinator's lock.
using RuntimeLoadPublication = std::function<bool(const std::shared_ptr<void>&)>;
// Told the outcome of a background load exactly once.
using RuntimeLoadObserver = std::function<void(const RuntimeLoadResult&)>;

struct RuntimeLoadCoordinatorStatistics {
  std::uint64_t accepted_background = 0;   // created a flight or revived a cancelled queued one
  std::uint64_t accepted_foreground = 0;   // created a flight or revived a cancelled queued one
  std::uint64_t coalesced_foreground = 0;  // joined an existing flight
  std::uint64_t promoted_background = 0;   // raised a queued background flight to foreground
  std::uint64_t cancelled_waiters = 0;     // foreground waiters that gave up
  std::uint64_t builds_started = 0;        // flights the worker took from the queue
  std::uint64_t published = 0;             // publication returned true, or there was none
  std::uint64_t superseded = 0;            // publication returned false or threw
  std::uint64_t late_rejected = 0;         // successful candidates no longer current
  std::uint64_t failed = 0;                // builds that returned a code other than 0 and 1
  std::uint64_t epoch = 1;                 // grows at each invalidation and at the first stop
  bool has_active_flight = false;
  bool stopped = false;
};

class RuntimeLoadCoordinator {
 public:
  // Starts the worker thread. Throws std::system_error when the thread cannot be created; nothing
  // is then left running.
  RuntimeLoadCoordinator();
  // Stops as Shutdown does. When the last owner lets go on the worker thread itself (from a build
  // or an observer), the worker is released instead of joined and ends on its own.
  ~RuntimeLoadCoordinator();
  RuntimeLoadCoordinator(const RuntimeLoadCoordinator&) = delete;
  RuntimeLoadCoordinator& operator=(const RuntimeLoadCoordinator&) = delete;
  // A moved-from coordinator has no implementation: foreground loads then answer code 1
  // "Runtime load coordinator is unavailable" and everything else refuses or does nothing.
  RuntimeLoadCoordinator(RuntimeLoadCoordinator&&) noexcept;
  RuntimeLoadCoordinator& operator=(RuntimeLoadCoordinator&&) noexcept;

  // Queues (or joins) the load of key and blocks until it completes or the caller gives up.
  // cancel and progress may be empty. Code 1 "Runtime load admission is closed" once the
  // coordinator was invalidated or stopped; code 1 "Runtime load waiter was cancelled" when
  // progress answered false or cancel answered true (the load itself goes on while another
  // waiter or a background request wants it).
  RuntimeLoadResult LoadForeground(std::string key, RuntimeLoadBuildOperation operation,
                                   RuntimeLoadPublication publication,
                                   const RuntimeLoadCancelPredicate& cancel,
                                   const RuntimeLoadProgressReporter& progress);

  // True only when a new flight was created or a cancelled queued one revived.
  bool QueueBackground(std::string key, RuntimeLoadBuildOperation operation,
                       RuntimeLoadPublication publication);
  // True when accepted (created, revived or joined): the observer will then be called exactly
  // once. False when refused: the observer is never called.
  bool QueueBackgroundObserved(std::string key, RuntimeLoadBuildOperation operation,
                               RuntimeLoadPublication publication, RuntimeLoadObserver observer);
  // Called by tests only; no product code calls it.
  RuntimeLoadQueueDisposition QueueBackgroundObservedIfNew(std::string key,
                                                           RuntimeLoadBuildOperation operation,
                                                           RuntimeLoadPublication publication,
                                                           RuntimeLoadObserver observer);

  // Refuses every later request, moves the epoch on and completes every queued and running load
  // at once with code 1 "Runtime load invalidated by memory pressure". Does not wait for the
  // running build, which sees its cancel predicate answer true; the worker keeps running.
  void InvalidateForPressure() noexcept;
  // The first call completes every load with code 1 "Runtime load coordinator stopped"; every
  // call returns once the worker has ended (except on the worker thread itself).
  void Shutdown() noexcept;
  // A snapshot of the counters; zero counters, epoch 1 and both flags false without an
  // implementation.
  RuntimeLoadCoordinatorStatistics Statistics() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
