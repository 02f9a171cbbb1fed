#pragma once
// The records of the declared frame window: the frames around the current one that a render
// may read, and the temporal settings that widen it.
//
// Frame positions are doubles in source-frame units; whole numbers are frames.

#include <cmath>
#include <cstdint>
#include <span>

#include "core/status.h"
#include "tracking/primitives/frame_center.h"

namespace quorbelix {

struct DeclaredFrameRange {
  double first = 0.0;
  double last = 0.0;
};

// The sampled controls that widen the window (choice indices as the controls number them).
struct DeclaredFrameSettings {
  std::int32_t temporal_consistency = 0;     // Off, Standard, Strong
  std::int32_t uhd_detail_reprojection = 0;  // Off, Auto, Always
  double uhd_detail_reprojection_blend = 0.0;
  std::int32_t uhd_detail_temporal_denoise = 0;  // Off, Standard, Strong, Robust
  std::int32_t detail_consistency = 0;           // Off, Standard, Strong
  double mouth_motion_smoothing = 0.0;           // percent
  double eye_motion_smoothing = 0.0;             // percent
  std::int32_t motion_blur = 0;                  // Off, Invented Detail, Invented Detail and Face
  double motion_blur_shutter_angle = 180.0;      // degrees
  double keyframe_stabilizer = 0.0;              // percent
  std::int32_t keyframe_placement = 0;           // Every N Frames, Manual
  std::int32_t keyframe_interval = 4;
  std::int32_t keyframe_offset = 0;
  std::span<const std::int64_t> manual_keyframes;  // only with Manual placement and the stabilizer on
  std::int32_t frame_edge_fill = 0;                // Own Face, Black
  bool temporal_stabilize = false;
  bool declare_current_frame_only = false;
};

// The source frames a render at frame position t reads, [first, last]: the union of what the
// tracker's temporal analysis (whole tracking segments), UHD detail denoising, motion blur,
// temporal feature geometry, the enhanced-detail references, the keyframe stabilizer and the
// frame-edge fill need, clipped to the clip [clip_first, clip_last]. Always holds t; apart from t
// and its rounded centre it lies inside the clip. With Temporal Stabilize off, or the
// current-frame-only flag set, it is [t, t].
//
// Only the settings' validation fails, code 7 with `range` = [t, t], in this order: "Frame window
// settings are out of range." (a non-finite reprojection blend, a motion smoothing outside
// 0..100), "Temporal Consistency is out of range.", "UHD detail denoise is out of range.", "UHD
// detail reprojection is out of range.", "Detail Consistency is out of range.", "Frame-Edge Fill
// is out of range.". Every other degenerate input (reversed or non-finite clip bounds, a
// non-finite or huge time, a failing keyframe query, an invalid tracking layout) narrows the
// window quietly, down to [t, t]. Pure; any thread.
Status DeclaredFrameWindow(double t, const DeclaredFrameSettings& settings, double clip_first,
                           double clip_last, DeclaredFrameRange& range);

// True when the position is finite and first <= position <= last.
inline bool DeclaredFrameWindowContains(const DeclaredFrameRange& range, double position) {
  return std::isfinite(position) && range.first <= position && position <= range.last;
}

}  // namespace quorbelix
