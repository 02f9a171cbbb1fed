/*
 * Pins how runtime error text, the backend and a few extra facts are turned into a failure class,
 * then into a status code and a recovery decision. The table tests copy each row into a fresh
 * evidence record and compare the returned class; the parser tests below them fix which numeric
 * codes can be read out of the text at all. The last two tests follow the class onward, first into
 * a Status and then into the recovery that callers act on. No state passes between tests, so they
 * can run in any order.
 */
#include "inference/runtime/failure_classification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorbelix::inference {
namespace {

constexpr auto kCpu = ResolvedInferenceBackend::kCpu;
constexpr auto kCuda = ResolvedInferenceBackend::kCuda;
constexpr auto kCoreMl = ResolvedInferenceBackend::kCoreMl;

// One row of the phrase table. The message, backend and terminated flag become the evidence, while
// the name is printed only on a mismatch, so it should identify the row on its own.
struct ClassCase {
  const char* name;
  std::string message;
  ResolvedInferenceBackend backend;
  bool terminated;
  FailureClass expected;
};

TEST(FailureClassificationTest, ClassifiesThePhrases) {
  // Several rows fix precedence. With terminated set, code 700 stays a fatal device failure and
  // 709 becomes kOther, while text without a device error becomes kCancelled. A letter directly
  // before the phrase disqualifies that occurrence but not later ones: in "xcuda failure 5: then
  // cuda failure 35: driver" the 5 is skipped and 35 gives kIncompatible. Bare allocation wording
  // depends on the backend, so "Out Of Memory" on Core ML means host memory. When two error names
  // appear, the class follows table order rather than position in the text.
  const std::vector<ClassCase> cases = {
      {"cuda oom code", "CUDA failure 2: out of memory", kCuda, false, FailureClass::kGpuOutOfMemory},
      {"terminated illegal address", "CUDA failure 700: an illegal memory access was encountered", kCuda,
       true, FailureClass::kFatalDevice},
      {"terminated context destroyed", "CUDA failure 709: context is destroyed", kCuda, true,
       FailureClass::kOther},
      {"terminated named unknown", "cudaErrorUnknown during run", kCuda, true, FailureClass::kOther},
      {"terminated plain", "Some error", kCpu, true, FailureClass::kCancelled},
      {"terminate text", "EXITING DUE TO TERMINATE FLAG BEING SET TO TRUE.", kCoreMl, false,
       FailureClass::kCancelled},
      {"letter before phrase", "xcuda failure 2: oops", kCuda, false, FailureClass::kOther},
      {"no colon", "cuda failure 2 out of memory", kCuda, false, FailureClass::kGpuOutOfMemory},
      {"second occurrence counts", "xcuda failure 5: then cuda failure 35: driver", kCuda, false,
       FailureClass::kIncompatible},
      {"negative code", "CUDA failure -1: weird", kCuda, false, FailureClass::kOther},
      {"code beyond 32 bits", "CUDA failure 99999999999: x", kCuda, false, FailureClass::kOther},
      {"incompatible kernel", "CUDA failure 209: no kernel image", kCuda, false, FailureClass::kIncompatible},
      {"driver mismatch", "CUDA failure 803: mismatch", kCuda, false, FailureClass::kIncompatible},
      {"launch failure", "(CUDA failure 719: unspecified launch failure)", kCuda, false,
       FailureClass::kFatalDevice},
      {"cublas alloc name", "CUBLAS_STATUS_ALLOC_FAILED", kCuda, false, FailureClass::kGpuOutOfMemory},
      {"cublas 3", "CUBLAS failure 3: x", kCuda, false, FailureClass::kGpuOutOfMemory},
      {"cublas 8", "CUBLAS failure 8: arch mismatch", kCuda, false, FailureClass::kIncompatible},
      {"cublas other", "CUBLAS failure 13: x", kCuda, false, FailureClass::kOther},
      {"cudnn 4003", "CUDNN failure 4003: x", kCuda, false, FailureClass::kHostOutOfMemory},
      {"cudnn 4004", "CUDNN failure 4004: x", kCuda, false, FailureClass::kGpuOutOfMemory},
      {"cudnn 3006", "CUDNN failure 3006: x", kCuda, false, FailureClass::kIncompatible},
      {"cudnn other", "CUDNN failure 1: x", kCuda, false, FailureClass::kOther},
      {"named earlier row wins", "cudaErrorUnknown after cudaErrorMemoryAllocation", kCuda, false,
       FailureClass::kGpuOutOfMemory},
      {"named no device", "cudaErrorNoDevice", kCuda, false, FailureClass::kIncompatible},
      {"cudnn alloc", "CUDNN_STATUS_ALLOC_FAILED", kCuda, false, FailureClass::kGpuOutOfMemory},
      {"cudnn device alloc", "CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED", kCuda, false,
       FailureClass::kGpuOutOfMemory},
      {"cuda out of memory phrase on cpu", "CUDA out of memory", kCpu, false, FailureClass::kGpuOutOfMemory},
      {"cudnn host alloc", "CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED", kCuda, false,
       FailureClass::kHostOutOfMemory},
      {"bad_alloc on cpu", "std::bad_alloc", kCpu, false, FailureClass::kHostOutOfMemory},
      {"bad allocation", "Bad Allocation", kCuda, false, FailureClass::kHostOutOfMemory},
      {"core ml out of memory", "Out Of Memory", kCoreMl, false, FailureClass::kHostOutOfMemory},
      {"cuda allocation without headroom check", "Failed to allocate memory for requested buffer", kCuda,
       false, FailureClass::kGpuOutOfMemory},
      {"unknown", "Invalid input name: x", kCpu, false, FailureClass::kOther},
      {"empty", "", kCoreMl, false, FailureClass::kOther},
  };
  // A new evidence record per row keeps one row's values out of the next and leaves the headroom
  // fields at their defaults. EXPECT_EQ lets the loop go on after a mismatch, so a single run
  // reports each failing row.
  for (const ClassCase& c : cases) {
    FailureEvidence evidence;
    evidence.message = c.message;
    evidence.backend = c.backend;
    evidence.terminated = c.terminated;
    EXPECT_EQ(ClassifyFailure(evidence), c.expected) << c.name;
  }
  // A headroom check does not change a failure that names its CUDA code.
  FailureEvidence coded;
  coded.message = "CUDA failure 2: out of memory";
  coded.backend = kCuda;
  // The check is on but no free memory is supplied. For a message without a code that combination
  // gives kOther, as the nullopt row of the next test shows, so the result here must come from
  // code 2.
  coded.check_device_headroom = true;
  EXPECT_EQ(ClassifyFailure(coded), FailureClass::kGpuOutOfMemory);
}

// Free device memory decides who ran out: if the device had enough room for the request plus a
// reserve, the host is blamed, otherwise the GPU. With a headroom of 0 the reserve is 256 MiB.
TEST(FailureClassificationTest, AttributesAllocationFailuresByFreeDeviceMemory) {
  const std::string message = "Failed to allocate memory for requested buffer of size 1048576";
  struct Case {
    // An empty value means no reading was available. It must not be treated as zero free bytes,
    // which would blame the GPU instead of giving kOther.
    std::optional<std::uint64_t> observed;
    std::uint64_t headroom;
    std::string text;
    FailureClass expected;
  };
  // For the 1 MiB message the bar is 268435456 + 1048576 = 269484160 bytes, and one byte less
  // flips the answer to the GPU. In the last row, 2^64 - 1 plus 256 MiB would wrap to 268435455,
  // and the huge observed value would then wrongly pass as enough; saturating at 2^64 - 1 keeps it
  // one byte short.
  const std::vector<Case> cases = {
      {1073741824, 0, message, FailureClass::kHostOutOfMemory},
      {200ull << 20, 0, message, FailureClass::kGpuOutOfMemory},
      {std::nullopt, 0, message, FailureClass::kOther},
      // 256 MiB + 1 MiB is the least that counts as enough.
      {(256ull << 20) + 1048576, 0, message, FailureClass::kHostOutOfMemory},
      {(256ull << 20) + 1048575, 0, message, FailureClass::kGpuOutOfMemory},
      // A larger artifact headroom raises the bar.
      {1073741824, 1ull << 30, message, FailureClass::kGpuOutOfMemory},
      // Without a size the request counts as zero bytes.
      {256ull << 20, 0, "out of memory", FailureClass::kHostOutOfMemory},
      // A huge request saturates instead of wrapping around.
      {~0ull - 1, 0, "out of memory of size 18446744073709551615", FailureClass::kGpuOutOfMemory},
  };
  for (const Case& c : cases) {
    FailureEvidence evidence;
    evidence.message = c.text;
    evidence.backend = kCuda;
    evidence.check_device_headroom = true;
    evidence.observed_free_device_bytes = c.observed;
    evidence.safety_headroom_bytes = c.headroom;
    // A missing reading prints as 0 here, which affects only the failure text.
    EXPECT_EQ(ClassifyFailure(evidence), c.expected) << c.text << " observed " << c.observed.value_or(0);
  }
}

TEST(FailureClassificationTest, CudaFailureCodes) {
  EXPECT_EQ(CudaFailureCode("CUDA failure 700: x"), 700);
  EXPECT_EQ(CudaFailureCode("cudaErrorLaunchFailure"), 719);
  // A numeric code takes precedence over an error name in the same text, so this gives 2 and not
  // 719.
  EXPECT_EQ(CudaFailureCode("CUDA failure 2: x cudaErrorLaunchFailure"), 2);
  EXPECT_EQ(CudaFailureCode("nothing here"), std::nullopt);
  EXPECT_EQ(LibraryFailureCode("cudnn failure 4003: x", "cudnn"), 4003);
  // The colon is part of the pattern; digits followed by a space do not count as a code.
  EXPECT_EQ(LibraryFailureCode("cudnn failure 4003 x", "cudnn"), std::nullopt);
  EXPECT_EQ(LibraryFailureCode("cudnn failure : x", "cudnn"), std::nullopt);
  EXPECT_EQ(LibraryFailureCode("cudnn failure -: x", "cudnn"), std::nullopt);
  // The parser hands negative codes back as they are, and an opening parenthesis may precede the
  // phrase. Rejecting unknown values is left to classification.
  EXPECT_EQ(LibraryFailureCode("(cudnn failure -12: x", "cudnn"), -12);
  // 2147483648 is one more than a signed 32-bit integer holds, so the result is empty rather than
  // a wrapped negative number.
  EXPECT_EQ(LibraryFailureCode("cudnn failure 2147483648: x", "cudnn"), std::nullopt);
  // The text ends where the number would start, so parsing has to stop at the end of the input.
  EXPECT_EQ(LibraryFailureCode("cudnn failure ", "cudnn"), std::nullopt);
}

TEST(FailureClassificationTest, ClassifiedFailureCodes) {
  Status status = ClassifiedInferenceFailure("CUDA failure 2: out of memory", kCuda, false);
  EXPECT_EQ(status.code, StatusCode::kDeviceOutOfMemory);
  EXPECT_EQ(status.failure_class, FailureClass::kGpuOutOfMemory);
  EXPECT_EQ(status.message, "CUDA failure 2: out of memory");
  // "stopped" matches none of the phrases tested above, so the terminated argument alone makes
  // this a cancellation.
  status = ClassifiedInferenceFailure("stopped", kCoreMl, true);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.failure_class, FailureClass::kCancelled);
  status = ClassifiedInferenceFailure("std::bad_alloc", kCpu, false);
  // Host exhaustion has no status code of its own here; callers must read failure_class to tell it
  // from other failed operations.
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.failure_class, FailureClass::kHostOutOfMemory);
  // Without the headroom check and observed memory, a CUDA allocation failure is the device's.
  status = ClassifiedInferenceFailure("failed to allocate memory of size 4", kCuda, false);
  EXPECT_EQ(status.code, StatusCode::kDeviceOutOfMemory);
}

TEST(FailureClassificationTest, Recovery) {
  // Raw integers tie the recovery to the numeric value of each class, so reordering the
  // enumerators breaks this table even if the names still match.
  const std::vector<std::pair<int, FailureRecovery>> table = {
      {0, FailureRecovery::kRetryable},  {1, FailureRecovery::kNone},      {2, FailureRecovery::kRetryable},
      {3, FailureRecovery::kRetryable},  {4, FailureRecovery::kPoison},    {5, FailureRecovery::kPermanent},
      {6, FailureRecovery::kPermanent},  {7, FailureRecovery::kRetryable}, {8, FailureRecovery::kRetryable},
      {255, FailureRecovery::kRetryable}};
  for (const auto& [value, recovery] : table) {
    EXPECT_EQ(RecoveryForFailure(static_cast<FailureClass>(value)), recovery) << value;
  }
  // The status code is consulted before the class: the same kFatalDevice gives kNone under
  // kCancelled but kPoison under kOperationFailed.
  EXPECT_EQ(RecoveryForFailure(Status::Error(StatusCode::kCancelled, "x", FailureClass::kFatalDevice)),
            FailureRecovery::kNone);
  EXPECT_EQ(RecoveryForFailure(Status::Error(StatusCode::kOperationFailed, "x", FailureClass::kFatalDevice)),
            FailureRecovery::kPoison);
  EXPECT_EQ(RecoveryForFailure(Status::Error(StatusCode::kUnavailable, "x", FailureClass::kIncompatible)),
            FailureRecovery::kPermanent);
  EXPECT_EQ(RecoveryForFailure(Status::Ok()), FailureRecovery::kRetryable);
  EXPECT_STREQ(ToString(FailureRecovery::kNone), "none");
  EXPECT_STREQ(ToString(FailureRecovery::kRetryable), "retryable");
  EXPECT_STREQ(ToString(FailureRecovery::kPermanent), "permanent");
  EXPECT_STREQ(ToString(FailureRecovery::kPoison), "poison");
  EXPECT_STREQ(ToString(static_cast<FailureRecovery>(4)), "invalid");
}

}  // namespace
}  // namespace quorbelix::inference
