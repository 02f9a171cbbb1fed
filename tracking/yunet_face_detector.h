#pragma once
// The YuNet face detector: the owner of the detector network's inference session.
//
// A detector is created unloaded and becomes loaded by Load, which verifies the model file
// against the compiled allowlist, opens its session on the given provider and checks the
// graph's interface. Any failure leaves the detector unloaded.
//
// Ownership: one owned implementation record. A moved-from detector holds none and answers
// every call with code 6 "YuNet detector has been moved from". Not copyable.
//
// Threading: Load is serialised by the detector's own mutex; the model-set owner loads a
// detector before any render can see it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/status.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix {

// How the detector decodes its outputs.
struct FaceSelectionPolicy {
  double score_threshold = 0.6;  // in [0, 1]
  std::int32_t top_k = 5000;     // 1..8400 (the network's anchor count)
  double nms_threshold = 0.3;    // in [0, 1]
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
