/*
 * Receives the host's calls and passes each to the code that answers it. PluginDataEntryFunction2
 * registers the effect and names EffectMain as its entry; EffectMain turns exceptions into error
 * codes around DispatchEffect, which picks the handler by command. Interface commands run as a
 * fixed series of steps, where a failing step does not stop the next. Classic rendering splits by
 * host: After Effects gets a copy of the source, other hosts the full render. Process-wide
 * counters in the module state limit how many log lines the frequent calls write.
 */
#include "host/adobe/entry_points.h"

#include <atomic>
#include <chrono>
#include <new>
#include <string>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/after_effects/ae_smart_pre_render.h"
#include "host/adobe/after_effects/ae_smart_render.h"
#include "host/adobe/frames/pixel_contract.h"
#include "host/adobe/global_commands.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/premiere/premiere_render.h"
#include "host/adobe/sequence_commands.h"
#include "host/adobe/setup_command.h"
#include "host/adobe/shared/edit_observation.h"
#include "host/adobe/shared/idle_release.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/state_storage.h"
#include "host/adobe/shared/ui_callback_timer.h"

namespace {

const A_u_char* Text(const char* text) { return reinterpret_cast<const A_u_char*>(text); }

}  // namespace

namespace quorbelix::adobe {
namespace {

// Adds to the flags already set rather than replacing them. In After Effects they say that the
// effect may read its input at other times, and that its output can change without a parameter
// changing, so the host must not reuse a frame on parameter values alone.
PF_Err QueryDynamicFlags(const PF_InData* in_data, PF_OutData* out_data) {
  if (in_data == nullptr || out_data == nullptr) return PF_Err_NONE;
  if (in_data->appl_id == PF_ApplId_AFTER_EFFECTS) {
    out_data->out_flags |= PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_NON_PARAM_VARY;
  }
  return PF_Err_NONE;
}

// The interface commands' steps never fail towards the host: what one step could not do is left
// undone and the next step runs.
template <typename Step>
void InterfaceStep(const Step& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Pressing the setup row ends in SetupEffect, whose answer goes to the host; a change to another
// parameter always answers 0. A missing change record gives index -1, which matches no row and
// skips the drag step, while the remaining steps still run.
PF_Err UserChangedParam(const PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], void* extra) {
  UiCallbackTimer timer("user-change");
  const auto* change = static_cast<const PF_UserChangedParamExtra*>(extra);
  const PF_ParamIndex index = change == nullptr ? -1 : change->param_index;
  try {
    WriteDiagnosticLogLine("adobe user change parameter=" + std::to_string(index));
  } catch (...) {
    // Interface commands never fail towards the host; the line is lost.
  }
  if (index == generated::kSetupRow && in_data != nullptr)
    return SetupEffect(in_data, out_data, false, false, SetupPopupValue(params), false, params);
  InterfaceStep([&] { SynchronizeControlVisibility(in_data, params); });
  // A released Premiere drag may settle on the preview shown last before the change is observed.
  InterfaceStep([&] {
    // Settling needs a known parameter and a released button. While the pointer is still down the
    // drag goes on, and the step leaves it alone.
    if (in_data == nullptr || in_data->appl_id != PF_ApplId_PREMIERE || params == nullptr || index < 0 ||
        PrimaryPointerButtonDown()) {
      return;
    }
    const std::optional<std::int64_t> engine_id = QueryFilterInstanceId(in_data);
    if (!engine_id) return;
    const std::shared_ptr<ProductionEffectState> instance =
        ModuleRuntime::Instance().registry.Find(*engine_id);
    if (instance != nullptr) SettleDragRelease(in_data, params, index, *instance);
  });
  InterfaceStep([&] { ObserveNativeUI(in_data, params, change); });
  InterfaceStep([&] { ReleaseDragPreviews(in_data, params, true); });
  // Needs no InterfaceStep around it because it is declared noexcept.
  RequestAfterEffectsCacheCheck(in_data, out_data);
  return PF_Err_NONE;
}

// After Effects renders through smart render; its classic render command only passes the source
// through.
PF_Err AfterEffectsClassicRender(const PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
  WriteDiagnosticLogLine("adobe ae classic render answered with the source");
  if (params == nullptr || params[0] == nullptr || output == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (params[0]->param_type != PF_Param_LAYER) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_EffectWorld& input = params[0]->u.ld;
  const AdobePixelContract contract = AfterEffectsWorldContract(in_data, &input);
  // The copy is sized by the input's pixel format, so the output must have the very same one: a
  // wider input pixel would run past the output's rows, a narrower one would leave them half old.
  const AdobePixelContract output_contract = AfterEffectsWorldContract(in_data, output);
  // With four channels, a row of 1920 pixels takes 15360 bytes in 16-bit but 7680 in 8-bit, so
  // equal width and height alone do not make the copy fit.
  if (contract.supported == 0 || output_contract.supported == 0 ||
      output_contract.component_type != contract.component_type ||
      output_contract.channel_layout != contract.channel_layout || input.data == nullptr ||
      output->data == nullptr) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (input.width != output->width || input.height != output->height) return PF_Err_BAD_CALLBACK_PARAM;
  const int copied = CopyExactAdobeWorld(input, *output, contract.component_type);
  return copied == 0 ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}

// Premiere's render, with its statistics line: every render is counted as draft or full
// quality; a counter's line is written for its first renders and then every 64th.
PF_Err PremiereRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
  const auto start = std::chrono::steady_clock::now();
  // Comes before the render, and ScheduleArenaTrim after it, also when the render failed with an
  // exception that was answered here.
  CancelIdleRelease();
  PF_Err answer = PF_Err_NONE;
  try {
    answer = Render(in_data, out_data, params, output, false, false);
  } catch (const std::bad_alloc&) {
    // Kept apart from the general handler: lack of memory is reported to the host, while other
    // exceptions go to RecoverFromRenderException, which gets the output and decides the answer.
    answer = PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    answer = RecoverFromRenderException(in_data, out_data, params, output);
  }
  const auto end = std::chrono::steady_clock::now();
  ScheduleArenaTrim();
  // The render has dealt with null input data itself; the statistics below read it and cannot.
  if (in_data == nullptr) return answer;
  const bool draft = in_data->quality == PF_Quality_LO;
  std::atomic<std::uint32_t>& counter = draft ? Module().draft_renders : Module().full_quality_renders;
  // Returns the count before this render, so the first one sees 0. Relaxed order is enough because
  // no other data depends on the counter.
  const std::uint32_t previous = counter.fetch_add(1, std::memory_order_relaxed);
  // Draft renders 0 to 19999 each get a line, then the next multiple of 64, which is 20032. For
  // full quality the limit 8192 is itself a multiple of 64, so 8192 is logged and then 8256.
  // Renders for hosts other than Premiere are counted but not logged.
  const std::uint32_t limit = draft ? 20000 : 8192;
  if (in_data->appl_id != PF_ApplId_PREMIERE || (previous % 64 != 0 && previous >= limit)) return answer;
  try {
    using Milliseconds = std::chrono::duration<double, std::milli>;
    // The division is done in floating point, so a time between frames stays visible: time 50 with
    // step 20 gives 2.5. A zero step would divide by zero and is logged as unavailable.
    const std::string frame =
        in_data->time_step == 0
            ? std::string("unavailable")
            : FixedSix(static_cast<double>(in_data->current_time) / static_cast<double>(in_data->time_step));
    // Wall-clock time, because the steady clock behind the two durations has no relation to the
    // calendar.
    const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // render_ms ends when the render has answered; dispatch_ms also includes scheduling the trim
    // and building the line up to that point, so it is never the smaller one.
    WriteDiagnosticLogLine(
        "adobe render dispatch returned callback_frame=" + frame + " draft=" + (draft ? "true" : "false") +
        " error=" + std::to_string(answer) + " render_ms=" + FixedSix(Milliseconds(end - start).count()) +
        " dispatch_ms=" + FixedSix(Milliseconds(std::chrono::steady_clock::now() - start).count()) +
        " returned_unix_ms=" + std::to_string(unix_ms));
  } catch (...) {
    // The answer matters more than the line.
  }
  return answer;
}

// The state parameter's callback. Failures are always logged; successes only for the first 16
// callbacks of the process.
PF_Err ArbitraryCallback(const PF_InData* in_data, void* extra) {
  const PF_Err answer = state_parameter::StateParameterCallback(in_data, extra);
  // Failures advance the counter too, so a success is logged only while fewer than 16 callbacks of
  // either kind came before it.
  const std::uint64_t count = Module().arbitrary_callback_lines.fetch_add(1, std::memory_order_relaxed);
  if (answer != PF_Err_NONE || count < 16) {
    const auto* record = static_cast<const PF_ArbParamsExtra*>(extra);
    WriteDiagnosticLogLine("adobe state parameter callback function=" +
                           std::to_string(record == nullptr ? -1 : static_cast<int>(record->which_function)) +
                           " id=" + std::to_string(record == nullptr ? -1 : static_cast<int>(record->id)) +
                           " error=" + std::to_string(answer));
  }
  return answer;
}

// Unlike UserChangedParam, no single parameter is known here: the observation gets no change
// record, no drag is settled, and ReleaseDragPreviews is called with false.
PF_Err UpdateParamsUi(const PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
  UiCallbackTimer timer("update-ui");
  ObservePremiereFirstApplication(in_data, params);
  InterfaceStep([&] { SynchronizeControlVisibility(in_data, params); });
  InterfaceStep([&] { ObserveNativeUI(in_data, params, nullptr); });
  InterfaceStep([&] { ReleaseDragPreviews(in_data, params, false); });
  RequestAfterEffectsCacheCheck(in_data, out_data);
  return PF_Err_NONE;
}

}  // namespace

// The type behind the extra pointer depends on the command, so it is cast only inside the matching
// case. Handlers may throw; EffectMain catches.
PF_Err DispatchEffect(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_LayerDef* output, void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT: return AnswerAbout(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP: return GlobalSetup(in_data, out_data);
    case PF_Cmd_GLOBAL_SETDOWN: return GlobalSetdown();
    case PF_Cmd_PARAMS_SETUP: return DeclareParameters(in_data, out_data);
    case PF_Cmd_USER_CHANGED_PARAM: return UserChangedParam(in_data, out_data, params, extra);
    case PF_Cmd_UPDATE_PARAMS_UI: return UpdateParamsUi(in_data, out_data, params);
    case PF_Cmd_QUERY_DYNAMIC_FLAGS: return QueryDynamicFlags(in_data, out_data);
    case PF_Cmd_RENDER:
      // Missing input data cannot identify the host and takes the other path, which checks for
      // null.
      if (in_data != nullptr && in_data->appl_id == PF_ApplId_AFTER_EFFECTS) {
        return AfterEffectsClassicRender(in_data, params, output);
      }
      return PremiereRender(in_data, out_data, params, output);
    case PF_Cmd_DO_DIALOG: return DoDialog(in_data, out_data, params);
    case PF_Cmd_ARBITRARY_CALLBACK: return ArbitraryCallback(in_data, extra);
    case PF_Cmd_SEQUENCE_SETUP:
    case PF_Cmd_SEQUENCE_RESETUP: return SequenceSetup(cmd, in_data, out_data);
    case PF_Cmd_SEQUENCE_SETDOWN: return SequenceSetdown(in_data, out_data);
    // The last argument tells the two commands apart. After a flatten the host holds the flat data
    // in place of the live data; the other command asks for a flat copy while the live data stays
    // in use.
    case PF_Cmd_SEQUENCE_FLATTEN: return FlattenProject(in_data, out_data, true);
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA: return FlattenProject(in_data, out_data, false);
    case PF_Cmd_SMART_PRE_RENDER:
      // After Effects frames begin with pre-render, so the idle release is cancelled here, as
      // PremiereRender does for its own frames.
      CancelIdleRelease();
      return SmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
      return AfterEffectsSmartRenderCommand(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra));
    // Every unlisted command answers 0.
    default: return PF_Err_NONE;
  }
}

}  // namespace quorbelix::adobe

extern "C" {

QUORBELIX_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr inPtr,
                                                 PF_PluginDataCB2 inPluginDataCallBackPtr, SPBasicSuite*,
                                                 const char*, const char*) {
  if (inPtr == nullptr || inPluginDataCallBackPtr == nullptr) return PF_Err_INVALID_CALLBACK;
  try {
    // The second string is the match name, by which host projects find the effect again; changing
    // it orphans effects in saved projects. "EffectMain" must stay equal to the exported
    // function's name below, since the host looks the entry up by it.
    return inPluginDataCallBackPtr(inPtr, Text("Quorbelix"), Text("com.halvane.Quorbelix"), Text("Halvane"),
                                   Text("EffectMain"), PF_PluginKind_EFFECT, PF_PLUG_IN_VERSION,
                                   PF_PLUG_IN_SUBVERS, PF_PLUG_IN_RESERVED_INFO,
                                   Text(quorbelix::adobe::kSupportAddress));
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

// The host calls through a C interface, which no exception may cross. The render handlers answer
// their own exceptions first; what other commands throw ends here, as out of memory or as the
// general internal error.
QUORBELIX_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                   PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
  try {
    return quorbelix::adobe::DispatchEffect(cmd, in_data, out_data, params, output, extra);
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

}  // extern "C"
