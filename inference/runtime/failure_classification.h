#pragma once
// Turning the error text of a failed session creation or model run into a FailureClass, and
// a class into the recovery that may follow.
//
// The rules read the codes and phrases that the CUDA runtime, cuBLAS, cuDNN and the memory
// allocator put into error texts, so that device memory exhaustion, host memory exhaustion,
// a fatal device error, an incompatible device and a requested stop can be told apart. On
// this platform the same rules classify Core ML and CPU failures, where mostly the memory
// phrases and the stop phrase apply. Text matching is ASCII case-insensitive.
//
// All functions are pure and thread-safe; none fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "inference/runtime/provider_configuration.h"

namespace quorbelix::inference {

struct FailureEvidence {
  std::string_view message;  // the failure text as the library reported it (not owned)
  ResolvedInferenceBackend backend = ResolvedInferenceBackend::kCpu;
  bool terminated = false;  // the operation's termination request had fired
  // On CUDA, attribute an allocation failure by the free device memory observed.
  bool check_device_headroom = false;
  std::optional<std::uint64_t> observed_free_device_bytes;
  std::uint64_t safety_headroom_bytes = 0;
};

// What may happen after a failure of the class.
enum class FailureRecovery : std::int32_t {
  kNone = 0,  // nothing failed that should be retried (a requested stop)
  kRetryable = 1,
  kPermanent = 2,
  kPoison = 3,  // the device is broken for the rest of the process
};

// Never unclassified (0) nor integrity-or-configuration (6); text without any recognised code
// or phrase is other (7).
FailureClass ClassifyFailure(const FailureEvidence& evidence);

// The code of the first "cuda failure <n>:" phrase, else of the first CUDA error name found.
std::optional<std::int32_t> CudaFailureCode(std::string_view text);

// In already lower-cased text, the integer of the first "<library> failure <n>:" phrase that
// starts the text or follows a byte that is not an ASCII letter or digit.
std::optional<std::int32_t> LibraryFailureCode(std::string_view lowered_text, std::string_view library);

// The status of a failed run: the message and its class, with code 1 for cancelled, 9 for
// GPU out of memory and 10 otherwise.
Status ClassifiedInferenceFailure(std::string message, ResolvedInferenceBackend backend, bool terminated);

FailureRecovery RecoveryForFailure(FailureClass failure_class);
// None for a cancelled status (code 1) whatever its class; otherwise the class's recovery.
FailureRecovery RecoveryForFailure(const Status& status);

// "none", "retryable", "permanent", "poison"; "invalid" otherwise.
const char* ToString(FailureRecovery recovery);

// The CUDA codes after which the device's context stays broken for the rest of the process:
// 700, 702, 709, 714, 715, 716, 717, 718 and 719.
bool IsStickyCudaCode(int cuda_code);

}  // namespace quorbelix::inference
