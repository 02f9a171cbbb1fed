/*
 * Opens and shuts down the model runtime, and drops or resets one registry entry after a hardware
 * setting changed. Opening and shut-down both take the runtime activity mutex exclusively, so
 * neither overlaps work that holds it. Shut-down and reset reach the registry through the state
 * pointer mutex. The reset works in two passes: it copies out what it needs under the locks,
 * prechecks with none of them held, then locks again to erase.
 */
#include "model_set/runtime_ownership.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/diagnostic_log.h"
#include "detail/generated/generated_feature_runtime.h"
#include "inference/runtime/cuda_admission.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/model_integrity.h"
#include "inference/runtime/runtime_admission.h"
#include "inference/runtime/runtime_admission_internal.h"
#include "model_set/native_state_internal.h"

namespace quorbelix::native::runtime {

void OpenRuntimeAdmission() {
  try {
    std::unique_lock activity(RuntimeActivityMutex());
    RuntimeShutdownRequested().store(false, std::memory_order_release);
    RuntimeAdmissionEpoch().fetch_add(1, std::memory_order_acq_rel);
    // Stored last with release order: a thread that reads true with acquire order also sees the
    // cleared shut-down flag and the new epoch.
    RuntimeNativeAdmissionOpen().store(true, std::memory_order_release);
    WriteDiagnosticLogLine("runtime load admission opened");
  } catch (...) {
    // Opening never fails towards global setup.
  }
}

void ShutdownRuntimeOwnership() {
  try {
    std::lock_guard pressure(RuntimePressureOperationMutex());
    WriteDiagnosticLogLine("runtime shutdown begin");
    // The coordinator is joined before the activity mutex is taken, so this thread never holds
    // that mutex while it waits for the join.
    JoinDetachedRuntimeLoadCoordinator(CloseAdmissionAndDetachRuntimeLoadCoordinator(true), "factory-unload");
    // Held until the function ends, so the teardown below runs with no other holder of the
    // activity mutex.
    std::unique_lock activity(RuntimeActivityMutex());
    std::lock_guard pointer(internal::StatePointerMutex());
    // States still held elsewhere live on until their holders let go.
    internal::RegistryPointer().reset();
    inference::ReleaseResidentGeneratedFeatureSessions();
    inference::ShutdownModelIntegrityVerification();
    inference::ShutdownInferenceWatcher();
    // The inference environment goes last, after the registry's references and the resident
    // sessions have been released.
    inference::ShutdownOrtEnvironment();
    WriteDiagnosticLogLine("runtime shutdown complete");
  } catch (...) {
    // A failing step ends the shut-down quietly; the flags set so far stay set.
  }
}

void ResetRuntimeLoadStateForUserChange(const std::string& key,
                                        const inference::ProviderConfiguration& configuration) {
  try {
    std::shared_ptr<NativeState> state;
    {
      std::lock_guard pointer(internal::StatePointerMutex());
      auto& registry = internal::RegistryPointer();
      if (!registry) return;
      std::lock_guard registry_lock(registry->mutex);
      const auto found = registry->entries.find(key);
      if (found == registry->entries.end() || !found->second.state) return;
      state = found->second.state;
    }

    bool auto_on_cpu = false;
    std::uint64_t placement_bytes = 0;
    inference::CudaPlacement required = inference::CudaPlacement::kAll;
    {
      const NativeState::LoadLock fields = state->Lock();
      // An unloaded state stays in the registry and at most loses its recorded failure; the
      // precheck below concerns loaded states only.
      if (!state->loaded.load(std::memory_order_acquire)) {
        if (fields->failure.present) {
          WriteDiagnosticLogLine("runtime load failure cleared reason=hardware-setting-change class=" +
                                 std::string(inference::ToString(fields->failure.failure_class)) +
                                 " key=" + key);
          fields->failure.Clear();
        }
        return;
      }
      const inference::ProviderSelection& selection = fields->selection;
      auto_on_cpu = fields->configuration.request == inference::InferenceBackendRequest::kAuto &&
                    selection.backend == inference::ResolvedInferenceBackend::kCpu;
      const bool cuda = selection.backend == inference::ResolvedInferenceBackend::kCuda;
      const bool partly_on_cpu = cuda && fields->live_portrait.DecodersPartlyOnCpu();
      const bool partial_cuda =
          cuda && (selection.cuda_placement != inference::CudaPlacement::kAll || partly_on_cpu);
      // Only two cases go on: an automatic choice that ended on the CPU, and a CUDA load that is
      // not wholly on the device.
      if (!auto_on_cpu && !partial_cuda) return;
      // Takes the larger of the two placements, with kAll as the neutral lowest value. A selection
      // of kAll with decoders partly on the CPU thus counts as kMovingDecoder.
      required = std::max(selection.cuda_placement, partly_on_cpu ? inference::CudaPlacement::kMovingDecoder
                                                                  : inference::CudaPlacement::kAll);
      placement_bytes = auto_on_cpu ? 0 : selection.placement_bytes;
    }
    const char* kept_word = auto_on_cpu ? "runtime auto cpu kept" : "runtime cuda placement kept";
    inference::CudaPlacement placement = inference::CudaPlacement::kAll;
    const Status precheck = inference::PrecheckCudaAdmission(configuration, &placement, placement_bytes);
    if (!precheck.ok()) {
      WriteDiagnosticLogLine(std::string(kept_word) +
                             " reason=hardware-setting-change precheck=" + precheck.message + " key=" + key);
      return;
    }
    // A larger value means less on the device, so the state is kept unless the precheck offers a
    // smaller one: required kMovingDecoder is dropped for kAll, but kept for kMovingDecoder. An
    // automatic CPU state skips this test, since any admissible placement is reason to drop it.
    if (!auto_on_cpu && required <= placement) {
      WriteDiagnosticLogLine("runtime cuda placement kept reason=hardware-setting-change placement=" +
                             std::string(inference::ToString(placement)) + " key=" + key);
      return;
    }
    bool dropped = false;
    {
      std::lock_guard pointer(internal::StatePointerMutex());
      auto& registry = internal::RegistryPointer();
      if (registry) {
        std::lock_guard registry_lock(registry->mutex);
        const auto found = registry->entries.find(key);
        // The locks were free during the precheck, so the entry may have been replaced meanwhile;
        // only the state examined above is erased. The local reference keeps that state alive past
        // both locks, so erasing the entry does not destroy it while they are held.
        if (found != registry->entries.end() && found->second.state == state) {
          registry->entries.erase(found);
          dropped = true;
        }
      }
    }
    if (dropped) {
      WriteDiagnosticLogLine(
          std::string(auto_on_cpu ? "runtime auto cpu dropped" : "runtime cuda placement dropped") +
          " reason=hardware-setting-change precheck=admissible placement=" + inference::ToString(placement) +
          " key=" + key);
    }
  } catch (...) {
    // The reset is best effort; the next render loads as usual.
  }
}

}  // namespace quorbelix::native::runtime
