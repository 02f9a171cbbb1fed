#pragma once
// Coordinated loads: model sets are loaded on the load coordinator's worker thread, never on a
// render thread, and become visible to renders only through a publication into the registry.
//
// MakeRuntimeLoadOperation builds the coordinator's build operation for a route: it loads a
// private candidate with EnsureLoaded under the coordinator's cancel predicate (optionally
// warming it up, yielding to foreground requests) and returns it. MakeRuntimeLoadPublication
// installs a loaded candidate under its registry key: it stores the candidate, or moves its
// contents into the unloaded state already registered, so renders holding that state see the
// loaded sessions. EnsureLoadedThroughCoordinator is a render's foreground load.
//
// Build operations and publications run on the coordinator's worker; the publication runs
// under the coordinator's lock and takes the state-pointer mutex, the registry mutex and the
// registered state's load mutex in that order. The foreground load holds the state's load
// mutex only for its checks and for recording, never while it waits.
//
// Namespace quorbelix::native::runtime (the qualified names the renderer and host code use).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/status.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/runtime_load_coordinator.h"
#include "model_set/model_set_loading.h"
#include "model_set/native_state.h"

namespace quorbelix::native::runtime {

struct RuntimeLoadOutcome {
  bool from_backoff = false;  // the status is the recorded failure; no load was attempted
  inference::FailureRecovery recovery = inference::FailureRecovery::kNone;
  SteadyTime retry_at{};
};

inference::RuntimeLoadBuildOperation MakeRuntimeLoadOperation(
    inference::ProviderConfiguration configuration, std::filesystem::path model_root,
    std::vector<inference::ValidationModelOverride> overrides, bool prewarm);

inference::RuntimeLoadPublication MakeRuntimeLoadPublication(std::string key);

// Makes the registry's state for `key` loaded through the process coordinator and waits.
//   - a loaded state: success at once;
//   - a running back-off: the recorded failure with " Quorbelix will try the GPU again in <n>
//     s." (retryable), nothing (poison) or " Change Inference Backend, GPU Device or CUDA
//     Failure Policy to try again." (otherwise);
//   - no coordinator: code 1 "Runtime load admission is closed";
//   - the coordinator's own outcomes (code 1) unrecorded; load failures recorded on `state`.
// When the load succeeded but was published into a newer registry entry, so that `state` is
// still unloaded, code 1 "Runtime state was replaced while loading" tells the caller to fetch
// the state again.
Status EnsureLoadedThroughCoordinator(NativeState& state, const std::string& key,
                                      const RuntimeLoadProgress& progress,
                                      RuntimeLoadOutcome* outcome = nullptr);

// The status with class integrity-or-configuration when it was unclassified with code 6 or 7.
Status ClassifiedRuntimeLoadFailure(Status status);

// RecoveryForFailure of the status, with retryable made permanent under an auto or cpu request.
inference::FailureRecovery RuntimeLoadFailureRecovery(const inference::ProviderConfiguration& configuration,
                                                      const Status& status);

}  // namespace quorbelix::native::runtime
