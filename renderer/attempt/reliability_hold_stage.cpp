/*
 * Collects up to five face analyses around the current frame, turns them into held reliability
 * values and stores those in the attempt's records. HoldAttemptReliability is the entry: it picks
 * the route, builds the fetch callback for it and passes both to HoldSourceReliability. That
 * function fills the slots, measures each filled one, holds the measurements, looks for a
 * neighbour to lend landmarks and hashes the outcome. Both routes share one cancellation flag,
 * which a fetch raises and the loops test between fetches. The records are reset before any early
 * return, so a skipped or cancelled hold leaves them at their "nothing held" values.
 */
#include "renderer/attempt/reliability_hold_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/plane_release.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/temporal_stages.h"
#include "tracking/primitives/face_association.h"
#include "tracking/primitives/luma_histogram.h"

namespace quorbelix::native {
namespace {

// The 64-bit FNV prime, the multiplier of each hash step below.
constexpr std::uint64_t kPrime = 0x100000001B3ULL;
constexpr std::uint64_t kHoldTag = 0x686F6C6431ULL;  // "hold1"
// Replaces the mixed base when the base identity is 0. Changing this, the tag or the prime changes
// the identities computed for unchanged input.
constexpr std::uint64_t kZeroBaseStart = 0xDB871773D602C6FCULL;
// The lowest mask validity at which a neighbour may lend its landmarks; exactly 0.5 still
// qualifies.
constexpr float kBorrowValidity = 0.5F;

// Maps offsets -2..+2 to indices 0..4, so the current frame sits at index 2. An offset below -2
// would wrap to a huge index; callers must stay in range.
std::size_t Slot(std::int32_t offset) { return static_cast<std::size_t>(offset + 2); }

TelemetryTimePoint Now(const std::function<TelemetryTimePoint()>& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

bool Usable(const HoldAnalysis& value) {
  return value && value->landmarks_valid && !value->landmarks.empty();
}

// Whether `candidate` shows the face of `reference` in the same picture; `predicted` is where
// the face's box centre is expected.
bool SameFace(const TemporalAnalysisValue& reference, const TemporalAnalysisValue& candidate,
              const Point2d& predicted) {
  // The checks return at the first mismatch, so the association runs only for a frame that already
  // matches in size, scale and brightness distribution.
  if (candidate.detections.empty()) return false;
  // Only width and height are compared, so a rectangle of the same size at another position still
  // passes.
  if (candidate.rect.x1 - candidate.rect.x0 != reference.rect.x1 - reference.rect.x0 ||
      candidate.rect.y1 - candidate.rect.y0 != reference.rect.y1 - reference.rect.y0) {
    return false;
  }
  if (candidate.pixel_aspect_ratio != reference.pixel_aspect_ratio) return false;
  if (HistogramIntersection(reference.histogram, candidate.histogram) < kHoldHistogramIntersection)
    return false;
  // An accepted match is not enough: it must also be the detection the candidate itself selected.
  // Otherwise the candidate's analysis could describe a different person than the one matched
  // here.
  const FaceAssociation association = AssociateFaceDetection(reference.face, predicted, candidate.detections);
  return association.accepted && association.index == candidate.selected;
}

using Slots = std::array<HoldAnalysis, 5>;

// Works outwards on each side and tests every frame against the nearer accepted one, so a face
// that drifts gradually can still be followed to offset 2. A rejected inner frame ends its side
// without fetching the outer one: if -1 is rejected and +1 accepted, the fetches are 0, -1, +1 and
// +2, four in all.
void FetchAssociated(const ReliabilityHoldContext& context, Slots& slots, std::int32_t& fetches) {
  const auto fetch = [&](std::int32_t offset) {
    // Counted before the callback is tested, so an attempt without a callback or one that yields
    // null still counts.
    ++fetches;
    return context.fetch ? context.fetch(offset) : nullptr;
  };
  const auto cancelled = [&] { return context.cancelled && context.cancelled(); };
  HoldAnalysis current = fetch(0);
  // Without a usable current face there is no reference to associate against, so all slots stay
  // empty after a single fetch.
  if (!Usable(current) || cancelled()) return;
  slots[Slot(0)] = current;
  const Point2d centre = FaceBoxCentre(current->face);
  for (const std::int32_t d : {-1, 1}) {
    HoldAnalysis inner = fetch(d);
    // Tested straight after the fetch, because the fetch itself may have raised the flag. Slots
    // filled so far stay, and the caller discards them when it sees the cancellation.
    if (cancelled()) return;
    if (!Usable(inner) || !SameFace(*current, *inner, centre)) continue;
    slots[Slot(d)] = inner;
    const Point2d next = FaceBoxCentre(inner->face);
    // Assumes the motion from the current frame to the inner one continues. With the current
    // centre at x = 100 and the inner at x = 104, the outer face is expected at x = 108.
    const Point2d predicted{next.x + (next.x - centre.x), next.y + (next.y - centre.y)};
    HoldAnalysis outer = fetch(2 * d);
    if (cancelled()) return;
    if (Usable(outer) && SameFace(*inner, *outer, predicted)) slots[Slot(2 * d)] = outer;
  }
}

// Does no face matching of its own. Unlike the association route it ignores whether the current
// frame was usable, so neighbours can fill their slots while slot 0 is empty.
void FetchDirect(const ReliabilityHoldContext& context, Slots& slots, std::int32_t& fetches) {
  const auto fetch = [&](std::int32_t offset) {
    ++fetches;
    HoldAnalysis value = context.fetch ? context.fetch(offset) : nullptr;
    // An unusable analysis is stored as null, so code after the fetches needs only a null test to
    // know that landmarks exist.
    slots[Slot(offset)] = Usable(value) ? value : nullptr;
    return slots[Slot(offset)] != nullptr;
  };
  const auto cancelled = [&] { return context.cancelled && context.cancelled(); };
  fetch(0);
  for (const std::int32_t d : {-1, 1}) {
    if (cancelled()) return;
    // The outer frame is asked for only when the inner one was usable and its fetch raised no
    // cancellation.
    if (fetch(d) && !cancelled()) fetch(2 * d);
  }
}

// The reliability figures of one frame before they are held across frames: three regions in the
// order of the result's `regions`, and the mask validity.
struct SlotMeasures {
  std::array<float, 3> regions{};
  float mask = 0.0F;
};

SlotMeasures Measure(const TemporalAnalysisValue& value) {
  SlotMeasures measures;
  std::vector<Point2d> crop_points;
  crop_points.reserve(value.landmarks.size());
  // The region measurement takes points in the frame's own crop, while the mask measurement below
  // takes the untransformed landmarks together with the crop.
  for (const Point2d& p : value.landmarks) crop_points.push_back(TransformPoint(value.crop.forward, p));
  // A failed measurement discards anything partly written and leaves zeros. The frame still counts
  // as present, so it pulls the held regions down instead of dropping out of them.
  if (!MeasureUhdSourceRegionReliability(crop_points, measures.regions).ok()) measures.regions = {};
  measures.mask = MeasureFaceRegionMaskValidity(value.landmarks, value.crop);
  return measures;
}

// Holds one quantity over the five slots. A non-null `field` selects that member and `region` is
// then ignored; a null `field` selects `regions[region]`.
float Held(const std::array<std::optional<SlotMeasures>, 5>& measures, float SlotMeasures::*field,
           std::size_t region) {
  std::vector<HoldSample> samples;
  for (std::int32_t offset = -2; offset <= 2; ++offset) {
    const auto& m = measures[Slot(offset)];
    // Absent slots are passed too, marked as absent with value 0, so the samples always cover all
    // five offsets in order.
    HoldSample sample{offset, m.has_value(), true, 0.0F};
    if (m) sample.value = field != nullptr ? (*m).*field : m->regions[region];
    samples.push_back(sample);
  }
  const float held = HoldTriangular(samples);
  // NaN becomes the -1 that the records use for "nothing held". It also keeps NaN out of
  // Quantised, where llround has no defined result for it.
  return std::isnan(held) ? -1.0F : held;
}

// Rounds to steps of 1/1024, so tiny float differences usually leave the identity alone. 0.5 gives
// 512; -1 gives -1024, which wraps to a large unsigned value that no validity from 0 to 1 can
// produce.
std::uint64_t Quantised(float value) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(value) * 1024.0));
}

std::string Fixed(double value) { return std::to_string(value); }

}  // namespace

// Each step xors and then multiplies, so order matters: the same frame identity in another slot
// gives another result. Absent slots are mixed in as 0 rather than left out, which keeps the later
// values at fixed positions.
std::uint64_t ReliabilityHoldIdentity(std::uint64_t base, const std::array<std::uint64_t, 5>& slots,
                                      const std::array<float, 3>& regions, float mask) {
  std::uint64_t h = base == 0 ? kZeroBaseStart : (base ^ kHoldTag) * kPrime;
  for (const std::uint64_t id : slots) h = (h ^ id) * kPrime;
  for (const float value : regions) h = (h ^ Quantised(value)) * kPrime;
  return (h ^ Quantised(mask)) * kPrime;
}

ReliabilityHoldResult HoldSourceReliability(const ReliabilityHoldContext& context) {
  ReliabilityHoldResult result;
  const TelemetryTimePoint start = Now(context.now);
  Slots slots;
  if (context.route == HoldRoute::kAssociation) {
    FetchAssociated(context, slots, result.fetches);
  } else {
    FetchDirect(context, slots, result.fetches);
  }
  // Partly filled slots must not be held as if they were complete. The result keeps only its fetch
  // count and the flag; the held values, identity and elapsed time stay at their defaults.
  if (context.cancelled && context.cancelled()) {
    result.cancelled = true;
    return result;
  }

  std::array<std::optional<SlotMeasures>, 5> measures;
  std::array<std::uint64_t, 5> identities{};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    result.present[i] = true;
    identities[i] = slots[i]->fingerprint;
    measures[i] = Measure(*slots[i]);
  }
  for (std::size_t r = 0; r < 3; ++r) result.regions[r] = Held(measures, nullptr, r);
  result.mask = Held(measures, &SlotMeasures::mask, 0);

  // Nearest neighbours come first, and the earlier frame before the later at equal distance. With
  // mask validities of 0.4 at -1 and 0.7 at +1, +1 lends, whatever -2 holds. The current frame is
  // never a lender.
  for (const std::int32_t offset : {-1, 1, -2, 2}) {
    const auto& m = measures[Slot(offset)];
    // Written as a negated >= so that a NaN validity is refused as well.
    if (!m || !(m->mask >= kBorrowValidity)) continue;
    for (const Point2d& p : slots[Slot(offset)]->landmarks) {
      // Uses the borrower's crop, not the lender's, so the points land in the pixel space of the
      // current face.
      result.borrowed_landmarks.push_back(TransformPoint(context.borrow_crop.forward, p));
    }
    result.borrowed = true;
    break;
  }
  result.identity = ReliabilityHoldIdentity(context.base_identity, identities, result.regions, result.mask);
  result.elapsed_ms = TelemetryIntervalMs(start, Now(context.now));

  std::string present;
  // Reads from offset -2 to +2: "01110" means the current frame and its two direct neighbours took
  // part.
  for (const bool p : result.present) present += p ? '1' : '0';
  WriteDiagnosticLogLine("render reliability_hold present=" + present + " held=" + Fixed(result.regions[0]) +
                         "," + Fixed(result.regions[1]) + "," + Fixed(result.regions[2]) +
                         " mask=" + Fixed(result.mask) + " protect_borrow=" + (result.borrowed ? "1" : "0") +
                         " fetches=" + std::to_string(result.fetches) +
                         " elapsed_ms=" + Fixed(result.elapsed_ms));
  return result;
}

// Repeated calls do nothing once a binding exists, and an attempt without a tracker stays unbound,
// so readers must test `tracked_geometry_at` before calling it.
void BindTrackedGeometry(AttemptState& state) {
  if (state.records.tracked_geometry_at || !state.records.tracked) return;
  BindTrackedGeometry(state, AttemptTrackingLayout(state.arguments));
}

bool ReliabilityHoldSkipped(const AttemptState& state) {
  const AttemptDecisions& decisions = state.decisions;
  return decisions.moving || state.records.host_preview || !decisions.full_tier ||
         !inference::HasNonDefaultQuorbelixControl(state.settings.controls) || !decisions.preserving ||
         state.settings.temporal_stabilize == 0;
}

// Resets the records, binds the tracker, then either skips or runs the hold with callbacks into
// the attempt's stages. The callbacks capture locals and `state` by reference, which holds because
// HoldSourceReliability calls them before this function returns; they must not be kept beyond it.
StageResult HoldAttemptReliability(AttemptState& state) {
  AttemptStageRecords& records = state.records;
  // The hold is the last reader of the eager conversions: the ledger keeps the frames later
  // stages read and frees each when they are done with it, beside them.
  struct EagerRelease {
    AttemptStageRecords& records;
    TaskGroup& release;
    // Runs on every return path, including the skip. Declared before the hold inputs, it is
    // destroyed after them, so the frames outlive the structures that point at them.
    ~EagerRelease() {
      std::vector<cv::Mat*> matrices;
      try {
        // These pointers refer to entries inside the map, so the map may be cleared only after the
        // release call.
        for (auto& [offset, frame] : records.eager_frames) matrices.push_back(&frame.matrix);
        ReleasePlanesBeside(&release, matrices);
      } catch (const std::bad_alloc&) {
        // The map frees what is left here.
      }
      records.eager_frames.clear();
    }
  } eager_release{records, state.paste.release};
  records.held_region_reliability = {-1.0F, -1.0F, -1.0F};
  records.mask_temporal = FaceRegionMaskTemporal{};
  // Bound whether or not the hold runs: the keyframe and detail stages ask the tracker too.
  BindTrackedGeometry(state);
  // `prepared` is dereferenced below for the borrow crop, so the hold cannot run without it.
  if (ReliabilityHoldSkipped(state) || !state.localisation.prepared) return StageResult::kNext;

  const ProductionRenderArguments& arguments = state.arguments;
  // Rounds inwards so only whole frames inside the clip count: a clip from 10.2 to 20.8 gives 11
  // to 20.
  const auto clip_first = static_cast<std::int64_t>(std::ceil(arguments.clip_first_frame));
  const auto clip_last = static_cast<std::int64_t>(std::floor(arguments.clip_last_frame));
  ReliabilityHoldContext context;
  // The direct route needs all three: temporal consistency on, a localisation that was not shared,
  // and a tracker. Missing any one falls back to association.
  context.route =
      state.settings.temporal_consistency == 0 || state.localisation.shared_localisation || !records.tracked
          ? HoldRoute::kAssociation
          : HoldRoute::kDirect;
  context.borrow_crop = state.localisation.prepared->crop;
  context.base_identity = state.localisation.localisation_identity;
  bool hold_cancelled = false;
  context.cancelled = [&hold_cancelled] { return hold_cancelled; };

  TemporalStages& temporal = AttemptTemporalStages(state);
  SingleFrameHoldInputs single;
  std::vector<HoldHostSource> hosts;
  SingleFrameHoldState single_state;
  TrackedHoldInputs tracked;
  if (context.route == HoldRoute::kAssociation) {
    single.render_time = arguments.frame_time;
    single.clip_first = clip_first;
    single.clip_last = clip_last;
    single.current_image = state.source.get();
    single.current_identity = state.source_identity;
    single.current_components = state.channels;
    single.current_matrix = &records.frame;
    single.rect = arguments.render_rect;
    single.pixel_aspect_ratio = state.source->pixel_aspect_ratio;
    single.denoise_radius = state.decisions.uhd_temporal_radius;
    for (const NeighbourSource& source : records.neighbour_sources) {
      hosts.push_back({source.offset, source.image.get(), source.identity, source.components});
    }
    // Taken after the loop has filled `hosts`; the entries hold raw image pointers owned by
    // `records.neighbour_sources`.
    single.host_sources = &hosts;
    single.eager_frames = &records.eager_frames;
    single.fetch_source_frame = [&temporal](double time) { return temporal.FetchSourceFrame(time); };
    single.analyze = [&temporal](double time, const RenderImage* image, cv::Mat& matrix, bool current,
                                 std::string_view identity, const RenderRect& rect, double pixel_aspect_ratio,
                                 HoldAnalysis& out) {
      return temporal.AnalyzeFrameWithEdgeFill(time, image, matrix, current, identity, rect,
                                               pixel_aspect_ratio, out);
    };
    single.exchange_cancelled = [&state] { return state.ExchangeCancelled(); };
    single.convert_ahead = [&temporal](const RenderImage& image) { temporal.ConvertAhead(image); };
    single.drop_conversion = [&temporal] { temporal.DropConversionAhead(); };
    single.analyze_ahead = [&temporal, &arguments, &state](double time, const RenderImage& image) {
      temporal.AnalyzeAhead(time, image, arguments.render_rect, state.source->pixel_aspect_ratio);
    };
    single.release = &state.paste.release;
    single_state.memory = state.memory;
    context.fetch = [&](std::int32_t offset) {
      HoldAnalysis value = SingleFrameHoldAnalysis(single, offset, single_state);
      // Once raised, the flag stays raised for the rest of the hold, whatever later fetches
      // report.
      hold_cancelled = hold_cancelled || single_state.hold_cancelled;
      return value;
    };
  } else {
    tracked.render_time = arguments.frame_time;
    tracked.clip_first = clip_first;
    tracked.clip_last = clip_last;
    tracked.current = &state.localisation.geometry;
    // Binding may have left the function empty, and calling an empty std::function throws; an
    // error status is returned in that case.
    tracked.geometry_at = [&records](double time, bool landmarks, FrameGeometry& out) {
      return records.tracked_geometry_at
                 ? records.tracked_geometry_at(time, landmarks, std::nullopt, out)
                 : Status::Error(StatusCode::kUnavailable, "No tracker in this attempt.");
    };
    context.fetch = [&](std::int32_t offset) { return TrackedHoldAnalysis(tracked, offset, hold_cancelled); };
  }

  const ReliabilityHoldResult result = HoldSourceReliability(context);
  records.hold_fetches = result.fetches;
  // Leaves before any held value is stored, so the records keep their reset state; only the fetch
  // count is written for a cancelled hold. The exchange is asked again because it may have been
  // cancelled after the last fetch.
  if (result.cancelled || state.ExchangeCancelled()) return StageResult::kEnd;
  records.held_region_reliability = result.regions;
  records.mask_temporal.weight = result.mask;
  records.mask_temporal.landmarks = result.borrowed_landmarks;
  records.hold_identity = result.identity;
  return StageResult::kNext;
}

}  // namespace quorbelix::native
