// The Metal motion-blur device and its kernel. The kernel's C++ body below repeats the program's
// arithmetic, which is the CPU filter's (detail/flow/motion_blur.cpp) step for step; this file is
// compiled without floating-point contraction so each step rounds as there.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "detail/gpu/metal_support.h"
#include "detail/gpu/motion_blur_gpu.h"
#include "platform/metal/metal.h"

namespace quorbelix::motion_blur_gpu {

// BlurAlongVelocity below is the same arithmetic in C++, so a change to one must be made in the
// other. MotionBlurParams must keep the field order and sizes of Params, whose raw bytes Blur
// passes, and the buffer indices 0 to 3 must match the ones Blur binds. One thread handles one
// pixel, with i as the row-major pixel index.
const std::string_view kMotionBlurMetalProgram = R"METAL(#include <metal_stdlib>
using namespace metal;

struct MotionBlurParams {
  int width; int height; int channels; int max_taps; float fraction;
};

kernel void blur_along_velocity(device const float* image [[buffer(0)]], device const float2* velocity [[buffer(1)]],
                                device float* out [[buffer(2)]], constant MotionBlurParams& p [[buffer(3)]],
                                uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  int x = int(i) % p.width, y = int(i) / p.width, C = p.channels;
  float dx = velocity[i].x * p.fraction, dy = velocity[i].y * p.fraction;
  float L = sqrt(dx * dx + dy * dy);
  if (!(L >= 0.001f)) {
    for (int c = 0; c < C; ++c) out[i * C + c] = image[i * C + c];
    return;
  }
  // The tap count stays a float until it is known to be small, so a huge streak cannot overflow.
  float s = ceil(L);
  int T = s >= float(p.max_taps - 1) ? p.max_taps : int(s) + 1;
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < T; ++k) {
    float t = float(k) / float(T - 1) - 0.5f;
    float sx = clamp(float(x) + t * dx, 0.0f, float(p.width - 1));
    float sy = clamp(float(y) + t * dy, 0.0f, float(p.height - 1));
    int x0 = int(sx), y0 = int(sy);
    int x1 = min(x0 + 1, p.width - 1), y1 = min(y0 + 1, p.height - 1);
    float fx = sx - float(x0), fy = sy - float(y0);
    for (int c = 0; c < C; ++c) {
      float top = image[(y0 * p.width + x0) * C + c] * (1.0f - fx) + image[(y0 * p.width + x1) * C + c] * fx;
      float bottom = image[(y1 * p.width + x0) * C + c] * (1.0f - fx) + image[(y1 * p.width + x1) * C + c] * fx;
      sum[c] += top * (1.0f - fy) + bottom * fy;
    }
  }
  for (int c = 0; c < C; ++c) out[i * C + c] = sum[c] / float(T);
}
)METAL";

namespace {

namespace mtl = platform::metal;

// Run applies the same two limits before it leases a device; keep both pairs equal, or a job Run
// accepts would fail in Blur and cost the pool a device.
constexpr int kMaxSide = 65536;
constexpr std::uint64_t kMaxDeviceFloats = std::uint64_t{1} << 28;
constexpr std::uint64_t kHeadroomBytes = 268435456;  // 256 MiB beyond the job's buffers
constexpr std::size_t kMaxThreadsPerGroup = 256;

// Handles the pixels begin to end - 1, cut off at the image's pixel count. Each pixel writes only
// its own channels in out and reads only the inputs, so separate ranges do not affect each other.
void BlurAlongVelocity(const mtl::KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const float* image = args.Buffer<const float>(0);
  const float* velocity = args.Buffer<const float>(1);
  float* out = args.Buffer<float>(2);
  const Params& p = *args.Bytes<Params>(3);
  const std::int64_t count = static_cast<std::int64_t>(p.width) * p.height;
  const int C = p.channels;
  const float max_x = static_cast<float>(p.width - 1);
  const float max_y = static_cast<float>(p.height - 1);
  for (std::int64_t i = begin; i < std::min(end, count); ++i) {
    const int x = static_cast<int>(i % p.width);
    const int y = static_cast<int>(i / p.width);
    const float dx = p.fraction * velocity[2 * i];
    const float dy = p.fraction * velocity[2 * i + 1];
    const float length = std::sqrt(dx * dx + dy * dy);
    // Written as a negated comparison so that a NaN length also takes this branch and copies the
    // pixel. Past it the length is at least 0.001, so its ceiling is at least 1.
    if (!(length >= 0.001f)) {
      for (int c = 0; c < C; ++c) out[i * C + c] = image[i * C + c];
      continue;
    }
    const float s = std::ceil(length);
    // One tap more than the streak's rounded-up length, capped at max_taps. A displacement of (3,
    // 4) has length 5 and gets 6 taps; with max_taps 4, 5 >= 3 selects 4. As max_taps is above 1,
    // there are at least 2 taps and the division by taps - 1 below is never by zero.
    const int taps = s >= static_cast<float>(p.max_taps - 1) ? p.max_taps : static_cast<int>(s) + 1;
    float sum[4] = {};
    for (int k = 0; k < taps; ++k) {
      // Runs from -0.5 to 0.5, which centres the streak on the pixel: 6 taps give -0.5, -0.3,
      // -0.1, 0.1, 0.3 and 0.5, so a dx of 3 samples from x - 1.5 to x + 1.5.
      const float t = static_cast<float>(k) / static_cast<float>(taps - 1) - 0.5f;
      // Samples beyond the border take the nearest edge position, so they repeat edge pixels and
      // still count in the average.
      const float sx = std::clamp(static_cast<float>(x) + t * dx, 0.0f, max_x);
      const float sy = std::clamp(static_cast<float>(y) + t * dy, 0.0f, max_y);
      // The clamped position is not negative, so truncation equals rounding down.
      const int x0 = static_cast<int>(sx);
      const int y0 = static_cast<int>(sy);
      // In the last column x1 falls back to x0, which keeps the read inside the row; fx is 0
      // there, so the result is unchanged. Rows work the same way.
      const int x1 = std::min(x0 + 1, p.width - 1);
      const int y1 = std::min(y0 + 1, p.height - 1);
      const float fx = sx - static_cast<float>(x0);
      const float fy = sy - static_cast<float>(y0);
      const float* r0 = image + static_cast<std::int64_t>(y0) * p.width * C;
      const float* r1 = image + static_cast<std::int64_t>(y1) * p.width * C;
      for (int c = 0; c < C; ++c) {
        // Bilinear sampling: blend across the two columns in each row, then blend the rows. With
        // fx 0.25 the left pixel weighs 0.75 and the right one 0.25.
        const float top = r0[x0 * C + c] * (1.0f - fx) + r0[x1 * C + c] * fx;
        const float bottom = r1[x0 * C + c] * (1.0f - fx) + r1[x1 * C + c] * fx;
        sum[c] += top * (1.0f - fy) + bottom * fy;
      }
    }
    for (int c = 0; c < C; ++c) out[i * C + c] = sum[c] / static_cast<float>(taps);
  }
}

// Without a platform description the text ends in "unavailable", as in "Metal motion blur execute:
// unavailable".
[[noreturn]] void Fail(const char* stage, const mtl::ErrorPtr& error) {
  throw std::runtime_error(MetalErrorText("Metal motion blur ", stage, error));
}

// Keeps the queue and the compiled pipeline between jobs, which is what makes pooling worthwhile;
// the buffers are allocated anew in each Blur. It has no lock of its own and relies on the pool
// leasing it to one caller at a time.
class MetalDevice final : public Device {
 public:
  MetalDevice(mtl::DevicePtr device, mtl::CommandQueuePtr queue, mtl::ComputePipelineStatePtr pipeline)
      : device_(std::move(device)), queue_(std::move(queue)), pipeline_(std::move(pipeline)) {}

  DenseFlowBackend backend() const override { return DenseFlowBackend::kMetal; }

  // Copies the inputs into shared buffers, runs the kernel once per pixel, waits, and copies the
  // result back. Every failure is thrown as a plain std::runtime_error, not an AdmissionError, so
  // Run discards the device and reports the failure as transient.
  void Blur(const cv::Mat& image, const cv::Mat& velocity, const Params& params, cv::Mat& out) override {
    const std::uint64_t floats = static_cast<std::uint64_t>(params.width) *
                                 static_cast<std::uint64_t>(params.height) *
                                 static_cast<std::uint64_t>(2 * params.channels + 2);
    const std::size_t image_bytes = image.total() * image.elemSize();
    const std::size_t velocity_bytes = velocity.total() * velocity.elemSize();
    // The copies below trust these byte counts, so the matrices must agree with params: at 4 bytes
    // per float, velocity plus two images must fill exactly the computed float count, and out must
    // be as large as image.
    const bool valid = params.width >= 1 && params.width <= kMaxSide && params.height >= 1 &&
                       params.height <= kMaxSide && params.channels >= 1 && params.channels <= 4 &&
                       floats <= kMaxDeviceFloats && velocity_bytes + 2 * image_bytes == 4 * floats &&
                       image.isContinuous() && velocity.isContinuous() && out.isContinuous() &&
                       out.total() * out.elemSize() == image_bytes;
    if (!valid) throw std::runtime_error("Invalid Metal motion blur request");
    const std::uint64_t budget = device_->RecommendedMaxWorkingSetSize();
    const std::uint64_t used = device_->CurrentAllocatedSize();
    // used > budget is tested first because the unsigned difference would otherwise wrap to a huge
    // value and pass.
    if (used > budget || budget - used < 4 * floats + kHeadroomBytes ||
        device_->MaxBufferLength() < image_bytes) {
      throw std::runtime_error("Insufficient Metal motion blur headroom");
    }
    mtl::BufferPtr source = device_->NewBuffer(image_bytes, mtl::StorageMode::kShared);
    // Each allocation is tried only if the one before it succeeded, so the single check of result
    // covers all three.
    mtl::BufferPtr motion = source ? device_->NewBuffer(velocity_bytes, mtl::StorageMode::kShared) : nullptr;
    mtl::BufferPtr result = motion ? device_->NewBuffer(image_bytes, mtl::StorageMode::kShared) : nullptr;
    if (!result) throw std::runtime_error("Metal motion blur allocation failed");
    std::memcpy(source->Contents(), image.data, image_bytes);
    std::memcpy(motion->Contents(), velocity.data, velocity_bytes);

    mtl::CommandBufferPtr command = queue_->NewCommandBuffer();
    if (!command) throw std::runtime_error("Metal motion blur command buffer unavailable");
    mtl::ComputeCommandEncoderPtr encoder = command->NewComputeCommandEncoder();
    if (!encoder) throw std::runtime_error("Metal motion blur encoder unavailable");
    encoder->SetComputePipelineState(pipeline_);
    encoder->SetBuffer(source, 0, 0);
    encoder->SetBuffer(motion, 0, 1);
    encoder->SetBuffer(result, 0, 2);
    encoder->SetBytes(&params, sizeof(params), 3);
    // One thread per pixel, in groups no larger than the pipeline allows and never above 256.
    encoder->DispatchThreads(static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height),
                             std::min(pipeline_->MaxTotalThreadsPerThreadgroup(), kMaxThreadsPerGroup));
    encoder->EndEncoding();
    command->Commit();
    // The result buffer may be read only after the GPU has finished, and the status is final only
    // then. A failed job throws before the copy, leaving out as it was.
    command->WaitUntilCompleted();
    if (command->Status() != mtl::CommandBufferStatus::kCompleted) Fail("execute", command->Error());
    std::memcpy(out.data, result->Contents(), image_bytes);
  }

 private:
  mtl::DevicePtr device_;
  mtl::CommandQueuePtr queue_;
  mtl::ComputePipelineStatePtr pipeline_;
};

}  // namespace

void RegisterMotionBlurKernel() {
  static std::once_flag once;
  // The name must match the kernel function in the program text and the one CreatePlatformDevice
  // asks for. call_once is needed because the pool creates devices outside its lock, so two
  // threads can arrive here together.
  std::call_once(once, [] { mtl::RegisterKernel("blur_along_velocity", BlurAlongVelocity); });
}

std::unique_ptr<Device> CreatePlatformDevice(int device_index) {
  // Null rather than an exception: the pool's Obtain turns it into the "unavailable in this build"
  // text and starts the back-off.
  if (!mtl::EmulatedDeviceEnabled()) return nullptr;  // a build without Metal
  MetalQueue metal = OpenUnifiedMetalDevice(device_index, "Invalid Metal motion blur device",
                                            "Metal motion blur command queue unavailable");
  if (kMotionBlurMetalProgram.empty()) throw std::runtime_error("Metal motion blur program unavailable");
  RegisterMotionBlurKernel();
  // Compiled for every new device, so creation is the costly step that pooling spares later calls.
  // A compile or pipeline error leaves as an exception, which Obtain records in the back-off.
  const mtl::LibraryPtr library =
      CompileMetalProgram(metal.device, kMotionBlurMetalProgram, "Metal motion blur ");
  mtl::ComputePipelineStatePtr pipeline = MetalPipeline(
      metal, library, "blur_along_velocity", "Metal motion blur kernel missing", "Metal motion blur ");
  return std::make_unique<MetalDevice>(std::move(metal.device), std::move(metal.queue), std::move(pipeline));
}

}  // namespace quorbelix::motion_blur_gpu
