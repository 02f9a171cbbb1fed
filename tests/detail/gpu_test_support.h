#pragma once
// Helpers of the GPU flow and blur tests: a fake clock for the device pools that counts their
// waits, the pools' test fixture, a textured image pair with a known motion and the record a GPU
// failure repeated on the CPU leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <utility>

#include "detail/gpu/dense_flow_accelerator.h"
#include "detail/gpu/gpu_device_pool.h"
#include "platform/metal/metal.h"
#include "tests/support/flow_images.h"

namespace quorbelix::testing {

// Replaces the pools' clock while alive. Time moves only by Advance and by the pools' waits: each
// wait moves it to the wait's end and also sleeps `real_wait` of real time on the pool's condition
// variable, so another thread's return can wake the waiter.
class FakePoolClock {
 public:
  explicit FakePoolClock(std::chrono::milliseconds real_wait = std::chrono::milliseconds(2))
      : real_wait_(real_wait),
        scope_(GpuPoolClock{
            [this] { return Now(); },
            [this](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, GpuPoolTime until) {
              {
                std::lock_guard guard(mutex_);
                if (until > now_) now_ = until;
                ++waits_;
              }
              counted_.notify_all();
              if (real_wait_.count() > 0) cv.wait_for(lock, real_wait_);
            }}) {}

  GpuPoolTime Now() {
    std::lock_guard guard(mutex_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard guard(mutex_);
    now_ += by;
  }
  int Waits() {
    std::lock_guard guard(mutex_);
    return waits_;
  }
  // Blocks until the pools have waited at least n times in all.
  void WaitForWaits(int n) {
    std::unique_lock lock(mutex_);
    counted_.wait(lock, [&] { return waits_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable counted_;
  GpuPoolTime now_{std::chrono::hours(1)};
  int waits_ = 0;
  std::chrono::milliseconds real_wait_;
  ScopedGpuPoolClockForTesting scope_;
};

// Tests of the GPU pools: the emulated Metal device on, and both pools emptied and their creation
// back-offs forgotten around each test.
class GpuPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseDenseFlowAccelerator();
    ClearGpuCreationBackoff();
  }
  void TearDown() override {
    ReleaseDenseFlowAccelerator();
    ClearGpuCreationBackoff();
  }

 private:
  platform::metal::ScopedEmulatedMetal metal_{true};
};

// A smooth random texture (grey levels 0..255, CV_32FC1) and the same texture moved by (dx, dy).
inline std::pair<cv::Mat, cv::Mat> TexturedPair(cv::Size size, double dx, double dy) {
  cv::Mat first = FlowTexture(size.width, size.height, CV_32FC1, 255.0, 12345);
  return {first, Shifted(first, dx, dy)};
}

// What a flow call's scope holds after its GPU run failed with `reason` and the CPU repeated the
// work: one CPU result carrying the reason, counted as a transient fallback.
inline void ExpectGpuFailureRepeatedOnCpu(const DenseFlowStatistics& s, const std::string& reason) {
  EXPECT_EQ(s.cpu_estimates, 1u);
  EXPECT_EQ(s.gpu_estimates, 0u);
  EXPECT_EQ(s.backend, DenseFlowBackend::kCpu);
  EXPECT_EQ(s.reason, reason);
  EXPECT_EQ(s.fallbacks, 1u);
  EXPECT_EQ(s.transient_fallbacks, 1u);
}

}  // namespace quorbelix::testing
