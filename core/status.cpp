/*
 * Decides whether a failed accelerated run may fall back to the CPU, and keeps a record of it. An
 * integer setting is range-checked into a policy, and the policy is weighed with the failure's
 * code and attempt number. The latch is separate state: the caller sets it, since the rule itself
 * never touches it.
 */
#include "core/status.h"

#include <utility>

namespace quorbelix {

namespace inference {
const char* ToString(FailureClass failure_class) {
  switch (failure_class) {
    case FailureClass::kUnclassified: return "unclassified";
    case FailureClass::kCancelled: return "cancelled";
    case FailureClass::kGpuOutOfMemory: return "gpu-out-of-memory";
    case FailureClass::kHostOutOfMemory: return "host-out-of-memory";
    case FailureClass::kFatalDevice: return "fatal-device";
    case FailureClass::kIncompatible: return "incompatible";
    case FailureClass::kIntegrityOrConfiguration: return "integrity-or-configuration";
    case FailureClass::kOther: return "other";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new one is unhandled.
  return "invalid";
}
}  // namespace inference

Status ValidateCudaFailurePolicy(int index, CudaFailurePolicy& out) {
  if (index != 0 && index != 1) {
    return Status::Error(StatusCode::kInvalidArgument, "CUDA failure policy index must be 0 or 1");
  }
  out = static_cast<CudaFailurePolicy>(index);
  return Status::Ok();
}

bool IsHardwareFallbackEligible(StatusCode code) {
  return code == StatusCode::kUnavailable || code == StatusCode::kDeviceOutOfMemory ||
         code == StatusCode::kOperationFailed;
}

bool ShouldFallbackToCpu(CudaFailurePolicy policy, StatusCode code, bool accelerated_run, int attempt) {
  // Attempt 1 and later give false, so a failed retry cannot trigger another.
  return policy == CudaFailurePolicy::kFallBackToCpu && IsHardwareFallbackEligible(code) && accelerated_run &&
         attempt == 0;
}

void HardwareFallbackLatch::Latch(std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  latched_ = true;
  message_ = std::move(message);
}

void HardwareFallbackLatch::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  latched_ = false;
  message_.clear();
}

HardwareFallbackLatch::Snapshot HardwareFallbackLatch::Read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under one lock, so flag and message belong to the same update.
  return Snapshot{latched_, message_};
}

}  // namespace quorbelix
