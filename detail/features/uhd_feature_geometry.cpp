/*
 * Turns landmark contours of the eyes and mouth into scored features, then into regions with a
 * pixel mask and a measure of how far two images differ under it. ReadFeature does the measuring,
 * RegionGeometry combines the source, neutral and edited reads, and SourceOnlyRegionGeometry and
 * Regions each build on its result. Scores multiply, so a zero in one factor makes the whole
 * region unreliable. The one state kept between calls is the caller's RegionShapes, which Regions
 * reuses without comparing it to the geometry passed in; the two must belong together.
 */
#include "detail/features/uhd_feature_geometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_regions.h"
#include "imaging/all_finite.h"
#include "imaging/polygon_distance.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

const char* UhdShapeGateName(UhdShapeGate gate) {
  switch (gate) {
    case UhdShapeGate::kWidth: return "width";
    case UhdShapeGate::kAspect: return "aspect";
    case UhdShapeGate::kInnerLip: return "inner-lip";
    case UhdShapeGate::kCompatibility: return "compatibility";
    default: return "none";
  }
}

Status MeasureUhdSourceRegionReliability(std::span<const Point2d> landmarks,
                                         std::array<float, 3>& reliabilities,
                                         std::array<UhdShapeGate, 3>* gates) {
  reliabilities.fill(0.0f);
  if (gates != nullptr) gates->fill(UhdShapeGate::kNone);
  if (landmarks.size() != static_cast<std::size_t>(kUhdLandmarkCount)) return uhd::InvalidFeature();
  for (int i = 0; i < 3; ++i) {
    const uhd::Feature read = uhd::ReadFeature(landmarks, i);
    reliabilities[i] = read.measured ? read.reliability : 0.0f;
    if (gates != nullptr) (*gates)[i] = read.measured ? read.gate : UhdShapeGate::kWidth;
  }
  return Status::Ok();
}

namespace uhd {

int OuterStart(int index) { return IsMouth(index) ? 48 : 24 * index; }
// For an eye this equals OuterStart, so its outer and inner contours are the same 24 points; only
// the mouth has two separate outlines.
int InnerStart(int index) { return IsMouth(index) ? 84 : 24 * index; }
int OuterCount(int index) { return IsMouth(index) ? 36 : 24; }
// An offset into the outer contour, not a landmark number: 18 for the mouth means landmark 48 + 18
// = 66. The other corner is at offset 0.
int CornerIndex(int index) { return IsMouth(index) ? 18 : 12; }

double SignedDistance(const std::vector<cv::Point2f>& contour, cv::Point2f p) {
  // An empty contour gives a huge positive value, which reads as deep inside, since positive
  // distances are inside.
  if (contour.empty()) return static_cast<double>(FLT_MAX);
  return PolygonSignedDistance(contour, p);
}

namespace {

bool InsideCrop(const Point2d& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.y >= 0.0 && p.x <= 511.0 && p.y <= 511.0;
}

// The caller must have checked the span length, as the indices are not checked here. On false, out
// holds only the points before the bad one, so ReadFeature reads into locals and keeps them once
// both contours succeed.
bool ReadContour(std::span<const Point2d> landmarks, int start, int count, std::vector<cv::Point2f>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const Point2d& p = landmarks[static_cast<std::size_t>(start + k)];
    if (!InsideCrop(p)) return false;
    out.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  return true;
}

float Length(cv::Point2f v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Compatibility of a neutral or edited read with the source read at scale e.
float Compatibility(const Feature& read, const Feature& source, float e) {
  if (!read.usable) return 0.0f;
  // The width ratio counts fully from 0.46 to 2.125 and not at all below 0.34 or above 2.875; a
  // centre shift starts to cost at 1.275 e and rules the read out at 1.725 e. With e = 100, a
  // width of 40 gives q = 0.4, midway along the lower ramp. FeatureScale keeps e above zero for a
  // measured source.
  const float q = read.width / e;
  return read.reliability * Smooth(0.34f, 0.46f, q) * (1.0f - Smooth(2.125f, 2.875f, q)) *
         (1.0f - Smooth(1.275f, 1.725f, Length(read.centre - source.centre) / e));
}

}  // namespace

// Fills the result in stages: measured is set once both contours lie in the crop and the size
// limits hold, usable only when the shape score is above zero. A measured but unusable read still
// has its contours, width and centre, which FeatureScale and the support mask rely on.
Feature ReadFeature(std::span<const Point2d> landmarks, int index) {
  Feature read;
  if (landmarks.size() != static_cast<std::size_t>(kUhdLandmarkCount)) return read;
  std::vector<cv::Point2f> outer;
  std::vector<cv::Point2f> inner;
  if (!ReadContour(landmarks, OuterStart(index), OuterCount(index), outer)) return read;
  if (!ReadContour(landmarks, InnerStart(index), 24, inner)) return read;
  read.outer = std::move(outer);
  read.inner = std::move(inner);
  const cv::Point2f a = read.outer[0];
  const cv::Point2f b = read.outer[static_cast<std::size_t>(CornerIndex(index))];
  read.width = Length(b - a);
  read.centre = (a + b) * 0.5f;
  const cv::Rect box = cv::boundingRect(read.outer);
  if (!(read.width <= 230.0f && box.width < 251 && box.height < 231)) return read;
  read.measured = true;

  const float w_factor = Smooth(3.4f, 4.6f, read.width);
  float a_factor = 0.0f;
  // Coincident corners have no normal to divide out, so the aspect factor stays 0 and the read
  // ends up unusable.
  if (read.width != 0.0f) {
    const cv::Point2f n(-(b.y - a.y) / read.width, (b.x - a.x) / read.width);
    float opening = 0.0f;
    // Pairs points mirrored across the corner line, 1 with 23 up to 11 with 13, and keeps the
    // widest gap along its unit normal n. With corners (100,200) and (140,200), n is (0,1); a pair
    // 12 px apart vertically gives opening 12 and ratio 0.3, well under the 1.02 where the penalty
    // begins.
    for (int k = 1; k <= 11; ++k) {
      const cv::Point2f d =
          read.inner[static_cast<std::size_t>(k)] - read.inner[static_cast<std::size_t>(24 - k)];
      opening = std::max(opening, std::abs(n.dot(d)));
    }
    read.opening = opening;
    a_factor = 1.0f - Smooth(1.02f, 1.38f, opening / read.width);
  }
  float l_factor = 1.0f;
  if (IsMouth(index)) {
    // The lowest signed distance finds the inner-lip point furthest outside the outer lip.
    // Crossing by up to 2.55 px costs nothing, and by 3.45 px or more makes the mouth unusable.
    double m = static_cast<double>(FLT_MAX);
    for (const cv::Point2f& p : read.inner) m = std::min(m, SignedDistance(read.outer, p));
    l_factor = Smooth(-3.45f, -2.55f, static_cast<float>(m));
  }
  read.reliability = w_factor * a_factor * l_factor;
  const float weakest = std::min({w_factor, a_factor, l_factor});
  if (weakest < 1.0f) {
    // Ties go to width first, then aspect: factors 1, 0.4 and 0.4 report aspect.
    read.gate = w_factor == weakest   ? UhdShapeGate::kWidth
                : a_factor == weakest ? UhdShapeGate::kAspect
                                      : UhdShapeGate::kInnerLip;
  }
  if (read.reliability > 0.0f) {
    read.usable = true;
    if (!IsMouth(index)) {
      const Point2d& iris = landmarks[static_cast<std::size_t>(197 + index)];
      read.iris = cv::Point2f(static_cast<float>(iris.x), static_cast<float>(iris.y));
      // An iris outside the crop does not spoil the eye; only its visibility is left unset. Full
      // visibility needs an opening of 3 px and an iris at least 2 px inside the contour.
      if (InsideCrop(iris)) {
        const float d = static_cast<float>(SignedDistance(read.inner, read.iris));
        read.iris_visibility = Smooth(1.0f, 3.0f, read.opening) * Smooth(0.0f, 2.0f, d);
      }
    }
  }
  return read;
}

// Leans on the bounding box as the corner width becomes less reliable. Reliability 0.5, width 10
// and a 30 x 20 box give 0.5 * 10 + 0.5 * 30 = 20. The floor of 4 px keeps the result positive for
// a collapsed contour.
float FeatureScale(const Feature& source) {
  const float r = source.reliability;
  if (r >= 1.0f) return source.width;
  const cv::Rect box = source.outer.empty() ? cv::Rect() : cv::boundingRect(source.outer);
  const float largest =
      std::max({4.0f, source.width, static_cast<float>(box.width), static_cast<float>(box.height)});
  return r * source.width + (1.0f - r) * largest;
}

// Adds the decoded motion to the photograph's own points: source x 100, neutral 105 and edited 108
// give 103, so a constant offset between decode and photograph cancels out. If the set lengths
// differ, the source points come back unmoved.
std::vector<Point2d> MovedLandmarks(const UhdFeatureGeometry& geometry) {
  std::vector<Point2d> moved(geometry.source.begin(), geometry.source.end());
  if (geometry.neutral.size() != moved.size() || geometry.edited.size() != moved.size()) return moved;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    moved[i].x = geometry.source[i].x + geometry.edited[i].x - geometry.neutral[i].x;
    moved[i].y = geometry.source[i].y + geometry.edited[i].y - geometry.neutral[i].y;
  }
  return moved;
}

cv::Mat Mask(const std::vector<cv::Point2f>& contour) {
  cv::Mat mask = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_8U);
  if (contour.size() < 3) return mask;
  std::vector<cv::Point> fixed;
  fixed.reserve(contour.size());
  for (const cv::Point2f& p : contour) {
    // Vertices are in sixteenths of a pixel, matching the shift of 4 given to fillPoly; change
    // both together. For example, 10.53 becomes 168, which is 10.5.
    fixed.emplace_back(static_cast<int>(std::nearbyint(static_cast<double>(p.x) * 16.0)),
                       static_cast<int>(std::nearbyint(static_cast<double>(p.y) * 16.0)));
  }
  const cv::Point* points = fixed.data();
  const int count = static_cast<int>(fixed.size());
  cv::fillPoly(mask, &points, &count, 1, cv::Scalar(255), cv::LINE_8, 4);
  return mask;
}

cv::Mat OutwardFeather(const cv::Mat& mask, float width) {
  // The feather is 1 - S(0, width, d) with d the Euclidean distance to the nearest mask pixel (255),
  // so it is 0 from d = width on, and a pixel nearer than width has its nearest mask pixel within
  // ceil(width) rows and columns of it. Each pixel therefore looks at that window alone, around
  // the mask's bounding rectangle, and takes the square root of the smallest squared integer
  // distance, as the exact distance transform gives it.
  cv::Mat out = cv::Mat::zeros(mask.size(), CV_32F);
  const cv::Rect box = cv::boundingRect(mask);
  if (box.area() <= 0) return out;
  // A width of 3 gives reach 3 and a 7 x 7 window around each pixel.
  const int reach = std::max(static_cast<int>(std::ceil(width)), 0);
  const cv::Rect area =
      cv::Rect(box.x - reach, box.y - reach, box.width + 2 * reach, box.height + 2 * reach) &
      cv::Rect(0, 0, mask.cols, mask.rows);
  const int side = 2 * reach + 1;
  ForRows(area.height, static_cast<std::int64_t>(area.width) * side * side, [&](const cv::Range& rows) {
    for (int y = area.y + rows.start; y < area.y + rows.end; ++y) {
      float* o = out.ptr<float>(y);
      const int y0 = std::max(y - reach, 0);
      const int y1 = std::min(y + reach, mask.rows - 1);
      for (int x = area.x; x < area.x + area.width; ++x) {
        const int x0 = std::max(x - reach, 0);
        const int x1 = std::min(x + reach, mask.cols - 1);
        // Stays -1 when the window holds no mask pixel, leaving the output at its initial 0. A
        // mask pixel finds itself at distance 0 and gets 1.
        int nearest = -1;
        for (int v = y0; v <= y1; ++v) {
          const std::uint8_t* m = mask.ptr<std::uint8_t>(v);
          const int dy2 = (v - y) * (v - y);
          for (int u = x0; u <= x1; ++u) {
            if (m[u] != 255) continue;
            const int d2 = dy2 + (u - x) * (u - x);
            if (nearest < 0 || d2 < nearest) nearest = d2;
          }
        }
        if (nearest >= 0) o[x] = 1.0f - Smooth(0.0f, width, std::sqrt(static_cast<float>(nearest)));
      }
    }
  });
  return out;
}

// Fails only when the source cannot be measured. An unusable neutral or edited read instead gives
// zero compatibility, hence an unreliable region whose support is still built.
Status RegionGeometry(const UhdFeatureGeometry& geometry, int index, Region& region) {
  region.source = ReadFeature(geometry.source, index);
  region.neutral = ReadFeature(geometry.neutral, index);
  region.edited = ReadFeature(geometry.edited, index);
  if (!region.source.measured) return InvalidFeature();
  const Feature& source = region.source;
  const float e = FeatureScale(source);
  const float cn = Compatibility(region.neutral, source, e);
  const float ce = Compatibility(region.edited, source, e);
  const float supplied = geometry.region_reliability[static_cast<std::size_t>(index)];
  // A negative value selects the source read's own score, while a supplied 0 is honoured and
  // switches the region off.
  const float g = supplied >= 0.0f ? std::min(supplied, 1.0f) : source.reliability;
  region.reliability = source.usable ? ce * cn * g : 0.0f;
  region.reliable = region.reliability > 0.0f;
  region.gate = source.gate;
  if (region.gate == UhdShapeGate::kNone && std::min(cn, ce) < 1.0f)
    region.gate = UhdShapeGate::kCompatibility;

  region.support = Mask(source.outer);
  // Incompatible outlines are left out, so a stray read cannot stretch the support away from the
  // source feature.
  if (cn > 0.0f) cv::max(region.support, Mask(region.neutral.outer), region.support);
  if (ce > 0.0f) cv::max(region.support, Mask(region.edited.outer), region.support);
  const float f = region.reliability >= 1.0f ? 0.08f : 0.35f - 0.27f * region.reliability;
  // Less reliable regions get a wider margin. At e = 100, reliability 1 gives 8 px, while
  // reliability 0 gives 35, clamped to 32.
  const int radius = std::clamp(static_cast<int>(std::nearbyint(e * f)), 3, 32);
  const cv::Mat element =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
  cv::dilate(region.support, region.support, element);
  return Status::Ok();
}

// Adds a third compatibility test, for the moved landmarks. Failing it still returns Ok, so
// callers must check region.reliable or region.reliability; region.moved is set only when
// reliability stays above zero.
Status SourceOnlyRegionGeometry(const UhdFeatureGeometry& geometry, int index, Region& region) {
  Status status = RegionGeometry(geometry, index, region);
  if (!status.ok() || !region.reliable) return status;
  const std::vector<Point2d> moved_points = MovedLandmarks(geometry);
  Feature moved = ReadFeature(moved_points, index);
  if (!moved.usable) {
    region.reliability = 0.0f;
    if (region.gate == UhdShapeGate::kNone) region.gate = UhdShapeGate::kCompatibility;
    region.reliable = false;
    return Status::Ok();
  }
  const Feature& source = region.source;
  // The division is sound because a reliable region has a usable source, whose width factor above
  // zero means a width over 3.4 px.
  const float q = moved.width / source.width;
  const float m = moved.reliability * Smooth(0.34f, 0.46f, q) * (1.0f - Smooth(2.125f, 2.875f, q)) *
                  (1.0f - Smooth(1.275f, 1.725f, Length(moved.centre - source.centre) / source.width));
  region.reliability *= m;
  if (m < 1.0f && region.gate == UhdShapeGate::kNone) region.gate = UhdShapeGate::kCompatibility;
  if (region.reliability > 0.0f) {
    region.moved = std::move(moved);
  } else {
    region.reliable = false;
    region.reliability = 0.0f;
  }
  return Status::Ok();
}

Status Regions(const UhdFeatureGeometry& geometry, const cv::Mat& a, const cv::Mat& b,
               std::array<Region, 3>& regions, const CancelCallback& cancel, RegionShapes* shapes) {
  const auto valid = [](const cv::Mat& m) {
    return m.rows == kUhdCropSize && m.cols == kUhdCropSize && m.type() == CV_32FC3 && AllFinite(m);
  };
  if (!valid(a) || !valid(b)) return InvalidFeature();
  // The largest channel difference of each pixel, in one pass over the row loop.
  cv::Mat d(a.size(), CV_32F);
  ForRows(d.rows, d.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec3f* pa = a.ptr<cv::Vec3f>(y);
      const cv::Vec3f* pb = b.ptr<cv::Vec3f>(y);
      float* out = d.ptr<float>(y);
      for (int x = 0; x < d.cols; ++x) {
        out[x] = std::max(std::max(std::abs(pa[x][0] - pb[x][0]), std::abs(pa[x][1] - pb[x][1])),
                          std::abs(pa[x][2] - pb[x][2]));
      }
    }
  });
  for (int i = 0; i < 3; ++i) {
    if (CancelRequested(cancel)) return CancelledFeature();
    const auto k = static_cast<std::size_t>(i);
    Region& region = regions[k];
    Status status;
    // A stored failure is replayed as well. Copied regions share their cv::Mat pixels with the
    // cache, so the support must not be edited in place.
    if (shapes != nullptr && shapes->built[k]) {
      region = shapes->regions[k];
      status = shapes->status[k];
    } else {
      status = RegionGeometry(geometry, i, region);
      if (shapes != nullptr) {
        shapes->built[k] = true;
        shapes->status[k] = status;
        // Stored before the change strength is computed, so the cache holds only what depends on
        // geometry and serves other image pairs.
        shapes->regions[k] = region;
      }
    }
    if (!status.ok()) return status;
    // The largest difference under the support, read over the support's bounding rectangle.
    double largest = 0.0;
    const cv::Rect box = cv::boundingRect(region.support);
    if (box.area() > 0) cv::minMaxLoc(d(box), nullptr, &largest, nullptr, nullptr, region.support(box));
    // Differences up to 0.002 count as no change and those from 0.010 as full strength. An empty
    // support leaves largest at 0, hence unchanged.
    region.change_strength = Smooth(0.002f, 0.010f, static_cast<float>(largest));
    region.changed = region.change_strength > 0.0f;
    if (region.changed) {
      cv::Mat feather = shapes != nullptr ? shapes->feathers[k] : cv::Mat();
      if (feather.empty()) feather = OutwardFeather(region.support, 3.0f);
      if (shapes != nullptr) shapes->feathers[k] = feather;
      // Scaled into a new image because the feather may be shared with the cache, which must keep
      // it unscaled.
      cv::Mat weighted(feather.size(), CV_32F);
      const float strength = region.change_strength;
      ForRows(feather.rows, feather.cols, [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const float* f = feather.ptr<float>(y);
          float* w = weighted.ptr<float>(y);
          for (int x = 0; x < feather.cols; ++x) w[x] = f[x] * strength;
        }
      });
      region.weighted_feather = weighted;
    }
  }
  return Status::Ok();
}

}  // namespace uhd
}  // namespace quorbelix
