/*
 * Takes a host render call from its raw arguments to a written output frame. RenderRoad first
 * copies the source into the output, so that later exits leave a usable picture there, and then
 * tries the answers that need no render. Failing those, it waits for admission, submits a job to
 * the instance's worker, services the job's exchange on the host thread and commits the result.
 * RoadCall carries the call's facts: the road fills it in order and the helpers read it. A drag
 * preview ends in HoldStep, which can re-enter RenderRoad as a follow-up through FinalReRender.
 */
#include "host/adobe/premiere_render.h"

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
#include "host/adobe/completed_output_memo.h"
#include "host/adobe/drag_preview_answers.h"
#include "host/adobe/drag_preview_outputs.h"
#include "host/adobe/effect_state.h"
#include "host/adobe/failure_answers.h"
#include "host/adobe/first_application.h"
#include "host/adobe/host_parameters.h"
#include "host/adobe/instance_registry.h"
#include "host/adobe/module_state.h"
#include "host/adobe/owned_frame.h"
#include "host/adobe/parameter_tables.h"
#include "host/adobe/pixel_contract.h"
#include "host/adobe/premiere_graph.h"
#include "host/adobe/premiere_input_frames.h"
#include "host/adobe/premiere_media_path.h"
#include "host/adobe/premiere_render_servicing.h"
#include "host/adobe/premiere_working_colour.h"
#include "host/adobe/preview_composition.h"
#include "host/adobe/render_admission.h"
#include "host/adobe/render_submission.h"
#include "host/adobe/render_worker.h"
#include "host/adobe/state_storage.h"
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
constexpr std::string_view kCommitMessage = "Quorbelix could not commit its rendered Adobe frame.";
constexpr std::string_view kShuttingDownMessage = "Quorbelix is shutting down.";

// The poll slice of every wait on the host's thread.
constexpr auto kHostWaitSlice = std::chrono::milliseconds(8);

// Process-wide line budgets of this path (relaxed atomics, never reset).
struct RenderLineCounters {
  // The limit is given where a counter is used, not here. FirstLines stops a message after its
  // budget: 8 geometry lines, 64 unreadable states, 8 draft fallbacks, 4096 drag events. The
  // rights, stale-source and cancellation counters go through PeriodicLine with 256 instead.
  std::atomic<std::uint32_t> geometry_rejections{0};
  std::atomic<std::uint32_t> unreadable_states{0};
  std::atomic<std::uint32_t> rights_not_approved{0};
  std::atomic<std::uint32_t> draft_fallbacks{0};
  // The drag-preview answers' lines: events, stale requests answered with the source, cancelled
  // requests.
  std::atomic<std::uint32_t> drag_events{0};
  std::atomic<std::uint32_t> stale_sources{0};
  std::atomic<std::uint32_t> cancellations{0};
};

// A function-local static is built on first use, and the language lets one thread build it while
// other render threads wait for it.
RenderLineCounters& LineCounters() {
  static auto* counters = NeverDestroyed(new RenderLineCounters());  // lives as long as the process
  return *counters;
}

const char* Bit(bool value) { return value ? "1" : "0"; }
const char* Word(bool value) { return value ? "true" : "false"; }

// Four channels per pixel: four bytes each in float32, one byte each for the other component type.
// A row of 1920 pixels therefore needs 30720 or 7680 bytes.
std::int64_t BytesPerPixel(const AdobePixelContract& contract) {
  return contract.component_type == native::ComponentType::kFloat32 ? 16 : 4;
}

// A ratio that cannot be normalized counts as not square, so doubtful metadata leads to the source
// being passed through rather than to a render.
bool UnitAspect(const PF_RationalScale& ratio) {
  const auto normalized = NormalizedPixelAspect(ratio);
  return normalized && normalized->numerator == 1 && normalized->denominator == 1;
}

// RenderRoad uses this after EntryChecks has made the identity copy, so the output already holds
// the source when the responder's code goes back to the host.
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
    // This test has to come first: the steps below read through these pointers, and params[0] must
    // be a layer before its u.ld member may be read.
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
    // The host's own abort code goes back unchanged, and the output has not been touched yet.
    if (const PF_Err aborted = in_data->inter.abort(in_data->effect_ref); aborted != PF_Err_NONE)
      return aborted;
  }
  // 4. World geometry.
  const PF_EffectWorld& input = params[0]->u.ld;
  // The copy at step 8 pairs input and output pixel for pixel, so both worlds need data, the same
  // size and an origin of 0,0. An input of 1920x1080 with an output of 960x540 is refused here,
  // before anything is written.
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
  // A layer ratio of 0/0 counts as not set, and the context's ratio then decides alone. If either
  // of its parts is non-zero, the layer ratio has to be square as well. The result is only kept
  // here, because the non-square answer at step 9 relies on the identity copy made in between.
  const bool square = UnitAspect(in_data->pixel_aspect_ratio) &&
                      (!layer_aspect_set || UnitAspect(input.pix_aspect_ratio)) &&
                      NormalizedRenderScale(in_data->downsample_x, in_data->downsample_y);
  // 6. The pixel contract.
  if (const PF_Err resolved = ResolvePixelContract(in_data, &input, output, contract);
      resolved != PF_Err_NONE) {
    // This exit comes before the identity copy, which needs the component type that the contract
    // supplies.
    WriteDiagnosticLogLine("adobe persistent condition: pixel contract mismatch");
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kPixelContractMismatch,
                                       kPremierePixelContractMessage);
    return resolved;
  }
  // 7. Rows long enough for their pixels.
  const std::int64_t bytes_per_pixel = BytesPerPixel(contract);
  // The magnitude is compared because a world's row stride may be negative, and the cast to 64
  // bits comes before std::abs so that no 32-bit value can overflow in it. Rows longer than their
  // pixels, with padding at the end, pass: at 1920 float32 pixels a stride of 30720 or more is
  // accepted.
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
    // The answer is PF_Err_NONE because the output already holds the source: the media is not
    // rendered, but the host still gets a valid picture and the user a notice. Moving this test
    // above the copy would hand the host an unwritten output.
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
  // A zero denominator would divide by zero below, and a numerator under 1 would give an empty or
  // negative size.
  if (factor.den == 0 || factor.num < 1) return size;
  // The product is taken in 64 bits, since a size times a numerator may not fit in 32. Adding the
  // denominator less one rounds up: 1921 at 1/2 gives (1921 + 1) / 2 = 961, where plain integer
  // division would lose the last column.
  const std::int64_t numerator = static_cast<std::int64_t>(size) * factor.num;
  const std::int64_t denominator = factor.den;
  return (numerator + denominator - 1) / denominator;
}

// A zero denominator reads as full size, which also keeps the division defined. A factor of 1/4
// gives 0.25.
double DownsampleOf(const PF_RationalScale& factor) {
  return factor.den == 0 ? 1.0 : static_cast<double>(factor.num) / static_cast<double>(factor.den);
}

// Steps 22 to 24: the rectangle this call renders: the layer's scaled size inside the input, or
// the sequence's canvas when the picture fits one, narrowed by the host's extent hint.
PixelRect RenderRectangle(const PF_InData& in_data, const PF_EffectWorld& input,
                          const std::optional<std::pair<std::int32_t, std::int32_t>>& sequence_size) {
  const PixelRect full{0, 0, input.width, input.height};
  PixelRect rect = full;
  // Without a usable layer size the rectangle stays the whole input. The upper limit is needed
  // because of the rounding up: a layer of 1921x1081 at 1/2 gives 961x541, which an input of
  // 960x540 cuts to 960x540. The lower limit of 1 keeps the rectangle from being empty.
  if (in_data.width >= 1 && in_data.height >= 1) {
    std::int64_t width =
        std::min<std::int64_t>(ScaledLayerSize(in_data.width, in_data.downsample_x), input.width);
    std::int64_t height =
        std::min<std::int64_t>(ScaledLayerSize(in_data.height, in_data.downsample_y), input.height);
    rect = {0, 0, std::max<std::int64_t>(width, 1), std::max<std::int64_t>(height, 1)};
  }
  // Picture and sequence are scaled by the same factors, so the two are compared in the pixels of
  // the input: a 3840x2160 sequence at 1/2 counts as 1920x1080. A canvas that is found replaces
  // the layer rectangle instead of narrowing it.
  if (sequence_size) {
    const native::FrameExtent picture{0, 0, ScaledLayerSize(in_data.width, in_data.downsample_x),
                                      ScaledLayerSize(in_data.height, in_data.downsample_y)};
    const native::FrameExtent sequence{0, 0, ScaledLayerSize(sequence_size->first, in_data.downsample_x),
                                       ScaledLayerSize(sequence_size->second, in_data.downsample_y)};
    if (const auto canvas = PremiereSequenceCanvasExtent(full.Extent(), picture, sequence)) {
      rect = {canvas->x0, canvas->y0, canvas->x1, canvas->y1};
    }
  }
  // A hint that is empty or reaches outside the input is ignored whole, not clipped. A valid one
  // is intersected with the rectangle: 0,0,1280,720 with the hint 100,50,1400,700 in a 1920x1080
  // input gives 100,50,1280,700.
  const PF_Rect& hint = in_data.extent_hint;
  if (hint.left >= 0 && hint.top >= 0 && hint.left < hint.right && hint.top < hint.bottom &&
      hint.right <= input.width && hint.bottom <= input.height) {
    rect = {std::max<std::int64_t>(rect.left, hint.left), std::max<std::int64_t>(rect.top, hint.top),
            std::min<std::int64_t>(rect.right, hint.right), std::min<std::int64_t>(rect.bottom, hint.bottom)};
  }
  // A valid hint can still lie beside the rectangle: a left edge of 1300 against a right edge of
  // 1280 leaves nothing. The call then renders the full input, so the sizes used later are not
  // zero or negative.
  return rect.Empty() ? full : rect;
}

// What the call knows when it fills the render arguments.
struct ArgumentFacts {
  // The position on the clip's frame count. It differs from renderer_time for a single-frame
  // retimed clip, where renderer_time is 0 while this value keeps the real position for focus
  // tests and log lines.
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
  // The renderer's rectangle starts at 0,0 whatever the offset of the render rectangle in the
  // host's world; that offset is applied again when the frame is written out. Width and height are
  // already the reduced ones for a scaled preview.
  arguments.render_rect = {0, 0, static_cast<std::int32_t>(facts.width),
                           static_cast<std::int32_t>(facts.height)};
  // The host's reduction and the preview's multiply: a host factor of 1/2 with a preview scale of
  // 0.5 tells the renderer 0.25.
  arguments.downsample_x = facts.preview_scale * DownsampleOf(in_data.downsample_x);
  arguments.downsample_y = facts.preview_scale * DownsampleOf(in_data.downsample_y);
  arguments.clip_first_frame = 0;
  // A clip rendered as a single frame is described as frames 0 to 0, which agrees with its
  // renderer time of 0.
  if (facts.single_frame_retimed) {
    arguments.clip_last_frame = 0;
  } else if (facts.clock_mapped) {
    // The clock may be dereferenced here because clock_mapped is set only when the graph has one.
    arguments.clip_last_frame = graph.clock->last_frame;
  } else {
    // The last frame is the duration in steps less one: a total time of 2400 with steps of 100 is
    // 24 frames, so the last is 23. A duration under one step would give a negative number, such
    // as 50 / 100 - 1 = -0.5, and is raised to 0 below.
    const double last =
        in_data.time_step == 0
            ? 0.0
            : static_cast<double>(in_data.total_time) / static_cast<double>(in_data.time_step) - 1.0;
    arguments.clip_last_frame = last > 0 ? last : 0.0;
  }
  // A drag preview is kept apart from a plain draft. The pending-edit and off-focus flags below
  // are derived from plain drafts, because a drag's overtaken previews are sorted out by the drag
  // store and HoldStep instead.
  const bool plain_draft = facts.draft && !facts.drag_preview;
  arguments.interactive = facts.background || facts.drag_preview || facts.draft;
  arguments.draft = facts.drag_preview || facts.draft;
  arguments.sequential = !arguments.interactive;
  // A background render counts as having a newer edit pending whatever the generations say.
  // Through the permission two lines down, this flag also allows a preview that the plan itself
  // did not choose.
  arguments.newer_edit_pending = facts.background || (plain_draft && facts.newer_edit);
  arguments.off_focus_draft = plain_draft && !facts.focused;
  arguments.preview_permitted = facts.preview || arguments.off_focus_draft || arguments.newer_edit_pending;
  arguments.host_is_premiere = true;
  // Three cases in order of precedence. A single-frame clip names its renderer time, since its
  // frames are requested there. A lease granted at priority 2 or above makes this call's own frame
  // the focus. Otherwise the admission gate's focus is passed on, which may be empty.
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
  // EntryChecks has already turned away media with non-square pixels, so the ratio can be stated
  // as a constant.
  arguments.pixel_aspect_ratio = 1.0;
  arguments.interactive_premiere_mark = (facts.draft || facts.drag_preview) ? 1 : 0;
  arguments.gpu_memory_limit_bytes = native::kHostGpuMemoryLimitBytes;
  return arguments;
}

// ---------------------------------------------------------------------------------------------
// The call's working record on the host thread, read by the answers that need no render.

using FramePtr = std::shared_ptr<const OwnedRgbaFloat32Frame>;

constexpr std::string_view kPreviewMessage = "Quorbelix could not prepare its preview frame.";
constexpr std::string_view kEnlargeMessage = "Quorbelix could not enlarge its preview frame.";
// The largest mean thumbnail difference at which a stored output stands in for a draft preview.
constexpr double kDraftReuseTolerance = 0.004;

// Frame positions come out of floating-point divisions, so equality is tested with a tolerance far
// below one frame: 12 and 12.0000004 are the same frame, 12 and 12.01 are not.
bool SameFrame(double a, double b) { return std::abs(a - b) < 1e-6; }

// One record lives on the host thread's stack for one run of RenderRoad. The four host pointers
// are borrowed and are of use only during the host's call. A follow-up builds a record of its own
// and reads everything again, so nothing in here carries over to it. Several lambdas capture the
// record by reference, so it has to outlive the admission wait and the render.
struct RoadCall {
  PF_InData* in_data = nullptr;
  PF_OutData* out_data = nullptr;
  PF_ParamDef** params = nullptr;
  PF_LayerDef* output = nullptr;
  AdobePixelContract contract;
  std::shared_ptr<ProductionEffectState> state;
  PremiereGraphSource graph;
  InteractiveEditSnapshot start;
  double frame = 0;
  bool clock_mapped = false;
  bool draft = false;
  bool edited_here = false;
  bool follow_up = false;
  bool background = false;
  bool drag_preview = false;
  CanonicalValues values{};
  std::uint64_t rights_epoch = 0;
  PixelRect full_rect;
  PixelRect render_rect;

  // The drag context: key and arrival (drag-preview mode only), the release count when the keys
  // were prepared, the preview this call served or rendered, and whether it answered with the
  // loading notice.
  DragPreviewKey key;
  std::uint64_t arrival = 0;
  // FinalReRender hands this to WaitForReleaseSettle as the count to start from, and compares the
  // loading-notice mark with it to recognise a notice shown under the same release count.
  std::uint64_t release_snapshot = 0;
  struct RenderedPreview {
    std::vector<double> values;
    FramePtr frame;
    std::uint64_t arrival = 0;
  };
  // Read by HoldStep once the call is overtaken. The arrival inside can differ from the call's
  // own, because a preview served from the store may have been made for another request.
  std::optional<RenderedPreview> rendered;
  bool loading_notice_served = false;
  std::chrono::steady_clock::time_point keys_prepared;

  // HoldStep and PointerReleased give this up before they start a follow-up, which asks the same
  // admission gate for a lease of its own.
  std::optional<RenderAdmission::Lease> lease;

  bool drag_or_follow_up() const { return drag_preview || follow_up; }
  // Usable only after EntryChecks has accepted the arguments, since it reads params[0] as a layer
  // without testing it.
  const PF_EffectWorld& input() const { return params[0]->u.ld; }
  native::ProductionRenderer& renderer() const { return state->renderer(); }
  // The call's clock is the renderer's, which also times the edit tracker's quiet window.
  std::chrono::steady_clock::time_point Now() const { return renderer().SteadyNow(); }
  void Sleep(std::chrono::milliseconds slice) const { renderer().SteadySleep(slice); }
  // The instance is asked first, so the host's abort callback is not called for an instance that
  // is already shutting down.
  bool Stopped() const { return InstanceShuttingDown(*state) || HostAborted(in_data); }
};

// The focus test: is this the frame the user is editing or viewing?
bool FocusTest(const RoadCall& call) {
  // This flag was settled when the call began and is not taken back, so a call that started on the
  // edited frame stays focused even if the user moves elsewhere. The fresh snapshot below covers
  // the opposite case: an edit that has reached this frame since then.
  if (call.edited_here) return true;
  const InteractiveEditSnapshot fresh = call.renderer().EditSnapshot();
  if (fresh.has_edit_time && SameFrame(fresh.edit_time, call.frame)) return true;
  return call.state->ui_observation().Holds(call.rights_epoch, call.frame);
}

// Whether the effect-controls panel shows other values than this call renders, confirmed at the
// edit generation `generation`.
bool PanelMovedOn(const RoadCall& call, std::uint64_t generation) {
  return call.state->ui_observation().RenderIsSuperseded(call.rights_epoch, call.frame, call.values,
                                                         generation);
}

// The supersession test: has the user moved on from the values this call renders? Never for a
// drag render, a follow-up or the focused frame; a draft only while the pointer is down.
bool Superseded(const RoadCall& call) {
  // The order of the tests is the rule itself: the exemptions come before any comparison of
  // generations. Calls poll this while they wait, so an unfocused call can become exempt when the
  // user arrives at its frame.
  if (call.drag_or_follow_up() || FocusTest(call)) return false;
  if (call.draft && !PrimaryPointerButtonDown()) return false;
  const std::uint64_t latest = call.renderer().EditSnapshot().change_generation;
  // A changed generation is enough for a draft or a clock-mapped call. Any other request also
  // needs the panel to show different values. With a start generation of 7 and a latest of 8, an
  // unfocused draft under a held pointer is superseded at once, while an unmapped full-quality
  // request is superseded only if PanelMovedOn agrees for generation 8.
  if ((call.draft || call.clock_mapped) && latest != call.start.change_generation) return true;
  // A generation of 0 ends the test without asking the panel.
  return latest != 0 && PanelMovedOn(call, latest);
}

// `since` has to come from Now() as well; a time point taken directly from the system clock would
// mix two clocks that need not agree.
double ElapsedMs(const RoadCall& call, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(call.Now() - since).count();
}

void DragEvent(const RoadCall& call, std::string_view event) {
  // The budget is tested before the facts are gathered, so a spent one costs no formatting and no
  // clock reading.
  if (!FirstLines(LineCounters().drag_events, 4096)) return;
  DragEventFacts facts;
  facts.frame_time = call.frame;
  facts.draft = call.draft;
  facts.generation = call.start.change_generation;
  facts.arrival = call.arrival;
  facts.width = call.render_rect.width();
  facts.height = call.render_rect.height();
  facts.elapsed_ms = ElapsedMs(call, call.keys_prepared);
  WriteDiagnosticLogLine(DragEventLine(event, facts));
}

// Writes an owned frame of the render rectangle's size into the host output (bounds the full
// rectangle, valid region the render rectangle), unpremultiplying a premultiplied frame into a
// straight world.
PF_Err WriteOwnedFrame(const RoadCall& call, const OwnedRgbaFloat32Frame& frame) {
  // Dividing by alpha is needed for a premultiplied frame going into a straight world. White at
  // half coverage, stored as 0.5, 0.5, 0.5 with alpha 0.5, is then written as 1, 1, 1 with alpha
  // 0.5.
  const AlphaTransform transform = frame.layout().alpha == native::AlphaAssociation::kPremultiplied &&
                                           call.contract.alpha == native::AlphaAssociation::kStraight
                                       ? AlphaTransform::kUnpremultiply
                                       : AlphaTransform::kNone;
  const native::MutableFrameView target{
      call.output->data,
      AdobeWorldLayout(*call.output, call.contract, call.full_rect.Extent(), call.render_rect.Extent())};
  const FrameConversionStatus committed =
      call.contract.component_type == native::ComponentType::kFloat32
          ? ConvertOwnedRgbaFloat32ToAdobeFloat32(frame, target, transform)
          : ConvertOwnedRgbaFloat32ToAdobe8(frame, target, transform);
  if (committed != FrameConversionStatus::kOk)
    return RespondToConversionFailure(call.out_data, committed, kCommitMessage);
  return PF_Err_NONE;
}

// The output commit: a frame of the render rectangle's size becomes the host's output, only while
// the source's rights are approved; a frame of another size writes nothing.
PF_Err OutputCommit(const RoadCall& call, const OwnedRgbaFloat32Frame& frame) {
  // Both refusals answer PF_Err_NONE, so the host shows what the output already holds, which is
  // the source copied by EntryChecks unless an earlier answer of this call replaced it.
  if (!call.renderer().RightsApproved()) return PF_Err_NONE;
  if (frame.width() != call.render_rect.width() || frame.height() != call.render_rect.height())
    return PF_Err_NONE;
  return WriteOwnedFrame(call, frame);
}

// The frame answer: a stored frame of any size, resampled to the render rectangle when needed.
PF_Err FrameAnswer(const RoadCall& call, const OwnedRgbaFloat32Frame& frame) {
  // Both ways end in OutputCommit, so the rights test applies to resampled frames too. A stored
  // 960x540 frame for a 1920x1080 rectangle is enlarged first and then passes the size test there.
  if (frame.width() == call.render_rect.width() && frame.height() == call.render_rect.height())
    return OutputCommit(call, frame);
  const FrameConversion resampled =
      ResampleOwnedRgbaFloat32(frame, {0, 0, call.render_rect.width(), call.render_rect.height()});
  if (resampled.status != FrameConversionStatus::kOk || !resampled.frame)
    return RespondToConversionFailure(call.out_data, resampled.status, kPreviewMessage);
  return OutputCommit(call, *resampled.frame);
}

// The host's input rows inside the render rectangle, as the memo key fingerprints them.
struct InputRows {
  const unsigned char* first = nullptr;
  std::int64_t stride = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t rows = 0;
};
// Works for an input or an output world. With float32 pixels, a stride of 30720 and a rectangle
// starting at left 20, top 10, the first byte lies at 10 * 30720 + 20 * 16 = 307520. The signed
// stride also serves worlds whose rows run backwards in memory, and row_bytes leaves out any
// padding, so a fingerprint over these rows does not depend on it.
InputRows RenderRectRows(const RoadCall& call, const PF_EffectWorld& world) {
  const std::int64_t bytes_per_pixel = BytesPerPixel(call.contract);
  InputRows rows;
  rows.stride = world.rowbytes;
  rows.first = static_cast<const unsigned char*>(world.data) + call.render_rect.top * rows.stride +
               call.render_rect.left * bytes_per_pixel;
  rows.row_bytes = static_cast<std::uint64_t>(call.render_rect.width() * bytes_per_pixel);
  rows.rows = static_cast<std::uint64_t>(call.render_rect.height());
  return rows;
}

// The input world converted to an owned frame of the render rectangle with the model-loading
// notice drawn over it; empty when either step fails.
std::optional<OwnedRgbaFloat32Frame> LoadingNoticeFrame(const RoadCall& call) {
  // The notice is drawn on an owned copy, so the host's input world stays as it was and can still
  // be rendered if this answer is not used.
  FrameConversion converted = ConvertAdobeWorldToOwned(call.input(), call.contract, call.full_rect.Extent(),
                                                       call.render_rect.Extent());
  if (converted.status != FrameConversionStatus::kOk || !converted.frame) return std::nullopt;
  if (!CompositeLoadingNotice(*converted.frame)) return std::nullopt;
  return std::move(converted.frame);
}

// Declared ahead because the two call each other: the road ends in HoldStep, which can reach
// FinalReRender, which runs the road again.
PF_Err RenderRoad(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
                  bool follow_up, bool background);

// ---- the drag-preview answers ----

// The final re-render when the user lets go (or the edit went quiet): waits for the release to
// settle, serves the preview the release settled on, or renders again as a follow-up; a follow-up
// that ends cancelled falls back to the newest stored preview, then to the loading notice shown
// for the same release.
PF_Err FinalReRender(RoadCall& call, bool background) {
  // The settle wait applies to a full-quality drag whose pointer is really up. If the edit merely
  // went quiet under a held button, there is no release to wait for. A follow-up's record has no
  // key, so it does not wait here a second time.
  if (!call.draft && call.drag_or_follow_up() && !call.key.values.empty() && !PrimaryPointerButtonDown()) {
    ProductionEffectState& state = *call.state;
    ReleaseSettleProbe<OwnedRgbaFloat32Frame> probe;
    probe.now = [&call] { return call.Now(); };
    probe.sleep = [&call](std::chrono::milliseconds slice) { call.Sleep(slice); };
    probe.release_count = [&state] { return state.DragReleaseCount(); };
    probe.record = [&state] { return state.SettledReleaseRecord(); };
    probe.stop = [&call] { return call.Stopped(); };
    // The probe's callbacks read the instance's counters and the call's clock, and they end the
    // wait when the call is stopped. The starting count was taken before the drag's key was filed,
    // so a release that happened while the call was rendering or queued is still seen as new.
    const ReleaseSettleResult<OwnedRgbaFloat32Frame> settled =
        WaitForReleaseSettle(call.release_snapshot, call.key.values, probe);
    if (settled.action == ReleaseSettle::kServeRecorded) {
      DragEvent(call, "release-settled-served-shown");
      return FrameAnswer(call, *settled.frame);
    }
  }
  // Passing true for follow_up keeps the new call out of drag mode and exempts it from
  // supersession, so its own HoldStep returns at once. It reads the controls again, which is how
  // the values at release reach the picture.
  const PF_Err answer = RenderRoad(call.in_data, call.out_data, call.params, call.output, true, background);
  if (answer != PF_Interrupt_CANCEL) return answer;
  if (call.state->IsShutDown()) return PF_Interrupt_CANCEL;
  if (const FramePtr newest =
          call.state->drag_previews().Newest(call.key, call.render_rect.width(), call.render_rect.height())) {
    DragEvent(call, "final-aborted-served-newest");
    return FrameAnswer(call, *newest);
  }
  // The marks agree when the notice was shown and no release was counted in between. Showing it
  // again keeps the picture as the user last saw it, instead of ending the drag with a cancel.
  if (call.state->LoadingNoticeReleaseMark() == call.release_snapshot) {
    if (const std::optional<OwnedRgbaFloat32Frame> notice = LoadingNoticeFrame(call)) {
      DragEvent(call, "final-aborted-served-loading-notice");
      return OutputCommit(call, *notice);
    }
  }
  return PF_Interrupt_CANCEL;
}

// The hold step: a drag preview's call does not return while the pointer stays down, the edit is
// not quiet and no newer values arrived, so that no older preview is shown after a newer one.
PF_Err HoldStep(RoadCall& call, PF_Err code) {
  // A failed answer goes back at once: holding the call would delay the host's error and keep a
  // picture that was not written.
  if (code != PF_Err_NONE) return code;
  if (!call.drag_preview) return PF_Err_NONE;
  ProductionEffectState::DragPreviews& store = call.state->drag_previews();
  if (!call.draft) {
    // The lease goes before the wait starts, or other renders of the instance could stay queued
    // behind a call that does nothing but wait for the pointer.
    call.lease.reset();
    for (;;) {
      if (call.Stopped()) return PF_Interrupt_CANCEL;
      const InteractiveEditSnapshot snapshot = call.renderer().EditSnapshot();
      // Tested ahead of the pointer, so when newer values and the release fall into the same
      // slice, the overtaken branch wins and this older call starts no final render.
      if (store.Superseded(call.key, call.arrival) ||
          (snapshot.change_generation != 0 && PanelMovedOn(call, snapshot.change_generation))) {
        break;
      }
      // Read ahead of the test below to tell two endings apart: an edit that went quiet under a
      // held button, which is marked as shown further down, and a plain release, which is not.
      const bool first_down = PrimaryPointerButtonDown();
      if (!PrimaryPointerButtonDown() || snapshot.quiet) {
        DragEvent(call, "held-until-final");
        const PF_Err final_answer = FinalReRender(call, false);
        if (final_answer == PF_Err_NONE && first_down && snapshot.quiet) {
          // The drag goes on after a quiet spell, so the store is told that these values have been
          // shown at this arrival. The frame is null because the follow-up wrote straight into the
          // host's output and handed back only a code.
          store.MarkShown(call.key.values, nullptr, call.arrival);
        }
        return final_answer;
      }
      call.Sleep(kHostWaitSlice);
    }
    DragEvent(call, "held-until-superseded");
    if (call.rendered && call.rendered->frame != nullptr) {
      // The output already holds this call's own preview at this point. A result from the store
      // means a later one has been shown: with a preview of arrival 5 here and arrival 7 shown,
      // the output is overwritten with the frame of 7, so the picture does not step back. An empty
      // result lets the preview stand.
      const auto shown =
          store.ShowInOrder(call.rendered->values, call.rendered->frame, call.rendered->arrival);
      if (!shown) return PF_Err_NONE;
      WriteDiagnosticLogLine("adobe drag preview step-back avoided arrival=" + std::to_string(call.arrival) +
                             " preview_arrival=" + std::to_string(call.rendered->arrival) +
                             " shown_arrival=" + std::to_string(shown->arrival));
      return FrameAnswer(call, *shown->frame);
    }
  }
  // Drafts come here directly, without holding. A full-quality call comes here when it was
  // overtaken with no preview frame of its own, as after the loading notice.
  store.SetShownFlag();
  // FinalReRender compares this mark with its own release count when a follow-up is cancelled.
  if (call.loading_notice_served) call.state->SetLoadingNoticeReleaseMark(call.release_snapshot);
  return PF_Err_NONE;
}

// Serve stored preview: in drag-preview mode, a stored preview of this request's own values, or
// once newer values arrived any preview of this frame; its answer goes through the hold step.
std::optional<PF_Err> ServeStoredPreview(RoadCall& call) {
  if (!call.drag_preview) return std::nullopt;
  // The frame's size is part of the lookup, and an empty result sends the road on to its next
  // step. The road asks up to three times: before admission, when no lease came, and right after
  // the lease.
  auto found = call.state->drag_previews().Find(call.key, call.arrival, call.render_rect.width(),
                                                call.render_rect.height());
  if (found.frame == nullptr) return std::nullopt;
  const PF_Err code = FrameAnswer(call, *found.frame);
  // Stored before HoldStep runs, because HoldStep reads it to keep previews in order. The values
  // are moved out of the lookup result, while the frame pointer is copied, so the frame stays
  // alive through the hold.
  call.rendered = RoadCall::RenderedPreview{std::move(found.values), found.frame, found.arrival};
  DragEvent(call, found.own ? "served-own" : "served-newest");
  return HoldStep(call, code);
}

// The loading-notice answer: while another render of the instance loads the models, a drag render
// answers at once with the source and the notice instead of waiting.
std::optional<PF_Err> LoadingNoticeAnswer(RoadCall& call) {
  // Unapproved rights skip the notice because OutputCommit would write nothing and still answer
  // success, and the call would then record a notice that was not shown.
  if (!call.drag_preview || call.state->LoadingRenders() <= 0 || !call.renderer().RightsApproved() ||
      call.Stopped()) {
    return std::nullopt;
  }
  const std::optional<OwnedRgbaFloat32Frame> notice = LoadingNoticeFrame(call);
  // A failure here is no answer at all: the road carries on to admission and tries to render.
  if (!notice || OutputCommit(call, *notice) != PF_Err_NONE) return std::nullopt;
  call.loading_notice_served = true;
  DragEvent(call, "loading-notice");
  return HoldStep(call, PF_Err_NONE);
}

// The pointer came up before or during this drag render: the newest preview when the drag was
// superseded, else the final re-render (in the background when superseded).
PF_Err PointerReleased(RoadCall& call) {
  // Given up first, since the follow-up below queues at the same gate and would otherwise wait
  // behind the lease its own caller holds.
  call.lease.reset();
  ProductionEffectState::DragPreviews& store = call.state->drag_previews();
  const bool superseded = store.Superseded(call.key, call.arrival);
  // An overtaken drag does not need its own values rendered any more, so the newest stored preview
  // of the right size is enough. Without one, the call falls through to the final render.
  if (!call.draft && superseded) {
    if (const FramePtr newest = store.Newest(call.key, call.render_rect.width(), call.render_rect.height())) {
      DragEvent(call, "released-superseded-served-newest");
      return FrameAnswer(call, *newest);
    }
  }
  // Asked again rather than reused, because newer values can arrive between the two lines. An
  // overtaken call becomes a background follow-up, which RenderRoad queues at priority -1, behind
  // drafts and ordinary requests.
  return FinalReRender(call, store.Superseded(call.key, call.arrival));
}

// The stale or cancelled answer of a request that will not be rendered: the source for a stale
// request of another frame while the user drags, else 517.
PF_Err StaleOrCancelled(RoadCall& call) {
  if (!call.edited_here) {
    const InteractiveEditSnapshot fresh = call.renderer().EditSnapshot();
    const bool viewed = (fresh.has_edit_time && SameFrame(fresh.edit_time, call.frame)) ||
                        call.state->ui_observation().Holds(call.rights_epoch, call.frame);
    // All four conditions are needed for the source: the frame is not the one being looked at, the
    // button is held, the call was not stopped and the values are out of date. Failing one of
    // them, the request ends as a cancel, and the host is not told that a source picture is the
    // finished frame.
    if (!viewed && PrimaryPointerButtonDown() && !call.Stopped() && Superseded(call)) {
      const InputRows from = RenderRectRows(call, call.input());
      const InputRows to = RenderRectRows(call, *call.output);
      for (std::uint64_t row = 0; row < from.rows; ++row) {
        // Each world is walked with its own stride, since their padding or direction may differ.
        // memmove stays defined if the host hands in worlds that share memory, where memcpy would
        // not.
        std::memmove(const_cast<unsigned char*>(to.first) + static_cast<std::int64_t>(row) * to.stride,
                     from.first + static_cast<std::int64_t>(row) * from.stride, from.row_bytes);
      }
      call.state->drag_previews().SetShownFlag();
      if (PeriodicLine(LineCounters().stale_sources, 256)) {
        WriteDiagnosticLogLine("adobe stale request answered with source frame=" + FixedSix(call.frame) +
                               " draft=" + Word(call.draft) +
                               " generation=" + std::to_string(call.start.change_generation));
      }
      return PF_Err_NONE;
    }
  }
  // Cancelled drafts leave without a log line; the line below is for full-quality requests.
  if (call.draft) return PF_Interrupt_CANCEL;
  if (PeriodicLine(LineCounters().cancellations, 256)) {
    WriteDiagnosticLogLine(std::string("adobe hi request cancelled frame=") + FixedSix(call.frame) +
                           " host_abort=" + Bit(HostAborted(call.in_data)) + " superseded=" +
                           Bit(Superseded(call)) + " pointer_down=" + Bit(PrimaryPointerButtonDown()) +
                           " edited=" + Bit(call.edited_here) + " drag=" + Bit(call.drag_or_follow_up()) +
                           " generation=" + std::to_string(call.start.change_generation) +
                           " latest=" + std::to_string(call.renderer().EditSnapshot().change_generation));
  }
  return PF_Interrupt_CANCEL;
}

// The stale release request: a full-quality request that still carries the state-refresh value
// from before the user let go of a control is answered from the drag previews.
FramePtr StaleReleaseRequest(const RoadCall& call) {
  // Only a focused, ordinary full-quality request with the pointer up qualifies. The cheap tests
  // come first, since this runs for each request that reaches step 29.
  if (call.draft || call.drag_or_follow_up() || PrimaryPointerButtonDown() || !FocusTest(call))
    return nullptr;
  ProductionEffectState& state = *call.state;
  const double released = state.LastStateRefresh();
  // The row index is checked against the host's own parameter count before params is read, since a
  // host may supply fewer rows than the table declares.
  const PF_ParamDef* refresh = generated::kStateRefreshRow < call.in_data->num_params
                                   ? call.params[generated::kStateRefreshRow]
                                   : nullptr;
  // Each part rules out a request that is not stale. An equal refresh value means the request
  // already carries the release. A release generation below the start means that edits followed
  // it: with the release at 12, a start of 12 goes on and a start of 13 does not. Finally the
  // panel has to show other values than the request's.
  if (!std::isfinite(released) || refresh == nullptr || refresh->param_type != PF_Param_FLOAT_SLIDER ||
      refresh->u.fs_d.value == released || state.ReleaseEditGeneration() < call.start.change_generation ||
      !PanelMovedOn(call, call.renderer().EditSnapshot().change_generation)) {
    return nullptr;
  }
  DragPreviewKey key{call.rights_epoch, call.frame,
                     std::vector<double>(call.values.begin(), call.values.end())};
  return state.drag_previews().Newest(key, call.render_rect.width(), call.render_rect.height());
}

// The refresh-UI marking: a draft of the frame being edited whose edit is still the newest asks the
// host to redraw the effect's controls after this frame.
void MarkRefreshUi(const RoadCall& call) {
  // If a newer edit has arrived since the start, the redraw is left to that edit's own draft. The
  // flag is added with an OR, so flags set earlier in the call survive.
  if (call.draft && call.edited_here && call.start.change_generation != 0 &&
      call.renderer().EditSnapshot().change_generation == call.start.change_generation) {
    call.out_data->out_flags |= PF_OutFlag_REFRESH_UI;
  }
}

// Step 25: the preview settings of the controls and of the host-only preview-resolution popup.
bool FullQualityRequested(const CanonicalValues& values) {
  // Policy 1 asks for full quality by itself, and policy 3 does so together with tier 1. Policy 3
  // with tier 2, or policy 2 with tier 1, does not.
  const double policy = ParameterValue(values, "preview_policy");
  return policy == 1 || (policy == 3 && ParameterValue(values, "manual_preview_tier") == 1);
}
// A missing row, or one of another type, reads as 3, so a host that does not supply the popup
// still gets a defined plan.
std::int32_t PreviewPopup(const PF_InData& in_data, PF_ParamDef** params) {
  const PF_ParamDef* row = generated::kPreviewResolutionRow < in_data.num_params
                               ? params[generated::kPreviewResolutionRow]
                               : nullptr;
  return row != nullptr && row->param_type == PF_Param_POPUP ? static_cast<std::int32_t>(row->u.pd.value) : 3;
}

// Runs the numbered steps in order, except that step 20 waits for the rectangle of steps 21 to 24.
// A step either returns the call's answer or leaves its result for those after it. PF_Err_NONE
// means that the output as it stands is the picture, PF_Interrupt_CANCEL that the host gets none,
// and other codes come from the checks and the failure responder.
PF_Err RenderRoad(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
                  bool follow_up, bool background) {
  RoadCall road;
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
  // Taken before the controls are read. An edit that lands in between then raises the generation
  // above this one and can be noticed later, instead of being mistaken for the edit this call
  // renders.
  const InteractiveEditSnapshot& start_snapshot = road.start;
  // 13.
  if (in_data->time_step == 0) return Quiet(out_data, "The host supplied no frame duration.");
  // 14.
  const bool clock_mapped = graph.retimed && graph.clock && graph.sequence_seconds;
  // A retimed clip is clock-mapped when both the clock and the sequence time are known, and is
  // rendered as a single frame when either is missing. A clip that is not retimed is neither, and
  // uses the host's own time.
  const bool single_frame_retimed = graph.retimed && !(graph.clock && graph.sequence_seconds);
  road.clock_mapped = clock_mapped;
  // With the clock, a sequence time of 10 s, an offset of 4 s and frames of 0.04 s give (10 - 4) /
  // 0.04 = frame 150. Otherwise a current time of 3000 in steps of 100 gives frame 30; step 13 has
  // already excluded a step of 0.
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
  // The saved state is handed to the rights record at step 37, so without a readable one the call
  // cannot go on. It ends with PF_Err_NONE, which leaves the source as the picture, and with a
  // notice to the user.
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
  // The slot in `values` is the index of the declaration and not the host's row, so keys built
  // from two calls compare control by control. One missing or invalid row ends the call, because a
  // default in its place would render something the user did not set.
  for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
    const generated::ParameterDeclaration& control = generated::kParameters[i];
    // A row beyond the host's parameter count is as missing as a null one.
    const PF_ParamDef* row = control.host_row < in_data->num_params ? params[control.host_row] : nullptr;
    if (row == nullptr) return Quiet(out_data, "The host omitted a Quorbelix control.");
    const std::optional<double> value = ReadCanonicalValue(control, *row);
    if (!value) return Quiet(out_data, "The host supplied an invalid Quorbelix control value.");
    values[i] = *value;
  }
  // Read once and used in the drag key, the memo key and the panel tests, which ties stored frames
  // to the rights they were made under.
  road.rights_epoch = state->rights().Epoch();

  // D. Drag classification.
  // 19.
  road.drag_preview =
      !follow_up && edited_here && PrimaryPointerButtonDown() && !state->renderer().EditSnapshot().quiet;
  // Taken before the key is filed and before any wait, so a release from here on shows as a
  // different count.
  road.release_snapshot = state->DragReleaseCount();

  // E. Rectangles and preview settings.
  // 21 to 24.
  road.full_rect = {0, 0, input.width, input.height};
  road.render_rect = RenderRectangle(*in_data, input, graph.sequence_frame_size);
  const PixelRect& full_rect = road.full_rect;
  const PixelRect& render_rect = road.render_rect;
  // 20. The drag key, once the raster is known.
  if (road.drag_preview) {
    // Arrive announces this request's values to the store, which is how older calls waiting in
    // HoldStep learn that they are overtaken. It therefore has to run before this call waits for
    // anything itself.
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
  // Drafts and drags skip the exact lookup; a draft preview meets the memo at step 44 by thumbnail
  // instead. Without a fingerprint, for example after a host abort, the call goes on with no lead
  // and later publishes nothing to the memo.
  if (!draft && !road.drag_preview) {
    const InputRows rows = RenderRectRows(road, input);
    std::uint64_t fingerprint = 0;
    const Status fingerprinted = inference::ExactContentFingerprintRows(
        rows.first, rows.rows, rows.row_bytes, rows.stride, 4, [in_data] { return HostAborted(in_data); },
        fingerprint);
    if (fingerprinted.ok()) {
      memo_key.input_fingerprint = fingerprint;
      const auto memo_start = road.Now();
      // The memo may keep the call waiting, until the lambda reports that it was stopped or
      // superseded. Three outcomes follow: a cancelled wait, a finished frame that is committed
      // straight away, or no frame, in which case this call renders.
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
      // Held by the call until step 62 publishes the frame through it. An earlier return destroys
      // it unpublished.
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
  // The first match decides: a background follow-up gets -1, a draft 0 even on the focused frame,
  // a focused full-quality request 2 and other full-quality requests 1. Testing focus ahead of
  // draft would let drafts compete with the final frame.
  const std::int32_t priority = background ? -1 : draft ? 0 : focused ? 2 : 1;
  const auto admission_start = road.Now();
  // The gate polls the first function during the wait, and a true answer ends the wait without a
  // lease. A drag also gives up its place when a stored preview appears or when another render
  // starts loading the models, since both can be answered without a render.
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
    // The wait ended without a lease, so the reasons a drag may have left the queue are tried as
    // answers, and the stale or cancelled answer comes last. A stopped call skips the stored
    // preview.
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
    // Time has passed in the queue, so the pointer and the store are looked at again before a
    // render is spent on values that may no longer matter.
    if (!PrimaryPointerButtonDown()) {
      // 34.
      DragEvent(road, "released-before-render");
      if (!draft) return PointerReleased(road);
      // The draft goes on as a plain one. With the flag off it publishes nothing to the drag
      // store, and HoldStep lets it return at once.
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
  // A plan can be a preview at scale 1, which is rendered at full size. The resampling and the
  // later enlargement apply only when both conditions hold.
  const bool preview_scaled = plan.preview && plan.scale < 1;

  // H. Source, rights and input.
  // 37.
  InstanceRights& rights = state->rights();
  // Runs once before the wait below and again after each slice, so it has to bear being repeated
  // with the same path and state.
  const auto observe_source = [&] {
    rights.Source(media_path, host_state, true);
    if (first_application) {
      // The log gets a number below 100000 derived from the locator, enough to compare two lines
      // without writing the locator itself.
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
    // The two endings differ on purpose: a shut-down answers quietly with the copied source in
    // place, while a host abort is returned as a cancel.
    if (InstanceShuttingDown(*state)) return Quiet(out_data, kShuttingDownMessage);
    if (HostAborted(in_data)) return PF_Interrupt_CANCEL;
    road.Sleep(kHostWaitSlice);
    observe_source();
  }
  // Asked once more because the wait may end, or not start at all, while the instance is shutting
  // down.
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
  // Declared after `call`, so it is destroyed first and can still read the record, whichever
  // return below is taken.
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
  // Points into the record itself, at its own copy of the graph. The record must therefore not be
  // copied or moved from here on, or the pointer would still refer to the old one.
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
  // The pixels are copied into memory the call owns before the job is submitted, so the renderer
  // is given an owned frame and not the host's world.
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
      // The query has three outcomes. A cancel ends the call. A frame replaces the draft input and
      // marks it as high quality. Anything else keeps the input converted above, so a draft is
      // still rendered from the host's own pixels, and the code in `answer` goes to the log.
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
    // A draft's input is rarely identical to the full-quality one, so an exact fingerprint would
    // miss; the mean thumbnail difference is used instead. At the limit of 0.004, a difference of
    // 0.003 reuses the stored output and 0.005 renders a new one.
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
    // The reduced copy is stored beside the full-size input and does not replace it, because
    // ComposeDraftPreview needs the full-size pixels at step 60.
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
  // The frame is created with straight alpha before the renderer has said which association it
  // will deliver; step 61 corrects the label. Its size has to agree with the width and height put
  // into the arguments below: the plan's for a reduced preview, the input's otherwise.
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
  // The host is asked only when the control is on automatic. With an encoding chosen by the user
  // the record stays empty, and step 68 gives no notice.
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
  // Focus and edit generation are read again at this point, because the waits for admission and
  // rights may have taken long enough for the user to move on.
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
  // The job captures the exchange and the arguments by reference, and both live in this stack
  // frame. The join guard below is declared after them, so its destructor runs first on each
  // return and the job cannot be left holding dead references.
  const std::optional<RenderWorker::Work> work =
      state->worker().Submit([&renderer, &exchange, &arguments] { renderer.Execute(exchange, arguments); });
  // No job was accepted, so there is nothing to join, and the host gets a cancel.
  if (!work) return PF_Interrupt_CANCEL;
  // 51.
  const Join join(exchange, *work);
  // 52.
  if (!exchange.Finished()) ServicePremiereExchange(call);
  // 53.
  if (!work->Wait()) {
    // The wait stands behind the servicing step, because a job that needs an answer from the host
    // thread could not finish while this thread sat waiting for it.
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
    // Once the pointer is up, the frame just rendered is dropped even if it is complete: it
    // belongs to a moment of the drag, and the released values are what the user should see. A
    // stopped call skips this and is cancelled by the next test.
    DragEvent(road, "released-during-render");
    return PointerReleased(road);
  }
  // 57.
  if (exchange.cancelled() || HostAborted(in_data) || Superseded(road)) return StaleOrCancelled(road);
  // 58.
  const Status status = exchange.Result();
  // Cancelled and overtaken calls have left by now, so their status is not announced as a failure.
  // Of what remains, a cancelled status keeps its own kind, an error requested by the host becomes
  // a refusal, and the rest pass the source through.
  if (!status.ok()) {
    const AdobeFailure kind = status.code == StatusCode::kCancelled  ? AdobeFailure::kCancelled
                              : exchange.host_error_requested.load() ? AdobeFailure::kRefused
                                                                     : AdobeFailure::kPassThrough;
    return RespondToFailure(out_data, kind, static_cast<int>(status.code), status.message,
                            PersistentCondition::kRenderFailure);
  }
  // 59.
  if (exchange.observed_rights_approval.load() == 0) return PF_Err_NONE;
  // Read from the exchange because the frame itself is still labelled straight from its creation,
  // whatever the renderer wrote into it.
  const bool premultiplied = exchange.output_alpha_mode.load() == native::AlphaAssociation::kPremultiplied;
  // 60. A reduced preview: only the face layer is enlarged over the full-size source.
  if (preview_scaled) {
    // The composed frame has to replace the reduced one before the write, since WriteOwnedFrame
    // expects a frame of the render rectangle's size.
    FrameConversion composed = ComposeDraftPreview(call.input_frame, call.output_frame,
                                                   exchange.TakePresentedLayer(), plan.scale, premultiplied);
    if (composed.status != FrameConversionStatus::kOk || !composed.frame)
      return RespondToConversionFailure(out_data, composed.status, kEnlargeMessage);
    call.output_frame = std::move(*composed.frame);
  }
  // 61.
  if (premultiplied) {
    // Only the label changes; the pixel buffer moves over untouched. WriteOwnedFrame chooses its
    // alpha step from this label, so a premultiplied frame left marked as straight would reach a
    // straight world with darkened edges.
    native::FrameLayout layout = call.output_frame.layout();
    layout.alpha = native::AlphaAssociation::kPremultiplied;
    call.output_frame = OwnedRgbaFloat32Frame(layout, std::move(call.output_frame.pixels()));
  }
  // Step 59 has confirmed the approval that the render itself observed, so the frame is written
  // directly and not through OutputCommit, which would ask for the rights again.
  if (const PF_Err committed = WriteOwnedFrame(road, call.output_frame); committed != PF_Err_NONE)
    return committed;
  // 62 and 63. One shared frame for the memo and the drag previews.
  if (memo_lead || road.drag_preview) {
    // The pixels are moved out here, after the host's output has been written, so
    // call.output_frame must not be read below this line.
    const FramePtr published = std::make_shared<const OwnedRgbaFloat32Frame>(std::move(call.output_frame));
    if (memo_lead) {
      // The thumbnail is taken from the input and not from the result, at the same size as in step
      // 44, so a later draft can compare its input with the one this frame was made from.
      memo_lead->Publish(published, ComputeOutputThumbnail(call.input_frame.pixels().data(),
                                                           static_cast<std::uint64_t>(render_rect.width()),
                                                           static_cast<std::uint64_t>(render_rect.height())));
    }
    if (road.drag_preview) {
      // Once published, the preview can be found by other calls of the same drag that are waiting
      // for admission, and they can answer without a render.
      state->drag_previews().Publish(road.key, road.arrival, render_rect.width(), render_rect.height(),
                                     published);
      // Keeps the frame for HoldStep, which offers it to the store once newer values arrive.
      road.rendered = RoadCall::RenderedPreview{road.key.values, published, road.arrival};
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
    // The renderer gets one source frame for such a clip, so features that compare neighbouring
    // frames have nothing to work with. The frame is still delivered, with a notice.
    if (ReportAdobeSample("single-frame-temporal", graph.clip_speed, graph.clip_backwards, 16))
      WriteDiagnosticLogLine("adobe retimed clip: temporal features off frame=" + FixedSix(frame));
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kRetimedClip, kRetimedClipMessage);
  }
  // 68.
  if (auto_encoding && !working.encoding && (out_data->out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) == 0) {
    // Given only when no other message is set for display in this call, so that it does not
    // displace one. The picture is already written and stays valid; the colour space's name is
    // added when one could be read.
    ProcessFailureResponder().Announce(
        out_data, PersistentCondition::kInputEncodingAssumed,
        "Input Encoding is Auto, but Quorbelix cannot convert this sequence's working colour space" +
            (working.name.empty() ? std::string() : " (" + working.name + ")") +
            ", so it assumes sRGB. Choose the footage's encoding to convert it.");
  }
  // 69.
  ProcessFailureResponder().ClearRenderFailure();
  // The output is already written here. For a full-quality drag the call may stay inside until the
  // drag moves on or the final render has replaced this picture.
  return HoldStep(road, PF_Err_NONE);
}

}  // namespace

// Catches nothing itself: an exception from the road passes to the caller, and
// RecoverFromRenderException supplies an answer for that case.
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
              bool follow_up, bool background) {
  return RenderRoad(in_data, out_data, params, output, follow_up, background);
}

// Checks its arguments afresh and relies on nothing the road had established, since an exception
// can come from any step, even before the entry checks were done.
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
        // Puts the source back over whatever a broken-off render may have left in the output. The
        // result is not looked at, because the failure answer below is the same either way.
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
