#include "detail/detail_agreement.h"

namespace quorbelix {

cv::Mat CombinedDetailPasteBackMask(const cv::Mat& paste_back_mask, const cv::Mat& detail_mask) {
  if (paste_back_mask.empty() || paste_back_mask.type() != CV_32FC1 || detail_mask.type() != CV_32FC1 ||
      paste_back_mask.size() != detail_mask.size() || paste_back_mask.dims != 2 || detail_mask.dims != 2) {
    return {};
  }
  if (!cv::checkRange(paste_back_mask) || !cv::checkRange(detail_mask)) return {};
  cv::Mat product;
  cv::multiply(paste_back_mask, detail_mask, product, 1.0);
  return product;
}

}  // namespace quorbelix
