/*
 * Runs delayed cleanup on one background thread. Scheduling calls store a deadline under the
 * record's mutex, advance a generation counter and wake the worker, which sleeps until the
 * earliest deadline, plans again if the generation has moved, and otherwise runs what is due
 * through the action table. The module's actions release one instance, trim device arenas, or
 * purge the registered instances' caches along with the runtime's native acceleration. Stop joins
 * the worker and blocks new scheduling, so Rearm has to follow before schedules are accepted
 * again.
 */
#include "host/adobe/shared/idle_release.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/diagnostic_log.h"
#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/sequence_identity.h"
#include "inference/runtime/runtime_admission.h"
#include "model_set/memory_pressure.h"
#include "platform/never_destroyed.h"
#include "renderer/host_frame_conversion.h"
#include "renderer/kept_render_memory.h"

namespace quorbelix::adobe {
namespace {

class SteadyClock final : public IdleReleaseClock {
 public:
  IdleReleaseTime Now() override { return std::chrono::steady_clock::now(); }
  void Wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
            std::optional<IdleReleaseTime> deadline) override {
    if (deadline)
      wake.wait_until(lock, *deadline);
    else
      wake.wait(lock);
  }
};

// Deferred work never reports and never ends the worker; a failure leaves what it could not free
// for global setdown.
template <typename Action>
void Swallowing(const Action& action) {
  try {
    action();
  } catch (...) {
  }
}

// An absent time means no deadline and must lose to a real one. Comparing the optionals directly
// would do the opposite, because an empty optional orders before any value.
std::optional<IdleReleaseTime> Earlier(std::optional<IdleReleaseTime> a, std::optional<IdleReleaseTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

void PendingInstanceReleases::Schedule(std::int64_t engine_id, IdleReleaseTime now) {
  // Assignment overwrites an earlier deadline, which gives the debounce: scheduled at 0 s and
  // again at 10 s, the id falls due at 25 s, not 15 s.
  deadlines_[engine_id] = now + kInstanceReleaseDelay;
}

bool PendingInstanceReleases::Cancel(std::int64_t engine_id) { return deadlines_.erase(engine_id) != 0; }

std::vector<std::int64_t> PendingInstanceReleases::TakeDue(IdleReleaseTime now) {
  std::vector<std::int64_t> due;
  for (auto entry = deadlines_.begin(); entry != deadlines_.end();) {
    if (entry->second <= now) {
      due.push_back(entry->first);
      // erase returns the next entry, so the loop advances here without touching the removed one.
      entry = deadlines_.erase(entry);
    } else {
      ++entry;
    }
  }
  return due;
}

std::optional<IdleReleaseTime> PendingInstanceReleases::Earliest() const {
  std::optional<IdleReleaseTime> earliest;
  for (const auto& [engine_id, deadline] : deadlines_) earliest = Earlier(earliest, deadline);
  return earliest;
}

IdleReleaseClock& SteadyIdleReleaseClock() {
  static IdleReleaseClock* const clock = NeverDestroyed(new SteadyClock());
  return *clock;
}

IdleReleaseRecord::IdleReleaseRecord(IdleReleaseClock& clock, IdleReleaseActions actions)
    : clock_(clock), actions_(std::move(actions)) {}

IdleReleaseRecord::~IdleReleaseRecord() { Stop(); }

// A worker started here first blocks on the mutex the caller still holds, so it cannot plan before
// the caller's change is complete.
void IdleReleaseRecord::ChangedLocked() {
  ++generation_;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { IdleReleaseWorker(); });
    } catch (const std::system_error&) {
      // The schedule stays recorded; the next scheduling starts the worker.
    }
  }
  wake_.notify_all();
}

void IdleReleaseRecord::ScheduleInstanceRelease(std::int64_t engine_id) {
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return;
    releases_.Schedule(engine_id, clock_.Now());
    ChangedLocked();
  }
  WriteDiagnosticLogLine("adobe instance release scheduled id=" + std::to_string(engine_id) +
                         " (15s debounce)");
}

void IdleReleaseRecord::CancelInstanceRelease(std::int64_t engine_id) {
  {
    std::lock_guard lock(mutex_);
    // There is no stop check here, so a release left pending by Stop can still be cancelled. An id
    // without a pending release changes nothing and logs nothing.
    if (!releases_.Cancel(engine_id)) return;
    ++generation_;
    wake_.notify_all();
  }
  WriteDiagnosticLogLine("adobe instance release canceled id=" + std::to_string(engine_id));
}

void IdleReleaseRecord::ScheduleArenaTrim() {
  std::lock_guard lock(mutex_);
  if (stop_requested_) return;
  // Each call moves the single trim deadline: calls at 0 s and 4 s lead to one trim at 14 s.
  trim_pending_ = true;
  trim_deadline_ = clock_.Now() + kArenaTrimDelay;
  ChangedLocked();
}

void IdleReleaseRecord::ScheduleIdleRelease() {
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return;
    idle_pending_ = true;
    idle_deadline_ = clock_.Now() + kIdleReleaseDelay;
    ChangedLocked();
  }
  WriteDiagnosticLogLine("adobe idle release: scheduled (15s debounce)");
}

void IdleReleaseRecord::CancelIdleRelease() {
  bool was_pending = false;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    was_pending = std::exchange(idle_pending_, false);
    wake_.notify_all();
  }
  if (was_pending) WriteDiagnosticLogLine("adobe idle release: canceled by sequence activity");
}

void IdleReleaseRecord::Rearm() {
  std::lock_guard lock(mutex_);
  // Clearing the flag while Stop is joining could send the worker back into its loop and leave the
  // join waiting.
  if (!stop_in_progress_) stop_requested_ = false;
}

// The thread handle is moved out under the lock but joined without it, because the worker needs
// the mutex to see the stop flag and leave its loop. An action already running is waited for. The
// move also leaves worker_ empty, so the first scheduling after Rearm starts a new thread.
void IdleReleaseRecord::Stop() noexcept {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stop_in_progress_ = true;
    idle_pending_ = false;
    stop_requested_ = true;
    ++generation_;
    wake_.notify_all();
    worker = std::move(worker_);
  }
  try {
    if (worker.joinable()) worker.join();
  } catch (const std::system_error&) {
    // A thread that cannot be joined is left to the process; setdown goes on.
    if (worker.joinable()) worker.detach();
  }
  std::lock_guard lock(mutex_);
  stop_in_progress_ = false;
}

bool IdleReleaseRecord::HasWorker() const {
  std::lock_guard lock(mutex_);
  return worker_.joinable();
}

std::uint64_t IdleReleaseRecord::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void IdleReleaseRecord::IdleReleaseWorker() {
  // Only an allocation failure of the schedule can end the loop early; the thread then ends
  // quietly and global setdown still joins it.
  try {
    RunWorkerLoop();
  } catch (...) {
  }
}

// Holds the mutex except while waiting and while running the release and trim actions. Each pass
// takes the earliest of the three deadlines, waits for it, and carries out one kind of work before
// planning again.
void IdleReleaseRecord::RunWorkerLoop() {
  std::unique_lock lock(mutex_);
  while (!stop_requested_) {
    // Plan the wake-up from the newest schedule.
    const std::optional<IdleReleaseTime> earliest_release = releases_.Earliest();
    const std::optional<IdleReleaseTime> trim =
        trim_pending_ ? std::optional<IdleReleaseTime>(trim_deadline_) : std::nullopt;
    const std::optional<IdleReleaseTime> idle =
        idle_pending_ ? std::optional<IdleReleaseTime>(idle_deadline_) : std::nullopt;
    const std::optional<IdleReleaseTime> wake_at = Earlier(Earlier(idle, trim), earliest_release);
    const std::uint64_t planned = generation_;
    if (!wake_at) {
      clock_.Wait(wake_, lock, std::nullopt);
      continue;
    }
    // The wait may return early, so stop, generation and time are all tested again. A changed
    // generation ends the wait even before the deadline.
    while (!stop_requested_ && generation_ == planned && clock_.Now() < *wake_at) {
      clock_.Wait(wake_, lock, *wake_at);
    }
    if (stop_requested_) break;
    // The plan is stale. With idle work due at 15 s and a trim then scheduled for 12 s, the next
    // pass waits for 12 s instead.
    if (generation_ != planned) continue;

    // Exactly one kind of work per pass; instance releases come first.
    const IdleReleaseTime now = clock_.Now();
    // Other work that is due at the same moment is not lost: its deadline has passed, so the next
    // pass runs it without waiting.
    if (std::vector<std::int64_t> due = releases_.TakeDue(now); !due.empty()) {
      lock.unlock();
      for (const std::int64_t engine_id : due) Swallowing([&] { actions_.release_instance(engine_id); });
      lock.lock();
    } else if (trim_pending_ && now >= trim_deadline_) {
      // Cleared before the mutex is released, so a trim scheduled while this one runs sets the
      // flag again and is kept.
      trim_pending_ = false;
      lock.unlock();
      Swallowing(actions_.trim_arenas);
      lock.lock();
    } else if (idle_pending_ && now >= idle_deadline_) {
      idle_pending_ = false;
      // Stays false if the check throws, so doubt means no purge. The pending flag is already
      // down, so another ScheduleIdleRelease is needed before the check runs again.
      bool nothing_live = false;
      Swallowing([&] { nothing_live = actions_.nothing_live(); });
      if (nothing_live) {
        lock.unlock();
        Swallowing(actions_.idle_release);
        lock.lock();
      }
    }
  }
}

// Liveness is checked first and the registry is changed afterwards, each under its own mutex and
// never both at once. The local shared pointer keeps the instance alive after it leaves the
// registry, so Shutdown runs with neither lock held.
void ReleaseInstance(std::int64_t engine_id) {
  std::size_t owners = 0;
  {
    std::lock_guard lock(Module().liveness_mutex);
    const SequenceLiveness& liveness = Liveness();
    if (liveness.uncertain()) return;
    for (const auto& [key, carried] : liveness.live()) {
      if (carried == engine_id) return;
    }
    // A snapshot of the live sequence count, used only in the log line below.
    owners = liveness.live().size();
  }
  ModuleRuntime& runtime = ModuleRuntime::Instance();
  std::shared_ptr<ProductionEffectState> instance;
  {
    std::lock_guard lock(runtime.lifecycle_mutex);
    instance = runtime.registry.Find(engine_id);
    if (instance == nullptr || !runtime.registry.EraseIfHolds(engine_id, instance)) return;
  }
  instance->Shutdown();
  EndFirstApplication(engine_id);
  instance.reset();
  WriteDiagnosticLogLine("adobe instance release id=" + std::to_string(engine_id) +
                         " owners_remaining=" + std::to_string(owners));
}

void PerformIdleRelease() {
  try {
    ModuleRuntime& runtime = ModuleRuntime::Instance();
    AppliedInstanceRegistry<ProductionEffectState>::Instances taken;
    {
      std::lock_guard lock(runtime.lifecycle_mutex);
      // The instances are moved out under the lock and purged after it is released, so lookups in
      // the registry do not wait for the purging.
      taken = runtime.registry.TakeAll();
    }
    for (const auto& [engine_id, instance] : taken) {
      if (instance == nullptr) continue;
      instance->renderer().Purge();
      instance->output_memo().Clear();
      instance->drag_previews().Clear();
    }
    native::ReleaseKeptHostConversions();
    ReleaseKeptFrameStorage();
    {
      // Held across both the release and the reopening, so no other holder of this mutex can run
      // between the two.
      std::lock_guard pressure(native::runtime::RuntimePressureOperationMutex());
      native::runtime::ReleaseNativeAccelerationForMemoryPressure();
      WriteDiagnosticLogLine("adobe idle release: engine caches and runtime sessions purged");
      native::runtime::ReopenRuntimeNativeAdmissionAfterPressure();
    }
    // The instances are not shut down: a host call still using one finishes, and the next call
    // for its id builds a new one.
  } catch (...) {
    // The worker goes on; the next idle release tries again.
  }
}

IdleReleaseActions ModuleIdleReleaseActions() {
  IdleReleaseActions actions;
  actions.release_instance = [](std::int64_t engine_id) { ReleaseInstance(engine_id); };
  actions.trim_arenas = [] {
    // Checked first so that a trim falling due during shutdown leaves the kept memory and the
    // runtime alone.
    if (Module().shutting_down.load(std::memory_order_acquire)) return;
    // The detail stages' working memory, the composite's planes and the frame blocks kept between
    // renders go with the device arenas.
    native::ReleaseKeptRenderMemory();
    ReleaseKeptFrameStorage();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t trimmed = native::runtime::TrimResidentDeviceArenas();
    if (trimmed == 0) return;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    WriteDiagnosticLogLine(
        "runtime arena trim after idle runtimes=" + std::to_string(trimmed) +
        " elapsed_ms=" + FixedSix(Milliseconds(std::chrono::steady_clock::now() - start).count()));
  };
  actions.nothing_live = [] {
    // One lock covers both reads, so the empty set and the certainty describe the same moment.
    std::lock_guard lock(Module().liveness_mutex);
    return Liveness().live().empty() && !Liveness().uncertain();
  };
  actions.idle_release = [] { PerformIdleRelease(); };
  return actions;
}

// Since the record is never destroyed, its destructor does not stop the worker at process exit;
// that takes an explicit Stop.
IdleReleaseRecord& IdleRelease() {
  static IdleReleaseRecord* const record =
      NeverDestroyed(new IdleReleaseRecord(SteadyIdleReleaseClock(), ModuleIdleReleaseActions()));
  return *record;
}

void ScheduleInstanceRelease(std::int64_t engine_id) { IdleRelease().ScheduleInstanceRelease(engine_id); }
void CancelInstanceRelease(std::int64_t engine_id) { IdleRelease().CancelInstanceRelease(engine_id); }
void ScheduleArenaTrim() { IdleRelease().ScheduleArenaTrim(); }
void ScheduleIdleRelease() { IdleRelease().ScheduleIdleRelease(); }
void CancelIdleRelease() { IdleRelease().CancelIdleRelease(); }

}  // namespace quorbelix::adobe
