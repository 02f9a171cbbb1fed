#include "tracking/landmark_refiner.h"

#include <cstdint>

#include <onnxruntime_cxx_api.h>

#include "inference/runtime/cuda_poison_retention.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/model_integrity.h"
#include "tracking/detector_graphs.h"

namespace quorbelix {

struct LandmarkRefiner::Impl {
  std::unique_ptr<Ort::Session> session;
  inference::ResolvedInferenceBackend backend = inference::ResolvedInferenceBackend::kCpu;
  std::int32_t device = 0;
};

LandmarkRefiner::LandmarkRefiner() : impl_(std::make_unique<Impl>()) {}
LandmarkRefiner::~LandmarkRefiner() = default;
LandmarkRefiner::LandmarkRefiner(LandmarkRefiner&&) noexcept = default;
LandmarkRefiner& LandmarkRefiner::operator=(LandmarkRefiner&&) noexcept = default;

Status LandmarkRefiner::Load(const std::filesystem::path& model) {
  return Load(model, inference::CpuProviderSelection(inference::InferenceBackendRequest::kCpu, std::string()));
}

Status LandmarkRefiner::Load(const std::filesystem::path& model, const inference::ProviderSelection& selection) {
  if (!impl_) return Status::Error(StatusCode::kFailedPrecondition, "Landmark refiner has been moved from");
  Status status = inference::VerifyApprovedModel(model, tracking::kLandmarkModelFileName, {});
  if (!status.ok()) return status;
  // A refiner whose load failed is discarded by its owner; keeping the new session only on
  // success leaves a failed refiner unloaded rather than half-loaded.
  std::unique_ptr<Ort::Session> session;
  status = inference::CreateInferenceSession(model, selection, session);
  if (!status.ok()) return status;
  status = tracking::CheckLandmarkGraphSchema(*session);
  if (!status.ok()) return status;
  impl_->session = std::move(session);
  impl_->backend = selection.backend;
  impl_->device = selection.device;
  return Status::Ok();
}

std::shared_ptr<void> LandmarkRefiner::DetachImplementation() noexcept {
  return inference::DetachImplementationForRetention(impl_);
}

void LandmarkRefiner::AbandonImplementation() noexcept { static_cast<void>(impl_.release()); }

}  // namespace quorbelix
