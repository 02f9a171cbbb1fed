#include "detail/features/uhd_source_only_warp.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "detail/features/automatic_mouth_map.h"
#include "detail/features/feature_reference_fit.h"
#include "detail/features/uhd_feature_masks.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_shapes.h"

namespace quorbelix {
namespace {

using uhd::SmoothUnit;

constexpr int kSize = kUhdCropSize;

cv::Mat Zeros1() { return cv::Mat::zeros(kSize, kSize, CV_32F); }

cv::Point2f At(int x, int y) { return {static_cast<float>(x), static_cast<float>(y)}; }

double Cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }

cv::Rect Union(const cv::Rect& a, const cv::Rect& b) {
  if (a.area() <= 0) return b;
  if (b.area() <= 0) return a;
  return a | b;
}

cv::Rect Grow(const cv::Rect& r, int by) {
  if (r.area() <= 0) return {};
  return uhd::ClipToCrop(cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by));
}

bool SampleInside(int x, int y, cv::Vec2f f) {
  const float sx = static_cast<float>(x) + f[0];
  const float sy = static_cast<float>(y) + f[1];
  return std::isfinite(sx) && std::isfinite(sy) && sx >= 0.0f && sx <= 511.0f && sy >= 0.0f && sy <= 511.0f;
}

// Bilinear sample of a one-channel image, position clamped to 0..511 and the far neighbour to 511.
float SampleClamped1(const cv::Mat& m, float x, float y) {
  x = std::clamp(x, 0.0f, 511.0f);
  y = std::clamp(y, 0.0f, 511.0f);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, 511), y1 = std::min(y0 + 1, 511);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  return m.at<float>(y0, x0) * (1 - fx) * (1 - fy) + m.at<float>(y0, x1) * fx * (1 - fy) +
         m.at<float>(y1, x0) * (1 - fx) * fy + m.at<float>(y1, x1) * fx * fy;
}

std::vector<cv::Point2f> MovedContour(const std::vector<Point2d>& moved, int first) {
  std::vector<cv::Point2f> out;
  for (int i = first; i < first + 24; ++i) {
    out.emplace_back(static_cast<float>(moved[static_cast<std::size_t>(i)].x),
                     static_cast<float>(moved[static_cast<std::size_t>(i)].y));
  }
  return out;
}

// Everything one call works on.
struct Work {
  cv::Mat field, validity, weight, auto_weight, feature_weight, claimed, pose_acc, attenuation;
  cv::Mat hand_over_out, interior_out;
  std::vector<cv::Point> known_folds;
  std::array<bool, 2> eye_guided{false, false};
  bool automatic_in_use = false;
  bool conflict = false;
};

// Seam relaxation of a fitted map toward its reference R inside the feature and toward the base
// outside. False when cancelled.
bool RelaxSeam(cv::Mat& map, const cv::Mat& reference, const cv::Mat& base, const cv::Mat& a,
               const cv::Mat& b, const cv::Mat& lip, float opening_weight, const cv::Rect& fit,
               const CancelCallback& cancel) {
  const int x0 = std::max(fit.x, 1), y0 = std::max(fit.y, 1);
  const int x1 = std::min(fit.x + fit.width, 511), y1 = std::min(fit.y + fit.height, 511);
  for (int k = 0; k < 600; ++k) {
    if (k % 8 == 0 && CancelRequested(cancel)) return false;
    double change = 0.0;
    for (int parity = 0; parity < 2; ++parity) {
      for (int y = y0; y < y1; ++y) {
        for (int x = x0 + ((x0 + y + parity) & 1); x < x1; x += 2) {
          const float av = a.at<float>(y, x);
          if (!(av > 0.0f)) continue;
          double w = SmoothUnit((b.at<float>(y, x) + 2.0) / 2.0);
          if (!lip.empty()) w = w + opening_weight * (SmoothUnit(lip.at<float>(y, x) + 1.0) - w);
          cv::Vec2f& v = map.at<cv::Vec2f>(y, x);
          const cv::Vec2f r = reference.at<cv::Vec2f>(y, x);
          cv::Vec2f next;
          if (w >= 1.0) {
            next = r;
          } else {
            const float a_base = 16.0f * (1.0f - av) / std::max(av, 0.0001f);
            const float a_ref = static_cast<float>(16.0 * w / std::max(1.0 - w, 0.0001));
            const cv::Vec2f sum = map.at<cv::Vec2f>(y, x - 1) + map.at<cv::Vec2f>(y, x + 1) +
                                  map.at<cv::Vec2f>(y - 1, x) + map.at<cv::Vec2f>(y + 1, x);
            const cv::Vec2f goal =
                (sum + r * a_ref + base.at<cv::Vec2f>(y, x) * a_base) / (a_base + a_ref + 4.0f);
            next = v + (goal - v) * 1.6f;
          }
          change = std::max(change, cv::norm(next - v));
          v = next;
        }
      }
    }
    if (k >= 24 && change < 0.0001) break;
  }
  return true;
}

// The lip-crossing image of a Warp Source Only mouth: cell penalties of a strained map and
// pixels that sample across the photographed lip line.
cv::Mat LipCrossing(const cv::Mat& map, const cv::Mat& s, const cv::Rect& work, const uhd::Region& region) {
  cv::Mat crossing = Zeros1();
  const int x0 = std::max(work.x, 0), y0 = std::max(work.y, 0);
  const int x1 = std::min(work.x + work.width - 1, 510), y1 = std::min(work.y + work.height - 1, 510);
  const auto m = [&](int x, int y) {
    const cv::Vec2f v = map.at<cv::Vec2f>(y, x);
    return cv::Point2d(v[0], v[1]);
  };
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (!(std::max({s.at<float>(y, x), s.at<float>(y, x + 1), s.at<float>(y + 1, x),
                      s.at<float>(y + 1, x + 1)}) > 0.0f)) {
        continue;
      }
      const cv::Point2d top = cv::Point2d(1, 0) + m(x + 1, y) - m(x, y);
      const cv::Point2d bottom = cv::Point2d(1, 0) + m(x + 1, y + 1) - m(x, y + 1);
      const cv::Point2d left = cv::Point2d(0, 1) + m(x, y + 1) - m(x, y);
      const cv::Point2d right = cv::Point2d(0, 1) + m(x + 1, y + 1) - m(x + 1, y);
      double cell = 0.0;
      const std::array<std::pair<cv::Point2d, cv::Point2d>, 4> corners = {
          {{top, left}, {top, right}, {bottom, left}, {bottom, right}}};
      for (const auto& [h, v] : corners) {
        const double j = Cross(h, v);
        const double l = std::max(cv::norm(h), cv::norm(v));
        cell = std::max({cell, 1.0 - SmoothUnit((j - 0.4) / 0.1), SmoothUnit((j - 2.5) / 1.5),
                         SmoothUnit(2.0 * (l - 2.0))});
      }
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          float& c = crossing.at<float>(y + dy, x + dx);
          c = std::max(c, static_cast<float>(cell));
        }
      }
    }
  }
  const cv::Rect clipped = uhd::ClipToCrop(work);
  for (int y = clipped.y; y < clipped.y + clipped.height; ++y) {
    for (int x = clipped.x; x < clipped.x + clipped.width; ++x) {
      if (!(s.at<float>(y, x) > 0.0f)) continue;
      const cv::Vec2f f = map.at<cv::Vec2f>(y, x);
      const double dm = uhd::SignedDistance(region.moved.outer, At(x, y));
      const double ds = uhd::SignedDistance(
          region.source.outer, cv::Point2f(static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]));
      const double one = SmoothUnit(dm / 1.5) * (1.0 - SmoothUnit((ds + 1.5) / 1.5));
      const double two = (1.0 - SmoothUnit((dm + 1.5) / 1.5)) * SmoothUnit(ds / 1.5);
      float& c = crossing.at<float>(y, x);
      c = std::max({c, static_cast<float>(one), static_cast<float>(two)});
    }
  }
  cv::Mat blurred;
  cv::GaussianBlur(crossing, blurred, cv::Size(0, 0), 0.75, 0.75, cv::BORDER_REFLECT_101);
  cv::max(crossing, blurred, crossing);
  return crossing * uhd::MouthOpening(region);
}

bool ValidBase(const cv::Mat* base) {
  return base == nullptr ||
         (base->rows == kSize && base->cols == kSize && base->type() == CV_32FC2 && cv::checkRange(*base));
}

}  // namespace

Status BuildUhdSourceOnlyWarp(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                              cv::Mat& warp, cv::Mat& validity, const CancelCallback& cancel,
                              UhdSourceOnlyWarpDiagnostics* diagnostics, const cv::Mat* base_in,
                              cv::Mat* weight_out, double mouth_edge_width, cv::Mat* hand_over_out,
                              cv::Mat* interior_out) {
  warp.release();
  validity.release();
  for (cv::Mat* m : {weight_out, hand_over_out, interior_out}) {
    if (m != nullptr) m->release();
  }
  UhdSourceOnlyWarpDiagnostics diag;
  const auto finish = [&](Status status) {
    if (diagnostics != nullptr) *diagnostics = diag;
    return status;
  };
  if (!std::isfinite(mouth_edge_width) || mouth_edge_width < 0.5 || mouth_edge_width > 8.0 ||
      policy.mouth < 0 || policy.mouth > 2 || policy.eyes < 0 || policy.eyes > 1 || !ValidBase(base_in)) {
    return finish(uhd::InvalidFeature());
  }
  cv::Mat unselected;
  Status status = uhd::UnselectedFeatureSupport(geometry, policy, unselected, cancel);
  if (!status.ok()) return finish(status);
  const cv::Mat base = base_in != nullptr ? *base_in : cv::Mat::zeros(kSize, kSize, CV_32FC2);

  Work w;
  w.field = base.clone();
  w.validity = Zeros1();
  w.weight = Zeros1();
  w.auto_weight = Zeros1();
  w.feature_weight = Zeros1();
  w.claimed = cv::Mat::zeros(kSize, kSize, CV_8U);
  w.attenuation = cv::Mat(kSize, kSize, CV_32F, cv::Scalar(1.0f));
  const std::vector<Point2d> moved_points = uhd::MovedLandmarks(geometry);
  const cv::Mat unselected_mask = unselected > 0.0f;

  for (int i = 0; i < 3; ++i) {
    const bool selected = i < 2 ? policy.eyes == 1 : policy.mouth != 2;
    if (!selected) continue;
    const bool automatic = i == 2 && policy.mouth == 0;
    ++diag.selected_regions;
    if (CancelRequested(cancel)) return finish(uhd::CancelledFeature());
    uhd::Region region;
    status = uhd::SourceOnlyRegionGeometry(geometry, i, region);
    if (!status.ok()) return finish(status);
    if (region.source.reliability < 1.0f) ++diag.unreliable_source_regions;
    diag.region_reliability[static_cast<std::size_t>(i)] = region.reliability;
    if (!region.reliable) continue;

    const bool cheek = automatic && uhd::HasCheekGeometry(geometry);
    cv::Mat a, b, c, d;
    cv::Rect ra, rc;
    uhd::SourceOnlyMasks(region, a, b, ra, true, false, cheek);
    uhd::SourceOnlyMasks(region, c, d, rc, false, false, cheek);
    uhd::ClipCheekSupport(geometry, i, policy, a, true);
    uhd::ClipCheekSupport(geometry, i, policy, c, false);
    a = a.mul(1.0f - unselected);
    c = c.mul(1.0f - unselected);
    const cv::Rect fit = automatic ? Grow(Union(ra, rc), 12) : ra;

    bool overlaps = false;
    for (int y = fit.y; y < fit.y + fit.height && !overlaps; ++y) {
      for (int x = fit.x; x < fit.x + fit.width; ++x) {
        if (b.at<float>(y, x) >= 0.0f && unselected.at<float>(y, x) > 0.001f) {
          overlaps = true;
          break;
        }
      }
    }
    if (overlaps) continue;

    cv::Mat map;
    cv::Mat surface;
    cv::Mat pose_field;
    bool fitted = false;
    const cv::Mat outside = a <= 0.0f;
    if (automatic) {
      fitted = uhd::FitAutomaticMouthMap(geometry, region, fit, w.field, outside, unselected_mask, map,
                                         &surface, cancel);
    } else {
      cv::Matx23d pose;
      fitted = uhd::FitFeatureReference(geometry, i, region, fit, base, map, cancel, false, &pose);
      if (fitted && cv::norm(cv::Mat(pose), cv::NORM_INF) > 0.0) pose_field = uhd::PoseField(pose);
    }
    if (!fitted) {
      if (CancelRequested(cancel)) return finish(uhd::CancelledFeature());
      continue;
    }

    cv::Mat interior;
    float opening_weight = 0.0f;
    cv::Mat lip;
    if (i == 2) {
      interior =
          uhd::MouthInterior(geometry, region, static_cast<float>(mouth_edge_width), policy.mouth == 0);
      opening_weight = uhd::MouthOpening(region);
      if (opening_weight > 0.0f) {
        lip = cv::Mat(kSize, kSize, CV_32F, cv::Scalar(-1000.0f));
        for (int y = fit.y; y < fit.y + fit.height; ++y) {
          for (int x = fit.x; x < fit.x + fit.width; ++x) {
            lip.at<float>(y, x) = static_cast<float>(uhd::SignedDistance(region.moved.outer, At(x, y)));
          }
        }
      }
    }

    if (!automatic) {
      const cv::Mat reference = map.clone();
      for (int y = fit.y; y < fit.y + fit.height; ++y) {
        for (int x = fit.x; x < fit.x + fit.width; ++x) {
          if (b.at<float>(y, x) < 0.0f || a.at<float>(y, x) <= 0.0f)
            map.at<cv::Vec2f>(y, x) = base.at<cv::Vec2f>(y, x);
        }
      }
      if (!RelaxSeam(map, reference, base, a, b, lip, opening_weight, fit, cancel)) {
        return finish(uhd::CancelledFeature());
      }
    }

    cv::Mat s = a.clone();
    if (automatic) uhd::ClipCheekSupport(geometry, 2, policy, s, false);
    cv::max(s, c, s);
    const cv::Rect work = Union(fit, rc);

    cv::Mat hand_over;
    if (i == 2 && policy.mouth == 1 && !interior.empty()) {
      const cv::Mat crossing = LipCrossing(map, s, work, region);
      hand_over = Zeros1();
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          const float in = interior.at<float>(y, x);
          const float cr = crossing.at<float>(y, x);
          if (in < 1.0f && cr > in) hand_over.at<float>(y, x) = (cr - in) / (1.0f - in);
        }
      }
      cv::max(interior, crossing, interior);
      s.setTo(0.0f, interior >= 0.999f);
    }

    const float width = region.source.width;
    bool accepted = false;
    if (automatic) {
      if (interior.empty()) interior = Zeros1();
      cv::Mat moved_aperture = uhd::ApertureCoverage(region.moved.inner) > 0.0f;
      cv::dilate(moved_aperture, moved_aperture, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
      const cv::Mat core = b >= -0.6f * width;
      cv::Mat inspection = core.clone();
      inspection.setTo(0, moved_aperture);
      uhd::AutomaticMouthQuality quality =
          uhd::InspectAutomaticMouthMap(map, s, interior, w.field, work, inspection);
      if (!quality.folds.empty()) {
        int handed = 0;
        const bool repaired =
            uhd::RepairAutomaticMouthMap(map, s, interior, w.field, work, surface, outside, unselected_mask,
                                         inspection, quality, handed, cancel);
        diag.automatic_mouth_generated_cells += handed;
        if (CancelRequested(cancel)) return finish(uhd::CancelledFeature());
        if (!repaired) {
          if (!uhd::ResidualFoldsAcceptable(quality, core)) {
            diag.automatic_mouth_generated_cells += uhd::HandFoldsToGenerated(quality.folds, interior);
          }
          w.known_folds = quality.folds;
        }
      }
      accepted = true;
      diag.automatic_mouth_distortion = quality.distortion;
      if (cv::countNonZero(interior) == 0) {
        interior.release();
      } else {
        s.setTo(0.0f, interior >= 0.999f);
        hand_over = interior.clone();
      }
    } else {
      accepted = uhd::BoundedSamplingMap(map, s, work, std::min(0.65 * width, 64.0),
                                         pose_field.empty() ? nullptr : &pose_field);
    }
    if (!accepted) continue;

    cv::max(w.weight, s, w.weight);
    cv::max(automatic ? w.auto_weight : w.feature_weight, s, automatic ? w.auto_weight : w.feature_weight);
    ++diag.guided_regions;
    if (automatic) w.automatic_in_use = true;
    if (i < 2) {
      w.eye_guided[static_cast<std::size_t>(i)] = true;
      if (!pose_field.empty()) {
        if (w.pose_acc.empty()) w.pose_acc = cv::Mat::zeros(kSize, kSize, CV_32FC2);
        cv::Mat near = s > 0.0f;
        cv::dilate(near, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
        pose_field.copyTo(w.pose_acc, near);
      }
    }
    if (!hand_over.empty()) {
      if (w.hand_over_out.empty()) w.hand_over_out = Zeros1();
      if (w.interior_out.empty()) w.interior_out = Zeros1();
      cv::max(w.hand_over_out, hand_over, w.hand_over_out);
      if (!interior.empty()) cv::max(w.interior_out, interior, w.interior_out);
    }
    const cv::Mat moved_aperture = uhd::ApertureCoverage(MovedContour(moved_points, i == 2 ? 84 : 24 * i));
    const cv::Mat source_aperture = uhd::ApertureCoverage(region.source.inner);
    const bool opens = i == 2 && region.edited.opening >
                                     region.neutral.opening + std::max(0.4f * region.source.opening, 2.0f);
    const cv::Rect area = uhd::ClipToCrop(work);
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        if (!(s.at<float>(y, x) > 0.0f) && w.weight.at<float>(y, x) > 0.0f) continue;
        const cv::Vec2f f = map.at<cv::Vec2f>(y, x);
        cv::Vec2f& field = w.field.at<cv::Vec2f>(y, x);
        if (w.claimed.at<std::uint8_t>(y, x) != 0 && cv::norm(f - field) > 0.0001) w.conflict = true;
        field = f;
        float v = SampleInside(x, y, f) ? 1.0f : 0.0f;
        if (i == 2 && policy.mouth == 1 && opens)
          v *= 1.0f - (1.0f - opening_weight) * moved_aperture.at<float>(y, x);
        if (i < 2) {
          const float sa =
              SampleClamped1(source_aperture, static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]);
          v *= 1.0f - std::abs(moved_aperture.at<float>(y, x) - sa);
        }
        if (!automatic && region.reliability < 1.0f) v *= region.reliability;
        if (automatic && unselected.at<float>(y, x) >= 1.0f) v = 0.0f;
        w.validity.at<float>(y, x) = v;
        if (b.at<float>(y, x) >= 0.0f) w.claimed.at<std::uint8_t>(y, x) = 255;
      }
    }
    if (region.reliability < 1.0f) {
      cv::Mat part = w.attenuation(area);
      cv::min(part, region.reliability, part);
    }
  }

  if (CancelRequested(cancel)) return finish(uhd::CancelledFeature());
  if (diag.guided_regions > 0) {
    bool reset = w.conflict;
    if (!reset) {
      reset = !uhd::BoundedSamplingMap(w.field, w.feature_weight, cv::Rect(0, 0, kSize, kSize), 64.0,
                                       w.pose_acc.empty() ? nullptr : &w.pose_acc);
    }
    if (!reset && w.automatic_in_use) {
      const uhd::AutomaticMouthQuality quality = uhd::InspectAutomaticMouthMap(
          w.field, w.auto_weight, w.interior_out, base, cv::Rect(0, 0, kSize, kSize), cv::Mat());
      for (const cv::Point& fold : quality.folds) {
        if (std::find(w.known_folds.begin(), w.known_folds.end(), fold) == w.known_folds.end()) reset = true;
      }
    }
    if (reset) {
      w.field = base.clone();
      w.validity.setTo(0.0f);
      w.weight.setTo(0.0f);
      diag.guided_regions = 0;
      w.automatic_in_use = false;
      w.eye_guided = {false, false};
    }
  }

  if (policy.eyes == 1) {
    for (int eye = 0; eye < 2; ++eye) {
      if (w.eye_guided[static_cast<std::size_t>(eye)]) continue;
      uhd::Region region;
      if (!uhd::SourceOnlyRegionGeometry(geometry, eye, region).ok() || !region.source.usable) continue;
      cv::Mat a2, d1, p2, d2;
      cv::Rect r1, r2;
      uhd::SourceOnlyMasks(region, a2, d1, r1, false, false, false);
      uhd::SourceOnlyMasks(region, p2, d2, r2, true, false, false);
      a2 = a2.mul(1.0f - unselected);
      const cv::Rect joined = Union(r1, r2);
      const cv::Rect carry = Grow(joined, 2);
      if (carry.width <= 2 || carry.height <= 2) continue;
      cv::Mat crop = base(carry).clone();
      cv::Mat mask = cv::Mat::zeros(carry.size(), CV_8U);
      const float reach = -std::clamp(0.08f * region.source.width, 3.0f, 64.0f);
      for (int y = 1; y < carry.height - 1; ++y) {
        for (int x = 1; x < carry.width - 1; ++x) {
          if (d2.at<float>(y + carry.y, x + carry.x) >= reach) mask.at<std::uint8_t>(y, x) = 255;
        }
      }
      if (!uhd::SolveHarmonic(crop, mask, cancel)) return finish(uhd::CancelledFeature());
      cv::Matx33d normal = cv::Matx33d::zeros();
      cv::Matx32d rhs = cv::Matx32d::zeros();
      for (int y = 0; y < crop.rows; ++y) {
        for (int x = 0; x < crop.cols; ++x) {
          if (mask.at<std::uint8_t>(y, x) == 0) continue;
          const cv::Vec3d row(1.0, x, y);
          const cv::Vec2f v = crop.at<cv::Vec2f>(y, x);
          for (int p = 0; p < 3; ++p) {
            for (int q = 0; q < 3; ++q) normal(p, q) += row[p] * row[q];
            rhs(p, 0) += row[p] * v[0];
            rhs(p, 1) += row[p] * v[1];
          }
        }
      }
      double residual = std::numeric_limits<double>::infinity();
      cv::Mat sol;
      if (cv::solve(cv::Mat(normal), cv::Mat(rhs), sol, cv::DECOMP_SVD) && cv::checkRange(sol)) {
        residual = 0.0;
        for (int y = 0; y < crop.rows; ++y) {
          for (int x = 0; x < crop.cols; ++x) {
            if (mask.at<std::uint8_t>(y, x) == 0) continue;
            const cv::Vec2f v = crop.at<cv::Vec2f>(y, x);
            const double ax = sol.at<double>(0, 0) + sol.at<double>(1, 0) * x + sol.at<double>(2, 0) * y;
            const double ay = sol.at<double>(0, 1) + sol.at<double>(1, 1) * x + sol.at<double>(2, 1) * y;
            residual = std::max(residual, std::hypot(v[0] - ax, v[1] - ay));
          }
        }
      }
      if (!(residual <= 0.1 * region.source.width)) continue;
      bool written = false;
      for (int y = joined.y; y < joined.y + joined.height; ++y) {
        for (int x = joined.x; x < joined.x + joined.width; ++x) {
          if (!(a2.at<float>(y, x) > 0.0f) || w.weight.at<float>(y, x) > 0.0f) continue;
          const cv::Vec2f v = crop.at<cv::Vec2f>(y - carry.y, x - carry.x);
          w.field.at<cv::Vec2f>(y, x) = v;
          w.validity.at<float>(y, x) = SampleInside(x, y, v) ? 1.0f : 0.0f;
          written = true;
        }
      }
      if (written) ++diag.boundary_carried_regions;
    }
  }

  diag.rejected_regions = diag.selected_regions - diag.guided_regions;
  diag.automatic_mouth_fallback = policy.mouth == 0 && !w.automatic_in_use ? 1 : 0;
  if (weight_out != nullptr) *weight_out = w.weight.mul(w.attenuation);
  if (diag.guided_regions > 0) {
    if (hand_over_out != nullptr && !w.hand_over_out.empty()) *hand_over_out = w.hand_over_out;
    if (interior_out != nullptr && !w.interior_out.empty()) *interior_out = w.interior_out;
  }
  warp = w.field;
  validity = w.validity;
  return finish(Status::Ok());
}

}  // namespace quorbelix
