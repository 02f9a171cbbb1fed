// The edited decode: the keypoint pipeline from the prepared source and the face controls to
// the driving keypoints, and the dispatch to the decoder that serves the asked tier.

#include <algorithm>
#include <cmath>

#include "inference/liveportrait/liveportrait_runtime_internal.h"

namespace quorbelix::inference {
namespace liveportrait_internal {
namespace {

constexpr double kRetargetingThreshold = 1e-12;

// Runs a retargeting network on (source keypoints, ratios..., control) and adds its 63 offsets
// to the driving keypoints.
Status Retarget(std::atomic<std::uint64_t>& runs, const Session& session, const PreparedSource& source,
                std::span<const float> ratios, double control, KeypointValues& driving) {
  std::vector<float> features(source.transformed_source_keypoints.begin(),
                              source.transformed_source_keypoints.end());
  features.insert(features.end(), ratios.begin(), ratios.end());
  features.push_back(static_cast<float>(control));
  const TensorInput input[] = {{features.data(), {1, static_cast<std::int64_t>(features.size())}}};
  std::vector<std::vector<float>> outputs;
  runs.fetch_add(1, std::memory_order_relaxed);
  Status status = Run(session, input, outputs, nullptr, false);
  if (!status.ok()) return status;
  return AddRetargetingOffsets(outputs, driving);
}

// The stitching network's delta for (source keypoints, keypoints).
Status Stitch(std::atomic<std::uint64_t>& runs, const Session& session, const KeypointValues& source,
              const KeypointValues& keypoints, StitchingDeltaValues& delta) {
  std::array<float, 2 * kKeypointValueCount> features;
  std::copy(source.begin(), source.end(), features.begin());
  std::copy(keypoints.begin(), keypoints.end(), features.begin() + kKeypointValueCount);
  const TensorInput input[] = {{features.data(), {1, 2 * kKeypointValueCount}}};
  std::vector<std::vector<float>> outputs;
  runs.fetch_add(1, std::memory_order_relaxed);
  Status status = Run(session, input, outputs, nullptr, false);
  if (!status.ok()) return status;
  if (outputs.empty() || outputs[0].size() != kStitchingDeltaValueCount) {
    return Status::Error(StatusCode::kFailedPrecondition, "Stitching shape mismatch");
  }
  std::copy(outputs[0].begin(), outputs[0].end(), delta.begin());
  return Status::Ok();
}

// Resets every field; the two lists are emptied but keep their capacity, so a record decoded
// into again receives the new face in the buffers it already holds.
void ResetResult(LivePortraitDecodeResult& result) {
  std::vector<float> rgb = std::move(result.rgb);
  std::vector<float> visibility = std::move(result.visibility);
  rgb.clear();
  visibility.clear();
  result = LivePortraitDecodeResult{};
  result.rgb = std::move(rgb);
  result.visibility = std::move(visibility);
}

}  // namespace

Status AddRetargetingOffsets(std::span<const std::vector<float>> outputs, KeypointValues& driving) {
  // A network that answers anything but one offset per keypoint value must not be read past
  // its end nor half applied.
  if (outputs.empty() || outputs[0].size() != kKeypointValueCount) {
    return Status::Error(StatusCode::kFailedPrecondition, "Retargeting shape mismatch");
  }
  for (int i = 0; i < kKeypointValueCount; ++i) driving[i] += outputs[0][i];
  return Status::Ok();
}

}  // namespace liveportrait_internal

using namespace liveportrait_internal;

Status LivePortraitRuntime::ApplyControlsAndDecodeDetailed(
    const PreparedSource& source, const QuorbelixParameters& controls, LivePortraitDecodeResult& result,
    const LivePortraitCancelPredicate& cancel, LivePortraitDecodeTimings* timings,
    LivePortraitDecodeInputs* inputs, LivePortraitDecodeTier tier,
    const MlxOperatingContextSnapshot* context) const {
  // Nothing below may throw to the caller: an exception ends the decode with the boundary's
  // answer and no partial result.
  try {
    ProbeBoundary("decode");
    ResetResult(result);
    if (timings) *timings = {};
    const auto start = RuntimeClock::now();
    if (!impl_ || !impl_->loaded)
      return Status::Error(StatusCode::kFailedPrecondition, "Runtime is not loaded");
    if (source.feature_volume.size() != kFeatureVolumeValueCount || source.identity == 0 ||
        !source.finite_certificate) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "Prepared source feature identity or finite certificate is invalid");
    }
    if (Cancelled(cancel)) return CancelledStatus("Decode cancelled");

    QuorbelixParameters canonical;
    Status status = CanonicalizeQuorbelixParameters(controls, canonical);
    if (!status.ok()) return status;
    const QuorbelixParameters effective = EffectiveQuorbelixParameters(canonical);

    KeypointValues expression =
        SourceExpressionForDriving(source.expression, effective.source_expression_neutralize);
    ApplyFaceExpressionDeltas(expression, effective);
    const std::array<float, 3> pose = ComfyUiEditedPose(source.pitch, source.yaw, source.roll, effective);
    KeypointValues driving;
    TransformComfyUiDrivingKeypoints(source.canonical_keypoints, expression, source.scale, source.translation,
                                     pose[0], pose[1], pose[2], driving);

    if (std::abs(effective.retargeting_mouth) > kRetargetingThreshold) {
      const float ratio[] = {source.lip_opening_ratio};
      status = Retarget(impl_->retargeting_runs, impl_->lip_retargeting, source, ratio,
                        effective.retargeting_mouth, driving);
      if (!status.ok()) return status;
    }
    if (std::abs(effective.retargeting_eyes) > kRetargetingThreshold) {
      status = Retarget(impl_->retargeting_runs, impl_->eye_retargeting, source, source.eye_opening_ratios,
                        effective.retargeting_eyes, driving);
      if (!status.ok()) return status;
    }
    if (Cancelled(cancel)) return CancelledStatus("Decode cancelled before stitching");

    // Stitching anchored on the pose-only edit: the per-keypoint correction follows the edited
    // expression, the whole-face shift follows the source expression at the edited pose, so an
    // expression edit does not move the face.
    StitchingDeltaValues delta;
    status =
        Stitch(impl_->stitching_runs, impl_->stitching, source.transformed_source_keypoints, driving, delta);
    if (!status.ok()) return status;
    KeypointValues anchor;
    TransformComfyUiDrivingKeypoints(source.canonical_keypoints, source.expression, source.scale,
                                     source.translation, pose[0], pose[1], pose[2], anchor);
    StitchingDeltaValues anchor_delta = delta;
    if (anchor != driving) {
      status = Stitch(impl_->stitching_runs, impl_->stitching, source.transformed_source_keypoints, anchor,
                      anchor_delta);
      if (!status.ok()) return status;
    }
    ApplyExpressionAnchoredStitching(driving, delta, anchor_delta);

    if (timings) timings->controls_ms = MillisecondsSince(start);
    if (inputs) {
      inputs->feature_volume = source.feature_volume;
      inputs->source_keypoints = source.transformed_source_keypoints;
      inputs->driving_keypoints = driving;
    }
    if (Cancelled(cancel)) return CancelledStatus("Decode cancelled before decoder dispatch");

    // An accelerated decoder serves the tier when the tier choice names one and it decodes; any
    // other outcome but a cancellation (or a fused decoder's GPU out-of-memory) hands the call
    // on to the ONNX full decoder. The fused routes are never switched on in this system.
    const LivePortraitDecoderDescriptor descriptor = PreferredDecoder(tier);
    bool handled = false;
    if (descriptor.backend == 1) {
      status = impl_->DecodeThroughMlx(descriptor, source, driving, result, timings, cancel, context, start,
                                       handled);
    } else if (descriptor.tier != LivePortraitDecodeTier::kFull) {
      status =
          impl_->DecodeThroughFused(descriptor, source, driving, result, timings, cancel, start, handled);
    }
    if (handled) return status;
    status = impl_->MovingTierBackOffGuard(tier, result);
    if (!status.ok()) return status;

    bool backing_off = false;
    status = impl_->LoadWg(cancel, &backing_off);
    if (!status.ok()) {
      result.full_decoder_backing_off = backing_off;
      return status;
    }
    if (Cancelled(cancel)) return CancelledStatus("Decode cancelled before warping");
    std::shared_ptr<Impl::FullDecoderGraphs> graphs;
    std::uint64_t runtime_identity = 1;
    {
      std::lock_guard lock(impl_->slot_mutex);
      graphs = impl_->full_decoder_graphs;
      runtime_identity = impl_->FullRuntimeSetIdentity();
    }
    if (!graphs) return Status::Error(StatusCode::kInternal, "Full decoder is not resident after its load");
    OnnxDecoderRunTimings run_timings;
    status =
        RunOnnxDecoder(graphs->warping, graphs->generator, source, driving, result, cancel, &run_timings);
    if (timings) {
      timings->w_ms = run_timings.warping_total_ms;
      timings->w_prediction_ms = run_timings.warping_run_ms;
      timings->warped_feature_check_ms = run_timings.warped_feature_check_ms;
      timings->g_ms = run_timings.generator_total_ms;
      timings->g_prediction_ms = run_timings.generator_run_ms;
      timings->output_conversion_ms = run_timings.output_conversion_ms;
    }
    if (!status.ok()) return status;
    const LivePortraitDecoderDescriptor full = OnnxFullDecoderDescriptor(runtime_identity);
    DescribeDecodeResult(full, full.public_dimension, result);
    if (timings) timings->total_ms = MillisecondsSince(start);
    return Status::Ok();
  } catch (...) {
    ResetResult(result);
    return impl_ ? DecodeBoundaryFailure(impl_->preparation_selection.backend,
                                         impl_->preparation_selection.device)
                 : DecodeBoundaryFailure(ResolvedInferenceBackend::kCpu, 0);
  }
}

Status LivePortraitRuntime::ApplyControlsAndDecode(const PreparedSource& source,
                                                   const QuorbelixParameters& controls,
                                                   std::vector<float>& rgb,
                                                   const LivePortraitCancelPredicate& cancel) const {
  LivePortraitDecodeResult result;
  Status status = ApplyControlsAndDecodeDetailed(source, controls, result, cancel);
  if (status.ok() && result.public_dimension != 512) {
    status = Status::Error(StatusCode::kFailedPrecondition, "Final decoder did not return RGB 512");
  }
  if (!status.ok()) {
    rgb.clear();
    return status;
  }
  rgb = std::move(result.rgb);
  return status;
}

}  // namespace quorbelix::inference
