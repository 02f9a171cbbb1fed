#pragma once
// A dense flow enlarged as cv::resize's bilinear interpolation enlarges it, to the same bits, with
// its vectors scaled in the same pass, over the shared row loop (imaging/row_blocks.h). cv::resize
// runs its own loop on one thread while another thread's loop holds OpenCV's, and the flows'
// callers enlarge their flows on tasks beside other loops. Any thread.

#include <opencv2/core.hpp>

namespace quorbelix {

// How an enlarged vector component u takes its scale s.
enum class EnlargedVectors {
  kProduct,    // u * s
  kConvertTo,  // u * s + 0, as cv::Mat::convertTo with that scale gives it (a negative zero turns positive)
};

// `flow` (CV_32FC2) interpolated bilinearly into `resized` (CV_32FC2, already made, at least as
// large as `flow` on both sides), as cv::resize with INTER_LINEAR would write it, each vector's
// components then scaled by sx and sy as `vectors` says. `resized` must not share memory with
// `flow`. Exceptions from the row loop propagate.
void EnlargeFlowLinear(const cv::Mat& flow, cv::Mat& resized, float sx, float sy, EnlargedVectors vectors);

// Both flows of a pair (of one size) enlarged as above into `resized` (of one size) in one pass of
// the row loop, so neither waits for a thread of its own.
void EnlargeFlowPairLinear(const cv::Mat (&flows)[2], cv::Mat (&resized)[2], float sx, float sy,
                           EnlargedVectors vectors);

}  // namespace quorbelix
