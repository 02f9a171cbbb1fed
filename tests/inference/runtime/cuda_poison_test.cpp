#include "inference/runtime/cuda_poison.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "inference/runtime/inference_session.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_expect.h"

namespace quorbelix::inference {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr auto kCpu = ResolvedInferenceBackend::kCpu;
constexpr auto kCuda = ResolvedInferenceBackend::kCuda;
constexpr auto kCoreMl = ResolvedInferenceBackend::kCoreMl;

const std::string kUserText =
    "The GPU driver was reset or reported a fatal error. Quorbelix is using the CPU. Restart the host "
    "application to "
    "use the GPU again.";

// A context check that answers `code` and counts its calls.
ScopedCudaContextCheckOverride* CountingCheck(int code, std::atomic<int>& calls) {
  return new ScopedCudaContextCheckOverride([code, &calls](int, int& context_code) {
    ++calls;
    context_code = code;
    return Status::Ok();
  });
}

TEST(CudaPoisonTest, NonCudaFailuresPassThroughUnconfirmed) {
  std::atomic<int> calls{0};
  std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(719, calls));
  Status status = ConfirmedInferenceFailure("CUDA failure 700: an illegal memory access was encountered",
                                            kCoreMl, 0, false);
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.failure_class, FailureClass::kFatalDevice);
  status = ConfirmedInferenceFailure("std::bad_alloc", kCpu, 0, false);
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.failure_class, FailureClass::kHostOutOfMemory);
  status = ConfirmedInferenceFailure("stopped", kCpu, 0, true);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  // On CUDA, only fatal-looking failures are confirmed.
  status = ConfirmedInferenceFailure("CUDA failure 2: out of memory", kCuda, 0, false);
  EXPECT_EQ(status.code, StatusCode::kDeviceOutOfMemory);
  status = ConfirmedInferenceFailure("Invalid input name", kCuda, 0, false);
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.failure_class, FailureClass::kOther);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(CudaPoisoned());
}

TEST(CudaPoisonTest, FatalFailuresAreNotConfirmedOnThisPlatform) {
  testing::CapturedDiagnosticLog log;
  Status status = ConfirmedInferenceFailure("CUDA failure 700: an illegal memory access was encountered",
                                            kCuda, 1, false);
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.failure_class, FailureClass::kOther);
  EXPECT_EQ(status.message, "CUDA failure 700: an illegal memory access was encountered");
  status = ConfirmedInferenceFailure("CUDA failure 719: unspecified launch failure", kCuda, 0, true);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.failure_class, FailureClass::kCancelled);
  EXPECT_FALSE(CudaPoisoned());
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("cuda failure not confirmed sticky device=1 cuda_code=700 context_check=The CUDA context "
                  "check is available only on Windows",
                  "cuda failure not confirmed sticky device=0 cuda_code=719 context_check=The CUDA context "
                  "check is available only on Windows"));

  int context_code = 5;
  const Status check = CheckCudaContextHealth(0, context_code);
  EXPECT_EQ(context_code, 0);
  EXPECT_EQ(check.code, StatusCode::kUnavailable);
  EXPECT_EQ(check.failure_class, FailureClass::kIncompatible);
  EXPECT_EQ(RefuseRunIfCudaPoisoned(kCuda).code, StatusCode::kOk);
}

TEST(CudaPoisonTest, ContextCodeDecidesConfirmation) {
  // A context code of 0 on a fatal failure does not confirm it; a non-sticky code on a failure
  // that is only "other" does not either.
  testing::CapturedDiagnosticLog log;
  std::atomic<int> calls{0};
  {
    std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(0, calls));
    const Status status =
        ConfirmedInferenceFailure("CUDA failure 714: hardware stack error", kCuda, 0, false);
    EXPECT_EQ(status.failure_class, FailureClass::kOther);
  }
  {
    std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(1, calls));
    const Status status = ConfirmedInferenceFailure("CUDA failure 999: unknown", kCuda, 2, false);
    EXPECT_EQ(status.failure_class, FailureClass::kOther);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(CudaPoisoned());
  EXPECT_THAT(log.Lines(),
              ElementsAre("cuda failure not confirmed sticky device=0 cuda_code=714 context_check=0",
                          "cuda failure not confirmed sticky device=2 cuda_code=999 context_check=1"));
}

// Poisoning lasts for the process, so each case runs in a child process of its own.
class CudaPoisonDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void PoisonWithStickyContextCode() {
  testing::CapturedDiagnosticLog log;
  std::atomic<int> calls{0};
  std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(719, calls));
  const Status status = ConfirmedInferenceFailure("CUDA failure 709: context is destroyed", kCuda, 0, false);
  CHILD_EXPECT(status.code == StatusCode::kUnavailable);
  CHILD_EXPECT(status.failure_class == FailureClass::kFatalDevice);
  CHILD_EXPECT(status.message == kUserText);
  CHILD_EXPECT(CudaPoisoned());
  CHILD_EXPECT(log.Lines() ==
               std::vector<std::string>{"cuda poisoned for process reason=cuda_code=709 "
                                        "context_check=719 message=CUDA failure 709: context is "
                                        "destroyed"});
  // Every later CUDA failure answers the poisoned status without asking the device again.
  const Status later = ConfirmedInferenceFailure("CUDA failure 2: out of memory", kCuda, 0, false);
  CHILD_EXPECT(later.failure_class == FailureClass::kFatalDevice && later.message == kUserText);
  CHILD_EXPECT(calls == 1);
  // CUDA runs and sessions are refused; CPU and Core ML carry on.
  const Status refused = RefuseRunIfCudaPoisoned(kCuda);
  CHILD_EXPECT(refused.code == StatusCode::kUnavailable &&
               refused.failure_class == FailureClass::kFatalDevice);
  CHILD_EXPECT(refused.message == kUserText);
  CHILD_EXPECT(RefuseRunIfCudaPoisoned(kCpu).ok() && RefuseRunIfCudaPoisoned(kCoreMl).ok());
  ProviderSelection cuda;
  cuda.backend = kCuda;
  Ort::SessionOptions options;
  const Status options_status = CreateSessionOptions(cuda, options);
  CHILD_EXPECT(options_status.code == StatusCode::kUnavailable &&
               options_status.failure_class == FailureClass::kFatalDevice &&
               options_status.message == kUserText);
  ShrinkSharedDeviceArena(cuda);  // does nothing once poisoned
  auto owned = std::make_unique<int>(3);
  LeakIfCudaPoisoned(owned, true);
  CHILD_EXPECT(!owned);
  std::_Exit(0);
}

TEST_F(CudaPoisonDeathTest, StickyContextCodePoisonsTheProcess) {
  EXPECT_EXIT(PoisonWithStickyContextCode(), ::testing::ExitedWithCode(0), "");
}

void PoisonFatalWithAnyContextCode() {
  std::atomic<int> calls{0};
  std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(1, calls));
  const Status status = ConfirmedInferenceFailure("cudaErrorIllegalAddress", kCuda, 0, false);
  CHILD_EXPECT(status.failure_class == FailureClass::kFatalDevice && status.message == kUserText);
  CHILD_EXPECT(CudaPoisoned());
  std::_Exit(0);
}

TEST_F(CudaPoisonDeathTest, FatalFailureWithNonZeroContextCodePoisons) {
  EXPECT_EXIT(PoisonFatalWithAnyContextCode(), ::testing::ExitedWithCode(0), "");
}

void RacingConfirmations() {
  testing::CapturedDiagnosticLog log;
  std::atomic<int> calls{0};
  std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(700, calls));
  std::atomic<bool> go{false};
  std::vector<Status> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = ConfirmedInferenceFailure("CUDA failure 700: illegal address " + std::to_string(i), kCuda,
                                             0, false);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const Status& status : results) {
    CHILD_EXPECT(status.failure_class == FailureClass::kFatalDevice && status.message == kUserText);
  }
  const auto lines = log.Lines();
  CHILD_EXPECT(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                 return line.rfind("cuda poisoned for process reason=", 0) == 0;
               }) == 1);
  std::_Exit(0);
}

TEST_F(CudaPoisonDeathTest, RacingConfirmationsPoisonOnce) {
  EXPECT_EXIT(RacingConfirmations(), ::testing::ExitedWithCode(0), "");
}

TEST(CudaPoisonTest, RetainedObjectsAreNeverReleased) {
  const std::size_t before = RetainedAfterCudaPoisonCount();
  RetainForeverAfterCudaPoison(nullptr);
  EXPECT_EQ(RetainedAfterCudaPoisonCount(), before);
  std::weak_ptr<int> watched;
  {
    auto object = std::make_shared<int>(7);
    watched = object;
    RetainForeverAfterCudaPoison(std::move(object));
  }
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(RetainedAfterCudaPoisonCount(), before + 1);
}

// Whether the process is poisoned and the holder's selection accelerated -> whether the object
// is kept for good. A kept object leaves its holder empty; one not kept stays in its holder, and
// the caller's drop destroys it.
struct LeakCase {
  bool poisoned;
  bool accelerated;
  bool kept;
};
constexpr LeakCase kLeakCases[] = {
    {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};

void LeakKeepsOnlyAcceleratedObjectsOfAPoisonedProcess() {
  testing::CapturedDiagnosticLog log;
  std::atomic<int> calls{0};
  std::unique_ptr<ScopedCudaContextCheckOverride> check(CountingCheck(700, calls));
  for (const LeakCase& c : kLeakCases) {  // the clear cases come first
    if (c.poisoned && !CudaPoisoned())
      ConfirmedInferenceFailure("CUDA failure 700: illegal address", kCuda, 0, false);
    CHILD_EXPECT(CudaPoisoned() == c.poisoned);
    const std::size_t retained = RetainedAfterCudaPoisonCount();
    auto holder = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = holder;
    const bool kept = LeakIfCudaPoisoned(holder, c.accelerated);
    CHILD_EXPECT(kept == c.kept);
    CHILD_EXPECT((holder == nullptr) == c.kept);
    if (!kept) holder.reset();
    CHILD_EXPECT(watched.expired() == !c.kept);
    CHILD_EXPECT(RetainedAfterCudaPoisonCount() == retained + (c.kept ? 1 : 0));
  }
  std::_Exit(0);
}

TEST_F(CudaPoisonDeathTest, LeakKeepsOnlyAcceleratedObjectsOfAPoisonedProcess) {
  EXPECT_EXIT(LeakKeepsOnlyAcceleratedObjectsOfAPoisonedProcess(), ::testing::ExitedWithCode(0), "");
}

TEST(CudaPoisonTest, StickyCodesAndMessage) {
  for (int code : {700, 702, 709, 714, 715, 716, 717, 718, 719}) EXPECT_TRUE(IsStickyCudaCode(code)) << code;
  for (int code : {0, 2, 701, 703, 713, 720, 999}) EXPECT_FALSE(IsStickyCudaCode(code)) << code;
  EXPECT_EQ(CudaPoisonedMessage(), kUserText);
}

}  // namespace
}  // namespace quorbelix::inference
