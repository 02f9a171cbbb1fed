/*
 * Checks the status value type, the CPU fallback decision and the latch that remembers a hardware
 * failure. Validation turns an index into a policy, the fallback rule combines a policy with a
 * status code, the accelerated flag and the attempt number, and the latch keeps a flag and a
 * message that threads share.
 */
#include "core/status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorbelix {
namespace {

TEST(StatusTest, ValueInitialisedIsSuccess) {
  const Status status{};
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(status.message.empty());
  EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
  Status copy = Status::Error(StatusCode::kInternal, "x", FailureClass::kOther);
  copy = copy;  // self-assignment keeps the value
  EXPECT_EQ(copy.code, StatusCode::kInternal);
  EXPECT_EQ(copy.message, "x");
}

TEST(StatusTest, FailureClassWords) {
  // 8 is the first value past the table and 255 a distant one; both give invalid, a word that no
  // class in the table uses.
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "unclassified"}, {1, "cancelled"},    {2, "gpu-out-of-memory"},          {3, "host-out-of-memory"},
      {4, "fatal-device"}, {5, "incompatible"}, {6, "integrity-or-configuration"}, {7, "other"},
      {8, "invalid"},      {255, "invalid"}};
  for (const auto& [value, word] : cases) {
    EXPECT_STREQ(inference::ToString(static_cast<FailureClass>(value)), word) << value;
  }
}

TEST(StatusTest, CudaFailurePolicyValidation) {
  // The policy starts at a known value so that a rejected index can be seen to leave it untouched.
  for (int bad : {-1, 2, 100}) {
    CudaFailurePolicy policy = CudaFailurePolicy::kFallBackToCpu;
    const Status status = ValidateCudaFailurePolicy(bad, policy);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "CUDA failure policy index must be 0 or 1");
    EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
    EXPECT_EQ(policy, CudaFailurePolicy::kFallBackToCpu);
  }
  // Starting from the fallback policy makes both calls change the variable: 0 turns it to
  // kFailRender and 1 turns it back.
  CudaFailurePolicy policy = CudaFailurePolicy::kFallBackToCpu;
  EXPECT_TRUE(ValidateCudaFailurePolicy(0, policy).ok());
  EXPECT_EQ(policy, CudaFailurePolicy::kFailRender);
  EXPECT_TRUE(ValidateCudaFailurePolicy(1, policy).ok());
  EXPECT_EQ(policy, CudaFailurePolicy::kFallBackToCpu);
}

TEST(StatusTest, FallbackEligibilityAndRule) {
  for (int code = 0; code <= 12; ++code) {
    EXPECT_EQ(IsHardwareFallbackEligible(static_cast<StatusCode>(code)), code >= 8 && code <= 10) << code;
  }
  struct Case {
    CudaFailurePolicy policy;
    StatusCode code;
    bool accelerated;
    int attempt;
    bool expected;
  };
  const auto kFall = CudaFailurePolicy::kFallBackToCpu;
  const auto kFail = CudaFailurePolicy::kFailRender;
  // The first three rows fall back. Each later row differs from the first in one field, which
  // shows that this field alone is enough to refuse.
  const Case cases[] = {
      {kFall, StatusCode::kDeviceOutOfMemory, true, 0, true},
      {kFall, StatusCode::kUnavailable, true, 0, true},
      {kFall, StatusCode::kOperationFailed, true, 0, true},
      {kFall, StatusCode::kDeviceOutOfMemory, true, 1, false},
      {kFall, StatusCode::kInternal, true, 0, false},
      {kFall, StatusCode::kInvalidArgument, true, 0, false},
      {kFail, StatusCode::kDeviceOutOfMemory, true, 0, false},
      {kFall, StatusCode::kDeviceOutOfMemory, false, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldFallbackToCpu(c.policy, c.code, c.accelerated, c.attempt), c.expected)
        << ToInt(c.code) << " attempt " << c.attempt;
  }
}

TEST(StatusTest, LatchKeepsLastMessageAndClears) {
  HardwareFallbackLatch latch;
  EXPECT_FALSE(latch.Read().latched);
  latch.Latch("first");
  latch.Latch("second");
  EXPECT_TRUE(latch.Read().latched);
  EXPECT_EQ(latch.Read().message, "second");
  latch.Clear();
  EXPECT_FALSE(latch.Read().latched);
  EXPECT_TRUE(latch.Read().message.empty());

  // Latch and Clear from several threads; every Read sees a consistent pair.
  std::vector<std::thread> threads;
  std::atomic<int> inconsistent{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it; the latch and the counter are shared by reference,
    // so the threads must be joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          latch.Latch("gpu failed");
        } else {
          latch.Clear();
        }
        const auto snapshot = latch.Read();
        // This test works because the latched message is not empty: a set flag with an empty
        // message, or the reverse, would be a half-made change.
        if (snapshot.latched != !snapshot.message.empty()) ++inconsistent;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace quorbelix
