// Source preparation and the generic session run that every preparation, editing and decoding
// network goes through.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "inference/fingerprint/content_fingerprint.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/inference_termination.h"

namespace quorbelix::inference {
namespace {

constexpr char kPreparationCancelled[] = "Source preparation cancelled";
constexpr std::size_t kCropPlaneValues = static_cast<std::size_t>(kSourceCropSide) * kSourceCropSide;
constexpr std::size_t kMotionOutputSizes[] = {66, 66, 66, 3, 63, 1, 63};

Status UnexpectedOutputShape() {
  return Status::Error(StatusCode::kFailedPrecondition, "Unexpected F/M output shape");
}

}  // namespace

float LivePortraitPoseDegrees(std::span<const float> logits) {
  if (logits.empty()) return 0.0f;
  const float peak = *std::max_element(logits.begin(), logits.end());
  float weight_sum = 0.0f;
  float weighted_bins = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float w = std::exp(logits[i] - peak);
    weight_sum += w;
    weighted_bins += w * static_cast<float>(i);
  }
  return 3.0f * (weighted_bins / weight_sum) - 97.5f;
}

Status ValidateLivePortraitPreparationOutputShapes(std::span<const float> feature,
                                                   std::span<const std::vector<float>> motion_outputs) {
  if (feature.size() != kFeatureVolumeValueCount || motion_outputs.size() != std::size(kMotionOutputSizes)) {
    return UnexpectedOutputShape();
  }
  for (std::size_t i = 0; i < motion_outputs.size(); ++i) {
    if (motion_outputs[i].size() != kMotionOutputSizes[i]) return UnexpectedOutputShape();
  }
  return Status::Ok();
}

namespace liveportrait_internal {

bool AllFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); });
}

Status Run(const Session& session, std::span<const TensorInput> inputs,
           std::vector<std::vector<float>>& outputs, RunTimings* timings, bool inputs_checked) {
  Status refused = RefuseRunIfCudaPoisoned(session.backend);
  if (!refused.ok()) return refused;
  if (timings) *timings = {};
  bool terminated = false;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    values.reserve(inputs.size());
    for (const TensorInput& input : inputs) {
      std::size_t count = 1;
      bool valid = input.data != nullptr && !input.shape.empty();
      for (std::int64_t dimension : input.shape) {
        valid = valid && dimension > 0;
        if (valid) count *= static_cast<std::size_t>(dimension);
      }
      if (valid && !inputs_checked) {
        valid = AllFinite(std::span(input.data, count));
      }
      if (!valid) return Status::Error(StatusCode::kInvalidArgument, "Non-finite or invalid input tensor");
      // The runtime only reads inputs; the tensor is a view of the caller's memory.
      values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data), count,
                                                       input.shape.data(), input.shape.size()));
    }
    std::vector<const char*> input_names;
    for (std::size_t i = 0; i < values.size() && i < session.input_names.size(); ++i) {
      input_names.push_back(session.input_names[i].c_str());
    }
    std::vector<const char*> output_names;
    for (const auto& name : session.output_names) output_names.push_back(name.c_str());

    const auto run_start = RuntimeClock::now();
    std::vector<Ort::Value> results =
        RunWatched(*session.session, nullptr, input_names.data(), values.data(), input_names.size(),
                   output_names.data(), output_names.size(), terminated);
    if (timings) timings->prediction_ms = MillisecondsSince(run_start);

    const auto copy_start = RuntimeClock::now();
    outputs.clear();
    outputs.reserve(results.size());
    for (Ort::Value& result : results) {
      const float* data = result.IsTensor() ? result.GetTensorData<float>() : nullptr;
      if (data == nullptr)
        return Status::Error(StatusCode::kOperationFailed, "Model returned non-finite values");
      const std::size_t count = result.GetTensorTypeAndShapeInfo().GetElementCount();
      if (!AllFinite(std::span(data, count))) {
        return Status::Error(StatusCode::kOperationFailed, "Model returned non-finite values");
      }
      outputs.emplace_back(data, data + count);
    }
    if (timings) timings->output_copy_ms = MillisecondsSince(copy_start);
    return Status::Ok();
  } catch (const std::exception& e) {
    return ConfirmedInferenceFailure(e.what(), session.backend, session.device, terminated);
  }
}

}  // namespace liveportrait_internal

using namespace liveportrait_internal;

Status LivePortraitRuntime::PrepareSource(const float* crop, PreparedSource& source,
                                          const LivePortraitCancelPredicate& cancel,
                                          LivePortraitPrepareTimings* timings) const {
  source = PreparedSource{};
  if (timings) *timings = {};
  const auto start = RuntimeClock::now();
  if (!impl_ || !impl_->loaded)
    return Status::Error(StatusCode::kFailedPrecondition, "Runtime is not loaded");
  if (crop == nullptr) return Status::Error(StatusCode::kInvalidArgument, "Null source crop");
  if (Cancelled(cancel)) return CancelledStatus(kPreparationCancelled);

  try {
    // Planar R, G, B planes clamped to [0, 1], shared by both networks.
    const auto conversion_start = RuntimeClock::now();
    std::vector<float> planar(3 * kCropPlaneValues);
    for (std::size_t pixel = 0; pixel < kCropPlaneValues; ++pixel) {
      for (std::size_t channel = 0; channel < 3; ++channel) {
        const float value = crop[3 * pixel + channel];
        if (!std::isfinite(value)) {
          if (timings) timings->input_values_scanned = 3 * pixel + channel + 1;
          return Status::Error(StatusCode::kInvalidArgument, "Source crop contains non-finite RGB values");
        }
        planar[channel * kCropPlaneValues + pixel] = std::clamp(value, 0.0f, 1.0f);
      }
    }
    if (timings) {
      timings->input_values_scanned = planar.size();
      timings->input_conversion_ms = MillisecondsSince(conversion_start);
    }

    const TensorInput input[] = {{planar.data(), {1, 3, kSourceCropSide, kSourceCropSide}}};
    // Runs one network on the planar crop and records its total, run and copy times.
    const auto run = [&](const Session& session, std::vector<std::vector<float>>& outputs, double* total_ms,
                         double* prediction_ms, double* copy_ms) {
      RunTimings run_timings;
      const auto network_start = RuntimeClock::now();
      Status run_status = Run(session, input, outputs, &run_timings, true);
      if (run_status.ok() && timings) {
        *total_ms = MillisecondsSince(network_start);
        *prediction_ms = run_timings.prediction_ms;
        *copy_ms = run_timings.output_copy_ms;
      }
      return run_status;
    };
    LivePortraitPrepareTimings discarded;
    LivePortraitPrepareTimings& t = timings ? *timings : discarded;
    std::vector<std::vector<float>> appearance;
    Status status = run(impl_->appearance, appearance, &t.f_ms, &t.f_prediction_ms, &t.f_output_copy_ms);
    if (!status.ok()) return status;
    if (Cancelled(cancel)) return CancelledStatus(kPreparationCancelled);
    std::vector<std::vector<float>> motion;
    status = run(impl_->motion, motion, &t.m_ms, &t.m_prediction_ms, &t.m_output_copy_ms);
    if (!status.ok()) return status;
    if (Cancelled(cancel)) return CancelledStatus(kPreparationCancelled);

    if (appearance.size() != 1) return UnexpectedOutputShape();
    status = ValidateLivePortraitPreparationOutputShapes(appearance[0], motion);
    if (!status.ok()) return status;

    const auto assembly_start = RuntimeClock::now();
    PreparedSource prepared;
    prepared.feature_volume = std::move(appearance[0]);
    std::copy_n(motion[6].begin(), kKeypointValueCount, prepared.canonical_keypoints.begin());
    std::copy_n(motion[4].begin(), kKeypointValueCount, prepared.expression.begin());
    std::copy_n(motion[3].begin(), 3, prepared.translation.begin());
    prepared.scale = motion[5][0];
    prepared.pitch = LivePortraitPoseDegrees(motion[0]);
    prepared.yaw = LivePortraitPoseDegrees(motion[1]);
    prepared.roll = LivePortraitPoseDegrees(motion[2]);
    TransformLivePortraitKeypoints(prepared.canonical_keypoints, prepared.expression, prepared.scale,
                                   prepared.translation, prepared.pitch, prepared.yaw, prepared.roll,
                                   prepared.transformed_source_keypoints);
    prepared.identity =
        PreparedDecoderSourceFingerprint(prepared.feature_volume, prepared.transformed_source_keypoints);
    prepared.finite_certificate = true;
    source = std::move(prepared);
    if (timings) {
      timings->output_conversion_ms = MillisecondsSince(assembly_start);
      timings->total_ms = MillisecondsSince(start);
    }
    return Status::Ok();
  } catch (const std::exception& e) {
    source = PreparedSource{};
    return Status::Error(StatusCode::kInternal, std::string("Source preparation failed: ") + e.what());
  }
}

}  // namespace quorbelix::inference
