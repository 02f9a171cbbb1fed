#pragma once
// Provider resolution: turning a ProviderConfiguration into the execution provider that
// every session of a model set is created with, and the small operations around a resolved
// selection (the CPU selection used by every fallback, decoder placement, the performance
// identity of a provider).
//
// On this platform a request resolves to Core ML or to the CPU; CUDA is refused. Resolution
// decides and prepares (it creates the Core ML model cache folder) but loads nothing: a
// Core ML provider that later fails to open a session is retried on the CPU by model-set
// loading.
//
// All operations may run on any thread at once; they share only the file system and the
// process environment, which is only read.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/status.h"
#include "inference/runtime/provider_configuration.h"

namespace quorbelix::inference {

// What part of the model set a CUDA device holds.
enum class CudaPlacement : std::int32_t {
  kAll = 0,
  kFullDecoder = 1,
  kMovingDecoder = 2,
  kPreparation = 3,
};

// The measured device-memory needs of a CUDA decoder artifact; empty on this platform.
struct CudaArtifactMemoryRequirement {
  std::string identity;
  std::uint64_t peak_bytes = 0;
  std::uint64_t safety_headroom_bytes = 0;
};

// Execution-provider options, ordered by key bytes.
using ProviderOptions = std::map<std::string, std::string>;

// A resolved provider. Default-constructed it is a plain CPU selection.
struct ProviderSelection {
  InferenceBackendRequest request = InferenceBackendRequest::kCpu;  // kept through fallbacks
  ResolvedInferenceBackend backend = ResolvedInferenceBackend::kCpu;
  std::int32_t device = 0;
  std::uint64_t gpu_memory_limit = 0;  // set only by a CUDA resolution
  bool accelerated = false;
  std::string provider_name = "CPUExecutionProvider";  // or "CoreML"
  // CUDA only.
  std::string artifact_sha256;
  bool capacity_cuda_only = false;
  std::string capacity_source;
  std::uint64_t usable_device_bytes = 0;
  std::uint64_t free_device_bytes = 0;
  CudaArtifactMemoryRequirement artifact_memory;
  // Why this CPU selection stands in for an accelerated one, and the class of that failure.
  std::string fallback_reason;
  FailureClass fallback_class = FailureClass::kUnclassified;
  // CUDA only.
  CudaPlacement cuda_placement = CudaPlacement::kAll;
  std::uint64_t placement_bytes = 0;
  ProviderOptions options;
  // Facts of the device other parts report; they take no part in any identity text.
  std::string device_name;
  std::uint64_t device_memory_bytes = 0;
  std::string driver_version;
};

struct DecoderPlacement {
  ProviderSelection full_decoder;
  ProviderSelection moving_decoder;
  bool placement_is_full_decoder = false;
  bool placement_is_moving_decoder = false;
};

// Resolves a configuration into `out` (reset first).
//   - A memory limit from 1 to 256 MiB - 1 fails with code 7 before the request is looked at.
//   - auto: Core ML; any Core ML failure above code 1 becomes the CPU selection with the
//     failure's message as fallback reason and its class (7 when unclassified), and success.
//   - cpu: the CPU selection. cuda: code 8 "CUDA is unavailable on this platform build".
//   - coreml: Core ML, its failure returned as is.
// The Core ML route creates "<user caches>/CoreML/<ort identity>-<format>-<shapes>-approved-v1-<units>"
// with its parents and names it in "ModelCacheDirectory"; "ProfileComputePlan" = "1" is added
// when QUORBELIX_COREML_PROFILE_COMPUTE_PLAN is exactly "1". After a failure `out` is unresolved.
// No step of resolution waits here, so `cancelled` is not consulted.
Status ResolveProvider(const ProviderConfiguration& configuration, ProviderSelection& out,
                       const std::function<bool()>& cancelled);

// The CPU selection for `request` with `reason` as fallback reason (moved out of the argument,
// which is left empty), fallback class 0 and the single option "cpu_fallback" = "not_applicable".
ProviderSelection CpuProviderSelection(InferenceBackendRequest request, std::string&& reason);

// The base Core ML options: format NeuralNetwork, compute units ALL, dynamic shapes, no subgraphs.
ProviderOptions CoreMlProviderOptions();

// Splits the decoders between the selection and the CPU by the selection's CUDA placement.
DecoderPlacement DecoderPlacementFor(const ProviderSelection& selection);

// The user notice for a CUDA placement that keeps decoders on the CPU; empty otherwise.
std::string CudaPlacementMessage(const ProviderSelection& selection);

// True when a CUDA selection's free memory is at least twice its artifact's peak plus headroom.
bool HasGenerousCudaFullPreviewHeadroom(const ProviderSelection& selection);

// "all", "full-decoder", "moving-decoder", "preparation"; "invalid" otherwise.
const char* ToString(CudaPlacement placement);

// The "quorbelix-provider-performance-v2" identity: the route identity of the configuration
// and every fact of the resolved provider that changes its speed. A "gpu_mem_limit" option is
// left out, so a changed limit keeps adaptive-preview profiles.
std::string ProviderPerformanceConfigurationIdentity(const ProviderConfiguration& configuration,
                                                     const ProviderSelection& selection);

}  // namespace quorbelix::inference
