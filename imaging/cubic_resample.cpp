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
         options.prefilter_sigma <= 64.0;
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

  explicit KernelPieces(const CubicShape& shape) : keys(IsKeys(shape)) {
    const double b = shape.b, c = shape.c;
    near3 = 12.0 - 9.0 * b - 6.0 * c;
    near2 = -18.0 + 12.0 * b + 6.0 * c;
    near0 = 6.0 - 2.0 * b;
    far3 = -b - 6.0 * c;
    far2 = 6.0 * b + 30.0 * c;
    far1 = -12.0 * b - 48.0 * c;
    far0 = 8.0 * b + 24.0 * c;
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

// The sixteen taps of an interior sample with its channels (3 or 4) in the lanes of one vector:
// each lane performs SampleWith's operations for its channel in their order (AVX2 brings no fused
// multiply-add), so the results are the same bits. With 3 channels the fourth lane reads the float
// after each tap, which the caller keeps inside the tap's row; it is never written.
template <int N, bool kTrackRange>
QUORBELIX_AVX2 void InteriorTapsAvx2(const float* base, std::size_t step, const double wx[4],
                                     const double wy[4], ResampleClamp clamp, float* out) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d sum = zero;
  __m256d low = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  __m256d high = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
  for (int j = 0; j < 4; ++j) {
    const float* row = base + static_cast<std::size_t>(j) * step;
    __m256d taps[4];
    __m256d row_sum = zero;
    for (int i = 0; i < 4; ++i) {
      taps[i] = _mm256_cvtps_pd(_mm_loadu_ps(row + i * N));
      row_sum = _mm256_add_pd(row_sum, _mm256_mul_pd(_mm256_set1_pd(wx[i]), taps[i]));
    }
    if (kTrackRange && wy[j] != 0.0) {
      for (int i = 0; i < 4; ++i) {
        if (wx[i] == 0.0) continue;
        // Operand order as std::min(low, tap) and std::max(high, tap).
        low = _mm256_min_pd(taps[i], low);
        high = _mm256_max_pd(taps[i], high);
      }
    }
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(wy[j]), row_sum));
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
        InteriorTapsAvx2<N, kTrackRange>(base, source.step, wx, wy, sampler.clamp, out);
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

SampleFunction SampleFunctionFor(int channels, const Sampler& sampler) {
  switch (channels) {
    case 1: return SampleFunctionOf<1>(sampler);
    case 2: return SampleFunctionOf<2>(sampler);
    case 3: return SampleFunctionOf<3>(sampler);
    default: return SampleFunctionOf<4>(sampler);
  }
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

// Gaussian blur of rows [rows.start, rows.end) of a source rectangle into `out` (a matrix of those
// rows' count and the rectangle's width and type), isolated from the pixels around the rectangle (its own
// edges are replicated). OpenCV's blur runs on one thread, so the rows are cut into bands blurred in
// parallel, each straight into its rows of out. A band is a view into the rectangle, so the blur reads `half`
// real rows beyond it wherever the rectangle has them, which makes every row the same as in one
// blur of the whole rectangle; `rectangle` must not be a view into a larger image (the caller
// copies one), so that nothing beyond it is read.
void BlurRectangleRows(const cv::Mat& rectangle, cv::Range rows, int kernel, double sigma,
                       const cv::Mat& out) {
  const int half = kernel / 2;
  // About four bands for every worker, and never thinner than the blur's reach.
  const int workers = std::max(1, cv::getNumThreads());
  const int band = std::max({32, half, (rows.size() + 4 * workers - 1) / (4 * workers)});
  const int bands = (rows.size() + band - 1) / band;
  auto blur_bands = [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int top = rows.start + b * band;
      const int bottom = std::min(rows.end, top + band);
      cv::Mat band_blur = out.rowRange(top - rows.start, bottom - rows.start);
      cv::GaussianBlur(rectangle.rowRange(top, bottom), band_blur, cv::Size(kernel, kernel), sigma, sigma,
                       cv::BORDER_REPLICATE);
    }
  };
  // A band of `band` rows is one row of the loop.
  ForRows(bands, std::int64_t{rectangle.cols} * band, blur_bands);
}

// A destination pixel's source position through M (destination to source).
struct MappedPosition {
  double x, y;
};
inline MappedPosition MapThrough(const cv::Matx33d& m, int x, int y) {
  const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
  return {(m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w, (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w};
}

// The rows [first, last] of a blurred rectangle of `height` rows that the point samples of one
// block of destination rows can read (the four taps around each position, clamped into the
// rectangle); empty (last < first) when the block samples nothing.
struct RowSpan {
  int first = std::numeric_limits<int>::max();
  int last = -1;
  int size() const { return last < first ? 0 : last - first + 1; }
};

// The sampling positions of a prefiltered warp: destination pixel (x, y) samples the blurred
// rectangle, whose origin is at `shift` in the source, at its source position minus the shift;
// with a zero border, a position beyond the source's reach is not sampled (written as zeros).
struct PrefilteredWarp {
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

// Destination rows of a banded prefiltered warp handled as one piece: the piece blurs the rows it
// reads and samples them. Eight rows of a reduction by 4 read 35 blurred rows.
constexpr int kBandRows = 8;

// The general warp with a prefilter. A blurred row equals the row a blur of the whole rectangle
// gives (BlurRectangleRows), so pieces of destination rows can each blur just the rows they read
// into a band of their own and sample it: the result is that of sampling the whole blurred
// rectangle, without holding it. Where the pieces' rows overlap much (a strong rotation, say), the
// whole rectangle is blurred once instead. Pieces run on the parallel loop, in blocks of
// kRowBlockSize destination rows with the cancellation polled before each when there is one.
Status PrefilteredPerspective(const cv::Mat& source, const cv::Rect& reach, const cv::Matx33d& m,
                              cv::Size size, int kernel, const ResampleOptions& options,
                              cv::Mat& destination) {
  const cv::Mat reachable = source(reach);
  const cv::Mat rectangle = reachable.isSubmatrix() ? reachable.clone() : reachable;
  const double sigma = options.prefilter_sigma;
  const PrefilteredWarp warp{m,
                             size.width,
                             static_cast<double>(reach.x),
                             static_cast<double>(reach.y),
                             static_cast<double>(source.cols),
                             static_cast<double>(source.rows),
                             rectangle.rows,
                             options.border == ResampleBorder::kZero};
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
  if (whole) {
    blurred.create(rectangle.size(), rectangle.type());
    BlurRectangleRows(rectangle, cv::Range(0, rectangle.rows), kernel, sigma, blurred);
  }

  const Sampler sampler{options.shape, options.border, options.clamp};
  const SampleFunction sample = SampleFunctionFor(source.channels(), sampler);
  const int channels = source.channels();
  destination.create(size, source.type());
  const auto sample_rows = [&](const SampleSource& sampled, const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* out = destination.ptr<float>(y);
      for (int x = 0; x < size.width; ++x, out += channels) {
        const MappedPosition p = MapThrough(m, x, y);
        // Beyond the source the blurred rectangle's edge must not act as an image edge.
        if (!warp.Samples(p)) {
          std::fill(out, out + channels, 0.0f);
          continue;
        }
        sample(sampled, sampler, p.x - warp.shift_x, p.y - warp.shift_y, out);
      }
    }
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
    const int kernel = static_cast<int>(std::lround(8.0 * sigma + 1.0)) | 1;
    const int half = kernel / 2;
    const auto [x0, x1] = ReachableSpan(min_x, max_x, source.cols, half);
    const auto [y0, y1] = ReachableSpan(min_y, max_y, source.rows, half);
    return PrefilteredPerspective(source, cv::Rect(x0, y0, x1 - x0, y1 - y0), m, size, kernel, options,
                                  destination);
  }

  const SampleSource sampled = SourceOf(source);
  const Sampler sampler{options.shape, options.border, options.clamp};
  const SampleFunction sample = SampleFunctionFor(source.channels(), sampler);
  const int channels = source.channels();

  destination.create(size, source.type());
  const bool finished = ForRowBlocks(size.height, size.width, options.cancel, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* out = destination.ptr<float>(y);
      for (int x = 0; x < size.width; ++x, out += channels) {
        const MappedPosition p = MapThrough(m, x, y);
        sample(sampled, sampler, p.x, p.y, out);
      }
    }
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
    const SampleFunction sample = SampleFunctionFor(source.channels(), sampler);
    const int channels = source.channels();
    destination.create(map.size(), source.type());
    const bool finished = ForRowBlocks(map.rows, map.cols, options.cancel, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const cv::Vec2f* position = map.ptr<cv::Vec2f>(y);
        float* out = destination.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x, out += channels)
          sample(sampled, sampler, position[x][0], position[x][1], out);
      }
    });
    if (!finished) return CancelledStatus(destination);
    return Status::Ok();
  });
}

}  // namespace quorbelix
