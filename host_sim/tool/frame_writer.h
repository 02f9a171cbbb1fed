#pragma once
// The files quorbelix-host writes: the edited frames and the before/after pictures, as pictures,
// patterns of picture files or a video, and its copy of the diagnostic log.
//
// Frames come in at the render's depth as BGR (OpenCV's order, row 0 at the top): CV_8UC3,
// CV_16UC3 (65535 is white) or CV_32FC3 (1.0 is white; brighter and negative values pass
// through). A picture is written at that depth when its format holds it (16 bits: PNG, TIFF;
// 32-bit float: TIFF), otherwise at the deepest its format holds, floats clamped to 0..1 and
// NaN written as 0. Video is written at 8 bits.
//
// No file is ever written in place: each is written in full under a hidden temporary name in
// its folder and then renamed over the name asked for, so a run that is killed leaves either the
// previous file or the complete new one, never a torn picture or video (at most a temporary
// file beside it). The rename replaces the name, never the file it named: a hard link or
// symbolic link of another file at that name is replaced, the other file is not touched.
//
// Errors are Status values with a sentence naming the file; nothing throws (every OpenCV call
// is caught).

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <string_view>

#include "core/status.h"
#include "host_sim/tool/command_line.h"

namespace quorbelix::host_sim {

// The bits per channel a file of this name and kind is written at for frames of `render_bits`
// (8, 16 or 32): `render_bits` when the format holds it, else the deepest it holds below.
int WrittenBitsPerChannel(const std::filesystem::path& path, MediaKind kind, int render_bits);

// Writes `bytes` to `path` through a temporary file beside it and a rename.
Status WriteFileWhole(const std::filesystem::path& path, std::string_view bytes);

class FrameWriter {
 public:
  // A writer of `kind` to `path` (a picture, a pattern or a video). Nothing is created before the
  // first frame.
  FrameWriter(std::filesystem::path path, MediaKind kind, double frames_per_second);
  // Removes a video's temporary file when Close was not reached (a failed run).
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Writes the next frame (8U, 16U or 32F BGR, every frame of one size).
  Status Write(const cv::Mat& frame);
  // Finishes a video and renames it into place; pictures are in place once written.
  Status Close();
  const std::filesystem::path& path() const { return path_; }
  // The file the frame of this index went to (a sequence's pattern filled in).
  std::filesystem::path FileOf(int index) const;

 private:
  Status WriteVideoFrame(const cv::Mat& frame);
  void Abandon() noexcept;

  std::filesystem::path path_;
  MediaKind kind_;
  double frames_per_second_;
  cv::VideoWriter video_;
  std::filesystem::path video_temporary_;  // the video being written; empty when none
  int written_ = 0;
};

// The source and the edited frame side by side, the source on the left, at the edited frame's
// depth (an 8-bit source is scaled to it). Empty when they cannot be joined.
Status SideBySide(const cv::Mat& before, const cv::Mat& after, cv::Mat& both);

}  // namespace quorbelix::host_sim
