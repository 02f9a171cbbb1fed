#pragma once
// One loaded model set as renders use it, and the process registry that shares one per
// provider route.
//
// A NativeState holds, for one route (provider configuration, model root, validation
// overrides): the face detector and landmark refiner on the resolved provider, a CPU pair for
// temporal localisation, the LivePortrait runtime, the selection they were loaded with, the
// fingerprint of the installed model manifest and the record of the last failed load. The
// registry keeps at most three idle states; a state someone still holds is never evicted.
//
// Lock order of the runtime, outermost first: RuntimePressureOperationMutex; the coordinator
// mutex; RuntimeActivityMutex; the load coordinator's own lock; the state-pointer mutex; the
// registry mutex; a state's load mutex. Renders hold a state's runtime lease (one permit of its
// runtime semaphore, then its runtime mutex) while they use its components.
//
// The loaded flag is the only field read without the load mutex (acquire); a load sets it
// last (release). Everything else changes only under the load mutex, or on a private candidate
// that no other thread can see.
//
// Namespace quorbelix::native::runtime (the qualified names the renderer and host code use).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fair_runtime_semaphore.h"
#include "core/status.h"
#include "inference/liveportrait/liveportrait_runtime.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/provider_configuration.h"
#include "inference/runtime/provider_selection.h"
#include "tracking/landmark_refiner.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix::native::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;

// The last failed load of a state and its back-off.
struct RuntimeLoadFailureRecord {
  StatusCode code = StatusCode::kOk;
  std::string message;
  FailureClass failure_class = FailureClass::kUnclassified;
  inference::FailureRecovery recovery = inference::FailureRecovery::kNone;
  SteadyTime failed_at{};
  SteadyTime retry_at{};            // SteadyTime::max() = never
  std::uint32_t failure_count = 0;  // saturates at 4294967295
  bool present = false;

  void Clear();
};

class NativeState {
 public:
  NativeState(inference::ProviderConfiguration configuration, std::filesystem::path model_root,
              std::vector<inference::ValidationModelOverride> overrides);
  NativeState(const NativeState&) = delete;
  NativeState& operator=(const NativeState&) = delete;

  std::mutex load_mutex;
  FairRuntimeSemaphore runtime_semaphore{1};
  // Held by a render, after a permit of runtime_semaphore, while it uses the components; the
  // idle arena trim only tries it.
  std::mutex runtime_mutex;
  const std::uint64_t identity;
  std::atomic<bool> loaded{false};
  bool warmed = false;
  // The moving decoder tiers were warmed up; read by renders without the load mutex.
  std::atomic<bool> moving_tier_warmed{false};
  inference::ProviderConfiguration configuration;
  std::filesystem::path model_root;
  std::vector<inference::ValidationModelOverride> overrides;
  inference::ProviderSelection selection;
  YuNetFaceDetector detector;
  LandmarkRefiner refiner;
  YuNetFaceDetector temporal_detector;
  LandmarkRefiner temporal_refiner;
  bool temporal_loaded = false;
  Status temporal_failure;
  inference::LivePortraitRuntime live_portrait;
  std::uint64_t manifest_fingerprint = 0;
  RuntimeLoadFailureRecord failure;
};

// The next process-unique identity: 1 first, never 0.
std::uint64_t AllocateNativeStateIdentity();

// The registry key of a route: 64 lowercase hexadecimal digits.
std::string RuntimeStateKey(const inference::ProviderConfiguration& configuration,
                            const std::filesystem::path& model_root,
                            const std::vector<inference::ValidationModelOverride>& overrides);

// The registry's state for the route, created unloaded when absent. Any thread; every caller of
// one key receives the same object while it is registered.
std::shared_ptr<NativeState> State(const inference::ProviderConfiguration& configuration,
                                   const std::filesystem::path& model_root,
                                   const std::vector<inference::ValidationModelOverride>& overrides);

// Points the route at the installed model folder without overrides. Always success.
Status ConfigureLocalValidationModels(inference::ProviderConfiguration& configuration,
                                      std::filesystem::path& model_root,
                                      std::vector<inference::ValidationModelOverride>& overrides);

// The steady clock the runtime's back-off reads; tests replace it (an empty function restores
// the real clock).
SteadyTime RuntimeSteadyNow();
void SetRuntimeSteadyClockForTesting(std::function<SteadyTime()> clock);

// How many entries the registry holds (0 without a registry); for tests and diagnostics.
std::size_t RuntimeRegistrySize();

}  // namespace quorbelix::native::runtime
