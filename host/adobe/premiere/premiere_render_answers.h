#pragma once
// The answers of a Premiere render call that need no render of their own, and the call's working
// record they read: the focus and supersession tests, writing an owned frame into the host output,
// and the drag-preview answers (serving a stored preview, holding a preview's call until newer
// values arrive, the pointer goes up or the edit is quiet, the final render at release, the
// loading notice, the source for a stale request, and the drag preview for a request stale since
// the release). premiere_render.cpp walks the road and calls these from its stages.
//
// Answers are host codes (0, 517, or the code of the step that wrote the output). Threading: the
// render call's host thread; the instance's records are read under their own locks, one at a
// time, and every wait polls without a lock held, on the renderer's clock, ending on the host's
// abort and the instance's shut-down.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/interactive_edit.h"
#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/frames/pixel_contract.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/shared/drag_preview_outputs.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/render_admission.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe::premiere_road {

using FramePtr = std::shared_ptr<const OwnedRgbaFloat32Frame>;

inline constexpr std::string_view kCommitMessage = "Quorbelix could not commit its rendered Adobe frame.";
inline constexpr std::string_view kPreviewMessage = "Quorbelix could not prepare its preview frame.";
// The poll slice of every wait on the host's thread.
inline constexpr auto kHostWaitSlice = std::chrono::milliseconds(8);

inline std::int64_t BytesPerPixel(const AdobePixelContract& contract) {
  return contract.component_type == native::ComponentType::kFloat32 ? 16 : 4;
}
inline bool SameFrame(double a, double b) { return std::abs(a - b) < 1e-6; }

// One Premiere render call as its answers see it. The render path fills it step by step; the drag
// fields are set only in drag-preview mode.
struct Call {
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
  std::uint64_t release_snapshot = 0;
  struct RenderedPreview {
    std::vector<double> values;
    FramePtr frame;
    std::uint64_t arrival = 0;
  };
  std::optional<RenderedPreview> rendered;
  bool loading_notice_served = false;
  std::chrono::steady_clock::time_point keys_prepared;

  std::optional<RenderAdmission::Lease> lease;  // held from admission until released or the end

  bool drag_or_follow_up() const { return drag_preview || follow_up; }
  const PF_EffectWorld& input() const { return params[0]->u.ld; }
  native::ProductionRenderer& renderer() const { return state->renderer(); }
  // The call's clock is the renderer's, which also times the edit tracker's quiet window.
  std::chrono::steady_clock::time_point Now() const { return renderer().SteadyNow(); }
  void Sleep(std::chrono::milliseconds slice) const { renderer().SteadySleep(slice); }
  // The instance (or the module) shuts down, or the host aborted.
  bool Stopped() const;
};

// Is this the frame the user is editing or viewing: the call's own edit, a fresh edit at this frame,
// or the effect-controls panel showing this frame for the current rights epoch.
bool FocusTest(const Call& call);
// Whether the panel, confirmed at edit generation `generation`, shows other values than the call's.
bool PanelMovedOn(const Call& call, std::uint64_t generation);
// Has the user moved on from the values this call renders? Never for a drag render, a follow-up
// or the focused frame; a draft only while the pointer is down.
bool Superseded(const Call& call);
// Milliseconds on the call's clock since `since`.
double ElapsedMs(const Call& call, std::chrono::steady_clock::time_point since);
// The drag event line (the first 4096 of the process).
void DragEvent(const Call& call, std::string_view event);

// Writes a frame of the render rectangle's size into the host output, unpremultiplying a
// premultiplied frame into a straight world. 0, or the conversion failure's answer.
PF_Err WriteOwnedFrame(const Call& call, const OwnedRgbaFloat32Frame& frame);
// The output commit: nothing is written (answer 0) without approved rights or for a frame of
// another size than the render rectangle.
PF_Err OutputCommit(const Call& call, const OwnedRgbaFloat32Frame& frame);
// The output commit of a frame of any size, resampled to the render rectangle first when needed.
PF_Err FrameAnswer(const Call& call, const OwnedRgbaFloat32Frame& frame);
// The host world's rows inside the render rectangle (first row, stride, bytes of a row, rows).
struct WorldRows {
  unsigned char* first = nullptr;
  std::int64_t stride = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t rows = 0;
};
WorldRows RenderRectRows(const Call& call, const PF_EffectWorld& world);
// The input converted over the render rectangle with the model-loading notice drawn over it.
std::optional<OwnedRgbaFloat32Frame> LoadingNoticeFrame(const Call& call);

// The hold step after an answer `code` was written: in drag-preview mode (not draft) the call
// waits until newer values arrive (showing its preview only if no newer one was shown), or until
// the pointer goes up or the edit is quiet, when it runs the final render; returns the answer.
PF_Err HoldStep(Call& call, PF_Err code);
// In drag-preview mode, a stored preview of the request's own values (or, once overtaken, of the
// newest values) written through the hold step; nothing when there is none.
std::optional<PF_Err> ServeStoredPreview(Call& call);
// In drag-preview mode while another render of the instance loads the models: the source with the
// loading notice, through the hold step; nothing otherwise.
std::optional<PF_Err> LoadingNoticeAnswer(Call& call);
// The pointer came up before or during a drag render: the newest preview when the drag was
// overtaken, else the final render. Releases the lease first.
PF_Err PointerReleased(Call& call);
// A request that will not be rendered: the source for a stale request of another frame while the
// user drags (answer 0), else 517.
PF_Err StaleOrCancelled(Call& call);
// The newest drag preview for a full-quality request that still carries the state-refresh value
// from before a release; null when the request is not such.
FramePtr StaleReleaseRequest(const Call& call);
// A draft of the frame being edited whose edit is still the newest asks the host to redraw the
// effect's controls after this frame.
void MarkRefreshUi(const Call& call);

}  // namespace quorbelix::adobe::premiere_road
