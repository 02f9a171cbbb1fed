#include "temporal/face_depth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "temporal/smoothstep.h"

namespace quorbelix {
namespace {

constexpr int kCrop = 512;
constexpr std::size_t kLandmarks = 203;

// The canonical face below is authored for this system: a plausible frontal face in the
// landmark order the landmark refiner reports (eye rings from their outer corners, the lips from
// the image-left corner, the outline from the image-left temple over the chin to the other
// temple), with depths in face widths. Groups are built from ellipses and ramps; a few rows that
// other code relies on are set exactly afterwards.
struct CanonicalFace {
  std::array<float, kLandmarks> depth{};
  std::array<std::uint8_t, kLandmarks> valid{};
  std::array<Point2d, kLandmarks> layout{};
};

void Set(CanonicalFace& f, std::size_t i, double depth, double x, double y) {
  f.depth[i] = static_cast<float>(depth);
  f.layout[i] = {x, y};
}

// A closed ring of `count` points from its outer corner (image-left for the left eye and the
// lips, image-right for the right eye); depth is a function of x.
template <typename DepthOfX>
void Ring(CanonicalFace& f, std::size_t first, int count, Point2d centre, double rx, double ry,
          bool from_right, DepthOfX depth_of_x) {
  for (int k = 0; k < count; ++k) {
    const double phi = 2.0 * std::numbers::pi * k / count;
    const double dx = rx * std::cos(phi);
    const double x = from_right ? centre.x + dx : centre.x - dx;
    const double y = centre.y - ry * std::sin(phi);
    Set(f, first + static_cast<std::size_t>(k), depth_of_x(x), x, y);
  }
}

// A brow as a closed band: ten upper points from the outer end inwards, ten lower points back.
void Brow(CanonicalFace& f, std::size_t first, double outer_x, double inner_x, double upper_y, double lower_y,
          double outer_depth, double inner_depth) {
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 10; ++i) {
      const double t = (row == 0 ? i : 9 - i) / 9.0;
      const double arch = std::sin(std::numbers::pi * t);
      const double x = outer_x + (inner_x - outer_x) * t;
      const double y = (row == 0 ? upper_y : lower_y) - 0.0406 * arch;
      Set(f, first + static_cast<std::size_t>(row * 10 + i), outer_depth + (inner_depth - outer_depth) * t, x,
          y);
    }
  }
}

CanonicalFace MakeCanonicalFace() {
  CanonicalFace f;
  f.valid.fill(1);
  // Eyes: depth rises from the outer corner to the inner one.
  Ring(f, 0, 24, {-0.2355, 0.0025}, 0.0995, 0.0175, false,
       [](double x) { return -0.1002 + 0.0480 * (x + 0.335) / 0.199; });
  Ring(f, 24, 24, {0.2355, 0.0025}, 0.1005, 0.0165, true,
       [](double x) { return -0.0962 + 0.0429 * (0.336 - x) / 0.201; });
  // Lips: forward in the middle, back at the corners.
  const auto lip_depth = [](double x) {
    const double u = (x - 0.0065) / 0.1715;
    return 0.0883 - 0.1086 * u * u;
  };
  Ring(f, 48, 36, {0.0065, 0.536}, 0.1715, 0.107, false, lip_depth);
  Ring(f, 84, 24, {0.0065, 0.536}, 0.12, 0.03, false, lip_depth);
  // Outline: deepest behind the temples, forward at the chin.
  for (int k = 0; k <= 36; ++k) {
    const double phi = std::numbers::pi * k / 36.0;
    const double x = 0.008 - 0.5 * std::cos(phi);
    const double y = -0.008 + 0.858 * std::sin(phi);
    double depth = 0.0;
    if (k <= 9) {
      depth = -0.3582 - 0.0155 * std::sin(std::numbers::pi / 2.0 * k / 9.0);
    } else if (k <= 18) {
      depth = -0.3737 + 0.3525 * Smoothstep((k - 9) / 9.0);
    } else if (k <= 27) {
      depth = -0.0212 - 0.3388 * Smoothstep((k - 18) / 9.0);
    } else {
      depth = -0.3600 + 0.0620 * std::sin(std::numbers::pi / 2.0 * (k - 27) / 9.0);
    }
    Set(f, 108 + static_cast<std::size_t>(k), depth, x, y);
  }
  for (std::size_t i = 108; i <= 112; ++i) f.valid[i] = 0;
  for (std::size_t i = 115; i <= 133; ++i) f.valid[i] = 0;
  // Brows: the inner ends over the brow ridge stand forward of the eyes.
  Brow(f, 145, -0.414, -0.106, -0.153, -0.103, -0.1254, 0.0427);
  Brow(f, 165, 0.416, 0.097, -0.157, -0.113, -0.1022, 0.0442);
  // Nose: the corners of the bridge, its sides and the nostril line.
  const double nose[12][3] = {{0.0029, -0.06, 0.001}, {0.0031, 0.06, 0.001}, {0.0600, -0.04, 0.06},
                              {0.0600, 0.04, 0.06},   {0.1216, -0.05, 0.16}, {0.1200, 0.05, 0.16},
                              {0.0100, -0.137, 0.29}, {0.0500, -0.09, 0.31}, {0.0900, -0.045, 0.323},
                              {0.0880, 0.045, 0.323}, {0.0480, 0.09, 0.31},  {0.0090, 0.15, 0.29}};
  for (std::size_t i = 0; i < 12; ++i) Set(f, 185 + i, nose[i][0], nose[i][1], nose[i][2]);
  // Eye centres, the point between the eyes and the nose line down to below the tip.
  Set(f, 197, -0.0541, -0.2350, -0.0016);
  Set(f, 198, -0.0548, 0.2307, -0.0010);
  Set(f, 199, 0.0714, -0.0003, 0.0020);
  Set(f, 200, 0.1669, 0.0016, 0.1600);
  Set(f, 201, 0.2036, 0.0035, 0.2525);
  Set(f, 202, 0.1483, 0.0057, 0.3321);
  // Rows set exactly: the outer corner of the left eye and the outline's ends and chin.
  Set(f, 0, -0.1002, -0.3348, -0.0043);
  Set(f, 108, -0.3582, -0.4919, -0.0039);
  Set(f, 126, -0.0212, 0.0173, 0.8496);
  Set(f, 144, -0.2980, 0.5081, -0.0078);
  return f;
}

const CanonicalFace& Canonical() {
  static const CanonicalFace face = MakeCanonicalFace();
  return face;
}

double Distance(const Point2d& a, const Point2d& b) { return std::hypot(a.x - b.x, a.y - b.y); }

double DoubledArea(const Point2d& a, const Point2d& b, const Point2d& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Horizontal asymmetry: the outline's extent on either side of landmark 199 along the eye axis.
double YawAsymmetry(std::span<const Point2d> p) {
  const double ax = p[198].x - p[197].x;
  const double ay = p[198].y - p[197].y;
  const double length = std::hypot(ax, ay);
  if (!(length > 1e-6)) return 1.0;
  const double l = ((p[199].x - p[108].x) * ax + (p[199].y - p[108].y) * ay) / length;
  const double r = ((p[144].x - p[199].x) * ax + (p[144].y - p[199].y) * ay) / length;
  return std::fabs(l + r) > 1e-6 ? (l - r) / (l + r) : 1.0;
}

// The triangles of the usable landmarks as landmark index triples, in the subdivision's order;
// triangles touching the subdivision's outer vertices are left out. Empty when it fails.
std::vector<std::array<int, 3>> Triangulate(std::span<const Point2d> landmarks,
                                            const std::vector<int>& usable) {
  std::vector<std::array<int, 3>> triangles;
  double min_x = landmarks[static_cast<std::size_t>(usable[0])].x;
  double max_x = min_x;
  double min_y = landmarks[static_cast<std::size_t>(usable[0])].y;
  double max_y = min_y;
  std::map<std::pair<float, float>, int> index_of;
  for (int i : usable) {
    const Point2d& p = landmarks[static_cast<std::size_t>(i)];
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
    index_of.emplace(std::make_pair(static_cast<float>(p.x), static_cast<float>(p.y)), i);
  }
  try {
    cv::Subdiv2D subdiv(cv::Rect(
        static_cast<int>(std::floor(min_x)) - 4, static_cast<int>(std::floor(min_y)) - 4,
        static_cast<int>(std::ceil(max_x - min_x)) + 9, static_cast<int>(std::ceil(max_y - min_y)) + 9));
    for (int i : usable) {
      const Point2d& p = landmarks[static_cast<std::size_t>(i)];
      subdiv.insert(cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)));
    }
    std::vector<cv::Vec6f> list;
    subdiv.getTriangleList(list);
    for (const cv::Vec6f& t : list) {
      std::array<int, 3> tri{};
      bool matched = true;
      for (int v = 0; v < 3 && matched; ++v) {
        const auto found = index_of.find({t[2 * v], t[2 * v + 1]});
        matched = found != index_of.end();
        if (matched) tri[static_cast<std::size_t>(v)] = found->second;
      }
      if (matched) triangles.push_back(tri);
    }
  } catch (const cv::Exception&) {
    triangles.clear();
  }
  return triangles;
}

}  // namespace

Status BuildFaceDepth(std::span<const Point2d> landmarks, std::span<const float> depths,
                      std::span<const std::uint8_t> validity, std::span<const Point2d> layout,
                      FaceDepth& out) {
  out = FaceDepth{};
  if (landmarks.size() != kLandmarks || depths.size() != kLandmarks || validity.size() != kLandmarks ||
      (!layout.empty() && layout.size() != kLandmarks)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid face depth inputs.");
  }
  for (const Point2d& p : landmarks) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 4096.0 || std::fabs(p.y) > 4096.0) {
      return Status::Ok();
    }
  }
  FaceDepth result;
  result.face_width = Distance(landmarks[144], landmarks[108]);
  result.yaw_asymmetry = YawAsymmetry(landmarks);
  std::vector<int> usable;
  for (std::size_t i = 0; i < kLandmarks; ++i) {
    if (validity[i] != 0 && std::isfinite(depths[i])) usable.push_back(static_cast<int>(i));
  }
  result.landmark_count = static_cast<std::int32_t>(usable.size());
  if (!(result.face_width > 1.0) || result.landmark_count < 12) {
    out = std::move(result);
    return Status::Ok();
  }

  // Rasterise every non-degenerate triangle with its interpolated canonical depth.
  cv::Mat raster(kCrop, kCrop, CV_32FC1, cv::Scalar(0));
  cv::Mat uncovered(kCrop, kCrop, CV_8UC1, cv::Scalar(1));
  double total_area = 0.0;
  double folded_area = 0.0;
  for (const std::array<int, 3>& tri : Triangulate(landmarks, usable)) {
    const auto ia = static_cast<std::size_t>(tri[0]);
    const auto ib = static_cast<std::size_t>(tri[1]);
    const auto ic = static_cast<std::size_t>(tri[2]);
    const Point2d& a = landmarks[ia];
    const Point2d& b = landmarks[ib];
    const Point2d& c = landmarks[ic];
    const double area = DoubledArea(a, b, c);
    if (std::fabs(area) < 1e-9) continue;
    ++result.triangle_count;
    total_area += std::fabs(area);
    if (!layout.empty() && DoubledArea(layout[ia], layout[ib], layout[ic]) * area < 0.0) {
      folded_area += std::fabs(area);
    }
    const int row0 = std::clamp(static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))), 0, kCrop - 1);
    const int row1 = std::clamp(static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))), 0, kCrop - 1);
    const int col0 = std::clamp(static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))), 0, kCrop - 1);
    const int col1 = std::clamp(static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))), 0, kCrop - 1);
    for (int i = row0; i <= row1; ++i) {
      float* depth_row = raster.ptr<float>(i);
      std::uint8_t* uncovered_row = uncovered.ptr<std::uint8_t>(i);
      for (int j = col0; j <= col1; ++j) {
        const double wc = ((b.x - a.x) * (i - a.y) - (j - a.x) * (b.y - a.y)) / area;
        const double wb = ((j - a.x) * (c.y - a.y) - (i - a.y) * (c.x - a.x)) / area;
        const double wa = 1.0 - wb - wc;
        if (wa < -1e-9 || wb < -1e-9 || wc < -1e-9) continue;
        depth_row[j] = static_cast<float>(wa * depths[ia] + wb * depths[ib] + wc * depths[ic]);
        uncovered_row[j] = 0;
      }
    }
  }
  if (result.triangle_count == 0) {
    out = std::move(result);
    return Status::Ok();
  }
  result.fold_fraction = total_area > 0.0 ? folded_area / total_area : 0.0;

  // The mean depth of the usable landmarks on their hull: what the field settles to outside.
  std::vector<cv::Point2f> points;
  points.reserve(usable.size());
  for (int i : usable) {
    const Point2d& p = landmarks[static_cast<std::size_t>(i)];
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  std::vector<int> hull;
  cv::convexHull(points, hull, false, false);
  double hull_sum = 0.0;
  for (int h : hull) hull_sum += depths[static_cast<std::size_t>(usable[static_cast<std::size_t>(h)])];
  const double hull_depth = hull_sum / static_cast<double>(hull.empty() ? 1 : hull.size());

  // Extend the covered depths outwards: every pixel takes the depth of its nearest covered pixel.
  cv::Mat distance;
  cv::Mat labels;
  cv::distanceTransform(uncovered, distance, labels, cv::DIST_L2, 5, cv::DIST_LABEL_PIXEL);
  std::vector<float> depth_of_label(static_cast<std::size_t>(kCrop) * kCrop + 1,
                                    static_cast<float>(hull_depth));
  double covered_sum = 0.0;
  std::int64_t covered_count = 0;
  for (int i = 0; i < kCrop; ++i) {
    const std::uint8_t* uncovered_row = uncovered.ptr<std::uint8_t>(i);
    const int* label_row = labels.ptr<int>(i);
    const float* depth_row = raster.ptr<float>(i);
    for (int j = 0; j < kCrop; ++j) {
      if (uncovered_row[j] != 0) continue;
      const int label = label_row[j];
      if (label >= 0 && static_cast<std::size_t>(label) < depth_of_label.size()) {
        depth_of_label[static_cast<std::size_t>(label)] = depth_row[j];
      }
      covered_sum += depth_row[j];
      ++covered_count;
    }
  }
  cv::Mat extended(kCrop, kCrop, CV_32FC1);
  for (int i = 0; i < kCrop; ++i) {
    const int* label_row = labels.ptr<int>(i);
    float* row = extended.ptr<float>(i);
    for (int j = 0; j < kCrop; ++j) {
      const int label = label_row[j];
      const bool known = label >= 0 && static_cast<std::size_t>(label) < depth_of_label.size();
      row[j] = known ? depth_of_label[static_cast<std::size_t>(label)] : static_cast<float>(hull_depth);
    }
  }
  const double sigma = std::max(0.03 * result.face_width, 1.0);
  cv::Mat blurred;
  cv::GaussianBlur(extended, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);

  // Covered pixels keep their depth; outside, the blurred extension settles to the hull depth a
  // quarter of the face width away. Then the covered pixels are brought to mean 0.
  const double mean = covered_count > 0 ? covered_sum / static_cast<double>(covered_count) : 0.0;
  const double reach = 0.25 * result.face_width;
  cv::Mat field(kCrop, kCrop, CV_32FC1);
  for (int i = 0; i < kCrop; ++i) {
    const std::uint8_t* uncovered_row = uncovered.ptr<std::uint8_t>(i);
    const float* depth_row = raster.ptr<float>(i);
    const float* blurred_row = blurred.ptr<float>(i);
    const float* distance_row = distance.ptr<float>(i);
    float* row = field.ptr<float>(i);
    for (int j = 0; j < kCrop; ++j) {
      double value = depth_row[j];
      if (uncovered_row[j] != 0) {
        const double q = Smoothstep(distance_row[j] / reach);  // 0 for a distance that is not a number
        value = (1.0 - q) * blurred_row[j] + q * hull_depth;
      }
      row[j] = static_cast<float>(value - mean);
    }
  }
  if (!cv::checkRange(field)) return Status::Error(StatusCode::kInternal, "Face depth is not finite.");

  // Smoothstep gives 0 for a value that is not a number, so such an asymmetry leaves full trust.
  const double yaw_factor = 1.0 - Smoothstep((std::fabs(result.yaw_asymmetry) - 0.55) * 4.0);
  const double fold_factor = layout.empty() ? 1.0 : 1.0 - Smoothstep((result.fold_fraction - 0.05) / 0.15);
  result.depth = std::move(field);
  result.reliability = yaw_factor * fold_factor;
  out = std::move(result);
  return Status::Ok();
}

Status BuildCanonicalFaceDepth(std::span<const Point2d> landmarks, FaceDepth& out) {
  return BuildFaceDepth(landmarks, CanonicalFaceDepths(), CanonicalFaceDepthValidity(), CanonicalFaceLayout(),
                        out);
}

std::span<const float> CanonicalFaceDepths() { return Canonical().depth; }
std::span<const std::uint8_t> CanonicalFaceDepthValidity() { return Canonical().valid; }
std::span<const Point2d> CanonicalFaceLayout() { return Canonical().layout; }

}  // namespace quorbelix
