/*
 * Keeps a detector's session, policy and scratch buffers in one record and runs frames through
 * them. Load builds a session from verified model bytes and stores it together with its policy
 * only after the graph passes its check. Detect turns a frame into a tensor, runs the session on
 * it, decodes candidates from the outputs and suppresses overlaps, so it needs an earlier
 * successful Load. Exceptions thrown around the session become statuses, and one mutex keeps the
 * two calls from changing the record at the same time.
 */
#include "tracking/yunet_face_detector.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <span>

#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/cuda_poison_retention.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/model_integrity.h"
#include "tracking/detector_graphs.h"
#include "tracking/yunet_decode.h"
#include "tracking/yunet_preprocess.h"

namespace quorbelix {

// The mutex guards everything below it. Moving a detector moves only the pointer to this record,
// so the mutex itself never has to move.
struct YuNetFaceDetector::Impl {
  std::mutex mutex;
  std::unique_ptr<Ort::Session> session;
  FaceSelectionPolicy policy;
  YuNetPreprocessWorkspace workspace;
  std::vector<FaceDetection> candidates;  // reused by every Detect
  inference::ResolvedInferenceBackend backend = inference::ResolvedInferenceBackend::kCpu;
  std::int32_t device = 0;
};

namespace {

Status MovedFrom() {
  return Status::Error(StatusCode::kFailedPrecondition, "YuNet detector has been moved from");
}

// Infinities and NaN fail here, so a policy that passes can be compared with scores without
// special cases.
bool Unit(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The output names as the inference library takes them; the views name string literals, so
// each is terminated.
const char* const* YuNetOutputNameArray() {
  // Built once, on first use, and kept for the program's life, so the returned pointer stays valid
  // across runs and threads.
  static const auto names = [] {
    std::array<const char*, tracking::kYuNetOutputNames.size()> array{};
    for (std::size_t k = 0; k < array.size(); ++k) array[k] = tracking::kYuNetOutputNames[k].data();
    return array;
  }();
  return names.data();
}

}  // namespace

YuNetFaceDetector::YuNetFaceDetector() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
YuNetFaceDetector::~YuNetFaceDetector() = default;
YuNetFaceDetector::YuNetFaceDetector(YuNetFaceDetector&&) noexcept = default;
YuNetFaceDetector& YuNetFaceDetector::operator=(YuNetFaceDetector&&) noexcept = default;

Status YuNetFaceDetector::Load(const std::filesystem::path& model, const FaceSelectionPolicy& policy) {
  return Load(model, inference::CpuProviderSelection(inference::InferenceBackendRequest::kCpu, std::string()),
              policy);
}

Status YuNetFaceDetector::Load(const std::filesystem::path& model,
                               const inference::ProviderSelection& selection,
                               const FaceSelectionPolicy& policy) {
  if (!impl_) return MovedFrom();
  // 8400 is the anchor count over the three strides: 80 x 80 + 40 x 40 + 20 x 20 = 6400 + 1600 +
  // 400. A larger top-K could not keep more candidates.
  if (!Unit(policy.score_threshold) || !Unit(policy.nms_threshold) || policy.top_k < 1 ||
      policy.top_k > 8400) {
    return Status::Error(
        StatusCode::kInvalidArgument,
        "YuNet policy requires finite score/NMS values in [0,1] and graph-bounded positive top-K");
  }
  // Taken only after the null check above, since the mutex lives inside the record.
  std::lock_guard lock(impl_->mutex);
  try {
    if (model.filename() != tracking::kYuNetModelFileName) {
      return Status::Error(StatusCode::kFailedPrecondition,
                           "YuNet filename must be exactly " + std::string(tracking::kYuNetModelFileName));
    }
    inference::VerifiedModelBytes bytes;
    Status status = inference::VerifyApprovedModelBytes(model, tracking::kYuNetModelFileName, {}, bytes);
    if (!status.ok()) return status;
    // Built in a local and moved into the record after the schema check, so session, policy,
    // backend and device change together and Detect cannot see a mix of two loads.
    std::unique_ptr<Ort::Session> session;
    status = inference::CreateInferenceSession(bytes, selection, session);
    // Comes before the status test so that a failed creation gives up the bytes as well.
    bytes.Release();
    if (!status.ok()) return status;
    status = tracking::CheckYuNetGraphSchema(*session);
    if (!status.ok()) return status;
    impl_->session = std::move(session);
    impl_->policy = policy;
    impl_->backend = selection.backend;
    impl_->device = selection.device;
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kFailedPrecondition, e.what());
  }
}

Status YuNetFaceDetector::Detect(const FloatRgbFrame& frame, std::vector<FaceDetection>& detections,
                                 YuNetDetectionTimings* timings) {
  // Timings and detections are reset before any check, so an early return cannot leave results of
  // a previous frame behind.
  if (timings) *timings = YuNetDetectionTimings{};
  detections.clear();
  if (!impl_) return MovedFrom();
  // The stride counts floats, three per pixel: a 1920-wide frame needs at least 5760. The product
  // is formed in 64 bits so that a huge width cannot overflow.
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 ||
      frame.row_stride < 3 * static_cast<std::int64_t>(frame.width)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid RGB frame");
  }
  std::lock_guard lock(impl_->mutex);
  Impl& impl = *impl_;
  // Tested under the lock because Load writes the session under the same one.
  if (!impl.session) return Status::Error(StatusCode::kFailedPrecondition, "YuNet is not loaded");
  // Asked before preprocessing, so a refused run costs no resampling and leaves the timings at -1.
  Status status = inference::RefuseRunIfCudaPoisoned(impl.backend);
  if (!status.ok()) return status;

  auto start = std::chrono::steady_clock::now();
  status = impl.workspace.Prepare(frame);
  if (!status.ok()) return status;
  if (timings) timings->preprocess_ms = MillisecondsSince(start);

  // Declared outside the try block so that the handler can pass on what RunWatched recorded before
  // throwing.
  bool terminated = false;
  try {
    start = std::chrono::steady_clock::now();
    // A view of the workspace's own tensor. It must stay unchanged until the run ends, which the
    // held lock ensures.
    const std::span<const float> tensor = impl.workspace.PlanarBgr();
    static constexpr std::int64_t kShape[] = {1, 3, kYuNetInputSide, kYuNetInputSide};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The network only reads its input, so the workspace tensor is lent to it as it is.
    const Ort::Value input =
        Ort::Value::CreateTensor<float>(memory, const_cast<float*>(tensor.data()), tensor.size(), kShape, 4);
    const char* const input_names[] = {tracking::kYuNetInputName.data()};
    const std::vector<Ort::Value> outputs =
        inference::RunWatched(*impl.session, nullptr, input_names, &input, 1, YuNetOutputNameArray(),
                              tracking::kYuNetOutputNames.size(), terminated);
    if (timings) timings->inference_ms = MillisecondsSince(start);

    start = std::chrono::steady_clock::now();
    // The views point into `outputs`, so decoding has to finish while that vector is alive, inside
    // this block.
    YuNetOutputViews views;
    status = ReadYuNetOutputs(outputs, views);
    if (!status.ok()) return status;
    DecodeYuNetCandidates(views, impl.workspace.Mapping(), frame.width, frame.height,
                          impl.policy.score_threshold, impl.candidates);
    // Reorders the candidates in place, which is fine because they are scratch; only `detections`
    // leaves the call.
    SuppressFaceCandidates(impl.candidates, impl.policy.top_k, impl.policy.nms_threshold, detections);
    if (timings) timings->decode_ms = MillisecondsSince(start);
  } catch (const std::exception& e) {
    // Decoding may throw with the list partly filled, and a failure must return it empty.
    detections.clear();
    return inference::ConfirmedInferenceFailure(e.what(), impl.backend, impl.device, terminated);
  }
  // A run that worked but found nothing gets its own status code, with all three timings already
  // filled in.
  if (detections.empty()) {
    char threshold[64];
    // The threshold was checked to lie in [0, 1], so this prints eight characters, such as
    // 0.600000, well within the buffer.
    std::snprintf(threshold, sizeof threshold, "%.6f", impl.policy.score_threshold);
    return Status::Error(StatusCode::kNoFace,
                         std::string("YuNet detected no face at or above score ") + threshold);
  }
  return Status::Ok();
}

std::shared_ptr<void> YuNetFaceDetector::DetachImplementation() noexcept {
  return inference::DetachImplementationForRetention(impl_);
}

// Drops the pointer without running the record's destructor, so the session is never torn down.
// Load and Detect then find a null pointer and answer as moved from.
void YuNetFaceDetector::AbandonImplementation() noexcept { static_cast<void>(impl_.release()); }

}  // namespace quorbelix
