/*
 * Estimates the small translation between two face crops, steadies such estimates across
 * neighbouring frames, and builds a soft landmark mask. One estimator phase-correlates gradient
 * images of two equal-sized crops; the other prepares a masked grey reference from the first crop
 * and its landmarks, then runs a masked ECC search against the second. Both reset their result on
 * entry and answer Ok with an invalid result when no estimate can be made, keeping errors for bad
 * layouts. The smoother takes such results for a window of frames and filters dx and dy
 * separately, weighting them by the same response curve that scales the ECC shift.
 */
#include "imaging/face_alignment.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>

#include "imaging/all_finite.h"
#include "imaging/hanning_window_cache.h"
#include "imaging/masked_ecc.h"

namespace quorbelix {
namespace {

constexpr int kAlignedCropSide = 512;
// Limit in pixels on each axis. Phase correlation and the smoother's gate reject anything beyond
// it, while the ECC estimate is clamped to it.
constexpr double kMaximumShift = 3.0;
// Landmarks may lie up to one crop side outside the crop in every direction. The bound also keeps
// the rounded values well inside int.
constexpr double kLandmarkLow = -512.0;
constexpr double kLandmarkHigh = 1024.0;

// The stride is counted in floats, not bytes: a 512-wide crop of 3 channels needs at least 1536.
// The product is taken in 64 bits so that large sizes cannot overflow int.
bool HasLayout(const FloatImageView& view) {
  return view.data != nullptr && view.width >= 64 && view.height >= 64 && view.channels >= 3 &&
         view.row_stride >= static_cast<std::int64_t>(view.width) * view.channels;
}

bool IsGeneratedAlignmentCrop(const FloatImageView& v) {
  return HasLayout(v) && v.width == kAlignedCropSide && v.height == kAlignedCropSide && v.channels == 3;
}

// The first three channels as an RGB matrix, to be read only: a header over the view's own pixels
// when it has three channels, else a packed copy; false when any of them is not finite.
bool FiniteRgb(const FloatImageView& view, cv::Mat& rgb) {
  // cv::Mat has no constructor for const data, hence the cast; writing through the resulting
  // header would change the caller's pixels. OpenCV wants the step in bytes.
  const cv::Mat source(view.height, view.width, CV_32FC(view.channels), const_cast<float*>(view.data),
                       static_cast<std::size_t>(view.row_stride) * sizeof(float));
  if (view.channels == 3) {
    rgb = source;
  } else {
    // mixChannels needs its destination allocated beforehand. Channels past the third are dropped
    // before the finite check, so a NaN there does not reject the view.
    rgb.create(view.height, view.width, CV_32FC3);
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&source, 1, &rgb, 1, from_to, 3);
  }
  return AllFinite(rgb);
}

// Differentiating removes any constant brightness offset between the crops. The result is CV_64F
// because phaseCorrelate requires both images and the window to share one type.
cv::Mat GradientMagnitude(const cv::Mat& rgb) {
  cv::Mat grey, grey64, gx, gy, magnitude;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  grey.convertTo(grey64, CV_64F);
  cv::Sobel(grey64, gx, CV_64F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Sobel(grey64, gy, CV_64F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::magnitude(gx, gy, magnitude);
  return magnitude;
}

// The landmarks rounded to whole pixels, or nothing when one is not finite or out of range.
std::optional<std::vector<cv::Point>> RoundedLandmarks(std::span<const Point2d> landmarks) {
  std::vector<cv::Point> points;
  points.reserve(landmarks.size());
  // lround takes halves away from zero, so 10.5 becomes 11 and -10.5 becomes -11. An empty span
  // gives an empty vector rather than nothing, so callers check the count themselves.
  for (const Point2d& p : landmarks) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.x < kLandmarkLow || p.x > kLandmarkHigh ||
        p.y < kLandmarkLow || p.y > kLandmarkHigh) {
      return std::nullopt;
    }
    points.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  }
  return points;
}

cv::Mat EllipseKernel(int side) { return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(side, side)); }

// Requiring a positive weight means a response above 0.9, and it protects the division by the
// weight when the slot's variance is computed.
bool IsSmoothingMeasurement(const NeutralAlignmentResult& r) {
  return r.valid && std::isfinite(r.dx) && std::isfinite(r.dy) && std::fabs(r.dx) <= kMaximumShift &&
         std::fabs(r.dy) <= kMaximumShift && !std::isnan(r.response) && FaceAlignmentWeight(r.response) > 0.0;
}

// One frame of the window. An unmeasured slot only lets the variance grow; a measured one with
// variance 0 is taken as exact.
struct Slot {
  bool measured = false;
  double dx = 0.0;
  double dy = 0.0;
  double variance = 0.0;
};

// Random-walk Kalman filter over the slots with the zero-shift prior at the centre, then the
// Rauch–Tung–Striebel pass back to the centre. component selects dx or dy.
double SmoothComponent(const std::vector<Slot>& slots, int centre, double scale, double noise,
                       double Slot::*component) {
  const int count = static_cast<int>(slots.size());
  std::vector<double> x(count, 0.0), p(count, 0.0);
  bool has_state = false;
  double mean = 0.0, variance = 0.0;
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      if (i == centre) {
        has_state = true;
        mean = 0.0;
        variance = scale;
      }
    } else {
      // Process noise is added once per step between frames, so the first slot gets none.
      if (has_state) variance += noise;
      if (i == centre) {
        // The prior is fused like a measurement of 0 with variance scale, before the centre's own
        // measurement. A mean of 2 with variance 1 and scale 1 becomes mean 1, variance 0.5.
        if (has_state) {
          const double gain = variance / (variance + scale);
          mean += gain * (0.0 - mean);
          variance = variance * scale / (variance + scale);
        } else {
          has_state = true;
          mean = 0.0;
          variance = scale;
        }
      }
    }
    const Slot& slot = slots[i];
    if (slot.measured) {
      const double z = slot.*component;
      const double r = slot.variance;
      // The first measurement starts the state and an exact one replaces it. Handling r == 0 here
      // also keeps the gain below from becoming 0 / 0.
      if (!has_state || r == 0.0) {
        has_state = true;
        mean = z;
        variance = r;
      } else if (variance > 0.0) {
        const double gain = variance / (variance + r);
        mean += gain * (z - mean);
        variance = variance * r / (variance + r);
      }
    }
    x[i] = mean;
    p[i] = variance;
  }
  double smoothed = x[count - 1];
  // p[i] + noise is the variance predicted for slot i + 1. Slots before the first state hold
  // placeholder zeros, but they are not read here: the loop stops at the centre, which has a state
  // through the prior.
  for (int i = count - 2; i >= centre; --i) {
    smoothed = p[i] > 0.0 ? x[i] + p[i] / (p[i] + noise) * (smoothed - x[i]) : x[i];
  }
  return smoothed;
}

}  // namespace

// Smoothstep from 0 at a response of 0.9 to 1 at 0.96; 0.93 gives t = 0.5 and weight 0.5. NaN is
// answered first because std::clamp would pass it through.
double FaceAlignmentWeight(double response) {
  if (std::isnan(response)) return 0.0;
  const double t = std::clamp((response - 0.9) / 0.05999999999999994, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

Status EstimateNeutralAlignment(const FloatImageView& first, const FloatImageView& second,
                                NeutralAlignmentResult& out) {
  out = NeutralAlignmentResult{};
  if (!HasLayout(first) || !HasLayout(second) || first.width != second.width ||
      first.height != second.height) {
    return Status::Error(StatusCode::kInvalidLayout,
                         "Neutral alignment requires equal RGB crops of at least 64x64.");
  }
  try {
    cv::Mat a, b;
    if (!FiniteRgb(first, a) || !FiniteRgb(second, b)) return Status::Ok();
    const std::shared_ptr<const cv::Mat> window =
        internal::NeutralAlignmentHanningWindowCache().Get(first.width, first.height, CV_64F);
    double response = 0.0;
    const cv::Point2d shift =
        cv::phaseCorrelate(GradientMagnitude(a), GradientMagnitude(b), *window, &response);
    // The response is reported even when the shift is then refused, so callers must look at valid
    // before using dx and dy.
    out.response = std::isfinite(response) ? response : 0.0;
    if (std::isfinite(shift.x) && std::isfinite(shift.y) && std::fabs(shift.x) <= kMaximumShift &&
        std::fabs(shift.y) <= kMaximumShift && out.response >= 0.5) {
      // The sign is flipped: a measured shift of (1.5, -2) is reported as dx = -1.5, dy = 2.
      out.dx = -shift.x;
      out.dy = -shift.y;
      out.valid = true;
    }
  } catch (const std::exception&) {
    // An estimate that could not be made is not an error of the caller's.
    out = NeutralAlignmentResult{};
  }
  return Status::Ok();
}

// Keeps two outcomes apart for the estimator: layout_valid false becomes an error there, while a
// valid layout with an empty grey means no estimate.
GeneratedFaceAlignmentReference PrepareGeneratedFaceAlignment(const FloatImageView& first,
                                                              std::span<const Point2d> landmarks) {
  GeneratedFaceAlignmentReference prepared;
  prepared.layout_valid = IsGeneratedAlignmentCrop(first);
  if (!prepared.layout_valid) return prepared;
  try {
    cv::Mat reference;
    if (!FiniteRgb(first, reference)) return prepared;
    if (landmarks.size() < 3) return prepared;
    const std::optional<std::vector<cv::Point>> points = RoundedLandmarks(landmarks);
    if (!points) return prepared;

    std::vector<cv::Point> hull;
    cv::convexHull(*points, hull, false, true);
    // Fewer than three hull points or a tiny area means the landmarks are nearly collinear or
    // bunched together and outline no usable region.
    if (hull.size() < 3 || std::fabs(cv::contourArea(hull)) < 64.0) return prepared;

    cv::Mat mask(kAlignedCropSide, kAlignedCropSide, CV_8UC1, cv::Scalar(0));
    cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8, 0);
    cv::dilate(mask, mask, EllipseKernel(9), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    // The fill is clipped to the crop, so a large hull lying mostly outside it can still leave
    // almost no mask.
    if (cv::countNonZero(mask) < 64) return prepared;

    cv::Mat grey;
    cv::cvtColor(reference, grey, cv::COLOR_RGB2GRAY);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grey, mean, deviation, mask);
    // Correlation is normalised by the deviation, so a nearly flat region gives nothing to align
    // on.
    if (deviation[0] < 0.01) return prepared;
    // Both are set only after every check has passed, so a non-empty grey implies a usable mask.
    // The grey is a converted matrix of its own, not a header over the caller's pixels.
    prepared.grey = std::move(grey);
    prepared.mask = std::move(mask);
  } catch (const std::exception&) {
    // As below: no estimate this frame.
    prepared.grey.release();
    prepared.mask.release();
  }
  return prepared;
}

Status EstimateGeneratedFaceAlignment(const GeneratedFaceAlignmentReference& reference,
                                      const FloatImageView& second, NeutralAlignmentResult& out) {
  out = NeutralAlignmentResult{};
  if (!reference.layout_valid || !IsGeneratedAlignmentCrop(second)) {
    return Status::Error(StatusCode::kInvalidLayout, "Face alignment requires 512-square RGB crops.");
  }
  try {
    cv::Mat moving;
    if (!FiniteRgb(second, moving)) return Status::Ok();
    if (reference.grey.empty()) return Status::Ok();
    cv::Mat moving_grey;
    cv::cvtColor(moving, moving_grey, cv::COLOR_RGB2GRAY);

    // The search starts from no shift; the translation is read back from the third column as
    // 32-bit floats, which is why the type is fixed here.
    cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 60, 1e-5);
    const double rho =
        FindMaskedTranslationEcc(reference.grey, moving_grey, reference.mask, warp, criteria, 5);
    const double dx = -static_cast<double>(warp.at<float>(0, 2));
    const double dy = -static_cast<double>(warp.at<float>(1, 2));
    if (std::isfinite(dx) && std::isfinite(dy) && std::isfinite(rho) && rho >= 0.9) {
      const double weight = FaceAlignmentWeight(rho);
      // Clamped first, then weighted: a dx of 4 at rho 0.93 becomes 3 * 0.5 = 1.5. At exactly 0.9
      // the result is valid with zero shift, and the smoother later ignores it because its weight
      // is 0.
      out.dx = std::clamp(dx, -kMaximumShift, kMaximumShift) * weight;
      out.dy = std::clamp(dy, -kMaximumShift, kMaximumShift) * weight;
      out.response = rho;
      out.valid = true;
    }
  } catch (const std::exception&) {
    // ECC gives up on some inputs (no convergence, a singular Hessian): no estimate this frame.
    out = NeutralAlignmentResult{};
  }
  return Status::Ok();
}

Status EstimateGeneratedFaceAlignment(const FloatImageView& first, const FloatImageView& second,
                                      std::span<const Point2d> landmarks, NeutralAlignmentResult& out) {
  out = NeutralAlignmentResult{};
  // Both crops are checked before the reference is prepared, so a bad second crop costs no mask
  // work.
  if (!IsGeneratedAlignmentCrop(first) || !IsGeneratedAlignmentCrop(second)) {
    return Status::Error(StatusCode::kInvalidLayout, "Face alignment requires 512-square RGB crops.");
  }
  return EstimateGeneratedFaceAlignment(PrepareGeneratedFaceAlignment(first, landmarks), second, out);
}

Status SmoothFaceAlignment(std::span<const FaceAlignmentSample> samples,
                           const FaceAlignmentSmoothing& smoothing, NeutralAlignmentResult& out,
                           FaceAlignmentSmoothingDiagnostics* diagnostics) {
  const double scale = smoothing.measurement_scale;
  const double noise = smoothing.process_noise;
  // The window must contain offset 0, which keeps the centre index in range, and spans at most 9
  // frames. On this error out and diagnostics are left untouched.
  if (smoothing.first < -4 || smoothing.first > 0 || smoothing.last < 0 || smoothing.last > 4 ||
      !std::isfinite(scale) || scale <= 0.0 || !std::isfinite(noise) || noise <= 0.0) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid face alignment smoothing window.");
  }
  const int count = smoothing.last - smoothing.first + 1;
  // Index of offset 0: a window from -2 to 1 has 4 slots with its centre at 2.
  const int centre = -smoothing.first;
  std::vector<std::optional<NeutralAlignmentResult>> filled(count);
  // Sightings are counted rather than inferred from filled, so a third copy of a frame leaves its
  // slot empty instead of filling it again.
  std::vector<int> hits(count, 0);
  for (const FaceAlignmentSample& sample : samples) {
    if (sample.frame_offset < smoothing.first || sample.frame_offset > smoothing.last) continue;
    const int index = sample.frame_offset - smoothing.first;
    // A frame seen twice cannot be trusted as either estimate.
    filled[index] = ++hits[index] == 1 ? std::optional(sample.result) : std::nullopt;
  }

  // The centre's own result is the fallback, returned as it is when no neighbour is usable. Its
  // response also stays in out after smoothing.
  out = filled[centre].value_or(NeutralAlignmentResult{});
  std::vector<Slot> slots(count);
  int measurements = 0;
  double centre_weight = 0.0;
  bool neighbours_used = false;
  for (int i = 0; i < count; ++i) {
    if (!filled[i] || !IsSmoothingMeasurement(*filled[i])) continue;
    const NeutralAlignmentResult& r = *filled[i];
    const double weight = FaceAlignmentWeight(r.response);
    // Variance grows as the weight falls: weight 1 gives 0, 0.5 gives scale, 0.2 gives 4 * scale.
    slots[i] = Slot{true, r.dx, r.dy, weight == 1.0 ? 0.0 : scale * (1.0 - weight) / weight};
    ++measurements;
    if (i == centre) {
      centre_weight = weight;
    } else {
      neighbours_used = true;
    }
  }
  // Written before the early return, so it is also set when no smoothing happens. The last value
  // is true when a neighbour was usable but the centre was not.
  if (diagnostics != nullptr) {
    *diagnostics = FaceAlignmentSmoothingDiagnostics{measurements, centre_weight, neighbours_used,
                                                     neighbours_used && centre_weight == 0.0};
  }
  if (!neighbours_used) return Status::Ok();
  out.dx = std::clamp(SmoothComponent(slots, centre, scale, noise, &Slot::dx), -kMaximumShift, kMaximumShift);
  out.dy = std::clamp(SmoothComponent(slots, centre, scale, noise, &Slot::dy), -kMaximumShift, kMaximumShift);
  // A centre frame without an estimate of its own thus becomes valid through its neighbours.
  out.valid = true;
  return Status::Ok();
}

Status GeneratedFaceRegistrationSupport(std::span<const Point2d> landmarks, std::vector<float>& out) {
  out.clear();
  if (landmarks.empty())
    return Status::Error(StatusCode::kInvalidLayout, "Face registration needs source landmarks.");
  const std::optional<std::vector<cv::Point>> points = RoundedLandmarks(landmarks);
  if (!points) return Status::Error(StatusCode::kInvalidLayout, "Invalid face registration landmarks.");
  if (points->size() < 3)
    return Status::Error(StatusCode::kInvalidLayout, "Face registration needs source landmarks.");
  try {
    std::vector<cv::Point> hull;
    cv::convexHull(*points, hull, false, true);
    cv::Mat support(kAlignedCropSide, kAlignedCropSide, CV_32FC1, cv::Scalar(0.0));
    cv::fillConvexPoly(support, hull, cv::Scalar(1.0), cv::LINE_8, 0);
    // The 17-pixel ellipse grows the hull by 8 pixels before the blur, moving the soft edge
    // outward so that it eats less into the face. The constant border counts as 0 in the blur, so
    // the support also fades towards the crop's edges.
    cv::dilate(support, support, EllipseKernel(17), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    cv::GaussianBlur(support, support, cv::Size(33, 33), 6.0, 6.0, cv::BORDER_CONSTANT);
    // Copies 512 * 512 floats row by row as one run, which relies on the matrix being continuous,
    // as one allocated whole is.
    out.assign(support.ptr<float>(0), support.ptr<float>(0) + support.total());
  } catch (const std::exception& error) {
    out.clear();
    return Status::Error(StatusCode::kInternal,
                         std::string("Generated face registration failed: ") + error.what());
  }
  return Status::Ok();
}

// Afterwards the inverse applied to p equals the old inverse applied to p + offset, so only its
// translation terms change. With rows (2, 0, 10) and (0, 2, 20), an offset of (1.5, -1) gives 13
// and 18.
CropTransform ApplyCropSpaceOutputTranslation(const CropTransform& transform, const Point2d& offset) {
  CropTransform moved = transform;
  moved.inverse[2] += transform.inverse[0] * offset.x + transform.inverse[1] * offset.y;
  moved.inverse[5] += transform.inverse[3] * offset.x + transform.inverse[4] * offset.y;
  return moved;
}

}  // namespace quorbelix
