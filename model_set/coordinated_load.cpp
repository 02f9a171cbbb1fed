/*
 * Loads a runtime model set through a shared coordinator and publishes it in the registry under a
 * key. A foreground caller first checks its state for a finished load or a failure still in
 * backoff, then hands the coordinator a build operation and a publication. The build fills a
 * private candidate, so the registered state is not locked during the long load. Publication
 * registers that candidate or moves its contents into the state already there. Load failures are
 * recorded on the registered state and turn away further attempts until their retry time.
 */
#include "model_set/coordinated_load.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/diagnostic_log.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/runtime_admission.h"
#include "model_set/model_set_loading_internal.h"
#include "model_set/native_state_internal.h"

namespace quorbelix::native::runtime {
namespace {

using inference::LivePortraitDecodeTier;
using inference::RuntimeLoadBuildResult;
using inference::RuntimeLoadPhase;

constexpr char kInitializationCancelled[] = "Runtime initialization was cancelled";
constexpr char kRetrySuffix[] = " Quorbelix will try the GPU again in ";
constexpr char kPermanentSuffix[] =
    " Change Inference Backend, GPU Device or CUDA Failure Policy to try again.";

Status CancelledStatus() {
  return Status::Error(StatusCode::kCancelled, kInitializationCancelled, FailureClass::kCancelled);
}

// No predicate means not cancelled. A predicate that throws counts as a cancel, so its exception
// does not travel into the load.
bool Ask(const inference::RuntimeLoadCancelPredicate& cancel) {
  if (!cancel) return false;
  try {
    return cancel();
  } catch (...) {
    return true;
  }
}

// Returns whether to go on: true without a reporter, false when the reporter refuses or throws.
bool Tell(const inference::RuntimeLoadProgressReporter& report, RuntimeLoadPhase phase, double fraction) {
  if (!report) return true;
  try {
    return report(phase, fraction);
  } catch (...) {
    return false;
  }
}

// Adds three fields per tier to one line, for example " final_decoder=mlx final_dimension=512
// final_resident=true". Backend 1 is written as mlx, any other value as onnxruntime.
std::string WarmUpSummary(const NativeState::Fields& candidate, double total_ms) {
  std::string line = "runtime prewarm completed total_ms=" + internal::MillisecondsText(total_ms);
  const std::pair<const char*, LivePortraitDecodeTier> tiers[] = {
      {"final", LivePortraitDecodeTier::kFull},
      {"preview", LivePortraitDecodeTier::kPreview},
      {"economy", LivePortraitDecodeTier::kEconomy}};
  for (const auto& [word, tier] : tiers) {
    const auto diagnostics = candidate.live_portrait.NativeDiagnostics(tier);
    line +=
        " " + std::string(word) + "_decoder=" + (diagnostics.descriptor.backend == 1 ? "mlx" : "onnxruntime");
    line += " " + std::string(word) + "_dimension=" + std::to_string(diagnostics.descriptor.public_dimension);
    line += " " + std::string(word) + "_resident=" + (diagnostics.resident ? "true" : "false");
  }
  return line;
}

// Moves a loaded candidate's model set into the registered (unloaded) state, which keeps its
// identity, load mutex and semaphore. `into` is the target's fields under its load lock.
void Transplant(NativeState& target, NativeState::Fields& into, NativeState& candidate) {
  const NativeState::LoadLock from = candidate.Lock();  // private: never contended
  into.configuration = std::move(from->configuration);
  into.model_root = std::move(from->model_root);
  into.overrides = std::move(from->overrides);
  into.selection = std::move(from->selection);
  into.detector = std::move(from->detector);
  into.refiner = std::move(from->refiner);
  into.temporal_detector = std::move(from->temporal_detector);
  into.temporal_refiner = std::move(from->temporal_refiner);
  into.temporal_loaded = from->temporal_loaded;
  into.temporal_failure = std::move(from->temporal_failure);
  into.live_portrait = std::move(from->live_portrait);
  into.manifest_fingerprint = from->manifest_fingerprint;
  // An earlier failure of the target no longer applies once it holds a loaded set.
  into.failure.Clear();
  into.warmed = from->warmed;
  // Stored last with release order, so a thread that reads true with acquire also sees the fields
  // moved above. The candidate has given up its contents by now; the target is the state to use.
  target.loaded.store(candidate.loaded.load(std::memory_order_acquire), std::memory_order_release);
}

// Returns an ok status with the state to publish, or an error with a null state. Only failures of
// the load itself are recorded for backoff; cancels and warm-up failures are returned without a
// record here.
RuntimeLoadBuildResult Build(const inference::ProviderConfiguration& configuration,
                             const std::filesystem::path& model_root,
                             const std::vector<inference::ValidationModelOverride>& overrides, bool prewarm,
                             const inference::RuntimeLoadCancelPredicate& cancel,
                             const inference::RuntimeLoadProgressReporter& report) {
  const std::shared_ptr<NativeState> registered = State(configuration, model_root, overrides);
  {
    const NativeState::LoadLock fields = registered->Lock();
    // The registered state itself is returned here. Publication then finds it already in its entry
    // and only renews the stamp.
    if (registered->loaded.load(std::memory_order_acquire)) return {Status::Ok(), registered};
    const RuntimeLoadFailureRecord& failure = fields->failure;
    // Until retry_at the recorded failure is answered again without touching the models; at
    // exactly retry_at a new load may start.
    if (failure.present && RuntimeSteadyNow() < failure.retry_at) {
      return {Status::Error(failure.code, failure.message, failure.failure_class), nullptr};
    }
  }
  auto candidate = std::make_shared<NativeState>(configuration, model_root, overrides);
  Status status;
  try {
    inference::ScopedInferenceTermination termination([&cancel] { return Ask(cancel); });
    status = EnsureLoaded(*candidate, [&](double fraction) {
      if (Ask(cancel)) return false;
      // Cancel is asked before each report. A fraction of 0.04 is still reported as verifying,
      // 0.05 as loading.
      return Tell(report, fraction <= 0.04 ? RuntimeLoadPhase::kVerifying : RuntimeLoadPhase::kLoading,
                  fraction);
    });
  } catch (const std::exception& e) {
    status = Status::Error(StatusCode::kInternal, std::string("Runtime load failed: ") + e.what(),
                           FailureClass::kOther);
  } catch (...) {
    status = Status::Error(StatusCode::kInternal, "Runtime load failed", FailureClass::kOther);
  }
  // Leaving before the recording step keeps a cancelled load from starting a backoff that would
  // block the next attempt.
  if (status.code == StatusCode::kCancelled) return {std::move(status), nullptr};
  if (!status.ok()) {
    const NativeState::LoadLock fields = registered->Lock();
    // The lock was free during the load, so another load may have filled the registered state
    // meanwhile. A loaded state gets no failure record, though this caller still receives its
    // error.
    if (!registered->loaded.load(std::memory_order_acquire)) internal::RecordLoadFailure(fields, status);
    return {std::move(status), nullptr};
  }
  if (Ask(cancel)) return {CancelledStatus(), nullptr};

  if (prewarm) {
    // A refused report is not the same as a cancel. Without a cancel the warm-up is skipped and
    // the loaded candidate is still returned, not marked as warmed.
    if (!Tell(report, RuntimeLoadPhase::kWarmingUp, 0.97)) {
      if (Ask(cancel)) return {CancelledStatus(), nullptr};
    } else {
      bool yielded = false;
      inference::LivePortraitWarmUpTimings timings;
      Status warm;
      const NativeState::LoadLock fields = candidate->Lock();  // private until published
      {
        inference::ScopedInferenceTermination termination([&cancel] { return Ask(cancel); });
        // Returning true asks the warm-up to stop. Both a cancel and a refused report do so, and
        // yielded is set only for the refusal, so the two can be told apart afterwards.
        warm = fields->live_portrait.WarmUp(&timings, [&] {
          if (Ask(cancel)) return true;
          if (Tell(report, RuntimeLoadPhase::kWarmingUp, 0.98)) return false;
          yielded = true;
          return true;
        });
      }
      // Tested before warm.ok(), because a warm-up stopped on request may report an error although
      // the loaded models are usable. The candidate goes out without the warmed mark.
      if (yielded && !Ask(cancel)) {
        WriteDiagnosticLogLine("runtime prewarm yielded to a foreground load");
        return {Status::Ok(), candidate};
      }
      if (!warm.ok()) return {std::move(warm), nullptr};
      if (Ask(cancel)) return {CancelledStatus(), nullptr};
      fields->warmed = true;
      WriteDiagnosticLogLine(WarmUpSummary(*fields, timings.total_ms));
    }
  }
  // The result is ignored on purpose: the set is ready, and a refusal at this point changes
  // nothing.
  Tell(report, RuntimeLoadPhase::kWarmingUp, 0.99);
  return {Status::Ok(), candidate};
}

// Adds advice to a copy of the recorded failure, so the stored message stays plain and suffixes do
// not pile up over repeated calls. A retryable failure gets a countdown, a poison one nothing, and
// the others the hint about settings.
Status WithBackoffSuffix(const RuntimeLoadFailureRecord& failure, SteadyTime now) {
  Status status = Status::Error(failure.code, failure.message, failure.failure_class);
  if (failure.recovery == inference::FailureRecovery::kRetryable) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(failure.retry_at - now).count();
    // Rounds up to whole seconds and shows at least 1. With 2.1 s left, (2,100,000,000 +
    // 999,999,999) / 1,000,000,000 gives 3; with nothing left the division gives 0 and the text
    // says 1.
    const std::int64_t seconds = std::max<std::int64_t>(1, (remaining + 999'999'999) / 1'000'000'000);
    status.message += kRetrySuffix + std::to_string(seconds) + " s.";
  } else if (failure.recovery != inference::FailureRecovery::kPoison) {
    status.message += kPermanentSuffix;
  }
  return status;
}

// from_backoff is true when a stored failure was answered without a new attempt, and false when an
// attempt was made and failed.
void FillOutcome(RuntimeLoadOutcome* outcome, const RuntimeLoadFailureRecord& failure, bool from_backoff) {
  if (!outcome) return;
  outcome->from_backoff = from_backoff;
  outcome->recovery = failure.recovery;
  outcome->retry_at = failure.retry_at;
}

}  // namespace

// The closure owns its arguments, so it does not depend on the caller's variables. Build borrows
// them by reference for the length of one run.
inference::RuntimeLoadBuildOperation MakeRuntimeLoadOperation(
    inference::ProviderConfiguration configuration, std::filesystem::path model_root,
    std::vector<inference::ValidationModelOverride> overrides, bool prewarm) {
  return [configuration = std::move(configuration), model_root = std::move(model_root),
          overrides = std::move(overrides), prewarm](const inference::RuntimeLoadCancelPredicate& cancel,
                                                     const inference::RuntimeLoadProgressReporter& report) {
    return Build(configuration, model_root, overrides, prewarm, cancel, report);
  };
}

// The returned closure answers true when the key's entry holds the loaded set. It answers false
// for a missing or unloaded candidate, or when a different state under the key is already loaded.
inference::RuntimeLoadPublication MakeRuntimeLoadPublication(std::string key) {
  return [key = std::move(key)](const std::shared_ptr<void>& erased) {
    // The cast is unchecked, so the erased pointer must really be a NativeState, as the build
    // operation above returns.
    const auto candidate = std::static_pointer_cast<NativeState>(erased);
    if (!candidate || !candidate->loaded.load(std::memory_order_acquire)) return false;
    // Locks are taken in the order pointer mutex, registry mutex, state load lock. Code that needs
    // several of them must keep this order or risk a deadlock.
    std::lock_guard pointer_lock(internal::StatePointerMutex());
    internal::RuntimeRegistry& registry = internal::EnsureRegistry();
    std::lock_guard registry_lock(registry.mutex);
    // An unknown key creates an empty entry here, which the next branch fills.
    auto& entry = registry.entries[key];
    if (!entry.state) {
      entry.state = candidate;
    } else if (entry.state != candidate) {
      // Callers may already hold this state, so it is filled in place instead of being replaced;
      // they then see it become loaded.
      const NativeState::LoadLock into = entry.state->Lock();
      if (entry.state->loaded.load(std::memory_order_acquire)) return false;
      Transplant(*entry.state, *into, *candidate);
    }
    // The entry gets the newest stamp before eviction runs: with the counter at 7 it is stamped 8.
    entry.stamp = ++registry.stamp_counter;
    internal::EvictIdleRuntimeStates(registry, key);
    return true;
  };
}

// Returns ok only when this very state is loaded. When outcome is given, it is filled for a stored
// or newly recorded failure and left alone on the other paths.
Status EnsureLoadedThroughCoordinator(NativeState& state, const std::string& key,
                                      const RuntimeLoadProgress& progress, RuntimeLoadOutcome* outcome) {
  const SteadyTime began = RuntimeSteadyNow();
  inference::ProviderConfiguration configuration;
  std::filesystem::path model_root;
  std::vector<inference::ValidationModelOverride> overrides;
  {
    // The settings are copied out so that the lock can be dropped before the coordinator is
    // called. The build and the publication lock the registered state, which may be this one.
    const NativeState::LoadLock fields = state.Lock();
    if (state.loaded.load(std::memory_order_acquire)) return Status::Ok();
    if (fields->failure.present && began < fields->failure.retry_at) {
      FillOutcome(outcome, fields->failure, true);
      return WithBackoffSuffix(fields->failure, began);
    }
    configuration = fields->configuration;
    model_root = fields->model_root;
    overrides = fields->overrides;
  }
  inference::RuntimeLoadResult result;
  try {
    const std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator = RuntimeLoadCoordinatorInstance();
    if (!coordinator) return Status::Error(StatusCode::kCancelled, "Runtime load admission is closed");
    // Foreground loads pass false for prewarm, so the caller does not wait for a warm-up. The
    // phase is dropped, and a missing progress callback means go on.
    result = coordinator->LoadForeground(
        key,
        MakeRuntimeLoadOperation(std::move(configuration), std::move(model_root), std::move(overrides),
                                 false),
        MakeRuntimeLoadPublication(key), {},
        [&progress](RuntimeLoadPhase, double fraction) { return progress ? progress(fraction) : true; });
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Runtime load failed: ") + e.what(),
                         FailureClass::kOther);
  }
  if (result.waited_behind_background_provider_call) {
    WriteDiagnosticLogLine("runtime load wait_class=active-background-provider-call key=" + key);
  }
  const NativeState::LoadLock fields = state.Lock();
  // The state is asked before the result, so a load that reported an error still counts as success
  // if this state was filled in the meantime.
  if (state.loaded.load(std::memory_order_acquire)) return Status::Ok();
  if (ToInt(result.status.code) >= 2) {
    // Build may already have recorded this failure. If the attempt began at 100 s, a record from
    // 103 s is kept, while one from 90 s belongs to an earlier attempt and is replaced.
    if (!(fields->failure.present && fields->failure.failed_at >= began)) {
      internal::RecordLoadFailure(fields, result.status);
    }
    FillOutcome(outcome, fields->failure, false);
  }
  if (result.status.ok()) {
    // The load was published into a newer registry entry for this key; this state stays
    // unloaded, and the caller must fetch the registry's state again rather than use it.
    return Status::Error(StatusCode::kCancelled, "Runtime state was replaced while loading");
  }
  return std::move(result.status);
}

// Only an unclassified status is given a class; one that was set closer to the failure is kept.
Status ClassifiedRuntimeLoadFailure(Status status) {
  if (status.failure_class == FailureClass::kUnclassified &&
      (status.code == StatusCode::kFailedPrecondition || status.code == StatusCode::kInvalidArgument)) {
    status.failure_class = FailureClass::kIntegrityOrConfiguration;
  }
  return status;
}

// Under an automatic or CPU request a retryable failure is turned into a permanent one. Other
// requests, and other kinds of recovery, pass through unchanged.
inference::FailureRecovery RuntimeLoadFailureRecovery(const inference::ProviderConfiguration& configuration,
                                                      const Status& status) {
  const inference::FailureRecovery recovery = inference::RecoveryForFailure(status);
  const bool cpu_or_auto = configuration.request == inference::InferenceBackendRequest::kAuto ||
                           configuration.request == inference::InferenceBackendRequest::kCpu;
  return recovery == inference::FailureRecovery::kRetryable && cpu_or_auto
             ? inference::FailureRecovery::kPermanent
             : recovery;
}

}  // namespace quorbelix::native::runtime
