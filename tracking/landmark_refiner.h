#pragma once
// The 203-point landmark refiner: the owner of the landmark network's inference session, which
// measures 203 facial landmarks on a 224 x 224 face crop.
//
// A refiner is created unloaded and becomes loaded by Load, which verifies "landmark.onnx"
// against the compiled allowlist, opens its session on the given provider and checks the
// graph's interface. Any failure leaves the refiner unloaded.
//
// Points come in the network's order, which the rest of the system reads by index: 0..23 and
// 24..47 the eye contours, 48..83 the outer mouth contour (48 and 66 its corners), 84..107 the
// inner one, 108 and 144 the face outline's ends. Crops are interleaved RGB floats, rows packed,
// values nominally 0..1 (clamped to [0, 1] on the way into the network).
//
// Ownership: one owned implementation record; a moved-from refiner holds none and answers Load
// with code 6 "Landmark refiner has been moved from". Not copyable.
//
// Threading: Load runs before the model set that holds the refiner is published and never
// overlaps another call on the same refiner. Refine and RefineGeneratedCrop keep no state and
// take no lock; calls on a loaded model set arrive under its use serialisation. Each Refine
// allocates its 602,112-byte planar input and releases it on return.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/pixel_views.h"
#include "inference/runtime/provider_selection.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix {

inline constexpr std::int32_t kLandmarkCropSide = 224;
inline constexpr std::size_t kRefinedLandmarkCount = 203;

class LandmarkRefiner {
 public:
  LandmarkRefiner();
  ~LandmarkRefiner();
  LandmarkRefiner(LandmarkRefiner&&) noexcept;
  LandmarkRefiner& operator=(LandmarkRefiner&&) noexcept;
  LandmarkRefiner(const LandmarkRefiner&) = delete;
  LandmarkRefiner& operator=(const LandmarkRefiner&) = delete;

  // The failures of verification and session creation unchanged; code 6 with the graph
  // check's sentence; code 6 with the library's text when it throws.
  Status Load(const std::filesystem::path& model, const inference::ProviderSelection& selection);
  // The same on the CPU provider.
  Status Load(const std::filesystem::path& model);

  // The 203 landmarks of a 224 x 224 crop (150,528 floats), in crop pixels. Failures, with
  // `points` left as it was: code 6 "Landmark refiner is not loaded" (or "... has been moved
  // from"); code 7 "Invalid landmark RGB crop" for a null crop or a non-finite value; the refusal
  // of a run on a poisoned GPU; code 6 "Landmark inference output shape mismatch" unless the
  // network answers a float [1, 406]; code 10 "Landmark inference returned non-finite points";
  // a failed or stopped run as classified by inference::ConfirmedInferenceFailure.
  Status Refine(const float* crop, std::vector<Point2d>& points) const;

  // The 203 landmarks of a decoded 512 x 512 face crop, in its pixels, measured on a 224 x 224
  // sub-crop placed by the 203 `prior` points of that crop (scale 1.5, raised by a tenth).
  // Code 7 "Invalid generated landmark crop." for a null crop, a prior count other than 203 or
  // a non-finite crop value; the crop transform's and Refine's failures unchanged; code 10 with
  // the image library's text. `points` is replaced only on success.
  Status RefineGeneratedCrop(const float* crop, std::span<const Point2d> prior,
                             std::vector<Point2d>& points) const;

  // For retention after a CUDA poisoning (inference/runtime/cuda_poison_retention.h).
  std::shared_ptr<void> DetachImplementation() noexcept;
  void AbandonImplementation() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 203 landmarks of one detection in frame pixels: cuts the refinement crop of the
// detection's five landmarks (224 pixels, scale 3.0, raised by a tenth) out of the frame with
// bilinear sampling and zero outside the frame, refines it and maps the points back. `points`
// is cleared first. The crop transform's and Refine's failures unchanged; code 10 with the
// image library's text.
Status RefineTrackCandidate(const FloatRgbFrame& frame, const FaceDetection& detection,
                            const LandmarkRefiner& refiner, std::vector<Point2d>& points);

}  // namespace quorbelix
