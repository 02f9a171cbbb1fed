#include "detail/uhd/uhd_detail_temporal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>

#include "detail/antialiased_detail_crop.h"
#include "detail/dense_flow_tasks.h"
#include "detail/detail_sampling.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/farneback_cpu.h"
#include "detail/flow/refined_detail_flow.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "imaging/all_finite.h"
#include "imaging/cubic_resample.h"
#include "imaging/plate_grain.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"
#include "imaging/task_group.h"

namespace quorbelix::uhd_source {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCropSide = 512;
constexpr double kCropPixels = 512.0 * 512.0;
constexpr std::size_t kRejectionTextLimit = 240;
constexpr int kMaxRobustNeighbours = 4;

Status Cancelled() { return Status::Error(StatusCode::kCancelled, "UHD detail processing was cancelled."); }

// Why a neighbour was left out, and whether a later attempt might succeed.
struct Rejection {
  const char* reason = nullptr;
  bool retryable = false;
};

constexpr Rejection kAntialias{"antialias", true};
constexpr Rejection kNonfiniteCrop{"nonfinite-crop", false};
constexpr Rejection kFlow{"flow", true};
constexpr Rejection kNonfiniteFlow{"nonfinite-flow", true};
constexpr Rejection kLowConfidence{"low-confidence", false};
constexpr Rejection kRemap{"remap", true};
constexpr Rejection kNonfiniteRemap{"nonfinite-remap", true};
constexpr Rejection kOpenCv{"opencv", true};
constexpr Rejection kAllocation{"allocation", true};

// One neighbour's contribution, ready to be accumulated.
struct NeighbourResult {
  cv::Mat warped_residual;  // CV_32FC3 N x N
  cv::Mat native_weight;    // CV_32FC1 N x N
  cv::Mat warped_crop_512;  // phase averaging only
  cv::Mat weight_512;       // CV_32FC1 512 x 512, after the coverage factor
  double share = 0.0;
  double coverage_factor = 0.0;
  double positive_sum = 0.0;
};

// The neighbour's native crop, its residual and the crop prepared for the seeded refinement, which
// do not depend on the flow.
struct NativeSide {
  bool sampled = false;
  cv::Mat native;             // CV_32FC3 N x N
  cv::Mat residual;           // native minus its Gaussian, held to +-0.18
  std::exception_ptr error;   // what making the residual threw, rethrown where it is read
  SeededFlowCrop seeded;      // with the refinement on
  ConfidenceCrop confidence;  // with the refinement on
};

// A selected neighbour's work that reads nothing of the current frame: its native side and its 512
// crop (checked and in grey), each made on a task of its own from the start of the preparation,
// beside the current frame's crops. The groups are declared after what their tasks write, and
// releasing them joins the tasks.
struct NeighbourCrops {
  NativeSide native_side;
  UhdNeighbourCrop crop;
  // The crop the caller started ahead, when one serves this neighbour: its processing waits for it
  // and takes it into `crop`, and crop_task is given nothing.
  std::shared_ptr<UhdNeighbourCropAhead> ahead;
  cv::Mat spent_flows[2];  // the neighbour's refined flows, once its processing is done with them
  std::unique_ptr<TaskGroup> native_task;
  std::unique_ptr<TaskGroup> crop_task;

  void Join() noexcept {
    native_task.reset();
    crop_task.reset();
  }
  // Joins both tasks and frees what they made.
  void Release() noexcept {
    Join();
    native_side = {};
    crop = {};
    ahead.reset();
    for (cv::Mat& flow : spent_flows) flow.release();
  }
};

// The current frame's native crop prepared once for every neighbour's seeded refinement and
// confidence: by a task started when the crop is made, or by the first neighbour that needs either
// before then. The two are prepared apart, the seeded crop first, so that a refinement waits only
// for the crop it reads. The neighbours may run before the crop is made: both wait until it is
// announced.
class SharedCurrentCrop {
 public:
  struct Prepared {
    SeededFlowCrop seeded;
    ConfidenceCrop confidence;
  };
  SharedCurrentCrop(const cv::Mat& crop, bool expand_for_cpu)
      : crop_(crop), expand_for_cpu_(expand_for_cpu) {}
  // The crop is made (`made`), or could not be; the first announcement holds.
  void Announce(bool made) {
    {
      const std::lock_guard lock(mutex_);
      if (announced_) return;
      announced_ = true;
      made_ = made;
    }
    announced_change_.notify_all();
  }
  bool Announced() {
    const std::lock_guard lock(mutex_);
    return announced_;
  }
  // What was prepared, moved out once no neighbour reads it.
  Prepared Take() { return std::move(prepared_); }
  // An unmade crop gives preparations that are not valid, which no refinement accepts.
  const SeededFlowCrop& Seeded() {
    const bool made = WaitForAnnouncement();
    std::call_once(seeded_once_, [this, made] {
      if (made) prepared_.seeded = PrepareSeededFlowCrop(crop_, expand_for_cpu_);
    });
    return prepared_.seeded;
  }
  const ConfidenceCrop& Confidence() {
    const bool made = WaitForAnnouncement();
    std::call_once(confidence_once_, [this, made] {
      if (made) prepared_.confidence = PrepareConfidenceCrop(crop_);
    });
    return prepared_.confidence;
  }

 private:
  // Whether the crop was made, once that is known.
  bool WaitForAnnouncement() {
    std::unique_lock lock(mutex_);
    announced_change_.wait(lock, [this] { return announced_; });
    return made_;
  }

  const cv::Mat& crop_;
  const bool expand_for_cpu_;
  std::mutex mutex_;
  std::condition_variable announced_change_;
  bool announced_ = false;
  bool made_ = false;
  std::once_flag seeded_once_;
  std::once_flag confidence_once_;
  Prepared prepared_;
};

// The neighbour's residual warped along the refined flow while that flow's confidence is measured,
// used when the confidence comes out (else dropped, and the warp made again along the coarse flow).
struct EarlyWarp {
  bool made = false;
  Status status;
  cv::Mat warped;
  std::exception_ptr error;              // rethrown where the warp would have been made
  UhdDetailTemporalDiagnostics figures;  // its row stages, counted when it is used
};

// What processing one neighbour came to: a result, a rejection, or the end of the preparation.
struct Outcome {
  Status stop;  // not ok: the preparation ends with this status
  const Rejection* rejection = nullptr;
};

// Adds what processing one neighbour counted and timed to the stage's diagnostics.
void AddNeighbourFigures(const UhdDetailTemporalDiagnostics& figures, UhdDetailTemporalDiagnostics& into) {
  into.retryable_failure = into.retryable_failure || figures.retryable_failure;
  into.parallel_row_stages += figures.parallel_row_stages;
  into.flow_abort_stall_ms += figures.flow_abort_stall_ms;
  into.native_refine_ms += figures.native_refine_ms;
  into.native_refined += figures.native_refined;
  into.native_refine_fallbacks += figures.native_refine_fallbacks;
  into.native_refine_dimension = std::max(into.native_refine_dimension, figures.native_refine_dimension);
}

class NeighbourStage {
 public:
  NeighbourStage(const TemporalStageInputs& in, UhdDetailTemporalDiagnostics& diagnostics)
      : in_(in),
        options_(*in.options),
        diagnostics_(diagnostics),
        current_crop_(*in.native_crop, CurrentDenseFlowOptions().backend == DenseFlowBackend::kCpu) {}
  ~NeighbourStage();
  NeighbourStage(const NeighbourStage&) = delete;
  NeighbourStage& operator=(const NeighbourStage&) = delete;

  // Starts every selected neighbour's crops (reads only the frames, the crop, the native side, the
  // sigma, the radius and the options).
  void Begin();
  // Starts every selected neighbour's processing, given the current 512 crop.
  void Launch();
  // Lets the neighbours' refinements read the current native crop, or tells them it is missing.
  void NativeCropMade(bool made);
  Status Run(cv::Mat& residual, TemporalStageOutputs& out);

 private:
  // One neighbour's processing: its result, its outcome and its own counts and times.
  struct Processed {
    NeighbourResult result;
    Outcome outcome;
    UhdDetailTemporalDiagnostics figures;
  };
  // The running sums of the fusion: the current frame counts once with weight 1.
  struct FusionSums {
    cv::Mat residual_sum;  // the current residual itself (mean fusion only)
    cv::Mat weight_sum;    // mean fusion only
    cv::Mat grain_sum;
    cv::Mat grain_squares;
    cv::Mat crop_sum;
    cv::Mat crop_weight;
    std::vector<NeighbourResult> stored;  // robust mode: the fused neighbours' residuals
    double share_sum = 0.0;
    double factor_sum = 0.0;
    double mean_weight_sum = 0.0;
  };

  // The sums, starting from the current frame; the mean fusion adds the neighbours into `residual`
  // itself and divides it in place at the end.
  FusionSums StartSums(cv::Mat& residual) const;
  // Gives every selected neighbour not yet given its processing, each on a task of its own; the
  // results come in processed_ in the order given.
  void GiveProcessing(const std::vector<const UhdDetailTemporalFrame*>& selected);
  // Adds one accepted neighbour to the sums (and keeps its residual for robust fusion).
  void Accumulate(NeighbourResult& result, FusionSums& sums);
  // Writes the fused residual, the averaged alignment crop and the grain share left.
  Status Fuse(const FusionSums& sums, cv::Mat& residual, TemporalStageOutputs& out);
  bool IsCancelled() const { return CancelRequested(options_.cancel); }
  // Hands the neighbours' results and the sums, read by the fusion, to the release group.
  void ReleaseSpent(std::vector<Processed>& processed, FusionSums& sums) const;
  // Once every neighbour is done: joins their crop tasks and the current crop's preparation, and
  // hands the crops and the prepared current crop to the release group.
  void ReleaseNeighbourPlanes();
  // One neighbour, on any thread: it reads only the stage's inputs and its crops, and writes only
  // `result`, `figures` (the neighbour's own counts and times, added to the stage's in neighbour
  // order) and the crops' spent flows. The crops' tasks are joined on the way out; their planes,
  // tens of megabytes whose pages the kernel takes back when they are freed, are freed with the
  // stage's once every neighbour is done, off the neighbours' path.
  Outcome Process(const UhdDetailTemporalFrame& neighbour, NeighbourCrops& crops, NeighbourResult& result,
                  UhdDetailTemporalDiagnostics& figures) const;
  Outcome ProcessGuarded(const UhdDetailTemporalFrame& neighbour, NeighbourCrops& crops,
                         NeighbourResult& result, UhdDetailTemporalDiagnostics& figures) const;
  // Gives the neighbour's native side and its 512 crop to tasks of their own.
  void StartCrops(const UhdDetailTemporalFrame& neighbour, bool expand_for_cpu, NeighbourCrops& crops) const;
  // Never throws: a failure to sample leaves `sampled` false, one to make the residual is kept.
  // With the refinement on, the seeded crop is prepared beside the residual and the confidence's
  // gradients.
  void PrepareNativeSide(const UhdDetailTemporalFrame& neighbour, bool expand_for_cpu,
                         NativeSide& side) const;
  void ConsistencyWeights(const cv::Mat& grey_current, const cv::Mat& grey_neighbour, const cv::Mat& forward,
                          const cv::Mat& backward, double base, cv::Mat& map_x, cv::Mat& map_y,
                          cv::Mat& weight, UhdDetailTemporalDiagnostics& figures) const;
  // The neighbour's residual warped along `flow` (N x N), with cubic weights and zeros outside.
  Status WarpResidual(const cv::Mat& residual, const cv::Mat& flow, cv::Mat& warped,
                      UhdDetailTemporalDiagnostics& figures) const;
  // The refined flow's confidence, measured on a task while this thread warps the residual along
  // that flow into `early`.
  cv::Mat ConfidenceBesideWarp(const NativeSide& native_side, const cv::Mat& refined_forward,
                               const cv::Mat& refined_backward, EarlyWarp& early) const;
  void Reject(int offset, const Rejection& rejection) {
    RecordRejection(diagnostics_, offset, rejection.reason);
    if (rejection.retryable) diagnostics_.retryable_failure = true;
  }

  bool Refines() const { return options_.refine || options_.native_refinement; }

  const TemporalStageInputs& in_;
  const UhdDetailExecutionOptions& options_;
  UhdDetailTemporalDiagnostics& diagnostics_;
  cv::Mat grey_current_;                    // the current 512 crop in grey, 0..1
  mutable SharedCurrentCrop current_crop_;  // shared by the neighbours, safe on any thread
  bool begun_ = false;
  bool any_selected_ = false;
  // The selected neighbours' crops, in the order of selection; an entry whose tasks could not be
  // given is empty and made by the neighbour's processing itself.
  std::vector<std::unique_ptr<NeighbourCrops>> crops_;
  std::vector<Processed> processed_;
  std::size_t given_ = 0;  // neighbours whose processing was given
  // Prepares the current native crop once it is made (with the refinement on). The groups are
  // declared after what their tasks write; the destructor joins them before the crops go.
  std::unique_ptr<TaskGroup> current_task_;
  std::unique_ptr<DenseFlowTaskGroup> tasks_;
};

// Gives `task` to the group; false when memory ran out before it could be given, and the caller
// then runs it itself.
bool RunBeside(TaskGroup& group, const std::function<void()>& task) {
  try {
    group.Run(task);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// image * scale for a CV_32FC1 image, written over it: each value as OpenCV's float conversion
// with that scale gives it (value * scale + 0; the same with or without a fused multiply-add for
// the confidences this scales, which are never negative).
cv::Mat ScaledInPlace(cv::Mat& image, float scale, bool serial) {
  ForRows(
      image.rows, image.cols,
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          float* v = image.ptr<float>(y);
          for (int x = 0; x < image.cols; ++x) v[x] = v[x] * scale + 0.0f;
        }
      },
      {}, RowParallelismFor(serial));
  return image;
}

cv::Mat Grey(const cv::Mat& rgb) {
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

void NeighbourStage::ConsistencyWeights(const cv::Mat& grey_current, const cv::Mat& grey_neighbour,
                                        const cv::Mat& forward, const cv::Mat& backward, double base,
                                        cv::Mat& map_x, cv::Mat& map_y, cv::Mat& weight,
                                        UhdDetailTemporalDiagnostics& figures) const {
  map_x = cv::Mat(kCropSide, kCropSide, CV_32FC1, cv::Scalar(-1.0f));
  map_y = cv::Mat(kCropSide, kCropSide, CV_32FC1, cv::Scalar(-1.0f));
  weight = cv::Mat::zeros(kCropSide, kCropSide, CV_32FC1);
  constexpr double kLast = kCropSide - 1;
  ForIndependentRows(kCropSide, options_, figures, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
      for (int x = 0; x < kCropSide; ++x) {
        const cv::Point2d p(x + static_cast<double>(f[x][0]), y + static_cast<double>(f[x][1]));
        if (!detail_sampling::Inside(p, kLast, kLast)) continue;
        const cv::Point2d b = detail_sampling::Bilinear2(backward, p.x, p.y);
        const double e = std::hypot(f[x][0] + b.x, f[x][1] + b.y);
        double inconsistency = 1.0;
        if (std::isfinite(e))
          inconsistency = e <= 0.75 ? 0.0 : (e >= 3.0 ? 1.0 : uhd::SmoothUnit((e - 0.75) / 2.25));
        const double d = std::abs(static_cast<double>(grey_current.at<float>(y, x)) -
                                  detail_sampling::Bilinear1(grey_neighbour, p.x, p.y));
        double mismatch = 1.0;
        if (std::isfinite(d))
          mismatch = d <= 0.04 ? 0.0 : (d >= 0.2 ? 1.0 : uhd::SmoothUnit((d - 0.04) / 0.16));
        const float w = static_cast<float>((1.0 - inconsistency) * base * (1.0 - mismatch));
        if (w > 0.0f && std::isfinite(w)) {
          map_x.at<float>(y, x) = static_cast<float>(p.x);
          map_y.at<float>(y, x) = static_cast<float>(p.y);
          weight.at<float>(y, x) = w;
        }
      }
    }
  });
}

void NeighbourStage::PrepareNativeSide(const UhdDetailTemporalFrame& neighbour, bool expand_for_cpu,
                                       NativeSide& side) const {
  side.sampled = SampleAntialiasedDetailCrop(neighbour.frame, *in_.crop, in_.native_side, side.native,
                                             DetailCropBorder::kReplicate, DetailCropKernel::kPhotograph,
                                             nullptr, nullptr, NativePlaneAllocator())
                     .ok();
  if (!side.sampled) return;
  const auto residual = [this, &side] {
    try {
      side.residual = HeldResidual(side.native, in_.sigma, options_.serial_rows);
    } catch (...) {
      side.error = std::current_exception();
    }
  };
  if (!Refines()) {
    residual();
    return;
  }
  // The residual and the gradients are made on a task of their own while this thread prepares
  // the seeded crop.
  const auto residual_and_gradients = [&residual, &side] {
    residual();
    side.confidence = PrepareConfidenceCrop(side.native);
  };
  TaskGroup residual_task;
  const bool given = RunBeside(residual_task, residual_and_gradients);
  side.seeded = PrepareSeededFlowCrop(side.native, expand_for_cpu);
  if (!given) residual_and_gradients();
}

Status NeighbourStage::WarpResidual(const cv::Mat& residual, const cv::Mat& flow, cv::Mat& warped,
                                    UhdDetailTemporalDiagnostics& figures) const {
  const int side = in_.native_side;
  // The map and the warped residual are made every frame at the same size: both come from the
  // flows' plane store.
  cv::Mat map;
  map.allocator = FlowPlaneAllocator();
  map.create(side, side, CV_32FC2);
  ForIndependentRows(side, options_, figures, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
      cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
      for (int x = 0; x < side; ++x)
        m[x] = cv::Vec2f(static_cast<float>(x) + f[x][0], static_cast<float>(y) + f[x][1]);
    }
  });
  ResampleOptions remap;
  remap.shape = CubicShape{0.0, 0.5};
  remap.border = ResampleBorder::kZero;
  remap.clamp = ResampleClamp::kContributing;
  warped.release();
  warped.allocator = FlowPlaneAllocator();
  return ResampleRemap(residual, map, remap, warped);
}

cv::Mat NeighbourStage::ConfidenceBesideWarp(const NativeSide& native_side, const cv::Mat& refined_forward,
                                             const cv::Mat& refined_backward, EarlyWarp& early) const {
  cv::Mat confidence;
  const auto measure = [&] {
    confidence = DetailFlowConfidence(current_crop_.Confidence(), native_side.confidence, refined_forward,
                                      refined_backward, FlowPlaneAllocator());
  };
  if (native_side.error) {  // no residual to warp
    measure();
    return confidence;
  }
  TaskGroup confidence_task;
  const bool given = RunBeside(confidence_task, measure);
  early.made = true;
  try {
    early.status = WarpResidual(native_side.residual, refined_forward, early.warped, early.figures);
  } catch (...) {
    early.error = std::current_exception();
  }
  if (given) {
    confidence_task.Wait();
  } else {
    measure();
  }
  return confidence;
}

Outcome NeighbourStage::Process(const UhdDetailTemporalFrame& neighbour, NeighbourCrops& crops,
                                NeighbourResult& result, UhdDetailTemporalDiagnostics& figures) const {
  struct Joined {
    NeighbourCrops& crops;
    ~Joined() { crops.Join(); }
  } joined{crops};
  if (IsCancelled()) return {Cancelled()};
  const double base = TemporalBaseWeight(in_.mode, std::abs(neighbour.offset));

  // The native crop and its residual are made on a task of their own while the 512 crop is sampled
  // and the flow measured; they are read where the neighbour's steps reach them, so a neighbour
  // rejected before then is rejected for the same reason.
  crops.crop_task->Wait();
  if (crops.ahead != nullptr) crops.crop = crops.ahead->Made();
  if (crops.crop.error) std::rethrow_exception(crops.crop.error);
  if (const Status& status = crops.crop.status; !status.ok()) {
    // The sampler refuses a crop that is not finite; that is the neighbour's data, not a failure.
    return {{}, status.message == "Nonfinite detail crop" ? &kNonfiniteCrop : &kAntialias};
  }
  if (!crops.crop.finite) return {{}, &kNonfiniteCrop};

  const cv::Mat& crop_512 = crops.crop.crop_512;
  const cv::Mat& grey_neighbour = crops.crop.grey;
  const Clock::time_point flow_start = Clock::now();
  cv::Mat forward;
  cv::Mat backward;
  const Status flow = EstimateDenseFlowPair(grey_current_ * 255.0, grey_neighbour * 255.0, forward, backward,
                                            options_.cancel);
  if (flow.code == StatusCode::kCancelled) {
    figures.flow_abort_stall_ms += MillisecondsSince(flow_start);
    return {Cancelled()};
  }
  if (!flow.ok()) return {{}, &kFlow};
  if (!AllFinite(forward) || !AllFinite(backward)) return {{}, &kNonfiniteFlow};
  if (IsCancelled()) return {Cancelled()};

  cv::Mat map_x;
  cv::Mat map_y;
  cv::Mat weight;
  ConsistencyWeights(grey_current_, grey_neighbour, forward, backward, base, map_x, map_y, weight, figures);
  const int covered = cv::countNonZero(weight >= 0.05f);
  double positive_sum = 0.0;
  for (int y = 0; y < kCropSide; ++y) {
    const float* w = weight.ptr<float>(y);
    for (int x = 0; x < kCropSide; ++x) {
      if (w[x] > 0.0f) positive_sum += w[x];
    }
  }
  const double share = covered / kCropPixels;
  const double k = CoverageFactor(share);
  if (k <= 0.0) return {{}, &kLowConfidence};
  if (k < 1.0) weight *= k;

  if (in_.phase_averaging) {
    cv::remap(crop_512, result.warped_crop_512, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
  }

  const int side = in_.native_side;
  crops.native_task->Wait();
  const NativeSide& native_side = crops.native_side;
  if (!native_side.sampled) return {{}, &kAntialias};

  cv::Mat native_forward;
  cv::Mat native_weight;
  EarlyWarp early;
  if (Refines()) {
    const Clock::time_point refine_start = Clock::now();
    cv::Mat refined_forward;
    cv::Mat refined_backward;
    int working_side = 0;
    const Status refined =
        RefineDetailFlowFromSeed(current_crop_.Seeded(), native_side.seeded, forward, backward,
                                 refined_forward, refined_backward, options_.cancel, &working_side);
    figures.native_refine_ms += MillisecondsSince(refine_start);
    figures.native_refine_dimension = std::max(figures.native_refine_dimension, working_side);
    if (refined.code == StatusCode::kCancelled) return {refined};
    if (refined.ok()) {
      cv::Mat confidence = ConfidenceBesideWarp(native_side, refined_forward, refined_backward, early);
      if (!confidence.empty()) {
        native_weight = ScaledInPlace(confidence, static_cast<float>(k * base), options_.serial_rows);
        native_forward = refined_forward;
      }
    }
    if (native_weight.empty()) {
      figures.retryable_failure = true;
      ++figures.native_refine_fallbacks;
    } else {
      ++figures.native_refined;
    }
    crops.spent_flows[0] = std::move(refined_forward);
    crops.spent_flows[1] = std::move(refined_backward);
  }

  if (native_side.error) std::rethrow_exception(native_side.error);
  Status warped;
  if (early.made && !native_forward.empty()) {
    if (early.error) std::rethrow_exception(early.error);
    figures.parallel_row_stages += early.figures.parallel_row_stages;
    warped = early.status;
    result.warped_residual = std::move(early.warped);
  } else {
    early = {};
    if (native_forward.empty()) {
      cv::resize(forward, native_forward, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
      native_forward *= side / 512.0;
    }
    warped = WarpResidual(native_side.residual, native_forward, result.warped_residual, figures);
  }
  if (!warped.ok()) return {{}, &kRemap};
  if (native_weight.empty()) cv::resize(weight, native_weight, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  if (!AllFinite(result.warped_residual) || !AllFinite(native_weight)) return {{}, &kNonfiniteRemap};

  result.native_weight = std::move(native_weight);
  result.weight_512 = std::move(weight);
  result.share = share;
  result.coverage_factor = k;
  result.positive_sum = positive_sum;
  return {};
}

void NeighbourStage::StartCrops(const UhdDetailTemporalFrame& neighbour, bool expand_for_cpu,
                                NeighbourCrops& crops) const {
  crops.native_task = std::make_unique<TaskGroup>();
  crops.crop_task = std::make_unique<TaskGroup>();
  crops.native_task->Run([this, &neighbour, expand_for_cpu, &crops] {
    PrepareNativeSide(neighbour, expand_for_cpu, crops.native_side);
  });
  for (const std::shared_ptr<UhdNeighbourCropAhead>& ahead : options_.neighbour_crops_ahead) {
    if (ahead != nullptr && ahead->Serves(neighbour.frame, *in_.crop)) {
      crops.ahead = ahead;
      return;
    }
  }
  crops.crop_task->Run(
      [this, &neighbour, &crops] { SampleUhdNeighbourCrop(neighbour.frame, *in_.crop, crops.crop); });
}

Outcome NeighbourStage::ProcessGuarded(const UhdDetailTemporalFrame& neighbour, NeighbourCrops& crops,
                                       NeighbourResult& result, UhdDetailTemporalDiagnostics& figures) const {
  try {
    if (crops.crop_task == nullptr) {  // not started with the stage: made here, as any step of it
      StartCrops(neighbour, CurrentDenseFlowOptions().backend == DenseFlowBackend::kCpu, crops);
    }
    return Process(neighbour, crops, result, figures);
  } catch (const cv::Exception&) {
    return {{}, &kOpenCv};
  } catch (const std::bad_alloc&) {
    return {{}, &kAllocation};
  }
}

// Selection: offsets outside the radius, duplicates and frames of another geometry are rejected
// in the order given; the rest are processed by ascending offset.
std::vector<const UhdDetailTemporalFrame*> SelectNeighbours(const TemporalStageInputs& in,
                                                            UhdDetailTemporalDiagnostics& diagnostics) {
  std::map<int, int> offset_counts;
  for (const UhdDetailTemporalFrame& n : in.neighbours) ++offset_counts[n.offset];
  std::map<int, bool> claimed;
  std::vector<const UhdDetailTemporalFrame*> selected;
  for (const UhdDetailTemporalFrame& n : in.neighbours) {
    if (n.offset == 0 || n.offset < -in.radius || n.offset > in.radius) {
      RecordRejection(diagnostics, n.offset, "offset");
      continue;
    }
    if (in.options->refine ? offset_counts[n.offset] != 1 : claimed[n.offset]) {
      RecordRejection(diagnostics, n.offset, "duplicate");
      continue;
    }
    claimed[n.offset] = true;
    if (n.frame.data == nullptr || n.frame.width != in.frame->width || n.frame.height != in.frame->height ||
        n.frame.row_stride < 3 * static_cast<std::int64_t>(n.frame.width)) {
      RecordRejection(diagnostics, n.offset, "geometry");
      continue;
    }
    selected.push_back(&n);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const auto* a, const auto* b) { return a->offset < b->offset; });
  return selected;
}

void RobustFusion(const std::vector<NeighbourResult>& stored, cv::Mat& residual,
                  const UhdDetailExecutionOptions& options, UhdDetailTemporalDiagnostics& diagnostics) {
  ForIndependentRows(residual.rows, options, diagnostics, [&](const cv::Range& rows) {
    std::array<WeightedSample, kMaxRobustNeighbours + 1> samples;
    for (int y = rows.start; y < rows.end; ++y) {
      float* r = residual.ptr<float>(y);
      for (int x = 0; x < residual.cols; ++x) {
        for (int c = 0; c < 3; ++c) {
          std::size_t count = 0;
          samples[count++] = {r[3 * x + c], 1.0f, 0};
          for (std::size_t i = 0; i < stored.size(); ++i) {
            const float w = stored[i].native_weight.ptr<float>(y)[x];
            const float v = stored[i].warped_residual.ptr<float>(y)[3 * x + c];
            if (w > 0.0f && std::isfinite(w) && std::isfinite(v))
              samples[count++] = {v, w, static_cast<int>(i) + 1};
          }
          if (count == 1) continue;
          double fused = 0.0;
          if (RobustFusedValue(std::span<WeightedSample>(samples.data(), count), fused)) {
            r[3 * x + c] = static_cast<float>(std::clamp(fused, -0.18, 0.18));
          }
        }
      }
    }
  });
}

NeighbourStage::~NeighbourStage() {
  current_crop_.Announce(false);  // no neighbour waits for a crop that will not come
  tasks_.reset();
  current_task_.reset();
  for (const std::unique_ptr<NeighbourCrops>& crops : crops_) {
    if (crops != nullptr) crops->Release();
  }
}

void NeighbourStage::Begin() {
  if (begun_) return;
  begun_ = true;
  // The selection records its rejections when the stage runs; here it only names the neighbours.
  UhdDetailTemporalDiagnostics unrecorded;
  const std::vector<const UhdDetailTemporalFrame*> selected = SelectNeighbours(in_, unrecorded);
  any_selected_ = !selected.empty();
  const bool expand_for_cpu = CurrentDenseFlowOptions().backend == DenseFlowBackend::kCpu;
  try {
    crops_.resize(selected.size());
  } catch (const std::bad_alloc&) {
    return;  // every neighbour's processing makes its own crops
  }
  for (std::size_t i = 0; i < selected.size(); ++i) {
    try {
      auto crops = std::make_unique<NeighbourCrops>();
      StartCrops(*selected[i], expand_for_cpu, *crops);
      crops_[i] = std::move(crops);
    } catch (const std::bad_alloc&) {
      // Left to the neighbour's processing, where running out of memory rejects the neighbour.
    }
  }
}

void NeighbourStage::Launch() {
  if (tasks_ != nullptr) return;
  Begin();
  // What fails here is met again when the stage runs, and answered there.
  try {
    grey_current_ = Grey(*in_.crop_512);
    UhdDetailTemporalDiagnostics unrecorded;
    GiveProcessing(SelectNeighbours(in_, unrecorded));
  } catch (const std::exception&) {
  }
}

void NeighbourStage::NativeCropMade(bool made) {
  if (current_crop_.Announced()) return;
  current_crop_.Announce(made);
  // The current frame's side of every seeded refinement is prepared once, on a task of its own
  // while the neighbours' first flows are made: the seeded crop, then the confidence's, which is
  // read only after a refinement. A neighbour that needs either sooner prepares it.
  if (!made || !Refines() || !any_selected_ || current_task_ != nullptr) return;
  try {
    current_task_ = std::make_unique<TaskGroup>();
    current_task_->Run([this] {
      current_crop_.Seeded();
      current_crop_.Confidence();
    });
  } catch (const std::bad_alloc&) {
  }
}

Status NeighbourStage::Run(cv::Mat& residual, TemporalStageOutputs& out) {
  const Clock::time_point start = Clock::now();
  diagnostics_.native_refinement = options_.refine || options_.native_refinement;
  Begin();
  NativeCropMade(true);
  if (grey_current_.empty()) grey_current_ = Grey(*in_.crop_512);
  FusionSums sums = StartSums(residual);

  // The neighbours are processed at the same time, each on a task of its own (most begun before
  // the current frame's residual was made), and fused here in ascending offset order as if each
  // had been processed in turn.
  const std::vector<const UhdDetailTemporalFrame*> selected = SelectNeighbours(in_, diagnostics_);
  GiveProcessing(selected);
  tasks_->Wait();
  ReleaseNeighbourPlanes();
  std::vector<Processed>& processed = processed_;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const Outcome& outcome = processed[i].outcome;
    AddNeighbourFigures(processed[i].figures, diagnostics_);
    if (!outcome.stop.ok()) {
      diagnostics_.temporal_neighbors_ms = MillisecondsSince(start);
      return outcome.stop;
    }
    if (outcome.rejection != nullptr) {
      Reject(selected[i]->offset, *outcome.rejection);
      continue;
    }
    Accumulate(processed[i].result, sums);
    if (IsCancelled()) {
      diagnostics_.temporal_neighbors_ms = MillisecondsSince(start);
      return Cancelled();
    }
  }
  diagnostics_.temporal_neighbors_ms = MillisecondsSince(start);
  if (IsCancelled()) return Cancelled();

  const Clock::time_point fusion_start = Clock::now();
  const Status fused = Fuse(sums, residual, out);
  diagnostics_.temporal_fusion_ms = MillisecondsSince(fusion_start);
  ReleaseSpent(processed, sums);
  if (!fused.ok()) return fused;
  if (IsCancelled()) return Cancelled();
  return {};
}

NeighbourStage::FusionSums NeighbourStage::StartSums(cv::Mat& residual) const {
  const int side = in_.native_side;
  const bool grain = options_.plate_grain;
  const bool mean = in_.mode != UhdDetailTemporalDenoiseMode::kRobust;
  FusionSums sums;
  // The planes of ones are made, then filled over the row loop (uncounted, as the fills were). The
  // robust fusion reads the stored neighbours instead of the mean's sums.
  if (mean) {
    sums.residual_sum = residual;
    sums.weight_sum.create(side, side, CV_32FC1);
  }
  if (grain) {
    sums.grain_sum.create(side, side, CV_32FC1);
    sums.grain_squares.create(side, side, CV_32FC1);
  }
  ForRows(
      side, side,
      [&](const cv::Range& rows) {
        if (mean) sums.weight_sum.rowRange(rows).setTo(1.0f);
        if (!grain) return;
        sums.grain_sum.rowRange(rows).setTo(1.0f);
        sums.grain_squares.rowRange(rows).setTo(1.0f);
      },
      {}, RowParallelismFor(options_.serial_rows));
  if (in_.phase_averaging) {
    sums.crop_sum = in_.crop_512->clone();
    sums.crop_weight = cv::Mat(kCropSide, kCropSide, CV_32FC1, cv::Scalar(1.0f));
  }
  return sums;
}

void NeighbourStage::ReleaseSpent(std::vector<Processed>& processed, FusionSums& sums) const {
  struct Spent {
    std::vector<Processed> processed;
    FusionSums sums;
  };
  if (in_.release != nullptr) FreeBeside(*in_.release, Spent{std::move(processed), std::move(sums)});
}

void NeighbourStage::ReleaseNeighbourPlanes() {
  for (const std::unique_ptr<NeighbourCrops>& crops : crops_) {
    if (crops != nullptr) crops->Join();  // no task of the stage outlives it
  }
  current_task_.reset();
  if (in_.release == nullptr) return;
  FreeBeside(*in_.release, std::move(crops_));
  FreeBeside(*in_.release, current_crop_.Take());
}

void NeighbourStage::GiveProcessing(const std::vector<const UhdDetailTemporalFrame*>& selected) {
  if (tasks_ == nullptr) {
    processed_.resize(selected.size());
    crops_.resize(selected.size());
    tasks_ = std::make_unique<DenseFlowTaskGroup>();
  }
  for (; given_ < selected.size(); ++given_) {
    const std::size_t i = given_;
    if (crops_[i] == nullptr) crops_[i] = std::make_unique<NeighbourCrops>();
    tasks_->Run([this, neighbour = selected[i], crops = crops_[i].get(), i] {
      Processed& p = processed_[i];
      p.outcome = ProcessGuarded(*neighbour, *crops, p.result, p.figures);
    });
  }
}

void NeighbourStage::Accumulate(NeighbourResult& result, FusionSums& sums) {
  const int side = in_.native_side;
  const bool robust = in_.mode == UhdDetailTemporalDenoiseMode::kRobust;
  const bool grain = options_.plate_grain;
  const cv::Mat& w = result.native_weight;
  ForIndependentRows(side, options_, diagnostics_, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* wr = w.ptr<float>(y);
      const float* vr = result.warped_residual.ptr<float>(y);
      float* g1 = grain ? sums.grain_sum.ptr<float>(y) : nullptr;
      float* g2 = grain ? sums.grain_squares.ptr<float>(y) : nullptr;
      float* rs = robust ? nullptr : sums.residual_sum.ptr<float>(y);
      float* ws = robust ? nullptr : sums.weight_sum.ptr<float>(y);
      for (int x = 0; x < side; ++x) {
        if (grain) {
          g1[x] += wr[x];
          g2[x] += wr[x] * wr[x];
        }
        if (robust) continue;
        for (int c = 0; c < 3; ++c) rs[3 * x + c] += vr[3 * x + c] * wr[x];
        ws[x] += wr[x];
      }
    }
  });
  if (in_.phase_averaging) {
    ForIndependentRows(kCropSide, options_, diagnostics_, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const float* wr = result.weight_512.ptr<float>(y);
        const float* vr = result.warped_crop_512.ptr<float>(y);
        float* vs = sums.crop_sum.ptr<float>(y);
        float* ws = sums.crop_weight.ptr<float>(y);
        for (int x = 0; x < kCropSide; ++x) {
          for (int c = 0; c < 3; ++c) vs[3 * x + c] += vr[3 * x + c] * wr[x];
          ws[x] += wr[x];
        }
      }
    });
  }
  ++diagnostics_.neighbors_fused;
  sums.share_sum += result.share;
  sums.factor_sum += result.coverage_factor;
  sums.mean_weight_sum += result.positive_sum / kCropPixels;
  if (robust && sums.stored.size() < kMaxRobustNeighbours) {
    result.warped_crop_512.release();
    result.weight_512.release();
    sums.stored.push_back(std::move(result));
  }
}

Status NeighbourStage::Fuse(const FusionSums& sums, cv::Mat& residual, TemporalStageOutputs& out) {
  const int side = in_.native_side;
  const int fused = diagnostics_.neighbors_fused;
  out.fused = fused;
  if (fused == 0) return {};
  if (in_.mode == UhdDetailTemporalDenoiseMode::kRobust) {
    RobustFusion(sums.stored, residual, options_, diagnostics_);
  } else {
    ForIndependentRows(side, options_, diagnostics_, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const float* rs = sums.residual_sum.ptr<float>(y);
        const float* ws = sums.weight_sum.ptr<float>(y);
        float* r = residual.ptr<float>(y);
        for (int x = 0; x < side; ++x) {
          for (int c = 0; c < 3; ++c) r[3 * x + c] = rs[3 * x + c] / ws[x];
        }
      }
    });
  }
  if (in_.phase_averaging) {
    cv::Mat averaged(kCropSide, kCropSide, CV_32FC3);
    for (int y = 0; y < kCropSide; ++y) {
      const float* vs = sums.crop_sum.ptr<float>(y);
      const float* ws = sums.crop_weight.ptr<float>(y);
      float* a = averaged.ptr<float>(y);
      for (int x = 0; x < kCropSide; ++x) {
        for (int c = 0; c < 3; ++c) a[3 * x + c] = vs[3 * x + c] / ws[x];
      }
    }
    out.averaged_crop_512 = std::move(averaged);
    diagnostics_.averaged_alignment_crop = true;
  }
  diagnostics_.mean_coverage = sums.share_sum / fused;
  diagnostics_.mean_weight = sums.mean_weight_sum / fused;
  diagnostics_.mean_acceptance = sums.factor_sum / fused;
  if (!options_.plate_grain) return {};
  cv::Mat share(side, side, CV_32FC1);
  ForIndependentRows(side, options_, diagnostics_, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* m = sums.grain_sum.ptr<float>(y);
      const float* q = sums.grain_squares.ptr<float>(y);
      float* s = share.ptr<float>(y);
      for (int x = 0; x < side; ++x) s[x] = GrainShareLeft(m[x], q[x]);
    }
  });
  return ResamplePlateGrainShare(share, kCropSide, out.grain_share);
}

}  // namespace

float WeightedMedian(std::span<WeightedSample> samples) {
  std::sort(samples.begin(), samples.end(), [](const WeightedSample& a, const WeightedSample& b) {
    return a.value < b.value || (a.value == b.value && a.index < b.index);
  });
  double total = 0.0;
  for (const WeightedSample& s : samples) total += s.weight;
  double running = 0.0;
  for (const WeightedSample& s : samples) {
    running += s.weight;
    if (running >= 0.5 * total) return s.value;
  }
  return samples.back().value;
}

bool RobustFusedValue(std::span<WeightedSample> samples, double& fused) {
  const float median = WeightedMedian(samples);
  std::array<WeightedSample, kMaxRobustNeighbours + 1> deviations;
  const std::size_t count = std::min(samples.size(), deviations.size());
  for (std::size_t i = 0; i < count; ++i) {
    deviations[i] = {std::abs(samples[i].value - median), samples[i].weight, samples[i].index};
  }
  const float mad = WeightedMedian(std::span<WeightedSample>(deviations.data(), count));
  const double scale = std::max(1.4826 * mad, 0.002);
  const double low = median - 6.0 * scale;
  const double high = median + 6.0 * scale;
  double weighted = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    weighted += samples[i].weight * std::clamp(static_cast<double>(samples[i].value), low, high);
    total += samples[i].weight;
  }
  if (!(total > 0.0)) return false;
  fused = weighted / total;
  return std::isfinite(fused);
}

double TemporalBaseWeight(UhdDetailTemporalDenoiseMode mode, int distance) {
  switch (mode) {
    case UhdDetailTemporalDenoiseMode::kStandard: return distance == 1 ? 0.45 : 0.0;
    case UhdDetailTemporalDenoiseMode::kStrong:
    case UhdDetailTemporalDenoiseMode::kRobust: return distance == 1 ? 0.55 : (distance == 2 ? 0.3 : 0.0);
    default: return 0.0;
  }
}

double CoverageFactor(double share) {
  if (!(share > 0.05)) return 0.0;
  return share >= 0.15 ? 1.0 : uhd::SmoothUnit((share - 0.05) / (0.15 - 0.05));
}

float GrainShareLeft(float weight_sum, float squared_weight_sum) {
  if (!(weight_sum > 0.0f)) return 1.0f;
  const float share = 2.0f / weight_sum - squared_weight_sum / (weight_sum * weight_sum);
  return std::clamp(share, 0.0f, 1.0f);
}

void RecordRejection(UhdDetailTemporalDiagnostics& diagnostics, int offset, const char* reason) {
  ++diagnostics.neighbors_rejected;
  std::string& text = diagnostics.rejected_neighbors;
  if (text.size() >= kRejectionTextLimit) return;
  if (!text.empty()) text += "; ";
  text += std::to_string(offset);
  text += ':';
  text += reason;
  if (text.size() > kRejectionTextLimit) text.resize(kRejectionTextLimit);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void ForIndependentRows(int rows, const UhdDetailExecutionOptions& options,
                        UhdDetailTemporalDiagnostics& diagnostics,
                        const std::function<void(const cv::Range&)>& body) {
  if (options.serial_rows || rows < 64) {
    body(cv::Range(0, rows));
    return;
  }
  ++diagnostics.parallel_row_stages;
  ParallelForRows(cv::Range(0, rows), body);
}

struct TemporalNeighbourStage::State {
  State(const TemporalStageInputs& in, UhdDetailTemporalDiagnostics& diagnostics) : stage(in, diagnostics) {}
  NeighbourStage stage;
};

TemporalNeighbourStage::TemporalNeighbourStage(const TemporalStageInputs& in,
                                               UhdDetailTemporalDiagnostics& diagnostics)
    : state_(std::make_unique<State>(in, diagnostics)) {}

TemporalNeighbourStage::~TemporalNeighbourStage() = default;

void TemporalNeighbourStage::Begin() { state_->stage.Begin(); }

void TemporalNeighbourStage::Launch() { state_->stage.Launch(); }

void TemporalNeighbourStage::NativeCropMade(bool made) { state_->stage.NativeCropMade(made); }

Status TemporalNeighbourStage::Run(cv::Mat& residual, TemporalStageOutputs& out) {
  return state_->stage.Run(residual, out);
}

}  // namespace quorbelix::uhd_source
