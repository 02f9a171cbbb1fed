/*
 * Blends source detail into generated detail across the strip where the pull weight passes between
 * 0 and 1. The join first finds the grid cells of that strip, scales their bounding box to native
 * pixels and samples there the photograph's high-pass band at the pulled places. It then hands
 * that band, the old detail undone of its fade and a steepened mask to the pyramid blend, and
 * writes back the blend less the source band's weighted share. The blend splits its inputs into
 * frequency bands from fine to coarse, then rebuilds from the coarsest up, so coarse bands mix
 * over a wider strip than fine ones. The detail stays untouched until the blend has returned,
 * because the rows sampled earlier read the old values from it.
 */
#include "detail/uhd/uhd_detail_band_join.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>

#include "detail/uhd/uhd_detail_reprojection.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr const char* kBlendInvalid = "Invalid multiband detail blend.";
constexpr const char* kBlendCancelled = "Multiband blend cancelled.";
constexpr const char* kJoinInvalid = "The detail band join received invalid inputs.";

// Spreads a one-channel mask over as many channels as the image has, since an element-wise product
// needs equal types. For one channel the result shares the mask's data, so it must not be written
// to.
cv::Mat Replicated(const cv::Mat& mask, int channels) {
  if (channels == 1) return mask;
  std::vector<cv::Mat> planes(static_cast<std::size_t>(channels), mask);
  cv::Mat out;
  cv::merge(planes, out);
  return out;
}

// Local mean, over 7 x 7 pixels, of the product of a and b summed over the channels. Passing the
// same band twice gives its energy, one value per pixel for all channels together.
cv::Mat LocalEnergy(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat product = a.mul(b);
  // One row per pixel and one column per channel, so that the row sum adds up a pixel's channels;
  // the sum is then folded back to the image's rows.
  cv::Mat summed = product.reshape(1, static_cast<int>(product.total())).clone();
  cv::reduce(summed, summed, 1, cv::REDUCE_SUM, CV_32F);
  summed = summed.reshape(1, a.rows);
  cv::Mat energy;
  cv::boxFilter(summed, energy, CV_32F, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  return energy;
}

cv::Mat Clamp01(const cv::Mat& m) {
  cv::Mat out = cv::max(m, 0.0);
  return cv::min(out, 1.0);
}

// One reconstruction level: the blended band of a and b under the mask, its gain lifted toward the
// mask-weighted energy of the two bands, added to the upsampled running result.
cv::Mat ReconstructLevel(const cv::Mat& a_fine, const cv::Mat& b_fine, const cv::Mat& a_coarse,
                         const cv::Mat& b_coarse, const cv::Mat& w_coarse, const cv::Mat& mask_fine) {
  const cv::Size size = a_fine.size();
  cv::Mat p;
  cv::Mat q;
  cv::Mat r;
  cv::pyrUp(a_coarse, p, size, cv::BORDER_REFLECT_101);
  cv::pyrUp(b_coarse, q, size, cv::BORDER_REFLECT_101);
  cv::pyrUp(w_coarse, r, size, cv::BORDER_REFLECT_101);
  // The band is what the next coarser level loses: the fine image minus that level scaled up.
  // Adding it to the upsampled running result restores that detail, so both must be upsampled in
  // the same way and to the same size.
  const cv::Mat v = a_fine - p;
  const cv::Mat u = b_fine - q;
  const cv::Mat m = Clamp01(mask_fine);
  cv::Mat inverse = 1.0 - m;
  const int channels = a_fine.channels();
  const cv::Mat mc = Replicated(m, channels);
  const cv::Mat ic = Replicated(inverse, channels);
  const cv::Mat o = v.mul(mc) + u.mul(ic);
  const cv::Mat ea = LocalEnergy(v, v);
  const cv::Mat eb = LocalEnergy(u, u);
  const cv::Mat eo = LocalEnergy(o, o);
  // Averaging two unrelated bands weakens them, and the gain makes up for it. With mask 0.5 and
  // two uncorrelated bands of energy 1, the mix has energy 0.5 against a target of 1, so the gain
  // is sqrt(2), about 1.41. Identical bands keep gain 1.
  cv::Mat gain(size, CV_32F);
  for (int y = 0; y < size.height; ++y) {
    const float* pa = ea.ptr<float>(y);
    const float* pb = eb.ptr<float>(y);
    const float* po = eo.ptr<float>(y);
    const float* pm = m.ptr<float>(y);
    const float* pi = inverse.ptr<float>(y);
    float* g = gain.ptr<float>(y);
    for (int x = 0; x < size.width; ++x) {
      g[x] = 1.0f;
      // Near-zero energy keeps gain 1, which avoids dividing by zero where the bands are flat or
      // cancel out.
      if (po[x] <= 1e-12f) continue;
      const double target = static_cast<double>(pm[x]) * pa[x] + static_cast<double>(pi[x]) * pb[x];
      // The gain lifts and does not lower. The cap of 2 is reached once the target is four times
      // the energy of the mix.
      if (target > po[x]) g[x] = static_cast<float>(std::min(std::sqrt(target / po[x]), 2.0));
    }
  }
  return r + o.mul(Replicated(gain, channels));
}

}  // namespace

int DetailBlendLevels(int rows, int cols, int levels) {
  if (levels < 2) return 1;
  // For example, 5 levels on a short side of 40 become 4, as 40 is below 64 but not below 32.
  const int side = std::min(rows, cols);
  while (levels > 1 && side < (1 << (levels + 1))) --levels;
  return levels;
}

Status BlendDetailLaplacian(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask, int levels, cv::Mat& out,
                            const CancelCallback& cancel) {
  out.release();
  const bool valid = !a.empty() && a.depth() == CV_32F && a.channels() <= 4 && b.size() == a.size() &&
                     b.type() == a.type() && mask.size() == a.size() && mask.type() == CV_32FC1 &&
                     levels >= 1 && levels <= 6 && FiniteMatrix(a) && FiniteMatrix(b) && FiniteMatrix(mask);
  if (!valid) return Status::Error(StatusCode::kInvalidArgument, kBlendInvalid);
  try {
    const int count = DetailBlendLevels(a.rows, a.cols, levels);
    // Level 0 of each pyramid shares the caller's pixels; the loop below writes into newly added
    // levels alone, so the inputs stay as they are.
    std::vector<cv::Mat> pa{a};
    std::vector<cv::Mat> pb{b};
    std::vector<cv::Mat> pm{mask};
    for (int i = 1; i <= count; ++i) {
      if (CancelRequested(cancel)) return Status::Error(StatusCode::kCancelled, kBlendCancelled);
      pa.emplace_back();
      pb.emplace_back();
      pm.emplace_back();
      cv::pyrDown(pa[i - 1], pa[i], cv::Size(), cv::BORDER_REFLECT_101);
      cv::pyrDown(pb[i - 1], pb[i], cv::Size(), cv::BORDER_REFLECT_101);
      cv::pyrDown(pm[i - 1], pm[i], cv::Size(), cv::BORDER_REFLECT_101);
    }
    // The coarsest level has no band below it, so it is mixed directly by the mask, without a
    // gain.
    const cv::Mat m = Clamp01(pm[count]);
    cv::Mat w = pa[count].mul(Replicated(m, a.channels())) + pb[count].mul(Replicated(1.0 - m, a.channels()));
    // Coarse to fine: w enters as the blend at level i and leaves as the blend at level i - 1,
    // ending at full size.
    for (int i = count; i >= 1; --i) {
      if (CancelRequested(cancel)) return Status::Error(StatusCode::kCancelled, kBlendCancelled);
      w = ReconstructLevel(pa[i - 1], pb[i - 1], pa[i], pb[i], w, pm[i - 1]);
    }
    out = w;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    out.release();
    return Status::Error(StatusCode::kInternal, std::string("Multiband blend failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    out.release();
    return Status::Error(StatusCode::kInternal, "Multiband blend ran out of memory.");
  }
}

namespace {

// Bounding box of the accepted seam cells in grid units, inclusive on both ends. It starts
// inverted, so max_x stays -1 until a cell is accepted.
struct Seam {
  int min_x = kUhdDetailGrid;
  int min_y = kUhdDetailGrid;
  int max_x = -1;
  int max_y = -1;
  // Length of the longest displacement among the seam cells, in grid units; it sizes the margin
  // around the photograph window.
  float longest_pull = 0.0f;
  bool found() const { return max_x >= 0; }
};

// Each pull record starts with the displacement in x and y, followed by the weight; channels is
// just the stride to the next record. A cell counts when its weight is partial and the support,
// shifted by the offset, is positive there.
Seam FindSeam(std::span<const float> pull, int channels, const cv::Mat& support, Point2d offset) {
  Seam seam;
  for (int y = 0; y < kUhdDetailGrid; ++y) {
    const double sy = y - offset.y;
    if (!(sy >= 0.0 && sy <= 511.0)) continue;
    for (int x = 0; x < kUhdDetailGrid; ++x) {
      const float* record = pull.data() + (static_cast<std::size_t>(y) * kUhdDetailGrid + x) * channels;
      const float q = record[2];
      const double sx = x - offset.x;
      // The tests are written as negated ranges so that a NaN weight is rejected too.
      if (!(q > 0.02f && q < 0.98f) || !(sx >= 0.0 && sx <= 511.0)) continue;
      float value = 0.0f;
      SampleClampedBilinear(support, static_cast<float>(sx), static_cast<float>(sy), &value);
      if (!(value > 0.0f)) continue;
      seam.min_x = std::min(seam.min_x, x);
      seam.max_x = std::max(seam.max_x, x);
      seam.min_y = std::min(seam.min_y, y);
      seam.max_y = std::max(seam.max_y, y);
      seam.longest_pull =
          std::max(seam.longest_pull, std::sqrt(record[0] * record[0] + record[1] * record[1]));
    }
  }
  return seam;
}

// Bilinear sample of the pull field's first three channels with the base cell at most 510.
void SamplePull(std::span<const float> pull, int channels, float gx, float gy, float* out) {
  // At gx = 511 the base cell is 510 and tx is 1, so the last column is read exactly and ix + 1
  // stays inside the grid. The caller must keep gx and gy within 0..511.
  const int ix = std::min(static_cast<int>(gx), kUhdDetailGrid - 2);
  const int iy = std::min(static_cast<int>(gy), kUhdDetailGrid - 2);
  const float tx = gx - static_cast<float>(ix);
  const float ty = gy - static_cast<float>(iy);
  auto at = [&](int x, int y, int c) {
    return pull[(static_cast<std::size_t>(y) * kUhdDetailGrid + x) * channels + c];
  };
  for (int c = 0; c < 3; ++c) {
    const float top = at(ix, iy, c) * (1.0f - tx) + at(ix + 1, iy, c) * tx;
    const float bottom = at(ix, iy + 1, c) * (1.0f - tx) + at(ix + 1, iy + 1, c) * tx;
    out[c] = top * (1.0f - ty) + bottom * ty;
  }
}

// Smoothstep from 0 at 0.35 to 1 at 0.65, a narrower transition than the weight itself: 0.5 stays
// 0.5, while 0.425 gives t = 0.25 and a mask of about 0.156. NaN gives 0.
float BlendMask(float u) {
  if (!(u > 0.35f)) return 0.0f;
  if (u >= 0.65f) return 1.0f;
  const float t = (u - 0.35f) / 0.3f;
  return t * t * (3.0f - 2.0f * t);
}

}  // namespace

Status JoinUhdDetailBands(const UhdDetailSource& source, std::span<const float> pull_field,
                          std::span<const float> support, Point2d offset, std::vector<float>& detail,
                          UhdDetailBandJoinDiagnostics* diagnostics, const CancelCallback& cancel) {
  UhdDetailBandJoinDiagnostics local;
  if (diagnostics != nullptr) *diagnostics = local;
  constexpr std::size_t kCells = static_cast<std::size_t>(kUhdDetailGrid) * kUhdDetailGrid;
  const int n = source.dimension;
  const std::size_t native = n >= 512 ? static_cast<std::size_t>(n) * n * 3 : 0;
  // The field's size alone tells which record layout it has; 0 marks a size that fits neither and
  // fails the check below.
  const int channels = pull_field.size() == kCells * kUhdPullChannelsSourceOnly ? kUhdPullChannelsSourceOnly
                       : pull_field.size() == kCells * kUhdPullChannels         ? kUhdPullChannels
                                                                                : 0;
  if (n < 512 || source.photograph.size() != native || channels == 0 || support.size() != kCells ||
      detail.size() != native || !std::isfinite(offset.x) || !std::isfinite(offset.y)) {
    return Status::Error(StatusCode::kInvalidArgument, kJoinInvalid);
  }
  try {
    const cv::Mat support_map(kUhdDetailGrid, kUhdDetailGrid, CV_32FC1, const_cast<float*>(support.data()));
    const Seam seam = FindSeam(pull_field, channels, support_map, offset);
    if (!seam.found()) return Status::Ok();
    const float s = static_cast<float>(n) / 512.0f;
    // Grid cells to native pixels, rounded outward. With n = 2048 (s = 4), seam columns 100 to 200
    // give x0 = 400 and x1 = 804, and the 32-pixel pads widen this to 368..836 before clipping to
    // the image.
    const int x0 = static_cast<int>(std::floor(static_cast<float>(seam.min_x) * s));
    const int y0 = static_cast<int>(std::floor(static_cast<float>(seam.min_y) * s));
    const int x1 = static_cast<int>(std::ceil(static_cast<float>(seam.max_x + 1) * s));
    const int y1 = static_cast<int>(std::ceil(static_cast<float>(seam.max_y + 1) * s));
    const cv::Rect image(0, 0, n, n);
    const cv::Rect rect = cv::Rect(x0 - 32, y0 - 32, x1 - x0 + 64, y1 - y0 + 64) & image;
    if (rect.empty()) return Status::Ok();

    const float sigma = 0.8f * s;
    // Room for the longest seam pull plus four sigmas of blur, so that displaced samples near the
    // rectangle's edge still have photograph around them. With s = 4 and a pull of 3 cells:
    // ceil(12.8 + 12) + 4 = 29 pixels.
    const int margin = static_cast<int>(std::ceil(4.0f * sigma + seam.longest_pull * s)) + 4;
    const cv::Rect window =
        cv::Rect(rect.x - margin, rect.y - margin, rect.width + 2 * margin, rect.height + 2 * margin) & image;
    const cv::Mat photograph(n, n, CV_32FC3, const_cast<float*>(source.photograph.data()));
    const cv::Mat sharp = photograph(window);
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    if (CancelRequested(cancel)) return Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage);

    cv::Mat band(rect.size(), CV_32FC3);
    cv::Mat weight(rect.size(), CV_32FC1);
    cv::Mat mask(rect.size(), CV_32FC1);
    cv::Mat second(rect.size(), CV_32FC3);
    // Each worker writes its own rows of the four maps and only reads the detail, so the rows need
    // no locking.
    ParallelForRows(cv::Range(0, rect.height), [&](const cv::Range& rows) {
      for (int r = rows.start; r < rows.end; ++r) {
        const int y = rect.y + r;
        const float* old_row = detail.data() + (static_cast<std::size_t>(y) * n + rect.x) * 3;
        for (int c = 0; c < rect.width; ++c) {
          const int x = rect.x + c;
          const float gx = static_cast<float>(x) / s;
          const float gy = static_cast<float>(y) / s;
          cv::Vec3f b(0.0f, 0.0f, 0.0f);
          float u = 0.0f;
          // Native pixels past grid position 511 lie beyond the last cell. They keep a zero band
          // and zero weight, so the old detail enters the blend there unscaled.
          if (std::isfinite(gx) && std::isfinite(gy) && gx >= 0.0f && gx <= 511.0f && gy >= 0.0f &&
              gy <= 511.0f) {
            float pull[3];
            SamplePull(pull_field, channels, gx, gy, pull);
            // The displacement is added in grid units, then scaled to native pixels and made
            // relative to the window, since sharp and blurred start at the window's corner.
            const float px = (gx + pull[0]) * s - static_cast<float>(window.x);
            const float py = (gy + pull[1]) * s - static_cast<float>(window.y);
            b = SampleSourceRgb(sharp, px, py) - SampleSourceRgb(blurred, px, py);
            u = std::clamp(pull[2], 0.0f, 1.0f);
          }
          band.at<cv::Vec3f>(r, c) = b;
          weight.at<float>(r, c) = u;
          mask.at<float>(r, c) = BlendMask(u);
          // Dividing by 1 - u undoes a fade of the old detail by the pull weight, so that the
          // blend sees it at full strength. The floor of 0.05 limits the amplification to 20
          // times; the mask is already 1 at such weights.
          const float divisor = std::max(1.0f - u, 0.05f);
          second.at<cv::Vec3f>(r, c) =
              cv::Vec3f(old_row[c * 3] / divisor, old_row[c * 3 + 1] / divisor, old_row[c * 3 + 2] / divisor);
        }
      }
    });
    if (CancelRequested(cancel)) return Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage);

    // The rectangle is at least 33 pixels across, because a whole 32-pixel pad remains on one side
    // or the image is spanned entirely. Four levels need 32, so the blend runs the count asked for
    // here.
    const int levels = std::min(rect.width, rect.height) > 127 ? 5 : 4;
    cv::Mat blended;
    const Status blend = BlendDetailLaplacian(band, second, mask, levels, blended, cancel);
    if (!blend.ok()) return blend;

    double change = 0.0;
    for (int r = 0; r < rect.height; ++r) {
      float* row = detail.data() + (static_cast<std::size_t>(rect.y + r) * n + rect.x) * 3;
      for (int c = 0; c < rect.width; ++c) {
        const float u = weight.at<float>(r, c);
        const cv::Vec3f b = band.at<cv::Vec3f>(r, c);
        const cv::Vec3f v = blended.at<cv::Vec3f>(r, c);
        for (int k = 0; k < 3; ++k) {
          // The source band's share u·b is taken out again, leaving the generated part. In a flat
          // region with u = 0.5 the blend is 0.5·b + old, and subtracting 0.5·b gives back the old
          // detail. At u = 1 the result is about zero.
          const float value = std::clamp(v[k] - u * b[k], -0.12f, 0.12f);
          change += std::abs(value - row[c * 3 + k]);
          row[c * 3 + k] = value;
        }
      }
    }
    // The clamp lets NaN through, so the written values are checked afterwards. The check spans
    // the whole detail, including values outside the joined rectangle.
    const cv::Mat written(1, static_cast<int>(detail.size()), CV_32FC1, detail.data());
    if (!FiniteMatrix(written))
      return Status::Error(StatusCode::kInternal, "The detail band join is not finite.");
    // Filled in at the very end, so a failure or a missing seam leaves the caller's diagnostics at
    // zero.
    local.left = rect.x;
    local.top = rect.y;
    local.right = rect.x + rect.width;
    local.bottom = rect.y + rect.height;
    local.levels = levels;
    local.mean_change = change / (static_cast<double>(rect.width) * rect.height * 3.0);
    if (diagnostics != nullptr) *diagnostics = local;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("The detail band join failed: ") + e.what());
  }
}

}  // namespace quorbelix
