/*
 * Takes one effect instance from a host call through its setup window to a committed project
 * state. Dialog and popup requests share one path in SetupEffect: find the instance, resolve its
 * source, read the host-saved state, begin the command, show the window, commit and write back.
 * The instance's rights object carries the state between those steps, so the source and saved
 * state must reach it before the window's starting values are read from it. The Premiere
 * observation resolves the source the same way but queues the automatic rights flow instead of
 * opening a window. An early exit for a deferred or skipped setup reports PF_Err_NONE, so the host
 * sees no error.
 */
#include "host/adobe/setup_command.h"

#include <memory>
#include <string>

#include "core/diagnostic_log.h"
#include "host/adobe/after_effects/ae_sequence_frames.h"
#include "host/adobe/automatic_rights.h"
#include "host/adobe/host_access/ae_guid_mix.h"
#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_media_path.h"
#include "host/adobe/shared/state_storage.h"
#include "host/adobe/ui/setup_window.h"

namespace quorbelix::adobe {
namespace {

constexpr std::string_view kUnnamedFootageNotice =
    "After Effects did not name this layer's footage here. Certification becomes available after Quorbelix "
    "renders this layer once.";

bool IsPremiere(const PF_InData* in_data) {
  return in_data->appl_id == PF_ApplId_PREMIERE && in_data->appl_id != PF_ApplId_AFTER_EFFECTS;
}

// An image sequence fills only the sequence field and plain footage only the path, so both must be
// missing before the source counts as empty.
bool Empty(const RightsSource& source) { return source.media_path.empty() && source.sequence == nullptr; }

// The After Effects layer's source, stored as the last one seen; the last source the pre-render
// saw when the layer names no file.
RightsSource AfterEffectsSource(const PF_InData* in_data, ProductionEffectState& instance) {
  const ae::AeLayerSource layer = ae::QueryLayerSource(in_data);
  RightsSource source;
  bool named = false;
  if (layer.kind == ae::AeSourceKind::kImageSequence) {
    // Null frames leave `named` false, so an unreadable sequence takes the same fallback as a
    // layer without footage: the last noted source.
    if (auto frames = AfterEffectsSequenceFrames(in_data, layer, instance)) {
      source.sequence = std::move(frames);
      named = true;
    }
  } else if (layer.kind == ae::AeSourceKind::kFootage) {
    source.media_path = layer.footage_path;
    named = true;
  }
  if (named) {
    instance.rights().NoteAfterEffectsSource(source);
    return source;
  }
  WriteDiagnosticLogLine("adobe ae setup source=" + std::string(ae::AeSourceKindName(layer.kind)) +
                         " error=" + std::to_string(layer.error));
  return instance.rights().LastAfterEffectsSource();
}

}  // namespace

std::uint32_t SetupPopupValue(const PF_InData* in_data, PF_ParamDef* params[]) {
  const PF_ParamDef* row = HostParameterRow(in_data, params, generated::kSetupRow);
  // The type is checked before the value because `u` is a union: reading `pd` from a row of
  // another type would interpret unrelated data.
  if (row == nullptr || row->param_type != PF_Param_POPUP) return 0;
  const PF_ParamValue value = row->u.pd.value;
  // Negative values are clamped before the cast, which would otherwise turn -1 into 4294967295.
  return value < 0 ? 0 : static_cast<std::uint32_t>(value);
}

PF_Err DoDialog(const PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
  WriteDiagnosticLogLine("adobe setup dialog requested");
  if (in_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const std::uint32_t popup = SetupPopupValue(in_data, params);
  const ProjectState saved = ReadProjectState(in_data);
  // Either field alone marks the setup as already answered: a saved receipt or a declined locator
  // makes this an ordinary manual request, and only a state with both empty runs as automatic.
  const bool first_time = saved.receipt.empty() && saved.declined_locator.empty();
  return SetupEffect(in_data, out_data, first_time, true, popup, true, params);
}

// `automatic` lets the call defer while the source is not yet observable, where a manual request
// goes on; `write_back` decides whether the state is sent to the host; `open` false first tries to
// answer from the state the instance already holds.
PF_Err SetupEffect(const PF_InData* in_data, PF_OutData* out_data, bool automatic, bool write_back,
                   std::uint32_t setup_mode, bool open, PF_ParamDef* params[]) {
  if (in_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The instance, or a detached one for a call without an engine id.
  const std::optional<std::int64_t> engine_id = InstanceEngineId(in_data);
  // A detached instance is created for this call alone and is not looked up by any id, so the
  // first-application step below is skipped for it.
  std::shared_ptr<ProductionEffectState> instance =
      engine_id ? EngineInstance(*engine_id) : std::make_shared<ProductionEffectState>();
  if (instance == nullptr) return PF_Err_OUT_OF_MEMORY;
  InstanceRights& rights = instance->rights();

  // A projection re-sends the state instead of reopening the window.
  if (!open) {
    ProjectState projected;
    // When no shortcut applies, the call falls through to the full path below and can still reach
    // the window, although `open` is false.
    if (rights.SetupShortcut(setup_mode, projected)) {
      if (!write_back) {
        if (out_data != nullptr) out_data->out_flags |= kSetupRefreshFlags;
        return PF_Err_NONE;
      }
      WriteDiagnosticLogLine(std::string("adobe setup state projected declined=") +
                             (projected.declined_locator.empty() ? "false" : "true"));
      const PF_Err written = WriteProjectState(in_data, out_data, projected, true);
      // The refresh flags are set only after a successful write, so a failed one does not ask for
      // a new render.
      if (written == PF_Err_NONE && out_data != nullptr) out_data->out_flags |= kSetupRefreshFlags;
      return written;
    }
  }

  // The source, and whether the host can show a window for it now.
  const bool premiere = IsPremiere(in_data);
  RightsSource source;
  PremiereGraphSource graph;
  if (premiere) {
    // The graph is asked to read the instance's data, so that it queries the node state the
    // automatic request needs; without it an automatic request could never go on.
    source.media_path = QueryMediaPath(in_data, &graph, instance.get(), true, false, false);
    // Only automatic requests wait here. The return comes before BeginSetupCommand and the
    // first-application step, so a deferred request leaves no busy mark and consumes nothing.
    if (automatic && !(graph.graph_available && graph.node_state_queried)) {
      WriteDiagnosticLogLine("adobe automatic setup deferred until applied instance is observable");
      return PF_Err_NONE;
    }
  } else {
    // Resolved ahead of the interactive checks, so a named source is noted on the instance even
    // when this call cannot show a window.
    source = AfterEffectsSource(in_data, *instance);
    const std::uint32_t session = ae::QuerySession(in_data, OnAfterEffectsUiThread());
    // Either condition is enough to skip: a call off the UI thread, or a session with at least one
    // of the two flags set.
    if (!OnAfterEffectsUiThread() ||
        (session & (ae::kSessionRenderEngine | ae::kSessionInteractiveUiSuppressed)) != 0) {
      WriteDiagnosticLogLine("adobe ae setup skipped: no interactive UI");
      return PF_Err_NONE;
    }
    if (automatic && Empty(source)) {
      WriteDiagnosticLogLine("adobe ae automatic setup deferred until the footage is observed");
      return PF_Err_NONE;
    }
  }

  // The host-saved state.
  ProjectState host_state;
  // The graph is handed over only for Premiere, because the After Effects branch never fills it.
  if (!ReadHostProjectState(in_data, params, *instance, host_state, premiere ? &graph : nullptr))
    return PF_Err_BAD_CALLBACK_PARAM;
  rights.Source(source, host_state, params != nullptr);

  // The mode and the busy mark.
  if (!rights.BeginSetupCommand(setup_mode, open)) return PF_Err_NONE;
  SetupFinishGuard finish(instance);

  // A setup consumes the instance's pending first application.
  if (engine_id) {
    // This happens before the window opens, so a dismissed window does not bring back an
    // application consumed here. An automatic setup also passes the instance's rights locator, a
    // manual one only the id.
    const bool consumed = automatic
                              ? TakeFirstApplication(*engine_id, instance->AutomaticSnapshot().rights_locator)
                              : EndFirstApplication(*engine_id);
    if (consumed) {
      WriteDiagnosticLogLine("adobe automatic rights consumed by setup id=" + std::to_string(*engine_id) +
                             " automatic=" + (automatic ? "true" : "false") +
                             " command=" + std::to_string(setup_mode));
    }
  }

  // The window; nothing changes when it could not be shown or its edits were dropped.
  ProjectState edited = rights.Project();
  // Only a manual After Effects request can show this notice, since an automatic one with an empty
  // source has already returned.
  const std::string_view notice = !premiere && Empty(source) ? kUnnamedFootageNotice : std::string_view();
  if (!ShowSetupDialog(edited, source, automatic, notice)) return PF_Err_NONE;

  // Commit, write back, and a fresh context for the new state.
  if (!rights.CommitSetup(std::move(edited))) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // Read back from the rights object because `edited` was moved into the commit; this is the state
  // that is written to the host.
  const ProjectState committed = rights.Project();
  if (write_back) {
    const PF_Err written = WriteProjectState(in_data, out_data, committed, true);
    if (written != PF_Err_NONE) return written;
  }
  rights.Source(source, committed, false);
  if (out_data != nullptr) out_data->out_flags |= kSetupRefreshFlags;
  return PF_Err_NONE;
}

void ObservePremiereFirstApplication(const PF_InData* in_data, PF_ParamDef* params[]) {
  if (in_data == nullptr || !IsPremiere(in_data) || params == nullptr) return;
  const std::optional<std::int64_t> engine_id = QueryFilterInstanceId(in_data);
  if (!engine_id) return;
  const bool pending = FirstApplicationPending(*engine_id);
  LogPendingFirstApplication(*engine_id, "ui-instance", pending ? "pending=1" : "pending=0");
  if (!pending) return;
  std::shared_ptr<ProductionEffectState> instance = EngineInstance(*engine_id);
  if (instance == nullptr) return;
  // Asked with the instance's data, so that the graph queries the node state (see SetupEffect).
  PremiereGraphSource graph;
  const std::filesystem::path path = QueryMediaPath(in_data, &graph, instance.get(), true, false, false);
  // The path, the graph and the node state are all required; the log line records which of them
  // was absent.
  if (path.empty() || !graph.graph_available || !graph.node_state_queried) {
    LogPendingFirstApplication(*engine_id, "ui-waiting",
                               std::string("reason=graph available=") + (graph.graph_available ? "1" : "0") +
                                   " path=" + (path.empty() ? "0" : "1") +
                                   " state_read=" + (graph.node_state_queried ? "1" : "0") +
                                   " matching=" + std::to_string(graph.matching_operator_count) +
                                   " segments=" + std::to_string(graph.segment_count));
    return;
  }
  ProjectState state;
  if (!ReadHostProjectState(in_data, params, *instance, state, &graph)) {
    LogPendingFirstApplication(*engine_id, "ui-waiting", "reason=state");
    return;
  }
  // The source and state are recorded before the request is queued, so the queued flow finds them
  // on the instance.
  instance->rights().Source(path, state, true);
  LogPendingFirstApplication(*engine_id, "observed", "by=effect-controls");
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(in_data->effect_ref));
  // The counter advances only on a refusal, because && skips it after a successful queue. Its
  // previous values 0 to 15 pass the test, which limits this line to 16 per module.
  if (!QueueAutomaticRights(key, *engine_id, false) &&
      Module().refused_automatic_rights_lines.fetch_add(1, std::memory_order_relaxed) < 16) {
    WriteDiagnosticLogLine("adobe automatic rights refused from effect controls");
  }
}

}  // namespace quorbelix::adobe
