/*
 * Turns a registration onto the photograph into a per-pixel weight for photographed detail. The
 * low-pass photograph is sampled through the registration and compared with the edited image; that
 * agreement is then multiplied by factors for the lip contact line, the interior map and eyes that
 * close in the edit, and the product is blurred. A separate pair of functions handles the carried
 * registration: one offers it as views to seed an estimate, the other blends it into a finished
 * registration, and both check it the same way first. Records are filled only after the last
 * cancellation check.
 */
#include "detail/uhd/uhd_automatic_detail.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "core/render_scratch_peaks.h"
#include "detail/features/feature_planes.h"
#include "detail/flow/flow_scratch.h"
#include "detail/uhd/uhd_automatic_registration.h"
#include "detail/uhd/uhd_face_supports.h"
#include "imaging/polygon_distance.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"

namespace quorbelix {
namespace {

// Counts grid cells, not floats: an amount holds one float per cell (262144) and a registration
// two (524288).
constexpr std::size_t kCells = static_cast<std::size_t>(kUhdDetailGrid) * kUhdDetailGrid;
constexpr const char* kCarriedLayout = "A carried Auto registration must be 512 x 512 with an amount.";
constexpr const char* kCarriedValues = "A carried Auto registration must be finite with an amount in [0,1].";
// The landmark indices used here are 0 to 23 and 24 to 47 for the eyes and 84 to 107 for the inner
// lip. They stay in range because a geometry whose source does not hold exactly 203 points is
// turned away before any of them is read.
constexpr int kLandmarks = 203;
constexpr int kInnerLipFirst = 84;
constexpr int kInnerLipCount = 24;
constexpr int kEyePoints = 24;

// The dedicated amount wins whenever its pointer is set, even if its size is wrong, which
// CheckCarried then rejects instead of falling back. The result may be null.
const std::vector<float>* CarriedAmount(const UhdDetailReprojectionInput& input) {
  return input.carried_registration_amount != nullptr ? input.carried_registration_amount
                                                      : input.stabilized_edit_motion_amount;
}

// The carried registration and its amount checked for layout and values.
Status CheckCarried(const UhdDetailReprojectionInput& input) {
  // Callers must have ruled out a null carried_registration, which is dereferenced here without a
  // test; only the amount may be missing. Sizes are settled first, so that the views made later
  // cover exactly the grid.
  const std::vector<float>* amount = CarriedAmount(input);
  if (amount == nullptr || input.carried_registration->size() != kCells * 2 || amount->size() != kCells) {
    return Status::Error(StatusCode::kInvalidArgument, kCarriedLayout);
  }
  const bool amounts_ok = std::all_of(amount->begin(), amount->end(),
                                      [](float a) { return std::isfinite(a) && a >= 0.0f && a <= 1.0f; });
  const bool field_ok = std::all_of(input.carried_registration->begin(), input.carried_registration->end(),
                                    [](float v) { return std::isfinite(v); });
  if (!amounts_ok || !field_ok) return Status::Error(StatusCode::kInvalidArgument, kCarriedValues);
  return Status::Ok();
}

// Wraps the vector's own memory. The const_cast is there because cv::Mat takes no const pointer,
// so the view must only be read, and the vector must neither be resized nor freed while the view
// is in use.
cv::Mat View(const std::vector<float>& values, int type) {
  return cv::Mat(kUhdDetailGrid, kUhdDetailGrid, type, const_cast<float*>(values.data()));
}

// An eye whose outline loses area in the edit. The rect is a cheap test that spares most pixels
// the polygon distances, and weight is how strongly the closing counts.
struct ClosedEye {
  std::vector<cv::Point2f> source;
  std::vector<cv::Point2f> edited;
  cv::Rect rect;
  float weight = 0.0f;
};

std::vector<ClosedEye> ClosedEyes(const UhdFeatureGeometry* geometry) {
  std::vector<ClosedEye> eyes;
  if (geometry == nullptr || geometry->source.size() != kLandmarks || geometry->edited.size() != kLandmarks) {
    return eyes;
  }
  for (int eye = 0; eye < 2; ++eye) {
    ClosedEye c;
    bool finite = true;
    // Eye 0 reads points 0 to 23 and eye 1 points 24 to 47. One nonfinite coordinate in either
    // outline drops that eye alone.
    for (int i = eye * kEyePoints; i < (eye + 1) * kEyePoints; ++i) {
      const Point2d s = geometry->source[i];
      const Point2d d = geometry->edited[i];
      finite = finite && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(d.x) && std::isfinite(d.y);
      c.source.emplace_back(static_cast<float>(s.x), static_cast<float>(s.y));
      c.edited.emplace_back(static_cast<float>(d.x), static_cast<float>(d.y));
    }
    if (!finite) continue;
    const double source_area = cv::contourArea(c.source);
    // Outlines of 4 square cells or less are too small to give a meaningful ratio, and leaving
    // them out keeps the division below away from zero.
    if (!(source_area > 4.0)) continue;
    // The min holds an eye that widens at closedness 0. An area that goes from 100 to 75 gives
    // 0.25, halfway between the ramp's bounds of 0.15 and 0.35.
    const double closedness = 1.0 - std::min(cv::contourArea(c.edited) / source_area, 1.0);
    c.weight = static_cast<float>(SmoothRamp(0.15, 0.35, closedness));
    if (!(c.weight > 0.0f)) continue;
    const cv::Rect bounds = cv::boundingRect(c.source);
    // Two cells of margin on each side, hence 4 more in width and height, so that flooring a
    // position to its cell cannot lose one near the outline's edge.
    c.rect = cv::Rect(bounds.x - 2, bounds.y - 2, bounds.width + 4, bounds.height + 4);
    eyes.push_back(std::move(c));
  }
  return eyes;
}

// The lip contact exclusion of the edit and, when it is above 0, the distance map to the source's
// contact line on the 4x grid.
float ContactExclusion(const UhdFeatureGeometry* geometry, ContactLineDistance& distance,
                       bool& has_distance) {
  // Cleared first because each early return leaves the distance map unbuilt; ContactDistance looks
  // at this flag before it touches the map.
  has_distance = false;
  if (geometry == nullptr || geometry->source.size() != kLandmarks) return 0.0f;
  // One nonfinite inner lip point turns the whole exclusion off: the points become integers below,
  // and converting a nonfinite value to int is undefined.
  for (int i = kInnerLipFirst; i < kInnerLipFirst + kInnerLipCount; ++i) {
    if (!std::isfinite(geometry->source[i].x) || !std::isfinite(geometry->source[i].y)) return 0.0f;
  }
  const float exclusion =
      static_cast<float>(AutomaticContactLineExclusion(geometry->source, geometry->edited));
  // With an exclusion of 0 the contact factor in Build is 1 whatever the distance, so the map is
  // built only when it can matter. A point at x = 10.3 lands in column 41 of the 4x grid.
  if (exclusion > 0.0f) {
    std::vector<cv::Point> points;
    for (int i = kInnerLipFirst; i < kInnerLipFirst + kInnerLipCount; ++i) {
      // Truncated, not rounded: the contact line sits on the grid cell the point falls in.
      points.emplace_back(static_cast<int>(geometry->source[i].x * 4.0),
                          static_cast<int>(geometry->source[i].y * 4.0));
    }
    BuildContactLineDistance(points, distance, false);
    has_distance = true;
    detail::RaiseScratchPeak(
        detail::RenderScratchThreadPeaks().uhd_bytes,
        static_cast<std::uint64_t>(distance.distance.total() * distance.distance.elemSize()));
  }
  return exclusion;
}

// Distance in detail grid cells from a source position to the contact line. The 1e9 returned
// without a map, for a nonfinite position or for a row the map does not hold means "far away", so
// the exclusion has no effect there.
double ContactDistance(const ContactLineDistance& distance, bool has_distance, cv::Point2f r) {
  if (!has_distance || !std::isfinite(r.x) || !std::isfinite(r.y)) return 1e9;
  // The map may hold only a band of rows starting at row_offset, so the row is shifted and then
  // tested, while the column is only clamped and relies on a map 2048 columns wide. For y = 100.3
  // the full-grid row is 401, and a stored distance of 8 comes back as 2.0 cells.
  const int row = static_cast<int>(std::clamp(4.0f * r.y, 0.0f, 2047.0f)) - distance.row_offset;
  const int column = static_cast<int>(std::clamp(4.0f * r.x, 0.0f, 2047.0f));
  if (row < 0 || row >= distance.distance.rows) return 1e9;
  return distance.distance.at<float>(row, column) * 0.25;
}

// High where a pixel at here, outside the edited eye opening, would pull its detail from r, well
// inside the source's opening: this keeps the open eye's iris off a closed lid. The eyes combine
// by maximum, so overlapping rects do not add up.
float ClosedEyeFactor(const std::vector<ClosedEye>& eyes, cv::Point2f r, cv::Point2f here) {
  float z = 0.0f;
  // Tested before the floor and cast below, which need a finite value.
  if (!std::isfinite(r.x) || !std::isfinite(r.y)) return z;
  const cv::Point cell(static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)));
  for (const ClosedEye& eye : eyes) {
    if (!eye.rect.contains(cell)) continue;
    const double d1 = PolygonSignedDistance(eye.source, r);
    if (d1 <= 0.5) continue;
    const double d2 = PolygonSignedDistance(eye.edited, here);
    const double s1 = SmoothRamp(0.5, 1.5, d1);
    const double s2 = SmoothRamp(0.5, 1.5, d2);
    z = std::max(z, static_cast<float>(s1 * eye.weight * (1.0 - s2)));
  }
  return z;
}

// Mean weight inside the convex hull of the source landmarks, or over the whole grid when no
// usable hull exists.
double MeanOverFace(const UhdFeatureGeometry* geometry, const cv::Mat& weight) {
  double mean = cv::mean(weight)[0];
  if (geometry == nullptr || geometry->source.size() != kLandmarks) return mean;
  std::vector<cv::Point> points;
  for (const Point2d& p : geometry->source) {
    // The 4096 bound drops wild landmarks and keeps the casts to int in range.
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::abs(p.x) < 4096.0 && std::abs(p.y) < 4096.0) {
      points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
  }
  if (points.size() <= 2) return mean;
  std::vector<cv::Point> hull;
  cv::convexHull(points, hull, false, true);
  cv::Mat mask = cv::Mat::zeros(kUhdDetailGrid, kUhdDetailGrid, CV_8UC1);
  cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8, 0);
  // A hull that lies wholly off the grid leaves the mask blank, and a mean over a blank mask would
  // be 0, so the whole-grid mean stands.
  if (cv::countNonZero(mask) > 0) mean = cv::mean(weight, mask)[0];
  return mean;
}

}  // namespace

Status CarriedRegistrationSeed(const UhdDetailReprojectionInput& input, cv::Mat& seed, cv::Mat& amount) {
  seed.release();
  amount.release();
  if (input.carried_registration == nullptr) return Status::Ok();
  const Status status = CheckCarried(input);
  if (!status.ok()) return status;
  const std::vector<float>& weights = *CarriedAmount(input);
  // The carried data is checked even when every amount is 0; the outputs then stay empty, as if
  // nothing had been carried. Otherwise they point into the input's vectors, which must outlive
  // them.
  if (std::any_of(weights.begin(), weights.end(), [](float a) { return a > 0.0f; })) {
    seed = View(*input.carried_registration, CV_32FC2);
    amount = View(weights, CV_32FC1);
  }
  return Status::Ok();
}

Status BlendStabilizedRegistration(const UhdDetailReprojectionInput& input, cv::Mat& registration) {
  if (input.carried_registration == nullptr) {
    if (input.carried_registration_amount != nullptr) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "A carried Auto registration amount needs a carried registration.");
    }
    return Status::Ok();
  }
  if (registration.rows != kUhdDetailGrid || registration.cols != kUhdDetailGrid ||
      registration.type() != CV_32FC2) {
    return Status::Error(StatusCode::kInvalidArgument, kCarriedLayout);
  }
  const Status status = CheckCarried(input);
  if (!status.ok()) return status;
  const cv::Mat carried = View(*input.carried_registration, CV_32FC2);
  const cv::Mat amount = View(*CarriedAmount(input), CV_32FC1);
  for (int y = 0; y < kUhdDetailGrid; ++y) {
    const cv::Vec2f* c = carried.ptr<cv::Vec2f>(y);
    const float* a = amount.ptr<float>(y);
    cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
    for (int x = 0; x < kUhdDetailGrid; ++x) {
      // A full amount copies the carried value, free of the rounding of the blend and of whatever
      // the registration held. In between, 2.0 moving toward 6.0 by 0.25 gives 3.0, and an amount
      // of 0 leaves the pixel as it was.
      if (a[x] >= 1.0f) {
        r[x] = c[x];
      } else if (a[x] > 0.0f) {
        r[x] += (c[x] - r[x]) * a[x];
      }
    }
  }
  return Status::Ok();
}

namespace {

// The blur grows with e, the factor from grid to photograph positions, so that sampling one value
// per grid cell does not alias: e = 4 gives sigma 3.2. The zero size lets OpenCV derive the kernel
// from sigma, which therefore has to be positive.
void LowPass(const cv::Mat& photograph, float e, cv::Mat& out) {
  cv::GaussianBlur(photograph, out, cv::Size(0, 0), 0.8 * e, 0.8 * e, cv::BORDER_REPLICATE);
}

// Both sides of the agreement must be blurred by the same sigma, whether made ahead through Smooth
// or in stripes in Build; otherwise the difference in sharpness would read as disagreement.
constexpr double kSmoothSigma = 1.5;

void Smooth(const cv::Mat& image, cv::Mat& out) {
  cv::GaussianBlur(image, out, cv::Size(0, 0), kSmoothSigma, kSmoothSigma, cv::BORDER_REPLICATE);
}

// The build from the low-pass photograph on; ahead holds Z's agreement blur and its part of the
// agreement when they were made ahead, else null.
Status Build(const UhdFeatureGeometry* geometry, const cv::Mat& edited, const cv::Mat& registration,
             const cv::Mat& interior, const cv::Mat& low_pass, const AutomaticDetailBlurs* ahead, float dx,
             float dy, float e, AutomaticDetail& out, const CancelCallback& cancel) {
  ContactLineDistance distance;
  bool has_distance = false;
  // Without geometry the exclusion is 0 and the eye list empty, so both factors drop out of the
  // weight.
  const float exclusion = ContactExclusion(geometry, distance, has_distance);
  const std::vector<ClosedEye> eyes = ClosedEyes(geometry);

  UhdDetailExecutionOptions rows;
  rows.cancel = cancel;
  // The registered sample and its blur are working planes of the feature plane store: every value
  // is written before it is read.
  const cv::Size grid(kUhdDetailGrid, kUhdDetailGrid);
  cv::Mat registered = ImageFrom(FeaturePlaneAllocator(), grid, CV_32FC3);
  Status status = ForGeneratorRows(rows, nullptr, [&](int y) {
    const cv::Vec2f* reg = registration.ptr<cv::Vec2f>(y);
    cv::Vec3f* out_row = registered.ptr<cv::Vec3f>(y);
    for (int x = 0; x < kUhdDetailGrid; ++x) {
      // The offset and registration are added in grid units and then scaled: with e = 4, dx = 10,
      // x = 100 and a registration of 0.5, the sample is taken at 442 in the photograph.
      out_row[x] = SampleSourceRgb(low_pass, e * (dx + static_cast<float>(x) + reg[x][0]),
                                   e * (dy + static_cast<float>(y) + reg[x][1]));
    }
  });
  if (!status.ok()) return status;
  // Each blur runs in stripes over the row loop, which give the whole-image bytes.
  cv::Mat smooth_registered = ImageFrom(FeaturePlaneAllocator(), grid, CV_32FC3);
  StripeGaussianBlur(registered, smooth_registered, kSmoothSigma, cv::BORDER_REPLICATE, false);
  cv::Mat agreement;
  // With blurs made ahead, edited is not read at all, so they must belong to the same image.
  if (ahead != nullptr) {
    status = AutomaticDetailAgreement(ahead->edited_luma, smooth_registered, agreement);
  } else {
    cv::Mat smooth_edited;
    StripeGaussianBlur(edited, smooth_edited, kSmoothSigma, cv::BORDER_REPLICATE, false);
    status = AutomaticDetailAgreement(smooth_edited, smooth_registered, agreement);
  }
  if (!status.ok()) return status;

  cv::Mat weight(kUhdDetailGrid, kUhdDetailGrid, CV_32FC1);
  status = ForGeneratorRows(rows, nullptr, [&](int y) {
    const cv::Vec2f* reg = registration.ptr<cv::Vec2f>(y);
    const float* agree = agreement.ptr<float>(y);
    const float* inside = interior.empty() ? nullptr : interior.ptr<float>(y);
    float* w = weight.ptr<float>(y);
    for (int x = 0; x < kUhdDetailGrid; ++x) {
      const cv::Point2f here(static_cast<float>(x), static_cast<float>(y));
      const cv::Point2f r(here.x + reg[x][0], here.y + reg[x][1]);
      // The ramp runs from 1.5 to 3.0 cells, measured at the source position r and not at the
      // pixel itself, since that is where the detail would come from.
      const double k = SmoothRamp(1.5, 3.0, ContactDistance(distance, has_distance, r));
      const float i = inside != nullptr ? inside[x] : 0.0f;
      const float z = ClosedEyeFactor(eyes, r, here);
      // Each factor can only lower the weight, and one at 0 removes the detail. With z = 0, i =
      // 0.5, k = 0, an exclusion of 0.8 and full agreement, the weight is 0.5 · 0.2 = 0.1.
      w[x] = static_cast<float>((1.0 - z) * (1.0 - i) * (1.0 - (1.0 - k) * exclusion) * agree[x]);
    }
  });
  if (!status.ok()) return status;
  // Blurred after the product, so that the edges of all the factors soften together; a pixel at 0
  // beside weighted ones therefore ends slightly above 0.
  StripeGaussianBlur(weight, weight, 1.0, cv::BORDER_REPLICATE, false);
  if (CancelRequested(cancel)) return Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage);

  // Taken from the blurred weight, the same plane the record carries.
  out.mean_weight = MeanOverFace(geometry, weight);
  out.registration = registration;
  out.weight = weight;
  out.low_pass_photograph = low_pass;
  out.contact_exclusion = exclusion;
  return Status::Ok();
}

}  // namespace

void BlurAutomaticDetailInputs(const cv::Mat& edited, const cv::Mat& photograph, float e,
                               AutomaticDetailBlurs& out) {
  // Clears what an earlier call left, so an OpenCV error part way cannot leave old blurs beside
  // new ones.
  out = AutomaticDetailBlurs{};
  LowPass(photograph, e, out.low_pass);
  cv::Mat smooth_edited;
  Smooth(edited, smooth_edited);
  out.edited_luma = PrepareAgreementLuma(smooth_edited);
}

Status BuildAutomaticDetail(const UhdFeatureGeometry* geometry, const cv::Mat& edited, cv::Mat registration,
                            const cv::Mat& interior, const cv::Mat& photograph, float dx, float dy, float e,
                            AutomaticDetail& out, const CancelCallback& cancel) {
  // Emptied before any work, because Build returns early on failure without touching the record.
  out = AutomaticDetail{};
  cv::Mat low_pass;
  LowPass(photograph, e, low_pass);
  return Build(geometry, edited, registration, interior, low_pass, nullptr, dx, dy, e, out, cancel);
}

Status BuildAutomaticDetail(const UhdFeatureGeometry* geometry, const cv::Mat& edited, cv::Mat registration,
                            const cv::Mat& interior, const AutomaticDetailBlurs& blurs, float dx, float dy,
                            float e, AutomaticDetail& out, const CancelCallback& cancel) {
  out = AutomaticDetail{};
  // Passing the address of blurs is what makes Build take the prepared luma; the low-pass
  // photograph goes in as its own argument, as in the other form.
  return Build(geometry, edited, registration, interior, blurs.low_pass, &blurs, dx, dy, e, out, cancel);
}

}  // namespace quorbelix
