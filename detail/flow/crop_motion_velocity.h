#pragma once
// How each pixel of the current face crop moves per frame, for motion blur: the confidence-
// weighted mean of the flow to the next crop and the negated flow to the previous one, shrunk
// toward zero where the neighbours' flows are not trusted, then smoothed (Gaussian, sigma 2).
// Runs on the calling thread; OpenCV's filters and the flows may use their parallel loops.

#include <array>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// A flow pair between the current crop and one neighbour: forward on the current crop's grid,
// pointing into the neighbour; backward the other way.
struct CropMotionFlow {
  cv::Mat forward;
  cv::Mat backward;
};

// previous and next may be empty (absent); otherwise CV_32FC3 of the current crop's size. flows
// (may be null): element 0 for the previous crop, 1 for the next; a pair of CV_32FC2 flows of the
// current size is used as it is, anything else is measured. A neighbour that cannot show the same
// face (DetailSourcesMayMatch), whose flow fails or has no confidence is left out. velocity
// (CV_32FC2, pixels per frame) is released at entry and set only on success. Failures: code 7
// "Invalid motion velocity crops.", code 1 "Motion blur cancelled." (or the flow's own
// cancellation), code 11 "Motion velocity is not finite.".
Status EstimateCropMotionVelocity(const cv::Mat& previous, const cv::Mat& current, const cv::Mat& next,
                                  cv::Mat& velocity, const CancelCallback& cancel,
                                  const std::array<CropMotionFlow, 2>* flows);

}  // namespace quorbelix
