#include "renderer/attempt/keyframe_stabilizer_stage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "core/diagnostic_log.h"
#include "detail/dense_flow_scope.h"
#include "imaging/face_alignment.h"
#include "imaging/task_group.h"
#include "renderer/attempt/attempt_neighbour_services.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/neighbour_geometry.h"
#include "renderer/attempt/temporal_stages.h"
#include "temporal/keyframe_interpolation.h"
#include "temporal/keyframe_options.h"
#include "tracking/primitives/frame_center.h"

namespace quorbelix::native {
namespace {

TelemetryTimePoint Now(const std::function<TelemetryTimePoint()>& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

std::string Fixed(double value) { return std::to_string(value); }

double MeanOf(const cv::Mat& image) { return image.empty() ? 0.0 : cv::mean(image)[0]; }

// The carried estimates over the accepted generations (amount, carried edit flow and carried
// registration), interpolated on tasks while the payloads blend; they read only the generations.
struct CarriedEstimates {
  cv::Mat amount;
  Status amount_status;
  bool edit_flow = false;  // wanted and some generation has both flows
  Status edit_flow_status;
  cv::Mat forward, backward, edit_flow_weight;
  bool registration = false;  // wanted and some generation has a registration
  Status registration_status;
  cv::Mat displacement;
};

void StartCarriedEstimates(const KeyframeStabilizerContext& context,
                           const std::vector<const KeyframeGeneration*>& accepted, CarriedEstimates& carried,
                           TaskGroup& tasks) {
  tasks.Run([&context, &accepted, &carried] {
    std::vector<KeyframeSample> samples;
    for (const KeyframeGeneration* g : accepted)
      samples.push_back({nullptr, g->generation_map, g->trust_mask, g->weight});
    carried.amount_status =
        KeyframeGenerationAmount(samples, context.amount, carried.amount, KeyframeExecutionOptions{});
  });
  if (context.edit_flow_wanted) {
    for (const KeyframeGeneration* g : accepted) {
      carried.edit_flow =
          carried.edit_flow || (!g->edit_flow_forward.empty() && !g->edit_flow_backward.empty());
    }
    if (carried.edit_flow) {
      tasks.Run([&context, &accepted, &carried] {
        std::vector<KeyframeEditFlowSample> flows;
        for (const KeyframeGeneration* g : accepted) {
          if (g->edit_flow_forward.empty() || g->edit_flow_backward.empty()) continue;
          flows.push_back(
              {&g->edit_flow_forward, &g->edit_flow_backward, g->generation_map, g->trust_mask, g->weight});
        }
        carried.edit_flow_status = InterpolateKeyframeEditFlow(flows, context.amount, carried.forward,
                                                               carried.backward, carried.edit_flow_weight);
      });
    }
  }
  if (context.registration_wanted) {
    for (const KeyframeGeneration* g : accepted)
      carried.registration = carried.registration || !g->registration.empty();
    if (carried.registration) {
      tasks.Run([&context, &accepted, &carried] {
        std::vector<KeyframeDisplacementSample> displacements;
        for (const KeyframeGeneration* g : accepted) {
          if (!g->registration.empty())
            displacements.push_back({&g->registration, g->generation_map, g->trust_mask, g->weight});
        }
        cv::Mat weight;
        carried.registration_status = InterpolateKeyframeDisplacement(
            displacements, context.amount, carried.displacement, weight, KeyframeExecutionOptions{});
      });
    }
  }
}

// The carried estimates' outcome once the region mask is known. Appends a failed registration's
// message to `diagnostics`.
void FinishCarriedEstimates(CarriedEstimates& carried, KeyframeStabilizerOutcome& outcome,
                            std::string& diagnostics) {
  outcome.amount = carried.amount;
  if (carried.amount_status.ok()) {
    if (!outcome.region_mask.empty()) cv::multiply(outcome.amount, outcome.region_mask, outcome.amount);
    outcome.face_amount = MeanOf(outcome.amount);
  }
  if (carried.edit_flow && carried.edit_flow_status.ok()) {
    cv::Mat& weight = carried.edit_flow_weight;
    if (!outcome.region_mask.empty()) cv::multiply(weight, outcome.region_mask, weight);
    outcome.edit_flow_amount = MeanOf(weight);
    const cv::Mat planes[] = {carried.forward, carried.backward};
    cv::merge(planes, 2, outcome.edit_flow);
    outcome.edit_flow_weight = weight;
  }
  if (carried.registration) {
    if (carried.registration_status.ok()) {
      outcome.registration = carried.displacement;
    } else {
      diagnostics += " registration=" + carried.registration_status.message;
    }
  }
}

// The blend of the current decodes' payloads by `generations` (in share order).
struct PayloadBlendResult {
  KeyframePayloadBlend blend;
  std::array<std::vector<float>, 4> outputs;
  bool applied = false;
};

void BlendPayloadsOf(const KeyframeStabilizerContext& context,
                     std::span<const KeyframeGeneration* const> generations, bool interpolate,
                     PayloadBlendResult& result) {
  result.blend.interpolate = interpolate;
  result.blend.amount = context.amount;
  for (const KeyframeGeneration* g : generations) {
    result.blend.generations.push_back({&g->input, g->generation_map, g->trust_mask, g->weight});
  }
  std::array<const std::vector<float>*, 4> payloads = context.payloads;
  result.applied = BlendKeyframePayloads(result.blend, payloads, result.outputs, context.region_mask);
}

// The payload blend of the generations the preparations accepted, made on a task while their
// workers run and while the carried estimates are interpolated after the joins (it reads only what
// the preparations wrote). It stands for the stage's blend when the workers reject none of those
// generations; else the stage blends again once it has ended.
struct EarlyPayloadBlend {
  bool made = false;
  std::vector<std::size_t> prepared;
  PayloadBlendResult result;
  TaskGroup task;  // the last member: joined before the rest goes

  // Starts the blend of the slots' generations at `accepted`; nothing when there is none or when it
  // cannot be started (the stage then blends after the joins).
  void Start(const KeyframeStabilizerContext& context, const KeyframeStageSlots& slots,
             std::span<const std::size_t> accepted) noexcept {
    if (accepted.empty()) return;
    try {
      prepared.assign(accepted.begin(), accepted.end());
      task.Run([this, &context, &slots] { Make(context, slots); });
    } catch (...) {
      made = false;
    }
  }

  // Joins the blend; `made` then tells whether it stands for the stage's blend of `accepted`.
  void Finish(std::span<const std::size_t> accepted) noexcept {
    try {
      task.Wait();
    } catch (...) {
      made = false;  // Make lets nothing out; a blend that never ran is redone by the caller
    }
    made = made && std::equal(prepared.begin(), prepared.end(), accepted.begin(), accepted.end());
  }

 private:
  void Make(const KeyframeStabilizerContext& context, const KeyframeStageSlots& slots) noexcept {
    try {
      std::vector<const KeyframeGeneration*> generations;
      for (const std::size_t i : prepared) generations.push_back(&slots.generations[i]);
      BlendPayloadsOf(context, generations, true, result);
      made = true;
    } catch (...) {
      // The stage blends after the joins, and meets the failure there if it recurs.
      made = false;
      result = PayloadBlendResult{};
    }
  }
};

}  // namespace

std::string KeyframeSharesText(const KeyframeShares& shares, std::int64_t centre_frame) {
  std::string text;
  for (std::int32_t i = 0; i < shares.count; ++i) {
    const KeyframeShare& share = shares.entries[static_cast<std::size_t>(i)];
    if (i > 0) text += ',';
    text += std::to_string(share.frame - centre_frame) + ":" + Fixed(share.weight);
  }
  return text;
}

Status RunKeyframeStabilizer(KeyframeStabilizerContext& context, KeyframeStabilizerOutcome& outcome) {
  outcome = KeyframeStabilizerOutcome{};
  if (context.moving) {
    outcome.skipped = true;
    outcome.publication_blocked = true;
    return Status::Ok();
  }
  const TelemetryTimePoint start = Now(context.now);
  // Every blend below is scaled by the amount: at 0 the keyframes could not change the face.
  const bool changes_face = context.amount > 0.0;
  const std::int32_t count = context.inputs_ready && changes_face ? context.shares.count : 0;

  context.depth = FaceDepth{};
  if (count > 0 && context.build_depth) {
    const Status depth = context.build_depth(context.depth);
    if (!depth.ok()) {
      context.depth = FaceDepth{};
      WriteDiagnosticLogLine("render keyframe_stabilizer depth skipped reason=" + depth.message);
    }
  }
  if (count > 0 && context.measure_ahead) context.measure_ahead();

  KeyframeStageContext stage = context.stage;
  stage.shares =
      std::span<const KeyframeShare>(context.shares.entries.data(), static_cast<std::size_t>(count));
  stage.centre_frame = context.centre_frame;
  stage.workers.edit_flow_wanted = context.edit_flow_wanted;
  stage.workers.registration_wanted = context.registration_wanted;
  bool complete = true;
  stage.complete = &complete;
  KeyframeStageSlots slots;
  EarlyPayloadBlend early;
  stage.while_workers_run = [&context, &slots, &early](std::span<const std::size_t> prepared) {
    early.Start(context, slots, prepared);
  };
  const Status run = RunKeyframeStage(stage, slots);
  if (run.code == StatusCode::kCancelled) return run;

  std::string keyframes;
  std::string rejected;
  for (std::size_t i = 0; i < slots.generations.size(); ++i) {
    const KeyframeShare& share = context.shares.entries[i];
    const std::string offset = std::to_string(share.frame - context.centre_frame);
    const std::string& reason = slots.reasons[i];
    // A colon keeps the reason apart from the keyframe's own text, whose first figure would
    // otherwise run into it.
    keyframes += " k" + offset + "=" + Fixed(share.base_weight) + ":" + Fixed(share.distance_fade) + ":" +
                 reason + ":" + slots.diagnostics[i] + slots.worker_texts[i] +
                 ":ms=" + Fixed(slots.elapsed_ms[i]);
    if (!reason.empty()) {
      rejected += " offset" + offset + "=" + reason;
      if (detail::IsRetryableReferenceRejection(reason)) outcome.publication_blocked = true;
    } else if (share.frame == context.centre_frame) {
      const cv::Mat& trust = slots.generations[i].trust_mask;
      outcome.frame_trust = trust.empty() ? 1.0 : MeanOf(trust);
    }
    if (slots.foreign_reuses[i] != 0 || slots.transient_fallbacks[i] != 0) outcome.publication_blocked = true;
  }
  if (!complete) outcome.publication_blocked = true;

  std::vector<std::size_t> accepted_shares;
  for (std::size_t i = 0; i < slots.reasons.size(); ++i) {
    if (slots.reasons[i].empty()) accepted_shares.push_back(i);
  }
  const std::vector<const KeyframeGeneration*> accepted = AcceptedKeyframeGenerations(slots);
  outcome.accepted = static_cast<std::int32_t>(accepted.size());
  std::string diagnostics;
  if (!accepted.empty()) {
    CarriedEstimates carried;
    TaskGroup carrying;
    StartCarriedEstimates(context, accepted, carried, carrying);
    early.Finish(accepted_shares);
    PayloadBlendResult blended;
    if (early.made && run.ok()) {
      blended = std::move(early.result);
    } else {
      BlendPayloadsOf(context, accepted, run.ok(), blended);
    }
    carrying.Wait();
    const KeyframePayloadBlend& blend = blended.blend;
    outcome.applied = blended.applied;
    outcome.payloads = std::move(blended.outputs);
    outcome.status = blend.status;
    if (outcome.status.ok()) {
      outcome.region_mask = blend.region_mask;
      if (!outcome.region_mask.empty()) outcome.region_coverage = MeanOf(outcome.region_mask);
      FinishCarriedEstimates(carried, outcome, diagnostics);
    } else {
      outcome.publication_blocked = true;
    }
  }

  if (context.stage.stage_cancelled && context.stage.stage_cancelled("keyframe-stabilizer")) {
    return Status::Error(StatusCode::kCancelled, "Keyframe stabilizer cancelled");
  }
  outcome.elapsed_ms = TelemetryIntervalMs(start, Now(context.now));

  const KeyframeStabilizerSettings& s = context.settings;
  const double size_share = s.strength > 0.0 ? context.amount / (s.strength / 100.0) : 0.0;
  outcome.line =
      "render keyframe_stabilizer strength=" + Fixed(s.strength) + " size_share=" + Fixed(size_share) +
      " placement=" + (s.manual ? "manual" : "every_n") +
      " manual_keyframes=" + std::to_string(s.manual_keyframes) + " interval=" + std::to_string(s.interval) +
      " offset=" + std::to_string(s.offset) + " region=" + std::to_string(s.region) +
      " expand=" + Fixed(s.expand) + " softness=" + Fixed(s.softness) +
      " region_coverage=" + Fixed(outcome.region_coverage) +
      " edit_flow_amount=" + Fixed(outcome.edit_flow_amount) + " face_amount=" + Fixed(outcome.face_amount) +
      " registration_carried=" + (outcome.registration.empty() ? "0" : "1") +
      " depth_confidence=" + Fixed(context.depth.reliability) +
      " shot=" + std::to_string(context.shot.first) + "," + std::to_string(context.shot.last) +
      " unknown_boundaries=" + std::to_string(context.unknown_boundaries) +
      " shares=" + KeyframeSharesText(context.shares, context.centre_frame) +
      " keyframe_frame_trust=" + (outcome.frame_trust ? Fixed(*outcome.frame_trust) : "none") +
      " keyframes=" + std::to_string(outcome.accepted) + " applied=" + (outcome.applied ? "1" : "0") +
      " elapsed_ms=" + Fixed(outcome.elapsed_ms) + keyframes + diagnostics;
  if (!rejected.empty()) outcome.line += " rejected=" + rejected.substr(1);
  outcome.line += " status=" + (outcome.status.ok() ? std::string("ok") : outcome.status.message);
  WriteDiagnosticLogLine(outcome.line);
  return Status::Ok();
}

}  // namespace quorbelix::native

// ---- The attempt's stage ------------------------------------------------------------------------

namespace quorbelix::native {

// The stage's inputs that depend only on the converted frame, the prepared face and the ledger,
// made on one task while the UHD detail preparation runs: the face depth, the registration
// support, the current footage crop, the keyframes' footage crops and the motion steps between
// them (each on a task of its own). The stage takes each where it would make it, and only when
// it was made from what the stage reads itself.
struct KeyframeInputsAhead {
  std::shared_ptr<const PreparedSourceCache::Value> prepared;
  cv::Mat frame;                  // the converted current frame
  DenseFlowOptions flow_options;  // the render's, for the motion steps

  FaceDepth depth;
  Status depth_status;
  FaceDepth fit_depth;  // what the motion fits read: `depth`, or none after its failure, as the stage
  std::vector<float> support;
  Status support_status;
  cv::Mat support_map;  // 512 x 512 over `support`, when it was made
  cv::Mat footage;
  bool footage_sampled = false;
  // 0 while the task has not settled `footage`; then 1, sampled and read-only from here on, or 2,
  // not sampled. Settled on every path of the task, which samples it first.
  std::atomic<int> footage_state{0};
  struct Crop {
    std::int32_t offset = 0;
    cv::Mat frame;  // the ledger's
    cv::Mat crop;
    bool sampled = false;
  };
  std::vector<Crop> crops;
  KeyframeGenerationContext measuring;  // the staleness test and fit_depth
  KeyframeMotionPrefetch motion;
  bool made = false;  // the task reached its end
  TaskGroup task;     // the last member

  ~KeyframeInputsAhead() {
    Join();
    motion.Drop();  // the steps the stage did not take over
  }
  void Join() noexcept {
    try {
      task.Wait();
    } catch (...) {
      made = false;  // Make lets nothing out
    }
  }
  void Make() noexcept;
};

namespace {

KeyframeStabilizerSettings SummarySettings(const AttemptSettings& settings) {
  KeyframeStabilizerSettings s;
  s.strength = settings.keyframe_stabilizer;
  s.manual = settings.keyframe_placement_rule.manual;
  s.manual_keyframes = settings.manual_keyframe_frames.size();
  s.interval = settings.keyframe_interval;
  s.offset = settings.keyframe_offset;
  s.region = settings.keyframe_region;
  s.expand = settings.keyframe_region_expand;
  s.softness = settings.keyframe_region_softness;
  return s;
}

// The frame's keyframe shares within the shot the neighbour stage found (the clip when it found
// none): at a fractional time when Temporal Consistency follows it, else at the centre frame.
bool FrameShares(const AttemptState& state, const KeyframeShot& shot, std::int64_t centre,
                 KeyframeShares& out) {
  const double time = state.arguments.frame_time;
  const double first = state.arguments.clip_first_frame;
  const double last = state.arguments.clip_last_frame;
  const bool fractional = state.settings.temporal_consistency != 0 && time != std::floor(time) &&
                          std::isfinite(first) && std::isfinite(last) && first <= last &&
                          time >= first - 1.0 && time <= last + 1.0;
  const KeyframePlacement& placement = state.settings.keyframe_placement_rule;
  return fractional ? KeyframeSharesAtTime(time, placement, shot, out)
                    : KeyframeSharesForFrame(centre, placement, shot, out);
}

std::vector<Point2d> CropLandmarksOf(const PreparedSourceCache::Value& prepared) {
  std::vector<Point2d> points;
  points.reserve(prepared.landmarks.size());
  for (const Point2d& p : prepared.landmarks) points.push_back(TransformPoint(prepared.crop.forward, p));
  return points;
}

KeyframeRegionMaskInputs KeyframeRegionInputs(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
  KeyframeRegionMaskInputs inputs;
  inputs.settings = KeyframeRegionMaskSettings(settings.keyframe_region, settings.keyframe_region_expand,
                                               settings.keyframe_region_softness);
  inputs.landmarks = prepared.landmarks;
  inputs.crop = prepared.crop;
  inputs.crop_landmarks = CropLandmarksOf(prepared);
  inputs.acquire_lease = [&state] { return std::make_shared<RuntimeLease>(AttemptLease(state)); };
  inputs.refine = [&state](const float* crop, std::span<const Point2d> prior, std::vector<Point2d>& points) {
    return ModelSet(state).Loaded().refiner.RefineGeneratedCrop(crop, prior, points);
  };
  return inputs;
}

void BindKeyframeWorkers(AttemptState& state, KeyframeWorkerContext& workers) {
  workers.detail_consistency_active = state.decisions.detail_gate && state.records.detail_mode != 0;
  workers.reference_cache = &state.renderer.References();
  workers.decoded_cache = &state.renderer.DecodedResults();
  workers.frame_local_cache = state.renderer.FrameLocalReferences();
  workers.frame_local_flags = &state.records.frame_local_flags;
  AttemptCancellation* cancellation = state.cancellation.get();
  workers.stale = [cancellation] { return cancellation->AttemptIsStale(); };
  workers.epoch_current = [&state] {
    return state.renderer.PreparedSources().Epoch() == state.epochs.prepared_source;
  };
}

void BindKeyframeGeneration(AttemptState& state, const KeyframeStabilizerContext& stabilizer,
                            const cv::Mat& footage, const cv::Mat& support,
                            AttemptNeighbourServices& services, KeyframeGenerationContext& generation) {
  const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
  services.temporal.detail_crop = prepared.crop;
  // The neighbour window's offsets and the frames it kept for the keyframes.
  if (state.temporal) services.temporal.window = state.temporal->window;
  services.temporal.ledger = state.records.ledger.get();
  BindNeighbourGeometry(state, services);
  NeighbourGeometryContext& neighbours = services.neighbours;
  generation.detail_products = &neighbours.detail_products;
  generation.build_products = [&neighbours](std::int32_t offset, const cv::Mat& frame,
                                            const std::string& label) {
    BuildNeighbourDetailProducts(neighbours, offset, frame, label);
  };
  generation.classify_products = [&neighbours](std::int32_t offset, const cv::Mat& frame,
                                               const std::string& label) {
    ClassifyNeighbourDetailProducts(neighbours, offset, frame, label);
  };
  generation.sample_products_crop = [&neighbours](std::int32_t offset, const cv::Mat& frame) {
    SampleNeighbourDetailCrop(neighbours, offset, frame);
  };
  generation.ledger = services.temporal.ledger;
  generation.tracking = neighbours.tracking;
  generation.classify = [&neighbours](const DetailNeighborStorage& storage, NeighbourFrameGeometry& out) {
    return ClassifyNeighbourGeometry(neighbours, storage, out);
  };
  generation.current_frame = state.records.frame;
  generation.current_label = state.source_identity;
  generation.current_landmarks = prepared.landmarks;
  generation.current_plan = prepared.edge_fill_plan;
  generation.current_crop = prepared.crop;
  generation.plans = &neighbours.plans;
  generation.footage = footage;
  generation.support = support;
  generation.native_detail_crop = neighbours.native_detail_crop;
  const KeyframeShot shot = stabilizer.shot;
  const std::int64_t centre = stabilizer.centre_frame;
  generation.in_current_shot = [shot, centre](std::int32_t offset) {
    return centre + offset >= shot.first && centre + offset <= shot.last;
  };
  AttemptCancellation* cancellation = state.cancellation.get();
  generation.stale = [cancellation] { return cancellation->AttemptIsStale(); };
  BindCanonicalPreparation(state, stabilizer.registration_wanted, services);
  generation.sample_and_prepare = services.SampleAndPrepare();
  generation.prepare = services.Prepare();
}

// The offsets of the footage the keyframes' motion steps compare: a keyframe's own, or for the
// current frame its in-shot neighbours'.
std::vector<std::int32_t> FootageOffsetsAhead(const KeyframeShares& shares, std::int64_t centre,
                                              const KeyframeShot& shot) {
  std::vector<std::int32_t> offsets;
  for (std::int32_t i = 0; i < shares.count; ++i) {
    const std::int64_t frame = shares.entries[static_cast<std::size_t>(i)].frame;
    if (frame != centre) {
      offsets.push_back(static_cast<std::int32_t>(frame - centre));
      continue;
    }
    for (const std::int64_t neighbour : {frame - 1, frame + 1}) {
      if (neighbour >= shot.first && neighbour <= shot.last)
        offsets.push_back(static_cast<std::int32_t>(neighbour - frame));
    }
  }
  return offsets;
}

// The frame's shot (the neighbour window's shot index, else the clip), centre frame and shares.
struct FrameKeyframes {
  KeyframeShot shot;
  std::int32_t unknown_boundaries = 0;
  std::int64_t centre_frame = 0;
  KeyframeShares shares;
};

FrameKeyframes KeyframesOfFrame(const AttemptState& state) {
  const AttemptStageRecords& records = state.records;
  const double first = state.arguments.clip_first_frame;
  const double last = state.arguments.clip_last_frame;
  FrameKeyframes out;
  const bool indexed = records.shot.first <= records.shot.last;
  out.shot = indexed ? records.shot : KeyframeShotForClip(first, last);
  out.unknown_boundaries = indexed ? records.unknown_boundaries : 0;
  out.centre_frame = static_cast<std::int64_t>(ClampedFrameCenter(state.arguments.frame_time, first, last));
  if (!FrameShares(state, out.shot, out.centre_frame, out.shares)) out.shares = KeyframeShares{};
  return out;
}

bool SameFlowOptions(const DenseFlowOptions& a, const DenseFlowOptions& b) {
  return a.backend == b.backend && a.device == b.device;
}

// Joins the inputs made ahead and takes them from the state; null unless the task made them all,
// from the prepared source the stage reads.
std::shared_ptr<KeyframeInputsAhead> TakeKeyframeInputsAhead(AttemptState& state) {
  std::shared_ptr<KeyframeInputsAhead> ahead = std::move(state.keyframe_inputs_ahead);
  state.keyframe_inputs_ahead.reset();
  if (ahead == nullptr) return nullptr;
  ahead->Join();
  if (!ahead->made || ahead->prepared != state.localisation.prepared) return nullptr;
  return ahead;
}

// What the stabilizer made, kept for the stages after it; an applied one replaces the current
// generation's payloads.
void RecordKeyframeOutcome(AttemptState& state, KeyframeStabilizerOutcome& outcome,
                           std::vector<Point2d>& refined) {
  AttemptStageRecords& records = state.records;
  records.keyframes_applied = outcome.applied;
  records.keyframe_amount = outcome.amount;
  records.keyframe_region_mask = outcome.region_mask;
  records.keyframe_edit_flow = outcome.edit_flow;
  records.keyframe_edit_flow_weight = outcome.edit_flow_weight;
  records.keyframe_registration = outcome.registration;
  records.keyframe_frame_trust = outcome.frame_trust;
  if (outcome.applied) {
    ReplaceCurrentGeneration(state, outcome.payloads[0], &outcome.payloads[1]);
    records.keyframe_neutral_rgb = std::move(outcome.payloads[2]);
    records.keyframe_neutral_visibility = std::move(outcome.payloads[3]);
    if (!refined.empty()) state.paste.refined_landmarks = std::move(refined);
  }
}

}  // namespace

void KeyframeInputsAhead::Make() noexcept {
  // Whoever waits for the footage is answered however the task ends.
  struct FootageSettled {
    std::atomic<int>& state;
    ~FootageSettled() {
      int unsettled = 0;
      state.compare_exchange_strong(unsettled, 2, std::memory_order_release);
      state.notify_all();
    }
  } settled{footage_state};
  const ScopedDenseFlowExecution scope(flow_options);
  try {
    // The footage first: the UHD detail preparation that starts beside this task waits for it
    // instead of sampling it again.
    footage_sampled = SampleFootageCrop(frame, prepared->crop, footage).ok();
    footage_state.store(footage_sampled ? 1 : 2, std::memory_order_release);
    footage_state.notify_all();
    depth_status = BuildCanonicalFaceDepth(prepared->landmarks, depth);
    if (depth_status.ok()) fit_depth = depth;
    support_status = GeneratedFaceRegistrationSupport(CropLandmarksOf(*prepared), support);
    if (support_status.ok() && support.size() == 512u * 512u)
      support_map = cv::Mat(512, 512, CV_32FC1, support.data()).clone();
    for (Crop& crop : crops) {
      crop.sampled = SampleFootageCrop(crop.frame, prepared->crop, crop.crop).ok();
      if (footage_sampled && crop.sampled && !support_map.empty())
        motion.Start(measuring, footage, crop.crop, support_map);
    }
    made = true;
  } catch (...) {
    made = false;  // the stage makes its inputs itself
  }
}

void StartKeyframeInputsAhead(AttemptState& state) {
  const AttemptStageRecords& records = state.records;
  if (state.keyframe_inputs_ahead || TasksRunSequentially() || state.settings.keyframe_stabilizer <= 0.0 ||
      !state.localisation.prepared || !(records.keyframe_share > 0.0) || !state.cancellation ||
      records.frame.empty() || records.frame.type() != CV_32FC3) {
    return;
  }
  const FrameKeyframes keyframes = KeyframesOfFrame(state);
  if (keyframes.shares.count <= 0) return;
  auto ahead = std::make_shared<KeyframeInputsAhead>();
  ahead->prepared = state.localisation.prepared;
  ahead->frame = records.frame;
  ahead->flow_options = CurrentDenseFlowOptions();
  if (records.ledger) {
    const std::vector<const DetailFrameLedger::Entry*> frames = records.ledger->FramesFor(8);
    for (const std::int32_t offset :
         FootageOffsetsAhead(keyframes.shares, keyframes.centre_frame, keyframes.shot)) {
      const auto entry =
          std::find_if(frames.begin(), frames.end(),
                       [offset](const DetailFrameLedger::Entry* e) { return e->frame.offset == offset; });
      if (entry != frames.end() && !(*entry)->frame.image.empty())
        ahead->crops.push_back({offset, (*entry)->frame.image, cv::Mat(), false});
    }
  }
  AttemptCancellation* cancellation = state.cancellation.get();
  ahead->measuring.stale = [cancellation] { return cancellation->AttemptIsStale(); };
  ahead->measuring.depth = &ahead->fit_depth;
  KeyframeInputsAhead* own = ahead.get();
  own->task.Run([own] { own->Make(); });
  state.keyframe_inputs_ahead = std::move(ahead);
}

std::function<cv::Mat(const FloatRgbFrame&)> KeyframeFootageAhead(const AttemptState& state) {
  const std::shared_ptr<KeyframeInputsAhead>& ahead = state.keyframe_inputs_ahead;
  if (!ahead || ahead->prepared != state.localisation.prepared) return {};
  return [ahead](const FloatRgbFrame& of) {
    const cv::Mat& frame = ahead->frame;
    if (frame.data == nullptr || frame.type() != CV_32FC3 || !SameFramePixels(FrameView(frame), of))
      return cv::Mat();
    ahead->footage_state.wait(0, std::memory_order_acquire);
    if (ahead->footage_state.load(std::memory_order_acquire) != 1) return cv::Mat();
    return ahead->footage;
  };
}

// The working frame, the current footage crop and the registration support (built on a task
// beside the frame's conversion: it reads only the landmarks), or those made ahead from this
// frame's face; none for a stage whose amount is 0, which prepares no keyframe. Answers false when
// the conversion was cancelled.
bool TakeFootageAndSupport(AttemptState& state, const PreparedSourceCache::Value& prepared,
                           const KeyframeInputsAhead* ahead, KeyframeStabilizerContext& context,
                           cv::Mat& footage, cv::Mat& support) {
  std::vector<float> registration_support;
  Status support_status;
  TaskGroup support_task;
  if (context.amount > 0.0 && ahead == nullptr) {
    support_task.Run([&prepared, &registration_support, &support_status] {
      support_status = GeneratedFaceRegistrationSupport(CropLandmarksOf(prepared), registration_support);
    });
  }
  const Status converted = context.amount > 0.0 ? ConvertCurrentFrame(state) : Status::Ok();
  if (converted.code == StatusCode::kCancelled) return false;
  if (converted.ok() && context.amount > 0.0) {
    CurrentFootageCrop& current = state.records.detail.footage;
    if (ahead != nullptr && ahead->footage_sampled && current.kept.empty() &&
        ahead->frame.data == state.records.frame.data && ahead->frame.size == state.records.frame.size)
      current.kept = ahead->footage;
    const bool sampled = FootageCrop(state, footage).ok();
    if (ahead != nullptr) {
      if (sampled && ahead->support_status.ok() && !ahead->support_map.empty()) {
        support = ahead->support_map;
        context.inputs_ready = true;
      }
    } else {
      support_task.Wait();
      if (sampled && support_status.ok() && registration_support.size() == 512u * 512u) {
        support = cv::Mat(512, 512, CV_32FC1, registration_support.data()).clone();
        context.inputs_ready = true;
      }
    }
  }
  return true;
}

StageResult StabilizeAttemptKeyframes(AttemptState& state) {
  AttemptStageRecords& records = state.records;
  const AttemptSettings& settings = state.settings;
  if (!state.decode.committed_current || !state.decode.edited || !state.localisation.prepared ||
      settings.keyframe_stabilizer <= 0.0) {
    return StageResult::kNext;
  }
  const inference::LivePortraitDecodeResult& edited = *state.decode.edited;
  const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
  const auto neutral = prepared.readiness.LoadBoth().first;
  if (edited.public_dimension != 512 || !neutral) return StageResult::kNext;

  KeyframeStabilizerContext context;
  context.moving = state.commits->ClassifyEditCadence(state.generations.admitted).moving;
  KeyframeStabilizerOutcome outcome;
  if (context.moving) {
    RunKeyframeStabilizer(context, outcome);
    records.completed_eligible = false;
    return StageResult::kNext;
  }
  const TelemetryTimePoint start = std::chrono::steady_clock::now();
  context.settings = SummarySettings(settings);
  context.amount = records.keyframe_share;
  const FrameKeyframes keyframes = KeyframesOfFrame(state);
  context.shot = keyframes.shot;
  context.unknown_boundaries = keyframes.unknown_boundaries;
  context.centre_frame = keyframes.centre_frame;
  context.shares = keyframes.shares;

  const bool preserving = state.decisions.preserving && state.decisions.non_default_controls;
  context.edit_flow_wanted = preserving;
  context.registration_wanted = preserving && records.preservation > 0.0 && settings.uhd_mouth_pixels == 0 &&
                                settings.automatic_mouth_source == 0;

  // What was made beside the UHD detail preparation, when it was made from this frame's face.
  const std::shared_ptr<KeyframeInputsAhead> ahead = TakeKeyframeInputsAhead(state);

  // The face depth the keyframes' motion fits read is built on a task meanwhile, when keyframes
  // may be prepared; the stabilizer takes it at its depth step.
  FaceDepth early_depth;
  Status early_depth_status;
  TaskGroup depth_task;
  const bool depth_ahead = context.amount > 0.0 && context.shares.count > 0;
  if (depth_ahead && ahead != nullptr) {
    early_depth = ahead->depth;
    early_depth_status = ahead->depth_status;
  } else if (depth_ahead) {
    depth_task.Run([&prepared, &early_depth, &early_depth_status] {
      early_depth_status = BuildCanonicalFaceDepth(prepared.landmarks, early_depth);
    });
  }

  // The keyframes' footage the motion steps will compare (a keyframe's own, or for the current
  // frame its in-shot neighbours') is sampled from the ledger's frames on tasks meanwhile, unless
  // it was sampled ahead; what the stage never asks for is dropped when it ends.
  struct FootageAhead {
    TemporalStages* temporal = nullptr;
    ~FootageAhead() {
      if (temporal != nullptr) temporal->DropNativeDetailCropsAhead();
    }
  } footage_ahead;
  if (depth_ahead) {
    TemporalStages& temporal = AttemptTemporalStages(state);
    footage_ahead.temporal = &temporal;
    temporal.ledger = records.ledger.get();
    temporal.detail_crop = prepared.crop;
    if (ahead != nullptr) {
      for (const KeyframeInputsAhead::Crop& crop : ahead->crops)
        temporal.AdoptNativeDetailCropAhead(crop.offset, crop.frame, prepared.crop, crop.crop, crop.sampled);
    }
    temporal.SampleNativeDetailCropsAhead(
        FootageOffsetsAhead(context.shares, context.centre_frame, context.shot));
  }

  cv::Mat footage;
  cv::Mat support;
  if (!TakeFootageAndSupport(state, prepared, ahead.get(), context, footage, support))
    return StageResult::kEnd;

  AttemptNeighbourServices services(state);
  KeyframeGenerationContext generation;
  BindKeyframeGeneration(state, context, footage, support, services, generation);
  context.build_depth = [&](FaceDepth& depth) {
    if (!depth_ahead) return BuildCanonicalFaceDepth(prepared.landmarks, depth);
    depth_task.Wait();
    depth = early_depth;
    return early_depth_status;
  };
  generation.depth = &context.depth;
  KeyframeStageContext& stage = context.stage;
  stage.prepare = [&generation](std::int32_t offset, double weight, KeyframeGeneration& out,
                                std::string& text) {
    return PrepareKeyframeGeneration(generation, offset, weight, out, text);
  };
  stage.stage_cancelled = [&state](const char* name) { return state.cancellation->StageCancelled(name); };
  BindKeyframeWorkers(state, stage.workers);
  bool complete = true;
  generation.complete = &complete;
  stage.frame_local_hits = state.memory != nullptr ? &state.memory->frame_local_hits : nullptr;

  const std::vector<float>* neutral_rgb = &neutral->neutral_rgb;
  const std::vector<float>* neutral_visibility = &neutral->neutral_visibility;
  context.payloads = {&edited.rgb, &edited.visibility, neutral_rgb, neutral_visibility};
  std::vector<Point2d> refined;
  context.region_mask = [&](const std::vector<float>& blended) {
    return RefineAndBuildKeyframeRegionMask(KeyframeRegionInputs(state), blended, refined);
  };

  // The keyframes' motion steps are measured ahead, at the same time, while they are prepared in
  // turn; they start once the face depth their fits read is built. Those measured beside the UHD
  // detail preparation (from the depth the stage took from there) are taken over first, and only
  // those the stage would have started are kept.
  KeyframeMotionPrefetch prefetch;
  context.measure_ahead = [&context, &generation, &prefetch, &ahead, depth_ahead] {
    std::vector<std::int32_t> offsets;
    for (std::int32_t i = 0; i < context.shares.count; ++i) {
      offsets.push_back(static_cast<std::int32_t>(context.shares.entries[static_cast<std::size_t>(i)].frame -
                                                  context.centre_frame));
    }
    const bool adopt =
        ahead != nullptr && depth_ahead && SameFlowOptions(ahead->flow_options, CurrentDenseFlowOptions());
    if (adopt) prefetch.Adopt(ahead->motion, &context.depth);
    PrefetchKeyframeMotion(generation, offsets, prefetch);
    if (adopt) prefetch.DropUnasked();
    generation.prefetched = &prefetch;
  };
  const Status status = RunKeyframeStabilizer(context, outcome);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kKeyframeStabilizer,
                                       TelemetryIntervalMs(start, std::chrono::steady_clock::now()));
  if (status.code == StatusCode::kCancelled) return StageResult::kEnd;
  if (outcome.publication_blocked || !complete) records.completed_eligible = false;

  RecordKeyframeOutcome(state, outcome, refined);
  return StageResult::kNext;
}

}  // namespace quorbelix::native
