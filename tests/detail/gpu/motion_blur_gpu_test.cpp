/*
 * Holds the GPU motion blur to the CPU filter bit for bit, then checks refusals, faults, waits and
 * cancellation. motion_blur_gpu::Run completes a GPU pass or returns false with a reason;
 * MotionBlurAlongVelocity falls back to the CPU after such a failure and records what happened in
 * its diagnostics. At most two blur devices exist, in a pool of their own that obeys the same
 * execution scope and release call as the flow devices. Threaded tests hold passes at a gate to
 * make waiting predictable.
 */
#include "detail/gpu/motion_blur_gpu.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "detail/flow/motion_blur.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "platform/metal/metal.h"
#include "tests/detail/gpu_test_support.h"

namespace quorbelix {
namespace {

namespace mtl = platform::metal;
using testing::FakePoolClock;

using MotionBlurGpuTest = testing::GpuPoolsTest;

cv::Mat Image(int width, int height, int channels) {
  cv::Mat image(height, width, CV_32FC(channels));
  // The constant seed gives the same image on every run, so a mismatch can be reproduced.
  cv::RNG rng(7);
  rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
  return image;
}

// Streaks of every length up to 70 px (62.5 and 61.5 among them, at the 64/63-tap edge) in all
// directions, with still pixels and pixels moving off the borders.
cv::Mat Velocity(int width, int height) {
  cv::Mat velocity(height, width, CV_32FC2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Every fifth pixel is still, and the rest have lengths from 0 to 140 * 0.5 = 70 in
      // half-pixel steps. At width 97, x = 10 and y = 4 give (70 + 12) * 0.5 = 41.
      const float length = (x + width * y) % 5 == 0 ? 0.0f : static_cast<float>((x * 7 + y * 3) % 141) * 0.5f;
      const float angle = static_cast<float>(x * 0.37 + y * 1.1);
      velocity.at<cv::Vec2f>(y, x) = {length * std::cos(angle), length * std::sin(angle)};
    }
  }
  // These two are set by hand, because the formula makes (0, 0) still and gives row 1, column 0 a
  // length of 1.5.
  velocity.at<cv::Vec2f>(0, 0) = {62.5f, 0.0f};
  velocity.at<cv::Vec2f>(1, 0) = {-61.5f, 0.0f};
  return velocity;
}

// memcmp reads one block, so both matrices have to be continuous. Comparing bytes is stricter than
// comparing values: 0.0 and -0.0 count as different.
bool BitIdentical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST_F(MotionBlurGpuTest, GpuBlurIsBitIdenticalToTheCpuFilter) {
  for (int channels = 1; channels <= 4; ++channels) {
    const cv::Mat image = Image(97, 61, channels);
    const cv::Mat velocity = Velocity(97, 61);
    cv::Mat cpu;
    ASSERT_TRUE(MotionBlurAlongVelocityCpu(image, velocity, 0.9, cpu, {}).ok());
    ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
    MotionBlurDiagnostics diagnostics;
    cv::Mat gpu;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.9, gpu, {}, &diagnostics).ok());
    // Without this check a fallback would go unnoticed, and the CPU filter would be compared with
    // itself.
    EXPECT_EQ(diagnostics.gpu_passes, 1) << diagnostics.reason;
    EXPECT_EQ(diagnostics.cpu_passes, 0);
    EXPECT_TRUE(BitIdentical(gpu, cpu)) << channels << " channels";
  }
}

TEST_F(MotionBlurGpuTest, HugeFiniteVelocityTakesSixtyFourTapsWithoutOverflow) {
  const cv::Mat image = Image(40, 30, 3);
  // The largest float is about 3.4e38, so the squares of these components overflow, and so does
  // the length itself, about 4.2e38. The tap count and sample positions must still come out
  // usable.
  const cv::Mat huge(30, 40, CV_32FC2, cv::Scalar(3e38, -3e38));
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  cv::Mat out;
  std::string reason;
  ASSERT_TRUE(motion_blur_gpu::Run(image, huge, 1.0f, 64, out, reason, nullptr, {})) << reason;
  // Every sample clamps to the two corners the streak runs to: the mean of 32 of each.
  const cv::Vec3f top_right = image.at<cv::Vec3f>(0, 39);
  const cv::Vec3f bottom_left = image.at<cv::Vec3f>(29, 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(out.at<cv::Vec3f>(15, 20)[c], (top_right[c] + bottom_left[c]) / 2, 1e-5);
  }
  cv::Mat cpu;
  ASSERT_TRUE(MotionBlurAlongVelocityCpu(image, huge, 1.0, cpu, {}).ok());
  EXPECT_TRUE(BitIdentical(out, cpu));
}

TEST_F(MotionBlurGpuTest, RunRefusesWhatItCannotTake) {
  const cv::Mat image = Image(16, 16, 2);
  const cv::Mat velocity(16, 16, CV_32FC2, cv::Scalar(3, 1));
  cv::Mat out;
  std::string reason;
  motion_blur_gpu::RunTelemetry telemetry;
  // No execution scope is open yet, and that alone refuses these otherwise valid inputs.
  EXPECT_FALSE(motion_blur_gpu::Run(image, velocity, 0.5f, 64, out, reason, &telemetry, {}));
  EXPECT_EQ(reason, "GPU motion blur disabled");

  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  const cv::Mat wide = Image(32, 16, 2);
  const cv::Mat wide_velocity(16, 32, CV_32FC2, cv::Scalar(1, 1));
  // Each case departs from an accepted call in one respect. A 16 x 16 view into a 32-wide matrix
  // has the right size but gaps between its rows, so it is refused as well.
  struct Case {
    const char* name;
    cv::Mat image, velocity;
    float fraction;
    int max_taps;
  } cases[] = {
      {"fraction 0", image, velocity, 0.0f, 64},
      {"fraction above 1", image, velocity, 1.0000001f, 64},
      {"one tap", image, velocity, 0.5f, 1},
      {"strided image", wide(cv::Rect(0, 0, 16, 16)), velocity, 0.5f, 64},
      {"strided velocity", image, wide_velocity(cv::Rect(0, 0, 16, 16)), 0.5f, 64},
      {"velocity of another size", image, wide_velocity, 0.5f, 64},
      {"five channels", cv::Mat(16, 16, CV_32FC(5), cv::Scalar::all(0)), velocity, 0.5f, 64},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(
        motion_blur_gpu::Run(c.image, c.velocity, c.fraction, c.max_taps, out, reason, &telemetry, {}));
    EXPECT_EQ(reason, "Invalid GPU motion blur inputs") << c.name;
  }
  // 2^28 floats on the device at most; the headers are never read.
  float cell[2] = {};
  // A pixel needs one float of image, two of velocity and one of output. 8192 * 8192 * 4 is
  // exactly 2^28, so row 8193 goes over. Both headers point at two floats, which means the size
  // has to be refused before any pixel is read.
  const cv::Mat big(8193, 8192, CV_32FC1, cell);  // one row over
  const cv::Mat big_velocity(8193, 8192, CV_32FC2, cell);
  EXPECT_FALSE(motion_blur_gpu::Run(big, big_velocity, 0.5f, 64, out, reason, &telemetry, {}));
  EXPECT_EQ(reason, "GPU motion blur size limit");
  EXPECT_FALSE(telemetry.transient);
  // The refusals so far came before the pool was asked for a device.
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).created, 0);

  ScopedDenseFlowExecution cuda({DenseFlowBackend::kCuda, 0});
  EXPECT_FALSE(motion_blur_gpu::Run(image, velocity, 0.5f, 64, out, reason, &telemetry, {}));
  EXPECT_EQ(reason, "Requested GPU motion blur backend is unavailable on this platform");
  // A backend mismatch is found after a device has been made, and the device is then handed back
  // for reuse.
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).idle, 1);
}

// Each injected fault ends on the CPU with the reason and its kind counted.
struct BlurFaultCase {
  const char* name;
  mtl::MetalFaults faults;
  const char* reason;
  bool transient;
  bool metal_on = true;
};

void PrintTo(const BlurFaultCase& c, std::ostream* os) { *os << c.name; }

class MotionBlurFaultTest : public MotionBlurGpuTest, public ::testing::WithParamInterface<BlurFaultCase> {};

TEST_P(MotionBlurFaultTest, EndsOnTheCpu) {
  const BlurFaultCase& c = GetParam();
  const cv::Mat image = Image(48, 40, 4);
  const cv::Mat velocity = Velocity(48, 40);
  cv::Mat cpu;
  ASSERT_TRUE(MotionBlurAlongVelocityCpu(image, velocity, 0.5, cpu, {}).ok());
  mtl::ScopedEmulatedMetal metal(c.metal_on);
  mtl::ScopedMetalFaults faults(c.faults);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  MotionBlurDiagnostics diagnostics;
  cv::Mat out;
  // The caller still gets an OK status and the plain CPU result; the fault shows in the
  // diagnostics and statistics alone.
  ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
  EXPECT_TRUE(BitIdentical(out, cpu));
  EXPECT_EQ(diagnostics.reason, c.reason);
  EXPECT_EQ(diagnostics.gpu_passes, 0);
  EXPECT_EQ(diagnostics.cpu_passes, 1);
  EXPECT_EQ(diagnostics.fallbacks, 1);
  EXPECT_EQ(diagnostics.transient_fallbacks, c.transient ? 1 : 0);
  EXPECT_EQ(scope.statistics().transient_fallbacks, c.transient ? 1u : 0u);
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).leased, 0);
}

// Failures while a device is set up are permanent; those of a single pass, from memory to a
// nonfinite output, are transient. In the Headroom case memory allocated elsewhere fills the whole
// default working set, so nothing is left for the blur.
INSTANTIATE_TEST_SUITE_P(
    Faults, MotionBlurFaultTest,
    ::testing::Values(
        BlurFaultCase{"NotInThisBuild", {}, "GPU motion blur unavailable in this build", false, false},
        BlurFaultCase{"NoDevice", {.no_default_device = true}, "Unified Metal GPU unavailable", false},
        BlurFaultCase{
            "NoQueue", {.no_command_queue = true}, "Metal motion blur command queue unavailable", false},
        BlurFaultCase{"Compile", {.compile_failure = "bad"}, "Metal motion blur compile: bad", false},
        BlurFaultCase{"Missing",
                      {.missing_function = "blur_along_velocity"},
                      "Metal motion blur kernel missing",
                      false},
        BlurFaultCase{"Pipeline", {.pipeline_failure = ""}, "Metal motion blur pipeline: unavailable", false},
        BlurFaultCase{"Headroom",
                      {.foreign_allocated_bytes = mtl::kDefaultWorkingSetBytes},
                      "Insufficient Metal motion blur headroom",
                      true},
        BlurFaultCase{
            "Allocation", {.failing_buffer_allocation = 3}, "Metal motion blur allocation failed", true},
        BlurFaultCase{"CommandBuffer",
                      {.no_command_buffer = true},
                      "Metal motion blur command buffer unavailable",
                      true},
        BlurFaultCase{"Encoder", {.no_encoder = true}, "Metal motion blur encoder unavailable", true},
        BlurFaultCase{"Execute", {.execute_failure = "hang"}, "Metal motion blur execute: hang", true},
        BlurFaultCase{"Nonfinite", {.poison_buffer_index = 2}, "Nonfinite GPU motion blur", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Holds every command buffer in flight until opened.
class CommitGate {
 public:
  mtl::MetalFaults Faults() {
    mtl::MetalFaults faults;
    // The hook keeps a pointer to the gate, so the gate must outlive the installed faults. The
    // tests declare it before them for that reason.
    faults.before_commit = [this] {
      std::unique_lock lock(mutex_);
      // This counts arrivals and does not go down again. The wait below gives up the mutex, so a
      // second pass can enter and be counted while the first is held.
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
    return faults;
  }
  void WaitInside(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Both the held passes and the test thread in WaitInside wait on this, so changes notify all
  // waiters; waking a single one could pick the wrong kind and leave the other asleep.
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST_F(MotionBlurGpuTest, ThirdBlurWaitsForOneOfTwo) {
  FakePoolClock clock;
  CommitGate gate;
  mtl::ScopedMetalFaults faults(gate.Faults());
  const cv::Mat image = Image(32, 32, 1);
  const cv::Mat velocity(32, 32, CV_32FC2, cv::Scalar(4, 0));
  std::vector<std::thread> blurs;
  motion_blur_gpu::RunTelemetry telemetry[3];
  bool done[3] = {};
  for (int i = 0; i < 3; ++i) {
    // The third thread starts once the first two hold both devices, so index 2 is certain to be
    // the one that waits.
    if (i == 2) gate.WaitInside(2);
    blurs.emplace_back([&, i] {
      ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
      cv::Mat out;
      std::string reason;
      done[i] = motion_blur_gpu::Run(image, velocity, 1.0f, 64, out, reason, &telemetry[i], {});
    });
  }
  // The gate stays closed for three slices of 50 ms, which gives the 150 ms expected below.
  clock.WaitForWaits(3);
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).created, 2);
  // The gate stays open from here on, so the third pass goes straight through it on a device that
  // another pass returned.
  gate.Open();
  for (auto& blur : blurs) blur.join();
  EXPECT_TRUE(done[0] && done[1] && done[2]);
  EXPECT_EQ(telemetry[0].waits + telemetry[1].waits, 0);
  EXPECT_EQ(telemetry[2].waits, 1);
  EXPECT_GE(telemetry[2].wait_ms, 150.0);
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).created, 2);
}

TEST_F(MotionBlurGpuTest, WaitTimeoutIsTransientAndReleaseRetiresBusyDevices) {
  CommitGate gate;
  mtl::ScopedMetalFaults faults(gate.Faults());
  const cv::Mat image = Image(32, 32, 1);
  const cv::Mat velocity(32, 32, CV_32FC2, cv::Scalar(4, 0));
  std::vector<std::thread> blurs;
  for (int i = 0; i < 2; ++i) {
    blurs.emplace_back([&] {
      ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
      cv::Mat out;
      std::string reason;
      motion_blur_gpu::Run(image, velocity, 1.0f, 64, out, reason, nullptr, {});
    });
  }
  // Both devices must be busy before the third blur begins, or it would get a device and stop at
  // the gate instead of timing out.
  gate.WaitInside(2);
  {
    FakePoolClock clock(std::chrono::milliseconds(0));
    ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
    MotionBlurDiagnostics diagnostics;
    cv::Mat out;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 1.0, out, {}, &diagnostics).ok());
    EXPECT_EQ(diagnostics.reason, "GPU motion blur wait timeout");
    EXPECT_EQ(diagnostics.transient_fallbacks, 1);
    EXPECT_EQ(diagnostics.waits, 1);
    EXPECT_EQ(diagnostics.cpu_passes, 1);
    // 200 slices of 50 ms make the 10000 ms deadline, yet they count as one wait.
    EXPECT_EQ(clock.Waits(), 200);
    EXPECT_EQ(scope.statistics().waits, 1u);
    EXPECT_DOUBLE_EQ(scope.statistics().wait_ms, 10000.0);
    EXPECT_EQ(scope.statistics().transient_fallbacks, 1u);
  }
  ReleaseDenseFlowAccelerator();  // releases the blur pool too
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).created, 2) << "busy devices stay until they come back";
  // The passes cannot finish while the gate is closed, so joining first would hang. As the pool
  // was released meanwhile, the devices are destroyed on their return and the created count drops
  // from 2 to 0.
  gate.Open();
  for (auto& blur : blurs) blur.join();
  const GpuPoolCounts counts = motion_blur_gpu::PoolCounts(0);
  EXPECT_EQ(counts.created, 0);
  EXPECT_EQ(counts.idle, 0);
  EXPECT_EQ(counts.leased, 0);
}

TEST_F(MotionBlurGpuTest, CancelAfterTheGpuPassIsReported) {
  const cv::Mat image = Image(32, 32, 3);
  const cv::Mat velocity(32, 32, CV_32FC2, cv::Scalar(4, 0));
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  // The first poll lets the work go ahead and the second cancels it. A cancelled call counts no
  // GPU pass and leaves the output empty, so it cannot be taken for a finished blur.
  int polls = 0;
  MotionBlurDiagnostics diagnostics;
  cv::Mat out;
  const Status s = MotionBlurAlongVelocity(
      image, velocity, 1.0, out, [&] { return ++polls >= 2; }, &diagnostics);
  EXPECT_EQ(s.code, StatusCode::kCancelled);
  EXPECT_EQ(s.message, "Motion blur cancelled.");
  EXPECT_EQ(diagnostics.gpu_passes, 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorbelix
