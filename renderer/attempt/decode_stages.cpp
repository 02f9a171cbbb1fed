// The neutral and edited decodes of the render attempt.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "core/interactive_policy.h"
#include "core/platform.h"
#include "detail/dense_flow_scope.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "detail/uhd/uhd_detail_source.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "imaging/face_alignment.h"
#include "imaging/task_group.h"
#include "inference/runtime/inference_termination.h"
#include "platform/system_facts.h"
#include "renderer/adaptive_preview_samples.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/edited_decode_ahead.h"
#include "renderer/attempt/feature_trajectory_stage.h"
#include "renderer/attempt/keyframe_stabilizer_stage.h"
#include "renderer/attempt/moving_descriptor.h"
#include "renderer/host_frame_conversion.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;
using Value = PreparedSourceCache::Value;

double Since(Clock::time_point start) { return TelemetryIntervalMs(start, Clock::now()); }

std::string DecodeTimings(const inference::LivePortraitDecodeTimings& t, bool native) {
  std::string text = " controls_ms=" + std::to_string(t.controls_ms) + " w_ms=" + std::to_string(t.w_ms) +
                     " w_prediction_ms=" + std::to_string(t.w_prediction_ms) +
                     " w_output_copy_ms=" + std::to_string(t.w_output_copy_ms) +
                     " g_ms=" + std::to_string(t.g_ms) +
                     " g_prediction_ms=" + std::to_string(t.g_prediction_ms) +
                     " g_output_copy_ms=" + std::to_string(t.g_output_copy_ms);
  if (native) text += " native_decoder_ms=" + std::to_string(t.native_decoder_ms);
  return text + " output_conversion_ms=" + std::to_string(t.output_conversion_ms);
}

Value::DecoderIdentity DecoderOf(const inference::LivePortraitDecodeResult& decode) {
  return {decode.graph_identity, decode.backend, decode.runtime_identity, decode.native_dimension,
          decode.public_dimension};
}

// The value's landmarks in crop pixels, without the contour (108..144) and the irises (197, 198).
std::vector<Point2d> RegistrationLandmarks(const Value& value) {
  std::vector<Point2d> points;
  for (std::size_t i = 0; i < value.landmarks.size(); ++i) {
    if ((i >= 108 && i <= 144) || i == 197 || i == 198) continue;
    points.push_back(TransformPoint(value.crop.forward, value.landmarks[i]));
  }
  return points;
}

std::vector<Point2d> CropLandmarks(const Value& value) {
  std::vector<Point2d> points;
  points.reserve(value.landmarks.size());
  for (const Point2d& p : value.landmarks) points.push_back(TransformPoint(value.crop.forward, p));
  return points;
}

// Converts the current frame once; false when the conversion became obsolete (the attempt ends),
// and a failed conversion fails the attempt.
bool CurrentFrameConverted(AttemptState& state) {
  const Status converted = ConvertCurrentFrame(state);
  if (converted.code == StatusCode::kCancelled) return false;
  if (!converted.ok()) FailAttempt(state, converted);
  return true;
}

// The 512 face crop of the current frame the registration measures against: the one the source
// preparation sampled for this prepared source, else one sampled now.
cv::Mat RegistrationCrop(AttemptState& state, const Value& value) {
  cv::Mat crop;
  std::swap(crop, state.localisation.source_crop);
  if (crop.empty()) SampleFaceCrop(state.records.frame, value.crop.forward, 512, crop);
  return crop;
}

FloatImageView RegistrationSource(const cv::Mat& crop) {
  return {crop.ptr<float>(), 512, 512, 3, static_cast<std::int64_t>(crop.step1())};
}

FloatImageView RegistrationDecode(const float* neutral_rgb) { return {neutral_rgb, 512, 512, 3, 1536}; }

Status EstimateRegistration(const cv::Mat& crop, const float* neutral_rgb,
                            const std::vector<Point2d>& landmarks, NeutralAlignmentResult& registration) {
  return EstimateGeneratedFaceAlignment(RegistrationSource(crop), RegistrationDecode(neutral_rgb), landmarks,
                                        registration);
}

// Writes the registration's line and publishes the neutral decode with it into the value. Answers
// what the value holds afterwards, and in `installed` whether that is this decode.
std::shared_ptr<const Value::NeutralReadiness> PublishRegisteredNeutral(
    AttemptState& state, const Value& value, inference::LivePortraitDecodeResult neutral,
    const NeutralAlignmentResult& registration, bool& installed) {
  WriteDiagnosticLogLine("render neural_registration accepted=" + std::to_string(registration.valid ? 1 : 0) +
                         " dx=" + std::to_string(registration.dx) + " dy=" + std::to_string(registration.dy) +
                         " response=" + std::to_string(registration.response) +
                         " weight=" + std::to_string(FaceAlignmentWeight(registration.response)));
  Value::NeutralReadiness readiness;
  readiness.decoder = DecoderOf(neutral);
  readiness.neutral_rgb = std::move(neutral.rgb);
  readiness.neutral_visibility = std::move(neutral.visibility);
  readiness.registration_dx = registration.dx;
  readiness.registration_dy = registration.dy;
  readiness.registration_response = registration.response;
  readiness.registration_valid = registration.valid;
  installed = false;
  std::shared_ptr<const Value::NeutralReadiness> held = value.readiness.PublishFirstIf(
      [&installed](const Value::NeutralReadiness* slot, const Value::NeutralReadiness&) {
        installed = slot == nullptr;
        return installed;
      },
      std::move(readiness));
  state.renderer.PreparedSources().RefreshSize(state.records.prepared_key, state.localisation.prepared,
                                               "neutral");
  WriteDiagnosticLogLine("render decoded lazy neutral");
  return held;
}

// Registers the neutral decode against the source crop and publishes it into the value; a
// conversion that became obsolete ends the attempt.
StageResult RegisterNeutral(AttemptState& state, const Value& value,
                            inference::LivePortraitDecodeResult neutral) {
  if (!CurrentFrameConverted(state)) return StageResult::kEnd;
  NeutralAlignmentResult registration;
  const Status aligned = EstimateRegistration(RegistrationCrop(state, value), neutral.rgb.data(),
                                              RegistrationLandmarks(value), registration);
  if (!aligned.ok()) FailAttempt(state, aligned);
  bool installed = false;
  PublishRegisteredNeutral(state, value, std::move(neutral), registration, installed);
  return StageResult::kNext;
}

// Writes the refiner's line and, when it succeeded, publishes `copy` with the refined points.
StageResult CommitNeutralFeatures(AttemptState& state, const Value& value, Value::NeutralReadiness copy,
                                  const Status& status, const std::vector<Point2d>& refined,
                                  double elapsed_ms) {
  WriteDiagnosticLogLine(
      "render uhd_feature_landmarks tier=neutral elapsed_ms=" + std::to_string(elapsed_ms) +
      " status=" + (status.ok() ? std::string("ok") : status.message));
  if (!status.ok()) return StageResult::kNext;
  copy.features.clear();
  for (const Point2d& p : refined) {
    copy.features.push_back(static_cast<float>(p.x));
    copy.features.push_back(static_cast<float>(p.y));
  }
  copy.features_ready = true;
  value.readiness.PublishFirstIf(&Value::NeutralReplaces, std::move(copy));
  state.renderer.PreparedSources().RefreshSize(state.records.prepared_key, state.localisation.prepared,
                                               "neutral-features");
  return StageResult::kNext;
}

bool NeutralFeaturesWanted(const AttemptState& state, const Value::NeutralReadiness* held) {
  return state.decisions.detail_stage_wanted && held != nullptr && !held->features_ready;
}

// Refines the landmarks on the neutral decode once; a failure is logged and the attempt goes on.
StageResult RefineNeutralFeatures(AttemptState& state, const Value& value) {
  const auto held = value.readiness.LoadBoth().first;
  if (!NeutralFeaturesWanted(state, held.get())) return StageResult::kNext;
  Value::NeutralReadiness copy = *held;
  const std::vector<Point2d> prior = CropLandmarks(value);
  const auto start = Clock::now();
  std::vector<Point2d> refined;
  Status status;
  {
    RuntimeLease lease = AttemptLease(state);
    if (state.cancellation->StageCancelled("neutral-features")) return StageResult::kEnd;
    status = ModelSet(state).Loaded().refiner.RefineGeneratedCrop(copy.neutral_rgb.data(), prior, refined);
  }
  if (state.cancellation->StageCancelled("neutral-features")) return StageResult::kEnd;
  return CommitNeutralFeatures(state, value, std::move(copy), status, refined, Since(start));
}

// The refiner run on a neutral decode before that decode is published; an exception it threw is
// kept for the place where the run would otherwise have been.
struct NeutralFeaturesAhead {
  std::vector<Point2d> refined;
  Status status;
  double elapsed_ms = 0.0;
  std::exception_ptr error;
};

void RefineNeutralFeaturesAhead(AttemptState& state, const Value& value,
                                const std::vector<float>& neutral_rgb, NeutralFeaturesAhead& ahead) {
  const auto start = Clock::now();
  try {
    RuntimeLease lease = AttemptLease(state);
    ahead.status = ModelSet(state).Loaded().refiner.RefineGeneratedCrop(neutral_rgb.data(),
                                                                        CropLandmarks(value), ahead.refined);
  } catch (...) {
    ahead.error = std::current_exception();
  }
  ahead.elapsed_ms = Since(start);
}

// Where RefineNeutralFeatures would run once `published` (this attempt's neutral decode, when
// `installed`) was published: commits the run made ahead when the value still holds that
// decode, else refines in place.
StageResult CommitNeutralFeaturesAhead(AttemptState& state, const Value& value,
                                       const std::shared_ptr<const Value::NeutralReadiness>& published,
                                       bool installed, const NeutralFeaturesAhead& ahead) {
  const auto held = value.readiness.LoadBoth().first;
  if (!NeutralFeaturesWanted(state, held.get())) return StageResult::kNext;
  if (!installed || held != published) return RefineNeutralFeatures(state, value);
  if (state.cancellation->StageCancelled("neutral-features")) return StageResult::kEnd;
  if (ahead.error) std::rethrow_exception(ahead.error);
  return CommitNeutralFeatures(state, value, *held, ahead.status, ahead.refined, ahead.elapsed_ms);
}

// A lazy UHD detail preparation's outcome, kept until its lines are written.
struct UhdDetailRun {
  Value::UhdDetailHeader header;
  UhdDetailSource source;
  UhdDetailTemporalDiagnostics diagnostics;
  Status prepared;
  double elapsed_ms = 0.0;
};

// The UHD stage's neighbour frames the ledger holds.
std::vector<UhdDetailTemporalFrame> UhdDetailAnchors(const AttemptState& state) {
  std::vector<UhdDetailTemporalFrame> anchors;
  if (state.records.ledger) {
    for (const DetailFrameLedger::Entry* entry : state.records.ledger->FramesFor(kUhdDenoiseStage))
      anchors.push_back({entry->frame.offset, FrameView(entry->frame.image)});
  }
  return anchors;
}

// The preparation itself, from what the render thread read for it (`run.header` and the anchors);
// it reads no other field of the attempt, so it may run on a task.
void PrepareUhdDetailRun(AttemptState& state, std::span<const UhdDetailTemporalFrame> anchors,
                         const std::vector<float>& neutral, const NeutralAlignmentResult* registration,
                         std::function<void()> before_alignment, CancelCallback cancel, UhdDetailRun& run,
                         std::function<cv::Mat(const FloatRgbFrame&)> crop_512_made = {},
                         std::span<const std::shared_ptr<UhdNeighbourCropAhead>> neighbour_crops = {}) {
  const Value& value = *state.localisation.prepared;
  UhdDetailExecutionOptions options;
  options.crop_512_made = std::move(crop_512_made);
  options.neighbour_crops_ahead = neighbour_crops;
  options.cancel = std::move(cancel);
  options.refine = run.header.detail_gate;
  options.neutral_alignment = registration;
  options.before_alignment = std::move(before_alignment);
  options.source_preservation = 1;
  options.native_refinement = run.header.refine;
  options.plate_grain = run.header.plate_grain;
  options.release = &state.paste.release;  // the native planes are freed beside the later stages
  const auto start = Clock::now();
  run.prepared = PrepareTemporalUhdDetailSource(
      FrameView(state.records.frame), value.crop, value.landmarks, neutral,
      static_cast<UhdDetailTemporalDenoiseMode>(run.header.temporal_denoise_mode), anchors, run.source,
      &run.diagnostics, options);
  run.elapsed_ms = Since(start);
}

// Prepares the UHD detail source of the current frame with the neighbours the ledger holds for
// the UHD stage, from `neutral` and its registration (none when null). `before_alignment`, when
// set, is called where the preparation first reads the registration.
void RunUhdDetailPreparation(AttemptState& state, const std::vector<float>& neutral,
                             const NeutralAlignmentResult* registration,
                             std::function<void()> before_alignment, UhdDetailRun& run) {
  StartKeyframeInputsAhead(state);
  run.header = AttemptUhdDetailHeader(state);
  PrepareUhdDetailRun(
      state, UhdDetailAnchors(state), neutral, registration, std::move(before_alignment),
      [&state] { return state.ExchangeCancelled(); }, run, KeyframeFootageAhead(state),
      state.uhd_neighbour_crops_ahead);
  // Taken or not, they serve no later preparation, and their frames' pixels are let go.
  state.uhd_neighbour_crops_ahead.clear();
}

// Starts, on tasks of their own, the 512 crops of the UHD stage's neighbour frames the ledger
// holds through the prepared face's crop, which the lazy UHD detail preparation after the neutral
// decode takes instead of sampling them itself. Only neighbours within the temporal denoise's
// radius are started; a crop the preparation does not take is wasted work, never a change.
void StartUhdNeighbourCropsAhead(AttemptState& state) {
  if (TasksRunSequentially() || !state.records.ledger || !state.uhd_neighbour_crops_ahead.empty()) return;
  const Value::UhdDetailHeader header = AttemptUhdDetailHeader(state);
  const std::int32_t radius = UhdDetailTemporalDenoiseRadius(
      static_cast<UhdDetailTemporalDenoiseMode>(header.temporal_denoise_mode), false);
  const CropTransform& crop = state.localisation.prepared->crop;
  try {
    for (const DetailFrameLedger::Entry* entry : state.records.ledger->FramesFor(kUhdDenoiseStage)) {
      const std::int32_t offset = entry->frame.offset;
      if (offset == 0 || offset < -radius || offset > radius) continue;
      if (auto ahead = UhdNeighbourCropAhead::Start(entry->frame.image, crop))
        state.uhd_neighbour_crops_ahead.push_back(std::move(ahead));
    }
  } catch (const std::bad_alloc&) {
    // The preparation samples what was not started.
  }
}

// The lazy UHD detail preparation of a frame without UHD neighbours, started before the neutral
// decode on a task of its own. Up to its alignment it reads only the converted frame, the crop and
// the landmarks; there it waits until the render thread hands over the registration of the
// neutral decode and opens the gate. A run the render thread does not take (the decode failed or
// was cancelled, the value got another source, or the task ran on the render thread itself and
// so could not wait) is abandoned: it stops at its next cancellation check and is dropped, and the
// render thread prepares the source in turn as it would without it. Nothing the task does is
// logged, cached or published; the render thread commits a taken run where it would commit its
// own, so lines, caches and results are those of the preparation run after the decode.
struct UhdDetailAhead {
  UhdDetailRun run;
  std::vector<UhdDetailTemporalFrame> anchors;
  NeutralAlignmentResult registration;  // written before the gate opens, read after it
  std::atomic<bool> open{false};
  std::atomic<bool> abandoned{false};
  std::thread::id starter;
  bool ran_inline = false;    // written by the task only, read after the join
  double gate_wait_ms = 0.0;  // likewise
  TaskGroup task;             // declared last, so it is joined before the fields the task uses go

  void Open() {
    open.store(true, std::memory_order_release);
    open.notify_all();
  }
  void Abandon() {
    abandoned.store(true, std::memory_order_relaxed);
    Open();
  }
  ~UhdDetailAhead() { Abandon(); }
};

// The placeholder neutral decode a preparation started ahead is given: it is read only for its
// size, since the alignment comes from the handed-over registration. It goes with the module, so
// a host that loads the module again does not keep an earlier load's 3 MB.
const std::vector<float>& NeutralPlaceholder() {
  static const std::vector<float> placeholder(static_cast<std::size_t>(512) * 512 * 3);
  return placeholder;
}

std::unique_ptr<UhdDetailAhead> StartUhdDetailAhead(AttemptState& state) {
  if (TasksRunSequentially() || state.records.frame.empty() || state.records.frame.type() != CV_32FC3)
    return nullptr;
  auto ahead = std::make_unique<UhdDetailAhead>();
  ahead->anchors = UhdDetailAnchors(state);
  if (!ahead->anchors.empty()) return nullptr;
  ahead->run.header = AttemptUhdDetailHeader(state);
  ahead->starter = std::this_thread::get_id();
  UhdDetailAhead& own = *ahead;
  own.task.Run([&own, &state] {
    const auto gate = [&own] {
      if (std::this_thread::get_id() == own.starter) {
        own.ran_inline = true;  // the render thread cannot wait for itself: the run is not taken
        return;
      }
      const auto start = Clock::now();
      own.open.wait(false, std::memory_order_acquire);
      own.gate_wait_ms = Since(start);
    };
    const auto cancel = [&own, &state] {
      return own.ran_inline || own.abandoned.load(std::memory_order_relaxed) || state.ExchangeCancelled();
    };
    PrepareUhdDetailRun(state, own.anchors, NeutralPlaceholder(), &own.registration, gate, cancel, own.run);
  });
  return ahead;
}

std::atomic<std::uint64_t> g_uhd_preparations_taken_ahead{0};

// Hands the registration to the preparation started ahead and joins it. True when its run serves
// in place of one in turn, its timings then without the wait for the gate.
bool TakeUhdDetailAhead(UhdDetailAhead& ahead, const NeutralAlignmentResult& registration,
                        UhdDetailRun& run) {
  ahead.registration = registration;
  ahead.Open();
  ahead.task.Wait();
  if (ahead.ran_inline) return false;
  g_uhd_preparations_taken_ahead.fetch_add(1, std::memory_order_relaxed);
  run = std::move(ahead.run);
  run.elapsed_ms -= ahead.gate_wait_ms;
  run.diagnostics.total_ms -= ahead.gate_wait_ms;
  run.diagnostics.alignment_ms -= ahead.gate_wait_ms;
  return true;
}

// Writes the preparation's lines and publishes its source. A failed preparation is logged and the
// attempt goes on without it.
StageResult CommitUhdDetailPreparation(AttemptState& state, UhdDetailRun& run) {
  const Value& value = *state.localisation.prepared;
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kUhdPreparation, run.elapsed_ms);
  WriteDiagnosticLogLine("render lazy uhd_detail " + FormatUhdDetailTemporalTimings(run.diagnostics));
  if (run.prepared.code == StatusCode::kCancelled) return StageResult::kEnd;
  if (!run.prepared.ok()) {
    WriteDiagnosticLogLine("render lazy uhd_detail preparation fallback reason=" + run.prepared.message);
    return StageResult::kNext;
  }
  if (run.source.valid()) {
    WriteDiagnosticLogLine("render lazy uhd_detail prepared after shared analysis cache hit elapsed_ms=" +
                           std::to_string(run.elapsed_ms));
    value.readiness.PublishSecondIf(&Value::UhdDetailReplaces,
                                    Value::UhdDetailReadiness{run.header, std::move(run.source)});
    state.renderer.PreparedSources().RefreshSize(state.records.prepared_key, state.localisation.prepared,
                                                 "uhd-detail");
  }
  return StageResult::kNext;
}

// Prepares the UHD detail source of a preserving attempt once per prepared source and settings,
// from the published neutral decode; or commits `made`, a preparation already run from it.
StageResult PrepareUhdDetailSourceOnce(AttemptState& state, UhdDetailRun* made) {
  const Value& value = *state.localisation.prepared;
  const auto held = value.readiness.LoadBoth();
  if (UhdDetailReadinessMatches(state, held.second.get())) return StageResult::kNext;
  if (!CurrentFrameConverted(state)) return StageResult::kEnd;
  if (made != nullptr) return CommitUhdDetailPreparation(state, *made);

  NeutralAlignmentResult registration;
  if (held.first) {
    registration = {held.first->registration_dx, held.first->registration_dy,
                    held.first->registration_response, held.first->registration_valid};
  }
  static const std::vector<float> kNoNeutral;
  UhdDetailRun run;
  RunUhdDetailPreparation(state, held.first ? held.first->neutral_rgb : kNoNeutral,
                          held.first ? &registration : nullptr, {}, run);
  return CommitUhdDetailPreparation(state, run);
}

// The edited decode's model run, cut short when `superseded` answers true; the caller holds the
// runtime lease for it.
Status DecodeWithControls(runtime::NativeState& model_set, const Value& value,
                          const inference::QuorbelixParameters& controls,
                          inference::LivePortraitDecodeTier tier, const std::function<bool()>& superseded,
                          inference::LivePortraitDecodeResult& result,
                          inference::LivePortraitDecodeTimings& timings) {
  inference::ScopedInferenceTermination termination(superseded);
  return model_set.Loaded().live_portrait.ApplyControlsAndDecodeDetailed(
      value.prepared, controls, result, superseded, &timings, nullptr, tier, nullptr);
}

// Starts the edited decode on a task of its own when the render is sequential (its decode is
// dispatched whatever the cadence), the decoder is the ONNX Runtime full-tier one, and the lazy
// UHD detail preparation is about to run beside it. The decode reads the prepared source and the
// controls only; its result waits in `state.decode.ahead` for the edited decode stage.
// With `under_callers_lease` the task takes no lease: the caller holds the attempt's lease and
// joins the task before it lets the lease go.
void StartEditedDecodeAhead(AttemptState& state, bool under_callers_lease = false) {
  const AttemptDecisions& decisions = state.decisions;
  const inference::LivePortraitDecoderDescriptor descriptor = decisions.descriptor;
  if (!state.arguments.sequential || descriptor.backend != 0 || !FullTierDecoder(descriptor) ||
      state.settings.inference_backend ==
          static_cast<std::int32_t>(inference::InferenceBackendRequest::kCuda) ||
      state.decode.ahead || !state.cancellation) {
    return;
  }
  auto ahead = std::make_unique<EditedDecodeAhead>();
  Status running;
  ahead->key =
      DecodedResultKeyFor(state.records.decoded_source, state.localisation.prepared->crop_fingerprint,
                          state.settings.controls, descriptor, running);
  ahead->retain = ShouldRetainAdmittedMovingPreview(decisions.moving, IsApprovedMovingDescriptor(descriptor));
  EditedDecodeAhead& run = *ahead;
  run.task.Run([&run, &exchange = state.exchange, &model_set = ModelSet(state),
                prepared = state.localisation.prepared, controls = state.settings.controls,
                tier = descriptor.tier, under_callers_lease,
                superseded = state.cancellation->DecodeSupersededPredicate(run.retain)] {
    try {
      const auto start = Clock::now();
      RuntimeLease lease;
      if (!under_callers_lease) lease = AcquireRuntimeLease(exchange, model_set, nullptr);
      run.lease_wait_ms = Since(start);
      run.status =
          DecodeWithControls(model_set, *prepared, controls, tier, superseded, run.result, run.timings);
      run.returned = true;
    } catch (...) {
      run.returned = false;
    }
  });
  state.decode.ahead = std::move(ahead);
}

std::atomic<std::uint64_t> g_decodes_taken_ahead{0};

// Joins the decode started ahead, if any, and answers whether it serves the stage's decode: the
// same key and exemption, and a run that returned without being cancelled.
bool EditedDecodeAheadServes(EditedDecodeAhead* ahead, const inference::DecodedResultCacheKey& key,
                             bool retain) {
  if (ahead == nullptr) return false;
  ahead->task.Wait();
  return ahead->returned && ahead->status.code != StatusCode::kCancelled && ahead->retain == retain &&
         ahead->key == key;
}

// The lazy UHD detail source (or the commit of `made`, one already prepared from the published
// neutral decode), then the UHD stage's neighbour frames are released.
StageResult PrepareUhdDetail(AttemptState& state, UhdDetailRun* made = nullptr) {
  if (state.decisions.preserving) {
    const auto held = state.localisation.prepared->readiness.LoadBoth();
    if (!UhdDetailReadinessMatches(state, held.second.get())) StartEditedDecodeAhead(state);
    if (const StageResult prepared = PrepareUhdDetailSourceOnce(state, made); prepared != StageResult::kNext)
      return prepared;
  }
  // Crops started ahead and not taken end before the frames they read are let go.
  state.uhd_neighbour_crops_ahead.clear();
  if (state.records.ledger) state.records.ledger->Done(kUhdDenoiseStage);
  WriteDiagnosticLogLine("render controls smile=" + std::to_string(state.settings.controls.smile) +
                         " yaw=" + std::to_string(state.settings.controls.rotate_yaw));
  return StageResult::kNext;
}

// True when a preserving attempt will prepare the lazy UHD detail source after the neutral decode.
bool LazyUhdDetailFollows(const AttemptState& state, const Value& value) {
  return state.decisions.preserving &&
         !UhdDetailReadinessMatches(state, value.readiness.LoadBoth().second.get());
}

// The registration of a neutral decode, measured on a task of its own.
struct RegistrationAhead {
  cv::Mat crop;
  std::vector<Point2d> landmarks;
  NeutralAlignmentResult result;  // written by the task only, read after Join
  Status status;
  std::exception_ptr error;
  GeneratedFaceAlignmentReference reference;  // written by the reference task, read after its join
  std::exception_ptr reference_error;
  bool prepared = false;
  bool started = false;
  bool joined = false;
  TaskGroup reference_task;
  TaskGroup task;  // declared last, so the tasks are joined before the fields they write go

  // Makes what the registration reads of the source crop and the landmarks, before the neutral
  // decode exists.
  void Prepare(AttemptState& state, const Value& value) {
    if (prepared) return;
    prepared = true;
    crop = RegistrationCrop(state, value);
    landmarks = RegistrationLandmarks(value);
    reference_task.Run([this] {
      try {
        reference = PrepareGeneratedFaceAlignment(RegistrationSource(crop), landmarks);
      } catch (...) {
        reference_error = std::current_exception();
      }
    });
  }
  // Measures the registration of `neutral_rgb`, whose values must stay in place until the join.
  void Start(AttemptState& state, const Value& value, const std::vector<float>& neutral_rgb) {
    if (started) return;
    started = true;
    if (!prepared) {
      crop = RegistrationCrop(state, value);
      landmarks = RegistrationLandmarks(value);
      task.Run([this, rgb = neutral_rgb.data()] {
        try {
          status = EstimateRegistration(crop, rgb, landmarks, result);
        } catch (...) {
          error = std::current_exception();
        }
      });
      return;
    }
    reference_task.Wait();
    task.Run([this, rgb = neutral_rgb.data()] {
      try {
        if (reference_error) std::rethrow_exception(reference_error);
        status = EstimateGeneratedFaceAlignment(reference, RegistrationDecode(rgb), result);
      } catch (...) {
        error = std::current_exception();
      }
    });
  }
  void Join() {
    if (joined) return;
    joined = true;
    task.Wait();
  }
};

// The rest of the neutral stage when the lazy UHD detail source follows a neutral decode just
// run. The registration (a serial ECC fit) is measured on a task (started already when the
// preparation was started ahead of the decode) while the features are refined, the edited decode
// is started ahead (unless it ran beside the neutral decode) and the UHD detail source makes its
// native crop (or ends the one started ahead); the preparation joins the task where it first
// reads the registration. Only then are the
// registration, the features and the UHD detail source committed and their lines written, in the
// order and with the values of the steps run one after another. Should the value hold another
// neutral decode by then, the steps after the registration run in turn on what it holds.
StageResult RegisterBesideUhdDetail(AttemptState& state, const Value& value,
                                    inference::LivePortraitDecodeResult& neutral,
                                    RegistrationAhead& registration, UhdDetailAhead* ahead) {
  if (!CurrentFrameConverted(state)) return StageResult::kEnd;
  registration.Start(state, value, neutral.rgb);
  NeutralFeaturesAhead features;
  if (state.decisions.detail_stage_wanted) RefineNeutralFeaturesAhead(state, value, neutral.rgb, features);
  StartEditedDecodeAhead(state);
  UhdDetailRun uhd;
  bool taken = false;
  if (ahead != nullptr && neutral.rgb.size() == NeutralPlaceholder().size()) {
    registration.Join();
    taken = TakeUhdDetailAhead(*ahead, registration.result, uhd);
  }
  if (!taken) {
    RunUhdDetailPreparation(
        state, neutral.rgb, &registration.result, [&registration] { registration.Join(); }, uhd);
  }
  registration.Join();
  if (registration.error) std::rethrow_exception(registration.error);
  if (!registration.status.ok()) FailAttempt(state, registration.status);
  bool installed = false;
  const std::shared_ptr<const Value::NeutralReadiness> published =
      PublishRegisteredNeutral(state, value, std::move(neutral), registration.result, installed);
  if (const StageResult refined = CommitNeutralFeaturesAhead(state, value, published, installed, features);
      refined != StageResult::kNext) {
    return refined;
  }
  return PrepareUhdDetail(state, installed ? &uhd : nullptr);
}

StageResult DropDecode(AttemptState& state, const char* reason) {
  WriteDiagnosticLogLine(std::string("render stage=") + reason);
  state.SetDisposition(RenderTerminalDisposition::kObsolete);
  state.commits->PreserveLastVisible();
  return StageResult::kEnd;
}

void SetDecodedCacheState(AttemptState& state, RenderCacheState cache) {
  RenderHotPathWorkload workload = state.telemetry.workload();
  workload.decoded_cache = cache;
  state.telemetry.SetWorkload(workload);
}

// A failed edited decode: the out-of-memory report, the last-visible fallback, then the CPU
// fallback decision or the failure.
StageResult EditedDecodeFailed(AttemptState& state, const inference::LivePortraitDecodeResult& result,
                               const inference::LivePortraitDecoderDescriptor& descriptor,
                               const Status& status) {
  const bool backoff = result.full_decoder_backing_off;
  if (backoff) {
    WriteDiagnosticLogLine("render stage=decode event=full-load-backoff reason=" + status.message);
  } else if (status.code == StatusCode::kDeviceOutOfMemory) {
    AdaptiveAttemptServices services;
    services.preserve_last_visible = [&state] { return state.commits->PreserveLastVisible(); };
    services.with_runtime_lease = [&state](const std::function<void()>& body) {
      RuntimeLease lease = AttemptLease(state);
      body();
    };
    services.release_dense_flow = [] { ReleaseDenseFlowAccelerator(); };
    RecordAdaptiveDecodeOutOfMemory(
        ModelSet(state), state.operating_context, descriptor, services,
        AdaptiveProviderFallback(ModelSet(state), state.runtime.backend.fallback_reason));
  }
  if (PresentLastVisibleAfterFailedDecode(result.moving_decoder_out_of_gpu_memory, status.message,
                                          [&state] { return state.commits->PreserveLastVisible(); })) {
    return EndAttempt(state, RenderTerminalDisposition::kFallback);
  }
  return FallBackOrFail(state, NetworkStage::kEditedDecode, status, backoff);
}

}  // namespace

std::uint64_t EditedDecodesTakenAhead() noexcept {
  return g_decodes_taken_ahead.load(std::memory_order_relaxed);
}

std::uint64_t UhdDetailPreparationsTakenAhead() noexcept {
  return g_uhd_preparations_taken_ahead.load(std::memory_order_relaxed);
}

PreparedSourceCache::Value::UhdDetailHeader AttemptUhdDetailHeader(const AttemptState& state) {
  const std::int32_t radius = state.decisions.uhd_temporal_radius;
  const std::int32_t mode = radius >= 1 ? state.settings.uhd_detail_temporal_denoise : 0;
  Value::UhdDetailHeader header;
  header.temporal_denoise_mode = mode;
  header.temporal_radius = radius;
  header.window_fingerprint = state.decisions.source_denoise_window_fingerprint;
  header.detail_gate = state.decisions.detail_gate;
  header.refine = radius >= 1 && mode != 0 &&
                  (mode == 2 || mode == 3 || CurrentDenseFlowOptions().backend != DenseFlowBackend::kCpu);
  header.plate_grain = state.settings.plate_grain_mix > 0.0;
  return header;
}

bool UhdDetailReadinessMatches(const AttemptState& state, const Value::UhdDetailReadiness* readiness) {
  return IsUhdDetailReadinessCurrent(readiness, AttemptUhdDetailHeader(state));
}

StageResult DecodeNeutral(AttemptState& state) {
  if (state.decode.completed_hit) return StageResult::kNext;
  // The keyframe stabilizer's inputs are made meanwhile when the current frame is converted by now
  // (else beside the UHD detail preparation, which converts it).
  StartKeyframeInputsAhead(state);
  const AttemptDecisions& decisions = state.decisions;
  const Value& value = *state.localisation.prepared;
  const bool at_edit_time = state.at_edit_time.value_or(state.commits->ShouldSettleResult());
  const bool needed =
      decisions.preserving || decisions.detail_gate || (decisions.rapid ? at_edit_time : decisions.full_tier);
  if (!needed) {
    WriteDiagnosticLogLine("render skipped neutral decode reason=non-default-no-uhd");
    return PrepareUhdDetail(state);
  }
  if (!value.readiness.LoadBoth().first) {
    // When the lazy UHD detail source follows and has no neighbours to fuse, it is prepared
    // meanwhile, and the edited decode runs beside the neutral one under the same lease. (With
    // neighbours the preparation outlasts the edited decode, which then runs beside it instead.)
    const bool lazy_uhd_follows = LazyUhdDetailFollows(state, value);
    std::unique_ptr<UhdDetailAhead> ahead = lazy_uhd_follows ? StartUhdDetailAhead(state) : nullptr;
    // With neighbours to fuse, their 512 crops are made meanwhile.
    if (lazy_uhd_follows && !ahead) StartUhdNeighbourCropsAhead(state);
    const auto start = Clock::now();
    inference::LivePortraitDecodeResult neutral;
    RegistrationAhead registration;  // after the decode, so it is joined before the decode's values go
    inference::LivePortraitDecodeTimings timings;
    Status status;
    double elapsed_ms = 0.0;
    {
      RuntimeLease lease = AttemptLease(state);
      // Declared after the lease, so the edited decode beside ends before the lease goes, on
      // every path.
      struct JoinBeside {
        EditedDecodeAhead* run = nullptr;
        ~JoinBeside() {
          if (run == nullptr) return;
          try {
            run->task.Wait();
          } catch (...) {  // the task keeps what it threw in its record
          }
        }
      } beside;
      if (ahead && !state.decode.ahead) {
        StartEditedDecodeAhead(state, true);
        beside.run = state.decode.ahead.get();
      }
      if (ahead) registration.Prepare(state, value);
      status = ModelSet(state).Loaded().live_portrait.ApplyControlsAndDecodeDetailed(
          value.prepared, inference::QuorbelixParameters{}, neutral, {}, &timings, nullptr,
          inference::LivePortraitDecodeTier::kFull, nullptr);
      elapsed_ms = Since(start);
      // The registration is measured while the edited decode ends, from what was made of the
      // source crop during the decode.
      if (ahead && status.ok() && neutral.rgb.size() == NeutralPlaceholder().size())
        registration.Start(state, value, neutral.rgb);
    }
    WriteDiagnosticLogLine("render stage=decode tier=neutral elapsed_ms=" + std::to_string(elapsed_ms) +
                           DecodeTimings(timings, false));
    if (status.code == StatusCode::kCancelled) return StageResult::kEnd;
    if (!status.ok()) {
      return FallBackOrFail(state, NetworkStage::kNeutralDecode, status, neutral.full_decoder_backing_off);
    }
    if (state.ExchangeCancelled()) return StageResult::kEnd;
    if (LazyUhdDetailFollows(state, value))
      return RegisterBesideUhdDetail(state, value, neutral, registration, ahead.get());
    // Joined before the steps below use what their tasks read.
    ahead.reset();
    registration.Join();
    if (const StageResult registered = RegisterNeutral(state, value, std::move(neutral));
        registered != StageResult::kNext) {
      return registered;
    }
  }
  if (const StageResult refined = RefineNeutralFeatures(state, value); refined != StageResult::kNext)
    return refined;
  return PrepareUhdDetail(state);
}

StageResult DecodeEdited(AttemptState& state) {
  if (state.decode.completed_hit) return StageResult::kNext;
  AttemptDecisions& decisions = state.decisions;
  AttemptDecode& decode = state.decode;
  const Value& value = *state.localisation.prepared;
  inference::LivePortraitDecoderDescriptor descriptor = decisions.descriptor;

  // Joined where the decode would run, or by its destructor on every path that returns earlier.
  const std::unique_ptr<EditedDecodeAhead> ahead = std::move(state.decode.ahead);
  const bool moving_now = state.commits->ClassifyEditCadence(state.generations.admitted).moving;
  const bool retain =
      ShouldRetainAdmittedMovingPreview(decisions.moving, IsApprovedMovingDescriptor(descriptor));
  state.paste.moving_preview_retained = retain;
  const bool usable = GenerationCurrent(state) || SequentialFinal(state);
  if (!ShouldDispatchAdmittedInteractiveDecode(usable, !FullTierDecoder(descriptor), moving_now, retain)) {
    return DropDecode(state, "decode event=drop reason=dispatch-tier-or-generation-changed");
  }

  Status running;
  decode.key = DecodedResultKeyFor(state.records.decoded_source, value.crop_fingerprint,
                                   state.settings.controls, descriptor, running);
  inference::DecodedResultCache& cache = state.renderer.DecodedResults();
  if (std::shared_ptr<const inference::LivePortraitDecodeResult> hit = cache.Lookup(decode.key)) {
    SetDecodedCacheState(state, RenderCacheState::kHit);
    descriptor = DescriptorOf(*hit);
    decisions.descriptor = descriptor;
    if (GenerationCurrent(state) || SequentialFinal(state)) {
      WriteDiagnosticLogLine(std::string("render stage=result-cache event=hit tier=") + TierWord(descriptor) +
                             " skipped_w=true skipped_g=true" +
                             DecodedCacheStats(cache.GetStats(), true, false));
      decode.edited = std::move(hit);
      decode.public_dimension = decode.edited->public_dimension;
      decode.committed_current = true;
      return state.ExchangeCancelled() ? StageResult::kEnd : StageResult::kNext;
    }
    if (moving_now && retain &&
        state.commits->CommitCachedMovingPreview(value.crop, state.generations.admitted, hit, descriptor,
                                                 value.landmarks,
                                                 state.commits->NeutralRegistrationFor(value))) {
      return StageResult::kEnd;
    }
    return DropDecode(state, "result-cache event=drop reason=obsolete-request");
  }
  SetDecodedCacheState(state, RenderCacheState::kMiss);
  const char* tier = TierWord(descriptor);
  WriteDiagnosticLogLine(std::string("render stage=result-cache event=miss tier=") + tier +
                         DecodedCacheStats(cache.GetStats(), true, true));

  const auto start = Clock::now();
  if (state.ExchangeCancelled() && !retain) return StageResult::kEnd;
  inference::LivePortraitDecodeResult result;
  inference::LivePortraitDecodeTimings timings;
  Status status;
  if (EditedDecodeAheadServes(ahead.get(), decode.key, retain)) {
    g_decodes_taken_ahead.fetch_add(1, std::memory_order_relaxed);
    state.telemetry.AddStageMilliseconds(RenderHotPathStage::kRuntimeQueue, ahead->lease_wait_ms);
    result = std::move(ahead->result);
    timings = ahead->timings;
    status = ahead->status;
  } else {
    {
      RuntimeLease lease = AttemptLease(state);
      status = DecodeWithControls(ModelSet(state), value, state.settings.controls, descriptor.tier,
                                  state.cancellation->DecodeSupersededPredicate(retain), result, timings);
    }
  }
  state.telemetry.AddStageMilliseconds(
      RenderHotPathStage::kNeuralPrediction,
      timings.controls_ms + timings.w_prediction_ms + timings.g_prediction_ms + timings.native_decoder_ms);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kTensorValidation,
                                       timings.warped_feature_check_ms);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kTensorCopy,
                                       timings.w_output_copy_ms + timings.g_output_copy_ms);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kTensorConversion, timings.output_conversion_ms);
  WriteDiagnosticLogLine(std::string("render stage=decode tier=") + tier +
                         "-edited elapsed_ms=" + std::to_string(Since(start)) + DecodeTimings(timings, true));

  if (status.code == StatusCode::kCancelled) {
    if (state.ExchangeCancelled()) return EndAttempt(state, RenderTerminalDisposition::kCancelled);
    state.SetDisposition(RenderTerminalDisposition::kObsolete);
    state.commits->PreserveLastVisible();
    return StageResult::kEnd;
  }
  if (!status.ok()) return EditedDecodeFailed(state, result, descriptor, status);

  if (state.arguments.sequential) SequentialEditedDecodeCompleted().store(1, std::memory_order_release);
  DecodeSampleFacts facts{ModelSet(state), state.operating_context, DescriptorOf(result), timings,
                          state.workload};
  facts.moving = decisions.moving;
  facts.ready = true;
  facts.timeline_changed = state.generations.cadence.cadence == InteractiveChangeCadence::kTimelineTimeChange;
  facts.provider_key = state.records.provider_key;
  facts.available_memory_bytes = AvailableMemoryBytes();
  facts.physical_memory_bytes = platform::PhysicalMemoryBytes();
  if (CreatePendingAdaptiveSample(facts, *AdaptiveRepository({}), state.records.adaptive_sample)) {
    RenderHotPathWorkload workload = state.telemetry.workload();
    workload.cold =
        state.records.adaptive_sample->passive.cold_start ? RenderColdState::kCold : RenderColdState::kWarm;
    state.telemetry.SetWorkload(workload);
  }
  if (state.ExchangeCancelled() && !retain) return StageResult::kEnd;
  if (DropIneligiblePreview(static_cast<inference::LivePortraitDecodeTier>(result.tier), moving_now,
                            [&state] { return state.commits->PreserveLastVisible(); })) {
    return EndAttempt(state, RenderTerminalDisposition::kObsolete);
  }

  std::shared_ptr<const inference::LivePortraitDecodeResult> shared;
  bool published = false;
  const bool accepted = state.commits->CommitIfCurrentGeneration(state.generations.admitted, [&] {
    state.commits->PublishDecodedResult(decode.key, std::move(result), 0, shared, published);
  });
  const std::uint64_t latest = state.renderer.EditTracker().ChangeGeneration();
  if (!shared) shared = std::make_shared<const inference::LivePortraitDecodeResult>(std::move(result));
  decode.edited = shared;
  decode.public_dimension = shared->public_dimension;
  decode.committed_current = accepted && published;
  state.paste.decode_accepted = accepted;
  if (decode.committed_current) {
    const std::string generation = std::to_string(state.generations.admitted);
    WriteDiagnosticLogLine(std::string("render decoded neural controls tier=") + tier +
                           " generation=" + generation);
    WriteDiagnosticLogLine(std::string("render stage=commit tier=") + tier +
                           " admitted_generation=" + generation +
                           " latest_generation=" + std::to_string(latest) + " accepted=true reason=current" +
                           DecodedCacheStats(cache.GetStats(), false, true));
  }
  return state.ExchangeCancelled() ? StageResult::kEnd : StageResult::kNext;
}

}  // namespace quorbelix::native
