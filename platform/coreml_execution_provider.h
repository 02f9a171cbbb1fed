#pragma once
// Stand-in for the Core ML execution provider of ONNX Runtime.
//
// On a supported Mac the inference runtime appends the provider named "CoreML" to a session's
// options, and the session compiles the model for the device when it opens. This machine has
// no Core ML, so the stand-in behaves like the provider on a typical supported Mac that
// accepts every model: appending records the exact option set the provider received, and the
// session runs on ONNX Runtime's CPU provider. Tests can make either step fail with any text,
// as the real provider's option parsing or model compilation can.
//
// Failures are thrown as Ort::Exception (ORT_FAIL), exactly where the runtime would throw.
// Everything here may be called from any thread.

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorbelix::platform {

// The option set of one append of the "CoreML" provider, ordered by key for comparison.
using CoreMlProviderOptionSet = std::map<std::string, std::string>;

// Appends the "CoreML" execution provider with these options. Stand-in: records the options,
// leaves the session on the CPU provider; throws the injected append failure, if any.
void AppendCoreMlExecutionProvider(Ort::SessionOptions& session_options,
                                   const std::unordered_map<std::string, std::string>& provider_options);

// Opens a session whose options carry the "CoreML" provider. Stand-in: throws the injected
// compile failure, if any; otherwise opens the session on the CPU provider.
std::unique_ptr<Ort::Session> OpenCoreMlSession(const Ort::Env& env, const char* model_path,
                                                const Ort::SessionOptions& session_options);
// The same from a model held in memory (the session copies what it needs).
std::unique_ptr<Ort::Session> OpenCoreMlSession(const Ort::Env& env, const void* model_data,
                                                std::size_t model_data_length,
                                                const Ort::SessionOptions& session_options);

// Test controls.
struct CoreMlStandInFailures {
  std::optional<std::string> append_failure;   // thrown by AppendCoreMlExecutionProvider
  std::optional<std::string> compile_failure;  // thrown by OpenCoreMlSession
};
void SetCoreMlStandInFailures(CoreMlStandInFailures failures);
CoreMlStandInFailures CurrentCoreMlStandInFailures();

// The option sets appended since the process started or the last clear, oldest first (the
// most recent 64).
// Called by tests only; no product code calls it.
std::vector<CoreMlProviderOptionSet> RecordedCoreMlOptionSets();
// Called by tests only; no product code calls it.
void ClearRecordedCoreMlOptionSets();

// Injects failures for its lifetime and restores the previous ones afterwards.
class ScopedCoreMlStandInFailures {
 public:
  explicit ScopedCoreMlStandInFailures(CoreMlStandInFailures failures);
  ~ScopedCoreMlStandInFailures();
  ScopedCoreMlStandInFailures(const ScopedCoreMlStandInFailures&) = delete;
  ScopedCoreMlStandInFailures& operator=(const ScopedCoreMlStandInFailures&) = delete;

 private:
  CoreMlStandInFailures previous_;
};

}  // namespace quorbelix::platform
