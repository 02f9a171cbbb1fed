#pragma once
// The temporal neighbour stage of the detail source preparation (internal to detail/): dense
// flow from the current 512 crop to the same crop window of each neighbour, per-pixel weights
// from flow consistency and photometric agreement, each neighbour's native residual warped onto
// the current frame and fused (weighted mean, or Robust's weighted median with a clipped mean),
// the temporally averaged 512 crop for phase alignment, and the plate grain share the fusion
// leaves. Runs on the calling thread; only its row stages fan out.

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_execution_options.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "detail/uhd/uhd_detail_source.h"
#include "imaging/task_group.h"

namespace quorbelix::uhd_source {

// One value with its weight and its frame index (0 current, 1.. fused neighbours in order).
struct WeightedSample {
  float value = 0.0f;
  float weight = 0.0f;
  int index = 0;
};

// The weighted median: samples sorted by value (ties by index), the first whose running weight
// (in double) reaches half the total, or the last. The samples are reordered.
float WeightedMedian(std::span<WeightedSample> samples);

// Robust fusion of one value: the weighted median, its weighted median absolute deviation D,
// every value clamped to median +- 6 max(1.4826 D, 0.002), then their weighted mean. Returns
// false (the value stays) when the total weight is not positive or the mean is not finite.
bool RobustFusedValue(std::span<WeightedSample> samples, double& fused);

// Base neighbour weight by mode and |offset|: Standard 0.45 at 1; Strong and Robust 0.55 at 1 and
// 0.3 at 2; 0 otherwise.
double TemporalBaseWeight(UhdDetailTemporalDenoiseMode mode, int distance);

// The coverage factor k of a neighbour from the share of the 512 crop where its weight is at
// least 0.05: 0 (rejected) up to a share of 0.05, 1 from 0.15, smoothstep between.
double CoverageFactor(double share);

// Share of plate grain left after fusing with weight sum m and squared-weight sum q:
// 2/m - q/m^2 (1 when m <= 0), limited to [0, 1].
float GrainShareLeft(float weight_sum, float squared_weight_sum);

// Appends "offset:reason" to the rejection text (with "; " between entries) until it holds 240
// characters, cuts it to 240, and counts every rejection.
void RecordRejection(UhdDetailTemporalDiagnostics& diagnostics, int offset, const char* reason);

// The high-pass of a crop: the crop minus its Gaussian of sigma (replicated border), each value held
// to +-0.18, each stripe of rows as soon as the blur has written it (on the calling thread with
// `serial`); with `copy`, the same values in a second image. The crop must be finite (every
// sampled crop is), so no difference is not a number and the plain limits give the bytes of
// OpenCV's min and max. Both images are made on the source's kept native planes
// (kUhdSourcePlaneLimit).
cv::Mat HeldResidual(const cv::Mat& image, double sigma, bool serial, cv::Mat* copy = nullptr);

// The allocator of the source's kept native planes, for a native-side image the preparation frees
// before its release group is joined.
cv::MatAllocator* NativePlaneAllocator();

// Hands `planes` to a task of `group`, which frees them while the caller goes on (or frees them
// here when no task can be given). A plane of the native side is tens of megabytes whose pages go
// back to the kernel when it is freed, at a cost of milliseconds each.
template <typename Planes>
void FreeBeside(TaskGroup& group, Planes planes) {
  try {
    auto spent = std::make_shared<Planes>(std::move(planes));
    std::function<void()> free_them = [spent]() mutable { spent.reset(); };
    spent.reset();
    // The task holds the only reference once it is given.
    group.Run(std::move(free_them));
  } catch (const std::bad_alloc&) {
    // Whatever was moved is freed here.
  }
}

// Milliseconds since start.
double MillisecondsSince(std::chrono::steady_clock::time_point start);

// Runs body over [0, rows): on the calling thread when options.serial_rows is set or there are
// fewer than 64 rows, else on the shared row loop (counting one parallel row stage).
void ForIndependentRows(int rows, const UhdDetailExecutionOptions& options,
                        UhdDetailTemporalDiagnostics& diagnostics,
                        const std::function<void(const cv::Range&)>& body);

struct TemporalStageInputs {
  const FloatRgbFrame* frame = nullptr;
  const CropTransform* crop = nullptr;
  std::span<const UhdDetailTemporalFrame> neighbours;
  int native_side = 0;
  double sigma = 1.0;                    // residual blur, N / 512 (at least 1)
  const cv::Mat* native_crop = nullptr;  // CV_32FC3 N x N
  const cv::Mat* crop_512 = nullptr;     // CV_32FC3 512 x 512 (constant border, bilinear)
  UhdDetailTemporalDenoiseMode mode = UhdDetailTemporalDenoiseMode::kOff;
  int radius = 0;
  bool phase_averaging = false;
  const UhdDetailExecutionOptions* options = nullptr;
  // When set, the stage's spent native planes (the neighbours' crops, flows, warped residuals and
  // weights, the current crop's preparation, the fusion sums) are freed on tasks of this group
  // while the caller goes on; else when the stage ends. Used from the thread that made the stage.
  TaskGroup* release = nullptr;
};

struct TemporalStageOutputs {
  int fused = 0;
  cv::Mat averaged_crop_512;  // set only with phase averaging and a fused neighbour
  cv::Mat grain_share;        // 512 x 512, set only with plate grain and a fused neighbour
};

// The neighbour stage over inputs that outlive it. Begin starts, on tasks, each selected
// neighbour's crops, which read nothing of the current frame (its native crop, residual and
// prepared crops, and its 512 crop), so that they are made while the caller makes the current
// frame's (a neighbour's 512 crop that the options' neighbour_crops_ahead serve is waited for
// instead); Begin reads only the frames, the crop, the native side, the sigma, the radius and the
// options, and never throws. Launch, once the current 512 crop is made, starts each selected
// neighbour's processing on a task of its own: its flows need only that crop, and its native
// refinement waits until NativeCropMade says whether the current native crop was made, so that the
// neighbours run while the caller makes the current native crop and its residual. NativeCropMade
// may be called from any thread, and must be called once the native crop is made or has failed
// (a task given by Launch may wait for it); neither throws. Run, given the current frame's native
// crop, 512 crop and residual, fuses the neighbours into residual (CV_32FC3 N x N, the current
// single-frame residual on entry) and fills the neighbour diagnostics and the two stage times; it
// begins and launches the stage itself when that was not done. Run fails only by cancellation or a
// failing grain share resampling, and a failed run may leave residual partly summed. The destructor
// joins whatever was started. Begin, Launch and Run on the thread that made the stage.
class TemporalNeighbourStage {
 public:
  TemporalNeighbourStage(const TemporalStageInputs& in, UhdDetailTemporalDiagnostics& diagnostics);
  ~TemporalNeighbourStage();
  TemporalNeighbourStage(const TemporalNeighbourStage&) = delete;
  TemporalNeighbourStage& operator=(const TemporalNeighbourStage&) = delete;

  void Begin();
  void Launch();
  void NativeCropMade(bool made);
  Status Run(cv::Mat& residual, TemporalStageOutputs& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorbelix::uhd_source
