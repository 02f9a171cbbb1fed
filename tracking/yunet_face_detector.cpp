#include "tracking/yunet_face_detector.h"

#include <cmath>
#include <mutex>

#include <onnxruntime_cxx_api.h>

#include "inference/runtime/cuda_poison_retention.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/model_integrity.h"
#include "tracking/detector_graphs.h"

namespace quorbelix {

struct YuNetFaceDetector::Impl {
  std::mutex mutex;
  std::unique_ptr<Ort::Session> session;
  FaceSelectionPolicy policy;
  inference::ResolvedInferenceBackend backend = inference::ResolvedInferenceBackend::kCpu;
  std::int32_t device = 0;
};

namespace {

Status MovedFrom() {
  return Status::Error(StatusCode::kFailedPrecondition, "YuNet detector has been moved from");
}

bool Unit(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

YuNetFaceDetector::YuNetFaceDetector() : impl_(std::make_unique<Impl>()) {}
YuNetFaceDetector::~YuNetFaceDetector() = default;
YuNetFaceDetector::YuNetFaceDetector(YuNetFaceDetector&&) noexcept = default;
YuNetFaceDetector& YuNetFaceDetector::operator=(YuNetFaceDetector&&) noexcept = default;

Status YuNetFaceDetector::Load(const std::filesystem::path& model, const FaceSelectionPolicy& policy) {
  return Load(model, inference::CpuProviderSelection(inference::InferenceBackendRequest::kCpu, std::string()),
              policy);
}

Status YuNetFaceDetector::Load(const std::filesystem::path& model, const inference::ProviderSelection& selection,
                               const FaceSelectionPolicy& policy) {
  if (!impl_) return MovedFrom();
  if (!Unit(policy.score_threshold) || !Unit(policy.nms_threshold) || policy.top_k < 1 || policy.top_k > 8400) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "YuNet policy requires finite score/NMS values in [0,1] and graph-bounded positive top-K");
  }
  std::lock_guard lock(impl_->mutex);
  if (model.filename() != tracking::kYuNetModelFileName) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "YuNet filename must be exactly " + std::string(tracking::kYuNetModelFileName));
  }
  Status status = inference::VerifyApprovedModel(model, tracking::kYuNetModelFileName, {});
  if (!status.ok()) return status;
  std::unique_ptr<Ort::Session> session;
  status = inference::CreateInferenceSession(model, selection, session);
  if (!status.ok()) return status;
  status = tracking::CheckYuNetGraphSchema(*session);
  if (!status.ok()) return status;
  impl_->session = std::move(session);
  impl_->policy = policy;
  impl_->backend = selection.backend;
  impl_->device = selection.device;
  return Status::Ok();
}

std::shared_ptr<void> YuNetFaceDetector::DetachImplementation() noexcept {
  return inference::DetachImplementationForRetention(impl_);
}

void YuNetFaceDetector::AbandonImplementation() noexcept { static_cast<void>(impl_.release()); }

}  // namespace quorbelix
