#pragma once
// The registry of applied effect instances: one engine state per engine id, created lazily by the
// first command or render that asks for it, taken out by the releases or at global setdown.
//
// Lock order: the module runtime's lifecycle mutex before the registry's map mutex; an instance's
// own locks are taken only after both are released, except that a new instance is constructed
// while both are held. The liveness mutex is never held together with either.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/adobe/shared/effect_state.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// Engine id -> engine state, closed from global setdown to the next global setup. `State` needs a
// default constructor and IsShutDown().
template <typename State>
class AppliedInstanceRegistry {
 public:
  using Instances = std::map<std::int64_t, std::shared_ptr<State>>;

  // The registered state, or null; never creates.
  std::shared_ptr<State> Find(std::int64_t engine_id) const {
    std::lock_guard lock(mutex_);
    const auto found = instances_.find(engine_id);
    return found == instances_.end() ? nullptr : found->second;
  }

  // The registered state, replaced by a new one when there is none or it is shut down; null while
  // the registry is closed. The caller holds the runtime's lifecycle mutex.
  std::shared_ptr<State> FindOrCreate(std::int64_t engine_id) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    std::shared_ptr<State>& entry = instances_[engine_id];
    if (entry == nullptr || entry->IsShutDown()) entry = std::make_shared<State>();
    return entry;
  }

  // Closes the registry and hands every registered state out, ordered by engine id. The caller
  // holds the runtime's lifecycle mutex.
  Instances Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(instances_, {});
  }

  // Erases the id's entry when it still holds `instance`; false when the entry changed or is gone.
  bool EraseIfHolds(std::int64_t engine_id, const std::shared_ptr<State>& instance) {
    std::lock_guard lock(mutex_);
    const auto found = instances_.find(engine_id);
    if (found == instances_.end() || found->second != instance) return false;
    instances_.erase(found);
    return true;
  }

  // Hands every registered state out, ordered by engine id, and leaves the registry empty and
  // open. The caller holds the runtime's lifecycle mutex.
  Instances TakeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(instances_, {});
  }

  void Reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

 private:
  mutable std::mutex mutex_;
  Instances instances_;
  bool closed_ = false;
};

// The process's instance machinery, created on first use and never destroyed.
struct ModuleRuntime {
  static ModuleRuntime& Instance();

  // Held while an instance is created or the registry is emptied.
  std::mutex lifecycle_mutex;
  AppliedInstanceRegistry<ProductionEffectState> registry;
};

// The engine state of the id, created when needed; null while the module is shutting down or the
// registry is closed. Allocation failures propagate.
std::shared_ptr<ProductionEffectState> EngineInstance(std::int64_t engine_id);

// Global setdown's step: closes the registry, then shuts every instance it held down in ascending
// engine-id order outside the registry's locks, and drops them.
void ShutDownInstances();
// Global setup's step: the registry accepts instances again.
void ReopenInstances();

// Premiere Pro's filter instance id of the calling effect, through "PF Utility Suite" 4; nothing
// when the suite, its function or the call fails.
std::optional<std::int64_t> QueryFilterInstanceId(const PF_InData* in_data);

// The engine id of the calling effect: in After Effects the id of the UUID its sequence data
// carries (nothing without one), in any other host the filter instance id.
std::optional<std::int64_t> InstanceEngineId(const PF_InData* in_data);

}  // namespace quorbelix::adobe
