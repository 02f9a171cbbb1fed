#pragma once
// The finite-value test of large images over the shared row loop: what cv::checkRange(image)
// answers (no NaN and no infinity, and for floats not FLT_MAX either, which the range check
// counts as out of range; true for an empty image), with bands of rows tested on the loop's
// threads. Float rows are tested four values at a time on their bits; other depths go to the
// range check itself. A band skips its test once another band found a value that fails.
//
// Threading: call from any thread; the bands go through ForRows (imaging/row_blocks.h).

#include <opencv2/core.hpp>
#include <span>

namespace quorbelix {

bool AllFinite(const cv::Mat& image);

// The same test of rows [rows.start, rows.end) of a two-dimensional image, on the calling thread:
// for a pass that tests what it has just written.
bool RowsAllFinite(const cv::Mat& image, const cv::Range& rows);

// The same for a run of floats (a frame-sized plane holds some ten million): whole bands of 4096
// values are tested as the rows of a matrix, the rest after them with the same test.
bool AllFinite(std::span<const float> values);

}  // namespace quorbelix
