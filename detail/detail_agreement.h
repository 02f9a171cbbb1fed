#pragma once
// Small shared measures of the detail stages. Pure functions, callable from any thread.

#include <opencv2/core.hpp>

namespace quorbelix {

// The per-pixel product of the paste-back mask and a detail mask, when both are single-channel
// 32-bit float images of one size, the paste-back mask is not empty and both are finite;
// otherwise an empty matrix, which callers treat as "no combined mask".
cv::Mat CombinedDetailPasteBackMask(const cv::Mat& paste_back_mask, const cv::Mat& detail_mask);

}  // namespace quorbelix
