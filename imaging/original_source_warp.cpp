#include "imaging/original_source_warp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <opencv2/imgproc.hpp>

#include "imaging/all_finite.h"
#include "imaging/cpu_features.h"
#include "imaging/float_view_layout.h"
#include "imaging/matrix3.h"
#include "imaging/plate_grain.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

bool IsIdentity(HostEncoding encoding) {
  return encoding == HostEncoding::kAuto || encoding == HostEncoding::kSrgb;
}

// The pieces of the Keys cubics: Near for distances in [0, 1], Far for [1, 2]. Both pieces are 0
// at distance 1 and Far is 0 at 2.
double CatmullRomNear(double t) { return (1.5 * t - 2.5) * t * t + 1.0; }  // a = -0.5
double CatmullRomFar(double t) { return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0; }
double SharpCubicNear(double t) { return (1.25 * t - 2.25) * t * t + 1.0; }  // a = -0.75
double SharpCubicFar(double t) { return ((-0.75 * t + 3.75) * t - 6.0) * t + 3.0; }

// The weights of the taps floor(p) - 1 .. floor(p) + 2 of a position p whose floor is f. The
// distances of the inner taps lie in [0, 1] and those of the outer taps in [1, 2] (rounding
// reaches the ends at most, where the pieces agree), so each tap's piece is known in advance.
template <double (*Near)(double), double (*Far)(double)>
void CubicWeights(double p, double f, double w[4]) {
  w[0] = Far(std::abs(p - (f - 1.0)));
  w[1] = Near(std::abs(p - f));
  w[2] = Near(std::abs(p - (f + 1.0)));
  w[3] = Far(std::abs(p - (f + 2.0)));
}

constexpr int kSide = 512;

// MapPoint without its divisions where the denominator is exactly 1, as it is for every affine
// matrix: a division by 1 is exact, so the point has the same bits.
inline bool MapPointAffineFirst(const Matrix3& m, double x, double y, Point2d& point) {
  const double w = m[6] * x + m[7] * y + m[8];
  if (w != 1.0) return MapPoint(m, x, y, point);
  point = {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  return std::isfinite(point.x) && std::isfinite(point.y);
}

// Two neighbouring channels in the lanes of one vector; each lane takes the operations of the
// scalar form, in its order, so pairs give the same bits as channels one at a time.
using DoublePair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

inline DoublePair LoadPair(const float* values) {
  FloatPair pair;
  std::memcpy(&pair, values, sizeof pair);
  return __builtin_convertvector(pair, DoublePair);
}

inline void StorePair(double* out, DoublePair pair) { std::memcpy(out, &pair, sizeof pair); }

// A read-only grid of side x side pixels with a given number of interleaved channels.
// Neighbouring channels are sampled as pairs.
struct Grid {
  const float* data = nullptr;
  int side = 0;
  int channels = 0;
  const float* pixel(int x, int y) const {
    return data + (static_cast<std::size_t>(y) * side + x) * channels;
  }

  // Bilinear of channels 0 .. kCount - 1 at (x, y) with neighbours capped at the last index; the
  // caller keeps (x, y) >= 0.
  template <int kCount>
  void Bilinear(double x, double y, double* out) const {
    const int x0 = std::min(static_cast<int>(x), side - 1);
    const int y0 = std::min(static_cast<int>(y), side - 1);
    const int x1 = std::min(x0 + 1, side - 1);
    const int y1 = std::min(y0 + 1, side - 1);
    const double fx = x - x0, fy = y - y0;
    const double gx = 1.0 - fx, gy = 1.0 - fy;
    const float* p00 = pixel(x0, y0);
    const float* p10 = pixel(x1, y0);
    const float* p01 = pixel(x0, y1);
    const float* p11 = pixel(x1, y1);
    int c = 0;
    for (; c + 1 < kCount; c += 2) {
      const DoublePair top = LoadPair(p00 + c) * gx + LoadPair(p10 + c) * fx;
      const DoublePair bottom = LoadPair(p01 + c) * gx + LoadPair(p11 + c) * fx;
      StorePair(out + c, top * gy + bottom * fy);
    }
    if constexpr (kCount % 2 == 1) {
      const double top = p00[c] * gx + p10[c] * fx;
      const double bottom = p01[c] * gx + p11[c] * fx;
      out[c] = top * gy + bottom * fy;
    }
  }

  // The taps of the Keys a = -0.75 bicubic at (x, y), indices clamped into the grid.
  struct BicubicTaps {
    double wx[4], wy[4];
    std::size_t column[4];  // in floats from a row's start
    const float* rows[4];
  };
  BicubicTaps SharpTaps(double x, double y) const {
    BicubicTaps taps;
    const double fx = std::floor(x), fy = std::floor(y);
    CubicWeights<SharpCubicNear, SharpCubicFar>(x, fx, taps.wx);
    CubicWeights<SharpCubicNear, SharpCubicFar>(y, fy, taps.wy);
    for (int k = 0; k < 4; ++k) {
      taps.column[k] =
          static_cast<std::size_t>(std::clamp(static_cast<int>(fx) - 1 + k, 0, side - 1)) * channels;
      taps.rows[k] = pixel(0, std::clamp(static_cast<int>(fy) - 1 + k, 0, side - 1));
    }
    return taps;
  }

  // Keys a = -0.75 bicubic at (x, y) with tap indices clamped into the grid.
  void Bicubic(double x, double y, const int* channel_list, int count, double* out) const {
    const BicubicTaps taps = SharpTaps(x, y);
    const double* wx = taps.wx;
    const double* wy = taps.wy;
    const std::size_t* column = taps.column;
    const float* const* rows = taps.rows;
    for (int k = 0; k < count;) {
      const int c = channel_list[k];
      if (k + 1 < count && channel_list[k + 1] == c + 1) {
        DoublePair sum = {0.0, 0.0};
        for (int j = 0; j < 4; ++j) {
          DoublePair row = {0.0, 0.0};
          for (int i = 0; i < 4; ++i) row += wx[i] * LoadPair(rows[j] + column[i] + c);
          sum += wy[j] * row;
        }
        StorePair(out + k, sum);
        k += 2;
      } else {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j) {
          double row = 0.0;
          for (int i = 0; i < 4; ++i) row += wx[i] * rows[j][column[i] + c];
          sum += wy[j] * row;
        }
        out[k] = sum;
        k += 1;
      }
    }
  }
};

constexpr int kRgb[3] = {0, 1, 2};
// The channels of a pull field that are sampled bicubic where the field varies.
constexpr int kSharpFieldChannels[6] = {2, 3, 4, 5, 8, 9};

#if defined(__x86_64__)
#define QUORBELIX_AVX2 __attribute__((target("avx2")))

// Four neighbouring channels in the lanes of one vector, as DoublePair holds two.
QUORBELIX_AVX2 inline __m256d LoadQuad(const float* values) { return _mm256_cvtps_pd(_mm_loadu_ps(values)); }
// Stores the first three lanes.
QUORBELIX_AVX2 inline void StoreTriple(double* out, __m256d value) {
  _mm_storeu_pd(out, _mm256_castpd256_pd128(value));
  _mm_store_sd(out + 2, _mm256_extractf128_pd(value, 1));
}
QUORBELIX_AVX2 inline void StoreTriple(float* out, __m128 value) {
  _mm_storel_pi(reinterpret_cast<__m64*>(out), value);
  _mm_store_ss(out + 2, _mm_movehl_ps(value, value));
}

// Grid::Bilinear with four channels to a vector; each lane performs the scalar operations in
// their order, so the results are the same bits. With 3 channels the fourth lane reads the next
// float, so the last pixel of the grid goes the scalar way.
template <int kCount>
QUORBELIX_AVX2 void BilinearAvx2(const Grid& grid, double x, double y, double* out) {
  const int last = grid.side - 1;
  const int x0 = std::min(static_cast<int>(x), last);
  const int y0 = std::min(static_cast<int>(y), last);
  const int x1 = std::min(x0 + 1, last);
  const int y1 = std::min(y0 + 1, last);
  if (kCount == 3 && x1 == last && y1 == last) {
    grid.Bilinear<3>(x, y, out);
    return;
  }
  const double fx = x - x0, fy = y - y0;
  const __m256d gx = _mm256_set1_pd(1.0 - fx), gy = _mm256_set1_pd(1.0 - fy);
  const __m256d vx = _mm256_set1_pd(fx), vy = _mm256_set1_pd(fy);
  const float* p00 = grid.pixel(x0, y0);
  const float* p10 = grid.pixel(x1, y0);
  const float* p01 = grid.pixel(x0, y1);
  const float* p11 = grid.pixel(x1, y1);
  int c = 0;
  for (; c + 3 <= kCount; c += 4) {
    const __m256d top =
        _mm256_add_pd(_mm256_mul_pd(LoadQuad(p00 + c), gx), _mm256_mul_pd(LoadQuad(p10 + c), vx));
    const __m256d bottom =
        _mm256_add_pd(_mm256_mul_pd(LoadQuad(p01 + c), gx), _mm256_mul_pd(LoadQuad(p11 + c), vx));
    const __m256d value = _mm256_add_pd(_mm256_mul_pd(top, gy), _mm256_mul_pd(bottom, vy));
    if (c + 4 <= kCount) {
      _mm256_storeu_pd(out + c, value);
    } else {
      StoreTriple(out + c, value);
    }
  }
  if constexpr (kCount % 4 == 2) {
    const DoublePair top = LoadPair(p00 + c) * (1.0 - fx) + LoadPair(p10 + c) * fx;
    const DoublePair bottom = LoadPair(p01 + c) * (1.0 - fx) + LoadPair(p11 + c) * fx;
    StorePair(out + c, top * (1.0 - fy) + bottom * fy);
  }
}

// Grid::Bicubic of channels 0, 1, 2 with the three in the lanes of one vector; the same bits.
QUORBELIX_AVX2 void BicubicRgbAvx2(const Grid& grid, double x, double y, double* out) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int last = grid.side - 1;
  if (static_cast<int>(fx) + 2 >= last && static_cast<int>(fy) + 2 >= last) {
    grid.Bicubic(x, y, kRgb, 3, out);  // the fourth lane would read past the grid
    return;
  }
  const Grid::BicubicTaps taps = grid.SharpTaps(x, y);
  __m256d sum = _mm256_setzero_pd();
  for (int j = 0; j < 4; ++j) {
    __m256d row = _mm256_setzero_pd();
    for (int i = 0; i < 4; ++i)
      row = _mm256_add_pd(row,
                          _mm256_mul_pd(_mm256_set1_pd(taps.wx[i]), LoadQuad(taps.rows[j] + taps.column[i])));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(taps.wy[j]), row));
  }
  StoreTriple(out, sum);
}

// Grid::Bicubic of a pull field's sharp channels (2 to 5, then 8 and 9 when count is 6), with 2 to
// 5 in the lanes of one vector and 6 to 9 in those of another, of which lanes 8 and 9 are kept:
// each lane performs the scalar operations in their order, so the results are the same bits. The
// floats read lie inside the pixel.
QUORBELIX_AVX2 void SharpFieldAvx2(const Grid& grid, double x, double y, int count, double* out) {
  const Grid::BicubicTaps taps = grid.SharpTaps(x, y);
  const bool ten = count > 4;
  __m256d sum = _mm256_setzero_pd(), upper_sum = _mm256_setzero_pd();
  for (int j = 0; j < 4; ++j) {
    __m256d row = _mm256_setzero_pd(), upper_row = _mm256_setzero_pd();
    for (int i = 0; i < 4; ++i) {
      const __m256d w = _mm256_set1_pd(taps.wx[i]);
      const float* pixel = taps.rows[j] + taps.column[i];
      row = _mm256_add_pd(row, _mm256_mul_pd(w, LoadQuad(pixel + 2)));
      if (ten) upper_row = _mm256_add_pd(upper_row, _mm256_mul_pd(w, LoadQuad(pixel + 6)));
    }
    const __m256d w = _mm256_set1_pd(taps.wy[j]);
    sum = _mm256_add_pd(sum, _mm256_mul_pd(w, row));
    if (ten) upper_sum = _mm256_add_pd(upper_sum, _mm256_mul_pd(w, upper_row));
  }
  _mm256_storeu_pd(out, sum);
  if (ten) _mm_storeu_pd(out + 4, _mm256_extractf128_pd(upper_sum, 1));
}
#endif

// Grid::Bilinear, four channels at a time where the processor can.
template <int kCount>
void SampleBilinear(const Grid& grid, double x, double y, double* out) {
#if defined(__x86_64__)
  if (CpuHasAvx2AndFma()) {
    BilinearAvx2<kCount>(grid, x, y, out);
    return;
  }
#endif
  grid.Bilinear<kCount>(x, y, out);
}

// Grid::Bicubic of channels 0, 1, 2, likewise.
void SampleBicubicRgb(const Grid& grid, double x, double y, double* out) {
#if defined(__x86_64__)
  if (CpuHasAvx2AndFma()) {
    BicubicRgbAvx2(grid, x, y, out);
    return;
  }
#endif
  grid.Bicubic(x, y, kRgb, 3, out);
}

// Grid::Bicubic of a pull field's sharp channels, likewise.
void SampleSharpField(const Grid& grid, double x, double y, int count, double* out) {
#if defined(__x86_64__)
  if (CpuHasAvx2AndFma()) {
    SharpFieldAvx2(grid, x, y, count, out);
    return;
  }
#endif
  grid.Bicubic(x, y, kSharpFieldChannels, count, out);
}

bool SourceLayout(const FloatImageView& v) {
  return (v.channels == 3 || v.channels == 4) && WellFormedFloatView(v);
}
bool FaceLayout(const MutableFloatImageView& v) { return v.channels == 3 && WellFormedFloatView(v); }

cv::Mat Footprint4x4(const cv::Mat& mask) {
  cv::Mat dilated;
  cv::dilate(mask, dilated, cv::Mat::ones(4, 4, CV_8U), cv::Point(1, 1));
  return dilated;
}

}  // namespace

cv::Mat VaryingAppearanceFootprints(const cv::Mat& field) {
  cv::Mat footprint(field.size(), CV_8UC1, cv::Scalar(0));
  const cv::Mat kernel = cv::Mat::ones(4, 4, CV_8U);
  for (const int c : {2, 3, 4, 5, 8, 9}) {
    if (c >= field.channels()) continue;
    cv::Mat channel, dilated, eroded;
    cv::extractChannel(field, channel, c);
    cv::dilate(channel, dilated, kernel, cv::Point(1, 1));
    cv::erode(channel, eroded, kernel, cv::Point(1, 1));
    footprint.setTo(255, dilated != eroded);
  }
  return footprint;
}

cv::Mat NonzeroDetailFootprints(const cv::Mat& correction) {
  cv::Mat nonzero(correction.size(), CV_8UC1);
  ForRows(correction.rows, correction.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* in = correction.ptr<float>(y);
      std::uint8_t* out = nonzero.ptr<std::uint8_t>(y);
      for (int x = 0; x < correction.cols; ++x) {
        out[x] = in[3 * x] != 0.0f || in[3 * x + 1] != 0.0f || in[3 * x + 2] != 0.0f ? 255 : 0;
      }
    }
  });
  return Footprint4x4(nonzero);
}

namespace {

// One pixel in sRGB, sanitised; the body of ReadSrgb, inlined into the samplers' tap loops.
inline void PixelToSrgb(const float* pixel, const FloatImageView& view, bool identity, HostEncoding encoding,
                        float out[3]) {
  if (identity) {
    for (int c = 0; c < 3; ++c) out[c] = SanitizeNonFiniteSample(pixel[c]);
    return;
  }
  const float alpha = HostUnpremultiplyAlpha(pixel, view.channels, view.premultiplied, encoding);
  const float colour[3] = {pixel[0] / alpha, pixel[1] / alpha, pixel[2] / alpha};
  HostEncodedToSrgbPixel(colour, out, encoding);
  for (int c = 0; c < 3; ++c) out[c] = SanitizeNonFiniteSample(out[c]);
}

}  // namespace

void ReadSrgb(const FloatImageView& view, std::int32_t x, std::int32_t y, HostEncoding encoding,
              float out[3]) {
  PixelToSrgb(ViewRow(view, y) + static_cast<std::int64_t>(x) * view.channels, view, IsIdentity(encoding),
              encoding, out);
}

namespace {

// The weighted sum of a sample's taps in double precision and the range of the taps, per
// channel, in the order the taps are added.
class TapSum {
 public:
  void Add(double w, const float tap[3]) {
    for (int c = 0; c < 3; ++c) {
      sum_[c] += w * tap[c];
      low_[c] = std::min(low_[c], tap[c]);
      high_[c] = std::max(high_[c], tap[c]);
    }
  }
  void Finish(float out[3]) const {
    for (int c = 0; c < 3; ++c) out[c] = std::clamp(static_cast<float>(sum_[c]), low_[c], high_[c]);
  }

 private:
  double sum_[3] = {0.0, 0.0, 0.0};
  float low_[3] = {INFINITY, INFINITY, INFINITY};
  float high_[3] = {-INFINITY, -INFINITY, -INFINITY};
};

#if defined(__SSE2__)
// TapSum over sRGB pixels taken as they are, with the three channels in vector lanes. Each lane
// performs the same operations in the same order as TapSum, so the results are the same bits
// whenever every tap is finite; Finish answers false otherwise, and the caller sums the
// sanitised taps instead. The sampler spends most of its time here.
class FiniteSrgbTapSum {
 public:
  void Add(double w, const float* pixel) {
    const __m128 tap = _mm_setr_ps(pixel[0], pixel[1], pixel[2], 0.0f);
    const __m128 difference = _mm_sub_ps(tap, tap);  // NaN exactly where tap is not finite
    nonfinite_ = _mm_or_ps(nonfinite_, _mm_cmpunord_ps(difference, difference));
    // Operand order as std::min(low, tap) and std::max(high, tap): equal values keep low/high.
    low_ = _mm_min_ps(tap, low_);
    high_ = _mm_max_ps(tap, high_);
    const __m128d weight = _mm_set1_pd(w);
    red_green_ = _mm_add_pd(red_green_, _mm_mul_pd(weight, _mm_cvtps_pd(tap)));
    blue_ = _mm_add_pd(blue_, _mm_mul_pd(weight, _mm_cvtps_pd(_mm_movehl_ps(tap, tap))));
  }
  bool Finish(float out[3]) const {
    if (_mm_movemask_ps(nonfinite_) != 0) return false;
    alignas(16) double sum[4];
    alignas(16) float low[4], high[4];
    _mm_store_pd(sum, red_green_);
    _mm_store_pd(sum + 2, blue_);
    _mm_store_ps(low, low_);
    _mm_store_ps(high, high_);
    for (int c = 0; c < 3; ++c) out[c] = std::clamp(static_cast<float>(sum[c]), low[c], high[c]);
    return true;
  }

 private:
  __m128d red_green_ = _mm_setzero_pd();
  __m128d blue_ = _mm_setzero_pd();
  __m128 low_ = _mm_set1_ps(INFINITY);
  __m128 high_ = _mm_set1_ps(-INFINITY);
  __m128 nonfinite_ = _mm_setzero_ps();
};
#endif

// Calls add(weight, pixel) for every Catmull-Rom tap of weight other than 0 around (x, y), rows
// and columns clamped into the view; (x, y) lies inside the view and is not a pixel position.
template <typename AddTap>
void ForCatmullRomTaps(const FloatImageView& view, double x, double y, AddTap&& add) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  double wx[4], wy[4];
  CubicWeights<CatmullRomNear, CatmullRomFar>(x, x0, wx);
  CubicWeights<CatmullRomNear, CatmullRomFar>(y, y0, wy);
  std::int64_t column_offset[4];
  for (int k = 0; k < 4; ++k) {
    column_offset[k] = static_cast<std::int64_t>(std::clamp(x0 - 1 + k, 0, view.width - 1)) * view.channels;
  }
  for (int j = 0; j < 4; ++j) {
    if (wy[j] == 0.0) continue;
    const float* row = ViewRow(view, std::clamp(y0 - 1 + j, 0, view.height - 1));
    for (int i = 0; i < 4; ++i) {
      const double w = wy[j] * wx[i];
      if (w != 0.0) add(w, row + column_offset[i]);
    }
  }
}

#if defined(__x86_64__)
#define QUORBELIX_CUBIC_X4 1

QUORBELIX_AVX2 inline __m256d Abs4(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
QUORBELIX_AVX2 inline __m256d CatmullRomNear4(__m256d t) {  // (1.5 t - 2.5) t t + 1
  const __m256d a = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(1.5), t), _mm256_set1_pd(2.5));
  return _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a, t), t), _mm256_set1_pd(1.0));
}
QUORBELIX_AVX2 inline __m256d CatmullRomFar4(__m256d t) {  // ((-0.5 t + 2.5) t - 4) t + 2
  const __m256d a = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-0.5), t), _mm256_set1_pd(2.5));
  const __m256d b = _mm256_sub_pd(_mm256_mul_pd(a, t), _mm256_set1_pd(4.0));
  return _mm256_add_pd(_mm256_mul_pd(b, t), _mm256_set1_pd(2.0));
}
// CubicWeights<CatmullRomNear, CatmullRomFar> in four lanes.
QUORBELIX_AVX2 inline void CatmullRomWeights4(__m256d p, __m256d f, __m256d w[4]) {
  const __m256d one = _mm256_set1_pd(1.0);
  w[0] = CatmullRomFar4(Abs4(_mm256_sub_pd(p, _mm256_sub_pd(f, one))));
  w[1] = CatmullRomNear4(Abs4(_mm256_sub_pd(p, f)));
  w[2] = CatmullRomNear4(Abs4(_mm256_sub_pd(p, _mm256_add_pd(f, one))));
  w[3] = CatmullRomFar4(Abs4(_mm256_sub_pd(p, _mm256_add_pd(f, _mm256_set1_pd(2.0)))));
}

// Four Catmull-Rom samples of an sRGB view (colour taken as it is). The weights of the four are
// computed in the lanes of one vector; then each sample sums its taps with its three channels in
// the lanes of another, as FiniteSrgbTapSum does and in ForCatmullRomTaps' order, so each result
// has the same bits as the one-sample path. The four sums are interleaved tap by tap, so that
// they run side by side instead of waiting on one another. Positions lie inside the view and are
// not pixel positions. Answers false, writing nothing, when the samples are too near the last
// column of a 3-channel view to load four floats per tap. finite[k] is false when a contributing
// tap of sample k is not finite: its output is not written, and the caller samples it again
// through the sanitising path.
QUORBELIX_AVX2 bool CatmullRomSrgbX4(const FloatImageView& view, const double* xs, const double* ys,
                                     float* const* outs, bool* finite) {
  const __m256d x = _mm256_loadu_pd(xs);
  const __m256d y = _mm256_loadu_pd(ys);
  const __m256d fx = _mm256_floor_pd(x);
  const __m256d fy = _mm256_floor_pd(y);
  alignas(32) double fx_lanes[4], fy_lanes[4];
  _mm256_store_pd(fx_lanes, fx);
  _mm256_store_pd(fy_lanes, fy);
  if (view.channels == 3) {
    // The fourth float read after the last pixel of a row could lie past the image.
    for (int k = 0; k < 4; ++k)
      if (fx_lanes[k] + 2.0 >= view.width - 1) return false;
  }
  __m256d wx[4], wy[4];
  CatmullRomWeights4(x, fx, wx);
  CatmullRomWeights4(y, fy, wy);
  alignas(32) double weight[16][4];  // [tap][sample], taps row by row
  __m256d any_zero = _mm256_setzero_pd();
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const __m256d w = _mm256_mul_pd(wy[j], wx[i]);
      any_zero = _mm256_or_pd(any_zero, _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_EQ_OQ));
      _mm256_store_pd(weight[j * 4 + i], w);
    }
  }
  const float* rows[4][4];     // [tap row][sample]
  std::int64_t columns[4][4];  // [tap column][sample], in floats
  for (int k = 0; k < 4; ++k) {
    const int x0 = static_cast<int>(fx_lanes[k]);
    const int y0 = static_cast<int>(fy_lanes[k]);
    for (int t = 0; t < 4; ++t) {
      rows[t][k] = ViewRow(view, std::clamp(y0 - 1 + t, 0, view.height - 1));
      columns[t][k] = static_cast<std::int64_t>(std::clamp(x0 - 1 + t, 0, view.width - 1)) * view.channels;
    }
  }
  __m256d sum[4];
  __m128 low[4], high[4];
  for (int k = 0; k < 4; ++k) {
    sum[k] = _mm256_setzero_pd();
    low[k] = _mm_set1_ps(INFINITY);
    high[k] = _mm_set1_ps(-INFINITY);
  }
  // Taps of weight 0 are skipped, as ForCatmullRomTaps skips them; they occur only where a
  // position has a whole coordinate, so the test runs only in groups that have one.
  const bool skip_zero = _mm256_movemask_pd(any_zero) != 0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const double* w = weight[j * 4 + i];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        if (skip_zero && w[k] == 0.0) continue;
        // The fourth lane holds whatever follows the pixel; it is never read back.
        const __m128 value = _mm_loadu_ps(rows[j][k] + columns[i][k]);
        low[k] = _mm_min_ps(value, low[k]);
        high[k] = _mm_max_ps(value, high[k]);
        sum[k] = _mm256_add_pd(sum[k], _mm256_mul_pd(_mm256_set1_pd(w[k]), _mm256_cvtps_pd(value)));
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    // Weights are finite and finite taps cannot overflow a double sum of 16, so a channel's sum
    // is finite exactly when its contributing taps are.
    const __m256d difference = _mm256_sub_pd(sum[k], sum[k]);
    finite[k] = (_mm256_movemask_pd(_mm256_cmp_pd(difference, difference, _CMP_UNORD_Q)) & 7) == 0;
    if (!finite[k]) continue;
    // std::clamp(v, low, high): low when v < low, else high when high < v, else v.
    const __m128 v = _mm256_cvtpd_ps(sum[k]);
    const __m128 above = _mm_blendv_ps(v, high[k], _mm_cmplt_ps(high[k], v));
    StoreTriple(outs[k], _mm_blendv_ps(above, low[k], _mm_cmplt_ps(v, low[k])));
  }
  return true;
}

#endif

// Cubic source samples gathered from a run of pixels and evaluated together, so that several
// samples share the vector lanes; each result is written where its request points.
class CubicSampleQueue {
 public:
  static constexpr int kCapacity = 64;  // a multiple of 4

  void Push(double x, double y, float* out) {
    x_[count_] = x;
    y_[count_] = y;
    out_[count_] = out;
    ++count_;
  }
  // Evaluates every request of an sRGB view and empties the queue.
  void Run(const FloatImageView& view, HostEncoding encoding) {
#if defined(QUORBELIX_CUBIC_X4)
    if (IsIdentity(encoding) && CpuHasAvx2AndFma()) {
      // The last group is filled up with copies of its last request, written to a spare pixel.
      float spare[3];
      for (int k = count_; k % 4 != 0; ++k) Push(x_[k - 1], y_[k - 1], spare);
      for (int k = 0; k < count_; k += 4) {
        bool finite[4] = {false, false, false, false};
        if (!CatmullRomSrgbX4(view, x_ + k, y_ + k, out_ + k, finite)) {
          std::fill(finite, finite + 4, false);
        }
        for (int lane = 0; lane < 4; ++lane) {
          if (!finite[lane]) SampleOriginalSrgb(view, x_[k + lane], y_[k + lane], encoding, out_[k + lane]);
        }
      }
      count_ = 0;
      return;
    }
#endif
    for (int k = 0; k < count_; ++k) SampleOriginalSrgb(view, x_[k], y_[k], encoding, out_[k]);
    count_ = 0;
  }

 private:
  double x_[kCapacity];
  double y_[kCapacity];
  float* out_[kCapacity];
  int count_ = 0;
};

}  // namespace

void SampleOriginalSrgb(const FloatImageView& view, double x, double y, HostEncoding encoding, float out[3]) {
  x = std::clamp(x, 0.0, static_cast<double>(view.width - 1));
  y = std::clamp(y, 0.0, static_cast<double>(view.height - 1));
  if (std::floor(x) == x && std::floor(y) == y) {
    ReadSrgb(view, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), encoding, out);
    return;
  }
  const bool identity = IsIdentity(encoding);
#if defined(__SSE2__)
  if (identity) {
    FiniteSrgbTapSum finite;
    ForCatmullRomTaps(view, x, y, [&](double w, const float* pixel) { finite.Add(w, pixel); });
    if (finite.Finish(out)) return;
  }
#endif
  TapSum sum;
  ForCatmullRomTaps(view, x, y, [&](double w, const float* pixel) {
    float tap[3];
    PixelToSrgb(pixel, view, identity, encoding, tap);
    sum.Add(w, tap);
  });
  sum.Finish(out);
}

namespace {

// Checks every input before anything is written; field_channels receives 6 or 10.
Status ValidateWarpInputs(const OriginalSourceWarpRequest& request, int& field_channels) {
  if (!SourceLayout(request.source) || !FaceLayout(request.output) || request.region_x < 0 ||
      request.region_y < 0 ||
      static_cast<std::int64_t>(request.region_x) + request.output.width > request.source.width ||
      static_cast<std::int64_t>(request.region_y) + request.output.height > request.source.height ||
      !DisjointStorage(request.source, request.output)) {
    return Status::Error(StatusCode::kInvalidLayout, "Invalid original-source warp ROI layout.");
  }
  if (request.reference != nullptr &&
      (!FaceLayout(*request.reference) || request.reference->width != request.output.width ||
       request.reference->height != request.output.height ||
       !DisjointStorage(request.source, *request.reference) ||
       !DisjointStorage(request.output, *request.reference))) {
    return Status::Error(StatusCode::kInvalidLayout, "Invalid photographic reference ROI layout.");
  }
  const std::size_t crop_pixels = static_cast<std::size_t>(kSide) * kSide;
  const int P = request.decoded_size;
  const bool side_ok = P >= 512 && P <= 2048;
  const std::size_t correction_size = side_ok ? static_cast<std::size_t>(P) * P * 3 : 0;
  field_channels = request.pull_field.size() == crop_pixels * 6    ? 6
                   : request.pull_field.size() == crop_pixels * 10 ? 10
                                                                   : 0;
  const auto encoding_index = static_cast<std::int32_t>(request.encoding);
  if (field_channels == 0 || request.crop.crop_size != kSide ||
      !ValidProjectiveMatrix(request.crop.forward) || !ValidProjectiveMatrix(request.crop.inverse) ||
      encoding_index < 0 || encoding_index > 5 ||
      (!request.native_temporal_correction.empty() &&
       (!side_ok || request.native_temporal_correction.size() != correction_size))) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid original-source warp field or transform.");
  }
  if (!request.generated_detail_correction.empty() &&
      (!side_ok || request.generated_detail_correction.size() != correction_size ||
       !AllFinite(request.generated_detail_correction))) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid generated detail correction.");
  }
  for (std::size_t i = 0; i < crop_pixels; ++i) {
    const float* f = request.pull_field.data() + i * field_channels;
    bool ok = std::all_of(f, f + field_channels, [](float v) { return std::isfinite(v); });
    const float wa = f[2], wb = field_channels == 10 ? f[8] : 0.0f, wc = field_channels == 10 ? f[9] : 0.0f;
    ok = ok && wa >= 0.0f && wa <= 1.0f && wb >= 0.0f && wb <= 1.0f && wc >= 0.0f && wc <= 1.0f &&
         static_cast<double>(wa) + wb + wc <= 1.000001;
    if (!ok)
      return Status::Error(StatusCode::kInvalidArgument,
                           "Nonfinite or unbounded original-source warp field.");
  }
  if (!AllFinite(request.native_temporal_correction)) {
    return Status::Error(StatusCode::kInvalidArgument, "Nonfinite native temporal correction.");
  }
  if (request.grain != nullptr && !request.grain->grain_share.empty()) {
    const bool share_ok =
        request.grain->grain_share.size() == crop_pixels &&
        std::all_of(request.grain->grain_share.begin(), request.grain->grain_share.end(),
                    [](float v) { return v == 0.0f || (std::isfinite(v) && v > 0.0f && v <= 1.0f); });
    if (!share_ok) return Status::Error(StatusCode::kInvalidArgument, "Invalid plate grain share.");
  }
  return Status::Ok();
}

// The frame rectangle, inside the region, that crop pixels not fully covered by pulled source can
// reach: their bounding box grown by one crop pixel, mapped into the frame, widened by the
// sampling reach (2 left/up, 3 right/down). Empty when every crop pixel is covered; the whole
// region when a corner cannot be mapped.
cv::Rect GrainRectangle(std::span<const float> pull_field, int field_channels, const Matrix3& to_frame,
                        const cv::Rect& region) {
  int min_x = kSide, min_y = kSide, max_x = -1, max_y = -1;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const float* f = pull_field.data() + (static_cast<std::size_t>(y) * kSide + x) * field_channels;
      const double covered = field_channels == 10 ? static_cast<double>(f[2]) + f[8] + f[9] : f[2];
      if (covered < 1.0) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
  }
  if (max_x < 0) return {};
  const double corners[4][2] = {{min_x - 1.0, min_y - 1.0},
                                {min_x - 1.0, max_y + 1.0},
                                {max_x + 1.0, min_y - 1.0},
                                {max_x + 1.0, max_y + 1.0}};
  double lo_x = INFINITY, lo_y = INFINITY, hi_x = -INFINITY, hi_y = -INFINITY;
  for (const auto& corner : corners) {
    Point2d p;
    if (!MapPoint(to_frame, corner[0], corner[1], p)) return region;
    p.x = std::clamp(p.x, -1e18, 1e18);
    p.y = std::clamp(p.y, -1e18, 1e18);
    lo_x = std::min(lo_x, p.x);
    hi_x = std::max(hi_x, p.x);
    lo_y = std::min(lo_y, p.y);
    hi_y = std::max(hi_y, p.y);
  }
  const double left = std::clamp(std::floor(lo_x) - 2.0, -1e9, 1e9);
  const double right = std::clamp(std::ceil(hi_x) + 3.0, -1e9, 1e9);
  const double top = std::clamp(std::floor(lo_y) - 2.0, -1e9, 1e9);
  const double bottom = std::clamp(std::ceil(hi_y) + 3.0, -1e9, 1e9);
  const double l = std::max(left, static_cast<double>(region.x));
  const double t = std::max(top, static_cast<double>(region.y));
  const double r = std::min(right, static_cast<double>(region.x + region.width));
  const double b = std::min(bottom, static_cast<double>(region.y + region.height));
  if (!(l < r && t < b)) return {};
  return cv::Rect(static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t));
}

// Unit grain over the grain rectangle, or an empty image when no grain is added.
struct GrainImage {
  cv::Mat unit;  // 3 floats per frame pixel of rect
  cv::Rect rect;
};

Status SynthesizeWarpGrain(const SourcePullGrain* grain, std::span<const float> pull_field,
                           int field_channels, const Matrix3& to_frame, const cv::Rect& region,
                           GrainImage& image) {
  if (grain == nullptr || !grain->model.valid) return Status::Ok();
  image.rect = GrainRectangle(pull_field, field_channels, to_frame, region);
  if (image.rect.empty()) return Status::Ok();
  return SynthesizePlateGrain(grain->seed, grain->model, image.rect, image.unit);
}

// A source sample with its native temporal correction.
// Colour triples have a fourth element, never read back, so that a vector of four can load them.
struct PulledSample {
  float srgb[4] = {};
  double temporal[4] = {};
};

// What a pixel inside the crop carries from its sampling to its result.
struct PixelSamples {
  bool inside = false;
  double bilinear[10];  // the bilinear set
  double sharp[10];     // the sharp set (weights and colour)
  double detail_bilinear[4] = {};
  double detail_sharp[4] = {};
  PulledSample sa, sb, sc;
  double own[4] = {};
};

// The per-pixel work of the warp over read-only inputs. A row runs in runs of pixels: each pixel
// first takes its field, correction and direct source samples and queues its cubic source
// samples (Sample), the queue is evaluated for the run, then each pixel is combined and written
// (Write). Both steps answer false when a mapping or a result is not finite (the caller then
// stops every row); pixels before that one are written, as one pixel at a time would write them.
struct OriginalSourceSampler {
  const FloatImageView& source;
  HostEncoding encoding;
  const Matrix3& to_crop;
  const Matrix3& to_frame;
  Grid field;
  Grid temporal;  // side 0 when empty
  Grid detail;    // side 0 when empty
  Grid share;     // side 0 when empty
  int P = 0;
  double s = 1.0;
  bool subtract_own = false;
  const cv::Mat& varying;
  const cv::Mat& nonzero_detail;
  const GrainImage& grain_image;
  const SourcePullGrain* grain = nullptr;

  static constexpr int kRun = CubicSampleQueue::kCapacity / 2;  // two cubic samples per pixel at most

  bool HasTemporal() const { return temporal.side > 0; }

  void TemporalAt(double px, double py, double t[3]) const {
    t[0] = t[1] = t[2] = 0.0;
    if (!HasTemporal()) return;
    const double qx = px * s, qy = py * s;
    if (qx < 0.0 || qy < 0.0 || qx > P - 1.0 || qy > P - 1.0) return;
    SampleBilinear<3>(temporal, qx, qy, t);
  }

  // The source pulled by (dx, dy) from crop position (cx, cy) of frame pixel (x, y); a cubic
  // sample is queued and written when the queue runs. The native temporal correction is taken
  // separately (Temporals).
  bool Pull(int x, int y, double cx, double cy, double dx, double dy, PulledSample& sample,
            CubicSampleQueue& queue) const {
    if (dx == 0.0 && dy == 0.0) {
      ReadSrgb(source, x, y, encoding, sample.srgb);
    } else {
      Point2d p;
      if (!MapPointAffineFirst(to_frame, cx + dx, cy + dy, p)) return false;
      const double px = std::clamp(p.x, 0.0, static_cast<double>(source.width - 1));
      const double py = std::clamp(p.y, 0.0, static_cast<double>(source.height - 1));
      if (std::floor(px) == px && std::floor(py) == py) {
        ReadSrgb(source, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), encoding, sample.srgb);
      } else {
        queue.Push(px, py, sample.srgb);
      }
    }
    return true;
  }

  // Adds plate grain to both sets where generated colour replaces the source.
  void AddGrain(int x, int y, double cx, double cy, double weight_sum, double v[3], double u[3]) const {
    const double generated = std::clamp(1.0 - weight_sum, 0.0, 1.0);
    double grain_share = 1.0;
    if (HasTemporal() && share.side > 0) {
      double sampled;
      share.Bilinear<1>(cx, cy, &sampled);
      grain_share = std::clamp(sampled, 0.0, 1.0);
    }
    if (!(generated > 0.0 && grain_share > 0.0)) return;
    const double luma = std::clamp(0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2], 0.0, 1.0);
    const float* unit = grain_image.unit.ptr<float>(y - grain_image.rect.y) + (x - grain_image.rect.x) * 3;
    float sigma[3];
    PlateNoiseSigmas(grain->model, luma, sigma);
    const double strength = generated * std::sqrt(grain_share) * grain->amount;
    for (int c = 0; c < 3; ++c) {
      const double g = strength * sigma[c] * unit[c];
      v[c] += g;
      u[c] += g;
    }
  }

  // Maps frame pixel (x, y) into the crop.
  static bool CropPosition(const Matrix3& m, int x, int y, double& cx, double& cy) {
    Point2d p;
    if (!MapPointAffineFirst(m, x, y, p)) return false;
    cx = p.x;
    cy = p.y;
    return true;
  }

  double WeightSum(const PixelSamples& p) const {
    return field.channels == 10 ? p.bilinear[2] + p.bilinear[8] + p.bilinear[9] : p.bilinear[2];
  }

  // Takes the samples of frame pixel (x, y) inside the crop; cubic source samples are queued.
  bool Sample(int x, int y, double cx, double cy, bool reference, PixelSamples& p,
              CubicSampleQueue& queue) const {
    const bool ten = field.channels == 10;
    // Bilinear set: all channels. Sharp set: weights and colour bicubic where the field varies.
    if (ten) {
      SampleBilinear<10>(field, cx, cy, p.bilinear);
    } else {
      SampleBilinear<6>(field, cx, cy, p.bilinear);
      std::fill(p.bilinear + 6, p.bilinear + 10, 0.0);
    }
    std::memcpy(p.sharp, p.bilinear, sizeof p.sharp);
    if (varying.at<std::uint8_t>(static_cast<int>(cy), static_cast<int>(cx)) != 0) {
      double values[6];
      const int count = ten ? 6 : 4;
      SampleSharpField(field, cx, cy, count, values);
      for (int k = 0; k < count; ++k) p.sharp[kSharpFieldChannels[k]] = values[k];
    }
    std::fill(p.detail_bilinear, p.detail_bilinear + 3, 0.0);
    std::fill(p.detail_sharp, p.detail_sharp + 3, 0.0);
    if (detail.side > 0) {
      const double sx = s * cx, sy = s * cy;
      SampleBilinear<3>(detail, sx, sy, p.detail_bilinear);
      if (nonzero_detail.at<std::uint8_t>(std::min(static_cast<int>(sy), P - 1),
                                          std::min(static_cast<int>(sx), P - 1)) != 0) {
        SampleBicubicRgb(detail, std::clamp(sx, 0.0, P - 1.0), std::clamp(sy, 0.0, P - 1.0), p.detail_sharp);
      } else {
        std::memcpy(p.detail_sharp, p.detail_bilinear, sizeof p.detail_sharp);
      }
    }
    const double weight_sum = WeightSum(p);
    const bool need_a = p.bilinear[2] != 0.0 || p.sharp[2] != 0.0 || (weight_sum <= 1e-6 && reference);
    const bool need_b = p.bilinear[8] != 0.0 || p.sharp[8] != 0.0;
    const bool need_c = p.bilinear[9] != 0.0 || p.sharp[9] != 0.0;
    if ((need_a && !Pull(x, y, cx, cy, p.bilinear[0], p.bilinear[1], p.sa, queue)) ||
        (need_b && !Pull(x, y, cx, cy, p.bilinear[6], p.bilinear[7], p.sb, queue)) ||
        (need_c && !Pull(x, y, cx, cy, 0.0, 0.0, p.sc, queue))) {
      return false;
    }
    std::fill(p.own, p.own + 3, 0.0);
    if (HasTemporal()) {
      const double positions[4][2] = {{cx + p.bilinear[0], cy + p.bilinear[1]},
                                      {cx + p.bilinear[6], cy + p.bilinear[7]},
                                      {cx + 0.0, cy + 0.0},
                                      {cx, cy}};
      double* out[4] = {p.sa.temporal, p.sb.temporal, p.sc.temporal, p.own};
      const bool needed[4] = {need_a, need_b, need_c, subtract_own};
      Temporals(positions, needed, out);
    }
    return true;
  }

  // TemporalAt of the needed ones of four positions (in crop pixels).
  void Temporals(const double positions[4][2], const bool needed[4], double* const out[4]) const {
#if defined(__x86_64__)
    // A lone position (the usual case of a 6-channel field) is one vector sample of its own.
    if (CpuHasAvx2AndFma() && needed[0] + needed[1] + needed[2] + needed[3] > 1) {
      TemporalsAvx2(positions, needed, out);
      return;
    }
#endif
    for (int k = 0; k < 4; ++k)
      if (needed[k]) TemporalAt(positions[k][0], positions[k][1], out[k]);
  }

#if defined(__x86_64__)
  // The four bilinear samples side by side: their grid positions in the lanes of one vector, each
  // sample's three channels in the lanes of another. Each lane performs TemporalAt's and
  // Grid::Bilinear's operations in their order, so the results are the same bits.
  QUORBELIX_AVX2 void TemporalsAvx2(const double positions[4][2], const bool needed[4],
                                    double* const out[4]) const {
    alignas(32) double qx[4], qy[4];
    for (int k = 0; k < 4; ++k) {
      qx[k] = positions[k][0] * s;
      qy[k] = positions[k][1] * s;
    }
    const __m256d x = _mm256_load_pd(qx), y = _mm256_load_pd(qy);
    const int last = temporal.side - 1;
    const __m128i last_lanes = _mm_set1_epi32(last);
    // Lanes outside the grid are truncated too but never used.
    const __m128i x0 = _mm_min_epi32(_mm256_cvttpd_epi32(x), last_lanes);
    const __m128i y0 = _mm_min_epi32(_mm256_cvttpd_epi32(y), last_lanes);
    const __m128i x1 = _mm_min_epi32(_mm_add_epi32(x0, _mm_set1_epi32(1)), last_lanes);
    const __m128i y1 = _mm_min_epi32(_mm_add_epi32(y0, _mm_set1_epi32(1)), last_lanes);
    const __m256d fx = _mm256_sub_pd(x, _mm256_cvtepi32_pd(x0));
    const __m256d fy = _mm256_sub_pd(y, _mm256_cvtepi32_pd(y0));
    alignas(32) double weights[4][4];  // 1 - fx, fx, 1 - fy, fy
    _mm256_store_pd(weights[0], _mm256_sub_pd(_mm256_set1_pd(1.0), fx));
    _mm256_store_pd(weights[1], fx);
    _mm256_store_pd(weights[2], _mm256_sub_pd(_mm256_set1_pd(1.0), fy));
    _mm256_store_pd(weights[3], fy);
    alignas(16) int column[2][4], row[2][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(column[0]), x0);
    _mm_store_si128(reinterpret_cast<__m128i*>(column[1]), x1);
    _mm_store_si128(reinterpret_cast<__m128i*>(row[0]), y0);
    _mm_store_si128(reinterpret_cast<__m128i*>(row[1]), y1);
    const double limit = P - 1.0;
    for (int k = 0; k < 4; ++k) {
      if (!needed[k]) continue;
      if (qx[k] < 0.0 || qy[k] < 0.0 || qx[k] > limit || qy[k] > limit) {
        std::fill(out[k], out[k] + 3, 0.0);
        continue;
      }
      if (column[1][k] == last && row[1][k] == last) {  // a fourth lane would read past the grid
        temporal.Bilinear<3>(qx[k], qy[k], out[k]);
        continue;
      }
      const __m256d gx = _mm256_set1_pd(weights[0][k]), vx = _mm256_set1_pd(weights[1][k]);
      const __m256d gy = _mm256_set1_pd(weights[2][k]), vy = _mm256_set1_pd(weights[3][k]);
      const float* p00 = temporal.pixel(column[0][k], row[0][k]);
      const float* p10 = temporal.pixel(column[1][k], row[0][k]);
      const float* p01 = temporal.pixel(column[0][k], row[1][k]);
      const float* p11 = temporal.pixel(column[1][k], row[1][k]);
      const __m256d top = _mm256_add_pd(_mm256_mul_pd(LoadQuad(p00), gx), _mm256_mul_pd(LoadQuad(p10), vx));
      const __m256d bottom =
          _mm256_add_pd(_mm256_mul_pd(LoadQuad(p01), gx), _mm256_mul_pd(LoadQuad(p11), vx));
      StoreTriple(out[k], _mm256_add_pd(_mm256_mul_pd(top, gy), _mm256_mul_pd(bottom, vy)));
    }
  }
#endif

  // Combines the samples of frame pixel (x, y) at crop position (cx, cy) into the output (and
  // the reference when ref is not null).
  bool Write(int x, int y, double cx, double cy, const PixelSamples& p, float* out, float* ref) const {
    const double wa[2] = {p.bilinear[2], p.sharp[2]};
    const double wb[2] = {p.bilinear[8], p.sharp[8]};
    const double wc[2] = {p.bilinear[9], p.sharp[9]};
    const double weight_sum = WeightSum(p);
    const PulledSample &sa = p.sa, &sb = p.sb, &sc = p.sc;
    const double* own = p.own;
    double v[3], u[3];
    for (int c = 0; c < 3; ++c) {
      for (int set = 0; set < 2; ++set) {
        const double* colour = set == 0 ? p.bilinear : p.sharp;
        double value = (set == 0 ? p.detail_bilinear[c] : p.detail_sharp[c]) + colour[3 + c];
        if (wa[set] != 0.0) value += wa[set] * (sa.srgb[c] + sa.temporal[c]);
        if (wb[set] != 0.0) value += wb[set] * (sb.srgb[c] + sb.temporal[c]);
        if (wc[set] != 0.0) value += wc[set] * (sc.srgb[c] + sc.temporal[c]);
        value -= own[c];
        (set == 0 ? v : u)[c] = value;
      }
    }
    if (!grain_image.unit.empty() && grain_image.rect.contains({x, y}))
      AddGrain(x, y, cx, cy, weight_sum, v, u);
    for (int c = 0; c < 3; ++c) {
      const double result = std::clamp(u[c], std::min(v[c], 0.0), std::max(v[c], 1.0));
      if (!std::isfinite(v[c]) || !std::isfinite(result)) return false;
      out[c] = static_cast<float>(result);
    }
    if (ref == nullptr) return true;
    for (int c = 0; c < 3; ++c) {
      double value;
      if (weight_sum > 1e-6) {
        double pulled = 0.0;
        if (wa[0] != 0.0) pulled += wa[0] * (sa.srgb[c] + sa.temporal[c]);
        if (wb[0] != 0.0) pulled += wb[0] * (sb.srgb[c] + sb.temporal[c]);
        if (wc[0] != 0.0) pulled += wc[0] * (sc.srgb[c] + sc.temporal[c]);
        value = -own[c] + pulled / weight_sum;
      } else {
        value = -own[c] + sa.srgb[c] + sa.temporal[c];
      }
      if (!std::isfinite(value)) return false;
      ref[c] = static_cast<float>(value);
    }
    return true;
  }

#if defined(__x86_64__)
  // Write with the three channels in the lanes of one vector; each lane performs Write's
  // operations in their order, so the results are the same bits.
  QUORBELIX_AVX2 bool WriteAvx2(int x, int y, double cx, double cy, const PixelSamples& p, float* out,
                                float* ref) const {
    const PulledSample* pulled[3] = {&p.sa, &p.sb, &p.sc};
    const int weight_channel[3] = {2, 8, 9};
    __m256d sample[3];  // sRGB plus native temporal correction of A, B, C
    for (int k = 0; k < 3; ++k) {
      if (p.bilinear[weight_channel[k]] != 0.0 || p.sharp[weight_channel[k]] != 0.0 || k == 0) {
        sample[k] = _mm256_add_pd(LoadQuad(pulled[k]->srgb), _mm256_loadu_pd(pulled[k]->temporal));
      }
    }
    const __m256d own = _mm256_loadu_pd(p.own);
    const auto combine = [&](const double* set, const double* detail) QUORBELIX_AVX2 {
      __m256d value = _mm256_add_pd(_mm256_loadu_pd(detail), _mm256_loadu_pd(set + 3));
      for (int k = 0; k < 3; ++k) {
        const double w = set[weight_channel[k]];
        if (w != 0.0) value = _mm256_add_pd(value, _mm256_mul_pd(_mm256_set1_pd(w), sample[k]));
      }
      return _mm256_sub_pd(value, own);
    };
    alignas(32) double v[4], u[4];
    _mm256_store_pd(v, combine(p.bilinear, p.detail_bilinear));
    _mm256_store_pd(u, combine(p.sharp, p.detail_sharp));
    const double weight_sum = WeightSum(p);
    if (!grain_image.unit.empty() && grain_image.rect.contains({x, y}))
      AddGrain(x, y, cx, cy, weight_sum, v, u);
    // std::clamp(u, std::min(v, 0), std::max(v, 1)).
    const __m256d bilinear_value = _mm256_load_pd(v), sharp_value = _mm256_load_pd(u);
    const __m256d low = _mm256_min_pd(_mm256_setzero_pd(), bilinear_value);
    const __m256d high = _mm256_max_pd(_mm256_set1_pd(1.0), bilinear_value);
    const __m256d above = _mm256_blendv_pd(sharp_value, high, _mm256_cmp_pd(high, sharp_value, _CMP_LT_OQ));
    const __m256d result = _mm256_blendv_pd(above, low, _mm256_cmp_pd(sharp_value, low, _CMP_LT_OQ));
    const auto finite3 = [](__m256d value) QUORBELIX_AVX2 {
      const __m256d difference = _mm256_sub_pd(value, value);
      return (_mm256_movemask_pd(_mm256_cmp_pd(difference, difference, _CMP_UNORD_Q)) & 7) == 0;
    };
    if (!finite3(bilinear_value) || !finite3(result)) return false;
    StoreTriple(out, _mm256_cvtpd_ps(result));
    if (ref == nullptr) return true;
    const __m256d negative_own = _mm256_xor_pd(own, _mm256_set1_pd(-0.0));
    __m256d value;
    if (weight_sum > 1e-6) {
      __m256d sum = _mm256_setzero_pd();
      for (int k = 0; k < 3; ++k) {
        const double w = p.bilinear[weight_channel[k]];
        if (w != 0.0) sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(w), sample[k]));
      }
      value = _mm256_add_pd(negative_own, _mm256_div_pd(sum, _mm256_set1_pd(weight_sum)));
    } else {
      value = _mm256_add_pd(_mm256_add_pd(negative_own, LoadQuad(p.sa.srgb)), _mm256_loadu_pd(p.sa.temporal));
    }
    if (!finite3(value)) return false;
    StoreTriple(ref, _mm256_cvtpd_ps(value));
    return true;
  }
#endif

  bool WritePixel(int x, int y, double cx, double cy, const PixelSamples& p, float* out, float* ref) const {
#if defined(__x86_64__)
    if (CpuHasAvx2AndFma()) return WriteAvx2(x, y, cx, cy, p, out, ref);
#endif
    return Write(x, y, cx, cy, p, out, ref);
  }

  // Writes a row of the region (frame row y, starting at frame column x0); false to stop.
  bool Row(int x0, int y, int width, float* out_row, float* ref_row) const {
#if defined(__x86_64__)
    if (CpuHasAvx2AndFma()) return RowAvx2(x0, y, width, out_row, ref_row);
#endif
    return RowSteps(x0, y, width, out_row, ref_row);
  }

#if defined(__x86_64__)
  // The row with every step inlined and compiled for AVX2, so that the vector samplers are not
  // calls. The arithmetic is the same: AVX2 brings no fused multiply-add.
  QUORBELIX_AVX2 __attribute__((flatten)) bool RowAvx2(int x0, int y, int width, float* out_row,
                                                       float* ref_row) const {
    return RowSteps(x0, y, width, out_row, ref_row);
  }
#endif

  bool RowSteps(int x0, int y, int width, float* out_row, float* ref_row) const {
    PixelSamples samples[kRun];
    double cx[kRun], cy[kRun];
    CubicSampleQueue queue;
    for (int start = 0; start < width; start += kRun) {
      const int count = std::min(kRun, width - start);
      int sampled = 0;
      bool stop = false;
      for (; sampled < count; ++sampled) {
        const int x = x0 + start + sampled;
        PixelSamples& p = samples[sampled];
        if (!CropPosition(to_crop, x, y, cx[sampled], cy[sampled])) {
          stop = true;
          break;
        }
        const double px = cx[sampled], py = cy[sampled];
        p.inside = px >= 0.0 && py >= 0.0 && px <= kSide - 1.0 && py <= kSide - 1.0;
        if (p.inside && !Sample(x, y, px, py, ref_row != nullptr, p, queue)) {
          stop = true;
          break;
        }
      }
      queue.Run(source, encoding);
      for (int k = 0; k < sampled; ++k) {
        const int x = x0 + start + k;
        float* out = out_row + (start + k) * 3;
        float* ref = ref_row != nullptr ? ref_row + (start + k) * 3 : nullptr;
        if (!samples[k].inside) {
          // Outside the crop the result is the source pixel itself.
          ReadSrgb(source, x, y, encoding, out);
          if (ref != nullptr) ReadSrgb(source, x, y, encoding, ref);
        } else if (!WritePixel(x, y, cx[k], cy[k], samples[k], out, ref)) {
          return false;
        }
      }
      if (stop) return false;
    }
    return true;
  }
};

}  // namespace

Status WarpOriginalSourceRoi(const OriginalSourceWarpRequest& request) {
  int field_channels = 0;
  Status valid = ValidateWarpInputs(request, field_channels);
  if (!valid.ok()) return valid;

  const int P = request.decoded_size;
  const bool have_temporal = !request.native_temporal_correction.empty();
  try {
    GrainImage grain_image;
    const cv::Rect region(request.region_x, request.region_y, request.output.width, request.output.height);
    Status grain_status = SynthesizeWarpGrain(request.grain, request.pull_field, field_channels,
                                              request.crop.inverse, region, grain_image);
    if (!grain_status.ok()) return grain_status;

    const cv::Mat field_mat(kSide, kSide, CV_32FC(field_channels),
                            const_cast<float*>(request.pull_field.data()));
    const cv::Mat varying = VaryingAppearanceFootprints(field_mat);
    cv::Mat nonzero_detail;
    if (!request.generated_detail_correction.empty()) {
      nonzero_detail = NonzeroDetailFootprints(
          cv::Mat(P, P, CV_32FC3, const_cast<float*>(request.generated_detail_correction.data())));
    }
    const OriginalSourceSampler sampler{
        .source = request.source,
        .encoding = request.encoding,
        .to_crop = request.crop.forward,
        .to_frame = request.crop.inverse,
        .field = {request.pull_field.data(), kSide, field_channels},
        .temporal = {request.native_temporal_correction.data(), have_temporal ? P : 0, 3},
        .detail = {request.generated_detail_correction.data(),
                   request.generated_detail_correction.empty() ? 0 : P, 3},
        .share = {request.grain != nullptr ? request.grain->grain_share.data() : nullptr,
                  request.grain != nullptr && !request.grain->grain_share.empty() ? kSide : 0, 1},
        .P = P,
        .s = P / 512.0,
        .subtract_own = have_temporal && request.grain != nullptr && request.grain->subtract_own_correction,
        .varying = varying,
        .nonzero_detail = nonzero_detail,
        .grain_image = grain_image,
        .grain = request.grain,
    };

    std::atomic<bool> stop{false};
    ForRows(request.output.height, request.output.width, [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        float* ref_row = request.reference != nullptr ? ViewRow(*request.reference, i) : nullptr;
        if (!sampler.Row(request.region_x, request.region_y + i, request.output.width,
                         ViewRow(request.output, i), ref_row)) {
          stop = true;
          return;
        }
      }
    });
    if (stop.load())
      return Status::Error(StatusCode::kInvalidArgument, "Nonfinite original-source warp sample.");
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Original-source warp failed: ") + e.what());
  }
}

}  // namespace quorbelix
