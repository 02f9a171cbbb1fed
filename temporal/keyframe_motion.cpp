/*
 * Turns a measured 512 x 512 flow between crops into a regularized flow and a trust map.
 * RegularizeKeyframeFlow checks the inputs and drives one KeyframeRegularization, whose members
 * carry the intermediate images from step to step. FitModel has to succeed first, because the
 * model evaluation and the trust both read its coefficients or weight. After that the trust is
 * built beside the chain of model, residual smoothing and correction, which works without locks
 * because the two sides write different members. Outputs are moved to the caller last, after the
 * finite check, the diagnostics and the scratch accounting.
 */
#include "temporal/keyframe_motion.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/render_scratch_peaks.h"
#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"
#include "temporal/smoothstep.h"

namespace quorbelix {
namespace {

constexpr int kCrop = 512;
constexpr int kGrid = 256;  // fit samples: every second row and column
// Centre of pixel indices 0 to 511, and also the scale that maps them to -1 to 1.
constexpr double kHalf = 255.5;
constexpr int kFitPasses = 5;
constexpr int kSmoothingPasses = 5;
constexpr double kMinFitWeight = 2000.0;
constexpr double kHuber = 0.5;
constexpr float kGateFull = 0.2f;
constexpr float kGateFloor = 0.005f;
// Equals kGateFull - kGateFloor, so the gate's ramp meets 1 where the full branch takes over;
// change the three together.
constexpr float kGateWidth = 0.195f;
constexpr float kMaxCorrection = 4.0f;

const char* const kInvalidInputs = "Invalid keyframe motion inputs.";

bool IsCropImage(const cv::Mat& image, int type) {
  // The finite scan comes last, so it runs just on images of the right type and size.
  return image.type() == type && image.rows == kCrop && image.cols == kCrop && AllFinite(image);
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
  // The quarter-size path divides sigma by the same 4 as the image: a sigma of 12 becomes 3 on 128
  // x 128. The scale is in pixels of the full crop for both paths, so callers pass one sigma
  // whichever is chosen.
  cv::resize(image, small, cv::Size(kCrop / 4, kCrop / 4), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(0, 0), full_sigma / 4.0, full_sigma / 4.0, border);
  cv::resize(small, out, cv::Size(kCrop, kCrop), 0, 0, cv::INTER_LINEAR);
  return out;
}

// Push-pull hole filling: trusted values stay, holes are filled from ever coarser averages.
cv::Mat PushPull(const cv::Mat& weighted, const cv::Mat& weight, const KeyframeExecutionOptions& options) {
  // The two pyramids, the weights' beside the weighted flow's.
  const auto pyramid = [](const cv::Mat& image) {
    std::vector<cv::Mat> levels{image};
    // Halving 512 down to 8 gives seven levels. Both pyramids must be built by the same rule,
    // since the loop below indexes them with one level number.
    while (levels.back().cols > 8) {
      cv::Mat half;
      cv::resize(levels.back(), half, cv::Size(levels.back().cols / 2, levels.back().rows / 2), 0, 0,
                 cv::INTER_AREA);
      levels.push_back(half);
    }
    return levels;
  };
  std::vector<cv::Mat> n;
  std::vector<cv::Mat> w;
  RunBeside(
      options, [&] { w = pyramid(weight); }, [&] { n = pyramid(weighted); });
  cv::Mat result;
  // Runs from the coarsest level to the finest, each pass using the previous result, enlarged, as
  // the filler for its holes.
  for (std::size_t level = n.size(); level-- > 0;) {
    cv::Mat up;
    if (result.empty()) {
      // The coarsest level has nothing below it to borrow from, so its holes fade to zero flow.
      up = cv::Mat(n[level].size(), CV_32FC2, cv::Scalar(0, 0));
    } else {
      cv::resize(result, up, n[level].size(), 0, 0, cv::INTER_LINEAR);
    }
    const cv::Mat& nl = n[level];
    const cv::Mat& wl = w[level];
    cv::Mat out(nl.size(), CV_32FC2);
    ForRows(
        out.rows, out.cols,
        [&](const cv::Range& rows) {
          for (int i = rows.start; i < rows.end; ++i) {
            const cv::Vec2f* nr = nl.ptr<cv::Vec2f>(i);
            const float* wr = wl.ptr<float>(i);
            const cv::Vec2f* u = up.ptr<cv::Vec2f>(i);
            cv::Vec2f* r = out.ptr<cv::Vec2f>(i);
            for (int j = 0; j < out.cols; ++j) {
              // The level's own average: the weighted flow over its weight, 0 where there is none.
              const cv::Vec2f own = wr[j] > 0.0f ? nr[j] / wr[j] : cv::Vec2f(0.f, 0.f);
              // From a weight of 0.2 the level's own average stands alone. Below that it is mixed
              // with the coarser estimate: a weight of 0.05 gives t = 0.25, a quarter own value
              // and three quarters filler, and a weight of 0 takes the filler entirely. The mix is
              // continuous at 0.2, so no seam appears at the edge of a hole.
              if (wr[j] >= kGateFull) {
                r[j] = own;
              } else {
                const float t = std::max(wr[j], 0.0f) / kGateFull;
                r[j] = own * t + u[j] * (1.0f - t);
              }
            }
          }
        },
        {}, RowParallelismFor(options.serial));
    result = out;
  }
  return result;
}

double Length(const cv::Vec2f& v) { return std::hypot(static_cast<double>(v[0]), static_cast<double>(v[1])); }

// Shared result of the fit. Without depth the solve writes three coefficients per axis, and a[3]
// and b[3] keep their 0.
struct Fit {
  std::array<double, 4> a{};  // flow x = a0 x + a1 y + a2 (+ a3 d)
  std::array<double, 4> b{};  // flow y = b0 x + b1 y + b2 (+ b3 d)
  double weight = 0.0;
  double lambda = 0.0;
};

// One regularisation: an affine (or affine plus depth) model of the face's motion fitted to the
// trusted flow, the residual it leaves smoothed robustly, hole-filled, gated and capped, and the
// trust map. Each step is a method; the images are kept for the diagnostics and the scratch peak.
class KeyframeRegularization {
 public:
  KeyframeRegularization(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& support,
                         const KeyframeExecutionOptions& options, const FaceDepth* depth)
      : flow_(flow),
        confidence_(confidence),
        support_(support),
        options_(options),
        depth_(depth),
        unknowns_(depth != nullptr ? 4 : 3) {
    // base_ is the per-pixel prior weight, confidence times support, for the fit and the residual
    // smoothing. The clamp removes the small overshoot UnitRange lets through.
    base_ = ClampUnit(confidence);
    if (!support.empty()) base_ = base_.mul(ClampUnit(support));
    // Strength of the pull of the depth coefficient towards 0, growing as the depth gets less
    // reliable: reliability 0.5 gives 0.01, 0.1 gives 0.09, and 1 gives the floor of 1e-6. The
    // reliability must be above 0 because it is the divisor; RegularizeKeyframeFlow passes null
    // otherwise.
    if (depth_ != nullptr)
      fit_.lambda = std::max((1.0 - depth_->reliability) * 0.01 / depth_->reliability, 1e-6);
  }

  // Iteratively reweighted least squares on the grid; the normal equations are always summed on
  // this thread in one order, so serial and parallel runs agree.
  Status FitModel() {
    // Starting from ones makes the first pass a plain weighted fit. Later passes solve again with
    // samples discounted by their misfit to the previous solution, so outliers lose their hold
    // step by step.
    robust_ = cv::Mat(kGrid, kGrid, CV_64FC1, cv::Scalar(1.0));
    for (int pass = 0; pass < kFitPasses; ++pass) {
      const Status status = SolvePass();
      if (!status.ok()) return status;
      Reweight();
    }
    return Status::Ok();
  }

  // The model and the residual it leaves.
  void EvaluateModel() {
    model_ = cv::Mat(kCrop, kCrop, CV_32FC2);
    residual_ = cv::Mat(kCrop, kCrop, CV_32FC2);
    // Rows read the finished fit and write their own row of model_ and residual_, so they can run
    // in any order.
    ForEachCropRow(options_, [&](int i) {
      const cv::Vec2f* f = flow_.ptr<cv::Vec2f>(i);
      cv::Vec2f* m = model_.ptr<cv::Vec2f>(i);
      cv::Vec2f* r = residual_.ptr<cv::Vec2f>(i);
      std::array<double, 4> phi{};
      for (int j = 0; j < kCrop; ++j) {
        Regressors(i, j, phi);
        m[j] = cv::Vec2f(static_cast<float>(ModelAt(phi, fit_.a)), static_cast<float>(ModelAt(phi, fit_.b)));
        r[j] = f[j] - m[j];
      }
    });
  }

  // Robust smoothing of the residual: a normalised convolution whose weights drop where the
  // residual disagrees with its smooth estimate.
  void SmoothResidual() {
    // Starts from a copy because weights_ is rewritten between passes while base_ must stay as the
    // prior.
    weights_ = base_.clone();
    weighted_ = cv::Mat(kCrop, kCrop, CV_32FC2);
    for (int pass = 0; pass < kSmoothingPasses; ++pass) {
      // The weights' blur needs only the weights: it runs beside the weighted residual's.
      RunBeside(
          options_, [&] { weight_blur_ = Blur(weights_, 12.0, cv::BORDER_CONSTANT, options_); },
          [&] {
            // Multiplying by the weight before blurring, and dividing by the blurred weight
            // afterwards, keeps untrusted pixels from dragging the average towards their values.
            ForEachCropRow(options_, [&](int i) {
              const cv::Vec2f* r = residual_.ptr<cv::Vec2f>(i);
              const float* w = weights_.ptr<float>(i);
              cv::Vec2f* n = weighted_.ptr<cv::Vec2f>(i);
              for (int j = 0; j < kCrop; ++j) n[j] = r[j] * w[j];
            });
            weighted_blur_ = Blur(weighted_, 12.0, cv::BORDER_CONSTANT, options_);
          });
      // The last pass stops after the blurs, so weighted_blur_ and weight_blur_ match each other
      // and the final weights when ComposeCorrection picks them up.
      if (pass + 1 == kSmoothingPasses) break;
      ForEachCropRow(options_, [&](int i) {
        const cv::Vec2f* r = residual_.ptr<cv::Vec2f>(i);
        const cv::Vec2f* nb = weighted_blur_.ptr<cv::Vec2f>(i);
        const float* wb = weight_blur_.ptr<float>(i);
        const float* w0 = base_.ptr<float>(i);
        float* w = weights_.ptr<float>(i);
        for (int j = 0; j < kCrop; ++j) {
          // With next to no weight nearby the quotient would be meaningless, so the smooth
          // estimate falls back to zero residual.
          const cv::Vec2f s = wb[j] > 0.001f ? nb[j] / wb[j] : cv::Vec2f(0.f, 0.f);
          const double d = Length(r[j] - s);
          // Scales the prior w0, not the previous weight, so a pixel can regain its weight when
          // the estimate moves closer. A disagreement of 2 pixels gives 0.5 / 2 = 0.25 of the
          // prior; up to half a pixel keeps all of it. The d <= kHuber branch also keeps d = 0 out
          // of the division.
          w[j] = static_cast<float>(w0[j] * (d <= kHuber ? 1.0 : kHuber / d));
        }
      });
    }
  }

  // Hole filling, the gate, the 4-pixel cap and the composition.
  void ComposeCorrection() {
    // PushPull gets the blurred sums undivided, since it forms the quotient itself at each level.
    filled_ = PushPull(weighted_blur_, weight_blur_, options_);
    gate_ = cv::Mat(kCrop, kCrop, CV_32FC1);
    correction_ = cv::Mat(kCrop, kCrop, CV_32FC2);
    result = cv::Mat(kCrop, kCrop, CV_32FC2);
    ForEachCropRow(options_, [&](int i) {
      const float* wb = weight_blur_.ptr<float>(i);
      float* g = gate_.ptr<float>(i);
      cv::Vec2f* fl = filled_.ptr<cv::Vec2f>(i);
      cv::Vec2f* c = correction_.ptr<cv::Vec2f>(i);
      const cv::Vec2f* m = model_.ptr<cv::Vec2f>(i);
      cv::Vec2f* out = result.ptr<cv::Vec2f>(i);
      for (int j = 0; j < kCrop; ++j) {
        // Fades the correction out where little trusted flow was near, leaving the model alone
        // there. A blurred weight of 0.1025 enters the ramp at (0.1025 - 0.005) / 0.195 = 0.5.
        g[j] = wb[j] >= kGateFull ? 1.0f : static_cast<float>(Smoothstep((wb[j] - kGateFloor) / kGateWidth));
        fl[j] *= g[j];
        c[j] = fl[j];
        const double length = Length(c[j]);
        // Scaling the whole vector keeps its direction: (6, 8) has length 10, is multiplied by 0.4
        // and becomes (2.4, 3.2). The cap comes after the gate, so it limits what is really added
        // to the model.
        if (length > kMaxCorrection) c[j] *= static_cast<float>(kMaxCorrection / length);
        out[j] = m[j] + c[j];
      }
    });
  }

  // Trust from the confidence alone, scaled by how much the fit could rest on.
  void BuildTrust() {
    // A fit weight of 2000, the least SolvePass accepts, enters the ramp at 0, 4000 at 0.5 and
    // 6000 at 1. A fit that barely passes therefore gives a trust near 0 everywhere.
    fit_confidence_ = Smoothstep((fit_.weight - kMinFitWeight) / 4000.0);
    // Replicated borders keep the trust from sinking at the crop's edge, as it would if the
    // outside counted as 0. The ramp below then spans blurred confidences from 0.25 to 0.6.
    trust_map = Blur(ClampUnit(confidence_), 8.0, cv::BORDER_REPLICATE, options_);
    ForEachCropRow(options_, [&](int i) {
      float* t = trust_map.ptr<float>(i);
      for (int j = 0; j < kCrop; ++j)
        t[j] = static_cast<float>(Smoothstep((t[j] - 0.25) / 0.35) * fit_confidence_);
    });
  }

  // Needs the fit, the trust step and the correction chain to be finished, as it reads members
  // from all of them. The sums run on one thread in row order. The residual and correction figures
  // are weighted by base_, the gate mean by the clamped support alone.
  KeyframeMotionDiagnostics Diagnostics() const {
    double base_sum = 0.0;
    double residual_sum = 0.0;
    double correction_sum = 0.0;
    double gate_sum = 0.0;
    double gate_weight = 0.0;
    for (int i = 0; i < kCrop; ++i) {
      const float* w0 = base_.ptr<float>(i);
      const cv::Vec2f* r = residual_.ptr<cv::Vec2f>(i);
      const cv::Vec2f* c = correction_.ptr<cv::Vec2f>(i);
      const float* g = gate_.ptr<float>(i);
      const float* s = support_.empty() ? nullptr : support_.ptr<float>(i);
      for (int j = 0; j < kCrop; ++j) {
        base_sum += w0[j];
        residual_sum += w0[j] * r[j].dot(r[j]);
        correction_sum += w0[j] * c[j].dot(c[j]);
        const double sw = s != nullptr ? std::clamp(static_cast<double>(s[j]), 0.0, 1.0) : 1.0;
        gate_sum += sw * g[j];
        gate_weight += sw;
      }
    }
    const bool use_depth = depth_ != nullptr;
    // The model at the crop centre, between the four middle pixels.
    double centre_depth = 0.0;
    if (use_depth) {
      const cv::Mat& d = depth_->depth;
      // Pixel 255.5 is where both normalised coordinates are 0, so the model there reduces to its
      // constant plus the depth term. No pixel lies on that point, hence the mean of four.
      centre_depth = (static_cast<double>(d.at<float>(255, 255)) + d.at<float>(255, 256) +
                      d.at<float>(256, 255) + d.at<float>(256, 256)) /
                     4.0;
    }
    KeyframeMotionDiagnostics out;
    // The coefficients are per normalised unit, which spans 255.5 pixels; dividing gives flow
    // change per pixel. For instance a[0] = 2.555 means 0.01 pixels of extra x flow for each pixel
    // moved right.
    out.jacobian_xx = fit_.a[0] / kHalf;
    out.jacobian_xy = fit_.a[1] / kHalf;
    out.jacobian_yx = fit_.b[0] / kHalf;
    out.jacobian_yy = fit_.b[1] / kHalf;
    out.translation_x = fit_.a[2] + fit_.a[3] * centre_depth;
    out.translation_y = fit_.b[2] + fit_.b[3] * centre_depth;
    out.fit_weight = fit_.weight;
    out.fit_confidence = fit_confidence_;
    out.fit_residual_rms = base_sum > 0.0 ? std::sqrt(residual_sum / base_sum) : 0.0;
    out.correction_rms = base_sum > 0.0 ? std::sqrt(correction_sum / base_sum) : 0.0;
    out.support_mean = gate_weight > 0.0 ? gate_sum / gate_weight : 0.0;
    out.depth_coefficient_x = use_depth ? fit_.a[3] : 0.0;
    out.depth_coefficient_y = use_depth ? fit_.b[3] : 0.0;
    out.depth_reliability = use_depth ? depth_->reliability : 0.0;
    // The amount SolvePass added to the depth diagonal in its last pass, as fit_.weight is that
    // pass's total.
    out.depth_regularization = use_depth ? fit_.lambda * fit_.weight : 0.0;
    return out;
  }

  void RaiseScratchPeak() const {
    // Has to run before result and trust_map are moved out, or their bytes would be missing from
    // the sum.
    const cv::Mat* working[] = {&model_, &residual_, &weights_, &weighted_, &weighted_blur_, &weight_blur_,
                                &result, &gate_,     &filled_,  &trust_map, &correction_};
    std::uint64_t bytes = 0;
    for (const cv::Mat* m : working) bytes += static_cast<std::uint64_t>(m->total() * m->elemSize());
    detail::RaiseScratchPeak(detail::RenderScratchThreadPeaks().stabilizer_bytes, bytes);
  }

  cv::Mat result, trust_map;

 private:
  void Regressors(int row, int col, std::array<double, 4>& phi) const {
    // Column 0 maps to -1 and column 511 to 1. Similar magnitudes for the position terms and the
    // constant keep the normal equations well conditioned, which raw pixel indices would not.
    phi = {(col - kHalf) / kHalf, (row - kHalf) / kHalf, 1.0,
           depth_ != nullptr ? static_cast<double>(depth_->depth.at<float>(row, col)) : 0.0};
  }

  double ModelAt(const std::array<double, 4>& phi, const std::array<double, 4>& c) const {
    double v = 0.0;
    for (int k = 0; k < unknowns_; ++k)
      v += c[static_cast<std::size_t>(k)] * phi[static_cast<std::size_t>(k)];
    return v;
  }

  // One weighted least-squares solve on the grid.
  Status SolvePass() {
    // Both flow axes share one normal matrix and differ in their right-hand column, so a single
    // solve returns a in column 0 and b in column 1. The old coefficients stay in place until the
    // solve has succeeded.
    const int unknowns = unknowns_;
    NormalSums sums = depth_ != nullptr ? SumNormalEquations<4>() : SumNormalEquations<3>();
    cv::Mat normal(unknowns, unknowns, CV_64FC1, cv::Scalar(0.0));
    cv::Mat rhs(unknowns, 2, CV_64FC1, cv::Scalar(0.0));
    for (int r = 0; r < unknowns; ++r) {
      for (int c = 0; c < unknowns; ++c) normal.at<double>(r, c) = sums.normal[r][c];
      rhs.at<double>(r, 0) = sums.rhs[r][0];
      rhs.at<double>(r, 1) = sums.rhs[r][1];
    }
    const double total = sums.total;
    // Scaled by the total weight so that the pull on the depth coefficient has the same relative
    // strength for many trusted samples as for few. The affine terms are not penalised.
    if (depth_ != nullptr) normal.at<double>(3, 3) += fit_.lambda * total;
    // The total includes the robust weights, so a later pass can fail here after an earlier one
    // passed, if too many samples turn out to be outliers. With 256 x 256 samples the limit is
    // about 3 percent of full weight.
    if (total < kMinFitWeight) {
      return Status::Error(StatusCode::kUnavailable, "Too little trusted face motion for a keyframe fit.");
    }
    cv::Mat coefficients;
    // Cholesky needs a positive definite matrix. Trusted samples that all lie on one line, for
    // example, cannot determine the affine terms, and the solve can then report failure.
    if (!cv::solve(normal, rhs, coefficients, cv::DECOMP_CHOLESKY)) {
      return Status::Error(StatusCode::kUnavailable, "Keyframe motion fit is degenerate.");
    }
    for (int k = 0; k < unknowns; ++k) {
      fit_.a[static_cast<std::size_t>(k)] = coefficients.at<double>(k, 0);
      fit_.b[static_cast<std::size_t>(k)] = coefficients.at<double>(k, 1);
    }
    fit_.weight = total;
    return Status::Ok();
  }

  struct NormalSums {
    double normal[4][4] = {};
    double rhs[4][2] = {};
    double total = 0.0;
  };

  // The weighted normal equations over the grid. Every sum takes its terms in grid order, one at a
  // time, so the figures do not depend on how the loop is compiled.
  template <int kUnknowns>
  NormalSums SumNormalEquations() const {
    // The unknown count is a template argument, so it is fixed while compiling; it must agree with
    // unknowns_, which SolvePass ensures by choosing on depth_.
    NormalSums sums;
    std::array<double, 4> phi{};
    for (int gi = 0; gi < kGrid; ++gi) {
      // Grid index to crop index, at most 510, so reads stay inside the crop. Reweight must use
      // the same step, because robust_ is stored by grid index.
      const int row = 2 * gi;
      const float* w0 = base_.ptr<float>(row);
      const cv::Vec2f* f = flow_.ptr<cv::Vec2f>(row);
      const double* rw = robust_.ptr<double>(gi);
      for (int gj = 0; gj < kGrid; ++gj) {
        const int col = 2 * gj;
        const double w = rw[gj] * w0[col];
        // Samples without weight add nothing to the sums, so their regressors need not be
        // computed.
        if (!(w > 0.0)) continue;
        Regressors(row, col, phi);
        sums.total += w;
        for (int r = 0; r < kUnknowns; ++r) {
          for (int c = 0; c < kUnknowns; ++c) sums.normal[r][c] += w * phi[r] * phi[c];
          sums.rhs[r][0] += w * phi[r] * f[col][0];
          sums.rhs[r][1] += w * phi[r] * f[col][1];
        }
      }
    }
    return sums;
  }

  // Huber weights with a threshold of half a pixel.
  void Reweight() {
    // Measures each grid sample against the solution just found. A misfit of 2 pixels gets weight
    // 0.25, which makes its pull on the next solve grow with the distance instead of its square.
    const auto reweight = [&](int gi) {
      const int row = 2 * gi;
      const cv::Vec2f* f = flow_.ptr<cv::Vec2f>(row);
      double* rw = robust_.ptr<double>(gi);
      std::array<double, 4> p{};
      for (int gj = 0; gj < kGrid; ++gj) {
        Regressors(row, 2 * gj, p);
        const double r = std::hypot(f[2 * gj][0] - ModelAt(p, fit_.a), f[2 * gj][1] - ModelAt(p, fit_.b));
        rw[gj] = r <= kHuber ? 1.0 : kHuber / r;
      }
    };
    ForRows(
        kGrid, kGrid,
        [&](const cv::Range& range) {
          // Each grid row writes its own row of robust_ and sums nothing across rows, so the split
          // among threads cannot change the result.
          for (int gi = range.start; gi < range.end; ++gi) reweight(gi);
        },
        {}, RowParallelismFor(options_.serial));
  }

  // References to the caller's objects, so the regularization must not outlive the call that
  // supplied them.
  const cv::Mat& flow_;
  const cv::Mat& confidence_;
  const cv::Mat& support_;
  const KeyframeExecutionOptions& options_;
  const FaceDepth* depth_;  // null when the fit leaves depth out
  const int unknowns_;
  Fit fit_;
  double fit_confidence_ = 0.0;
  cv::Mat base_, robust_;
  cv::Mat model_, residual_, weights_, weighted_, weighted_blur_, weight_blur_;
  cv::Mat filled_, gate_, correction_;
};

}  // namespace

bool UnitRange(const cv::Mat& image) {
  // minMaxLoc needs data to scan, so an empty image is turned away first. The reshape to one
  // channel lets it take images with several channels.
  if (image.empty()) return false;
  double lowest = 0.0;
  double highest = 0.0;
  cv::minMaxLoc(image.reshape(1), &lowest, &highest);
  return lowest >= -0.0001 && highest <= 1.0001;
}

cv::Mat ClampUnit(const cv::Mat& image) {
  // Writes to a new image; the caller's input stays as it was, which matters because confidence_
  // and support_ refer to it.
  cv::Mat out = cv::max(image, 0.0);
  return cv::min(out, 1.0);
}

Status RegularizeKeyframeFlow(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& support,
                              cv::Mat& regularized, cv::Mat& trust, KeyframeMotionDiagnostics* diagnostics,
                              const KeyframeExecutionOptions& options, const FaceDepth* depth) {
  // Both outputs are emptied first, so they stay empty on every error return below. They must not
  // be the same Mat objects as the inputs.
  regularized.release();
  trust.release();
  if (!IsCropImage(flow, CV_32FC2) || !ValidUnitImage(confidence) ||
      (!support.empty() && !ValidUnitImage(support))) {
    return Status::Error(StatusCode::kInvalidArgument, kInvalidInputs);
  }
  // Depth that is missing, empty or of zero reliability is left out and the fit goes on as purely
  // affine. Depth that is offered with a positive reliability but has a bad image or a reliability
  // above 1 is an error instead.
  const bool use_depth = depth != nullptr && depth->reliability > 0.0 && !depth->depth.empty();
  if (use_depth && (!IsCropImage(depth->depth, CV_32FC1) || !(depth->reliability <= 1.0))) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe motion depth.");
  }
  KeyframeRegularization work(flow, confidence, support, options, use_depth ? depth : nullptr);
  Status status = work.FitModel();
  if (!status.ok()) return status;
  // The trust reads only the confidence and the fit's weight: it is built beside the correction.
  RunBeside(
      options, [&work] { work.BuildTrust(); },
      [&work] {
        // These three must keep this order: the smoothing reads residual_, and the composition
        // reads model_ and both blurs. None of them touches trust_map or fit_confidence_, which
        // BuildTrust may be writing at the same time.
        work.EvaluateModel();
        work.SmoothResidual();
        work.ComposeCorrection();
      });
  // Checked before anything is handed out, so a failure leaves the outputs empty and the
  // diagnostics unwritten.
  if (!AllFinite(work.result) || !AllFinite(work.trust_map)) {
    return Status::Error(StatusCode::kInternal, "Keyframe motion model is not finite.");
  }
  if (diagnostics != nullptr) *diagnostics = work.Diagnostics();
  work.RaiseScratchPeak();
  regularized = std::move(work.result);
  trust = std::move(work.trust_map);
  return Status::Ok();
}

}  // namespace quorbelix
