/*
 * Scales native-size, three-channel detail in place by the ratio of an appearance map to an edit
 * support map, both on the same coarse grid. Sizes, ranges and finiteness are checked before the
 * first pixel is written, and the scaling then runs in row blocks with a cancel test before each.
 * As a cancelled run may have scaled only part of the rows, every failure empties the detail.
 */
#include "detail/uhd/uhd_appearance_support.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "detail/uhd/uhd_detail_reprojection.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

Status Fail(std::vector<float>& detail, StatusCode code, const char* message) {
  detail.clear();
  return Status::Error(code, message);
}

bool SupportsContained(std::span<const float> appearance, std::span<const float> edit) {
  for (std::size_t i = 0; i < appearance.size(); ++i) {
    const float a = appearance[i];
    const float s = edit[i];
    // The slack of 0.000001 lets an appearance value exceed its support by a rounding error.
    if (!std::isfinite(a) || !std::isfinite(s) || a < 0.0f || a > 1.0f || s < 0.0f || s > 1.0f ||
        static_cast<double>(a) > static_cast<double>(s) + 0.000001) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status ApplyUhdAppearanceSupport(std::vector<float>& detail, int native_side,
                                 std::span<const float> appearance, std::span<const float> edit_support,
                                 const CancelCallback& cancel) {
  if (CancelRequested(cancel)) return Fail(detail, StatusCode::kCancelled, kUhdDetailCancelledMessage);
  // Without an appearance map the detail passes unchanged and unchecked.
  if (appearance.empty() || detail.empty()) return Status::Ok();
  constexpr std::size_t kCells = static_cast<std::size_t>(kUhdDetailGrid) * kUhdDetailGrid;
  if (native_side < 512 || native_side > 2048 ||
      detail.size() != static_cast<std::size_t>(native_side) * native_side * 3 ||
      appearance.size() != kCells || edit_support.size() != kCells) {
    return Fail(detail, StatusCode::kInvalidArgument, "UHD appearance support has invalid dimensions.");
  }
  if (!SupportsContained(appearance, edit_support)) {
    return Fail(detail, StatusCode::kInvalidArgument,
                "UHD appearance support must be finite, bounded, and contained in edit support.");
  }
  if (!std::all_of(detail.begin(), detail.end(), [](float v) { return std::isfinite(v); })) {
    return Fail(detail, StatusCode::kInvalidArgument, "UHD generated detail contains nonfinite pixels.");
  }
  // Both headers only wrap the caller's memory; the const_cast serves the cv::Mat constructor, and
  // the maps are only read.
  const cv::Mat a(kUhdDetailGrid, kUhdDetailGrid, CV_32FC1, const_cast<float*>(appearance.data()));
  const cv::Mat s(kUhdDetailGrid, kUhdDetailGrid, CV_32FC1, const_cast<float*>(edit_support.data()));
  const float e = static_cast<float>(native_side) / 512.0f;
  const auto row_body = [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* row = detail.data() + static_cast<std::size_t>(y) * native_side * 3;
      // At native side 2048, e is 4, so row 2 reads the grid at 0.5.
      const float gy = static_cast<float>(y) / e;
      for (int x = 0; x < native_side; ++x) {
        const float gx = static_cast<float>(x) / e;
        float edit = 0.0f;
        SampleClampedBilinear(s, gx, gy, &edit);
        float factor = 0.0f;
        // No edit support blanks the pixel and avoids a division by zero. Otherwise share 0.3 over
        // edit 0.6 halves it; the clamp catches ratios that the slack lets rise above 1.
        if (edit > 0.0f) {
          float share = 0.0f;
          SampleClampedBilinear(a, gx, gy, &share);
          factor = std::clamp(share / edit, 0.0f, 1.0f);
        }
        row[x * 3] *= factor;
        row[x * 3 + 1] *= factor;
        row[x * 3 + 2] *= factor;
      }
    }
  };
  for (int first = 0; first < native_side; first += kRowBlockSize) {
    if (CancelRequested(cancel)) return Fail(detail, StatusCode::kCancelled, kUhdDetailCancelledMessage);
    ParallelForRows(cv::Range(first, std::min(first + kRowBlockSize, native_side)), row_body);
  }
  if (CancelRequested(cancel)) return Fail(detail, StatusCode::kCancelled, kUhdDetailCancelledMessage);
  return Status::Ok();
}

}  // namespace quorbelix
