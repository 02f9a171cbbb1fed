/*
 * Decides whether a CUDA device may be used and how much of the work it can hold, by arithmetic on
 * figures that the caller supplies. Memory readings from up to three sources are first reduced to
 * one cautious pair, and the device evaluation then checks identity, architecture and memory in
 * turn before picking the largest placement that fits the budget. Peaks and architectures come
 * from constant tables built once and never changed. The device probes and the memory monitor at
 * the end answer with a refusal and measure nothing.
 */
#include "inference/runtime/cuda_admission.h"

#include <algorithm>
#include <limits>

#include "inference/runtime/identity_text.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinimumGpuMemoryLimit = 256 * kMiB;
// Architectures are written as major * 10 + minor, so 75 is compute capability 7.5.
constexpr std::int32_t kMinimumArchitecture = 75;

struct GovernedArtifact {
  CudaArtifactMemoryRequirement requirement;
  CudaPlacementPeaks peaks;
};

// The static is a plain pointer, so no destructor runs for the record at exit and references to it
// stay valid during shutdown. Initialisation of a local static is thread-safe.
const GovernedArtifact& Governed() {
  // The peaks fall from 4191 MiB for everything to 3068, 2156 and 1049 MiB for the partial
  // placements. New figures must keep that strict descent, or IsGovernedChain withdraws all the
  // partial placements.
  static const GovernedArtifact* const governed = NeverDestroyed(new GovernedArtifact{
      {"decoder-512-final-ort-1.26.0-cuda-12.8-sm75-sm80-sm86-sm89-sm120-ptx89-34d02be08f6f5c35dfebd1",
       4191 * kMiB, 0},
      {3068 * kMiB, 2156 * kMiB, 1049 * kMiB}});
  return *governed;
}

// Zero stands for unknown, so a source reporting no free bytes at all is passed over rather than
// taken as a full device.
bool IsComplete(const std::optional<CudaCapacitySample>& sample) {
  return sample && sample->usable_bytes != 0 && sample->free_bytes != 0;
}

// Splits off the last digit as the minor number: 86 becomes "8.6" and 120 becomes "12.0".
std::string ArchitectureText(std::int32_t architecture) {
  return DecimalText(static_cast<std::int64_t>(architecture / 10)) + "." +
         DecimalText(static_cast<std::int64_t>(architecture % 10));
}

// "7.5, 8.0 and 8.6".
std::string ArchitectureList(const std::vector<std::int32_t>& architectures) {
  std::string text;
  for (std::size_t i = 0; i < architectures.size(); ++i) {
    if (i > 0) text += i + 1 == architectures.size() ? " and " : ", ";
    text += ArchitectureText(architectures[i]);
  }
  return text;
}

// Accepts a non-empty subset of the governed list in strictly ascending order. Comparing each
// entry with the one before it rejects duplicates and disorder together.
bool IsGovernedPolicy(const std::vector<std::int32_t>& architectures) {
  if (architectures.empty()) return false;
  const auto& governed = GovernedCudaArchitectures();
  for (std::size_t i = 0; i < architectures.size(); ++i) {
    if (i > 0 && architectures[i] <= architectures[i - 1]) return false;
    if (std::find(governed.begin(), governed.end(), architectures[i]) == governed.end()) return false;
  }
  return true;
}

// Partial placements are offered only when each holds strictly less than the one before it.
bool IsGovernedChain(std::uint64_t requirement_peak, const CudaPlacementPeaks& peaks) {
  std::uint64_t last = requirement_peak;
  for (const std::uint64_t peak :
       {peaks.full_decoder_peak_bytes, peaks.moving_decoder_peak_bytes, peaks.preparation_peak_bytes}) {
    // An unoffered placement is skipped without moving the bound, so 4191, 3068, 0, 1049 is still
    // a valid chain. Equal neighbours are not, and all zeros pass with nothing to offer.
    if (peak == 0) continue;
    if (peak >= last) return false;
    last = peak;
  }
  return true;
}

}  // namespace

const std::vector<std::int32_t>& GovernedCudaArchitectures() {
  static const std::vector<std::int32_t>* const architectures =
      NeverDestroyed(new std::vector<std::int32_t>{75, 80, 86, 89, 120});
  return *architectures;
}

const CudaArtifactMemoryRequirement& GovernedCudaArtifactRequirement() { return Governed().requirement; }

// Picks sources by priority and takes the smaller figure where two of them overlap. With 8000
// usable and 6000 free from the driver against 7900 and 6100 from NVML, the result is 7900 and
// 6000. The output is written only once a source has been found.
Status CombineCudaCapacity(const std::optional<CudaCapacitySample>& cuda_driver,
                           const std::optional<CudaCapacitySample>& nvml,
                           const std::optional<CudaCapacitySample>& adapter_budget,
                           CombinedCudaCapacity& out) {
  const bool driver_complete = IsComplete(cuda_driver);
  std::uint64_t usable = 0;
  std::uint64_t free = 0;
  const char* source = nullptr;
  // A complete NVML sample settles the choice, and the adapter budget is then not consulted.
  if (IsComplete(nvml)) {
    if (driver_complete) {
      usable = std::min(cuda_driver->usable_bytes, nvml->usable_bytes);
      free = std::min(cuda_driver->free_bytes, nvml->free_bytes);
      source = "cuda+nvml";
    } else {
      usable = nvml->usable_bytes;
      free = nvml->free_bytes;
      source = "nvml-only";
    }
  } else if (IsComplete(adapter_budget)) {
    if (driver_complete) {
      // Here the adapter budget lowers only the free figure; usable memory is the driver's own.
      usable = cuda_driver->usable_bytes;
      free = std::min(cuda_driver->free_bytes, adapter_budget->free_bytes);
      source = "cuda+dxgi";
    } else {
      usable = adapter_budget->usable_bytes;
      free = adapter_budget->free_bytes;
      source = "dxgi-only";
    }
  } else if (driver_complete) {
    usable = cuda_driver->usable_bytes;
    free = cuda_driver->free_bytes;
    source = "cuda-only";
  } else {
    return Status::Error(
        StatusCode::kUnavailable,
        "CUDA usable/free memory is unknown: NVML, the CUDA driver and the adapter memory budget "
        "all failed",
        FailureClass::kOther);
  }
  out.usable_bytes = usable;
  // The two figures can come from different sources, so the rule that free never exceeds usable is
  // enforced here for every branch.
  out.free_bytes = std::min(free, usable);
  out.source = source;
  return Status::Ok();
}

std::int32_t CudaComputeArchitecture(const CudaDeviceCapabilities& capabilities) {
  // Limiting minor to one digit keeps the encoding unique: 7.10 would otherwise give 80, the same
  // as 8.0.
  if (capabilities.major < 1 || capabilities.minor < 0 || capabilities.minor > 9) return 0;
  // Guards the signed multiplication below: the largest major let through, 214748363, gives at
  // most 2147483639.
  if (capabilities.major > (std::numeric_limits<std::int32_t>::max() - 9) / 10) return 0;
  return capabilities.major * 10 + capabilities.minor;
}

// Checks run from malformed arguments to unsupported devices to memory, so the status names the
// most basic obstacle. The output is written only on success.
Status EvaluateCudaDeviceAdmission(const CudaDeviceCapabilities& capabilities,
                                   const CudaDeviceAdmissionPolicy& policy, std::uint64_t gpu_memory_limit,
                                   CudaDeviceAdmission& out) {
  if (capabilities.ordinal < 0 || capabilities.name.empty() || capabilities.total_bytes == 0 ||
      capabilities.device_unit_count < 1) {
    return Status::Error(StatusCode::kInvalidArgument, "CUDA device capabilities are incomplete");
  }
  const std::int32_t architecture = CudaComputeArchitecture(capabilities);
  if (architecture == 0) {
    return Status::Error(StatusCode::kInvalidArgument, "CUDA compute capability is invalid");
  }
  if (!IsGovernedPolicy(policy.architectures)) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "CUDA admission architectures must be governed, unique, and ordered");
  }
  // The governed list starts at 75, so an older device would fail the list check below as well;
  // testing it first gives a message about the minimum instead of one about this build.
  if (architecture < kMinimumArchitecture) {
    return Status::Error(StatusCode::kUnavailable,
                         "CUDA device '" + capabilities.name + "' has compute capability " +
                             ArchitectureText(architecture) + ". Quorbelix's CUDA backend requires " +
                             ArchitectureText(kMinimumArchitecture) + " or newer.",
                         FailureClass::kIncompatible);
  }
  if (std::find(policy.architectures.begin(), policy.architectures.end(), architecture) ==
      policy.architectures.end()) {
    return Status::Error(StatusCode::kUnavailable,
                         "This Quorbelix build has no CUDA code for '" + capabilities.name +
                             "' (compute capability " + ArchitectureText(architecture) + "); it supports " +
                             ArchitectureList(policy.architectures) + ".",
                         FailureClass::kIncompatible);
  }
  if (capabilities.usable_bytes == 0) {
    return Status::Error(
        StatusCode::kUnavailable,
        "CUDA usable/free memory could not be determined for device '" + capabilities.name + "'",
        FailureClass::kOther);
  }
  const CudaArtifactMemoryRequirement& requirement = policy.requirement;
  // The last condition proves that peak plus headroom fits in 64 bits, which the sum in the
  // refusal message further down depends on.
  if (requirement.identity.empty() || requirement.peak_bytes == 0 || requirement.safety_headroom_bytes == 0 ||
      requirement.peak_bytes >
          std::numeric_limits<std::uint64_t>::max() - requirement.safety_headroom_bytes) {
    return Status::Error(StatusCode::kUnavailable,
                         "CUDA artifact peak, safety headroom, and identity are not measured-approved",
                         FailureClass::kIntegrityOrConfiguration);
  }
  // Zero means that no limit was configured, so it must bypass the minimum.
  if (gpu_memory_limit != 0 && gpu_memory_limit < kMinimumGpuMemoryLimit) {
    return Status::Error(StatusCode::kInvalidArgument, "GPU memory limit must be zero or at least 256 MiB");
  }

  const std::uint64_t usable = std::min(capabilities.usable_bytes, capabilities.total_bytes);
  // The comparison prevents an unsigned wrap: a device with less usable memory than the headroom
  // gets 0, not a huge budget.
  const std::uint64_t headroom_free =
      usable > requirement.safety_headroom_bytes ? usable - requirement.safety_headroom_bytes : 0;
  // The limit can only lower the budget. With 6144 MiB usable, 512 MiB headroom and a 4096 MiB
  // limit, headroom_free is 5632 MiB and the budget 4096 MiB; against the governed peaks that
  // misses 4191 but holds 3068, so kFullDecoder is chosen.
  const std::uint64_t budget =
      gpu_memory_limit != 0 && gpu_memory_limit < headroom_free ? gpu_memory_limit : headroom_free;

  const CudaPlacementPeaks& peaks = policy.placement_peaks;
  const bool chain = IsGovernedChain(requirement.peak_bytes, peaks);
  // Listed from the largest peak to the smallest. The loop below takes the first that fits, which
  // is the largest only because the chain check has confirmed this order.
  const std::pair<CudaPlacement, std::uint64_t> partial_placements[] = {
      {CudaPlacement::kFullDecoder, peaks.full_decoder_peak_bytes},
      {CudaPlacement::kMovingDecoder, peaks.moving_decoder_peak_bytes},
      {CudaPlacement::kPreparation, peaks.preparation_peak_bytes},
  };

  std::optional<std::pair<CudaPlacement, std::uint64_t>> chosen;
  if (budget >= requirement.peak_bytes) {
    chosen.emplace(CudaPlacement::kAll, requirement.peak_bytes);
  } else if (chain) {
    for (const auto& [placement, peak] : partial_placements) {
      if (peak != 0 && budget >= peak) {
        chosen.emplace(placement, peak);
        break;
      }
    }
  }
  if (chosen) {
    out.architecture = architecture;
    out.budget_bytes = budget;
    out.placement = chosen->first;
    out.placement_peak_bytes = chosen->second;
    return Status::Ok();
  }

  // Finds the smallest peak that would have been enough, so that the refusal is measured against
  // the easiest placement on offer.
  std::uint64_t needed = requirement.peak_bytes;
  if (chain) {
    for (const auto& [placement, peak] : partial_placements) {
      if (peak != 0) needed = std::min(needed, peak);
    }
  }
  // Tells a small device from a tight limit. If 1049 MiB is needed and 900 MiB remain after
  // headroom, the device is short of memory; if 5632 MiB remain but the limit is 512 MiB, the
  // configuration is what stands in the way.
  if (headroom_free < needed) {
    return Status::Error(StatusCode::kUnavailable,
                         "CUDA device '" + capabilities.name + "' has " + DecimalText(usable) +
                             " usable bytes, below the artifact peak plus safety headroom requirement of " +
                             DecimalText(needed + requirement.safety_headroom_bytes),
                         FailureClass::kGpuOutOfMemory);
  }
  return Status::Error(StatusCode::kUnavailable,
                       "Configured CUDA provider limit is below the declared artifact peak",
                       FailureClass::kIntegrityOrConfiguration);
}

CudaPlacementPeaks GovernedCudaPlacementPeaks(const CudaArtifactMemoryRequirement& requirement) {
  const GovernedArtifact& governed = Governed();
  // Both identity and peak must match, since the partial peaks were recorded for that one
  // artifact; anything else gets zeros, which offer no partial placement.
  if (requirement.identity == governed.requirement.identity &&
      requirement.peak_bytes == governed.requirement.peak_bytes) {
    return governed.peaks;
  }
  return {};
}

Status DiscoverCudaDeviceCapabilities(std::int32_t /*ordinal*/, CudaDeviceCapabilities& /*out*/) {
  return Status::Error(StatusCode::kUnavailable, "CUDA device discovery is available only on Windows");
}

Status PrecheckCudaAdmission(const ProviderConfiguration& /*configuration*/, CudaPlacement* /*placement*/,
                             std::uint64_t /*placement_bytes*/) {
  return Status::Error(StatusCode::kUnavailable, "CUDA is unavailable on this platform build",
                       FailureClass::kIncompatible);
}

// Empty, but it has to be a complete type before the constructor below can allocate it.
struct CudaDeviceMemoryMonitor::Impl {};

CudaDeviceMemoryMonitor::CudaDeviceMemoryMonitor() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
CudaDeviceMemoryMonitor::~CudaDeviceMemoryMonitor() = default;

Status CudaDeviceMemoryMonitor::Observe(std::int32_t /*device*/, std::uint64_t& /*total_bytes*/,
                                        std::uint64_t& /*free_bytes*/) {
  return Status::Error(StatusCode::kUnavailable, "CUDA memory observation is available only on Windows");
}

}  // namespace quorbelix::inference
