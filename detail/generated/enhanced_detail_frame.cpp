/*
 * Turns a render's decode, coverage and detail delta into the planes that the temporal
 * stabilisation compares, and draws the decode's landmarks into a map of feature classes. The
 * class map is made first, as an optional input of the frame builder, which resamples it together
 * with the decode. The builder makes two passes over the shared row loop, one onto the 512 grid
 * and one onto the native grid, both shifted by the same offset so that the planes line up.
 * Results are built in local images and handed over only at the end, so a cancel or a failure
 * leaves the output empty. Valid() checks a frame again wherever it is consumed.
 */
#include "detail/generated/enhanced_detail_frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detail/detail_sampling.h"

namespace quorbelix {
namespace {

constexpr int kGrid = 512;
constexpr char kInvalid[] = "Invalid enhanced temporal frame";

Status Invalid() { return Status::Error(StatusCode::kInvalidArgument, kInvalid); }
Status Canceled() { return Status::Error(StatusCode::kCancelled, "Enhanced detail canceled"); }

// NaN and infinities fail, and so do finite values beyond about 1e30 in magnitude.
bool Finite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e30, 1e30); }

bool SidesWithin(const cv::Mat& m, int low, int high) {
  return m.rows >= low && m.rows <= high && m.cols >= low && m.cols <= high;
}

// Non-empty, of the type, each side 64..2048, all values finite.
bool Image(const cv::Mat& m, int type) {
  // The cheap header tests come first; the scan over all values runs only when type and sides
  // already fit.
  return !m.empty() && m.type() == type && SidesWithin(m, 64, 2048) && Finite(m);
}

// Non-empty CV_8U of the size with no value above 4.
bool Classes(const cv::Mat& m, cv::Size size) {
  if (m.empty() || m.type() != CV_8U || m.size() != size) return false;
  double high = 0.0;
  cv::minMaxLoc(m, nullptr, &high);
  return high <= 4.0;
}

// Reshaped to one channel because minMaxLoc takes a single channel. Callers run Image() first, so
// no NaN reaches the comparison.
bool InRange(const cv::Mat& m, double low, double high) {
  double lo = 0.0, hi = 0.0;
  cv::minMaxLoc(m.reshape(1), &lo, &hi);
  return lo >= low && hi <= high;
}

// fillPoly takes integer points, so the contour is passed in sixteenths of a pixel and the last
// argument, 4, is the number of fraction bits: x = 10.53 becomes 168, read back as 10.5. The
// polygon overwrites whatever class was there.
void Fill(cv::Mat& classes, const std::vector<cv::Point2f>& contour, int value) {
  std::vector<cv::Point> fixed(contour.size());
  for (std::size_t k = 0; k < contour.size(); ++k) {
    fixed[k] = {static_cast<int>(std::nearbyint(contour[k].x * 16.0f)),
                static_cast<int>(std::nearbyint(contour[k].y * 16.0f))};
  }
  const cv::Point* points = fixed.data();
  const int count = static_cast<int>(fixed.size());
  cv::fillPoly(classes, &points, &count, 1, cv::Scalar(value), cv::LINE_8, 4);
}

// Reads contour[0] before the loop, so the contour must not be empty.
bool PlausibleBounds(const std::vector<cv::Point2f>& contour) {
  float left = contour[0].x, right = left, top = contour[0].y, bottom = top;
  for (const cv::Point2f& p : contour) {
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  return right - left <= 250.0f && bottom - top <= 230.0f;
}

// How far a 24-point contour is open, in pixels; -1 for an implausible contour.
float Aperture(const std::vector<cv::Point2f>& contour) {
  if (!PlausibleBounds(contour)) return -1.0f;
  // Points 0 and 12 are taken as the two ends of the contour, and point k faces point 24 - k
  // across the line between them.
  const cv::Point2f axis = contour[12] - contour[0];
  const float length = std::hypot(axis.x, axis.y);
  // Written as a negated range so that a NaN length is refused too; the lower bound also keeps the
  // division below away from zero.
  if (!(length >= 4.0f && length <= 230.0f)) return -1.0f;
  const cv::Point2f unit = axis / length;
  float opening = 0.0f;
  for (int k = 1; k <= 11; ++k) {
    const cv::Point2f d = contour[24 - k] - contour[k];
    // The cross product with the unit axis keeps only the part of the gap that lies across the
    // axis, so a tilted contour measures the same as a level one. With a level axis, a gap of (3,
    // 10) counts as 10.
    opening = std::max(opening, std::abs(unit.x * d.y - unit.y * d.x));
  }
  // An opening more than 1.2 times as wide as the contour is long is taken as broken geometry: at
  // length 40 the limit is 48.
  return opening > 1.2f * length ? -1.0f : opening;
}

std::vector<cv::Point2f> Contour(std::span<const cv::Point2d> landmarks, int first, int count) {
  std::vector<cv::Point2f> contour;
  for (int k = first; k < first + count; ++k) {
    contour.emplace_back(static_cast<float>(landmarks[k].x), static_cast<float>(landmarks[k].y));
  }
  return contour;
}

}  // namespace

bool EnhancedDetailFrame::Valid() const {
  if (!Image(source, CV_32FC3) || !Image(enhanced, CV_32FC3) || !Image(weight, CV_32F)) return false;
  // The weight shares the enhanced plane's grid, while the source crop may have a different size.
  if (weight.size() != enhanced.size() || !InRange(weight, 0.0, 1.0)) return false;
  if (!aligned_decode.empty() && (aligned_decode.type() != CV_32FC3 ||
                                  !SidesWithin(aligned_decode, 64, 512) || !Finite(aligned_decode))) {
    return false;
  }
  // An aligned decode that is empty has size 0 x 0, so classes without one fail here, and so does
  // a decode in the next test.
  if (!aligned_classes.empty() && !Classes(aligned_classes, aligned_decode.size())) return false;
  if (!decode.empty() && (!Image(decode, CV_32FC3) || decode.size() != aligned_decode.size())) return false;
  return std::isfinite(offset.x) && std::isfinite(offset.y);
}

Status BuildEnhancedDetailFeatureClasses(std::span<const cv::Point2d> landmarks, cv::Mat& classes,
                                         const CancelCallback& cancel) {
  // Released before any check, so every failing return leaves the caller with an empty map.
  classes.release();
  if (CancelRequested(cancel)) return Canceled();
  if (landmarks.size() != 203) return Invalid();
  try {
    // The four contours use landmarks 0 to 107; the rest are only counted by the size check above.
    const std::array<std::vector<cv::Point2f>, 4> contours = {
        Contour(landmarks, 0, 24), Contour(landmarks, 24, 24), Contour(landmarks, 48, 36),
        Contour(landmarks, 84, 24)};
    for (const auto& contour : contours) {
      for (const cv::Point2f& p : contour) {
        // The negated test also refuses NaN coordinates, before any of them is converted to an
        // integer in Fill.
        if (!(p.x >= 0.0f && p.x <= 511.0f && p.y >= 0.0f && p.y <= 511.0f)) return Invalid();
      }
    }
    const auto& [first_eye, second_eye, outer, inner] = contours;
    // Points 0 and 18 lie half the 36-point contour apart, and their distance stands for its
    // width.
    const float corners = static_cast<float>(cv::norm(outer[0] - outer[18]));
    if (!(corners >= 4.0f && corners <= 230.0f) || !PlausibleBounds(outer)) return Invalid();
    for (const cv::Point2f& p : inner) {
      // pointPolygonTest gives a signed distance, negative outside, so the inner contour may stray
      // up to 3 pixels beyond the outer one.
      if (cv::pointPolygonTest(outer, p, true) < -3.0) return Invalid();
    }
    cv::Mat map = cv::Mat::zeros(kGrid, kGrid, CV_8U);
    // Drawing order matters: the outer contour goes first, so that the inner one replaces class 1
    // by 2 where they overlap.
    Fill(map, outer, 1);
    const std::array<std::pair<const std::vector<cv::Point2f>*, int>, 3> openings = {
        {{&inner, 2}, {&first_eye, 3}, {&second_eye, 4}}};
    for (const auto& [contour, value] : openings) {
      const float aperture = Aperture(*contour);
      if (aperture < 0.0f) return Invalid();
      // A contour open by 1 pixel or less is valid but not drawn: a closed mouth keeps class 1
      // throughout and a closed eye stays 0.
      if (aperture > 1.0f) Fill(map, *contour, value);
    }
    if (CancelRequested(cancel)) return Canceled();
    classes = map;
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Feature class allocation failed");
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

Status BuildEnhancedDetailFrame(const cv::Mat& source, const cv::Mat& decode, const cv::Mat& coverage,
                                std::span<const float> detail, int side, cv::Point2d offset,
                                EnhancedDetailFrame& frame, const CancelCallback& cancel,
                                const cv::Mat& classes) {
  // Emptied before the inputs are read, so none of the image arguments may be a plane of `frame`
  // itself.
  frame = EnhancedDetailFrame();
  if (CancelRequested(cancel)) return Canceled();
  const cv::Size grid(kGrid, kGrid);
  if (!Image(source, CV_32FC3) || decode.size() != grid || !Image(decode, CV_32FC3) ||
      coverage.size() != grid || !Image(coverage, CV_32F) || !InRange(coverage, 0.0, 1.0) || side < 512 ||
      side > 2048 || (!classes.empty() && !Classes(classes, grid)) ||
      (!detail.empty() && detail.size() != static_cast<std::size_t>(side) * side * 3) ||
      !std::all_of(detail.begin(), detail.end(), [](float v) { return std::isfinite(v); }) ||
      !std::isfinite(offset.x) || !std::isfinite(offset.y)) {
    return Invalid();
  }
  try {
    EnhancedDetailFrame fresh;
    // Cloned, as is the decode below, so that later writes to the caller's images cannot change
    // the frame.
    fresh.source = source.clone();
    fresh.enhanced = cv::Mat::zeros(side, side, CV_32FC3);
    fresh.weight = cv::Mat::zeros(side, side, CV_32F);
    fresh.aligned_decode = cv::Mat::zeros(grid, CV_32FC3);
    if (!classes.empty()) fresh.aligned_classes = cv::Mat::zeros(grid, CV_8U);
    fresh.decode = decode.clone();
    fresh.offset = offset;
    const float ox = static_cast<float>(offset.x), oy = static_cast<float>(offset.y);

    const bool aligned = ForRowBlocks(kGrid, kGrid, cancel, [&](const cv::Range& rows) {
      for (int i = rows.start; i < rows.end; ++i) {
        const float y = static_cast<float>(i) - oy;
        for (int j = 0; j < kGrid; ++j) {
          const float x = static_cast<float>(j) - ox;
          // Positions that fall outside the decode keep the zeros they were made with, in colour
          // and in class. With offset.x = 2.5, column 10 reads decode column 7.5, and columns 0 to
          // 2 stay zero.
          if (!(x >= 0.0f && x <= 511.0f && y >= 0.0f && y <= 511.0f)) continue;
          detail_sampling::Bilinear<3>(decode, x, y, fresh.aligned_decode.ptr<float>(i) + 3 * j);
          if (!classes.empty()) {
            // Classes are labels, so the nearest one is taken; interpolating between 2 and 4 would
            // invent a 3.
            const int row = std::clamp(static_cast<int>(std::nearbyint(y)), 0, 511);
            const int column = std::clamp(static_cast<int>(std::nearbyint(x)), 0, 511);
            fresh.aligned_classes.at<std::uint8_t>(i, j) = classes.at<std::uint8_t>(row, column);
          }
        }
      }
    });
    const float s = static_cast<float>(side) / 512.0f;
    // A cancel in the first pass skips the second, and both end in the same return below.
    const bool native =
        aligned && ForRowBlocks(side, side, cancel, [&](const cv::Range& rows) {
          for (int i = rows.start; i < rows.end; ++i) {
            float* enhanced = fresh.enhanced.ptr<float>(i);
            float* weight = fresh.weight.ptr<float>(i);
            const float y = static_cast<float>(i) / s - oy;
            for (int j = 0; j < side; ++j) {
              const float x = static_cast<float>(j) / s - ox;
              if (!(x >= 0.0f && x <= 511.0f && y >= 0.0f && y <= 511.0f)) continue;
              const float q = detail_sampling::Bilinear1(coverage, x, y);
              float b[3];
              detail_sampling::Bilinear<3>(decode, x, y, b);
              // Below this coverage the plain decode is kept with weight 0, which also limits the
              // division by q to a gain of 20.
              const bool weighted = q >= 0.05f;
              const float* d =
                  detail.empty() ? nullptr : detail.data() + (static_cast<std::size_t>(i) * side + j) * 3;
              // Dividing by q makes the weight and the enhanced value fit together: weight times
              // (enhanced - decode) gives the delta back. With q = 0.5 and d = 0.02 the pixel is
              // raised by 0.04 and carries weight 0.5.
              for (int k = 0; k < 3; ++k) enhanced[3 * j + k] = weighted && d ? b[k] + d[k] / q : b[k];
              weight[j] = weighted ? q : 0.0f;
            }
          }
        });
    if (!native || CancelRequested(cancel)) return Canceled();
    frame = std::move(fresh);
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Enhanced frame allocation failed");
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

}  // namespace quorbelix
