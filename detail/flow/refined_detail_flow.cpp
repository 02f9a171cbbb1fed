#include "detail/flow/refined_detail_flow.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/dense_flow_run.h"
#include "detail/flow/flow_enlarge.h"
#include "detail/flow/lane_transpose.h"
#include "detail/flow/refined_flow_internal.h"
#include "imaging/all_finite.h"
#include "imaging/cpu_features.h"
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

}  // namespace

namespace refined_flow {

cv::Mat ResizeFlow(const cv::Mat& flow, cv::Size size, cv::MatAllocator* allocator) {
  if (flow.size() == size) return flow.clone();
  cv::Mat resized;
  resized.allocator = allocator;
  const float sx = static_cast<float>(size.width) / static_cast<float>(flow.cols);
  const float sy = static_cast<float>(size.height) / static_cast<float>(flow.rows);
  if (size.width >= flow.cols && size.height >= flow.rows) {
    resized.create(size, CV_32FC2);
    EnlargeFlowLinear(flow, resized, sx, sy, EnlargedVectors::kProduct);
    return resized;
  }
  cv::resize(flow, resized, size, 0.0, 0.0, cv::INTER_LINEAR);
  ForRows(resized.rows, resized.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec2f* v = resized.ptr<cv::Vec2f>(y);
      for (int x = 0; x < resized.cols; ++x) v[x] = {v[x][0] * sx, v[x][1] * sy};
    }
  });
  return resized;
}

}  // namespace refined_flow

namespace {

using refined_flow::ResizeFlow;

// Both flows of a pair brought to `size` as ResizeFlow brings each: enlarged in one pass of the row
// loop, else the backward one on a task of its own (the resize runs on one thread while another
// row loop holds OpenCV's).
void ResizeFlowPair(const cv::Mat& forward, const cv::Mat& backward, cv::Size size, cv::Mat& resized_forward,
                    cv::Mat& resized_backward, cv::MatAllocator* allocator = nullptr) {
  const cv::Size from = forward.size();
  if (backward.size() == from && size.width >= from.width && size.height >= from.height && size != from) {
    const cv::Mat flows[2] = {forward, backward};
    cv::Mat resized[2];
    for (cv::Mat& m : resized) {
      m.allocator = allocator;
      m.create(size, CV_32FC2);
    }
    EnlargeFlowPairLinear(flows, resized, static_cast<float>(size.width) / static_cast<float>(from.width),
                          static_cast<float>(size.height) / static_cast<float>(from.height),
                          EnlargedVectors::kProduct);
    resized_forward = resized[0];
    resized_backward = resized[1];
    return;
  }
  cv::Mat other;
  TaskGroup task;
  task.Run([&] { other = ResizeFlow(backward, size, allocator); });
  resized_forward = ResizeFlow(forward, size, allocator);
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
    // The seeded pass of prepared crops: its flows are fused into the seeds and let go.
    return FarnebackPairCpu(*prev_expansion, *next_expansion, forward, backward, settings, cancel,
                            Cancelled(), FlowPlaneAllocator());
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
    // Every frame's refinements make these planes at the same sizes: they come from the flows'
    // plane store, and so do the results brought to the crops' size.
    ResizeFlowPair(seed_forward, seed_backward, grid, f, bw, FlowPlaneAllocator());
    const bool expanded = !a.expansion.levels.empty() && !b.expansion.levels.empty();
    if (Status st =
            RefineSeededFlowImpl(a.grey, b.grey, f, bw, cancel, lease, expanded ? &a.expansion : nullptr,
                                 expanded ? &b.expansion : nullptr);
        !st.ok())
      return st;
    if (grid != a.size) {
      ResizeFlowPair(f, bw, a.size, f, bw, FlowPlaneAllocator());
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

#if defined(__x86_64__)
// Eight pixels at a time for the fusion and the confidence: each lane performs the scalar
// operations of refined_flow_internal.h in their order (single-precision products and sums, the
// error lengths' squares summed and rooted in double), so both paths give the same bits. No fused
// multiply-add is asked for, and this file is compiled without contraction.
namespace {
namespace lanes {

// Where eight bilinear samples read, as refined_flow::CellAt computes it for each: the cells'
// corner rows and columns clamped to the grid and their fractions clamped to [0, 1]. The points
// must be finite and inside for the answer to mean anything; any others still read inside the grid.
struct Cells {
  __m256i x0, x1, y0, y1;
  __m256 fx, fy;
};

// std::clamp(v, 0, 1): a value below 0 gives 0, above 1 gives 1, anything else (a NaN too) itself.
[[gnu::target("avx2")]] inline __m256 ClampUnit(__m256 v) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  v = _mm256_blendv_ps(v, one, _mm256_cmp_ps(one, v, _CMP_LT_OQ));
  return _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
}

[[gnu::target("avx2")]] inline Cells CellsAt(__m256 x, __m256 y, int cols, int rows) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i last_column = _mm256_set1_epi32(cols - 1);
  const __m256i last_row = _mm256_set1_epi32(rows - 1);
  const __m256i one = _mm256_set1_epi32(1);
  Cells c;
  c.x0 = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(_mm256_floor_ps(x)), zero), last_column);
  c.y0 = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(_mm256_floor_ps(y)), zero), last_row);
  c.x1 = _mm256_min_epi32(_mm256_add_epi32(c.x0, one), last_column);
  c.y1 = _mm256_min_epi32(_mm256_add_epi32(c.y0, one), last_row);
  c.fx = ClampUnit(_mm256_sub_ps(x, _mm256_cvtepi32_ps(c.x0)));
  c.fy = ClampUnit(_mm256_sub_ps(y, _mm256_cvtepi32_ps(c.y0)));
  return c;
}

// A plane read by the cells: its first float, its row step in floats, its channels and columns.
struct Plane {
  const float* data;
  int step;
  int channels;
  int cols;
};

inline Plane PlaneOf(const cv::Mat& m) {
  return {m.ptr<float>(), static_cast<int>(m.step1()), m.channels(), m.cols};
}

// The bilinear value of the eight cells from their corners' values (upper left, upper right,
// lower left, lower right), as refined_flow::SampleCell weighs them.
[[gnu::target("avx2")]] inline __m256 Blend(__m256 v00, __m256 v01, __m256 v10, __m256 v11, const Cells& c) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 gx = _mm256_sub_ps(one, c.fx);
  const __m256 top = _mm256_add_ps(_mm256_mul_ps(v00, gx), _mm256_mul_ps(v01, c.fx));
  const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(v10, gx), _mm256_mul_ps(v11, c.fx));
  return _mm256_add_ps(_mm256_mul_ps(top, _mm256_sub_ps(one, c.fy)), _mm256_mul_ps(bottom, c.fy));
}

// Channel `channel` of the plane sampled in the eight cells, as refined_flow::SampleCell.
[[gnu::target("avx2")]] inline __m256 SampleCells(const Plane& p, const Cells& c, int channel) {
  const __m256i step = _mm256_set1_epi32(p.step);
  const __m256i channels = _mm256_set1_epi32(p.channels);
  const __m256i offset = _mm256_set1_epi32(channel);
  const __m256i r0 = _mm256_add_epi32(_mm256_mullo_epi32(c.y0, step), offset);
  const __m256i r1 = _mm256_add_epi32(_mm256_mullo_epi32(c.y1, step), offset);
  const __m256i c0 = _mm256_mullo_epi32(c.x0, channels);
  const __m256i c1 = _mm256_mullo_epi32(c.x1, channels);
  return Blend(_mm256_i32gather_ps(p.data, _mm256_add_epi32(r0, c0), 4),
               _mm256_i32gather_ps(p.data, _mm256_add_epi32(r0, c1), 4),
               _mm256_i32gather_ps(p.data, _mm256_add_epi32(r1, c0), 4),
               _mm256_i32gather_ps(p.data, _mm256_add_epi32(r1, c1), 4), c);
}

// The four floats at data + offsets[l] for the eight cells l (both channels of a cell's left pixel
// in one of its rows, then of its right one), transposed: v[k] holds float k of every cell. Cells l
// and l + 4 share a vector's two halves until the transpose.
[[gnu::target("avx2")]] inline void CornerPairs(const float* data, const int (&offsets)[8], __m256 (&v)[4]) {
  for (int l = 0; l < 4; ++l)
    v[l] = _mm256_set_m128(_mm_loadu_ps(data + offsets[l + 4]), _mm_loadu_ps(data + offsets[l]));
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
  const __m256 t1 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 t2 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
  v[0] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
  v[1] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
  v[2] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
  v[3] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The two floats at data + offsets[l] for the eight cells l (a cell's left and right pixel in one
// of its rows of a one-channel plane), as the cells' left and right values.
[[gnu::target("avx2")]] inline void CornerSingles(const float* data, const int (&offsets)[8], __m256& left,
                                                  __m256& right) {
  __m128 pairs[4];
  for (int k = 0; k < 4; ++k) pairs[k] = TwoPairs(data + offsets[2 * k], data + offsets[2 * k + 1]);
  // Lanes of cells 0, 1 | 4, 5 and 2, 3 | 6, 7, two floats a cell.
  const __m256 first = _mm256_set_m128(pairs[2], pairs[0]);
  const __m256 second = _mm256_set_m128(pairs[3], pairs[1]);
  left = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
  right = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
}

// True when every cell has its right and lower neighbours.
[[gnu::target("avx2")]] inline bool AllAdjacent(const Cells& c) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i adjacent = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_sub_epi32(c.x1, c.x0), one),
                                            _mm256_cmpeq_epi32(_mm256_sub_epi32(c.y1, c.y0), one));
  return _mm256_movemask_epi8(adjacent) == -1;
}

// A one-channel plane sampled in the eight cells, as SampleCells samples it: where every cell has
// its right and lower neighbours, each of a cell's rows is read as the two floats of its pixels.
[[gnu::target("avx2")]] inline __m256 SampleCellsOfOne(const Plane& p, const Cells& c) {
  if (p.channels != 1 || !AllAdjacent(c)) return SampleCells(p, c, 0);
  const __m256i step = _mm256_set1_epi32(p.step);
  alignas(32) int upper[8];
  alignas(32) int lower[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(upper),
                     _mm256_add_epi32(_mm256_mullo_epi32(c.y0, step), c.x0));
  _mm256_store_si256(reinterpret_cast<__m256i*>(lower),
                     _mm256_add_epi32(_mm256_mullo_epi32(c.y1, step), c.x0));
  __m256 v00, v01, v10, v11;
  CornerSingles(p.data, upper, v00, v01);
  CornerSingles(p.data, lower, v10, v11);
  return Blend(v00, v01, v10, v11, c);
}

// The three channels of a three-channel plane sampled in the eight cells, as SampleCells samples
// each. Where every cell has its right and lower neighbours and a pixel after them in its rows,
// each of a cell's rows is read as the eight floats from its left pixel and the eight cells' reads
// are transposed; elsewhere the corners are gathered.
[[gnu::target("avx2")]] inline void SampleCellsOfThree(const Plane& p, const Cells& c, __m256 (&out)[3]) {
  const __m256i room = _mm256_cmpgt_epi32(_mm256_set1_epi32(p.cols - 2), c.x0);  // x0 <= cols - 3
  if (p.channels != 3 || !AllAdjacent(c) || _mm256_movemask_epi8(room) != -1) {
    for (int channel = 0; channel < 3; ++channel) out[channel] = SampleCells(p, c, channel);
    return;
  }
  const __m256i step = _mm256_set1_epi32(p.step);
  const __m256i column = _mm256_mullo_epi32(c.x0, _mm256_set1_epi32(3));
  alignas(32) int offsets[2][8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offsets[0]),
                     _mm256_add_epi32(_mm256_mullo_epi32(c.y0, step), column));
  _mm256_store_si256(reinterpret_cast<__m256i*>(offsets[1]),
                     _mm256_add_epi32(_mm256_mullo_epi32(c.y1, step), column));
  // rows[r][k]: float k from the left pixel of every cell's row r (k < 3 its channels, 3..5 the
  // right pixel's).
  __m256 rows[2][8];
  for (int r = 0; r < 2; ++r) {
    for (int l = 0; l < 8; ++l) rows[r][l] = _mm256_loadu_ps(p.data + offsets[r][l]);
    Transpose8(rows[r]);
  }
  for (int channel = 0; channel < 3; ++channel)
    out[channel] = Blend(rows[0][channel], rows[0][channel + 3], rows[1][channel], rows[1][channel + 3], c);
}

// Both channels of a two-channel plane sampled in the eight cells, as SampleCells samples each.
// Where every cell has its right and lower neighbours, each of a cell's two rows is read as the
// four floats of its two pixels and the eight cells' reads are transposed; elsewhere the corners
// are gathered.
[[gnu::target("avx2")]] inline void SampleCellsOfTwo(const Plane& p, const Cells& c, __m256& first,
                                                     __m256& second) {
  if (p.channels != 2 || !AllAdjacent(c)) {
    first = SampleCells(p, c, 0);
    second = SampleCells(p, c, 1);
    return;
  }
  const __m256i step = _mm256_set1_epi32(p.step);
  const __m256i column = _mm256_slli_epi32(c.x0, 1);
  alignas(32) int upper[8];
  alignas(32) int lower[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(upper),
                     _mm256_add_epi32(_mm256_mullo_epi32(c.y0, step), column));
  _mm256_store_si256(reinterpret_cast<__m256i*>(lower),
                     _mm256_add_epi32(_mm256_mullo_epi32(c.y1, step), column));
  __m256 top[4];
  __m256 bottom[4];
  CornerPairs(p.data, upper, top);
  CornerPairs(p.data, lower, bottom);
  first = Blend(top[0], top[2], bottom[0], bottom[2], c);
  second = Blend(top[1], top[3], bottom[1], bottom[3], c);
}

// Four lanes' lengths: the squares summed in double, rooted, rounded to single precision.
[[gnu::target("avx2")]] inline __m128 HalfLength(__m128 a, __m128 b) {
  const __m256d x = _mm256_cvtps_pd(a);
  const __m256d y = _mm256_cvtps_pd(b);
  return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y))));
}

// refined_flow::Hypot of each lane.
[[gnu::target("avx2")]] inline __m256 Hypot(__m256 a, __m256 b) {
  const __m256 length = _mm256_set_m128(HalfLength(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1)),
                                        HalfLength(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b)));
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 infinite = _mm256_or_ps(_mm256_cmp_ps(_mm256_and_ps(a, magnitude), inf, _CMP_EQ_OQ),
                                       _mm256_cmp_ps(_mm256_and_ps(b, magnitude), inf, _CMP_EQ_OQ));
  return _mm256_blendv_ps(length, inf, infinite);
}

// refined_flow::Falloff of each lane.
[[gnu::target("avx2")]] inline __m256 Falloff(__m256 t) {
  const __m256 nan = _mm256_cmp_ps(t, t, _CMP_UNORD_Q);
  t = ClampUnit(t);
  const __m256 s = _mm256_mul_ps(_mm256_mul_ps(t, t),
                                 _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), t)));
  return _mm256_andnot_ps(nan, _mm256_sub_ps(_mm256_set1_ps(1.0f), s));
}

// The 64-bit quarters of m in the order 0, 2, 1, 3.
[[gnu::target("avx2")]] inline __m256 InOrder(__m256 m) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(m), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The two components of eight interleaved vectors starting at v.
[[gnu::target("avx2")]] inline void LoadVectors(const float* v, __m256& first, __m256& second) {
  const __m256 a = _mm256_loadu_ps(v);
  const __m256 b = _mm256_loadu_ps(v + 8);
  first = InOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  second = InOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

[[gnu::target("avx2")]] inline void StoreVectors(float* v, __m256 first, __m256 second) {
  const __m256 low = _mm256_unpacklo_ps(first, second);
  const __m256 high = _mm256_unpackhi_ps(first, second);
  _mm256_storeu_ps(v, _mm256_permute2f128_ps(low, high, 0x20));
  _mm256_storeu_ps(v + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// The lanes' x and y: x..x+7 in single precision, and y.
[[gnu::target("avx2")]] inline __m256 Columns(int x) {
  return _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)),
                       _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f));
}

// refined_flow::Inside of each lane.
[[gnu::target("avx2")]] inline __m256 Inside(__m256 x, __m256 y, int width, int height) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 right = _mm256_set1_ps(static_cast<float>(width - 1));
  const __m256 bottom = _mm256_set1_ps(static_cast<float>(height - 1));
  return _mm256_and_ps(
      _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ), _mm256_cmp_ps(y, zero, _CMP_GE_OQ)),
      _mm256_and_ps(_mm256_cmp_ps(x, right, _CMP_LE_OQ), _mm256_cmp_ps(y, bottom, _CMP_LE_OQ)));
}

}  // namespace lanes
}  // namespace
#endif

namespace refined_flow {

namespace {

#if defined(__x86_64__)
// Row y of FuseRefinedRows in eights from the start; returns the first pixel left.
[[gnu::target("avx2")]] int FuseRowAvx2(const float* r, const cv::Mat& other, int y, int count, float* s) {
  const lanes::Plane back = lanes::PlaneOf(other);
  const __m256 row = _mm256_set1_ps(static_cast<float>(y));
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256 r0, r1;
    lanes::LoadVectors(r + 2 * x, r0, r1);
    const __m256 qx = _mm256_add_ps(lanes::Columns(x), r0);
    const __m256 qy = _mm256_add_ps(row, r1);
    const __m256 inside = lanes::Inside(qx, qy, other.cols, other.rows);
    if (_mm256_movemask_ps(inside) == 0) continue;
    const lanes::Cells cells = lanes::CellsAt(qx, qy, other.cols, other.rows);
    __m256 b0, b1;
    lanes::SampleCellsOfTwo(back, cells, b0, b1);
    const __m256 error = lanes::Hypot(_mm256_add_ps(r0, b0), _mm256_add_ps(r1, b1));
    const __m256 w =
        lanes::Falloff(_mm256_mul_ps(_mm256_sub_ps(error, _mm256_set1_ps(0.1f)), _mm256_set1_ps(4.0f)));
    __m256 s0, s1;
    lanes::LoadVectors(s + 2 * x, s0, s1);
    const __m256 n0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_sub_ps(r0, s0), w));
    const __m256 n1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_sub_ps(r1, s1), w));
    lanes::StoreVectors(s + 2 * x, _mm256_blendv_ps(s0, n0, inside), _mm256_blendv_ps(s1, n1, inside));
  }
  return x;
}
#endif

// Rows [rows.start, rows.end) of FuseRefinedFlow.
void FuseRefinedRows(const cv::Mat& refined, const cv::Mat& other, cv::Mat& seed, const cv::Range& rows) {
  const int width = other.cols;
  const int height = other.rows;
  const bool avx2 = CpuHasAvx2AndFma();
  for (int y = rows.start; y < rows.end; ++y) {
    const cv::Vec2f* r = refined.ptr<cv::Vec2f>(y);
    cv::Vec2f* s = seed.ptr<cv::Vec2f>(y);
    int x = 0;
#if defined(__x86_64__)
    if (avx2) x = FuseRowAvx2(refined.ptr<float>(y), other, y, seed.cols, seed.ptr<float>(y));
#endif
    for (; x < seed.cols; ++x) {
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
    if (grid != crop.size()) StripeAreaReduce(crop, work, grid);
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

namespace {

// What the confidence of one row reads and writes.
struct ConfidenceRow {
  const float* forward;  // the row's flow, two floats a pixel
  const float* a;        // crop a's row, three floats a pixel
  const float* gx_a;
  const float* gy_a;
  float* out;
  int y;
};

#if defined(__x86_64__)
// The row's confidence in eights from the start, each lane as the scalar loop computes it, zero
// where the target is outside; returns the first pixel left.
[[gnu::target("avx2")]] int ConfidenceRowAvx2(const ConfidenceRow& row, const cv::Mat& gx_b,
                                              const cv::Mat& gy_b, const cv::Mat& b, const cv::Mat& backward,
                                              float gradient_span, float colour_span) {
  const int width = b.cols;
  const int height = b.rows;
  const lanes::Plane planes[4] = {lanes::PlaneOf(gx_b), lanes::PlaneOf(gy_b), lanes::PlaneOf(b),
                                  lanes::PlaneOf(backward)};
  const __m256 y = _mm256_set1_ps(static_cast<float>(row.y));
  const __m256i rgb = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 f0, f1;
    lanes::LoadVectors(row.forward + 2 * x, f0, f1);
    const __m256 qx = _mm256_add_ps(lanes::Columns(x), f0);
    const __m256 qy = _mm256_add_ps(y, f1);
    const __m256 inside = lanes::Inside(qx, qy, width, height);
    if (_mm256_movemask_ps(inside) == 0) {
      _mm256_storeu_ps(row.out + x, _mm256_setzero_ps());
      continue;
    }
    const lanes::Cells cells = lanes::CellsAt(qx, qy, width, height);
    const __m256 g =
        lanes::Hypot(_mm256_sub_ps(_mm256_loadu_ps(row.gx_a + x), lanes::SampleCellsOfOne(planes[0], cells)),
                     _mm256_sub_ps(_mm256_loadu_ps(row.gy_a + x), lanes::SampleCellsOfOne(planes[1], cells)));
    __m256 colour_at[3];
    lanes::SampleCellsOfThree(planes[2], cells, colour_at);
    // a's own colours: read as eight floats from each pixel and transposed where the row has room
    // for the last read, else gathered.
    __m256 own_colour[8];
    const bool room = x + 10 <= width;
    if (room) {
      for (int l = 0; l < 8; ++l) own_colour[l] = _mm256_loadu_ps(row.a + 3 * (x + l));
      Transpose8(own_colour);
    }
    __m256 c = _mm256_setzero_ps();
    for (int channel = 0; channel < 3; ++channel) {
      const __m256 own = room ? own_colour[channel] : _mm256_i32gather_ps(row.a + 3 * x + channel, rgb, 4);
      const __m256 d = _mm256_and_ps(_mm256_sub_ps(own, colour_at[channel]), magnitude);
      // std::max over the three keeps the first of equal values: c < d ? d : c.
      c = channel == 0 ? d : _mm256_max_ps(d, c);
    }
    __m256 back0, back1;
    lanes::SampleCellsOfTwo(planes[3], cells, back0, back1);
    const __m256 fb = lanes::Hypot(_mm256_add_ps(f0, back0), _mm256_add_ps(f1, back1));
    const __m256 gradient =
        lanes::Falloff(_mm256_div_ps(_mm256_sub_ps(g, _mm256_set1_ps(0.02f)), _mm256_set1_ps(gradient_span)));
    const __m256 colour =
        lanes::Falloff(_mm256_div_ps(_mm256_sub_ps(c, _mm256_set1_ps(0.03f)), _mm256_set1_ps(colour_span)));
    const __m256 agreement = lanes::Falloff(_mm256_sub_ps(fb, _mm256_set1_ps(0.25f)));
    const __m256 value = _mm256_mul_ps(_mm256_mul_ps(gradient, colour), agreement);
    _mm256_storeu_ps(row.out + x, _mm256_and_ps(inside, value));
  }
  return x;
}
#endif

}  // namespace

cv::Mat DetailFlowConfidence(const ConfidenceCrop& prepared_a, const ConfidenceCrop& prepared_b,
                             const cv::Mat& forward, const cv::Mat& backward, cv::MatAllocator* allocator) {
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
    // Every value is written below: zero where the target is outside b.
    cv::Mat confidence;
    confidence.allocator = allocator;
    confidence.create(a.size(), CV_32F);
    const bool avx2 = CpuHasAvx2AndFma();
    ForRows(height, width, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
        const cv::Vec3f* pa = a.ptr<cv::Vec3f>(y);
        const float* gxa = gx_a.ptr<float>(y);
        const float* gya = gy_a.ptr<float>(y);
        float* out = confidence.ptr<float>(y);
        int x = 0;
#if defined(__x86_64__)
        if (avx2) {
          const ConfidenceRow row = {forward.ptr<float>(y), a.ptr<float>(y), gxa, gya, out, y};
          x = ConfidenceRowAvx2(row, gx_b, gy_b, b, backward, gradient_span, colour_span);
        }
#endif
        for (; x < width; ++x) {
          const float qx = static_cast<float>(x) + f[x][0];
          const float qy = static_cast<float>(y) + f[x][1];
          out[x] = 0.0f;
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
