/*
 * Fetches one input frame for an effect by asking Premiere to render the clip node up to the
 * effect's operator, and returns the pixels as an owned float frame. The times for the request
 * come from the record of an earlier graph walk; a second walk then finds the operator again, and
 * the fetch runs inside its callback. The frame is handed out only if that second walk agrees with
 * the record. The waiting thread and the host share a reference-counted completion record, reached
 * through a process-wide token table, so a late answer still finds live memory and its image is
 * disposed of.
 */
#include "host/adobe/shared/premiere_input_frames.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "core/diagnostic_log.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/frames/pixel_contract.h"
#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/effect_state.h"
#include "platform/never_destroyed.h"

namespace quorbelix::adobe {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Rounded half away from zero; nothing when not finite or not below 2^63 in magnitude.
std::optional<std::int64_t> Ticks(double value) {
  // 2^63 is exact as a double while the largest int64 is not, hence >= against 2^63. Casting NaN,
  // infinity or a value out of range would be undefined behaviour.
  if (!std::isfinite(value) || std::abs(value) >= 9223372036854775808.0) return std::nullopt;
  const double rounded = std::round(value);
  if (std::abs(rounded) >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

// The pending completion calls: each holds a reference to its record until Premiere calls it.
// A call that finds no record (a second call) disposes of its image through the PPix suite of the
// latest record.
class PendingCompletions {
 public:
  // The context given to the host is a counter value, not an address, so a repeated call with a
  // used token looks up nothing instead of touching a freed record.
  void* Add(std::shared_ptr<HostFrameCompletion> record, const PrSDKPPixSuite1* ppix) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t token = next_++;
    records_.emplace(token, std::move(record));
    ppix_ = ppix;
    return reinterpret_cast<void*>(token);
  }
  // Lookup and removal happen under one lock, so one call at most gets the reference for a token.
  // `ppix` is filled in even when the token is unknown, because that is when the caller needs it
  // to dispose of the image.
  std::shared_ptr<HostFrameCompletion> Take(void* context, const PrSDKPPixSuite1*& ppix) {
    std::lock_guard lock(mutex_);
    ppix = ppix_;
    const auto found = records_.find(reinterpret_cast<std::uintptr_t>(context));
    if (found == records_.end()) return nullptr;
    auto record = std::move(found->second);
    records_.erase(found);
    return record;
  }

 private:
  std::mutex mutex_;
  // Starts at 1 so that the first context is not a null pointer.
  std::uintptr_t next_ = 1;
  std::map<std::uintptr_t, std::shared_ptr<HostFrameCompletion>> records_;
  const PrSDKPPixSuite1* ppix_ = nullptr;
};

PendingCompletions& PendingCalls() {
  static PendingCompletions* pending =
      NeverDestroyed(new PendingCompletions());  // lives as long as the process
  return *pending;
}

// Accepts a null image or suite, so callers can pass on whatever they hold without checking.
void DisposeImage(const PrSDKPPixSuite1* ppix, PPixHand image) {
  if (image != nullptr && ppix != nullptr && ppix->Dispose != nullptr) ppix->Dispose(image);
}

// The times of one fetch, all in ticks.
struct FetchTimes {
  // Only the log line uses the media time; the host is given the other three.
  std::int64_t media = 0;
  std::int64_t node = 0;
  std::int64_t sequence = 0;
  std::int64_t frame = 0;
};

// Example with 1000 ticks per second, frame 25, 0.04 s per frame, origin 2000 ticks, offset 1.5 s,
// transform zero 1 s, speed 2 and track start 10 s: media is 3 s, node is (3 - 1) / 2 - (2 - 1.5)
// = 0.5 s and sequence is 10.5 s. The result is 3000, 500, 10500 and a frame length of 0.04 / 2 =
// 20 ticks.
std::optional<FetchTimes> DeriveTimes(const PremiereGraphSource& source, double frame) {
  // Writing the test as !(speed > 0) also rejects NaN. The speed has to be a positive magnitude
  // because direction is held separately in clip_backwards.
  if (!source.clock || !source.transform_zero_seconds || !source.track_item_start_seconds ||
      !source.sequence_frame_size || source.ticks_per_second < 1 || !(source.clip_speed > 0)) {
    return std::nullopt;
  }
  const double tps = static_cast<double>(source.ticks_per_second);
  const PremiereSourceClock& clock = *source.clock;
  const double media_seconds = (frame * clock.frame_seconds * tps + clock.origin_ticks) / tps;
  const double s = source.clip_backwards ? -source.clip_speed : source.clip_speed;
  const double node_seconds = (media_seconds - *source.transform_zero_seconds) / s -
                              (clock.origin_ticks / tps - clock.sequence_offset_seconds);
  const auto media = Ticks(media_seconds * tps);
  const auto node = Ticks(node_seconds * tps);
  const auto sequence = Ticks((node_seconds + *source.track_item_start_seconds) * tps);
  // Uses the unsigned speed, so the frame length stays positive for a clip that plays backwards.
  const auto frame_ticks = Ticks(clock.frame_seconds / source.clip_speed * tps);
  if (!media || !node || !sequence || !frame_ticks || *frame_ticks < 1) return std::nullopt;
  return FetchTimes{*media, *node, *sequence, *frame_ticks};
}

// One fetch inside the graph walk's operator callback.
class Fetch {
 public:
  // The source, layout and timing are kept by reference and must outlive this object. That holds
  // because the walk calls back synchronously, while the caller's stack frame is still there.
  Fetch(const PF_InData* in_data, const PremiereGraphSource& source, double frame,
        const native::FrameLayout& layout, bool float_pixels, bool high_quality, const FetchTimes& times,
        UpstreamAcquisitionTiming& timing, const ProductionEffectState* state)
      : in_data_(in_data),
        source_(source),
        frame_(frame),
        layout_(layout),
        float_pixels_(float_pixels),
        high_quality_(high_quality),
        times_(times),
        timing_(timing),
        state_(state) {}

  void OnOperator(csSDK_int32 clip_node, csSDK_int32 prefix, PrTimelineID timeline,
                  const PremiereNodeHash& hash);

  bool fired = false;
  // Keeps this value when the walk never reaches the operator, so the failure line still has an
  // error to print.
  PF_Err upstream = PF_Err_INVALID_CALLBACK;
  std::optional<OwnedRgbaFloat32Frame> result;

 private:
  PF_Err Body(const PrSDKVideoSegmentRenderSuite7& render, const PrSDKPPixSuite1& ppix, csSDK_int32 clip_node,
              csSDK_int32 prefix, PrTimelineID timeline, A_long raster_width, A_long raster_height);
  // Without a state, only the host's abort request counts.
  bool Stop() const { return HostAborted(in_data_) || (state_ != nullptr && state_->IsShutDown()); }

  const PF_InData* in_data_;
  const PremiereGraphSource& source_;
  double frame_;
  const native::FrameLayout& layout_;
  bool float_pixels_;
  bool high_quality_;
  FetchTimes times_;
  UpstreamAcquisitionTiming& timing_;
  const ProductionEffectState* state_;
};

// Rounds up, so a partly covered pixel still counts: 1081 at 1/2 gives 541. A numerator below 1 or
// a zero denominator leaves the size unscaled.
A_long ScaledSize(std::int32_t size, const PF_RationalScale& scale) {
  if (scale.num < 1 || scale.den == 0) return size;
  return static_cast<A_long>(
      std::ceil(static_cast<double>(size) * scale.num / static_cast<double>(scale.den)));
}

void Fetch::OnOperator(csSDK_int32 clip_node, csSDK_int32 prefix, PrTimelineID timeline,
                       const PremiereNodeHash& hash) {
  fired = true;
  // A record without a hash counts as a mismatch too. The times were derived for the recorded clip
  // node, so nothing may be requested from a different one.
  if (!source_.clip_node_hash || *source_.clip_node_hash != hash) {
    upstream = PF_Interrupt_CANCEL;  // the graph changed under the render
    return;
  }
  // Safe to dereference: DeriveTimes refuses a source without a frame size before a Fetch is
  // built.
  const auto [sequence_width, sequence_height] = *source_.sequence_frame_size;
  const std::int64_t allocation_width = layout_.bounds.x1;
  const std::int64_t allocation_height = layout_.bounds.y1;
  const std::int64_t valid_width = layout_.valid.x1 - layout_.valid.x0;
  const std::int64_t valid_height = layout_.valid.y1 - layout_.valid.y0;
  if (sequence_width < 1 || sequence_height < 1 || valid_width > allocation_width ||
      valid_height > allocation_height || allocation_width < 1 || allocation_height < 1 ||
      allocation_width > 32767 || allocation_height > 32767) {
    upstream = PF_Err_BAD_CALLBACK_PARAM;
    return;
  }
  const A_long scaled_width = ScaledSize(sequence_width, in_data_->downsample_x);
  const A_long scaled_height = ScaledSize(sequence_height, in_data_->downsample_y);
  // Example: a 1920x800 sequence at full scale in a 1920x1080 allocation with 800 valid rows asks
  // for a 1920x800 raster. If the width differs, or the valid rows do not fit in the scaled
  // height, the whole allocation is requested instead.
  const bool letterboxed =
      scaled_width == allocation_width && valid_height <= scaled_height && scaled_height <= allocation_height;
  const auto raster_width = static_cast<A_long>(allocation_width);
  const auto raster_height = letterboxed ? scaled_height : static_cast<A_long>(allocation_height);

  SuiteScope<PrSDKVideoSegmentRenderSuite7> render(in_data_, kPrSDKVideoSegmentRenderSuite,
                                                   kPrSDKVideoSegmentRenderSuiteVersion7);
  SuiteScope<PrSDKPPixSuite1> ppix(in_data_, kPrSDKPPixSuite, kPrSDKPPixSuiteVersion1);
  if (!render || !ppix) {
    upstream = PF_Err_INVALID_CALLBACK;
    return;
  }
  // Exceptions become error codes here so that none unwinds through the graph walk that is making
  // this call.
  try {
    upstream = Body(*render.get(), *ppix.get(), clip_node, prefix, timeline, raster_width, raster_height);
  } catch (const std::bad_alloc&) {
    upstream = PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    upstream = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  render.SetSucceeded(upstream == PF_Err_NONE);
  ppix.SetSucceeded(upstream == PF_Err_NONE);
}

PF_Err Fetch::Body(const PrSDKVideoSegmentRenderSuite7& render, const PrSDKPPixSuite1& ppix,
                   csSDK_int32 clip_node, csSDK_int32 prefix, PrTimelineID timeline, A_long raster_width,
                   A_long raster_height) {
  // Everything needed to read and dispose of an image is checked before one is requested.
  // GetIdentifierForFrame is not in the list because the fetch can do without it; it only enables
  // the cache.
  if (render.RenderFrameAsync == nullptr || ppix.Dispose == nullptr || ppix.GetPixels == nullptr ||
      ppix.GetBounds == nullptr || ppix.GetRowBytes == nullptr || ppix.GetPixelFormat == nullptr) {
    return PF_Err_INVALID_CALLBACK;
  }
  // Float requests are BGRA whatever the layout says; only 8-bit requests follow its channel
  // order. The delivered format is compared with this value, and the view built further down has
  // to describe the same order.
  const PrPixelFormat format = float_pixels_ ? PrPixelFormat_BGRA_4444_32f
                               : layout_.channel_layout == native::ChannelLayout::kArgb
                                   ? PrPixelFormat_ARGB_4444_8u
                                   : PrPixelFormat_BGRA_4444_8u;
  PrRenderParams params{};
  params.format = format;
  params.width = raster_width;
  params.height = raster_height;
  params.pixel_aspect = A_Ratio{1, 1};
  // Low quality needs both conditions: the caller did not ask for high quality and the host itself
  // is set to low.
  params.quality =
      high_quality_ || in_data_->quality != PF_Quality_LO ? kPrRenderQuality_High : kPrRenderQuality_Low;
  const auto [sequence_width, sequence_height] = *source_.sequence_frame_size;

  prPluginID identifier{};
  bool identified = false;
  if (render.GetIdentifierForFrame != nullptr) {
    const auto start = Clock::now();
    const prSuiteError error = render.GetIdentifierForFrame(
        timeline, clip_node, 0, prefix, times_.sequence, times_.node, times_.frame, sequence_width,
        sequence_height, A_Ratio{1, 1}, &params, &identifier);
    // The identifier was zeroed beforehand, so one the host reports as successful but leaves
    // unwritten is not used as a cache key.
    identified =
        error == suiteError_NoError &&
        std::any_of(std::begin(identifier.id), std::end(identifier.id), [](A_u_char b) { return b != 0; });
    timing_.identify_ms += MillisecondsSince(start);
    if (identified) ++timing_.identified;
  }
  if (Stop()) return PF_Interrupt_CANCEL;

  // Cached and rendered images both go through this record, so its destructor disposes of the
  // image on every way out of this function.
  auto completion = std::make_shared<HostFrameCompletion>(&ppix);
  bool hit = false;
  if (identified) {
    const auto start = Clock::now();
    SuiteScope<PrSDKPPixCacheSuite8> cache(in_data_, kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion8);
    if (cache && cache->GetFrameByIdentifier != nullptr) {
      PPixHand cached = nullptr;
      const prSuiteError error = cache->GetFrameByIdentifier(&identifier, &cached);
      if (error == suiteError_NoError && cached != nullptr) {
        completion->Deliver(cached, suiteError_NoError);
        hit = true;
        cache.SetSucceeded(true);
      } else {
        // Covers a lookup that reports an error but still hands back an image.
        DisposeImage(&ppix, cached);
      }
    }
    timing_.cache_lookup_ms += MillisecondsSince(start);
  }
  if (hit) {
    ++timing_.cache_hits;
  } else {
    ++timing_.render_requests;
    const auto start = Clock::now();
    // The reference is registered before the request because the host may complete it before
    // RenderFrameAsync returns.
    void* context = HostFrameCompletion::Pending(completion);
    const prSuiteError error = render.RenderFrameAsync(
        timeline, clip_node, 0, prefix, times_.sequence, times_.node, times_.frame, sequence_width,
        sequence_height, A_Ratio{1, 1}, &params, &HostFrameCompletion::CompletionFunction, context);
    // If the host did complete this token despite the error, the call below finds no entry and,
    // having a null image, does nothing.
    if (error != suiteError_NoError) {
      // The host will not call: drop the pending reference it would have released.
      HostFrameCompletion::CompletionFunction(context, error, nullptr);
      WriteDiagnosticLogLine("adobe upstream request failed error=" + std::to_string(error) +
                             " prefix=" + std::to_string(prefix));
      timing_.request_ms += MillisecondsSince(start);
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    // When this reports a stop, the image is not used even if it has arrived. The table's own
    // reference keeps the record alive for a completion that comes later.
    const bool stopped = completion->Reap([this] { return Stop(); });
    timing_.request_ms += MillisecondsSince(start);
    if (stopped) return PF_Interrupt_CANCEL;
  }
  if (Stop()) return PF_Interrupt_CANCEL;

  // Borrowed from the record, which must stay in scope until the pixels are converted and the
  // image is offered to the cache.
  PPixHand image = completion->delivered_image();
  if (completion->delivered_status() != suiteError_NoError || image == nullptr) {
    WriteDiagnosticLogLine("adobe upstream completion failed error=" +
                           std::to_string(completion->delivered_status()));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  PrPixelFormat delivered_format = PrPixelFormat_Invalid;
  prRect bounds{};
  csSDK_int32 row_bytes = 0;
  char* pixels = nullptr;
  // The order matters: the pixel pointer is fetched only after the format has proved to be the
  // requested one.
  const bool readable = ppix.GetPixelFormat(image, &delivered_format) == suiteError_NoError &&
                        delivered_format == format && ppix.GetBounds(image, &bounds) == suiteError_NoError &&
                        ppix.GetRowBytes(image, &row_bytes) == suiteError_NoError &&
                        ppix.GetPixels(image, PrPPixBufferAccess_ReadOnly, &pixels) == suiteError_NoError &&
                        pixels != nullptr;
  // The width must match exactly, but the host may return fewer rows than requested, as long as
  // there is at least one.
  if (!readable || bounds.left != 0 || bounds.top != 0 || bounds.right != raster_width || bounds.bottom < 1 ||
      bounds.bottom > raster_height) {
    WriteDiagnosticLogLine(
        "adobe upstream pixel contract mismatch format=" + std::to_string(delivered_format) + " size=" +
        std::to_string(bounds.right - bounds.left) + "x" + std::to_string(bounds.bottom - bounds.top) +
        " expected=" + std::to_string(raster_width) + "x" + std::to_string(raster_height));
    return PF_Err_BAD_CALLBACK_PARAM;
  }

  // Describes the host's pixels in place without copying. The row stride is the host's own value,
  // since it need not equal width times pixel size.
  native::FrameView view;
  view.base = pixels;
  view.layout.bounds = {0, 0, bounds.right, bounds.bottom};
  view.layout.valid = view.layout.bounds;
  view.layout.row_bytes = row_bytes;
  view.layout.component_type =
      float_pixels_ ? native::ComponentType::kFloat32 : native::ComponentType::kUInt8;
  view.layout.channel_layout = float_pixels_ ? native::ChannelLayout::kBgra : layout_.channel_layout;
  view.layout.row_order = 0;
  view.layout.alpha = native::AlphaAssociation::kStraight;
  view.layout.color_encoding = layout_.color_encoding;
  view.layout.pixel_aspect = {1, 1};
  view.layout.field_state = 0;
  if (!PixelContractForHost(HostFamily::kPremiere, view.layout.channel_layout, view.layout.component_type)
           .supported) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Treats a shorter image as centred in the raster: 800 rows of 1080 give 140 rows of padding on
  // top. An odd difference rounds down, so 801 rows give 139. It cannot be negative, as the height
  // was checked above.
  const std::int64_t top_padding = (raster_height - bounds.bottom) / 2;
  const auto convert_start = Clock::now();
  // The result must hold its own pixels, because the host image goes away with the completion
  // record.
  FrameConversion converted = ConvertPremierePPixToOwnedRgbaFloat32(view, layout_.valid, top_padding);
  timing_.convert_ms += MillisecondsSince(convert_start);
  if (converted.status != FrameConversionStatus::kOk || !converted.frame) return PF_Err_BAD_CALLBACK_PARAM;
  result = std::move(converted.frame);

  // Only a frame that was rendered under a usable identifier and converted successfully is offered
  // to the cache. A failed insertion does not fail the fetch.
  if (identified && !hit) {
    SuiteScope<PrSDKPPixCacheSuite8> cache(in_data_, kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion8);
    if (cache && cache->AddFrameToCache != nullptr) {
      cache.SetSucceeded(cache->AddFrameToCache(&identifier, image) == suiteError_NoError);
    }
  }
  if (ReportAdobeSample(hit ? "upstream-cache-hit" : "upstream-cache-miss", source_.clip_speed,
                        source_.clip_backwards, 16)) {
    WriteDiagnosticLogLine("adobe upstream cache frame=" + FixedSix(frame_) + " hit=" +
                           (hit ? "true" : "false") + " identified=" + (identified ? "true" : "false"));
  }
  if (ReportAdobeSample("upstream", source_.clip_speed, source_.clip_backwards, 32)) {
    const double tps = static_cast<double>(source_.ticks_per_second);
    WriteDiagnosticLogLine(
        "adobe upstream input frame=" + FixedSix(frame_) + " prefix=" + std::to_string(prefix) +
        " media_seconds=" + FixedSix(times_.media / tps) + " node_seconds=" + FixedSix(times_.node / tps) +
        " sequence_seconds=" + FixedSix(times_.sequence / tps) + " row_bytes=" + std::to_string(row_bytes) +
        " raster=" + std::to_string(raster_width) + "x" + std::to_string(raster_height) +
        " returned=" + std::to_string(bounds.right) + "x" + std::to_string(bounds.bottom) +
        " top_padding=" + std::to_string(top_padding) + " allocation=" + std::to_string(layout_.bounds.x1) +
        "x" + std::to_string(layout_.bounds.y1) + " layer=" + std::to_string(in_data_->width) + "x" +
        std::to_string(in_data_->height) + " sequence=" + std::to_string(sequence_width) + "x" +
        std::to_string(sequence_height));
  }
  return PF_Err_NONE;
}

// The new walk must agree with the render's record on everything the fetch derived from it.
bool SameSource(const PremiereGraphSource& a, const PremiereGraphSource& b) {
  // The arguments are not interchangeable: only `a`, the new walk, is tested for consistency. A
  // missing clock or hash on either side counts as a difference, and the doubles must be exactly
  // equal.
  return a.consistent && a.observed_media_path == b.observed_media_path && a.clip_speed == b.clip_speed &&
         a.clip_backwards == b.clip_backwards && a.clock && b.clock && *a.clock == *b.clock &&
         a.track_item_start_seconds == b.track_item_start_seconds &&
         a.transform_zero_seconds == b.transform_zero_seconds &&
         a.sequence_frame_size == b.sequence_frame_size && a.clip_node_hash && b.clip_node_hash &&
         *a.clip_node_hash == *b.clip_node_hash && a.effect_node_hash && b.effect_node_hash &&
         *a.effect_node_hash == *b.effect_node_hash;
}

}  // namespace

// Runs when the last reference goes, whether the fetch or the pending table held it, and disposes
// of an image nobody else took over.
HostFrameCompletion::~HostFrameCompletion() { DisposeImage(ppix_, delivered_image_); }

void* HostFrameCompletion::Pending(std::shared_ptr<HostFrameCompletion> record) {
  // Read before the move below; within a single call expression the record could already be moved
  // from when its suite is read.
  const PrSDKPPixSuite1* ppix = record->ppix_;
  return PendingCalls().Add(std::move(record), ppix);
}

// Besides the host, the fetch calls this itself when a request is refused. The local reference
// keeps the record's mutex and condition variable alive to the end, even if the waiting thread
// drops its own meanwhile.
void HostFrameCompletion::CompletionFunction(void* context, prSuiteError status, PPixHand frame) {
  const PrSDKPPixSuite1* fallback = nullptr;
  const std::shared_ptr<HostFrameCompletion> record = PendingCalls().Take(context, fallback);
  if (record == nullptr) {
    DisposeImage(fallback, frame);  // a second call
    return;
  }
  {
    std::lock_guard lock(record->mutex_);
    // The first answer to a record still being waited for hands over its image and wakes the
    // waiter. Otherwise the image is disposed of below, after the lock is released, so the host is
    // not called with the mutex held.
    if (!record->finished_ && !record->abandoned_) {
      record->delivered_image_ = frame;
      record->delivered_status_ = status;
      record->finished_ = true;
      record->wake_.notify_all();
      return;
    }
    record->finished_ = true;
  }
  DisposeImage(record->ppix_, frame);  // the fetch gave up, or this is a later call
}

// Hands over an image that is already available, with no token involved. The record takes
// ownership at once: if it is already finished, the image is disposed of here.
void HostFrameCompletion::Deliver(PPixHand image, prSuiteError status) {
  std::lock_guard lock(mutex_);
  if (finished_) {
    DisposeImage(ppix_, image);
    return;
  }
  delivered_image_ = image;
  delivered_status_ = status;
  finished_ = true;
  wake_.notify_all();
}

// Returns true when the caller should give up. A stop request wins over a delivered image, and so
// `stop` is asked once more after the wait ends.
bool HostFrameCompletion::Reap(const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  bool stopped = false;
  while (!finished_) {
    // Wakes at least about every 8 ms to poll `stop`, since nothing signals the condition when a
    // stop is requested. The loop checks finished_ again, so a spurious wake-up does no harm.
    wake_.wait_for(lock, std::chrono::milliseconds(8));
    if (finished_) break;
    // `stop` calls outside code, and a completion needs this mutex to deliver, so the lock is not
    // held meanwhile.
    lock.unlock();
    const bool asked = stop();
    lock.lock();
    if (asked) {
      stopped = true;
      // The image may have arrived while the lock was released. Then the record is not abandoned:
      // the loop ends, and the destructor disposes of the image.
      if (!finished_) {
        abandoned_ = true;  // the pending call keeps the record and disposes of what it delivers
        return true;
      }
    }
  }
  lock.unlock();
  if (stop()) stopped = true;
  return stopped;
}

bool HostFrameCompletion::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

prSuiteError HostFrameCompletion::delivered_status() const {
  std::lock_guard lock(mutex_);
  return delivered_status_;
}

// Ownership stays with the record, so the handle is good only while a reference to it is held. Ask
// after Deliver, or after Reap has returned false, when the value is settled.
PPixHand HostFrameCompletion::delivered_image() const {
  std::lock_guard lock(mutex_);
  return delivered_image_;
}

// Times match exactly, without tolerance. Non-finite times are refused because NaN does not even
// equal itself and could not be found again.
const OwnedRgbaFloat32Frame* CallbackFrameCache::Find(double time) const {
  if (!std::isfinite(time)) return nullptr;
  const auto found = frames_.find(time);
  return found == frames_.end() ? nullptr : &found->second;
}

// Takes the pixels out of `frame` only when it stores them. On a null return or an existing entry
// for the time, `frame` is untouched and the caller can go on using it.
const OwnedRgbaFloat32Frame* CallbackFrameCache::Retain(double time, OwnedRgbaFloat32Frame& frame) {
  if (!std::isfinite(time) || !frame.IsValid()) return nullptr;
  if (const auto found = frames_.find(time); found != frames_.end()) return &found->second;
  // Counted before the move below empties the frame.
  const std::uint64_t floats = frame.pixels().size();
  // Dividing the remaining budget avoids the overflow that multiplying the float count could
  // cause. With 100 bytes of budget and 40 used, 60 / 4 = 15 floats still fit and 16 are refused;
  // nothing is evicted to make room.
  if (floats > (budget_bytes_ - used_bytes_) / sizeof(float)) return nullptr;
  const auto [stored, inserted] = frames_.emplace(time, std::move(frame));
  used_bytes_ += floats * sizeof(float);
  return &stored->second;
}

std::optional<OwnedRgbaFloat32Frame> QueryPremiereInputFrame(
    const PF_InData* in_data, const PremiereGraphSource& source, double frame,
    const native::FrameLayout& layout, bool float_pixels, bool high_quality, PF_Err& answer,
    UpstreamAcquisitionTiming& timing, const ProductionEffectState* state) {
  const auto start = Clock::now();
  ++timing.calls;
  // Stands for every early return that does not set a more specific answer.
  answer = PF_Err_BAD_CALLBACK_PARAM;
  // The destructor adds the elapsed time on every way out, including failures and exceptions.
  struct AddElapsed {
    UpstreamAcquisitionTiming& timing;
    Clock::time_point start;
    ~AddElapsed() { timing.total_ms += MillisecondsSince(start); }
  } add_elapsed{timing, start};

  const auto times = in_data == nullptr ? std::nullopt : DeriveTimes(source, frame);
  if (!times) return std::nullopt;

  Fetch fetch(in_data, source, frame, layout, float_pixels, high_quality, *times, timing, state);
  // Both the fetch and this callback are used by address, so they must stay alive until the walk
  // returns.
  const EffectOperatorCallback callback = [&fetch](csSDK_int32 clip_node, csSDK_int32 prefix,
                                                   PrTimelineID timeline, const PremiereNodeHash& hash) {
    fetch.OnOperator(clip_node, prefix, timeline, hash);
  };
  PremiereGraphQuery query;
  query.media_path = source.observed_media_path;
  // The clock is needed only for the comparison with the record afterwards; the fetch itself uses
  // times already derived.
  query.want_clock = true;
  query.effect_operator_callback = &callback;
  query.current_segment_only = true;
  const PremiereGraphSource walk = QueryPremiereGraphSource(in_data, query);

  // Cancellation is tested before success, so a frame that did arrive is dropped once the host
  // aborts or the effect shuts down.
  if (fetch.upstream == PF_Interrupt_CANCEL || HostAborted(in_data) ||
      (state != nullptr && state->IsShutDown())) {
    answer = PF_Interrupt_CANCEL;
    if (ReportAdobeSample("upstream-cancelled", source.clip_speed, source.clip_backwards, 32)) {
      WriteDiagnosticLogLine("adobe upstream input cancelled frame=" + FixedSix(frame));
    }
    return std::nullopt;
  }
  // The comparison has to wait until the walk is over, because the callback runs before the walk's
  // record is complete. Valid pixels are discarded if the graph no longer matches.
  if (fetch.fired && fetch.upstream == PF_Err_NONE && fetch.result && SameSource(walk, source)) {
    answer = PF_Err_NONE;
    return std::move(fetch.result);
  }
  // The logged error can be PF_Err_NONE: the fetch then worked, but the second walk disagreed with
  // the record.
  if (ReportAdobeSample("upstream-failure", source.clip_speed, source.clip_backwards, 32)) {
    WriteDiagnosticLogLine("adobe upstream input rejected frame=" + FixedSix(frame) +
                           " error=" + std::to_string(fetch.upstream));
  }
  return std::nullopt;
}

}  // namespace quorbelix::adobe
