#pragma once
// The 25 face controls as one value record, and the pure arithmetic that turns them into edits
// of LivePortrait keypoints.
//
// Keypoint data is single precision. A keypoint set (canonical, transformed source or driving
// keypoints) and an expression are 63 floats: 21 keypoints, each x, y, z, keypoint after
// keypoint (entry 3k + axis). A stitching delta is 65 floats: 63 per-keypoint offsets, then a
// whole-set horizontal (dx) and vertical (dy) shift. A head pose is pitch, yaw, roll in
// degrees; a rotation is nine floats, row-major, applied to a keypoint as a row vector (p x R).
//
// Every function is pure: no state, no lock, nothing allocated except the message of a failed
// Status. Callable from any thread.

#include <array>
#include <span>

#include "core/parameter_schema.h"
#include "core/status.h"

namespace quorbelix::inference {

inline constexpr int kLivePortraitKeypointCount = 21;
inline constexpr int kKeypointValueCount = 63;
inline constexpr int kStitchingDeltaValueCount = 65;

using KeypointValues = std::array<float, kKeypointValueCount>;
using StitchingDeltaValues = std::array<float, kStitchingDeltaValueCount>;

// One field per face control, in the order of the face-control schema (FaceParameterSchema);
// default-constructed it holds the schema defaults. Rotations are in degrees.
struct QuorbelixParameters {
  double aaa = 0.0;
  double eee = 0.0;
  double woo = 0.0;
  double smile = 0.0;
  double retargeting_mouth = 0.0;
  double pupil_x = 0.0;
  double pupil_y = 0.0;
  double rotate_pitch = 0.0;
  double rotate_yaw = 0.0;
  double rotate_roll = 0.0;
  double blink = 0.0;
  double eyebrow = 0.0;
  double wink = 0.0;
  double wink_right = 0.0;
  double retargeting_eyes = 0.0;
  double source_expression_neutralize = 0.0;
  double gaze_left_x = 0.0;
  double gaze_left_y = 0.0;
  double gaze_right_x = 0.0;
  double gaze_right_y = 0.0;
  double eyebrow_left = 0.0;
  double eyebrow_right = 0.0;
  double pose_mix = 1.0;
  double eyes_mix = 1.0;
  double mouth_mix = 1.0;

  // All 25 controls compare equal in schema order, as doubles: 0 equals -0, NaN equals nothing.
  bool operator==(const QuorbelixParameters& other) const;
};

// The field of schema row i, for walking the record together with the schema.
using FaceControlMember = double QuorbelixParameters::*;
inline constexpr std::array<FaceControlMember, kFaceParameterCount> kFaceControlMembers = {
    &QuorbelixParameters::aaa,
    &QuorbelixParameters::eee,
    &QuorbelixParameters::woo,
    &QuorbelixParameters::smile,
    &QuorbelixParameters::retargeting_mouth,
    &QuorbelixParameters::pupil_x,
    &QuorbelixParameters::pupil_y,
    &QuorbelixParameters::rotate_pitch,
    &QuorbelixParameters::rotate_yaw,
    &QuorbelixParameters::rotate_roll,
    &QuorbelixParameters::blink,
    &QuorbelixParameters::eyebrow,
    &QuorbelixParameters::wink,
    &QuorbelixParameters::wink_right,
    &QuorbelixParameters::retargeting_eyes,
    &QuorbelixParameters::source_expression_neutralize,
    &QuorbelixParameters::gaze_left_x,
    &QuorbelixParameters::gaze_left_y,
    &QuorbelixParameters::gaze_right_x,
    &QuorbelixParameters::gaze_right_y,
    &QuorbelixParameters::eyebrow_left,
    &QuorbelixParameters::eyebrow_right,
    &QuorbelixParameters::pose_mix,
    &QuorbelixParameters::eyes_mix,
    &QuorbelixParameters::mouth_mix,
};

// Code 7 "A control contains NaN or infinity" (class 0, `out` untouched) when any field is not
// finite. Otherwise `out` receives the record with every field clamped to its schema row's
// hard limits (upper limit first) and -0 written as +0.
Status CanonicalizeQuorbelixParameters(const QuorbelixParameters& in, QuorbelixParameters& out);

// The mouth controls multiplied by mouth_mix and the eye controls by eyes_mix; rotations,
// neutralisation and the mixes copied (the pose mix is applied by ComfyUiEditedPose).
QuorbelixParameters EffectiveQuorbelixParameters(const QuorbelixParameters& parameters);

// Weakens a whole edit: the three mixes and neutralisation multiplied by the factor, which is
// taken as 0 when not finite or not positive and as 1 above 1.
QuorbelixParameters ScaleQuorbelixEdit(const QuorbelixParameters& parameters, double factor);

// Whether the record asks for any change: true when it cannot be canonicalised, when
// neutralisation is set, or when any edit control times its mix is non-zero.
bool HasNonDefaultQuorbelixControl(const QuorbelixParameters& parameters);

// Smoothstep of pose_mix x |(pitch, yaw, roll)| clamped to [0, 1]; 0 when the record cannot
// be canonicalised. A head turn of one degree or more at full pose mix gives 1.
double HeadPoseCoverageStrength(const QuorbelixParameters& parameters);

// The rotation of a head pose given in degrees, computed in single precision.
std::array<float, 9> LivePortraitRowRotation(float pitch, float yaw, float roll);

// Source transform: out = scale x (p x R + e) + (tx, ty, 0) for every keypoint.
void TransformLivePortraitKeypoints(std::span<const float, kKeypointValueCount> canonical,
                                    std::span<const float, kKeypointValueCount> expression, float scale,
                                    std::span<const float, 3> translation, float pitch, float yaw, float roll,
                                    std::span<float, kKeypointValueCount> out);

// Driving transform: out = scale x ((p + e) x R) + (tx, ty, 0); the expression turns with the
// head.
void TransformComfyUiDrivingKeypoints(std::span<const float, kKeypointValueCount> canonical,
                                      std::span<const float, kKeypointValueCount> expression, float scale,
                                      std::span<const float, 3> translation, float pitch, float yaw,
                                      float roll, std::span<float, kKeypointValueCount> out);

// The source pose moved by the pose controls times pose_mix: pitch and roll added, yaw
// subtracted (the yaw control runs opposite to the model's yaw angle).
std::array<float, 3> ComfyUiEditedPose(float pitch, float yaw, float roll,
                                       const QuorbelixParameters& parameters);

// Adds the fixed expression deltas of the controls to `expression`. The edited decode passes
// the effective record.
void ApplyFaceExpressionDeltas(std::span<float, kKeypointValueCount> expression,
                               const QuorbelixParameters& parameters);

// The source expression scaled by 1 - neutralize (neutralize clamped to [0, 1]).
KeypointValues SourceExpressionForDriving(std::span<const float, kKeypointValueCount> expression,
                                          double neutralize);

// keypoints += the edited delta's 63 per-keypoint offsets, then every keypoint's x and y move
// by the anchor delta's whole-set shift; z gets no shift.
void ApplyExpressionAnchoredStitching(std::span<float, kKeypointValueCount> keypoints,
                                      std::span<const float, kStitchingDeltaValueCount> delta,
                                      std::span<const float, kStitchingDeltaValueCount> anchor_delta);

}  // namespace quorbelix::inference
