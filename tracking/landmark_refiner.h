#pragma once
// The 203-point landmark refiner: the owner of the landmark network's inference session.
//
// A refiner is created unloaded and becomes loaded by Load, which verifies "landmark.onnx"
// against the compiled allowlist, opens its session on the given provider and checks the
// graph's interface. Any failure leaves the refiner unloaded.
//
// Ownership: one owned implementation record; a moved-from refiner holds none and answers Load
// with code 6 "Landmark refiner has been moved from". Not copyable.
//
// Threading: Load runs before the model set that holds the refiner is published and never
// overlaps another call on the same refiner.

#include <filesystem>
#include <memory>

#include "core/status.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix {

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

  // For retention after a CUDA poisoning (inference/runtime/cuda_poison_retention.h).
  std::shared_ptr<void> DetachImplementation() noexcept;
  void AbandonImplementation() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix
