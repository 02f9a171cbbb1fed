#pragma once
// Deferred release of engine state. Hosts create and drop sequences in bursts, so nothing is freed
// the moment a host lets go of it: one background thread, started by the first scheduling, does
// three kinds of delayed work, each cancelled or pushed back by renewed activity:
//
//   - instance release: 15 s after the last sequence of an instance was set down (while other
//     sequences remain), the instance leaves the registry and is shut down;
//   - arena trim: 10 s after the most recent render, the runtime trims resident device memory;
//   - idle release: 15 s after the last live sequence of the process was set down, every
//     instance's caches are purged, the instances are dropped and the runtime gives back its
//     native acceleration and sessions.
//
// Lock order: the record's mutex before the liveness mutex (the idle check reads the liveness
// record while holding it). The record's mutex is never held while the worker calls an action, so
// the registry, the runtime and the instances are reached with no lock of this record held.
// Global setdown stops and joins the worker; scheduling calls do nothing from then until global
// setup re-arms the record (CancelInstanceRelease excepted). Pending instance releases and a
// pending trim survive that gap and are carried out by the next worker.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorbelix::adobe {

using IdleReleaseTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::nanoseconds kInstanceReleaseDelay = std::chrono::seconds(15);
inline constexpr std::chrono::nanoseconds kArenaTrimDelay = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kIdleReleaseDelay = std::chrono::seconds(15);

// Engine id -> release deadline; no lock of its own.
class PendingInstanceReleases {
 public:
  // Sets (or moves) the id's deadline to now + the release delay.
  void Schedule(std::int64_t engine_id, IdleReleaseTime now);
  // Drops the id's pending release; false when it had none.
  bool Cancel(std::int64_t engine_id);
  // The ids whose deadline is not later than now, removed, in ascending id order.
  std::vector<std::int64_t> TakeDue(IdleReleaseTime now);
  std::optional<IdleReleaseTime> Earliest() const;
  bool empty() const { return deadlines_.empty(); }

 private:
  std::map<std::int64_t, IdleReleaseTime> deadlines_;
};

// The worker's time source. Wait blocks on the condition variable (the lock held on entry and on
// return) until it is notified or the deadline has come; no deadline waits until notified. It may
// return early; the caller checks again.
class IdleReleaseClock {
 public:
  virtual ~IdleReleaseClock() = default;
  virtual IdleReleaseTime Now() = 0;
  virtual void Wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                    std::optional<IdleReleaseTime> deadline) = 0;
};

// The process's steady clock.
IdleReleaseClock& SteadyIdleReleaseClock();

// What the worker does when work falls due. Each runs on the worker with no lock of the record
// held, except `nothing_live`, which is asked while the record's mutex is held.
struct IdleReleaseActions {
  std::function<void(std::int64_t engine_id)> release_instance;
  std::function<void()> trim_arenas;
  // True when no sequence is live and the liveness is certain.
  std::function<bool()> nothing_live;
  std::function<void()> idle_release;
};

// The actions on the process's registry, liveness record and runtime.
IdleReleaseActions ModuleIdleReleaseActions();

class IdleReleaseRecord {
 public:
  IdleReleaseRecord(IdleReleaseClock& clock, IdleReleaseActions actions);
  // Stops and joins the worker.
  ~IdleReleaseRecord();
  IdleReleaseRecord(const IdleReleaseRecord&) = delete;
  IdleReleaseRecord& operator=(const IdleReleaseRecord&) = delete;

  void ScheduleInstanceRelease(std::int64_t engine_id);
  void CancelInstanceRelease(std::int64_t engine_id);
  void ScheduleArenaTrim();
  // The setdown of the last live sequence.
  void ScheduleIdleRelease();
  void CancelIdleRelease();

  // Global setup: scheduling works again, unless a stop is in progress.
  void Rearm();
  // Global setdown: nothing is scheduled from now on, the idle release is dropped and the worker
  // is joined before this returns. Never throws.
  void Stop() noexcept;

  // Whether a worker thread is held (started and not yet joined by Stop).
  // Called by tests only; no product code calls it.
  bool HasWorker() const;
  // Advanced by every change of the schedule.
  std::uint64_t Generation() const;

 private:
  // Runs under mutex_: advances the generation, starts the worker when there is none (a failure
  // to start is swallowed; the next scheduling tries again) and wakes it.
  void ChangedLocked();
  void IdleReleaseWorker();
  void RunWorkerLoop();

  IdleReleaseClock& clock_;
  const IdleReleaseActions actions_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  std::uint64_t generation_ = 0;
  bool idle_pending_ = false;
  IdleReleaseTime idle_deadline_{};
  bool stop_requested_ = false;
  bool stop_in_progress_ = false;
  bool trim_pending_ = false;
  IdleReleaseTime trim_deadline_{};
  PendingInstanceReleases releases_;
};

// The process's record on the steady clock and the module's actions; created on first use and
// never destroyed.
IdleReleaseRecord& IdleRelease();

void ScheduleInstanceRelease(std::int64_t engine_id);
void CancelInstanceRelease(std::int64_t engine_id);
void ScheduleArenaTrim();
void ScheduleIdleRelease();
void CancelIdleRelease();

// The module's actions, callable on their own.
// Releases one instance unless a live sequence still carries it or the liveness is uncertain.
void ReleaseInstance(std::int64_t engine_id);
// Empties the registry (left open), purges every instance taken and releases the runtime's native
// acceleration and sessions, then reopens its admission. Failures are swallowed.
void PerformIdleRelease();

}  // namespace quorbelix::adobe
