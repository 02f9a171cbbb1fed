#pragma once
// The frames quorbelix-host reads, as 8-bit BGR pictures (OpenCV's order, row 0 at the
// top): a still is one frame, an image sequence the frame files of its pattern from the first
// number that exists (searched from 0 to 9999) up to the first gap, a video its decoded frames.
// Every frame of an input must have the first frame's size.
//
// Errors are Status values with a sentence naming the file; nothing throws.

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "core/status.h"
#include "host_sim/tool/command_line.h"

namespace quorbelix::host_sim {

class FrameReader {
 public:
  // Opens the input and reads its first frame (so its size is known).
  static Status Open(const std::filesystem::path& input, MediaKind kind, std::unique_ptr<FrameReader>& out);

  // The file the host names as the clip's media: the still, the video, or a sequence's first file.
  const std::filesystem::path& media_file() const { return media_file_; }
  // An image sequence's frame files in order; empty for a still or a video.
  std::vector<std::filesystem::path> frame_files() const {
    return kind_ == MediaKind::kSequence ? files_ : std::vector<std::filesystem::path>{};
  }
  cv::Size size() const { return size_; }
  double frames_per_second() const { return frames_per_second_; }
  // The number of frames, or 0 when the container does not say (some videos).
  int frame_count() const { return frame_count_; }

  // The next frame; `done` is set instead at the end of the input.
  Status Next(cv::Mat& frame, bool& done);

 private:
  FrameReader() = default;
  Status Read(cv::Mat& frame, bool& done);

  MediaKind kind_ = MediaKind::kStill;
  std::filesystem::path input_;
  std::filesystem::path media_file_;
  std::vector<std::filesystem::path> files_;  // still and sequence
  std::size_t next_file_ = 0;
  cv::VideoCapture video_;
  cv::Mat first_;  // read by Open, handed out by the first Next
  bool first_taken_ = false;
  int frames_read_ = 0;
  cv::Size size_;
  double frames_per_second_ = 24;
  int frame_count_ = 0;
};

}  // namespace quorbelix::host_sim
