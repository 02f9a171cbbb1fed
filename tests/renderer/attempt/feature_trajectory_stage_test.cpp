/*
 * Tests the stage that refines the landmarks of an edited face and steadies its geometry against
 * neighbouring frames, along with the check that decides whether a prepared readiness fits the
 * current settings. In a full run the refinement happens under the lease and the stabiliser after
 * its release; then the payload pointers in the state move to the stabilised buffers. The stage
 * reports in two ways: a false return means that the attempt was abandoned through an edit or a
 * cancellation, while a cleared complete flag means that it went on without this stage's result.
 * Tests arrange a fixture, run the stage once or twice and inspect the state, the counters and the
 * captured log.
 */
#include "renderer/attempt/feature_trajectory_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/renderer/support/feature_trajectory_inputs.h"
#include "tests/support/captured_log.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;
using ::testing::HasSubstr;

using Value = PreparedSourceCache::Value;

// Reads the pixels as one run from the first row, so the image has to be continuous and hold
// 32-bit floats. A 512 x 512 image with three channels gives 786432 values.
std::vector<float> Floats(const cv::Mat& image) {
  return std::vector<float>(image.ptr<float>(), image.ptr<float>() + image.total() * image.channels());
}

// Matches the start of a line only. A prefix that ends in a space, such as "mode=2 ", does not
// also count a line with mode=20.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// The parametric feature face as the current frame (identity crop), a prepared source whose neutral
// landmarks were refined and whose UHD readiness is current, neighbours at -2, -1, +1 and +2, a
// refiner that answers the edited landmarks and a lease that records whether it is held.
struct StageFixture {
  testing::FeatureFace face = testing::MakeFeatureFace({6.0, 0.3, 0.0, 1.0});
  std::vector<EnhancedNeighborInput> neighbours;
  // Initialised from face, so it has to stay declared after it: members are constructed in
  // declaration order.
  std::vector<float> edited_image = Floats(face.edited_image);
  std::vector<float> visibility = std::vector<float>(64 * 64, 1.0F);
  bool held = false;
  bool stale = false;
  int refinements = 0;
  // Runs inside the refiner, while the lease is held and before the landmarks are answered, so a
  // test can make something happen in the middle of the refinement.
  std::function<void()> during_refinement;
  FeatureTrajectoryContext context;
  FeatureTrajectoryState state;
  bool complete = true;

  // The callbacks capture this fixture and the state points at its members, so a copied or moved
  // fixture would still refer to the old one. Each test builds its own in place.
  StageFixture() {
    for (const int offset : {-2, -1, 1, 2}) neighbours.push_back(testing::FeatureNeighbour(offset, face));
    context = testing::FeatureFaceTrajectoryContext(face, neighbours);
    context.acquire_lease = [this]() -> std::shared_ptr<void> {
      held = true;
      // A shared pointer to null with a deleter: the deleter still runs when the last owner lets
      // go, and that clears the flag. The lease compares equal to null, so the stage must not take
      // a null lease for a refusal.
      return std::shared_ptr<void>(nullptr, [this](void*) { held = false; });
    };
    context.refine = [this](const float* crop, std::span<const Point2d> prior, std::vector<Point2d>& out) {
      EXPECT_TRUE(held);
      // Pointer equality: the refiner gets the edited payload itself, not a copy.
      EXPECT_EQ(crop, edited_image.data());
      EXPECT_EQ(prior.size(), 203U);
      ++refinements;
      if (during_refinement) during_refinement();
      out = face.edited;
      return Status();
    };
    context.stale = [this] { return stale; };
    // The edited and the presented image start as the same buffer. After a successful
    // stabilisation both have to point at the new one, otherwise the presented picture would stay
    // unsteadied.
    state.edited_image = &edited_image;
    state.edited_visibility = &visibility;
    state.presented_image = &edited_image;
  }
};

// A stabiliser that records the observed offsets and answers the image brightened by 0.25.
struct RecordingStabilizer {
  std::vector<int> offsets;
  std::vector<Point2d> first_points;
  bool lease_held_during_call = false;
  int calls = 0;
  Status answer;

  // The returned function refers to this recorder and to the caller's flag, so both have to live
  // for as long as it may be called. It reads the answer when called, which allows a test to set
  // it before or after binding.
  FeatureGeometryStabilizer Bind(const bool& held) {
    return [this, &held](const UhdFeatureGeometry& current, const cv::Mat& image, const cv::Mat& map,
                         std::span<const TemporalFeatureObservation> observations, std::int32_t, bool,
                         TemporalFeatureGeometryResult& result, const CancelCallback&,
                         const FeatureMotionSmoothing&) {
      ++calls;
      lease_held_during_call = held;
      for (const TemporalFeatureObservation& o : observations) {
        offsets.push_back(o.offset);
        first_points.push_back(o.geometry.source[0]);
      }
      // A failing answer leaves after the call has been recorded and before the result is written.
      if (!answer.ok()) return answer;
      // The sum is a new matrix, so the input image keeps its values and can serve as the
      // reference in the checks.
      result.image = image + cv::Scalar::all(0.25);
      result.map = map.clone();
      result.landmarks.assign(current.edited.begin(), current.edited.end());
      // Moves one landmark by 1, so that a test can tell the stabiliser's landmarks from the
      // refiner's.
      result.landmarks[0].x += 1.0;
      result.changed_regions = 2;
      return Status();
    };
  }
};

TEST(RunFeatureTrajectoryStage, RunsOnceLeasesOnlyTheRefinementAndRebindsThePayloads) {
  testing::CapturedDiagnosticLog log;
  StageFixture f;
  RecordingStabilizer stabilizer;
  f.context.stabilize = stabilizer.Bind(f.held);
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, std::chrono::steady_clock::now());
  f.context.telemetry = &telemetry;

  ASSERT_TRUE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
  EXPECT_TRUE(f.state.done);
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.refinements, 1);
  EXPECT_FALSE(f.held);
  // Sampled inside the stabiliser: the lease was already released when it ran, not merely by the
  // end of the stage.
  EXPECT_FALSE(stabilizer.lease_held_during_call);
  ASSERT_EQ(stabilizer.calls, 1);
  EXPECT_EQ(f.state.edited_image, &f.state.stabilised_image);
  EXPECT_EQ(f.state.presented_image, &f.state.stabilised_image);
  EXPECT_EQ(f.state.edited_visibility, &f.state.stabilised_map);
  ASSERT_EQ(f.state.stabilised_image.size(), 512U * 512U * 3U);
  // Index 7 is the second channel of the third pixel, 2 * 3 + 1. The added 0.25 shows that the
  // state holds the stabiliser's image.
  EXPECT_FLOAT_EQ(f.state.stabilised_image[7], f.edited_image[7] + 0.25F);
  EXPECT_EQ(f.state.stabilised_map.size(), 64U * 64U);
  EXPECT_DOUBLE_EQ(f.state.edited_landmarks[0].x, f.face.edited[0].x + 1.0);

  // Reached again in the same attempt: nothing runs and nothing is appended.
  ASSERT_TRUE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
  // The done flag set by the first run makes the second return true at once. Without it the source
  // landmarks would be appended again, giving 406 instead of 203.
  EXPECT_EQ(f.refinements, 1);
  EXPECT_EQ(stabilizer.calls, 1);
  EXPECT_EQ(f.state.source_crop_landmarks.size(), 203U);

  const std::vector<std::string> lines = log.Lines();
  // The log covers both runs, so a count of one also shows that the second wrote nothing.
  EXPECT_EQ(CountLines(lines, "render uhd_feature_landmarks tier=edited elapsed_ms="), 1U);
  ASSERT_EQ(CountLines(lines, "render feature_trajectory mode=2 "), 1U);
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(
                         HasSubstr("radius=2 "), HasSubstr(" changed_regions=2 "), HasSubstr(" status=ok"))));
}

TEST(RunFeatureTrajectoryStage, ObservesOnlyNeighboursWithinTheRadiusInTheirAlignedPositions) {
  // The radius is inclusive: 1 keeps -1 and +1, 2 adds -2 and +2, and 0 leaves no neighbour to
  // observe.
  const struct {
    int radius;
    std::vector<int> observed;
  } cases[] = {{1, {-1, 1}}, {2, {-2, -1, 1, 2}}, {0, {}}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.radius);
    StageFixture f;
    f.neighbours[1].alignment = {1.5, -0.5, 1.0, true};  // offset -1
    f.neighbours[3].spatial_landmarks.clear();           // offset +2 has no spatial reference
    // Copies the entry at -2, but its offset is set to 2 below. It thus becomes a second entry for
    // +2, and the one observed there, because the first has lost its spatial landmarks.
    f.neighbours.push_back(f.neighbours[0]);             // -2 again with a spatial reference
    f.neighbours.back().spatial_landmarks = f.face.edited;
    f.neighbours.back().offset = 2;
    // Assigned again because the push_back may have moved the elements, and the context was built
    // from the vector before it grew.
    f.context.neighbours = f.neighbours;
    f.context.radius = entry.radius;
    RecordingStabilizer stabilizer;
    f.context.stabilize = stabilizer.Bind(f.held);
    ASSERT_TRUE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
    EXPECT_EQ(stabilizer.offsets, entry.observed);
    for (std::size_t i = 0; i < stabilizer.offsets.size(); ++i) {
      // Only the neighbour at -1 has a shift of (1.5, -0.5), and it is subtracted: a point at
      // (100, 100) is observed at (98.5, 100.5). The others stay where they are.
      const double dx = stabilizer.offsets[i] == -1 ? 1.5 : 0.0;
      const double dy = stabilizer.offsets[i] == -1 ? -0.5 : 0.0;
      EXPECT_DOUBLE_EQ(stabilizer.first_points[i].x, f.face.source[0].x - dx);
      EXPECT_DOUBLE_EQ(stabilizer.first_points[i].y, f.face.source[0].y - dy);
    }
  }
}

TEST(RunFeatureTrajectoryStage, SubtractsTheRegistrationShiftOfTheFirstSourceThatHasOne) {
  // The cases run in order of precedence: first candidate, second candidate, current UHD
  // readiness, neutral registration, and no shift if none applies.
  const struct {
    const char* name;
    std::function<void(StageFixture&)> arrange;
    Point2d shift;
  } cases[] = {
      {"first candidate (2, -1)",
       [](StageFixture& f) {
         // Both candidates are valid, so the expected (2, -1) shows that the first wins and that
         // the two are not added up.
         f.context.shift_candidates = {RegistrationShiftCandidate{{2.0, -1.0}, true},
                                       RegistrationShiftCandidate{{3.0, 4.0}, true}};
       },
       {2.0, -1.0}},
      {"second candidate",
       [](StageFixture& f) {
         f.context.shift_candidates[1] = {{3.0, 4.0}, true};
       },
       {3.0, 4.0}},
      {"current UHD readiness",
       [](StageFixture& f) {
         // Changes a copy and swaps the pointer, since the context's readiness is not edited in
         // place.
         auto uhd = std::make_shared<Value::UhdDetailReadiness>(*f.context.uhd);
         uhd->source.alignment_dx = 0.5;
         uhd->source.alignment_dy = 0.25;
         f.context.uhd = uhd;
       },
       {0.5, 0.25}},
      {"neutral registration, UHD readiness made for other settings",
       [](StageFixture& f) {
         auto neutral = std::make_shared<Value::NeutralReadiness>(*f.context.neutral);
         neutral->registration_dx = -1.0;
         neutral->registration_dy = 1.0;
         neutral->registration_valid = true;
         f.context.neutral = neutral;
         // Changing a setting makes the prepared readiness out of date, so its alignment no longer
         // counts and the neutral registration takes over.
         f.context.uhd_settings.plate_grain = true;
         f.context.source_trajectory = true;  // runs without a current UHD readiness
       },
       {-1.0, 1.0}},
      {"none", [](StageFixture&) {}, {0.0, 0.0}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    StageFixture f;
    // Scales by 2 and moves by (10, -5), which shows that the shift applies after the mapping. A
    // point at (100, 100) maps to (210, 195), and the shift (2, -1) makes it (208, 196);
    // subtracted before the mapping it would give (206, 197).
    f.context.crop.forward = {2.0, 0.0, 10.0, 0.0, 2.0, -5.0, 0.0, 0.0, 1.0};
    f.context.temporal_geometry = false;  // stops after the shift
    entry.arrange(f);
    ASSERT_TRUE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
    ASSERT_EQ(f.state.source_crop_landmarks.size(), 203U);
    for (std::size_t i = 0; i < 203; ++i) {
      const Point2d mapped = TransformPoint(f.context.crop.forward, f.face.source[i]);
      ASSERT_DOUBLE_EQ(f.state.source_crop_landmarks[i].x, mapped.x - entry.shift.x) << i;
      ASSERT_DOUBLE_EQ(f.state.source_crop_landmarks[i].y, mapped.y - entry.shift.y) << i;
    }
    // The edited landmarks are filled in even when the temporal geometry is off.
    EXPECT_EQ(f.state.edited_landmarks.size(), 203U);
    EXPECT_TRUE(f.complete);
  }
}

TEST(RunFeatureTrajectoryStage, AFailedFootageConversionStillWritesTheSourceLineAndKeepsThePayloads) {
  testing::CapturedDiagnosticLog log;
  StageFixture f;
  f.context.source_trajectory = true;
  f.context.footage_crop = [](cv::Mat&) {
    return Status::Error(StatusCode::kHostInputMissing, "No host frame.");
  };
  bool reconstructed = false;
  // Takes any arguments, so the test does not depend on the callback's signature; it only has to
  // notice a call.
  f.context.reconstruct = [&](auto&&...) {
    reconstructed = true;
    return Status();
  };
  // A failed conversion does not abandon the attempt: the stage returns true, clears the complete
  // flag and leaves the payloads as they were.
  ASSERT_TRUE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
  EXPECT_FALSE(reconstructed);
  EXPECT_FALSE(f.complete);
  EXPECT_EQ(f.state.edited_image, &f.edited_image);
  EXPECT_EQ(f.state.edited_visibility, &f.visibility);
  const std::vector<std::string> lines = log.Lines();
  // The reconstruction never ran, so all counts and times are zero, yet the line is still written.
  // The stage line carries the message of the failed conversion as its status.
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "render source_feature_trajectory references=0 considered=0 accepted_source_regions=0 "
                  "rejected_source_regions=0 anchor_neighbors=0 rejected_anchor_neighbors=0 "
                  "transported_anchors=0 rejected_anchor_correspondences=0 "
                  "mean_anchor_adjustment=0.000000 retryable_failure=0 correspondence_ms=0.000000 "
                  "total_ms=0.000000"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(HasSubstr("render feature_trajectory mode=2 "),
                                                          HasSubstr(" status=No host frame."))));
}

TEST(RunFeatureTrajectoryStage, AnEditDuringTheStageAnswersFalseWithoutALine) {
  const struct {
    const char* name;
    std::function<void(StageFixture&, RecordingStabilizer&)> arrange;
    int refinements;
  } cases[] = {
      {"while waiting for the lease",
       [](StageFixture& f, RecordingStabilizer&) {
         // Copied by value before the callback is replaced. Calling through the context instead
         // would make the new callback call itself without end.
         const auto lease = f.context.acquire_lease;
         f.context.acquire_lease = [&f, lease] {
           // The edit arrives while the lease is being acquired, so a check made before waiting
           // would miss it. No refinement may run, although the lease was granted.
           f.stale = true;
           return lease();
         };
       },
       0},
      {"during the refinement",
       [](StageFixture& f, RecordingStabilizer&) { f.during_refinement = [&f] { f.stale = true; }; }, 1},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    testing::CapturedDiagnosticLog log;
    StageFixture f;
    RecordingStabilizer stabilizer;
    f.context.stabilize = stabilizer.Bind(f.held);
    entry.arrange(f, stabilizer);
    EXPECT_FALSE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
    EXPECT_EQ(f.refinements, entry.refinements);
    // The lease is given back on the abandoned path too.
    EXPECT_FALSE(f.held);
    EXPECT_EQ(stabilizer.calls, 0);
    EXPECT_EQ(f.state.edited_image, &f.edited_image);
    const std::vector<std::string> lines = log.Lines();
    // Neither line is written, not even for the refinement that did run in the second case.
    EXPECT_EQ(CountLines(lines, "render uhd_feature_landmarks"), 0U);
    EXPECT_EQ(CountLines(lines, "render feature_trajectory"), 0U);
  }
}

TEST(RunFeatureTrajectoryStage, ACancelledOrFailedStabilisationKeepsThePayloads) {
  // A cancellation returns false and leaves the complete flag alone; any other error returns true
  // and clears it. The payloads stay in place both times.
  const struct {
    Status answer;
    bool result;
    bool complete;
  } cases[] = {
      {Status::Error(StatusCode::kCancelled, "Feature geometry cancelled"), false, true},
      {Status::Error(StatusCode::kInvalidArgument, "Invalid temporal feature image, mode or strength"), true,
       false}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.answer.message);
    StageFixture f;
    RecordingStabilizer stabilizer;
    stabilizer.answer = entry.answer;
    f.context.stabilize = stabilizer.Bind(f.held);
    EXPECT_EQ(RunFeatureTrajectoryStage(f.context, f.state, f.complete), entry.result);
    EXPECT_EQ(f.complete, entry.complete);
    EXPECT_EQ(f.state.edited_image, &f.edited_image);
    // The stabilised buffer is not filled from a failed result, so no half-finished image is left
    // in the state.
    EXPECT_TRUE(f.state.stabilised_image.empty());
  }
}

TEST(IsUhdDetailReadinessCurrent, NeedsAValidSourceMadeForTheCurrentSettings) {
  StageFixture f;
  const Value::UhdDetailReadiness& ready = *f.context.uhd;
  // A default header matches the settings for which the fixture's readiness was made.
  Value::UhdDetailHeader current;
  EXPECT_TRUE(IsUhdDetailReadinessCurrent(&ready, current));
  EXPECT_FALSE(IsUhdDetailReadinessCurrent(nullptr, current));
  // A copy, so that clearing its support makes this one invalid while the fixture's readiness
  // stays usable for the checks that follow.
  Value::UhdDetailReadiness invalid = ready;
  invalid.source.support.clear();
  EXPECT_FALSE(IsUhdDetailReadinessCurrent(&invalid, current));
  current.temporal_denoise_mode = 2;
  EXPECT_FALSE(IsUhdDetailReadinessCurrent(&ready, current));

  // Outside source-trajectory mode a readiness that is not current leaves the stage unrun.
  f.context.uhd_settings = current;
  // Being skipped is not a failure: the stage returns true but leaves done false, and the refiner
  // is not called.
  EXPECT_TRUE(RunFeatureTrajectoryStage(f.context, f.state, f.complete));
  EXPECT_FALSE(f.state.done);
  EXPECT_EQ(f.refinements, 0);
}

}  // namespace
}  // namespace quorbelix::native
