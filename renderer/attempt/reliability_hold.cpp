/*
 * Smooths a per-frame measure over five neighbouring frames and obtains the face analysis of each
 * of those frames, either from tracker geometry or by analysing the frame's pixels. Both analysis
 * paths return null for a frame that cannot contribute, and raise a cancellation flag when the
 * reason was a cancelled call, so a caller can tell a gap from a stop. The pixel path prefers what
 * the neighbour window already holds and fetches a frame only as a last resort.
 */
#include "renderer/attempt/reliability_hold.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "core/diagnostic_log.h"
#include "imaging/plane_release.h"
#include "renderer/content_fingerprints.h"

namespace quorbelix::native {

// Divides by the weight actually counted, so a missing frame does not pull the result towards
// zero. With centre 0.9, offset -1 at 0.6, -2 at 0.3 and +1 unusable, the sum is 2.7 + 1.2 + 0.3 =
// 4.2 over weight 6, giving 0.7; a usable +2 is still ignored because +1 is not.
float HoldTriangular(std::span<const HoldSample> samples) {
  std::array<std::optional<HoldSample>, 5> by_offset;
  for (const HoldSample& sample : samples) {
    if (sample.offset >= -2 && sample.offset <= 2) {
      by_offset[static_cast<std::size_t>(sample.offset + 2)] = sample;
    }
  }
  const auto& centre = by_offset[2];
  if (!centre || !centre->present) {
    // NaN keeps "no centre analysis" distinct from a measured zero; it compares false with
    // everything, so callers must test for it explicitly.
    return std::numeric_limits<float>::quiet_NaN();
  }
  double sum = 3.0 * centre->value;
  double weight = 3.0;
  const auto counts = [&](int offset) {
    const auto& sample = by_offset[static_cast<std::size_t>(offset + 2)];
    return sample && sample->present && sample->usable;
  };
  for (const int side : {-1, 1}) {
    if (!counts(side)) {
      continue;
    }
    sum += 2.0 * by_offset[static_cast<std::size_t>(side + 2)]->value;
    weight += 2.0;
    if (counts(2 * side)) {
      sum += by_offset[static_cast<std::size_t>(2 * side + 2)]->value;
      weight += 1.0;
    }
  }
  return static_cast<float>(sum / weight);
}

namespace {

constexpr std::size_t kUsableLandmarks = 106;

// Both ends are inclusive. The inputs' default range, 0 to -1, admits no time, so neighbours are
// then refused.
bool InsideClip(double time, std::int64_t first, std::int64_t last) {
  return time >= static_cast<double>(first) && time <= static_cast<double>(last);
}

}  // namespace

HoldAnalysis TrackedHoldAnalysis(const TrackedHoldInputs& inputs, std::int32_t offset, bool& hold_cancelled) {
  if (inputs.current == nullptr) return nullptr;
  FrameGeometry geometry;
  if (offset == 0) {
    // A copy, so moving the landmarks out below leaves the caller's current geometry intact.
    geometry = *inputs.current;
  } else {
    const double time = inputs.render_time + offset;
    if (!InsideClip(time, inputs.clip_first, inputs.clip_last)) return nullptr;
    const Status status = inputs.geometry_at(time, true, geometry);
    if (!status.ok()) {
      if (status.code == StatusCode::kCancelled) hold_cancelled = true;
      return nullptr;
    }
  }
  // The current frame passes through the same checks as its neighbours. Writing the strength test
  // as a negated comparison also rejects NaN.
  if (!geometry.tracked || !geometry.crop_valid || !geometry.landmarks_exact || !(geometry.strength > 0.0) ||
      geometry.track_id != inputs.current->track_id || geometry.landmarks.size() < kUsableLandmarks) {
    return nullptr;
  }
  // No detector runs on this path, so the detection fields get fixed neutral values; the
  // landmarks, crop and fingerprint come from the tracker.
  auto value = std::make_shared<TemporalAnalysisValue>();
  value->pixel_aspect_ratio = 1.0;
  value->selected = -1;
  value->face = FaceDetection{};
  value->face.letterbox_scale = 1.0;
  value->face.input_width = 640;
  value->face.input_height = 640;
  value->landmarks = std::move(geometry.landmarks);
  value->crop = geometry.crop;
  value->fingerprint = geometry.identity;
  value->confidence = 0.0;
  value->eligible = 0;
  value->landmarks_valid = true;
  return value;
}

// For a neighbour the sources are tried in order: the window's host image, its eager conversion,
// then a fetch. The first and last meet at the shared analyze call near the end, while the eager
// one is analysed on the spot.
HoldAnalysis SingleFrameHoldAnalysis(const SingleFrameHoldInputs& inputs, std::int32_t offset,
                                     SingleFrameHoldState& state) {
  const RenderImage* image = nullptr;
  std::string identity;
  std::int32_t components = 0;
  cv::Mat fresh;
  cv::Mat* matrix = &fresh;
  const bool current = offset == 0;
  const double time = current ? inputs.render_time : inputs.render_time + offset;
  std::unique_ptr<RenderImage> fetched;
  // A neighbour frame and its conversion are tens of megabytes at 4K: they are freed on a task.
  struct ReleasedBeside {
    // The guard refers to locals declared before it, so it is destroyed first and its destructor
    // can still use them on every return path.
    const SingleFrameHoldInputs& inputs;
    cv::Mat& conversion;
    std::unique_ptr<RenderImage>& image;
    bool converting_ahead = false;
    ~ReleasedBeside() {
      // The conversion ahead reads the image: it ends first.
      if (converting_ahead && inputs.drop_conversion) inputs.drop_conversion();
      ReleaseRenderImageBeside(inputs.release, image);
      ReleasePlanesBeside(inputs.release, {&conversion});
    }
  } released{inputs, fresh, fetched};
  HoldAnalysis value;
  Status status;
  if (current) {
    image = inputs.current_image;
    identity = inputs.current_identity;
    components = inputs.current_components;
    if (inputs.current_matrix != nullptr) matrix = inputs.current_matrix;
  } else {
    if (!InsideClip(time, inputs.clip_first, inputs.clip_last)) return nullptr;
    const HoldHostSource* entry = nullptr;
    if (inputs.host_sources != nullptr) {
      for (const HoldHostSource& source : *inputs.host_sources) {
        if (source.offset != offset) continue;
        // Kept even when the image is gone: the entry still supplies the identity for an eager
        // matrix and shows that a later fetch is a repeat.
        entry = &source;
        if (source.image != nullptr) {
          image = source.image;
          identity = source.identity;
          components = source.components;
        }
      }
    }
    const HoldEagerFrame* eager = nullptr;
    if (image == nullptr && inputs.eager_frames != nullptr) {
      const auto found = inputs.eager_frames->find(offset);
      // A failed or empty eager conversion is passed over, and the frame is fetched instead.
      if (found != inputs.eager_frames->end() && found->second.status.ok() && !found->second.matrix.empty()) {
        eager = &found->second;
      }
    }
    if (eager != nullptr) {
      // A header of its own over the window's pixels: without an image the analysis only reads the
      // matrix, and a frame-sized copy would cost more than the analysis it serves.
      cv::Mat shared = eager->matrix;
      status =
          inputs.analyze(time, nullptr, shared, false, entry != nullptr ? entry->identity : std::string(),
                         inputs.rect, inputs.pixel_aspect_ratio, value);
      // Null also skips the shared analyze call and the hand-back of conversions below.
      matrix = nullptr;  // the window already holds this conversion
    } else if (image == nullptr) {
      fetched = inputs.fetch_source_frame ? inputs.fetch_source_frame(time) : nullptr;
      // Counts attempts, so a fetch that returns nothing is included.
      ++state.fetches;
      // The window had this frame and released its host image.
      if (entry != nullptr && state.memory != nullptr) ++state.memory->refetches;
      if (fetched == nullptr) return nullptr;
      const RenderImage& frame = *fetched;
      // The analysis is given the render's rectangle and pixel aspect ratio, not the frame's, so a
      // frame that differs in either would be measured in the wrong geometry.
      if (frame.sample_type != kRenderSampleFloat32 || frame.components < 3 || frame.components > 4 ||
          frame.pixel_aspect_ratio != inputs.pixel_aspect_ratio || frame.bounds.x0 != inputs.rect.x0 ||
          frame.bounds.y0 != inputs.rect.y0 || frame.bounds.x1 != inputs.rect.x1 ||
          frame.bounds.y1 != inputs.rect.y1) {
        return nullptr;
      }
      if (state.memory != nullptr) ++state.memory->identities;
      // The identity and the conversion each read the whole frame: they run side by side.
      if (inputs.convert_ahead) {
        inputs.convert_ahead(frame);
        // From here on, each return, including one after a failed identity, makes the guard end
        // the conversion before the frame is released.
        released.converting_ahead = true;
      }
      Status identified;
      if (inputs.analyze_ahead) {
        // The entering frame's detection need not wait for its identity: it is hashed on a task.
        ContentIdentityAhead hashed;
        hashed.Start(frame, frame.components, inputs.exchange_cancelled);
        inputs.analyze_ahead(time, frame);
        // If the task yields no identity, the hash is computed here, and that call's status
        // decides whether the frame is used.
        if (!hashed.Take(identity)) {
          identified = ImageContentIdentity(frame, frame.components, inputs.exchange_cancelled, identity);
        }
      } else {
        identified = ImageContentIdentity(frame, frame.components, inputs.exchange_cancelled, identity);
      }
      if (!identified.ok()) {
        if (identified.code == StatusCode::kCancelled) state.hold_cancelled = true;
        return nullptr;
      }
      image = fetched.get();
      components = frame.components;
    }
  }
  if (matrix != nullptr) {
    status = inputs.analyze(time, image, *matrix, current, identity, inputs.rect, inputs.pixel_aspect_ratio,
                            value);
  }
  if (status.ok()) {
    // Only a neighbour's own conversion within the denoise radius is handed back: with radius 1,
    // offset -1 is kept and +2 is left for the guard to free. The current frame's matrix may
    // belong to the caller, so it must not be moved from.
    if (!current && matrix != nullptr && !matrix->empty() && std::abs(offset) <= inputs.denoise_radius) {
      state.conversions.push_back(
          {time, inputs.rect, components, inputs.pixel_aspect_ratio, identity, std::move(*matrix)});
    }
    return value;
  }
  // Cancellation is reported through the flag without a log line; other analysis failures are
  // logged and cost only this one frame.
  if (status.code == StatusCode::kCancelled) {
    state.hold_cancelled = true;
    return nullptr;
  }
  WriteDiagnosticLogLine("render reliability_hold offset=" + std::to_string(offset) +
                         " absent=analysis detail=" + status.message);
  return nullptr;
}

}  // namespace quorbelix::native
