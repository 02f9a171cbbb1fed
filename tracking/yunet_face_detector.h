#pragma once
// The YuNet face detector: the owner of the detector network's inference session, which finds
// faces in an RGB float frame and reports them in that frame's pixels.
//
// A detector is created unloaded and becomes loaded by Load, which verifies the model file
// against the compiled allowlist, opens its session on the given provider and checks the
// graph's interface. Any failure leaves the detector unloaded. Detect letterboxes the frame into
// the detector's own workspace (yunet_preprocess.h), runs the network once on that tensor
// without copying it, and decodes the outputs (yunet_decode.h) under the loaded policy.
//
// Ownership: one owned implementation record. A moved-from detector holds none and answers
// every call with code 6 "YuNet detector has been moved from". Not copyable.
//
// Threading: Load and Detect are serialised by the detector's own mutex, held across
// preparation, inference and decoding, so the workspace is never shared. Different detectors
// run in parallel. A running Detect is stopped through the calling thread's inference
// termination check (inference/runtime/inference_termination.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/status.h"
#include "imaging/pixel_views.h"
#include "inference/runtime/provider_selection.h"
#include "tracking/face_detection.h"

namespace quorbelix {

// Milliseconds of each stage of one Detect on a monotonic clock; -1 for a stage that did not run.
struct YuNetDetectionTimings {
  double preprocess_ms = -1.0;
  double inference_ms = -1.0;
  double decode_ms = -1.0;
};

class YuNetFaceDetector {
 public:
  YuNetFaceDetector();
  ~YuNetFaceDetector();
  YuNetFaceDetector(YuNetFaceDetector&&) noexcept;
  YuNetFaceDetector& operator=(YuNetFaceDetector&&) noexcept;
  YuNetFaceDetector(const YuNetFaceDetector&) = delete;
  YuNetFaceDetector& operator=(const YuNetFaceDetector&) = delete;

  // Code 7 "YuNet policy requires finite score/NMS values in [0,1] and graph-bounded positive
  // top-K" for a bad policy; code 6 "YuNet filename must be exactly
  // face_detection_yunet_2026may.onnx" when the path names another file; then the failures of
  // verification, session creation and the graph check, unchanged.
  Status Load(const std::filesystem::path& model, const inference::ProviderSelection& selection,
              const FaceSelectionPolicy& policy);
  // The same on the CPU provider.
  Status Load(const std::filesystem::path& model, const FaceSelectionPolicy& policy);

  // Finds the faces of `frame`: on success `detections` holds the survivors of the loaded
  // policy in descending score order, in frame pixels, and is empty after every failure.
  // Failures: code 6 "YuNet detector has been moved from"; code 7 "Invalid RGB frame" (null data,
  // a size below 1, a row stride below 3 x width); code 6 "YuNet is not loaded"; the refusal of
  // a run on a poisoned GPU; the workspace's preparation failures; code 6 "YuNet output <name>
  // must be a float tensor of <count> values" when the network answers other outputs; a failed
  // or stopped run as classified by inference::ConfirmedInferenceFailure; code 5 "YuNet detected
  // no face at or above score <threshold, six decimals>" when nothing survives. `timings`, when
  // given, is reset first.
  Status Detect(const FloatRgbFrame& frame, std::vector<FaceDetection>& detections,
                YuNetDetectionTimings* timings = nullptr);

  // For retention after a CUDA poisoning: hands the implementation over in a shared holder
  // (empty, and the implementation kept, when the holder cannot be allocated), or gives it up
  // without destroying it. The detector is left as a moved-from one.
  std::shared_ptr<void> DetachImplementation() noexcept;
  void AbandonImplementation() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix
