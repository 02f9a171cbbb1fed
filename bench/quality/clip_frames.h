#pragma once
// The frames of a clip the quality tools read or write: a picture, an image sequence given as a
// pattern of its frame files (`orig/f_%04d.png`), or a video (read with OpenCV), as 8-bit BGR
// frames in clip order; and the face of each frame, found by the project's face detector.
// Errors are Status values with one sentence; nothing throws.

#include <filesystem>
#include <opencv2/core.hpp>
#include <vector>

#include "core/status.h"

namespace quorbelix::quality {

// Every frame of the clip; the reader's failures unchanged.
Status ReadClipFrames(const std::filesystem::path& input, std::vector<cv::Mat>& frames);

// The frames as the clip's kind of file (a pattern or a video; a picture for one frame).
Status WriteClipFrames(const std::filesystem::path& output, const std::vector<cv::Mat>& frames,
                       double frames_per_second = 24.0);

// The highest-scoring face of each frame. A frame where the detector finds none keeps the face of
// the frame before it (or after it, for the first frames). Code 5 "No face was found in any frame"
// when no frame has one; the detector's load failure unchanged.
Status DetectClipFaces(const std::vector<cv::Mat>& frames, std::vector<cv::Rect2d>& faces);

}  // namespace quorbelix::quality
