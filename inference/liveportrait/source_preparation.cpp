// Source preparation and the generic session run that every preparation, editing and decoding
// network goes through.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>

#include "inference/fingerprint/content_fingerprint.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/inference_termination.h"

namespace quorbelix::inference {
namespace {

// The text PrepareSource hands to CancelledStatus at each of its cancellation points, so a caller
// sees the same message whichever stage was stopped.
constexpr char kPreparationCancelled[] = "Source preparation cancelled";
constexpr std::size_t kCropPlaneValues = static_cast<std::size_t>(kSourceCropSide) * kSourceCropSide;
// Value counts of the motion network's outputs in the order PrepareSource reads them: pitch, yaw
// and roll logits, translation, expression, scale, canonical keypoints. The order is part of the
// contract, because the outputs are picked by index and not by name.
constexpr std::size_t kMotionOutputSizes[] = {66, 66, 66, 3, 63, 1, 63};

Status NonFiniteOutput() {
  return Status::Error(StatusCode::kOperationFailed, "Model returned non-finite values");
}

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
    // Subtracting the peak keeps every exponent at or below zero, so exp cannot overflow for
    // finite logits. The peak bin itself weighs exactly 1, which keeps weight_sum at 1 or more and
    // the division below defined.
    const float w = std::exp(logits[i] - peak);
    weight_sum += w;
    weighted_bins += w * static_cast<float>(i);
  }
  return 3.0f * (weighted_bins / weight_sum) - 97.5f;
}

// Checks counts only, not values: the feature volume's length, the number of motion outputs and
// the length of each one. PrepareSource relies on it before it indexes motion[0] to motion[6] and
// copies fixed lengths out of them.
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

namespace {

// Whether any of `count` values has its exponent bits all set (NaN or infinity): adding one to
// the exponent field then carries into the sign bit.
template <std::size_t kCount>
bool BlockFinite(const float* data) {
  // The loop has no early exit: the sums are or-ed together and the sign bit is tested once at the
  // end, which keeps the body free of branches.
  std::uint32_t carried = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    // The largest finite exponent gives 0x7f000000 + 0x00800000 = 0x7f800000, with the sign bit
    // clear; infinity and NaN give 0x7f800000 + 0x00800000 = 0x80000000. The mask drops the
    // value's own sign first, so negative numbers do not set the bit.
    carried |= (std::bit_cast<std::uint32_t>(data[i]) & 0x7f800000u) + 0x00800000u;
  }
  // True means that no value in the block was NaN or infinite.
  return (carried & 0x80000000u) == 0;
}

}  // namespace

// Scans in blocks of 1024, then of 8, then singly, with one running offset. For 2060 values that
// is two blocks of 1024, one of 8 and four single values. An empty span counts as finite.
bool AllFinite(std::span<const float> values) {
  // Integer and, add and or over blocks of a fixed length, which the compiler vectorises at
  // the project's optimisation level; a bad value ends the scan at its block.
  constexpr std::size_t kBlock = 1024;
  const float* data = values.data();
  std::size_t done = 0;
  for (; done + kBlock <= values.size(); done += kBlock) {
    if (!BlockFinite<kBlock>(data + done)) return false;
  }
  for (; done + 8 <= values.size(); done += 8) {
    if (!BlockFinite<8>(data + done)) return false;
  }
  for (; done < values.size(); ++done) {
    if (!BlockFinite<1>(data + done)) return false;
  }
  return true;
}

// Runs one session on borrowed input memory and sorts its outputs into two kinds. The first
// in_place.size() outputs are written straight into the caller's memory and leave an empty vector
// at their index; the rest are copied into outputs. A caller passing inputs_checked vouches that
// the input values are finite, but shapes and null data are still checked. On a non-finite result,
// outputs may already hold the earlier results.
Status Run(const Session& session, std::span<const TensorInput> inputs,
           std::vector<std::vector<float>>& outputs, RunTimings* timings, bool inputs_checked,
           std::span<const TensorOutput> in_place) {
  // The refusal comes before any other work, so a refused run touches neither timings nor outputs.
  Status refused = RefuseRunIfCudaPoisoned(session.backend);
  if (!refused.ok()) return refused;
  if (timings) *timings = {};
  // Declared outside the try block so that the handler can still read what the watched run
  // recorded in it.
  bool terminated = false;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    values.reserve(inputs.size());
    for (const TensorInput& input : inputs) {
      std::size_t count = 1;
      bool valid = input.data != nullptr && !input.shape.empty();
      for (std::int64_t dimension : input.shape) {
        // Once a dimension is zero or negative the product stops growing, so a negative size is
        // never cast to a huge unsigned count. The && chain also keeps the finiteness scan below
        // from running on null data or a bad shape.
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
    // Names pair with values by position, and the number of names collected here is the input
    // count given to the run.
    for (std::size_t i = 0; i < values.size() && i < session.input_names.size(); ++i) {
      // These pointers borrow from the session's strings, so the session must outlive the call.
      input_names.push_back(session.input_names[i].c_str());
    }
    std::vector<const char*> output_names;
    for (const auto& name : session.output_names) output_names.push_back(name.c_str());
    // Outputs the caller placed are tensors over its memory, which the network fills directly.
    std::vector<Ort::Value> results;
    results.reserve(output_names.size());
    std::vector<std::size_t> placed_counts;
    std::vector<bool> placed_checked_by_caller;
    for (std::size_t i = 0; i < output_names.size(); ++i) {
      // An empty value tells ONNX Runtime to allocate that output itself. Placed outputs always
      // come first, so placed_counts and placed_checked_by_caller share their index with results.
      if (i >= in_place.size()) {
        results.emplace_back(nullptr);
        continue;
      }
      const TensorOutput& output = in_place[i];
      std::size_t count = 1;
      // Unlike the inputs, the placed shapes are not validated here; the caller must supply
      // positive dimensions and a buffer of at least this many floats.
      for (std::int64_t dimension : output.shape) count *= static_cast<std::size_t>(dimension);
      placed_counts.push_back(count);
      placed_checked_by_caller.push_back(output.caller_checks_finite);
      results.push_back(Ort::Value::CreateTensor<float>(memory, output.data, count, output.shape.data(),
                                                        output.shape.size()));
    }

    const auto run_start = RuntimeClock::now();
    RunWatchedInto(*session.session, nullptr, input_names.data(), values.data(), input_names.size(),
                   output_names.data(), results.data(), output_names.size(), terminated);
    if (timings) timings->prediction_ms = MillisecondsSince(run_start);

    const auto copy_start = RuntimeClock::now();
    // Earlier contents survive until the run has returned, so an exception thrown by the run
    // leaves outputs as it was.
    outputs.clear();
    outputs.resize(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      Ort::Value& result = results[i];
      const float* data = result.IsTensor() ? result.GetTensorData<float>() : nullptr;
      // An output that is not a tensor, or has no data, is reported with the same status as a
      // non-finite one.
      if (data == nullptr) return NonFiniteOutput();
      const std::size_t count =
          i < placed_counts.size() ? placed_counts[i] : result.GetTensorTypeAndShapeInfo().GetElementCount();
      if (i < placed_counts.size()) {
        // When the caller has taken over the finiteness check the scan is skipped, and success
        // from Run then says nothing about the values in that buffer.
        if (!placed_checked_by_caller[i] && !AllFinite(std::span(data, count))) return NonFiniteOutput();
        continue;
      }
      if (!AllFinite(std::span(data, count))) return NonFiniteOutput();
      outputs[i].assign(data, data + count);
    }
    if (timings) timings->output_copy_ms = MillisecondsSince(copy_start);
    return Status::Ok();
  } catch (const std::exception& e) {
    return ConfirmedInferenceFailure(e.what(), session.backend, session.device, terminated);
  }
}

}  // namespace liveportrait_internal

using namespace liveportrait_internal;

// Converts an interleaved RGB crop to planar input, runs the appearance network and then the
// motion network on it, and assembles the result in a local record. The source is emptied at the
// start and filled only at the very end, so after any failure or cancellation it holds no partial
// result. Cancellation is polled before the work and after each network; the predicate is not
// passed into a run, so a network that has started finishes first.
Status LivePortraitRuntime::PrepareSource(const float* crop, PreparedSource& source,
                                          const LivePortraitCancelPredicate& cancel,
                                          LivePortraitPrepareTimings* timings) const {
  // The record is reset at once; its feature buffer, when it has the volume's size, is kept
  // aside so that the appearance network can write the new volume straight into it.
  std::vector<float> feature_buffer = std::move(source.feature_volume);
  // Must follow the move above, or the old feature buffer would be released instead of reused. An
  // early return from here on drops that buffer as well.
  source = PreparedSource{};
  if (timings) *timings = {};
  const auto start = RuntimeClock::now();
  if (!impl_ || !impl_->loaded)
    return Status::Error(StatusCode::kFailedPrecondition, "Runtime is not loaded");
  if (crop == nullptr) return Status::Error(StatusCode::kInvalidArgument, "Null source crop");
  if (Cancelled(cancel)) return CancelledStatus(kPreparationCancelled);

  try {
    // Planar R, G, B planes clamped to [0, 1], shared by both networks. The whole crop is
    // checked in one vectorised pass; only a crop that fails it is scanned for the position.
    const auto conversion_start = RuntimeClock::now();
    const std::size_t crop_values = 3 * kCropPlaneValues;
    if (!AllFinite(std::span(crop, crop_values))) {
      // The search has no bound of its own: it stops because AllFinite has just reported a bad
      // value somewhere in the crop. With the first bad value at index 5, input_values_scanned
      // becomes 6.
      std::size_t position = 0;
      while (std::isfinite(crop[position])) ++position;
      if (timings) timings->input_values_scanned = position + 1;
      return Status::Error(StatusCode::kInvalidArgument, "Source crop contains non-finite RGB values");
    }
    // The runtime's planar buffer, borrowed for this preparation and given back on every exit.
    struct Borrowed {
      const Impl& impl;
      std::vector<float> values;
      // The swap takes the shared buffer and leaves an empty vector behind, so the lock is held
      // only for an instant. A second preparation running at the same time finds the empty vector
      // and allocates its own.
      explicit Borrowed(const Impl& owner) : impl(owner) {
        std::lock_guard lock(impl.preparation_scratch_mutex);
        values.swap(impl.preparation_scratch);
      }
      ~Borrowed() {
        // A destructor is noexcept by default, so an exception from locking the mutex would end
        // the process if it left this body.
        try {
          std::lock_guard lock(impl.preparation_scratch_mutex);
          // Only an empty slot is refilled. When two preparations overlap, the first to finish
          // gives its buffer back and the other's is freed with its Borrowed object.
          if (impl.preparation_scratch.empty()) values.swap(impl.preparation_scratch);
        } catch (...) {
          // Not given back: the next preparation allocates its own.
        }
      }
    } borrowed(*impl_);
    std::vector<float>& planar = borrowed.values;
    // A reused buffer keeps its old values at this point, which is harmless because the loop below
    // writes every element.
    if (planar.size() != crop_values) planar.assign(crop_values, 0.0f);
    float* const red = planar.data();
    float* const green = red + kCropPlaneValues;
    float* const blue = green + kCropPlaneValues;
    // Pixel p is read from crop[3p] to crop[3p + 2] and written at offset p of three consecutive
    // planes. Out-of-range values are clamped rather than refused, so 1.2 becomes 1.0 and -0.1
    // becomes 0.0.
    for (std::size_t pixel = 0; pixel < kCropPlaneValues; ++pixel) {
      red[pixel] = std::clamp(crop[3 * pixel], 0.0f, 1.0f);
      green[pixel] = std::clamp(crop[3 * pixel + 1], 0.0f, 1.0f);
      blue[pixel] = std::clamp(crop[3 * pixel + 2], 0.0f, 1.0f);
    }
    if (timings) {
      timings->input_values_scanned = planar.size();
      timings->input_conversion_ms = MillisecondsSince(conversion_start);
    }

    if (feature_buffer.size() != kFeatureVolumeValueCount)
      feature_buffer.assign(kFeatureVolumeValueCount, 0.0f);
    // A view of the borrowed buffer, which both runs read; planar must not be resized while this
    // is in use.
    const TensorInput input[] = {{planar.data(), {1, 3, kSourceCropSide, kSourceCropSide}}};
    // The volume's finiteness is checked while it is hashed into the identity below, in one
    // pass over its 8 MiB instead of two.
    const TensorOutput feature_output[] = {{feature_buffer.data(), {1, 32, 16, 64, 64}, true}};
    // Runs one network on the planar crop and records its total, run and copy times.
    const auto run = [&](const Session& session, std::span<const TensorOutput> in_place,
                         std::vector<std::vector<float>>& outputs, double* total_ms, double* prediction_ms,
                         double* copy_ms) {
      RunTimings run_timings;
      const auto network_start = RuntimeClock::now();
      // The true argument skips the input scan: the crop passed AllFinite above and clamping keeps
      // finite values finite.
      Status run_status = Run(session, input, outputs, &run_timings, true, in_place);
      if (run_status.ok() && timings) {
        *total_ms = MillisecondsSince(network_start);
        *prediction_ms = run_timings.prediction_ms;
        *copy_ms = run_timings.output_copy_ms;
      }
      return run_status;
    };
    // The run calls below take addresses of timing fields even when the caller wants none, so a
    // local record stands in for them.
    LivePortraitPrepareTimings discarded;
    LivePortraitPrepareTimings& t = timings ? *timings : discarded;
    std::vector<std::vector<float>> appearance;
    Status status =
        run(impl_->appearance, feature_output, appearance, &t.f_ms, &t.f_prediction_ms, &t.f_output_copy_ms);
    if (!status.ok()) return status;
    if (Cancelled(cancel)) return CancelledStatus(kPreparationCancelled);
    std::vector<std::vector<float>> motion;
    status = run(impl_->motion, {}, motion, &t.m_ms, &t.m_prediction_ms, &t.m_output_copy_ms);
    if (!status.ok()) return status;
    if (Cancelled(cancel)) return CancelledStatus(kPreparationCancelled);

    // One entry is expected even though the volume went elsewhere: Run leaves an empty vector for
    // the placed output, and the data is in feature_buffer.
    if (appearance.size() != 1) return UnexpectedOutputShape();
    status = ValidateLivePortraitPreparationOutputShapes(feature_buffer, motion);
    if (!status.ok()) return status;

    const auto assembly_start = RuntimeClock::now();
    PreparedSource prepared;
    // The move waits until the shapes have passed, because the validation above reads
    // feature_buffer.
    prepared.feature_volume = std::move(feature_buffer);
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
    // This completes the check that Run left to its caller through the true flag in
    // feature_output. After the first bad piece the && skips further scans while the fingerprint
    // carries on, so the flag has to be tested before the identity is used.
    bool feature_finite = true;
    prepared.identity =
        PreparedDecoderSourceFingerprint(prepared.feature_volume, prepared.transformed_source_keypoints,
                                         [&feature_finite](std::span<const float> piece) {
                                           feature_finite = feature_finite && AllFinite(piece);
                                         });
    if (!feature_finite) return NonFiniteOutput();
    // Set only after the motion outputs passed in Run and the feature volume passed during
    // hashing.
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
