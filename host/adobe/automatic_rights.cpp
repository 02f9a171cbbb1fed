/*
 * Opens the setup window on its own for a newly applied effect, by polling from the main queue.
 * QueueAutomaticRights puts a work entry into the first-application registry's queue and schedules
 * a callback for its key. The callback runs Step on a copy of the entry, which asks for another
 * callback through Retry, drops the entry, or shows the window and commits. An entry and its
 * callback belong together: where scheduling is refused, the entry is removed as well. Ownership
 * can change between callbacks and while the window is open, so AutomaticRightsLive is asked at
 * the start of a step, before the window and before the commit.
 */
#include "host/adobe/automatic_rights.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host/adobe/ui/setup_window.h"
#include "platform/shell/ui_services.h"
#include "rights/certification_window.h"

namespace quorbelix::adobe {
namespace {

constexpr std::uint32_t kShortDelayMs = 150;
constexpr std::uint32_t kLongDelayMs = 1000;
// Ceiling of the attempt counter. At 150 ms each, 2400 attempts take 360 seconds; from then on a
// pending hash is polled once a second.
constexpr std::uint32_t kMaximumAttempts = 2400;
constexpr std::chrono::nanoseconds kGiveUpAfter{1'800'000'000'000};

// The values are written to the log as the retry= number, so renumbering changes what the log
// lines mean.
enum class Reason { kBusy = 2, kSource = 3, kHashPending = 4 };

std::chrono::steady_clock::time_point QueueTime() {
  return std::chrono::steady_clock::time_point(platform::MainQueue::Instance().Now());
}

bool ShuttingDown() { return Module().shutting_down.load(std::memory_order_acquire); }

// The sequence's owner epoch when the key is live for the engine id: not uncertain, the live map
// holds the id, and a non-zero stamp was seen. Takes the liveness mutex alone.
std::optional<std::uint64_t> OwnerEpoch(std::uint64_t sequence_key, std::int64_t engine_id) {
  std::lock_guard lock(Module().liveness_mutex);
  const SequenceLiveness& liveness = Liveness();
  if (liveness.uncertain()) return std::nullopt;
  const auto live = liveness.live().find(sequence_key);
  if (live == liveness.live().end() || live->second != engine_id) return std::nullopt;
  const auto stamp = liveness.SeenStamp(sequence_key);
  if (!stamp || *stamp == 0) return std::nullopt;
  return *stamp;
}

// False means the main queue refused the callback. The caller must then erase the entry: without a
// callback it would never run, yet QueueAutomaticRights would go on reporting it as queued work.
bool Schedule(std::uint64_t owner_epoch, std::uint32_t delay_ms) {
  return rights::ScheduleLifecycleCallbackOnMainQueue(owner_epoch, &AutomaticRightsOnMain, delay_ms);
}

// Written only when the work ends, by giving up or by a refused callback; an ordinary reschedule
// logs nothing.
void Deferred(std::uint64_t owner_epoch, Reason reason) {
  WriteDiagnosticLogLine("adobe automatic rights deferred owner_epoch=" + std::to_string(owner_epoch) +
                         " retry=" + std::to_string(static_cast<int>(reason)));
}

// Reschedules the work under the mutex with the delay the reason and attempt count give, or
// gives it up.
void Retry(std::uint64_t owner_epoch, const AutomaticRightsWork& work, Reason reason) {
  std::uint32_t delay = kShortDelayMs;
  switch (reason) {
    case Reason::kHashPending:
      // A pending hash has no time limit here; it only slows down once the counter has reached
      // 2400.
      delay = work.attempts <= kMaximumAttempts - 1 ? kShortDelayMs : kLongDelayMs;
      break;
    case Reason::kBusy:
    case Reason::kSource: {
      // Busy retries stay at 150 ms while the count is below 20, source retries up to a count of
      // 3. Beyond that the delay is one second, and the work goes on only while the first
      // application is pending and less than 30 minutes have passed since queueing.
      const bool short_retry = reason == Reason::kBusy ? work.attempts < 20 : work.attempts <= 3;
      if (!short_retry) {
        const bool within =
            FirstApplicationPending(work.engine_id) && QueueTime() - work.queued < kGiveUpAfter;
        if (!within) {
          Deferred(owner_epoch, reason);
          RetireAutomaticRights(owner_epoch);
          return;
        }
        delay = kLongDelayMs;
      }
      break;
    }
  }
  const bool refused = FirstApplicationRegistry::Instance().WithWork([&](auto& queue) {
    const auto found = queue.find(owner_epoch);
    if (found == queue.end()) return false;
    // Works on the stored entry, not on the caller's copy, and saturates: 2399 becomes 2400, and
    // 2400 stays 2400.
    found->second.attempts = std::min(found->second.attempts, kMaximumAttempts - 1) + 1;
    if (Schedule(owner_epoch, delay)) return false;
    queue.erase(found);
    return true;
  });
  if (refused) Deferred(owner_epoch, reason);
}

void LogReason(const char* event, const std::string& detail, std::int64_t engine_id) {
  LogPendingFirstApplication(engine_id, event, detail);
}

void Step(std::uint64_t owner_epoch) {
  // The entry is copied out so that the rest of the step, the window included, runs outside
  // WithWork. A callback whose entry was retired in the meantime ends here.
  std::optional<AutomaticRightsWork> copy =
      FirstApplicationRegistry::Instance().WithWork([&](auto& queue) -> std::optional<AutomaticRightsWork> {
        const auto found = queue.find(owner_epoch);
        if (found == queue.end()) return std::nullopt;
        return found->second;
      });
  if (!copy) return;
  AutomaticRightsWork work = *copy;
  // The entry does not keep the instance alive; this pointer does, until the step returns.
  std::shared_ptr<ProductionEffectState> instance = work.instance.lock();

  // A changed owner epoch alone does not end the work. If the same instance is still registered,
  // running and pending, the entry takes over the current epoch; otherwise it is retired. Past
  // this block the instance is not null.
  if (!AutomaticRightsLive(work, instance.get())) {
    const bool renewable = instance != nullptr && !instance->IsShutDown() && !ShuttingDown() &&
                           ModuleRuntime::Instance().registry.Find(work.engine_id) == instance &&
                           FirstApplicationPending(work.engine_id);
    const std::optional<std::uint64_t> now =
        renewable ? OwnerEpoch(work.sequence_key, work.engine_id) : std::nullopt;
    if (!now) {
      if (FirstApplicationPending(work.engine_id))
        LogReason("dropped", "reason=owner owner_epoch=" + std::to_string(owner_epoch), work.engine_id);
      RetireAutomaticRights(owner_epoch);
      return;
    }
    FirstApplicationRegistry::Instance().WithWork([&](auto& queue) {
      const auto found = queue.find(owner_epoch);
      // Only the field changes; the map key stays the one the callbacks carry. Work queued under
      // epoch 7 and renewed to 9 is still found, rescheduled and erased as 7.
      if (found != queue.end()) found->second.owner_epoch = *now;
      return 0;
    });
    WriteDiagnosticLogLine("adobe automatic rights renewed owner_epoch=" + std::to_string(owner_epoch) +
                           " now=" + std::to_string(*now));
    work.owner_epoch = *now;
  }

  const AutomaticSource snapshot = instance->AutomaticSnapshot();
  if (snapshot.setup_busy) return Retry(owner_epoch, work, Reason::kBusy);
  // The source must have been observed again since queueing: with a recorded count of 5, the step
  // waits for 6. Without a snapshot at queueing the recorded count is 0, so the first observation
  // is enough.
  if ((snapshot.context_source.media_path.empty() && snapshot.context_source.sequence == nullptr) ||
      snapshot.source_observations <= work.observations_at_queueing) {
    return Retry(owner_epoch, work, Reason::kSource);
  }
  if (!FirstApplicationRegistry::Instance().CanTake(work.engine_id, snapshot.rights_locator))
    return Retry(owner_epoch, work, Reason::kSource);
  // The source already has an answer, so the first application is taken without a window.
  if (snapshot.approved || snapshot.declined) {
    if (TakeFirstApplication(work.engine_id, snapshot.rights_locator)) {
      WriteDiagnosticLogLine("adobe automatic rights settled owner_epoch=" + std::to_string(owner_epoch) +
                             " reason=" + (snapshot.approved ? "covered" : "declined"));
    }
    return Retry(owner_epoch, work, Reason::kSource);
  }
  if (snapshot.hash_pending) return Retry(owner_epoch, work, Reason::kHashPending);
  if (!rights::CanPresentAutomaticRightsCertificationDialog() || PrimaryPointerButtonDown())
    return Retry(owner_epoch, work, Reason::kBusy);

  // Presenting.
  RetireAutomaticRights(owner_epoch);
  if (!AutomaticRightsLive(work, instance.get())) {
    LogReason("dropped", "reason=owner-late owner_epoch=" + std::to_string(owner_epoch), work.engine_id);
  } else if (TakeFirstApplication(work.engine_id, snapshot.rights_locator)) {
    // The first application is already taken at this point; when the setup cannot begin, it is
    // handed back so that a later attempt can take it.
    if (!instance->rights().TryBeginSetup()) {
      ReturnFirstApplication(work.engine_id, snapshot.rights_locator);
      LogReason("waiting", "reason=setup-busy", work.engine_id);
    } else {
      // Lives to the end of this branch and so spans the window and the commit, also when one of
      // them throws.
      SetupFinishGuard finish(instance);
      WriteDiagnosticLogLine("adobe automatic rights begin owner_epoch=" + std::to_string(owner_epoch) +
                             " id=" + std::to_string(work.engine_id));
      ProjectState edited = snapshot.project;
      // The order matters: the window may stay open for long, so ownership is checked after it
      // closes and before anything is committed. The dialog edits a copy; if any of the three
      // answers false, that copy is discarded.
      if (ShowSetupDialog(edited, snapshot.context_source, true, "") &&
          AutomaticRightsLive(work, instance.get()) && instance->CommitAutomatic(snapshot, edited)) {
        WriteDiagnosticLogLine("adobe automatic rights committed to live source");
      }
    }
  }
  ContinueAutomaticRights(owner_epoch, work);
}

}  // namespace

// Compares the registered instance by pointer, so another instance registered under the same
// engine id does not count as live.
bool AutomaticRightsLive(const AutomaticRightsWork& work, const ProductionEffectState* instance) {
  if (instance == nullptr || instance->IsShutDown() || ShuttingDown()) return false;
  if (ModuleRuntime::Instance().registry.Find(work.engine_id).get() != instance) return false;
  if (work.owner_epoch == 0) return false;
  const auto epoch = OwnerEpoch(work.sequence_key, work.engine_id);
  return epoch && *epoch == work.owner_epoch;
}

bool QueueAutomaticRights(std::uint64_t sequence_key, std::int64_t engine_id, bool take_snapshot) {
  if (ShuttingDown() || !FirstApplicationPending(engine_id) ||
      !rights::CanPresentAutomaticRightsCertificationDialog())
    return false;
  const std::optional<std::uint64_t> owner_epoch = OwnerEpoch(sequence_key, engine_id);
  if (!owner_epoch) return false;
  std::shared_ptr<ProductionEffectState> instance = EngineInstance(engine_id);
  if (instance == nullptr) return false;
  const bool inserted = FirstApplicationRegistry::Instance().WithWork([&](auto& queue) {
    const std::uint64_t observations = take_snapshot ? instance->AutomaticSnapshot().source_observations : 0;
    if (queue.contains(*owner_epoch)) return false;
    AutomaticRightsWork work;
    work.engine_id = engine_id;
    work.sequence_key = sequence_key;
    work.owner_epoch = *owner_epoch;
    work.observations_at_queueing = observations;
    work.instance = instance;
    work.queued = QueueTime();
    queue.emplace(*owner_epoch, std::move(work));
    return true;
  });
  // An entry for this epoch already has its callback; scheduling a second one would make it run
  // twice as often.
  if (!inserted) return true;
  if (!Schedule(*owner_epoch, kShortDelayMs)) {
    RetireAutomaticRights(*owner_epoch);
    return false;
  }
  WriteDiagnosticLogLine("adobe automatic rights queued owner_epoch=" + std::to_string(*owner_epoch) +
                         " id=" + std::to_string(engine_id));
  return true;
}

// Logging can throw too, so it has its own handler, and the entry is retired either way.
void AutomaticRightsOnMain(std::uint64_t owner_epoch) noexcept {
  try {
    Step(owner_epoch);
  } catch (...) {
    try {
      WriteDiagnosticLogLine("adobe automatic rights dropped reason=exception");
    } catch (...) {
    }
    RetireAutomaticRights(owner_epoch);
  }
}

void RetireAutomaticRights(std::uint64_t owner_epoch) noexcept {
  try {
    FirstApplicationRegistry::Instance().WithWork([&](auto& queue) { return queue.erase(owner_epoch); });
  } catch (...) {
  }
}

// Keeps the attempt count and queueing time of the work passed in, so the 30 minutes are not
// started afresh. An entry queued under the same key in the meantime wins and keeps its own
// callback.
void ContinueAutomaticRights(std::uint64_t owner_epoch, const AutomaticRightsWork& work) {
  if (!FirstApplicationPending(work.engine_id)) return;
  const bool inserted = FirstApplicationRegistry::Instance().WithWork(
      [&](auto& queue) { return queue.emplace(owner_epoch, work).second; });
  if (inserted && !Schedule(owner_epoch, kLongDelayMs)) RetireAutomaticRights(owner_epoch);
}

}  // namespace quorbelix::adobe
