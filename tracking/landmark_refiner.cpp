/*
 * Measures face landmarks by warping a square crop out of an image, running it through an ONNX
 * Runtime session and mapping the answer back to the image's pixels. Load must succeed before
 * Refine, which validates, rearranges and runs one ready-made crop. RefineGeneratedCrop and
 * RefineTrackCandidate each compute a crop transform, warp through its forward matrix, pass the
 * crop to Refine and bring the points back through the inverse matrix. Session, backend and device
 * share one record that Load writes and each run reads.
 */
#include "tracking/landmark_refiner.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <string>

#include "imaging/crop_transform.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/cuda_poison_retention.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/model_integrity.h"
#include "tracking/detector_graphs.h"

namespace quorbelix {

// Backend and device are kept beside the session because Refine needs them later, to refuse a run
// on a poisoned GPU and to classify a failed one.
struct LandmarkRefiner::Impl {
  std::unique_ptr<Ort::Session> session;
  inference::ResolvedInferenceBackend backend = inference::ResolvedInferenceBackend::kCpu;
  std::int32_t device = 0;
};

namespace {

// The cast makes the product a size_t: 224 * 224 = 50,176 pixels, or 150,528 floats with three
// channels.
constexpr std::size_t kCropPixels = static_cast<std::size_t>(kLandmarkCropSide) * kLandmarkCropSide;
constexpr std::int32_t kGeneratedCropSide = 512;

bool AllFinite(const float* values, std::size_t count) {
  return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// The view shares the matrix's memory, so `m` must outlive it. cv::Mat takes no pointer to const,
// hence the cast; callers may only read through the view.
cv::Mat MatrixView(const Matrix3& m) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(m.data())); }

// A 224 x 224 crop of `source` through `forward` (source pixels to crop pixels), bilinear, zero
// outside the source.
cv::Mat WarpToRefinementCrop(const cv::Mat& source, const Matrix3& forward) {
  cv::Mat crop;
  // Without WARP_INVERSE_MAP the library inverts the matrix itself, which is why the forward
  // direction is passed here.
  cv::warpPerspective(source, crop, MatrixView(forward), cv::Size(kLandmarkCropSide, kLandmarkCropSide),
                      cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return crop;
}

Status RefineAndMapBack(const LandmarkRefiner& refiner, const cv::Mat& crop, const Matrix3& inverse,
                        std::vector<Point2d>& points) {
  std::vector<Point2d> refined;
  // Refine reads the crop as one packed block, which holds for the newly allocated matrix that
  // WarpToRefinementCrop returns.
  const Status status = refiner.Refine(crop.ptr<float>(), refined);
  if (!status.ok()) return status;
  for (Point2d& p : refined) p = TransformPoint(inverse, p);
  points = std::move(refined);
  return Status::Ok();
}

}  // namespace

LandmarkRefiner::LandmarkRefiner() : impl_(std::make_unique<Impl>()) {}
LandmarkRefiner::~LandmarkRefiner() = default;
LandmarkRefiner::LandmarkRefiner(LandmarkRefiner&&) noexcept = default;
LandmarkRefiner& LandmarkRefiner::operator=(LandmarkRefiner&&) noexcept = default;

Status LandmarkRefiner::Load(const std::filesystem::path& model) {
  return Load(model,
              inference::CpuProviderSelection(inference::InferenceBackendRequest::kCpu, std::string()));
}

Status LandmarkRefiner::Load(const std::filesystem::path& model,
                             const inference::ProviderSelection& selection) {
  if (!impl_) return Status::Error(StatusCode::kFailedPrecondition, "Landmark refiner has been moved from");
  inference::VerifiedModelBytes bytes;
  Status status = inference::VerifyApprovedModelBytes(model, tracking::kLandmarkModelFileName, {}, bytes);
  if (!status.ok()) return status;
  try {
    // A refiner whose load failed is discarded by its owner; keeping the new session only on
    // success leaves a failed refiner unloaded rather than half-loaded.
    std::unique_ptr<Ort::Session> session;
    status = inference::CreateInferenceSession(bytes, selection, session);
    // Runs ahead of the status check so that the bytes are released whether or not a session was
    // created.
    bytes.Release();
    if (!status.ok()) return status;
    status = tracking::CheckLandmarkGraphSchema(*session);
    if (!status.ok()) return status;
    // The record changes only once the session exists and its graph has passed the check, so the
    // three fields describe the same load.
    impl_->session = std::move(session);
    impl_->backend = selection.backend;
    impl_->device = selection.device;
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kFailedPrecondition, e.what());
  }
}

Status LandmarkRefiner::Refine(const float* crop, std::vector<Point2d>& points) const {
  if (!impl_) return Status::Error(StatusCode::kFailedPrecondition, "Landmark refiner has been moved from");
  if (!impl_->session)
    return Status::Error(StatusCode::kFailedPrecondition, "Landmark refiner is not loaded");
  // Finiteness is tested before clamping, because std::clamp would let a NaN through and turn an
  // infinity into an ordinary 0 or 1.
  if (crop == nullptr || !AllFinite(crop, 3 * kCropPixels)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid landmark RGB crop");
  }
  Status status = inference::RefuseRunIfCudaPoisoned(impl_->backend);
  if (!status.ok()) return status;
  // Declared outside the try block so that the handler can still read what RunWatched set before
  // an exception.
  bool terminated = false;
  try {
    std::vector<float> planar(3 * kCropPixels);
    // Interleaved RGB becomes three consecutive planes: the green value of pixel 1, crop[4], lands
    // at 50,176 + 1 = planar[50,177].
    for (std::size_t i = 0; i < kCropPixels; ++i) {
      for (std::size_t c = 0; c < 3; ++c)
        planar[c * kCropPixels + i] = std::clamp(crop[3 * i + c], 0.0f, 1.0f);
    }
    static constexpr std::int64_t kShape[] = {1, 3, kLandmarkCropSide, kLandmarkCropSide};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows planar's memory without copying it, so the vector must stay alive and
    // keep its size until the run returns.
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, planar.data(), planar.size(), kShape, 4);
    const char* const input_names[] = {tracking::kLandmarkInputName.data()};
    const char* const output_names[] = {tracking::kLandmarkPointsOutputName.data()};
    const std::vector<Ort::Value> outputs =
        inference::RunWatched(*impl_->session, nullptr, input_names, &input, 1, output_names, 1, terminated);
    constexpr std::int64_t kValues = 2 * static_cast<std::int64_t>(kRefinedLandmarkCount);
    // Each test guards the next: type and shape are queried only for a single tensor output, and
    // the data is read only after both match.
    bool shaped = outputs.size() == 1 && outputs[0] && outputs[0].IsTensor();
    if (shaped) {
      const auto info = outputs[0].GetTensorTypeAndShapeInfo();
      shaped = info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
               info.GetShape() == std::vector<std::int64_t>{1, kValues};
    }
    if (!shaped)
      return Status::Error(StatusCode::kFailedPrecondition, "Landmark inference output shape mismatch");
    const float* values = outputs[0].GetTensorData<float>();
    if (!AllFinite(values, kValues)) {
      return Status::Error(StatusCode::kOperationFailed, "Landmark inference returned non-finite points");
    }
    points.resize(kRefinedLandmarkCount);
    // The network answers in fractions of the crop side, x before y, so 0.5 becomes pixel 112.
    for (std::size_t k = 0; k < kRefinedLandmarkCount; ++k) {
      points[k] = {static_cast<double>(values[2 * k]) * kLandmarkCropSide,
                   static_cast<double>(values[2 * k + 1]) * kLandmarkCropSide};
    }
    return Status::Ok();
  } catch (const std::exception& e) {
    return inference::ConfirmedInferenceFailure(e.what(), impl_->backend, impl_->device, terminated);
  }
}

Status LandmarkRefiner::RefineGeneratedCrop(const float* crop, std::span<const Point2d> prior,
                                            std::vector<Point2d>& points) const {
  constexpr std::size_t kValues = 3 * static_cast<std::size_t>(kGeneratedCropSide) * kGeneratedCropSide;
  if (crop == nullptr || prior.size() != kRefinedLandmarkCount || !AllFinite(crop, kValues)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid generated landmark crop.");
  }
  CropTransform transform;
  const Status status = ComputeLandmarkCropTransform(prior, transform, kLandmarkCropSide, 1.5, 0.0, -0.1);
  if (!status.ok()) return status;
  try {
    const cv::Mat source(kGeneratedCropSide, kGeneratedCropSide, CV_32FC3, const_cast<float*>(crop));
    return RefineAndMapBack(*this, WarpToRefinementCrop(source, transform.forward), transform.inverse,
                            points);
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kOperationFailed, e.what());
  }
}

std::shared_ptr<void> LandmarkRefiner::DetachImplementation() noexcept {
  return inference::DetachImplementationForRetention(impl_);
}

// Gives up the record without destroying it, so the session's destructor does not run. impl_ is
// null afterwards, and Load and Refine answer as for a moved-from refiner.
void LandmarkRefiner::AbandonImplementation() noexcept { static_cast<void>(impl_.release()); }

Status RefineTrackCandidate(const FloatRgbFrame& frame, const FaceDetection& detection,
                            const LandmarkRefiner& refiner, std::vector<Point2d>& points) {
  points.clear();
  CropTransform transform;
  const Status status = ComputeLandmarkRefinementCropTransform(detection.landmarks, transform);
  if (!status.ok()) return status;
  try {
    // cv::Mat wants its row step in bytes while row_stride counts floats: a packed 1920-pixel row
    // is 5,760 floats, or 23,040 bytes.
    const cv::Mat source(frame.height, frame.width, CV_32FC3, const_cast<float*>(frame.data),
                         static_cast<std::size_t>(frame.row_stride) * sizeof(float));
    return RefineAndMapBack(refiner, WarpToRefinementCrop(source, transform.forward), transform.inverse,
                            points);
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kOperationFailed, e.what());
  }
}

}  // namespace quorbelix
