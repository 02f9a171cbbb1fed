#pragma once
// The process's ONNX Runtime environment and the opening of inference sessions.
//
// The process owns one environment with process-wide thread pools (the runtime's default
// number of intra-op threads, one inter-op thread, no spinning); every session runs on those
// pools instead of creating threads of its own. The environment is created on first use,
// released by ShutdownOrtEnvironment at plug-in unload (after every session is gone), and
// created again by the next use.
//
// Session creation can be cancelled through the calling thread's termination check
// (inference_termination.h); its failures carry "<file> failed on <backend>: <text>" and the
// failure class that recovery reads (failure_classification.h).
//
// Threading: one mutex guards creation, registration and release of the environment; callers
// use the returned environment from any thread, and sessions may be created concurrently.
// Nothing here throws except OrtEnvironment, which throws what the runtime throws when the
// environment cannot be created (the next call tries again).

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"
#include "inference/runtime/model_integrity.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

// The execution-provider name of a private CUDA provider library.
inline constexpr char kCudaProviderName[] = "CudaPluginExecutionProvider";

struct OrtThreadPoolPolicy {
  std::int32_t intra_op_threads;  // 0: the runtime's default
  std::int32_t inter_op_threads;
  std::int32_t spin_control;  // 0: threads do not spin
  std::int32_t global_pools;  // 1: sessions use the environment's pools
};

// Called by tests only; no product code calls it.
const OrtThreadPoolPolicy& GlobalOrtThreadPoolPolicy();
// "ort-global-pool-v1:intra=default;inter=1;spin=0".
// Called by tests only; no product code calls it.
std::string_view GlobalOrtThreadPoolPolicyIdentity();

// The process environment, created on first use (logging "onnxruntime thread_policy=<policy
// identity>" each time one is created).
Ort::Env& OrtEnvironment();

// Registers a private CUDA provider library as "quorbelix.cuda". The same library again is
// success; a different one is code 8 "A different Quorbelix CUDA provider is already
// registered"; a failed registration is code 8 "Private CUDA provider registration failed: ...".
// Called by tests only; no product code calls it.
Status EnsureCudaExecutionProviderRegistered(const std::filesystem::path& library);

// Unregisters the CUDA library and releases the environment; nothing without one. Never throws.
void ShutdownOrtEnvironment();

// Fills `options` for a resolved provider: all graph optimisations, the environment's global
// pools, and the provider (nothing for the CPU; "CoreML" with the selection's option map; the
// CUDA provider device of the selection). Code 8 "Execution provider configuration failed: ..."
// when the runtime refuses, code 7 "Invalid resolved backend" for an unknown backend.
Status CreateSessionOptions(const ProviderSelection& selection, Ort::SessionOptions& options);

// Opens a session of `model` on the selection's provider into `session` (releasing what it
// held). Every model loader passes the verified bytes of its model (model_integrity.h), so the
// runtime parses exactly what was hashed and never opens the file itself; the session keeps
// its own copy, and the caller may free the bytes once this returns. An empty record (bytes no
// verification filled) is code 6 "Model session requires verified model bytes". The path form
// opens a file directly and serves graphs outside the model set (tests, benchmarks).
//
// The calling thread's termination check may abandon the load (code 1, class cancelled). On any
// failure `session` is left empty, and the message is "<file name> failed on <backend>: <runtime
// text>", classified: code 9 for GPU memory, 1 for cancelled, else 8.
Status CreateInferenceSession(const VerifiedModelBytes& model, const ProviderSelection& selection,
                              std::unique_ptr<Ort::Session>& session);
Status CreateInferenceSession(const std::filesystem::path& model, const ProviderSelection& selection,
                              std::unique_ptr<Ort::Session>& session);

// The CUDA provider settings of a selection: the session's partitioning entry (the memory
// limit in KiB followed by a comma; empty without a limit) and the provider options.
struct CudaSessionSettings {
  std::string partitioning;
  ProviderOptions provider_options;
};
CudaSessionSettings CudaSessionSettingsFor(const ProviderSelection& selection);

}  // namespace quorbelix::inference
