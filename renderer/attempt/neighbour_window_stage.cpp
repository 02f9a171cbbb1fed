// The neighbour window of the render attempt, its fingerprint, the completed-result identity and
// the replay of a completed result.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "detail/generated/enhanced_detail_references.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_neighbour_services.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/generated_detail_stage.h"
#include "renderer/attempt/keyframe_generation.h"
#include "renderer/attempt/temporal_stages.h"
#include "renderer/content_fingerprints.h"
#include "tracking/primitives/shot_signature.h"

namespace quorbelix::native {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFeatureTag = 0x6665617474723031ULL;            // "featr01"
constexpr std::uint64_t kFeatureTrajectoryTag = 0x6665617474723034ULL;  // "featr04"

std::uint64_t Mix(std::uint64_t h, std::uint64_t value) { return (h ^ value) * kFnvPrime; }
std::uint64_t Signed(std::int64_t value) { return static_cast<std::uint64_t>(value); }

bool KeyframesOn(const AttemptState& state) {
  return state.settings.keyframe_stabilizer > 0.0 && !state.keyframe_offsets.empty();
}

std::int64_t FrameIndex(const AttemptState& state) {
  const double time = state.arguments.frame_time;
  if (!std::isfinite(time) || !(std::abs(time) < 9e15)) return 0;
  return static_cast<std::int64_t>(
      std::clamp(std::round(time), state.arguments.clip_first_frame, state.arguments.clip_last_frame));
}

inference::CompletedResultIdentity CompletedIdentity(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  const AttemptStageRecords& records = state.records;
  const AttemptDecisions& decisions = state.decisions;
  const bool keyframes = KeyframesOn(state);
  inference::CompletedResultIdentity identity;
  identity.completed = true;
  identity.detail_consistency = settings.detail_consistency;
  identity.detail_consistency_radius = records.detail_radius;
  identity.uhd_detail_reprojection = settings.uhd_detail_reprojection;
  identity.uhd_detail_temporal_denoise = settings.uhd_detail_temporal_denoise;
  identity.uhd_denoise_radius = decisions.uhd_temporal_radius;
  identity.uhd_detail_strength = records.effective_activation;
  identity.temporal_fingerprint = records.window_hash;
  if (decisions.preserving && decisions.non_default_controls) {
    identity.generated_detail = settings.generated_feature_detail ? 1 : 0;
    // The identity of the pack the attempt reads (it changes with the pack's descriptor, location
    // and model file), not the project's path, which may be empty while an installed pack serves.
    identity.generated_pack_identity = ReadAttemptGeneratedPack(state).pack.identity;
  }
  identity.uhd_mouth_pixels = settings.uhd_mouth_pixels;
  identity.uhd_eye_pixels = settings.uhd_eye_pixels;
  identity.automatic_mouth_source = settings.automatic_mouth_source;
  identity.frame_edge_fill = settings.frame_edge_fill;
  identity.plate_grain_mix = settings.plate_grain_mix;
  identity.automatic_placement_softness = settings.automatic_placement_softness;
  identity.temporal_stabilize = settings.temporal_stabilize;
  identity.mouth_motion_smoothing = settings.mouth_motion_smoothing;
  identity.eye_motion_smoothing = settings.eye_motion_smoothing;
  identity.feature_geometry_radius = records.feature_radius;
  if (records.motion_blur_neighbour != 0) {
    identity.motion_blur = settings.motion_blur;
    identity.motion_shutter_fraction = settings.motion_blur_shutter_fraction;
  }
  if (keyframes) {
    identity.keyframe_share = records.keyframe_share;
    if (!settings.keyframe_placement_rule.manual) {
      identity.keyframe_interval = settings.keyframe_interval;
      identity.keyframe_offset = settings.keyframe_offset;
    }
    identity.keyframe_region = settings.keyframe_region;
    identity.keyframe_region_expand = settings.keyframe_region_expand;
    identity.keyframe_region_softness = settings.keyframe_region_softness;
    identity.keyframe_shares_fingerprint = state.keyframe_offsets_hash;
  }
  return identity;
}

constexpr std::uint64_t kRejectedNeighbour = 0xD37A11F000000000ULL;
constexpr std::uint64_t kShotTag = 0x73686F7400000000ULL;  // "shot"
const ShotBoundaryThresholds kShotThresholds{0.2, 0.45, 2.0, 0.5};

bool KeyframeListHoldsCurrent(const AttemptState& state) {
  return KeyframesOn(state) && std::find(state.keyframe_offsets.begin(), state.keyframe_offsets.end(), 0) !=
                                   state.keyframe_offsets.end();
}

// What the temporal stages read of the window: its radii, references and keyframe offsets.
void DescribeWindow(const AttemptState& state, const std::vector<EnhancedDetailReference>& references,
                    NeighbourWindowInputs& window) {
  window = NeighbourWindowInputs{};
  window.denoise_radius = state.decisions.uhd_temporal_radius;
  window.detail_radius = state.records.detail_radius;
  window.feature_radius = state.records.feature_radius;
  window.adjacency = state.records.motion_blur_neighbour;
  for (const EnhancedDetailReference& r : references)
    window.enhanced_references.push_back({r.offset, r.weight});
  if (KeyframesOn(state)) window.keyframe_offsets = state.keyframe_offsets;
  window.current_is_keyframe = KeyframeListHoldsCurrent(state);
  // The detail-consistency walk reads its frames under bit 2 whenever it runs: the edit is active
  // and either detail consistency or the feature trajectory is on, with or without UHD detail.
  window.detail_stages_on = state.decisions.non_default_controls &&
                            (state.decisions.detail_gate || state.records.feature_trajectory);
}

std::uint64_t HostBytes(const RenderImage& image) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, image.row_bytes)) *
         static_cast<std::uint64_t>(std::max<std::int64_t>(0, image.bounds.height()));
}

void ReleaseHost(AttemptState& state, std::unique_ptr<RenderImage>& image) {
  if (image && state.memory != nullptr) state.memory->ReleaseHostFrame(HostBytes(*image));
  // The pixels of a 4K neighbour take milliseconds to unmap: they are freed beside the window.
  ReleaseRenderImageBeside(&state.paste.release, image);
}

// Fetches a neighbour (timed): 0 accepted, 2 the request threw, 3 no image, 4 another pixel
// aspect ratio, 6 an unsupported layout. Throws RenderAcquisitionError again when the exchange
// was cancelled.
int FetchNeighbour(AttemptState& state, TemporalStages& temporal, double time,
                   std::unique_ptr<RenderImage>& image) {
  const auto start = std::chrono::steady_clock::now();
  int code = 0;
  try {
    image = temporal.FetchSourceFrame(time);
  } catch (const RenderAcquisitionError&) {
    if (state.ExchangeCancelled()) throw;
    code = 2;
  }
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kTemporalFetch,
                                       TelemetryIntervalMs(start, std::chrono::steady_clock::now()));
  if (code == 0 && !image) code = 3;
  if (code == 0 && image->pixel_aspect_ratio != state.source->pixel_aspect_ratio) code = 4;
  if (code == 0 &&
      (image->sample_type != kRenderSampleFloat32 || (image->components != 3 && image->components != 4)))
    code = 6;
  if (code != 0) {
    image.reset();
    return code;
  }
  if (state.memory != nullptr) state.memory->HoldHostFrame(HostBytes(*image));
  return 0;
}

const char* RejectionWord(int code) {
  switch (code) {
    case 2: return "fetch_exception";
    case 3: return "missing";
    case 4: return "pixel_aspect_ratio";
    default: return "components";
  }
}

// The content identity of an accepted neighbour; code 1 when cancelled.
Status IdentifyNeighbour(AttemptState& state, const RenderImage& image, std::string& identity) {
  if (state.memory != nullptr) ++state.memory->identities;
  return ImageContentIdentity(
      image, image.components, [&state] { return state.ExchangeCancelled(); }, identity);
}

// A neighbour lies in the current layout when its bounds are the render rectangle and it was
// delivered as an input image.
bool SameLayout(const AttemptState& state, const RenderImage& image) {
  return image.bounds == state.render && !image.output;
}

// The neighbour's sampled controls and detection region against the current frame's.
NeighbourControlComparison CompareControls(AttemptState& state, double time) {
  NeighbourControlComparison comparison;
  try {
    const RenderSettings at = state.exchange.Settings(time);
    inference::QuorbelixParameters current;
    inference::QuorbelixParameters neighbour;
    const bool canonical =
        inference::CanonicalizeQuorbelixParameters(ReadParameters(state.settings.sampled), current).ok() &&
        inference::CanonicalizeQuorbelixParameters(ReadParameters(at), neighbour).ok();
    const NormalizedDetectionInsets& insets = state.settings.detection_insets;
    const bool region = at.Number("face_detection_crop_left") == insets.left &&
                        at.Number("face_detection_crop_right") == insets.right &&
                        at.Number("face_detection_crop_top") == insets.top &&
                        at.Number("face_detection_crop_bottom") == insets.bottom;
    comparison.comparable = canonical && region;
    comparison.same = comparison.comparable && inference::EffectiveQuorbelixParameters(current) ==
                                                   inference::EffectiveQuorbelixParameters(neighbour);
  } catch (const std::invalid_argument&) {
    comparison = NeighbourControlComparison{};
  }
  return comparison;
}

bool ShotIndexWanted(const AttemptState& state, const std::vector<EnhancedDetailReference>& references) {
  const double time = state.arguments.frame_time;
  const bool window = KeyframesOn(state) || !references.empty() || state.records.feature_radius >= 1 ||
                      state.records.detail_radius >= 1;
  return window && std::isfinite(time) && time >= state.arguments.clip_first_frame &&
         time <= state.arguments.clip_last_frame;
}

bool WholeFrame(double time) { return std::isfinite(time) && time == std::floor(time); }

// A neighbour the window keeps, whose content identity is hashed on a task while the window
// fetches the next offsets. The window finishes the kept neighbours in offset order
// (FinishKeptNeighbour) before any other step of the window that writes a line, and each one's
// offset enters the window hash when it is finished, so the window's lines, hash and records come
// in the order of a window that identifies each neighbour in turn.
struct KeptNeighbour {
  std::int32_t offset = 0;
  double time = 0.0;
  std::unique_ptr<RenderImage> image;
  std::int32_t components = 0;
  NeighbourControlComparison compared;
  bool mix_controls = false;  // the comparison enters the window hash
  // An eager window's conversion of the image, handed on to the neighbour's record.
  std::unique_ptr<HostFrameConversionAhead> conversion;
  // Declared after the image: the task is joined before the image goes.
  ContentIdentityAhead identity;
};

// The rest of a kept neighbour: its identity (computed in place when the task has none, so a
// cancellation or a failure surfaces as it would without the task), its shot signature, its share
// of the window hash and its record.
StageResult FinishKeptNeighbour(AttemptState& state, TemporalStages& temporal, bool shot_index,
                                KeptNeighbour& kept, std::uint64_t& h) {
  AttemptStageRecords& records = state.records;
  std::string identity;
  if (!kept.identity.Take(identity)) {
    const Status identified = ImageContentIdentity(
        *kept.image, kept.image->components, [&state] { return state.ExchangeCancelled(); }, identity);
    if (identified.code == StatusCode::kCancelled)
      return EndAttempt(state, RenderTerminalDisposition::kCancelled);
    if (!identified.ok()) FailAttempt(state, identified);
  }
  if (shot_index && WholeFrame(kept.time)) {
    temporal.StoreShotSignature(static_cast<std::int64_t>(kept.time), *kept.image, kept.components, identity);
  }
  h = Mix(Mix(h, SourceIdentityFingerprint(identity)), static_cast<std::uint64_t>(kept.components));
  if (kept.mix_controls) h = Mix(Mix(h, kept.compared.comparable ? 1 : 0), kept.compared.same ? 1 : 0);
  records.neighbour_sources.push_back(
      {kept.offset, std::move(kept.image), std::move(identity), kept.components, std::move(kept.conversion)});
  if (state.ExchangeCancelled()) return EndAttempt(state, RenderTerminalDisposition::kCancelled);
  return StageResult::kNext;
}

// Keeps an accepted neighbour of the current layout: its identity hashed and (eager window) its
// conversion made on tasks, and its controls compared with the current frame's.
void KeepNeighbour(AttemptState& state, TemporalStages& temporal, std::int32_t offset, double time,
                   std::unique_ptr<RenderImage> image, std::vector<std::unique_ptr<KeptNeighbour>>& kept) {
  AttemptStageRecords& records = state.records;
  auto neighbour = std::make_unique<KeptNeighbour>();
  neighbour->offset = offset;
  neighbour->time = time;
  neighbour->components = image->components;
  neighbour->image = std::move(image);
  if (state.memory != nullptr) ++state.memory->identities;
  neighbour->identity.Start(*neighbour->image, neighbour->components,
                            [&state] { return state.ExchangeCancelled(); });
  // An eager window converts every neighbour it keeps: the conversion runs while the window
  // identifies this one and fetches the next ones.
  if (records.eager) {
    neighbour->conversion =
        std::make_unique<HostFrameConversionAhead>(state.settings.input_encoding, *neighbour->image);
  }
  if (std::abs(offset) <= records.base_radius) {
    neighbour->compared = CompareControls(state, time);
    neighbour->mix_controls = true;
    records.neighbour_controls[offset] = neighbour->compared;
  } else if (temporal.IsKeyframeNeighbourOffset(offset)) {
    records.neighbour_controls[offset] = CompareControls(state, time);
  }
  kept.push_back(std::move(neighbour));
}

// Visits the offsets of the window in order, fetching, identifying and comparing each neighbour.
StageResult VisitNeighbours(AttemptState& state, TemporalStages& temporal, bool shot_index,
                            std::uint64_t& h) {
  AttemptStageRecords& records = state.records;
  const std::int32_t radius = records.window_radius;
  const std::int32_t denoise = state.decisions.uhd_temporal_radius;
  // The kept neighbours not finished yet, in offset order; their identities hash side by side.
  std::vector<std::unique_ptr<KeptNeighbour>> kept;
  const auto finish_kept = [&] {
    StageResult finished = StageResult::kNext;
    for (std::unique_ptr<KeptNeighbour>& neighbour : kept) {
      h = Mix(h, Signed(neighbour->offset));
      finished = FinishKeptNeighbour(state, temporal, shot_index, *neighbour, h);
      if (finished != StageResult::kNext) break;
    }
    kept.clear();
    return finished;
  };
  for (std::int32_t offset = -radius; offset <= radius; ++offset) {
    const std::int32_t magnitude = std::abs(offset);
    if (offset == 0 ||
        (magnitude > denoise && magnitude > records.base_radius &&
         !temporal.window.EnhancedReference(offset) && !temporal.IsKeyframeNeighbourOffset(offset))) {
      continue;
    }
    const double time = temporal.NeighbourTime(offset);
    const bool in_clip = time >= state.arguments.clip_first_frame && time <= state.arguments.clip_last_frame;
    // A window cancelled while neighbours wait to be finished ends with them, before the next
    // fetch.
    if (!kept.empty() && state.ExchangeCancelled()) {
      const StageResult finished = finish_kept();
      return finished != StageResult::kNext ? finished
                                            : EndAttempt(state, RenderTerminalDisposition::kCancelled);
    }
    std::unique_ptr<RenderImage> image;
    const int code = in_clip ? FetchNeighbour(state, temporal, time, image) : 0;
    if (in_clip && code == 0 && SameLayout(state, *image)) {
      KeepNeighbour(state, temporal, offset, time, std::move(image), kept);
      continue;
    }
    if (const StageResult finished = finish_kept(); finished != StageResult::kNext) return finished;
    h = Mix(h, Signed(offset));
    const std::string line = "render uhd_detail_temporal neighbor offset=" + std::to_string(offset);
    if (!in_clip) {
      WriteDiagnosticLogLine(line + " rejected=out_of_range");
      h = Mix(h, kRejectedNeighbour + 1);
      continue;
    }
    if (code != 0) {
      WriteDiagnosticLogLine(line + " rejected=" + RejectionWord(code));
      h = Mix(h, kRejectedNeighbour + static_cast<std::uint64_t>(code));
      records.completed_eligible = false;
      continue;
    }
    // Another layout: identified, released and left out.
    std::string identity;
    const Status identified = IdentifyNeighbour(state, *image, identity);
    if (identified.code == StatusCode::kCancelled)
      return EndAttempt(state, RenderTerminalDisposition::kCancelled);
    if (!identified.ok()) FailAttempt(state, identified);
    ReleaseHost(state, image);
    records.completed_eligible = false;
  }
  return finish_kept();
}

// The signature of one frame of the shot scan: the renderer's cache, else the frame fetched,
// checked, identified and its signature stored. Null when none could be had.
StageResult ScanSignature(AttemptState& state, TemporalStages& temporal, std::int64_t frame,
                          std::int32_t& fetches, TemporalStages::SignaturePtr& record) {
  record = temporal.CachedShotSignature(frame);
  if (record) return StageResult::kNext;
  ++fetches;
  std::unique_ptr<RenderImage> image;
  if (FetchNeighbour(state, temporal, static_cast<double>(frame), image) != 0 || !SameLayout(state, *image)) {
    ReleaseHost(state, image);
    state.records.completed_eligible = false;
    return StageResult::kNext;
  }
  std::string identity;
  const Status identified = IdentifyNeighbour(state, *image, identity);
  if (identified.code == StatusCode::kCancelled)
    return EndAttempt(state, RenderTerminalDisposition::kCancelled);
  if (identified.ok()) {
    temporal.StoreShotSignature(frame, *image, image->components, identity);
    record = temporal.CachedShotSignature(frame);
  } else {
    state.records.completed_eligible = false;
  }
  ReleaseHost(state, image);
  return StageResult::kNext;
}

// The shot around the frame from the signatures of the frames the window reaches, one beyond.
StageResult IndexShot(AttemptState& state, TemporalStages& temporal,
                      const std::vector<EnhancedDetailReference>& references, std::uint64_t& h) {
  AttemptStageRecords& records = state.records;
  const std::int64_t frame = FrameIndex(state);
  if (WholeFrame(state.arguments.frame_time)) {
    temporal.StoreShotSignature(frame, *state.source, state.channels, state.source_identity);
  }
  std::int32_t lowest = std::min(-records.feature_radius, -records.detail_radius);
  std::int32_t highest = std::max(records.feature_radius, records.detail_radius);
  for (const EnhancedDetailReference& r : references) {
    lowest = std::min(lowest, r.offset);
    highest = std::max(highest, r.offset);
  }
  if (KeyframesOn(state)) {
    for (const std::int32_t offset : state.keyframe_offsets) {
      lowest = std::min(lowest, offset);
      highest = std::max(highest, offset);
    }
  }
  if (KeyframeListHoldsCurrent(state)) {
    lowest = std::min(lowest, -1);
    highest = std::max(highest, 1);
  }
  const auto first = static_cast<std::int64_t>(std::ceil(state.arguments.clip_first_frame));
  const auto last = static_cast<std::int64_t>(std::floor(state.arguments.clip_last_frame));
  std::map<std::int64_t, ShotSignature> scan;
  std::int32_t fetches = 0;
  for (std::int64_t f = std::max(first, frame + lowest - 1); f <= std::min(last, frame + highest + 1); ++f) {
    TemporalStages::SignaturePtr record;
    if (const StageResult scanned = ScanSignature(state, temporal, f, fetches, record);
        scanned != StageResult::kNext)
      return scanned;
    if (record) scan[f] = record->signature;
  }
  int unknown = 0;
  const ShotRange shot = ShotAround(
      frame, frame + lowest, frame + highest, first, last,
      [&scan](std::int64_t f) -> std::optional<ShotSignature> {
        const auto found = scan.find(f);
        if (found == scan.end()) return std::nullopt;
        return found->second;
      },
      &unknown, kShotThresholds);
  if (unknown > 0) records.completed_eligible = false;
  WriteDiagnosticLogLine(
      "render shot_index first=" + std::to_string(shot.first) + " last=" + std::to_string(shot.last) +
      " scan=" + std::to_string(frame + lowest) + "," + std::to_string(frame + highest) +
      " unknown_boundaries=" + std::to_string(unknown) + " signatures=" + std::to_string(scan.size()) +
      " signature_fetches=" + std::to_string(fetches));
  h = Mix(Mix(Mix(Mix(h, kShotTag), Signed(shot.first - frame)), Signed(shot.last - frame)),
          static_cast<std::uint64_t>(unknown));
  records.shot = {shot.first, shot.last};
  records.unknown_boundaries = unknown;
  return StageResult::kNext;
}

// Whether the window builds the offset's geometry products: a final render that wants detail
// products, and an offset that only the feature radius reaches (no other stage needs its frame).
bool BuildsGeometryProducts(const AttemptState& state, const TemporalStages& temporal, std::int32_t offset) {
  return SequentialFinal(state) && state.records.detail_products_wanted &&
         std::abs(offset) <= state.records.feature_radius && !temporal.IsNeighbourOffsetNeeded(offset);
}

// Eager mode: each kept neighbour converted once and handed to the stages that read it; its host
// image is released at once. An offset only the feature radius reaches gets its geometry products
// instead of a ledger frame.
StageResult ConvertNeighbours(AttemptState& state, TemporalStages& temporal) {
  AttemptStageRecords& records = state.records;
  AttemptDecisions& decisions = state.decisions;
  std::unique_ptr<AttemptNeighbourServices> geometry;
  const cv::Size working(static_cast<int>(state.render.width()), static_cast<int>(state.render.height()));
  for (NeighbourSource& source : records.neighbour_sources) {
    if (!source.image) continue;
    cv::Mat frame;
    const Status converted = source.conversion
                                 ? temporal.AdoptHostFrameConversion(source.conversion->Take(), frame, false)
                                 : temporal.ConvertHostFrameToRgb(*source.image, frame, false);
    source.conversion.reset();
    ReleaseHost(state, source.image);
    if (converted.code == StatusCode::kCancelled)
      return EndAttempt(state, RenderTerminalDisposition::kCancelled);
    const bool products = BuildsGeometryProducts(state, temporal, source.offset);
    if (products) {
      if (!geometry) {
        geometry = std::make_unique<AttemptNeighbourServices>(state);
        BindNeighbourGeometry(state, *geometry);
      }
      records.geometry_products[source.offset] = BuildNeighbourGeometryProducts(
          geometry->neighbours, source.offset, converted, frame, working, source.identity);
    }
    if (!converted.ok() || frame.size() != working) {
      records.completed_eligible = false;
      if (std::abs(source.offset) <= decisions.uhd_temporal_radius) {
        decisions.source_denoise_window_fingerprint =
            Mix(decisions.source_denoise_window_fingerprint ^ Signed(source.offset), kRejectedNeighbour + 5);
      }
      continue;
    }
    DetailStage stages = static_cast<DetailStage>(temporal.NeighbourStageBits(source.offset));
    if (temporal.IsKeyframeNeighbourOffset(source.offset)) stages |= kKeyframeStabilizerStage;
    // The products stand for the frame in the detail walk, the only stage that read it.
    if (products) stages &= ~kDetailConsistencyStage;
    // The label is the frame's content identity: the stages that read the frame key their analyses
    // and flows, which outlive the render, by it.
    if (!products || stages != 0) records.ledger->Store(source.offset, frame, source.identity, stages);
    records.eager_frames[source.offset] = HoldEagerFrame{Status::Ok(), frame};
  }
  return StageResult::kNext;
}

// The frame-local flags of the gathered neighbours and of the keyframe offsets, against the
// controls and detection region sampled for this frame.
void RecordAttemptFrameLocalFlags(AttemptState& state, TemporalStages& temporal) {
  AttemptStageRecords& records = state.records;
  records.frame_local_flags.clear();
  const std::int32_t window_radius = std::max(state.decisions.uhd_temporal_radius, records.base_radius);
  std::vector<std::int32_t> window;
  for (const NeighbourSource& source : records.neighbour_sources) {
    if (std::abs(source.offset) <= window_radius || temporal.window.EnhancedReference(source.offset))
      window.push_back(source.offset);
  }
  const std::vector<std::int32_t> no_keyframes;
  RecordFrameLocalFlags(
      window, KeyframesOn(state) ? state.keyframe_offsets : no_keyframes,
      [&state, &temporal](std::int32_t offset) {
        return FrameLocalControlsOf(state.exchange.Settings(temporal.NeighbourTime(offset)));
      },
      FrameLocalControlsOf(state.settings.sampled), records.frame_local_flags);
}

}  // namespace

StageResult AcquireNeighbourWindow(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  AttemptStageRecords& records = state.records;
  AttemptDecisions& decisions = state.decisions;
  records.completed_eligible = records.neural_temporal_allowed;

  std::vector<EnhancedDetailReference> references;
  if (decisions.preserving && settings.generated_feature_detail && decisions.detail_gate &&
      decisions.non_default_controls && std::isfinite(state.arguments.frame_time) &&
      std::abs(state.arguments.frame_time) < 9e15) {
    references = SelectEnhancedDetailReferences(FrameIndex(state), settings.detail_consistency);
  }
  std::int32_t keyframe_radius = 0;
  if (KeyframesOn(state)) {
    for (const std::int32_t offset : state.keyframe_offsets)
      keyframe_radius = std::max(keyframe_radius, std::abs(offset));
    keyframe_radius = std::max(keyframe_radius, 1);
  }
  std::int32_t reference_radius = 0;
  for (const EnhancedDetailReference& r : references)
    reference_radius = std::max(reference_radius, std::abs(r.offset));
  records.window_radius =
      std::max({keyframe_radius, reference_radius, decisions.uhd_temporal_radius, records.base_radius});

  const std::uint64_t seed = Mix(SourceIdentityFingerprint(state.source_identity), kFnvOffset);
  std::uint64_t h = Mix(seed, records.feature_trajectory ? kFeatureTrajectoryTag : kFeatureTag);
  for (const EnhancedDetailReference& r : references) {
    h = Mix(Mix(h, Signed(r.offset)), std::bit_cast<std::uint32_t>(r.weight));
  }

  TemporalStages& temporal = AttemptTemporalStages(state);
  DescribeWindow(state, references, temporal.window);
  records.neighbour_sources.clear();
  records.neighbour_controls.clear();
  records.anchor_crops.clear();
  records.eager_frames.clear();
  records.geometry_products.clear();
  records.shot = KeyframeShot{1, 0};
  records.unknown_boundaries = 0;
  // The frames the later stages are done with are freed beside them.
  records.ledger = std::make_unique<DetailFrameLedger>(state.memory ? &state.memory->frames : nullptr,
                                                       &state.paste.release);
  temporal.ledger = records.ledger.get();

  const bool shot_index = ShotIndexWanted(state, references);
  records.eager = records.window_radius >= 1;
  if (records.eager && records.completed_eligible && decisions.non_default_controls) {
    records.eager = !state.renderer.DecodedResults().HasCompletedFor(records.decoded_source);
  }
  if (records.window_radius < 1) {
    h = 0;
  } else if (const StageResult visited = VisitNeighbours(state, temporal, shot_index, h);
             visited != StageResult::kNext) {
    return visited;
  }
  if (shot_index) {
    if (const StageResult indexed = IndexShot(state, temporal, references, h); indexed != StageResult::kNext)
      return indexed;
  }
  RecordAttemptFrameLocalFlags(state, temporal);
  records.window_hash = h;
  records.neighbours_fetched = static_cast<std::uint32_t>(records.neighbour_sources.size());
  const std::string fetched = std::to_string(records.neighbours_fetched);
  if (records.window_radius >= 1) {
    WriteDiagnosticLogLine("render uhd_detail_temporal window_hash=" + std::to_string(h) +
                           " fetched=" + fetched);
  }
  WriteDiagnosticLogLine(
      "render stage=uhd-neighbor-acquisition elapsed_ms=" +
      std::to_string(TelemetryIntervalMs(records.decisions_start, std::chrono::steady_clock::now())) +
      " gate=" + records.reason + " activation=" + std::to_string(records.effective_activation) +
      " radius=" + std::to_string(decisions.uhd_temporal_radius) + " fetched=" + fetched);
  if (KeyframesOn(state) && decisions.moving) records.completed_eligible = false;
  // A completed result made with the pack must not be replayed while the pack cannot be loaded.
  if (decisions.preserving && decisions.non_default_controls && !records.generated_pack.status.ok()) {
    records.completed_eligible = false;
  }
  if (temporal.UndeclaredFetchRefused()) {
    records.completed_eligible = false;
    state.paste.undeclared_fetch = true;
  }

  std::vector<std::pair<int, std::uint64_t>> neighbours;
  for (const NeighbourSource& source : records.neighbour_sources)
    neighbours.emplace_back(source.offset, SourceIdentityFingerprint(source.identity));
  decisions.source_denoise_window_fingerprint = inference::SourceDenoiseWindowFingerprint(
      SourceIdentityFingerprint(state.source_identity), decisions.uhd_temporal_radius, neighbours);
  Status running;
  records.completed_key =
      DecodedResultKeyFor(records.decoded_source, state.localisation.prepared->crop_fingerprint,
                          settings.controls, decisions.descriptor, running);
  records.completed_key.completed = CompletedIdentity(state);
  if (state.memory != nullptr) state.memory->mode = records.eager ? "eager" : "conservative";
  if (records.eager) return ConvertNeighbours(state, temporal);
  return StageResult::kNext;
}

namespace {

// A conservative window left its neighbours unconverted for a replay. An attempt that renders
// after all converts them now, so that the temporal stages find their frames in the ledger.
StageResult RenderWithNeighbours(AttemptState& state) {
  if (state.records.eager) return StageResult::kNext;
  state.records.eager = true;
  return ConvertNeighbours(state, AttemptTemporalStages(state));
}

}  // namespace

StageResult ReplayCompletedResult(AttemptState& state) {
  AttemptStageRecords& records = state.records;
  if (!records.completed_eligible || !state.decisions.non_default_controls)
    return RenderWithNeighbours(state);
  const std::shared_ptr<const inference::CompletedFaceResult> completed =
      state.renderer.DecodedResults().LookupCompleted(records.completed_key);
  if (!completed) {
    WriteDiagnosticLogLine("render stage=completed-result-cache event=miss");
    return RenderWithNeighbours(state);
  }
  if (state.cancellation->StageCancelled("completed-replay")) {
    return EndAttempt(state, state.ExchangeCancelled() ? RenderTerminalDisposition::kCancelled
                                                       : RenderTerminalDisposition::kObsolete);
  }
  const PreparedSourceCache::Value& value = *state.localisation.prepared;
  FacePasteInputs paste = AttemptPasteInputs(state);
  paste.decoded = completed->decode.rgb;
  paste.dimension = completed->decode.public_dimension;
  paste.crop = value.crop;
  // The inputs of the paste that made the result, so that the replay is that picture.
  paste.landmarks = value.landmarks;
  paste.prior_landmarks = completed->landmarks;
  paste.registration[0] = completed->registration_x;
  paste.registration[1] = completed->registration_y;
  cv::Mat matte;
  if (completed->face_mask.size() == 512u * 512u) {
    matte = cv::Mat(512, 512, CV_32FC1, const_cast<float*>(completed->face_mask.data()));
    paste.support = &matte;
  }
  paste.source_warp_field = completed->source_pull_field;
  paste.native_temporal_correction = completed->detail_rgb;
  paste.generated_detail_correction = completed->generated_rgb;
  paste.velocity = completed->motion_velocity;
  paste.shutter_fraction = completed->motion_shutter_fraction;
  paste.grain = completed->plate_grain ? &*completed->plate_grain : nullptr;
  paste.mask_temporal = &records.mask_temporal;
  FaceCompositeDiagnostics diagnostics;
  paste.diagnostics = &diagnostics;
  const auto start = std::chrono::steady_clock::now();
  const Status pasted = PasteBackDecodedFace(std::move(paste));
  if (!pasted.ok()) {
    const bool source_only = state.settings.automatic_mouth_source == 0 &&
                             state.settings.uhd_mouth_pixels == 0 && state.settings.uhd_eye_pixels == 1;
    if (records.preservation > 0.0 && source_only) {
      RestoreAttemptSource(state);
      return StageResult::kEnd;
    }
    if (state.settings.uhd_mouth_pixels == 2 && state.settings.uhd_eye_pixels != 1)
      FailAttempt(state, pasted);
    RestoreAttemptSource(state);
    WriteDiagnosticLogLine("render stage=completed-result-cache event=paste-failed rerender=true reason=" +
                           pasted.message);
    return RenderWithNeighbours(state);
  }
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kPaste,
                                       TelemetryIntervalMs(start, std::chrono::steady_clock::now()));
  // The settings are sampled from the host before the state mutex is taken: a host request must
  // never wait while the renderer's state is locked.
  const bool settings_unchanged =
      OperationalSettingsUnchanged(state.exchange, state.arguments, state.settings.operational);
  std::lock_guard lock(state.renderer.StateMutex());
  if (state.renderer.PreparedSources().Epoch() != state.epochs.prepared_source ||
      state.renderer.TemporalAnalyses().Generation() != state.epochs.temporal) {
    RestoreAttemptSource(state);
    return EndAttempt(state, RenderTerminalDisposition::kObsolete);
  }
  if (!settings_unchanged || state.cancellation->AttemptIsStale()) {
    return EndAttempt(state, RenderTerminalDisposition::kObsolete);
  }
  state.decode.completed_hit = true;
  state.decode.public_dimension = completed->decode.public_dimension;
  state.decode.registration = {completed->registration_x, completed->registration_y};
  return StageResult::kNext;
}

}  // namespace quorbelix::native
