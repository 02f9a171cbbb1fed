/*
 * Decides which execution provider a request gets and derives placement, notices and identity text
 * from that decision. A configuration enters ResolveProvider, which clears the output, checks the
 * memory limit and then either prepares Core ML, builds the CPU selection or refuses. The
 * resulting selection is a plain value that the remaining functions only read. Core ML preparation
 * reports its exceptions as a status, which lets an automatic request turn them into a CPU
 * selection that carries the reason.
 */
#include "inference/runtime/provider_selection.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/platform.h"
#include "inference/runtime/identity_text.h"

namespace quorbelix::inference {
namespace {

constexpr std::uint64_t kMinimumGpuMemoryLimit = 268'435'456;  // 256 MiB
constexpr char kProfileComputePlanVariable[] = "QUORBELIX_COREML_PROFILE_COMPUTE_PLAN";

// Empty text is tested first, so no message ends in a bare colon. A failure without text therefore
// gets the general sentence even while the cache folder was being made.
Status AcceleratedResolutionFailure(std::string_view text, bool creating_cache_folder) {
  if (text.empty()) {
    return Status::Error(StatusCode::kUnavailable, "Accelerated provider resolution failed",
                         FailureClass::kOther);
  }
  if (creating_cache_folder) {
    return Status::Error(StatusCode::kUnavailable,
                         "Core ML cache directory creation failed: " + std::string(text));
  }
  return Status::Error(StatusCode::kUnavailable,
                       "Accelerated provider resolution failed: " + std::string(text), FailureClass::kOther);
}

const char* CoreMlFormatWord(const std::string& format) {
  return format == "MLProgram" ? "mlprogram" : "neuralnetwork";
}

// The last return stands for "CPUAndNeuralEngine". That holds because ResolveCoreMl validates the
// units before it asks for this word.
const char* CoreMlUnitsWord(const std::string& units) {
  if (units == "ALL") return "all";
  if (units == "CPUAndGPU") return "cpu-gpu";
  return "cpu-ne";
}

// Fills the selection step by step, so a failure leaves it partly filled, already marked as
// accelerated Core ML. Callers must look at the status before using it.
Status ResolveCoreMl(const ProviderConfiguration& configuration, ProviderSelection& selection) {
  // Declared outside the try block so that the handlers can tell which step threw.
  bool creating_cache_folder = false;
  try {
    selection.backend = ResolvedInferenceBackend::kCoreMl;
    selection.accelerated = true;
    selection.provider_name = "CoreML";
    selection.options = CoreMlProviderOptions();

    // Both texts are checked before anything touches the disk, so an invalid one creates no
    // folder.
    Status status = ValidateCoreMlComputeUnits(configuration.coreml_compute_units);
    if (!status.ok()) return status;
    status = ValidateCoreMlModelFormat(configuration.coreml_model_format);
    if (!status.ok()) return status;

    selection.options["MLComputeUnits"] = configuration.coreml_compute_units;
    selection.options["ModelFormat"] = configuration.coreml_model_format;
    selection.options["RequireStaticInputShapes"] = configuration.coreml_require_static_shapes ? "1" : "0";

    // From here until the flag is cleared, an exception is reported as a cache folder failure.
    // That includes one thrown while the folder's name or the user's cache location is being
    // worked out.
    creating_cache_folder = true;
    // Each setting that varies here is part of the name, so models compiled under different
    // settings do not share a folder. MLProgram with static shapes and CPUAndGPU gives the runtime
    // identity followed by "-mlprogram-static-approved-v1-cpu-gpu".
    std::string folder_name = OrtRuntimeVersionIdentity();
    folder_name += '-';
    folder_name += CoreMlFormatWord(configuration.coreml_model_format);
    folder_name += configuration.coreml_require_static_shapes ? "-static" : "-dynamic";
    folder_name += "-approved-v1-";
    folder_name += CoreMlUnitsWord(configuration.coreml_compute_units);
    const std::filesystem::path folder = UserCacheDirectory() / "CoreML" / folder_name;
    // This overload throws on failure, which the handlers below turn into a status. A folder that
    // already exists is not an error.
    std::filesystem::create_directories(folder);
    selection.options["ModelCacheDirectory"] = folder.native();
    creating_cache_folder = false;

    const char* profile = std::getenv(kProfileComputePlanVariable);
    // The null test must come first, because a string view cannot be built from a null pointer.
    // Values such as "true" or "0" add no option.
    if (profile != nullptr && std::string_view(profile) == "1") selection.options["ProfileComputePlan"] = "1";
    return Status::Ok();
  } catch (const std::exception& error) {
    return AcceleratedResolutionFailure(error.what(), creating_cache_folder);
  } catch (...) {
    return AcceleratedResolutionFailure({}, creating_cache_folder);
  }
}

// Compares against the room left above b, so the test itself cannot wrap.
bool AddWouldOverflow(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b;
}

}  // namespace

Status ResolveProvider(const ProviderConfiguration& configuration, ProviderSelection& out,
                       const std::function<bool()>& /*cancelled*/) {
  out = ProviderSelection{};
  out.request = configuration.request;
  out.device = configuration.device;
  // The default name is that of the CPU provider; clearing it keeps a refused request from looking
  // like a resolved CPU selection.
  out.provider_name.clear();

  // Applies to every request, the CPU one included: 0 and 268435456 pass, 268435455 is refused.
  if (configuration.gpu_memory_limit != 0 && configuration.gpu_memory_limit < kMinimumGpuMemoryLimit) {
    return Status::Error(StatusCode::kInvalidArgument, "GPU memory limit must be zero or at least 256 MiB");
  }

  switch (configuration.request) {
    case InferenceBackendRequest::kAuto: {
      Status status = ResolveCoreMl(configuration, out);
      // Cancellation is returned as it is, since falling back to the CPU would turn it into a
      // success.
      if (status.code == StatusCode::kOk || status.code == StatusCode::kCancelled) return status;
      // Replaces the whole selection, so no Core ML option or flag set before the failure
      // survives. The request stays automatic, and the configured device goes back to 0. Only the
      // message is moved out of the status, so its class can still be read below.
      out = CpuProviderSelection(configuration.request, std::move(status.message));
      out.fallback_class =
          status.failure_class == FailureClass::kUnclassified ? FailureClass::kOther : status.failure_class;
      return Status::Ok();
    }
    case InferenceBackendRequest::kCpu:
      out = CpuProviderSelection(InferenceBackendRequest::kCpu, std::string());
      return Status::Ok();
    case InferenceBackendRequest::kCuda:
      return Status::Error(StatusCode::kUnavailable, "CUDA is unavailable on this platform build");
    case InferenceBackendRequest::kCoreMl: return ResolveCoreMl(configuration, out);
  }
  // Reached when the stored request is not one of the enumerators.
  return Status::Error(StatusCode::kInvalidArgument, "Invalid inference backend request");
}

ProviderSelection CpuProviderSelection(InferenceBackendRequest request, std::string&& reason) {
  ProviderSelection selection;
  selection.request = request;
  selection.fallback_reason = std::move(reason);
  // A moved-from string has unspecified contents, so it is cleared to keep the promise that the
  // argument is left empty.
  reason.clear();
  selection.options.emplace("cpu_fallback", "not_applicable");
  return selection;
}

ProviderOptions CoreMlProviderOptions() {
  return ProviderOptions{
      {"ModelFormat", "NeuralNetwork"},
      {"MLComputeUnits", "ALL"},
      {"RequireStaticInputShapes", "0"},
      {"EnableOnSubgraphs", "0"},
  };
}

// Both decoders start as copies of the selection, and a placement then swaps one or both for the
// CPU. ResolveProvider leaves the placement at its default of kAll, so its selections come back as
// two equal copies with both flags false.
DecoderPlacement DecoderPlacementFor(const ProviderSelection& selection) {
  DecoderPlacement placement{selection, selection, false, false};
  // The replacement keeps the original request but has default device and placement fields; the
  // placement that caused it survives only in the reason text.
  const auto cpu_for_placement = [&selection]() {
    return CpuProviderSelection(selection.request, std::string("CUDA placement ") +
                                                       ToString(selection.cuda_placement) +
                                                       " keeps this decoder on the CPU");
  };
  switch (selection.cuda_placement) {
    case CudaPlacement::kAll: break;
    case CudaPlacement::kFullDecoder: placement.placement_is_full_decoder = true; break;
    case CudaPlacement::kMovingDecoder:
      placement.placement_is_moving_decoder = true;
      placement.moving_decoder = cpu_for_placement();
      break;
    case CudaPlacement::kPreparation:
      placement.full_decoder = cpu_for_placement();
      placement.moving_decoder = placement.full_decoder;
      break;
  }
  return placement;
}

std::string CudaPlacementMessage(const ProviderSelection& selection) {
  if (selection.backend != ResolvedInferenceBackend::kCuda ||
      (selection.cuda_placement != CudaPlacement::kMovingDecoder &&
       selection.cuda_placement != CudaPlacement::kPreparation)) {
    return {};
  }
  // The smaller of the two figures is what can really be used. With 6 GiB usable and 3.5 GiB free,
  // the notice says 3.5; the divisor is 2 to the power 30.
  const double gigabytes =
      static_cast<double>(std::min(selection.usable_device_bytes, selection.free_device_bytes)) /
      1073741824.0;
  char figure[64];
  const auto result = std::to_chars(figure, figure + sizeof(figure), gigabytes, std::chars_format::fixed, 1);
  return "Quorbelix is using CPU for part of its work because the GPU has only " +
         std::string(figure, result.ptr) +
         " GB free. For full speed, close other applications that use the GPU, then restart the host or "
         "change "
         "Inference Backend.";
}

bool HasGenerousCudaFullPreviewHeadroom(const ProviderSelection& selection) {
  const CudaArtifactMemoryRequirement& artifact = selection.artifact_memory;
  // A zero means that the figure was not measured, so the answer is no rather than a guess.
  if (!selection.accelerated || selection.backend != ResolvedInferenceBackend::kCuda ||
      selection.usable_device_bytes == 0 || selection.free_device_bytes == 0 || artifact.peak_bytes == 0 ||
      artifact.safety_headroom_bytes == 0) {
    return false;
  }
  if (AddWouldOverflow(artifact.peak_bytes, artifact.safety_headroom_bytes)) return false;
  const std::uint64_t required = artifact.peak_bytes + artifact.safety_headroom_bytes;
  // Below this bound, doubling the sum cannot overflow 64 bits. A peak of 3 GiB with 1 GiB of
  // headroom requires 4 GiB, so at least 8 GiB must be available.
  if (required >= (std::uint64_t{1} << 63)) return false;
  return std::min(selection.usable_device_bytes, selection.free_device_bytes) >= 2 * required;
}

const char* ToString(CudaPlacement placement) {
  switch (placement) {
    case CudaPlacement::kAll: return "all";
    case CudaPlacement::kFullDecoder: return "full-decoder";
    case CudaPlacement::kMovingDecoder: return "moving-decoder";
    case CudaPlacement::kPreparation: return "preparation";
  }
  return "invalid";
}

std::string ProviderPerformanceConfigurationIdentity(const ProviderConfiguration& configuration,
                                                     const ProviderSelection& selection) {
  IdentityTextWriter writer("quorbelix-provider-performance-v2");
  writer.Add("requested_route_identity", ProviderConfigurationRouteIdentity(configuration));
  writer.AddSigned("resolved_request", static_cast<std::int32_t>(selection.request));
  writer.AddSigned("resolved_backend", static_cast<std::int32_t>(selection.backend));
  writer.AddSigned("resolved_device", selection.device);
  writer.AddFlag("resolved_accelerated", selection.accelerated);
  writer.AddUnsigned("resolved_artifact_peak", selection.artifact_memory.peak_bytes);
  writer.AddUnsigned("resolved_safety_headroom", selection.artifact_memory.safety_headroom_bytes);
  writer.Add("resolved_artifact_memory_identity", selection.artifact_memory.identity);
  writer.Add("provider_name", selection.provider_name);
  // The count is written before the pairs, so it needs the same filter as the loop that writes
  // them. A CPU selection counts 1, and a Core ML one counts 5, or 6 with profiling on.
  std::uint64_t option_count = 0;
  for (const auto& [key, value] : selection.options) {
    if (key != "gpu_mem_limit") ++option_count;
  }
  writer.AddUnsigned("option_count", option_count);
  // The map iterates in key order, so the text does not depend on the order in which options were
  // set.
  for (const auto& [key, value] : selection.options) {
    if (key == "gpu_mem_limit") continue;
    writer.Add("option_name", key);
    writer.Add("option_value", value);
  }
  return writer.Take();
}

}  // namespace quorbelix::inference
