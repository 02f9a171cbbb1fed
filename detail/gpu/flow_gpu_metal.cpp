// The Metal flow device: the program's six pipelines, nine shared scratch buffers and one pending
// command buffer that collects the queued kernels until the next synchronisation.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "detail/gpu/flow_gpu.h"
#include "detail/gpu/metal_support.h"
#include "platform/metal/metal.h"

namespace quorbelix::flow_gpu {
namespace {

namespace mtl = platform::metal;

constexpr std::uint64_t kHeadroomBytes = 268435456;  // 256 MiB beyond the job's scratch
// The largest size JobScratchBytes accepts, 2048 x 2048, needs 503316480 bytes and stays below
// this cap.
constexpr std::uint64_t kMaxScratchBytes = 536870912;
constexpr std::size_t kMaxThreadsPerGroup = 256;

[[noreturn]] void Fail(const char* stage, const mtl::ErrorPtr& error) {
  throw std::runtime_error(MetalErrorText("Metal flow ", stage, error));
}

// Work is queued by Run and reaches the GPU only in Synchronize. pending_ is set from the first
// Run after a synchronisation until the next one, and Upload, Download and End synchronise before
// they touch buffer memory. The slots are shared-storage buffers, so the CPU copies straight into
// and out of them once the GPU has finished.
class MetalDevice final : public Device {
 public:
  MetalDevice(mtl::DevicePtr device, mtl::CommandQueuePtr queue,
              std::array<mtl::ComputePipelineStatePtr, kKernelCount> pipelines)
      : device_(std::move(device)), queue_(std::move(queue)), pipelines_(std::move(pipelines)) {}
  ~MetalDevice() override { End(); }

  DenseFlowBackend backend() const override { return DenseFlowBackend::kMetal; }

  void Begin(int width, int height) override {
    const std::uint64_t budget = device_->RecommendedMaxWorkingSetSize();
    const std::uint64_t used = device_->CurrentAllocatedSize();
    const std::uint64_t scratch = JobScratchBytes(width, height);
    // used is compared with budget before the subtraction, which would wrap around in unsigned
    // arithmetic. A 640 x 480 job has 36864000 bytes of scratch and so needs 305299456 bytes free.
    // The test runs before the old slots are released; calling End first gives their memory back
    // in time to count.
    if (scratch == 0 || scratch > kMaxScratchBytes || used > budget ||
        budget - used < scratch + kHeadroomBytes) {
      throw HeadroomError("Insufficient Metal flow headroom");
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (int slot = 0; slot < kSlotCount; ++slot) {
      // The old buffer goes before its replacement is requested, so the two need not exist
      // together. If an allocation fails, the slots already made stay until End or the next Begin.
      buffers_[slot].reset();
      // At 640 x 480 a five-float slot takes 307200 x 5 x 4 = 6144000 bytes.
      buffers_[slot] =
          device_->NewBuffer(pixels * kSlotFloats[slot] * sizeof(float), mtl::StorageMode::kShared);
      if (!buffers_[slot]) throw std::runtime_error("Metal flow scratch allocation failed");
    }
  }

  void End() noexcept override {
    // Synchronize throws when execution fails, and an exception leaving this noexcept method would
    // end the process. The wait has to come before the buffers are released, since queued kernels
    // still use them.
    try {
      Synchronize();
    } catch (...) {
      pending_.reset();  // a failed submission leaves nothing to wait for
    }
    for (auto& buffer : buffers_) buffer.reset();
  }

  void Upload(int slot, const cv::Mat& m) override {
    const std::size_t bytes = m.total() * m.elemSize();
    // The slot is checked before anything is submitted, so a refused upload leaves the queued
    // kernels as they were. Only the byte count is compared, not the matrix type.
    if (slot < 0 || slot >= kSlotCount || !buffers_[slot] || buffers_[slot]->Length() < bytes) {
      throw std::runtime_error("Metal flow upload exceeds scratch");
    }
    // Kernels queued earlier may still have to read the slot's present contents, so they must
    // finish before the copy overwrites them.
    Synchronize();
    // A view with gaps between its rows is packed first, because the copy below is a single block.
    const cv::Mat source = m.isContinuous() ? m : m.clone();
    if (bytes > 0) std::memcpy(buffers_[slot]->Contents(), source.data, bytes);
  }

  void Download(int slot, cv::Mat& m) override {
    const std::size_t bytes = m.total() * m.elemSize();
    if (slot < 0 || slot >= kSlotCount || !buffers_[slot] || !m.isContinuous() ||
        buffers_[slot]->Length() < bytes) {
      throw std::runtime_error("Invalid Metal flow download");
    }
    // The kernels that produce this slot may be merely queued, not even submitted; without the
    // wait the copy would return older data.
    Synchronize();
    if (bytes > 0) std::memcpy(m.data, buffers_[slot]->Contents(), bytes);
  }

  void Run(Kernel kernel, int a, int b, int c, int out, const Params& params) override {
    // The command buffer is made on demand and shared by the runs that follow, so a chain of
    // kernels costs one submission.
    if (!pending_) {
      pending_ = queue_->NewCommandBuffer();
      if (!pending_) throw std::runtime_error("Metal flow command buffer unavailable");
    }
    mtl::ComputeCommandEncoderPtr encoder = pending_->NewComputeCommandEncoder();
    if (!encoder) throw std::runtime_error("Metal flow encoder unavailable");
    // The enum value is the index, so pipelines_ must be filled in Kernel order, as
    // CreatePlatformDevice does.
    const mtl::ComputePipelineStatePtr& pipeline = pipelines_[static_cast<std::size_t>(kernel)];
    encoder->SetComputePipelineState(pipeline);
    const int slots[4] = {a, b, c, out};
    for (int index = 0; index < 4; ++index) {
      // kNoSlot fails this test and leaves that buffer index unbound.
      if (slots[index] >= 0 && slots[index] < kSlotCount)
        encoder->SetBuffer(buffers_[slots[index]], 0, index);
    }
    // The block's bytes are copied into the encoder, so the caller may change or reuse params as
    // soon as Run returns.
    encoder->SetBytes(&params, sizeof(params), 4);
    const std::size_t threads =
        static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height);
    // The grid is one-dimensional; each kernel recovers x and y from its thread index and
    // params.width.
    encoder->DispatchThreads(threads,
                             std::min(pipeline->MaxTotalThreadsPerThreadgroup(), kMaxThreadsPerGroup));
    encoder->EndEncoding();
  }

  void Swap(int slot_i, int slot_j) override {
    if (slot_i < 0 || slot_i >= kSlotCount || slot_j < 0 || slot_j >= kSlotCount) {
      throw std::runtime_error("Invalid Metal flow slot");
    }
    // Only the buffer pointers change places. Kernels already queued keep the buffers they were
    // bound to, and later runs see the exchange, so no wait is needed. The sizes travel with the
    // buffers, so both slots should have the same floats per pixel.
    std::swap(buffers_[slot_i], buffers_[slot_j]);
  }

  void Synchronize() override {
    if (!pending_) return;
    // Ownership leaves pending_ before the commit, so a failed execution does not leave a spent
    // command buffer behind and the next Run starts a new one. Errors of queued kernels surface
    // here, not in the Run that queued them.
    mtl::CommandBufferPtr command = std::move(pending_);
    pending_.reset();
    command->Commit();
    command->WaitUntilCompleted();
    if (command->Status() != mtl::CommandBufferStatus::kCompleted) Fail("execute", command->Error());
  }

 private:
  mtl::DevicePtr device_;
  mtl::CommandQueuePtr queue_;
  std::array<mtl::ComputePipelineStatePtr, kKernelCount> pipelines_;
  std::array<mtl::BufferPtr, kSlotCount> buffers_;
  mtl::CommandBufferPtr pending_;
};

}  // namespace

const char* KernelName(Kernel kernel) {
  // The order follows Kernel, and each text must equal a kernel function's name in
  // kFlowMetalProgram, because pipelines and the C++ bodies are both looked up by it.
  static constexpr const char* kNames[kKernelCount] = {"poly_vertical", "poly_horizontal", "update_matrices",
                                                       "gaussian_axis", "update_flow",     "resize_flow"};
  const int index = static_cast<int>(kernel);
  return index >= 0 && index < kKernelCount ? kNames[index] : "";
}

std::uint64_t JobScratchBytes(int width, int height) {
  if (width < 32 || width > 2048 || height < 32 || height > 2048) return 0;
  // The factor is the 30 floats per pixel of kSlotFloats at 4 bytes each; a 32 x 32 job needs
  // 122880 bytes.
  return 120ull * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

std::unique_ptr<Device> CreatePlatformDevice(int device_index) {
  if (!mtl::EmulatedDeviceEnabled()) return nullptr;  // a build without Metal
  MetalQueue metal = OpenUnifiedMetalDevice(device_index, "Invalid Metal flow device",
                                            "Metal flow command queue unavailable");
  // The bodies are registered before the program is compiled and its pipelines are requested by
  // name.
  RegisterFlowKernels();
  const mtl::LibraryPtr library = CompileMetalProgram(metal.device, kFlowMetalProgram, "Metal flow ");
  std::array<mtl::ComputePipelineStatePtr, kKernelCount> pipelines;
  for (int k = 0; k < kKernelCount; ++k) {
    pipelines[k] = MetalPipeline(metal, library, KernelName(static_cast<Kernel>(k)),
                                 "Metal flow kernel missing", "Metal flow ");
  }
  return std::make_unique<MetalDevice>(std::move(metal.device), std::move(metal.queue), std::move(pipelines));
}

namespace {

// The basis is computed once, on whichever thread asks first (a flow of the pair's or of a
// stage's task); matrix expressions are avoided so that no lazily made OpenCV operator object is
// shared between the threads that compute flows at the same time.
PolynomialBasis ComputeFarnebackPolynomialBasis() {
  constexpr int n = 7;
  constexpr double sigma = 1.5;
  float g[2 * n + 1];
  double sum = 0.0;
  for (int x = -n; x <= n; ++x) {
    // The samples are rounded to single precision before they are summed, so the normalisation
    // divides by the sum of the values actually stored. They run from 1 at x = 0 down to about
    // 0.0000187 at x = 7 or -7.
    g[x + n] = static_cast<float>(std::exp(-x * x / (2.0 * sigma * sigma)));
    sum += g[x + n];
  }
  const double inverse = 1.0 / sum;
  for (float& v : g) v = static_cast<float>(v * inverse);

  // The Gram matrix of the basis 1, x, y, x squared, y squared, xy under the window. Moments with
  // an odd power of x or y cancel by symmetry and stay 0, which leaves four distinct values to
  // sum.
  cv::Mat_<double> G(6, 6, 0.0);
  for (int y = -n; y <= n; ++y) {
    for (int x = -n; x <= n; ++x) {
      const float p = g[y + n] * g[x + n];
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      G(0, 0) += p;
      G(1, 1) += p * fx * fx;
      G(3, 3) += p * fx * fx * fx * fx;
      G(5, 5) += p * fx * fx * fy * fy;
    }
  }
  // x and y are interchangeable in the window, so the remaining entries are copies: the second
  // moments here, then the fourth moment and the mixed one below.
  G(2, 2) = G(0, 3) = G(0, 4) = G(3, 0) = G(4, 0) = G(1, 1);
  G(4, 4) = G(3, 3);
  G(3, 4) = G(4, 3) = G(5, 5);
  cv::Mat_<double> inv;
  // Cholesky fits because a Gram matrix of independent functions is symmetric and positive
  // definite.
  cv::invert(G, inv, cv::DECOMP_CHOLESKY);

  PolynomialBasis basis;
  for (int k = 0; k <= n; ++k) basis.g[k] = g[k + n];
  // Four entries are enough, since by the same symmetry inv(1, 1) also serves y and inv(3, 3) also
  // serves y squared.
  basis.ig11 = inv(1, 1);
  basis.ig03 = inv(0, 3);
  basis.ig33 = inv(3, 3);
  basis.ig55 = inv(5, 5);
  return basis;
}

}  // namespace

PolynomialBasis FarnebackPolynomialBasis() {
  // Initialisation of a local static is thread-safe: threads arriving together wait for the one
  // computing it.
  static const PolynomialBasis basis = ComputeFarnebackPolynomialBasis();
  return basis;
}

Params PolynomialParams() {
  const PolynomialBasis basis = FarnebackPolynomialBasis();
  // width and height stay 0 here, so the caller sets the level's size before passing the block to
  // Run.
  Params params;
  for (int k = 0; k <= 7; ++k) params.weights[k] = basis.g[k];
  params.radius = 7;
  params.scale_x = params.scale_y = 1.0f;
  params.ig11 = static_cast<float>(basis.ig11);
  params.ig03 = static_cast<float>(basis.ig03);
  params.ig33 = static_cast<float>(basis.ig33);
  params.ig55 = static_cast<float>(basis.ig55);
  return params;
}

void GaussianWeights(Params& params, int radius, double sigma) {
  // weights has 16 entries, so 15 is the largest radius that fits.
  radius = std::clamp(radius, 0, 15);
  params.weights[0] = 1.0f;
  double norm = 1.0;
  for (int k = 1; k <= radius; ++k) {
    params.weights[k] = static_cast<float>(std::exp(-k * k / (2.0 * sigma * sigma)));
    // Each tap beyond the centre is applied on both sides and counts twice. For radius 1 and sigma
    // 1 the raw taps are 1 and 0.6065 and norm is 2.2131, giving 0.4519 and 0.2741, and 0.4519 + 2
    // x 0.2741 is 1. Radius 0 leaves a single weight of 1, which copies the input.
    norm += 2.0 * params.weights[k];
  }
  for (int k = 0; k <= radius; ++k) params.weights[k] = static_cast<float>(params.weights[k] / norm);
  params.radius = radius;
}

}  // namespace quorbelix::flow_gpu
