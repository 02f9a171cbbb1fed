#pragma once
// The GPU flow device: Farneback dense optical flow's per-pixel stages (polynomial expansion,
// matrix update, Gaussian window, flow update, flow resize) as six kernels over numbered scratch
// slots, and its Metal implementation, which compiles kFlowMetalProgram when a device is created.
// The level-by-level run that drives the kernels belongs to the lease (dense_flow_accelerator.h).
//
// Kernels match OpenCV's Farneback with a Gaussian window (poly_n 7, poly_sigma 1.5) in single
// precision. Each kernel is one thread per pixel of the level in Params (width x height), with
// slots a, b, c bound at buffer indices 0..2, out at 3 and the Params at 4; borders replicate.
//
// Errors: device operations throw std::runtime_error with a fixed text ("Metal flow " and a
// stage word for platform failures); Begin throws HeadroomError when the GPU is short of memory.
// A device serves one thread at a time and takes no lock.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string_view>

#include "detail/dense_flow_scope.h"

namespace quorbelix::flow_gpu {

enum class Kernel : int {
  kPolyVertical = 0,
  kPolyHorizontal = 1,
  kUpdateMatrices = 2,
  kGaussianAxis = 3,
  kUpdateFlow = 4,
  kResizeFlow = 5,
};
inline constexpr int kKernelCount = 6;
// The kernel's name in the program text, in kernel order.
const char* KernelName(Kernel kernel);

// The kernels' parameter block; the program's FlowParams has the same layout.
struct Params {
  std::int32_t width = 0;  // the level being processed
  std::int32_t height = 0;
  std::int32_t source_width = 0;  // the flow being resized (resize_flow)
  std::int32_t source_height = 0;
  std::int32_t channels = 0;  // read by no kernel
  std::int32_t radius = 0;    // half-width of the Gaussian window (gaussian_axis)
  std::int32_t axis = 0;      // 1 vertical, 0 horizontal (gaussian_axis)
  std::int32_t reserved = 0;
  float scale_x = 1.0f;  // factors on the resized flow's components (resize_flow)
  float scale_y = 1.0f;
  float ig11 = 0.0f;  // polynomial expansion constants (poly_horizontal)
  float ig03 = 0.0f;
  float ig33 = 0.0f;
  float ig55 = 0.0f;
  float weights[16] = {};  // taps w[0..radius]
};
static_assert(sizeof(Params) == 120, "Params matches the program's FlowParams");

// Scratch slots of a job and their floats per pixel (120 bytes per pixel in all).
inline constexpr int kSlotCount = 9;
inline constexpr int kSlotFloats[kSlotCount] = {1, 3, 5, 5, 5, 5, 2, 2, 2};
inline constexpr int kNoSlot = -1;  // an input a kernel does not read

// 120 x width x height when both are in 32..2048, else 0.
std::uint64_t JobScratchBytes(int width, int height);

// Raised by Begin when the GPU lacks memory for the job.
class HeadroomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DenseFlowBackend backend() const = 0;
  // Prepares the scratch slots for a job of this size (replacing earlier ones).
  virtual void Begin(int width, int height) = 0;
  // Waits for outstanding work (its errors ignored) and frees the scratch. Never throws.
  virtual void End() noexcept = 0;
  // Copies a float matrix (any continuity) to the start of the slot, after queued work.
  virtual void Upload(int slot, const cv::Mat& m) = 0;
  // Copies the start of the slot into m, which the caller allocated continuous, after queued work.
  virtual void Download(int slot, cv::Mat& m) = 0;
  // Queues one kernel over params.width x params.height pixels; params are copied now.
  virtual void Run(Kernel kernel, int a, int b, int c, int out, const Params& params) = 0;
  virtual void Swap(int slot_i, int slot_j) = 0;
  // Submits the queued kernels and waits for them.
  virtual void Synchronize() = 0;
  // Bytes kept between jobs, and giving them back.
  virtual std::uint64_t ResidentBytes() const { return 0; }
  virtual void TrimScratch() {}
};

// The platform's device for index 0; null in a build without Metal. Throws the creation error.
std::unique_ptr<Device> CreatePlatformDevice(int device_index);

// The kernel program text compiled by every Metal flow device.
extern const std::string_view kFlowMetalProgram;

// OpenCV's Farneback preparation for poly_n 7 and poly_sigma 1.5: g[0..7] the normalised Gaussian
// (single precision) and the four inverse-Gram constants (double precision).
struct PolynomialBasis {
  float g[8];
  double ig11;
  double ig03;
  double ig33;
  double ig55;
};
PolynomialBasis FarnebackPolynomialBasis();
// The basis as kernel parameters: weights[0..7] = g, radius 7, scale_x = scale_y = 1 and the four
// constants rounded to single precision.
Params PolynomialParams();
// The flow update's Gaussian window of radius r (at most 15) and sigma: weights[0..r], normalised
// so that w0 + 2 x the rest is 1; radius = r. Later weights keep their values.
void GaussianWeights(Params& params, int radius, double sigma);

// The matrix update's last step for one pixel, shared by the update_matrices kernel and the CPU
// Farneback: the polynomial terms r2..r6 scaled by the pixel's edge weight, and from them the
// matrices (G11, G12, G22, h1, h2) written to out[0..4].
inline void WriteFarnebackMatrices(float r2, float r3, float r4, float r5, float r6, float scale,
                                   float* out) {
  r2 *= scale;
  r3 *= scale;
  r4 *= scale;
  r5 *= scale;
  r6 *= scale;
  out[0] = r4 * r4 + r6 * r6;
  out[1] = (r4 + r5) * r6;
  out[2] = r5 * r5 + r6 * r6;
  out[3] = r4 * r2 + r6 * r3;
  out[4] = r6 * r2 + r5 * r3;
}

// The kernels' bodies, registered with the Metal stand-in once per process.
void RegisterFlowKernels();

}  // namespace quorbelix::flow_gpu
