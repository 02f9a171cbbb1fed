/*
 * Ties the host's sequence commands to the module's record of live instances. Setup picks an
 * instance id, enters it under the sequence's key, calls off pending releases and then writes the
 * sequence data; After Effects takes the id from a stored or new UUID, other hosts from the filter
 * instance id. Setdown looks up the same key, removes the entry and schedules a release of either
 * the one instance or the whole module, depending on what is still live. The registries are
 * touched only under the liveness mutex.
 */
#include "host/adobe/sequence_commands.h"

#include <mutex>
#include <optional>
#include <string>

#include "core/diagnostic_log.h"
#include "host/adobe/automatic_rights.h"
#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/idle_release.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host/adobe/shared/state_storage.h"

namespace quorbelix::adobe {
namespace {

// The value of the host's effect reference serves as the key for both the UUID registry and the
// liveness record, so setdown finds what setup entered only while the host passes the same
// reference.
std::uint64_t SequenceKey(const PF_InData* in_data) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(in_data->effect_ref));
}

void CountSequenceUp() { Module().sequence_activity.fetch_add(1, std::memory_order_relaxed); }

// Never drops below zero: with the count at 0 the loop does not run. A failed exchange reloads the
// count, so the check against zero is repeated on the fresh value.
void CountSequenceDown() {
  std::int64_t count = Module().sequence_activity.load(std::memory_order_relaxed);
  while (count > 0 &&
         !Module().sequence_activity.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
}

void MarkApplied(std::int64_t engine_id) {
  MarkFirstApplication(engine_id);
  WriteDiagnosticLogLine("adobe automatic rights marked id=" + std::to_string(engine_id));
}

PF_Err AfterEffectsSetup(PF_Cmd command, const PF_InData* in_data, PF_OutData* out_data) {
  const bool resetup = command == PF_Cmd_SEQUENCE_RESETUP;
  const bool render_only =
      resetup && ((in_data->in_flags & PF_InFlag_PROJECT_IS_RENDER_ONLY) != 0 || !OnAfterEffectsUiThread());
  AfterEffectsSequence stored;
  if (resetup) stored = ReadAfterEffectsSequence(in_data);
  const char* event = "setup";
  InstanceUuid uuid{};
  // A stored UUID counts only on re-setup. A re-setup without one gets a new UUID like a first
  // setup, but is logged as "mint".
  if (resetup && stored.uuid) {
    uuid = *stored.uuid;
    event = "resetup";
  } else {
    uuid = ae::MintInstanceUuid();
    if (resetup) event = "mint";
  }
  std::int64_t engine_id = 0;
  {
    // One lock spans the UUID check, a possible replacement and the liveness entry, so two copies
    // set up at once cannot both claim the same UUID.
    std::lock_guard lock(Module().liveness_mutex);
    if (ae::InstanceUuids().Observe(uuid, SequenceKey(in_data), render_only)) {
      // Another live layer carries this UUID (a duplicated layer): this one becomes its own
      // instance.
      uuid = ae::MintInstanceUuid();
      ae::InstanceUuids().Observe(uuid, SequenceKey(in_data), render_only);
      event = "remint";
    }
    // Taken after the duplicate check, so a reminted layer gets the engine id of its new UUID, not
    // that of the layer it was copied from.
    engine_id = ae::InstanceUuids().EngineId(uuid);
    Liveness().Observe(SequenceKey(in_data), engine_id);
  }
  CountSequenceUp();
  // An earlier setdown may have scheduled a release of the module or of this instance; a sequence
  // coming back within the delay calls both off.
  CancelIdleRelease();
  CancelInstanceRelease(engine_id);
  const PF_Err answer = WriteAfterEffectsSequence(in_data, out_data, uuid, stored.state,
                                                  resetup && in_data->sequence_data != nullptr);
  WriteDiagnosticLogLine("adobe ae instance uuid=" + ae::ShortHex(uuid) + " event=" + event +
                         " render_only=" + (render_only ? "true" : "false") +
                         " engine=" + std::to_string(engine_id) + " error=" + std::to_string(answer));
  LogSequenceLifecycle(resetup ? "resetup" : "setup");
  // Only a first setup whose state was written goes on to the dialog and the automatic rights. A
  // re-setup is an existing copy, and either session bit below also rules them out.
  if (command == PF_Cmd_SEQUENCE_SETUP && answer == PF_Err_NONE && OnAfterEffectsUiThread()) {
    const std::uint32_t session = ae::QuerySession(in_data, true);
    if ((session & (ae::kSessionRenderEngine | ae::kSessionInteractiveUiSuppressed)) == 0) {
      if (out_data != nullptr) out_data->out_flags |= PF_OutFlag_SEND_DO_DIALOG;
      MarkApplied(engine_id);
      QueueAutomaticRights(SequenceKey(in_data), engine_id, true);
    }
  }
  return answer;
}

// Here the id comes from the host and may be absent. The sequence is entered as live all the same,
// but marking, rights and cancelling an instance release are skipped without an id.
PF_Err OtherHostSetup(PF_Cmd command, const PF_InData* in_data, PF_OutData* out_data) {
  const bool resetup = command == PF_Cmd_SEQUENCE_RESETUP;
  const std::optional<std::int64_t> engine_id = QueryFilterInstanceId(in_data);
  {
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Observe(SequenceKey(in_data), engine_id);
  }
  CountSequenceUp();
  CancelIdleRelease();
  if (engine_id) CancelInstanceRelease(*engine_id);
  LogSequenceLifecycle(resetup ? "resetup" : "setup");
  const bool premiere = in_data->appl_id == PF_ApplId_PREMIERE;
  // Existing data is read and written back, so saved state survives. A re-setup without data falls
  // through to a blank state below, yet asks for no dialog and is not marked as a first
  // application.
  if (resetup && in_data->sequence_data != nullptr) {
    const PF_Err answer = WriteProjectState(in_data, out_data, ReadProjectState(in_data), true);
    if (answer != PF_Err_NONE || !engine_id) return answer;
    if (premiere) QueueAutomaticRights(SequenceKey(in_data), *engine_id, true);
    return PF_Err_NONE;
  }
  const PF_Err answer = WriteProjectState(in_data, out_data, ProjectState{}, false);
  if (answer != PF_Err_NONE) return answer;
  if (command == PF_Cmd_SEQUENCE_SETUP && out_data != nullptr)
    out_data->out_flags |= PF_OutFlag_SEND_DO_DIALOG;
  if (engine_id && premiere) {
    if (command == PF_Cmd_SEQUENCE_SETUP) MarkApplied(*engine_id);
    QueueAutomaticRights(SequenceKey(in_data), *engine_id, true);
  }
  return PF_Err_NONE;
}

}  // namespace

PF_Err SequenceSetup(PF_Cmd command, const PF_InData* in_data, PF_OutData* out_data) {
  if (in_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (in_data->appl_id == PF_ApplId_AFTER_EFFECTS) return AfterEffectsSetup(command, in_data, out_data);
  return OtherHostSetup(command, in_data, out_data);
}

PF_Err SequenceSetdown(const PF_InData* in_data, PF_OutData* out_data) {
  if (in_data == nullptr) return PF_Err_NONE;
  const std::uint64_t key = SequenceKey(in_data);
  bool others_live = false;
  std::optional<std::int64_t> release_id;
  {
    std::lock_guard lock(Module().liveness_mutex);
    if (in_data->appl_id == PF_ApplId_AFTER_EFFECTS) ae::InstanceUuids().Release(key);
    SequenceLiveness& liveness = Liveness();
    // Read before Remove, which takes the entry and its id out of the record.
    std::optional<std::int64_t> held;
    if (const auto found = liveness.live().find(key); found != liveness.live().end()) held = found->second;
    liveness.Remove(key);
    CountSequenceDown();
    others_live = !liveness.live().empty() || liveness.uncertain();
    // With this entry gone, the loop sees only other sequences. If two carry id 7, the first
    // setdown releases nothing; the second releases 7, provided a sequence with another id is
    // still live. While the record is uncertain, neither kind of release is scheduled.
    if (held && others_live && !liveness.uncertain()) {
      bool shared = false;
      for (const auto& [other_key, other_id] : liveness.live()) shared = shared || other_id == held;
      if (!shared) release_id = held;
    }
  }
  // Another sequence still live: only an instance no live sequence carries is released (later).
  // None live: the whole module is released when nothing comes back within the delay.
  if (!others_live)
    ScheduleIdleRelease();
  else if (release_id)
    ScheduleInstanceRelease(*release_id);
  LogSequenceLifecycle("setdown");
  // The handle is disposed of through the host's own callback, and the output pointer is then
  // cleared so that the host is not handed back a freed handle.
  if (in_data->sequence_data != nullptr && in_data->utils != nullptr &&
      in_data->utils->host_dispose_handle != nullptr) {
    in_data->utils->host_dispose_handle(in_data->sequence_data);
  }
  if (out_data != nullptr) out_data->sequence_data = nullptr;
  return PF_Err_NONE;
}

}  // namespace quorbelix::adobe
