#include "detail/flow/farneback_cpu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "core/default_init_allocator.h"
#include "detail/flow/flow_enlarge.h"
#include "detail/flow/flow_scratch.h"
#include "detail/flow/lane_transpose.h"
#include "detail/gpu/flow_gpu.h"
#include "imaging/cpu_features.h"
#include "imaging/stripe_filters.h"
#include "platform/never_destroyed.h"

// Every sum below keeps OpenCV's order of operations and its mix of single and double precision,
// so that the flows agree with cv::calcOpticalFlowFarneback to the last bits; this file is
// compiled without floating-point contraction for the same reason. Vector forms (4 lanes; on
// processors with AVX2, 8 single-precision lanes for the matrix update, the window's filter and
// the expansion's vertical sums, 16 for the window's filter with AVX-512, and 4 double-precision
// lanes for the expansion's horizontal step and the flow's solve; with AVX-512 the matrix update
// keeps its eight lanes but uses the 32 registers, and the expansion's horizontal step takes 8
// double-precision lanes) perform in each lane the scalar operations in their order, so every path
// gives the same bits. Neither brings a fused multiply-add, and none is asked for.

namespace quorbelix {
namespace {

static_assert(FarnebackPairSupports(kCoarseFarneback) && FarnebackPairSupports(kRefineFarneback));

constexpr int kMinLevelSize = 32;  // no pyramid level is smaller than this on either side
constexpr int kPolyRadius = 7;
constexpr int kBlurBandRows = 64;  // rows of one band of the pyramid's Gaussian blur
constexpr int kBandRows = 16;      // rows of one band of the per-pixel stages
constexpr int kPixelWeight = 16;   // their cost of a pixel, in pixels of a plain per-pixel step
constexpr int kInitialFlowFlag = 4;

// The working planes calls keep between them (see the header). Never destroyed, like the store
// below: at exit the statics go before the module's setdown stops the renders that lease blocks.
FlowScratchStore& Scratch() {
  static FlowScratchStore* const store = NeverDestroyed(new FlowScratchStore(kFarnebackScratchLimit));
  return *store;
}

// The store of the planes callers make at their crops' size, and its allocator. Never destroyed:
// an image may be let go after the module's statics (a render still running at exit).
KeptImageStore& Planes() {
  static KeptImageStore* const planes = NeverDestroyed(new KeptImageStore(kFlowPlaneScratchLimit));
  return *planes;
}

// A continuous plane of `size` and `type` (float channels) over `data`.
cv::Mat PlaneOver(float* data, cv::Size size, int type) { return cv::Mat(size, type, data); }

// The polynomial expansion's filters: g, x·g and x²·g for x = 0..7, and the inverse-Gram constants.
struct PolynomialFilters {
  float g[kPolyRadius + 1];
  float xg[kPolyRadius + 1];
  float xxg[kPolyRadius + 1];
  double ig11, ig03, ig33, ig55;
};

PolynomialFilters MakePolynomialFilters() {
  const flow_gpu::PolynomialBasis basis = flow_gpu::FarnebackPolynomialBasis();
  PolynomialFilters f;
  for (int k = 0; k <= kPolyRadius; ++k) {
    f.g[k] = basis.g[k];
    f.xg[k] = static_cast<float>(k) * basis.g[k];
    f.xxg[k] = static_cast<float>(k * k) * basis.g[k];
  }
  f.ig11 = basis.ig11;
  f.ig03 = basis.ig03;
  f.ig33 = basis.ig33;
  f.ig55 = basis.ig55;
  return f;
}

// The flow update's Gaussian window of half-width m: taps k[0..m] with k[0] + 2·Σk[1..m] = 1.
std::vector<float> WindowTaps(int m) {
  const double sigma = m * 0.3;
  std::vector<float> taps(static_cast<std::size_t>(m) + 1);
  taps[0] = 1.0f;
  double sum = 1.0;
  for (int i = 1; i <= m; ++i) {
    taps[i] = static_cast<float>(std::exp(-i * i / (2.0 * sigma * sigma)));
    sum += taps[i] * 2.0f;
  }
  const double inverse = 1.0 / sum;
  for (float& t : taps) t = static_cast<float>(t * inverse);
  return taps;
}

// Runs body(which, y_begin, y_end) over the rows of `count` images of `rows` x `columns` (which
// in [0, count)) in one pass of the row loop, so that both halves of a pair share the cores. The
// loop's items are bands of kBandRows rows, each run in order on one thread, so that the rows a
// band's window reads stay in that core's cache. A pixel of these stages costs about kPixelWeight
// pixels of a plain per-pixel step (the window alone reads 2 x 31 x 5 values), and the loop's
// threshold is counted in those.
template <typename Body>
void ForImageRows(int count, int rows, int columns, const Body& body) {
  const int bands = (rows + kBandRows - 1) / kBandRows;
  const std::int64_t band_pixels = static_cast<std::int64_t>(kBandRows) * columns * kPixelWeight;
  ForRows(count * bands, band_pixels, [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      const int which = t / bands;
      const int begin = (t % bands) * kBandRows;
      body(which, begin, std::min(rows, begin + kBandRows));
    }
  });
}

template <typename Body>
void ForPairRows(int rows, int columns, const Body& body) {
  ForImageRows(2, rows, columns, body);
}

// The planes one pyramid level is made in: `blurred[which]` of the image's size, and
// `resized[which]` of at least the floats of every level below the image's (each level's image is
// a view at its start).
struct PyramidPlanes {
  float* blurred[2] = {nullptr, nullptr};
  float* resized[2] = {nullptr, nullptr};
};

// One pyramid level of `count` images of one size: each blurred as a whole-image cv::GaussianBlur
// would blur it (each band of rows reads its neighbours' rows through the parent matrix) and
// resized to `size`. At the images' own size the blurred image is the level, as cv::resize would
// copy it.
void PyramidLevel(const cv::Mat* images, int count, int kernel_size, double sigma, cv::Size size,
                  const PyramidPlanes& planes, cv::Mat* out) {
  const int height = images[0].rows;
  const int bands = std::max(1, height / kBlurBandRows);
  cv::Mat blurred[2];
  for (int which = 0; which < count; ++which)
    blurred[which] = PlaneOver(planes.blurred[which], images[0].size(), CV_32FC1);
  ForRows(count * bands, static_cast<std::int64_t>(height / bands) * images[0].cols,
          [&](const cv::Range& range) {
            for (int t = range.start; t < range.end; ++t) {
              const int which = t / bands;
              const int band = t % bands;
              const int y0 = band * height / bands;
              const int y1 = (band + 1) * height / bands;
              cv::Mat dst = blurred[which].rowRange(y0, y1);
              cv::GaussianBlur(images[which].rowRange(y0, y1), dst, cv::Size(kernel_size, kernel_size), sigma,
                               sigma);
            }
          });
  for (int which = 0; which < count; ++which) {
    if (size == images[0].size()) {
      out[which] = blurred[which];
    } else {
      out[which] = PlaneOver(planes.resized[which], size, CV_32FC1);
      cv::resize(blurred[which], out[which], size, 0, 0, cv::INTER_LINEAR);
    }
  }
}

#if CV_SIMD128_64F
// Four pixels x..x+3 of the expansion's horizontal step from the padded vertical sums, one pixel a
// lane, each lane summing as the scalar step does (single-precision terms added in double).
void ExpandQuad(const float* const (&sums)[3], const PolynomialFilters& f, int x, float* out) {
  using cv::v_float32x4;
  using cv::v_float64x2;
  struct Wide {
    v_float64x2 lo, hi;
  };
  const auto widen = [](const v_float32x4& v) { return Wide{cv::v_cvt_f64(v), cv::v_cvt_f64_high(v)}; };
  const auto add = [](Wide& sum, const Wide& term) {
    sum.lo = sum.lo + term.lo;
    sum.hi = sum.hi + term.hi;
  };
  const auto times = [](const Wide& v, double c) {
    const v_float64x2 k = cv::v_setall_f64(c);
    return Wide{v.lo * k, v.hi * k};
  };
  const float* c0 = sums[0] + x;
  const float* c1 = sums[1] + x;
  const float* c2 = sums[2] + x;
  const v_float32x4 g0 = cv::v_setall_f32(f.g[0]);
  Wide b1 = widen(cv::v_load(c0) * g0);
  Wide b3 = widen(cv::v_load(c1) * g0);
  Wide b5 = widen(cv::v_load(c2) * g0);
  const v_float64x2 zero = cv::v_setzero_f64();
  Wide b2 = {zero, zero};
  Wide b4 = {zero, zero};
  Wide b6 = {zero, zero};
  for (int k = 1; k <= kPolyRadius; ++k) {
    const v_float32x4 r0 = cv::v_load(c0 + k), l0 = cv::v_load(c0 - k);
    const v_float32x4 r1 = cv::v_load(c1 + k), l1 = cv::v_load(c1 - k);
    const v_float32x4 r2 = cv::v_load(c2 + k), l2 = cv::v_load(c2 - k);
    const v_float32x4 g = cv::v_setall_f32(f.g[k]);
    const v_float32x4 xg = cv::v_setall_f32(f.xg[k]);
    const Wide tg = widen(r0 + l0);
    add(b1, times(tg, f.g[k]));
    add(b4, times(tg, f.xxg[k]));
    add(b2, widen((r0 - l0) * xg));
    add(b3, widen((r1 + l1) * g));
    add(b6, widen((r1 - l1) * xg));
    add(b5, widen((r2 + l2) * g));
  }
  const auto narrow = [](const Wide& v) { return cv::v_cvt_f32(v.lo, v.hi); };
  const auto sum = [](const Wide& a, const Wide& b) { return Wide{a.lo + b.lo, a.hi + b.hi}; };
  const Wide b1_03 = times(b1, f.ig03);
  v_float32x4 pixels[4];
  cv::v_transpose4x4(narrow(times(b3, f.ig11)), narrow(times(b2, f.ig11)),
                     narrow(sum(b1_03, times(b5, f.ig33))), narrow(sum(b1_03, times(b4, f.ig33))), pixels[0],
                     pixels[1], pixels[2], pixels[3]);
  float last[4];
  cv::v_store(last, narrow(times(b6, f.ig55)));
  for (int l = 0; l < 4; ++l) {
    cv::v_store(out + 5 * (x + l), pixels[l]);
    out[5 * (x + l) + 4] = last[l];
  }
}
#endif

#if defined(__x86_64__)
// The expansion's vertical sums of a row in eights from the start, each lane as the scalar step
// sums; returns the first pixel left.
[[gnu::target("avx2")]] int VerticalSumsAvx2(const float* centre, const float* const* above,
                                             const float* const* below, const PolynomialFilters& f, int width,
                                             float* const (&sums)[3]) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(centre + x), _mm256_set1_ps(f.g[0]));
    __m256 s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps();
    for (int k = 1; k <= kPolyRadius; ++k) {
      const __m256 a = _mm256_loadu_ps(above[k] + x);
      const __m256 b = _mm256_loadu_ps(below[k] + x);
      const __m256 p = _mm256_add_ps(a, b);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_set1_ps(f.g[k]), p));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_set1_ps(f.xg[k]), _mm256_sub_ps(b, a)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_set1_ps(f.xxg[k]), p));
    }
    _mm256_storeu_ps(sums[0] + x, s0);
    _mm256_storeu_ps(sums[1] + x, s1);
    _mm256_storeu_ps(sums[2] + x, s2);
  }
  return x;
}

// The expansion's horizontal step in fours from pixel x, one pixel a double-precision lane, as
// ExpandQuad sums; returns the first pixel left.
[[gnu::target("avx2")]] int HorizontalSumsAvx2(const float* const (&sums)[3], const PolynomialFilters& f,
                                               int x, int width, float* out) {
  for (; x + 4 <= width; x += 4) {
    const float* c0 = sums[0] + x;
    const float* c1 = sums[1] + x;
    const float* c2 = sums[2] + x;
    const __m128 g0 = _mm_set1_ps(f.g[0]);
    __m256d b1 = _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(c0), g0));
    __m256d b3 = _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(c1), g0));
    __m256d b5 = _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(c2), g0));
    __m256d b2 = _mm256_setzero_pd();
    __m256d b4 = _mm256_setzero_pd();
    __m256d b6 = _mm256_setzero_pd();
    for (int k = 1; k <= kPolyRadius; ++k) {
      const __m128 r0 = _mm_loadu_ps(c0 + k), l0 = _mm_loadu_ps(c0 - k);
      const __m128 r1 = _mm_loadu_ps(c1 + k), l1 = _mm_loadu_ps(c1 - k);
      const __m128 r2 = _mm_loadu_ps(c2 + k), l2 = _mm_loadu_ps(c2 - k);
      const __m128 g = _mm_set1_ps(f.g[k]);
      const __m128 xg = _mm_set1_ps(f.xg[k]);
      const __m256d tg = _mm256_cvtps_pd(_mm_add_ps(r0, l0));
      b1 = _mm256_add_pd(b1, _mm256_mul_pd(tg, _mm256_set1_pd(f.g[k])));
      b4 = _mm256_add_pd(b4, _mm256_mul_pd(tg, _mm256_set1_pd(f.xxg[k])));
      b2 = _mm256_add_pd(b2, _mm256_cvtps_pd(_mm_mul_ps(_mm_sub_ps(r0, l0), xg)));
      b3 = _mm256_add_pd(b3, _mm256_cvtps_pd(_mm_mul_ps(_mm_add_ps(r1, l1), g)));
      b6 = _mm256_add_pd(b6, _mm256_cvtps_pd(_mm_mul_ps(_mm_sub_ps(r1, l1), xg)));
      b5 = _mm256_add_pd(b5, _mm256_cvtps_pd(_mm_mul_ps(_mm_add_ps(r2, l2), g)));
    }
    const __m256d b1_03 = _mm256_mul_pd(b1, _mm256_set1_pd(f.ig03));
    __m128 o0 = _mm256_cvtpd_ps(_mm256_mul_pd(b3, _mm256_set1_pd(f.ig11)));
    __m128 o1 = _mm256_cvtpd_ps(_mm256_mul_pd(b2, _mm256_set1_pd(f.ig11)));
    __m128 o2 = _mm256_cvtpd_ps(_mm256_add_pd(b1_03, _mm256_mul_pd(b5, _mm256_set1_pd(f.ig33))));
    __m128 o3 = _mm256_cvtpd_ps(_mm256_add_pd(b1_03, _mm256_mul_pd(b4, _mm256_set1_pd(f.ig33))));
    alignas(16) float last[4];
    _mm_store_ps(last, _mm256_cvtpd_ps(_mm256_mul_pd(b6, _mm256_set1_pd(f.ig55))));
    _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
    const __m128 pixels[4] = {o0, o1, o2, o3};
    for (int l = 0; l < 4; ++l) {
      _mm_storeu_ps(out + 5 * (x + l), pixels[l]);
      out[5 * (x + l) + 4] = last[l];
    }
  }
  return x;
}

// Writes five values of eight pixels (values[k]: value k of each pixel) as the pixels' 40 floats
// from `out`, five a pixel.
[[gnu::target("avx2")]] inline void StoreFivePerPixel(float* out, const __m256 (&values)[5]) {
  alignas(32) float last[8];
  _mm256_store_ps(last, values[4]);
  for (int h = 0; h < 2; ++h) {
    __m128 o0 = h == 0 ? _mm256_castps256_ps128(values[0]) : _mm256_extractf128_ps(values[0], 1);
    __m128 o1 = h == 0 ? _mm256_castps256_ps128(values[1]) : _mm256_extractf128_ps(values[1], 1);
    __m128 o2 = h == 0 ? _mm256_castps256_ps128(values[2]) : _mm256_extractf128_ps(values[2], 1);
    __m128 o3 = h == 0 ? _mm256_castps256_ps128(values[3]) : _mm256_extractf128_ps(values[3], 1);
    _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
    float* o = out + 20 * h;
    _mm_storeu_ps(o, o0);
    _mm_storeu_ps(o + 5, o1);
    _mm_storeu_ps(o + 10, o2);
    _mm_storeu_ps(o + 15, o3);
    for (int l = 0; l < 4; ++l) o[5 * l + 4] = last[4 * h + l];
  }
}

// Eight floats widened to doubles, and back (rounded to nearest); all lanes converted.
[[gnu::target("avx512f")]] inline __m512d Widen8(__m256 v) { return _mm512_maskz_cvtps_pd(0xFF, v); }
[[gnu::target("avx512f")]] inline __m256 Narrow8(__m512d v) { return _mm512_maskz_cvtpd_ps(0xFF, v); }

// The same step in eights with AVX-512's eight double-precision lanes, each lane as ExpandQuad
// sums; returns the first pixel left.
[[gnu::target("avx512f")]] int HorizontalSumsAvx512(const float* const (&sums)[3], const PolynomialFilters& f,
                                                    int width, float* out) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const float* c0 = sums[0] + x;
    const float* c1 = sums[1] + x;
    const float* c2 = sums[2] + x;
    const __m256 g0 = _mm256_set1_ps(f.g[0]);
    __m512d b1 = Widen8(_mm256_mul_ps(_mm256_loadu_ps(c0), g0));
    __m512d b3 = Widen8(_mm256_mul_ps(_mm256_loadu_ps(c1), g0));
    __m512d b5 = Widen8(_mm256_mul_ps(_mm256_loadu_ps(c2), g0));
    __m512d b2 = _mm512_setzero_pd();
    __m512d b4 = _mm512_setzero_pd();
    __m512d b6 = _mm512_setzero_pd();
    for (int k = 1; k <= kPolyRadius; ++k) {
      const __m256 r0 = _mm256_loadu_ps(c0 + k), l0 = _mm256_loadu_ps(c0 - k);
      const __m256 r1 = _mm256_loadu_ps(c1 + k), l1 = _mm256_loadu_ps(c1 - k);
      const __m256 r2 = _mm256_loadu_ps(c2 + k), l2 = _mm256_loadu_ps(c2 - k);
      const __m256 g = _mm256_set1_ps(f.g[k]);
      const __m256 xg = _mm256_set1_ps(f.xg[k]);
      const __m512d tg = Widen8(_mm256_add_ps(r0, l0));
      b1 = _mm512_add_pd(b1, _mm512_mul_pd(tg, _mm512_set1_pd(f.g[k])));
      b4 = _mm512_add_pd(b4, _mm512_mul_pd(tg, _mm512_set1_pd(f.xxg[k])));
      b2 = _mm512_add_pd(b2, Widen8(_mm256_mul_ps(_mm256_sub_ps(r0, l0), xg)));
      b3 = _mm512_add_pd(b3, Widen8(_mm256_mul_ps(_mm256_add_ps(r1, l1), g)));
      b6 = _mm512_add_pd(b6, Widen8(_mm256_mul_ps(_mm256_sub_ps(r1, l1), xg)));
      b5 = _mm512_add_pd(b5, Widen8(_mm256_mul_ps(_mm256_add_ps(r2, l2), g)));
    }
    const __m512d b1_03 = _mm512_mul_pd(b1, _mm512_set1_pd(f.ig03));
    const __m256 v[5] = {Narrow8(_mm512_mul_pd(b3, _mm512_set1_pd(f.ig11))),
                         Narrow8(_mm512_mul_pd(b2, _mm512_set1_pd(f.ig11))),
                         Narrow8(_mm512_add_pd(b1_03, _mm512_mul_pd(b5, _mm512_set1_pd(f.ig33)))),
                         Narrow8(_mm512_add_pd(b1_03, _mm512_mul_pd(b4, _mm512_set1_pd(f.ig33)))),
                         Narrow8(_mm512_mul_pd(b6, _mm512_set1_pd(f.ig55)))};
    StoreFivePerPixel(out + 5 * x, v);
  }
  return x;
}
#endif

// The polynomial coefficients (CV_32FC(5): r2, r3 of the linear term and r4, r5, r6 of the
// quadratic one) of rows [y0, y1) of image, with replicated borders.
void ExpandRows(const cv::Mat& image, cv::Mat& poly, const PolynomialFilters& f, int y0, int y1) {
  constexpr int n = kPolyRadius;
  const int width = image.cols;
  const int height = image.rows;
  // The vertical sums of a row, one plane per sum, each padded by n pixels on both sides.
  const int padded = width + 2 * n;
  DefaultInitFloats buffer(static_cast<std::size_t>(padded) * 3);
  float* sums[3] = {buffer.data() + n, buffer.data() + padded + n, buffer.data() + 2 * padded + n};
  const float* above[n + 1];
  const float* below[n + 1];
  const bool avx2 = CpuHasAvx2AndFma();
#if defined(__x86_64__)
  const bool avx512 = avx2 && CpuHasAvx512();
#endif
  for (int y = y0; y < y1; ++y) {
    const float* centre = image.ptr<float>(y);
    for (int k = 1; k <= n; ++k) {
      above[k] = image.ptr<float>(std::max(y - k, 0));
      below[k] = image.ptr<float>(std::min(y + k, height - 1));
    }
    int x = 0;
#if defined(__x86_64__)
    if (avx2) x = VerticalSumsAvx2(centre, above, below, f, width, sums);
#endif
#if CV_SIMD128
    for (; x + 4 <= width; x += 4) {
      cv::v_float32x4 s0 = cv::v_load(centre + x) * cv::v_setall_f32(f.g[0]);
      cv::v_float32x4 s1 = cv::v_setzero_f32();
      cv::v_float32x4 s2 = cv::v_setzero_f32();
      for (int k = 1; k <= n; ++k) {
        const cv::v_float32x4 a = cv::v_load(above[k] + x);
        const cv::v_float32x4 b = cv::v_load(below[k] + x);
        const cv::v_float32x4 p = a + b;
        s0 = s0 + cv::v_setall_f32(f.g[k]) * p;
        s1 = s1 + cv::v_setall_f32(f.xg[k]) * (b - a);
        s2 = s2 + cv::v_setall_f32(f.xxg[k]) * p;
      }
      cv::v_store(sums[0] + x, s0);
      cv::v_store(sums[1] + x, s1);
      cv::v_store(sums[2] + x, s2);
    }
#endif
    for (; x < width; ++x) {
      float s0 = centre[x] * f.g[0];
      float s1 = 0.0f;
      float s2 = 0.0f;
      for (int k = 1; k <= n; ++k) {
        const float p = above[k][x] + below[k][x];
        s0 = s0 + f.g[k] * p;
        s1 = s1 + f.xg[k] * (below[k][x] - above[k][x]);
        s2 = s2 + f.xxg[k] * p;
      }
      sums[0][x] = s0;
      sums[1][x] = s1;
      sums[2][x] = s2;
    }
    for (float* plane : sums) {
      for (int k = 1; k <= n; ++k) {
        plane[-k] = plane[0];
        plane[width - 1 + k] = plane[width - 1];
      }
    }
    const float* c0 = sums[0];
    const float* c1 = sums[1];
    const float* c2 = sums[2];
    float* out = poly.ptr<float>(y);
    x = 0;
#if defined(__x86_64__)
    if (avx512) x = HorizontalSumsAvx512(sums, f, width, out);
    if (avx2) x = HorizontalSumsAvx2(sums, f, x, width, out);
#endif
#if CV_SIMD128_64F
    for (; x + 4 <= width; x += 4) ExpandQuad(sums, f, x, out);
#endif
    for (; x < width; ++x) {
      double b1 = c0[x] * f.g[0];
      double b2 = 0.0;
      double b3 = c1[x] * f.g[0];
      double b4 = 0.0;
      double b5 = c2[x] * f.g[0];
      double b6 = 0.0;
      for (int k = 1; k <= n; ++k) {
        const double tg = c0[x + k] + c0[x - k];
        b1 += tg * f.g[k];
        b4 += tg * f.xxg[k];
        b2 += (c0[x + k] - c0[x - k]) * f.xg[k];
        b3 += (c1[x + k] + c1[x - k]) * f.g[k];
        b6 += (c1[x + k] - c1[x - k]) * f.xg[k];
        b5 += (c2[x + k] + c2[x - k]) * f.g[k];
      }
      out[5 * x] = static_cast<float>(b3 * f.ig11);
      out[5 * x + 1] = static_cast<float>(b2 * f.ig11);
      out[5 * x + 2] = static_cast<float>(b1 * f.ig03 + b5 * f.ig33);
      out[5 * x + 3] = static_cast<float>(b1 * f.ig03 + b4 * f.ig33);
      out[5 * x + 4] = static_cast<float>(b6 * f.ig55);
    }
  }
}

// The weights of the matrices within five pixels of the image's edge, where the expansion saw
// replicated pixels.
constexpr int kEdge = 5;
constexpr float kEdgeWeights[kEdge] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};

// The edge weight of pixel (x, y), as the product OpenCV forms: 1 away from the edges.
float EdgeScale(int x, int y, int width, int height) {
  return (x < kEdge ? kEdgeWeights[x] : 1.0f) * (x >= width - kEdge ? kEdgeWeights[width - x - 1] : 1.0f) *
         (y < kEdge ? kEdgeWeights[y] : 1.0f) * (y >= height - kEdge ? kEdgeWeights[height - y - 1] : 1.0f);
}

// True when the bilinear sample at (X + fx, Y + fy) has its right and lower neighbours inside.
bool SampleInside(int X, int Y, int width, int height) {
  return static_cast<unsigned>(X) < static_cast<unsigned>(width - 1) &&
         static_cast<unsigned>(Y) < static_cast<unsigned>(height - 1);
}

// Where UpdateMatrixRows reads the other image's coefficients for one row.
struct MatrixRow {
  const float* own;  // this image's coefficients of the row
  const float* other_origin;
  std::size_t other_step;
  const float* flow;
  float* out;
  int y;
  int width;
  int height;
};

// One pixel of the matrix update, in OpenCV's scalar form.
void UpdateMatrixPixel(const MatrixRow& row, int x) {
  const float dx = row.flow[2 * x];
  const float dy = row.flow[2 * x + 1];
  float fx = static_cast<float>(x) + dx;
  float fy = static_cast<float>(row.y) + dy;
  const int X = cvFloor(fx);
  const int Y = cvFloor(fy);
  fx -= static_cast<float>(X);
  fy -= static_cast<float>(Y);
  const float* a = row.own + 5 * x;
  float r2, r3, r4, r5, r6;
  if (SampleInside(X, Y, row.width, row.height)) {
    const float a00 = (1.0f - fx) * (1.0f - fy);
    const float a01 = fx * (1.0f - fy);
    const float a10 = (1.0f - fx) * fy;
    const float a11 = fx * fy;
    const float* p =
        row.other_origin + static_cast<std::size_t>(Y) * row.other_step + 5 * static_cast<std::size_t>(X);
    const float* q = p + row.other_step;
    r2 = a00 * p[0] + a01 * p[5] + a10 * q[0] + a11 * q[5];
    r3 = a00 * p[1] + a01 * p[6] + a10 * q[1] + a11 * q[6];
    r4 = a00 * p[2] + a01 * p[7] + a10 * q[2] + a11 * q[7];
    r5 = a00 * p[3] + a01 * p[8] + a10 * q[3] + a11 * q[8];
    r6 = a00 * p[4] + a01 * p[9] + a10 * q[4] + a11 * q[9];
    r4 = (a[2] + r4) * 0.5f;
    r5 = (a[3] + r5) * 0.5f;
    r6 = (a[4] + r6) * 0.25f;
  } else {
    r2 = r3 = 0.0f;
    r4 = a[2];
    r5 = a[3];
    r6 = a[4] * 0.5f;
  }
  r2 = (a[0] - r2) * 0.5f;
  r3 = (a[1] - r3) * 0.5f;
  r2 += r4 * dy + r6 * dx;
  r3 += r6 * dy + r5 * dx;
  // OpenCV scales only near the edges; elsewhere the weight is exactly 1.
  flow_gpu::WriteFarnebackMatrices(r2, r3, r4, r5, r6, EdgeScale(x, row.y, row.width, row.height),
                                   row.out + 5 * x);
}

// Zeros read in place of the corners of a sample outside the other image.
alignas(32) constexpr float kNoCorners[16] = {};

// Where the upper corners of the bilinear sample at (X, Y) begin (ten coefficients, the lower
// ones a row further), or kNoCorners when the sample is outside; `inside` is set to all ones or
// to zero.
const float* UpperCorners(const MatrixRow& row, int X, int Y, unsigned& inside) {
  const bool in = SampleInside(X, Y, row.width, row.height);
  inside = in ? ~0u : 0u;
  return in ? row.other_origin + static_cast<std::size_t>(Y) * row.other_step +
                  5 * static_cast<std::size_t>(X)
            : kNoCorners;
}

#if CV_SIMD128
// Four pixels x..x+3 of the matrix update, one pixel a lane, each lane performing
// UpdateMatrixPixel's operations in their order. Samples outside read zeros and are replaced by the
// outside form. Pixels away from the edges have a weight of exactly 1, so there the scaling, which
// could only quiet a signalling NaN that the products below quiet anyway, is left out.
void UpdateMatrixQuad(const MatrixRow& row, int x) {
  using cv::v_float32x4;
  v_float32x4 dx, dy;
  cv::v_load_deinterleave(row.flow + 2 * x, dx, dy);
  const v_float32x4 xs(static_cast<float>(x), static_cast<float>(x + 1), static_cast<float>(x + 2),
                       static_cast<float>(x + 3));
  v_float32x4 fx = xs + dx;
  v_float32x4 fy = cv::v_setall_f32(static_cast<float>(row.y)) + dy;
  const cv::v_int32x4 X = cv::v_floor(fx);
  const cv::v_int32x4 Y = cv::v_floor(fy);
  fx = fx - cv::v_cvt_f32(X);
  fy = fy - cv::v_cvt_f32(Y);
  int xi[4], yi[4];
  cv::v_store(xi, X);
  cv::v_store(yi, Y);
  const float* p[4];
  unsigned inside[4];
  for (int l = 0; l < 4; ++l) p[l] = UpperCorners(row, xi[l], yi[l], inside[l]);
  const std::size_t step = row.other_step;
  const auto below = [&](int l) { return p[l] == kNoCorners ? kNoCorners : p[l] + step; };
  // Channels 0..3 of the four corners, transposed so that a vector holds one channel of the four
  // pixels; channel 4 gathered by lane.
  v_float32x4 c00[4], c01[4], c10[4], c11[4];
  cv::v_transpose4x4(cv::v_load(p[0]), cv::v_load(p[1]), cv::v_load(p[2]), cv::v_load(p[3]), c00[0], c00[1],
                     c00[2], c00[3]);
  cv::v_transpose4x4(cv::v_load(p[0] + 5), cv::v_load(p[1] + 5), cv::v_load(p[2] + 5), cv::v_load(p[3] + 5),
                     c01[0], c01[1], c01[2], c01[3]);
  cv::v_transpose4x4(cv::v_load(below(0)), cv::v_load(below(1)), cv::v_load(below(2)), cv::v_load(below(3)),
                     c10[0], c10[1], c10[2], c10[3]);
  cv::v_transpose4x4(cv::v_load(below(0) + 5), cv::v_load(below(1) + 5), cv::v_load(below(2) + 5),
                     cv::v_load(below(3) + 5), c11[0], c11[1], c11[2], c11[3]);
  const v_float32x4 e00(p[0][4], p[1][4], p[2][4], p[3][4]);
  const v_float32x4 e01(p[0][9], p[1][9], p[2][9], p[3][9]);
  const v_float32x4 e10(below(0)[4], below(1)[4], below(2)[4], below(3)[4]);
  const v_float32x4 e11(below(0)[9], below(1)[9], below(2)[9], below(3)[9]);
  const float* own = row.own + 5 * x;
  v_float32x4 a[5];
  cv::v_transpose4x4(cv::v_load(own), cv::v_load(own + 5), cv::v_load(own + 10), cv::v_load(own + 15), a[0],
                     a[1], a[2], a[3]);
  a[4] = v_float32x4(own[4], own[9], own[14], own[19]);

  const v_float32x4 one = cv::v_setall_f32(1.0f);
  const v_float32x4 half = cv::v_setall_f32(0.5f);
  const v_float32x4 a00 = (one - fx) * (one - fy);
  const v_float32x4 a01 = fx * (one - fy);
  const v_float32x4 a10 = (one - fx) * fy;
  const v_float32x4 a11 = fx * fy;
  v_float32x4 r[5];
  for (int c = 0; c < 4; ++c) r[c] = a00 * c00[c] + a01 * c01[c] + a10 * c10[c] + a11 * c11[c];
  r[4] = a00 * e00 + a01 * e01 + a10 * e10 + a11 * e11;
  const v_float32x4 mask =
      cv::v_reinterpret_as_f32(cv::v_uint32x4(inside[0], inside[1], inside[2], inside[3]));
  const v_float32x4 zero = cv::v_setzero_f32();
  v_float32x4 r2 = cv::v_select(mask, r[0], zero);
  v_float32x4 r3 = cv::v_select(mask, r[1], zero);
  v_float32x4 r4 = cv::v_select(mask, (a[2] + r[2]) * half, a[2]);
  v_float32x4 r5 = cv::v_select(mask, (a[3] + r[3]) * half, a[3]);
  v_float32x4 r6 = cv::v_select(mask, (a[4] + r[4]) * cv::v_setall_f32(0.25f), a[4] * half);
  r2 = (a[0] - r2) * half;
  r3 = (a[1] - r3) * half;
  r2 = r2 + (r4 * dy + r6 * dx);
  r3 = r3 + (r6 * dy + r5 * dx);
  const bool weighted =
      row.y < kEdge || row.y >= row.height - kEdge || x < kEdge || x + 3 >= row.width - kEdge;
  if (weighted) {
    float scale[4];
    for (int l = 0; l < 4; ++l) scale[l] = EdgeScale(x + l, row.y, row.width, row.height);
    const v_float32x4 weight = cv::v_load(scale);
    r2 = r2 * weight;
    r3 = r3 * weight;
    r4 = r4 * weight;
    r5 = r5 * weight;
    r6 = r6 * weight;
  }
  v_float32x4 out[4];
  cv::v_transpose4x4(r4 * r4 + r6 * r6, (r4 + r5) * r6, r5 * r5 + r6 * r6, r4 * r2 + r6 * r3, out[0], out[1],
                     out[2], out[3]);
  float last[4];
  cv::v_store(last, r6 * r2 + r5 * r3);
  for (int l = 0; l < 4; ++l) {
    cv::v_store(row.out + 5 * (x + l), out[l]);
    row.out[5 * (x + l) + 4] = last[l];
  }
}
#endif

#if defined(__x86_64__)
// The 64-bit quarters of m in the order 0, 2, 1, 3.
[[gnu::target("avx2")]] inline __m256 QuartersInOrder(__m256 m) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(m), _MM_SHUFFLE(3, 1, 2, 0)));
}

// cv::v_floor's form of each lane: rounded to nearest, less one where that rounded up.
[[gnu::target("avx2")]] inline __m256i FloorLanes(__m256 v) {
  const __m256i rounded = _mm256_cvtps_epi32(v);
  return _mm256_add_epi32(rounded,
                          _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(rounded), v, _CMP_GT_OQ)));
}

// Floats 8 and 9 of the eight blocks, one block a lane.
[[gnu::target("avx2")]] inline void LastTwo(const float* const (&blocks)[8], __m256& eighth, __m256& ninth) {
  __m128 pairs[4];
  for (int i = 0; i < 4; ++i) pairs[i] = TwoPairs(blocks[2 * i] + 8, blocks[2 * i + 1] + 8);
  eighth = _mm256_set_m128(_mm_shuffle_ps(pairs[2], pairs[3], _MM_SHUFFLE(2, 0, 2, 0)),
                           _mm_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(2, 0, 2, 0)));
  ninth = _mm256_set_m128(_mm_shuffle_ps(pairs[2], pairs[3], _MM_SHUFFLE(3, 1, 3, 1)),
                          _mm_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Where the samples of eight pixels x..x+7 of a row fall: the flow's vectors, the whole parts of
// the sample positions and what is left of them, as UpdateMatrixPixel computes them.
struct OctSamples {
  __m256 dx, dy;
  __m256 fx, fy;
  __m256i X, Y;
};

[[gnu::target("avx2")]] inline OctSamples SamplesOfOct(const MatrixRow& row, int x) {
  OctSamples s;
  const __m256 flow0 = _mm256_loadu_ps(row.flow + 2 * x);
  const __m256 flow1 = _mm256_loadu_ps(row.flow + 2 * x + 8);
  s.dx = QuartersInOrder(_mm256_shuffle_ps(flow0, flow1, _MM_SHUFFLE(2, 0, 2, 0)));
  s.dy = QuartersInOrder(_mm256_shuffle_ps(flow0, flow1, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m256 xs =
      _mm256_setr_ps(static_cast<float>(x), static_cast<float>(x + 1), static_cast<float>(x + 2),
                     static_cast<float>(x + 3), static_cast<float>(x + 4), static_cast<float>(x + 5),
                     static_cast<float>(x + 6), static_cast<float>(x + 7));
  s.fx = _mm256_add_ps(xs, s.dx);
  s.fy = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(row.y)), s.dy);
  s.X = FloorLanes(s.fx);
  s.Y = FloorLanes(s.fy);
  s.fx = _mm256_sub_ps(s.fx, _mm256_cvtepi32_ps(s.X));
  s.fy = _mm256_sub_ps(s.fy, _mm256_cvtepi32_ps(s.Y));
  return s;
}

// The bilinear weights of the four corners of each sample: upper left, upper right, lower left,
// lower right.
[[gnu::target("avx2")]] inline void CornerWeights(const OctSamples& s, __m256 (&w)[4]) {
  const __m256 one = _mm256_set1_ps(1.0f);
  w[0] = _mm256_mul_ps(_mm256_sub_ps(one, s.fx), _mm256_sub_ps(one, s.fy));
  w[1] = _mm256_mul_ps(s.fx, _mm256_sub_ps(one, s.fy));
  w[2] = _mm256_mul_ps(_mm256_sub_ps(one, s.fx), s.fy);
  w[3] = _mm256_mul_ps(s.fx, s.fy);
}

// The five matrix values of eight pixels (out[k] holds value k, one pixel a lane) from r2..r6 of
// UpdateMatrixPixel before the flow's terms are added.
[[gnu::target("avx2")]] inline void FinishOct(const MatrixRow& row, int x, const OctSamples& s, __m256 r2,
                                              __m256 r3, __m256 r4, __m256 r5, __m256 r6, __m256 (&out)[5]) {
  r2 = _mm256_add_ps(r2, _mm256_add_ps(_mm256_mul_ps(r4, s.dy), _mm256_mul_ps(r6, s.dx)));
  r3 = _mm256_add_ps(r3, _mm256_add_ps(_mm256_mul_ps(r6, s.dy), _mm256_mul_ps(r5, s.dx)));
  const bool weighted =
      row.y < kEdge || row.y >= row.height - kEdge || x < kEdge || x + 7 >= row.width - kEdge;
  if (weighted) {
    alignas(32) float scale[8];
    for (int l = 0; l < 8; ++l) scale[l] = EdgeScale(x + l, row.y, row.width, row.height);
    const __m256 weight = _mm256_load_ps(scale);
    r2 = _mm256_mul_ps(r2, weight);
    r3 = _mm256_mul_ps(r3, weight);
    r4 = _mm256_mul_ps(r4, weight);
    r5 = _mm256_mul_ps(r5, weight);
    r6 = _mm256_mul_ps(r6, weight);
  }
  out[0] = _mm256_add_ps(_mm256_mul_ps(r4, r4), _mm256_mul_ps(r6, r6));
  out[1] = _mm256_mul_ps(_mm256_add_ps(r4, r5), r6);
  out[2] = _mm256_add_ps(_mm256_mul_ps(r5, r5), _mm256_mul_ps(r6, r6));
  out[3] = _mm256_add_ps(_mm256_mul_ps(r4, r2), _mm256_mul_ps(r6, r3));
  out[4] = _mm256_add_ps(_mm256_mul_ps(r6, r2), _mm256_mul_ps(r5, r3));
}

// Eight pixels x..x+7 of the matrix update, one pixel a lane, each lane performing
// UpdateMatrixPixel's operations in their order, as UpdateMatrixQuad does for four. Each corner
// pair of a sample (its ten coefficients) is read as eight floats and two, and transposed.
[[gnu::target("avx2"), gnu::always_inline]] inline void TransposedOct(const MatrixRow& row, int x,
                                                                      const OctSamples& s) {
  alignas(32) int xi[8];
  alignas(32) int yi[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(xi), s.X);
  _mm256_store_si256(reinterpret_cast<__m256i*>(yi), s.Y);
  const float* p[8];
  const float* q[8];
  alignas(32) unsigned inside[8];
  for (int l = 0; l < 8; ++l) {
    p[l] = UpperCorners(row, xi[l], yi[l], inside[l]);
    q[l] = inside[l] != 0 ? p[l] + row.other_step : kNoCorners;
  }
  // Row k of `upper` after the transpose: coefficient k of the upper left corner (k < 5) or
  // coefficient k - 5 of the upper right one; floats 8 and 9 are the upper right's last two.
  __m256 upper[8];
  __m256 lower[8];
  for (int l = 0; l < 8; ++l) {
    upper[l] = _mm256_loadu_ps(p[l]);
    lower[l] = _mm256_loadu_ps(q[l]);
  }
  Transpose8(upper);
  Transpose8(lower);
  __m256 upper_last[2];
  __m256 lower_last[2];
  LastTwo(p, upper_last[0], upper_last[1]);
  LastTwo(q, lower_last[0], lower_last[1]);
  const __m256 c01[5] = {upper[5], upper[6], upper[7], upper_last[0], upper_last[1]};
  const __m256 c11[5] = {lower[5], lower[6], lower[7], lower_last[0], lower_last[1]};

  // This image's own coefficients, four pixels at a time as UpdateMatrixQuad reads them.
  __m256 a[5];
  {
    const float* own = row.own + 5 * x;
    __m128 h[2][5];
    for (int half = 0; half < 2; ++half) {
      const float* o = own + 20 * half;
      __m128 c0 = _mm_loadu_ps(o), c1 = _mm_loadu_ps(o + 5), c2 = _mm_loadu_ps(o + 10),
             c3 = _mm_loadu_ps(o + 15);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      h[half][0] = c0;
      h[half][1] = c1;
      h[half][2] = c2;
      h[half][3] = c3;
      h[half][4] = _mm_setr_ps(o[4], o[9], o[14], o[19]);
    }
    for (int c = 0; c < 5; ++c) a[c] = _mm256_set_m128(h[1][c], h[0][c]);
  }

  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 w[4];
  CornerWeights(s, w);
  __m256 r[5];
  for (int c = 0; c < 5; ++c) {
    r[c] =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w[0], upper[c]), _mm256_mul_ps(w[1], c01[c])),
                                    _mm256_mul_ps(w[2], lower[c])),
                      _mm256_mul_ps(w[3], c11[c]));
  }
  const __m256 mask = _mm256_load_ps(reinterpret_cast<const float*>(inside));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 r2 = _mm256_mul_ps(_mm256_sub_ps(a[0], _mm256_blendv_ps(zero, r[0], mask)), half);
  const __m256 r3 = _mm256_mul_ps(_mm256_sub_ps(a[1], _mm256_blendv_ps(zero, r[1], mask)), half);
  const __m256 r4 = _mm256_blendv_ps(a[2], _mm256_mul_ps(_mm256_add_ps(a[2], r[2]), half), mask);
  const __m256 r5 = _mm256_blendv_ps(a[3], _mm256_mul_ps(_mm256_add_ps(a[3], r[3]), half), mask);
  const __m256 r6 = _mm256_blendv_ps(_mm256_mul_ps(a[4], half),
                                     _mm256_mul_ps(_mm256_add_ps(a[4], r[4]), _mm256_set1_ps(0.25f)), mask);
  __m256 out[5];
  FinishOct(row, x, s, r2, r3, r4, r5, r6, out);
  StoreFivePerPixel(row.out + 5 * x, out);
}

// The same eight pixels where every sample is inside with a column to spare (its corners and the
// five floats after them lie in its rows) and the pixels have a column after them: each pixel's
// sample is formed on the five coefficients side by side (a lane each), as eight floats read at
// each corner with the corner's weight broadcast, and only the eight results are transposed. Each
// lane performs the same operations in the same order, so the bits are those of TransposedOct.
// Answers false, writing nothing, for other pixels.
[[gnu::target("avx2"), gnu::always_inline]] inline bool SideBySideOct(const MatrixRow& row, int x,
                                                                      const OctSamples& s) {
  // Every X in [0, width - 3] and Y in [0, height - 2]: the signed tests X > -1, X < width - 2.
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i fits =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(s.X, minus_one),
                                        _mm256_cmpgt_epi32(_mm256_set1_epi32(row.width - 2), s.X)),
                       _mm256_and_si256(_mm256_cmpgt_epi32(s.Y, minus_one),
                                        _mm256_cmpgt_epi32(_mm256_set1_epi32(row.height - 1), s.Y)));
  if (x + 8 >= row.width || _mm256_movemask_epi8(fits) != -1) return false;
  alignas(32) int xi[8];
  alignas(32) int yi[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(xi), s.X);
  _mm256_store_si256(reinterpret_cast<__m256i*>(yi), s.Y);
  __m256 w[4];
  CornerWeights(s, w);

  // Negates the coefficients whose sample is subtracted (r2 and r3), scales as each is scaled.
  const __m256 negate = _mm256_castsi256_ps(_mm256_setr_epi32(INT32_MIN, INT32_MIN, 0, 0, 0, 0, 0, 0));
  const __m256 scale = _mm256_setr_ps(0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f);
  __m256 t[8];
#pragma GCC unroll 8
  for (int l = 0; l < 8; ++l) {
    const float* p = row.other_origin + static_cast<std::size_t>(yi[l]) * row.other_step +
                     5 * static_cast<std::size_t>(xi[l]);
    const float* q = p + row.other_step;
    const __m256i lane = _mm256_set1_epi32(l);
    const __m256 r = _mm256_add_ps(
        _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_permutevar8x32_ps(w[0], lane), _mm256_loadu_ps(p)),
                          _mm256_mul_ps(_mm256_permutevar8x32_ps(w[1], lane), _mm256_loadu_ps(p + 5))),
            _mm256_mul_ps(_mm256_permutevar8x32_ps(w[2], lane), _mm256_loadu_ps(q))),
        _mm256_mul_ps(_mm256_permutevar8x32_ps(w[3], lane), _mm256_loadu_ps(q + 5)));
    const __m256 own = _mm256_loadu_ps(row.own + 5 * (x + l));
    t[l] = _mm256_mul_ps(_mm256_add_ps(own, _mm256_xor_ps(r, negate)), scale);
  }
  Transpose8(t);
  __m256 out[5];
  FinishOct(row, x, s, t[0], t[1], t[2], t[3], t[4], out);
  StoreFivePerPixel(row.out + 5 * x, out);
  return true;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void UpdateMatrixOctLanes(const MatrixRow& row, int x) {
  const OctSamples s = SamplesOfOct(row, x);
  if (!SideBySideOct(row, x, s)) TransposedOct(row, x, s);
}

[[gnu::target("avx2")]] void UpdateMatrixOctAvx2(const MatrixRow& row, int x) {
  UpdateMatrixOctLanes(row, x);
}

// The same eight pixels with AVX-512's 32 vector registers, which hold the transposes without
// spilling them: the same operations on the same lanes, so the same bits.
[[gnu::target("avx512f,avx512vl")]] void UpdateMatrixOctAvx512(const MatrixRow& row, int x) {
  UpdateMatrixOctLanes(row, x);
}
#endif

// The matrices M = (G11, G12, G22, h1, h2) of rows [y0, y1) from the own coefficients r0, the
// other image's r1 sampled where the flow points, and the flow.
void UpdateMatrixRows(const cv::Mat& r0, const cv::Mat& r1, const cv::Mat& flow, cv::Mat& matrices, int y0,
                      int y1) {
  const bool avx2 = CpuHasAvx2AndFma();
#if defined(__x86_64__)
  const bool avx512 = avx2 && CpuHasAvx512Vl();
#endif
  for (int y = y0; y < y1; ++y) {
    const MatrixRow row = {
        r0.ptr<float>(y), r1.ptr<float>(), r1.step1(), flow.ptr<float>(y), matrices.ptr<float>(y), y,
        flow.cols,        flow.rows};
    int x = 0;
#if defined(__x86_64__)
    if (avx512) {
      for (; x + 8 <= row.width; x += 8) UpdateMatrixOctAvx512(row, x);
    }
    if (avx2) {
      for (; x + 8 <= row.width; x += 8) UpdateMatrixOctAvx2(row, x);
    }
#endif
#if CV_SIMD128
    for (; x + 4 <= row.width; x += 4) UpdateMatrixQuad(row, x);
#endif
    for (; x < row.width; ++x) UpdateMatrixPixel(row, x);
  }
}

// The window's filter step along either axis: out[x] = taps[0]·centre[x] + Σi taps[i]·(first[i][x]
// + second[i][x]) for x in [0, count), every lane summing in that order. Vertically first[i] and
// second[i] are the rows i lines down and up; horizontally they are one padded row moved by ∓5i
// floats (five channels a pixel). Vector is a vector of Lanes floats.
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

template <typename Vector, int Lanes = sizeof(Vector) / sizeof(float)>
[[gnu::always_inline]] inline void SymmetricTapsOf(const float* centre, const float* const* first,
                                                   const float* const* second, const float* taps, int m,
                                                   int count, float* out) {
  constexpr int kBytes = sizeof(Vector);
  int x = 0;
  for (; x + 4 * Lanes <= count; x += 4 * Lanes) {
    Vector k;
    for (int l = 0; l < Lanes; ++l) k[l] = taps[0];
    Vector s0, s1, s2, s3;
    __builtin_memcpy(&s0, centre + x, kBytes);
    __builtin_memcpy(&s1, centre + x + Lanes, kBytes);
    __builtin_memcpy(&s2, centre + x + 2 * Lanes, kBytes);
    __builtin_memcpy(&s3, centre + x + 3 * Lanes, kBytes);
    s0 = s0 * k;
    s1 = s1 * k;
    s2 = s2 * k;
    s3 = s3 * k;
    for (int i = 1; i <= m; ++i) {
      const float* a = first[i] + x;
      const float* b = second[i] + x;
      for (int l = 0; l < Lanes; ++l) k[l] = taps[i];
      Vector a0, a1, a2, a3, b0, b1, b2, b3;
      __builtin_memcpy(&a0, a, kBytes);
      __builtin_memcpy(&a1, a + Lanes, kBytes);
      __builtin_memcpy(&a2, a + 2 * Lanes, kBytes);
      __builtin_memcpy(&a3, a + 3 * Lanes, kBytes);
      __builtin_memcpy(&b0, b, kBytes);
      __builtin_memcpy(&b1, b + Lanes, kBytes);
      __builtin_memcpy(&b2, b + 2 * Lanes, kBytes);
      __builtin_memcpy(&b3, b + 3 * Lanes, kBytes);
      s0 = s0 + (a0 + b0) * k;
      s1 = s1 + (a1 + b1) * k;
      s2 = s2 + (a2 + b2) * k;
      s3 = s3 + (a3 + b3) * k;
    }
    __builtin_memcpy(out + x, &s0, kBytes);
    __builtin_memcpy(out + x + Lanes, &s1, kBytes);
    __builtin_memcpy(out + x + 2 * Lanes, &s2, kBytes);
    __builtin_memcpy(out + x + 3 * Lanes, &s3, kBytes);
  }
  for (; x < count; ++x) {
    float s = centre[x] * taps[0];
    for (int i = 1; i <= m; ++i) s = s + (first[i][x] + second[i][x]) * taps[i];
    out[x] = s;
  }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void SymmetricTapsAvx2(const float* centre, const float* const* first,
                                               const float* const* second, const float* taps, int m,
                                               int count, float* out) {
  SymmetricTapsOf<Float8>(centre, first, second, taps, m, count, out);
}

[[gnu::target("avx512f")]] void SymmetricTapsAvx512(const float* centre, const float* const* first,
                                                    const float* const* second, const float* taps, int m,
                                                    int count, float* out) {
  SymmetricTapsOf<Float16>(centre, first, second, taps, m, count, out);
}

#endif

void SymmetricTaps(const float* centre, const float* const* first, const float* const* second,
                   const float* taps, int m, int count, float* out) {
#if defined(__x86_64__)
  if (CpuHasAvx512()) {
    SymmetricTapsAvx512(centre, first, second, taps, m, count, out);
    return;
  }
  if (CpuHasAvx2AndFma()) {
    SymmetricTapsAvx2(centre, first, second, taps, m, count, out);
    return;
  }
#endif
  SymmetricTapsOf<Float4>(centre, first, second, taps, m, count, out);
}

#if defined(__x86_64__)
// The flow of the row's pixels in fours from the start, from the window's sums h (five a pixel),
// in SolveFlowRows' double-precision operations and their order; returns the first pixel left.
[[gnu::target("avx2")]] int SolveFlowRowAvx2(const float* h, int width, float* f) {
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* s = h + 5 * x;
    __m128 c0 = _mm_loadu_ps(s), c1 = _mm_loadu_ps(s + 5), c2 = _mm_loadu_ps(s + 10),
           c3 = _mm_loadu_ps(s + 15);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    __m128 e0 = _mm_loadu_ps(s + 1), e1 = _mm_loadu_ps(s + 6), e2 = _mm_loadu_ps(s + 11),
           e3 = _mm_loadu_ps(s + 16);
    _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
    const __m256d g11 = _mm256_cvtps_pd(c0);
    const __m256d g12 = _mm256_cvtps_pd(c1);
    const __m256d g22 = _mm256_cvtps_pd(c2);
    const __m256d h1 = _mm256_cvtps_pd(c3);
    const __m256d h2 = _mm256_cvtps_pd(e3);
    const __m256d inverse = _mm256_div_pd(
        _mm256_set1_pd(1.0),
        _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(g11, g22), _mm256_mul_pd(g12, g12)), _mm256_set1_pd(1e-3)));
    const __m128 u = _mm256_cvtpd_ps(
        _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(g11, h2), _mm256_mul_pd(g12, h1)), inverse));
    const __m128 v = _mm256_cvtpd_ps(
        _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(g22, h1), _mm256_mul_pd(g12, h2)), inverse));
    _mm_storeu_ps(f + 2 * x, _mm_unpacklo_ps(u, v));
    _mm_storeu_ps(f + 2 * x + 4, _mm_unpackhi_ps(u, v));
  }
  return x;
}
#endif

// The refining window's half-width, and how many rows its vertical filter makes at once with
// AVX-512: the 2 x 7 + 4 rows they read, their four sums and the tap fit in its 32 registers.
constexpr int kTogetherHalfWidth = 7;
constexpr int kTogether = 4;

#if defined(__x86_64__)
// The window's vertical filter of kTogether consecutive rows at once, for a half-width of
// kTogetherHalfWidth: rows[j] is the row j - m lines from the first output row (clamped to the
// image), so output r's centre is rows[m + r]. Each of the 2m + kTogether rows is read once for all
// the outputs, and each output float sums as SymmetricTaps sums it.

[[gnu::target("avx512f")]] void VerticalTapsTogetherAvx512(const float* const* rows, const float* taps,
                                                           int count, float* const* out) {
  constexpr int m = kTogetherHalfWidth;
  constexpr int kLanes = 16;
  int x = 0;
  for (; x + kLanes <= count; x += kLanes) {
    Float16 v[2 * m + kTogether];
    for (int j = 0; j < 2 * m + kTogether; ++j) __builtin_memcpy(&v[j], rows[j] + x, sizeof(Float16));
    Float16 k;
    for (int l = 0; l < kLanes; ++l) k[l] = taps[0];
    Float16 sums[kTogether];
    for (int r = 0; r < kTogether; ++r) sums[r] = v[m + r] * k;
    for (int i = 1; i <= m; ++i) {
      for (int l = 0; l < kLanes; ++l) k[l] = taps[i];
      for (int r = 0; r < kTogether; ++r) sums[r] = sums[r] + (v[m + r + i] + v[m + r - i]) * k;
    }
    for (int r = 0; r < kTogether; ++r) __builtin_memcpy(out[r] + x, &sums[r], sizeof(Float16));
  }
  for (; x < count; ++x) {
    for (int r = 0; r < kTogether; ++r) {
      float sum = rows[m + r][x] * taps[0];
      for (int i = 1; i <= m; ++i) sum = sum + (rows[m + r + i][x] + rows[m + r - i][x]) * taps[i];
      out[r][x] = sum;
    }
  }
}
#endif

// Rows [y0, y1) of the flow from the matrices blurred by the Gaussian window (vertically, then
// horizontally with replicated borders), solved in double precision. With AVX-512 and the refining
// window, rows are filtered vertically kTogether at a time.
void SolveFlowRows(const cv::Mat& matrices, cv::Mat& flow, const std::vector<float>& taps, int y0, int y1) {
  const int width = flow.cols;
  const int height = flow.rows;
  const int m = static_cast<int>(taps.size()) - 1;
  const int count = 5 * width;
  const std::size_t padded = static_cast<std::size_t>(width + 2 * m) * 5;
  DefaultInitFloats vertical(kTogether * padded);
  DefaultInitFloats horizontal(static_cast<std::size_t>(count));
  std::vector<const float*> above(static_cast<std::size_t>(m) + 1);
  std::vector<const float*> below(static_cast<std::size_t>(m) + 1);
  // The padded vertical sums of the rows filtered together, and where the horizontal filter reads
  // them.
  float* vsum[kTogether];
  std::vector<const float*> left[kTogether];
  std::vector<const float*> right[kTogether];
  for (int k = 0; k < kTogether; ++k) {
    vsum[k] = vertical.data() + padded * k + 5 * m;
    left[k].resize(static_cast<std::size_t>(m) + 1);
    right[k].resize(static_cast<std::size_t>(m) + 1);
    for (int i = 1; i <= m; ++i) {
      left[k][i] = vsum[k] - 5 * i;
      right[k][i] = vsum[k] + 5 * i;
    }
  }
  const bool avx2 = CpuHasAvx2AndFma();
#if defined(__x86_64__)
  const bool together = m == kTogetherHalfWidth && CpuHasAvx512();
#else
  const bool together = false;
#endif
  for (int y = y0; y < y1;) {
    const int done = together && y + kTogether <= y1 ? kTogether : 1;
#if defined(__x86_64__)
    if (done == kTogether) {
      const float* rows[2 * kTogetherHalfWidth + kTogether];
      for (int j = 0; j < 2 * m + kTogether; ++j)
        rows[j] = matrices.ptr<float>(std::clamp(y - m + j, 0, height - 1));
      VerticalTapsTogetherAvx512(rows, taps.data(), count, vsum);
    }
#endif
    if (done == 1) {
      for (int i = 1; i <= m; ++i) {
        above[i] = matrices.ptr<float>(std::max(y - i, 0));
        below[i] = matrices.ptr<float>(std::min(y + i, height - 1));
      }
      SymmetricTaps(matrices.ptr<float>(y), below.data(), above.data(), taps.data(), m, count, vsum[0]);
    }
    for (int k = 0; k < done; ++k) {
      float* sums = vsum[k];
      for (int x = 0; x < 5 * m; ++x) {
        sums[-1 - x] = sums[4 - x];
        sums[count + x] = sums[count + x - 5];
      }
      SymmetricTaps(sums, left[k].data(), right[k].data(), taps.data(), m, count, horizontal.data());
      float* f = flow.ptr<float>(y + k);
      int x = 0;
#if defined(__x86_64__)
      if (avx2) x = SolveFlowRowAvx2(horizontal.data(), width, f);
#endif
      for (; x < width; ++x) {
        const float* h = horizontal.data() + 5 * x;
        const double g11 = h[0];
        const double g12 = h[1];
        const double g22 = h[2];
        const double h1 = h[3];
        const double h2 = h[4];
        const double inverse = 1.0 / (g11 * g22 - g12 * g12 + 1e-3);
        f[2 * x] = static_cast<float>((g11 * h2 - g12 * h1) * inverse);
        f[2 * x + 1] = static_cast<float>((g22 * h1 - g12 * h2) * inverse);
      }
    }
    y += done;
  }
}

bool IsFlowOf(const cv::Mat& flow, cv::Size size) {
  return flow.type() == CV_32FC2 && flow.dims == 2 && flow.size() == size;
}

// The pyramid's coarsest level: levels while both sides stay at least 32 pixels.
int TopLevel(cv::Size size, const FarnebackSettings& s) {
  int k = 0;
  double scale = 1.0;
  for (; k < s.levels; ++k) {
    scale *= s.pyramid_scale;
    if (size.width * scale < kMinLevelSize || size.height * scale < kMinLevelSize) break;
  }
  return k;
}

// Level k's size and the blur that makes it from the whole image.
struct LevelGeometry {
  cv::Size size;
  double scale;
  double sigma;
  int kernel_size;
};

LevelGeometry Level(cv::Size size, const FarnebackSettings& s, int k) {
  double scale = 1.0;
  for (int i = 0; i < k; ++i) scale *= s.pyramid_scale;
  const double sigma = (1.0 / scale - 1.0) * 0.5;
  return {cv::Size(cvRound(size.width * scale), cvRound(size.height * scale)), scale, sigma,
          std::max(cvRound(sigma * 5) | 1, 3)};
}

// The floats of the largest pyramid level below the image's own.
std::size_t CoarserLevelFloats(cv::Size size, const FarnebackSettings& s) {
  std::size_t floats = 0;
  for (int k = 1; k <= TopLevel(size, s); ++k)
    floats = std::max(floats, static_cast<std::size_t>(Level(size, s, k).size.area()));
  return floats;
}

// The pyramid's planes for `count` images of `size`, leased for the call.
PyramidPlanes LeasePyramidPlanes(FlowScratchLease& lease, int count, cv::Size size,
                                 const FarnebackSettings& s) {
  PyramidPlanes planes;
  const std::size_t coarser = CoarserLevelFloats(size, s);
  for (int which = 0; which < count; ++which) {
    planes.blurred[which] = lease.Floats(static_cast<std::size_t>(size.area()));
    if (coarser > 0) planes.resized[which] = lease.Floats(coarser);
  }
  return planes;
}

// The polynomial coefficients of level k of `count` (1 or 2) images of one size, each whole (not
// a view of a larger image), into poly[which]: made here unless it already is a plane of the
// level's size and CV_32FC(5).
void ExpandLevel(const cv::Mat* images, int count, const LevelGeometry& level,
                 const PolynomialFilters& filters, const PyramidPlanes& planes, cv::Mat* poly) {
  cv::Mat level_images[2];
  PyramidLevel(images, count, level.kernel_size, level.sigma, level.size, planes, level_images);
  for (int which = 0; which < count; ++which) poly[which].create(level.size, CV_32FC(5));
  ForImageRows(count, level.size.height, level.size.width, [&](int which, int y0, int y1) {
    ExpandRows(level_images[which], poly[which], filters, y0, y1);
  });
}

// The blur's bands read neighbouring rows through their parent, so a view of a larger image is
// copied first: the pyramid must see this image alone.
cv::Mat Whole(const cv::Mat& image) { return image.isSubmatrix() ? image.clone() : image; }

void RequireSupported(const FarnebackSettings& settings) {
  if (!FarnebackPairSupports(settings)) {
    throw std::invalid_argument("Unsupported Farneback settings");
  }
}

// A level's starting flows from the coarser level's: cv::resize's bilinear enlargement with the
// vectors scaled by 1 / pyramid_scale as cv::Mat::convertTo scales them, both in one pass of the
// row loop when the level is larger on both sides (as every level of a pyramid scale of 0.5 is).
void StartFromCoarser(const cv::Mat (&coarser)[2], cv::Mat (&start)[2], cv::Size level,
                      const FarnebackSettings& s) {
  const cv::Size from = coarser[0].size();
  if (level.width >= from.width && level.height >= from.height && level != from) {
    const float scale = static_cast<float>(1.0 / s.pyramid_scale);
    for (cv::Mat& m : start) m.create(level, CV_32FC2);
    EnlargeFlowPairLinear(coarser, start, scale, scale, EnlargedVectors::kConvertTo);
    return;
  }
  for (int which = 0; which < 2; ++which) {
    cv::resize(coarser[which], start[which], level, 0, 0, cv::INTER_LINEAR);
    start[which] *= 1.0 / s.pyramid_scale;
  }
}

// Both flows, level by level from the coarsest; expand(k, poly) gives both images' coefficients
// of level k (poly[0] of prev, poly[1] of next), which the solve only reads.
template <typename Expand>
bool SolvePair(cv::Size size, cv::Mat& forward, cv::Mat& backward, const FarnebackSettings& settings,
               const CancelCallback& cancel, const Expand& expand,
               cv::MatAllocator* output_allocator = nullptr) {
  const std::vector<float> taps = WindowTaps(settings.window / 2);
  const bool seeded = (settings.flags & kInitialFlowFlag) != 0;
  const int top = TopLevel(size, settings);
  cv::Mat flows[2];
  // The matrices of every level live in four planes of the finest level's size, so the coarser
  // levels (made first) touch memory the finest one reuses.
  FlowScratchLease lease(Scratch());
  float* buffers[2][2];
  for (auto& pair : buffers) {
    for (float*& b : pair) b = lease.Floats(static_cast<std::size_t>(size.area()) * 5);
  }
  // Below the finest level each direction's flows live in two planes taken in turn, so a level
  // starts from the one above it; the finest level's flows become the outputs and are new.
  float* coarse_flows[2][2] = {};
  if (top > 0) {
    for (auto& pair : coarse_flows) {
      for (float*& b : pair) b = lease.Floats(CoarserLevelFloats(size, settings) * 2);
    }
  }
  for (int k = top; k >= 0; --k) {
    if (CancelRequested(cancel)) return false;
    const LevelGeometry geometry = Level(size, settings, k);
    const cv::Size level = geometry.size;

    const cv::Mat* seeds[2] = {&forward, &backward};
    cv::Mat starts[2];
    for (int which = 0; which < 2; ++which) {
      if (k > 0) starts[which] = PlaneOver(coarse_flows[which][k % 2], level, CV_32FC2);
      if (k == 0) starts[which].allocator = output_allocator;
    }
    if (!flows[0].empty()) {
      StartFromCoarser(flows, starts, level, settings);
    } else {
      for (int which = 0; which < 2; ++which) {
        cv::Mat& start = starts[which];
        if (seeded) {
          // The seeds' reduction to the coarsest level, over the row loop below the finest one.
          if (k > 0) {
            StripeAreaReduce(*seeds[which], start, level);
          } else {
            cv::resize(*seeds[which], start, level, 0, 0, cv::INTER_AREA);
          }
          start *= geometry.scale;
        } else {
          start.create(level, CV_32FC2);
          start.setTo(cv::Scalar::all(0));
        }
      }
    }
    for (int which = 0; which < 2; ++which) flows[which] = starts[which];

    cv::Mat poly[2];
    expand(k, geometry, poly);

    // The forward flow reads the first image's coefficients against the second's; the backward
    // flow the other way round. A row's matrices depend on that row's flow alone, so each row
    // band solves its flow from the current matrices and at once writes the next iteration's
    // matrices into the second buffer, which no other band of this pass reads.
    cv::Mat matrices[2][2];
    for (int which = 0; which < 2; ++which) {
      for (int b = 0; b < 2; ++b) matrices[which][b] = PlaneOver(buffers[which][b], level, CV_32FC(5));
    }
    ForPairRows(level.height, level.width, [&](int which, int y0, int y1) {
      UpdateMatrixRows(poly[which], poly[1 - which], flows[which], matrices[which][0], y0, y1);
    });
    for (int iteration = 0; iteration < settings.iterations; ++iteration) {
      if (CancelRequested(cancel)) return false;
      const int current = iteration % 2;
      const bool last = iteration == settings.iterations - 1;
      ForPairRows(level.height, level.width, [&](int which, int y0, int y1) {
        SolveFlowRows(matrices[which][current], flows[which], taps, y0, y1);
        if (!last)
          UpdateMatrixRows(poly[which], poly[1 - which], flows[which], matrices[which][1 - current], y0, y1);
      });
    }
  }
  if (CancelRequested(cancel)) return false;
  forward = flows[0];
  backward = flows[1];
  return true;
}

bool SeedsFit(const cv::Mat& forward, const cv::Mat& backward, cv::Size size, const FarnebackSettings& s) {
  return (s.flags & kInitialFlowFlag) == 0 || (IsFlowOf(forward, size) && IsFlowOf(backward, size));
}

// True when the expansion was made for images of `size` with these settings' pyramid.
bool ExpansionFits(const FarnebackExpansion& e, cv::Size size, const FarnebackSettings& s) {
  if (e.size != size || e.pyramid_scale != s.pyramid_scale) return false;
  if (e.levels.size() != static_cast<std::size_t>(TopLevel(size, s)) + 1) return false;
  for (std::size_t k = 0; k < e.levels.size(); ++k) {
    const cv::Mat& m = e.levels[k];
    if (m.type() != CV_32FC(5) || m.dims != 2 || m.size() != Level(size, s, static_cast<int>(k)).size)
      return false;
  }
  return true;
}

}  // namespace

cv::MatAllocator* FlowPlaneAllocator() { return &Planes().allocator; }

void ReleaseFarnebackScratch() noexcept {
  Scratch().Release();
  Planes().store.Release();
}

std::uint64_t FarnebackScratchBytesHeld() { return Scratch().held() + Planes().store.held(); }

bool ComputeFarnebackPair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                          const FarnebackSettings& settings, const CancelCallback& cancel) {
  RequireSupported(settings);
  const cv::Size size = prev.size();
  if (prev.type() != CV_32FC1 || next.type() != CV_32FC1 || prev.dims != 2 || next.dims != 2 ||
      next.size() != size || size.empty() || !SeedsFit(forward, backward, size, settings)) {
    throw std::invalid_argument("Invalid Farneback pair inputs");
  }
  const cv::Mat images[2] = {Whole(prev), Whole(next)};
  const PolynomialFilters filters = MakePolynomialFilters();
  // Every level's expansions live in two planes of the images' size.
  FlowScratchLease lease(Scratch());
  const PyramidPlanes planes = LeasePyramidPlanes(lease, 2, size, settings);
  float* expansions[2] = {lease.Floats(static_cast<std::size_t>(size.area()) * 5),
                          lease.Floats(static_cast<std::size_t>(size.area()) * 5)};
  return SolvePair(size, forward, backward, settings, cancel,
                   [&](int, const LevelGeometry& level, cv::Mat(&poly)[2]) {
                     for (int which = 0; which < 2; ++which)
                       poly[which] = PlaneOver(expansions[which], level.size, CV_32FC(5));
                     ExpandLevel(images, 2, level, filters, planes, poly);
                   });
}

FarnebackExpansion ExpandFarnebackImage(const cv::Mat& image, const FarnebackSettings& settings) {
  RequireSupported(settings);
  if (image.type() != CV_32FC1 || image.dims != 2 || image.empty()) {
    throw std::invalid_argument("Invalid Farneback image");
  }
  const cv::Mat whole = Whole(image);
  const PolynomialFilters filters = MakePolynomialFilters();
  FarnebackExpansion expansion;
  expansion.size = image.size();
  expansion.pyramid_scale = settings.pyramid_scale;
  expansion.levels.resize(static_cast<std::size_t>(TopLevel(image.size(), settings)) + 1);
  FlowScratchLease lease(Scratch());
  const PyramidPlanes planes = LeasePyramidPlanes(lease, 1, image.size(), settings);
  for (std::size_t k = 0; k < expansion.levels.size(); ++k) {
    ExpandLevel(&whole, 1, Level(image.size(), settings, static_cast<int>(k)), filters, planes,
                &expansion.levels[k]);
  }
  return expansion;
}

bool ComputeFarnebackPair(const FarnebackExpansion& prev, const FarnebackExpansion& next, cv::Mat& forward,
                          cv::Mat& backward, const FarnebackSettings& settings, const CancelCallback& cancel,
                          cv::MatAllocator* output_allocator) {
  RequireSupported(settings);
  const cv::Size size = prev.size;
  if (size.empty() || !ExpansionFits(prev, size, settings) || !ExpansionFits(next, size, settings) ||
      !SeedsFit(forward, backward, size, settings)) {
    throw std::invalid_argument("Invalid Farneback pair inputs");
  }
  return SolvePair(
      size, forward, backward, settings, cancel,
      [&](int k, const LevelGeometry&, cv::Mat(&poly)[2]) {
        poly[0] = prev.levels[static_cast<std::size_t>(k)];
        poly[1] = next.levels[static_cast<std::size_t>(k)];
      },
      output_allocator);
}

}  // namespace quorbelix
