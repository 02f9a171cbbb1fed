#include "host/adobe/premiere/premiere_render_answers.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/frames/preview_composition.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/premiere/premiere_render.h"
#include "host/adobe/shared/drag_preview_answers.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "host/adobe/shared/render_submission.h"

namespace quorbelix::adobe::premiere_road {
namespace {

// Process-wide line budgets of the answers (relaxed, never reset).
std::atomic<std::uint32_t> g_drag_event_lines{0};
std::atomic<std::uint32_t> g_stale_source_lines{0};
std::atomic<std::uint32_t> g_cancellation_lines{0};

const char* Bit(bool value) { return value ? "1" : "0"; }
const char* Word(bool value) { return value ? "true" : "false"; }

}  // namespace

bool Call::Stopped() const { return InstanceShuttingDown(*state) || HostAborted(in_data); }

// The focus test: is this the frame the user is editing or viewing?
bool FocusTest(const Call& call) {
  if (call.edited_here) return true;
  const InteractiveEditSnapshot fresh = call.renderer().EditSnapshot();
  if (fresh.has_edit_time && SameFrame(fresh.edit_time, call.frame)) return true;
  return call.state->ui_observation().Holds(call.rights_epoch, call.frame);
}

// Whether the effect-controls panel shows other values than this call renders, confirmed at the
// edit generation `generation`.
bool PanelMovedOn(const Call& call, std::uint64_t generation) {
  return call.state->ui_observation().RenderIsSuperseded(call.rights_epoch, call.frame, call.values,
                                                         generation);
}

// The supersession test: has the user moved on from the values this call renders? Never for a
// drag render, a follow-up or the focused frame; a draft only while the pointer is down.
bool Superseded(const Call& call) {
  if (call.drag_or_follow_up() || FocusTest(call)) return false;
  if (call.draft && !PrimaryPointerButtonDown()) return false;
  const std::uint64_t latest = call.renderer().EditSnapshot().change_generation;
  if ((call.draft || call.clock_mapped) && latest != call.start.change_generation) return true;
  return latest != 0 && PanelMovedOn(call, latest);
}

double ElapsedMs(const Call& call, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(call.Now() - since).count();
}

void DragEvent(const Call& call, std::string_view event) {
  if (!FirstLines(g_drag_event_lines, 4096)) return;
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
PF_Err WriteOwnedFrame(const Call& call, const OwnedRgbaFloat32Frame& frame) {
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
PF_Err OutputCommit(const Call& call, const OwnedRgbaFloat32Frame& frame) {
  if (!call.renderer().RightsApproved()) return PF_Err_NONE;
  if (frame.width() != call.render_rect.width() || frame.height() != call.render_rect.height())
    return PF_Err_NONE;
  return WriteOwnedFrame(call, frame);
}

// The frame answer: a stored frame of any size, resampled to the render rectangle when needed.
PF_Err FrameAnswer(const Call& call, const OwnedRgbaFloat32Frame& frame) {
  if (frame.width() == call.render_rect.width() && frame.height() == call.render_rect.height())
    return OutputCommit(call, frame);
  const FrameConversion resampled =
      ResampleOwnedRgbaFloat32(frame, {0, 0, call.render_rect.width(), call.render_rect.height()});
  if (resampled.status != FrameConversionStatus::kOk || !resampled.frame)
    return RespondToConversionFailure(call.out_data, resampled.status, kPreviewMessage);
  return OutputCommit(call, *resampled.frame);
}

WorldRows RenderRectRows(const Call& call, const PF_EffectWorld& world) {
  const std::int64_t bytes_per_pixel = BytesPerPixel(call.contract);
  WorldRows rows;
  rows.stride = world.rowbytes;
  rows.first = static_cast<unsigned char*>(world.data) + call.render_rect.top * rows.stride +
               call.render_rect.left * bytes_per_pixel;
  rows.row_bytes = static_cast<std::uint64_t>(call.render_rect.width() * bytes_per_pixel);
  rows.rows = static_cast<std::uint64_t>(call.render_rect.height());
  return rows;
}

// The input world converted to an owned frame of the render rectangle with the model-loading
// notice drawn over it; empty when either step fails.
std::optional<OwnedRgbaFloat32Frame> LoadingNoticeFrame(const Call& call) {
  FrameConversion converted = ConvertAdobeWorldToOwned(call.input(), call.contract, call.full_rect.Extent(),
                                                       call.render_rect.Extent());
  if (converted.status != FrameConversionStatus::kOk || !converted.frame) return std::nullopt;
  if (!CompositeLoadingNotice(*converted.frame)) return std::nullopt;
  return std::move(converted.frame);
}

// ---- the drag-preview answers ----

// The final re-render when the user lets go (or the edit went quiet): waits for the release to
// settle, serves the preview the release settled on, or renders again as a follow-up; a follow-up
// that ends cancelled falls back to the newest stored preview, then to the loading notice shown
// for the same release.
namespace {

PF_Err FinalReRender(Call& call, bool background) {
  if (!call.draft && call.drag_or_follow_up() && !call.key.values.empty() && !PrimaryPointerButtonDown()) {
    ProductionEffectState& state = *call.state;
    ReleaseSettleProbe<OwnedRgbaFloat32Frame> probe;
    probe.now = [&call] { return call.Now(); };
    probe.sleep = [&call](std::chrono::milliseconds slice) { call.Sleep(slice); };
    probe.release_count = [&state] { return state.DragReleaseCount(); };
    probe.record = [&state] { return state.SettledReleaseRecord(); };
    probe.stop = [&call] { return call.Stopped(); };
    const ReleaseSettleResult<OwnedRgbaFloat32Frame> settled =
        WaitForReleaseSettle(call.release_snapshot, call.key.values, probe);
    if (settled.action == ReleaseSettle::kServeRecorded) {
      DragEvent(call, "release-settled-served-shown");
      return FrameAnswer(call, *settled.frame);
    }
  }
  const PF_Err answer = Render(call.in_data, call.out_data, call.params, call.output, true, background);
  if (answer != PF_Interrupt_CANCEL) return answer;
  if (call.state->IsShutDown()) return PF_Interrupt_CANCEL;
  if (const FramePtr newest =
          call.state->drag_previews().Newest(call.key, call.render_rect.width(), call.render_rect.height())) {
    DragEvent(call, "final-aborted-served-newest");
    return FrameAnswer(call, *newest);
  }
  if (call.state->LoadingNoticeReleaseMark() == call.release_snapshot) {
    if (const std::optional<OwnedRgbaFloat32Frame> notice = LoadingNoticeFrame(call)) {
      DragEvent(call, "final-aborted-served-loading-notice");
      return OutputCommit(call, *notice);
    }
  }
  return PF_Interrupt_CANCEL;
}

}  // namespace

// The hold step: a drag preview's call does not return while the pointer stays down, the edit is
// not quiet and no newer values arrived, so that no older preview is shown after a newer one.
PF_Err HoldStep(Call& call, PF_Err code) {
  if (code != PF_Err_NONE) return code;
  if (!call.drag_preview) return PF_Err_NONE;
  ProductionEffectState::DragPreviews& store = call.state->drag_previews();
  if (!call.draft) {
    call.lease.reset();
    for (;;) {
      if (call.Stopped()) return PF_Interrupt_CANCEL;
      const InteractiveEditSnapshot snapshot = call.renderer().EditSnapshot();
      if (store.Superseded(call.key, call.arrival) ||
          (snapshot.change_generation != 0 && PanelMovedOn(call, snapshot.change_generation))) {
        break;
      }
      const bool first_down = PrimaryPointerButtonDown();
      if (!PrimaryPointerButtonDown() || snapshot.quiet) {
        DragEvent(call, "held-until-final");
        const PF_Err final_answer = FinalReRender(call, false);
        if (final_answer == PF_Err_NONE && first_down && snapshot.quiet) {
          store.MarkShown(call.key.values, nullptr, call.arrival);
        }
        return final_answer;
      }
      call.Sleep(kHostWaitSlice);
    }
    DragEvent(call, "held-until-superseded");
    if (call.rendered && call.rendered->frame != nullptr) {
      const auto shown =
          store.ShowInOrder(call.rendered->values, call.rendered->frame, call.rendered->arrival);
      if (!shown) return PF_Err_NONE;
      WriteDiagnosticLogLine("adobe drag preview step-back avoided arrival=" + std::to_string(call.arrival) +
                             " preview_arrival=" + std::to_string(call.rendered->arrival) +
                             " shown_arrival=" + std::to_string(shown->arrival));
      return FrameAnswer(call, *shown->frame);
    }
  }
  store.SetShownFlag();
  if (call.loading_notice_served) call.state->SetLoadingNoticeReleaseMark(call.release_snapshot);
  return PF_Err_NONE;
}

// Serve stored preview: in drag-preview mode, a stored preview of this request's own values, or
// once newer values arrived any preview of this frame; its answer goes through the hold step.
std::optional<PF_Err> ServeStoredPreview(Call& call) {
  if (!call.drag_preview) return std::nullopt;
  auto found = call.state->drag_previews().Find(call.key, call.arrival, call.render_rect.width(),
                                                call.render_rect.height());
  if (found.frame == nullptr) return std::nullopt;
  const PF_Err code = FrameAnswer(call, *found.frame);
  call.rendered = Call::RenderedPreview{std::move(found.values), found.frame, found.arrival};
  DragEvent(call, found.own ? "served-own" : "served-newest");
  return HoldStep(call, code);
}

// The loading-notice answer: while another render of the instance loads the models, a drag render
// answers at once with the source and the notice instead of waiting.
std::optional<PF_Err> LoadingNoticeAnswer(Call& call) {
  if (!call.drag_preview || call.state->LoadingRenders() <= 0 || !call.renderer().RightsApproved() ||
      call.Stopped()) {
    return std::nullopt;
  }
  const std::optional<OwnedRgbaFloat32Frame> notice = LoadingNoticeFrame(call);
  if (!notice || OutputCommit(call, *notice) != PF_Err_NONE) return std::nullopt;
  call.loading_notice_served = true;
  DragEvent(call, "loading-notice");
  return HoldStep(call, PF_Err_NONE);
}

// The pointer came up before or during this drag render: the newest preview when the drag was
// superseded, else the final re-render (in the background when superseded).
PF_Err PointerReleased(Call& call) {
  call.lease.reset();
  ProductionEffectState::DragPreviews& store = call.state->drag_previews();
  const bool superseded = store.Superseded(call.key, call.arrival);
  if (!call.draft && superseded) {
    if (const FramePtr newest = store.Newest(call.key, call.render_rect.width(), call.render_rect.height())) {
      DragEvent(call, "released-superseded-served-newest");
      return FrameAnswer(call, *newest);
    }
  }
  return FinalReRender(call, store.Superseded(call.key, call.arrival));
}

// The stale or cancelled answer of a request that will not be rendered: the source for a stale
// request of another frame while the user drags, else 517.
PF_Err StaleOrCancelled(Call& call) {
  if (!call.edited_here) {
    const InteractiveEditSnapshot fresh = call.renderer().EditSnapshot();
    const bool viewed = (fresh.has_edit_time && SameFrame(fresh.edit_time, call.frame)) ||
                        call.state->ui_observation().Holds(call.rights_epoch, call.frame);
    if (!viewed && PrimaryPointerButtonDown() && !call.Stopped() && Superseded(call)) {
      const WorldRows from = RenderRectRows(call, call.input());
      const WorldRows to = RenderRectRows(call, *call.output);
      for (std::uint64_t row = 0; row < from.rows; ++row) {
        std::memmove(to.first + static_cast<std::int64_t>(row) * to.stride,
                     from.first + static_cast<std::int64_t>(row) * from.stride, from.row_bytes);
      }
      call.state->drag_previews().SetShownFlag();
      if (PeriodicLine(g_stale_source_lines, 256)) {
        WriteDiagnosticLogLine("adobe stale request answered with source frame=" + FixedSix(call.frame) +
                               " draft=" + Word(call.draft) +
                               " generation=" + std::to_string(call.start.change_generation));
      }
      return PF_Err_NONE;
    }
  }
  if (call.draft) return PF_Interrupt_CANCEL;
  if (PeriodicLine(g_cancellation_lines, 256)) {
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
FramePtr StaleReleaseRequest(const Call& call) {
  if (call.draft || call.drag_or_follow_up() || PrimaryPointerButtonDown() || !FocusTest(call))
    return nullptr;
  ProductionEffectState& state = *call.state;
  const double released = state.LastStateRefresh();
  const PF_ParamDef* refresh = generated::kStateRefreshRow < call.in_data->num_params
                                   ? call.params[generated::kStateRefreshRow]
                                   : nullptr;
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
void MarkRefreshUi(const Call& call) {
  if (call.draft && call.edited_here && call.start.change_generation != 0 &&
      call.renderer().EditSnapshot().change_generation == call.start.change_generation) {
    call.out_data->out_flags |= PF_OutFlag_REFRESH_UI;
  }
}

}  // namespace quorbelix::adobe::premiere_road
