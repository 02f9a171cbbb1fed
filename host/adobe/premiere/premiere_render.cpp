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

// The line of worlds whose geometry the render refuses. The stand-in input record carries no
// pre-effect source origin; it is written as 0,0.
void LogGeometryRejection(const PF_InData* in_data, const PF_EffectWorld& input, const PF_LayerDef& output) {
  WriteDiagnosticLogLine(
      "adobe world geometry rejected input=" + std::to_string(input.width) + "x" +
      std::to_string(input.height) + " input_origin=" + std::to_string(input.origin_x) + "," +
      std::to_string(input.origin_y) + " output=" + std::to_string(output.width) + "x" +
      std::to_string(output.height) + " output_origin=" + std::to_string(output.origin_x) + "," +
      std::to_string(output.origin_y) + " layer=" + std::to_string(in_data->width) + "x" +
      std::to_string(in_data->height) + " output_offset=" + std::to_string(in_data->output_origin_x) + "," +
      std::to_string(in_data->output_origin_y) + " source_offset=0,0");
}

// The checks before anything is written, then the identity copy. Answers nothing when
// the render goes on; `contract` is then filled.
std::optional<PF_Err> EntryChecks(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                  PF_LayerDef* output, AdobePixelContract& contract) {
  // The call's own arguments.
  const PF_ParamDef* layer = HostParameterRow(in_data, params, 0);
  if (out_data == nullptr || output == nullptr || layer == nullptr || layer->param_type != PF_Param_LAYER) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Only the two hosts this effect knows.
  if (in_data->appl_id != PF_ApplId_PREMIERE && in_data->appl_id != PF_ApplId_AFTER_EFFECTS) {
    WriteDiagnosticLogLine("adobe persistent condition: unknown host application");
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kUnknownHost, kUnknownHostMessage);
    return PF_Err_UNRECOGNIZED_PARAM_TYPE;
  }
  // The host may have aborted the call already.
  if (in_data->inter.abort != nullptr) {
    if (const PF_Err aborted = in_data->inter.abort(in_data->effect_ref); aborted != PF_Err_NONE)
      return aborted;
  }
  // Matching full worlds at the origin, with a frame duration.
  const PF_EffectWorld& input = layer->u.ld;
  if (in_data->time_scale == 0 || in_data->output_origin_x != 0 || in_data->output_origin_y != 0 ||
      input.origin_x != 0 || input.origin_y != 0 || output->origin_x != 0 || output->origin_y != 0 ||
      input.data == nullptr || output->data == nullptr || input.width < 1 || input.height < 1 ||
      input.width != output->width || input.height != output->height) {
    if (FirstLines(LineCounters().geometry_rejections, 8)) LogGeometryRejection(in_data, input, *output);
    ReportError(out_data, kGeometryMessage);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Whether the pixels are square and the render scale isotropic, read before anything is written
  // and used once the identity output is in place.
  const bool layer_aspect_set = input.pix_aspect_ratio.num != 0 || input.pix_aspect_ratio.den != 0;
  const bool square = UnitAspect(in_data->pixel_aspect_ratio) &&
                      (!layer_aspect_set || UnitAspect(input.pix_aspect_ratio)) &&
                      NormalizedRenderScale(in_data->downsample_x, in_data->downsample_y);
  // The pixel contract of the input and output worlds.
  if (const PF_Err resolved = ResolvePixelContract(in_data, &input, output, contract);
      resolved != PF_Err_NONE) {
    WriteDiagnosticLogLine("adobe persistent condition: pixel contract mismatch");
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kPixelContractMismatch,
                                       kPremierePixelContractMessage);
    return resolved;
  }
  // Rows long enough for their pixels.
  const std::int64_t bytes_per_pixel = BytesPerPixel(contract);
  const auto covers = [bytes_per_pixel](const PF_EffectWorld& world) {
    return world.width >= 1 &&
           std::abs(static_cast<std::int64_t>(world.rowbytes)) >= world.width * bytes_per_pixel;
  };
  if (!covers(input) || !covers(*output)) return PF_Err_BAD_CALLBACK_PARAM;
  // The identity output: from here on every early exit passes the source through.
  const int copied = CopyExactAdobeWorld(input, *output, contract.component_type);
  if (copied != 0) {
    ReportError(out_data, kIdentityMessage);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Interlaced or non-square media pass through.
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

// The layer's size scaled by a downsample factor, rounded up; the unscaled size for a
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

// The rectangle this call renders: the layer's scaled size inside the input, or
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

// The production render arguments of the call.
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

// The preview settings of the controls and of the host-only preview-resolution popup.
bool FullQualityRequested(const CanonicalValues& values) {
  const double policy = ParameterValue(values, "preview_policy");
  return policy == 1 || (policy == 3 && ParameterValue(values, "manual_preview_tier") == 1);
}
std::int32_t PreviewPopup(const PF_InData& in_data, PF_ParamDef** params) {
  const PF_ParamDef* row = HostParameterRow(&in_data, params, generated::kPreviewResolutionRow);
  return row != nullptr && row->param_type == PF_Param_POPUP ? static_cast<std::int32_t>(row->u.pd.value) : 3;
}

// One Premiere render call, walked as a list of named stages. Each stage answers the host (and the
// road ends) or returns nothing and hands on to the next; what a later stage needs is kept in the
// road's members. The members are declared in the order the call acquires them, so they go in the
// reverse order: the submitted render first (the worker is done before anything it borrows goes), the
// upstream timing line after the servicing, the admission lease (in `road_`) last.
class PremiereRoad {
 public:
  PremiereRoad(bool follow_up, bool background) {
    road_.follow_up = follow_up;
    road_.background = background;
  }
  PremiereRoad(const PremiereRoad&) = delete;
  PremiereRoad& operator=(const PremiereRoad&) = delete;

  PF_Err Run(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output) {
    if (const auto answer = Intake(in_data, out_data, params, output)) return *answer;
    if (const auto answer = ReadStateAndControls()) return *answer;
    ClassifyAndKey();
    if (const auto answer = AnswerWithoutRender()) return *answer;
    if (const auto answer = Admission()) return *answer;
    if (const auto answer = RightsWait()) return *answer;
    if (const auto answer = PrepareInput()) return *answer;
    if (const auto answer = ReuseStoredOutput()) return *answer;
    if (const auto answer = PrepareFrames()) return *answer;
    if (const auto answer = Arguments()) return *answer;
    if (const auto answer = RenderAndService()) return *answer;
    if (const auto answer = Commit()) return *answer;
    return Answers();
  }

 private:
  std::optional<PF_Err> Intake(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                               PF_LayerDef* output);
  std::optional<PF_Err> ReadStateAndControls();
  void ClassifyAndKey();
  std::optional<PF_Err> AnswerWithoutRender();
  std::optional<PF_Err> Admission();
  void ObserveSource();
  std::optional<PF_Err> RightsWait();
  std::optional<PF_Err> PrepareInput();
  PF_Err FullQualityInput();
  std::optional<PF_Err> ReuseStoredOutput();
  std::optional<PF_Err> PrepareFrames();
  std::optional<PF_Err> Arguments();
  std::optional<PF_Err> RenderAndService();
  std::optional<PF_Err> Commit();
  PF_Err Answers();

  Call road_;
  std::int64_t instance_id_ = 0;
  std::filesystem::path media_path_;
  bool first_application_ = false;
  bool single_frame_retimed_ = false;
  double renderer_time_ = 0;  // 0 for a single-frame retimed clip, else the timeline frame
  ProjectState host_state_;
  bool full_quality_requested_ = false;
  std::int32_t preview_popup_ = 3;
  OutputMemoKey memo_key_;
  std::optional<ProductionEffectState::OutputMemo::Lead> memo_lead_;
  std::chrono::steady_clock::time_point admission_start_;
  std::int32_t granted_priority_ = 1;
  PremierePreviewPlan plan_;
  bool preview_scaled_ = false;
  std::optional<PremiereRenderCall> call_;
  std::optional<ReportUpstreamTiming> upstream_timing_;
  bool auto_encoding_ = false;
  PremiereWorkingColour working_;
  native::ProductionRenderArguments arguments_;
  SubmittedRender render_;
};

// The entry checks and the identity output, then the instance, its edit snapshot and the frame.
std::optional<PF_Err> PremiereRoad::Intake(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                           PF_LayerDef* output) {
  if (const auto answer = EntryChecks(in_data, out_data, params, output, road_.contract)) return answer;
  road_.in_data = in_data;
  road_.out_data = out_data;
  road_.params = params;
  road_.output = output;

  const std::optional<std::int64_t> instance_id = QueryFilterInstanceId(in_data);
  if (!instance_id) return Quiet(out_data, "Premiere did not identify this effect instance.");
  instance_id_ = *instance_id;
  road_.state = EngineInstance(instance_id_);
  if (road_.state == nullptr) return Quiet(out_data, kShuttingDownMessage);
  PremiereGraphSource& graph = road_.graph;
  media_path_ = QueryMediaPath(in_data, &graph, road_.state.get(), true, false, true);
  first_application_ = FirstApplicationPending(instance_id_);
  LogPendingFirstApplication(instance_id_, "render-instance", first_application_ ? "pending=1" : "pending=0");
  road_.start = road_.state->renderer().EditSnapshot();
  if (in_data->time_step == 0) return Quiet(out_data, "The host supplied no frame duration.");

  // A retimed clip with the sequence clock maps the sequence time onto the clip's frames; one
  // without it renders its frames singly, at time 0.
  const bool clock_mapped = graph.retimed && graph.clock && graph.sequence_seconds;
  single_frame_retimed_ = graph.retimed && !(graph.clock && graph.sequence_seconds);
  road_.clock_mapped = clock_mapped;
  road_.frame = clock_mapped
                    ? SnapFrame((*graph.sequence_seconds - graph.clock->sequence_offset_seconds) /
                                graph.clock->frame_seconds)
                    : static_cast<double>(in_data->current_time) / static_cast<double>(in_data->time_step);
  renderer_time_ = single_frame_retimed_ ? 0.0 : road_.frame;
  if (single_frame_retimed_ && ReportAdobeSample("single-frame", graph.clip_speed, graph.clip_backwards, 8)) {
    WriteDiagnosticLogLine("adobe retimed clip renders single frames frame=" + FixedSix(road_.frame) +
                           " speed=" + FixedSix(graph.clip_speed) + " backwards=" +
                           Bit(graph.clip_backwards) + " clock=" + Bit(graph.clock.has_value()) +
                           " callback_seconds=" + Bit(graph.sequence_seconds.has_value()));
  }
  return std::nullopt;
}

// The saved project state (the source passes through while it is unreadable) and the controls'
// canonical values.
std::optional<PF_Err> PremiereRoad::ReadStateAndControls() {
  PF_InData* in_data = road_.in_data;
  const PremiereGraphSource& graph = road_.graph;
  const double frame = road_.frame;
  if (!ReadHostProjectState(in_data, road_.params, *road_.state, host_state_, &road_.graph)) {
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
          " instance=" + std::to_string(instance_id_));
    }
    if (first_application_)
      LogPendingFirstApplication(instance_id_, "render-waiting", "reason=state" + fields);
    ProcessFailureResponder().Announce(road_.out_data, PersistentCondition::kInvalidSetupState,
                                       kInvalidSetupStateMessage);
    return PF_Err_NONE;
  }
  // A full-quality render focuses the admission on its frame when nothing is focused yet, and
  // opens the initial window.
  road_.draft = in_data->quality == PF_Quality_LO;
  if (!road_.draft) road_.state->admission().BeginInitialFrame(frame);
  road_.edited_here = road_.start.has_edit_time && SameFrame(road_.start.edit_time, frame);
  for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
    const generated::ParameterDeclaration& control = generated::kParameters[i];
    // A row beyond the host's parameter count is as missing as a null one.
    const PF_ParamDef* row = HostParameterRow(road_.in_data, road_.params, control.host_row);
    if (row == nullptr) return Quiet(road_.out_data, "The host omitted a Quorbelix control.");
    const std::optional<double> value = ReadCanonicalValue(control, *row);
    if (!value) return Quiet(road_.out_data, "The host supplied an invalid Quorbelix control value.");
    road_.values[i] = *value;
  }
  road_.rights_epoch = road_.state->rights().Epoch();
  return std::nullopt;
}

// Whether this call is a drag preview (an edit at this frame while the pointer is down), the
// rectangles it renders, its drag key once the raster is known, its preview settings and its
// completed-output key.
void PremiereRoad::ClassifyAndKey() {
  ProductionEffectState& state = *road_.state;
  road_.drag_preview = !road_.follow_up && road_.edited_here && PrimaryPointerButtonDown() &&
                       !state.renderer().EditSnapshot().quiet;
  road_.release_snapshot = state.DragReleaseCount();
  const PF_EffectWorld& input = road_.input();
  road_.full_rect = {0, 0, input.width, input.height};
  road_.render_rect = RenderRectangle(*road_.in_data, input, road_.graph.sequence_frame_size);
  if (road_.drag_preview) {
    road_.key = {road_.rights_epoch, road_.frame,
                 std::vector<double>(road_.values.begin(), road_.values.end())};
    road_.arrival = state.drag_previews().Arrive(road_.key);
  }
  road_.keys_prepared = road_.Now();
  full_quality_requested_ = FullQualityRequested(road_.values);
  preview_popup_ = PreviewPopup(*road_.in_data, road_.params);
  memo_key_ = {road_.rights_epoch,
               road_.start.change_generation,
               road_.frame,
               std::vector<double>(road_.values.begin(), road_.values.end()),
               road_.render_rect.width(),
               road_.render_rect.height(),
               0};
}

// Answers that need no render: a stored drag preview, a completed output of the same request and
// input (a full-quality render waits here for one that is being rendered), the drag preview for a
// stale release request, and the loading notice.
std::optional<PF_Err> PremiereRoad::AnswerWithoutRender() {
  if (const auto answer = ServeStoredPreview(road_)) return answer;
  PF_InData* in_data = road_.in_data;
  if (!road_.draft && !road_.drag_preview) {
    const WorldRows rows = RenderRectRows(road_, road_.input());
    std::uint64_t fingerprint = 0;
    const Status fingerprinted = inference::ExactContentFingerprintRows(
        rows.first, rows.rows, rows.row_bytes, rows.stride, 4, [in_data] { return HostAborted(in_data); },
        fingerprint);
    if (fingerprinted.ok()) {
      memo_key_.input_fingerprint = fingerprint;
      const auto memo_start = road_.Now();
      auto acquired = road_.state->output_memo().Acquire(
          memo_key_, [this] { return road_.Stopped() || Superseded(road_); });
      if (acquired.cancelled) return StaleOrCancelled(road_);
      if (acquired.frame != nullptr) {
        const PF_Err committed = OutputCommit(road_, *acquired.frame);
        WriteDiagnosticLogLine("adobe completed-output reuse frame=" + FixedSix(road_.frame) +
                               " draft=false generation=" + std::to_string(road_.start.change_generation) +
                               " wait_ms=" + FixedSix(ElapsedMs(road_, memo_start)));
        return committed;
      }
      memo_lead_ = std::move(acquired.lead);
    }
  }
  if (const FramePtr stale = StaleReleaseRequest(road_)) {
    WriteDiagnosticLogLine(
        "adobe stale release request answered with the drag preview frame=" + FixedSix(road_.frame) +
        " generation=" + std::to_string(road_.start.change_generation));
    return FrameAnswer(road_, *stale);
  }
  return LoadingNoticeAnswer(road_);
}

// The admission lease at the call's priority (background -1, draft 0, focused 2, else 1). A drag
// render stops waiting once a preview of its values or a loading render appears; the pointer
// coming up before the render answers with the release; then the preview plan.
std::optional<PF_Err> PremiereRoad::Admission() {
  const bool focused = FocusTest(road_);
  const std::int32_t priority = road_.background ? -1 : road_.draft ? 0 : focused ? 2 : 1;
  admission_start_ = road_.Now();
  road_.lease = road_.state->admission().Acquire(
      priority,
      [this] {
        if (road_.Stopped() || Superseded(road_)) return true;
        if (!road_.drag_preview) return false;
        const auto found = road_.state->drag_previews().Find(
            road_.key, road_.arrival, road_.render_rect.width(), road_.render_rect.height());
        return found.frame != nullptr || road_.state->LoadingRenders() > 0;
      },
      road_.start.change_generation, road_.frame,
      [this] { return PrimaryPointerButtonDown() && !road_.renderer().EditSnapshot().quiet; });
  if (!road_.lease) {
    if (!road_.Stopped()) {
      if (const auto answer = ServeStoredPreview(road_)) return answer;
    }
    if (const auto answer = LoadingNoticeAnswer(road_)) return answer;
    return StaleOrCancelled(road_);
  }
  granted_priority_ = road_.lease->granted_priority();
  WriteDiagnosticLogLine("adobe frame admission priority=" + std::to_string(granted_priority_) + " time=" +
                         FixedSix(road_.frame) + " wait_ms=" + FixedSix(ElapsedMs(road_, admission_start_)));
  if (road_.drag_preview) {
    if (!PrimaryPointerButtonDown()) {
      DragEvent(road_, "released-before-render");
      if (!road_.draft) return PointerReleased(road_);
      road_.drag_preview = false;
    } else if (const auto answer = ServeStoredPreview(road_)) {
      return answer;
    }
  }
  plan_ = PlanPremierePreview(true, road_.draft || road_.drag_preview, full_quality_requested_,
                              preview_popup_, road_.render_rect.width(), road_.render_rect.height());
  preview_scaled_ = plan_.preview && plan_.scale < 1;
  return std::nullopt;
}

// Tells the instance's rights which source this call renders (and logs it for a first application).
void PremiereRoad::ObserveSource() {
  road_.state->rights().Source(media_path_, host_state_, true);
  if (first_application_) {
    Fnv1aFold locator;
    locator.Bytes(road_.state->AutomaticSnapshot().rights_locator);
    LogPendingFirstApplication(instance_id_, "observed",
                               std::string("by=render path=") + (media_path_.empty() ? "empty" : "ok") +
                                   " matching=" + std::to_string(road_.graph.matching_operator_count) +
                                   " locator=" + std::to_string(locator.value() % 100000));
  }
}

// The rights answer for the observed source, awaited in 8 ms slices; the wait ends on the host's
// abort and on the instance's or the module's shut-down, which a pending request would otherwise
// outlive. Without approved rights the source passes through.
std::optional<PF_Err> PremiereRoad::RightsWait() {
  ProductionEffectState& state = *road_.state;
  ObserveSource();
  while (state.HashPending()) {
    if (InstanceShuttingDown(state)) return Quiet(road_.out_data, kShuttingDownMessage);
    if (HostAborted(road_.in_data)) return PF_Interrupt_CANCEL;
    road_.Sleep(kHostWaitSlice);
    ObserveSource();
  }
  if (InstanceShuttingDown(state)) return Quiet(road_.out_data, kShuttingDownMessage);
  if (road_.graph.project_state && *road_.graph.project_state == host_state_)
    state.rights().HostStateWritten(host_state_);
  if (!state.renderer().RightsApproved()) {
    if (PeriodicLine(LineCounters().rights_not_approved, 256)) {
      WriteDiagnosticLogLine(
          "adobe render returned source: rights not approved frame=" + FixedSix(road_.frame) +
          " draft=" + Word(road_.draft) + " drag=" + Word(road_.drag_preview) +
          " generation=" + std::to_string(road_.start.change_generation));
    }
    return PF_Err_NONE;
  }
  return std::nullopt;
}

// The call's working record, which owns the exchange and the frames the worker borrows, and the
// input converted over the render rectangle.
std::optional<PF_Err> PremiereRoad::PrepareInput() {
  PF_InData* in_data = road_.in_data;
  const PF_EffectWorld& input = road_.input();
  const PixelRect& render_rect = road_.render_rect;
  if (ReportAdobeSample("primary-geometry", road_.graph.clip_speed, road_.graph.clip_backwards, 2)) {
    WriteDiagnosticLogLine("adobe primary geometry allocation=" + std::to_string(input.width) + "x" +
                           std::to_string(input.height) + " layer=" + std::to_string(in_data->width) + "x" +
                           std::to_string(in_data->height) + " valid=" + std::to_string(render_rect.left) +
                           "," + std::to_string(render_rect.top) + "," + std::to_string(render_rect.right) +
                           "," + std::to_string(render_rect.bottom) +
                           " row_bytes=" + std::to_string(input.rowbytes));
  }
  PremiereRenderCall& call = call_.emplace();
  upstream_timing_.emplace(call);
  call.in_data = in_data;
  call.output_world = road_.output;
  call.state = road_.state;
  // A single-frame retimed clip is rendered at time 0, and the renderer asks for its frames there.
  call.frame = renderer_time_;
  call.draft = road_.draft;
  call.drag_preview_mode = road_.drag_preview;
  call.start_generation = road_.start.change_generation;
  call.graph = road_.graph;
  call.clock_mapped = road_.clock_mapped;
  call.single_frame_retimed = single_frame_retimed_;
  call.superseded = [this] { return Superseded(road_); };
  call.settings.single_frame_source = single_frame_retimed_;
  call.settings.mapped = road_.clock_mapped;
  call.settings.current_frame = renderer_time_;
  call.settings.timeline_frame = road_.frame;
  call.settings.graph_source = &call.graph;
  call.settings.in_data = in_data;
  call.settings.params = road_.params;
  call.settings.media_path = media_path_;
  call.settings.state = road_.state.get();
  call.settings.is_premiere = true;
  call.settings.edit_snapshot = road_.start;
  call.contract = road_.contract;
  call.full_rect = road_.full_rect.Extent();
  call.render_rect = render_rect.Extent();
  if (!road_.draft && !preview_scaled_) {
    // The input is the call's own source: its fingerprint is hashed behind the conversion.
    SharedFrameConversion converted = ConvertAdobeWorldToShared(
        input, road_.contract, call.full_rect, call.render_rect,
        FingerprintBehind(call, call.source_fingerprint.value, &call.source_fingerprint.rows_read));
    if (converted.status != FrameConversionStatus::kOk || !converted.frame) {
      return RespondToConversionFailure(road_.out_data, converted.status, kDecodeMessage);
    }
    call.input_frame = std::move(*converted.frame);  // the pixels stay where the task reads them
    return std::nullopt;
  }
  FrameConversion converted =
      ConvertAdobeWorldToOwned(input, road_.contract, call.full_rect, call.render_rect);
  if (converted.status != FrameConversionStatus::kOk || !converted.frame) {
    return RespondToConversionFailure(road_.out_data, converted.status, kDecodeMessage);
  }
  call.input_frame = std::move(*converted.frame);
  if (road_.draft && !plan_.preview && (road_.drag_preview || FocusTest(road_))) {
    const InteractiveEditSnapshot fresh = road_.state->renderer().EditSnapshot();
    if (!PrimaryPointerButtonDown() || fresh.quiet || fresh.full_quality || full_quality_requested_) {
      if (const PF_Err answer = FullQualityInput(); answer == PF_Interrupt_CANCEL) return answer;
    }
  }
  return std::nullopt;
}

// The full-quality upstream frame for a draft the user looks at, once the pointer is up, the edit
// is quiet or asks for full quality, or full quality was requested. Without it the draft input
// stays; answers the upstream query's code.
PF_Err PremiereRoad::FullQualityInput() {
  PremiereRenderCall& call = *call_;
  const PremiereGraphSource& graph = road_.graph;
  PF_Err answer = PF_Err_NONE;
  std::optional<OwnedRgbaFloat32Frame> upstream =
      QueryPremiereInputFrame(road_.in_data, graph, road_.frame, PremiereRenderLayout(call), true, true,
                              answer, call.upstream_timing, road_.state.get());
  if (answer == PF_Interrupt_CANCEL) return answer;
  if (upstream) {
    call.input_frame = std::move(*upstream);
    call.high_quality_input = true;
    if (ReportAdobeSample("high-quality-viewer", graph.clip_speed, graph.clip_backwards, 8)) {
      WriteDiagnosticLogLine("adobe input quality route=high-quality-viewer precision=float32 frame=" +
                             FixedSix(road_.frame));
    }
  } else if (FirstLines(LineCounters().draft_fallbacks, 8)) {
    WriteDiagnosticLogLine(
        "adobe input quality route=draft-fallback reason=full-quality-input-unavailable frame=" +
        FixedSix(road_.frame) + " error=" + std::to_string(answer));
  }
  return answer;
}

// A stored full-quality output of the same request stands in for a draft preview when the input is
// nearly the same.
std::optional<PF_Err> PremiereRoad::ReuseStoredOutput() {
  if (!plan_.preview || !road_.state->output_memo().HasRequest(memo_key_)) return std::nullopt;
  const OutputThumbnail thumbnail = ComputeOutputThumbnail(
      call_->input_frame.pixels().data(), static_cast<std::uint64_t>(road_.render_rect.width()),
      static_cast<std::uint64_t>(road_.render_rect.height()));
  const FramePtr stored =
      road_.state->output_memo().FindForPreview(memo_key_, thumbnail, kDraftReuseTolerance);
  if (!stored) return std::nullopt;
  const PF_Err committed = OutputCommit(road_, *stored);
  if (committed == PF_Err_NONE) {
    MarkRefreshUi(road_);
    WriteDiagnosticLogLine("adobe completed-output reuse frame=" + FixedSix(road_.frame) +
                           " draft=true generation=" + std::to_string(road_.start.change_generation));
  }
  return committed;
}

// The reduced preview input when the plan scales the frame down, the output frame the renderer
// fills (a copy of the source it renders), and the sequence's working colour when the input
// encoding is automatic.
std::optional<PF_Err> PremiereRoad::PrepareFrames() {
  PremiereRenderCall& call = *call_;
  if (preview_scaled_) {
    FrameConversion reduced = ResampleOwnedRgbaFloat32(call.input_frame, {0, 0, plan_.width, plan_.height});
    if (reduced.status != FrameConversionStatus::kOk || !reduced.frame)
      return RespondToConversionFailure(road_.out_data, reduced.status, kPreviewMessage);
    call.preview_input = std::move(reduced.frame);
    call.preview_scaled = true;
    call.preview_width = plan_.width;
    call.preview_height = plan_.height;
  }
  // The source is final here: its fingerprint, which the render's first source answer waits for,
  // runs beside the making of the output frame. That frame starts as a copy of the source, which
  // the render would otherwise copy into it after that wait.
  StartSourceFingerprint(call);
  const native::FrameLayout& input_layout = call.input_frame.layout();
  const native::FrameExtent extent =
      preview_scaled_ ? native::FrameExtent{0, 0, plan_.width, plan_.height} : input_layout.valid;
  const OwnedRgbaFloat32Frame& source = preview_scaled_ ? *call.preview_input : call.input_frame;
  const bool copy = source.IsValid() && source.layout().valid == extent;
  call.output_frame = (copy ? OwnedRgbaFloat32Frame::CreateUncleared : OwnedRgbaFloat32Frame::Create)(
      extent, native::AlphaAssociation::kStraight, input_layout.color_encoding, input_layout.pixel_aspect,
      input_layout.field_state);
  if (!call.output_frame.IsValid()) {
    ReportError(road_.out_data, kOutputAllocationMessage);
    return PF_Err_OUT_OF_MEMORY;
  }
  if (copy) CopySourceIntoOutput(call);
  auto_encoding_ = ParameterValue(road_.values, "input_encoding") == 0;
  working_ = auto_encoding_ ? QueryPremiereWorkingColour(road_.in_data) : PremiereWorkingColour{};
  return std::nullopt;
}

// The production render arguments of the call, then the installed runtime's integrity check.
std::optional<PF_Err> PremiereRoad::Arguments() {
  ArgumentFacts facts;
  facts.frame = road_.frame;
  facts.renderer_time = renderer_time_;
  facts.clock_mapped = road_.clock_mapped;
  facts.single_frame_retimed = single_frame_retimed_;
  facts.draft = road_.draft;
  facts.drag_preview = road_.drag_preview;
  facts.background = road_.background;
  facts.focused = FocusTest(road_);
  facts.newer_edit =
      road_.state->renderer().EditSnapshot().change_generation != road_.start.change_generation;
  facts.granted_priority = granted_priority_;
  facts.admission_focus = road_.state->admission().FocusedFrame();
  facts.preview = plan_.preview;
  facts.preview_scale = plan_.scale;
  facts.width = preview_scaled_ ? plan_.width : road_.render_rect.width();
  facts.height = preview_scaled_ ? plan_.height : road_.render_rect.height();
  facts.working_encoding = working_.encoding;
  facts.working_colour_name = working_.name;
  arguments_ = FillArguments(*road_.in_data, road_.graph, facts);
  return InstalledRuntimeRefusal(road_.in_data, road_.out_data);
}

// The render on the instance's worker while this thread services the exchange (the renderer's
// requests for frames and its notices), until the worker is done.
std::optional<PF_Err> PremiereRoad::RenderAndService() {
  PremiereRenderCall& call = *call_;
  if (!render_.Submit(road_.state->worker(), road_.state->renderer(), call.exchange, arguments_))
    return PF_Interrupt_CANCEL;
  if (!call.exchange.Finished()) ServicePremiereExchange(call);
  if (!render_.Wait()) {
    return RespondToFailure(road_.out_data, AdobeFailure::kPassThrough, 0, kWorkerStoppedMessage,
                            PersistentCondition::kRenderFailure);
  }
  const PremiereGraphSource& graph = road_.graph;
  if (call.hits + call.misses > 0 &&
      ReportAdobeSample("input-cache", graph.clip_speed, graph.clip_backwards, 12)) {
    WriteDiagnosticLogLine("adobe callback input cache frame=" + FixedSix(road_.frame) +
                           " hits=" + std::to_string(call.hits) + " misses=" + std::to_string(call.misses) +
                           " bytes=" + std::to_string(call.frame_cache.used_bytes()));
  }
  PumpPremiereNotices(call);
  return std::nullopt;
}

// The render's result into the host output: a release during the render, a cancellation or a
// failure answers instead; a reduced preview enlarges only the face layer over the full-size
// source. The written frame is shared by the completed-output memo and the drag previews.
std::optional<PF_Err> PremiereRoad::Commit() {
  PremiereRenderCall& call = *call_;
  native::RenderExchange& exchange = call.exchange;
  if (call.release_observed && !road_.Stopped()) {
    DragEvent(road_, "released-during-render");
    return PointerReleased(road_);
  }
  if (exchange.cancelled() || HostAborted(road_.in_data) || Superseded(road_)) return StaleOrCancelled(road_);
  const Status status = exchange.Result();
  if (!status.ok()) {
    return RespondToFailure(road_.out_data, RenderFailureKind(status, exchange),
                            static_cast<int>(status.code), status.message,
                            PersistentCondition::kRenderFailure);
  }
  if (exchange.observed_rights_approval.load() == 0) return PF_Err_NONE;
  const bool premultiplied = exchange.output_alpha_mode.load() == native::AlphaAssociation::kPremultiplied;
  if (preview_scaled_) {
    FrameConversion composed = ComposeDraftPreview(call.input_frame, call.output_frame,
                                                   exchange.TakePresentedLayer(), plan_.scale, premultiplied);
    if (composed.status != FrameConversionStatus::kOk || !composed.frame)
      return RespondToConversionFailure(road_.out_data, composed.status, kEnlargeMessage);
    call.output_frame = std::move(*composed.frame);
  }
  if (premultiplied) {
    native::FrameLayout layout = call.output_frame.layout();
    layout.alpha = native::AlphaAssociation::kPremultiplied;
    call.output_frame = OwnedRgbaFloat32Frame(layout, std::move(call.output_frame.pixels()));
  }
  if (const PF_Err committed = WriteOwnedFrame(road_, call.output_frame); committed != PF_Err_NONE)
    return committed;
  if (memo_lead_ || road_.drag_preview) {
    const PixelRect& render_rect = road_.render_rect;
    const FramePtr published = std::make_shared<const OwnedRgbaFloat32Frame>(std::move(call.output_frame));
    if (memo_lead_) {
      memo_lead_->Publish(published,
                          ComputeOutputThumbnail(call.input_frame.pixels().data(),
                                                 static_cast<std::uint64_t>(render_rect.width()),
                                                 static_cast<std::uint64_t>(render_rect.height())));
    }
    if (road_.drag_preview) {
      road_.state->drag_previews().Publish(road_.key, road_.arrival, render_rect.width(),
                                           render_rect.height(), published);
      road_.rendered = Call::RenderedPreview{road_.key.values, published, road_.arrival};
      DragEvent(road_, "rendered");
    }
  }
  return std::nullopt;
}

// After a written frame: the controls' redraw, the notices this render leaves (the CPU backend, a
// retimed clip without temporal features, an assumed input encoding), the render failure cleared,
// and the drag preview's hold.
PF_Err PremiereRoad::Answers() {
  PF_OutData* out_data = road_.out_data;
  const PremiereGraphSource& graph = road_.graph;
  const double frame = road_.frame;
  MarkRefreshUi(road_);
  if (road_.edited_here && road_.start.change_generation != 0 &&
      ReportAdobeSample("edit-callback-complete", graph.clip_speed, graph.clip_backwards, 24)) {
    WriteDiagnosticLogLine("adobe host callback complete frame=" + FixedSix(frame) +
                           " draft=" + Word(road_.draft) +
                           " generation=" + std::to_string(road_.start.change_generation) +
                           " refresh_ui=" + Word((out_data->out_flags & PF_OutFlag_REFRESH_UI) != 0) +
                           " elapsed_ms=" + FixedSix(ElapsedMs(road_, admission_start_)));
  }
  if (!call_->backend_warning.empty()) {
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kCpuBackend, call_->backend_warning);
  }
  if (single_frame_retimed_ && TemporalFeatureRequested(road_.values)) {
    if (ReportAdobeSample("single-frame-temporal", graph.clip_speed, graph.clip_backwards, 16))
      WriteDiagnosticLogLine("adobe retimed clip: temporal features off frame=" + FixedSix(frame));
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kRetimedClip, kRetimedClipMessage);
  }
  if (auto_encoding_ && !working_.encoding && (out_data->out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) == 0) {
    ProcessFailureResponder().Announce(
        out_data, PersistentCondition::kInputEncodingAssumed,
        "Input Encoding is Auto, but Quorbelix cannot convert this sequence's working colour space" +
            (working_.name.empty() ? std::string() : " (" + working_.name + ")") +
            ", so it assumes sRGB. Choose the footage's encoding to convert it.");
  }
  ProcessFailureResponder().ClearRenderFailure();
  return HoldStep(road_, PF_Err_NONE);
}

}  // namespace

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
              bool follow_up, bool background) {
  PremiereRoad road(follow_up, background);
  return road.Run(in_data, out_data, params, output);
}

PF_Err RecoverFromRenderException(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                  PF_LayerDef* output) noexcept {
  try {
    const PF_ParamDef* layer = HostParameterRow(in_data, params, 0);
    if (layer != nullptr && output != nullptr && layer->param_type == PF_Param_LAYER) {
      const PF_EffectWorld& input = layer->u.ld;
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
