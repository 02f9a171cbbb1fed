/*
 * Produces one float delta for the native-size crop and refines it in place. GenerateFeatureDetail
 * gathers the attempt's records and services into a context, and RunGeneratedDetail passes it
 * through a fixed chain of steps that share the delta in the result: enhance, stabilise over time,
 * join bands, scale and limit, blur. Two outcomes are kept apart throughout: a step returning
 * false means cancellation and ends the chain, while a failure returns true and is recorded by
 * clearing publishable, with or without a notice. The context holds pointers and views into the
 * attempt's state, which must stay in place until the run returns.
 */
#include "renderer/attempt/generated_detail_stage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/render_telemetry.h"
#include "detail/flow/motion_blur.h"
#include "detail/generated/enhanced_detail_frame.h"
#include "detail/generated/enhanced_detail_references.h"
#include "detail/generated/generated_feature_runtime.h"
#include "detail/uhd/uhd_appearance_support.h"
#include "detail/uhd/uhd_detail_band_join.h"
#include "renderer/attempt/attempt_neighbour_services.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/generated_detail_pack.h"

namespace quorbelix::native {
namespace {

constexpr int kGrid = 512;
// 512 x 512 is 262,144 values for one channel; an RGB grid holds 786,432 and a two-component
// velocity grid 524,288.
constexpr std::size_t kGridPixels = static_cast<std::size_t>(kGrid) * kGrid;

using Clock = std::chrono::steady_clock;

// Returns a reference, not a copy, so a null pointer needs an empty vector that outlives the call;
// the static one serves for that.
const std::vector<float>& Values(const std::vector<float>* values) {
  static const std::vector<float> none;
  return values != nullptr ? *values : none;
}

std::string StatusWord(const Status& status) { return status.ok() ? "ok" : status.message; }

double MillisecondsSince(Clock::time_point start) { return TelemetryIntervalMs(start, Clock::now()); }

// A single-channel 512 x 512 view of attempt-owned floats; empty when the size is wrong.
cv::Mat GridPlane(const std::vector<float>& values) {
  if (values.size() != kGridPixels) return cv::Mat();
  // The view shares the vector's memory, so the vector must outlive it and keep its size. The
  // const_cast is needed because this cv::Mat constructor takes a non-const pointer; it gives no
  // leave to write through the view.
  return cv::Mat(kGrid, kGrid, CV_32FC1, const_cast<float*>(values.data()));
}

cv::Mat GridRgb(const std::vector<float>& values) {
  if (values.size() != kGridPixels * 3) return cv::Mat();
  return cv::Mat(kGrid, kGrid, CV_32FC3, const_cast<float*>(values.data()));
}

// The stage's run with its checkpoints; every step answers false to end through cancellation.
class GeneratedDetailRun {
 public:
  // Both arguments are kept as references and must outlive the object, which RunGeneratedDetail
  // builds for the length of one call.
  GeneratedDetailRun(const GeneratedDetailContext& context, GeneratedDetailResult& result)
      : c_(context), r_(result) {}

  bool Run() {
    // A reused result object would otherwise carry an earlier delta, notice or publishable flag
    // into this run, even when the gate below ends it at once.
    r_ = GeneratedDetailResult();
    if (!GeneratedDetailWanted(c_.mode, c_.edit_active, c_.feature_map)) return true;
    Status status;
    if (!Enhance(status)) return false;
    if (!status.ok()) {
      // A failed enhancement may have left a partial delta, so it is cleared here whatever the
      // model call wrote. True is still returned because the attempt goes on without generated
      // detail.
      r_.publishable = false;
      r_.delta.clear();
      r_.notice = std::string(kGeneratedDetailUnavailableNotice) + status.message;
      return true;
    }
    // A successful call with no delta is not a failure: publishable stays true and no notice is
    // set.
    if (r_.delta.empty()) return true;
    // The && chain stops at the first cancelled step. The order matters: scaling comes before the
    // appearance limit, so the limit sees the strength that is really applied, and the blur works
    // on the final sharp delta.
    return EnhancedTemporal() && BandJoin() && ScaleAndLimit() && BlurAlongMotion();
  }

 private:
  // An unset callback counts as not cancelled, which lets the stage run without an attempt behind
  // it.
  bool Cancelled(const char* stage) const { return c_.stage_cancelled && c_.stage_cancelled(stage); }

  // The pack's status, then the model's enhancement of the crop under the runtime lease.
  bool Enhance(Status& status) {
    const auto start = Clock::now();
    status = c_.pack_status;
    // Leaves before the lease is requested and before the log line, so a cancelled pack read
    // writes nothing here.
    if (status.code == StatusCode::kCancelled) return false;
    // Declared outside the branch because the log line is also written when the pack failed; it
    // then shows cache_hit=0 and an empty provider.
    bool hit = false;
    std::string provider_text;
    if (status.ok()) {
      // Held to the end of this block, so it covers both the provider query and the model call and
      // is released before EnhancedTemporal starts. Cancellation is checked right after it, since
      // acquiring a lease can take time during which the attempt was cancelled.
      const std::shared_ptr<void> lease = c_.acquire_lease ? c_.acquire_lease() : nullptr;
      if (Cancelled("generated-detail")) return false;
      const inference::ProviderSelection provider =
          c_.provider ? c_.provider() : inference::ProviderSelection{};
      provider_text = provider.provider_name;
      // The conditional yields a temporary function object; binding it to a const reference keeps
      // it alive until the block ends.
      const GeneratedFeatureEnhancer& enhance =
          c_.enhance ? c_.enhance : GeneratedFeatureEnhancer(inference::RunCachedGeneratedFeatureEnhancement);
      const inference::GeneratedFeaturePack none;
      // The cache is dereferenced in the call below, so its absence becomes an ordinary error,
      // which Run turns into the unavailable notice.
      if (c_.cache == nullptr) {
        status = Status::Error(StatusCode::kInvalidArgument, "Generated detail needs a result cache.");
      } else {
        status = enhance(*c_.cache, c_.key, c_.pack != nullptr ? *c_.pack : none, c_.mode, provider,
                         GridRgb(Values(c_.generation)), GridPlane(Values(c_.feature_map)), c_.native_side,
                         cv::Point2d(c_.alignment.x, c_.alignment.y), r_.delta, c_.cancel, &hit);
      }
      if (status.code == StatusCode::kCancelled) return false;
    }
    WriteDiagnosticLogLine(
        "render generated_detail mode=" + std::to_string(c_.mode) + " cache_hit=" + (hit ? "1" : "0") +
        " pack_path_normalized=" + (GeneratedPackPathNormalized(c_.pack_path) ? "1" : "0") +
        " provider=" + provider_text + " elapsed_ms=" + std::to_string(MillisecondsSince(start)) +
        " status=" + StatusWord(status));
    return true;
  }

  // With detail consistency, the enhanced delta is stabilised against the reference frame.
  bool EnhancedTemporal() {
    // The reference image doubles as the switch: BindEnhancedTemporal fills it together with the
    // references and the loader, or leaves it empty.
    if (!c_.detail_consistency_active || c_.reference_image.empty()) return true;
    const auto start = Clock::now();
    // The counter belongs to the attempt and may already be above zero. Logging the difference
    // gives this step's share: 4 before and 7 after prints 3.
    const std::int64_t hits_before = c_.neighbour_cache_hits != nullptr ? *c_.neighbour_cache_hits : 0;
    std::vector<cv::Point2d> landmarks;
    landmarks.reserve(c_.landmarks.size());
    for (const Point2d& p : c_.landmarks) landmarks.emplace_back(p.x, p.y);
    cv::Mat classes;
    Status status = BuildEnhancedDetailFeatureClasses(landmarks, classes, c_.cancel);
    if (status.code == StatusCode::kCancelled || Cancelled("generated-detail")) return false;
    EnhancedDetailDiagnostics diagnostics;
    bool stabilised = false;
    std::vector<float> correction;
    const cv::Mat feature_map = GridPlane(Values(c_.feature_map));
    // When no labelled pixel carries a feature, the frame is not built and no neighbour is loaded.
    // The status stays ok, so the delta passes unchanged and the frame remains publishable.
    if (status.ok() && ClassesMeetFeatures(classes, feature_map)) {
      EnhancedDetailFrame frame;
      status = BuildEnhancedDetailFrame(c_.reference_image, GridRgb(Values(c_.generation)), feature_map,
                                        r_.delta, c_.native_side, cv::Point2d(c_.alignment.x, c_.alignment.y),
                                        frame, c_.cancel, classes);
      if (status.ok()) {
        status = StabilizeEnhancedDetailReferences(frame, c_.detail_consistency_mode, c_.references,
                                                   c_.loader, correction, diagnostics, c_.cancel);
        stabilised = status.ok();
      }
    }
    if (status.code == StatusCode::kCancelled || Cancelled("enhanced-temporal")) return false;
    // A retryable failure can come with an ok status. The correction is then still added below,
    // but the frame is kept from being published as completed, as its result could differ on
    // another try.
    if (!status.ok() || diagnostics.retryable_failure) r_.publishable = false;
    // The size test guards the element-wise sum, which reads as many correction values as the
    // delta has. On a mismatch or a failed stabilisation the enhanced delta goes on uncorrected.
    if (stabilised && correction.size() == r_.delta.size()) {
      std::transform(r_.delta.begin(), r_.delta.end(), correction.begin(), r_.delta.begin(),
                     [](float a, float b) { return a + b; });
    }
    const std::int64_t hits =
        (c_.neighbour_cache_hits != nullptr ? *c_.neighbour_cache_hits : 0) - hits_before;
    WriteDiagnosticLogLine(
        "render enhanced_detail_temporal mode=" + std::to_string(c_.detail_consistency_mode) + " accepted=" +
        std::to_string(diagnostics.accepted) + " rejected=" + std::to_string(diagnostics.rejected) +
        " changed_pixels=" + std::to_string(diagnostics.changed_pixels) + " neighbor_cache_hits=" +
        std::to_string(hits) + " retryable_failure=" + (diagnostics.retryable_failure ? "1" : "0") +
        " elapsed_ms=" + std::to_string(MillisecondsSince(start)) + " status=" + StatusWord(status));
    return true;
  }

  // Whether some pixel of a feature class has a feature-map value above 0.
  static bool ClassesMeetFeatures(const cv::Mat& classes, const cv::Mat& feature_map) {
    // The equal-size check lets one pair of loop bounds serve both row pointers. Missing input
    // answers false, which skips the stabilisation rather than failing it.
    if (classes.empty() || feature_map.empty() || classes.size() != feature_map.size()) return false;
    for (int y = 0; y < classes.rows; ++y) {
      const auto* label = classes.ptr<std::uint8_t>(y);
      const auto* value = feature_map.ptr<float>(y);
      for (int x = 0; x < classes.cols; ++x) {
        if (label[x] != 0 && value[x] > 0.0f) return true;
      }
    }
    return false;
  }

  // With the automatic mouth source, the delta is joined into the source's detail bands.
  bool BandJoin() {
    // The pull field is required by the join, so without one the delta goes on as it is, with no
    // log line and no effect on publishing.
    if (!c_.automatic_mouth || Values(c_.pull_field).empty()) return true;
    const auto start = Clock::now();
    UhdDetailBandJoinDiagnostics diagnostics;
    Status status =
        c_.source == nullptr
            ? Status::Error(StatusCode::kInvalidArgument, "The detail band join received invalid inputs.")
            : JoinUhdDetailBands(*c_.source, Values(c_.pull_field), Values(c_.feature_map), c_.alignment,
                                 r_.delta, &diagnostics, c_.cancel);
    if (status.code == StatusCode::kCancelled || Cancelled("generated-detail")) return false;
    // A failed join sets no notice and does not clear the delta; the chain continues with what the
    // call left in it.
    if (!status.ok()) r_.publishable = false;
    // The region is logged as left, top, width and height: left 100 and right 340 print a width of
    // 240.
    WriteDiagnosticLogLine(
        "render generated_detail band_join levels=" + std::to_string(diagnostics.levels) +
        " roi=" + std::to_string(diagnostics.left) + "," + std::to_string(diagnostics.top) + "," +
        std::to_string(diagnostics.right - diagnostics.left) + "," +
        std::to_string(diagnostics.bottom - diagnostics.top) +
        " mean_change=" + std::to_string(diagnostics.mean_change) +
        " elapsed_ms=" + std::to_string(MillisecondsSince(start)) + " status=" + StatusWord(status));
    return true;
  }

  // The delta scaled by the preservation strength, then limited by the appearance support; a
  // support that fails drops the delta and shows the unsafe-detail notice.
  bool ScaleAndLimit() {
    // A strength of 1 or more leaves the delta alone. At 0.25 a value of 0.08 becomes 0.02, and at
    // 0 the delta becomes zeros but keeps its size, so the later steps still run.
    if (c_.preservation < 1.0) {
      const float strength = static_cast<float>(c_.preservation);
      for (float& value : r_.delta) value *= strength;
    }
    const Status status = ApplyUhdAppearanceSupport(r_.delta, c_.native_side, Values(c_.appearance),
                                                    Values(c_.edit_support), c_.cancel);
    if (status.code == StatusCode::kCancelled || Cancelled("generated-detail")) return false;
    if (!status.ok()) {
      r_.publishable = false;
      // The empty delta also makes BlurAlongMotion return early, while the chain still ends with
      // true so that the notice reaches the caller.
      r_.delta.clear();
      r_.notice = kGeneratedDetailUnsafeNotice;
      WriteDiagnosticLogLine("render generated_detail appearance_support fallback reason=" + status.message);
    }
    return true;
  }

  // The delta blurred along the crop's motion, carried to the native grid.
  bool BlurAlongMotion() {
    const std::vector<float>& velocity = Values(c_.velocity);
    // Without motion, or after the limit dropped the delta, there is nothing to blur and
    // publishable keeps its value.
    if (velocity.empty() || r_.delta.empty()) return true;
    const int side = c_.native_side;
    MotionBlurDiagnostics diagnostics;
    Status status;
    cv::Mat blurred;
    // Both sizes are checked before any cv::Mat is laid over the vectors, because those views
    // trust the given dimensions and would read past the end of a shorter buffer.
    if (velocity.size() != kGridPixels * 2 ||
        r_.delta.size() != static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 3) {
      status = Status::Error(StatusCode::kInvalidArgument, "Invalid motion blur inputs.");
    } else {
      const cv::Mat grid(kGrid, kGrid, CV_32FC2, const_cast<float*>(velocity.data()));
      cv::Mat native;
      cv::resize(grid, native, cv::Size(side, side), 0.0, 0.0, cv::INTER_LINEAR);
      // Resizing changes how many vectors there are, not their length, which is still in 512-grid
      // pixels. For a side of 1024 the factor is 2, so a motion of 3 pixels becomes 6.
      native *= static_cast<double>(side) / kGrid;
      const cv::Mat delta(side, side, CV_32FC3, r_.delta.data());
      status = MotionBlurAlongVelocity(delta, native, c_.shutter_fraction, blurred, c_.cancel, &diagnostics);
    }
    if (status.code == StatusCode::kCancelled || Cancelled("detail-motion-blur")) return false;
    // total() counts pixels, not floats: at side 1024 it is 1,048,576, and times 3 matches the
    // 3,145,728 floats of the delta. Continuity is required because the copy runs through one flat
    // pointer across the rows.
    if (status.ok() && blurred.isContinuous() && blurred.total() * 3 == r_.delta.size()) {
      const auto* values = blurred.ptr<float>();
      std::copy(values, values + r_.delta.size(), r_.delta.begin());
    } else {
      // The unblurred delta stays; a frame whose blur failed is not replayed.
      r_.publishable = false;
    }
    WriteDiagnosticLogLine(
        "render motion_blur generated_detail gpu_passes=" + std::to_string(diagnostics.gpu_passes) +
        " cpu_passes=" + std::to_string(diagnostics.cpu_passes) +
        " fallbacks=" + std::to_string(diagnostics.fallbacks) +
        " max_streak_px=" + std::to_string(diagnostics.max_streak_px) + " status=" + StatusWord(status));
    return true;
  }

  const GeneratedDetailContext& c_;
  GeneratedDetailResult& r_;
};

}  // namespace

// Tested by GenerateFeatureDetail before the pack is read and again by Run, so direct callers of
// RunGeneratedDetail get the same gate. An empty map or one holding just zeros answers false.
bool GeneratedDetailWanted(int mode, bool edit_active, const std::vector<float>* feature_map) {
  if (mode < 1 || !edit_active || feature_map == nullptr) return false;
  return std::any_of(feature_map->begin(), feature_map->end(), [](float v) { return v > 0.0f; });
}

bool RunGeneratedDetail(const GeneratedDetailContext& context, GeneratedDetailResult& result) {
  return GeneratedDetailRun(context, result).Run();
}

GeneratedFeaturePackOnce& ReadAttemptGeneratedPack(AttemptState& state) {
  GeneratedFeaturePackOnce& once = state.records.generated_pack;
  // Inputs are taken from the settings until a read has happened; after that they stay as they
  // were, so path and choice keep matching the stored pack. While the choice or reprojection is 0
  // the flag stays false, and a later call copies them afresh.
  if (!once.attempted) {
    once.choice = GeneratedDetailChoice(state.settings.generated_feature_detail);
    once.uhd_detail_reprojection = state.settings.uhd_detail_reprojection;
    once.path = state.settings.generated_detail_pack_path;
  }
  ReadGeneratedFeaturePackOnce(once);
  return once;
}

namespace {

// What enhanced temporal detail reads of the attempt while the stage runs: the neighbour services
// (the reference faces prepared through the attempt's canonical preparation) and the loader of
// the neighbours' enhanced detail over the neighbours the temporal detail step accepted.
struct EnhancedTemporalBinding {
  // Services and references sit in one object because the references hold a pointer into the
  // services' plans; they have to live and die together.
  explicit EnhancedTemporalBinding(AttemptState& state) : services(state) {}
  AttemptNeighbourServices services;
  EnhancedDetailReferenceContext references;
};

// Binds enhanced temporal detail when it can run: detail consistency active, the current frame
// converted and the prepared UHD detail's native photograph at hand (the enhanced-detail reference
// image of the current frame). Otherwise leaves the context's reference image empty.
void BindEnhancedTemporal(AttemptState& state, const UhdDetailSource* source, GeneratedDetailContext& context,
                          std::unique_ptr<EnhancedTemporalBinding>& binding) {
  const int side = context.native_side;
  // The tests run from cheap to costly: the frame is converted once consistency is active and the
  // photograph has exactly side x side x 3 floats. A failed conversion merely leaves enhanced
  // temporal detail out; the stage itself goes on.
  if (!context.detail_consistency_active || source == nullptr ||
      source->photograph.size() != static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 3 ||
      !ConvertCurrentFrame(state).ok()) {
    return;
  }
  // Placed on the heap so that addresses taken below remain valid after this function returns. The
  // caller owns it and must keep it until the run is over, since the loader captures the
  // references by reference.
  binding = std::make_unique<EnhancedTemporalBinding>(state);
  EnhancedTemporalBinding& b = *binding;
  BindCanonicalPreparation(state, TrajectoryConsumesNeighbours(state), b.services);
  const auto& prepared = *state.localisation.prepared;
  const AttemptSettings& settings = state.settings;
  EnhancedDetailReferenceContext& r = b.references;
  r.neighbours = &state.records.detail.enhanced_neighbours;
  r.anchors = &state.records.anchor_crops;
  r.current_landmarks = prepared.landmarks;
  r.current_plan = prepared.edge_fill_plan;
  r.current_frame = &state.records.frame;
  r.plans = &b.services.neighbours.plans;
  r.current = b.services.canonical.current;
  r.sample_and_prepare = b.services.SampleAndPrepare();
  r.prepare = b.services.Prepare();
  r.controls = {settings.uhd_mouth_pixels, settings.uhd_eye_pixels, settings.automatic_mouth_source,
                settings.frame_edge_fill};
  r.uhd_strength = state.records.effective_activation;
  r.pixel_policy = settings.uhd_pixel_policy;
  r.head_pose_coverage = state.records.head_pose_coverage;
  r.reference_cache = &state.renderer.References();
  r.decoded_cache = &state.renderer.DecodedResults();
  const ScopedDenseFlowExecution* flow = state.paste.dense_flow;
  // Captures the pointer by value and reads the statistics at the time of the call, so a caller
  // can compare counts before and after its work. Without a dense flow execution it reports 0.
  r.transient_fallbacks = [flow] { return flow != nullptr ? flow->statistics().transient_fallbacks : 0U; };
  r.epoch_current = b.services.canonical.epoch_current;
  // These values are copied from the context, so the caller has to set them before binding; a
  // callback assigned later would not reach the neighbour loader.
  r.cancel = context.cancel;
  r.acquire_lease = context.acquire_lease;
  r.provider = context.provider;
  r.pack = context.pack;
  r.choice = context.mode;
  r.native_side = side;
  r.neighbour_cache_hits = &state.records.enhanced_neighbour_cache_hits;

  // Shares the photograph's memory instead of copying it, so the UHD source must outlive the
  // context. Setting it is what turns EnhancedTemporal on.
  context.reference_image = cv::Mat(side, side, CV_32FC3, const_cast<float*>(source->photograph.data()));
  context.references =
      SelectEnhancedDetailReferences(b.services.temporal.CurrentFrame(), settings.detail_consistency);
  context.loader = [&r](int offset, EnhancedDetailFrame& frame) {
    return LoadEnhancedDetailReference(r, offset, frame);
  };
}

}  // namespace

StageResult GenerateFeatureDetail(AttemptState& state) {
  AttemptStageRecords& records = state.records;
  AttemptPasteRecord& paste = state.paste;
  const int mode = GeneratedDetailChoice(state.settings.generated_feature_detail);
  // Skipping leaves generated_detail_ran unset, so a later call may still run the stage. The test
  // of decode.edited also protects the dereference made when the context is filled.
  if (records.generated_detail_ran || !paste.uhd_applied || !state.decode.edited ||
      !GeneratedDetailWanted(mode, state.decisions.non_default_controls, &records.uhd_feature_map)) {
    return StageResult::kNext;
  }
  // Set before the work, so a run that fails or is cancelled is not repeated for this attempt.
  records.generated_detail_ran = true;
  const GeneratedFeaturePackOnce& pack = ReadAttemptGeneratedPack(state);
  // The band join and enhanced temporal detail read the prepared UHD source the reprojection used.
  const auto uhd = paste.uhd_readiness;
  const UhdDetailSource* source = uhd != nullptr ? &uhd->source : nullptr;

  GeneratedDetailContext context;
  context.mode = mode;
  context.edit_active = state.decisions.non_default_controls;
  context.pack_status = pack.status;
  context.pack = &pack.pack;
  context.pack_path = pack.path;
  context.native_side = paste.uhd_native_dimension;
  context.generation = &state.decode.edited->rgb;
  context.feature_map = &records.uhd_feature_map;
  context.appearance = &records.uhd_appearance;
  context.edit_support = &records.uhd_edit_support;
  context.pull_field = &paste.uhd_field;
  context.source = source;
  context.alignment = paste.uhd_registration;
  context.detail_consistency_active = state.decisions.detail_gate;
  context.detail_consistency_mode = state.settings.detail_consistency;
  // The current generation's landmarks: the feature trajectory's when it stabilised them, else the
  // keyframe stabilizer's refinement of its blend.
  const std::vector<Point2d>& trajectory = records.detail.feature_trajectory.edited_landmarks;
  // Copied into the context, unlike the pixel buffers, which are passed as pointers.
  context.landmarks = trajectory.empty() ? paste.refined_landmarks : trajectory;
  context.neighbour_cache_hits = &records.enhanced_neighbour_cache_hits;
  // Both conditions are needed: a mouth policy of 1 with the automatic flag set gives false, and
  // BandJoin is skipped.
  context.automatic_mouth =
      state.settings.uhd_pixel_policy.mouth == 0 && state.settings.uhd_pixel_policy.automatic_source;
  context.preservation = records.preservation;
  context.velocity = &paste.velocity;
  context.shutter_fraction = state.settings.motion_blur_shutter_fraction;
  context.cache = &state.renderer.References();
  context.key = state.decode.key;
  // Runs when the stage asks, not while the context is built. The shared_ptr<void> still destroys
  // the RuntimeLease properly, because make_shared records the concrete type's destruction.
  context.acquire_lease = [&state] { return std::make_shared<RuntimeLease>(AttemptLease(state)); };
  context.provider = [&state] { return ModelSet(state).Loaded().live_portrait.FullDecoderProvider(); };
  context.stage_cancelled = [&state](const char* stage) { return state.cancellation->StageCancelled(stage); };
  context.cancel = [&state] { return state.ExchangeCancelled(); };
  std::unique_ptr<EnhancedTemporalBinding> enhanced;
  // Comes last because it copies callbacks, pack, mode and side out of the context. The binding is
  // declared in this scope so that it is still alive while the loader runs.
  BindEnhancedTemporal(state, source, context, enhanced);

  GeneratedDetailResult result;
  // On cancellation nothing from the result is moved into the paste record, so a half-finished
  // delta cannot be pasted.
  if (!RunGeneratedDetail(context, result)) return StageResult::kEnd;
  // Assigned even when empty, so a degraded run also replaces whatever correction was there. The
  // notice below is written only when there is one, which keeps an earlier notice.
  paste.uhd_generated_correction = std::move(result.delta);
  if (!result.notice.empty()) paste.generated_detail_notice = std::move(result.notice);
  // Eligibility is only ever withdrawn here; a publishable result does not restore it if another
  // stage has already cleared it.
  if (!result.publishable) records.completed_eligible = false;
  return StageResult::kNext;
}

}  // namespace quorbelix::native
