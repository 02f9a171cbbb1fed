/*
 * Runs keyed load operations one at a time on a worker thread and shares each outcome between the
 * callers that asked for the same key. A request passes through FindOrCreate, which joins a live
 * Flight or queues a new one; WorkerLoop takes the front of the queue, and RunFlight builds,
 * publishes and completes it. Foreground callers wait on the flight, while background callers
 * leave an observer or nothing. Closing moves the epoch on, which cancels earlier flights at once.
 * Where both locks are needed, the coordinator lock is taken before a flight's own mutex.
 */
#include "inference/runtime/runtime_load_coordinator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorbelix::inference {
namespace {

// A caller's cancel predicate cannot wake a condition variable, so a foreground wait is cut into
// slices and the callbacks are polled between them. A predicate that turns true during a slice is
// seen after roughly 2 ms.
constexpr auto kForegroundWaitSlice = std::chrono::milliseconds(2);

// Kept as plain C strings, so that the text is first copied into a std::string inside MakeStatus,
// where an allocation failure is caught.
constexpr const char* kUnavailableMessage = "Runtime load coordinator is unavailable";
constexpr const char* kAdmissionClosedMessage = "Runtime load admission is closed";
constexpr const char* kWaiterCancelledMessage = "Runtime load waiter was cancelled";
constexpr const char* kEmptyOperationMessage = "Runtime load operation is empty";
constexpr const char* kOperationThrewMessage = "Runtime load operation threw";
constexpr const char* kLostPublicationMessage = "Runtime load candidate lost publication race";
constexpr const char* kInvalidatedBeforePublicationMessage =
    "Runtime load candidate was invalidated before publication";
constexpr const char* kInvalidatedMessage = "Runtime load invalidated by memory pressure";
constexpr const char* kStoppedMessage = "Runtime load coordinator stopped";

// Building a status must not throw on the paths that complete flights: a waiter left without an
// outcome would wait forever. Under allocation failure the code survives without its text.
Status MakeStatus(StatusCode code, const char* message) noexcept {
  Status status;
  status.code = code;
  try {
    status.message = message;
  } catch (...) {
  }
  return status;
}

Status CopyStatus(const Status& source) noexcept {
  Status status;
  status.code = source.code;
  status.failure_class = source.failure_class;
  try {
    status.message = source.message;
  } catch (...) {
  }
  return status;
}

// Bounds reported progress to 0..1: -0.2 gives 0.0, 0.4 stays 0.4 and 1.7 gives 1.0. The negated
// comparison matters, because NaN fails every ordering test and would slip through a plain
// `fraction < 0.0`.
double ClampFraction(double fraction) {
  if (!(fraction >= 0.0)) return 0.0;  // also NaN
  return fraction > 1.0 ? 1.0 : fraction;
}

// One load for one key, shared by everyone interested in it. From `waiters` to `observers` the
// fields are guarded by the flight's own mutex; the const fields need no lock.
struct Flight {
  Flight(std::string flight_key, RuntimeLoadBuildOperation build, RuntimeLoadPublication publish,
         RuntimeLoadPriority flight_priority, bool from_background, std::uint64_t flight_epoch)
      : key(std::move(flight_key)),
        operation(std::move(build)),
        publication(std::move(publish)),
        priority(flight_priority),
        background(from_background),
        epoch(flight_epoch),
        retain(from_background) {}

  const std::string key;
  RuntimeLoadBuildOperation operation;
  RuntimeLoadPublication publication;
  RuntimeLoadPriority priority;  // guarded by the coordinator lock (promotion)
  const bool background;
  const std::uint64_t epoch;
  // Atomic so that the build's cancel predicate can read it without a lock. Set when the last
  // interested waiter leaves or when the flight is ended early; FindOrCreate may clear it again
  // while the flight is still queued.
  std::atomic<bool> cancel_requested{false};

  std::mutex mutex;
  std::condition_variable completion;
  // Foreground callers that have not yet collected the outcome or given up. Whoever brings it to
  // zero, with `retain` clear, has to cancel the flight or remove its name.
  std::uint64_t waiters = 0;
  // A background request wants the result, so the load goes on even when the last foreground
  // waiter leaves. Cleared on completion, after which waiters alone decide how long the name
  // stays.
  bool retain;
  bool running = false;
  // Set once and never cleared; the first outcome stands. A flight ended early by CloseCore can
  // therefore be complete while its build is still running.
  bool completed = false;
  RuntimeLoadPhase phase = RuntimeLoadPhase::kQueued;
  double fraction = 0.0;
  Status status;
  std::shared_ptr<void> candidate;
  std::vector<RuntimeLoadObserver> observers;
};
using FlightPtr = std::shared_ptr<Flight>;

// Everything the worker thread shares with the coordinator. The worker holds its own reference,
// so a coordinator destroyed on the worker thread (by a build or observer that dropped the last
// owner) cannot pull the state out from under the running loop.
struct Core {
  std::mutex mutex;  // the coordinator lock
  std::condition_variable work;
  // The flight currently named by each key. An entry may be completed or cancelled already, so a
  // lookup must check its state before joining it.
  std::map<std::string, FlightPtr> flights;
  std::deque<FlightPtr> queue;  // foreground flights first
  // Set in the same locked step that takes the flight off the queue, and reset after its observers
  // have run. It covers the gap before `running` is set, in which the flight would otherwise be in
  // neither place.
  FlightPtr active;
  // Each flight records this value when created. If a flight was made at 1 and an invalidation
  // moves the epoch to 2, the mismatch cancels it without visiting it.
  std::atomic<std::uint64_t> epoch{1};
  // Nothing sets this back to true: after an invalidation the coordinator refuses work for good,
  // and further loads need a new coordinator.
  std::atomic<bool> accepting{true};
  std::atomic<bool> stopped{false};
  RuntimeLoadCoordinatorStatistics counters;  // the ten counters; the rest is filled on read
};

// Marks the worker thread with the core it serves and stays null on other threads, so that
// JoinWorker can tell when it would be joining itself.
thread_local const Core* tls_worker_core = nullptr;

// Reads atomics and a const field only, so a build may poll it as often as it likes without
// contending for a lock.
bool FlightCancelled(const Core& core, const Flight& flight) {
  return core.stopped.load(std::memory_order_acquire) ||
         flight.cancel_requested.load(std::memory_order_acquire) ||
         flight.epoch != core.epoch.load(std::memory_order_acquire);
}

// Foreground flights run before every background flight, in arrival order among themselves.
void InsertForeground(Core& core, FlightPtr flight) {
  // Stops at the first background flight: with F1 F2 B1 queued, F3 goes in before B1 and the order
  // becomes F1 F2 F3 B1. Caller holds the coordinator lock.
  auto position = core.queue.begin();
  while (position != core.queue.end() && (*position)->priority == RuntimeLoadPriority::kForeground)
    ++position;
  core.queue.insert(position, std::move(flight));
}

// The name may already belong to a newer flight, since FindOrCreate replaces a completed or
// cancelled entry. Comparing the pointers keeps a late waiter from removing its successor.
void EraseIfNamed(Core& core, const FlightPtr& flight) {
  std::lock_guard lock(core.mutex);
  auto it = core.flights.find(flight->key);
  if (it != core.flights.end() && it->second == flight) core.flights.erase(it);
}

struct FoundFlight {
  FlightPtr flight;
  bool created = false;
  bool promoted = false;
};

// Caller holds the coordinator lock.
FoundFlight FindOrCreate(Core& core, std::string& key, RuntimeLoadBuildOperation& operation,
                         RuntimeLoadPublication& publication, RuntimeLoadPriority priority, bool background,
                         RuntimeLoadObserver& observer, bool attach) {
  // An empty `flight` in the result means the request was refused. The operation and publication
  // are moved from only when a new flight is made; a caller that joins an existing one gets the
  // first caller's build. With `attach` false, a background request leaves a live flight as it is
  // and its observer unused.
  FoundFlight found;
  if (core.stopped.load(std::memory_order_acquire) || !core.accepting.load(std::memory_order_acquire))
    return found;
  const bool foreground = priority == RuntimeLoadPriority::kForeground;

  auto it = core.flights.find(key);
  if (it != core.flights.end()) {
    const FlightPtr& existing = it->second;
    // Released at the end of this block, before insert_or_assign below may drop the last reference
    // to the old flight and with it this mutex.
    std::unique_lock flight_lock(existing->mutex);
    bool revived = false;
    // A flight whose last waiter left while it was still queued can be taken up again.
    if (!existing->completed && existing->cancel_requested.load(std::memory_order_acquire) &&
        !existing->running && existing != core.active) {
      existing->cancel_requested.store(false);
      // Reported as `created`, so the callers count a revived flight as accepted rather than
      // coalesced. It keeps its place in the queue and its original operation.
      revived = true;
    }
    if (!existing->completed && !existing->cancel_requested.load(std::memory_order_acquire)) {
      // Nobody was interested in the revived flight any more, so an if-new request takes it over
      // as though it were new. Without `retain` no one would hold the load.
      if (!attach && background && revived) {
        existing->retain = true;
        if (observer) existing->observers.push_back(std::move(observer));
      }
      if (foreground) ++existing->waiters;
      if (background && attach) {
        existing->retain = true;
        if (observer) existing->observers.push_back(std::move(observer));
      }
      if (foreground && existing->priority == RuntimeLoadPriority::kBackground && !existing->running) {
        // Only a flight still waiting in the queue can move; one the worker has taken but not
        // yet marked running is as good as running.
        for (auto queued = core.queue.begin(); queued != core.queue.end(); ++queued) {
          if (*queued != existing) continue;
          // The map still holds a reference, so erasing the queue's copy does not free the flight.
          // The erase invalidates the loop's iterator, hence the break after reinserting.
          core.queue.erase(queued);
          existing->priority = RuntimeLoadPriority::kForeground;
          InsertForeground(core, existing);
          found.promoted = true;
          break;
        }
      }
      found.flight = existing;
      found.created = revived;
      return found;
    }
  }

  auto flight = std::make_shared<Flight>(key, std::move(operation), std::move(publication), priority,
                                         background, core.epoch.load(std::memory_order_acquire));
  flight->waiters = foreground ? 1 : 0;
  if (observer) flight->observers.push_back(std::move(observer));
  // The flight took a copy of the key, so the original can be moved here. Assignment rather than
  // plain insertion is needed because a finished or cancelled flight may still hold the name.
  core.flights.insert_or_assign(std::move(key), flight);
  if (foreground) {
    InsertForeground(core, flight);
  } else {
    core.queue.push_back(flight);
  }
  core.work.notify_one();
  found.flight = std::move(flight);
  found.created = true;
  return found;
}

// Observers run outside every lock, each with its own failures contained. Non-throwing by
// construction: an observer must be called exactly once, whatever else fails.
void NotifyObservers(Flight& flight) noexcept {
  std::vector<RuntimeLoadObserver> observers;
  RuntimeLoadResult outcome;
  {
    std::lock_guard lock(flight.mutex);
    // Swapping the list out under the lock is what makes each observer run once: a second call for
    // the same flight finds it empty.
    observers.swap(flight.observers);
    outcome.status = CopyStatus(flight.status);
    outcome.candidate = flight.candidate;
    outcome.phase = flight.phase;
    outcome.fraction = flight.fraction;
  }
  for (RuntimeLoadObserver& observer : observers) {
    if (!observer) continue;
    try {
      observer(outcome);
    } catch (...) {
    }
  }
}

// Ends a flight from outside the worker (invalidation, stop); a flight already completed keeps
// its outcome.
void CompleteFlightEarly(Flight& flight, Status status) noexcept {
  // Set before the flight's mutex is taken, so a running build sees the request even if locking
  // takes a while. The phase and fraction are left alone and show how far the load had come.
  flight.cancel_requested.store(true);
  {
    std::lock_guard lock(flight.mutex);
    if (flight.completed) return;
    flight.completed = true;
    flight.retain = false;
    flight.status = std::move(status);
    flight.candidate.reset();
  }
  flight.completion.notify_all();
  NotifyObservers(flight);
}

// Invalidation and stop: refuse new work, move the epoch on and complete every queued and
// running flight at once. Non-throwing: if the flights cannot be collected, the worker still
// drains the queue and every build sees its cancel predicate answer true, so no waiter is left
// behind.
void CloseCore(Core& core, bool stop, const char* message) noexcept {
  bool closed = false;
  try {
    std::deque<FlightPtr> taken;
    FlightPtr running;
    {
      std::lock_guard lock(core.mutex);
      // A later stop returns here without touching the epoch or the flights; its caller still goes
      // on to wait for the worker in JoinWorker.
      if (stop && core.stopped.exchange(true)) return;  // only the first stop closes
      core.accepting.store(false);
      core.epoch.fetch_add(1);
      closed = true;
      // Flights taken out here are never built. They are completed after the lock is released,
      // because their observers are foreign code and may call back into the coordinator.
      taken.swap(core.queue);
      running = core.active;
    }
    // The waiters are answered now, although the build may still be executing. When it returns,
    // RunFlight finds the flight completed and keeps this outcome.
    if (running) CompleteFlightEarly(*running, MakeStatus(StatusCode::kCancelled, message));
    for (const FlightPtr& flight : taken)
      CompleteFlightEarly(*flight, MakeStatus(StatusCode::kCancelled, message));
  } catch (...) {
    // Reached with `closed` false when the locked step itself failed. The exchange repeats the
    // first-stop test, so the epoch does not move again for a coordinator already stopped.
    if (!closed && !(stop && core.stopped.exchange(true))) {
      core.accepting.store(false);
      core.epoch.fetch_add(1);
    }
  }
  core.work.notify_all();
}

// What became of a candidate. kNone means there was none to judge: the build was cancelled, failed
// or returned no candidate.
enum class Verdict { kNone, kPublished, kSuperseded, kLateRejected };

// Calls the operation with no lock held. Both callbacks own the core and the flight, so they stay
// valid even if the build keeps a copy. An exception becomes a kInternal result.
RuntimeLoadBuildResult RunBuild(const std::shared_ptr<Core>& core, const FlightPtr& flight) {
  if (!flight->operation) return {MakeStatus(StatusCode::kInternal, kEmptyOperationMessage), nullptr};
  RuntimeLoadCancelPredicate cancel = [core, flight] { return FlightCancelled(*core, *flight); };
  RuntimeLoadProgressReporter progress = [core, flight](RuntimeLoadPhase phase, double fraction) {
    if (FlightCancelled(*core, *flight)) return false;
    {
      std::lock_guard lock(flight->mutex);
      // A flight can be completed between the check above and taking this lock; refusing here
      // keeps the phase reported with its outcome unchanged.
      if (flight->completed) return false;
      // A background load gives its warm-up up to the renders that wait for it.
      if (phase == RuntimeLoadPhase::kWarmingUp && flight->background && flight->waiters > 0) return false;
      flight->phase = phase;
      flight->fraction = ClampFraction(fraction);
    }
    flight->completion.notify_all();
    return true;
  };
  try {
    return flight->operation(cancel, progress);
  } catch (...) {
    return {MakeStatus(StatusCode::kInternal, kOperationThrewMessage), nullptr};
  }
}

void RunFlight(const std::shared_ptr<Core>& core, const FlightPtr& flight) {
  {
    std::lock_guard lock(flight->mutex);
    flight->running = true;
  }
  RuntimeLoadBuildResult built = RunBuild(core, flight);

  bool has_waiters = false;
  {
    // Currency check, publication and completion form one step under the coordinator lock, so an
    // invalidation either precedes the check (the candidate is rejected) or finds the flight
    // completed (its outcome stands).
    std::lock_guard lock(core->mutex);
    // Also false when the last waiter left during the build: a candidate nobody wants any more is
    // rejected, not published.
    const bool current = !core->stopped.load(std::memory_order_acquire) &&
                         !flight->cancel_requested.load(std::memory_order_acquire) &&
                         flight->epoch == core->epoch.load(std::memory_order_acquire);
    Verdict verdict = Verdict::kNone;
    if (built.status.code == StatusCode::kCancelled) {
    } else if (built.status.code != StatusCode::kOk) {
      ++core->counters.failed;
    } else if (built.candidate && current) {
      bool installed = true;
      if (flight->publication) {
        try {
          // Runs under the coordinator lock, so it should be quick and must not call this
          // coordinator, whose mutex is not recursive. Returning false or throwing both count as
          // superseded.
          installed = flight->publication(built.candidate);
        } catch (...) {
          installed = false;
        }
      }
      verdict = installed ? Verdict::kPublished : Verdict::kSuperseded;
      ++(installed ? core->counters.published : core->counters.superseded);
    } else if (built.candidate) {
      verdict = Verdict::kLateRejected;
      ++core->counters.late_rejected;
    }

    std::lock_guard flight_lock(flight->mutex);
    flight->retain = false;
    flight->running = false;
    // False when CloseCore ended the flight during the build; the counters above have still
    // recorded how the build went.
    if (!flight->completed) {
      flight->completed = true;
      flight->phase = RuntimeLoadPhase::kComplete;
      if (verdict == Verdict::kPublished) {
        flight->fraction = 1.0;
        flight->status = Status{};
        // Moved into the flight, where the waiters and observers find it; the reset below then has
        // nothing left to drop.
        flight->candidate = std::move(built.candidate);
      } else if (verdict == Verdict::kSuperseded) {
        flight->status = MakeStatus(StatusCode::kCancelled, kLostPublicationMessage);
      } else if (verdict == Verdict::kLateRejected || FlightCancelled(*core, *flight)) {
        flight->status = MakeStatus(StatusCode::kCancelled, kInvalidatedBeforePublicationMessage);
      } else {
        flight->status = std::move(built.status);
      }
    }
    // Noted under the same lock that completes the flight, so the cleanup has one owner: the last
    // waiter to collect if there are any, otherwise this function.
    has_waiters = flight->waiters > 0;
  }
  // An unpublished candidate is dropped here, on the worker, outside every lock.
  built.candidate.reset();
  flight->completion.notify_all();
  NotifyObservers(*flight);

  std::lock_guard lock(core->mutex);
  if (core->active == flight) core->active.reset();
  if (!has_waiters) {
    auto it = core->flights.find(flight->key);
    if (it != core->flights.end() && it->second == flight) core->flights.erase(it);
  }
}

void WorkerLoop(std::shared_ptr<Core> core) noexcept {
  tls_worker_core = core.get();
  for (;;) {
    FlightPtr flight;
    try {
      {
        std::unique_lock lock(core->mutex);
        // `stopped` is tested together with the queue, so the thread wakes for either. Leaving the
        // wait with an empty queue can only mean stop; flights still queued are run first.
        core->work.wait(
            lock, [&] { return !core->queue.empty() || core->stopped.load(std::memory_order_acquire); });
        if (core->queue.empty()) return;
        flight = std::move(core->queue.front());
        core->queue.pop_front();
        core->active = flight;
        // Counts flights taken, including one whose waiters have all left: its operation is still
        // called and learns of the cancellation from the predicate.
        ++core->counters.builds_started;
      }
      RunFlight(core, flight);
    } catch (...) {
      // Nothing may escape the thread; the flight still gets an outcome so its waiters wake.
      if (!flight) return;
      CompleteFlightEarly(*flight, MakeStatus(StatusCode::kInternal, kOperationThrewMessage));
      try {
        std::lock_guard lock(core->mutex);
        if (core->active == flight) core->active.reset();
      } catch (...) {
        return;
      }
    }
  }
}

RuntimeLoadResult ClosedResult() {
  return RuntimeLoadResult{MakeStatus(StatusCode::kCancelled, kAdmissionClosedMessage)};
}

}  // namespace

struct RuntimeLoadCoordinator::Impl {
  Impl() : core(std::make_shared<Core>()), worker(WorkerLoop, core) {}

  bool OnWorkerThread() const { return tls_worker_core == core.get(); }

  void JoinWorker() noexcept {
    // A thread cannot join itself. When a build or observer causes the shutdown, the loop ends by
    // itself once the current flight returns.
    if (OnWorkerThread()) return;
    try {
      std::lock_guard lock(join_mutex);
      if (worker.joinable()) worker.join();
    } catch (...) {
    }
  }

  // Must stay declared before `worker`: members are initialised in this order, and the thread
  // starts with a copy of this pointer.
  std::shared_ptr<Core> core;
  std::mutex join_mutex;  // a second Shutdown waits for the first one's join
  std::thread worker;
};

RuntimeLoadCoordinator::RuntimeLoadCoordinator() : impl_(std::make_unique<Impl>()) {}

RuntimeLoadCoordinator::~RuntimeLoadCoordinator() {
  if (!impl_) return;
  Shutdown();
  // On the worker thread the join was skipped: let the thread finish on its own; it owns the
  // shared state it still uses.
  try {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (impl_->worker.joinable()) impl_->worker.detach();
  } catch (...) {
  }
}

RuntimeLoadCoordinator::RuntimeLoadCoordinator(RuntimeLoadCoordinator&&) noexcept = default;

RuntimeLoadCoordinator& RuntimeLoadCoordinator::operator=(RuntimeLoadCoordinator&& other) noexcept {
  if (this == &other) return *this;
  // Takes over the old state and stops it on leaving the function, after the new state is in
  // place. The assignment therefore blocks until the old worker has ended, unless it runs on that
  // worker.
  RuntimeLoadCoordinator retired(std::move(*this));
  impl_ = std::move(other.impl_);
  return *this;
}

RuntimeLoadResult RuntimeLoadCoordinator::LoadForeground(std::string key, RuntimeLoadBuildOperation operation,
                                                         RuntimeLoadPublication publication,
                                                         const RuntimeLoadCancelPredicate& cancel,
                                                         const RuntimeLoadProgressReporter& progress) {
  if (!impl_) return RuntimeLoadResult{MakeStatus(StatusCode::kCancelled, kUnavailableMessage)};
  Core& core = *impl_->core;
  FlightPtr flight;
  {
    std::lock_guard lock(core.mutex);
    RuntimeLoadObserver no_observer;
    FoundFlight found = FindOrCreate(core, key, operation, publication, RuntimeLoadPriority::kForeground,
                                     /*background=*/false, no_observer, /*attach=*/false);
    if (!found.flight) return ClosedResult();
    ++(found.created ? core.counters.accepted_foreground : core.counters.coalesced_foreground);
    if (found.promoted) ++core.counters.promoted_background;
    flight = std::move(found.flight);
  }

  bool waited_behind_provider_call = false;
  for (;;) {
    RuntimeLoadPhase noted_phase = RuntimeLoadPhase::kQueued;
    double noted_fraction = 0.0;
    {
      std::unique_lock flight_lock(flight->mutex);
      if (!flight->completed) {
        // Noted before the wait, so the phase passed to the caller's progress callback can be one
        // slice old.
        noted_phase = flight->phase;
        noted_fraction = flight->fraction;
        flight->completion.wait_for(flight_lock, kForegroundWaitSlice, [&] { return flight->completed; });
      }
      if (flight->completed) {
        RuntimeLoadResult result;
        result.status = flight->status;
        result.candidate = flight->candidate;
        result.waited_behind_background_provider_call = waited_behind_provider_call;
        result.phase = flight->phase;
        result.fraction = flight->fraction;
        if (flight->waiters > 0) --flight->waiters;
        // The name goes once the last waiter has its result. The flight lock is released first,
        // because EraseIfNamed takes the coordinator lock and the order is coordinator before
        // flight.
        const bool last = flight->waiters == 0 && !flight->retain;
        flight_lock.unlock();
        if (last) EraseIfNamed(core, flight);
        return result;
      }
    }

    {
      std::lock_guard lock(core.mutex);
      const FlightPtr& running = core.active;
      // Looks at whatever the worker is running, which may be this caller's own flight: one joined
      // after its background build began is not promoted. Once true, the flag stays true for the
      // whole wait.
      if (running && running->priority == RuntimeLoadPriority::kBackground) {
        std::lock_guard running_lock(running->mutex);
        if (running->running && running->phase == RuntimeLoadPhase::kLoading)
          waited_behind_provider_call = true;
      }
    }

    bool give_up = false;
    try {
      // Called without any lock held, so a slow callback holds up this caller alone. Either
      // `progress` returning false or `cancel` returning true ends the wait.
      if (progress && !progress(noted_phase, noted_fraction)) {
        give_up = true;
      } else if (cancel && cancel()) {
        give_up = true;
      }
    } catch (...) {
      give_up = true;  // a caller's callback that fails asks to stop
    }
    if (!give_up) continue;

    {
      std::lock_guard flight_lock(flight->mutex);
      if (flight->completed) continue;  // the outcome is there: collect it instead
      if (flight->waiters > 0) --flight->waiters;
      // Cancels only when no other waiter and no background request is left. The flight stays in
      // the queue under its name, so a later request for the key can revive it before the worker
      // takes it.
      if (flight->waiters == 0 && !flight->retain) flight->cancel_requested.store(true);
    }
    flight->completion.notify_all();
    {
      std::lock_guard lock(core.mutex);
      ++core.counters.cancelled_waiters;
    }
    RuntimeLoadResult result{MakeStatus(StatusCode::kCancelled, kWaiterCancelledMessage)};
    result.waited_behind_background_provider_call = waited_behind_provider_call;
    return result;
  }
}

bool RuntimeLoadCoordinator::QueueBackground(std::string key, RuntimeLoadBuildOperation operation,
                                             RuntimeLoadPublication publication) {
  if (!impl_) return false;
  Core& core = *impl_->core;
  std::lock_guard lock(core.mutex);
  RuntimeLoadObserver no_observer;
  FoundFlight found = FindOrCreate(core, key, operation, publication, RuntimeLoadPriority::kBackground,
                                   /*background=*/true, no_observer, /*attach=*/true);
  // True for a new or revived flight. False covers both a refusal and joining a live flight, which
  // is nevertheless retained from then on.
  if (found.created) ++core.counters.accepted_background;
  return found.created;
}

bool RuntimeLoadCoordinator::QueueBackgroundObserved(std::string key, RuntimeLoadBuildOperation operation,
                                                     RuntimeLoadPublication publication,
                                                     RuntimeLoadObserver observer) {
  if (!impl_) return false;
  Core& core = *impl_->core;
  std::lock_guard lock(core.mutex);
  FoundFlight found = FindOrCreate(core, key, operation, publication, RuntimeLoadPriority::kBackground,
                                   /*background=*/true, observer, /*attach=*/true);
  if (found.created) ++core.counters.accepted_background;
  // Unlike QueueBackground, joining a live flight also returns true: the observer is attached and
  // will be called with that flight's outcome.
  return found.flight != nullptr;
}

RuntimeLoadQueueDisposition RuntimeLoadCoordinator::QueueBackgroundObservedIfNew(
    std::string key, RuntimeLoadBuildOperation operation, RuntimeLoadPublication publication,
    RuntimeLoadObserver observer) {
  if (!impl_) return RuntimeLoadQueueDisposition::kRejected;
  Core& core = *impl_->core;
  std::lock_guard lock(core.mutex);
  FoundFlight found = FindOrCreate(core, key, operation, publication, RuntimeLoadPriority::kBackground,
                                   /*background=*/true, observer, /*attach=*/false);
  if (!found.flight) return RuntimeLoadQueueDisposition::kRejected;
  if (!found.created) return RuntimeLoadQueueDisposition::kAlreadyInFlight;
  ++core.counters.accepted_background;
  return RuntimeLoadQueueDisposition::kAccepted;
}

// Returns without waiting for the running build and leaves the worker alive, so Shutdown is still
// needed to end the thread. Observers of the cancelled loads run on the calling thread.
void RuntimeLoadCoordinator::InvalidateForPressure() noexcept {
  if (!impl_) return;
  CloseCore(*impl_->core, /*stop=*/false, kInvalidatedMessage);
}

// Closing comes first so that the running build is told to cancel; the join then lasts until that
// build returns.
void RuntimeLoadCoordinator::Shutdown() noexcept {
  if (!impl_) return;
  CloseCore(*impl_->core, /*stop=*/true, kStoppedMessage);
  impl_->JoinWorker();
}

RuntimeLoadCoordinatorStatistics RuntimeLoadCoordinator::Statistics() const noexcept {
  RuntimeLoadCoordinatorStatistics statistics;
  if (!impl_) return statistics;
  Core& core = *impl_->core;
  try {
    std::lock_guard lock(core.mutex);
    // Copied under the coordinator lock together with the fields below, so the snapshot is
    // consistent. A moved-from coordinator or a failed lock yields default statistics.
    statistics = core.counters;
    statistics.epoch = core.epoch.load(std::memory_order_acquire);
    statistics.has_active_flight = core.active != nullptr;
    statistics.stopped = core.stopped.load(std::memory_order_acquire);
  } catch (...) {
    return RuntimeLoadCoordinatorStatistics{};
  }
  return statistics;
}

}  // namespace quorbelix::inference
