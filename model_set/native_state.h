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
// The loaded flag is read without the load mutex (acquire); a load sets it last (release). The
// model set and its load record (NativeState::Fields) are reached only through Lock() or
// TryLock(), which hold the load mutex for as long as the accessor lives; a private candidate
// that no other thread can see takes its own uncontended lock the same way.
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
  // The model set and its load record. They change only with the load mutex held, or on a
  // private candidate that no other thread can see; Lock() and TryLock() are the only way in.
  struct Fields {
    bool warmed = false;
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

  // The fields with the state's load mutex held for the accessor's life.
  class LoadLock {
   public:
    bool owns_lock() const { return lock_.owns_lock(); }
    // Only while owns_lock().
    Fields& operator*() const { return *fields_; }
    Fields* operator->() const { return fields_; }
    const NativeState& state() const { return *state_; }

   private:
    friend class NativeState;
    LoadLock(std::unique_lock<std::mutex> lock, NativeState& state)
        : lock_(std::move(lock)), state_(&state), fields_(&state.fields_) {}
    std::unique_lock<std::mutex> lock_;
    const NativeState* state_;
    Fields* fields_;
  };

  NativeState(inference::ProviderConfiguration configuration, std::filesystem::path model_root,
              std::vector<inference::ValidationModelOverride> overrides);
  NativeState(const NativeState&) = delete;
  NativeState& operator=(const NativeState&) = delete;

  // Waits for the load mutex.
  LoadLock Lock();
  // Takes the load mutex only when it is free; check owns_lock().
  LoadLock TryLock();
  // The model set of a state whose loaded flag the caller saw set, read without the load mutex:
  // a load never changes a loaded state's selection, configuration, fingerprint or components
  // (a reload publishes another state), and the LivePortrait runtime guards its own residency.
  // The temporal pair and the load record are not for this path: they change under Lock().
  const Fields& Loaded() const { return fields_; }

  FairRuntimeSemaphore runtime_semaphore{1};
  // Held by a render, after a permit of runtime_semaphore, while it uses the components; the
  // idle arena trim only tries it.
  std::mutex runtime_mutex;
  const std::uint64_t identity;
  // Set last by a load (release), read without the load mutex (acquire).
  std::atomic<bool> loaded{false};
  // The moving decoder tiers were warmed up; read by renders without the load mutex.
  std::atomic<bool> moving_tier_warmed{false};

 private:
  std::mutex load_mutex_;
  Fields fields_;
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

// The steady clock the runtime's back-off reads (tests replace it through native_state_testing.h).
SteadyTime RuntimeSteadyNow();

// How many entries the registry holds (0 without a registry); for tests and diagnostics.
std::size_t RuntimeRegistrySize();

}  // namespace quorbelix::native::runtime
