#pragma once
// The finite-value test of large images over the shared row loop: what cv::checkRange(image)
// answers (no NaN and no infinity; true for an empty image), with bands of rows tested on the
// loop's threads. A band skips its test once another band found a value that is not finite.
//
// Threading: call from any thread; the bands go through ForRows (imaging/row_blocks.h).

#include <opencv2/core.hpp>
#include <span>

namespace quorbelix {

bool AllFinite(const cv::Mat& image);

// The same for a run of floats (a frame-sized plane holds some ten million): whole bands of 4096
// values are tested as the rows of a matrix, the rest after them.
bool AllFinite(std::span<const float> values);

}  // namespace quorbelix
