/*
 * Checks the arithmetic that turns face controls into keypoints, with small numbers that can be
 * followed by hand. Controls are made finite and clamped, scaled by their mixes, and then added to
 * the expression as fixed offsets or to the pose as angles. The keypoint transforms combine
 * expression, rotation, scale and translation, and stitching adds its offsets last. The functions
 * are called directly and need no model or runtime, so a failure here points to a formula or table
 * and not to a network.
 */
#include "inference/liveportrait/face_controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <ostream>
#include <vector>

namespace quorbelix::inference {
namespace {

using P = QuorbelixParameters;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts from the defaults and changes one field through a pointer to member, so a test can loop
// over the controls without naming each one.
P With(FaceControlMember member, double value) {
  P p;
  p.*member = value;
  return p;
}

TEST(QuorbelixParametersTest, DefaultsAreTheSchemaDefaults) {
  const P p;
  const auto schema = FaceParameterSchema();
  // The member list and the schema are matched by index, here and in the other loops of these
  // tests. Reordering one without the other would pair a control with another's default and
  // limits.
  for (std::size_t i = 0; i < kFaceParameterCount; ++i) {
    EXPECT_EQ(p.*kFaceControlMembers[i], schema[i].default_value) << schema[i].id;
  }
}

TEST(CanonicalizeQuorbelixParametersTest, RefusesAnyNonFiniteFieldAndLeavesTheOutputAlone) {
  for (std::size_t i = 0; i < kFaceParameterCount; ++i) {
    for (double bad : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE(FaceParameterSchema()[i].id);
      // Filled with a value that differs from the input's, so any write to the output before the
      // refusal would show.
      P out = With(&P::smile, 0.25);
      const Status status = CanonicalizeQuorbelixParameters(With(kFaceControlMembers[i], bad), out);
      EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message, "A control contains NaN or infinity");
      EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
      EXPECT_EQ(out.smile, 0.25);
    }
  }
}

TEST(CanonicalizeQuorbelixParametersTest, ClampsToHardLimitsAndDropsNegativeZero) {
  P in;
  // Covers both ends of a range: 5000 comes down to 1200 and -5000 up to -200. pupil_x at 3.25
  // lies inside its limits and has to pass through unchanged.
  in.aaa = 5000;
  in.eee = -5000;
  in.source_expression_neutralize = -0.2;
  in.pose_mix = 1.5;
  in.pupil_x = 3.25;
  in.smile = -0.0;
  in.rotate_yaw = -0.0;
  P out;
  ASSERT_TRUE(CanonicalizeQuorbelixParameters(in, out).ok());
  EXPECT_EQ(out.aaa, 1200);
  EXPECT_EQ(out.eee, -200);
  EXPECT_EQ(out.source_expression_neutralize, 0);
  EXPECT_EQ(out.pose_mix, 1);
  EXPECT_EQ(out.pupil_x, 3.25);
  for (FaceControlMember member : kFaceControlMembers) {
    // -0.0 compares equal to 0.0, so the plain comparisons above can't see a leftover sign;
    // signbit can.
    if (out.*member == 0.0) {
      EXPECT_FALSE(std::signbit(out.*member));
    }
  }
  EXPECT_EQ(out.smile, 0.0);
}

TEST(EffectiveQuorbelixParametersTest, AppliesMouthAndEyeMixesOnly) {
  P p;
  // Sets the mixes to 4 as well, so the three lines below have to come after this loop. Every
  // control then starts equal, and its result shows which mix it took: 4 x 0.5 = 2 for the mouth,
  // 4 x 0.25 = 1 for the eyes.
  for (FaceControlMember member : kFaceControlMembers) p.*member = 4.0;
  p.mouth_mix = 0.5;
  p.eyes_mix = 0.25;
  p.pose_mix = 0.75;
  const P e = EffectiveQuorbelixParameters(p);
  for (FaceControlMember member : {&P::aaa, &P::eee, &P::woo, &P::smile, &P::retargeting_mouth}) {
    EXPECT_EQ(e.*member, 2.0);
  }
  for (FaceControlMember member : {&P::pupil_x, &P::pupil_y, &P::blink, &P::eyebrow, &P::wink, &P::wink_right,
                                   &P::retargeting_eyes, &P::gaze_left_x, &P::gaze_left_y, &P::gaze_right_x,
                                   &P::gaze_right_y, &P::eyebrow_left, &P::eyebrow_right}) {
    EXPECT_EQ(e.*member, 1.0);
  }
  // Rotations are left alone because the pose mix is applied where the edited pose is computed.
  // Scaling them here too would apply it twice.
  for (FaceControlMember member :
       {&P::rotate_pitch, &P::rotate_yaw, &P::rotate_roll, &P::source_expression_neutralize}) {
    EXPECT_EQ(e.*member, 4.0);
  }
  // The mixes stay in the result instead of being reset to 1, so calling the function on its own
  // output would scale the controls a second time.
  EXPECT_EQ(e.mouth_mix, 0.5);
  EXPECT_EQ(e.eyes_mix, 0.25);
  EXPECT_EQ(e.pose_mix, 0.75);
}

TEST(ScaleQuorbelixEditTest, ScalesTheMixesAndNeutralisationOnly) {
  P p;
  p.smile = 1.0;
  p.rotate_yaw = 10.0;
  p.source_expression_neutralize = 0.8;
  p.eyes_mix = 0.5;
  struct Case {
    double factor;
    double mix_scale;  // what a mix of 1 becomes
  };
  // The factor is limited to 0..1, and NaN, infinity and negatives count as 0. With 0.5 the eye
  // mix goes from 0.5 to 0.25 and the neutralisation from 0.8 to 0.4.
  for (const Case& c :
       {Case{kNaN, 0}, Case{kInf, 0}, Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{7, 1}, Case{0.5, 0.5}}) {
    SCOPED_TRACE(c.factor);
    const P s = ScaleQuorbelixEdit(p, c.factor);
    EXPECT_EQ(s.pose_mix, c.mix_scale);
    EXPECT_EQ(s.mouth_mix, c.mix_scale);
    EXPECT_EQ(s.eyes_mix, 0.5 * c.mix_scale);
    EXPECT_DOUBLE_EQ(s.source_expression_neutralize, 0.8 * c.mix_scale);
    // Control values stay as they were. Their effect shrinks through the mixes, and scaling both
    // would weaken the edit twice.
    EXPECT_EQ(s.smile, 1.0);
    EXPECT_EQ(s.rotate_yaw, 10.0);
  }
}

TEST(HasNonDefaultQuorbelixControlTest, AnswersWhetherAnythingChanges) {
  EXPECT_FALSE(HasNonDefaultQuorbelixControl(P{}));
  // Every edit control at its slider maximum, but every mix at zero: no change.
  P muted;
  const auto schema = FaceParameterSchema();
  // This also sets the mixes and the neutralisation to their maximum, so they have to be zeroed
  // afterwards. The neutralisation is cleared on its own because no mix mutes it.
  for (std::size_t i = 0; i < kFaceParameterCount; ++i) muted.*kFaceControlMembers[i] = schema[i].max;
  muted.source_expression_neutralize = 0;
  muted.pose_mix = muted.eyes_mix = muted.mouth_mix = 0;
  EXPECT_FALSE(HasNonDefaultQuorbelixControl(muted));
  EXPECT_TRUE(HasNonDefaultQuorbelixControl(With(&P::source_expression_neutralize, 0.01)));
  // A NaN counts as a change, so bad input is not mistaken for an untouched face.
  EXPECT_TRUE(HasNonDefaultQuorbelixControl(With(&P::smile, kNaN)));
  // A mix only scales other controls; with all of those at their defaults there is nothing to
  // scale.
  EXPECT_FALSE(HasNonDefaultQuorbelixControl(With(&P::pose_mix, 0.3)));
  // Each of the 21 edit controls alone at full mix is a change.
  for (std::size_t i = 0; i < kFaceParameterCount; ++i) {
    const std::string id = schema[i].id;
    // Leaves out the three mixes, which change nothing alone, and the neutralisation, which would
    // still count with every mix at zero and fail the last check.
    if (id.ends_with("_mix") || id == "source_expression_neutralize") continue;
    EXPECT_TRUE(HasNonDefaultQuorbelixControl(With(kFaceControlMembers[i], 0.5))) << id;
    P unmixed = With(kFaceControlMembers[i], 0.5);
    unmixed.pose_mix = unmixed.eyes_mix = unmixed.mouth_mix = 0;
    EXPECT_FALSE(HasNonDefaultQuorbelixControl(unmixed)) << id;
  }
}

TEST(HeadPoseCoverageStrengthTest, SmoothstepOfTheMixedRotationNorm) {
  EXPECT_EQ(HeadPoseCoverageStrength(P{}), 0.0);
  // With t as the norm limited to 1, the strength is 3t² - 2t³. For t = 0.5 that is 0.75 - 0.25 =
  // 0.5.
  EXPECT_DOUBLE_EQ(HeadPoseCoverageStrength(With(&P::rotate_yaw, 0.5)), 0.5);
  P turned;
  turned.rotate_pitch = 0.6;
  turned.rotate_roll = -0.8;  // norm 1
  EXPECT_DOUBLE_EQ(HeadPoseCoverageStrength(turned), 1.0);
  // A norm far above 1 is held at 1; without the limit the cubic would turn sharply negative.
  EXPECT_EQ(HeadPoseCoverageStrength(With(&P::rotate_pitch, 150)), 1.0);
  turned.pose_mix = 0.25;  // c = 0.25
  // The mix scales the norm before the curve is applied, so the result is 0.0625 x (3 - 0.5) =
  // 0.15625 and not a quarter of the full strength.
  EXPECT_DOUBLE_EQ(HeadPoseCoverageStrength(turned), 0.25 * 0.25 * 2.5);
  // NaN gives no strength at all, so it can't spread into whatever uses the value.
  EXPECT_EQ(HeadPoseCoverageStrength(With(&P::rotate_yaw, kNaN)), 0.0);
}

TEST(LivePortraitRowRotationTest, IsARotationAppliedToRowVectors) {
  // Arguments are pitch, yaw and roll in degrees. The nine values are stored row by row, so entry
  // 3i + j is row i, column j.
  const auto identity = LivePortraitRowRotation(0, 0, 0);
  EXPECT_EQ(identity, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // Yaw of 90 degrees: row 0 is (cy cr, cy sr, -sy) = (0, 0, -1).
  const auto yaw = LivePortraitRowRotation(0, 90, 0);
  EXPECT_NEAR(yaw[0], 0, 1e-6);
  EXPECT_NEAR(yaw[2], -1, 1e-6);
  EXPECT_NEAR(yaw[6], 1, 1e-6);  // cp sy cr
  // The signs fix the direction of the turn. The transposed matrix would also be orthonormal and
  // pass the last check, so these single-axis values are what catches swapped rows and columns.
  const auto roll = LivePortraitRowRotation(0, 0, 90);
  EXPECT_NEAR(roll[1], 1, 1e-6);   // cy sr
  EXPECT_NEAR(roll[3], -1, 1e-6);  // -cp sr
  const auto pitch = LivePortraitRowRotation(90, 0, 0);
  EXPECT_NEAR(pitch[5], 1, 1e-6);   // sp cy
  EXPECT_NEAR(pitch[7], -1, 1e-6);  // -sp cr
  // Any pose is orthonormal.
  const auto r = LivePortraitRowRotation(12.5f, -33.0f, 71.0f);
  // The product of a row with itself must be 1 and with another row 0, which means the rotation
  // neither stretches nor skews the keypoints.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-6f);
    }
  }
}

// Gives every entry its own value, so a swapped axis or keypoint shows up as a wrong number.
KeypointValues Ramp(float start, float step) {
  KeypointValues v;
  for (int i = 0; i < kKeypointValueCount; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

TEST(KeypointTransformTest, WithoutRotationOrExpressionBothShiftByTheTranslationXY) {
  const KeypointValues canonical = Ramp(-0.5f, 0.015f);
  const KeypointValues zero{};
  // All three components differ and z is not zero, so the test notices a translation added to z or
  // x and y exchanged.
  const std::array<float, 3> translation{1, 2, 3};
  KeypointValues source, driving;
  TransformLivePortraitKeypoints(canonical, zero, 1.0f, translation, 0, 0, 0, source);
  TransformComfyUiDrivingKeypoints(canonical, zero, 1.0f, translation, 0, 0, 0, driving);
  for (int k = 0; k < kLivePortraitKeypointCount; ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      const float expected = canonical[3 * k + axis] + (axis == 0 ? 1.0f : axis == 1 ? 2.0f : 0.0f);
      EXPECT_EQ(source[3 * k + axis], expected);
      EXPECT_EQ(driving[3 * k + axis], expected);
    }
  }
}

TEST(KeypointTransformTest, TheDrivingExpressionTurnsWithTheHeadAndTheSourceOneDoesNot) {
  // With all canonical keypoints at zero, the results contain nothing but the expression offset
  // and the translation.
  const KeypointValues canonical{};
  KeypointValues expression{};
  expression[0] = 1.0f;  // keypoint 0 offset along x
  const std::array<float, 3> translation{0.5f, 0.25f, 9.0f};
  KeypointValues source, driving;
  TransformLivePortraitKeypoints(canonical, expression, 2.0f, translation, 0, 90, 0, source);
  TransformComfyUiDrivingKeypoints(canonical, expression, 2.0f, translation, 0, 90, 0, driving);
  // The source adds its expression after the rotation, so the offset stays on x: 1 x 2 + 0.5 =
  // 2.5.
  EXPECT_NEAR(source[0], 2.5f, 1e-6f);
  EXPECT_NEAR(source[2], 0.0f, 1e-6f);
  // (1, 0, 0) x R(yaw 90) = (0, 0, -1), scaled by 2; z takes no translation.
  EXPECT_NEAR(driving[0], 0.5f, 1e-6f);
  // Only the y translation is left here, since a yaw turn moves nothing into y.
  EXPECT_NEAR(driving[1], 0.25f, 1e-6f);
  EXPECT_NEAR(driving[2], -2.0f, 1e-6f);
}

TEST(ComfyUiEditedPoseTest, AddsPitchAndRollAndSubtractsYawAtThePoseMix) {
  P p;
  p.pose_mix = 0.5;
  p.rotate_yaw = 10;
  p.rotate_pitch = 4;
  p.rotate_roll = -6;
  // Pitch is 1 + 0.5 x 4 = 3, yaw is 2 - 0.5 x 10 = -3 and roll is 3 + 0.5 x (-6) = 0. Yaw alone
  // has its sign reversed, and the result keeps the order pitch, yaw, roll.
  const auto pose = ComfyUiEditedPose(1.0f, 2.0f, 3.0f, p);
  EXPECT_EQ(pose[0], 3.0f);
  EXPECT_EQ(pose[1], -3.0f);
  EXPECT_EQ(pose[2], 0.0f);
}

// Every row of the expression-delta table, one control at a time, by the offsets it must add.
struct DeltaCase {
  const char* name;
  FaceControlMember control;
  double value;
  std::map<int, double> offsets;  // expression entry -> expected offset; every other entry stays 0
};

class FaceExpressionDeltaTest : public ::testing::TestWithParam<DeltaCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.name; }

TEST_P(FaceExpressionDeltaTest, AddsExactlyTheTabledOffsets) {
  const DeltaCase& c = GetParam();
  KeypointValues expression{};
  ApplyFaceExpressionDeltas(expression, With(c.control, c.value));
  for (int i = 0; i < kKeypointValueCount; ++i) {
    // An entry missing from the map is expected to stay 0, so an offset written to the wrong place
    // fails as surely as a missing one.
    const auto it = c.offsets.find(i);
    const double expected = it == c.offsets.end() ? 0.0 : it->second;
    // The relative part allows for single-precision rounding and the small fixed part covers
    // entries expected to be 0. For an offset of 0.01 the margin is 1.2e-8.
    EXPECT_NEAR(expression[i], expected, 2e-9 + 1e-6 * std::abs(expected)) << "entry " << i;
  }
}

// Entries are numbered 3 x keypoint + axis, so 58 is the y of keypoint 19. Many controls appear
// with both signs because their factors depend on it: pupil_x of 2 adds 0.0014 to entry 33 and
// 0.002 to entry 45, and -2 swaps the sizes. pupil_y of 10 gives B = -5, which adds 0.005 to entry
// 34, and its own row takes off 0.01. The case name becomes part of the test name, so it has to be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, FaceExpressionDeltaTest,
    ::testing::Values(
        DeltaCase{"aaa", &P::aaa, 10, {{58, 0.01}, {59, 0.001}, {52, -0.001}}},
        DeltaCase{"aaa_negative", &P::aaa, -10, {{58, -0.01}, {59, -0.001}, {52, 0.001}}},
        DeltaCase{"eee", &P::eee, 10, {{62, -0.01}, {61, -0.01}, {43, -0.01}}},
        DeltaCase{"woo", &P::woo, 10, {{43, 0.01}, {10, -0.005}, {22, -0.005}, {53, -0.005}}},
        DeltaCase{"smile",
                  &P::smile,
                  1,
                  {{61, -0.01},
                   {43, -0.02},
                   {52, 0.0065},
                   {53, 0.003},
                   {40, -0.00275},
                   {49, -0.00275},
                   {10, -0.0035},
                   {22, -0.0035}}},
        // B = blink - 0.5 pupil_y.
        DeltaCase{"blink",
                  &P::blink,
                  10,
                  {{34, -0.01}, {46, -0.01}, {40, 0.003}, {49, 0.003}, {4, -0.0025}, {7, 0.0025}}},
        DeltaCase{"pupil_y",
                  &P::pupil_y,
                  10,
                  {{34, 0.005 - 0.01},
                   {46, 0.005 - 0.01},
                   {40, -0.0015},
                   {49, -0.0015},
                   {4, 0.00125},
                   {7, -0.00125}}},
        DeltaCase{"wink", &P::wink, 10, {{34, 0.01}, {40, -0.003}, {10, -0.003}, {51, 0.003}, {52, 0.003}}},
        DeltaCase{"wink_right",
                  &P::wink_right,
                  10,
                  {{46, 0.01}, {49, -0.003}, {51, -0.003}, {22, -0.003}, {52, 0.003}}},
        DeltaCase{"pupil_x", &P::pupil_x, 2, {{33, 0.0014}, {45, 0.002}}},
        DeltaCase{"pupil_x_negative", &P::pupil_x, -2, {{33, -0.002}, {45, -0.0014}}},
        DeltaCase{"gaze_left_y", &P::gaze_left_y, 10, {{34, -0.01}}},
        DeltaCase{"gaze_left_x", &P::gaze_left_x, 10, {{33, 0.007}}},
        DeltaCase{"gaze_left_x_negative", &P::gaze_left_x, -10, {{33, -0.01}}},
        DeltaCase{"gaze_right_x", &P::gaze_right_x, 10, {{34, 0.001373}, {46, 0.001696}, {45, 0.01}}},
        DeltaCase{"gaze_right_x_negative",
                  &P::gaze_right_x,
                  -10,
                  {{34, -0.0005285}, {46, 0.0000215}, {45, -0.007}}},
        DeltaCase{"gaze_right_y", &P::gaze_right_y, 10, {{46, -0.01}}},
        DeltaCase{"eyebrow_left", &P::eyebrow_left, 10, {{4, 0.01}}},
        DeltaCase{"eyebrow_left_negative", &P::eyebrow_left, -10, {{3, 0.01}, {4, -0.003}}},
        DeltaCase{"eyebrow_right", &P::eyebrow_right, 10, {{7, -0.01}}},
        DeltaCase{"eyebrow_right_negative", &P::eyebrow_right, -10, {{6, -0.01}, {7, 0.003}}},
        DeltaCase{"eyebrow", &P::eyebrow, 1, {{4, 0.001}, {7, -0.001}}},
        DeltaCase{"eyebrow_negative", &P::eyebrow, -1, {{3, 0.001}, {6, -0.001}, {4, -0.0003}, {7, 0.0003}}},
        // Controls without rows add nothing.
        DeltaCase{"retargeting_mouth", &P::retargeting_mouth, 1, {}},
        DeltaCase{"retargeting_eyes", &P::retargeting_eyes, 1, {}},
        DeltaCase{"rotate_pitch", &P::rotate_pitch, 10, {}}, DeltaCase{"rotate_yaw", &P::rotate_yaw, 10, {}},
        DeltaCase{"rotate_roll", &P::rotate_roll, 10, {}},
        DeltaCase{"neutralize", &P::source_expression_neutralize, 1, {}},
        DeltaCase{"mouth_mix", &P::mouth_mix, 0.5, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(FaceExpressionDeltaTest, EachTermIsRoundedToSinglePrecisionBeforeItIsAdded) {
  // smile adds -0.00275 x 1.3 to entry 40, which was 0.25: the term is rounded once, then added.
  KeypointValues expression{};
  // The start value is not zero, so rounding the term before the addition can differ in the last
  // bit from adding in double precision and rounding the sum.
  expression[40] = 0.25f;
  ApplyFaceExpressionDeltas(expression, With(&P::smile, 1.3));
  EXPECT_EQ(expression[40], 0.25f + static_cast<float>(1.3 * -0.00275));
  // The coupling rows of gaze_right_x multiply twice in double precision, then round once.
  KeypointValues gaze{};
  ApplyFaceExpressionDeltas(gaze, With(&P::gaze_right_x, 7.5));
  // The brackets keep the order of the two multiplications. Merging the constants first could
  // change the last bit, and this comparison is exact.
  EXPECT_EQ(gaze[34], static_cast<float>((7.5 * 0.001) * 0.1373));
}

TEST(SourceExpressionForDrivingTest, ScalesTowardsZero) {
  // Runs from -0.31 to about 0.31, so entries of both signs are scaled.
  const KeypointValues e = Ramp(-0.31f, 0.01f);
  struct Case {
    double neutralize;
    float weight;
  };
  // The weight is 1 minus the neutralisation, limited to 0..1: 0.25 leaves 0.75, 2 leaves nothing
  // instead of flipping the sign, and -1 does not enlarge the expression.
  for (const Case& c : {Case{0, 1}, Case{0.25, 0.75f}, Case{1, 0}, Case{2, 0}, Case{-1, 1}}) {
    const KeypointValues out = SourceExpressionForDriving(e, c.neutralize);
    for (int i = 0; i < kKeypointValueCount; ++i) EXPECT_EQ(out[i], e[i] * c.weight) << c.neutralize;
  }
}

TEST(ApplyExpressionAnchoredStitchingTest, OffsetsFromTheEditAndTheShiftFromTheAnchor) {
  const KeypointValues base = Ramp(0.0f, 0.5f);
  // Holds 65 values: 63 offsets, one for each keypoint value, then the x shift at 63 and the y
  // shift at 64.
  StitchingDeltaValues delta{};
  for (int i = 0; i < 63; ++i) delta[i] = 0.001f * static_cast<float>(i);
  delta[63] = 0.25f;
  delta[64] = -0.5f;
  StitchingDeltaValues anchor = delta;
  anchor[63] = 2.0f;
  anchor[64] = 4.0f;

  KeypointValues same = base;
  // Passing the delta as its own anchor gives ordinary stitching, with offsets and shift from one
  // result.
  ApplyExpressionAnchoredStitching(same, delta, delta);
  KeypointValues anchored = base;
  ApplyExpressionAnchoredStitching(anchored, delta, anchor);
  for (int k = 0; k < kLivePortraitKeypointCount; ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      const int i = 3 * k + axis;
      // The offset is added first and the shift second, and the exact comparison relies on that
      // order. For entry 3 the sum is 1.5 + 0.003 = 1.503, then about 1.753 with its own shift and
      // 3.503 with the anchor's. z takes no shift in either case.
      const float offset = base[i] + delta[i];
      EXPECT_EQ(same[i], offset + (axis == 0 ? 0.25f : axis == 1 ? -0.5f : 0.0f));
      EXPECT_EQ(anchored[i], offset + (axis == 0 ? 2.0f : axis == 1 ? 4.0f : 0.0f));
    }
  }
}

}  // namespace
}  // namespace quorbelix::inference
