/*
 * Runs the host side of a render: ServicePremiereExchange loops on the calling thread, checks for
 * reasons to cancel, forwards notices and answers the worker's requests until the exchange has
 * finished. An answer is sampled settings, the output frame, the call's own source frame, or a
 * neighbour frame obtained by a layer checkout or by an upstream render, depending on how the clip
 * is timed. Meanwhile a task may hash the source rows and publish how many it has read, so that
 * CopySourceIntoOutput can copy behind it. Frames are lent bottom-up without copying, which ties
 * most images to the lifetime of the call. Sampled diagnostics compare Premiere's upstream
 * rendering with the input.
 */
#include "host/adobe/shared/premiere_render_servicing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/frames/preview_composition.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/render_submission.h"
#include "imaging/row_blocks.h"
#include "inference/fingerprint/content_fingerprint.h"

namespace quorbelix::adobe {
namespace {

using native::RenderDataRequest;
using native::RenderDataResponse;
using native::RenderImage;
using native::RenderNotice;
using native::RenderNoticeKind;
using native::RenderRequestKind;

// The longest wait for a request before the loop in ServicePremiereExchange looks for cancellation
// and notices again.
constexpr std::int64_t kSliceMilliseconds = 8;
constexpr std::uint64_t kFingerprintFormatWord = 4;
constexpr std::uint32_t kObservationSampleLimit = 32;
constexpr std::uint32_t kProbeSampleLimit = 3;
constexpr std::uint32_t kTimingSampleLimit = 64;
constexpr std::uint32_t kAcquisitionFailureLines = 8;
constexpr std::int32_t kAlignmentShift = 64;
constexpr std::int64_t kAlignmentGrid = 16;
constexpr float kOpaqueAlpha = 0.99f;
constexpr const char* kAcquisitionFailedText = "Premiere render data acquisition failed.";

// Process-wide line counters, never reset.
std::atomic<std::uint32_t> g_cancellation_lines{0};
std::atomic<std::uint32_t> g_acquisition_failure_lines{0};

bool SameFrameTime(double a, double b) { return std::abs(a - b) < 1e-6; }
const char* Bit(bool value) { return value ? "1" : "0"; }
const char* Word(bool value) { return value ? "true" : "false"; }

bool ShutDown(const PremiereRenderCall& call) { return call.state != nullptr && call.state->IsShutDown(); }

std::uint64_t LatestGeneration(const PremiereRenderCall& call) {
  return call.state == nullptr ? 0 : call.state->renderer().EditSnapshot().change_generation;
}

bool Sampled(const PremiereRenderCall& call, std::string_view gate, std::uint32_t limit) {
  return ReportAdobeSample(gate, call.graph.clip_speed, call.graph.clip_backwards, limit);
}

// A fixed failure text of a request; AnswerPremiereRequest turns it into the response's error.
[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// ---- views ----

// The rows of an image in view order: row r is at data + r × row bytes.
const float* ViewRow(const RenderImage& image, std::int64_t row) {
  // The offset is counted in bytes and may be negative: images from BorrowedRenderImage point at
  // the last stored row and step backwards.
  return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(image.data) +
                                        row * image.row_bytes);
}

// A neighbour frame for the worker: a view of a frame the call keeps (borrowed), or of one handed
// over with the image (owned). The worker only reads source images, so a frame the cache keeps as
// const is lent through the image's mutable pointer.
std::unique_ptr<RenderImage> NeighbourView(const PremiereRenderCall& call,
                                           const OwnedRgbaFloat32Frame* borrowed,
                                           std::optional<OwnedRgbaFloat32Frame> owned) {
  // Either `borrowed` is non-null or `owned` holds a frame; with neither, the dereferences below
  // have nothing to read.
  if (call.preview_scaled) {
    // A render at a preview size gets its neighbours at that size too.
    const OwnedRgbaFloat32Frame& neighbour = borrowed != nullptr ? *borrowed : *owned;
    FrameConversion reduced =
        ResampleOwnedRgbaFloat32(neighbour, {0, 0, call.preview_width, call.preview_height});
    if (reduced.status != FrameConversionStatus::kOk || !reduced.frame) {
      Fail("Quorbelix could not prepare a preview neighbour frame.");
    }
    // The resized frame has storage of its own, so this image depends neither on the cache nor on
    // the frame handed in.
    return OwningRenderImage(std::move(*reduced.frame));
  }
  return borrowed != nullptr ? BorrowedRenderImage(const_cast<OwnedRgbaFloat32Frame&>(*borrowed))
                             : OwningRenderImage(std::move(*owned));
}

// ---- fingerprints and the upstream probe ----

std::optional<std::uint64_t> RowsFingerprint(const RenderImage& image, const std::function<bool()>& stop) {
  std::uint64_t digest = 0;
  // A row is 16 bytes a pixel, four floats. Rows are hashed in view order, so the same pixels
  // stored the other way up but lent in the same view order give the same digest. A stop or a
  // failure gives no digest.
  const Status status =
      inference::ExactContentFingerprintRows(image.data, static_cast<std::uint64_t>(image.bounds.height()),
                                             static_cast<std::uint64_t>(image.bounds.width()) * 16,
                                             image.row_bytes, kFingerprintFormatWord, stop, digest);
  if (!status.ok()) return std::nullopt;
  return digest;
}

// The source fingerprint's answer when the image carries one that completed, else the rows hashed
// here.
std::optional<std::uint64_t> Fingerprint(const PremiereRenderCall& call, const RenderImage& image) {
  if (image.rows_fingerprint.valid()) {
    // get() blocks until the hashing task has delivered. A task that stopped short delivers an
    // empty value, and the rows are then hashed here.
    if (const std::optional<std::uint64_t> made = image.rows_fingerprint.get()) return made;
  }
  return RowsFingerprint(image, [&call] { return HostAborted(call.in_data); });
}

// The frame the call serves as its own source.
OwnedRgbaFloat32Frame& OwnSource(PremiereRenderCall& call) {
  // At a preview size the reduced input stands in for the full one, so the own frame and its
  // neighbours have equal extents.
  return call.preview_scaled && call.preview_input.has_value() ? *call.preview_input : call.input_frame;
}

// Premiere's own upstream rendering of the current frame, compared with the host's input. Purely
// diagnostic: it never changes or fails the request it rides on.
void ProbeUpstreamCurrentFrame(PremiereRenderCall& call, const RenderImage& current,
                               std::uint64_t current_fingerprint) {
  // Fetched past `frame_cache`, so the probe neither fills it nor counts as a hit or miss; its
  // time does go into `upstream_timing`.
  PF_Err answer = PF_Err_NONE;
  std::optional<OwnedRgbaFloat32Frame> probe_frame = QueryPremiereInputFrame(
      call.in_data, call.graph, call.frame, PremiereRenderLayout(call),
      call.contract.component_type == native::ComponentType::kFloat32 || call.high_quality_input,
      call.high_quality_input, answer, call.upstream_timing, call.state.get());
  // This answer means the host aborted, the instance shut down or the clip changed, which concerns
  // the whole render and not just the probe.
  if (answer == PF_Interrupt_CANCEL) call.exchange.Cancel();
  if (!probe_frame) {
    WriteDiagnosticLogLine("adobe upstream current-frame probe unavailable");
    return;
  }
  const std::unique_ptr<RenderImage> probe = BorrowedRenderImage(*probe_frame);
  // CompareUpstreamProbe and AlignUpstreamProbe index both images with the size of `current`, so
  // unequal extents must stop here.
  if (probe == nullptr || probe->bounds.width() != current.bounds.width() ||
      probe->bounds.height() != current.bounds.height()) {
    WriteDiagnosticLogLine(
        "adobe upstream probe skipped: extent changed frame=" + FixedSix(call.frame) +
        " current=" + std::to_string(current.bounds.width()) + "x" + std::to_string(current.bounds.height()) +
        " probe=" + std::to_string(probe_frame->width()) + "x" + std::to_string(probe_frame->height()));
    return;
  }
  // Only the comparison line needs the fingerprint; the alignment below is reported without it as
  // well.
  if (const std::optional<std::uint64_t> fingerprint = Fingerprint(call, *probe)) {
    const UpstreamProbeComparison c = CompareUpstreamProbe(current, *probe);
    WriteDiagnosticLogLine(
        "adobe upstream probe frame=" + FixedSix(call.frame) +
        " clock=clip speed=" + FixedSix(call.graph.clip_speed) +
        " backwards=" + Bit(call.graph.clip_backwards) + " fingerprint=" + std::to_string(*fingerprint) +
        " matches_current=" + Word(*fingerprint == current_fingerprint) +
        " rms_nano=" + FixedSix(c.rms_nano) + " max_nano=" + FixedSix(c.max_nano) +
        " rgb_rms_nano=" + FixedSix(c.rgb_rms_nano) + " alpha_rms_nano=" + FixedSix(c.alpha_rms_nano) +
        " vflip_rgb_rms_nano=" + FixedSix(c.vflip_rgb_rms_nano) + " rb_swap_rgb_rms_nano=" +
        FixedSix(c.rb_swap_rgb_rms_nano) + " source_alpha_mean=" + FixedSix(c.source_alpha_mean) +
        " sample_alpha_mean=" + FixedSix(c.sample_alpha_mean));
  }
  const auto [dy, rms] = AlignUpstreamProbe(current, *probe);
  WriteDiagnosticLogLine("adobe upstream alignment clock=clip best_dy=" + std::to_string(dy) +
                         " opaque_grid_rgb_rms=" + FixedSix(rms));
}

// The diagnostic line of a source frame handed to the worker, and for the call's own frame of a
// clock-mapped clip the upstream probe. A neighbour's fingerprint goes with the image, so that its
// content identity need not read the rows again.
void ObserveSourceImage(PremiereRenderCall& call, double time, RenderImage& image) {
  const bool primary = SameFrameTime(time, call.frame);
  // The gate is asked before hashing, so frames outside the sample cost no pass over their rows.
  if (!Sampled(call, primary ? "primary" : "image", kObservationSampleLimit)) return;
  const std::optional<std::uint64_t> fingerprint = Fingerprint(call, image);
  if (!fingerprint) return;
  // Wraps the finished digest in a future that is ready at once. An image that already carries a
  // fingerprint keeps it, and the constant doubles here as the component count the digest is valid
  // for.
  if (!image.rows_fingerprint.valid() && image.components == kFingerprintFormatWord) {
    std::promise<std::optional<std::uint64_t>> made;
    made.set_value(fingerprint);
    image.rows_fingerprint = made.get_future().share();
  }
  WriteDiagnosticLogLine(
      "adobe pixel observation kind=" + std::string(primary ? "primary" : "image") + " frame=" +
      FixedSix(time) + " current=" + FixedSix(call.frame) + " speed=" + FixedSix(call.graph.clip_speed) +
      " backwards=" + Bit(call.graph.clip_backwards) + " width=" + std::to_string(image.bounds.width()) +
      " height=" + std::to_string(image.bounds.height()) + " fingerprint=" + std::to_string(*fingerprint) +
      " schema=" + std::string(kFullContentFingerprintSchema));
  // The probe needs a clock-mapped clip with a known start on the track. A preview-scaled source
  // is left out because the probe is fetched at the render's own layout and the extents would
  // differ.
  if (!primary || !call.clock_mapped || !call.graph.track_item_start_seconds || call.preview_scaled) return;
  if (!Sampled(call, "upstream-probe", kProbeSampleLimit)) return;
  try {
    ProbeUpstreamCurrentFrame(call, image, *fingerprint);
  } catch (...) {
    // A probe that cannot complete (allocation) only loses its lines.
  }
}

// ---- answers ----

// Every neighbour frame of a clip Premiere does not retime: the input layer checked out at the
// host time, converted like the call's input, checked back in on every path.
std::unique_ptr<RenderImage> CheckedOutNeighbour(PremiereRenderCall& call, double time) {
  const PF_InData* in_data = call.in_data;
  // Frame numbers become host time units: frame 12 with a time_step of 1001 is 12012.
  const double host_time = time * double(in_data->time_step);
  const double rounded = std::round(host_time);
  // Checked before the cast, because converting a non-finite or out-of-range double to an integer
  // is undefined.
  if (!std::isfinite(time) || !std::isfinite(host_time) ||
      rounded < double(std::numeric_limits<A_long>::min()) ||
      rounded > double(std::numeric_limits<A_long>::max())) {
    Fail("Premiere sample time is out of range.");
  }
  PF_ParamDef param{};
  const PF_Err checkout =
      in_data->inter.checkout_param == nullptr
          ? PF_Err_INVALID_CALLBACK
          : in_data->inter.checkout_param(in_data->effect_ref, 0, static_cast<A_long>(rounded),
                                          in_data->time_step, in_data->time_scale, &param);
  if (checkout != PF_Err_NONE)
    Fail("Premiere temporal source checkout failed (" + std::to_string(checkout) + ").");
  // Built only after a successful checkout, so a failed one is not checked in. Its destructor also
  // runs when Fail throws below. `world` lives inside `param`, so it must not be used beyond this
  // scope.
  struct CheckIn {
    const PF_InData* in_data;
    PF_ParamDef* param;
    ~CheckIn() {
      if (in_data->inter.checkin_param != nullptr) in_data->inter.checkin_param(in_data->effect_ref, param);
    }
  } check_in{in_data, &param};

  const PF_EffectWorld& world = param.u.ld;
  AdobePixelContract checked;
  // The conversion below takes `full_rect` as the world's extent, so a layer of another size at
  // this time is refused instead of being read with the wrong bounds.
  if (ResolvePixelContract(in_data, &world, call.output_world, checked) != PF_Err_NONE ||
      world.width != call.full_rect.x1 - call.full_rect.x0 ||
      world.height != call.full_rect.y1 - call.full_rect.y0) {
    Fail("Premiere temporal source format changed.");
  }
  // No fingerprint is started on this path: the rows converted here are resized by NeighbourView,
  // and a digest of them would not describe the image handed out.
  if (call.preview_scaled) {
    FrameConversion converted =
        ConvertAdobeWorldToOwned(world, call.contract, call.full_rect, call.render_rect);
    if (converted.status != FrameConversionStatus::kOk || !converted.frame) {
      Fail("Premiere temporal source conversion failed.");
    }
    return NeighbourView(call, nullptr, std::move(converted.frame));
  }
  // Filled through a reference by the follower, so it must be declared before the conversion. If
  // no task could be started it stays invalid, and readers hash the rows themselves.
  std::shared_future<std::optional<std::uint64_t>> fingerprint;
  SharedFrameConversion converted = ConvertAdobeWorldToShared(
      world, call.contract, call.full_rect, call.render_rect, FingerprintBehind(call, fingerprint));
  if (converted.status != FrameConversionStatus::kOk || !converted.frame) {
    Fail("Premiere temporal source conversion failed.");
  }
  std::unique_ptr<RenderImage> image = OwningRenderImage(std::move(converted.frame));
  if (image != nullptr && image->components == kFingerprintFormatWord) image->rows_fingerprint = fingerprint;
  return image;
}

// A neighbour frame of a clock-mapped clip: from the call's frame cache, or asked of Premiere.
std::unique_ptr<RenderImage> UpstreamNeighbour(PremiereRenderCall& call, double time) {
  // Asked before the cache lookup, so after an abort even a frame already held is refused.
  if (HostAborted(call.in_data)) Fail("Premiere cancelled temporal input acquisition.");
  // The lookup matches the time exactly, without the tolerance of SameFrameTime.
  if (const OwnedRgbaFloat32Frame* cached = call.frame_cache.Find(time)) {
    ++call.hits;
    return NeighbourView(call, cached, std::nullopt);
  }
  ++call.misses;
  PF_Err answer = PF_Err_NONE;
  std::optional<OwnedRgbaFloat32Frame> frame = QueryPremiereInputFrame(
      call.in_data, call.graph, time, PremiereRenderLayout(call),
      call.contract.component_type == native::ComponentType::kFloat32 || call.high_quality_input,
      call.high_quality_input, answer, call.upstream_timing, call.state.get());
  // The exchange is cancelled before Fail throws, so the worker meets a cancelled render and not
  // merely one failed request.
  if (answer == PF_Interrupt_CANCEL) call.exchange.Cancel();
  if (!frame) Fail("Premiere could not render the requested upstream temporal frame.");
  // A retained frame is lent, not copied. That works because the cache evicts nothing and map
  // entries keep their address as others are added.
  if (const OwnedRgbaFloat32Frame* retained = call.frame_cache.Retain(time, *frame)) {
    return NeighbourView(call, retained, std::nullopt);
  }
  // Retain leaves a refused frame untouched, for instance when the budget is used up, so it can
  // still be moved into the image.
  return NeighbourView(call, nullptr, std::move(frame));
}

RenderDataResponse BuildAnswer(PremiereRenderCall& call, const RenderDataRequest& request) {
  RenderDataResponse response;
  switch (request.kind) {
    case RenderRequestKind::kSettings: {
      SampledSettings sampled = SamplePremiereSettings(call.settings, request.time);
      if (!sampled.settings) Fail(sampled.error);
      response.settings = std::move(sampled.settings);
      return response;
    }
    case RenderRequestKind::kOutputImage:
      response.image = BorrowedRenderImage(call.output_frame);
      // The flag is handed out once and cleared. A later request for the same buffer must not
      // claim it still holds the source, as it may have been written to in between.
      if (response.image != nullptr)
        response.image->holds_source = std::exchange(call.output_holds_source, false);
      return response;
    case RenderRequestKind::kSourceImage: break;
  }
  // Tested before the clip's timing, so a single-frame clip still gets its own frame and is
  // refused only for other times.
  if (SameFrameTime(request.time, call.frame)) {
    response.image = BorrowedRenderImage(OwnSource(call));
    // The digest may still be in the making; whoever reads this future waits for it.
    if (response.image != nullptr) response.image->rows_fingerprint = call.source_fingerprint.value;
  } else if (call.single_frame_retimed) {
    Fail("single-frame source");
  } else if (call.clock_mapped) {
    response.image = UpstreamNeighbour(call, request.time);
  } else {
    response.image = CheckedOutNeighbour(call, request.time);
  }
  if (response.image != nullptr) ObserveSourceImage(call, request.time, *response.image);
  return response;
}

}  // namespace

// Ends a loading notice still open when the call goes away, so the instance's count of loading
// renders does not stay raised.
PremiereRenderCall::~PremiereRenderCall() { EndPremiereLoadingNotice(*this); }

ConversionFollower FingerprintBehind(PremiereRenderCall& call,
                                     std::shared_future<std::optional<std::uint64_t>>& fingerprint,
                                     std::atomic<std::int64_t>* rows_read) {
  // `call` and `fingerprint` are captured by reference, so the follower may be run only while both
  // are alive.
  return [&call, &fingerprint, rows_read](const std::shared_ptr<const OwnedRgbaFloat32Frame>& frame,
                                          const std::shared_ptr<const RowsWritten>& rows) {
    const std::int64_t width = frame->width();
    const std::int64_t height = frame->height();
    // The rows in the order of the image the frame is lent as: bottom-up from its last row.
    const float* last_row = frame->pixels().data() + (height - 1) * width * 4;
    auto made = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
    std::shared_future<std::optional<std::uint64_t>> value = made->get_future().share();
    PremiereSourceFingerprint& fingerprints = call.source_fingerprint;
    // Reset before the task starts; a count left from earlier use would let a copy run ahead of
    // the hash.
    if (rows_read != nullptr) rows_read->store(0, std::memory_order_relaxed);
    // The task shares ownership of the frame and of the row progress but holds `abandon` and the
    // exchange by reference, so it must have ended before the call is destroyed.
    const bool started =
        fingerprints.task.RunOnThread([made, frame, rows, last_row, width, height, rows_read,
                                       &abandon = fingerprints.abandon, &exchange = call.exchange] {
          // Declared first in the task, so it is destroyed after the digest is delivered and on
          // every way out. CopySourceIntoOutput spins on this count and would never leave its loop
          // if an early stop left it standing.
          struct Ended {
            std::atomic<std::int64_t>* rows;
            ~Ended() {
              if (rows != nullptr)
                rows->store(PremiereSourceFingerprint::kRowsEnded, std::memory_order_release);
            }
          } ended{rows_read};
          std::optional<std::uint64_t> digest;
          try {
            std::uint64_t rows_digest = 0;
            // Asked before each row: `row` rows are read.
            const Status hashed = inference::ExactContentFingerprintRowsWhenReady(
                last_row, static_cast<std::uint64_t>(height), static_cast<std::uint64_t>(width) * 16,
                -(width * 16), kFingerprintFormatWord,
                [&](std::uint64_t row) {
                  if (rows_read != nullptr)
                    rows_read->store(static_cast<std::int64_t>(row), std::memory_order_release);
                  // View row 0 is the last frame row: with a height of 1080 the first question
                  // waits for frame row 1079. True lets the hash go on; false ends it.
                  return rows->Wait(height - 1 - static_cast<std::int64_t>(row)) &&
                         !abandon.load(std::memory_order_relaxed) && !exchange.cancelled();
                },
                rows_digest);
            if (hashed.ok()) digest = rows_digest;
          } catch (...) {
            // An answer that stopped short: its readers hash the rows themselves.
          }
          // Reached after a stop or an exception too. A promise dropped without a value would make
          // get() throw in the readers instead of sending them to hash the rows.
          made->set_value(digest);
        });
    // The future is published only for a task that runs. Otherwise it stays invalid and the count
    // is marked as ended, so nobody waits for either.
    if (started) {
      fingerprint = std::move(value);
    } else if (rows_read != nullptr) {
      rows_read->store(PremiereSourceFingerprint::kRowsEnded, std::memory_order_relaxed);
    }
  };
}

void StartSourceFingerprint(PremiereRenderCall& call) {
  PremiereSourceFingerprint& fingerprint = call.source_fingerprint;
  if (fingerprint.value.valid()) return;  // hashed behind the input's conversion
  // The task keeps this view alive but not the pixels behind it, which belong to the call; the
  // source frame must not be moved or freed while the task runs.
  std::shared_ptr<const RenderImage> image = BorrowedRenderImage(OwnSource(call));
  if (image == nullptr) return;
  try {
    auto made = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
    std::shared_future<std::optional<std::uint64_t>> value = made->get_future().share();
    fingerprint.rows_read.store(0, std::memory_order_relaxed);
    fingerprint.task.Run([made, image, &abandon = fingerprint.abandon, &rows = fingerprint.rows_read,
                          &exchange = call.exchange] {
      struct Ended {
        std::atomic<std::int64_t>& rows;
        ~Ended() { rows.store(PremiereSourceFingerprint::kRowsEnded, std::memory_order_release); }
      } ended{rows};
      std::optional<std::uint64_t> digest;
      try {
        // The digest asks before each row, so its n-th question says n rows are read.
        digest = RowsFingerprint(*image, [&abandon, &exchange, &rows, asked = std::int64_t{0}]() mutable {
          // The count is stored before it is raised, so the first question publishes 0 rows read.
          rows.store(asked++, std::memory_order_release);
          // True stops this digest, the opposite sense of the row question in FingerprintBehind.
          return abandon.load(std::memory_order_relaxed) || exchange.cancelled();
        });
      } catch (...) {
        // An answer that stopped short: its readers hash the rows themselves.
      }
      made->set_value(digest);
    });
    // Set only once the task has been accepted. If starting it throws, the value stays invalid and
    // CopySourceIntoOutput does not wait on `rows_read`.
    fingerprint.value = std::move(value);
  } catch (const std::bad_alloc&) {
    // Without the task the readers hash the rows themselves.
  }
}

void CopySourceIntoOutput(PremiereRenderCall& call) {
  const OwnedRgbaFloat32Frame& source = OwnSource(call);
  OwnedRgbaFloat32Frame& output = call.output_frame;
  // When the frames cover different regions nothing is copied and `output_holds_source` keeps its
  // value; rows could not be matched one to one.
  if (!source.IsValid() || !output.IsValid() || !(source.layout().valid == output.layout().valid)) return;
  const std::int64_t width = source.width();
  const std::int64_t height = source.height();
  const auto row_floats = static_cast<std::size_t>(width) * 4;
  const float* from = source.pixels().data();
  float* to = output.pixels().data();
  // The fingerprint reads the rows bottom-up (BorrowedRenderImage): its row r is frame row
  // height - 1 - r.
  const auto copy = [&](std::int64_t r) {
    // With a height of 4, r = 0 copies frame row 3 and r = 3 copies frame row 0.
    const std::size_t offset = static_cast<std::size_t>(height - 1 - r) * row_floats;
    std::memcpy(to + offset, from + offset, row_floats * sizeof(float));
  };
  std::int64_t copied = 0;
  // Without a fingerprint task no count moves, so the whole frame is left to the copy below.
  if (call.source_fingerprint.value.valid()) {
    const std::atomic<std::int64_t>& rows = call.source_fingerprint.rows_read;
    while (copied < height) {
      // Pairs with the release store of the hashing task: the rows counted here have already been
      // read by the hash.
      const std::int64_t read = rows.load(std::memory_order_acquire);
      // Must come before the comparison with `copied`, because the end mark is not a row count.
      // The hash may have finished or stopped short; either way the remaining rows are copied
      // below.
      if (read == PremiereSourceFingerprint::kRowsEnded) break;
      if (read <= copied) {
        std::this_thread::yield();
        continue;
      }
      // With 10 rows read and 4 copied, this copies rows 4 to 9 and then looks at the count again.
      for (; copied < std::min(read, height); ++copied) copy(copied);
    }
  }
  if (copied < height) {
    const std::int64_t left = height - copied;
    // cv::Range counts in int, so a remainder beyond that range is copied in a plain loop.
    if (left > std::numeric_limits<int>::max()) {
      for (std::int64_t r = copied; r < height; ++r) copy(r);
    } else {
      ForRows(static_cast<int>(left), width, [&](const cv::Range& range) {
        // Range indices start at 0 for the first row left over: with 300 rows already copied, i =
        // 0 is view row 300.
        for (int i = range.start; i < range.end; ++i) copy(copied + i);
      });
    }
  }
  // Set only after the last row is in place; the next answer to an output request passes it on and
  // clears it.
  call.output_holds_source = true;
}

void ServicePremiereExchange(PremiereRenderCall& call) {
  // Cancelling does not leave the loop. The worker may still hold frames lent by the call, so
  // servicing goes on until the exchange reports that it has finished.
  while (!call.exchange.Finished()) {
    if (ShutDown(call)) {
      CancelPremiereRender(call, "shutdown");
    } else if (HostAborted(call.in_data)) {
      CancelPremiereRender(call, "host-abort");
    }
    if (call.superseded && call.superseded()) CancelPremiereRender(call, "superseded");
    // A full render begun in drag preview mode is given up once the button is released;
    // `release_observed` makes this happen a single time per call.
    if (call.drag_preview_mode && !call.draft && !call.release_observed && !PrimaryPointerButtonDown()) {
      CancelPremiereRender(call, "released-during-drag");
      call.release_observed = true;
    }
    // Done before the wait, so notices are passed on even while no request arrives.
    PumpPremiereNotices(call);
    if (call.before_wait) call.before_wait();
    // An empty result means the slice ran out, and the checks above are made again.
    const std::optional<RenderDataRequest> request = call.exchange.WaitRequest(kSliceMilliseconds);
    if (!request) continue;
    // A reply to a request that is no longer pending is dropped by the exchange.
    call.exchange.Reply(*request, AnswerPremiereRequest(call, *request));
  }
}

void PumpPremiereNotices(PremiereRenderCall& call) {
  for (const RenderNotice& notice : call.exchange.TakeNotices()) {
    if (notice.channel == native::kLoadingChannel) {
      // Repeated begin notices raise the instance's count once; `loading_shown` remembers that
      // this call owes one removal.
      if (notice.kind == RenderNoticeKind::kLoadingBegins && !call.loading_shown) {
        call.loading_shown = true;
        if (call.state != nullptr) call.state->AddLoadingRender();
      } else if (notice.kind == RenderNoticeKind::kLoadingEnds) {
        EndPremiereLoadingNotice(call);
      }
    }
    // Loading notices are forwarded as well. A false answer is taken as the host's wish to stop,
    // and the remaining notices of this batch are still handled.
    if (!ForwardRenderNotice(call.in_data, notice, call.backend_warning)) {
      WriteDiagnosticLogLine("adobe render cancelled reason=host-progress frame=" + FixedSix(call.frame) +
                             " draft=" + Bit(call.draft));
      call.exchange.Cancel();
    }
  }
}

void CancelPremiereRender(PremiereRenderCall& call, std::string_view reason) {
  // Marked before the rate limit is asked, so the first reason is the only one that may be logged
  // for this call, even if its line is held back. The loop can come here on each round, and
  // cancelling is repeated each time.
  if (!call.cancel_logged) {
    call.cancel_logged = true;
    if (PeriodicLine(g_cancellation_lines, 512)) {
      WriteDiagnosticLogLine("adobe render cancelled reason=" + std::string(reason) +
                             " frame=" + FixedSix(call.frame) + " draft=" + Bit(call.draft) +
                             " drag=" + Bit(call.drag_preview_mode) +
                             " pointer_down=" + Bit(PrimaryPointerButtonDown()) +
                             " generation=" + std::to_string(call.start_generation) +
                             " latest=" + std::to_string(LatestGeneration(call)));
    }
  }
  call.exchange.Cancel();
}

RenderDataResponse AnswerPremiereRequest(PremiereRenderCall& call, const RenderDataRequest& request) {
  const AcquisitionFailureLines lines{g_acquisition_failure_lines, kAcquisitionFailureLines,
                                      "adobe acquisition failed", kAcquisitionFailedText};
  // The answer is built inside the callback, so a text thrown by Fail surfaces within
  // AnswerRenderRequest and not in the servicing loop.
  return AnswerRenderRequest(call.exchange, request, lines, [&] { return BuildAnswer(call, request); });
}

void EndPremiereLoadingNotice(PremiereRenderCall& call) noexcept {
  // The flag pairs each removal with one earlier addition, so the end notice and the destructor
  // may both come here.
  if (!call.loading_shown) return;
  call.loading_shown = false;
  if (call.state != nullptr) call.state->RemoveLoadingRender();
}

ReportUpstreamTiming::~ReportUpstreamTiming() {
  const UpstreamAcquisitionTiming& t = call_.upstream_timing;
  // A render that fetched nothing upstream writes no line and does not use up a sample.
  if (t.calls == 0) return;
  // An exception leaving a destructor would terminate the process, so building the strings is
  // guarded.
  try {
    if (!Sampled(call_, "upstream-timing", kTimingSampleLimit)) return;
    // What the measured steps leave over: a total of 20 ms with 1, 2, 12, 3 and 0 leaves 2.
    // Clamped at 0, because separately measured times can add up to slightly more than the total.
    const double rest = std::max(
        0.0, t.total_ms - t.identify_ms - t.cache_lookup_ms - t.request_ms - t.convert_ms - t.placement_ms);
    WriteDiagnosticLogLine(
        "adobe upstream timing frame=" + FixedSix(call_.frame) +
        " generation=" + std::to_string(call_.start_generation) + " draft=" + Word(call_.draft) +
        " calls=" + std::to_string(t.calls) + " identified=" + std::to_string(t.identified) +
        " cache_hits=" + std::to_string(t.cache_hits) + " requests=" + std::to_string(t.render_requests) +
        " total_ms=" + FixedSix(t.total_ms) + " identifier_ms=" + FixedSix(t.identify_ms) +
        " cache_ms=" + FixedSix(t.cache_lookup_ms) + " request_ms=" + FixedSix(t.request_ms) +
        " conversion_ms=" + FixedSix(t.convert_ms) + " placement_ms=" + FixedSix(t.placement_ms) +
        " graph_and_contract_ms=" + FixedSix(rest));
  } catch (...) {
    // The report is diagnostic; a line that cannot be built is dropped.
  }
}

UpstreamProbeComparison CompareUpstreamProbe(const RenderImage& current, const RenderImage& probe) {
  // Both images must have this extent; the rows of `probe` are indexed with the size of `current`.
  const std::int64_t width = current.bounds.width();
  const std::int64_t height = current.bounds.height();
  double max_difference = 0, all_squares = 0, rgb_squares = 0, alpha_squares = 0;
  double vflip_squares = 0, swap_squares = 0, source_alpha = 0, sample_alpha = 0;
  for (std::int64_t y = 0; y < height; ++y) {
    const float* c = ViewRow(current, y);
    const float* p = ViewRow(probe, y);
    // The probe's row counted from the other end. If the upside-down RMS is small while the plain
    // one is large, the probe has the opposite row order.
    const float* flipped = ViewRow(probe, height - 1 - y);
    for (std::int64_t x = 0; x < width; ++x) {
      for (int k = 0; k < 4; ++k) {
        const double d = double(c[4 * x + k]) - p[4 * x + k];
        max_difference = std::max(max_difference, std::abs(d));
        all_squares += d * d;
        (k < 3 ? rgb_squares : alpha_squares) += d * d;
      }
      for (int k = 0; k < 3; ++k) {
        const double v = double(c[4 * x + k]) - flipped[4 * x + k];
        // Compares channel 0 with 2, 1 with 1 and 2 with 0, which shows swapped red and blue in
        // the same way.
        const double s = double(c[4 * x + k]) - p[4 * x + (2 - k)];
        vflip_squares += v * v;
        swap_squares += s * s;
      }
      source_alpha += c[4 * x + 3];
      sample_alpha += p[4 * x + 3];
    }
  }
  const double pixels = double(width) * double(height);
  UpstreamProbeComparison result;
  // Scaled by 10^9 so that tiny differences survive six decimals: 0.001 is reported as 1000000.
  result.max_nano = max_difference * 1e9;
  // The divisor is the number of values summed: four per pixel for all channels, three for colour,
  // one for alpha.
  result.rms_nano = std::sqrt(all_squares / (pixels * 4)) * 1e9;
  result.rgb_rms_nano = std::sqrt(rgb_squares / (pixels * 3)) * 1e9;
  result.alpha_rms_nano = std::sqrt(alpha_squares / pixels) * 1e9;
  result.vflip_rgb_rms_nano = std::sqrt(vflip_squares / (pixels * 3)) * 1e9;
  result.rb_swap_rgb_rms_nano = std::sqrt(swap_squares / (pixels * 3)) * 1e9;
  result.source_alpha_mean = source_alpha / pixels;
  result.sample_alpha_mean = sample_alpha / pixels;
  return result;
}

UpstreamAlignment AlignUpstreamProbe(const RenderImage& current, const RenderImage& probe) {
  const std::int64_t width = current.bounds.width();
  const std::int64_t height = current.bounds.height();
  std::int32_t best_dy = 0;
  double best_rms = std::numeric_limits<double>::infinity();
  // Each shift compares row y of `current` with row y + dy of `probe`, on every 16th row and
  // column only, to keep the 129 passes cheap.
  for (std::int32_t dy = -kAlignmentShift; dy <= kAlignmentShift; ++dy) {
    double squares = 0;
    std::uint64_t samples = 0;
    for (std::int64_t y = 0; y < height; y += kAlignmentGrid) {
      const std::int64_t shifted = y + dy;
      // Rows shifted off the probe are left out, so large shifts are judged on fewer samples.
      if (shifted < 0 || shifted >= height) continue;
      const float* c = ViewRow(current, y);
      const float* p = ViewRow(probe, shifted);
      for (std::int64_t x = 0; x < width; x += kAlignmentGrid) {
        // Only pixels nearly opaque in both images count, so differences in transparent areas do
        // not sway the result.
        if (c[4 * x + 3] < kOpaqueAlpha || p[4 * x + 3] < kOpaqueAlpha) continue;
        for (int k = 0; k < 3; ++k) {
          const double d = double(c[4 * x + k]) - p[4 * x + k];
          squares += d * d;
        }
        ++samples;
      }
    }
    // A shift without a usable pixel cannot win. If this holds for all of them, the answer is a
    // shift of 0 with an infinite RMS.
    if (samples == 0) continue;
    const double rms = std::sqrt(squares / (double(samples) * 3));
    // The strict comparison keeps the first of equal shifts. Two identical flat opaque images 1080
    // rows high give 0 for each shift, so -64 is reported.
    if (rms < best_rms) best_rms = rms, best_dy = dy;
  }
  return {best_dy, best_rms};
}

native::FrameLayout PremiereRenderLayout(const PremiereRenderCall& call) {
  native::FrameLayout layout;
  // The bounds give the whole allocation, the valid region the part an upstream frame is returned
  // for.
  layout.bounds = call.full_rect;
  layout.valid = call.render_rect;
  layout.component_type = call.contract.component_type;
  layout.channel_layout = call.contract.channel_layout;
  layout.row_order = call.contract.row_order;
  layout.alpha = call.contract.alpha;
  layout.color_encoding = call.contract.color_encoding;
  // Computed last, since it depends on the fields set above; rows are packed without padding.
  layout.row_bytes = layout.width() * layout.bytes_per_pixel();
  return layout;
}

std::unique_ptr<RenderImage> BorrowedRenderImage(OwnedRgbaFloat32Frame& frame) {
  if (!frame.IsValid()) return nullptr;
  const std::int64_t width = frame.width();
  const std::int64_t height = frame.height();
  // The image's bounds are 32-bit, so a larger frame cannot be described and gives null, like an
  // invalid one.
  if (width > std::numeric_limits<std::int32_t>::max() || height > std::numeric_limits<std::int32_t>::max()) {
    return nullptr;
  }
  auto image = std::make_unique<RenderImage>();
  // Points at the last stored row and steps back from there: for 1920 × 1080 the start is float
  // 1079 × 1920 × 4 = 8286720 and a row step is -30720 bytes. The image does not own the pixels,
  // so the frame must outlive it.
  image->data = frame.pixels().data() + (height - 1) * width * 4;
  image->row_bytes = -(width * 16);
  image->bounds = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  image->frame_rect = image->bounds;
  image->components = 4;
  image->alpha_mode = native::AlphaAssociation::kStraight;
  return image;
}

std::unique_ptr<RenderImage> OwningRenderImage(OwnedRgbaFloat32Frame frame) {
  // The frame moves into shared storage before the view is made, so the view points at the pixels'
  // final place.
  return OwningRenderImage(std::make_shared<OwnedRgbaFloat32Frame>(std::move(frame)));
}

std::unique_ptr<RenderImage> OwningRenderImage(std::shared_ptr<OwnedRgbaFloat32Frame> storage) {
  if (storage == nullptr) return nullptr;
  std::unique_ptr<RenderImage> image = BorrowedRenderImage(*storage);
  if (image != nullptr) {
    // Taken over after the view is built. Moving the pointer leaves the frame where it is, so
    // `data` stays valid and the pixels live as long as the image.
    image->pixel_owner = std::move(storage);
    // Frame storage keeps freed blocks for the next frame (AllocateFrameStorage).
    image->pages_reused = true;
  }
  return image;
}

}  // namespace quorbelix::adobe
