/*
 * Exercises the reliability hold in two layers, on synthetic faces first and behind the attempt
 * stages after. In the first layer a map of frame offsets answers the fetch callback, so a test
 * states which neighbours exist, and the recorded offsets show which were asked for and in what
 * order. Expected region and mask values are measured straight from the same analyses, and the
 * captured log is searched for the line that a finished hold writes. The second layer runs the
 * hold after the stages that feed it and reads the outcome from the attempt's records, where -1
 * means nothing was held.
 */
#include "renderer/attempt/reliability_hold_stage.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detail/features/uhd_feature_geometry.h"
#include "imaging/crop_transform.h"
#include "imaging/face_region_mask.h"
#include "tests/renderer/attempt/attempt_stages_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using testing::SyntheticFaceLandmarks;

// The lines of the captured log that start with `prefix`.
class Lines {
 public:
  // The text may sit anywhere in a log line. What precedes it is cut off, so callers can also
  // match on a middle part such as " held=".
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : log_.Lines()) {
      const std::size_t at = line.find(prefix);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

 private:
  // Lines pile up for as long as this object lives, so the counts in a test cover every hold that
  // test has run so far.
  testing::CapturedDiagnosticLog log_;
};

// A face in a 640 by 480 picture. Its eyes stay at height 220, so tests move it sideways only.
struct Face {
  double x = 256.0;  // the point between the eyes
  double width = 150.0;
  double roll = 0.0;
};

// Derives the box from the face width, centred on x. The default face gives x 166, y 145, width
// 180 and height 195.
FaceDetection DetectionOf(const Face& face) {
  FaceDetection detection;
  detection.x = face.x - face.width * 0.6;
  detection.y = 220.0 - face.width * 0.5;
  detection.width = face.width * 1.2;
  detection.height = face.width * 1.3;
  detection.score = 0.95;
  // The five points must come from the same pose as the full landmark set in Analysis, or the
  // detection and the landmarks would describe different faces.
  const auto five = testing::SyntheticFiveLandmarks({{face.x, 220.0}, face.width, face.roll});
  for (std::size_t i = 0; i < five.size(); ++i) detection.landmarks[i] = five[i];
  return detection;
}

// An analysis of a frame showing `faces`, the selected one first unless `selected` says
// otherwise; its histogram puts all luma into `bin`.
std::shared_ptr<TemporalAnalysisValue> Analysis(std::uint64_t fingerprint, std::vector<Face> faces,
                                                std::int32_t selected = 0, std::size_t bin = 10) {
  auto value = std::make_shared<TemporalAnalysisValue>();
  value->rect = {0, 0, 640, 480};
  value->fingerprint = fingerprint;
  for (const Face& face : faces) value->detections.push_back(DetectionOf(face));
  value->selected = selected;
  // `selected` must be a valid index into `faces`. The face, the landmarks and the crop all follow
  // it, so the analysis describes one person even when several are detected.
  value->face = value->detections[static_cast<std::size_t>(selected)];
  const Face& chosen = faces[static_cast<std::size_t>(selected)];
  value->landmarks = SyntheticFaceLandmarks({{chosen.x, 220.0}, chosen.width, chosen.roll});
  EXPECT_TRUE(ComputeLandmarkCropTransform(value->landmarks, value->crop, 512, 2.3, 0, -0.125).ok());
  // Two analyses with the same bin intersect at 1, and with different bins at 0. Tests overwrite
  // single bins to reach values in between.
  value->histogram[bin] = 1.0;
  value->landmarks_valid = true;
  return value;
}

struct Measured {
  std::array<float, 3> regions{};
  float mask = 0.0F;
};

// Gives the expected values without going through the hold. The regions are measured on landmarks
// already mapped into the crop, while the mask takes picture landmarks together with the crop.
Measured MeasureDirectly(const TemporalAnalysisValue& value) {
  Measured m;
  std::vector<Point2d> crop;
  for (const Point2d& p : value.landmarks) crop.push_back(TransformPoint(value.crop.forward, p));
  EXPECT_TRUE(MeasureUhdSourceRegionReliability(crop, m.regions).ok());
  m.mask = MeasureFaceRegionMaskValidity(value.landmarks, value.crop);
  return m;
}

class ReliabilityHoldStage : public ::testing::Test {
 protected:
  // Runs one hold over whatever `frames_` contains. `fetched_` is not cleared here, so a test that
  // holds more than once clears it when it compares the offsets.
  ReliabilityHoldResult Hold(HoldRoute route) {
    ReliabilityHoldContext context;
    context.route = route;
    context.fetch = [this](std::int32_t offset) -> HoldAnalysis {
      fetched_.push_back(offset);
      // The flag rises during the fetch, yet the frame is still returned. The hold therefore has
      // to check for cancellation after a fetch and not rely on a null result.
      if (offset == cancel_at_) cancelled_ = true;
      const auto found = frames_.find(offset);
      return found == frames_.end() ? nullptr : found->second;
    };
    context.cancelled = [this] { return cancelled_; };
    // Borrowed landmarks are placed in the current frame's crop. Without a current frame a default
    // crop fills the field.
    context.borrow_crop = frames_.contains(0) ? frames_.at(0)->crop : CropTransform{};
    return HoldSourceReliability(context);
  }

  std::map<std::int32_t, HoldAnalysis> frames_;
  std::vector<std::int32_t> fetched_;
  // Lies outside the offsets -2 to +2, so no fetch cancels unless a test sets it.
  std::int32_t cancel_at_ = 99;
  bool cancelled_ = false;
  Lines lines_;
};

// One digit for each slot from -2 on the left to +2 on the right, so "00100" is the current frame
// alone.
std::string Present(const ReliabilityHoldResult& result) {
  std::string text;
  for (const bool p : result.present) text += p ? '1' : '0';
  return text;
}

TEST_F(ReliabilityHoldStage, TheCurrentFrameAloneGivesItsOwnValues) {
  frames_[0] = Analysis(5, {Face{}});
  const Measured own = MeasureDirectly(*frames_[0]);
  // Guards the comparison below, which would prove little if the measured value were zero.
  ASSERT_GT(own.regions[2], 0.0F);
  for (const HoldRoute route : {HoldRoute::kAssociation, HoldRoute::kDirect}) {
    fetched_.clear();
    const ReliabilityHoldResult result = Hold(route);
    EXPECT_EQ(Present(result), "00100");
    // With the centre alone, its weight is also the whole divisor, so the average is the frame's
    // own value.
    for (std::size_t r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(result.regions[r], own.regions[r]);
    EXPECT_FLOAT_EQ(result.mask, own.mask);
    EXPECT_FALSE(result.borrowed);
    // Association stops at an absent side; the direct route asks -1 and +1 only.
    EXPECT_EQ(fetched_, (std::vector<std::int32_t>{0, -1, 1}));
    EXPECT_EQ(result.fetches, 3);
  }
  // One line for each of the two routes.
  const auto lines = lines_.With("render reliability_hold present=00100 held=");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" protect_borrow=0 fetches=3 elapsed_ms="), std::string::npos) << lines[0];
}

TEST_F(ReliabilityHoldStage, NoUsableCurrentFrameHoldsNothing) {
  frames_[-1] = Analysis(4, {Face{}});
  frames_[1] = Analysis(6, {Face{}});
  auto unusable = Analysis(5, {Face{}});
  unusable->landmarks_valid = false;
  // The first pass has no entry at offset 0, and the second has one whose landmarks are marked
  // invalid. With two routes each, that makes four holds.
  for (const HoldAnalysis& current : {HoldAnalysis{}, HoldAnalysis{unusable}}) {
    if (current) frames_[0] = current;
    for (const HoldRoute route : {HoldRoute::kAssociation, HoldRoute::kDirect}) {
      const ReliabilityHoldResult result = Hold(route);
      EXPECT_EQ(result.regions, (std::array<float, 3>{-1.0F, -1.0F, -1.0F}));
      EXPECT_EQ(result.mask, -1.0F);
      // Association ends at the current frame; the direct route still reads the tracker's
      // neighbours, which hold nothing without their centre.
      EXPECT_EQ(Present(result), route == HoldRoute::kAssociation ? "00000" : "01010");
    }
  }
  // A hold that finds nothing still writes its line, with -1 for each value.
  EXPECT_EQ(lines_.With("render reliability_hold present=").size(), 4u);
  EXPECT_EQ(lines_.With(" held=-1.000000,-1.000000,-1.000000 mask=-1.000000 ").size(), 4u);
}

// The association route's test of the -1 neighbour against the current frame; an accepted one
// lets -2 be tested against it.
TEST_F(ReliabilityHoldStage, AssociationRefusesANeighbourThatIsNotTheSameFaceInTheSamePicture) {
  struct Case {
    const char* name;
    // A function, so that the analysis is built inside the loop and a failed check within it is
    // reported under the case's name.
    std::function<std::shared_ptr<TemporalAnalysisValue>()> neighbour;
    bool accepted;
  };
  const Case cases[] = {
      {"same face, drifting", [] { return Analysis(4, {Face{250.0}}); }, true},
      {"histogram intersection under 0.35",
       [] {
         auto v = Analysis(4, {Face{250.0}});
         // The current frame has 1.0 in bin 10 and nothing in bin 20, so the intersection is
         // min(1, 0.34) + min(0, 0.66) = 0.34.
         v->histogram[10] = 0.34;
         v->histogram[20] = 0.66;
         return v;
       },
       false},
      {"histogram intersection of exactly 0.35",
       [] {
         auto v = Analysis(4, {Face{250.0}});
         // The limit is inclusive: an intersection equal to it is accepted.
         v->histogram[10] = 0.35;
         v->histogram[20] = 0.65;
         return v;
       },
       true},
      {"another face selected",
       [] {
         // The current face is still detected at 250, but the analysis is about the other one, at
         // 520. Having the right face somewhere in the list is not enough.
         return Analysis(4, {Face{250.0}, Face{520.0, 100.0}}, 1);
       },
       false},
      {"no detections",
       [] {
         auto v = Analysis(4, {Face{250.0}});
         // The selected face and its landmarks remain in place; only the list is empty.
         v->detections.clear();
         return v;
       },
       false},
      {"another picture size",
       [] {
         auto v = Analysis(4, {Face{250.0}});
         // The proportions stay 4:3, so the size alone causes the refusal.
         v->rect = {0, 0, 320, 240};
         return v;
       },
       false},
      {"another pixel aspect ratio",
       [] {
         auto v = Analysis(4, {Face{250.0}});
         v->pixel_aspect_ratio = 2.0;
         return v;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames_.clear();
    fetched_.clear();
    frames_[0] = Analysis(5, {Face{}});
    frames_[-1] = c.neighbour();
    // Continues the drift by another 6 pixels and would match an accepted -1. When -1 is refused,
    // this frame must not even be fetched.
    frames_[-2] = Analysis(3, {Face{244.0}});
    const ReliabilityHoldResult result = Hold(HoldRoute::kAssociation);
    // The sides are independent: after a refusal at -1 the hold still asks for +1.
    EXPECT_EQ(Present(result), c.accepted ? "11100" : "00100");
    EXPECT_EQ(fetched_,
              c.accepted ? (std::vector<std::int32_t>{0, -1, -2, 1}) : (std::vector<std::int32_t>{0, -1, 1}));
  }
}

TEST_F(ReliabilityHoldStage, TheDirectRouteTakesTheTrackersNeighboursWithoutTestingThem) {
  frames_[0] = Analysis(5, {Face{}});
  // Bin 30 against bin 10 intersects at 0, which the association route would refuse.
  frames_[-1] = Analysis(4, {Face{250.0}}, 0, 30);  // another picture by its histogram
  frames_[-2] = Analysis(3, {Face{244.0}});
  frames_[2] = Analysis(7, {Face{268.0}});  // +2 without +1 is never asked for
  const ReliabilityHoldResult result = Hold(HoldRoute::kDirect);
  EXPECT_EQ(Present(result), "11100");
  EXPECT_EQ(fetched_, (std::vector<std::int32_t>{0, -1, -2, 1}));
  // The weights 1, 2, 3 over -2, -1, 0.
  const Measured m2 = MeasureDirectly(*frames_[-2]);
  const Measured m1 = MeasureDirectly(*frames_[-1]);
  const Measured m0 = MeasureDirectly(*frames_[0]);
  for (std::size_t r = 0; r < 3; ++r) {
    // The divisor is the sum of the weights present, 1 + 2 + 3, and not the 9 of a full window.
    EXPECT_NEAR(result.regions[r], (m2.regions[r] + 2.0 * m1.regions[r] + 3.0 * m0.regions[r]) / 6.0, 1e-6);
  }
}

TEST_F(ReliabilityHoldStage, TheFirstValidNeighbourLendsItsLandmarksInTheCurrentCrop) {
  frames_[0] = Analysis(5, {Face{}});
  auto invalid = Analysis(4, {Face{256.0}});
  invalid->crop = CropTransform{};  // every landmark collapses onto the crop's corner
  frames_[-1] = invalid;
  frames_[1] = Analysis(6, {Face{262.0}});
  frames_[-2] = Analysis(3, {Face{250.0}});
  // Confirms the setup: the mask validity at -1 is too low for that frame to lend its landmarks.
  ASSERT_LT(MeasureFaceRegionMaskValidity(frames_[-1]->landmarks, frames_[-1]->crop), 0.5F);
  const ReliabilityHoldResult result = Hold(HoldRoute::kDirect);
  ASSERT_TRUE(result.borrowed);
  ASSERT_EQ(result.borrowed_landmarks.size(), 203u);
  // The landmarks come from +1, which is tried before -2, and they go through the current frame's
  // crop instead of their own. Point 48 serves as a sample.
  const Point2d expected = TransformPoint(frames_[0]->crop.forward, frames_[1]->landmarks[48]);
  EXPECT_DOUBLE_EQ(result.borrowed_landmarks[48].x, expected.x);
  EXPECT_DOUBLE_EQ(result.borrowed_landmarks[48].y, expected.y);
  // The frame at -1 still counts as present. Failing to lend landmarks does not remove it from the
  // average.
  EXPECT_EQ(lines_.With("render reliability_hold present=11110").size(), 1u);
  EXPECT_NE(lines_.With("render reliability_hold")[0].find(" protect_borrow=1 "), std::string::npos);
}

TEST_F(ReliabilityHoldStage, ACancelledFetchStopsTheHoldWithoutALine) {
  frames_[0] = Analysis(5, {Face{}});
  frames_[-1] = Analysis(4, {Face{250.0}});
  frames_[1] = Analysis(6, {Face{262.0}});
  // The hold must stop right after this fetch, so the frame at +1 is never requested although it
  // exists.
  cancel_at_ = -1;
  const ReliabilityHoldResult result = Hold(HoldRoute::kAssociation);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(fetched_, (std::vector<std::int32_t>{0, -1}));
  EXPECT_TRUE(lines_.With("render reliability_hold").empty());
}

// The identity must change when a slot or a held value does, but not on tiny float noise. In the
// last check 0.5 is 512 steps and 0.5001 is about 512.1, which folds to the same 512.
TEST(ReliabilityHoldIdentity, FoldsTheSlotsAndTheHeldValuesFromItsStart) {
  const std::array<std::uint64_t, 5> none{};
  const std::array<float, 3> unheld{-1.0F, -1.0F, -1.0F};
  // A base of 0 starts where the FNV offset basis would.
  EXPECT_EQ(ReliabilityHoldIdentity(0, none, unheld, -1.0F),
            ReliabilityHoldIdentity(0xCBF29CE484222325ULL, none, unheld, -1.0F));
  const std::uint64_t base = ReliabilityHoldIdentity(9, none, unheld, -1.0F);
  // Each of these two checks changes one argument against the base, so a difference can come only
  // from that argument.
  EXPECT_NE(ReliabilityHoldIdentity(9, {0, 0, 0, 0, 1}, unheld, -1.0F), base);
  EXPECT_NE(ReliabilityHoldIdentity(9, none, {-1.0F, -1.0F, 0.5F}, -1.0F), base);
  // Values are folded at 1/1024: a change below half a step does not move the identity.
  EXPECT_EQ(ReliabilityHoldIdentity(9, none, {0.5F, 0.5F, 0.5F}, 0.25F),
            ReliabilityHoldIdentity(9, none, {0.5F + 1e-4F, 0.5F, 0.5F}, 0.25F));
}

}  // namespace
}  // namespace quorbelix::native

namespace quorbelix::testing {
namespace {

using native::AttemptState;
using native::StageResult;

// Runs the hold inside the attempt, where the settings, decisions and records decide whether it
// takes place at all.
class ReliabilityHoldAttempt : public AttemptStagesFixture {
 protected:
  // The stages up to the edited decode's decisions, then the hold, on the photograph with UHD
  // detail reprojection Always and Temporal Stabilize on unless `adjust` changes the state.
  Outcome Hold(const std::function<void(AttemptState&)>& adjust, std::array<float, 3>& held, float& mask) {
    native::RenderSettings settings = Settings(1.0);
    settings.values["uhd_detail_reprojection"] = 2.0;
    // The order matters. The lambda comes after the stages that make the decisions, so `adjust`
    // can override them, and directly before the hold, so nothing recomputes them.
    std::vector<Stage> stages = {native::LocaliseFace, native::PrepareAttemptSource, native::DecideUhdDetail,
                                 [&](AttemptState& state) {
                                   // Set before `adjust` runs, so that a case can switch it off
                                   // again.
                                   state.settings.temporal_stabilize = 1;
                                   if (adjust) adjust(state);
                                   return StageResult::kNext;
                                 },
                                 native::HoldAttemptReliability};
    // The held values live in the attempt's state, so this callback copies them out for the test.
    return Run(stages, settings, [&](AttemptState& state) {
      held = state.records.held_region_reliability;
      mask = state.records.mask_temporal.weight;
    });
  }
};

TEST_F(ReliabilityHoldAttempt, AStillFrameHoldsItsOwnMeasuresAndEachSkipRuleHoldsNothing) {
  std::array<float, 3> held{};
  float mask = 0.0F;
  const Outcome own = Hold({}, held, mask);
  ASSERT_EQ(own.error, "");
  ASSERT_EQ(own.result, StageResult::kNext);
  // A clip of one frame: only the current frame is there to hold.
  ASSERT_EQ(LinesWith("render reliability_hold present=00100 held=").size(), 1u);
  EXPECT_GT(held[2], 0.0F);
  EXPECT_GT(mask, 0.0F);

  struct Case {
    const char* name;
    std::function<void(AttemptState&)> adjust;
  };
  // Each entry changes one condition of the run that held above, so a value held here would point
  // to that one rule.
  const Case skips[] = {
      {"moving", [](AttemptState& s) { s.decisions.moving = true; }},
      {"host preview", [](AttemptState& s) { s.records.host_preview = true; }},
      {"preview tier", [](AttemptState& s) { s.decisions.full_tier = false; }},
      {"edit inactive", [](AttemptState& s) { s.settings.controls = {}; }},
      {"source preservation inactive", [](AttemptState& s) { s.decisions.preserving = false; }},
      {"temporal stabilize off", [](AttemptState& s) { s.settings.temporal_stabilize = 0; }},
  };
  for (const Case& c : skips) {
    SCOPED_TRACE(c.name);
    // Reset to zero so that the expected -1 has to come from this run and cannot be left over from
    // the previous one.
    held = {};
    mask = 0.0F;
    const Outcome skipped = Hold(c.adjust, held, mask);
    ASSERT_EQ(skipped.error, "");
    // Skipping the hold is no failure; the attempt goes on to its next stage.
    EXPECT_EQ(skipped.result, StageResult::kNext);
    EXPECT_EQ(held, (std::array<float, 3>{-1.0F, -1.0F, -1.0F}));
    EXPECT_EQ(mask, -1.0F);
  }
  // Still the single line of the first run: a skipped hold writes none.
  EXPECT_EQ(LinesWith("render reliability_hold present=").size(), 1u);
}

}  // namespace
}  // namespace quorbelix::testing
