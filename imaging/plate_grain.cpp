/*
 * Generates repeatable random grain for a frame rectangle, looks up noise sigmas by luma and
 * resamples share maps. Each noise value is a hash of seed, frame position and channel with no
 * generator state, so rows can be computed in any order and overlapping rectangles agree. The seed
 * comes from an identity and a frame time; synthesis blurs the noise in two passes and then mixes
 * its channels, without scaling by luma.
 */
#include "imaging/plate_grain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/fnv1a_fold.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr std::uint64_t kPhi = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kStreams[3] = {0xd6e8feb86659fd93ull, 0xadd1fd70ccb3fb26ull, 0x84bafc29330df8b9ull};

// Each step can be undone, so distinct inputs give distinct outputs. Zero maps to zero; adding
// kPhi first moves pixel (0, 0) off that fixed point.
std::uint64_t Mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

// Uses the top 53 bits; the added half makes the smallest result 2^-54 instead of 0, so the
// logarithm in WhiteNoise stays finite.
double Unit(std::uint64_t z) { return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53; }

// Unit Gaussian grain of frame pixel (x, y), three channels.
void WhiteNoise(std::uint64_t seed, std::int64_t x, std::int64_t y, float out[3]) {
  // Row in the high half, column in the low. The casts through uint32 stop the sign bits of a
  // negative x from overwriting the row.
  const std::uint64_t key =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(y))) << 32) |
      static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
  const std::uint64_t m = Mix(key + kPhi) ^ seed;
  for (int c = 0; c < 3; ++c) {
    const std::uint64_t s = Mix((m ^ kStreams[c]) + kPhi);
    // Box-Muller: two uniform values give one normal value. The extra constant in u2 keeps it from
    // repeating u1.
    const double u1 = Unit(Mix(s + kPhi));
    const double u2 = Unit(Mix((s ^ 0xa0761d6478bd642full) + kPhi));
    out[c] = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
  }
}

}  // namespace

namespace {

// The two luma bins around a luma and the weight of the upper one.
struct LumaBins {
  int lo = 0;
  int hi = 0;
  double t = 0.0;
};

// The eight bins are centred at (i + 0.5) / 8: luma 0.5 gives p = 3.5, so bins 3 and 4 with weight
// 0.5. Below the first centre t clamps to 0, and from the last one on lo and hi are both 7, so the
// end values are held. Callers rule out NaN, which could not be cast to int.
LumaBins BinsOf(double luma) {
  const double p = luma < 0.0 ? -0.5 : std::min(luma, 1.0) * 8.0 - 0.5;
  const int i = std::max(static_cast<int>(std::floor(p)), 0);
  LumaBins bins;
  bins.lo = std::min(i, 7);
  bins.hi = std::min(i, 6) + 1;
  bins.t = std::clamp(p - bins.lo, 0.0, 1.0);
  return bins;
}

float Interpolate(const float* sigma, const LumaBins& bins) {
  return static_cast<float>(sigma[bins.lo] + (sigma[bins.hi] - sigma[bins.lo]) * bins.t);
}

}  // namespace

float PlateNoiseSigma(const PlateNoiseModel& model, int channel, double luma) {
  if (!std::isfinite(luma) || channel < 0 || channel > 2 || !model.valid) return 0.0f;
  return Interpolate(model.sigma[channel], BinsOf(luma));
}

void PlateNoiseSigmas(const PlateNoiseModel& model, double luma, float sigma[3]) {
  if (!std::isfinite(luma) || !model.valid) {
    std::fill(sigma, sigma + 3, 0.0f);
    return;
  }
  const LumaBins bins = BinsOf(luma);
  for (int c = 0; c < 3; ++c) sigma[c] = Interpolate(model.sigma[c], bins);
}

std::uint64_t PlateGrainSeed(std::string_view identity, double time_seconds) {
  Fnv1aFold identity_fold;
  identity_fold.Bytes(identity);
  std::uint64_t h = identity_fold.value();
  std::uint64_t c = kPhi;
  // A non-finite time leaves c at kPhi, which is also what time 0 yields. Times round to steps of
  // 2^-20 s: 0.04 and 0.0400001 both land on step 41943 and share a seed.
  if (std::isfinite(time_seconds)) {
    // Halves away from zero. A time just below 0 rounds to -0.0, whose bit pattern would give a
    // frame at time 0 other grain under the jitter this quantisation is there to absorb.
    double q = std::round(time_seconds * 0x1.0p20) * 0x1.0p-20;
    if (q == 0.0) q = 0.0;
    c = std::bit_cast<std::uint64_t>(q) + kPhi;
  }
  c = Mix(c);
  c ^= h;
  c += kPhi;
  return Mix(c);
}

Status SynthesizePlateGrain(std::uint64_t seed, const PlateNoiseModel& model, const cv::Rect& rect,
                            cv::Mat& out) {
  out.release();
  const float s = model.grain_sigma;
  if (rect.width < 1 || rect.height < 1 || !std::isfinite(s) || s < 0.0f || s > 8.0f) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid grain synthesis request.");
  }
  try {
    // Three sigmas on each side: s = 1.5 gives r = 5 and 11 taps, while s = 0 leaves the single
    // weight 1 and no blur.
    const int r = s > 0.0f ? static_cast<int>(std::ceil(3.0 * s)) : 0;
    std::vector<double> kernel(2 * r + 1, 1.0);
    if (r > 0) {
      double norm = 0.0;
      for (int i = -r; i <= r; ++i) {
        kernel[i + r] = std::exp(-0.5 * i * i / (static_cast<double>(s) * s));
        norm += kernel[i + r] * kernel[i + r];
      }
      // Makes the squares of the weights, not the weights, sum to 1: a weighted sum of independent
      // unit-variance values then keeps variance 1, so the blur width does not change the grain's
      // strength.
      norm = std::sqrt(norm);
      for (double& k : kernel) k /= norm;
    }
    const int w = rect.width, h = rect.height;
    const int taps = 2 * r + 1;
    const std::size_t span = static_cast<std::size_t>(w) * 3;
    // White noise and the horizontal blur one grown row at a time, the noise row living only in
    // the worker's buffer. Each sum runs over the taps in order along whole rows, so it
    // vectorises and every frame pixel gets the same value whatever rectangle surrounds it.
    cv::Mat horizontal(h + 2 * r, w, CV_32FC3);
    ForRows(horizontal.rows, w, [&](const cv::Range& rows) {
      std::vector<float> noise((static_cast<std::size_t>(w) + 2 * r) * 3);
      std::vector<double> sum(span);
      for (int i = rows.start; i < rows.end; ++i) {
        // Row i of horizontal holds frame row rect.y - r + i; the extra r rows at either end feed
        // the vertical pass.
        const std::int64_t y = static_cast<std::int64_t>(rect.y) - r + i;
        const std::int64_t x0 = static_cast<std::int64_t>(rect.x) - r;
        for (int j = 0; j < w + 2 * r; ++j) WhiteNoise(seed, x0 + j, y, noise.data() + j * 3);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int k = 0; k < taps; ++k) {
          const double weight = kernel[k];
          const float* in = noise.data() + static_cast<std::size_t>(k) * 3;
          for (std::size_t e = 0; e < span; ++e) sum[e] += weight * in[e];
        }
        float* row = horizontal.ptr<float>(i);
        for (std::size_t e = 0; e < span; ++e) row[e] = static_cast<float>(sum[e]);
      }
    });
    cv::Mat result(h, w, CV_32FC3);
    // The lower-triangular mix correlates the channels, giving them the covariance mix times its
    // transpose. Entries above the diagonal are not read.
    const double m00 = model.mix[0][0], m10 = model.mix[1][0], m11 = model.mix[1][1];
    const double m20 = model.mix[2][0], m21 = model.mix[2][1], m22 = model.mix[2][2];
    ForRows(h, w, [&](const cv::Range& rows) {
      std::vector<double> sum(span);
      for (int i = rows.start; i < rows.end; ++i) {
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int k = 0; k < taps; ++k) {
          const double weight = kernel[k];
          // Output row i reads rows i to i + 2r, whose middle one is its own frame row.
          const float* in = horizontal.ptr<float>(i + k);
          for (std::size_t e = 0; e < span; ++e) sum[e] += weight * in[e];
        }
        float* row = result.ptr<float>(i);
        for (std::size_t e = 0; e < span; e += 3) {
          const double g0 = sum[e], g1 = sum[e + 1], g2 = sum[e + 2];
          row[e] = static_cast<float>(m00 * g0);
          row[e + 1] = static_cast<float>(m10 * g0 + m11 * g1);
          row[e + 2] = static_cast<float>(m20 * g0 + m21 * g1 + m22 * g2);
        }
      }
    });
    out = result;
    return Status::Ok();
  } catch (const std::exception& e) {
    out.release();
    return Status::Error(StatusCode::kInternal, std::string("Grain synthesis failed: ") + e.what());
  }
}

Status ResamplePlateGrainShare(const cv::Mat& share_in, int side, cv::Mat& out) {
  const cv::Mat share = share_in;  // keeps the map alive when the caller resamples it in place
  out.release();
  const Status invalid = Status::Error(StatusCode::kInvalidArgument, "Invalid plate grain share.");
  if (share.empty() || side <= 0 || share.type() != CV_32FC1) return invalid;
  try {
    cv::Mat resized;
    cv::resize(share, resized, {side, side}, 0, 0, cv::INTER_AREA);
    for (int y = 0; y < resized.rows; ++y) {
      float* row = resized.ptr<float>(y);
      for (int x = 0; x < resized.cols; ++x) {
        // The negated test also refuses NaN. Slight overshoots pass and are clamped, so 1.000005
        // becomes 1, while a single 1.1 refuses the whole map and leaves out empty.
        if (!(row[x] >= -0.00001f && row[x] <= 1.00001f)) return invalid;
        row[x] = std::clamp(row[x], 0.0f, 1.0f);
      }
    }
    out = resized;
    return Status::Ok();
  } catch (const std::exception& e) {
    out.release();
    return Status::Error(StatusCode::kInternal,
                         std::string("Plate grain share resampling failed: ") + e.what());
  }
}

}  // namespace quorbelix
