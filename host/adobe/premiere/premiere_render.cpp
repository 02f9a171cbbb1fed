#include "host/adobe/premiere/premiere_render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/fnv1a_fold.h"
#include "core/platform.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/frames/pixel_contract.h"
#include "host/adobe/frames/preview_composition.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/premiere/premiere_render_answers.h"
#include "host/adobe/premiere/premiere_working_colour.h"
#include "host/adobe/shared/completed_output_memo.h"
#include "host/adobe/shared/drag_preview_answers.h"
#include "host/adobe/shared/drag_preview_outputs.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "host/adobe/shared/premiere_media_path.h"
#include "host/adobe/shared/premiere_render_servicing.h"
#include "host/adobe/shared/render_admission.h"
#include "host/adobe/shared/render_submission.h"
#include "host/adobe/shared/render_worker.h"
#include "host/adobe/shared/state_storage.h"
#include "inference/fingerprint/content_fingerprint.h"
#include "model_set/model_set_loading.h"
#include "platform/never_destroyed.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"

namespace quorbelix::adobe {
namespace {

constexpr std::string_view kGeometryMessage = "Quorbelix requires matching full progressive Adobe worlds.";
constexpr std::string_view kIdentityMessage = "Quorbelix could not establish an identity Adobe output.";
constexpr std::string_view kDecodeMessage = "Quorbelix could not decode the admitted Adobe frame.";
constexpr std::string_view kShuttingDownMessage = "Quorbelix is shutting down.";
constexpr std::string_view kEnlargeMessage = "Quorbelix could not enlarge its preview frame.";
// The largest mean thumbnail difference at which a stored output stands in for a draft preview.
constexpr double kDraftReuseTolerance = 0.004;

using namespace premiere_road;  // the call's record and the answers that need no render

// Process-wide line budgets of this path (relaxed atomics, never reset).
struct RenderLineCounters {
  std::atomic<std::uint32_t> geometry_rejections{0};
  std::atomic<std::uint32_t> unreadable_states{0};
  std::atomic<std::uint32_t> rights_not_approved{0};
  std::atomic<std::uint32_t> draft_fallbacks{0};
};

RenderLineCounters& LineCounters() {
  static auto* counters = NeverDestroyed(new RenderLineCounters());  // lives as long as the process
  return *counters;
}

const char* Bit(bool value) { return value ? "1" : "0"; }
const char* Word(bool value) { return value ? "true" : "false"; }

bool UnitAspect(const PF_RationalScale& ratio) {
  const auto normalized = NormalizedPixelAspect(ratio);
  return normalized && normalized->numerator == 1 && normalized->denominator == 1;
}

PF_Err Quiet(PF_OutData* out_data, std::string_view message) {
  return RespondToFailure(out_data, AdobeFailure::kQuiet, 0, message, PersistentCondition::kRenderFailure);
}

// Block A: the checks before anything is written, then the identity copy. Answers nothing when
// the render goes on; `contract` is then filled.
std::optional<PF_Err> EntryChecks(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                  PF_LayerDef* output, AdobePixelContract& contract) {
  // 1. The arguments.
  if (in_data == nullptr || out_data == nullptr || params == nullptr || output == nullptr ||
      params[0] == nullptr || params[0]->param_type != PF_Param_LAYER) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // 2. The host.
  if (in_data->appl_id != PF_ApplId_PREMIERE && in_data->appl_id != PF_ApplId_AFTER_EFFECTS) {
    WriteDiagnosticLogLine("adobe persistent condition: unknown host application");
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kUnknownHost, kUnknownHostMessage);
    return PF_Err_UNRECOGNIZED_PARAM_TYPE;
  }
  // 3. The host's abort.
  if (in_data->inter.abort != nullptr) {
    if (const PF_Err aborted = in_data->inter.abort(in_data->effect_ref); aborted != PF_Err_NONE)
      return aborted;
  }
  // 4. World geometry.
  const PF_EffectWorld& input = params[0]->u.ld;
  if (in_data->time_scale == 0 || in_data->output_origin_x != 0 || in_data->output_origin_y != 0 ||
      input.origin_x != 0 || input.origin_y != 0 || output->origin_x != 0 || output->origin_y != 0 ||
      input.data == nullptr || output->data == nullptr || input.width < 1 || input.height < 1 ||
      input.width != output->width || input.height != output->height) {
    if (FirstLines(LineCounters().geometry_rejections, 8)) {
      // The stand-in input record carries no pre-effect source origin; it is written as 0,0.
      WriteDiagnosticLogLine(
          "adobe world geometry rejected input=" + std::to_string(input.width) + "x" +
          std::to_string(input.height) + " input_origin=" + std::to_string(input.origin_x) + "," +
          std::to_string(input.origin_y) + " output=" + std::to_string(output->width) + "x" +
          std::to_string(output->height) + " output_origin=" + std::to_string(output->origin_x) + "," +
          std::to_string(output->origin_y) + " layer=" + std::to_string(in_data->width) + "x" +
          std::to_string(in_data->height) + " output_offset=" + std::to_string(in_data->output_origin_x) +
          "," + std::to_string(in_data->output_origin_y) + " source_offset=0,0");
    }
    ReportError(out_data, kGeometryMessage);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // 5. Pixel facts, used at step 9.
  const bool layer_aspect_set = input.pix_aspect_ratio.num != 0 || input.pix_aspect_ratio.den != 0;
  const bool square = UnitAspect(in_data->pixel_aspect_ratio) &&
                      (!layer_aspect_set || UnitAspect(input.pix_aspect_ratio)) &&
                      NormalizedRenderScale(in_data->downsample_x, in_data->downsample_y);
  // 6. The pixel contract.
  if (const PF_Err resolved = ResolvePixelContract(in_data, &input, output, contract);
      resolved != PF_Err_NONE) {
    WriteDiagnosticLogLine("adobe persistent condition: pixel contract mismatch");
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kPixelContractMismatch,
                                       kPremierePixelContractMessage);
    return resolved;
  }
  // 7. Rows long enough for their pixels.
  const std::int64_t bytes_per_pixel = BytesPerPixel(contract);
  const auto covers = [bytes_per_pixel](const PF_EffectWorld& world) {
    return world.width >= 1 &&
           std::abs(static_cast<std::int64_t>(world.rowbytes)) >= world.width * bytes_per_pixel;
  };
  if (!covers(input) || !covers(*output)) return PF_Err_BAD_CALLBACK_PARAM;
  // 8. The identity output: from here on every early exit passes the source through.
  const int copied = CopyExactAdobeWorld(input, *output, contract.component_type);
  if (copied != 0) {
    ReportError(out_data, kIdentityMessage);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // 9. Interlaced or non-square media pass through.
  if (in_data->field != 0 || MediaReportsInterlaced(in_data)) {
    WriteDiagnosticLogLine("adobe persistent condition: interlaced media field=" +
                           std::to_string(static_cast<int>(in_data->field)));
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kInterlacedMedia,
                                       kInterlacedMediaMessage);
    return PF_Err_NONE;
  }
  if (!square) {
    WriteDiagnosticLogLine("adobe persistent condition: non-square or anisotropic render metadata");
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kNonSquarePixels,
                                       kNonSquarePixelsMessage);
    return PF_Err_NONE;
  }
  return std::nullopt;
}

// Step 22: the layer's size scaled by a downsample factor, rounded up; the unscaled size for a
// factor without a usable ratio.
std::int64_t ScaledLayerSize(A_long size, const PF_RationalScale& factor) {
  if (factor.den == 0 || factor.num < 1) return size;
  const std::int64_t numerator = static_cast<std::int64_t>(size) * factor.num;
  const std::int64_t denominator = factor.den;
  return (numerator + denominator - 1) / denominator;
}

double DownsampleOf(const PF_RationalScale& factor) {
  return factor.den == 0 ? 1.0 : static_cast<double>(factor.num) / static_cast<double>(factor.den);
}

// Steps 22 to 24: the rectangle this call renders: the layer's scaled size inside the input, or
// the sequence's canvas when the picture fits one, narrowed by the host's extent hint.
PixelRect RenderRectangle(const PF_InData& in_data, const PF_EffectWorld& input,
                          const std::optional<std::pair<std::int32_t, std::int32_t>>& sequence_size) {
  const PixelRect full{0, 0, input.width, input.height};
  PixelRect rect = full;
  if (in_data.width >= 1 && in_data.height >= 1) {
    std::int64_t width =
        std::min<std::int64_t>(ScaledLayerSize(in_data.width, in_data.downsample_x), input.width);
    std::int64_t height =
        std::min<std::int64_t>(ScaledLayerSize(in_data.height, in_data.downsample_y), input.height);
    rect = {0, 0, std::max<std::int64_t>(width, 1), std::max<std::int64_t>(height, 1)};
  }
  if (sequence_size) {
    const native::FrameExtent picture{0, 0, ScaledLayerSize(in_data.width, in_data.downsample_x),
                                      ScaledLayerSize(in_data.height, in_data.downsample_y)};
    const native::FrameExtent sequence{0, 0, ScaledLayerSize(sequence_size->first, in_data.downsample_x),
                                       ScaledLayerSize(sequence_size->second, in_data.downsample_y)};
    if (const auto canvas = PremiereSequenceCanvasExtent(full.Extent(), picture, sequence)) {
      rect = {canvas->x0, canvas->y0, canvas->x1, canvas->y1};
    }
  }
  const PF_Rect& hint = in_data.extent_hint;
  if (hint.left >= 0 && hint.top >= 0 && hint.left < hint.right && hint.top < hint.bottom &&
      hint.right <= input.width && hint.bottom <= input.height) {
    rect = {std::max<std::int64_t>(rect.left, hint.left), std::max<std::int64_t>(rect.top, hint.top),
            std::min<std::int64_t>(rect.right, hint.right), std::min<std::int64_t>(rect.bottom, hint.bottom)};
  }
  return rect.Empty() ? full : rect;
}

// What the call knows when it fills the render arguments.
struct ArgumentFacts {
  double frame = 0;
  double renderer_time = 0;
  bool clock_mapped = false;
  bool single_frame_retimed = false;
  bool draft = false;
  bool drag_preview = false;
  bool background = false;
  bool focused = false;                   // the focus test
  bool newer_edit = false;                // a draft's edit generation moved on since the call began
  std::int32_t granted_priority = 1;      // of the admission lease
  std::optional<double> admission_focus;  // the admission gate's focused frame
  double preview_scale = 1.0;             // 1 without a reduced preview
  bool preview = false;                   // the preview plan's own preview flag
  std::int64_t width = 0;                 // of the frame the renderer renders
  std::int64_t height = 0;
  std::optional<HostEncoding> working_encoding;  // of the sequence, when the renderer can use it
  std::string working_colour_name;
};

// Step 48: the production render arguments of the call.
native::ProductionRenderArguments FillArguments(const PF_InData& in_data, const PremiereGraphSource& graph,
                                                const ArgumentFacts& facts) {
  native::ProductionRenderArguments arguments;
  arguments.frame_time = facts.renderer_time;
  arguments.render_rect = {0, 0, static_cast<std::int32_t>(facts.width),
                           static_cast<std::int32_t>(facts.height)};
  arguments.downsample_x = facts.preview_scale * DownsampleOf(in_data.downsample_x);
  arguments.downsample_y = facts.preview_scale * DownsampleOf(in_data.downsample_y);
  arguments.clip_first_frame = 0;
  if (facts.single_frame_retimed) {
    arguments.clip_last_frame = 0;
  } else if (facts.clock_mapped) {
    arguments.clip_last_frame = graph.clock->last_frame;
  } else {
    const double last =
        in_data.time_step == 0
            ? 0.0
            : static_cast<double>(in_data.total_time) / static_cast<double>(in_data.time_step) - 1.0;
    arguments.clip_last_frame = last > 0 ? last : 0.0;
  }
  const bool plain_draft = facts.draft && !facts.drag_preview;
  arguments.interactive = facts.background || facts.drag_preview || facts.draft;
  arguments.draft = facts.drag_preview || facts.draft;
  arguments.sequential = !arguments.interactive;
  arguments.newer_edit_pending = facts.background || (plain_draft && facts.newer_edit);
  arguments.off_focus_draft = plain_draft && !facts.focused;
  arguments.preview_permitted = facts.preview || arguments.off_focus_draft || arguments.newer_edit_pending;
  arguments.host_is_premiere = true;
  if (facts.single_frame_retimed) {
    arguments.focused_frame = facts.renderer_time;
  } else if (facts.granted_priority >= 2) {
    arguments.focused_frame = facts.frame;
  } else {
    arguments.focused_frame = facts.admission_focus;
  }
  arguments.single_frame_source = facts.single_frame_retimed;
  arguments.resolved_input_encoding = facts.working_encoding;
  arguments.working_color_space_name = facts.working_colour_name;
  arguments.pixel_aspect_ratio = 1.0;
  arguments.interactive_premiere_mark = (facts.draft || facts.drag_preview) ? 1 : 0;
  arguments.gpu_memory_limit_bytes = native::kHostGpuMemoryLimitBytes;
  return arguments;
}

// Step 25: the preview settings of the controls and of the host-only preview-resolution popup.
bool FullQualityRequested(const CanonicalValues& values) {
  const double policy = ParameterValue(values, "preview_policy");
  return policy == 1 || (policy == 3 && ParameterValue(values, "manual_preview_tier") == 1);
}
std::int32_t PreviewPopup(const PF_InData& in_data, PF_ParamDef** params) {
  const PF_ParamDef* row = generated::kPreviewResolutionRow < in_data.num_params
                               ? params[generated::kPreviewResolutionRow]
                               : nullptr;
  return row != nullptr && row->param_type == PF_Param_POPUP ? static_cast<std::int32_t>(row->u.pd.value) : 3;
}

PF_Err RenderRoad(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
                  bool follow_up, bool background) {
  Call road;
  road.follow_up = follow_up;
  road.background = background;
  // A. Entry checks and the identity output.
  if (const auto answer = EntryChecks(in_data, out_data, params, output, road.contract)) return *answer;
  road.in_data = in_data;
  road.out_data = out_data;
  road.params = params;
  road.output = output;
  const AdobePixelContract& contract = road.contract;
  const PF_EffectWorld& input = params[0]->u.ld;

  // B. Instance and frame.
  // 10.
  const std::optional<std::int64_t> instance_id = QueryFilterInstanceId(in_data);
  if (!instance_id) return Quiet(out_data, "Premiere did not identify this effect instance.");
  road.state = EngineInstance(*instance_id);
  if (road.state == nullptr) return Quiet(out_data, kShuttingDownMessage);
  const std::shared_ptr<ProductionEffectState>& state = road.state;
  // 11.
  PremiereGraphSource& graph = road.graph;
  const std::filesystem::path media_path = QueryMediaPath(in_data, &graph, state.get(), true, false, true);
  const bool first_application = FirstApplicationPending(*instance_id);
  LogPendingFirstApplication(*instance_id, "render-instance", first_application ? "pending=1" : "pending=0");
  // 12.
  road.start = state->renderer().EditSnapshot();
  const InteractiveEditSnapshot& start_snapshot = road.start;
  // 13.
  if (in_data->time_step == 0) return Quiet(out_data, "The host supplied no frame duration.");
  // 14.
  const bool clock_mapped = graph.retimed && graph.clock && graph.sequence_seconds;
  const bool single_frame_retimed = graph.retimed && !(graph.clock && graph.sequence_seconds);
  road.clock_mapped = clock_mapped;
  road.frame = clock_mapped
                   ? SnapFrame((*graph.sequence_seconds - graph.clock->sequence_offset_seconds) /
                               graph.clock->frame_seconds)
                   : static_cast<double>(in_data->current_time) / static_cast<double>(in_data->time_step);
  const double frame = road.frame;
  const double renderer_time = single_frame_retimed ? 0.0 : frame;
  if (single_frame_retimed && ReportAdobeSample("single-frame", graph.clip_speed, graph.clip_backwards, 8)) {
    WriteDiagnosticLogLine("adobe retimed clip renders single frames frame=" + FixedSix(frame) + " speed=" +
                           FixedSix(graph.clip_speed) + " backwards=" + Bit(graph.clip_backwards) +
                           " clock=" + Bit(graph.clock.has_value()) +
                           " callback_seconds=" + Bit(graph.sequence_seconds.has_value()));
  }

  // C. Saved state and controls.
  // 15.
  ProjectState host_state;
  if (!ReadHostProjectState(in_data, params, *state, host_state, &graph)) {
    const std::string fields = " available=" + std::string(Bit(graph.graph_available)) +
                               " state_read=" + Bit(graph.node_state_queried) +
                               " state_valid=" + Bit(graph.node_state_read) +
                               " matching=" + std::to_string(graph.matching_operator_count);
    if (FirstLines(LineCounters().unreadable_states, 64)) {
      WriteDiagnosticLogLine(
          "adobe project state unreadable frame=" + FixedSix(frame) +
          " draft=" + Bit(in_data->quality == PF_Quality_LO) + " premiere=1" + " available=" +
          Bit(graph.graph_available) + " path_resolved=" + Bit(!graph.observed_media_path.empty()) +
          " state_read=" + Bit(graph.node_state_queried) + " state_valid=" + Bit(graph.node_state_read) +
          " matching=" + std::to_string(graph.matching_operator_count) +
          " segments=" + std::to_string(graph.segment_count) + " rendered_time=" +
          (graph.sequence_ticks ? std::to_string(*graph.sequence_ticks) : std::string("none")) +
          " rendered_segment_found=" + Bit(graph.segment_found) +
          " instance=" + std::to_string(*instance_id));
    }
    if (first_application)
      LogPendingFirstApplication(*instance_id, "render-waiting", "reason=state" + fields);
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kInvalidSetupState,
                                       kInvalidSetupStateMessage);
    return PF_Err_NONE;
  }
  // 16. A full-quality render focuses the admission on its frame when nothing is focused yet, and
  // opens the initial window.
  road.draft = in_data->quality == PF_Quality_LO;
  const bool& draft = road.draft;
  if (!draft) state->admission().BeginInitialFrame(frame);
  // 17.
  road.edited_here = start_snapshot.has_edit_time && SameFrame(start_snapshot.edit_time, frame);
  const bool& edited_here = road.edited_here;
  // 18.
  CanonicalValues& values = road.values;
  for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
    const generated::ParameterDeclaration& control = generated::kParameters[i];
    // A row beyond the host's parameter count is as missing as a null one.
    const PF_ParamDef* row = control.host_row < in_data->num_params ? params[control.host_row] : nullptr;
    if (row == nullptr) return Quiet(out_data, "The host omitted a Quorbelix control.");
    const std::optional<double> value = ReadCanonicalValue(control, *row);
    if (!value) return Quiet(out_data, "The host supplied an invalid Quorbelix control value.");
    values[i] = *value;
  }
  road.rights_epoch = state->rights().Epoch();

  // D. Drag classification.
  // 19.
  road.drag_preview =
      !follow_up && edited_here && PrimaryPointerButtonDown() && !state->renderer().EditSnapshot().quiet;
  road.release_snapshot = state->DragReleaseCount();

  // E. Rectangles and preview settings.
  // 21 to 24.
  road.full_rect = {0, 0, input.width, input.height};
  road.render_rect = RenderRectangle(*in_data, input, graph.sequence_frame_size);
  const PixelRect& full_rect = road.full_rect;
  const PixelRect& render_rect = road.render_rect;
  // 20. The drag key, once the raster is known.
  if (road.drag_preview) {
    road.key = {road.rights_epoch, frame, std::vector<double>(values.begin(), values.end())};
    road.arrival = state->drag_previews().Arrive(road.key);
  }
  road.keys_prepared = road.Now();
  // 25.
  const bool full_quality_requested = FullQualityRequested(values);
  const std::int32_t preview_popup = PreviewPopup(*in_data, params);
  // 26.
  OutputMemoKey memo_key{road.rights_epoch,
                         start_snapshot.change_generation,
                         frame,
                         std::vector<double>(values.begin(), values.end()),
                         render_rect.width(),
                         render_rect.height(),
                         0};

  // F. Answers that need no render.
  // 27.
  if (const auto answer = ServeStoredPreview(road)) return *answer;
  // 28.
  std::optional<ProductionEffectState::OutputMemo::Lead> memo_lead;
  if (!draft && !road.drag_preview) {
    const WorldRows rows = RenderRectRows(road, input);
    std::uint64_t fingerprint = 0;
    const Status fingerprinted = inference::ExactContentFingerprintRows(
        rows.first, rows.rows, rows.row_bytes, rows.stride, 4, [in_data] { return HostAborted(in_data); },
        fingerprint);
    if (fingerprinted.ok()) {
      memo_key.input_fingerprint = fingerprint;
      const auto memo_start = road.Now();
      auto acquired =
          state->output_memo().Acquire(memo_key, [&road] { return road.Stopped() || Superseded(road); });
      if (acquired.cancelled) return StaleOrCancelled(road);
      if (acquired.frame != nullptr) {
        const PF_Err committed = OutputCommit(road, *acquired.frame);
        WriteDiagnosticLogLine("adobe completed-output reuse frame=" + FixedSix(frame) +
                               " draft=false generation=" + std::to_string(start_snapshot.change_generation) +
                               " wait_ms=" + FixedSix(ElapsedMs(road, memo_start)));
        return committed;
      }
      memo_lead = std::move(acquired.lead);
    }
  }
  // 29.
  if (const FramePtr stale = StaleReleaseRequest(road)) {
    WriteDiagnosticLogLine(
        "adobe stale release request answered with the drag preview frame=" + FixedSix(frame) +
        " generation=" + std::to_string(start_snapshot.change_generation));
    return FrameAnswer(road, *stale);
  }
  // 30.
  if (const auto answer = LoadingNoticeAnswer(road)) return *answer;

  // G. Admission.
  // 31.
  const bool focused = FocusTest(road);
  const std::int32_t priority = background ? -1 : draft ? 0 : focused ? 2 : 1;
  const auto admission_start = road.Now();
  road.lease = state->admission().Acquire(
      priority,
      [&road] {
        if (road.Stopped() || Superseded(road)) return true;
        if (!road.drag_preview) return false;
        const auto found = road.state->drag_previews().Find(road.key, road.arrival, road.render_rect.width(),
                                                            road.render_rect.height());
        return found.frame != nullptr || road.state->LoadingRenders() > 0;
      },
      start_snapshot.change_generation, frame,
      [&road] { return PrimaryPointerButtonDown() && !road.renderer().EditSnapshot().quiet; });
  // 32.
  if (!road.lease) {
    if (!road.Stopped()) {
      if (const auto answer = ServeStoredPreview(road)) return *answer;
    }
    if (const auto answer = LoadingNoticeAnswer(road)) return *answer;
    return StaleOrCancelled(road);
  }
  // 33.
  const std::int32_t granted_priority = road.lease->granted_priority();
  WriteDiagnosticLogLine("adobe frame admission priority=" + std::to_string(granted_priority) + " time=" +
                         FixedSix(frame) + " wait_ms=" + FixedSix(ElapsedMs(road, admission_start)));
  if (road.drag_preview) {
    if (!PrimaryPointerButtonDown()) {
      // 34.
      DragEvent(road, "released-before-render");
      if (!draft) return PointerReleased(road);
      road.drag_preview = false;
    } else if (const auto answer = ServeStoredPreview(road)) {
      // 35.
      return *answer;
    }
  }
  // 36.
  const PremierePreviewPlan plan =
      PlanPremierePreview(true, draft || road.drag_preview, full_quality_requested, preview_popup,
                          render_rect.width(), render_rect.height());
  const bool preview_scaled = plan.preview && plan.scale < 1;

  // H. Source, rights and input.
  // 37.
  InstanceRights& rights = state->rights();
  const auto observe_source = [&] {
    rights.Source(media_path, host_state, true);
    if (first_application) {
      Fnv1aFold locator;
      locator.Bytes(state->AutomaticSnapshot().rights_locator);
      LogPendingFirstApplication(*instance_id, "observed",
                                 std::string("by=render path=") + (media_path.empty() ? "empty" : "ok") +
                                     " matching=" + std::to_string(graph.matching_operator_count) +
                                     " locator=" + std::to_string(locator.value() % 100000));
    }
  };
  observe_source();
  // 38. The rights answer is awaited in 8 ms slices; the wait ends on the host's abort and on the
  // instance's or the module's shut-down, which a pending request would otherwise outlive.
  while (state->HashPending()) {
    if (InstanceShuttingDown(*state)) return Quiet(out_data, kShuttingDownMessage);
    if (HostAborted(in_data)) return PF_Interrupt_CANCEL;
    road.Sleep(kHostWaitSlice);
    observe_source();
  }
  if (InstanceShuttingDown(*state)) return Quiet(out_data, kShuttingDownMessage);
  // 39.
  if (graph.project_state && *graph.project_state == host_state) state->rights().HostStateWritten(host_state);
  // 40.
  if (!state->renderer().RightsApproved()) {
    if (PeriodicLine(LineCounters().rights_not_approved, 256)) {
      WriteDiagnosticLogLine("adobe render returned source: rights not approved frame=" + FixedSix(frame) +
                             " draft=" + Word(draft) + " drag=" + Word(road.drag_preview) +
                             " generation=" + std::to_string(start_snapshot.change_generation));
    }
    return PF_Err_NONE;
  }
  // 41.
  if (ReportAdobeSample("primary-geometry", graph.clip_speed, graph.clip_backwards, 2)) {
    WriteDiagnosticLogLine("adobe primary geometry allocation=" + std::to_string(input.width) + "x" +
                           std::to_string(input.height) + " layer=" + std::to_string(in_data->width) + "x" +
                           std::to_string(in_data->height) + " valid=" + std::to_string(render_rect.left) +
                           "," + std::to_string(render_rect.top) + "," + std::to_string(render_rect.right) +
                           "," + std::to_string(render_rect.bottom) +
                           " row_bytes=" + std::to_string(input.rowbytes));
  }
  // 42. The call's working record owns the exchange and the frames the worker borrows; the join
  // guard below is declared after it, so the worker is done before any of them goes.
  PremiereRenderCall call;
  const ReportUpstreamTiming upstream_timing(call);
  call.in_data = in_data;
  call.output_world = output;
  call.state = state;
  // A single-frame retimed clip is rendered at time 0, and the renderer asks for its frames there.
  call.frame = renderer_time;
  call.draft = draft;
  call.drag_preview_mode = road.drag_preview;
  call.start_generation = start_snapshot.change_generation;
  call.graph = graph;
  call.clock_mapped = clock_mapped;
  call.single_frame_retimed = single_frame_retimed;
  call.superseded = [&road] { return Superseded(road); };
  call.settings.single_frame_source = single_frame_retimed;
  call.settings.mapped = clock_mapped;
  call.settings.current_frame = renderer_time;
  call.settings.timeline_frame = frame;
  call.settings.graph_source = &call.graph;
  call.settings.in_data = in_data;
  call.settings.params = params;
  call.settings.media_path = media_path;
  call.settings.state = state.get();
  call.settings.is_premiere = true;
  call.settings.edit_snapshot = start_snapshot;
  call.contract = contract;
  call.full_rect = full_rect.Extent();
  call.render_rect = render_rect.Extent();
  FrameConversion converted = ConvertAdobeWorldToOwned(input, contract, call.full_rect, call.render_rect);
  if (converted.status != FrameConversionStatus::kOk || !converted.frame) {
    return RespondToConversionFailure(out_data, converted.status, kDecodeMessage);
  }
  call.input_frame = std::move(*converted.frame);
  // 43. The full-quality upstream frame for a draft the user looks at, once the pointer is up, the
  // edit is quiet or asks for full quality, or full quality was requested.
  if (draft && !plan.preview && (road.drag_preview || FocusTest(road))) {
    const InteractiveEditSnapshot fresh = state->renderer().EditSnapshot();
    if (!PrimaryPointerButtonDown() || fresh.quiet || fresh.full_quality || full_quality_requested) {
      PF_Err answer = PF_Err_NONE;
      std::optional<OwnedRgbaFloat32Frame> upstream =
          QueryPremiereInputFrame(in_data, graph, frame, PremiereRenderLayout(call), true, true, answer,
                                  call.upstream_timing, state.get());
      if (answer == PF_Interrupt_CANCEL) return PF_Interrupt_CANCEL;
      if (upstream) {
        call.input_frame = std::move(*upstream);
        call.high_quality_input = true;
        if (ReportAdobeSample("high-quality-viewer", graph.clip_speed, graph.clip_backwards, 8)) {
          WriteDiagnosticLogLine("adobe input quality route=high-quality-viewer precision=float32 frame=" +
                                 FixedSix(frame));
        }
      } else if (FirstLines(LineCounters().draft_fallbacks, 8)) {
        WriteDiagnosticLogLine(
            "adobe input quality route=draft-fallback reason=full-quality-input-unavailable frame=" +
            FixedSix(frame) + " error=" + std::to_string(answer));
      }
    }
  }
  // 44. A stored full-quality output of the same request stands in for a draft preview when the
  // input is nearly the same.
  if (plan.preview && state->output_memo().HasRequest(memo_key)) {
    const OutputThumbnail thumbnail = ComputeOutputThumbnail(
        call.input_frame.pixels().data(), static_cast<std::uint64_t>(render_rect.width()),
        static_cast<std::uint64_t>(render_rect.height()));
    if (const FramePtr stored =
            state->output_memo().FindForPreview(memo_key, thumbnail, kDraftReuseTolerance)) {
      const PF_Err committed = OutputCommit(road, *stored);
      if (committed == PF_Err_NONE) {
        MarkRefreshUi(road);
        WriteDiagnosticLogLine("adobe completed-output reuse frame=" + FixedSix(frame) +
                               " draft=true generation=" + std::to_string(start_snapshot.change_generation));
      }
      return committed;
    }
  }
  // 45.
  if (preview_scaled) {
    FrameConversion reduced = ResampleOwnedRgbaFloat32(call.input_frame, {0, 0, plan.width, plan.height});
    if (reduced.status != FrameConversionStatus::kOk || !reduced.frame)
      return RespondToConversionFailure(out_data, reduced.status, kPreviewMessage);
    call.preview_input = std::move(reduced.frame);
    call.preview_scaled = true;
    call.preview_width = plan.width;
    call.preview_height = plan.height;
  }
  // 46.
  const native::FrameLayout& input_layout = call.input_frame.layout();
  call.output_frame = OwnedRgbaFloat32Frame::Create(
      preview_scaled ? native::FrameExtent{0, 0, plan.width, plan.height} : input_layout.valid,
      native::AlphaAssociation::kStraight, input_layout.color_encoding, input_layout.pixel_aspect,
      input_layout.field_state);
  if (!call.output_frame.IsValid()) {
    ReportError(out_data, kOutputAllocationMessage);
    return PF_Err_OUT_OF_MEMORY;
  }
  // 47.
  const bool auto_encoding = ParameterValue(values, "input_encoding") == 0;
  const PremiereWorkingColour working =
      auto_encoding ? QueryPremiereWorkingColour(in_data) : PremiereWorkingColour{};

  // I. Submission.
  // 48.
  ArgumentFacts facts;
  facts.frame = frame;
  facts.renderer_time = renderer_time;
  facts.clock_mapped = clock_mapped;
  facts.single_frame_retimed = single_frame_retimed;
  facts.draft = draft;
  facts.drag_preview = road.drag_preview;
  facts.background = background;
  facts.focused = FocusTest(road);
  facts.newer_edit = state->renderer().EditSnapshot().change_generation != start_snapshot.change_generation;
  facts.granted_priority = granted_priority;
  facts.admission_focus = state->admission().FocusedFrame();
  facts.preview = plan.preview;
  facts.preview_scale = plan.scale;
  facts.width = preview_scaled ? plan.width : render_rect.width();
  facts.height = preview_scaled ? plan.height : render_rect.height();
  facts.working_encoding = working.encoding;
  facts.working_colour_name = working.name;
  const native::ProductionRenderArguments arguments = FillArguments(*in_data, graph, facts);
  // 49. The exchange was created with the record.
  if (const Status integrity = VerifyInstalledRuntime(in_data); !integrity.ok()) {
    ReportError(out_data, integrity.message);
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  // 50.
  native::ProductionRenderer& renderer = state->renderer();
  native::RenderExchange& exchange = call.exchange;
  const std::optional<RenderWorker::Work> work =
      state->worker().Submit([&renderer, &exchange, &arguments] { renderer.Execute(exchange, arguments); });
  if (!work) return PF_Interrupt_CANCEL;
  // 51.
  const Join join(exchange, *work);
  // 52.
  if (!exchange.Finished()) ServicePremiereExchange(call);
  // 53.
  if (!work->Wait()) {
    return RespondToFailure(out_data, AdobeFailure::kPassThrough, 0, kWorkerStoppedMessage,
                            PersistentCondition::kRenderFailure);
  }
  // 54.
  if (call.hits + call.misses > 0 &&
      ReportAdobeSample("input-cache", graph.clip_speed, graph.clip_backwards, 12)) {
    WriteDiagnosticLogLine("adobe callback input cache frame=" + FixedSix(frame) +
                           " hits=" + std::to_string(call.hits) + " misses=" + std::to_string(call.misses) +
                           " bytes=" + std::to_string(call.frame_cache.used_bytes()));
  }
  // 55.
  PumpPremiereNotices(call);

  // J. Result.
  // 56.
  if (call.release_observed && !road.Stopped()) {
    DragEvent(road, "released-during-render");
    return PointerReleased(road);
  }
  // 57.
  if (exchange.cancelled() || HostAborted(in_data) || Superseded(road)) return StaleOrCancelled(road);
  // 58.
  const Status status = exchange.Result();
  if (!status.ok()) {
    const AdobeFailure kind = status.code == StatusCode::kCancelled  ? AdobeFailure::kCancelled
                              : exchange.host_error_requested.load() ? AdobeFailure::kRefused
                                                                     : AdobeFailure::kPassThrough;
    return RespondToFailure(out_data, kind, static_cast<int>(status.code), status.message,
                            PersistentCondition::kRenderFailure);
  }
  // 59.
  if (exchange.observed_rights_approval.load() == 0) return PF_Err_NONE;
  const bool premultiplied = exchange.output_alpha_mode.load() == native::AlphaAssociation::kPremultiplied;
  // 60. A reduced preview: only the face layer is enlarged over the full-size source.
  if (preview_scaled) {
    FrameConversion composed = ComposeDraftPreview(call.input_frame, call.output_frame,
                                                   exchange.TakePresentedLayer(), plan.scale, premultiplied);
    if (composed.status != FrameConversionStatus::kOk || !composed.frame)
      return RespondToConversionFailure(out_data, composed.status, kEnlargeMessage);
    call.output_frame = std::move(*composed.frame);
  }
  // 61.
  if (premultiplied) {
    native::FrameLayout layout = call.output_frame.layout();
    layout.alpha = native::AlphaAssociation::kPremultiplied;
    call.output_frame = OwnedRgbaFloat32Frame(layout, std::move(call.output_frame.pixels()));
  }
  if (const PF_Err committed = WriteOwnedFrame(road, call.output_frame); committed != PF_Err_NONE)
    return committed;
  // 62 and 63. One shared frame for the memo and the drag previews.
  if (memo_lead || road.drag_preview) {
    const FramePtr published = std::make_shared<const OwnedRgbaFloat32Frame>(std::move(call.output_frame));
    if (memo_lead) {
      memo_lead->Publish(published, ComputeOutputThumbnail(call.input_frame.pixels().data(),
                                                           static_cast<std::uint64_t>(render_rect.width()),
                                                           static_cast<std::uint64_t>(render_rect.height())));
    }
    if (road.drag_preview) {
      state->drag_previews().Publish(road.key, road.arrival, render_rect.width(), render_rect.height(),
                                     published);
      road.rendered = Call::RenderedPreview{road.key.values, published, road.arrival};
      DragEvent(road, "rendered");
    }
  }
  // 64.
  MarkRefreshUi(road);
  // 65.
  if (edited_here && start_snapshot.change_generation != 0 &&
      ReportAdobeSample("edit-callback-complete", graph.clip_speed, graph.clip_backwards, 24)) {
    WriteDiagnosticLogLine("adobe host callback complete frame=" + FixedSix(frame) + " draft=" + Word(draft) +
                           " generation=" + std::to_string(start_snapshot.change_generation) +
                           " refresh_ui=" + Word((out_data->out_flags & PF_OutFlag_REFRESH_UI) != 0) +
                           " elapsed_ms=" + FixedSix(ElapsedMs(road, admission_start)));
  }
  // 66.
  if (!call.backend_warning.empty()) {
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kCpuBackend, call.backend_warning);
  }
  // 67.
  if (single_frame_retimed && TemporalFeatureRequested(values)) {
    if (ReportAdobeSample("single-frame-temporal", graph.clip_speed, graph.clip_backwards, 16))
      WriteDiagnosticLogLine("adobe retimed clip: temporal features off frame=" + FixedSix(frame));
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kRetimedClip, kRetimedClipMessage);
  }
  // 68.
  if (auto_encoding && !working.encoding && (out_data->out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) == 0) {
    ProcessFailureResponder().Announce(
        out_data, PersistentCondition::kInputEncodingAssumed,
        "Input Encoding is Auto, but Quorbelix cannot convert this sequence's working colour space" +
            (working.name.empty() ? std::string() : " (" + working.name + ")") +
            ", so it assumes sRGB. Choose the footage's encoding to convert it.");
  }
  // 69.
  ProcessFailureResponder().ClearRenderFailure();
  return HoldStep(road, PF_Err_NONE);
}

}  // namespace

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
              bool follow_up, bool background) {
  return RenderRoad(in_data, out_data, params, output, follow_up, background);
}

PF_Err RecoverFromRenderException(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                  PF_LayerDef* output) noexcept {
  try {
    if (in_data != nullptr && params != nullptr && params[0] != nullptr && output != nullptr &&
        params[0]->param_type == PF_Param_LAYER) {
      const PF_EffectWorld& input = params[0]->u.ld;
      AdobePixelContract contract;
      if (input.data != nullptr && output->data != nullptr && input.width == output->width &&
          input.height == output->height &&
          ResolvePixelContract(in_data, &input, output, contract) == PF_Err_NONE) {
        CopyExactAdobeWorld(input, *output, contract.component_type);
      }
    }
  } catch (...) {
    // The answer below still comes back.
  }
  return RespondToFailure(out_data, AdobeFailure::kPassThrough, 0, kRenderFailedMessage,
                          PersistentCondition::kRenderFailure);
}

}  // namespace quorbelix::adobe
