/*
 * Turns landmarks and generated images into soft masks over the 512-pixel crop, and measures how
 * the lip contact line relates to an opened mouth. Landmarks pass through the crop transform into
 * a hull, a grown binary mask and two distance maps, whose difference is ramped into the
 * anatomical support; the cache shares these supports between calls. That support then feeds the
 * preview mask, which fades it by strength and pose, and the edit mask, where it weights the
 * change between two generations. Mask builders release their output first and fill it last, so a
 * failed call leaves it empty.
 */
#include "detail/uhd/uhd_face_supports.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/imgproc.hpp>

#include "core/fnv1a_fold.h"
#include "detail/detail_agreement.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/flow/refined_detail_flow.h"
#include "imaging/row_blocks.h"
#include "imaging/run_dilation.h"
#include "imaging/task_group.h"

namespace quorbelix {
namespace {

constexpr int kCropSide = 512;
// Hull vertices beyond this many crop pixels are held there before rounding to integers, so the
// polygon fill never sees a coordinate that does not fit its fixed-point arithmetic.
constexpr float kVertexLimit = 1 << 20;

Status Invalid(const char* message) { return Status::Error(StatusCode::kInvalidArgument, message); }

// Runs a build, turning OpenCV's and the allocator's exceptions into code 11 with out released.
template <typename Build>
Status Guarded(cv::Mat& out, Build&& build) {
  // A Status returned by the build passes through unchanged; only these two exception types are
  // translated, and others still propagate.
  try {
    return build();
  } catch (const cv::Exception& error) {
    out.release();
    return Status::Error(StatusCode::kInternal, error.what());
  } catch (const std::bad_alloc&) {
    out.release();
    return Status::Error(StatusCode::kInternal, "UHD detail preparation ran out of memory.");
  }
}

// Drops unusable landmarks instead of failing, so the result can be shorter than the input and the
// caller must count it afterwards. Finiteness is tested again after the mapping because the
// transform or the narrowing to float can overflow a finite input.
std::vector<cv::Point2f> CropPoints(const CropTransform& crop, std::span<const Point2d> landmarks) {
  std::vector<cv::Point2f> points;
  points.reserve(landmarks.size());
  for (const Point2d& p : landmarks) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    const Point2d q = TransformPoint(crop.forward, p);
    const cv::Point2f f(static_cast<float>(q.x), static_cast<float>(q.y));
    if (std::isfinite(f.x) && std::isfinite(f.y)) points.push_back(f);
  }
  return points;
}

// 0 at d <= -10 (or not a number), 1 at d >= 10, smoothstep between.
void RampRows(const cv::Mat& inside, const cv::Mat& outside, cv::Mat& support, const cv::Range& rows) {
  for (int y = rows.start; y < rows.end; ++y) {
    const float* a = inside.ptr<float>(y);
    const float* b = outside.ptr<float>(y);
    float* out = support.ptr<float>(y);
    for (int x = 0; x < kCropSide; ++x) {
      // Each map is 0 on the other's side of the edge, so the difference is a signed distance,
      // positive inside. For example, 5 pixels inside gives (5 + 10) / 20 = 0.75, which smoothstep
      // turns into about 0.84.
      const double d = static_cast<double>(a[x]) - static_cast<double>(b[x]);
      out[x] = static_cast<float>(uhd::SmoothUnit((d + 10.0) / 20.0));
    }
  }
}

Status BuildSupport(const CropTransform& crop, std::span<const Point2d> landmarks,
                    const UhdDetailExecutionOptions& options, cv::Mat& out, int& passes) {
  const std::vector<cv::Point2f> points = CropPoints(crop, landmarks);
  if (points.size() < 3) return Invalid("UHD detail preparation requires at least three finite landmarks.");
  std::vector<cv::Point2f> hull;
  cv::convexHull(points, hull, true, true);
  // Three finite points are not enough: points on one line or on top of each other collapse to a
  // hull of fewer than three vertices, which has no area to fill.
  if (hull.size() < 3) return Invalid("UHD detail landmark hull is degenerate.");
  std::vector<cv::Point> vertices;
  vertices.reserve(hull.size());
  for (const cv::Point2f& v : hull) {
    // nearbyint rounds halves to even in the default rounding mode.
    vertices.emplace_back(static_cast<int>(std::nearbyint(std::clamp(v.x, -kVertexLimit, kVertexLimit))),
                          static_cast<int>(std::nearbyint(std::clamp(v.y, -kVertexLimit, kVertexLimit))));
  }
  cv::Mat mask = cv::Mat::zeros(kCropSide, kCropSide, CV_8UC1);
  cv::fillConvexPoly(mask, vertices, cv::Scalar(255), cv::LINE_AA, 0);
  // The 49-wide ellipse reaches 24 pixels from its centre, which sets how far the mask grows
  // beyond the hull. Growing comes before the threshold, so the antialiased hull edge is still
  // grey here.
  DilateByRowRuns(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49)));
  cv::Mat binary;
  // The distance transform separates only zero from non-zero, so faint antialiased pixels would
  // count as inside. The cut makes 128 and above inside, 127 and below outside.
  cv::threshold(mask, binary, 127, 255, cv::THRESH_BINARY);
  cv::Mat inverse;
  cv::bitwise_not(binary, inverse);
  // The two distance maps are independent: the outside one is made on a task beside the inside one.
  cv::Mat inside;
  cv::Mat outside;
  // Declared before the group, like both maps, so they outlive the task even if the inside
  // transform throws. The exception is carried over by hand and rethrown on the calling thread,
  // where Guarded can translate it.
  std::exception_ptr outside_error;
  {
    TaskGroup beside;
    beside.Run([&] {
      try {
        cv::distanceTransform(inverse, outside, cv::DIST_L2, 3, CV_32F);
      } catch (...) {
        outside_error = std::current_exception();
      }
    });
    // Runs on the calling thread while the task works. The maps are read only after the block
    // closes, so this relies on the group waiting for its task when it is destroyed.
    cv::distanceTransform(binary, inside, cv::DIST_L2, 3, CV_32F);
  }
  if (outside_error) std::rethrow_exception(outside_error);
  cv::Mat support(kCropSide, kCropSide, CV_32FC1);
  // Each call writes only its own rows of the support and only reads the maps, so the serial and
  // parallel branches give the same values without locking.
  const auto rows = [&](const cv::Range& range) { RampRows(inside, outside, support, range); };
  if (options.serial_rows) {
    rows(cv::Range(0, kCropSide));
  } else {
    ParallelForRows(cv::Range(0, kCropSide), rows);
    ++passes;
  }
  out = std::move(support);
  return {};
}

// Comparing bits rather than doubles lets a set containing NaN match itself, which a
// floating-point comparison never would. The vector's length takes part in equality, so sets of
// different sizes cannot match. A 203-point set gives 9 + 406 = 415 words.
std::vector<std::uint64_t> SupportKey(const CropTransform& crop, std::span<const Point2d> landmarks) {
  std::vector<std::uint64_t> key;
  key.reserve(9 + 2 * landmarks.size());
  for (const double v : crop.forward) key.push_back(std::bit_cast<std::uint64_t>(v));
  for (const Point2d& p : landmarks) {
    key.push_back(std::bit_cast<std::uint64_t>(p.x));
    key.push_back(std::bit_cast<std::uint64_t>(p.y));
  }
  return key;
}

// 0 at or below `low` (or not a number), 1 at or above `high`, smoothstep between.
double Ramp(double value, double low, double high) { return uhd::SmoothUnit((value - low) / (high - low)); }

// The size test comes first because it makes the fixed indices legal. The range 48..107 covers the
// mouth corners 48 and 66 and the inner-lip loop 84..107 read by the contact line code.
bool FiniteMouth(std::span<const Point2d> landmarks) {
  if (landmarks.size() != 203) return false;
  for (int i = 48; i <= 107; ++i) {
    if (!std::isfinite(landmarks[static_cast<std::size_t>(i)].x) ||
        !std::isfinite(landmarks[static_cast<std::size_t>(i)].y)) {
      return false;
    }
  }
  return true;
}

// Call only after FiniteMouth has accepted the set, as the indices are unchecked. The 24 points
// are taken as a closed polygon, and the unsigned area makes their winding direction irrelevant.
double InnerLipArea(std::span<const Point2d> landmarks) {
  std::vector<cv::Point2f> polygon;
  polygon.reserve(24);
  for (std::size_t i = 84; i <= 107; ++i) {
    polygon.emplace_back(static_cast<float>(landmarks[i].x), static_cast<float>(landmarks[i].y));
  }
  return cv::contourArea(polygon, false);
}

}  // namespace

Status BuildUhdFaceSupport(const CropTransform& crop, std::span<const Point2d> landmarks,
                           const UhdDetailExecutionOptions& options, cv::Mat& out, int& passes) {
  out.release();
  return Guarded(out, [&] { return BuildSupport(crop, landmarks, options, out, passes); });
}

std::shared_ptr<const cv::Mat> UhdAnatomicalSupportCache::FindLocked(const std::vector<std::uint64_t>& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Splicing relinks the node without copying the key or the support, and keeps the list in
      // order of use, which eviction from the back depends on.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().support;
    }
  }
  return nullptr;
}

Status UhdAnatomicalSupportCache::Lookup(const CropTransform& crop, std::span<const Point2d> landmarks,
                                         std::shared_ptr<const cv::Mat>& out) {
  out.reset();
  try {
    std::vector<std::uint64_t> key = SupportKey(crop, landmarks);
    {
      // This lock must end with its block: the mutex is not recursive and is taken again below,
      // and the slow build between must not hold up other threads.
      std::lock_guard lock(mutex_);
      if (auto found = FindLocked(key)) {
        out = std::move(found);
        return {};
      }
    }
    cv::Mat built;
    int passes = 0;
    if (Status status = BuildUhdFaceSupport(crop, landmarks, UhdDetailExecutionOptions{}, built, passes);
        !status.ok()) {
      return status;
    }
    auto fresh = std::make_shared<const cv::Mat>(std::move(built));
    std::lock_guard lock(mutex_);
    // Another thread may have inserted the same key during the build. Its support is then handed
    // out and the one built here is dropped.
    if (auto found = FindLocked(key)) {
      out = std::move(found);
      return {};
    }
    entries_.push_front(Entry{std::move(key), fresh});
    // The fifth entry pushes out the least recently used one. Callers still holding that support
    // keep it alive through their shared pointer.
    if (entries_.size() > kCapacity) entries_.pop_back();
    out = std::move(fresh);
    return {};
  } catch (const std::bad_alloc&) {
    out.reset();
    return Status::Error(StatusCode::kInternal, "UHD detail preparation ran out of memory.");
  }
}

void UhdAnatomicalSupportCache::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t UhdAnatomicalSupportCache::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Status UhdPreviewPasteSupport(const cv::Mat& anatomical_support, double head_pose_coverage,
                              double preservation, cv::Mat& out) {
  out.release();
  // Non-finite strengths are refused up front because NaN passes through clamp and fails both
  // comparisons on e, so it would reach every pixel.
  if (anatomical_support.dims != 2 || anatomical_support.type() != CV_32FC1 ||
      anatomical_support.rows != kCropSide || anatomical_support.cols != kCropSide ||
      !std::isfinite(head_pose_coverage) || !std::isfinite(preservation)) {
    return Invalid("Preview paste support needs a 512 x 512 anatomical support and finite strengths.");
  }
  double e = std::clamp(preservation, 0.0, 1.0);
  // Tested before the pose is applied: zero preservation gives an empty mask, while full pose
  // coverage brings e to 0 later and gives a matrix of ones.
  if (e <= 0.0) return {};
  e *= 1.0 - std::clamp(head_pose_coverage, 0.0, 1.0);
  if (e >= 1.0) {
    out = anatomical_support;
    return {};
  }
  const float share = static_cast<float>(e);
  cv::Mat paste(kCropSide, kCropSide, CV_32FC1);
  for (int y = 0; y < kCropSide; ++y) {
    const float* s = anatomical_support.ptr<float>(y);
    float* o = paste.ptr<float>(y);
    // With preservation 0.8 and coverage 0.5, e is 0.4, so a support of 0.25 becomes 1 - 0.4 x
    // 0.75 = 0.7. The result never falls below 1 - e.
    for (int x = 0; x < kCropSide; ++x) o[x] = 1.0f - share * (1.0f - std::clamp(s[x], 0.0f, 1.0f));
  }
  out = std::move(paste);
  return {};
}

Status UhdStandardEditSupport(const cv::Mat& neutral, const cv::Mat& edited,
                              const cv::Mat& anatomical_support, double strength, cv::Mat& out,
                              const CancelCallback& cancel) {
  out.release();
  if (!ValidImage(neutral, CV_32FC3, kCropSide) || !ValidImage(edited, CV_32FC3, kCropSide) ||
      anatomical_support.dims != 2 || anatomical_support.type() != CV_32FC1 ||
      anatomical_support.rows != kCropSide || anatomical_support.cols != kCropSide ||
      !std::isfinite(strength)) {
    return Invalid("Standard edit support needs matching finite 512 x 512 generations.");
  }
  return Guarded(out, [&]() -> Status {
    const float k = static_cast<float>(std::clamp(strength, 0.0, 1.0));
    cv::Mat presence(kCropSide, kCropSide, CV_32FC1);
    cv::Mat difference(kCropSide, kCropSide, CV_32FC1);
    float largest = 0.0f;
    for (int y = 0; y < kCropSide; ++y) {
      const float* s = anatomical_support.ptr<float>(y);
      const cv::Vec3f* a = neutral.ptr<cv::Vec3f>(y);
      const cv::Vec3f* b = edited.ptr<cv::Vec3f>(y);
      float* p = presence.ptr<float>(y);
      float* d = difference.ptr<float>(y);
      for (int x = 0; x < kCropSide; ++x) {
        const float support = std::clamp(s[x], 0.0f, 1.0f);
        // Strength lifts the weight outside the face: a support of 0.25 at strength 0.5 gives 0.25
        // + 0.75 x 0.5 = 0.625, and at strength 1 every pixel weighs 1.
        p[x] = support + (1.0f - support) * k;
        float change = 0.0f;
        for (int c = 0; c < 3; ++c) change = std::max(change, std::abs(b[x][c] - a[x][c]));
        d[x] = p[x] * change;
        largest = std::max(largest, d[x]);
      }
    }
    // Also reached when the images differ only where the presence is 0, for instance outside the
    // support at strength 0. Leaving here skips the flow estimate.
    if (largest == 0.0f) return {};
    cv::Mat forward;
    cv::Mat backward;
    // The flow starts from the edited image, so its vectors sit on the edited face's pixels, the
    // same grid as the mask. The backward flow is not read here.
    if (Status status = EstimateUhdEditFlow(edited, neutral, false, forward, backward, cancel);
        !status.ok()) {
      return status;
    }
    // The threshold follows the strongest change: a maximum of 0.5 gives 0.05. The floor stops
    // tiny differences from being stretched to a full mask: a maximum of 0.001 reaches only 0.001
    // / 0.002 = 0.5.
    const double threshold = std::max(0.1 * largest, 0.002);
    cv::Mat support(kCropSide, kCropSide, CV_32FC1);
    for (int y = 0; y < kCropSide; ++y) {
      const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
      const float* p = presence.ptr<float>(y);
      const float* d = difference.ptr<float>(y);
      float* o = support.ptr<float>(y);
      for (int x = 0; x < kCropSide; ++x) {
        const double motion = Ramp(std::hypot(f[x][0], f[x][1]), 0.3, 1.0);
        const double colour = d[x] > 0.0f ? uhd::SmoothUnit(d[x] / threshold) : 0.0;
        // The presence is already a factor of d, so only the motion is multiplied by it here.
        // Taking the larger term keeps pixels that moved without a clear colour change: 0.65
        // pixels of motion at presence 0.625 gives 0.5 x 0.625 = 0.3125.
        o[x] = static_cast<float>(std::max(colour, p[x] * motion));
      }
    }
    if (CancelRequested(cancel))
      return Status::Error(StatusCode::kCancelled, "UHD detail processing was cancelled.");
    // Widening before blurring lets the soft edge fall mostly outside the changed area instead of
    // eating into it. The blur replicates the border, so a change at the crop's edge does not fade
    // there.
    cv::dilate(support, support, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::GaussianBlur(support, support, cv::Size(15, 15), 3.0, 3.0, cv::BORDER_REPLICATE);
    cv::min(support, 1.0, support);
    out = std::move(support);
    return {};
  });
}

// Strengths are hashed as given, not clamped, so 1.0 and 1.5 have different identities although
// they yield the same mask. The order of the words is part of the value.
std::uint64_t UhdPreviewPasteSupportIdentity(const CropTransform& crop, std::span<const Point2d> landmarks,
                                             double head_pose_coverage, double preservation) {
  Fnv1aFold hash;
  const auto add = [&hash](double value) { hash.Word(std::bit_cast<std::uint64_t>(value)); };
  for (const double v : crop.forward) add(v);
  for (const Point2d& p : landmarks) {
    add(p.x);
    add(p.y);
  }
  add(head_pose_coverage);
  add(preservation);
  return hash.value() == 0 ? 1 : hash.value();
}

double AutomaticContactLineExclusion(std::span<const Point2d> source_landmarks,
                                     std::span<const Point2d> edited_landmarks) {
  // The source is tested first, so when both sets lack a finite mouth the answer is 0, not 1.
  if (!FiniteMouth(source_landmarks)) return 0.0;
  if (!FiniteMouth(edited_landmarks)) return 1.0;
  const Point2d& left = source_landmarks[48];
  const Point2d& right = source_landmarks[66];
  const double ax = right.x - left.x;
  const double ay = right.y - left.y;
  const double width = std::hypot(ax, ay);
  if (!(width > 0.001)) return 1.0;
  // The unit normal of the line between the mouth corners. Measuring gaps along it makes them
  // independent of head roll.
  const double nx = -ay / width;
  const double ny = ax / width;
  // Each pair adds up to 192, matching points across the inner-lip loop; 84 and 96, where the loop
  // folds, have no partner.
  static constexpr int kPairs[11][2] = {{85, 107}, {86, 106}, {87, 105}, {88, 104}, {89, 103}, {90, 102},
                                        {91, 101}, {92, 100}, {93, 99},  {94, 98},  {95, 97}};
  double gap = 0.0;
  for (const auto& pair : kPairs) {
    const Point2d& p = source_landmarks[static_cast<std::size_t>(pair[0])];
    const Point2d& q = source_landmarks[static_cast<std::size_t>(pair[1])];
    gap = std::max(gap, std::abs((p.x - q.x) * nx + (p.y - q.y) * ny));
  }
  // Despite its name this value rises as the source lips part: 0 up to a gap of 3% of the mouth
  // width, 1 from 10%.
  const double closed = Ramp(gap / width, 0.03, 0.1);
  // Area over width is roughly a mean height in landmark units. At width 100, a gap of 6.5 gives
  // closed 0.5, an area gain of 125 gives growth 1.25 and opening 0.5, and the result is 0.5 x 0.5
  // = 0.25.
  const double growth = (InnerLipArea(edited_landmarks) - InnerLipArea(source_landmarks)) / width;
  const double opening = Ramp(growth, 0.5, 2.0);
  return (1.0 - closed) * opening;
}

float ContactLineDistance::At(int row, int column) const {
  const int band_row = row - row_offset;
  // The huge value reads as "far from the line", so callers can probe any row without knowing the
  // band.
  if (distance.empty() || band_row < 0 || band_row >= distance.rows) return 4e9f;
  return distance.at<float>(band_row, column);
}

void BuildContactLineDistance(std::span<const cv::Point> points, ContactLineDistance& out, bool full_height) {
  constexpr int kGrid = 2048;
  out = ContactLineDistance{};
  const bool on_grid = !points.empty() && std::all_of(points.begin(), points.end(), [](const cv::Point& p) {
    return p.x >= 0 && p.x < kGrid && p.y >= 0 && p.y < kGrid;
  });
  int first = 0;
  int end = kGrid;
  // Points spanning rows 1000..1020 give first 987 and an exclusive end of 1034, so rows 987..1033
  // are stored. The whole line lies inside the band, so its distances equal those of a full-height
  // map. Off-grid points use the full height and drawing clips them.
  if (on_grid && !full_height) {
    const auto [low, high] = std::minmax_element(
        points.begin(), points.end(), [](const cv::Point& a, const cv::Point& b) { return a.y < b.y; });
    first = std::max(low->y - 13, 0);
    end = std::min(high->y + 14, kGrid);
  }
  cv::Mat line = cv::Mat::zeros(end - first, kGrid, CV_8UC1);
  std::vector<cv::Point> shifted(points.begin(), points.end());
  for (cv::Point& p : shifted) p.y -= first;
  if (!shifted.empty()) cv::polylines(line, shifted, true, cv::Scalar(255), 1, cv::LINE_8);
  // The transform measures the distance to the nearest zero pixel, so the line has to be the zero.
  // It is drawn without antialiasing for that reason: a grey pixel would not invert to 0.
  cv::Mat inverse = 255 - line;
  cv::distanceTransform(inverse, out.distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  out.row_offset = first;
}

}  // namespace quorbelix
