#include "imaging/original_source_warp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <opencv2/imgproc.hpp>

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

  // Keys a = -0.75 bicubic at (x, y) with tap indices clamped into the grid.
  void Bicubic(double x, double y, const int* channel_list, int count, double* out) const {
    const double fx = std::floor(x), fy = std::floor(y);
    double wx[4], wy[4];
    CubicWeights<SharpCubicNear, SharpCubicFar>(x, fx, wx);
    CubicWeights<SharpCubicNear, SharpCubicFar>(y, fy, wy);
    std::size_t column[4];
    const float* rows[4];
    for (int k = 0; k < 4; ++k) {
      column[k] = static_cast<std::size_t>(std::clamp(static_cast<int>(fx) - 1 + k, 0, side - 1)) * channels;
      rows[k] = pixel(0, std::clamp(static_cast<int>(fy) - 1 + k, 0, side - 1));
    }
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

bool FiniteSpan(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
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
Status ValidateWarpInputs(const FloatImageView& source, const CropTransform& crop, std::int32_t region_x,
                          std::int32_t region_y, std::span<const float> pull_field,
                          std::span<const float> native_temporal_correction, std::int32_t decoded_size,
                          HostEncoding encoding, const MutableFloatImageView& output,
                          std::span<const float> generated_detail_correction,
                          const MutableFloatImageView* reference, const SourcePullGrain* grain,
                          int& field_channels) {
  if (!SourceLayout(source) || !FaceLayout(output) || region_x < 0 || region_y < 0 ||
      static_cast<std::int64_t>(region_x) + output.width > source.width ||
      static_cast<std::int64_t>(region_y) + output.height > source.height ||
      !DisjointStorage(source, output)) {
    return Status::Error(StatusCode::kInvalidLayout, "Invalid original-source warp ROI layout.");
  }
  if (reference != nullptr &&
      (!FaceLayout(*reference) || reference->width != output.width || reference->height != output.height ||
       !DisjointStorage(source, *reference) || !DisjointStorage(output, *reference))) {
    return Status::Error(StatusCode::kInvalidLayout, "Invalid photographic reference ROI layout.");
  }
  const std::size_t crop_pixels = static_cast<std::size_t>(kSide) * kSide;
  const int P = decoded_size;
  const bool side_ok = P >= 512 && P <= 2048;
  const std::size_t correction_size = side_ok ? static_cast<std::size_t>(P) * P * 3 : 0;
  field_channels = pull_field.size() == crop_pixels * 6 ? 6 : pull_field.size() == crop_pixels * 10 ? 10 : 0;
  const auto encoding_index = static_cast<std::int32_t>(encoding);
  if (field_channels == 0 || crop.crop_size != kSide || !ValidProjectiveMatrix(crop.forward) ||
      !ValidProjectiveMatrix(crop.inverse) || encoding_index < 0 || encoding_index > 5 ||
      (!native_temporal_correction.empty() &&
       (!side_ok || native_temporal_correction.size() != correction_size))) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid original-source warp field or transform.");
  }
  if (!generated_detail_correction.empty() &&
      (!side_ok || generated_detail_correction.size() != correction_size ||
       !FiniteSpan(generated_detail_correction))) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid generated detail correction.");
  }
  for (std::size_t i = 0; i < crop_pixels; ++i) {
    const float* f = pull_field.data() + i * field_channels;
    bool ok = std::all_of(f, f + field_channels, [](float v) { return std::isfinite(v); });
    const float wa = f[2], wb = field_channels == 10 ? f[8] : 0.0f, wc = field_channels == 10 ? f[9] : 0.0f;
    ok = ok && wa >= 0.0f && wa <= 1.0f && wb >= 0.0f && wb <= 1.0f && wc >= 0.0f && wc <= 1.0f &&
         static_cast<double>(wa) + wb + wc <= 1.000001;
    if (!ok)
      return Status::Error(StatusCode::kInvalidArgument,
                           "Nonfinite or unbounded original-source warp field.");
  }
  if (!FiniteSpan(native_temporal_correction)) {
    return Status::Error(StatusCode::kInvalidArgument, "Nonfinite native temporal correction.");
  }
  if (grain != nullptr && !grain->grain_share.empty()) {
    const bool share_ok = grain->grain_share.size() == crop_pixels &&
                          std::all_of(grain->grain_share.begin(), grain->grain_share.end(), [](float v) {
                            return v == 0.0f || (std::isfinite(v) && v > 0.0f && v <= 1.0f);
                          });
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
struct PulledSample {
  float srgb[3] = {};
  double temporal[3] = {};
};

// The per-pixel work of the warp over read-only inputs. Pixel answers false when a mapping or a
// result is not finite (the caller then stops every row).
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

  bool HasTemporal() const { return temporal.side > 0; }

  void TemporalAt(double px, double py, double t[3]) const {
    t[0] = t[1] = t[2] = 0.0;
    if (!HasTemporal()) return;
    const double qx = px * s, qy = py * s;
    if (qx < 0.0 || qy < 0.0 || qx > P - 1.0 || qy > P - 1.0) return;
    temporal.Bilinear<3>(qx, qy, t);
  }

  // The source pulled by (dx, dy) from crop position (cx, cy) of frame pixel (x, y).
  bool Pull(int x, int y, double cx, double cy, double dx, double dy, PulledSample& sample) const {
    if (dx == 0.0 && dy == 0.0) {
      ReadSrgb(source, x, y, encoding, sample.srgb);
    } else {
      Point2d p;
      if (!MapPoint(to_frame, cx + dx, cy + dy, p)) return false;
      SampleOriginalSrgb(source, p.x, p.y, encoding, sample.srgb);
    }
    TemporalAt(cx + dx, cy + dy, sample.temporal);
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
    for (int c = 0; c < 3; ++c) {
      const double g = generated * std::sqrt(grain_share) * grain->amount *
                       PlateNoiseSigma(grain->model, c, luma) * unit[c];
      v[c] += g;
      u[c] += g;
    }
  }

  // Writes the output (and the reference when ref is not null) of frame pixel (x, y).
  bool Pixel(int x, int y, float* out, float* ref) const {
    const double w = to_crop[6] * x + to_crop[7] * y + to_crop[8];
    if (!std::isfinite(w) || w == 0.0) return false;
    const double cx = (to_crop[0] * x + to_crop[1] * y + to_crop[2]) / w;
    const double cy = (to_crop[3] * x + to_crop[4] * y + to_crop[5]) / w;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
    if (!(cx >= 0.0 && cy >= 0.0 && cx <= kSide - 1.0 && cy <= kSide - 1.0)) {
      ReadSrgb(source, x, y, encoding, out);
      if (ref != nullptr) ReadSrgb(source, x, y, encoding, ref);
      return true;
    }
    const bool ten = field.channels == 10;
    // Bilinear set: all channels. Sharp set: weights and colour bicubic where the field varies.
    double bilinear[10] = {};
    if (ten) {
      field.Bilinear<10>(cx, cy, bilinear);
    } else {
      field.Bilinear<6>(cx, cy, bilinear);
    }
    double sharp[10];
    std::copy(bilinear, bilinear + 10, sharp);
    if (varying.at<std::uint8_t>(static_cast<int>(cy), static_cast<int>(cx)) != 0) {
      const int sharp_channels[6] = {2, 3, 4, 5, 8, 9};
      double values[6];
      const int count = ten ? 6 : 4;
      field.Bicubic(cx, cy, sharp_channels, count, values);
      for (int k = 0; k < count; ++k) sharp[sharp_channels[k]] = values[k];
    }
    double detail_bilinear[3] = {}, detail_sharp[3] = {};
    if (detail.side > 0) {
      const double sx = s * cx, sy = s * cy;
      detail.Bilinear<3>(sx, sy, detail_bilinear);
      if (nonzero_detail.at<std::uint8_t>(std::min(static_cast<int>(sy), P - 1),
                                          std::min(static_cast<int>(sx), P - 1)) != 0) {
        detail.Bicubic(std::clamp(sx, 0.0, P - 1.0), std::clamp(sy, 0.0, P - 1.0), kRgb, 3, detail_sharp);
      } else {
        std::copy(detail_bilinear, detail_bilinear + 3, detail_sharp);
      }
    }
    const double wa[2] = {bilinear[2], sharp[2]};
    const double wb[2] = {ten ? bilinear[8] : 0.0, ten ? sharp[8] : 0.0};
    const double wc[2] = {ten ? bilinear[9] : 0.0, ten ? sharp[9] : 0.0};
    const double weight_sum = wa[0] + wb[0] + wc[0];

    PulledSample sa, sb, sc;
    const bool need_a = wa[0] != 0.0 || wa[1] != 0.0 || (weight_sum <= 1e-6 && ref != nullptr);
    const bool need_b = wb[0] != 0.0 || wb[1] != 0.0;
    const bool need_c = wc[0] != 0.0 || wc[1] != 0.0;
    if ((need_a && !Pull(x, y, cx, cy, bilinear[0], bilinear[1], sa)) ||
        (need_b && !Pull(x, y, cx, cy, bilinear[6], bilinear[7], sb)) ||
        (need_c && !Pull(x, y, cx, cy, 0.0, 0.0, sc))) {
      return false;
    }
    double own[3] = {};
    if (subtract_own) TemporalAt(cx, cy, own);

    double v[3], u[3];
    for (int c = 0; c < 3; ++c) {
      for (int set = 0; set < 2; ++set) {
        const double* colour = set == 0 ? bilinear : sharp;
        double value = (set == 0 ? detail_bilinear[c] : detail_sharp[c]) + colour[3 + c];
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
};

}  // namespace

Status WarpOriginalSourceRoi(const FloatImageView& source, const CropTransform& crop, std::int32_t region_x,
                             std::int32_t region_y, std::span<const float> pull_field,
                             std::span<const float> native_temporal_correction, std::int32_t decoded_size,
                             HostEncoding encoding, const MutableFloatImageView& output,
                             std::span<const float> generated_detail_correction,
                             const MutableFloatImageView* reference, const SourcePullGrain* grain) {
  int field_channels = 0;
  Status valid = ValidateWarpInputs(source, crop, region_x, region_y, pull_field, native_temporal_correction,
                                    decoded_size, encoding, output, generated_detail_correction, reference,
                                    grain, field_channels);
  if (!valid.ok()) return valid;

  const int P = decoded_size;
  const bool have_temporal = !native_temporal_correction.empty();
  try {
    GrainImage grain_image;
    const cv::Rect region(region_x, region_y, output.width, output.height);
    Status grain_status =
        SynthesizeWarpGrain(grain, pull_field, field_channels, crop.inverse, region, grain_image);
    if (!grain_status.ok()) return grain_status;

    const cv::Mat field_mat(kSide, kSide, CV_32FC(field_channels), const_cast<float*>(pull_field.data()));
    const cv::Mat varying = VaryingAppearanceFootprints(field_mat);
    cv::Mat nonzero_detail;
    if (!generated_detail_correction.empty()) {
      nonzero_detail = NonzeroDetailFootprints(
          cv::Mat(P, P, CV_32FC3, const_cast<float*>(generated_detail_correction.data())));
    }
    const OriginalSourceSampler sampler{
        .source = source,
        .encoding = encoding,
        .to_crop = crop.forward,
        .to_frame = crop.inverse,
        .field = {pull_field.data(), kSide, field_channels},
        .temporal = {native_temporal_correction.data(), have_temporal ? P : 0, 3},
        .detail = {generated_detail_correction.data(), generated_detail_correction.empty() ? 0 : P, 3},
        .share = {grain != nullptr ? grain->grain_share.data() : nullptr,
                  grain != nullptr && !grain->grain_share.empty() ? kSide : 0, 1},
        .P = P,
        .s = P / 512.0,
        .subtract_own = have_temporal && grain != nullptr && grain->subtract_own_correction,
        .varying = varying,
        .nonzero_detail = nonzero_detail,
        .grain_image = grain_image,
        .grain = grain,
    };

    std::atomic<bool> stop{false};
    ForRows(output.height, output.width, [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        float* out_row = ViewRow(output, i);
        float* ref_row = reference != nullptr ? ViewRow(*reference, i) : nullptr;
        const int y = region_y + i;
        for (int j = 0; j < output.width; ++j) {
          if (!sampler.Pixel(region_x + j, y, out_row + j * 3,
                             ref_row != nullptr ? ref_row + j * 3 : nullptr)) {
            stop = true;
            return;
          }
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
