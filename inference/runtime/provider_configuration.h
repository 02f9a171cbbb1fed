#pragma once
// What a caller asks of the inference runtime before any model is loaded: the requested
// backend and its options, the validators that feed them from controls and texts, and the
// canonical identity text of a request.
//
// The route identity is what the runtime registry hashes to share one loaded model set
// between renders that ask for the same thing; the instance key adds the caller's compute
// stream, which must never be shared. Both are exact to the byte: any change to them changes
// every key derived from them.
//
// Validators and parsers answer code 7 (class 0) with a fixed sentence and leave their
// outputs untouched on failure. Everything here is pure and thread-safe apart from
// DefaultProviderDirectory (asks the dynamic loader) and OrtRuntimeVersionIdentity (asks
// ONNX Runtime); nothing keeps state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/status.h"

namespace quorbelix::inference {

// The index of the effect's backend popup.
enum class InferenceBackendRequest : std::int32_t {
  kAuto = 0,  // Core ML if it can be set up, else the CPU
  kCpu = 1,
  kCuda = 2,
  kCoreMl = 3,  // Core ML only, no CPU fallback at resolution
};

// The backend a resolution ends on; 0 is not a backend.
enum class ResolvedInferenceBackend : std::int32_t {
  kCpu = 1,
  kCuda = 2,
  kCoreMl = 3,
};

struct ProviderConfiguration {
  InferenceBackendRequest request = InferenceBackendRequest::kAuto;
  std::int32_t device = 0;             // GPU ordinal; only a CUDA route uses it
  std::uint64_t gpu_memory_limit = 0;  // bytes; 0 = no limit, else at least 256 MiB (checked by resolution)
  std::filesystem::path provider_directory;  // empty = DefaultProviderDirectory()
  void* caller_compute_stream = nullptr;     // opaque handle of the caller's compute stream; null = none
  bool allow_unmeasured_cuda_validation = false;
  std::int32_t validation_cuda_placement = -1;  // -1 = unset, else a CudaPlacement value
  // Stored unchanged; validated only when a Core ML route is resolved.
  std::string coreml_compute_units = "ALL";
  std::string coreml_model_format = "NeuralNetwork";
  bool coreml_require_static_shapes = false;
};

// A model file that validation loads in place of the shipped one of the same name.
struct ValidationModelOverride {
  std::string name;            // model file name it replaces
  std::filesystem::path path;  // file to load instead
  std::uint64_t expected_bytes = 0;
  std::string expected_sha256;  // 64 lowercase hexadecimal digits
};

// The canonical text without, and with, the caller-stream instance line. Never fails: field
// values are written as stored, so an invalid Core ML text still gives a well-formed text.
// The provider directory is written absolute and lexically normalised, so spellings of the
// same folder give the same text.
std::string ProviderConfigurationRouteIdentity(const ProviderConfiguration& configuration);
std::string ProviderConfigurationInstanceKey(const ProviderConfiguration& configuration);

// Accepts "auto", "cpu", "cuda", "coreml" and "core ml" in any letter case, without trimming;
// otherwise code 7 "Unknown inference backend: <text as passed>".
// Called by tests only; no product code calls it.
Status ParseInferenceBackend(std::string_view text, InferenceBackendRequest& out);
// Accepts 0..3; otherwise code 7 "Inference backend choice index must be in [0,3]".
Status ValidateBackendChoiceIndex(int index, InferenceBackendRequest& out);
// Case-sensitive: "ALL", "CPUAndGPU", "CPUAndNeuralEngine".
Status ValidateCoreMlComputeUnits(std::string_view units);
// Case-sensitive: "NeuralNetwork", "MLProgram".
Status ValidateCoreMlModelFormat(std::string_view format);

// The folder of the loaded image that holds this code (the plug-in's executable) joined with
// "providers"; the current directory joined with "providers" when the loader cannot say.
// Throws std::filesystem::filesystem_error when the current directory cannot be read.
std::filesystem::path DefaultProviderDirectory();

// "auto", "cpu", "cuda", "coreml"; "invalid" outside the enumeration.
const char* ToString(InferenceBackendRequest request);
// "cpu", "cuda", "coreml"; "invalid" otherwise.
const char* ToString(ResolvedInferenceBackend backend);

// "ort-" and the version with every run of bytes other than letters, digits, "-", "." and "_"
// replaced by one "_" and trailing "_" removed ("unknown" when nothing is left); when a byte
// was replaced or the text was empty, "-" and the 16-digit FNV-1a hash of the text as given.
std::string OrtRuntimeVersionIdentityFromVersion(std::string_view version);
// The identity of the linked ONNX Runtime, from the version its API base reports.
std::string OrtRuntimeVersionIdentity();

}  // namespace quorbelix::inference
