/*
 * Works out how far before and after t a render reads, starting at [t, t] and letting the settings
 * push two bounds, first and last, outward. Reaches around t come first, then those around the
 * rounded centre, the detail references and the key frames. Growth to tracking segments and the
 * frame-edge margin follow, because both start from the bounds reached so far. Clipping comes near
 * the end, after which t, and the centre when the analysis radius is at least 1, are put back.
 */
#include "tracking/declared_frame_window.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "detail/flow/motion_blur.h"
#include "detail/generated/enhanced_detail_references.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "temporal/feature_motion_smoothing.h"
#include "temporal/keyframe_shares.h"
#include "tracking/primitives/temporal_consistency_mode.h"
#include "tracking/segment_layout.h"

namespace quorbelix {
namespace {

// Below 2^53 (about 9.007e15), so whole frame numbers in this range are exact as doubles and fit
// std::int64_t.
constexpr double kLargestTime = 9e15;
constexpr double kOwnFaceReach = 49.0;  // frames the frame-edge fill may borrow a reference from

Status OutOfRange(const char* message) { return Status::Error(StatusCode::kInvalidArgument, message); }

bool Percent(double value) { return std::isfinite(value) && value >= 0.0 && value <= 100.0; }

// The parsed enums are discarded: the checks make sure that the later casts in DeclaredFrameWindow
// get known values. The first failing check decides the message.
Status Validate(const DeclaredFrameSettings& s) {
  if (!std::isfinite(s.uhd_detail_reprojection_blend) || !Percent(s.mouth_motion_smoothing) ||
      !Percent(s.eye_motion_smoothing)) {
    return OutOfRange("Frame window settings are out of range.");
  }
  TemporalConsistencyMode consistency{};
  if (!ValidateTemporalConsistencyMode(s.temporal_consistency, consistency).ok()) {
    return OutOfRange("Temporal Consistency is out of range.");
  }
  UhdDetailTemporalDenoiseMode denoise{};
  if (!ValidateUhdDetailTemporalDenoiseMode(s.uhd_detail_temporal_denoise, denoise).ok()) {
    return OutOfRange("UHD detail denoise is out of range.");
  }
  UhdDetailReprojectionMode reprojection{};
  if (!ValidateUhdDetailReprojectionMode(s.uhd_detail_reprojection, reprojection).ok()) {
    return OutOfRange("UHD detail reprojection is out of range.");
  }
  if (s.detail_consistency < 0 || s.detail_consistency > 2)
    return OutOfRange("Detail Consistency is out of range.");
  if (s.frame_edge_fill < 0 || s.frame_edge_fill > 1) return OutOfRange("Frame-Edge Fill is out of range.");
  return Status::Ok();
}

// The key frames the keyframe stabilizer may read around the time; empty when the query fails.
std::vector<std::int64_t> StabilizerKeyFrames(double t, const DeclaredFrameSettings& s, double c, double e,
                                              std::int64_t centre_frame, bool at_time) {
  KeyframePlacement placement;
  placement.manual = s.keyframe_placement == 1;
  placement.interval = static_cast<std::uint32_t>(s.keyframe_interval);
  placement.offset = s.keyframe_offset;
  placement.manual_frames = s.manual_keyframes;
  // Whole frames inside the clip: bounds 10.2 and 20.7 give 11 to 20.
  const KeyframeShot shot{static_cast<std::int64_t>(std::ceil(c)), static_cast<std::int64_t>(std::floor(e))};
  std::vector<std::int64_t> frames;
  if (at_time) {
    if (!KeyframeCandidateFramesAtTime(t, placement, shot, frames)) frames.clear();
    return frames;
  }
  KeyframeShares shares;
  if (KeyframeCandidatesForFrame(centre_frame, placement, shot, shares)) {
    for (int i = 0; i < shares.count; ++i)
      frames.push_back(shares.entries[static_cast<std::size_t>(i)].frame);
  }
  return frames;
}

}  // namespace

Status DeclaredFrameWindow(double t, const DeclaredFrameSettings& s, double c, double e,
                           DeclaredFrameRange& range) {
  // Set before the first return, so a failure or an early exit leaves [t, t].
  range = {t, t};
  if (Status status = Validate(s); !status.ok()) return status;
  // A NaN bound makes c > e false, hence the separate finite tests.
  if (c > e || !std::isfinite(c) || !std::isfinite(e) || !std::isfinite(t) || std::fabs(t) >= kLargestTime) {
    return Status::Ok();
  }
  if (!s.temporal_stabilize || s.declare_current_frame_only) return Status::Ok();

  const double centre = ClampedFrameCenter(t, c, e);
  const auto centre_frame = static_cast<std::int64_t>(centre);
  // One frame of slack past either end: for a clip 0 to 100, t = 101 counts and 101.5 does not.
  const bool near_clip = c - 1.0 <= t && t <= e + 1.0;
  const double d =
      TemporalAnalysisRadius(static_cast<TemporalConsistencyMode>(s.temporal_consistency), false);
  const bool reprojection = s.uhd_detail_reprojection != 0;
  // Reprojection needs a reach of at least 2, even when the denoise radius is smaller; without it
  // the denoise mode widens nothing.
  const double denoise =
      reprojection
          ? std::max(UhdDetailTemporalDenoiseRadius(
                         static_cast<UhdDetailTemporalDenoiseMode>(s.uhd_detail_temporal_denoise), false),
                     2)
          : 0.0;
  const double blur = MotionBlurShutterFraction(s.motion_blur, s.motion_blur_shutter_angle) > 0.0 ? 1.0 : 0.0;
  const double f = TemporalFeatureGeometryRadius(
      s.detail_consistency, {s.mouth_motion_smoothing / 100.0, s.eye_motion_smoothing / 100.0}, false);

  // The largest reach, not the sum: denoise 2, blur 1 and f 0 at t = 10.5 give 8.5 to 12.5.
  const double base = std::max({denoise, blur, f});
  double first = t - base;
  double last = t + base;
  if (d >= 1) {
    first = std::min(first, centre - d);
    last = std::max(last, centre + d);
  }
  if (f >= 1) {
    first = std::min(first, centre - f - 1);
    last = std::max(last, centre + f + 1);
  }
  if (reprojection) {
    for (const EnhancedDetailReference& r :
         SelectEnhancedDetailReferences(centre_frame, s.detail_consistency)) {
      const double k = r.offset;
      first = std::min({first, centre + k - 1, t + k});
      last = std::max({last, centre + k + 1, t + k});
    }
  }
  if (std::isfinite(s.keyframe_stabilizer) && s.keyframe_stabilizer > 0.0) {
    const bool at_time = d >= 1 && near_clip && t != std::floor(t);
    for (const std::int64_t key : StabilizerKeyFrames(t, s, c, e, centre_frame, at_time)) {
      const auto k = static_cast<double>(key);
      // A key frame brings its own analysis radius along: key 40 with d = 3 asks for 35 to 45.
      first = std::min(first, k - 2 - d);
      last = std::max(last, k + 2 + d);
    }
  }
  // Must follow the steps above, since it grows the bounds they reached to the ends of the
  // tracking segments holding them.
  if (d >= 1 && near_clip) {
    const SegmentLayout layout = ClipTrackingLayout(c, e);
    if (layout.Valid()) {
      first = std::min(first, static_cast<double>(TrackingFrameRange(first, layout).first));
      last = std::max(last, static_cast<double>(TrackingFrameRange(last, layout).last));
    }
  }
  if (s.frame_edge_fill == 0 && near_clip) {
    first = std::floor(std::min(centre, first)) - kOwnFaceReach;
    last = std::ceil(std::max(last, centre)) + kOwnFaceReach;
  }
  first = std::max(first, c);
  last = std::min(last, e);
  // The window can miss the clip: with only motion blur on, clip 0 to 100 and t = 105 give 104 and
  // 100, which collapse to 105.
  if (first > last) first = last = t;
  first = std::min(first, t);
  last = std::max(last, t);
  if (d >= 1) {
    first = std::min(first, centre);
    last = std::max(last, centre);
  }
  range = {first, last};
  return Status::Ok();
}

}  // namespace quorbelix
