/*
 * Compares flow from leased GPU devices with OpenCV's Farneback flow on the CPU, then drives the
 * device pool through failures, waits and releases. A ScopedDenseFlowExecution open on the
 * acquiring thread names the backend and device index and gathers statistics; a lease then holds
 * one of at most four devices until it is destroyed. A refusal is a null lease, with a reason if
 * GPU work was asked for. Fault scopes must be alive while the GPU call runs, and a fake clock
 * lets tests cover long waits and back-offs.
 */
#include "detail/gpu/dense_flow_accelerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <thread>
#include <vector>

#include "platform/metal/metal.h"
#include "tests/detail/gpu_test_support.h"

namespace quorbelix {
namespace {

namespace mtl = platform::metal;
using testing::FakePoolClock;
using testing::TexturedPair;

class DenseFlowAcceleratorTest : public testing::GpuPoolsTest {
 protected:
  std::unique_ptr<AcceleratedDenseFlow> Acquire(int width, int height, std::string& reason,
                                                const CancelCallback& cancel = {}) {
    std::uint64_t scratch = 0;
    return AcquireDenseFlowAccelerator(width, height, reason, scratch, cancel);
  }
};

// The settings have to match the GPU side, or the comparison would measure the settings and not
// the rounding. With a start flow the window shrinks from 31 to 15, and OpenCV overwrites the
// matrix it starts from, so the caller's start is cloned.
cv::Mat CpuFlow(const cv::Mat& from, const cv::Mat& to, const cv::Mat* initial = nullptr) {
  cv::Mat flow;
  int flags = cv::OPTFLOW_FARNEBACK_GAUSSIAN;
  if (initial != nullptr) {
    flow = initial->clone();
    flags |= cv::OPTFLOW_USE_INITIAL_FLOW;
  }
  cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 4, initial != nullptr ? 15 : 31, 5, 7, 1.5, flags);
  return flow;
}

// Mean and largest absolute difference of two flows, in pixels.
std::pair<double, double> Difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double largest = 0.0;
  // cv::minMaxLoc takes a single channel here, so the x and y components are laid out side by
  // side. The mean is therefore over components and not over vector lengths.
  cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
  return {cv::mean(diff.reshape(1))[0], largest};
}

TEST(FlowGpuParamsTest, PolynomialAndWindowWeights) {
  const flow_gpu::Params p = flow_gpu::PolynomialParams();
  EXPECT_FLOAT_EQ(p.weights[0], 0.26596162f);
  EXPECT_FLOAT_EQ(p.weights[7], 4.964032e-06f);
  EXPECT_EQ(p.radius, 7);
  EXPECT_GT(p.ig11, 0.0f);
  EXPECT_GT(p.ig33, 0.0f);
  EXPECT_LT(p.ig03, 0.0f);

  flow_gpu::Params window = p;
  // Radius 15 with sigma 4.5 matches OpenCV's Gaussian window of 31, as 31 / 2 = 15 and 15 * 0.3 =
  // 4.5. Radius 7 with 2.1 below matches the window of 15. Weights are stored for the centre and
  // one side, so all but the centre count twice in the sum.
  flow_gpu::GaussianWeights(window, 15, 4.5);
  double sum = window.weights[0];
  for (int k = 1; k <= 15; ++k) sum += 2.0 * window.weights[k];
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_EQ(window.radius, 15);
  const float beyond = window.weights[12];
  flow_gpu::GaussianWeights(window, 7, 2.1);
  EXPECT_EQ(window.weights[12], beyond) << "weights beyond the radius keep their values";
  EXPECT_EQ(window.radius, 7);
  // A job takes 120 bytes a pixel: 120 * 2048 * 2048 = 503316480. A side under 32 gives 0, and
  // such a size gets no lease.
  EXPECT_EQ(flow_gpu::JobScratchBytes(2048, 2048), 503316480u);
  EXPECT_EQ(flow_gpu::JobScratchBytes(31, 64), 0u);
}

TEST_F(DenseFlowAcceleratorTest, DeviceBeginNeedsHeadroomAndZeroMatricesGiveZeroFlow) {
  std::unique_ptr<flow_gpu::Device> device = flow_gpu::CreatePlatformDevice(0);
  ASSERT_NE(device, nullptr);
  {
    // The scratch alone (120 x 32 x 32 bytes) would fit; the 256 MiB of headroom does not.
    mtl::ScopedMetalFaults nearly_full(
        {.foreign_allocated_bytes = mtl::kDefaultWorkingSetBytes - 268435456 - 100000});
    // Free memory is 268435456 + 100000 bytes and the job needs 268435456 + 122880, so it is 22880
    // bytes short.
    EXPECT_THROW(device->Begin(32, 32), flow_gpu::HeadroomError);
  }
  // The same device starts normally once the memory is there, so a refused Begin leaves it usable.
  device->Begin(32, 32);
  const cv::Mat zeros = cv::Mat::zeros(32, 32, CV_32FC(5));
  device->Upload(4, zeros);
  // The flow slot starts at 9, so zeros in the download prove that the kernel wrote them. All-zero
  // matrices give an equation system with determinant 0, where a plain division would yield NaN.
  device->Upload(6, cv::Mat(32, 32, CV_32FC2, cv::Scalar(9, 9)));
  flow_gpu::Params p = flow_gpu::PolynomialParams();
  p.width = p.height = 32;
  device->Run(flow_gpu::Kernel::kUpdateFlow, 4, flow_gpu::kNoSlot, flow_gpu::kNoSlot, 6, p);
  cv::Mat flow(32, 32, CV_32FC2);
  device->Download(6, flow);
  EXPECT_EQ(cv::countNonZero(flow.reshape(1)), 0);
  device->End();
}

// The lease's flow against two bare OpenCV calls, at one level (32), two (64) and five (512, and
// 1024 x 768).
class LeaseMatchesOpenCvTest : public DenseFlowAcceleratorTest,
                               public ::testing::WithParamInterface<cv::Size> {};

TEST_P(LeaseMatchesOpenCvTest, PairMatchesCpuFarneback) {
  const cv::Size size = GetParam();
  const auto [first, second] = TexturedPair(size, 1.7, -0.9);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  std::string reason;
  auto lease = Acquire(size.width, size.height, reason);
  ASSERT_NE(lease, nullptr) << reason;
  EXPECT_EQ(lease->backend(), DenseFlowBackend::kMetal);
  cv::Mat forward, backward;
  ASSERT_TRUE(lease->ComputePair(first, second, forward, backward, false, {}).ok());
  const auto [forward_mean, forward_max] = Difference(forward, CpuFlow(first, second));
  const auto [backward_mean, backward_max] = Difference(backward, CpuFlow(second, first));
  // The same arithmetic in single precision: only rounding differs (about 1e-7 px on average).
  EXPECT_LT(forward_mean, 1e-5);
  EXPECT_LT(backward_mean, 1e-5);
  EXPECT_LT(forward_max, 1e-3);
  EXPECT_LT(backward_max, 1e-3);
  // The motion itself is found (away from the borders).
  const cv::Rect inner(size.width / 4, size.height / 4, size.width / 2, size.height / 2);
  const cv::Scalar mean_motion = cv::mean(forward(inner));
  EXPECT_NEAR(mean_motion[0], 1.7, 0.3);
  EXPECT_NEAR(mean_motion[1], -0.9, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeaseMatchesOpenCvTest,
                         ::testing::Values(cv::Size(32, 32), cv::Size(64, 64), cv::Size(512, 512),
                                           cv::Size(1024, 768)),
                         [](const auto& param_info) {
                           // GoogleTest takes letters, digits and underscores in these names,
                           // hence the x between the two numbers.
                           return std::to_string(param_info.param.width) + "x" +
                                  std::to_string(param_info.param.height);
                         });

TEST_F(DenseFlowAcceleratorTest, InitialFlowUsesSmallWindowAndTheGivenStart) {
  const auto [first, second] = TexturedPair({128, 96}, 2.5, 1.0);
  const cv::Mat initial(96, 128, CV_32FC2, cv::Scalar(2.0, 1.0));
  ScopedDenseFlowExecution scope({DenseFlowBackend::kMetal, 0});
  std::string reason;
  auto lease = Acquire(128, 96, reason);
  ASSERT_NE(lease, nullptr) << reason;
  // Compute reads its start from this matrix and writes the result over it, so the clone keeps the
  // start intact for the CPU run.
  cv::Mat flow = initial.clone();
  ASSERT_TRUE(lease->Compute(first, second, flow, true, {}).ok());
  const auto [mean, largest] = Difference(flow, CpuFlow(first, second, &initial));
  EXPECT_LT(mean, 1e-5);
  EXPECT_LT(largest, 1e-3);
}

// One lease serves every part, and the order matters: a refused shape, a cancel and a nonfinite
// result leave it usable, while a failed execution breaks it, so that part comes last.
TEST_F(DenseFlowAcceleratorTest, RunRefusesShapesCancelsAndReportsFailures) {
  const auto [first, second] = TexturedPair({64, 64}, 1.0, 0.0);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  std::string reason;
  auto lease = Acquire(64, 64, reason);
  ASSERT_NE(lease, nullptr) << reason;
  cv::Mat forward, backward;
  const auto shape = [&](const cv::Mat& a, const cv::Mat& b) {
    return lease->ComputePair(a, b, forward, backward, false, {});
  };
  cv::Mat larger(65, 64, CV_32FC1, cv::Scalar(1));
  // The pairs are two images of different widths, two that are one row taller than the lease, and
  // two that are 31 wide, under the minimum of 32. The last two are cloned to be continuous, so
  // that their width alone is wrong.
  for (const Status& s :
       {shape(first, second(cv::Rect(0, 0, 63, 64))), shape(larger, larger),
        shape(first(cv::Rect(0, 0, 31, 64)).clone(), second(cv::Rect(0, 0, 31, 64)).clone())}) {
    EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message, "Invalid GPU flow shape");
  }
  cv::Mat wrong_start(64, 64, CV_32FC1);
  EXPECT_EQ(lease->Compute(first, second, wrong_start, true, {}).message, "Invalid GPU flow shape");

  // Cancelling at the second poll shows that the callback is asked again after its first answer,
  // and that a pair given up midway leaves the output empty.
  int polls = 0;
  const Status cancelled =
      lease->ComputePair(first, second, forward, backward, false, [&] { return ++polls == 2; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "GPU flow cancelled");
  EXPECT_TRUE(forward.empty());

  {
    mtl::ScopedMetalFaults poison({.poison_buffer_index = 3});
    const Status s = lease->ComputePair(first, second, forward, backward, false, {});
    EXPECT_EQ(s.code, StatusCode::kInternal);
    EXPECT_EQ(s.message, "Nonfinite GPU flow");
    EXPECT_TRUE(forward.empty());
  }
  // A nonfinite result condemns the output but not the device. The cast is needed because broken()
  // is reached through Lease and not through the interface.
  EXPECT_FALSE(static_cast<Lease*>(lease.get())->broken());
  {
    mtl::ScopedMetalFaults hang({.execute_failure = "GPU hang"});
    const Status s = lease->ComputePair(first, second, forward, backward, false, {});
    EXPECT_EQ(s.code, StatusCode::kUnavailable);
    EXPECT_EQ(s.message, "Metal flow execute: GPU hang");
  }
  EXPECT_TRUE(static_cast<Lease*>(lease.get())->broken());
  EXPECT_EQ(DenseFlowPoolCounts(0).created, 1);
  lease.reset();
  EXPECT_EQ(DenseFlowPoolCounts(0).created, 0) << "a broken lease destroys its device";
}

TEST_F(DenseFlowAcceleratorTest, NoLeaseWithoutScopeOrWithCpuBackend) {
  // Leftovers from an earlier call must be overwritten even when no GPU work is asked for, or the
  // caller would report them as its own.
  std::string reason = "stale";
  std::uint64_t scratch = 7;
  EXPECT_EQ(AcquireDenseFlowAccelerator(64, 64, reason, scratch, {}), nullptr);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(scratch, 0u);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kCpu, 0});
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(DenseFlowPoolCounts(0).created, 0);
}

// The counts make the order of checks visible: the size is refused before the pool is asked,
// whereas the backend is compared after a device has been made, which then goes idle.
TEST_F(DenseFlowAcceleratorTest, ScratchLimitWrongBackendAndGrant) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kCuda, 0});
  std::string reason;
  for (const cv::Size size : {cv::Size(31, 64), cv::Size(64, 2049)}) {
    EXPECT_EQ(Acquire(size.width, size.height, reason), nullptr);
    EXPECT_EQ(reason, "GPU flow scratch limit");
  }
  EXPECT_EQ(DenseFlowPoolCounts(0).created, 0) << "the pool is not touched";
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, "Requested GPU flow backend is unavailable on this platform");
  const GpuPoolCounts counts = DenseFlowPoolCounts(0);
  EXPECT_EQ(counts.created, 1);
  EXPECT_EQ(counts.idle, 1);
  EXPECT_EQ(counts.leased, 0);

  // The inner scope takes over from the outer one while it lives. The idle device first served a
  // 64 x 64 request, so this 2048 x 2048 one also shows that a pooled device is not tied to a
  // size.
  ScopedDenseFlowExecution metal({DenseFlowBackend::kMetal, 0});
  std::uint64_t scratch = 0;
  auto lease = AcquireDenseFlowAccelerator(2048, 2048, reason, scratch, {});
  ASSERT_NE(lease, nullptr) << reason;
  EXPECT_EQ(scratch, 503316480u);
  EXPECT_EQ(DenseFlowPoolCounts(0).idle, 0) << "the idle device was reused";
  EXPECT_EQ(metal.statistics().transient_fallbacks, 0u);
}

// Each failure of device creation or of the job's start, with its reason and kind.
struct AcquireFailureCase {
  const char* name;
  mtl::MetalFaults faults;
  int device_index;
  const char* reason;
  // True for failures that the scope's statistics count as transient fallbacks.
  bool transient;
  int created_after = 0;  // a device short of headroom goes back to the pool
  bool metal_on = true;
};

// Without this GoogleTest would show the struct's raw bytes in its messages.
void PrintTo(const AcquireFailureCase& c, std::ostream* os) { *os << c.name; }

class AcquireFailureTest : public DenseFlowAcceleratorTest,
                           public ::testing::WithParamInterface<AcquireFailureCase> {};

TEST_P(AcquireFailureTest, FallsBackWithReason) {
  const AcquireFailureCase& c = GetParam();
  mtl::ScopedEmulatedMetal metal(c.metal_on);
  mtl::ScopedMetalFaults faults(c.faults);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, c.device_index});
  std::string reason;
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, c.reason);
  EXPECT_EQ(scope.statistics().transient_fallbacks, c.transient ? 1u : 0u);
  const GpuPoolCounts counts = DenseFlowPoolCounts(c.device_index);
  EXPECT_EQ(counts.created, c.created_after);
  EXPECT_EQ(counts.leased, 0);
}

// Failures while the device is made are permanent, and a lack of memory at the job's start is
// transient. Headroom is one byte short: a 64 x 64 job needs 120 * 64 * 64 = 491520 bytes beside
// the 268435456 kept free. That device goes back to the pool, whereas a failed allocation leaves
// none behind.
INSTANTIATE_TEST_SUITE_P(
    Faults, AcquireFailureTest,
    ::testing::Values(
        AcquireFailureCase{"NotInThisBuild", {}, 0, "GPU flow unavailable in this build", false, 0, false},
        AcquireFailureCase{"OtherIndex", {}, 1, "Invalid Metal flow device", false},
        AcquireFailureCase{
            "NoDevice", {.no_default_device = true}, 0, "Unified Metal GPU unavailable", false},
        AcquireFailureCase{
            "NotUnified", {.no_unified_memory = true}, 0, "Unified Metal GPU unavailable", false},
        AcquireFailureCase{
            "NoQueue", {.no_command_queue = true}, 0, "Metal flow command queue unavailable", false},
        AcquireFailureCase{
            "Compile", {.compile_failure = "bad token"}, 0, "Metal flow compile: bad token", false},
        AcquireFailureCase{
            "CompileNoError", {.compile_failure = ""}, 0, "Metal flow compile: unavailable", false},
        AcquireFailureCase{
            "Missing", {.missing_function = "gaussian_axis"}, 0, "Metal flow kernel missing", false},
        AcquireFailureCase{"Pipeline", {.pipeline_failure = "regs"}, 0, "Metal flow pipeline: regs", false},
        AcquireFailureCase{"Headroom",
                           {.working_set_bytes = 268435456 + 491520 - 1},
                           0,
                           "Insufficient GPU flow headroom",
                           true,
                           1},
        AcquireFailureCase{
            "Allocation", {.failing_buffer_allocation = 4}, 0, "Metal flow scratch allocation failed", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DenseFlowAcceleratorTest, CreationBackOffDoublesToFiveMinutes) {
  FakePoolClock clock;
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  mtl::ScopedMetalFaults faults({.no_default_device = true});
  std::string reason;
  // The delay doubles from 2 s to 256 s; the next doubling, 512 s, would pass five minutes, so it
  // stays at 300 s.
  const std::chrono::seconds expected[] = {std::chrono::seconds(2),   std::chrono::seconds(4),
                                           std::chrono::seconds(8),   std::chrono::seconds(16),
                                           std::chrono::seconds(32),  std::chrono::seconds(64),
                                           std::chrono::seconds(128), std::chrono::seconds(256),
                                           std::chrono::seconds(300), std::chrono::seconds(300)};
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, "Unified Metal GPU unavailable");
  for (const auto delay : expected) {
    // An attempt 1 ms early is turned away without trying creation. It does not restart the delay
    // either, since creation runs again 1 ms later.
    clock.Advance(delay - std::chrono::milliseconds(1));
    EXPECT_EQ(Acquire(64, 64, reason), nullptr);
    EXPECT_EQ(reason, "Unified Metal GPU unavailable (retry deferred)") << delay.count();
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Acquire(64, 64, reason), nullptr);
    EXPECT_EQ(reason, "Unified Metal GPU unavailable") << "tried again after " << delay.count() << " s";
  }
  // The last failed try has just begun another delay and the clock is not moved, so without this
  // call the next attempt would be deferred.
  ClearGpuCreationBackoff();
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, "Unified Metal GPU unavailable") << "a cleared back-off lets creation run at once";
}

TEST_F(DenseFlowAcceleratorTest, FifthJobWaitsForOneOfFour) {
  FakePoolClock clock;
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  std::string reason;
  std::vector<std::unique_ptr<AcceleratedDenseFlow>> leases;
  for (int i = 0; i < 4; ++i) {
    leases.push_back(Acquire(64, 64, reason));
    ASSERT_NE(leases.back(), nullptr) << reason;
  }
  std::unique_ptr<AcceleratedDenseFlow> fifth;
  DenseFlowStatistics fifth_statistics;
  std::thread waiter([&] {
    // Statistics belong to a scope, so the waiter opens its own and copies them out before that
    // scope closes.
    ScopedDenseFlowExecution own({DenseFlowBackend::kAuto, 0});
    std::string own_reason;
    fifth = Acquire(64, 64, own_reason);
    fifth_statistics = own.statistics();
  });
  // Three slices of 50 ms show that the thread is really waiting before a lease is given back, and
  // they account for the lower bound of 150 ms below.
  clock.WaitForWaits(3);
  EXPECT_EQ(DenseFlowPoolCounts(0).leased, 4);
  // Destroying one lease lets the waiter have a device without a new one being made, so the
  // created count stays at 4.
  leases.pop_back();
  waiter.join();
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth_statistics.waits, 1u);
  EXPECT_GE(fifth_statistics.wait_ms, 150.0);
  EXPECT_EQ(DenseFlowPoolCounts(0).created, 4);
}

TEST_F(DenseFlowAcceleratorTest, WaitTimesOutAtTheDeadlineOrEndsOnCancel) {
  FakePoolClock clock(std::chrono::milliseconds(0));
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  std::string reason;
  std::vector<std::unique_ptr<AcceleratedDenseFlow>> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(Acquire(64, 64, reason));
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, "GPU flow wait timeout");
  EXPECT_EQ(clock.Waits(), 200) << "10 s in slices of 50 ms";
  EXPECT_EQ(scope.statistics().transient_fallbacks, 1u);
  // This counts requests that had to wait, not slices: 200 slices add 1. The cancelled request
  // below adds another.
  EXPECT_EQ(scope.statistics().waits, 1u);
  EXPECT_DOUBLE_EQ(scope.statistics().wait_ms, 10000.0);

  int polls = 0;
  EXPECT_EQ(Acquire(64, 64, reason, [&] { return ++polls == 3; }), nullptr);
  EXPECT_EQ(reason, "GPU flow wait cancelled");
  EXPECT_EQ(scope.statistics().transient_fallbacks, 1u) << "a cancel is not transient";
  EXPECT_EQ(scope.statistics().waits, 2u);
}

// With no other job a shortage is reported at once. A running job may free memory when it ends, so
// here the request keeps waiting until the deadline.
TEST_F(DenseFlowAcceleratorTest, HeadroomShortWhileAnotherJobRunsWaitsInsteadOfFallingBack) {
  FakePoolClock clock(std::chrono::milliseconds(0));
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  std::string reason;
  auto running = Acquire(64, 64, reason);
  ASSERT_NE(running, nullptr);
  // Installed after the first lease is granted, so that one is unaffected. The working set now
  // equals the headroom, which leaves 0 bytes for the second job's scratch.
  mtl::ScopedMetalFaults faults({.working_set_bytes = 268435456});
  EXPECT_EQ(Acquire(64, 64, reason), nullptr);
  EXPECT_EQ(reason, "GPU flow wait timeout");
  EXPECT_EQ(clock.Waits(), 200);
  const GpuPoolCounts counts = DenseFlowPoolCounts(0);
  EXPECT_EQ(counts.created, 2) << "the short device went back to the pool";
  EXPECT_EQ(counts.idle, 1);
}

TEST_F(DenseFlowAcceleratorTest, LeaseReturnedAfterReleaseDestroysItsDevice) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  std::string reason;
  auto kept = Acquire(64, 64, reason);
  auto returned = Acquire(64, 64, reason);
  returned.reset();
  EXPECT_EQ(DenseFlowPoolCounts(0).idle, 1);
  // Idle devices go at once, but a leased one is still in use. The created count therefore falls
  // from 2 to 1 here and to 0 when the last lease comes back.
  ReleaseDenseFlowAccelerator();
  GpuPoolCounts counts = DenseFlowPoolCounts(0);
  EXPECT_EQ(counts.idle, 0);
  EXPECT_EQ(counts.created, 1);
  kept.reset();
  counts = DenseFlowPoolCounts(0);
  EXPECT_EQ(counts.created, 0);
  EXPECT_EQ(counts.idle, 0);
  EXPECT_EQ(counts.leased, 0);
}

// Threads acquire, compute and return leases while others release the pool; the counts stay
// true. Run under ThreadSanitizer in the thread-sanitizer build.
TEST_F(DenseFlowAcceleratorTest, ConcurrentLeasesAndReleasesKeepCountsTrue) {
  const auto [first, second] = TexturedPair({32, 32}, 1.0, 0.5);
  std::atomic<int> granted{0};
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  // Six threads compete for four devices, so requests may have to wait, and without a fake clock
  // they do so in real time.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
      for (int i = 0; i < 12; ++i) {
        // Thread 0 releases the pool in rounds 0, 3, 6 and 9, at moments when other threads may
        // hold devices or wait for them.
        if (t == 0 && i % 3 == 0) ReleaseDenseFlowAccelerator();
        std::string reason;
        std::uint64_t scratch = 0;
        auto lease = AcquireDenseFlowAccelerator(32, 32, reason, scratch, {});
        if (!lease) continue;
        ++granted;
        cv::Mat forward, backward;
        if (lease->ComputePair(first, second, forward, backward, false, {}).ok()) ++computed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads * 12 rounds = 72, so a single timed-out or refused request would lower the count.
  EXPECT_EQ(granted.load(), 72);
  EXPECT_EQ(computed.load(), 72);
  const GpuPoolCounts counts = DenseFlowPoolCounts(0);
  EXPECT_EQ(counts.leased, 0);
  // How many devices remain depends on when the last release fell, so the test asks that all of
  // them be idle and that there be no more than 4.
  EXPECT_EQ(counts.created, counts.idle);
  EXPECT_LE(counts.created, 4);
}

}  // namespace
}  // namespace quorbelix
