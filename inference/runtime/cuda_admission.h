#pragma once
// The rules a CUDA route applies before it may be taken: combining device-memory figures from
// several sources, the admitted GPU architectures, the memory set aside, and which
// CudaPlacement a device can afford. Also the probes for device facts and device memory.
//
// This platform has no CUDA: the probes and the precheck answer their refusal, and provider
// resolution refuses a CUDA request before admission is asked. The pure rules are kept whole
// so that a CUDA build applies exactly these.
//
// Every operation reports through its Status, leaves its outputs untouched on failure and
// never throws for any input value. All are thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "inference/runtime/provider_configuration.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

// One source's device-memory figures; complete only when present and both are non-zero.
struct CudaCapacitySample {
  std::uint64_t usable_bytes = 0;
  std::uint64_t free_bytes = 0;
};

struct CombinedCudaCapacity {
  std::uint64_t usable_bytes = 0;
  std::uint64_t free_bytes = 0;  // never above usable_bytes
  std::string source;            // "cuda+nvml", "nvml-only", "cuda+dxgi", "dxgi-only" or "cuda-only"
};

struct CudaDeviceCapabilities {
  std::int32_t ordinal = -1;
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t usable_bytes = 0;      // 0 when not measured
  std::int32_t major = 0;              // at least 1
  std::int32_t minor = 0;              // 0..9
  std::int32_t device_unit_count = 0;  // multiprocessor count; must be positive
};

// Measured peak device memory of each partial placement; 0 = that placement is not offered.
struct CudaPlacementPeaks {
  std::uint64_t full_decoder_peak_bytes = 0;
  std::uint64_t moving_decoder_peak_bytes = 0;
  std::uint64_t preparation_peak_bytes = 0;
};

struct CudaDeviceAdmissionPolicy {
  std::vector<std::int32_t> architectures;  // governed, strictly ascending (75 for 7.5)
  CudaArtifactMemoryRequirement requirement;
  CudaPlacementPeaks placement_peaks;
};

struct CudaDeviceAdmission {
  std::int32_t architecture = 0;
  std::uint64_t budget_bytes = 0;  // device memory the provider may use
  CudaPlacement placement = CudaPlacement::kAll;
  std::uint64_t placement_peak_bytes = 0;
};

// The architectures any policy may list: 7.5, 8.0, 8.6, 8.9 and 12.0.
const std::vector<std::int32_t>& GovernedCudaArchitectures();
// The identity text and peaks of the one measured CUDA decoder artifact.
// Called by tests only; no product code calls it.
const CudaArtifactMemoryRequirement& GovernedCudaArtifactRequirement();

// NVML first, then the adapter budget, each tightened by the CUDA driver's figures when those
// are complete; the CUDA driver alone last. Code 8 (class 7) when no source is complete.
// Called by tests only; no product code calls it.
Status CombineCudaCapacity(const std::optional<CudaCapacitySample>& cuda_driver,
                           const std::optional<CudaCapacitySample>& nvml,
                           const std::optional<CudaCapacitySample>& adapter_budget,
                           CombinedCudaCapacity& out);

// major * 10 + minor, or 0 when major < 1 or minor is outside 0..9.
std::int32_t CudaComputeArchitecture(const CudaDeviceCapabilities& capabilities);

// The budget and the largest placement that fits it, or the reason none does (code 7 for bad
// inputs; code 8 with class 5 for an unsupported device, 2 for too little memory, 6 for an
// unmeasured artifact or a limit that is what stands in the way, 7 for unknown memory).
// Called by tests only; no product code calls it.
Status EvaluateCudaDeviceAdmission(const CudaDeviceCapabilities& capabilities,
                                   const CudaDeviceAdmissionPolicy& policy, std::uint64_t gpu_memory_limit,
                                   CudaDeviceAdmission& out);

// The governed artifact's placement peaks when the requirement names that artifact with its
// exact peak; all zero otherwise.
// Called by tests only; no product code calls it.
CudaPlacementPeaks GovernedCudaPlacementPeaks(const CudaArtifactMemoryRequirement& requirement);

// Probes. Here: code 8 "CUDA device discovery is available only on Windows", output untouched.
// Called by tests only; no product code calls it.
Status DiscoverCudaDeviceCapabilities(std::int32_t ordinal, CudaDeviceCapabilities& out);

// Here: code 8 "CUDA is unavailable on this platform build", class 5; placement untouched.
Status PrecheckCudaAdmission(const ProviderConfiguration& configuration, CudaPlacement* placement,
                             std::uint64_t placement_bytes);

// Observes a device's memory. Here Observe answers code 8
// "CUDA memory observation is available only on Windows" and leaves its outputs untouched.
class CudaDeviceMemoryMonitor {
 public:
  CudaDeviceMemoryMonitor();
  ~CudaDeviceMemoryMonitor();
  CudaDeviceMemoryMonitor(const CudaDeviceMemoryMonitor&) = delete;
  CudaDeviceMemoryMonitor& operator=(const CudaDeviceMemoryMonitor&) = delete;

  Status Observe(std::int32_t device, std::uint64_t& total_bytes, std::uint64_t& free_bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
