/*
 * The second image is pulled onto the first through the flow, and the two are then compared by
 * their grey gradients instead of their colours, so a uniform brightness offset has no effect. Two
 * tasks produce the gradient pairs, a row loop turns them into squared difference and energy, both
 * are blurred with the same window, and a last loop converts their ratio into trust. Each stage
 * needs the one before it to be complete. The outputs are written only after the result has passed
 * the finite check, apart from being cleared at entry.
 */
#include "temporal/keyframe_footage_trust.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"
#include "temporal/keyframe_motion.h"
#include "temporal/keyframe_options.h"

namespace quorbelix {
namespace {

constexpr int kCrop = 512;

bool FiniteNonNegative(double v) { return std::isfinite(v) && v >= 0.0; }
bool FinitePositive(double v) { return std::isfinite(v) && v > 0.0; }

bool CropImage(const cv::Mat& image) {
  return (image.type() == CV_32FC1 || image.type() == CV_32FC3) && image.rows == kCrop &&
         image.cols == kCrop && AllFinite(image);
}

// The Mat is passed by value, but that copies only the header, so the in-place blur can write into
// the caller's pixels. Pass a buffer that may be overwritten. A 3 x 3 Sobel kernel answers a slope
// of one per pixel with 8, so the 0.125 scale turns its output into change per pixel.
void Gradients(cv::Mat grey, double presmooth_sigma, bool serial, cv::Mat& gx, cv::Mat& gy) {
  if (presmooth_sigma > 0.0) StripeGaussianBlur(grey, grey, presmooth_sigma, cv::BORDER_REPLICATE, serial);
  StripeSobel(grey, gx, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_REPLICATE, serial);
  StripeSobel(grey, gy, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_REPLICATE, serial);
}

}  // namespace

Status KeyframeFootageTrust(const cv::Mat& first, const cv::Mat& second, const cv::Mat& flow, cv::Mat& trust,
                            double* mean, const KeyframeFootageTrustParameters& parameters,
                            const KeyframeExecutionOptions& options) {
  // The output is cleared before the inputs are checked, so trust must not be the same Mat object
  // as an input, which would be emptied before it is read.
  trust.release();
  if (mean != nullptr) *mean = 0.0;
  // An empty flow is valid and means that the images are compared pixel for pixel, without
  // warping.
  const bool valid_flow = flow.empty() || (flow.type() == CV_32FC2 && flow.rows == kCrop &&
                                           flow.cols == kCrop && AllFinite(flow));
  if (!CropImage(first) || !CropImage(second) || second.type() != first.type() || !valid_flow ||
      !FiniteNonNegative(parameters.presmooth_sigma) || !FinitePositive(parameters.window_sigma) ||
      !FinitePositive(parameters.energy_floor) || !FiniteNonNegative(parameters.sharpness)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe footage trust inputs.");
  }
  const RowParallelism parallelism = RowParallelismFor(options.serial);

  // The first image's gradients are taken on a task while the second is carried onto it.
  cv::Mat gx1, gy1, gx2, gy2;
  // Starts as all ones, so without a flow every pixel counts as covered. Only the second task
  // writes it.
  cv::Mat valid(kCrop, kCrop, CV_8UC1, cv::Scalar(1));
  RunBeside(
      options,
      [&] {
        cv::Mat grey1;
        if (first.channels() == 3) {
          cv::cvtColor(first, grey1, cv::COLOR_RGB2GRAY);
        } else {
          // The clone protects the caller's image, since Gradients may blur its argument in place.
          grey1 = first.clone();
        }
        Gradients(grey1, parameters.presmooth_sigma, options.serial, gx1, gy1);
      },
      [&] {
        cv::Mat grey2;
        if (second.channels() == 3) {
          cv::cvtColor(second, grey2, cv::COLOR_RGB2GRAY);
        } else {
          grey2 = second.clone();
        }
        // The second image carried onto the first through the flow, and where that stays inside it.
        if (!flow.empty()) {
          cv::Mat map(kCrop, kCrop, CV_32FC2);
          ForRows(
              kCrop, kCrop,
              [&](const cv::Range& rows) {
                for (int i = rows.start; i < rows.end; ++i) {
                  const cv::Vec2f* f = flow.ptr<cv::Vec2f>(i);
                  cv::Vec2f* m = map.ptr<cv::Vec2f>(i);
                  std::uint8_t* v = valid.ptr<std::uint8_t>(i);
                  for (int j = 0; j < kCrop; ++j) {
                    // The flow is added to the pixel's own position to give the place to read.
                    // Pixel (100, 40) with flow (3.5, -2) reads the second image at (103.5, 38).
                    m[j] = cv::Vec2f(static_cast<float>(j) + f[j][0], static_cast<float>(i) + f[j][1]);
                    v[j] =
                        m[j][0] >= 0.0f && m[j][0] <= 511.0f && m[j][1] >= 0.0f && m[j][1] <= 511.0f ? 1 : 0;
                  }
                }
              },
              {}, parallelism);
          cv::Mat warped;
          // Replicating the border keeps the warped image free of an artificial black edge, whose
          // strong gradients would spread through the window into covered pixels nearby. The
          // replicated pixels themselves get no trust, because valid is 0 there.
          cv::remap(grey2, warped, map, cv::Mat(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
          grey2 = warped;
        }
        Gradients(grey2, parameters.presmooth_sigma, options.serial, gx2, gy2);
      });

  // The squared gradient difference and the gradient energy, each sum taken in single precision
  // from left to right.
  cv::Mat difference(kCrop, kCrop, CV_32FC1);
  cv::Mat energy(kCrop, kCrop, CV_32FC1);
  ForRows(
      kCrop, kCrop,
      [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
          const float* a = gx1.ptr<float>(i);
          const float* b = gy1.ptr<float>(i);
          const float* c = gx2.ptr<float>(i);
          const float* d = gy2.ptr<float>(i);
          float* out_difference = difference.ptr<float>(i);
          float* out_energy = energy.ptr<float>(i);
          for (int j = 0; j < kCrop; ++j) {
            const float dx = a[j] - c[j];
            const float dy = b[j] - d[j];
            const float dx2 = dx * dx;
            const float dy2 = dy * dy;
            // Taking the difference per component makes direction count: two gradients of equal
            // strength but different angle still disagree.
            out_difference[j] = dx2 + dy2;
            const float a2 = a[j] * a[j];
            const float b2 = b[j] * b[j];
            const float c2 = c[j] * c[j];
            const float d2 = d[j] * d[j];
            out_energy[j] = ((a2 + b2) + c2) + d2;
          }
        }
      },
      {}, parallelism);
  // The two blurs work on separate buffers and can run side by side. Both must use the same sigma,
  // or the ratio would compare sums over different neighbourhoods.
  RunBeside(
      options,
      [&] {
        StripeGaussianBlur(energy, energy, parameters.window_sigma, cv::BORDER_REPLICATE, options.serial);
      },
      [&] {
        StripeGaussianBlur(difference, difference, parameters.window_sigma, cv::BORDER_REPLICATE,
                           options.serial);
      });

  cv::Mat result(kCrop, kCrop, CV_32FC1);
  ForRows(
      kCrop, kCrop,
      [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
          const float* d = difference.ptr<float>(i);
          const float* e = energy.ptr<float>(i);
          const std::uint8_t* v = valid.ptr<std::uint8_t>(i);
          float* t = result.ptr<float>(i);
          for (int j = 0; j < kCrop; ++j) {
            // The difference is at most twice the energy, so the ratio stays below about 2. With
            // negligible floor and the default sharpness of 10, a gradient against half of itself
            // gives 0.25 / 1.25 = 0.2 and a trust of exp(-2), about 0.14. Two flat areas give 0
            // and full trust, since the positive floor prevents 0 / 0.
            const double ratio = std::max(static_cast<double>(d[j]), 0.0) /
                                 (parameters.energy_floor + std::max(static_cast<double>(e[j]), 0.0));
            t[j] = v[j] != 0 ? static_cast<float>(std::exp(-parameters.sharpness * ratio)) : 0.0f;
          }
        }
      },
      {}, parallelism);
  // Finite inputs can still fail here: squaring very large gradients overflows float to infinity,
  // and infinity over infinity is NaN.
  if (!AllFinite(result)) {
    return Status::Error(StatusCode::kInternal, "Keyframe footage trust is not finite.");
  }
  // The mean runs over the whole crop, so pixels the flow leads outside lower it with their zeros.
  const double average = cv::sum(result)[0] / (static_cast<double>(kCrop) * kCrop);
  trust = result;
  if (mean != nullptr) *mean = average;
  return Status::Ok();
}

}  // namespace quorbelix
