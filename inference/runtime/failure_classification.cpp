/*
 * Sorts library error text into a failure class by looking for numbered failures first, then CUDA
 * error names, then plain phrases, and maps the class to a recovery. ClassifyFailure lower-cases
 * the message once, and the search helpers work on that copy, so the names and phrases they look
 * for must be lower case. The order of its tests is part of the result, because one message can
 * satisfy several of them. ClassifiedInferenceFailure wraps the class in a status, and
 * RecoveryForFailure reads it back from there. No state is kept between calls.
 */
#include "inference/runtime/failure_classification.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace quorbelix::inference {
namespace {

struct NamedCudaError {
  std::string_view name;
  std::int32_t code;
};

// Searched in this order; the first name found wins.
constexpr std::array<NamedCudaError, 22> kNamedCudaErrorCodes = {{
    {"cudaerrormemoryallocation", 2},
    {"cuda_error_out_of_memory", 2},
    {"cudaerrorinsufficientdriver", 35},
    {"cudaerrornodevice", 100},
    {"cudaerrorinvaliddevice", 101},
    {"cudaerrornokernelimagefordevice", 209},
    {"cudaerrorinvalidptx", 218},
    {"cudaerrorjitcompilernotfound", 221},
    {"cudaerrorunsupportedptxversion", 222},
    {"cudaerrorjitcompilationdisabled", 223},
    {"cudaerrorillegaladdress", 700},
    {"cudaerrorlaunchtimeout", 702},
    {"cudaerrorcontextisdestroyed", 709},
    {"cudaerrorhardwarestackerror", 714},
    {"cudaerrorillegalinstruction", 715},
    {"cudaerrormisalignedaddress", 716},
    {"cudaerrorinvalidaddressspace", 717},
    {"cudaerrorinvalidpc", 718},
    {"cudaerrorlaunchfailure", 719},
    {"cudaerrorsystemdrivermismatch", 803},
    {"cudaerrorcompatnotsupportedondevice", 804},
    {"cudaerrorunknown", 999},
}};

// Lower bound for the margin in ClassifyAllocationFailure; a caller's larger safety headroom
// replaces it.
constexpr std::uint64_t kMinimumAttributionHeadroom = 268'435'456;  // 256 MiB

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Done by hand so that the result does not depend on the locale; bytes outside A to Z pass
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool IsAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool Contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

std::optional<std::int32_t> NamedCudaErrorCode(std::string_view lowered) {
  // The table's order decides, not the position in the text: a message that mentions
  // cudaErrorLaunchFailure and then cudaErrorNoDevice gives 100, because that row comes earlier.
  for (const NamedCudaError& row : kNamedCudaErrorCodes) {
    if (Contains(lowered, row.name)) return row.code;
  }
  return std::nullopt;
}

// Codes 709 and 999 have no case and come out as other, although IsDeviceFaultCode accepts both.
// ConfirmedInferenceFailure relies on the code itself to send them to the context check.
FailureClass ClassOfCudaCode(std::int32_t code) {
  switch (code) {
    case 2: return FailureClass::kGpuOutOfMemory;
    case 35:
    case 100:
    case 101:
    case 209:
    case 218:
    case 221:
    case 222:
    case 223:
    case 803:
    case 804: return FailureClass::kIncompatible;
    case 700:
    case 702:
    case 714:
    case 715:
    case 716:
    case 717:
    case 718:
    case 719: return FailureClass::kFatalDevice;
    default: return FailureClass::kOther;
  }
}

// Codes that can arise from a broken device rather than from a stop the caller asked for: the
// sticky codes, and 999 (an unknown error), which a broken device can give as well but which
// alone does not prove the context lost.
bool IsDeviceFaultCode(std::int32_t code) { return IsStickyCudaCode(code) || code == 999; }

// The requested byte count of an allocator message ("... of size 1048576"), 0 when absent.
std::uint64_t RequestedAllocationBytes(std::string_view lowered) {
  constexpr std::string_view kPhrase = "of size ";
  const std::size_t at = lowered.find(kPhrase);
  if (at == std::string_view::npos) return 0;
  const char* begin = lowered.data() + at + kPhrase.size();
  std::uint64_t bytes = 0;
  // Parsing stops at the first non-digit, so "of size 1048576 bytes" gives 1048576. Missing digits
  // or a value beyond 64 bits give 0, which leaves just the headroom to compare against.
  const auto result = std::from_chars(begin, lowered.data() + lowered.size(), bytes);
  return result.ec == std::errc() ? bytes : 0;
}

FailureClass ClassifyAllocationFailure(const FailureEvidence& evidence, std::string_view lowered) {
  if (evidence.backend != ResolvedInferenceBackend::kCuda) return FailureClass::kHostOutOfMemory;
  // Without a headroom check a CUDA allocation failure is blamed on the GPU. With the check
  // requested but no measurement supplied, neither side can be blamed and the class is other.
  if (!evidence.check_device_headroom) return FailureClass::kGpuOutOfMemory;
  if (!evidence.observed_free_device_bytes) return FailureClass::kOther;
  const std::uint64_t headroom = std::max(evidence.safety_headroom_bytes, kMinimumAttributionHeadroom);
  const std::uint64_t requested = RequestedAllocationBytes(lowered);
  // Saturates instead of wrapping, since a wrapped sum would be small and wrongly blame the host.
  // Normally a request of 1048576 with the minimum headroom needs 269484032 bytes: 300000000 free
  // means the host ran out, 200000000 free means the GPU did.
  const std::uint64_t needed = requested > std::numeric_limits<std::uint64_t>::max() - headroom
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : requested + headroom;
  // With the device this free, the allocation that failed must have been the host's.
  return *evidence.observed_free_device_bytes >= needed ? FailureClass::kHostOutOfMemory
                                                        : FailureClass::kGpuOutOfMemory;
}

}  // namespace

// Wider than the fatal cases of ClassOfCudaCode by one code, 709. A new sticky code has to be
// considered in both switches.
bool IsStickyCudaCode(int cuda_code) {
  switch (cuda_code) {
    case 700:
    case 702:
    case 709:
    case 714:
    case 715:
    case 716:
    case 717:
    case 718:
    case 719: return true;
    default: return false;
  }
}

std::optional<std::int32_t> LibraryFailureCode(std::string_view lowered_text, std::string_view library) {
  const std::string phrase = std::string(library) + " failure ";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lowered_text.find(phrase, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Set before the tests below, so a rejected match resumes one byte further on and the loop
    // always advances.
    from = at + 1;
    // Keeps the library name from matching the tail of a longer word: "xcuda failure 700:" is
    // skipped, while "[cuda failure 700:" counts.
    if (at > 0 && IsAsciiAlphanumeric(lowered_text[at - 1])) continue;
    const char* begin = lowered_text.data() + at + phrase.size();
    const char* end = lowered_text.data() + lowered_text.size();
    std::int32_t code = 0;
    // from_chars accepts a leading minus and at least one digit, and refuses values outside 32 bits.
    const auto result = std::from_chars(begin, end, code);
    // The colon must follow the digits directly, so "cuda failure 700 at" is passed over and the
    // search goes on. Comparing with the end first avoids reading past the text.
    if (result.ec == std::errc() && result.ptr != end && *result.ptr == ':') return code;
  }
}

std::optional<std::int32_t> CudaFailureCode(std::string_view text) {
  const std::string lowered = Lowered(text);
  // A numbered failure beats an error name, even when the name comes earlier in the text.
  if (const auto code = LibraryFailureCode(lowered, "cuda")) return code;
  return NamedCudaErrorCode(lowered);
}

FailureClass ClassifyFailure(const FailureEvidence& evidence) {
  const std::string lowered = Lowered(evidence.message);
  const std::optional<std::int32_t> cuda_code = LibraryFailureCode(lowered, "cuda");
  std::optional<std::int32_t> named_code;
  if (!cuda_code) named_code = NamedCudaErrorCode(lowered);

  const bool device_fault =
      (cuda_code && IsDeviceFaultCode(*cuda_code)) || (named_code && IsDeviceFaultCode(*named_code));
  // A stop explains most errors, but not a device fault. A terminated run reporting "cuda failure
  // 2:" is cancelled, while one reporting "cuda failure 700:" goes on to be classed fatal.
  if (!device_fault && (evidence.terminated || Contains(lowered, "exiting due to terminate flag"))) {
    return FailureClass::kCancelled;
  }
  if (cuda_code) return ClassOfCudaCode(*cuda_code);
  // These libraries number their failures separately from CUDA, so their codes never go through
  // ClassOfCudaCode. An unlisted code ends as other at once, even if the text also holds a memory
  // phrase.
  if (const auto cublas = LibraryFailureCode(lowered, "cublas")) {
    if (*cublas == 3) return FailureClass::kGpuOutOfMemory;
    if (*cublas == 8) return FailureClass::kIncompatible;
    return FailureClass::kOther;
  }
  if (const auto cudnn = LibraryFailureCode(lowered, "cudnn")) {
    if (*cudnn == 4003) return FailureClass::kHostOutOfMemory;
    if (*cudnn == 4004) return FailureClass::kGpuOutOfMemory;
    if (*cudnn == 3005 || *cudnn == 3006 || *cudnn == 3007) return FailureClass::kIncompatible;
    return FailureClass::kOther;
  }
  if (named_code) return ClassOfCudaCode(*named_code);
  if (Contains(lowered, "cudnn_status_alloc_failed")) return FailureClass::kGpuOutOfMemory;
  // Tested before the general phrases because "cuda out of memory" also contains "out of memory",
  // which would otherwise be judged by backend and headroom.
  if (Contains(lowered, "cudnn_status_internal_error_device_allocation_failed") ||
      Contains(lowered, "cublas_status_alloc_failed") || Contains(lowered, "cuda out of memory")) {
    return FailureClass::kGpuOutOfMemory;
  }
  if (Contains(lowered, "cudnn_status_internal_error_host_allocation_failed") ||
      Contains(lowered, "bad_alloc") || Contains(lowered, "bad allocation")) {
    return FailureClass::kHostOutOfMemory;
  }
  // Such text does not say whose memory ran out, so the evidence has to decide.
  if (Contains(lowered, "failed to allocate memory") || Contains(lowered, "out of memory")) {
    return ClassifyAllocationFailure(evidence, lowered);
  }
  return FailureClass::kOther;
}

Status ClassifiedInferenceFailure(std::string message, ResolvedInferenceBackend backend, bool terminated) {
  FailureEvidence evidence;
  // The evidence only views the string, so the message may be moved into the status only after
  // ClassifyFailure has returned. The headroom check stays off, so on CUDA a general memory phrase
  // here means GPU out of memory.
  evidence.message = message;
  evidence.backend = backend;
  evidence.terminated = terminated;
  const FailureClass failure_class = ClassifyFailure(evidence);
  // Host memory exhaustion and fatal errors share this general code; only the class tells them
  // apart.
  StatusCode code = StatusCode::kOperationFailed;
  if (failure_class == FailureClass::kCancelled) code = StatusCode::kCancelled;
  if (failure_class == FailureClass::kGpuOutOfMemory) code = StatusCode::kDeviceOutOfMemory;
  return Status::Error(code, std::move(message), failure_class);
}

FailureRecovery RecoveryForFailure(FailureClass failure_class) {
  switch (failure_class) {
    case FailureClass::kCancelled: return FailureRecovery::kNone;
    case FailureClass::kFatalDevice: return FailureRecovery::kPoison;
    case FailureClass::kIncompatible:
    case FailureClass::kIntegrityOrConfiguration: return FailureRecovery::kPermanent;
    // Both kinds of memory exhaustion and unrecognised failures end up here, so a class added
    // later is retried unless it gets its own case.
    default: return FailureRecovery::kRetryable;
  }
}

FailureRecovery RecoveryForFailure(const Status& status) {
  if (status.code == StatusCode::kCancelled) return FailureRecovery::kNone;
  return RecoveryForFailure(status.failure_class);
}

const char* ToString(FailureRecovery recovery) {
  switch (recovery) {
    case FailureRecovery::kNone: return "none";
    case FailureRecovery::kRetryable: return "retryable";
    case FailureRecovery::kPermanent: return "permanent";
    case FailureRecovery::kPoison: return "poison";
  }
  return "invalid";
}

}  // namespace quorbelix::inference
