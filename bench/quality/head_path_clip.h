#pragma once
// A clip made from one photograph of a face: the photograph moved along a smooth head path
// (translation, a few degrees of roll, a little scale), each frame the mean of several sub-frame
// positions across the shutter (motion blur), with Gaussian sensor noise and a JPEG round trip,
// so that a detector's landmarks jitter from frame to frame as they do on real footage. The clip
// is deterministic: the same options give the same frames, byte for byte.
//
// The photograph is the whole scene (its border reflected beyond its edges); the face box of each
// frame and the map between frames are known exactly, so a measure may follow the face's motion
// without estimating it.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "core/status.h"

namespace quorbelix::quality {

struct HeadPathClipOptions {
  cv::Size frame_size{1280, 720};
  int frames = 14;
  double face_height = 200.0;  // frame pixels of the face box at scale 1
  // The face box in the photograph's pixels (the carried photograph's face).
  cv::Rect2d photo_face{170.0, 50.0, 110.0, 135.0};
  double travel = 0.03;     // the path's reach as a share of the frame's width
  double roll_degrees = 3;  // the roll's amplitude
  double scale_swing = 0.04;
  double frames_per_cycle = 24.0;  // the head path's slowest period
  int shutter_samples = 5;         // positions averaged over the shutter; 1 for no blur
  double shutter = 0.5;            // the open shutter as a share of the frame interval
  double noise_levels = 2.5;       // standard deviation of the sensor noise, levels of 255
  int jpeg_quality = 88;           // 0 for no compression
  std::uint64_t seed = 69;
};

struct HeadPathFrame {
  cv::Mat picture;             // 8-bit BGR of the frame size
  cv::Matx23d photo_to_frame;  // the photograph's pixels to this frame's, at the frame's time
  cv::Rect2d face;             // the face box in this frame's pixels (the photograph's, mapped)
};

// The photograph's placement at time `t` in frames.
cv::Matx23d HeadPathPlacement(const HeadPathClipOptions& options, double t);

// Code 7 "The head-path clip needs a photograph and at least one frame of a positive size" or
// "The head-path options are out of range" for unfit input.
Status MakeHeadPathClip(const cv::Mat& photo_bgr, const HeadPathClipOptions& options,
                        std::vector<HeadPathFrame>& frames);

// The map of frame `from`'s pixel coordinates to frame `to`'s.
cv::Matx23d MotionBetween(const HeadPathFrame& from, const HeadPathFrame& to);

}  // namespace quorbelix::quality
