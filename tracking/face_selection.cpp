/*
 * Ranks detected faces, picks one by its place in that ranking, and turns four crop fractions into
 * the pixel rectangle in which faces are looked for. Selection filters first and sorts second, so
 * the comparison sees finite boxes and can serve as a sort order. The rectangle is rounded outward
 * and then used by the overlap and pixel tests, which take it as half-open. The functions share no
 * state; each works from its arguments alone.
 */
#include "tracking/face_selection.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorbelix {
namespace {

// Rules 5 onwards: -score, the ten landmark coordinates, width, height.
std::array<double, 13> TieBreakTuple(const FaceDetection& d) {
  std::array<double, 13> t{};
  t[0] = -d.score;
  // Landmark p fills slots 1 + 2p and 2 + 2p, so the fifth point ends at slot 10 and the box size
  // takes 11 and 12. Arrays compare slot by slot, and the negated score puts the higher score
  // first.
  for (int p = 0; p < 5; ++p) {
    t[1 + 2 * p] = d.landmarks[p].x;
    t[2 + 2 * p] = d.landmarks[p].y;
  }
  t[11] = d.width;
  t[12] = d.height;
  return t;
}

bool Eligible(const FaceDetection& d, double score_threshold) {
  const bool finite = std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.width) &&
                      std::isfinite(d.height) && std::isfinite(d.score) &&
                      std::all_of(d.landmarks.begin(), d.landmarks.end(),
                                  [](const Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
  return finite && d.width > 0.0 && d.height > 0.0 && d.score >= score_threshold;
}

Status EmptyRegion(const char* message) { return Status::Error(StatusCode::kNoFace, message); }

}  // namespace

bool FaceRanksBefore(const FaceDetection& a, const FaceDetection& b, std::int32_t frame_width,
                     std::int32_t frame_height) {
  const double area_a = a.width * a.height;
  const double area_b = b.width * b.height;
  // Values are compared exactly, without a tolerance: treating nearly equal areas as ties would
  // stop the order from being transitive.
  if (area_a != area_b) return area_a > area_b;
  const double cx = frame_width / 2.0;
  const double cy = frame_height / 2.0;
  const auto distance = [&](const FaceDetection& d) {
    const double dx = d.x + d.width / 2.0 - cx;
    const double dy = d.y + d.height / 2.0 - cy;
    // The squared distance gives the same order as the distance. In a 1920 x 1080 frame, a 100 x
    // 100 box at (900, 490) has its centre at (950, 540), 10 pixels off, and gives 100.
    return dx * dx + dy * dy;
  };
  const double distance_a = distance(a);
  const double distance_b = distance(b);
  if (distance_a != distance_b) return distance_a < distance_b;
  if (a.x != b.x) return a.x < b.x;
  if (a.y != b.y) return a.y < b.y;
  return TieBreakTuple(a) < TieBreakTuple(b);
}

const FaceDetection* SelectFaceByOrdinal(const std::vector<FaceDetection>& detections,
                                         std::int32_t frame_width, std::int32_t frame_height,
                                         std::size_t ordinal, const FaceSelectionPolicy& policy,
                                         std::size_t* eligible_count) {
  if (eligible_count) *eligible_count = 0;
  if (frame_width <= 0 || frame_height <= 0 || !std::isfinite(policy.score_threshold)) return nullptr;
  std::vector<const FaceDetection*> eligible;
  eligible.reserve(detections.size());
  for (const FaceDetection& d : detections) {
    // Pointers are sorted, not copies, so the result stays usable only while the caller leaves the
    // vector unchanged.
    if (Eligible(d, policy.score_threshold)) eligible.push_back(&d);
  }
  // Only finite detections reach the ranking, so it is a strict weak order.
  std::sort(eligible.begin(), eligible.end(), [&](const FaceDetection* a, const FaceDetection* b) {
    return FaceRanksBefore(*a, *b, frame_width, frame_height);
  });
  // Written even when the ordinal is too large, so a caller that gets null can still report how
  // many faces there were.
  if (eligible_count) *eligible_count = eligible.size();
  return ordinal < eligible.size() ? eligible[ordinal] : nullptr;
}

const FaceDetection* SelectFace(const std::vector<FaceDetection>& detections, std::int32_t frame_width,
                                std::int32_t frame_height, const FaceSelectionPolicy& policy) {
  return SelectFaceByOrdinal(detections, frame_width, frame_height, 0, policy, nullptr);
}

Status ResolveDetectionPixelRegion(const NormalizedDetectionInsets& insets, std::int32_t frame_width,
                                   std::int32_t frame_height, DetectionPixelRegion& region) {
  region = {};
  if (frame_width <= 0 || frame_height <= 0) {
    return Status::Error(StatusCode::kInvalidLayout, "Face detection requires a non-empty frame.");
  }
  for (const double inset : {insets.left, insets.right, insets.top, insets.bottom}) {
    // Written as a negation so that NaN, for which both comparisons are false, is rejected too.
    if (!(inset >= 0.0 && inset <= 1.0)) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "Face detection crop values must be between 0 and 1.");
    }
  }
  if (insets.left + insets.right >= 1.0) {
    return EmptyRegion(
        "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one of the crop "
        "values.");
  }
  if (insets.top + insets.bottom >= 1.0) {
    return EmptyRegion(
        "Face Detectable Region is empty: Top and Bottom crops must total less than 1. Lower one of the crop "
        "values.");
  }
  const double w = frame_width;
  const double h = frame_height;
  // The left and top edges round down and the right and bottom edges round up, so a partly cut
  // pixel stays in. For a width of 101 with 0.25 cut on both sides, 25.25 becomes 25 and 75.75
  // becomes 76, giving x 25 and width 51.
  const std::int64_t x = static_cast<std::int64_t>(std::clamp(std::floor(insets.left * w), 0.0, w - 1.0));
  const std::int64_t y = static_cast<std::int64_t>(std::clamp(std::floor(insets.top * h), 0.0, h - 1.0));
  const std::int64_t right = static_cast<std::int64_t>(std::ceil(w * (1.0 - insets.right)));
  const std::int64_t bottom = static_cast<std::int64_t>(std::ceil(h * (1.0 - insets.bottom)));
  region.x = static_cast<std::int32_t>(x);
  region.y = static_cast<std::int32_t>(y);
  // Rounding can leave the right edge at or before x when the fractions total almost 1. The width
  // then falls back to one pixel, which fits because x is at most the frame width minus 1.
  region.width = static_cast<std::int32_t>(right > x ? std::min<std::int64_t>(frame_width, right) - x : 1);
  region.height =
      static_cast<std::int32_t>(bottom > y ? std::min<std::int64_t>(frame_height, bottom) - y : 1);
  return Status::Ok();
}

bool DetectionIntersectsRegion(const FaceDetection& d, const DetectionPixelRegion& region) {
  if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height) ||
      d.width <= 0.0 || d.height <= 0.0 || region.width <= 0 || region.height <= 0) {
    return false;
  }
  const double rx = region.x;
  const double ry = region.y;
  const double rr = rx + region.width;
  const double rb = ry + region.height;
  // A box from 0 to 10 and a region starting at 10 give 10 > 10, so touching edges do not count.
  return std::min(d.x + d.width, rr) > std::max(d.x, rx) && std::min(d.y + d.height, rb) > std::max(d.y, ry);
}

void TranslateFaceDetections(std::vector<FaceDetection>& detections, double dx, double dy) {
  for (FaceDetection& d : detections) {
    d.x += dx;
    d.y += dy;
    for (Point2d& p : d.landmarks) {
      p.x += dx;
      p.y += dy;
    }
  }
}

std::string FaceOrdinalUnavailableMessage(std::size_t ordinal, std::size_t eligible_count) {
  std::string text = "Face " + std::to_string(ordinal + 1) + " was requested, but ";
  if (eligible_count == 0) {
    text += "no eligible faces were detected";
  } else {
    text += "only " + std::to_string(eligible_count) + " eligible face" +
            (eligible_count == 1 ? " was" : "s were") + " detected";
  }
  return text + " inside the Face Detectable Region. Select an available face or widen the detection crop.";
}

bool ShouldDisplayDetectionRegionOverlay(bool show, bool suppress) { return show && !suppress; }

bool DetectionRegionContains(const DetectionPixelRegion& region, std::int64_t x, std::int64_t y) {
  // Widened to 64 bits so that x plus width cannot overflow.
  return x >= region.x && y >= region.y && x < static_cast<std::int64_t>(region.x) + region.width &&
         y < static_cast<std::int64_t>(region.y) + region.height;
}

bool DetectionRegionContainsHostPixel(const DetectionPixelRegion& region, std::int32_t frame_height,
                                      std::int64_t x, std::int64_t host_row) {
  if (frame_height <= 0 || host_row < 0 || host_row >= frame_height) return false;
  // Host row 0 in a frame of 1080 rows is top-down row 1079.
  return DetectionRegionContains(region, x, frame_height - 1 - host_row);
}

}  // namespace quorbelix
