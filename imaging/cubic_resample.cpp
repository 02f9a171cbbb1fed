#include "imaging/cubic_resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "imaging/cpu_features.h"
#include "imaging/stripe_filters.h"

namespace quorbelix {
namespace {

constexpr const char* kInvalidPerspective = "Invalid perspective resample.";
constexpr const char* kInvalidRemap = "Invalid remap resample.";
constexpr const char* kSingular = "Singular resample map.";
constexpr const char* kUnbounded = "Unbounded resample map.";
constexpr const char* kCancelled = "Resampling cancelled.";
constexpr const char* kOutOfMemory = "Resampling ran out of memory.";
constexpr const char* kFailedPrefix = "Resampling failed: ";

double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

double ShapeBlend(double magnification) {
  if (std::isnan(magnification)) return 0.0;
  return Smoothstep(std::clamp(4.0 * (magnification - 1.0), 0.0, 1.0));
}

bool IsKeys(const CubicShape& shape) { return shape.b == 0.0 && shape.c == 0.75; }

// Closed forms of the sharp cubic's weights.
double KeysNear(double t) { return (1.25 * t - 2.25) * t * t + 1.0; }
double KeysFar(double u) { return ((-0.75 * u + 3.75) * u - 6.0) * u + 3.0; }

bool IsUsableImage(const cv::Mat& image) {
  return !image.empty() && image.depth() == CV_32F && image.channels() >= 1 && image.channels() <= 4 &&
         image.dims == 2;
}

bool IsUsableShapeAndSigma(const ResampleOptions& options) {
  return std::isfinite(options.shape.b) && std::isfinite(options.shape.c) &&
         std::isfinite(options.prefilter_sigma) && options.prefilter_sigma >= 0.0 &&
         options.prefilter_sigma <= 64.0 &&
         (options.prefilter_kernel == 0 ||
          (options.prefilter_kernel > 0 && options.prefilter_kernel <= 1025 &&
           options.prefilter_kernel % 2 == 1));
}

// A float image read by the point sampler. Only rows [first_row, first_row + rows held) need be in
// memory: data points at row first_row, and the sampler never reads a row outside what it holds.
struct SampleSource {
  const float* data = nullptr;
  std::size_t step = 0;  // floats per row
  int width = 0;
  int height = 0;
  int first_row = 0;
};

SampleSource SourceOf(const cv::Mat& image) {
  return {image.ptr<float>(0), image.step1(), image.cols, image.rows};
}

// The two pieces of a cubic's kernel with their coefficients worked out once, each the same
// double as CubicKernel computes from the shape, so the weights are the same bits.
struct KernelPieces {
  bool keys = false;
  double near3 = 0.0, near2 = 0.0, near0 = 0.0;           // |x| < 1
  double far3 = 0.0, far2 = 0.0, far1 = 0.0, far0 = 0.0;  // 1 <= |x| < 2
  double at_one = 0.0;                                    // At(1.0), where the far piece starts

  explicit KernelPieces(const CubicShape& shape) : keys(IsKeys(shape)) {
    const double b = shape.b, c = shape.c;
    near3 = 12.0 - 9.0 * b - 6.0 * c;
    near2 = -18.0 + 12.0 * b + 6.0 * c;
    near0 = 6.0 - 2.0 * b;
    far3 = -b - 6.0 * c;
    far2 = 6.0 * b + 30.0 * c;
    far1 = -12.0 * b - 48.0 * c;
    far0 = 8.0 * b + 24.0 * c;
    at_one = At(1.0);
  }

  // CubicKernel(shape, x).
  double At(double x) const {
    const double a = std::fabs(x);
    if (a < 1.0) return (near3 * a * a * a + near2 * a * a + near0) / 6.0;
    if (a < 2.0) return (far3 * a * a * a + far2 * a * a + far1 * a + far0) / 6.0;
    return 0.0;
  }

  // CubicTapWeights(shape, t, weights).
  void TapWeights(double t, double weights[4]) const {
    if (keys) {
      weights[0] = KeysFar(t + 1.0);
      weights[1] = KeysNear(t);
      weights[2] = KeysNear(1.0 - t);
    } else {
      weights[0] = At(t + 1.0);
      weights[1] = At(t);
      weights[2] = At(1.0 - t);
    }
    weights[3] = 1.0 - weights[0] - weights[1] - weights[2];
  }
};

struct Sampler {
  CubicShape shape;
  ResampleBorder border;
  ResampleClamp clamp;
  KernelPieces pieces{shape};
};

#if defined(__x86_64__)
#define QUORBELIX_AVX2 __attribute__((target("avx2")))

// std::clamp(value, low, high) in each lane: low when value < low, else high when high < value,
// else value.
QUORBELIX_AVX2 inline __m256d ClampLanes(__m256d value, __m256d low, __m256d high) {
  const __m256d above = _mm256_blendv_pd(value, high, _mm256_cmp_pd(high, value, _CMP_LT_OQ));
  return _mm256_blendv_pd(above, low, _mm256_cmp_pd(value, low, _CMP_LT_OQ));
}

// a + b with a as the first operand, which decides the NaN of the result when both are NaN (x86
// keeps the first operand's); the compiler would otherwise be free to swap them.
QUORBELIX_AVX2 inline __m256d AddInOrder(__m256d a, __m256d b) {
  __m256d sum;
  asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}

// Where the sixteen taps of a sample are: tap (j, i) of an interior sample is pixel i of the
// four from the sample's first column on row j of the four from its first row.
template <int N>
struct InteriorTaps {
  const float* base;  // the first tap
  std::size_t step;   // floats per row
  const float* At(int j, int i) const { return base + static_cast<std::size_t>(j) * step + i * N; }
};

// The taps of a sample on a replicated border that reaches past an edge: each of its rows and
// columns held to the source's, as SampleWith's border path holds them.
struct ClampedTaps {
  const float* rows[4];
  std::size_t columns[4];  // in floats
  const float* At(int j, int i) const { return rows[j] + columns[i]; }
};

// Whether the four rows of a sample's taps are one row (held to an edge the sample lies beyond),
// whose sums and range are then the same for each.
template <int N>
constexpr bool RowsRepeat(const InteriorTaps<N>&) {
  return false;
}
inline bool RowsRepeat(const ClampedTaps& at) { return at.rows[0] == at.rows[3]; }

// The sixteen taps of a sample with its channels (3 or 4) in the lanes of one vector: each lane
// performs SampleWith's operations for its channel in their order (this file is built without
// contraction into fused multiply-adds), so the results are the same bits. With 3 channels the fourth lane
// reads the float after each tap, which the caller keeps inside the tap's row; it is never written. The
// weights of tap i are wx[i * stride] and wy[i * stride].
//
// The contributing range is gathered row by row and each row's range then joined to the range of
// the rows before, which shortens its chain of dependent steps and gives the same bits as one pass
// over the taps in order: min(tap, low) keeps `low` unless the tap is smaller, so one pass keeps
// the first of the smallest taps (which matters for a zero's sign; a NaN is never kept and
// +infinity is where it starts), and joining a later part's result by min(later, earlier) keeps
// exactly that one too. Likewise for max. kEveryTapWeighted says that no weight is 0, so that
// no tap needs to be left out of the range.
template <int N, bool kTrackRange, bool kEveryTapWeighted = false, typename Taps>
QUORBELIX_AVX2 inline void TapsAvx2(const Taps& at, const double* wx, const double* wy, std::size_t stride,
                                    ResampleClamp clamp, float* out) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d none_low = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d none_high = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
  __m256d sum = zero;
  __m256d low = none_low, high = none_high;
  // Rows that repeat the first are summed and ranged once.
  const bool same_rows = RowsRepeat(at);
  __m256d row_sum = zero;
  __m256d row_low = none_low, row_high = none_high;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const bool ranged = kTrackRange && (kEveryTapWeighted || wy[j * stride] != 0.0);
    if (j == 0 || !same_rows) {
      __m256d taps[4];
      row_sum = zero;
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        taps[i] = _mm256_cvtps_pd(_mm_loadu_ps(at.At(j, i)));
        row_sum = AddInOrder(row_sum, _mm256_mul_pd(_mm256_set1_pd(wx[i * stride]), taps[i]));
      }
      if (kTrackRange && (ranged || same_rows)) {
        row_low = none_low;
        row_high = none_high;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          if (!kEveryTapWeighted && wx[i * stride] == 0.0) continue;
          // Operand order as std::min(low, tap) and std::max(high, tap).
          row_low = _mm256_min_pd(taps[i], row_low);
          row_high = _mm256_max_pd(taps[i], row_high);
        }
      }
    }
    if (ranged) {
      low = _mm256_min_pd(row_low, low);
      high = _mm256_max_pd(row_high, high);
    }
    sum = AddInOrder(sum, _mm256_mul_pd(_mm256_set1_pd(wy[j * stride]), row_sum));
  }
  __m256d value = sum;
  if (clamp == ResampleClamp::kUnit) {
    value = ClampLanes(value, zero, _mm256_set1_pd(1.0));
  } else if (kTrackRange && _mm_comile_sd(_mm256_castpd256_pd128(low), _mm256_castpd256_pd128(high))) {
    value = ClampLanes(value, low, high);  // some tap contributed
  }
  const __m128 result = _mm256_cvtpd_ps(value);
  if constexpr (N == 4) {
    _mm_storeu_ps(out, result);
  } else {
    _mm_storel_pi(reinterpret_cast<__m64*>(out), result);
    _mm_store_ss(out + 2, _mm_movehl_ps(result, result));
  }
}

// TapsAvx2 for the taps of an interior sample from `base`.
template <int N, bool kTrackRange, bool kEveryTapWeighted = false>
QUORBELIX_AVX2 inline void InteriorTapsAvx2(const float* base, std::size_t step, const double* wx,
                                            const double* wy, std::size_t stride, ResampleClamp clamp,
                                            float* out) {
  TapsAvx2<N, kTrackRange, kEveryTapWeighted>(InteriorTaps<N>{base, step}, wx, wy, stride, clamp, out);
}

// KeysNear and KeysFar in each lane.
QUORBELIX_AVX2 inline __m256d KeysNearLanes(__m256d t) {
  const __m256d inner = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(1.25), t), _mm256_set1_pd(2.25));
  return _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(inner, t), t), _mm256_set1_pd(1.0));
}
QUORBELIX_AVX2 inline __m256d KeysFarLanes(__m256d u) {
  const __m256d inner = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-0.75), u), _mm256_set1_pd(3.75));
  const __m256d middle = _mm256_sub_pd(_mm256_mul_pd(inner, u), _mm256_set1_pd(6.0));
  return _mm256_add_pd(_mm256_mul_pd(middle, u), _mm256_set1_pd(3.0));
}

// The kernel's near piece, (near3 a^3 + near2 a^2 + near0) / 6, and its far piece in each lane,
// with KernelPieces::At's operations for that piece.
QUORBELIX_AVX2 inline __m256d NearPieceLanes(const KernelPieces& k, __m256d a) {
  const __m256d n3 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(k.near3), a), a), a);
  const __m256d n2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(k.near2), a), a);
  return _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(n3, n2), _mm256_set1_pd(k.near0)), _mm256_set1_pd(6.0));
}
QUORBELIX_AVX2 inline __m256d FarPieceLanes(const KernelPieces& k, __m256d a) {
  const __m256d f3 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(k.far3), a), a), a);
  const __m256d f2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(k.far2), a), a);
  const __m256d f1 = _mm256_mul_pd(_mm256_set1_pd(k.far1), a);
  const __m256d far = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(f3, f2), f1), _mm256_set1_pd(k.far0));
  return _mm256_div_pd(far, _mm256_set1_pd(6.0));
}

// KernelPieces::TapWeights for the fraction t in [0, 1] in each lane; weights[i] holds tap i of
// every lane. Each weight is KernelPieces::At at its distance, which for t in [0, 1] takes only
// one piece: t + 1 lies in [1, 2], where the far piece holds (0 from 2 on); t and 1 - t lie in
// [0, 1], where the near piece holds below 1 and the far piece's value at 1 (at_one) at 1.
QUORBELIX_AVX2 inline void TapWeightsLanes(const KernelPieces& k, __m256d t, __m256d weights[4]) {
  const __m256d one = _mm256_set1_pd(1.0);
  if (k.keys) {
    weights[0] = KeysFarLanes(_mm256_add_pd(t, one));
    weights[1] = KeysNearLanes(t);
    weights[2] = KeysNearLanes(_mm256_sub_pd(one, t));
  } else {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d at_one = _mm256_set1_pd(k.at_one);
    const __m256d far = _mm256_add_pd(t, one);
    weights[0] = _mm256_blendv_pd(_mm256_setzero_pd(), FarPieceLanes(k, far),
                                  _mm256_cmp_pd(far, _mm256_set1_pd(2.0), _CMP_LT_OQ));
    const __m256d near = _mm256_andnot_pd(sign, t);
    weights[1] = _mm256_blendv_pd(at_one, NearPieceLanes(k, near), _mm256_cmp_pd(near, one, _CMP_LT_OQ));
    const __m256d mirrored = _mm256_andnot_pd(sign, _mm256_sub_pd(one, t));
    weights[2] =
        _mm256_blendv_pd(at_one, NearPieceLanes(k, mirrored), _mm256_cmp_pd(mirrored, one, _CMP_LT_OQ));
  }
  weights[3] = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(one, weights[0]), weights[1]), weights[2]);
}
#endif

// The point sample of every channel at (x, y), accumulated in 64-bit floats. The contributing
// clamp and the zero border are template arguments, so the common cases carry no tests for them
// per tap.
template <int N, bool kTrackRange, bool kZeroBorder>
void SampleWith(const SampleSource& source, const Sampler& sampler, double x, double y, float* out) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    std::fill(out, out + N, 0.0f);
    return;
  }
  // Far outside the image every tap is skipped or clamped to the same edge pixel, so bounding the
  // position changes nothing and keeps floor() within int range.
  x = std::clamp(x, -8.0, source.width + 8.0);
  y = std::clamp(y, -8.0, source.height + 8.0);
  const int fx = static_cast<int>(std::floor(x));
  const int fy = static_cast<int>(std::floor(y));
  constexpr bool zero_border = kZeroBorder;
  if (zero_border && (fx < -3 || fy < -3 || fx > source.width + 2 || fy > source.height + 2)) {
    std::fill(out, out + N, 0.0f);
    return;
  }
  double wx[4], wy[4];
  sampler.pieces.TapWeights(std::clamp(x - fx, 0.0, 1.0), wx);
  sampler.pieces.TapWeights(std::clamp(y - fy, 0.0, 1.0), wy);

  constexpr bool track_range = kTrackRange;
  double sum[N] = {};
  // The contributing range; it stays inverted (low above high) while no tap contributed.
  double low[N], high[N];
  std::fill(low, low + N, std::numeric_limits<double>::infinity());
  std::fill(high, high + N, -std::numeric_limits<double>::infinity());
  auto widen = [&](double value, int c) {
    low[c] = std::min(low[c], value);
    high[c] = std::max(high[c], value);
  };

  if (fx >= 1 && fy >= 1 && fx + 2 < source.width && fy + 2 < source.height) {
    // All sixteen taps inside the image: the common case, without per-tap border handling.
    const float* base = source.data + static_cast<std::size_t>(fy - 1 - source.first_row) * source.step +
                        static_cast<std::size_t>(fx - 1) * N;
#if defined(__x86_64__)
    // Three channels take a fourth float beyond each tap: the vectors stay off the last column.
    if constexpr (N == 3 || N == 4) {
      if ((N == 4 || fx + 3 < source.width) && CpuHasAvx2AndFma()) {
        InteriorTapsAvx2<N, kTrackRange>(base, source.step, wx, wy, 1, sampler.clamp, out);
        return;
      }
    }
#endif
    // Fully unrolled, so that the sums and the range stay in registers.
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const float* row = base + static_cast<std::size_t>(j) * source.step;
      double row_sum[N] = {};
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int c = 0; c < N; ++c) row_sum[c] += wx[i] * static_cast<double>(row[i * N + c]);
      }
      if (track_range && wy[j] != 0.0) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          if (wx[i] == 0.0) continue;
#pragma GCC unroll 4
          for (int c = 0; c < N; ++c) widen(row[i * N + c], c);
        }
      }
#pragma GCC unroll 4
      for (int c = 0; c < N; ++c) sum[c] += wy[j] * row_sum[c];
    }
  } else {
    for (int j = 0; j < 4; ++j) {
      int row = fy - 1 + j;
      const bool row_outside = row < 0 || row >= source.height;
      if (row_outside && !zero_border) row = std::clamp(row, 0, source.height - 1);
      double row_sum[N] = {};
      for (int i = 0; i < 4; ++i) {
        int column = fx - 1 + i;
        const bool outside = row_outside || column < 0 || column >= source.width;
        const bool weighted = track_range && wx[i] != 0.0 && wy[j] != 0.0;
        if (outside && zero_border) {
          // A skipped tap reads as 0 and, when weighted, widens the range to include 0.
          for (int c = 0; c < N && weighted; ++c) widen(0.0, c);
          continue;
        }
        column = std::clamp(column, 0, source.width - 1);
        const float* pixel = source.data + static_cast<std::size_t>(row - source.first_row) * source.step +
                             static_cast<std::size_t>(column) * N;
        for (int c = 0; c < N; ++c) {
          row_sum[c] += wx[i] * static_cast<double>(pixel[c]);
          if (weighted) widen(pixel[c], c);
        }
      }
      for (int c = 0; c < N; ++c) sum[c] += wy[j] * row_sum[c];
    }
  }
  const bool contributed = low[0] <= high[0];
#pragma GCC unroll 4
  for (int c = 0; c < N; ++c) {
    double value = sum[c];
    if (sampler.clamp == ResampleClamp::kUnit) {
      value = std::clamp(value, 0.0, 1.0);
    } else if (track_range && contributed) {
      value = std::clamp(value, low[c], high[c]);
    }
    out[c] = static_cast<float>(value);
  }
}

using SampleFunction = void (*)(const SampleSource&, const Sampler&, double, double, float*);

template <int N>
SampleFunction SampleFunctionOf(const Sampler& sampler) {
  const bool track = sampler.clamp == ResampleClamp::kContributing;
  if (sampler.border == ResampleBorder::kZero)
    return track ? &SampleWith<N, true, true> : &SampleWith<N, false, true>;
  return track ? &SampleWith<N, true, false> : &SampleWith<N, false, false>;
}

Status CancelledStatus(cv::Mat& destination) {
  destination.release();
  return Status::Error(StatusCode::kCancelled, kCancelled);
}

// Runs a warp body and turns failures inside it into the resampler's statuses.
template <typename Body>
Status GuardResample(cv::Mat& destination, Body&& body) {
  try {
    return body();
  } catch (const cv::Exception& error) {
    destination.release();
    if (error.code == cv::Error::StsNoMem) return Status::Error(StatusCode::kInternal, kOutOfMemory);
    return Status::Error(StatusCode::kInternal, std::string(kFailedPrefix) + error.what());
  } catch (const std::bad_alloc&) {
    destination.release();
    return Status::Error(StatusCode::kInternal, kOutOfMemory);
  } catch (const std::exception& error) {
    destination.release();
    return Status::Error(StatusCode::kInternal, std::string(kFailedPrefix) + error.what());
  }
}

Status FastPerspective(const cv::Mat& source, const Matrix3& matrix, cv::Size size,
                       const ResampleOptions& options, cv::Mat& destination) {
  const cv::Matx33d m(matrix.data());
  const int flags = cv::INTER_CUBIC | (options.destination_to_source ? cv::WARP_INVERSE_MAP : 0);
  const int border =
      options.border == ResampleBorder::kReplicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
  cv::warpPerspective(source, destination, m, size, flags, border, cv::Scalar::all(0));
  if (options.clamp == ResampleClamp::kUnit) {
    cv::max(destination, 0.0, destination);
    cv::min(destination, 1.0, destination);
  }
  if (options.rows_written) options.rows_written(cv::Range(0, destination.rows), destination);
  if (CancelRequested(options.cancel)) return Status::Error(StatusCode::kCancelled, kCancelled);
  return Status::Ok();
}

// The source rectangle [lo, hi) along one axis that a prefiltered warp can reach.
std::pair<int, int> ReachableSpan(double smallest, double largest, int size, int half) {
  const int pad = half + 3;
  const double lo_value = std::clamp(std::floor(smallest) - pad, 0.0, static_cast<double>(size));
  const double hi_value = std::clamp(std::ceil(largest) + pad + 1.0, 0.0, static_cast<double>(size));
  int lo = static_cast<int>(lo_value);
  int hi = static_cast<int>(hi_value);
  lo = std::min(lo, std::max(size - half - 4, 0));
  hi = std::max(hi, std::min(size, half + 4));
  return {lo, hi};
}

// A destination pixel's source position through M (destination to source).
struct MappedPosition {
  double x, y;
};
inline MappedPosition MapThrough(const cv::Matx33d& m, int x, int y) {
  const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
  return {(m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w, (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w};
}

#if defined(__x86_64__)
// The source positions of four consecutive destination pixels, and which of them are sampled (bit
// l for lane l; the others are written as zeros).
struct FourPositions {
  __m256d x, y;
  int sampled;
};
#endif

// The rows [first, last] of a blurred rectangle of `height` rows that the point samples of one
// block of destination rows can read (the four taps around each position, clamped into the
// rectangle); empty (last < first) when the block samples nothing.
struct RowSpan {
  int first = std::numeric_limits<int>::max();
  int last = -1;
  int size() const { return last < first ? 0 : last - first + 1; }
};

// The sampling positions of a perspective warp: destination pixel (x, y) samples the image, whose
// origin is at `shift` in the source (a prefiltered warp's blurred rectangle; no shift otherwise),
// at its source position minus the shift; with `zero_outside`, a position beyond the source's
// reach is not sampled (written as zeros).
struct WarpPositions {
  cv::Matx33d m;
  int width;  // destination columns
  double shift_x, shift_y;
  double source_width, source_height;
  int rectangle_height;
  bool zero_outside;

  bool Samples(const MappedPosition& p) const {
    return !zero_outside ||
           (p.x > -2.0 && p.x < source_width + 1.0 && p.y > -2.0 && p.y < source_height + 1.0);
  }

  // The position of destination pixel (x, y) in the sampled image; false when it is not sampled.
  bool At(int x, int y, double& sx, double& sy) const {
    const MappedPosition p = MapThrough(m, x, y);
    sx = p.x - shift_x;
    sy = p.y - shift_y;
    return Samples(p);
  }

#if defined(__x86_64__)
  // At for the pixels (x .. x + 3, y), each lane with MapThrough's and Samples' operations.
  QUORBELIX_AVX2 FourPositions Four(int x, int y) const {
    const __m256d xs = _mm256_add_pd(_mm256_set1_pd(x), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
    const __m256d w = Row(2, xs, y);
    const __m256d px = _mm256_div_pd(Row(0, xs, y), w);
    const __m256d py = _mm256_div_pd(Row(1, xs, y), w);
    int sampled = 0xF;
    if (zero_outside) {
      const __m256d inside_x =
          _mm256_and_pd(_mm256_cmp_pd(px, _mm256_set1_pd(-2.0), _CMP_GT_OQ),
                        _mm256_cmp_pd(px, _mm256_set1_pd(source_width + 1.0), _CMP_LT_OQ));
      const __m256d inside_y =
          _mm256_and_pd(_mm256_cmp_pd(py, _mm256_set1_pd(-2.0), _CMP_GT_OQ),
                        _mm256_cmp_pd(py, _mm256_set1_pd(source_height + 1.0), _CMP_LT_OQ));
      sampled = _mm256_movemask_pd(_mm256_and_pd(inside_x, inside_y));
    }
    return {_mm256_sub_pd(px, _mm256_set1_pd(shift_x)), _mm256_sub_pd(py, _mm256_set1_pd(shift_y)), sampled};
  }

  // m(r, 0) * x + m(r, 1) * y + m(r, 2) for the columns in xs.
  QUORBELIX_AVX2 __m256d Row(int r, __m256d xs, int y) const {
    const __m256d xy = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m(r, 0)), xs), _mm256_set1_pd(m(r, 1) * y));
    return _mm256_add_pd(xy, _mm256_set1_pd(m(r, 2)));
  }
#endif

  RowSpan ReadRows(cv::Range rows) const {
    RowSpan span;
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < width; ++x) {
        const MappedPosition p = MapThrough(m, x, y);
        const double sy = p.y - shift_y;
        if (!Samples(p) || !std::isfinite(p.x - shift_x) || !std::isfinite(sy)) continue;
        // As the sampler bounds the position and clamps its taps.
        const int fy = static_cast<int>(std::floor(std::clamp(sy, -8.0, rectangle_height + 8.0)));
        span.first = std::min(span.first, std::clamp(fy - 1, 0, rectangle_height - 1));
        span.last = std::max(span.last, std::clamp(fy + 2, 0, rectangle_height - 1));
      }
    }
    return span;
  }
};

// The positions of a remap: the map's (x, y) at each destination pixel, all sampled.
struct RemapPositions {
  const cv::Mat& map;

  bool At(int x, int y, double& sx, double& sy) const {
    const cv::Vec2f& p = map.ptr<cv::Vec2f>(y)[x];
    sx = p[0];
    sy = p[1];
    return true;
  }

#if defined(__x86_64__)
  QUORBELIX_AVX2 FourPositions Four(int x, int y) const {
    const __m256 pairs = _mm256_loadu_ps(map.ptr<float>(y) + 2 * static_cast<std::size_t>(x));
    const __m256 split = _mm256_permutevar8x32_ps(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(split)), _mm256_cvtps_pd(_mm256_extractf128_ps(split, 1)),
            0xF};
  }
#endif
};

// One destination pixel: its sample, or zeros where it is not sampled.
template <int N, bool kTrackRange, bool kZeroBorder, typename Positions>
inline void SamplePixel(const SampleSource& source, const Sampler& sampler, const Positions& positions, int x,
                        int y, float* out) {
  double sx = 0.0, sy = 0.0;
  if (positions.At(x, y, sx, sy)) {
    SampleWith<N, kTrackRange, kZeroBorder>(source, sampler, sx, sy, out);
  } else {
    std::fill(out, out + N, 0.0f);
  }
}

// A destination row of `width` pixels, one pixel at a time.
template <int N, bool kTrackRange, bool kZeroBorder, typename Positions>
void SampleRow(const SampleSource& source, const Sampler& sampler, const Positions& positions, int y,
               int width, float* out) {
  for (int x = 0; x < width; ++x)
    SamplePixel<N, kTrackRange, kZeroBorder>(source, sampler, positions, x, y, out + x * N);
}

#if defined(__x86_64__)
// The taps of one lane of L, whose weights are L apart; `every_tap_weighted` when none is 0.
template <int N, bool kTrackRange, int L, typename Taps>
QUORBELIX_AVX2 inline void LaneTapsAvx2(const Taps& at, bool every_tap_weighted, const double* wx,
                                        const double* wy, ResampleClamp clamp, float* out) {
  if (kTrackRange && every_tap_weighted) {
    TapsAvx2<N, kTrackRange, true>(at, wx, wy, L, clamp, out);
  } else {
    TapsAvx2<N, kTrackRange>(at, wx, wy, L, clamp, out);
  }
}

// Where the taps of L (4 or 8) destination pixels of 3 or 4 channels are and how they are
// weighted: their positions, floors and tap weights in the lanes of vectors, each lane with
// SampleWith's operations in their order. A lane is interior when its sixteen taps lie inside the
// source, held when it is a finite position on a replicated border whose taps reach past an edge
// (with three channels, only while no tap is held to the last column, so that the float read after
// a tap stays inside its row); the other sampled lanes take SampleWith itself.
template <int L>
struct PlacedLanes {
  int sampled = 0;
  int interior = 0;
  int held = 0;
  int weighted = 0;  // lanes with no weight of 0
  alignas(64) double xs[L], ys[L];
  alignas(64) double wx[4 * L], wy[4 * L];  // tap i of lane l at [L * i + l]
  alignas(32) std::int32_t columns_at[L], rows_at[L];
};
using FourLanes = PlacedLanes<4>;

template <int N, bool kZeroBorder>
QUORBELIX_AVX2 inline void PlaceFour(const SampleSource& source, const Sampler& sampler,
                                     const FourPositions& p, FourLanes& f) {
  // Bounded as SampleWith bounds a position, which leaves an interior one as it is.
  const __m256d x = ClampLanes(p.x, _mm256_set1_pd(-8.0), _mm256_set1_pd(source.width + 8.0));
  const __m256d y = ClampLanes(p.y, _mm256_set1_pd(-8.0), _mm256_set1_pd(source.height + 8.0));
  const __m256d fx = _mm256_floor_pd(x);
  const __m256d fy = _mm256_floor_pd(y);
  // fx >= 1 && fx + 2 < width (+ 3 with three channels, whose vectors read a float beyond the
  // last tap), and the same for fy: false for a position that is not finite.
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d columns = _mm256_set1_pd(source.width - (N == 3 ? 3.0 : 2.0));
  const __m256d rows = _mm256_set1_pd(source.height - 2.0);
  const __m256d inside_columns =
      _mm256_and_pd(_mm256_cmp_pd(fx, one, _CMP_GE_OQ), _mm256_cmp_pd(fx, columns, _CMP_LT_OQ));
  const __m256d inside = _mm256_and_pd(
      inside_columns, _mm256_and_pd(_mm256_cmp_pd(fy, one, _CMP_GE_OQ), _mm256_cmp_pd(fy, rows, _CMP_LT_OQ)));
  f.sampled = p.sampled;
  f.interior = _mm256_movemask_pd(inside) & p.sampled;
  f.held = 0;
  if constexpr (!kZeroBorder) {
    const __m256d magnitude = _mm256_set1_pd(std::numeric_limits<double>::max());
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d finite = _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, p.x), magnitude, _CMP_LE_OQ),
                                         _mm256_cmp_pd(_mm256_andnot_pd(sign, p.y), magnitude, _CMP_LE_OQ));
    // With three channels the last column a tap is held to, max(fx + 2, 0), must come before the
    // source's last.
    const bool short_row = N == 3 && source.width < 2;
    const __m256d clear_of_last =
        N == 3 ? _mm256_cmp_pd(fx, columns, _CMP_LT_OQ) : _mm256_cmp_pd(fx, fx, _CMP_EQ_OQ);
    f.held =
        short_row ? 0 : _mm256_movemask_pd(_mm256_and_pd(finite, clear_of_last)) & p.sampled & ~f.interior;
  }
  _mm256_store_pd(f.xs, p.x);
  _mm256_store_pd(f.ys, p.y);
  f.weighted = 0;
  if ((f.interior | f.held) != 0) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d weights[4];
    __m256d some_zero = zero;
    TapWeightsLanes(sampler.pieces, ClampLanes(_mm256_sub_pd(x, fx), zero, one), weights);
    for (int i = 0; i < 4; ++i) {
      _mm256_store_pd(f.wx + 4 * i, weights[i]);
      some_zero = _mm256_or_pd(some_zero, _mm256_cmp_pd(weights[i], zero, _CMP_EQ_OQ));
    }
    TapWeightsLanes(sampler.pieces, ClampLanes(_mm256_sub_pd(y, fy), zero, one), weights);
    for (int i = 0; i < 4; ++i) {
      _mm256_store_pd(f.wy + 4 * i, weights[i]);
      some_zero = _mm256_or_pd(some_zero, _mm256_cmp_pd(weights[i], zero, _CMP_EQ_OQ));
    }
    f.weighted = ~_mm256_movemask_pd(some_zero) & 0xF;
    _mm_store_si128(reinterpret_cast<__m128i*>(f.columns_at), _mm256_cvttpd_epi32(fx));
    _mm_store_si128(reinterpret_cast<__m128i*>(f.rows_at), _mm256_cvttpd_epi32(fy));
  }
}

// The taps of a held lane: its rows and columns held to the source's.
template <int N, int L>
inline ClampedTaps HeldTaps(const SampleSource& source, const PlacedLanes<L>& f, int lane) {
  ClampedTaps at;
  for (int k = 0; k < 4; ++k) {
    const int row = std::clamp(f.rows_at[lane] - 1 + k, 0, source.height - 1);
    at.rows[k] = source.data + static_cast<std::size_t>(row - source.first_row) * source.step;
    at.columns[k] = static_cast<std::size_t>(std::clamp(f.columns_at[lane] - 1 + k, 0, source.width - 1)) * N;
  }
  return at;
}

// The first tap of an interior lane.
template <int N, int L>
inline const float* InteriorBase(const SampleSource& source, const PlacedLanes<L>& f, int lane) {
  return source.data + static_cast<std::size_t>(f.rows_at[lane] - 1 - source.first_row) * source.step +
         static_cast<std::size_t>(f.columns_at[lane] - 1) * N;
}

// One lane of L: the taps of an interior or held lane by TapsAvx2, as SampleWith would sum them,
// SampleWith itself for another sampled lane, zeros for a lane not sampled.
template <int N, bool kTrackRange, bool kZeroBorder, int L>
QUORBELIX_AVX2 inline void SampleLane(const SampleSource& source, const Sampler& sampler,
                                      const PlacedLanes<L>& f, int lane, float* out) {
  if ((f.interior >> lane) & 1) {
    LaneTapsAvx2<N, kTrackRange, L>(InteriorTaps<N>{InteriorBase<N>(source, f, lane), source.step},
                                    (f.weighted >> lane) & 1, f.wx + lane, f.wy + lane, sampler.clamp, out);
  } else if ((f.held >> lane) & 1) {
    LaneTapsAvx2<N, kTrackRange, L>(HeldTaps<N>(source, f, lane), (f.weighted >> lane) & 1, f.wx + lane,
                                    f.wy + lane, sampler.clamp, out);
  } else if ((f.sampled >> lane) & 1) {
    SampleWith<N, kTrackRange, kZeroBorder>(source, sampler, f.xs[lane], f.ys[lane], out);
  } else {
    std::fill(out, out + N, 0.0f);
  }
}

// Four destination pixels of 3 or 4 channels at once, with SampleWith's bits.
template <int N, bool kTrackRange, bool kZeroBorder>
QUORBELIX_AVX2 inline void SampleFourAvx2(const SampleSource& source, const Sampler& sampler,
                                          const FourPositions& p, float* out) {
  FourLanes f;
  PlaceFour<N, kZeroBorder>(source, sampler, p, f);
  for (int lane = 0; lane < 4; ++lane, out += N)
    SampleLane<N, kTrackRange, kZeroBorder>(source, sampler, f, lane, out);
}

// SampleRow four pixels at a time.
template <int N, bool kTrackRange, bool kZeroBorder, typename Positions>
QUORBELIX_AVX2 void SampleRowAvx2(const SampleSource& source, const Sampler& sampler,
                                  const Positions& positions, int y, int width, float* out) {
  int x = 0;
  for (; x + 4 <= width; x += 4)
    SampleFourAvx2<N, kTrackRange, kZeroBorder>(source, sampler, positions.Four(x, y), out + x * N);
  for (; x < width; ++x)
    SamplePixel<N, kTrackRange, kZeroBorder>(source, sampler, positions, x, y, out + x * N);
}

#define QUORBELIX_AVX512 __attribute__((target("avx512f")))
// GCC 12's AVX-512 intrinsics pass an undefined vector as the source of their unmasked forms, which
// its uninitialised-value warnings take for a read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AddInOrder on eight lanes.
QUORBELIX_AVX512 inline __m512d AddInOrder512(__m512d a, __m512d b) {
  __m512d sum;
  asm("vaddpd %2, %1, %0" : "=v"(sum) : "v"(a), "v"(b));
  return sum;
}

// ClampLanes on eight lanes.
QUORBELIX_AVX512 inline __m512d ClampLanes512(__m512d value, __m512d low, __m512d high) {
  const __m512d above = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(high, value, _CMP_LT_OQ), value, high);
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(value, low, _CMP_LT_OQ), above, low);
}

// Lane l's weight and lane l + 1's, each in four lanes of one vector: the weights of a pair of
// pixels for one tap.
QUORBELIX_AVX512 inline __m512d PairWeights(const double* weights) {
  return _mm512_permutexvar_pd(_mm512_setr_epi64(0, 0, 0, 0, 1, 1, 1, 1),
                               _mm512_castpd128_pd512(_mm_loadu_pd(weights)));
}

// TapsAvx2 for two pixels at once, the first's channels in the low four lanes and the second's in
// the high four: every lane performs TapsAvx2's operations for its pixel and channel in their
// order, so each pixel gets the bits TapsAvx2 gives it. A tap whose weight is 0 is left out of its
// own pixel's range by a lane mask. The weights of the first pixel's tap i are wx[L * i] and
// wy[L * i], the second's follow each.
template <int N, bool kTrackRange, bool kEveryTapWeighted, int L, typename TapsA, typename TapsB>
QUORBELIX_AVX512 inline void PairTapsAvx512(const TapsA& a, const TapsB& b, const double* wx,
                                            const double* wy, ResampleClamp clamp, float* out) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d none_low = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __m512d none_high = _mm512_set1_pd(-std::numeric_limits<double>::infinity());
  __m512d wxs[4];
  __mmask8 column_weighted[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    wxs[i] = PairWeights(wx + L * i);
    column_weighted[i] = kEveryTapWeighted ? 0xFF : _mm512_cmp_pd_mask(wxs[i], zero, _CMP_NEQ_UQ);
  }
  __m512d sum = zero;
  __m512d low = none_low, high = none_high;
  // Rows that repeat the first, in both pixels, are summed and ranged once.
  const bool same_rows = RowsRepeat(a) && RowsRepeat(b);
  __m512d row_sum = zero;
  __m512d row_low = none_low, row_high = none_high;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    if (j == 0 || !same_rows) {
      __m512d taps[4];
      row_sum = zero;
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const __m256 pair = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a.At(j, i))),
                                                 _mm_loadu_ps(b.At(j, i)), 1);
        taps[i] = _mm512_cvtps_pd(pair);
        row_sum = AddInOrder512(row_sum, _mm512_mul_pd(wxs[i], taps[i]));
      }
      if constexpr (kTrackRange) {
        row_low = none_low;
        row_high = none_high;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          // Operand order as std::min(low, tap) and std::max(high, tap).
          if constexpr (kEveryTapWeighted) {
            row_low = _mm512_min_pd(taps[i], row_low);
            row_high = _mm512_max_pd(taps[i], row_high);
          } else {
            row_low = _mm512_mask_min_pd(row_low, column_weighted[i], taps[i], row_low);
            row_high = _mm512_mask_max_pd(row_high, column_weighted[i], taps[i], row_high);
          }
        }
      }
    }
    const __m512d wys = PairWeights(wy + L * j);
    if constexpr (kTrackRange) {
      const __mmask8 row_weighted = kEveryTapWeighted ? 0xFF : _mm512_cmp_pd_mask(wys, zero, _CMP_NEQ_UQ);
      low = _mm512_mask_min_pd(low, row_weighted, row_low, low);
      high = _mm512_mask_max_pd(high, row_weighted, row_high, high);
    }
    sum = AddInOrder512(sum, _mm512_mul_pd(wys, row_sum));
  }
  __m512d value = sum;
  if (clamp == ResampleClamp::kUnit) {
    value = ClampLanes512(value, zero, _mm512_set1_pd(1.0));
  } else if (kTrackRange) {
    // A pixel whose first channel had some tap contribute is clamped to its range.
    const __mmask8 ordered = _mm512_cmp_pd_mask(low, high, _CMP_LE_OQ);
    const __mmask8 contributed =
        static_cast<__mmask8>(((ordered & 0x01) ? 0x0F : 0) | ((ordered & 0x10) ? 0xF0 : 0));
    if (contributed != 0) value = _mm512_mask_blend_pd(contributed, value, ClampLanes512(value, low, high));
  }
  const __m256 result = _mm512_cvtpd_ps(value);
  const __m128 first = _mm256_castps256_ps128(result);
  const __m128 second = _mm256_extractf128_ps(result, 1);
  if constexpr (N == 4) {
    _mm_storeu_ps(out, first);
    _mm_storeu_ps(out + 4, second);
  } else {
    _mm_storeu_ps(out, first);  // its fourth float is the second pixel's first, written next
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 3), second);
    _mm_store_ss(out + 5, _mm_movehl_ps(second, second));
  }
}

// Lanes `lane` and lane + 1 of L, both interior or held, by PairTapsAvx512.
template <int N, bool kTrackRange, int L, typename TapsA, typename TapsB>
QUORBELIX_AVX512 inline void PairLanesAvx512(const TapsA& a, const TapsB& b, const PlacedLanes<L>& f,
                                             int lane, ResampleClamp clamp, float* out) {
  if (kTrackRange && ((f.weighted >> lane) & 3) == 3) {
    PairTapsAvx512<N, kTrackRange, true, L>(a, b, f.wx + lane, f.wy + lane, clamp, out);
  } else {
    PairTapsAvx512<N, kTrackRange, false, L>(a, b, f.wx + lane, f.wy + lane, clamp, out);
  }
}

// The placed lanes' pixels, two at a time where both are interior or held.
template <int N, bool kTrackRange, bool kZeroBorder, int L>
QUORBELIX_AVX512 inline void SamplePlacedAvx512(const SampleSource& source, const Sampler& sampler,
                                                const PlacedLanes<L>& f, float* out) {
  const int tapped = f.interior | f.held;
  for (int lane = 0; lane < L; lane += 2, out += 2 * N) {
    if (((f.interior >> lane) & 3) == 3) {
      PairLanesAvx512<N, kTrackRange>(InteriorTaps<N>{InteriorBase<N>(source, f, lane), source.step},
                                      InteriorTaps<N>{InteriorBase<N>(source, f, lane + 1), source.step}, f,
                                      lane, sampler.clamp, out);
    } else if (((tapped >> lane) & 3) == 3) {
      // Held taps of an interior lane are its own taps.
      PairLanesAvx512<N, kTrackRange>(HeldTaps<N>(source, f, lane), HeldTaps<N>(source, f, lane + 1), f, lane,
                                      sampler.clamp, out);
    } else {
      SampleLane<N, kTrackRange, kZeroBorder>(source, sampler, f, lane, out);
      SampleLane<N, kTrackRange, kZeroBorder>(source, sampler, f, lane + 1, out + N);
    }
  }
}

// The kernel's pieces, KeysNear, KeysFar and TapWeightsLanes on eight lanes, each lane with the
// four-lane forms' operations.
QUORBELIX_AVX512 inline __m512d NearPieceLanes512(const KernelPieces& k, __m512d a) {
  const __m512d n3 = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(k.near3), a), a), a);
  const __m512d n2 = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(k.near2), a), a);
  return _mm512_div_pd(_mm512_add_pd(_mm512_add_pd(n3, n2), _mm512_set1_pd(k.near0)), _mm512_set1_pd(6.0));
}
QUORBELIX_AVX512 inline __m512d FarPieceLanes512(const KernelPieces& k, __m512d a) {
  const __m512d f3 = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(k.far3), a), a), a);
  const __m512d f2 = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(k.far2), a), a);
  const __m512d f1 = _mm512_mul_pd(_mm512_set1_pd(k.far1), a);
  const __m512d far = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(f3, f2), f1), _mm512_set1_pd(k.far0));
  return _mm512_div_pd(far, _mm512_set1_pd(6.0));
}
QUORBELIX_AVX512 inline __m512d KeysNearLanes512(__m512d t) {
  const __m512d inner = _mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(1.25), t), _mm512_set1_pd(2.25));
  return _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(inner, t), t), _mm512_set1_pd(1.0));
}
QUORBELIX_AVX512 inline __m512d KeysFarLanes512(__m512d u) {
  const __m512d inner = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(-0.75), u), _mm512_set1_pd(3.75));
  const __m512d middle = _mm512_sub_pd(_mm512_mul_pd(inner, u), _mm512_set1_pd(6.0));
  return _mm512_add_pd(_mm512_mul_pd(middle, u), _mm512_set1_pd(3.0));
}
QUORBELIX_AVX512 inline void TapWeightsLanes512(const KernelPieces& k, __m512d t, __m512d weights[4]) {
  const __m512d one = _mm512_set1_pd(1.0);
  if (k.keys) {
    weights[0] = KeysFarLanes512(_mm512_add_pd(t, one));
    weights[1] = KeysNearLanes512(t);
    weights[2] = KeysNearLanes512(_mm512_sub_pd(one, t));
  } else {
    const __m512d at_one = _mm512_set1_pd(k.at_one);
    const __m512d far = _mm512_add_pd(t, one);
    weights[0] = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(far, _mm512_set1_pd(2.0), _CMP_LT_OQ),
                                      _mm512_setzero_pd(), FarPieceLanes512(k, far));
    const __m512d near = _mm512_abs_pd(t);
    weights[1] =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(near, one, _CMP_LT_OQ), at_one, NearPieceLanes512(k, near));
    const __m512d mirrored = _mm512_abs_pd(_mm512_sub_pd(one, t));
    weights[2] = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(mirrored, one, _CMP_LT_OQ), at_one,
                                      NearPieceLanes512(k, mirrored));
  }
  weights[3] = _mm512_sub_pd(_mm512_sub_pd(_mm512_sub_pd(one, weights[0]), weights[1]), weights[2]);
}

// PlaceFour for the eight pixels of two groups of four, in the lanes of eight-lane vectors.
template <int N, bool kZeroBorder>
QUORBELIX_AVX512 inline void PlaceEight(const SampleSource& source, const Sampler& sampler,
                                        const FourPositions& p0, const FourPositions& p1, PlacedLanes<8>& f) {
  const __m512d px = _mm512_insertf64x4(_mm512_castpd256_pd512(p0.x), p1.x, 1);
  const __m512d py = _mm512_insertf64x4(_mm512_castpd256_pd512(p0.y), p1.y, 1);
  f.sampled = p0.sampled | (p1.sampled << 4);
  const __m512d x = ClampLanes512(px, _mm512_set1_pd(-8.0), _mm512_set1_pd(source.width + 8.0));
  const __m512d y = ClampLanes512(py, _mm512_set1_pd(-8.0), _mm512_set1_pd(source.height + 8.0));
  const __m512d fx = _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512d fy = _mm512_roundscale_pd(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d columns = _mm512_set1_pd(source.width - (N == 3 ? 3.0 : 2.0));
  const __m512d rows = _mm512_set1_pd(source.height - 2.0);
  const __mmask8 inside = _mm512_cmp_pd_mask(fx, one, _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(fx, columns, _CMP_LT_OQ) &
                          _mm512_cmp_pd_mask(fy, one, _CMP_GE_OQ) & _mm512_cmp_pd_mask(fy, rows, _CMP_LT_OQ);
  f.interior = inside & f.sampled;
  f.held = 0;
  if constexpr (!kZeroBorder) {
    const __m512d magnitude = _mm512_set1_pd(std::numeric_limits<double>::max());
    const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_abs_pd(px), magnitude, _CMP_LE_OQ) &
                            _mm512_cmp_pd_mask(_mm512_abs_pd(py), magnitude, _CMP_LE_OQ);
    const bool short_row = N == 3 && source.width < 2;
    const __mmask8 clear_of_last =
        N == 3 ? _mm512_cmp_pd_mask(fx, columns, _CMP_LT_OQ) : _mm512_cmp_pd_mask(fx, fx, _CMP_EQ_OQ);
    f.held = short_row ? 0 : (finite & clear_of_last) & f.sampled & ~f.interior;
  }
  _mm512_store_pd(f.xs, px);
  _mm512_store_pd(f.ys, py);
  f.weighted = 0;
  if ((f.interior | f.held) != 0) {
    const __m512d zero = _mm512_setzero_pd();
    __m512d weights[4];
    int some_zero = 0;
    TapWeightsLanes512(sampler.pieces, ClampLanes512(_mm512_sub_pd(x, fx), zero, one), weights);
    for (int i = 0; i < 4; ++i) {
      _mm512_store_pd(f.wx + 8 * i, weights[i]);
      some_zero |= _mm512_cmp_pd_mask(weights[i], zero, _CMP_EQ_OQ);
    }
    TapWeightsLanes512(sampler.pieces, ClampLanes512(_mm512_sub_pd(y, fy), zero, one), weights);
    for (int i = 0; i < 4; ++i) {
      _mm512_store_pd(f.wy + 8 * i, weights[i]);
      some_zero |= _mm512_cmp_pd_mask(weights[i], zero, _CMP_EQ_OQ);
    }
    f.weighted = ~some_zero & 0xFF;
    _mm256_store_si256(reinterpret_cast<__m256i*>(f.columns_at), _mm512_cvttpd_epi32(fx));
    _mm256_store_si256(reinterpret_cast<__m256i*>(f.rows_at), _mm512_cvttpd_epi32(fy));
  }
}

// SampleFourAvx2 with the taps of two interior or held pixels summed at once.
template <int N, bool kTrackRange, bool kZeroBorder>
QUORBELIX_AVX512 inline void SampleFourAvx512(const SampleSource& source, const Sampler& sampler,
                                              const FourPositions& p, float* out) {
  FourLanes f;
  PlaceFour<N, kZeroBorder>(source, sampler, p, f);
  SamplePlacedAvx512<N, kTrackRange, kZeroBorder>(source, sampler, f, out);
}

// SampleRowAvx2 eight pixels at a time, placed together, with their taps summed two at a time.
template <int N, bool kTrackRange, bool kZeroBorder, typename Positions>
QUORBELIX_AVX512 void SampleRowAvx512(const SampleSource& source, const Sampler& sampler,
                                      const Positions& positions, int y, int width, float* out) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    PlacedLanes<8> f;
    PlaceEight<N, kZeroBorder>(source, sampler, positions.Four(x, y), positions.Four(x + 4, y), f);
    SamplePlacedAvx512<N, kTrackRange, kZeroBorder>(source, sampler, f, out + x * N);
  }
  for (; x + 4 <= width; x += 4)
    SampleFourAvx512<N, kTrackRange, kZeroBorder>(source, sampler, positions.Four(x, y), out + x * N);
  for (; x < width; ++x)
    SamplePixel<N, kTrackRange, kZeroBorder>(source, sampler, positions, x, y, out + x * N);
}
#pragma GCC diagnostic pop
#endif

template <typename Positions>
using RowFunction = void (*)(const SampleSource&, const Sampler&, const Positions&, int, int, float*);

template <int N, bool kTrackRange, bool kZeroBorder, typename Positions>
RowFunction<Positions> RowFunctionWith() {
#if defined(__x86_64__)
  if constexpr (N == 3 || N == 4) {
    if (CpuHasAvx512()) return &SampleRowAvx512<N, kTrackRange, kZeroBorder, Positions>;
    if (CpuHasAvx2AndFma()) return &SampleRowAvx2<N, kTrackRange, kZeroBorder, Positions>;
  }
#endif
  return &SampleRow<N, kTrackRange, kZeroBorder, Positions>;
}

template <int N, typename Positions>
RowFunction<Positions> RowFunctionOf(const Sampler& sampler) {
  const bool track = sampler.clamp == ResampleClamp::kContributing;
  if (sampler.border == ResampleBorder::kZero)
    return track ? RowFunctionWith<N, true, true, Positions>() : RowFunctionWith<N, false, true, Positions>();
  return track ? RowFunctionWith<N, true, false, Positions>() : RowFunctionWith<N, false, false, Positions>();
}

// The row sampler for an image of `channels` channels.
template <typename Positions>
RowFunction<Positions> RowFunctionFor(int channels, const Sampler& sampler) {
  switch (channels) {
    case 1: return RowFunctionOf<1, Positions>(sampler);
    case 2: return RowFunctionOf<2, Positions>(sampler);
    case 3: return RowFunctionOf<3, Positions>(sampler);
    default: return RowFunctionOf<4, Positions>(sampler);
  }
}

// Destination rows of a banded prefiltered warp handled as one piece: the piece blurs the rows it
// reads and samples them. Eight rows of a reduction by 4 read 35 blurred rows.
constexpr int kBandRows = 8;

// The general warp with a prefilter. A band of rows blurred from a view into the rectangle reads
// the real rows around it and equals those rows of a blur of the whole rectangle (as the striped
// blur's stripes do), so pieces of destination rows can each blur just the rows they read
// into a band of their own and sample it: the result is that of sampling the whole blurred
// rectangle, without holding it. Where the pieces' rows overlap much (a strong rotation, say), the
// whole rectangle is blurred once instead. Pieces run on the parallel loop, in blocks of
// kRowBlockSize destination rows with the cancellation polled before each when there is one.
Status PrefilteredPerspective(const cv::Mat& source, const cv::Rect& reach, const cv::Matx33d& m,
                              cv::Size size, int kernel, const ResampleOptions& options,
                              cv::Mat& destination) {
  // A header over the rectangle's own bytes, with nothing beyond it for the blur to read.
  const cv::Mat rectangle = OwnBytesHeader(source(reach));
  const double sigma = options.prefilter_sigma;
  // Beyond the source the blurred rectangle's edge must not act as an image edge; a blur of the
  // whole source is sampled as an unfiltered warp samples its source.
  const bool whole_source = options.prefilter_whole_source;
  const WarpPositions warp{m,
                           size.width,
                           static_cast<double>(reach.x),
                           static_cast<double>(reach.y),
                           static_cast<double>(source.cols),
                           static_cast<double>(source.rows),
                           rectangle.rows,
                           options.border == ResampleBorder::kZero && !whole_source};
  const int pieces = (size.height + kBandRows - 1) / kBandRows;
  const auto piece_rows = [&](int piece) {
    return cv::Range(piece * kBandRows, std::min(size.height, (piece + 1) * kBandRows));
  };
  std::vector<RowSpan> spans(static_cast<std::size_t>(pieces));
  ForRows(pieces, std::int64_t{size.width} * kBandRows, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i)
      spans[static_cast<std::size_t>(i)] = warp.ReadRows(piece_rows(i));
  });
  std::int64_t banded_rows = 0;
  int widest = 0;
  for (const RowSpan& span : spans) {
    banded_rows += span.size();
    widest = std::max(widest, span.size());
  }
  const bool whole = banded_rows > rectangle.rows + rectangle.rows / 2;
  cv::Mat blurred;
  if (whole) StripeGaussianBlur(rectangle, blurred, cv::Size(kernel, kernel), sigma, cv::BORDER_REPLICATE);

  const Sampler sampler{options.shape, options.border, options.clamp};
  const RowFunction<WarpPositions> sample_row = RowFunctionFor<WarpPositions>(source.channels(), sampler);
  destination.create(size, source.type());
  const auto sample_rows = [&](const SampleSource& sampled, const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y)
      sample_row(sampled, sampler, warp, y, size.width, destination.ptr<float>(y));
    if (options.rows_written) options.rows_written(rows, destination);
  };
  const auto run_pieces = [&](const cv::Range& range) {
    if (whole) {
      const SampleSource sampled = SourceOf(blurred);
      for (int i = range.start; i < range.end; ++i) sample_rows(sampled, piece_rows(i));
      return;
    }
    cv::Mat band(std::max(widest, 1), rectangle.cols, rectangle.type());
    for (int i = range.start; i < range.end; ++i) {
      const RowSpan& span = spans[static_cast<std::size_t>(i)];
      if (span.size() > 0) {
        cv::Mat rows = band.rowRange(0, span.size());
        cv::GaussianBlur(rectangle.rowRange(span.first, span.last + 1), rows, cv::Size(kernel, kernel), sigma,
                         sigma, cv::BORDER_REPLICATE);
      }
      sample_rows({band.ptr<float>(0), band.step1(), rectangle.cols, rectangle.rows, span.first},
                  piece_rows(i));
    }
  };
  constexpr int kPiecesPerBlock = kRowBlockSize / kBandRows;
  const std::int64_t piece_pixels = std::int64_t{size.width} * kBandRows;
  if (!options.cancel) {
    ForRows(pieces, piece_pixels, run_pieces);
    return Status::Ok();
  }
  for (int first = 0; first < pieces; first += kPiecesPerBlock) {
    if (CancelRequested(options.cancel)) return CancelledStatus(destination);
    const int count = std::min(kPiecesPerBlock, pieces - first);
    ForRows(count, piece_pixels,
            [&](const cv::Range& range) { run_pieces(cv::Range(first + range.start, first + range.end)); });
  }
  return Status::Ok();
}

Status GeneralPerspective(const cv::Mat& source, const Matrix3& matrix, cv::Size size,
                          const ResampleOptions& options, cv::Mat& destination) {
  cv::Matx33d m(matrix.data());
  if (!options.destination_to_source) {
    const double det = cv::determinant(m);
    cv::Matx33d inverse;
    if (!std::isfinite(det) || det == 0.0 || cv::invert(m, inverse, cv::DECOMP_LU) == 0.0) {
      return Status::Error(StatusCode::kInvalidArgument, kSingular);
    }
    for (double v : inverse.val) {
      if (!std::isfinite(v)) return Status::Error(StatusCode::kInvalidArgument, kSingular);
    }
    m = inverse;
  }

  const double sigma = options.prefilter_sigma;
  if (sigma > 0.0) {
    const double corners[4][2] = {
        {0.0, 0.0}, {size.width - 1.0, 0.0}, {0.0, size.height - 1.0}, {size.width - 1.0, size.height - 1.0}};
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    for (int i = 0; i < 4; ++i) {
      const double x = corners[i][0], y = corners[i][1];
      const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
      const double sx = (m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w;
      const double sy = (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w;
      if (!std::isfinite(sx) || !std::isfinite(sy))
        return Status::Error(StatusCode::kInvalidArgument, kUnbounded);
      min_x = i == 0 ? sx : std::min(min_x, sx);
      max_x = i == 0 ? sx : std::max(max_x, sx);
      min_y = i == 0 ? sy : std::min(min_y, sy);
      max_y = i == 0 ? sy : std::max(max_y, sy);
    }
    const int kernel = options.prefilter_kernel > 0 ? options.prefilter_kernel
                                                    : static_cast<int>(std::lround(8.0 * sigma + 1.0)) | 1;
    if (options.prefilter_whole_source) {
      return PrefilteredPerspective(source, cv::Rect(0, 0, source.cols, source.rows), m, size, kernel,
                                    options, destination);
    }
    const int half = kernel / 2;
    const auto [x0, x1] = ReachableSpan(min_x, max_x, source.cols, half);
    const auto [y0, y1] = ReachableSpan(min_y, max_y, source.rows, half);
    return PrefilteredPerspective(source, cv::Rect(x0, y0, x1 - x0, y1 - y0), m, size, kernel, options,
                                  destination);
  }

  const SampleSource sampled = SourceOf(source);
  const Sampler sampler{options.shape, options.border, options.clamp};
  const RowFunction<WarpPositions> sample_row = RowFunctionFor<WarpPositions>(source.channels(), sampler);
  const WarpPositions positions{
      m,           size.width, 0.0, 0.0, static_cast<double>(source.cols), static_cast<double>(source.rows),
      source.rows, false};

  destination.create(size, source.type());
  const bool finished = ForRowBlocks(size.height, size.width, options.cancel, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y)
      sample_row(sampled, sampler, positions, y, size.width, destination.ptr<float>(y));
    if (options.rows_written) options.rows_written(rows, destination);
  });
  if (!finished) return CancelledStatus(destination);
  return Status::Ok();
}

}  // namespace

CubicShape ContinuousCubicShape(double magnification) {
  const double t = ShapeBlend(magnification);
  if (t <= 0.0) return {1.0 / 3.0, 1.0 / 3.0};
  if (t >= 1.0) return {0.0, 0.75};
  return {1.0 / 3.0 - t / 3.0, 1.0 / 3.0 + t * (5.0 / 12.0)};
}

CubicShape PhotographCropShape(double magnification) {
  const double t = ShapeBlend(magnification);
  if (t <= 0.0) return {0.0, 0.5};
  if (t >= 1.0) return {1.0 / 3.0, 1.0 / 3.0};
  // 0.5 - 1/3 in 64-bit floats, one ulp above 1/6, so that t = 1 lands exactly on Mitchell's c.
  return {t / 3.0, 0.5 - t * 0.16666666666666669};
}

double CubicKernel(const CubicShape& shape, double x) { return KernelPieces(shape).At(x); }

void CubicTapWeights(const CubicShape& shape, double t, double weights[4]) {
  KernelPieces(shape).TapWeights(t, weights);
}

double ReductionPrefilterSigma(double reduction) {
  if (!std::isfinite(reduction) || reduction <= 1.0) return 0.0;
  return 0.5 * std::sqrt(reduction * reduction - 1.0);
}

double LocalMagnification(const Matrix3& h, double x, double y) {
  const double w = h[6] * x + h[7] * y + h[8];
  if (w == 0.0 || !std::isfinite(w)) return 0.0;
  const double u = h[0] * x + h[1] * y + h[2];
  const double v = h[3] * x + h[4] * y + h[5];
  const double w2 = w * w;
  const double j00 = (h[0] * w - h[6] * u) / w2;
  const double j01 = (h[1] * w - h[7] * u) / w2;
  const double j10 = (h[3] * w - h[6] * v) / w2;
  const double j11 = (h[4] * w - h[7] * v) / w2;
  const double result = std::sqrt(std::fabs(j00 * j11 - j01 * j10));
  return std::isfinite(result) ? result : 0.0;
}

void SampleCubic3(const cv::Mat& image, double x, double y, const CubicShape& shape, ResampleClamp clamp,
                  ResampleBorder border, float out[3]) {
  if (image.empty() || image.type() != CV_32FC3 || image.dims != 2) {
    std::fill(out, out + 3, 0.0f);
    return;
  }
  const Sampler sampler{shape, border, clamp};
  SampleFunctionOf<3>(sampler)(SourceOf(image), sampler, x, y, out);
}

Status ResamplePerspective(const cv::Mat& source_in, const Matrix3& matrix, cv::Size destination_size,
                           const ResampleOptions& options, cv::Mat& destination) {
  const cv::Mat source = source_in;  // keeps the pixels alive should destination alias the source
  destination.release();
  if (!IsUsableImage(source) || destination_size.width <= 0 || destination_size.height <= 0 ||
      !IsUsableShapeAndSigma(options) || !IsFiniteMatrix3(matrix)) {
    return Status::Error(StatusCode::kInvalidArgument, kInvalidPerspective);
  }
  if (CancelRequested(options.cancel)) return Status::Error(StatusCode::kCancelled, kCancelled);
  return GuardResample(destination, [&] {
    if (IsKeys(options.shape) && options.prefilter_sigma == 0.0 &&
        options.clamp != ResampleClamp::kContributing) {
      return FastPerspective(source, matrix, destination_size, options, destination);
    }
    return GeneralPerspective(source, matrix, destination_size, options, destination);
  });
}

Status ResampleRemap(const cv::Mat& source_in, const cv::Mat& map_in, const ResampleOptions& options,
                     cv::Mat& destination) {
  const cv::Mat source = source_in;  // header copies survive a destination that aliases them
  const cv::Mat map = map_in;
  destination.release();
  if (!IsUsableImage(source) || !IsUsableShapeAndSigma(options) || map.empty() || map.type() != CV_32FC2 ||
      map.dims != 2) {
    return Status::Error(StatusCode::kInvalidArgument, kInvalidRemap);
  }
  return GuardResample(destination, [&] {
    const SampleSource sampled = SourceOf(source);
    const Sampler sampler{options.shape, options.border, options.clamp};
    const RowFunction<RemapPositions> sample_row = RowFunctionFor<RemapPositions>(source.channels(), sampler);
    const RemapPositions positions{map};
    destination.create(map.size(), source.type());
    const bool finished = ForRowBlocks(map.rows, map.cols, options.cancel, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y)
        sample_row(sampled, sampler, positions, y, map.cols, destination.ptr<float>(y));
      if (options.rows_written) options.rows_written(rows, destination);
    });
    if (!finished) return CancelledStatus(destination);
    return Status::Ok();
  });
}

}  // namespace quorbelix
