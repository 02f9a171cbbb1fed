#pragma once
// Small shared measures of the detail stages: whether two source face crops can show the same
// scene (a shot cut or another face makes their brightness distributions disagree), the product
// of the paste-back mask and a detail mask, and an image validity test. (The temporal radius that
// detail consistency needs is DetailConsistencyRadius in uhd_detail_modes.h.) Pure functions,
// callable from any thread.

#include <opencv2/core.hpp>

namespace quorbelix {

// The overlap of the 32-bin luma histograms of two CV_32FC3 RGB images sampled on every fourth
// row and column of the first image's grid, divided by the first image's sample count; 0..1.
// Luma is 0.2126 R + 0.7152 G + 0.0722 B in single precision (G's product first, then R and B by
// fused multiply-add). 0 when either image is not CV_32FC3 or the second is smaller than the
// first; a value that is not a number counts in the darkest bin.
double HistogramAgreement(const cv::Mat& first, const cv::Mat& second);

// HistogramAgreement of two finite 512 x 512 CV_32FC3 crops; -1 for any other input.
double DetailSourceAgreement(const cv::Mat& first, const cv::Mat& second);

// DetailSourceAgreement at least 0.5 (so invalid input never matches).
bool DetailSourcesMayMatch(const cv::Mat& first, const cv::Mat& second);

// The per-pixel product of the paste-back mask and a detail mask, when both are single-channel
// 32-bit float images of one size, the paste-back mask is not empty and both are finite;
// otherwise an empty matrix, which callers treat as "no combined mask".
cv::Mat CombinedDetailPasteBackMask(const cv::Mat& paste_back_mask, const cv::Mat& detail_mask);

// The matrix has the given type, side x side pixels and only finite values.
bool ValidImage(const cv::Mat& image, int type, int side);

}  // namespace quorbelix
