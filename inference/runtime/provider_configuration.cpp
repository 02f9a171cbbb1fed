/*
 * Turns a requested backend and its options into canonical text, and checks or converts the values
 * such a request is made from. Both public identity functions go through one builder, which
 * normalises the provider directory and writes the fields in a fixed order. The parsers write
 * their output only after a match. The folder lookup asks the dynamic loader, and the runtime
 * version is reduced to bytes that can stand in a folder name.
 */
#include "inference/runtime/provider_configuration.h"

#include <dlfcn.h>
#include <onnxruntime_cxx_api.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "inference/runtime/identity_text.h"

namespace quorbelix::inference {
namespace {

constexpr std::string_view kRouteHeader = "quorbelix-provider-route-v2";

// Works on the text of the path without resolving symbolic links, so the folder need not exist.
// For example "/opt/x/../providers/" becomes "/opt/providers/" and then "/opt/providers".
std::filesystem::path NormalisedProviderDirectory(const std::filesystem::path& configured) {
  std::filesystem::path path = configured.empty() ? DefaultProviderDirectory() : configured;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // On an error the returned path is empty, so the configured spelling is kept instead.
  if (!error) path = std::move(absolute);
  path = path.lexically_normal();
  // The standard library keeps a lone "//" as it is; it is the root like any run of separators.
  if (!path.empty() && path.native().find_first_not_of('/') == std::string::npos) path = "/";
  // A trailing separator leaves an empty file name, and taking the parent drops it. The root has
  // no relative part and must stay as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The buffer holds two digits for each byte of the address. to_chars writes no terminator, so the
// end pointer sets the length; a null handle gives "0".
std::string HexHandle(const void* handle) {
  char buffer[2 * sizeof(std::uintptr_t) + 1];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), reinterpret_cast<std::uintptr_t>(handle), 16);
  return std::string(buffer, result.ptr);
}

std::string CanonicalConfigurationText(const ProviderConfiguration& configuration, bool with_instance) {
  IdentityTextWriter writer(kRouteHeader);
  writer.AddSigned("requested_backend", static_cast<std::int32_t>(configuration.request));
  writer.AddSigned("requested_device", configuration.device);
  writer.AddUnsigned("requested_gpu_memory_limit", configuration.gpu_memory_limit);
  writer.Add("requested_provider_directory",
             NormalisedProviderDirectory(configuration.provider_directory).native());
  writer.Add("caller_compute_stream_mode",
             configuration.caller_compute_stream != nullptr ? "external" : "none");
  writer.AddFlag("allow_unmeasured_cuda_validation", configuration.allow_unmeasured_cuda_validation);
  // The line is left out while the value is unset, so an unset placement adds nothing to the text.
  if (configuration.validation_cuda_placement >= 0) {
    writer.AddSigned("validation_cuda_placement", configuration.validation_cuda_placement);
  }
  // Only the instance key carries the handle itself; the route text above says just whether there
  // is one, so two different streams share a route but not a key.
  if (with_instance)
    writer.Add("caller_compute_stream_instance", HexHandle(configuration.caller_compute_stream));
  writer.Add("coreml_compute_units", configuration.coreml_compute_units);
  writer.Add("coreml_model_format", configuration.coreml_model_format);
  writer.AddFlag("coreml_require_static_shapes", configuration.coreml_require_static_shapes);
  return writer.Take();
}

// Compares byte ranges rather than asking the locale, so bytes from 0x80 up are always replaced.
bool IsVersionByteKept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string ProviderConfigurationRouteIdentity(const ProviderConfiguration& configuration) {
  return CanonicalConfigurationText(configuration, false);
}

std::string ProviderConfigurationInstanceKey(const ProviderConfiguration& configuration) {
  return CanonicalConfigurationText(configuration, true);
}

// Lowers ASCII letters only, in a copy, so "CoreML" matches "coreml" while the error still quotes
// the text as passed.
Status ParseInferenceBackend(std::string_view text, InferenceBackendRequest& out) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "auto") {
    out = InferenceBackendRequest::kAuto;
  } else if (lowered == "cpu") {
    out = InferenceBackendRequest::kCpu;
  } else if (lowered == "cuda") {
    out = InferenceBackendRequest::kCuda;
  } else if (lowered == "coreml" || lowered == "core ml") {
    out = InferenceBackendRequest::kCoreMl;
  } else {
    return Status::Error(StatusCode::kInvalidArgument, "Unknown inference backend: " + std::string(text));
  }
  return Status::Ok();
}

Status ValidateBackendChoiceIndex(int index, InferenceBackendRequest& out) {
  // The range must be checked before the cast, because these bounds are exactly the enumerators'
  // values.
  if (index < 0 || index > 3) {
    return Status::Error(StatusCode::kInvalidArgument, "Inference backend choice index must be in [0,3]");
  }
  out = static_cast<InferenceBackendRequest>(index);
  return Status::Ok();
}

Status ValidateCoreMlComputeUnits(std::string_view units) {
  if (units == "ALL" || units == "CPUAndGPU" || units == "CPUAndNeuralEngine") return Status::Ok();
  return Status::Error(StatusCode::kInvalidArgument,
                       "Core ML compute units must be ALL, CPUAndGPU, or CPUAndNeuralEngine");
}

Status ValidateCoreMlModelFormat(std::string_view format) {
  if (format == "NeuralNetwork" || format == "MLProgram") return Status::Ok();
  return Status::Error(StatusCode::kInvalidArgument,
                       "Core ML model format must be NeuralNetwork or MLProgram");
}

std::filesystem::path DefaultProviderDirectory() {
  Dl_info info{};
  // The function's own address makes the loader name the image that contains it, not the host
  // program. An image at "/a/b/plugin" gives "/a/b/providers".
  if (dladdr(reinterpret_cast<const void*>(&DefaultProviderDirectory), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    return std::filesystem::path(info.dli_fname).parent_path() / "providers";
  }
  return std::filesystem::current_path() / "providers";
}

const char* ToString(InferenceBackendRequest request) {
  switch (request) {
    case InferenceBackendRequest::kAuto: return "auto";
    case InferenceBackendRequest::kCpu: return "cpu";
    case InferenceBackendRequest::kCuda: return "cuda";
    case InferenceBackendRequest::kCoreMl: return "coreml";
  }
  // Reached only by a value cast from an integer outside the enumeration.
  return "invalid";
}

const char* ToString(ResolvedInferenceBackend backend) {
  switch (backend) {
    case ResolvedInferenceBackend::kCpu: return "cpu";
    case ResolvedInferenceBackend::kCuda: return "cuda";
    case ResolvedInferenceBackend::kCoreMl: return "coreml";
  }
  return "invalid";
}

// As an example, "1.2 +x" becomes "1.2_x", since the space and the plus form one run, and the
// result is "ort-1.2_x-" followed by the hash.
std::string OrtRuntimeVersionIdentityFromVersion(std::string_view version) {
  std::string kept;
  kept.reserve(version.size());
  bool changed = false;
  bool in_replaced_run = false;
  for (const char c : version) {
    if (IsVersionByteKept(static_cast<unsigned char>(c))) {
      kept.push_back(c);
      in_replaced_run = false;
    } else {
      if (!in_replaced_run) kept.push_back('_');
      in_replaced_run = true;
      changed = true;
    }
  }
  while (!kept.empty() && kept.back() == '_') kept.pop_back();
  if (kept.empty()) {
    kept = "unknown";
    changed = true;
  }
  std::string identity = "ort-" + kept;
  // Replacement loses information: "1.2+x" and "1.2 x" both become "1.2_x". Hashing the original
  // text keeps their identities apart.
  if (changed) {
    // Sixteen digits and the terminator.
    char hash[17];
    std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(Fnv1a64(version)));
    identity += '-';
    identity += hash;
  }
  return identity;
}

std::string OrtRuntimeVersionIdentity() {
  // A string view must not be built from a null pointer, so a null version is passed as empty text
  // and ends as "ort-unknown-" and a hash.
  const char* version = OrtGetApiBase()->GetVersionString();
  return OrtRuntimeVersionIdentityFromVersion(version != nullptr ? version : "");
}

}  // namespace quorbelix::inference
