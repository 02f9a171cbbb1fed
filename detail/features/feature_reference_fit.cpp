#include "detail/features/feature_reference_fit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "detail/features/automatic_mouth_map.h"
#include "detail/features/uhd_feature_shapes.h"

namespace quorbelix::uhd {
namespace {

bool Inside(cv::Point2d p) { return p.x >= 0.0 && p.x <= 511.0 && p.y >= 0.0 && p.y <= 511.0; }

cv::Point2d ApplyPose(const cv::Matx23d& p, cv::Point2d q) {
  return {p(0, 0) * q.x + p(0, 1) * q.y + p(0, 2), p(1, 0) * q.x + p(1, 1) * q.y + p(1, 2)};
}

// (position, value) pairs sorted by position, interpolated linearly and held at both ends.
struct Profile {
  std::vector<std::pair<double, cv::Point2d>> entries;
  void Sort() {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  cv::Point2d At(double t) const { return InterpolateHeld(entries, t, 1e-9); }
};

// The fit's shared state: frame, pose, landmark sets and the constraint lists being built.
struct Fit {
  const UhdFeatureGeometry& geometry;
  std::vector<Point2d> moved;
  cv::Point2d c;
  double w = 1.0;
  double limit = 0.0;
  cv::Matx23d pose = cv::Matx23d::zeros();
  std::vector<cv::Point2d> positions;
  std::vector<cv::Point2d> values;
  bool failed = false;

  cv::Point2d Moved(int i) const {
    return {moved[static_cast<std::size_t>(i)].x, moved[static_cast<std::size_t>(i)].y};
  }
  cv::Point2d Source(int i) const {
    return {geometry.source[static_cast<std::size_t>(i)].x, geometry.source[static_cast<std::size_t>(i)].y};
  }
  cv::Point2d Value(int i) const {
    const auto at = static_cast<std::size_t>(i);
    return {geometry.neutral[at].x - geometry.edited[at].x, geometry.neutral[at].y - geometry.edited[at].y};
  }
  void Landmark(int i) {
    const cv::Point2d m = Moved(i);
    const cv::Point2d v = Value(i);
    if (!std::isfinite(m.x) || !std::isfinite(m.y) || !Inside(m) ||
        cv::norm(v - ApplyPose(pose, m)) > limit) {
      failed = true;
      return;
    }
    positions.push_back((m - c) / w);
    values.push_back(v);
  }
  void Clear() {
    positions.clear();
    values.clear();
  }
};

// The half-axes of the ellipse around the feature that the pose is read on and the anchors sit
// on: the reach of both outlines from the source centre, plus a margin.
cv::Point2d ReachRadii(const Fit& fit, const Region& region) {
  double rx = 0.0;
  double ry = 0.0;
  for (const Feature* read : {&region.source, &region.moved}) {
    if (!read->usable) continue;
    for (const cv::Point2f& p : read->outer) {
      rx = std::max(rx, std::abs(p.x - fit.c.x));
      ry = std::max(ry, std::abs(p.y - fit.c.y));
    }
  }
  const double margin = 0.08 * fit.w < 3.0 ? 8.0 : std::min(0.08 * fit.w, 32.0) + 5.0;
  return {rx + margin, ry + margin};
}

// The affine pose of the base field on two ellipses around an eye; zeros when the base does not
// move there or the solve fails.
cv::Matx23d BasePose(const Fit& fit, const cv::Mat& base, cv::Point2d radii) {
  cv::Matx33d normal = cv::Matx33d::zeros();
  cv::Matx32d rhs = cv::Matx32d::zeros();
  int samples = 0;
  bool nonzero = false;
  for (double s : {1.0, 1.25}) {
    for (int k = 0; k < 32; ++k) {
      const double t = k * CV_PI / 16.0;
      const cv::Point2d q = fit.c + s * cv::Point2d(radii.x * std::cos(t), radii.y * std::sin(t));
      if (!Inside(q)) continue;
      const cv::Point2d v = SampleClamped(base, q.x, q.y);
      if (!std::isfinite(v.x) || !std::isfinite(v.y)) continue;
      nonzero = nonzero || v.x != 0.0 || v.y != 0.0;
      const cv::Vec3d row(q.x - fit.c.x, q.y - fit.c.y, 1.0);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) normal(i, j) += row[i] * row[j];
        rhs(i, 0) += row[i] * v.x;
        rhs(i, 1) += row[i] * v.y;
      }
      ++samples;
    }
  }
  cv::Mat x;
  if (!nonzero || samples < 6 || !cv::solve(cv::Mat(normal), cv::Mat(rhs), x, cv::DECOMP_SVD) ||
      !cv::checkRange(x)) {
    return cv::Matx23d::zeros();
  }
  const cv::Matx22d a(x.at<double>(0, 0), x.at<double>(1, 0), x.at<double>(0, 1), x.at<double>(1, 1));
  const cv::Vec2d b(x.at<double>(2, 0), x.at<double>(2, 1));
  const cv::Vec2d offset = b - a * cv::Vec2d(fit.c.x, fit.c.y);
  return cv::Matx23d(a(0, 0), a(0, 1), offset[0], a(1, 0), a(1, 1), offset[1]);
}

// Sixteen anchors on the ellipse that hold the map to the pose away from the feature.
struct Anchors {
  std::vector<cv::Point2d> positions;
  std::vector<cv::Point2d> values;
};

Anchors PoseAnchors(const Fit& fit, cv::Point2d radii) {
  Anchors anchors;
  for (int k = 0; k < 16; ++k) {
    const double t = k * CV_PI / 8.0;
    const cv::Point2d offset(radii.x * std::cos(t), radii.y * std::sin(t));
    anchors.positions.push_back(offset / fit.w);
    anchors.values.push_back(ApplyPose(fit.pose, fit.c + offset));
  }
  return anchors;
}

// How far the lip model replaces the plain spline: 0 for eyes, rising to 1 as the edit opens the
// mouth beyond the photograph.
double LipModelBlend(int index, const Region& region) {
  if (!IsMouth(index) || !region.reliable || !region.source.usable || !region.moved.usable) return 0.0;
  const double d = static_cast<double>(region.moved.opening) - region.source.opening;
  return SmoothUnit(d - 1.0) *
         SmoothUnit((d / std::max(static_cast<double>(region.moved.opening), 1.0) - 0.3) / 0.3);
}

// The plain spline through the feature's contour landmarks (and the iris, or the inner lip of a
// mouth whose opening the edit keeps). False when a landmark fails or the solve does.
bool FitPlainSpline(Fit& fit, int index, const Region& region, const cv::Rect& rect, const cv::Mat& base,
                    const Anchors& anchors, const CancelCallback& cancel, cv::Mat& plain) {
  if (!IsMouth(index)) {
    for (int i = 24 * index; i <= 24 * index + 21; i += 3) fit.Landmark(i);
    if (region.source.iris_visibility > 0.5f && region.neutral.iris_visibility > 0.5f &&
        region.edited.iris_visibility > 0.5f) {
      fit.Landmark(197 + index);
    }
  } else {
    for (int i = 48; i <= 81; i += 3) fit.Landmark(i);
    const float ratio = region.neutral.opening > 0.0f ? region.edited.opening / region.neutral.opening : 0.0f;
    if (region.source.opening > 2.0f && region.neutral.opening > 2.0f && ratio > 0.5f && ratio < 2.0f) {
      for (int i = 84; i <= 104; i += 4) fit.Landmark(i);
    }
  }
  return !fit.failed && SolveFeatureMap(fit.positions, fit.values, anchors.positions, fit.c, fit.w, rect,
                                        base, plain, cancel, 0.008, anchors.values);
}

// The two-pass lip model of an opening mouth: each lip is carried by its own spline, the lower
// lip's inner edge following the photographed upper lip edge and the other way round, and the two
// maps are joined across the moved centre line of the mouth.
class LipModel {
 public:
  LipModel(Fit& fit, const Region& region, const cv::Rect& rect, const cv::Mat& base, const Anchors& anchors,
           const CancelCallback& cancel)
      : fit_(fit), region_(region), rect_(rect), base_(base), anchors_(anchors), cancel_(cancel) {}

  // Writes the joined map into out, blended with plain (when given) by blend. False when the
  // corners are too close, the lip edge cannot be read, a landmark fails, a solve fails, or on
  // cancellation.
  bool Build(const cv::Mat& plain, double blend, cv::Mat& out) {
    if (!Frame()) return false;
    const std::vector<cv::Point2f> edge_points = PhotographedLipEdge(region_);
    if (edge_points.size() != 24) return false;
    edge_points_ = &edge_points;
    for (int pass = 0; pass < 2; ++pass) {
      if (!FitPass(pass)) return false;
    }
    return Join(plain, blend, out);
  }

 private:
  double Along(cv::Point2d p) const { return u_.dot(p - mid_); }
  double Across(cv::Point2d p) const { return normal_.dot(p - mid_); }
  double SumAcross(int first, int last) const {
    double sum = 0.0;
    for (int i = first; i <= last; ++i) sum += Across(fit_.Moved(i));
    return sum;
  }
  cv::Point2d Edge(int j) const {
    const cv::Point2f p = (*edge_points_)[static_cast<std::size_t>(j - 84)];
    return {p.x, p.y};
  }

  // The mouth's axis from corner to corner, and which inner-lip chain belongs to which lip.
  bool Frame() {
    const cv::Point2d a = fit_.Moved(48);
    const cv::Point2d b = fit_.Moved(66);
    const cv::Point2d l = b - a;
    const double length = cv::norm(l);
    if (length < 4.0) return false;
    u_ = l / length;
    normal_ = cv::Point2d(-u_.y, u_.x);
    mid_ = (a + b) * 0.5;
    outer_first_ = SumAcross(49, 65) > SumAcross(67, 83);
    const bool inner_first = SumAcross(85, 95) > SumAcross(97, 107);
    for (int j = 84; j <= 96; ++j) chains_[0].push_back(j);
    for (int j = 96; j <= 107; ++j) chains_[1].push_back(j);
    chains_[1].push_back(84);
    if (outer_first_ != inner_first) std::swap(chains_[0], chains_[1]);
    return true;
  }

  bool FitPass(int pass) {
    fit_.Clear();
    const std::vector<int>& chain = chains_[static_cast<std::size_t>(pass)];
    Profile profile;
    for (int j : chain) profile.entries.emplace_back(Along(Edge(j)), fit_.Source(j) - Edge(j));
    profile.Sort();
    const int first = pass == 0 ? 19 : 1;
    const int last = pass == 0 ? 35 : 17;
    for (int k = 0; k < 36; ++k) {
      if (k >= first && k <= last) {
        const cv::Point2d m = fit_.Moved(48 + k);
        if (!std::isfinite(m.x) || !std::isfinite(m.y) || !Inside(m)) return false;
        fit_.positions.push_back((m - fit_.c) / fit_.w);
        fit_.values.push_back(profile.At(Along(m)));
      } else {
        fit_.Landmark(48 + k);
      }
    }
    if (fit_.failed) return false;
    for (int j : chain) {
      const cv::Point2d e = Edge(j);
      const cv::Point2d v = fit_.Source(j) - e;
      if (!std::isfinite(e.x) || !std::isfinite(e.y) || !Inside(e) || cv::norm(v) > fit_.limit) return false;
      fit_.positions.push_back((e - fit_.c) / fit_.w);
      fit_.values.push_back(v);
    }
    return SolveFeatureMap(fit_.positions, fit_.values, anchors_.positions, fit_.c, fit_.w, rect_, base_,
                           passes_[static_cast<std::size_t>(pass)], cancel_, 0.008, {});
  }

  bool Join(const cv::Mat& plain, double blend, cv::Mat& out) const {
    Profile centre;
    const auto add_centre = [&](cv::Point2d p) {
      centre.entries.emplace_back(Along(p), cv::Point2d(Across(p), 0.0));
    };
    add_centre(fit_.Moved(84));
    add_centre(fit_.Moved(96));
    for (int k = 0; k <= 10; ++k) add_centre((fit_.Moved(85 + k) + fit_.Moved(107 - k)) * 0.5);
    centre.Sort();
    const double band = std::clamp(0.25 * region_.moved.opening, 1.0, 4.0);
    base_.copyTo(out);
    for (int y = rect_.y; y < rect_.y + rect_.height; ++y) {
      if (y % 16 == 0 && CancelRequested(cancel_)) return false;
      cv::Vec2f* row = out.ptr<cv::Vec2f>(y);
      for (int x = rect_.x; x < rect_.x + rect_.width; ++x) {
        const cv::Point2d q(x, y);
        const double s = Across(q) - centre.At(Along(q)).x;
        const double signed_s = outer_first_ ? s : -s;
        const double t = SmoothUnit((band + signed_s) / (2.0 * band));
        cv::Vec2f value = passes_[0].at<cv::Vec2f>(y, x) * static_cast<float>(t) +
                          passes_[1].at<cv::Vec2f>(y, x) * static_cast<float>(1.0 - t);
        if (!plain.empty()) {
          value =
              value * static_cast<float>(blend) + plain.at<cv::Vec2f>(y, x) * static_cast<float>(1.0 - blend);
        }
        row[x] = value;
      }
    }
    return cv::checkRange(out);
  }

  Fit& fit_;
  const Region& region_;
  const cv::Rect& rect_;
  const cv::Mat& base_;
  const Anchors& anchors_;
  const CancelCallback& cancel_;
  const std::vector<cv::Point2f>* edge_points_ = nullptr;
  cv::Point2d u_, normal_, mid_;
  bool outer_first_ = false;
  std::array<std::vector<int>, 2> chains_;
  std::array<cv::Mat, 2> passes_;
};

}  // namespace

bool FitFeatureReference(const UhdFeatureGeometry& geometry, int index, const Region& region,
                         const cv::Rect& rect, const cv::Mat& base, cv::Mat& out,
                         const CancelCallback& cancel, bool use_automatic_mouth, cv::Matx23d* pose_out) {
  if (pose_out != nullptr) *pose_out = cv::Matx23d::zeros();
  if (IsMouth(index) && use_automatic_mouth) {
    return FitAutomaticMouthMap(geometry, region, rect, base, cv::Mat(), cv::Mat(), out, nullptr, cancel);
  }
  const auto n = static_cast<std::size_t>(kUhdLandmarkCount);
  if (geometry.source.size() != n || geometry.neutral.size() != n || geometry.edited.size() != n)
    return false;
  const Feature& source = region.source;
  Fit fit{geometry, MovedLandmarks(geometry), cv::Point2d(source.centre.x, source.centre.y), source.width};
  fit.limit = std::min(0.65 * fit.w, 64.0);
  const cv::Point2d radii = ReachRadii(fit, region);
  if (!IsMouth(index)) {
    fit.pose = BasePose(fit, base, radii);
    if (pose_out != nullptr) *pose_out = fit.pose;
  }
  const Anchors anchors = PoseAnchors(fit, radii);
  const double blend = LipModelBlend(index, region);
  cv::Mat plain;
  if (blend < 1.0) {
    if (!FitPlainSpline(fit, index, region, rect, base, anchors, cancel, plain)) return false;
    if (!IsMouth(index) || blend <= 0.0) {
      out = plain;
      return true;
    }
  }
  return LipModel(fit, region, rect, base, anchors, cancel).Build(plain, blend, out);
}

}  // namespace quorbelix::uhd
