/*
 * Works on the model sets held in the registry: it empties the registry under memory pressure,
 * takes poisoned CUDA states out of it, trims idle ones, and queues a background load. The
 * activity mutex separates these jobs: the pressure release takes it exclusively, while the trim
 * and the prewarm request share it. Where several locks are held, the order is activity mutex,
 * state-pointer mutex, registry mutex, then a state's load mutex. A render-arrival counter lets
 * the trim notice a new render and stop.
 */
#include "model_set/memory_pressure.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "detail/generated/generated_feature_runtime.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/runtime_admission.h"
#include "inference/runtime/runtime_admission_internal.h"
#include "model_set/coordinated_load.h"
#include "model_set/model_set_loading_internal.h"
#include "model_set/native_state_internal.h"
#include "platform/never_destroyed.h"

namespace quorbelix::native::runtime {
namespace {

std::atomic<std::uint64_t>& RenderArrivalEpoch() {
  static auto* epoch = NeverDestroyed(new std::atomic<std::uint64_t>(0));
  return *epoch;
}

// Gives a permit of the runtime semaphore back on every path.
class PermitReturn {
 public:
  explicit PermitReturn(FairRuntimeSemaphore& semaphore) : semaphore_(semaphore) {}
  ~PermitReturn() { semaphore_.Release(); }
  PermitReturn(const PermitReturn&) = delete;
  PermitReturn& operator=(const PermitReturn&) = delete;

 private:
  FairRuntimeSemaphore& semaphore_;
};

}  // namespace

// The coordinator is joined before any lock is taken here. A publication on its worker needs the
// state-pointer mutex, so joining while holding that mutex could wait forever. Admission stays
// closed on return, until ReopenRuntimeNativeAdmissionAfterPressure opens it.
void ReleaseNativeAccelerationForMemoryPressure() {
  JoinDetachedRuntimeLoadCoordinator(CloseAdmissionAndDetachRuntimeLoadCoordinator(false), "memory-pressure");
  try {
    // The exclusive lock waits until a running trim or prewarm request has given up its shared
    // lock.
    std::unique_lock activity(RuntimeActivityMutex());
    std::lock_guard pointer(internal::StatePointerMutex());
    if (auto& registry = internal::RegistryPointer()) {
      std::lock_guard registry_lock(registry->mutex);
      for (auto& [key, entry] : registry->entries) {
        if (!entry.state) continue;
        entry.state->Lock()->live_portrait.ReleaseNativeAcceleration();
      }
      // States still held elsewhere live on until released; every later render loads afresh.
      registry->entries.clear();
      registry->stamp_counter = 0;
    }
    inference::ReleaseResidentGeneratedFeatureSessions();
  } catch (...) {
    WriteDiagnosticLogLine("runtime memory-pressure release failed");
  }
}

void ReopenRuntimeNativeAdmissionAfterPressure() {
  if (RuntimeShutdownRequested().load(std::memory_order_acquire)) return;
  // The epoch is raised before admission opens, so a thread that reads the open flag with acquire
  // order also sees the new epoch.
  RuntimeAdmissionEpoch().fetch_add(1, std::memory_order_acq_rel);
  RuntimeNativeAdmissionOpen().store(true, std::memory_order_release);
}

std::uint64_t QuarantinePoisonedStates() {
  // Declared outside the try block, so states already taken out are still retained if a later step
  // throws.
  std::vector<std::shared_ptr<NativeState>> removed;
  try {
    std::lock_guard pointer(internal::StatePointerMutex());
    auto& registry = internal::RegistryPointer();
    if (!registry) return 0;
    std::lock_guard registry_lock(registry->mutex);
    for (auto it = registry->entries.begin(); it != registry->entries.end();) {
      bool quarantine = false;
      if (it->second.state) {
        // The load lock ends with this block, before the state is moved out and its entry erased.
        const NativeState::LoadLock fields = it->second.state->Lock();
        quarantine =
            it->second.state->loaded.load(std::memory_order_acquire) && fields->selection.accelerated;
      }
      if (quarantine) {
        removed.push_back(std::move(it->second.state));
        it = registry->entries.erase(it);
      } else {
        ++it;
      }
    }
  } catch (...) {
    // Whatever was taken out is still kept alive below.
  }
  // Runs after the registry locks are released. Moving the pointers on keeps the CUDA sessions
  // from being destroyed when `removed` goes out of scope.
  for (auto& state : removed) inference::RetainForeverAfterCudaPoison(std::move(state));
  if (!removed.empty()) {
    WriteDiagnosticLogLine("runtime quarantined poisoned cuda states count=" +
                           std::to_string(removed.size()));
  }
  return removed.size();
}

std::uint64_t TrimResidentDeviceArenas() {
  std::uint64_t trimmed = 0;
  try {
    std::shared_lock activity(RuntimeActivityMutex());
    if (RuntimeShutdownRequested().load(std::memory_order_acquire)) return 0;
    // Shared pointers are copied under the registry locks and those locks are then dropped, so
    // renders can use the registry during the trim, and a state stays alive even if its entry is
    // erased meanwhile.
    std::vector<std::shared_ptr<NativeState>> states;
    {
      std::lock_guard pointer(internal::StatePointerMutex());
      if (auto& registry = internal::RegistryPointer()) {
        std::lock_guard registry_lock(registry->mutex);
        for (const auto& [key, entry] : registry->entries) {
          if (entry.state) states.push_back(entry.state);
        }
      }
    }
    // An arrival counts as a stop when the counter differs from this value: with 7 read here, a
    // render that makes it 8 ends the loop before the next state.
    const std::uint64_t epoch = RuntimeRenderArrivalEpoch();
    inference::ScopedInferenceTermination termination(
        [epoch] { return RuntimeRenderArrivalEpoch() != epoch; });
    for (const auto& state : states) {
      if (RuntimeRenderArrivalEpoch() != epoch) break;
      if (!state->runtime_semaphore.TryAcquire()) continue;  // a render uses or awaits it
      // Wraps the permit as soon as it is taken, so the `continue` statements below and an
      // exception also give it back.
      PermitReturn permit(state->runtime_semaphore);
      const NativeState::LoadLock fields = state->TryLock();
      if (!fields.owns_lock()) continue;
      std::unique_lock runtime(state->runtime_mutex, std::try_to_lock);
      if (!runtime.owns_lock()) continue;
      // Tested only now, under the state's own locks, because the list was copied earlier without
      // looking at whether its states were loaded.
      if (state->loaded.load(std::memory_order_acquire) && fields->selection.accelerated) {
        fields->live_portrait.TrimDeviceArenas();
        ++trimmed;
      }
    }
  } catch (...) {
    // A failure ends the trim early with what it has counted.
  }
  return trimmed;
}

void NoteRuntimeRenderArrival() { RenderArrivalEpoch().fetch_add(1); }

std::uint64_t RuntimeRenderArrivalEpoch() { return RenderArrivalEpoch().load(std::memory_order_acquire); }

void RequestConfiguredRuntimePrewarm(inference::ProviderConfiguration configuration) {
  try {
    std::shared_lock activity(RuntimeActivityMutex());
    if (RuntimeShutdownRequested().load(std::memory_order_acquire)) {
      WriteDiagnosticLogLine("runtime prewarm rejected reason=factory-unload");
      return;
    }
    const std::filesystem::path model_root = InstalledModelDirectory();
    // The key is computed before the configuration is moved into the load operation, and the
    // operation and its publication are queued under that same key.
    const std::string key = RuntimeStateKey(configuration, model_root, {});
    const std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator = RuntimeLoadCoordinatorInstance();
    if (!coordinator) {
      WriteDiagnosticLogLine("runtime prewarm rejected reason=admission-closed");
      return;
    }
    const bool accepted = coordinator->QueueBackground(
        key, MakeRuntimeLoadOperation(std::move(configuration), model_root, {}, true),
        MakeRuntimeLoadPublication(key));
    WriteDiagnosticLogLine(std::string("runtime prewarm queued disposition=") +
                           (accepted ? "accepted" : "deduplicated-or-stopping") + " key=" + key);
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    WriteDiagnosticLogLine("runtime prewarm deferred reason=" +
                           (reason.empty() ? std::string("unknown") : reason));
  } catch (...) {
    WriteDiagnosticLogLine("runtime prewarm deferred reason=unknown");
  }
}

}  // namespace quorbelix::native::runtime
