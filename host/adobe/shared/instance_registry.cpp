/*
 * Turns the host's call data into an engine id, and an engine id into the shared engine state that
 * serves it. Creating a state and closing the registry both run under the lifecycle mutex, so the
 * two cannot interleave. Setdown empties the registry into a local map first and shuts the states
 * down afterwards, and setup opens the registry again.
 */
#include "host/adobe/shared/instance_registry.h"

#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host/adobe/shared/state_storage.h"
#include "platform/never_destroyed.h"

namespace quorbelix::adobe {

ModuleRuntime& ModuleRuntime::Instance() {
  static ModuleRuntime* const runtime = NeverDestroyed(new ModuleRuntime());
  return *runtime;
}

std::shared_ptr<ProductionEffectState> EngineInstance(std::int64_t engine_id) {
  ModuleRuntime& runtime = ModuleRuntime::Instance();
  std::lock_guard lock(runtime.lifecycle_mutex);
  // A creation either finishes before Close takes the map, and is then shut down with the others,
  // or runs later and finds the registry closed.
  if (Module().shutting_down.load(std::memory_order_acquire)) return nullptr;
  return runtime.registry.FindOrCreate(engine_id);
}

void ShutDownInstances() {
  ModuleRuntime& runtime = ModuleRuntime::Instance();
  AppliedInstanceRegistry<ProductionEffectState>::Instances instances;
  {
    std::lock_guard lock(runtime.lifecycle_mutex);
    instances = runtime.registry.Close();
  }
  // The local map's shared pointers keep each state alive through its Shutdown, even if its other
  // owners let go meanwhile.
  for (const auto& [engine_id, instance] : instances) {
    if (instance != nullptr) instance->Shutdown();
  }
}

void ReopenInstances() { ModuleRuntime::Instance().registry.Reopen(); }

std::optional<std::int64_t> QueryFilterInstanceId(const PF_InData* in_data) {
  if (in_data == nullptr) return std::nullopt;
  SuiteScope<PF_UtilitySuite> utility(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion4);
  if (!utility || utility->GetFilterInstanceID == nullptr) return std::nullopt;
  A_long id = 0;
  if (utility->GetFilterInstanceID(in_data->effect_ref, &id) != PF_Err_NONE) return std::nullopt;
  utility.SetSucceeded(true);
  return id;
}

std::optional<std::int64_t> InstanceEngineId(const PF_InData* in_data) {
  if (in_data == nullptr) return std::nullopt;
  if (in_data->appl_id != PF_ApplId_AFTER_EFFECTS) return QueryFilterInstanceId(in_data);
  const AfterEffectsSequence stored = ReadAfterEffectsSequence(in_data);
  if (!stored.uuid) return std::nullopt;
  std::lock_guard lock(Module().liveness_mutex);
  return ae::InstanceUuids().EngineId(*stored.uuid);
}

}  // namespace quorbelix::adobe
