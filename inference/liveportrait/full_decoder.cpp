// The ONNX full decoder: the warping module and the generator, loaded on first need with a
// back-off after failures, and their run into a decoded face.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <opencv2/core.hpp>

#include "core/diagnostic_log.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/inference_termination.h"

namespace quorbelix::inference {

using namespace liveportrait_internal;

namespace {

constexpr char kLoadCancelled[] = "Full decoder load was cancelled";
// Sizes the check of the warping output as well as the generator input laid over it, so it has to
// match warped_shape in RunOnnxDecoder.
constexpr std::size_t kWarpedFeatureValueCount = 1'048'576;  // 1 x 256 x 64 x 64
// One colour plane holds 262144 values, so the three planes start at offsets 0, 262144 and 524288.
constexpr std::size_t kRgbPlaneValues = 512 * 512;

// std::clamp to [0, 1] of finite values, in blocks of a fixed length that the compiler
// vectorises at the project's optimisation level (-0 stays -0, as std::clamp keeps it).
template <std::size_t kCount>
void ClampBlockToUnit(float* values) {
  // A NaN fails both comparisons and stays NaN, while an infinity would turn into 0 or 1, so
  // finiteness has to be checked before clamping.
  for (std::size_t i = 0; i < kCount; ++i) values[i] = std::min(std::max(values[i], 0.0f), 1.0f);
}

// Full blocks of 1024 go first, then the remainder one value at a time. A count of 2050 takes two
// blocks and two single steps; a count of 0 touches nothing.
void ClampToUnit(float* values, std::size_t count) {
  constexpr std::size_t kBlock = 1024;
  std::size_t done = 0;
  for (; done + kBlock <= count; done += kBlock) ClampBlockToUnit<kBlock>(values + done);
  for (; done < count; ++done) ClampBlockToUnit<1>(values + done);
}

// The lookup result is dereferenced without a test, so pass only file names the schema table
// contains.
const LivePortraitModelSchema& Schema(std::string_view file_name) {
  return *FindLivePortraitModelSchema(file_name);
}

}  // namespace

// Opens both sessions into a fresh local pair and publishes it once both are open. A failure or
// cancellation midway therefore leaves full_decoder_graphs as it was, never half filled. The
// caller holds the load mutex and sets the resident flag and the failure record itself.
Status LivePortraitRuntime::Impl::LoadWgWith(const ProviderSelection& selection,
                                             const LivePortraitCancelPredicate& cancel) {
  auto graphs = std::make_shared<FullDecoderGraphs>();
  // Applies when CUDA is poisoned and at least one session exists. The graphs are handed over
  // while the local pointer still owns them, before leaving the function could destroy the
  // sessions.
  const auto keep_after_poison = [&] {
    if (selection.backend == ResolvedInferenceBackend::kCuda && CudaPoisoned() &&
        (graphs->warping.session || graphs->generator.session)) {
      RetainForeverAfterCudaPoison(graphs);
    }
  };
  // Every return below goes through here; a plain return would skip the poison handling.
  const auto finish = [&](Status status) {
    keep_after_poison();
    return status;
  };
  // One buffer serves both models, so the generator is verified into it after the warping session
  // has been opened from it.
  VerifiedModelBytes bytes;
  Status status = VerifySessionModel(model_directory, overrides, "warping_module.onnx", bytes, cancel);
  if (!status.ok()) return finish(std::move(status));
  // Cancellation is polled between the slow steps. There is no poll after the last session opens,
  // so a finished pair is published even if a cancel arrives by then.
  if (Cancelled(cancel)) return finish(CancelledStatus(kLoadCancelled));
  status = OpenSession(bytes, Schema("warping_module.onnx"), selection, graphs->warping);
  if (!status.ok()) return finish(std::move(status));
  if (Cancelled(cancel)) return finish(CancelledStatus(kLoadCancelled));
  status = VerifySessionModel(model_directory, overrides, "spade_generator.onnx", bytes, cancel);
  if (!status.ok()) return finish(std::move(status));
  if (Cancelled(cancel)) return finish(CancelledStatus(kLoadCancelled));
  status = OpenSession(bytes, Schema("spade_generator.onnx"), selection, graphs->generator);
  if (!status.ok()) return finish(std::move(status));
  {
    // The slot lock covers just the pointer assignment; the long verification and session work
    // runs without it.
    std::lock_guard lock(slot_mutex);
    full_decoder_graphs = graphs;
  }
  return finish(Status::Ok());
}

// Concurrent callers queue on the load mutex, and those that waited through a successful load
// return Ok from the resident check. A failed load is recorded and replayed as an error until its
// back-off has passed; backing_off, if given, is true just for such a replay.
Status LivePortraitRuntime::Impl::LoadWg(const LivePortraitCancelPredicate& cancel, bool* backing_off) {
  if (backing_off) *backing_off = false;
  // Comes before the lock and the resident check, so requests that find the decoder loaded or are
  // refused count too.
  CountFullDecoderLoadRequest();
  // Held for the whole load, with slot_mutex taken briefly inside it. Taking the two in the
  // opposite order elsewhere could deadlock.
  std::lock_guard load_lock(full_decoder_load_mutex);
  // The acquire pairs with the release store below, so a thread that reads true also sees what was
  // written before that store, including the published graphs.
  if (full_decoder_resident.load(std::memory_order_acquire)) return Status::Ok();
  if (Cancelled(cancel)) return CancelledStatus(kLoadCancelled);

  ProviderSelection selection;
  {
    std::lock_guard lock(slot_mutex);
    selection = EffectiveFullDecoderSelection();
  }
  // A poison refusal returns before the failure record is touched, so it neither lengthens nor
  // starts a back-off.
  Status status = RefuseRunIfCudaPoisoned(selection.backend);
  if (!status.ok()) return status;

  // With no recorded failure the deadline is ignored. The comparison is strict, so a call exactly
  // at the deadline tries again.
  if (full_decoder_failures != 0 && clock() < full_decoder_retry_not_before) {
    if (backing_off) *backing_off = true;
    return Status::Error(full_decoder_last_code,
                         "Full decoder load is backing off after: " + full_decoder_last_message);
  }

  status = LoadWgWith(selection, cancel);
  // Out-of-memory may show in the code or in the failure class, so either one triggers the second
  // try. Since it happens within this call, a successful second try records no failure.
  if (!status.ok() && selection.backend == ResolvedInferenceBackend::kCuda &&
      (status.code == StatusCode::kDeviceOutOfMemory ||
       status.failure_class == FailureClass::kGpuOutOfMemory)) {
    {
      std::lock_guard lock(slot_mutex);
      // Set before the selection is computed again, so that the second try can follow it. LoadWg
      // never resets the flag, not even after a success.
      full_decoder_moved_to_cpu = true;
      selection = EffectiveFullDecoderSelection();
    }
    // Logged before the second try overwrites the status that holds the GPU error.
    WriteDiagnosticLogLine("liveportrait full decoder moved to cpu after gpu out-of-memory: " +
                           status.message);
    status = LoadWgWith(selection, cancel);
  }
  if (status.ok()) {
    full_decoder_failures = 0;
    full_decoder_retry_not_before = {};
    full_decoder_last_code = StatusCode::kOk;
    full_decoder_last_message.clear();
    full_decoder_last_class = FailureClass::kUnclassified;
    // Stored last, after the graphs are published and the failure record is cleared.
    full_decoder_resident.store(true, std::memory_order_release);
    return status;
  }
  // A cancelled load says nothing about the decoder, so the failure count and deadline stay as
  // they were.
  if (status.code == StatusCode::kCancelled) return status;
  // The delay comes from the count before it is raised: the first failure asks for step 0, the
  // second for step 1.
  const auto delay = DecoderRetryBackOff(full_decoder_failures);
  // Stops at the maximum, because wrapping to 0 would read as no failure and switch the back-off
  // off.
  if (full_decoder_failures < std::numeric_limits<std::uint32_t>::max()) ++full_decoder_failures;
  // The clock is read again here, so the wait runs from the end of the failed attempt and a slow
  // load does not use it up.
  full_decoder_retry_not_before = clock() + delay;
  full_decoder_last_code = status.code;
  full_decoder_last_message = status.message;
  full_decoder_last_class = status.failure_class;
  return status;
}

namespace liveportrait_internal {

// On success `data` points into the tensor's own buffer and is valid only while `value` lives. The
// element count is compared, not the dimensions: 1 x 256 x 64 x 64 and 256 x 4096 both pass as
// 1048576.
Status ValidateFloatTensor(const Ort::Value& value, std::size_t expected_count, const char* name,
                           const float*& data) {
  if (!value.IsTensor())
    return Status::Error(StatusCode::kFailedPrecondition, std::string(name) + " is not a tensor");
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      info.GetElementCount() != expected_count) {
    return Status::Error(StatusCode::kFailedPrecondition, std::string(name) + " shape or type mismatch");
  }
  data = value.GetTensorData<float>();
  if (data == nullptr)
    return Status::Error(StatusCode::kOperationFailed, std::string(name) + " data is unavailable");
  return Status::Ok();
}

}  // namespace liveportrait_internal

// Turns planar RGB into interleaved pixels. Plane c, row y, column x moves from c x 262144 + y x
// 512 + x to 3 x (y x 512 + x) + c; for c = 2, y = 1, x = 0 that is 524800 to 1538. The inputs
// must not be views of the output lists, which are cleared first.
Status ConvertLivePortraitOnnxDecoderOutputs(std::span<const float> rgb, std::span<const float> visibility,
                                             std::vector<float>& rgb_out,
                                             std::vector<float>& visibility_out) {
  rgb_out.clear();
  visibility_out.clear();
  if (rgb.size() != kFullDecoderRgbValueCount || visibility.size() != kVisibilityValueCount) {
    return Status::Error(StatusCode::kFailedPrecondition, "ONNX decoder output shape mismatch");
  }
  // Both inputs are checked before anything is written, so a failure leaves both lists empty;
  // the lists keep their capacity, so a record decoded into again reuses its buffers.
  if (!AllFinite(rgb))
    return Status::Error(StatusCode::kOperationFailed, "Generator returned non-finite values");
  if (!AllFinite(visibility)) {
    return Status::Error(StatusCode::kOperationFailed, "Warping returned non-finite visibility values");
  }
  try {
    rgb_out.resize(kFullDecoderRgbValueCount);
    visibility_out.resize(kVisibilityValueCount);
    const int side = 512;
    // The library's interleave is vectorised; the inputs are only read.
    std::vector<cv::Mat> planes;
    planes.reserve(3);
    for (std::size_t channel = 0; channel < 3; ++channel) {
      planes.emplace_back(side, side, CV_32FC1, const_cast<float*>(rgb.data() + channel * kRgbPlaneValues));
    }
    // Wraps the storage of rgb_out. cv::merge keeps a destination whose size and type already
    // match, so it writes straight into the list; with a mismatch it would allocate its own buffer
    // and rgb_out would keep its zeros.
    cv::Mat interleaved(side, side, CV_32FC3, rgb_out.data());
    cv::merge(planes, interleaved);
    ClampToUnit(rgb_out.data(), rgb_out.size());
    std::copy(visibility.begin(), visibility.end(), visibility_out.begin());
    ClampToUnit(visibility_out.data(), visibility_out.size());
    return Status::Ok();
  } catch (const std::exception& e) {
    // An exception can come after one list is filled, so both are emptied again.
    rgb_out.clear();
    visibility_out.clear();
    return Status::Error(StatusCode::kOperationFailed,
                         std::string("Decoder output conversion failed: ") + e.what());
  }
}

namespace liveportrait_internal {

// Runs warping, then the generator on the warped feature, then the conversion. `result` is first
// touched by the conversion, so earlier failures leave its previous contents in place. Timings are
// filled in as stages finish, and stages not reached keep their defaults.
Status RunOnnxDecoder(const Session& warping, const Session& generator, const PreparedSource& source,
                      std::span<const float, kKeypointValueCount> driving, LivePortraitDecodeResult& result,
                      const LivePortraitCancelPredicate& cancel, OnnxDecoderRunTimings* timings) {
  if (timings) *timings = {};
  // Only the warping session's backend is consulted, here and in the catch block; LoadWgWith opens
  // both sessions with the same selection.
  Status refused = RefuseRunIfCudaPoisoned(warping.backend);
  if (!refused.ok()) return refused;
  // The certificate replaces a scan of the large feature volume; just its size is checked here,
  // while the short keypoint sets are scanned below.
  if (!source.finite_certificate || source.feature_volume.size() != kFeatureVolumeValueCount) {
    return Status::Error(StatusCode::kInvalidArgument, "Prepared source feature certification is invalid");
  }
  if (!AllFinite(source.transformed_source_keypoints) || !AllFinite(driving)) {
    return Status::Error(StatusCode::kInvalidArgument, "Non-finite or invalid decoder keypoints");
  }
  // Declared outside the try block so that the catch block can pass on what RunWatched reported.
  bool terminated = false;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t feature_shape[] = {1, 32, 16, 64, 64};
    const std::int64_t keypoint_shape[] = {1, 21, 3};
    // The runtime only reads its inputs; the tensors are views of the source and the keypoints.
    Ort::Value warping_inputs[] = {
        Ort::Value::CreateTensor<float>(memory, const_cast<float*>(source.feature_volume.data()),
                                        kFeatureVolumeValueCount, feature_shape, 5),
        Ort::Value::CreateTensor<float>(memory, const_cast<float*>(driving.data()), kKeypointValueCount,
                                        keypoint_shape, 3),
        Ort::Value::CreateTensor<float>(memory,
                                        const_cast<float*>(source.transformed_source_keypoints.data()),
                                        kKeypointValueCount, keypoint_shape, 3)};
    // Names are taken by position, so the tensors above must keep the session's input order:
    // feature volume, driving keypoints, source keypoints.
    const char* warping_input_names[] = {warping.input_names[0].c_str(), warping.input_names[1].c_str(),
                                         warping.input_names[2].c_str()};
    // The deformation output is never fetched.
    const char* warping_output_names[] = {warping.output_names[0].c_str(), warping.output_names[1].c_str()};

    const auto warping_start = RuntimeClock::now();
    // `warped` owns the memory behind the feature and visibility pointers, so it must live until
    // the conversion has finished.
    std::vector<Ort::Value> warped = RunWatched(*warping.session, nullptr, warping_input_names,
                                                warping_inputs, 3, warping_output_names, 2, terminated);
    if (timings) timings->warping_run_ms = MillisecondsSince(warping_start);
    if (warped.size() != 2)
      return Status::Error(StatusCode::kFailedPrecondition, "Warping output count mismatch");
    const float* warped_feature = nullptr;
    const float* visibility = nullptr;
    Status status =
        ValidateFloatTensor(warped[0], kWarpedFeatureValueCount, "Warped feature", warped_feature);
    if (!status.ok()) return status;
    status = ValidateFloatTensor(warped[1], kVisibilityValueCount, "Visibility map", visibility);
    if (!status.ok()) return status;
    const auto check_start = RuntimeClock::now();
    // Scanned before the generator runs, so bad values are reported as a warping failure. The
    // visibility map is scanned later, in the conversion.
    if (!AllFinite(std::span(warped_feature, kWarpedFeatureValueCount))) {
      return Status::Error(StatusCode::kOperationFailed, "Warping returned non-finite values");
    }
    if (timings) {
      timings->warped_feature_check_ms = MillisecondsSince(check_start);
      timings->warping_total_ms = MillisecondsSince(warping_start);
    }
    // `cancel` is not passed to RunWatched, so a cancel during warping takes effect here.
    if (Cancelled(cancel)) return CancelledStatus("Decode cancelled before generation");

    const std::int64_t warped_shape[] = {1, 256, 64, 64};
    Ort::Value generator_input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(warped_feature),
                                                                 kWarpedFeatureValueCount, warped_shape, 4);
    const char* generator_input_names[] = {generator.input_names[0].c_str()};
    const char* generator_output_names[] = {generator.output_names[0].c_str()};
    const auto generator_start = RuntimeClock::now();
    std::vector<Ort::Value> generated =
        RunWatched(*generator.session, nullptr, generator_input_names, &generator_input, 1,
                   generator_output_names, 1, terminated);
    if (timings) timings->generator_run_ms = MillisecondsSince(generator_start);
    if (generated.size() != 1)
      return Status::Error(StatusCode::kFailedPrecondition, "Generator output count mismatch");
    const float* rgb = nullptr;
    status = ValidateFloatTensor(generated[0], kFullDecoderRgbValueCount, "Generator RGB", rgb);
    if (!status.ok()) return status;
    if (timings) timings->generator_total_ms = MillisecondsSince(generator_start);
    if (Cancelled(cancel)) return CancelledStatus("Decode cancelled before output conversion");

    const auto conversion_start = RuntimeClock::now();
    status = ConvertLivePortraitOnnxDecoderOutputs(std::span(rgb, kFullDecoderRgbValueCount),
                                                   std::span(visibility, kVisibilityValueCount), result.rgb,
                                                   result.visibility);
    if (timings) timings->output_conversion_ms = MillisecondsSince(conversion_start);
    return status;
  } catch (const std::exception& e) {
    return ConfirmedInferenceFailure(e.what(), warping.backend, warping.device, terminated);
  }
}

}  // namespace liveportrait_internal
}  // namespace quorbelix::inference
