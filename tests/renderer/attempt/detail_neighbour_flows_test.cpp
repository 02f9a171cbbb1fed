#include "renderer/attempt/detail_neighbour_flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/attempt_keys.h"
#include "tests/renderer/support/reference_crops.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

// An empty first flow counts as a difference, so two missing flows cannot pass for a shared one.
// Size and type are compared first because cv::norm needs matching matrices; a largest difference
// of 0 then means equal values throughout.
bool SameFlow(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

class DetailNeighbourFlowsTest : public ::testing::Test {
 protected:
  DetailNeighbourFlowsTest() {
    // The identity matrix serves as both the forward and the inverse transform, so crop and frame
    // coordinates coincide and the neighbour's map to the current crop is the identity too.
    crop_.forward = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    crop_.inverse = crop_.forward;
    inference::DecodedResultSourceIdentity source;
    source.source_fingerprint = 0x1234;
    source.source_identity = "clip.mov#10";
    source.frame_time = 10.0;
    Status running;
    const auto decode_key = DecodedResultKeyFor(
        source, 9, {}, inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity()),
        running);
    // The edit flows are stored under a key made from this one, which is how a test can look for
    // them in the reference cache.
    input_.spatial_reference_key = BuildCanonicalReferenceKeys(decode_key, 5, 11.0, 77).spatial;
    input_.neutral_reference = testing::TexturedReference(0.0F);
    input_.spatial_reference = testing::TexturedReference(1.5F);
    context_.reference_cache = &references_;
    context_.pair_cache = &pairs_;
    context_.epoch_current = [] { return true; };
    // A reading that stays the same across a measurement lets its result into the caches; a test
    // that needs the opposite replaces this callback.
    context_.transient_fallbacks = [this] { return fallbacks_.load(); };
    context_.counters = &counters_;
    context_.current_crop = crop_;
  }

  // Frame `frame` rendered with the neighbour at `offset`; every frame uses the same crop.
  Status Measure(int frame, int offset, DetailOutputNeighbor& out) {
    // Labels follow the absolute frame number, so frame 10 at offset 1 and frame 11 at offset -1
    // name the same two frames with their roles exchanged.
    context_.current_identity = "frame-" + std::to_string(frame);
    context_.current_source_crop = testing::TexturedCrop(static_cast<float>(frame));
    context_.current_frame = context_.current_source_crop;
    DetailNeighbourFlowSource neighbour;
    neighbour.offset = offset;
    neighbour.label = "frame-" + std::to_string(frame + offset);
    neighbour.crop = crop_;
    neighbour.frame = testing::TexturedCrop(static_cast<float>(frame + offset));
    neighbour.neighbour_image = neighbour.frame;
    const Matrix3 identity = crop_.forward;
    return MeasureDetailNeighbourFlows(context_, neighbour, input_, identity, out);
  }

  CropTransform crop_;
  CanonicalFeatureInput input_;
  inference::DecodedResultCache references_{512ULL << 20};
  DenseFlowPairCache pairs_{kProcessDenseFlowPairBudget};
  DetailFlowCounters counters_;
  DetailFlowContext context_;
  std::atomic<std::uint32_t> fallbacks_{0};  // the edit flow is read on a task of its own
};

TEST_F(DetailNeighbourFlowsTest, FramesNAndNPlusOneShareOneSourceFlowSwapped) {
  DetailOutputNeighbor at_n;
  ASSERT_TRUE(Measure(10, 1, at_n).ok());
  DetailOutputNeighbor at_next;
  ASSERT_TRUE(Measure(11, -1, at_next).ok());
  EXPECT_EQ(counters_.source_flows_measured, 1);
  EXPECT_EQ(counters_.source_flow_reuses, 1);
  // Seen from frame 11 the pair runs the other way, so the stored forward flow has to come back as
  // its backward flow and the reverse.
  EXPECT_TRUE(SameFlow(at_next.supplied_source_forward_flow, at_n.supplied_source_backward_flow));
  EXPECT_TRUE(SameFlow(at_next.supplied_source_backward_flow, at_n.supplied_source_forward_flow));
  // The edit flows of the one neighbour reference were measured once and found the second time.
  EXPECT_EQ(counters_.edit_flows_measured, 1);
  EXPECT_EQ(counters_.edit_flow_reuses, 1);
  EXPECT_TRUE(SameFlow(at_next.frame.supplied_forward_edit_flow, at_n.frame.supplied_forward_edit_flow));
  // One entry serves both directions; a second one would mean that the order of the two frames had
  // become part of the key.
  EXPECT_EQ(pairs_.Count(), 1U);
}

TEST_F(DetailNeighbourFlowsTest, ATransientFallbackPublishesNothing) {
  context_.transient_fallbacks = [this] { return fallbacks_++; };  // moves during every measurement
  DetailOutputNeighbor out;
  ASSERT_TRUE(Measure(10, 1, out).ok());
  // The caller still gets its flows; what the moving counter prevents is their storage for later
  // calls.
  EXPECT_FALSE(out.supplied_source_forward_flow.empty());
  EXPECT_FALSE(out.frame.supplied_forward_edit_flow.empty());
  EXPECT_EQ(pairs_.Count(), 0U);
  EXPECT_EQ(references_.LookupReference(EditFlowKeyFor(input_.spatial_reference_key)), nullptr);
  ASSERT_TRUE(Measure(10, 1, out).ok());
  // The repeated call finds nothing stored, so both kinds are measured again and each count goes
  // from 1 to 2.
  EXPECT_EQ(counters_.source_flows_measured, 2);
  EXPECT_EQ(counters_.edit_flows_measured, 2);
}

TEST_F(DetailNeighbourFlowsTest, AnEmptyIdentityGivesNoSourceFlowAndNoError) {
  DetailOutputNeighbor out;
  // Without an identity the frame pair has no name to be stored under, and the source flow is left
  // out before the missing neighbour frame could matter. The edit flow needs the references alone
  // and is still delivered.
  context_.current_identity.clear();
  DetailNeighbourFlowSource neighbour;
  neighbour.offset = 1;
  neighbour.label = "frame-11";
  neighbour.crop = crop_;
  ASSERT_TRUE(MeasureDetailNeighbourFlows(context_, neighbour, input_, crop_.forward, out).ok());
  EXPECT_TRUE(out.supplied_source_forward_flow.empty());
  EXPECT_FALSE(out.frame.supplied_forward_edit_flow.empty());

  // A neighbour without a frame (taken from geometry products) cannot be measured on a miss.
  context_.current_identity = "frame-10";
  neighbour.offset = -1;
  neighbour.label = "frame-9";
  EXPECT_FALSE(MeasureDetailNeighbourFlows(context_, neighbour, input_, crop_.forward, out).ok());
}

TEST(DetailConsistencyLines, AddTheStepsFiguresToTheResultsAndWriteTheStatus) {
  DetailConsistencyStepFigures step;
  step.mode = 2;
  step.rejected = 1;
  step.own_crop_neighbors = 3;
  step.own_crop_identity = 2;
  // In order, the first four figures are edit flows measured and reused, then source flows
  // measured and reused, as the expected line below shows.
  step.flows = {1, 2, 3, 4, 0};
  step.elapsed_ms = 12.5;
  DetailConsistencyResult result;
  result.retryable_failure = true;
  result.accepted = 3;
  result.rejected = 2;
  result.registration = true;
  result.registration_weight = 0.5;
  result.neighbor_alignment_weight = 0.25;
  result.mean_weight = 0.125;
  result.uhd_adjustment = 1.0;
  result.edit_flows_measured = 1;
  result.source_flows_measured = 2;
  // Figures held by both the step and the result are added: rejected is 1 + 2 = 3, edit flows
  // measured 1 + 1 = 2 and source flows measured 3 + 2 = 5. Accepted comes from the result, while
  // the mode and the own-crop counts come from the step.
  EXPECT_EQ(DetailConsistencySummaryLine(step, result, Status()),
            "render detail_consistency mode=2 retryable_failure=1 accepted=3 rejected=3 own_crop_neighbors=3 "
            "own_crop_identity=2 registration=accepted registration_weight=0.500000 "
            "neighbor_alignment_weight=0.250000 mean_weight=0.125000 uhd_adjustment_native_px=1.000000 "
            "edit_flows_measured=2 edit_flow_reuses=2 source_flows_measured=5 source_flow_reuses=4 "
            "elapsed_ms=12.500000 status=ok");
  const std::string failed = DetailConsistencySummaryLine(
      step, DetailConsistencyResult{},
      Status::Error(StatusCode::kInvalidArgument, "Invalid detail consistency inputs"));
  // A default result has no accepted registration, and a failing status writes its message in the
  // place where success writes ok.
  EXPECT_NE(failed.find(" registration=rejected "), std::string::npos);
  EXPECT_TRUE(failed.ends_with(" status=Invalid detail consistency inputs")) << failed;
  EXPECT_EQ(TemporalDetailLine(3.25, 2), "render stage=temporal_detail elapsed_ms=3.250000 neighbors=2");
}

// The stabiliser call over a stand-in stabiliser, a clock that counts its readings and a frame of
// textured crops.
class DetailConsistencyAdoptionTest : public ::testing::Test {
 protected:
  DetailConsistencyAdoptionTest() {
    call_.frame.source_crop = testing::TexturedCrop(0.0F);
    call_.frame.decode.neutral = testing::TexturedCrop(0.0F);
    call_.edited = testing::TexturedCrop(2.0F);
    call_.visibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar::all(1.0));
    call_.coverage = 0.75;
    call_.mode = 1;
    // The clock reads 4 ms after the start however often it is asked, which fixes elapsed_ms at
    // 4.000000, while the count shows whether a time was taken at all.
    clock_ = [this] {
      ++readings_;
      return start_ + std::chrono::milliseconds(4);
    };
  }

  // A stabiliser answering `status` with a result of `retryable` whose every part is filled.
  void StandIn(Status status, bool retryable) {
    // The status and the flag are captured by value because the callback runs after StandIn has
    // returned.
    call_.stabilize = [this, status, retryable](
                          const DetailOutputFrame& frame, std::span<const DetailOutputNeighbor>,
                          std::span<const Point2d>, int, bool, DetailConsistencyResult& result,
                          const CancelCallback&, int, bool, const cv::Mat*) {
      // The fixture leaves these fields of the frame unset, so the call has to put them there
      // itself. Equal data pointers show that the matrices are shared and not copied.
      EXPECT_EQ(frame.decode.edited.data, call_.edited.data);
      EXPECT_EQ(frame.decode.visibility.data, call_.visibility.data);
      EXPECT_EQ(frame.coverage, 0.75);
      result.detail = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.25));
      result.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar::all(1.0));
      result.transfer_field.transfer_weight = cv::Mat(512, 512, CV_32FC1, cv::Scalar::all(0.5));
      // The result is filled even when the status is a failure, so the test can tell that a failed
      // call drops it.
      result.source_flows.resize(1);
      result.retryable_failure = retryable;
      return status;
    };
  }

  Status Call() {
    return StabilizeAndAdoptDetailOutput(call_, {}, DetailConsistencyStepFigures{}, start_, clock_, complete_,
                                         adopted_);
  }

  DetailConsistencyCall call_;
  DetailConsistencyAdoption adopted_;
  bool complete_ = true;
  TelemetryTimePoint start_{std::chrono::seconds(100)};
  int readings_ = 0;
  std::function<TelemetryTimePoint()> clock_;
};

TEST_F(DetailConsistencyAdoptionTest, OnlySuccessAdoptsAndOnlyFailuresClearCompleteness) {
  const Status invalid = Status::Error(StatusCode::kInvalidArgument, "Invalid detail consistency inputs");
  const Status cancelled = Status::Error(StatusCode::kCancelled, "Detail consistency cancelled");
  // A retryable success is adopted yet clears completeness, an invalid input clears it and adopts
  // nothing, and a cancellation does neither and stays silent. The first two rows differ in the
  // UHD flag alone.
  const struct {
    Status status;
    bool retryable;
    bool uhd;
    bool adopts;
    bool complete;
    const char* line_end;  // empty: no summary line
  } rows[] = {
      {Status(), false, true, true, true, " elapsed_ms=4.000000 status=ok"},
      {Status(), false, false, true, true, " elapsed_ms=4.000000 status=ok"},
      {Status(), true, true, true, false, " elapsed_ms=4.000000 status=ok"},
      {invalid, false, true, false, false, " elapsed_ms=4.000000 status=Invalid detail consistency inputs"},
      {cancelled, false, true, false, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status.message + (row.retryable ? " retryable" : "") + (row.uhd ? " uhd" : ""));
    testing::CapturedDiagnosticLog log;
    StandIn(row.status, row.retryable);
    call_.uhd_detail_active = row.uhd;
    adopted_ = {};
    complete_ = true;
    readings_ = 0;
    EXPECT_EQ(Call().code, row.status.code);
    EXPECT_EQ(complete_, row.complete);
    // Adopted pixels are a flat run of floats, 512 * 512 * 3 = 786432 of them, or none when the
    // result is dropped.
    EXPECT_EQ(adopted_.edited.size(), row.adopts ? 512U * 512U * 3U : 0U);
    EXPECT_EQ(adopted_.support.empty(), !row.adopts);
    EXPECT_EQ(adopted_.transfer_field.transfer_weight.empty(), !row.adopts);
    EXPECT_EQ(adopted_.source_flows.size(), row.adopts && row.uhd ? 1U : 0U);
    if (row.adopts) {
      EXPECT_EQ(adopted_.edited.front(), 0.25F);
    }
    const std::vector<std::string> lines = log.Lines();
    if (*row.line_end == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_TRUE(lines[0].starts_with("render detail_consistency mode=1 ")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(row.line_end)) << lines[0];
      EXPECT_EQ(readings_, 1);
    }
  }
}

TEST_F(DetailConsistencyAdoptionTest, TheStabiliserItselfIsCalledWithTheCurrentEditedDecode) {
  testing::CapturedDiagnosticLog log;
  // StandIn is not called in this test, so call_.stabilize keeps its default.
  call_.mode = 0;  // nothing to stabilise: the detail is the edited decode
  ASSERT_TRUE(Call().ok());
  ASSERT_EQ(adopted_.edited.size(), 512U * 512U * 3U);
  // The matrix wraps the adopted floats without copying them, and a largest difference of 0
  // demands an exact match with the edited decode.
  EXPECT_EQ(cv::norm(cv::Mat(512, 512, CV_32FC3, adopted_.edited.data()), call_.edited, cv::NORM_INF), 0.0);

  adopted_ = {};
  call_.cancel = [] { return true; };
  EXPECT_EQ(Call().code, StatusCode::kCancelled);
  EXPECT_TRUE(adopted_.edited.empty());
  EXPECT_TRUE(complete_);
}

TEST(FinishTemporalDetailStep, AddsTheStepsTimeReleasesItsFramesAndSaysSo) {
  testing::CapturedDiagnosticLog log;
  RenderMemoryFrameCounters counters;
  DetailFrameLedger ledger(&counters);
  ledger.Store(-1, testing::TexturedCrop(0.0F), "frame-9", kDetailConsistencyStage);
  // The last argument is a set of stage bits. This frame is held for two stages, so finishing one
  // of them must not free it.
  ledger.Store(1, testing::TexturedCrop(1.0F), "frame-11", kDetailConsistencyStage | 4);
  std::vector<std::shared_ptr<const inference::ReferenceDecodeResult>> references = {
      testing::TexturedReference(0.0F)};
  const TelemetryTimePoint start{std::chrono::seconds(50)};
  RenderHotPathTelemetry telemetry({}, start);
  // 7500 microseconds are 7.5 ms, the figure that is returned, added to the telemetry stage and
  // written to the log.
  EXPECT_DOUBLE_EQ(FinishTemporalDetailStep(start, start + std::chrono::microseconds(7500), 2, &ledger,
                                            references, &telemetry),
                   7.5);
  EXPECT_DOUBLE_EQ(telemetry.StageMilliseconds(RenderHotPathStage::kTemporalDetail), 7.5);
  EXPECT_TRUE(references.empty());
  EXPECT_TRUE(ledger.FramesFor(kDetailConsistencyStage).empty());
  EXPECT_EQ(ledger.FramesFor(4).size(), 1U);  // another stage still holds +1
  // Frame -1 had no other holder and was freed, while +1 stays for stage 4, so the count is 1 and
  // not 2.
  EXPECT_EQ(counters.released_early, 1);
  // A second step in the same render adds to the stage.
  FinishTemporalDetailStep(start, start + std::chrono::microseconds(2500), 0, nullptr, references,
                           &telemetry);
  // The stage total is 7.5 + 2.5 = 10.0, while the two log lines keep each step's own time. The
  // second step also shows that a null ledger and an already empty reference list are accepted.
  EXPECT_DOUBLE_EQ(telemetry.StageMilliseconds(RenderHotPathStage::kTemporalDetail), 10.0);
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("render stage=temporal_detail elapsed_ms=7.500000 neighbors=2",
                                     "render stage=temporal_detail elapsed_ms=2.500000 neighbors=0"));
}

}  // namespace
}  // namespace quorbelix::native
