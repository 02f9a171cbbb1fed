/*
 * Turns the face controls into the numbers the decode works with. A control record is clamped, its
 * mouth and eye mixes are multiplied in, the resulting offsets are added to the weighted source
 * expression, and the keypoints are placed at the edited pose before the stitching correction.
 * This order matters because the delta rows expect controls that already carry their mix. Pose
 * controls differ: pose_mix enters only when the edited pose is computed. The functions share
 * constant tables but keep no state between calls.
 */
#include "inference/liveportrait/face_controls.h"

#include <algorithm>
#include <cmath>

namespace quorbelix::inference {
namespace {

using P = QuorbelixParameters;

// Canonicalisation walks the schema rows and the member table side by side, so the table must
// follow the record's declaration order (which follows the schema rows).
constexpr bool MembersFollowDeclarationOrder() {
  // Every initialised field holds its own position, so a member listed out of place reads back a
  // number other than its index.
  const P numbered{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  for (std::size_t i = 0; i < kFaceParameterCount; ++i) {
    if (numbered.*kFaceControlMembers[i] != static_cast<double>(i)) return false;
  }
  // The size test catches a field added to the record but not to the table, which the loop alone
  // would miss.
  return sizeof(P) == kFaceParameterCount * sizeof(double);
}
static_assert(MembersFollowDeclarationOrder(), "kFaceControlMembers must list QuorbelixParameters in order");

// These lists decide which mix scales which control. A control missing from its list would ignore
// the mix and go unnoticed by HasNonDefaultQuorbelixControl.
constexpr FaceControlMember kMouthControls[] = {&P::aaa, &P::eee, &P::woo, &P::smile, &P::retargeting_mouth};
constexpr FaceControlMember kEyeControls[] = {
    &P::pupil_x,      &P::pupil_y,          &P::blink,        &P::eyebrow,     &P::wink,
    &P::wink_right,   &P::retargeting_eyes, &P::gaze_left_x,  &P::gaze_left_y, &P::gaze_right_x,
    &P::gaze_right_y, &P::eyebrow_left,     &P::eyebrow_right};
constexpr FaceControlMember kPoseControls[] = {&P::rotate_pitch, &P::rotate_yaw, &P::rotate_roll};

// The coefficient of one sign of a control. A term is float((value x coefficient) x factor),
// products in double precision; a factor of 1 leaves the plain product bitwise unchanged.
struct DeltaCoefficient {
  // When false, the row adds nothing for this sign of the control.
  bool applies = true;
  double coefficient = 0.0;
  double factor = 1.0;
};

// Looking up or down also moves the lids through this term. With blink 0 and pupil_y 10 it is -5,
// so the blink rows add 0.005 to entries 34 and 46; the pupil_y row then adds -0.01, leaving
// -0.005.
double BlinkTerm(const P& p) { return p.blink - 0.5 * p.pupil_y; }

// One control's linear effect on up to three expression values. An entry is 3 x keypoint + axis,
// so 34 is the y value of keypoint 11.
struct DeltaRow {
  FaceControlMember control;  // null: the blink term B
  std::array<int, 3> entries;
  int entry_count;
  DeltaCoefficient positive;
  DeltaCoefficient non_positive;
};

constexpr DeltaCoefficient Same(double coefficient) { return {true, coefficient, 1.0}; }
constexpr DeltaCoefficient None() { return {false, 0.0, 1.0}; }
constexpr DeltaRow Row(FaceControlMember control, std::initializer_list<int> entries, double coefficient) {
  DeltaRow row{control, {0, 0, 0}, 0, Same(coefficient), Same(coefficient)};
  // The table is constexpr, so a fourth entry would index past the array and stop the build.
  for (int entry : entries) row.entries[row.entry_count++] = entry;
  return row;
}
// Gives each sign its own slope. A pupil_x of 10 adds 0.007 to entry 33 and 0.01 to entry 45,
// while -10 adds -0.01 and -0.007.
constexpr DeltaRow Row(FaceControlMember control, std::initializer_list<int> entries,
                       DeltaCoefficient positive, DeltaCoefficient non_positive) {
  DeltaRow row = Row(control, entries, 0.0);
  row.positive = positive;
  row.non_positive = non_positive;
  return row;
}

// In the order the terms are added; entries touched by several rows receive their terms in it.
constexpr DeltaRow kDeltaRows[] = {
    Row(&P::aaa, {58}, 0.001),
    Row(&P::aaa, {59}, 0.0001),
    Row(&P::aaa, {52}, -0.0001),
    Row(&P::eee, {62, 61, 43}, -0.001),
    Row(&P::woo, {43}, 0.001),
    Row(&P::woo, {10, 22, 53}, -0.0005),
    Row(&P::smile, {61}, -0.01),
    Row(&P::smile, {43}, -0.02),
    Row(&P::smile, {52}, 0.0065),
    Row(&P::smile, {53}, 0.003),
    Row(&P::smile, {40, 49}, -0.00275),
    Row(&P::smile, {10, 22}, -0.0035),
    Row(nullptr, {34, 46}, -0.001),
    Row(nullptr, {40, 49}, 0.0003),
    Row(nullptr, {4}, -0.00025),
    Row(nullptr, {7}, 0.00025),
    Row(&P::pupil_y, {34, 46}, -0.001),
    Row(&P::wink, {34}, 0.001),
    Row(&P::wink, {40, 10}, -0.0003),
    Row(&P::wink, {51, 52}, 0.0003),
    Row(&P::wink_right, {46}, 0.001),
    Row(&P::wink_right, {49, 51, 22}, -0.0003),
    Row(&P::wink_right, {52}, 0.0003),
    Row(&P::pupil_x, {33}, Same(0.0007), Same(0.001)),
    Row(&P::pupil_x, {45}, Same(0.001), Same(0.0007)),
    Row(&P::gaze_left_y, {34}, -0.001),
    Row(&P::gaze_left_x, {33}, Same(0.0007), Same(0.001)),
    Row(&P::gaze_right_x, {34}, {true, 0.001, 0.1373}, {true, 0.001, 0.05285}),
    Row(&P::gaze_right_x, {46}, {true, 0.001, 0.1696}, {true, 0.001, -0.00215}),
    Row(&P::gaze_right_x, {45}, Same(0.001), Same(0.0007)),
    Row(&P::gaze_right_y, {46}, -0.001),
    Row(&P::eyebrow_left, {3}, None(), Same(-0.001)),
    Row(&P::eyebrow_left, {4}, Same(0.001), Same(0.0003)),
    Row(&P::eyebrow_right, {6}, None(), Same(0.001)),
    Row(&P::eyebrow_right, {7}, Same(-0.001), Same(-0.0003)),
    Row(&P::eyebrow, {3}, None(), Same(-0.001)),
    Row(&P::eyebrow, {6}, None(), Same(0.001)),
    Row(&P::eyebrow, {4}, Same(0.001), Same(0.0003)),
    Row(&P::eyebrow, {7}, Same(-0.001), Same(-0.0003)),
};

// The row vector (x, y, z) times the rotation.
std::array<float, 3> RotateRow(const std::array<float, 9>& r, float x, float y, float z) {
  return {x * r[0] + y * r[3] + z * r[6], x * r[1] + y * r[4] + z * r[7], x * r[2] + y * r[5] + z * r[8]};
}

}  // namespace

Status CanonicalizeQuorbelixParameters(const QuorbelixParameters& in, QuorbelixParameters& out) {
  // All controls are checked before anything is written, so a refused record leaves the output
  // untouched.
  for (FaceControlMember member : kFaceControlMembers) {
    if (!std::isfinite(in.*member)) {
      return Status::Error(StatusCode::kInvalidArgument, "A control contains NaN or infinity");
    }
  }
  out = in;
  const auto schema = FaceParameterSchema();
  for (std::size_t i = 0; i < kFaceParameterCount; ++i) {
    double v = std::min(out.*kFaceControlMembers[i], schema[i].hard_max);
    v = std::max(schema[i].hard_min, v);
    // Negative zero compares equal to zero and is stored as plain zero, so equal records also
    // agree bit for bit.
    out.*kFaceControlMembers[i] = v == 0.0 ? 0.0 : v;
  }
  return Status::Ok();
}

bool QuorbelixParameters::operator==(const QuorbelixParameters& other) const {
  for (const auto member : kFaceControlMembers) {
    // NaN equals nothing, so a record holding one differs even from itself.
    if (!(this->*member == other.*member)) {
      return false;
    }
  }
  return true;
}

QuorbelixParameters EffectiveQuorbelixParameters(const QuorbelixParameters& parameters) {
  QuorbelixParameters effective = parameters;
  for (FaceControlMember member : kMouthControls) effective.*member *= parameters.mouth_mix;
  for (FaceControlMember member : kEyeControls) effective.*member *= parameters.eyes_mix;
  return effective;
}

// Weakens a whole edit by scaling the three mixes and the neutralize weight instead of every
// control. With smile 1, mouth_mix 0.8 and factor 0.5, the effective smile falls from 0.8 to 0.4.
// Factors above 1 count as 1, and a NaN or infinite factor counts as 0.
QuorbelixParameters ScaleQuorbelixEdit(const QuorbelixParameters& parameters, double factor) {
  if (!std::isfinite(factor)) factor = 0.0;
  factor = std::min(factor, 1.0);
  QuorbelixParameters scaled = parameters;
  if (factor == 1.0) return scaled;
  for (FaceControlMember member :
       {&P::pose_mix, &P::eyes_mix, &P::mouth_mix, &P::source_expression_neutralize}) {
    // Zero is written directly, since multiplying by it could leave a negative zero, or NaN from
    // an infinite mix.
    scaled.*member = factor <= 0.0 ? 0.0 : scaled.*member * factor;
  }
  return scaled;
}

// Judges the products and not the raw controls, so a smile with mouth_mix 0 does not count as an
// edit. A record that cannot be canonicalised counts as one.
bool HasNonDefaultQuorbelixControl(const QuorbelixParameters& parameters) {
  QuorbelixParameters canonical;
  if (!CanonicalizeQuorbelixParameters(parameters, canonical).ok()) return true;
  if (canonical.source_expression_neutralize != 0.0) return true;
  auto any_product = [&](std::span<const FaceControlMember> controls, double mix) {
    return std::any_of(controls.begin(), controls.end(),
                       [&](FaceControlMember member) { return canonical.*member * mix != 0.0; });
  };
  return any_product(kMouthControls, canonical.mouth_mix) || any_product(kEyeControls, canonical.eyes_mix) ||
         any_product(kPoseControls, canonical.pose_mix);
}

// Rises smoothly from 0 to 1 as the combined head rotation grows from 0 to 1 degree. Clamped
// values of pitch 0.3, yaw 0.4, roll 0 and pose_mix 1 give c = 0.5 and a strength of 0.25 x 2 =
// 0.5. Unlike the edit test above, a non-finite control answers 0.
double HeadPoseCoverageStrength(const QuorbelixParameters& parameters) {
  QuorbelixParameters canonical;
  if (!CanonicalizeQuorbelixParameters(parameters, canonical).ok()) return 0.0;
  double c =
      canonical.pose_mix * std::hypot(canonical.rotate_pitch, canonical.rotate_yaw, canonical.rotate_roll);
  c = std::clamp(c, 0.0, 1.0);
  return c * c * (3.0 - 2.0 * c);
}

// Row-major matrix for row vectors, turning by pitch, then yaw, then roll. A roll of 90 degrees
// takes (1, 0, 0) to (0, 1, 0), up to float rounding. Using it with column vectors would apply the
// inverse rotation.
std::array<float, 9> LivePortraitRowRotation(float pitch, float yaw, float roll) {
  const auto radians = [](float degrees) { return degrees * 3.1415927f / 180.0f; };
  const float p = radians(pitch), y = radians(yaw), r = radians(roll);
  const float sp = std::sin(p), cp = std::cos(p);
  const float sy = std::sin(y), cy = std::cos(y);
  const float sr = std::sin(r), cr = std::cos(r);
  return {cy * cr,
          cy * sr,
          -sy,
          sp * sy * cr - cp * sr,
          sp * sy * sr + cp * cr,
          sp * cy,
          cp * sy * cr + sp * sr,
          cp * sy * sr - sp * cr,
          cp * cy};
}

// The expression is added after the rotation, so its offsets keep their direction when the head
// turns.
void TransformLivePortraitKeypoints(std::span<const float, kKeypointValueCount> canonical,
                                    std::span<const float, kKeypointValueCount> expression, float scale,
                                    std::span<const float, 3> translation, float pitch, float yaw, float roll,
                                    std::span<float, kKeypointValueCount> out) {
  const std::array<float, 9> r = LivePortraitRowRotation(pitch, yaw, roll);
  for (int k = 0; k < kLivePortraitKeypointCount; ++k) {
    const int i = 3 * k;
    const std::array<float, 3> rotated = RotateRow(r, canonical[i], canonical[i + 1], canonical[i + 2]);
    out[i] = scale * (rotated[0] + expression[i]) + translation[0];
    out[i + 1] = scale * (rotated[1] + expression[i + 1]) + translation[1];
    // Translation moves x and y only; depth is just scaled.
    out[i + 2] = scale * (rotated[2] + expression[i + 2]);
  }
}

// Here the expression is added before the rotation and turns with the head. For a zero canonical
// point, expression (1, 0, 0), scale 2, no translation and a roll of 90 degrees, this gives about
// (0, 2, 0), where TransformLivePortraitKeypoints gives (2, 0, 0).
void TransformComfyUiDrivingKeypoints(std::span<const float, kKeypointValueCount> canonical,
                                      std::span<const float, kKeypointValueCount> expression, float scale,
                                      std::span<const float, 3> translation, float pitch, float yaw,
                                      float roll, std::span<float, kKeypointValueCount> out) {
  const std::array<float, 9> r = LivePortraitRowRotation(pitch, yaw, roll);
  for (int k = 0; k < kLivePortraitKeypointCount; ++k) {
    const int i = 3 * k;
    const std::array<float, 3> rotated =
        RotateRow(r, canonical[i] + expression[i], canonical[i + 1] + expression[i + 1],
                  canonical[i + 2] + expression[i + 2]);
    out[i] = scale * rotated[0] + translation[0];
    out[i + 1] = scale * rotated[1] + translation[1];
    out[i + 2] = scale * rotated[2];
  }
}

// The yaw control is subtracted while the other two are added. With pose_mix 0.5 and controls of
// 10, a source pitch of 5 becomes 10 and a source yaw of 5 becomes 0.
std::array<float, 3> ComfyUiEditedPose(float pitch, float yaw, float roll,
                                       const QuorbelixParameters& parameters) {
  const double m = parameters.pose_mix;
  return {pitch + static_cast<float>(m * parameters.rotate_pitch),
          yaw - static_cast<float>(m * parameters.rotate_yaw),
          roll + static_cast<float>(m * parameters.rotate_roll)};
}

// Expects the record from EffectiveQuorbelixParameters, since no mix is applied here. Terms are
// added to what the expression already holds, so calling it twice doubles the edit.
void ApplyFaceExpressionDeltas(std::span<float, kKeypointValueCount> expression,
                               const QuorbelixParameters& parameters) {
  for (const DeltaRow& row : kDeltaRows) {
    const double value = row.control == nullptr ? BlinkTerm(parameters) : parameters.*row.control;
    // A value of exactly zero takes the non-positive side, where its term is zero.
    const DeltaCoefficient& c = value > 0.0 ? row.positive : row.non_positive;
    if (!c.applies) continue;
    // Rounded to float once per row, so all entries of the row receive the identical term.
    const float term = static_cast<float>((value * c.coefficient) * c.factor);
    for (int i = 0; i < row.entry_count; ++i) expression[row.entries[i]] += term;
  }
}

// Fades the source's own expression before the control deltas are added, so the deltas keep their
// full size. Neutralize 0.25 keeps three quarters of each value, and 1 leaves zeros.
KeypointValues SourceExpressionForDriving(std::span<const float, kKeypointValueCount> expression,
                                          double neutralize) {
  const float w = static_cast<float>(1.0 - std::max(std::min(neutralize, 1.0), 0.0));
  KeypointValues out;
  for (int i = 0; i < kKeypointValueCount; ++i) out[i] = expression[i] * w;
  return out;
}

// The first 63 values of delta correct the keypoints one value at a time, while the shared x and y
// shift comes from entries 63 and 64 of the anchor. The same two entries of delta are ignored.
// When both arguments hold the same delta, this is plain stitching.
void ApplyExpressionAnchoredStitching(std::span<float, kKeypointValueCount> keypoints,
                                      std::span<const float, kStitchingDeltaValueCount> delta,
                                      std::span<const float, kStitchingDeltaValueCount> anchor_delta) {
  for (int i = 0; i < kKeypointValueCount; ++i) keypoints[i] += delta[i];
  for (int k = 0; k < kLivePortraitKeypointCount; ++k) {
    keypoints[3 * k] += anchor_delta[63];
    keypoints[3 * k + 1] += anchor_delta[64];
  }
}

}  // namespace quorbelix::inference
