#pragma once
// Dilation of an 8-bit mask by a structuring element whose rows are each one run of set cells
// centred on the anchor column (an ellipse, a disc, a rectangle of odd width): the bytes of
// cv::dilate(source, destination, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
// cv::morphologyDefaultBorderValue()), where pixels outside the image take no part. One source
// row at a time, each run's row maximum is made by widening the next narrower one by a pixel a
// side, and every output row takes the maximum of the row maxima the element's rows carry to it.
// Any other element (a run off the centre, rows not symmetric about the anchor row) or image type
// is handed to cv::dilate itself. The destination may be the source.
//
// Threading: runs on the calling thread.

#include <opencv2/core.hpp>

namespace quorbelix {

void DilateByRowRuns(const cv::Mat& source, cv::Mat& destination, const cv::Mat& element);

}  // namespace quorbelix
