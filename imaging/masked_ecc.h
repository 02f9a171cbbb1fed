#pragma once
// ECC registration of a translation inside a mask, computed on the band of rows the mask reaches.
//
// cv::findTransformECC smooths, warps and sums the whole image on every iteration, even when the
// mask covers a small part of it (a face's landmark hull in its crop: a third of the rows). A
// pixel outside the mask's reach adds an exact zero to every sum, so the same answer, bit for bit,
// comes from a band of whole rows around the mask, provided that
//   - the band keeps whole rows: OpenCV's per-row sums and its column borders stay as they were;
//   - the band starts where one of OpenCV's whole-image dot-product blocks (8192 values) starts,
//     so that each block holds the same values in the same lanes;
//   - the band reaches far enough past the mask (32 rows) that smoothing, gradients and
//     interpolation read the same values for every vertical shift the iterations visit, up to 27
//     rows.
// A final vertical shift above 16 rows, or a band run that fails, runs again on the whole image.

#include <opencv2/core.hpp>

namespace quorbelix {

// cv::findTransformECC(reference, moving, warp, cv::MOTION_TRANSLATION, criteria, mask,
// gaussian_size), on the mask's band of rows. `warp` is a 2 x 3 CV_32F translation and is updated
// as OpenCV updates it; OpenCV's exceptions pass through.
double FindMaskedTranslationEcc(const cv::Mat& reference, const cv::Mat& moving, const cv::Mat& mask,
                                cv::Mat& warp, const cv::TermCriteria& criteria, int gaussian_size);

}  // namespace quorbelix
