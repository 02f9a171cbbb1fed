/*
 * Three steps carry an edge-fill reference into a crop. MeasureEdgeFillGain compares the two
 * frames' mean colours per channel inside the face hull, MakeFrameEdgeFillPlan freezes those gains
 * with the reference's data into a hashed plan, and SampleFrameEdgeFilledCrop uses the plan while
 * warping the frame. The steps share no state beyond the plan and its arguments. Coordinates pass
 * through three spaces, reference to current frame to crop, and per-pixel tests walk them
 * backwards through inverted matrices.
 */
#include "temporal/frame_edge_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/fnv1a_fold.h"
#include "imaging/matrix3.h"
#include "imaging/row_blocks.h"
#include "temporal/smoothstep.h"

namespace quorbelix {
namespace {

constexpr std::array<float, 3> kUnitGains{1.0f, 1.0f, 1.0f};
constexpr double kMinGain = 0.8;
constexpr double kMaxGain = 1.25;
constexpr std::int64_t kMinCountedPixels = 200;
constexpr double kBorderBlend = 24.0;
constexpr double kReferenceFade = 3.0;

// The cv::Mat constructor only wraps the array's memory, so the clone is what gives the result its
// own data. Callers pass temporaries such as a MultiplyMatrix3 result, which would otherwise be
// gone before the matrix is used.
cv::Mat ToCv(const Matrix3& m) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(m.data())).clone(); }

// Depth of (x, y) inside an image of cols x rows.
double Inside(double x, double y, int cols, int rows) { return std::min({x, cols - 1 - x, y, rows - 1 - y}); }

// Applies the homography with its perspective division. A zero w gives an infinity or NaN, which
// the return value reports as false, so an all-zero matrix makes every point fail here.
bool Map(const Matrix3& m, double x, double y, double& ox, double& oy) {
  const double w = m[6] * x + m[7] * y + m[8];
  ox = (m[0] * x + m[1] * y + m[2]) / w;
  oy = (m[3] * x + m[4] * y + m[5]) / w;
  return std::isfinite(ox) && std::isfinite(oy);
}

// Only a is tested for emptiness, because an empty b cannot have the same size as a non-empty a.
bool SameFrames(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.type() == CV_32FC3 && b.type() == CV_32FC3 && a.size() == b.size();
}

// Feeds the exact bit pattern rather than the numeric value, so 0.0 and -0.0 hash differently.
// Starting the fold from h chains the calls, which makes their order part of the result.
std::uint64_t MixBytes(std::uint64_t h, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  Fnv1aFold fold(h);
  fold.Word(bits);
  return fold.value();
}

}  // namespace

std::array<float, 3> MeasureEdgeFillGain(const cv::Mat& current, const cv::Mat& reference,
                                         const std::array<double, 9>& transform,
                                         std::span<const Point2d> landmarks) {
  // Landmarks 108 and 144 are read below, so at least 145 points are needed.
  if (landmarks.size() <= 144 || !SameFrames(current, reference)) return kUnitGains;
  const double face_width =
      std::hypot(landmarks[144].x - landmarks[108].x, landmarks[144].y - landmarks[108].y);
  // The negated comparison also rejects a NaN width, which `face_width <= 0.0` would let through.
  if (!(face_width > 0.0)) return kUnitGains;
  std::vector<cv::Point2f> points;
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (const Point2d& p : landmarks) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    // The first finite landmark seeds the bounds; starting from the initial zeros would pull every
    // face towards the top left corner.
    if (points.empty()) {
      min_x = max_x = p.x;
      min_y = max_y = p.y;
    }
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  if (points.size() < 3) return kUnitGains;
  std::vector<cv::Point2f> hull_points;
  cv::convexHull(points, hull_points);
  std::vector<cv::Point> hull;
  for (const cv::Point2f& p : hull_points) hull.emplace_back(cvRound(p.x), cvRound(p.y));

  const int cols = current.cols;
  const int rows = current.rows;
  // Both sizes follow the face. A width of 200 gives strips 20 pixels deep and a margin of 10, so
  // a face whose leftmost landmark is at x = 9 selects the left strip, columns 0 to 19. Landmarks
  // already outside the frame select their strip too.
  const int strip = std::max(2, static_cast<int>(0.1 * face_width));
  const double margin = 0.05 * face_width;
  std::vector<cv::Rect> strips;
  if (min_x < margin) strips.emplace_back(0, 0, std::min(cols, strip), rows);
  if (max_x > cols - 1 - margin)
    strips.emplace_back(strip >= cols ? 0 : cols - strip, 0, std::min(cols, strip), rows);
  if (min_y < margin) strips.emplace_back(0, 0, cols, std::min(rows, strip));
  if (max_y > rows - 1 - margin)
    strips.emplace_back(0, strip >= rows ? 0 : rows - strip, cols, std::min(rows, strip));
  if (strips.empty()) return kUnitGains;

  const Matrix3 inverse = InverseOrZero(transform);
  double c_sum[3] = {0, 0, 0};
  double r_sum[3] = {0, 0, 0};
  std::int64_t counted = 0;
  for (const cv::Rect& s : strips) {
    cv::Mat mask(s.size(), CV_8UC1, cv::Scalar(0));
    std::vector<cv::Point> shifted;
    for (const cv::Point& p : hull) shifted.emplace_back(p.x - s.x, p.y - s.y);
    cv::fillConvexPoly(mask, shifted, cv::Scalar(1), cv::LINE_8, 0);
    // The translation is applied after the transform and moves the strip's corner to (0, 0). Only
    // the strip is warped, and warped(i, j) lines up with current(s.y + i, s.x + j).
    const Matrix3 to_strip = MultiplyMatrix3({1, 0, -double(s.x), 0, 1, -double(s.y), 0, 0, 1}, transform);
    cv::Mat warped;
    cv::warpPerspective(reference, warped, ToCv(to_strip), s.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    for (int i = 0; i < s.height; ++i) {
      const std::uint8_t* m = mask.ptr<std::uint8_t>(i);
      const cv::Vec3f* cur = current.ptr<cv::Vec3f>(s.y + i) + s.x;
      const cv::Vec3f* ref = warped.ptr<cv::Vec3f>(i);
      for (int j = 0; j < s.width; ++j) {
        if (m[j] == 0) continue;
        double rx = 0.0, ry = 0.0;
        // The warp fills with black outside the reference. Requiring the source point to lie at
        // least one pixel inside keeps that black out of the bilinear reads and so out of r_sum.
        if (!Map(inverse, j + s.x, i + s.y, rx, ry) || !(Inside(rx, ry, cols, rows) >= 1.0)) continue;
        for (int c = 0; c < 3; ++c) {
          c_sum[c] += cur[j][c];
          r_sum[c] += ref[j][c];
        }
        ++counted;
      }
    }
  }
  if (counted <= kMinCountedPixels) return kUnitGains;
  // The divisor never falls below a mean of 1/255 per counted pixel, so a black reference channel
  // cannot cause a division by zero.
  const double floor = static_cast<double>(counted) / 255.0;
  std::array<float, 3> gains{};
  for (int c = 0; c < 3; ++c) {
    // The ratio of sums equals the ratio of means, since both cover the same pixels. Means of 0.44
    // and 0.40 give 1.1, while 0.50 and 0.25 give 2.0, which is cut to 1.25.
    gains[static_cast<std::size_t>(c)] =
        static_cast<float>(std::clamp(c_sum[c] / std::max(r_sum[c], floor), kMinGain, kMaxGain));
  }
  return gains;
}

std::shared_ptr<const FrameEdgeFillPlan> MakeFrameEdgeFillPlan(const EdgeFillReference& reference,
                                                               const std::array<float, 3>& gains) {
  if (!reference.valid) return nullptr;
  auto plan = std::make_shared<FrameEdgeFillPlan>();
  plan->reference_frame = reference.frame;
  plan->reference_identity = reference.identity;
  plan->transform = reference.transform;
  plan->gains = gains;
  plan->strength = reference.strength;
  plan->distance = reference.distance;
  plan->residual = reference.residual;
  std::uint64_t h = 0x8aa8a7e9515db822ULL;
  // The cast to unsigned char keeps bytes above 127 from being sign-extended, which would make the
  // hash depend on the platform's char type.
  for (const char ch : plan->reference_identity)
    h = (h ^ static_cast<unsigned char>(ch)) * 0x1efac7090aef4a21ULL;
  for (const double v : plan->transform) h = MixBytes(h, v);
  for (const float g : plan->gains) h = MixBytes(h, static_cast<double>(g));
  h = MixBytes(h, plan->strength);
  // The frame number, distance and residual are stored in the plan but not hashed, so plans that
  // differ only in those share an identity.
  plan->identity_hash = h;
  return plan;
}

void SampleFrameEdgeFilledCrop(const cv::Mat& frame, const cv::Mat& reference, const FrameEdgeFillPlan& plan,
                               const cv::Mat& frame_to_crop, int size, cv::Mat& out) {
  if (frame.empty() || frame_to_crop.rows != 3 || frame_to_crop.cols != 3 || frame_to_crop.channels() != 1 ||
      size < 1) {
    out.release();
    return;
  }
  cv::Mat to_crop_cv;
  frame_to_crop.convertTo(to_crop_cv, CV_64F);
  Matrix3 to_crop{};
  for (int k = 0; k < 9; ++k) to_crop[static_cast<std::size_t>(k)] = to_crop_cv.at<double>(k / 3, k % 3);
  const cv::Size crop(size, size);
  cv::Mat plain;
  // This plain crop is both the early result and the buffer the fill is blended into, so each
  // pixel the loop skips keeps its ordinary value.
  cv::warpPerspective(frame, plain, to_crop_cv, crop, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));

  const Matrix3 from_crop = InverseOrZero(to_crop);
  const int cols = frame.cols;
  const int rows = frame.rows;
  bool corners_inside = true;
  // The frame is convex, so under an affine matrix four corners inside it mean that the whole crop
  // is inside and nothing needs filling.
  for (const auto& [cx, cy] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
    double x = 0.0, y = 0.0;
    Map(from_crop, cx, cy, x, y);
    corners_inside = corners_inside && Inside(x, y, cols, rows) >= 0.0;
  }
  if (!(plan.strength > 0.0) || reference.empty() || !SameFrames(frame, reference) || corners_inside) {
    out = plain;
    return;
  }

  const Matrix3 to_reference = InverseOrZero(plan.transform);
  cv::Mat border;
  cv::warpPerspective(frame, border, to_crop_cv, crop, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat filled;
  // Multiplying the matrices takes the reference straight into the crop, so it is interpolated
  // once instead of twice.
  cv::warpPerspective(reference, filled, ToCv(MultiplyMatrix3(to_crop, plan.transform)), crop,
                      cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  ForRows(size, size, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      cv::Vec3f* o = plain.ptr<cv::Vec3f>(i);
      const cv::Vec3f* b = border.ptr<cv::Vec3f>(i);
      const cv::Vec3f* f = filled.ptr<cv::Vec3f>(i);
      for (int j = 0; j < size; ++j) {
        double x = 0.0, y = 0.0;
        if (!Map(from_crop, j, i, x, y)) continue;
        // dx and dy measure how far the source point lies beyond the frame's pixel centres, and
        // are zero inside. With 100 columns, x = 102 gives dx = 3.
        const double dx = std::max({0.0, -x, x - (cols - 1)});
        const double dy = std::max({0.0, -y, y - (rows - 1)});
        if (dx == 0.0 && dy == 0.0) continue;
        double rx = 0.0, ry = 0.0;
        if (!Map(to_reference, x, y, rx, ry)) continue;
        const double e = Inside(rx, ry, cols, rows);
        // Where the reference has no pixel either, the plain crop's value stays.
        if (!(e > 0.0)) continue;
        // v is how much of the fill is used at all, r how far it has moved from replicated border
        // to reference. A point 3 pixels beyond one side and 4 beyond another is 5 away, so r is
        // Smoothstep(5 / 24).
        const double v = Smoothstep(std::min(e / kReferenceFade, 1.0)) * plan.strength;
        const double r = Smoothstep(std::hypot(dx, dy) / kBorderBlend);
        for (int c = 0; c < 3; ++c) {
          const double target = (1.0 - r) * b[j][c] + r * plan.gains[static_cast<std::size_t>(c)] * f[j][c];
          o[j][c] = static_cast<float>(o[j][c] + v * (target - o[j][c]));
        }
      }
    }
  });
  out = plain;
}

}  // namespace quorbelix
