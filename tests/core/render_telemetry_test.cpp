/*
 * Checks a render timing record through its single stage values and its one-line summary, and the
 * tracker that measures gaps between visible presentations. The record tests feed a record through
 * its setters and compare exact text or values. A stage without a valid measurement reads as -1.0
 * and prints as na; the tracker returns the same -1.0 when it has no gap to report. Time points
 * are fixed offsets passed in by the tests, so no result depends on a real clock.
 */
#include "core/render_telemetry.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

using namespace std::chrono_literals;
using Stage = RenderHotPathStage;

const TelemetryTimePoint kStart = TelemetryTimePoint(10s);

// The tail of the summary while none of the 28 stages has a value, in printed order. The leading
// space matters because it is appended straight after the last generation field.
const std::string kAllStagesNa =
    " cadence_ms=na identity_ms=na prepared_lookup_ms=na host_conversion_ms=na"
    " temporal_lookup_ms=na temporal_fetch_ms=na temporal_conversion_ms=na"
    " localization_preprocessing_ms=na localization_prediction_ms=na runtime_queue_ms=na"
    " runtime_readiness_ms=na neural_prediction_ms=na tensor_validation_ms=na tensor_copy_ms=na"
    " tensor_conversion_ms=na uhd_preparation_ms=na uhd_application_ms=na decoded_warp_ms=na"
    " mask_lookup_ms=na mask_warp_ms=na blend_ms=na paste_ms=na total_ms=na"
    " compatible_change_to_visible_ms=na compatible_visible_gap_ms=na keyframe_stabilizer_ms=na"
    " temporal_detail_ms=na feature_trajectory_ms=na";

// Before Finish the disposition prints as partial, and without a recorded presentation the visible
// details print na, not unknown.
TEST(RenderTelemetryTest, FreshRecordFormatsEveryFieldAsUnknownOrNa) {
  const RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, kStart);
  EXPECT_EQ(FormatRenderHotPathSummary(telemetry),
            "render_hot_path_summary schema=3 disposition=partial resolution=unknown transfer=unknown"
            " temporal=unknown selected_tier=unknown prepared_cache=unknown decoded_cache=unknown"
            " cold=unknown visible_presentation=false visible_disposition=na visible_tier=na"
            " visible_moving=na visible_compatible=na requested_generation=na"
            " admitted_generation=na latest_generation=na visible_generation=na" +
                kAllStagesNa);
}

TEST(RenderTelemetryTest, FilledRecordFormatsExactly) {
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, kStart);
  telemetry.SetWorkload({RenderResolutionClass::kUpTo5Mp, RenderTransferClass::kNonlinear,
                         RenderTemporalClass::kEnabled, RenderPreviewTierLabel::kPreview,
                         RenderCacheState::kHit, RenderCacheState::kMiss, RenderColdState::kCold});
  telemetry.SetGenerationContext(12, 11, 14);
  // The last three arguments are the visible generation, the latest generation and the gap. The
  // latest generation replaces the 14 set above, so the line shows 15, and the gap is stored as a
  // stage that prints as 33.334.
  telemetry.RecordVisiblePresentation(RenderTerminalDisposition::kProvisional,
                                      RenderPreviewTierLabel::kEconomy, true, true, 11, 15, 33.3339);
  telemetry.SetStageMilliseconds(Stage::kCadence, 0.0);
  // Negative zero counts as a valid zero and prints without a minus sign.
  telemetry.SetStageMilliseconds(Stage::kIdentity, -0.0);
  // The first addition to an unset stage starts from zero, not from the -1.0 marker: 1.25 + 1.25
  // gives 2.500.
  telemetry.AddStageMilliseconds(Stage::kPreparedLookup, 1.25);
  telemetry.AddStageMilliseconds(Stage::kPreparedLookup, 1.25);
  telemetry.RecordStageInterval(Stage::kNeuralPrediction, kStart, kStart + 1234567ns);
  telemetry.AccumulateStageInterval(Stage::kTemporalFetch, kStart, kStart + 2ms);
  // Only time inside the intervals counts: 2 ms plus 1.5 ms gives 3.500, without the 3 ms between
  // them.
  telemetry.AccumulateStageInterval(Stage::kTemporalFetch, kStart + 5ms, kStart + 6500us);
  telemetry.RecordCompatibleChangeToVisible(true, kStart, kStart + 40ms);
  // This half thousandth has no exact binary form, so the last printed digit depends on the stored
  // double; the line expects 123456.000.
  telemetry.SetStageMilliseconds(Stage::kFeatureTrajectory, 123456.0005);
  // The total has no value yet, so Finish fills it with the 250 ms since the start.
  telemetry.Finish(RenderTerminalDisposition::kCompleted, kStart + 250ms);

  const std::string expected =
      "render_hot_path_summary schema=3 disposition=completed resolution=lte-5mp transfer=nonlinear"
      " temporal=enabled selected_tier=preview prepared_cache=hit decoded_cache=miss cold=true"
      " visible_presentation=true visible_disposition=provisional visible_tier=economy"
      " visible_moving=true visible_compatible=true requested_generation=12 admitted_generation=11"
      " latest_generation=15 visible_generation=11"
      " cadence_ms=0.000 identity_ms=0.000 prepared_lookup_ms=2.500 host_conversion_ms=na"
      " temporal_lookup_ms=na temporal_fetch_ms=3.500 temporal_conversion_ms=na"
      " localization_preprocessing_ms=na localization_prediction_ms=na runtime_queue_ms=na"
      " runtime_readiness_ms=na neural_prediction_ms=1.235 tensor_validation_ms=na tensor_copy_ms=na"
      " tensor_conversion_ms=na uhd_preparation_ms=na uhd_application_ms=na decoded_warp_ms=na"
      " mask_lookup_ms=na mask_warp_ms=na blend_ms=na paste_ms=na total_ms=250.000"
      " compatible_change_to_visible_ms=40.000 compatible_visible_gap_ms=33.334"
      " keyframe_stabilizer_ms=na temporal_detail_ms=na feature_trajectory_ms=123456.000";
  EXPECT_EQ(FormatRenderHotPathSummary(telemetry), expected);

  // The process locale does not reach the line.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  // setlocale returns null when the German locale is not installed, and the check is then skipped.
  // Where it is installed, locale-aware formatting would print a decimal comma.
  if (previous != nullptr) {
    EXPECT_EQ(FormatRenderHotPathSummary(telemetry), expected);
    // A failed EXPECT does not leave the test, so later tests get the plain numeric format back
    // either way.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(RenderTelemetryTest, StageSettersKeepValuesValid) {
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, kStart);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  telemetry.AddStageMilliseconds(Stage::kBlend, 2.5);
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kBlend), 2.5);
  // A negative, infinite or NaN addend is dropped: a valid 2.5 stays as it was, and an unset stage
  // stays unset.
  for (double bad : {-1.0, inf, nan}) {
    telemetry.AddStageMilliseconds(Stage::kBlend, bad);
    EXPECT_EQ(telemetry.StageMilliseconds(Stage::kBlend), 2.5);
    telemetry.AddStageMilliseconds(Stage::kPaste, bad);
    EXPECT_EQ(telemetry.StageMilliseconds(Stage::kPaste), -1.0);
  }
  // Setting differs from adding: a bad value erases the stage. The 7.0 is stored anew in each pass
  // so that there is something to erase.
  for (double bad : {-0.5, inf, nan}) {
    telemetry.SetStageMilliseconds(Stage::kBlend, 7.0);
    telemetry.SetStageMilliseconds(Stage::kBlend, bad);
    EXPECT_EQ(telemetry.StageMilliseconds(Stage::kBlend), -1.0);
  }
  telemetry.RecordStageInterval(Stage::kMaskWarp, kStart + 1ms, kStart);  // backwards
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kMaskWarp), -1.0);
  telemetry.AccumulateStageInterval(Stage::kMaskLookup, kStart, kStart + 1ms);
  telemetry.AccumulateStageInterval(Stage::kMaskLookup, kStart + 1ms, kStart);  // ignored
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kMaskLookup), 1.0);
  telemetry.RecordCompatibleChangeToVisible(false, kStart, kStart + 1ms);
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kCompatibleChangeToVisible), -1.0);

  // With 28 stages counted from zero, 28 is the first value out of range. Writes to it are
  // dropped, reads give -1.0 and the key falls back to a fixed word.
  const auto beyond = static_cast<Stage>(28);
  telemetry.SetStageMilliseconds(beyond, 1.0);
  telemetry.AddStageMilliseconds(beyond, 1.0);
  EXPECT_EQ(telemetry.StageMilliseconds(beyond), -1.0);
  EXPECT_EQ(RenderHotPathStageKey(beyond), "unknown_ms");
  EXPECT_EQ(RenderHotPathStageKey(Stage::kTotal), "total_ms");
  EXPECT_EQ(RenderHotPathStageKey(Stage::kCompatibleVisibleGap), "compatible_visible_gap_ms");
}

TEST(RenderTelemetryTest, FinishKeepsATotalAlreadySetAndGenerationsFollowTheirSetters) {
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, kStart);
  telemetry.SetStageMilliseconds(Stage::kTotal, 5.0);
  // The interval would give 1000 ms, but Finish fills the total only when it is unset.
  telemetry.Finish(RenderTerminalDisposition::kObsolete, kStart + 1s);
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kTotal), 5.0);
  EXPECT_EQ(telemetry.terminal_disposition(), RenderTerminalDisposition::kObsolete);

  telemetry.SetAdmittedGeneration(3, 4);
  EXPECT_FALSE(telemetry.has_generation_context());  // the flag is not touched
  EXPECT_EQ(telemetry.admitted_generation(), 3u);
  telemetry.SetLatestGeneration(9);
  EXPECT_EQ(telemetry.latest_generation(), 9u);

  // The fourth argument marks the presentation as not compatible, so the 12.0 gap is discarded.
  telemetry.RecordVisiblePresentation(RenderTerminalDisposition::kCompleted, RenderPreviewTierLabel::kFull,
                                      true, false, 2, 9, 12.0);
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kCompatibleVisibleGap), -1.0);
  EXPECT_NE(FormatRenderHotPathSummary(telemetry).find(" compatible_visible_gap_ms=na "), std::string::npos);
  // Compatible this time, but a negative gap counts as none, so the tracker's -1.0 can be passed
  // on unchanged.
  telemetry.RecordVisiblePresentation(RenderTerminalDisposition::kCompleted, RenderPreviewTierLabel::kFull,
                                      true, true, 2, 9, -3.0);
  EXPECT_EQ(telemetry.StageMilliseconds(Stage::kCompatibleVisibleGap), -1.0);
}

// Numbers outside an enum's table give unknown. The warm state reads false because the word fills
// the cold= field, and na is a cache state of its own.
TEST(RenderTelemetryTest, WordsOutsideTheirTablesAreUnknown) {
  EXPECT_EQ(ToString(static_cast<RenderTerminalDisposition>(9)), "unknown");
  EXPECT_EQ(ToString(RenderTerminalDisposition::kNoFace), "no-face");
  EXPECT_EQ(ToString(RenderTerminalDisposition::kFailed), "failed");
  EXPECT_EQ(ToString(RenderResolutionClass::kUpTo2p5Mp), "lte-2p5mp");
  EXPECT_EQ(ToString(RenderResolutionClass::kLarger), "larger");
  EXPECT_EQ(ToString(static_cast<RenderResolutionClass>(5)), "unknown");
  EXPECT_EQ(ToString(RenderCacheState::kNotApplicable), "na");
  EXPECT_EQ(ToString(RenderColdState::kWarm), "false");
  EXPECT_EQ(ToString(static_cast<RenderColdState>(3)), "unknown");
  EXPECT_EQ(ToString(RenderTemporalClass::kOff), "off");
  EXPECT_EQ(ToString(RenderTransferClass::kIdentity), "identity");
}

TEST(CompatibleVisiblePresentationTrackerTest, GapsBetweenCompatiblePresentationsOfOneContext) {
  CompatibleVisiblePresentationTracker tracker;
  EXPECT_EQ(tracker.Record(true, 5, 1, kStart), -1.0);  // first of the context
  EXPECT_EQ(tracker.Record(true, 5, 2, kStart + 30ms), 30.0);
  EXPECT_EQ(tracker.Record(true, 5, 2, kStart + 50ms), -1.0);  // repeated generation: no change
  EXPECT_EQ(tracker.Record(true, 5, 3, kStart + 20ms), -1.0);  // time went back: no change
  // Measured from the last accepted presentation: 45 - 30 = 15. Had a refused call moved the
  // baseline, the count would start from 50 or 20 ms instead.
  EXPECT_EQ(tracker.Record(true, 5, 3, kStart + 45ms), 15.0);
  EXPECT_EQ(tracker.Record(true, 6, 4, kStart + 50ms), -1.0);  // another context starts afresh
  EXPECT_EQ(tracker.Record(true, 6, 5, kStart + 60ms), 10.0);
  EXPECT_EQ(tracker.Record(false, 6, 6, kStart + 70ms), -1.0);  // forgets
  // After a forget, the next compatible call only sets a new baseline, even in the same context.
  EXPECT_EQ(tracker.Record(true, 6, 7, kStart + 80ms), -1.0);
  EXPECT_EQ(tracker.Record(true, 0, 8, kStart + 90ms), -1.0);  // context 0 forgets too
  EXPECT_EQ(tracker.Record(true, 6, 9, kStart + 95ms), -1.0);
  tracker.Reset();
  EXPECT_EQ(tracker.Record(true, 6, 10, kStart + 99ms), -1.0);
}

}  // namespace
}  // namespace quorbelix
