#pragma once
// The host thread's side of one Premiere render call's exchange with the render worker.
//
// While the instance's render worker runs the renderer, the host thread that made the render call
// stays in ServicePremiereExchange: it watches for the reasons to stop (instance shut-down, host
// abort, a newer edit, pointer release during a drag preview, the host's progress callback asking
// to stop), passes progress and notices on, and answers the renderer's requests for source frames
// (at the call's own time or at neighbouring times), for the output frame and for the sampled
// controls, until the renderer finishes the exchange.
//
// PremiereRenderCall is the render call's working record. The render path fills it before it
// submits the worker's job, owns it for the whole call and destroys it only after the job has
// completed (the call's join guard is declared after the record, so it runs first): the views the
// worker holds borrow the record's frames, and the worker uses the record's exchange.
//
// Errors: nothing here throws towards the caller except allocation failures outside a request's
// answer. A request that cannot be answered is replied with an error text and the renderer decides
// what to do; every reason to stop ends in RenderExchange::Cancel, and the render path reads the
// outcome afterwards.
//
// Images handed to the worker are addressed bottom-up: the base address is the first pixel of the
// frame's last row and the row bytes are negative, so row 0 of the view is the picture's bottom
// row, as with the host's own worlds.
//
// Threading: only the render call's host thread touches the record, except the exchange, whose
// own lock serves the worker, the instance's loading-render count, an atomic other render calls
// read, and the source fingerprint's task, which only reads the frame it hashes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/frames/pixel_contract.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "host/adobe/shared/premiere_settings_sampling.h"
#include "imaging/task_group.h"
#include "platform/host_sdk/effect_api.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// The diagnostic schema name written after every fingerprint of a host frame.
inline constexpr std::string_view kFullContentFingerprintSchema = "quorbelix-full-content-xxh64-v1";

// The rows fingerprint of the frame a call serves as its own source, made on a task as soon as the
// frame is there (StartSourceFingerprint): the pixel observation and the renderer's content
// identity both take it, so the frame is hashed once and beside the render's first steps. The
// destructor stops the task, then joins it.
struct PremiereSourceFingerprint {
  PremiereSourceFingerprint() = default;
  ~PremiereSourceFingerprint() { abandon.store(true, std::memory_order_relaxed); }
  PremiereSourceFingerprint(const PremiereSourceFingerprint&) = delete;
  PremiereSourceFingerprint& operator=(const PremiereSourceFingerprint&) = delete;

  std::shared_future<std::optional<std::uint64_t>> value;  // not valid until started
  std::atomic<bool> abandon{false};
  // How many rows the running digest has read so far, in the digest's order (the image's rows
  // from its first address on); kRowsEnded once its task has ended, however it ended, and while
  // no task reports its rows.
  static constexpr std::int64_t kRowsEnded = -1;
  std::atomic<std::int64_t> rows_read{kRowsEnded};
  TaskGroup task;  // declared last, so it is joined before the fields it uses go
};

// One Premiere render call, as its exchange servicing reads and writes it. Not copyable or
// movable (it owns the exchange).
struct PremiereRenderCall {
  PremiereRenderCall() = default;
  // Takes the call out of the instance's loading-render count when it still counts itself.
  ~PremiereRenderCall();
  PremiereRenderCall(const PremiereRenderCall&) = delete;
  PremiereRenderCall& operator=(const PremiereRenderCall&) = delete;

  // ---- the host and the instance (borrowed, filled by the render path) ----
  const PF_InData* in_data = nullptr;            // abort, progress and parameter checkout callbacks
  const PF_EffectWorld* output_world = nullptr;  // a checked-out neighbour must share its contract
  // Shut-down flag, loading-render count, and the renderer whose edit generation is compared.
  std::shared_ptr<ProductionEffectState> state;

  // ---- what the call renders ----
  double frame = 0;  // the frame index of the clip this call renders
  bool draft = false;
  bool drag_preview_mode = false;      // the pointer-release check runs only in this mode
  std::uint64_t start_generation = 0;  // the edit generation of the call's start snapshot
  // The render path's supersession test (has the user moved on from these values?); empty never.
  std::function<bool()> superseded;

  // ---- the source ----
  PremiereGraphSource graph;          // the call's source graph record
  bool clock_mapped = false;          // retimed with a clock and a sequence time
  bool single_frame_retimed = false;  // retimed without a usable clock: only one frame exists
  // The settings-sampling context for kind-2 requests; its graph_source points at `graph`.
  PremiereSettingsContext settings;

  // ---- pixels ----
  AdobePixelContract contract;      // of the input and output worlds
  native::FrameExtent full_rect;    // {0, 0, input width, input height}
  native::FrameExtent render_rect;  // the rectangle rendered, inside full_rect
  bool high_quality_input = false;  // the input came from the full-quality upstream route
  OwnedRgbaFloat32Frame input_frame;
  std::optional<OwnedRgbaFloat32Frame> preview_input;  // set when the call renders at a preview size
  OwnedRgbaFloat32Frame output_frame;
  // The output frame was made as a copy of the call's own source and nothing has written it since:
  // the first output answer says so (and clears this), so the render does not copy it again.
  bool output_holds_source = false;
  bool preview_scaled = false;  // rendering at the preview size below
  std::int64_t preview_width = 0;
  std::int64_t preview_height = 0;

  // ---- the exchange and what its servicing keeps ----
  native::RenderExchange exchange;
  bool release_observed = false;  // the pointer came up during a drag-preview render
  bool cancel_logged = false;     // the cancellation line has been written for this call
  bool loading_shown = false;     // this call counts itself in the instance's loading-render count
  std::string backend_warning;    // the last backend CPU warning text
  std::uint64_t hits = 0;         // neighbour requests answered from frame_cache
  std::uint64_t misses = 0;       // upstream queries made for neighbour requests
  CallbackFrameCache frame_cache{CallbackFrameCache::kDefaultBudgetBytes};
  UpstreamAcquisitionTiming upstream_timing;

  // Called before every wait for a request; tests count the waits or act between passes.
  std::function<void()> before_wait;

  // Declared last, so that its task is joined before the frames and the exchange it uses go.
  PremiereSourceFingerprint source_fingerprint;
};

// Starts the source fingerprint of the frame the call serves as its own source (the preview input
// when the call renders at a preview size, else the input frame); call it once that frame is
// final. The frame's own source answers then carry it, and its pixel observation takes it. Nothing
// when FingerprintBehind already hashes it.
void StartSourceFingerprint(PremiereRenderCall& call);

// Fills the call's output frame, made uncleared with the extent of the call's own source, with
// that source's pixels: on this thread right behind the running source fingerprint (rows it has
// just read, without taking the memory bandwidth it waits on), then whatever is left over the
// row loop. The first output answer then says it holds the source. Nothing is copied, and the
// answer says nothing, when the two frames' extents differ.
void CopySourceIntoOutput(PremiereRenderCall& call);

// A follower of a frame's conversion (ConvertAdobeWorldToShared) that hashes the frame's rows
// fingerprint, as the source fingerprint does, on a task of the call, row by row behind the
// conversion; `fingerprint` is then the task's answer (nothing when it stopped short). Without a
// task thread to be had it is left as it was, and readers hash the rows themselves. The task reads
// the pixels where they are when the follower is called, until the call ends: a frame moved out of
// the conversion's shared pointer keeps them there. When `rows_read` is given, the task keeps it
// as the source fingerprint's own task keeps PremiereSourceFingerprint::rows_read.
ConversionFollower FingerprintBehind(PremiereRenderCall& call,
                                     std::shared_future<std::optional<std::uint64_t>>& fingerprint,
                                     std::atomic<std::int64_t>* rows_read = nullptr);

// Services the exchange until the renderer reports it finished: on every pass the cancellation
// checks (shut-down, host abort, supersession, pointer release in drag-preview mode), the notice
// pump, a wait of at most 8 ms for a request and its answer.
void ServicePremiereExchange(PremiereRenderCall& call);

// Takes every queued notice and handles it in order: loading begin and end adjust the instance's
// loading-render count, progress goes to the host's progress callback (a non-zero answer cancels),
// messages and warnings are logged, and a backend CPU warning is kept in backend_warning.
void PumpPremiereNotices(PremiereRenderCall& call);

// Writes the cancellation line the first time per call (rate-limited process-wide) and cancels the
// exchange every time.
void CancelPremiereRender(PremiereRenderCall& call, std::string_view reason);

// The answer to one request; never throws (a failure is the response's error text).
native::RenderDataResponse AnswerPremiereRequest(PremiereRenderCall& call,
                                                 const native::RenderDataRequest& request);

// Takes the call out of the instance's loading-render count when it counts itself; idempotent.
// The record's destructor calls it.
void EndPremiereLoadingNotice(PremiereRenderCall& call) noexcept;

// Writes the call's upstream timing line (sampled) when the scope ends, when at least one upstream
// call was made. Declare it after the record so that it reports after the servicing.
class ReportUpstreamTiming {
 public:
  explicit ReportUpstreamTiming(const PremiereRenderCall& call) : call_(call) {}
  ~ReportUpstreamTiming();
  ReportUpstreamTiming(const ReportUpstreamTiming&) = delete;
  ReportUpstreamTiming& operator=(const ReportUpstreamTiming&) = delete;

 private:
  const PremiereRenderCall& call_;
};

// The layout of the call's render rectangle in its host worlds, as the upstream queries take it:
// bounds full_rect, valid region render_rect, the contract's channel layout, row order, alpha,
// colour encoding and component type.
native::FrameLayout PremiereRenderLayout(const PremiereRenderCall& call);

// What the upstream probe finds between the host's input image and Premiere's own rendering of the
// same frame, over all floats of two images of one size, in view order: differences scaled by 10^9
// (largest absolute, RMS over all floats, over the colour floats, over the alpha floats), the colour
// RMS against the probe turned upside down and against the probe with red and blue exchanged, and
// the mean alpha of each image.
struct UpstreamProbeComparison {
  double max_nano = 0;
  double rms_nano = 0;
  double rgb_rms_nano = 0;
  double alpha_rms_nano = 0;
  double vflip_rgb_rms_nano = 0;
  double rb_swap_rgb_rms_nano = 0;
  double source_alpha_mean = 0;  // of the current image
  double sample_alpha_mean = 0;  // of the probe
};
UpstreamProbeComparison CompareUpstreamProbe(const native::RenderImage& current,
                                             const native::RenderImage& probe);

// The vertical shift dy in −64..64 for which current row y best matches probe row y + dy: the colour
// RMS over every 16th row and column where both alphas are at least 0.99; the first smallest wins;
// dy 0 and an infinite RMS when no shift has a sample. Both images have one size.
struct UpstreamAlignment {
  std::int32_t dy = 0;
  double rgb_rms = 0;
};
UpstreamAlignment AlignUpstreamProbe(const native::RenderImage& current, const native::RenderImage& probe);

// A render image over an owned frame for the worker: four float components, bounds {0, 0, width,
// height}, straight alpha, bottom-up (base at the last row, row bytes −width × 16). The borrowing
// view needs the frame to outlive it; the owning view takes the frame's pixels and frees them with
// the image. Null for an invalid frame.
std::unique_ptr<native::RenderImage> BorrowedRenderImage(OwnedRgbaFloat32Frame& frame);
std::unique_ptr<native::RenderImage> OwningRenderImage(OwnedRgbaFloat32Frame frame);
std::unique_ptr<native::RenderImage> OwningRenderImage(std::shared_ptr<OwnedRgbaFloat32Frame> frame);

}  // namespace quorbelix::adobe
