#include "detail/features/uhd_source_only_warp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <span>

#include "detail/features/automatic_mouth_map.h"
#include "detail/features/feature_planes.h"
#include "detail/features/feature_reference_fit.h"
#include "detail/features/uhd_feature_masks.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_shapes.h"
#include "detail/flow/flow_scratch.h"
#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"
#include "imaging/task_group.h"

namespace quorbelix {
namespace {

using uhd::SmoothUnit;

constexpr int kSize = kUhdCropSize;

cv::Mat Zeros1() { return cv::Mat::zeros(kSize, kSize, CV_32F); }

// A crop-sized plane of the feature plane store (feature_planes.h), whose pages are mapped already,
// so that filling it costs no page faults; set to `value` when one is given. Only for the
// builder's working planes, which are gone when the warp is built.
cv::Mat KeptPlane(int type, std::optional<double> value = std::nullopt) {
  cv::Mat plane = ImageFrom(FeaturePlaneAllocator(), cv::Size(kSize, kSize), type);
  if (value) plane.setTo(*value);
  return plane;
}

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

// The rectangle an Automatic mouth is fitted in, from its moved-only and joint mask rectangles.
cv::Rect AutomaticFit(const cv::Rect& moved, const cv::Rect& joint) { return Grow(Union(moved, joint), 12); }

bool ValidBase(const cv::Mat* base) {
  return base == nullptr ||
         (base->rows == kSize && base->cols == kSize && base->type() == CV_32FC2 && AllFinite(*base));
}

bool ValidRequest(const UhdSourceOnlyWarpRequest& request) {
  const double width = request.mouth_edge_width;
  const UhdFeaturePixelPolicy& policy = request.policy;
  return std::isfinite(width) && width >= 0.5 && width <= 8.0 && policy.mouth >= 0 && policy.mouth <= 2 &&
         policy.eyes >= 0 && policy.eyes <= 1 && ValidBase(request.base);
}

// One feature on its way from its masks to an accepted map. The "moved" support and signed
// distance cover the moved feature alone; the "joint" ones cover the source feature as well.
struct RegionFit {
  int index = 0;
  bool automatic = false;  // the Automatic mouth
  uhd::Region region;
  cv::Mat moved_support, moved_distance, joint_support;
  cv::Rect moved_rect, joint_rect, fit;
  cv::Mat outside;  // where the moved support is 0
  cv::Mat map, surface, pose_field;
  cv::Mat interior, lip, hand_over;
  float opening_weight = 0.0f;
  cv::Mat support;  // where the map is written
  cv::Rect work;
};

}  // namespace

// What a warp's build reads of the geometry and the policy alone: the unselected features'
// supports, the cheek clip, and each selected feature's region and masks.
struct UhdSourceOnlyWarpGeometry::Parts {
  const UhdFeatureGeometry* geometry = nullptr;  // the geometry they were made for
  UhdFeaturePixelPolicy policy;
  cv::Mat unselected, unselected_mask, selected;
  std::array<cv::Mat, 2> eye_supports;
  std::optional<uhd::CheekClip> cheek_clip;
  // Per selected feature (see RegionSelected): its region's status, and the fit with its region
  // and (for a reliable region) its masks.
  std::array<Status, 3> region_status;
  std::array<RegionFit, 3> regions;
};

UhdSourceOnlyWarpGeometry::UhdSourceOnlyWarpGeometry() = default;
UhdSourceOnlyWarpGeometry::~UhdSourceOnlyWarpGeometry() = default;
UhdSourceOnlyWarpGeometry::UhdSourceOnlyWarpGeometry(UhdSourceOnlyWarpGeometry&&) noexcept = default;
UhdSourceOnlyWarpGeometry& UhdSourceOnlyWarpGeometry::operator=(UhdSourceOnlyWarpGeometry&&) noexcept =
    default;
bool UhdSourceOnlyWarpGeometry::ready() const noexcept { return parts != nullptr; }

namespace {

bool SamePolicy(const UhdFeaturePixelPolicy& a, const UhdFeaturePixelPolicy& b) {
  return a.mouth == b.mouth && a.eyes == b.eyes && a.automatic_source == b.automatic_source;
}

bool RegionSelected(int i, const UhdFeaturePixelPolicy& policy) {
  return i < 2 ? policy.eyes == 1 : policy.mouth != 2;
}

// Builds one warp: fits each selected feature into a copy of the base field, checks the whole
// field, then carries the boundary of eyes that could not be guided. Every step that can be
// cancelled returns a Status; a feature that cannot be used is skipped and counted as rejected.
class SourceOnlyWarpBuilder {
 public:
  SourceOnlyWarpBuilder(const UhdFeatureGeometry& geometry, const UhdSourceOnlyWarpRequest& request,
                        UhdSourceOnlyWarpDiagnostics& diagnostics)
      : geometry_(geometry),
        request_(request),
        policy_(request.policy),
        cancel_(request.cancel),
        diag_(diagnostics) {}

  Status Run() {
    Status status = Prepare();
    if (!status.ok()) return status;
    for (int i = 0; i < 3; ++i) {
      if (!RegionSelected(i, policy_)) continue;
      status = FitRegion(i);
      if (!status.ok()) return status;
    }
    if (CancelRequested(cancel_)) return uhd::CancelledFeature();
    if (diag_.guided_regions > 0 && WholeFieldFails()) ResetToBase();
    if (policy_.eyes == 1) {
      for (int eye = 0; eye < 2; ++eye) {
        if (eye_guided_[static_cast<std::size_t>(eye)]) continue;
        status = CarryEyeBoundary(eye);
        if (!status.ok()) return status;
      }
    }
    diag_.rejected_regions = diag_.selected_regions - diag_.guided_regions;
    diag_.automatic_mouth_fallback = policy_.mouth == 0 && !automatic_in_use_ ? 1 : 0;
    return Status::Ok();
  }

  void Write(UhdSourceOnlyWarp& out) const {
    out.weight = weight_.mul(attenuation_);
    if (diag_.guided_regions > 0) {
      if (!hand_over_.empty()) out.hand_over = hand_over_;
      if (!interior_.empty()) out.interior = interior_;
    }
    out.warp = field_;
    out.validity = validity_;
  }

  // The parts that read the geometry and the policy alone, with each selected feature's region and
  // masks, moved into `out`.
  Status MakeGeometryParts(UhdSourceOnlyWarpGeometry::Parts& out) {
    Status status = GeometryParts();
    if (!status.ok()) return status;
    for (int i = 0; i < 3; ++i) {
      if (!RegionSelected(i, policy_)) continue;
      RegionFit& r = out.regions[static_cast<std::size_t>(i)];
      r = NewFit(i);
      Status& region = out.region_status[static_cast<std::size_t>(i)];
      region = uhd::SourceOnlyRegionGeometry(geometry_, i, r.region);
      if (region.ok() && r.region.reliable) BuildMasks(r);
    }
    out.geometry = &geometry_;
    out.policy = policy_;
    out.unselected = std::move(unselected_);
    out.unselected_mask = std::move(unselected_mask_);
    out.selected = std::move(selected_);
    out.eye_supports = std::move(eye_supports_);
    out.cheek_clip = std::move(cheek_clip_);
    return Status::Ok();
  }

 private:
  Status GeometryParts() {
    Status status = uhd::UnselectedFeatureSupport(geometry_, policy_, unselected_, cancel_, &eye_supports_);
    if (!status.ok()) return status;
    // Each expression writes every value of the kept plane it is given.
    unselected_mask_ = KeptPlane(CV_8U);
    unselected_mask_ = unselected_ > 0.0f;
    selected_ = KeptPlane(CV_32F);
    selected_ = 1.0f - unselected_;
    return Status::Ok();
  }

  // Takes the parts made ahead for this geometry and policy, if the request gives them.
  bool TakeGeometryParts() {
    UhdSourceOnlyWarpGeometry* ahead = request_.geometry_ahead;
    if (ahead == nullptr || !ahead->ready() || ahead->parts->geometry != &geometry_ ||
        !SamePolicy(ahead->parts->policy, policy_)) {
      return false;
    }
    prepared_ = std::move(ahead->parts);
    unselected_ = std::move(prepared_->unselected);
    unselected_mask_ = std::move(prepared_->unselected_mask);
    selected_ = std::move(prepared_->selected);
    eye_supports_ = std::move(prepared_->eye_supports);
    cheek_clip_ = std::move(prepared_->cheek_clip);
    return true;
  }

  Status Prepare() {
    if (!TakeGeometryParts()) {
      const Status status = GeometryParts();
      if (!status.ok()) return status;
    }
    base_ = request_.base != nullptr ? *request_.base : cv::Mat::zeros(kSize, kSize, CV_32FC2);
    field_ = base_.clone();
    validity_ = Zeros1();
    weight_ = KeptPlane(CV_32F, 0.0);
    auto_weight_ = KeptPlane(CV_32F, 0.0);
    feature_weight_ = KeptPlane(CV_32F, 0.0);
    claimed_ = KeptPlane(CV_8U, 0.0);
    attenuation_ = KeptPlane(CV_32F, 1.0);
    moved_points_ = uhd::MovedLandmarks(geometry_);
    return Status::Ok();
  }

  // A fit of feature i, not yet begun.
  RegionFit NewFit(int i) const {
    RegionFit r;
    r.index = i;
    r.automatic = i == 2 && policy_.mouth == 0;
    return r;
  }

  Status FitRegion(int i) {
    ++diag_.selected_regions;
    if (CancelRequested(cancel_)) return uhd::CancelledFeature();
    // Parts made ahead hold every selected feature's region, with its masks when it is reliable.
    const bool made_ahead = prepared_ != nullptr;
    RegionFit r = made_ahead ? std::move(prepared_->regions[static_cast<std::size_t>(i)]) : NewFit(i);
    const Status status = made_ahead ? prepared_->region_status[static_cast<std::size_t>(i)]
                                     : uhd::SourceOnlyRegionGeometry(geometry_, i, r.region);
    if (!status.ok()) return status;
    if (r.region.source.reliability < 1.0f) ++diag_.unreliable_source_regions;
    diag_.region_reliability[static_cast<std::size_t>(i)] = r.region.reliability;
    if (!r.region.reliable) return Status::Ok();

    // The Automatic mouth's spline reads the geometry and the field, which the masks leave alone,
    // so it is solved on a task while they are built; it polls nothing and enters no row loop.
    uhd::AutomaticMouthSpline spline;
    std::exception_ptr spline_error;
    TaskGroup ahead;
    if (r.automatic) {
      ahead.Run([&] {
        try {
          spline = uhd::SolveAutomaticMouthSpline(geometry_, r.region, field_);
        } catch (...) {
          spline_error = std::current_exception();
        }
      });
    }
    if (!made_ahead) BuildMasks(r);
    if (OverlapsUnselected(r)) return Status::Ok();
    ahead.Wait();
    if (spline_error) std::rethrow_exception(spline_error);
    if (!FitMap(r, spline)) return CancelRequested(cancel_) ? uhd::CancelledFeature() : Status::Ok();
    if (i == 2) MouthInteriorAndLip(r);
    if (!r.automatic && !RelaxTowardBase(r)) return uhd::CancelledFeature();
    BuildSupport(r);
    bool accepted = true;
    if (r.automatic) {
      if (!InspectAutomaticMouth(r)) return uhd::CancelledFeature();
    } else {
      accepted =
          uhd::BoundedSamplingMap(r.map, r.support, r.work, std::min(0.65 * r.region.source.width, 64.0),
                                  r.pose_field.empty() ? nullptr : &r.pose_field);
    }
    if (!accepted) return Status::Ok();
    Accept(r);
    WriteRegion(r);
    return Status::Ok();
  }

  void BuildMasks(RegionFit& r) {
    const bool cheek = r.automatic && uhd::HasCheekGeometry(geometry_);
    uhd::SourceOnlyMaskSet moved, joint;
    uhd::SourceOnlyMaskPair(r.region, false, cheek, moved, joint, FeaturePlaneAllocator());
    r.moved_support = moved.support;
    r.moved_distance = moved.distance;
    r.moved_rect = moved.rect;
    r.joint_support = joint.support;
    r.joint_rect = joint.rect;
    ClipCheekSupport(r.index, r.moved_support, true);
    if (r.automatic) {
      // The written support (see BuildSupport) starts as the finished moved support and is
      // clipped like the joint one, so the two clips share their outline distances.
      r.moved_support = r.moved_support.mul(selected_);
      r.support = KeptPlane(CV_32F);
      r.moved_support.copyTo(r.support);
      ClipCheekSupports(r.index, {&r.joint_support, &r.support});
    } else {
      ClipCheekSupport(r.index, r.joint_support, false);
      r.moved_support = r.moved_support.mul(selected_);
    }
    r.joint_support = r.joint_support.mul(selected_);
    r.fit = r.automatic ? AutomaticFit(r.moved_rect, r.joint_rect) : r.moved_rect;
  }

  // The cheek clip of the Automatic mouth, its geometry prepared on first use and kept for the
  // other supports of this warp.
  void ClipCheekSupport(int index, cv::Mat& support, bool skip_mouth_clip) {
    if (index != 2 || policy_.mouth != 0) return;
    uhd::ClipCheekSupport(CheekClipOfWarp(), index, policy_, support, skip_mouth_clip);
  }
  void ClipCheekSupports(int index, std::initializer_list<cv::Mat*> supports) {
    if (index != 2 || policy_.mouth != 0) return;
    uhd::ClipCheekSupports(CheekClipOfWarp(), index, policy_, std::span<cv::Mat* const>(supports));
  }
  const uhd::CheekClip& CheekClipOfWarp() {
    if (!cheek_clip_) cheek_clip_ = uhd::PrepareCheekClip(geometry_, &eye_supports_);
    return *cheek_clip_;
  }

  // A feature whose fit rectangle reaches an unselected feature is left to the decoder.
  bool OverlapsUnselected(const RegionFit& r) const {
    for (int y = r.fit.y; y < r.fit.y + r.fit.height; ++y) {
      for (int x = r.fit.x; x < r.fit.x + r.fit.width; ++x) {
        if (r.moved_distance.at<float>(y, x) >= 0.0f && unselected_.at<float>(y, x) > 0.001f) return true;
      }
    }
    return false;
  }

  bool FitMap(RegionFit& r, const uhd::AutomaticMouthSpline& spline) const {
    r.outside = r.moved_support <= 0.0f;
    if (r.automatic) {
      r.map = KeptPlane(CV_32FC2);  // the fit writes every value
      return uhd::FitAutomaticMouthMap(geometry_, r.region, r.fit, field_, r.outside, unselected_mask_, r.map,
                                       &r.surface, cancel_, &spline, request_.mouth_spline);
    }
    cv::Matx23d pose;
    const bool fitted =
        uhd::FitFeatureReference(geometry_, r.index, r.region, r.fit, base_, r.map, cancel_, false, &pose);
    if (fitted && cv::norm(cv::Mat(pose), cv::NORM_INF) > 0.0) r.pose_field = uhd::PoseField(pose);
    return fitted;
  }

  void MouthInteriorAndLip(RegionFit& r) const {
    r.interior = uhd::MouthInterior(geometry_, r.region, static_cast<float>(request_.mouth_edge_width),
                                    policy_.mouth == 0);
    r.opening_weight = uhd::MouthOpening(r.region);
    if (!(r.opening_weight > 0.0f)) return;
    r.lip = cv::Mat(kSize, kSize, CV_32F, cv::Scalar(-1000.0f));
    for (int y = r.fit.y; y < r.fit.y + r.fit.height; ++y) {
      for (int x = r.fit.x; x < r.fit.x + r.fit.width; ++x) {
        r.lip.at<float>(y, x) = static_cast<float>(uhd::SignedDistance(r.region.moved.outer, At(x, y)));
      }
    }
  }

  // Outside the moved feature the fitted map starts from the base; the seam between them is
  // then relaxed. False when cancelled.
  bool RelaxTowardBase(RegionFit& r) const {
    const cv::Mat reference = r.map.clone();
    for (int y = r.fit.y; y < r.fit.y + r.fit.height; ++y) {
      for (int x = r.fit.x; x < r.fit.x + r.fit.width; ++x) {
        if (r.moved_distance.at<float>(y, x) < 0.0f || r.moved_support.at<float>(y, x) <= 0.0f)
          r.map.at<cv::Vec2f>(y, x) = base_.at<cv::Vec2f>(y, x);
      }
    }
    return RelaxSeam(r.map, reference, base_, r.moved_support, r.moved_distance, r.lip, r.opening_weight,
                     r.fit, cancel_);
  }

  // The support the map is written under; a Warp Source Only mouth hands what crosses the lip
  // line to the interior.
  void BuildSupport(RegionFit& r) {
    if (!r.automatic) r.support = r.moved_support.clone();  // the Automatic mouth's was made with its masks
    cv::max(r.support, r.joint_support, r.support);
    r.work = Union(r.fit, r.joint_rect);
    if (r.index != 2 || policy_.mouth != 1 || r.interior.empty()) return;
    const cv::Mat crossing = LipCrossing(r.map, r.support, r.work, r.region);
    r.hand_over = Zeros1();
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const float in = r.interior.at<float>(y, x);
        const float cr = crossing.at<float>(y, x);
        if (in < 1.0f && cr > in) r.hand_over.at<float>(y, x) = (cr - in) / (1.0f - in);
      }
    }
    cv::max(r.interior, crossing, r.interior);
    r.support.setTo(0.0f, r.interior >= 0.999f);
  }

  // Inspects the Automatic mouth map for folds, repairs them or hands them to the generated
  // interior. False when cancelled.
  bool InspectAutomaticMouth(RegionFit& r) {
    if (r.interior.empty()) r.interior = Zeros1();
    cv::Mat moved_aperture = uhd::ApertureCoverage(r.region.moved.inner) > 0.0f;
    cv::dilate(moved_aperture, moved_aperture, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    const cv::Mat core = r.moved_distance >= -0.6f * r.region.source.width;
    cv::Mat inspection = core.clone();
    inspection.setTo(0, moved_aperture);
    uhd::AutomaticMouthQuality quality =
        uhd::InspectAutomaticMouthMap(r.map, r.support, r.interior, field_, r.work, inspection);
    if (!quality.folds.empty()) {
      int handed = 0;
      const uhd::AutomaticMouthRepairRequest repair{r.support, field_,           r.work,     r.surface,
                                                    r.outside, unselected_mask_, inspection, cancel_};
      const bool repaired = uhd::RepairAutomaticMouthMap(repair, r.map, r.interior, quality, handed);
      diag_.automatic_mouth_generated_cells += handed;
      if (CancelRequested(cancel_)) return false;
      if (!repaired) {
        if (!uhd::ResidualFoldsAcceptable(quality, core)) {
          diag_.automatic_mouth_generated_cells += uhd::HandFoldsToGenerated(quality.folds, r.interior);
        }
        known_folds_ = quality.folds;
      }
    }
    diag_.automatic_mouth_distortion = quality.distortion;
    if (cv::countNonZero(r.interior) == 0) {
      r.interior.release();
    } else {
      r.support.setTo(0.0f, r.interior >= 0.999f);
      r.hand_over = r.interior.clone();
    }
    return true;
  }

  void Accept(const RegionFit& r) {
    cv::max(weight_, r.support, weight_);
    cv::Mat& kind_weight = r.automatic ? auto_weight_ : feature_weight_;
    cv::max(kind_weight, r.support, kind_weight);
    ++diag_.guided_regions;
    if (r.automatic) automatic_in_use_ = true;
    if (r.index < 2) {
      eye_guided_[static_cast<std::size_t>(r.index)] = true;
      if (!r.pose_field.empty()) {
        if (pose_acc_.empty()) pose_acc_ = cv::Mat::zeros(kSize, kSize, CV_32FC2);
        cv::Mat near = r.support > 0.0f;
        cv::dilate(near, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
        r.pose_field.copyTo(pose_acc_, near);
      }
    }
    if (!r.hand_over.empty()) {
      if (hand_over_.empty()) hand_over_ = Zeros1();
      if (interior_.empty()) interior_ = Zeros1();
      cv::max(hand_over_, r.hand_over, hand_over_);
      if (!r.interior.empty()) cv::max(interior_, r.interior, interior_);
    }
  }

  // Writes the accepted map into the field with its validity: samples that leave the crop,
  // eyelids whose aperture the photograph does not match, an opening mouth the photograph cannot
  // fill and unreliable features count less.
  void WriteRegion(const RegionFit& r) {
    const int i = r.index;
    const bool opens = i == 2 && r.region.edited.opening > r.region.neutral.opening +
                                                               std::max(0.4f * r.region.source.opening, 2.0f);
    // The apertures are read by the eyes and by an opening Warp Source Only mouth alone.
    const bool mouth_aperture = i == 2 && policy_.mouth == 1 && opens;
    const cv::Mat moved_aperture =
        i < 2 || mouth_aperture ? uhd::ApertureCoverage(MovedContour(moved_points_, i == 2 ? 84 : 24 * i))
                                : cv::Mat();
    const cv::Mat source_aperture = i < 2 ? uhd::ApertureCoverage(r.region.source.inner) : cv::Mat();
    const cv::Rect area = uhd::ClipToCrop(r.work);
    // A pixel reads and writes only its own field, validity and claim, so the rows run on the row
    // loop; a conflict anywhere marks the warp.
    std::atomic<bool> conflict{false};
    ForRows(area.height, area.width, [&](const cv::Range& rows) {
      for (int y = area.y + rows.start; y < area.y + rows.end; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
          if (!(r.support.at<float>(y, x) > 0.0f) && weight_.at<float>(y, x) > 0.0f) continue;
          const cv::Vec2f f = r.map.at<cv::Vec2f>(y, x);
          cv::Vec2f& field = field_.at<cv::Vec2f>(y, x);
          if (claimed_.at<std::uint8_t>(y, x) != 0 && cv::norm(f - field) > 0.0001)
            conflict.store(true, std::memory_order_relaxed);
          field = f;
          float v = SampleInside(x, y, f) ? 1.0f : 0.0f;
          if (mouth_aperture) v *= 1.0f - (1.0f - r.opening_weight) * moved_aperture.at<float>(y, x);
          if (i < 2) {
            const float sa =
                SampleClamped1(source_aperture, static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]);
            v *= 1.0f - std::abs(moved_aperture.at<float>(y, x) - sa);
          }
          if (!r.automatic && r.region.reliability < 1.0f) v *= r.region.reliability;
          if (r.automatic && unselected_.at<float>(y, x) >= 1.0f) v = 0.0f;
          validity_.at<float>(y, x) = v;
          if (r.moved_distance.at<float>(y, x) >= 0.0f) claimed_.at<std::uint8_t>(y, x) = 255;
        }
      }
    });
    if (conflict.load()) conflict_ = true;
    if (r.region.reliability < 1.0f) {
      cv::Mat part = attenuation_(area);
      cv::min(part, r.region.reliability, part);
    }
  }

  // The joined field fails when two features claimed one pixel differently, when it does not
  // resample soundly, or when the Automatic mouth gained folds from its neighbours.
  bool WholeFieldFails() const {
    if (conflict_) return true;
    const cv::Rect crop(0, 0, kSize, kSize);
    if (!uhd::BoundedSamplingMap(field_, feature_weight_, crop, 64.0,
                                 pose_acc_.empty() ? nullptr : &pose_acc_)) {
      return true;
    }
    if (!automatic_in_use_) return false;
    const uhd::AutomaticMouthQuality quality =
        uhd::InspectAutomaticMouthMap(field_, auto_weight_, interior_, base_, crop, cv::Mat());
    for (const cv::Point& fold : quality.folds) {
      if (std::find(known_folds_.begin(), known_folds_.end(), fold) == known_folds_.end()) return true;
    }
    return false;
  }

  void ResetToBase() {
    field_ = base_.clone();
    validity_.setTo(0.0f);
    weight_.setTo(0.0f);
    diag_.guided_regions = 0;
    automatic_in_use_ = false;
    eye_guided_ = {false, false};
  }

  // An eye that could not be guided keeps the base field's motion across its boundary: the base
  // is filled harmonically over the eye and carried when an affine map explains the fill.
  Status CarryEyeBoundary(int eye) {
    uhd::Region region;
    if (!uhd::SourceOnlyRegionGeometry(geometry_, eye, region).ok() || !region.source.usable)
      return Status::Ok();
    cv::Mat support, d1, p2, distance;
    cv::Rect r1, r2;
    uhd::SourceOnlyMasks(region, support, d1, r1, false, false, false);
    uhd::SourceOnlyMasks(region, p2, distance, r2, true, false, false);
    support = support.mul(1.0f - unselected_);
    const cv::Rect joined = Union(r1, r2);
    const cv::Rect carry = Grow(joined, 2);
    if (carry.width <= 2 || carry.height <= 2) return Status::Ok();
    cv::Mat crop = base_(carry).clone();
    cv::Mat mask = cv::Mat::zeros(carry.size(), CV_8U);
    const float reach = -std::clamp(0.08f * region.source.width, 3.0f, 64.0f);
    for (int y = 1; y < carry.height - 1; ++y) {
      for (int x = 1; x < carry.width - 1; ++x) {
        if (distance.at<float>(y + carry.y, x + carry.x) >= reach) mask.at<std::uint8_t>(y, x) = 255;
      }
    }
    if (!uhd::SolveHarmonic(crop, mask, cancel_)) return uhd::CancelledFeature();
    if (!(AffineResidual(crop, mask) <= 0.1 * region.source.width)) return Status::Ok();
    bool written = false;
    for (int y = joined.y; y < joined.y + joined.height; ++y) {
      for (int x = joined.x; x < joined.x + joined.width; ++x) {
        if (!(support.at<float>(y, x) > 0.0f) || weight_.at<float>(y, x) > 0.0f) continue;
        const cv::Vec2f v = crop.at<cv::Vec2f>(y - carry.y, x - carry.x);
        field_.at<cv::Vec2f>(y, x) = v;
        validity_.at<float>(y, x) = SampleInside(x, y, v) ? 1.0f : 0.0f;
        written = true;
      }
    }
    if (written) ++diag_.boundary_carried_regions;
    return Status::Ok();
  }

  // The largest distance of the masked field from its least-squares affine fit; infinity when
  // the fit cannot be solved.
  static double AffineResidual(const cv::Mat& crop, const cv::Mat& mask) {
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
    cv::Mat sol;
    if (!cv::solve(cv::Mat(normal), cv::Mat(rhs), sol, cv::DECOMP_SVD) || !cv::checkRange(sol)) {
      return std::numeric_limits<double>::infinity();
    }
    double residual = 0.0;
    for (int y = 0; y < crop.rows; ++y) {
      for (int x = 0; x < crop.cols; ++x) {
        if (mask.at<std::uint8_t>(y, x) == 0) continue;
        const cv::Vec2f v = crop.at<cv::Vec2f>(y, x);
        const double ax = sol.at<double>(0, 0) + sol.at<double>(1, 0) * x + sol.at<double>(2, 0) * y;
        const double ay = sol.at<double>(0, 1) + sol.at<double>(1, 1) * x + sol.at<double>(2, 1) * y;
        residual = std::max(residual, std::hypot(v[0] - ax, v[1] - ay));
      }
    }
    return residual;
  }

  const UhdFeatureGeometry& geometry_;
  const UhdSourceOnlyWarpRequest& request_;
  const UhdFeaturePixelPolicy& policy_;
  const CancelCallback& cancel_;
  UhdSourceOnlyWarpDiagnostics& diag_;
  cv::Mat base_, unselected_, unselected_mask_;
  cv::Mat selected_;                     // 1 - unselected_
  std::array<cv::Mat, 2> eye_supports_;  // the unselected eyes' narrow supports
  std::optional<uhd::CheekClip> cheek_clip_;
  std::unique_ptr<UhdSourceOnlyWarpGeometry::Parts> prepared_;  // what was made ahead, once taken
  std::vector<Point2d> moved_points_;
  cv::Mat field_, validity_, weight_, auto_weight_, feature_weight_, claimed_, pose_acc_, attenuation_;
  cv::Mat hand_over_, interior_;
  std::vector<cv::Point> known_folds_;
  std::array<bool, 2> eye_guided_{false, false};
  bool automatic_in_use_ = false;
  bool conflict_ = false;
};

}  // namespace

Status BuildUhdSourceOnlyWarp(const UhdFeatureGeometry& geometry, const UhdSourceOnlyWarpRequest& request,
                              UhdSourceOnlyWarp& out) {
  out = UhdSourceOnlyWarp{};
  if (!ValidRequest(request)) return uhd::InvalidFeature();
  SourceOnlyWarpBuilder builder(geometry, request, out.diagnostics);
  const Status status = builder.Run();
  if (status.ok()) builder.Write(out);
  return status;
}

void PrepareUhdSourceOnlyWarpGeometry(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                      UhdSourceOnlyWarpGeometry& out) noexcept {
  out.parts.reset();
  try {
    const UhdSourceOnlyWarpRequest request{policy, nullptr, 2.0, {}, nullptr, nullptr};
    if (!ValidRequest(request)) return;
    UhdSourceOnlyWarpDiagnostics unused;
    SourceOnlyWarpBuilder builder(geometry, request, unused);
    auto parts = std::make_unique<UhdSourceOnlyWarpGeometry::Parts>();
    if (builder.MakeGeometryParts(*parts).ok()) out.parts = std::move(parts);
  } catch (...) {
    // Out of memory or an OpenCV error: the warp makes these parts itself, and meets it there.
  }
}

bool PrepareAutomaticMouthSpline(const UhdFeatureGeometry& geometry, const cv::Mat& base,
                                 uhd::FeatureMapValues& out) {
  uhd::Region region;
  if (!uhd::SourceOnlyRegionGeometry(geometry, 2, region).ok() || !region.reliable) return false;
  // The rectangle BuildMasks fits an Automatic mouth in.
  const bool cheek = uhd::HasCheekGeometry(geometry);
  const cv::Rect rect = AutomaticFit(uhd::SourceOnlyMaskRect(region, true, false, cheek),
                                     uhd::SourceOnlyMaskRect(region, false, false, cheek));
  if (rect.width < 3 || rect.height < 3) return false;
  uhd::AutomaticMouthSpline spline = uhd::SolveAutomaticMouthSpline(geometry, region, base);
  if (!spline.solved) return false;
  out.Publish(std::move(spline.weights), spline.centre, spline.scale, rect);
  return true;
}

}  // namespace quorbelix
