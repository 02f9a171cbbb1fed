#include "detail/features/feature_reference_fit.h"

#include <algorithm>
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
  const Feature& moved_read = region.moved;
  Fit fit{geometry, MovedLandmarks(geometry), cv::Point2d(source.centre.x, source.centre.y), source.width};
  const double w = fit.w;
  fit.limit = std::min(0.65 * w, 64.0);
  double rx = 0.0;
  double ry = 0.0;
  for (const Feature* read : {&source, &moved_read}) {
    if (!read->usable) continue;
    for (const cv::Point2f& p : read->outer) {
      rx = std::max(rx, std::abs(p.x - fit.c.x));
      ry = std::max(ry, std::abs(p.y - fit.c.y));
    }
  }
  const double margin = 0.08 * w < 3.0 ? 8.0 : std::min(0.08 * w, 32.0) + 5.0;
  rx += margin;
  ry += margin;

  if (!IsMouth(index)) {
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Matx32d rhs = cv::Matx32d::zeros();
    int samples = 0;
    bool nonzero = false;
    for (double s : {1.0, 1.25}) {
      for (int k = 0; k < 32; ++k) {
        const double t = k * CV_PI / 16.0;
        const cv::Point2d q = fit.c + s * cv::Point2d(rx * std::cos(t), ry * std::sin(t));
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
    if (nonzero && samples >= 6 && cv::solve(cv::Mat(normal), cv::Mat(rhs), x, cv::DECOMP_SVD) &&
        cv::checkRange(x)) {
      const cv::Matx22d a(x.at<double>(0, 0), x.at<double>(1, 0), x.at<double>(0, 1), x.at<double>(1, 1));
      const cv::Vec2d b(x.at<double>(2, 0), x.at<double>(2, 1));
      const cv::Vec2d offset = b - a * cv::Vec2d(fit.c.x, fit.c.y);
      fit.pose = cv::Matx23d(a(0, 0), a(0, 1), offset[0], a(1, 0), a(1, 1), offset[1]);
      if (pose_out != nullptr) *pose_out = fit.pose;
    }
  }

  std::vector<cv::Point2d> anchors;
  std::vector<cv::Point2d> anchor_values;
  for (int k = 0; k < 16; ++k) {
    const double t = k * CV_PI / 8.0;
    const cv::Point2d offset(rx * std::cos(t), ry * std::sin(t));
    anchors.push_back(offset / w);
    anchor_values.push_back(ApplyPose(fit.pose, fit.c + offset));
  }

  double blend = 0.0;
  if (IsMouth(index) && region.reliable && source.usable && moved_read.usable) {
    const double d = static_cast<double>(moved_read.opening) - source.opening;
    blend = SmoothUnit(d - 1.0) *
            SmoothUnit((d / std::max(static_cast<double>(moved_read.opening), 1.0) - 0.3) / 0.3);
  }
  cv::Mat plain;
  if (blend < 1.0) {
    if (!IsMouth(index)) {
      for (int i = 24 * index; i <= 24 * index + 21; i += 3) fit.Landmark(i);
      if (source.iris_visibility > 0.5f && region.neutral.iris_visibility > 0.5f &&
          region.edited.iris_visibility > 0.5f) {
        fit.Landmark(197 + index);
      }
    } else {
      for (int i = 48; i <= 81; i += 3) fit.Landmark(i);
      const float ratio =
          region.neutral.opening > 0.0f ? region.edited.opening / region.neutral.opening : 0.0f;
      if (source.opening > 2.0f && region.neutral.opening > 2.0f && ratio > 0.5f && ratio < 2.0f) {
        for (int i = 84; i <= 104; i += 4) fit.Landmark(i);
      }
    }
    if (fit.failed || !SolveFeatureMap(fit.positions, fit.values, anchors, fit.c, w, rect, base, plain,
                                       cancel, 0.008, anchor_values)) {
      return false;
    }
    if (!IsMouth(index) || blend <= 0.0) {
      out = plain;
      return true;
    }
  }

  // Two-pass lip model.
  const cv::Point2d a = fit.Moved(48);
  const cv::Point2d b = fit.Moved(66);
  const cv::Point2d l = b - a;
  const double length = cv::norm(l);
  if (length < 4.0) return false;
  const cv::Point2d u = l / length;
  const cv::Point2d nrm(-u.y, u.x);
  const cv::Point2d mid = (a + b) * 0.5;
  const auto along = [&](cv::Point2d p) { return u.dot(p - mid); };
  const auto across = [&](cv::Point2d p) { return nrm.dot(p - mid); };
  const auto sum_across = [&](int first, int last) {
    double sum = 0.0;
    for (int i = first; i <= last; ++i) sum += across(fit.Moved(i));
    return sum;
  };
  const bool outer_first = sum_across(49, 65) > sum_across(67, 83);
  const bool inner_first = sum_across(85, 95) > sum_across(97, 107);
  const bool flip = outer_first != inner_first;
  std::vector<int> chain_a;
  std::vector<int> chain_b;
  for (int j = 84; j <= 96; ++j) chain_a.push_back(j);
  for (int j = 96; j <= 107; ++j) chain_b.push_back(j);
  chain_b.push_back(84);
  if (flip) std::swap(chain_a, chain_b);
  const std::vector<cv::Point2f> edge_points = PhotographedLipEdge(region);
  if (edge_points.size() != 24) return false;
  const auto edge = [&](int j) {
    const cv::Point2f p = edge_points[static_cast<std::size_t>(j - 84)];
    return cv::Point2d(p.x, p.y);
  };
  std::array<cv::Mat, 2> passes;
  for (int pass = 0; pass < 2; ++pass) {
    fit.Clear();
    const std::vector<int>& chain = pass == 0 ? chain_a : chain_b;
    Profile profile;
    for (int j : chain) profile.entries.emplace_back(along(edge(j)), fit.Source(j) - edge(j));
    profile.Sort();
    const int first = pass == 0 ? 19 : 1;
    const int last = pass == 0 ? 35 : 17;
    for (int k = 0; k < 36; ++k) {
      if (k >= first && k <= last) {
        const cv::Point2d m = fit.Moved(48 + k);
        if (!std::isfinite(m.x) || !std::isfinite(m.y) || !Inside(m)) return false;
        fit.positions.push_back((m - fit.c) / w);
        fit.values.push_back(profile.At(along(m)));
      } else {
        fit.Landmark(48 + k);
      }
    }
    if (fit.failed) return false;
    for (int j : chain) {
      const cv::Point2d e = edge(j);
      const cv::Point2d v = fit.Source(j) - e;
      if (!std::isfinite(e.x) || !std::isfinite(e.y) || !Inside(e) || cv::norm(v) > fit.limit) return false;
      fit.positions.push_back((e - fit.c) / w);
      fit.values.push_back(v);
    }
    if (!SolveFeatureMap(fit.positions, fit.values, anchors, fit.c, w, rect, base,
                         passes[static_cast<std::size_t>(pass)], cancel, 0.008, {})) {
      return false;
    }
  }
  Profile centre;
  const auto add_centre = [&](cv::Point2d p) {
    centre.entries.emplace_back(along(p), cv::Point2d(across(p), 0.0));
  };
  add_centre(fit.Moved(84));
  add_centre(fit.Moved(96));
  for (int k = 0; k <= 10; ++k) add_centre((fit.Moved(85 + k) + fit.Moved(107 - k)) * 0.5);
  centre.Sort();
  const double band = std::clamp(0.25 * moved_read.opening, 1.0, 4.0);
  base.copyTo(out);
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    if (y % 16 == 0 && CancelRequested(cancel)) return false;
    cv::Vec2f* row = out.ptr<cv::Vec2f>(y);
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      const cv::Point2d q(x, y);
      const double s = across(q) - centre.At(along(q)).x;
      const double signed_s = outer_first ? s : -s;
      const double t = SmoothUnit((band + signed_s) / (2.0 * band));
      cv::Vec2f value = passes[0].at<cv::Vec2f>(y, x) * static_cast<float>(t) +
                        passes[1].at<cv::Vec2f>(y, x) * static_cast<float>(1.0 - t);
      if (!plain.empty()) {
        value =
            value * static_cast<float>(blend) + plain.at<cv::Vec2f>(y, x) * static_cast<float>(1.0 - blend);
      }
      row[x] = value;
    }
  }
  return cv::checkRange(out);
}

}  // namespace quorbelix::uhd
