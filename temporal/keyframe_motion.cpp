#include "temporal/keyframe_motion.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/render_scratch_peaks.h"
#include "imaging/row_blocks.h"
#include "temporal/smoothstep.h"

namespace quorbelix {
namespace {

constexpr int kCrop = 512;
constexpr int kGrid = 256;  // fit samples: every second row and column
constexpr double kHalf = 255.5;
constexpr int kFitPasses = 5;
constexpr int kSmoothingPasses = 5;
constexpr double kMinFitWeight = 2000.0;
constexpr double kHuber = 0.5;
constexpr float kGateFull = 0.2f;
constexpr float kGateFloor = 0.005f;
constexpr float kGateWidth = 0.195f;
constexpr float kMaxCorrection = 4.0f;
constexpr int kStripeRows = 32;

const char* const kInvalidInputs = "Invalid keyframe motion inputs.";

bool IsCropImage(const cv::Mat& image, int type) {
  return image.type() == type && image.rows == kCrop && image.cols == kCrop && cv::checkRange(image);
}

bool ValidUnitImage(const cv::Mat& image) { return IsCropImage(image, CV_32FC1) && UnitRange(image); }

// The residual and trust blurs: full resolution through stripes, or at a quarter of it.
cv::Mat Blur(const cv::Mat& image, double full_sigma, int border, const KeyframeExecutionOptions& options) {
  cv::Mat out;
  if (options.full_resolution_filters) {
    StripeGaussianBlur(image, out, full_sigma, border, options.serial);
    return out;
  }
  cv::Mat small;
  cv::resize(image, small, cv::Size(kCrop / 4, kCrop / 4), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(0, 0), full_sigma / 4.0, full_sigma / 4.0, border);
  cv::resize(small, out, cv::Size(kCrop, kCrop), 0, 0, cv::INTER_LINEAR);
  return out;
}

// A flow divided by a weight, 0 where the weight is at or below the floor.
cv::Mat Normalized(const cv::Mat& weighted, const cv::Mat& weight, float floor) {
  cv::Mat out(weighted.size(), CV_32FC2);
  for (int i = 0; i < weighted.rows; ++i) {
    const cv::Vec2f* n = weighted.ptr<cv::Vec2f>(i);
    const float* w = weight.ptr<float>(i);
    cv::Vec2f* o = out.ptr<cv::Vec2f>(i);
    for (int j = 0; j < weighted.cols; ++j) o[j] = w[j] > floor ? n[j] / w[j] : cv::Vec2f(0.f, 0.f);
  }
  return out;
}

// Push-pull hole filling: trusted values stay, holes are filled from ever coarser averages.
cv::Mat PushPull(const cv::Mat& weighted, const cv::Mat& weight) {
  std::vector<cv::Mat> n{weighted};
  std::vector<cv::Mat> w{weight};
  while (n.back().cols > 8) {
    cv::Mat nn;
    cv::Mat ww;
    cv::resize(n.back(), nn, cv::Size(n.back().cols / 2, n.back().rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(w.back(), ww, cv::Size(w.back().cols / 2, w.back().rows / 2), 0, 0, cv::INTER_AREA);
    n.push_back(nn);
    w.push_back(ww);
  }
  cv::Mat result;
  for (std::size_t level = n.size(); level-- > 0;) {
    cv::Mat up;
    if (result.empty()) {
      up = cv::Mat(n[level].size(), CV_32FC2, cv::Scalar(0, 0));
    } else {
      cv::resize(result, up, n[level].size(), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat own = Normalized(n[level], w[level], 0.0f);
    cv::Mat out(n[level].size(), CV_32FC2);
    for (int i = 0; i < out.rows; ++i) {
      const float* wr = w[level].ptr<float>(i);
      const cv::Vec2f* o = own.ptr<cv::Vec2f>(i);
      const cv::Vec2f* u = up.ptr<cv::Vec2f>(i);
      cv::Vec2f* r = out.ptr<cv::Vec2f>(i);
      for (int j = 0; j < out.cols; ++j) {
        if (wr[j] >= kGateFull) {
          r[j] = o[j];
        } else {
          const float t = std::max(wr[j], 0.0f) / kGateFull;
          r[j] = o[j] * t + u[j] * (1.0f - t);
        }
      }
    }
    result = out;
  }
  return result;
}

double Length(const cv::Vec2f& v) { return std::hypot(static_cast<double>(v[0]), static_cast<double>(v[1])); }

struct Fit {
  std::array<double, 4> a{};  // flow x = a0 x + a1 y + a2 (+ a3 d)
  std::array<double, 4> b{};  // flow y = b0 x + b1 y + b2 (+ b3 d)
  double weight = 0.0;
  double lambda = 0.0;
};

}  // namespace

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial) {
  if (serial || source.rows < 64) {
    cv::GaussianBlur(source, destination, cv::Size(0, 0), sigma, sigma, border_type);
    return;
  }
  // OpenCV derives the kernel from sigma (3 sigma for 8-bit images, 4 otherwise); a margin of
  // 4 sigma plus two rows covers either.
  const int margin = static_cast<int>(std::ceil(4.0 * sigma)) + 2;
  cv::Mat out(source.size(), source.type());
  const int stripes = (source.rows + kStripeRows - 1) / kStripeRows;
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      const int first = s * kStripeRows;
      const int last = std::min(source.rows, first + kStripeRows);
      const int read_first = std::max(0, first - margin);
      const int read_last = std::min(source.rows, last + margin);
      // Reading rows beyond the stripe and extrapolating only at the image's own edges makes
      // every stripe row equal to the same row of the whole-image blur.
      cv::Mat part;
      cv::GaussianBlur(source.rowRange(read_first, read_last), part, cv::Size(0, 0), sigma, sigma,
                       border_type | cv::BORDER_ISOLATED);
      part.rowRange(first - read_first, last - read_first).copyTo(out.rowRange(first, last));
    }
  });
  destination = out;
}

bool UnitRange(const cv::Mat& image) {
  if (image.empty()) return false;
  double lowest = 0.0;
  double highest = 0.0;
  cv::minMaxLoc(image.reshape(1), &lowest, &highest);
  return lowest >= -0.0001 && highest <= 1.0001;
}

cv::Mat ClampUnit(const cv::Mat& image) {
  cv::Mat out = cv::max(image, 0.0);
  return cv::min(out, 1.0);
}

Status RegularizeKeyframeFlow(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& support,
                              cv::Mat& regularized, cv::Mat& trust, KeyframeMotionDiagnostics* diagnostics,
                              const KeyframeExecutionOptions& options, const FaceDepth* depth) {
  regularized.release();
  trust.release();
  if (!IsCropImage(flow, CV_32FC2) || !ValidUnitImage(confidence) ||
      (!support.empty() && !ValidUnitImage(support))) {
    return Status::Error(StatusCode::kInvalidArgument, kInvalidInputs);
  }
  const bool use_depth = depth != nullptr && depth->reliability > 0.0 && !depth->depth.empty();
  if (use_depth && (!IsCropImage(depth->depth, CV_32FC1) || !(depth->reliability <= 1.0))) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe motion depth.");
  }
  const int unknowns = use_depth ? 4 : 3;

  cv::Mat base = ClampUnit(confidence);
  if (!support.empty()) base = base.mul(ClampUnit(support));

  // Iteratively reweighted least squares on the grid; the normal equations are always summed on
  // this thread in one order, so serial and parallel runs agree.
  Fit fit;
  if (use_depth) fit.lambda = std::max((1.0 - depth->reliability) * 0.01 / depth->reliability, 1e-6);
  cv::Mat robust(kGrid, kGrid, CV_64FC1, cv::Scalar(1.0));
  const auto regressors = [&](int row, int col, std::array<double, 4>& phi) {
    phi = {(col - kHalf) / kHalf, (row - kHalf) / kHalf, 1.0,
           use_depth ? static_cast<double>(depth->depth.at<float>(row, col)) : 0.0};
  };
  const auto model_at = [&](const std::array<double, 4>& phi, const std::array<double, 4>& c) {
    double v = 0.0;
    for (int k = 0; k < unknowns; ++k) v += c[static_cast<std::size_t>(k)] * phi[static_cast<std::size_t>(k)];
    return v;
  };
  for (int pass = 0; pass < kFitPasses; ++pass) {
    cv::Mat normal(unknowns, unknowns, CV_64FC1, cv::Scalar(0.0));
    cv::Mat rhs(unknowns, 2, CV_64FC1, cv::Scalar(0.0));
    double total = 0.0;
    std::array<double, 4> phi{};
    for (int gi = 0; gi < kGrid; ++gi) {
      const int row = 2 * gi;
      const float* w0 = base.ptr<float>(row);
      const cv::Vec2f* f = flow.ptr<cv::Vec2f>(row);
      const double* rw = robust.ptr<double>(gi);
      for (int gj = 0; gj < kGrid; ++gj) {
        const int col = 2 * gj;
        const double w = rw[gj] * w0[col];
        if (!(w > 0.0)) continue;
        regressors(row, col, phi);
        total += w;
        for (int r = 0; r < unknowns; ++r) {
          double* nr = normal.ptr<double>(r);
          for (int c = 0; c < unknowns; ++c)
            nr[c] += w * phi[static_cast<std::size_t>(r)] * phi[static_cast<std::size_t>(c)];
          rhs.at<double>(r, 0) += w * phi[static_cast<std::size_t>(r)] * f[col][0];
          rhs.at<double>(r, 1) += w * phi[static_cast<std::size_t>(r)] * f[col][1];
        }
      }
    }
    if (use_depth) normal.at<double>(3, 3) += fit.lambda * total;
    if (total < kMinFitWeight) {
      return Status::Error(StatusCode::kUnavailable, "Too little trusted face motion for a keyframe fit.");
    }
    cv::Mat coefficients;
    if (!cv::solve(normal, rhs, coefficients, cv::DECOMP_CHOLESKY)) {
      return Status::Error(StatusCode::kUnavailable, "Keyframe motion fit is degenerate.");
    }
    for (int k = 0; k < unknowns; ++k) {
      fit.a[static_cast<std::size_t>(k)] = coefficients.at<double>(k, 0);
      fit.b[static_cast<std::size_t>(k)] = coefficients.at<double>(k, 1);
    }
    fit.weight = total;
    // Huber weights with a threshold of half a pixel.
    const auto reweight = [&](int gi) {
      const int row = 2 * gi;
      const cv::Vec2f* f = flow.ptr<cv::Vec2f>(row);
      double* rw = robust.ptr<double>(gi);
      std::array<double, 4> p{};
      for (int gj = 0; gj < kGrid; ++gj) {
        regressors(row, 2 * gj, p);
        const double r = std::hypot(f[2 * gj][0] - model_at(p, fit.a), f[2 * gj][1] - model_at(p, fit.b));
        rw[gj] = r <= kHuber ? 1.0 : kHuber / r;
      }
    };
    if (use_depth) {
      for (int gi = 0; gi < kGrid; ++gi) reweight(gi);
    } else {
      ForRows(
          kGrid, kGrid,
          [&](const cv::Range& range) {
            for (int gi = range.start; gi < range.end; ++gi) reweight(gi);
          },
          {}, options.serial ? RowParallelism::kSerial : RowParallelism::kAuto);
    }
  }

  // The model and the residual it leaves.
  cv::Mat model(kCrop, kCrop, CV_32FC2);
  cv::Mat residual(kCrop, kCrop, CV_32FC2);
  ForEachCropRow(options, [&](int i) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(i);
    cv::Vec2f* m = model.ptr<cv::Vec2f>(i);
    cv::Vec2f* r = residual.ptr<cv::Vec2f>(i);
    std::array<double, 4> phi{};
    for (int j = 0; j < kCrop; ++j) {
      regressors(i, j, phi);
      m[j] = cv::Vec2f(static_cast<float>(model_at(phi, fit.a)), static_cast<float>(model_at(phi, fit.b)));
      r[j] = f[j] - m[j];
    }
  });

  // Robust smoothing of the residual: a normalised convolution whose weights drop where the
  // residual disagrees with its smooth estimate.
  cv::Mat weights = base.clone();
  cv::Mat weighted(kCrop, kCrop, CV_32FC2);
  cv::Mat weighted_blur;
  cv::Mat weight_blur;
  for (int pass = 0; pass < kSmoothingPasses; ++pass) {
    ForEachCropRow(options, [&](int i) {
      const cv::Vec2f* r = residual.ptr<cv::Vec2f>(i);
      const float* w = weights.ptr<float>(i);
      cv::Vec2f* n = weighted.ptr<cv::Vec2f>(i);
      for (int j = 0; j < kCrop; ++j) n[j] = r[j] * w[j];
    });
    weighted_blur = Blur(weighted, 12.0, cv::BORDER_CONSTANT, options);
    weight_blur = Blur(weights, 12.0, cv::BORDER_CONSTANT, options);
    if (pass + 1 == kSmoothingPasses) break;
    ForEachCropRow(options, [&](int i) {
      const cv::Vec2f* r = residual.ptr<cv::Vec2f>(i);
      const cv::Vec2f* nb = weighted_blur.ptr<cv::Vec2f>(i);
      const float* wb = weight_blur.ptr<float>(i);
      const float* w0 = base.ptr<float>(i);
      float* w = weights.ptr<float>(i);
      for (int j = 0; j < kCrop; ++j) {
        const cv::Vec2f s = wb[j] > 0.001f ? nb[j] / wb[j] : cv::Vec2f(0.f, 0.f);
        const double d = Length(r[j] - s);
        w[j] = static_cast<float>(w0[j] * (d <= kHuber ? 1.0 : kHuber / d));
      }
    });
  }

  // Hole filling, the gate, the 4-pixel cap and the composition.
  cv::Mat filled = PushPull(weighted_blur, weight_blur);
  cv::Mat gate(kCrop, kCrop, CV_32FC1);
  cv::Mat correction(kCrop, kCrop, CV_32FC2);
  cv::Mat result(kCrop, kCrop, CV_32FC2);
  ForEachCropRow(options, [&](int i) {
    const float* wb = weight_blur.ptr<float>(i);
    float* g = gate.ptr<float>(i);
    cv::Vec2f* fl = filled.ptr<cv::Vec2f>(i);
    cv::Vec2f* c = correction.ptr<cv::Vec2f>(i);
    const cv::Vec2f* m = model.ptr<cv::Vec2f>(i);
    cv::Vec2f* out = result.ptr<cv::Vec2f>(i);
    for (int j = 0; j < kCrop; ++j) {
      g[j] = wb[j] >= kGateFull ? 1.0f : static_cast<float>(Smoothstep((wb[j] - kGateFloor) / kGateWidth));
      fl[j] *= g[j];
      c[j] = fl[j];
      const double length = Length(c[j]);
      if (length > kMaxCorrection) c[j] *= static_cast<float>(kMaxCorrection / length);
      out[j] = m[j] + c[j];
    }
  });

  // Trust from the confidence alone, scaled by how much the fit could rest on.
  const double fit_confidence = Smoothstep((fit.weight - kMinFitWeight) / 4000.0);
  cv::Mat trust_map = Blur(ClampUnit(confidence), 8.0, cv::BORDER_REPLICATE, options);
  ForEachCropRow(options, [&](int i) {
    float* t = trust_map.ptr<float>(i);
    for (int j = 0; j < kCrop; ++j)
      t[j] = static_cast<float>(Smoothstep((t[j] - 0.25) / 0.35) * fit_confidence);
  });

  if (!cv::checkRange(result) || !cv::checkRange(trust_map)) {
    return Status::Error(StatusCode::kInternal, "Keyframe motion model is not finite.");
  }

  if (diagnostics != nullptr) {
    double base_sum = 0.0;
    double residual_sum = 0.0;
    double correction_sum = 0.0;
    double gate_sum = 0.0;
    double gate_weight = 0.0;
    for (int i = 0; i < kCrop; ++i) {
      const float* w0 = base.ptr<float>(i);
      const cv::Vec2f* r = residual.ptr<cv::Vec2f>(i);
      const cv::Vec2f* c = correction.ptr<cv::Vec2f>(i);
      const float* g = gate.ptr<float>(i);
      const float* s = support.empty() ? nullptr : support.ptr<float>(i);
      for (int j = 0; j < kCrop; ++j) {
        base_sum += w0[j];
        residual_sum += w0[j] * r[j].dot(r[j]);
        correction_sum += w0[j] * c[j].dot(c[j]);
        const double sw = s != nullptr ? std::clamp(static_cast<double>(s[j]), 0.0, 1.0) : 1.0;
        gate_sum += sw * g[j];
        gate_weight += sw;
      }
    }
    // The model at the crop centre, between the four middle pixels.
    double centre_depth = 0.0;
    if (use_depth) {
      const cv::Mat& d = depth->depth;
      centre_depth = (static_cast<double>(d.at<float>(255, 255)) + d.at<float>(255, 256) +
                      d.at<float>(256, 255) + d.at<float>(256, 256)) /
                     4.0;
    }
    KeyframeMotionDiagnostics& out = *diagnostics;
    out.jacobian_xx = fit.a[0] / kHalf;
    out.jacobian_xy = fit.a[1] / kHalf;
    out.jacobian_yx = fit.b[0] / kHalf;
    out.jacobian_yy = fit.b[1] / kHalf;
    out.translation_x = fit.a[2] + fit.a[3] * centre_depth;
    out.translation_y = fit.b[2] + fit.b[3] * centre_depth;
    out.fit_weight = fit.weight;
    out.fit_confidence = fit_confidence;
    out.fit_residual_rms = base_sum > 0.0 ? std::sqrt(residual_sum / base_sum) : 0.0;
    out.correction_rms = base_sum > 0.0 ? std::sqrt(correction_sum / base_sum) : 0.0;
    out.support_mean = gate_weight > 0.0 ? gate_sum / gate_weight : 0.0;
    out.depth_coefficient_x = use_depth ? fit.a[3] : 0.0;
    out.depth_coefficient_y = use_depth ? fit.b[3] : 0.0;
    out.depth_reliability = use_depth ? depth->reliability : 0.0;
    out.depth_regularization = use_depth ? fit.lambda * fit.weight : 0.0;
  }

  const cv::Mat* working[] = {&model,  &residual, &weights, &weighted,  &weighted_blur, &weight_blur,
                              &result, &gate,     &filled,  &trust_map, &correction};
  std::uint64_t bytes = 0;
  for (const cv::Mat* m : working) bytes += static_cast<std::uint64_t>(m->total() * m->elemSize());
  detail::RaiseScratchPeak(detail::RenderScratchThreadPeaks().stabilizer_bytes, bytes);

  regularized = std::move(result);
  trust = std::move(trust_map);
  return Status::Ok();
}

}  // namespace quorbelix
