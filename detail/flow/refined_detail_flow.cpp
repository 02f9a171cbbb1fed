#include "detail/flow/refined_detail_flow.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/dense_flow_run.h"
#include "detail/flow/refined_flow_internal.h"
#include "imaging/all_finite.h"
#include "imaging/stripe_filters.h"
#include "imaging/task_group.h"

namespace quorbelix {

using refined_flow::Falloff;
using refined_flow::Hypot;
using refined_flow::Inside;
using refined_flow::SampleBilinear;

namespace {

constexpr int kCoarseSide = 512;   // the larger side of the coarse pass, at most
constexpr int kSeededSide = 1024;  // the larger side of the seeded entry's working grid, at most

Status Cancelled() { return Status::Error(StatusCode::kCancelled, "Detail consistency cancelled"); }
Status Nonfinite() { return Status::Error(StatusCode::kInternal, "Nonfinite refined flow"); }

bool ValidCrop(const cv::Mat& crop) {
  const auto side_ok = [](int side) { return side >= 64 && side <= 2048; };
  return crop.type() == CV_32FC3 && crop.dims == 2 && side_ok(crop.cols) && side_ok(crop.rows) &&
         AllFinite(crop);
}

bool ValidCrops(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && ValidCrop(a) && ValidCrop(b);
}

bool ValidSeeds(const cv::Mat& forward, const cv::Mat& backward) {
  return !forward.empty() && forward.type() == CV_32FC2 && backward.type() == CV_32FC2 && forward.dims == 2 &&
         backward.dims == 2 && forward.size() == backward.size() && AllFinite(forward) && AllFinite(backward);
}

// Grey levels on the 0..255 scale the flow solver expects.
cv::Mat Grey255(const cv::Mat& rgb) {
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  grey.convertTo(grey, CV_32F, 255.0);
  return grey;
}

// The flow brought to `size`: copied when it already has it, else resized bilinearly with each
// component scaled by the ratio of the sides in single precision.
cv::Mat ResizeFlow(const cv::Mat& flow, cv::Size size) {
  if (flow.size() == size) return flow.clone();
  cv::Mat resized;
  cv::resize(flow, resized, size, 0.0, 0.0, cv::INTER_LINEAR);
  const float sx = static_cast<float>(size.width) / static_cast<float>(flow.cols);
  const float sy = static_cast<float>(size.height) / static_cast<float>(flow.rows);
  ForRows(resized.rows, resized.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec2f* v = resized.ptr<cv::Vec2f>(y);
      for (int x = 0; x < resized.cols; ++x) v[x] = {v[x][0] * sx, v[x][1] * sy};
    }
  });
  return resized;
}

// Both flows of a pair brought to `size` as ResizeFlow brings each, the backward one on a task of
// its own (the resize runs on one thread while another row loop holds OpenCV's).
void ResizeFlowPair(const cv::Mat& forward, const cv::Mat& backward, cv::Size size, cv::Mat& resized_forward,
                    cv::Mat& resized_backward) {
  cv::Mat other;
  TaskGroup task;
  task.Run([&] { other = ResizeFlow(backward, size); });
  resized_forward = ResizeFlow(forward, size);
  task.Wait();
  resized_backward = other;
}

bool Finite(const cv::Mat& forward, const cv::Mat& backward) {
  return AllFinite(forward) && AllFinite(backward);
}

// One forward and one backward flow, on the lease or the CPU (from the images' expansions when
// both are given). With `refine` the flows hold their seeds on entry and the 15-pixel window
// refines them.
Status FlowPair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward, bool refine,
                AcceleratedDenseFlow* lease, const CancelCallback& cancel,
                const FarnebackExpansion* prev_expansion = nullptr,
                const FarnebackExpansion* next_expansion = nullptr) {
  if (lease != nullptr) return lease->ComputePair(prev, next, forward, backward, refine, cancel);
  const FarnebackSettings& settings = refine ? kRefineFarneback : kCoarseFarneback;
  if (prev_expansion != nullptr && next_expansion != nullptr) {
    return FarnebackPairCpu(*prev_expansion, *next_expansion, forward, backward, settings, cancel,
                            Cancelled());
  }
  return FarnebackPairCpu(prev, next, forward, backward, settings, cancel, Cancelled());
}

// The seeded pass on grey images A and B; forward and backward hold the seeds on entry and the
// fused flows on success. The seeds' memory is the caller's own (no other image shares it): the
// CPU pair only reads the seeds and gives its flows in new images, so the fusion is written over
// the seeds; a lease may write its flows where the seeds are, so it is given copies.
Status RefineSeededFlowImpl(const cv::Mat& grey_a, const cv::Mat& grey_b, cv::Mat& forward, cv::Mat& backward,
                            const CancelCallback& cancel, AcceleratedDenseFlow* lease,
                            const FarnebackExpansion* expansion_a = nullptr,
                            const FarnebackExpansion* expansion_b = nullptr) {
  cv::Mat fused_forward = lease != nullptr ? forward.clone() : forward;
  cv::Mat fused_backward = lease != nullptr ? backward.clone() : backward;
  if (Status s = FlowPair(grey_a, grey_b, forward, backward, true, lease, cancel, expansion_a, expansion_b);
      !s.ok())
    return s;
  if (CancelRequested(cancel)) return Cancelled();
  refined_flow::FuseRefinedFlowPair(forward, backward, fused_forward, fused_backward);
  forward = fused_forward;
  backward = fused_backward;
  if (CancelRequested(cancel)) return Cancelled();
  return Status::Ok();
}

Status EstimateRefinedDetailFlowImpl(const cv::Mat& a, const cv::Mat& b, cv::Mat& forward, cv::Mat& backward,
                                     const CancelCallback& cancel, AcceleratedDenseFlow* lease) {
  if (CancelRequested(cancel)) return Cancelled();
  try {
    const cv::Mat grey_a = Grey255(a);
    const cv::Mat grey_b = Grey255(b);
    const double s = static_cast<double>(kCoarseSide) / std::max(a.cols, a.rows);
    const double p = std::min(s, 1.0);
    cv::Mat coarse_a;
    cv::Mat coarse_b;
    cv::resize(grey_a, coarse_a, cv::Size(), p, p, cv::INTER_AREA);
    cv::resize(grey_b, coarse_b, coarse_a.size(), 0.0, 0.0, cv::INTER_AREA);
    cv::Mat f;
    cv::Mat bw;
    if (Status st = FlowPair(coarse_a, coarse_b, f, bw, false, lease, cancel); !st.ok()) return st;
    if (CancelRequested(cancel)) return Cancelled();
    if (s < 1.0) {
      ResizeFlowPair(f, bw, a.size(), f, bw);
      if (Status st = RefineSeededFlowImpl(grey_a, grey_b, f, bw, cancel, lease); !st.ok()) return st;
    }
    if (!Finite(f, bw)) return Nonfinite();
    forward = f;
    backward = bw;
    return Status::Ok();
  } catch (const std::exception& e) {  // OpenCV's errors and exhausted memory
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

// The working grid of the seeded entry: the crop's size, area-scaled when its larger side passes
// kSeededSide.
cv::Size SeededGrid(cv::Size size) {
  const int m = std::max(size.width, size.height);
  if (m <= kSeededSide) return size;
  const auto scaled = [m](int side) {
    return std::max(1, static_cast<int>(std::round(static_cast<double>(side) * kSeededSide / m)));
  };
  return cv::Size(scaled(size.width), scaled(size.height));
}

Status RefineFromSeedImpl(const SeededFlowCrop& a, const SeededFlowCrop& b, const cv::Mat& seed_forward,
                          const cv::Mat& seed_backward, cv::Mat& forward, cv::Mat& backward,
                          const CancelCallback& cancel, AcceleratedDenseFlow* lease, int* working_side) {
  if (!a.error.empty()) return Status::Error(StatusCode::kInternal, a.error);
  if (!b.error.empty()) return Status::Error(StatusCode::kInternal, b.error);
  try {
    const cv::Size grid = a.grey.size();
    cv::Mat f;
    cv::Mat bw;
    ResizeFlowPair(seed_forward, seed_backward, grid, f, bw);
    const bool expanded = !a.expansion.levels.empty() && !b.expansion.levels.empty();
    if (Status st =
            RefineSeededFlowImpl(a.grey, b.grey, f, bw, cancel, lease, expanded ? &a.expansion : nullptr,
                                 expanded ? &b.expansion : nullptr);
        !st.ok())
      return st;
    if (grid != a.size) {
      ResizeFlowPair(f, bw, a.size, f, bw);
    }
    if (!Finite(f, bw)) return Nonfinite();
    forward = f;
    backward = bw;
    if (working_side != nullptr) *working_side = std::max(grid.width, grid.height);
    return Status::Ok();
  } catch (const std::exception& e) {  // OpenCV's errors and exhausted memory
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

}  // namespace

namespace refined_flow {

namespace {

// Rows [rows.start, rows.end) of FuseRefinedFlow.
void FuseRefinedRows(const cv::Mat& refined, const cv::Mat& other, cv::Mat& seed, const cv::Range& rows) {
  const int width = other.cols;
  const int height = other.rows;
  for (int y = rows.start; y < rows.end; ++y) {
    const cv::Vec2f* r = refined.ptr<cv::Vec2f>(y);
    cv::Vec2f* s = seed.ptr<cv::Vec2f>(y);
    for (int x = 0; x < seed.cols; ++x) {
      const float qx = static_cast<float>(x) + r[x][0];
      const float qy = static_cast<float>(y) + r[x][1];
      if (!Inside(qx, qy, width, height)) continue;
      float back[2];
      SampleBilinear<2>(other, qx, qy, back);
      const float error = Hypot(r[x][0] + back[0], r[x][1] + back[1]);
      const float w = Falloff((error - 0.1f) * 4.0f);
      s[x][0] += (r[x][0] - s[x][0]) * w;
      s[x][1] += (r[x][1] - s[x][1]) * w;
    }
  }
}

}  // namespace

void FuseRefinedFlow(const cv::Mat& refined, const cv::Mat& other, cv::Mat& seed) {
  ForRows(seed.rows, seed.cols, [&](const cv::Range& rows) { FuseRefinedRows(refined, other, seed, rows); });
}

void FuseRefinedFlowPair(const cv::Mat& forward, const cv::Mat& backward, cv::Mat& forward_seed,
                         cv::Mat& backward_seed) {
  // Rows [0, h) fuse the forward flow, rows [h, 2h) the backward one.
  const int h = forward_seed.rows;
  ForRows(2 * h, forward_seed.cols, [&](const cv::Range& rows) {
    const cv::Range first(std::min(rows.start, h), std::min(rows.end, h));
    const cv::Range second(std::max(rows.start, h) - h, std::max(rows.end, h) - h);
    if (!first.empty()) FuseRefinedRows(forward, backward, forward_seed, first);
    if (!second.empty()) FuseRefinedRows(backward, forward, backward_seed, second);
  });
}

}  // namespace refined_flow

Status EstimateRefinedDetailFlow(const cv::Mat& a, const cv::Mat& b, cv::Mat& forward, cv::Mat& backward,
                                 const CancelCallback& cancel) {
  forward.release();
  backward.release();
  if (CancelRequested(cancel)) return Cancelled();
  if (!ValidCrops(a, b)) return Status::Error(StatusCode::kInvalidArgument, "Invalid detail flow inputs");
  return RunDenseFlow(a.cols, a.rows, cancel, Cancelled(), [&](AcceleratedDenseFlow* lease) {
    return EstimateRefinedDetailFlowImpl(a, b, forward, backward, cancel, lease);
  });
}

// The seeded pass's entry: both outputs released and the working side zeroed, then Cancelled()
// when the callback asks to stop.
Status SeededEntry(cv::Mat& forward, cv::Mat& backward, const CancelCallback& cancel, int* working_side) {
  forward.release();
  backward.release();
  if (working_side != nullptr) *working_side = 0;
  if (CancelRequested(cancel)) return Cancelled();
  return Status::Ok();
}

SeededFlowCrop PrepareSeededFlowCrop(const cv::Mat& crop, bool expand_for_cpu) {
  SeededFlowCrop prepared;
  prepared.size = crop.size();
  try {
    prepared.valid = ValidCrop(crop);
    if (!prepared.valid) return prepared;
    const cv::Size grid = SeededGrid(crop.size());
    cv::Mat work = crop;
    if (grid != crop.size()) cv::resize(crop, work, grid, 0.0, 0.0, cv::INTER_AREA);
    prepared.grey = Grey255(work);
    if (expand_for_cpu) prepared.expansion = ExpandFarnebackImage(prepared.grey, kRefineFarneback);
  } catch (const std::exception& e) {  // OpenCV's errors and exhausted memory
    prepared.grey.release();
    prepared.expansion = {};
    prepared.error = e.what();
    if (prepared.error.empty()) prepared.error = "Seeded detail flow preparation failed";
  }
  return prepared;
}

Status RefineDetailFlowFromSeed(const SeededFlowCrop& a, const SeededFlowCrop& b, const cv::Mat& seed_forward,
                                const cv::Mat& seed_backward, cv::Mat& forward, cv::Mat& backward,
                                const CancelCallback& cancel, int* working_side) {
  if (Status entry = SeededEntry(forward, backward, cancel, working_side); !entry.ok()) return entry;
  if (!a.valid || !b.valid || a.size != b.size || !ValidSeeds(seed_forward, seed_backward)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid seeded detail flow inputs");
  }
  return RunDenseFlow(a.size.width, a.size.height, cancel, Cancelled(), [&](AcceleratedDenseFlow* lease) {
    return RefineFromSeedImpl(a, b, seed_forward, seed_backward, forward, backward, cancel, lease,
                              working_side);
  });
}

Status RefineDetailFlowFromSeed(const cv::Mat& a, const cv::Mat& b, const cv::Mat& seed_forward,
                                const cv::Mat& seed_backward, cv::Mat& forward, cv::Mat& backward,
                                const CancelCallback& cancel, int* working_side) {
  // A cancelled call prepares nothing; the prepared call checks the crops and seeds.
  if (Status entry = SeededEntry(forward, backward, cancel, working_side); !entry.ok()) return entry;
  const bool cpu = CurrentDenseFlowOptions().backend == DenseFlowBackend::kCpu;
  return RefineDetailFlowFromSeed(PrepareSeededFlowCrop(a, cpu), PrepareSeededFlowCrop(b, cpu), seed_forward,
                                  seed_backward, forward, backward, cancel, working_side);
}

Status EstimateUhdEditFlow(const cv::Mat& edited, const cv::Mat& neutral, bool refine, cv::Mat& forward,
                           cv::Mat& backward, const CancelCallback& cancel) {
  forward.release();
  backward.release();
  const auto generation = [](const cv::Mat& m) {
    return m.type() == CV_32FC3 && m.rows == 512 && m.cols == 512;
  };
  if (!generation(edited) || !generation(neutral)) {
    return Status::Error(StatusCode::kInvalidArgument, "UHD edit motion needs 512 x 512 RGB generations.");
  }
  if (refine) return EstimateRefinedDetailFlow(edited, neutral, forward, backward, cancel);
  cv::Mat grey_edited;
  cv::Mat grey_neutral;
  try {
    grey_edited = Grey255(edited);
    grey_neutral = Grey255(neutral);
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
  return EstimateDenseFlowPair(grey_edited, grey_neutral, forward, backward, cancel);
}

ConfidenceCrop PrepareConfidenceCrop(const cv::Mat& crop) {
  ConfidenceCrop prepared;
  prepared.crop = crop;
  if (crop.empty() || crop.dims != 2 || crop.type() != CV_32FC3) return prepared;
  try {
    if (!AllFinite(crop)) return prepared;
    cv::Mat grey;
    cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
    StripeSobel(grey, prepared.gx, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
    StripeSobel(grey, prepared.gy, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
    prepared.valid = true;
  } catch (const std::exception&) {
    prepared.gx.release();
    prepared.gy.release();
  }
  return prepared;
}

cv::Mat DetailFlowConfidence(const ConfidenceCrop& prepared_a, const ConfidenceCrop& prepared_b,
                             const cv::Mat& forward, const cv::Mat& backward) {
  const cv::Mat& a = prepared_a.crop;
  const cv::Mat& b = prepared_b.crop;
  const auto flow_ok = [&](const cv::Mat& f) {
    return f.type() == CV_32FC2 && f.dims == 2 && f.size() == a.size();
  };
  if (!prepared_a.valid || !prepared_b.valid || b.size() != a.size() || !flow_ok(forward) ||
      !flow_ok(backward) || !Finite(forward, backward)) {
    return {};
  }
  try {
    const cv::Mat& gx_a = prepared_a.gx;
    const cv::Mat& gy_a = prepared_a.gy;
    const cv::Mat& gx_b = prepared_b.gx;
    const cv::Mat& gy_b = prepared_b.gy;
    const int width = a.cols;
    const int height = a.rows;
    // The edges' differences in single precision, as the falloffs are written.
    const float gradient_span = 0.12f - 0.02f;
    const float colour_span = 0.15f - 0.03f;
    cv::Mat confidence(a.size(), CV_32F, cv::Scalar(0));
    ForRows(height, width, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
        const cv::Vec3f* pa = a.ptr<cv::Vec3f>(y);
        const float* gxa = gx_a.ptr<float>(y);
        const float* gya = gy_a.ptr<float>(y);
        float* out = confidence.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
          const float qx = static_cast<float>(x) + f[x][0];
          const float qy = static_cast<float>(y) + f[x][1];
          if (!Inside(qx, qy, width, height)) continue;
          // b, its gradients and the backward flow share a's grid.
          const refined_flow::BilinearCell cell = refined_flow::CellAt(qx, qy, width, height);
          float gxq, gyq, colour[3], back[2];
          refined_flow::SampleCell<1>(gx_b, cell, &gxq);
          refined_flow::SampleCell<1>(gy_b, cell, &gyq);
          refined_flow::SampleCell<3>(b, cell, colour);
          refined_flow::SampleCell<2>(backward, cell, back);
          const float g = Hypot(gxa[x] - gxq, gya[x] - gyq);
          const float c = std::max({std::fabs(pa[x][0] - colour[0]), std::fabs(pa[x][1] - colour[1]),
                                    std::fabs(pa[x][2] - colour[2])});
          const float fb = Hypot(f[x][0] + back[0], f[x][1] + back[1]);
          out[x] =
              Falloff((g - 0.02f) / gradient_span) * Falloff((c - 0.03f) / colour_span) * Falloff(fb - 0.25f);
        }
      }
    });
    return confidence;
  } catch (const std::exception&) {
    return {};
  }
}

cv::Mat DetailFlowConfidence(const cv::Mat& a, const cv::Mat& b, const cv::Mat& forward,
                             const cv::Mat& backward) {
  const auto flow_ok = [&](const cv::Mat& f) {
    return f.type() == CV_32FC2 && f.dims == 2 && f.size() == a.size();
  };
  if (a.empty() || b.size() != a.size() || !flow_ok(forward) || !flow_ok(backward)) return {};
  return DetailFlowConfidence(PrepareConfidenceCrop(a), PrepareConfidenceCrop(b), forward, backward);
}

double ConfidentFraction(const cv::Mat& confidence) {
  if (confidence.empty() || confidence.type() != CV_32F) return 0.0;
  double sum = 0.0;
  for (int y = 0; y < confidence.rows; ++y) {
    const float* row = confidence.ptr<float>(y);
    for (int x = 0; x < confidence.cols; ++x) {
      const double t = std::clamp((static_cast<double>(row[x]) - 0.15) / (0.35 - 0.15), 0.0, 1.0);
      if (!std::isnan(t)) sum += t * t * (3.0 - 2.0 * t);
    }
  }
  return sum / static_cast<double>(confidence.total());
}

}  // namespace quorbelix
