/*
 * Turns face landmarks and the user's region choices into an edit weight mask and a 0/1 support on
 * the 512-pixel crop, then warps that pair to a destination. ReadMaskGeometry maps the landmarks
 * into crop pixels and scores them, BuildRegions draws 8-bit regions from the points, and
 * BuildFaceRegionMask merges the chosen regions, cuts out the protected ones, feathers the rest
 * and blends in the paste-back mask. Margins, expansion and feather scale with the contour's
 * width, so they follow the size of the face. Unusable geometry gives zero masks with an Ok
 * status, so callers can't take Ok to mean that something will be edited.
 */
#include "imaging/face_region_mask.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "imaging/paste_back_mask.h"

namespace quorbelix {
namespace {

constexpr int kSide = 512;
constexpr int kLandmarks = 203;

// Points are in crop pixels and face_width is the contour's bounding width; validity is a product
// of soft limits and can be 0 even when the geometry was read successfully.
struct MaskGeometry {
  std::vector<cv::Point2f> points;
  double face_width = 0.0;
  float validity = 0.0f;
};

// Nine 8-bit masks, 0 or 255.
struct FaceRegions {
  // Without custom regions BuildRegions fills face alone; the others are then unallocated matrices
  // and must not be used.
  cv::Mat face, eye_left, eye_right, brows, nose, mouth, cheeks, jaw, forehead;
};

double Smoothstep(double a, double b, double x) {
  const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

cv::Mat Empty() { return cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(0)); }

// Allows one crop size of overshoot on each side; the limit also keeps later fixed-point
// coordinates small, at most 1024 * 16 = 16384.
bool InCropRange(double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && x >= -512.0 && x <= 1024.0 && y >= -512.0 && y <= 1024.0;
}

// Both ends are inclusive, so Slice(points, 0, 23) holds 24 points.
std::vector<cv::Point2f> Slice(const std::vector<cv::Point2f>& points, int first, int last) {
  return std::vector<cv::Point2f>(points.begin() + first, points.begin() + last + 1);
}

cv::Point2f Mean(const std::vector<cv::Point2f>& points, int first, int last) {
  cv::Point2f sum(0, 0);
  for (int i = first; i <= last; ++i) sum += points[i];
  return sum / static_cast<float>(last - first + 1);
}

double BoundingWidth(const std::vector<cv::Point2f>& points) {
  return cv::boundingRect(Slice(points, 108, 144)).width;
}

// Maps frame landmarks through crop.forward; a single non-finite or far-off point rejects the
// whole set, because the regions are addressed by fixed indices. True means the points are usable,
// not that they are trusted: that is what validity tells.
bool ReadMaskGeometry(std::span<const Point2d> landmarks, const CropTransform& crop, MaskGeometry& out) {
  out = MaskGeometry{};
  if (landmarks.size() != kLandmarks) return false;
  std::vector<cv::Point2f> points;
  points.reserve(kLandmarks);
  for (const Point2d& p : landmarks) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    const Point2d q = TransformPoint(crop.forward, p);
    if (!InCropRange(q.x, q.y)) return false;
    points.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
  }
  const cv::Point2f a = Mean(points, 0, 23), b = Mean(points, 24, 47);
  const cv::Point2f m = (a + b) * 0.5f, c = Mean(points, 48, 107);
  // Eye distance and eye-to-mouth distance are divided by the face width, so the limits below do
  // not depend on how large the face is.
  double e = std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
  double mc = std::hypot(static_cast<double>(m.x) - c.x, static_cast<double>(m.y) - c.y);
  const double w = BoundingWidth(points);
  if (w > 0) {
    e /= w;
    mc /= w;
  } else {
    e = mc = 0.0;
  }
  // Rises over 0.068..0.092 and falls over 0.85..1.15: a ratio of 0.08 or 1.0 scores about 0.5,
  // and 0 scores 0, which is how a zero width ends in no validity.
  const auto band = [](double value) {
    if (!std::isfinite(value)) return 0.0;
    return Smoothstep(0.068, 0.092, value) * (1.0 - Smoothstep(0.85, 1.15, value));
  };
  out.points = std::move(points);
  out.face_width = w;
  // The factors multiply, so one implausible measure is enough to pull the score to 0. A width of
  // 512 with both ratios at 0.4 gives (512 - 435.2) / 153.6 = 0.5, hence a validity of about 0.5.
  out.validity = static_cast<float>(Smoothstep(10.2, 13.8, w) * (1.0 - Smoothstep(435.2, 588.8, w)) *
                                    band(e) * band(mc));
  return true;
}

// For points already in crop pixels. On false, out may hold only part of the points and must not
// be used.
bool CropPoints(std::span<const Point2d> points, std::vector<cv::Point2f>& out) {
  out.clear();
  for (const Point2d& p : points) {
    if (!InCropRange(p.x, p.y)) return false;
    out.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  return out.size() == kLandmarks;
}

cv::Mat Hull(const std::vector<cv::Point2f>& points) {
  cv::Mat mask = Empty();
  if (points.size() < 3) return mask;
  std::vector<cv::Point2f> hull;
  cv::convexHull(points, hull, false, true);
  std::vector<cv::Point> fixed;
  fixed.reserve(hull.size());
  for (const cv::Point2f& p : hull) {
    // Four fractional bits, rounded to nearest with ties to even.
    fixed.emplace_back(static_cast<int>(std::nearbyint(p.x * 16.0)),
                       static_cast<int>(std::nearbyint(p.y * 16.0)));
  }
  // A hull with almost no area, such as a closed eye whose points fall on a line, is drawn as an
  // outline so that the region does not vanish.
  if (hull.size() > 2 && std::abs(cv::contourArea(hull)) >= 1.0) {
    cv::fillConvexPoly(mask, fixed, cv::Scalar(255), cv::LINE_8, 4);
  } else if (!fixed.empty()) {
    cv::polylines(mask, std::vector<std::vector<cv::Point>>{fixed}, true, cv::Scalar(255), 1, cv::LINE_8, 4);
  }
  return mask;
}

// Grows (d > 0) or shrinks (d < 0) a mask by |d| pixels with exact Euclidean distances; the crop
// edge counts as outside.
cv::Mat Margin(const cv::Mat& mask, double d) {
  if (d == 0.0) return mask.clone();
  // Without a set pixel there is no edge to measure a distance from, so an empty mask stays empty
  // however large d is.
  if (cv::countNonZero(mask) == 0) return Empty();
  cv::Mat padded, inside, outside;
  // The added zero ring gives even a completely filled mask an outside to measure from, and makes
  // the crop edge count as one.
  cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::distanceTransform(padded, inside, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  cv::distanceTransform(cv::Scalar(255) - padded, outside, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  // Positive inside and negative outside, with the ring cut off again; pixels on either side of a
  // straight edge hold 1 and -1.
  const cv::Mat signed_distance = (inside - outside)(cv::Rect(1, 1, kSide, kSide));
  cv::Mat out = Empty();
  for (int y = 0; y < kSide; ++y) {
    const float* s = signed_distance.ptr<float>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    // The comparison is strict: with d = 3 a straight edge gains the pixels at distances 1 and 2,
    // with d = -3 it loses those at 1, 2 and 3.
    for (int x = 0; x < kSide; ++x) o[x] = s[x] > -d ? 255 : 0;
  }
  return out;
}

// The distance along the face axis a (eyes toward mouth) from the eye midpoint, per pixel.
template <typename Fn>
void ForAxisDistance(const cv::Point2f& m, const cv::Point2f& a, Fn&& fn) {
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const float d = (static_cast<float>(x) - m.x) * a.x + (static_cast<float>(y) - m.y) * a.y;
      fn(x, y, d);
    }
  }
}

// Draws the regions from points in crop pixels, with margins scaled by w. Returns false when the
// eye and mouth centres coincide or the face hull is under 32 pixels; the custom regions are then
// not filled. swap_eyes exchanges the two eye masks so that left and right mean sides of the
// screen, not landmark order.
bool BuildRegions(const std::vector<cv::Point2f>& points, double w, bool custom, bool swap_eyes,
                  FaceRegions& out) {
  out = FaceRegions{};
  const cv::Point2f m = (Mean(points, 0, 23) + Mean(points, 24, 47)) * 0.5f;
  const cv::Point2f c = Mean(points, 48, 107);
  // Points from the mouth up to the eyes; its length is a divisor further down, hence the early
  // return for a tiny one.
  const cv::Point2f u = m - c;
  const double u_length = std::hypot(static_cast<double>(u.x), static_cast<double>(u.y));
  if (u_length <= 0.001) return false;

  std::vector<cv::Point2f> brows = Slice(points, 145, 184);
  std::vector<cv::Point2f> raised = brows;
  // The brow points are copied upward by 0.6 of the eye-to-mouth distance to reach over the
  // forehead: with u = (0, -100) a brow point at y = 150 is copied to y = 90.
  for (cv::Point2f& p : raised) p += 0.6f * u;
  std::vector<cv::Point2f> face_points = Slice(points, 108, 144);
  face_points.insert(face_points.end(), brows.begin(), brows.end());
  face_points.insert(face_points.end(), raised.begin(), raised.end());
  out.face = Hull(face_points);
  const bool ok = cv::countNonZero(out.face) >= 32;
  if (!custom || !ok) return ok;

  cv::Mat first = Margin(Hull(Slice(points, 0, 23)), 0.025 * w);
  cv::Mat second = Margin(Hull(Slice(points, 24, 47)), 0.025 * w);
  out.eye_left = swap_eyes ? second : first;
  out.eye_right = swap_eyes ? first : second;
  cv::max(Margin(Hull(Slice(points, 145, 164)), 0.015 * w), Margin(Hull(Slice(points, 165, 184)), 0.015 * w),
          out.brows);
  std::vector<cv::Point2f> nose = Slice(points, 185, 196);
  for (int i = 199; i <= 202; ++i) nose.push_back(points[i]);
  out.nose = Margin(Hull(nose), 0.025 * w);
  out.mouth = Margin(Hull(Slice(points, 48, 107)), 0.025 * w);

  out.jaw = Empty();
  std::vector<cv::Point> contour;
  for (int i = 108; i <= 144; ++i) {
    contour.emplace_back(static_cast<int>(std::nearbyint(points[i].x)),
                         static_cast<int>(std::nearbyint(points[i].y)));
  }
  // The stroke is centred on the contour, so part of it lies outside the face until the
  // bitwise_and with the face below; a width of 200 gives 24 pixels. The minimum of 1 keeps the
  // thickness positive, as polylines requires.
  const int thickness = std::max(1, static_cast<int>(std::lround(0.12 * w)));
  cv::polylines(out.jaw, std::vector<std::vector<cv::Point>>{contour}, false, cv::Scalar(255), thickness,
                cv::LINE_8, 0);
  const cv::Point2f axis = -u / static_cast<float>(u_length);
  // Adds everything below the mouth to the jaw: with u_length 80 and w 200, pixels at least 95
  // along the axis from the eye midpoint.
  const double below_mouth = u_length + 0.075 * w;
  ForAxisDistance(m, axis, [&](int x, int y, float d) {
    if (d >= below_mouth) out.jaw.at<std::uint8_t>(y, x) = 255;
  });
  cv::bitwise_and(out.jaw, out.face, out.jaw);

  std::vector<cv::Point2f> forehead = brows;
  forehead.insert(forehead.end(), raised.begin(), raised.end());
  out.forehead = Hull(forehead);

  // Cheeks are what the other regions leave of the face, so this must run after all of them are
  // drawn. Those others may overlap one another; only the cheeks are kept apart.
  cv::Mat others = Empty();
  for (cv::Mat* region :
       {&out.eye_left, &out.eye_right, &out.brows, &out.nose, &out.mouth, &out.jaw, &out.forehead}) {
    cv::bitwise_and(*region, out.face, *region);
    cv::bitwise_or(others, *region, others);
  }
  cv::bitwise_and(out.face, ~others, out.cheeks);
  // Removes leftover face pixels above a line just below the eye midpoint, 2 pixels at w = 200,
  // which would otherwise count as cheeks.
  const double eye_line = 0.01 * w;
  ForAxisDistance(m, axis, [&](int x, int y, float d) {
    if (d < eye_line) out.cheeks.at<std::uint8_t>(y, x) = 0;
  });
  return ok;
}

// The order must match the choices array in BuildFaceRegionMask; index must be 0..7 and is not
// checked.
const cv::Mat& RegionAt(const FaceRegions& regions, int index) {
  const cv::Mat* ordered[8] = {&regions.eye_left, &regions.eye_right, &regions.brows, &regions.nose,
                               &regions.mouth,    &regions.cheeks,    &regions.jaw,   &regions.forehead};
  return *ordered[index];
}

// Both eyes have 24 points, so comparing sums is the same as comparing mean x.
bool EyesSwapped(const std::vector<cv::Point2f>& points) {
  double first = 0.0, second = 0.0;
  for (int i = 0; i < 24; ++i) {
    first += points[i].x;
    second += points[24 + i].x;
  }
  return first > second;
}

}  // namespace

bool ValidFaceRegionMaskSettings(const FaceRegionMaskSettings& s) {
  // The cast turns negative values into huge ones, so one comparison checks both ends of 0..2.
  const auto choice = [](std::int32_t v) { return static_cast<std::uint32_t>(v) <= 2u; };
  return s.mode >= 0 && s.mode <= 2 && std::isfinite(s.expand) && s.expand >= -50.0 && s.expand <= 50.0 &&
         std::isfinite(s.feather) && s.feather >= 0.0 && s.feather <= 25.0 && choice(s.eye_left) &&
         choice(s.eye_right) && choice(s.brows) && choice(s.nose) && choice(s.mouth) && choice(s.cheeks) &&
         choice(s.jaw) && choice(s.forehead) && s.output >= 0 && s.output <= 1;
}

// Also builds the whole-face hull, so landmarks that BuildFaceRegionMask would turn down score 0
// here too. Any exception counts as 0.
float MeasureFaceRegionMaskValidity(std::span<const Point2d> landmarks, const CropTransform& crop) {
  try {
    MaskGeometry geometry;
    if (!ReadMaskGeometry(landmarks, crop, geometry)) return 0.0f;
    FaceRegions regions;
    if (!BuildRegions(geometry.points, geometry.face_width, false, false, regions)) return 0.0f;
    return geometry.validity;
  } catch (...) {
    return 0.0f;
  }
}

// Works in a fixed order: collect edit and protect regions, apply the margin, cut out protection,
// feather, blend with the paste-back mask, then cut out protection again.
Status BuildFaceRegionMask(const FaceRegionMaskSettings& settings, std::span<const Point2d> landmarks,
                           const CropTransform& crop, FaceRegionMask& out,
                           std::span<const Point2d> generated_landmarks,
                           const FaceRegionMaskTemporal* temporal) {
  out = FaceRegionMask{};
  if (!ValidFaceRegionMaskSettings(settings)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid face mask settings.");
  }
  if (settings.mode == 0) return Status::Ok();
  // Allocated as zeros before the landmarks are looked at, so the early Ok returns below hand back
  // valid masks that edit nothing.
  out.mask = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
  out.support = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
  try {
    MaskGeometry geometry;
    if (!ReadMaskGeometry(landmarks, crop, geometry)) return Status::Ok();
    // Compared in frame pixels, before the crop transform, so that left and right follow the frame
    // as shown.
    double frame_first = 0.0, frame_second = 0.0;
    for (int i = 0; i < 24; ++i) {
      frame_first += landmarks[i].x;
      frame_second += landmarks[24 + i].x;
    }
    const bool swap_eyes = frame_first > frame_second;
    const bool custom = settings.mode == 2;
    const double w = geometry.face_width;
    FaceRegions a;
    if (!BuildRegions(geometry.points, w, custom, swap_eyes, a)) return Status::Ok();

    const float validity = geometry.validity;
    const bool reliable = validity >= 0.5f;
    float blend_weight = validity;
    // Only the blend is replaced; reliable still follows this frame's validity. With validity 0.3
    // and a temporal weight of 0.8 the blend is 0.8, yet protected regions are still not taken
    // from this frame.
    if (temporal != nullptr && temporal->weight >= 0.0f) blend_weight = std::min(temporal->weight, 1.0f);

    FaceRegions g;
    bool have_g = false;
    std::vector<cv::Point2f> crop_points;
    if (generated_landmarks.size() == kLandmarks && CropPoints(generated_landmarks, crop_points)) {
      // Uses this frame's width and eye order so that both sets get equal margins and matching
      // sides. If it fails, the source regions are used alone.
      have_g = BuildRegions(crop_points, w, custom, swap_eyes, g);
    }
    FaceRegions t;
    bool have_t = false;
    if (custom && temporal != nullptr && !temporal->landmarks.empty() && validity < 0.5f &&
        CropPoints(temporal->landmarks, crop_points)) {
      // The earlier landmarks bring their own face width and eye order, which may differ from this
      // frame's.
      have_t = BuildRegions(crop_points, BoundingWidth(crop_points), true, EyesSwapped(crop_points), t);
    }

    cv::Mat edit = Empty(), protect = Empty();
    bool edit_area = false;
    bool any_protect = false;
    if (settings.mode == 1) {
      edit = a.face.clone();
      // The union covers both outlines, so a generated face that reaches past the source face is
      // still inside the mask.
      if (have_g) cv::max(edit, g.face, edit);
      edit_area = true;
    } else {
      const std::int32_t choices[8] = {settings.eye_left, settings.eye_right, settings.brows,
                                       settings.nose,     settings.mouth,     settings.cheeks,
                                       settings.jaw,      settings.forehead};
      for (int k = 0; k < 8; ++k) {
        // Edit regions are drawn from this frame even at low validity, since the blend below
        // softens them; protection has no such fallback and needs trusted landmarks or the earlier
        // set.
        if (choices[k] == 1) {
          cv::max(edit, RegionAt(a, k), edit);
          if (have_g) cv::max(edit, RegionAt(g, k), edit);
          edit_area = true;
        } else if (choices[k] == 2) {
          any_protect = true;
          if (reliable) {
            cv::max(protect, RegionAt(a, k), protect);
          } else if (have_t) {
            cv::max(protect, RegionAt(t, k), protect);
          } else {
            out.protect_unavailable = true;
          }
        }
      }
    }
    out.protect_borrowed = custom && have_t && validity < 0.5f && any_protect;

    cv::Mat expanded = Margin(edit, w * settings.expand / 100.0);
    // Done after the margin so that expansion can't grow into a protected region, and before
    // feathering so that the weight also fades toward it.
    expanded.setTo(0, protect);
    cv::Mat weight;
    expanded.convertTo(weight, CV_32F, 1.0 / 255.0);
    if (settings.feather > 0.0 && cv::countNonZero(expanded) > 0) {
      // Fades inward from the edge: width 200 and feather 3 give r = 6, so an edge pixel at
      // distance 1 gets s = 0.083 and a weight of about 0.02, and full weight starts at 6.5.
      // Weights of set pixels stay above 0, which keeps them in the support.
      const float r = static_cast<float>(w * settings.feather / 100.0);
      cv::Mat padded, distance;
      cv::copyMakeBorder(expanded, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
      cv::distanceTransform(padded, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
      for (int y = 0; y < kSide; ++y) {
        const std::uint8_t* set = expanded.ptr<std::uint8_t>(y);
        // Skips the padding row and column, so that dist[x] belongs to the same pixel as set[x].
        const float* dist = distance.ptr<float>(y + 1) + 1;
        float* value = weight.ptr<float>(y);
        for (int x = 0; x < kSide; ++x) {
          if (set[x] == 0) continue;
          const float s = std::clamp((dist[x] - 0.5f) / r, 0.0f, 1.0f);
          value[x] = s * s * (3.0f - 2.0f * s);
        }
      }
    }
    // At a blend weight of 0.4 a pixel gets 0.4 of the region mask plus 0.6 of the paste-back
    // mask, so pixels outside the chosen regions can gain weight too. With no region set to edit
    // nothing is blended in, and the mask stays zero.
    if (edit_area && blend_weight < 1.0f) {
      // Wraps the shared paste-back data without copying it; it must only be read through this
      // matrix.
      const cv::Mat paste_back(kSide, kSide, CV_32FC1,
                               const_cast<float*>(LivePortraitPasteBackMask512().data()));
      weight = weight * blend_weight + paste_back * (1.0f - blend_weight);
    }
    cv::Mat support = weight > 0.0f;
    // Needed a second time because the blend above can put paste-back weight into protected
    // pixels.
    support.setTo(0, protect);
    support.convertTo(out.support, CV_32F, 1.0 / 255.0);
    out.mask = weight.mul(out.support);
    out.reliable = reliable;
    out.blend_weight = blend_weight;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    out.mask = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
    out.support = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

// out is assigned only after both warps succeed, so a failure leaves it released.
Status WarpFaceRegionMask(const FaceRegionMask& mask, const Matrix3& matrix, cv::Size size, cv::Mat& out) {
  out.release();
  const auto usable = [](const cv::Mat& m) {
    if (m.type() != CV_32FC1 || m.rows != kSide || m.cols != kSide) return false;
    for (int y = 0; y < kSide; ++y) {
      const float* row = m.ptr<float>(y);
      for (int x = 0; x < kSide; ++x) {
        // Written as a negated range test so that NaN is rejected as well.
        if (!(row[x] >= 0.0f && row[x] <= 1.00001f)) return false;
      }
    }
    return true;
  };
  const double det = matrix[0] * (matrix[4] * matrix[8] - matrix[5] * matrix[7]) -
                     matrix[1] * (matrix[3] * matrix[8] - matrix[5] * matrix[6]) +
                     matrix[2] * (matrix[3] * matrix[7] - matrix[4] * matrix[6]);
  if (!usable(mask.mask) || !usable(mask.support) || !IsFiniteMatrix3(matrix) || !(std::abs(det) >= 1e-12) ||
      size.width < 1 || size.height < 1 || size.width > 16384 || size.height > 16384) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid face mask warp.");
  }
  try {
    cv::Mat warped, support;
    const cv::Matx33d m(matrix.data());
    // Without WARP_INVERSE_MAP, OpenCV takes the matrix as source to destination and inverts it
    // itself, hence the determinant check above.
    cv::warpPerspective(mask.mask, warped, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::warpPerspective(mask.support, support, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    // A destination pixel that mixes in any unsupported source pixel drops below 1: halfway
    // between 1 and 0 it is 0.5, and its weight is cleared. This keeps interpolation from
    // spreading weight into protected areas.
    warped.setTo(0, support < 1.0f);
    out = warped;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

}  // namespace quorbelix
