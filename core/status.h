#pragma once
// The result value of every fallible operation, the code space, failure classes and the
// CPU-fallback rule.
//
// A value-initialised Status is success: code 0, empty message, class 0. Callers test only
// the code. A Status with code 0 never carries a message.
//
// Thread safety: everything here is pure except HardwareFallbackLatch, whose operations each
// hold the latch's own mutex for their whole body.

#include <cstdint>
#include <mutex>
#include <string>

namespace quorbelix {

enum class StatusCode : std::int32_t {
  kOk = 0,
  kCancelled = 1,
  kInvalidLayout = 3,     // invalid input layout or dimensions
  kHostInputMissing = 4,  // an input that was asked of the host was not supplied
  kNoFace = 5,
  kFailedPrecondition = 6,  // model, runtime file or device missing, mismatched or failing integrity
  kInvalidArgument = 7,
  kUnavailable = 8,
  kDeviceOutOfMemory = 9,
  kOperationFailed = 10,
  kInternal = 11,         // caught library failure, allocation failure inside, non-finite result
  kHostOutOfMemory = 12,  // a render ran out of host memory
};

// One byte carried by every Status; filled in when the inference runtime classifies a failure.
enum class FailureClass : std::uint8_t {
  kUnclassified = 0,
  kCancelled = 1,
  kGpuOutOfMemory = 2,
  kHostOutOfMemory = 3,
  kFatalDevice = 4,
  kIncompatible = 5,
  kIntegrityOrConfiguration = 6,
  kOther = 7,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  FailureClass failure_class = FailureClass::kUnclassified;

  bool ok() const { return code == StatusCode::kOk; }

  static Status Ok() { return Status{}; }
  static Status Error(StatusCode code, std::string message,
                      FailureClass failure_class = FailureClass::kUnclassified) {
    return Status{code, std::move(message), failure_class};
  }
};

inline std::int32_t ToInt(StatusCode code) { return static_cast<std::int32_t>(code); }

// Value of the operational control cuda_failure_policy.
enum class CudaFailurePolicy : std::int32_t {
  kFailRender = 0,
  kFallBackToCpu = 1,
};

namespace inference {
// The log word of a failure class ("gpu-out-of-memory", ...); "invalid" beyond 7.
const char* ToString(FailureClass failure_class);
}  // namespace inference

// Success with out set when index is 0 or 1; otherwise code 7
// "CUDA failure policy index must be 0 or 1" and out untouched.
Status ValidateCudaFailurePolicy(int index, CudaFailurePolicy& out);

// True exactly for codes 8, 9 and 10.
bool IsHardwareFallbackEligible(StatusCode code);

// True exactly when the policy falls back, the code is eligible, the failed run was
// accelerated and this is the first (zero-based) attempt.
bool ShouldFallbackToCpu(CudaFailurePolicy policy, StatusCode code, bool accelerated_run, int attempt);

// Remembers, per renderer, that rendering fell back to the CPU and why.
class HardwareFallbackLatch {
 public:
  struct Snapshot {
    bool latched = false;
    std::string message;
  };

  void Latch(std::string message);
  void Clear();
  Snapshot Read() const;

 private:
  mutable std::mutex mutex_;
  bool latched_ = false;
  std::string message_;
};

}  // namespace quorbelix
