#include "imaging/masked_ecc.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace quorbelix {
namespace {

// OpenCV sums a whole continuous image's products in blocks of this many values.
constexpr int kDotProductBlock = 1 << 13;
// Rows kept beyond the mask: 2 for the mask's smoothing, 1 for the interpolation, 2 for the
// reference's smoothing (the moving image's gradient needs 3 more, well inside), and 27 for the
// iterations' vertical shift.
constexpr int kBandMargin = 32;
// A vertical shift the band answers for, with room to spare for the iterations before the last.
constexpr float kBandShiftLimit = 16.0f;

// The rows of `mask` within kBandMargin of a set pixel, starting on a dot-product block; the whole
// image when no pixel is set.
cv::Range BandRows(const cv::Mat& mask) {
  const cv::Rect set = cv::boundingRect(mask);
  if (set.empty()) return cv::Range(0, mask.rows);
  const int block_rows = kDotProductBlock / std::gcd(kDotProductBlock, mask.cols);
  const int first = std::max(0, set.y - kBandMargin) / block_rows * block_rows;
  const int last = std::min(mask.rows, set.y + set.height + kBandMargin);
  return cv::Range(first, last);
}

}  // namespace

double FindMaskedTranslationEcc(const cv::Mat& reference, const cv::Mat& moving, const cv::Mat& mask,
                                cv::Mat& warp, const cv::TermCriteria& criteria, int gaussian_size) {
  const cv::Range rows = BandRows(mask);
  if (rows.size() < reference.rows && std::fabs(warp.at<float>(1, 2)) <= kBandShiftLimit) {
    const cv::Mat start = warp.clone();
    try {
      const double rho =
          cv::findTransformECC(reference.rowRange(rows), moving.rowRange(rows), warp, cv::MOTION_TRANSLATION,
                               criteria, mask.rowRange(rows), gaussian_size);
      if (std::fabs(warp.at<float>(1, 2)) <= kBandShiftLimit) return rho;
    } catch (const cv::Exception&) {
      // The whole image decides below.
    }
    start.copyTo(warp);
  }
  return cv::findTransformECC(reference, moving, warp, cv::MOTION_TRANSLATION, criteria, mask, gaussian_size);
}

}  // namespace quorbelix
