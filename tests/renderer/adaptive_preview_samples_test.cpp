/*
 * Follows a decode measurement from raw timings to the stored profiles.
 * CreatePendingAdaptiveSample turns timings into a sample, and RecordAdaptiveSample later
 * completes it, writing to the repository's persistent profile and, for the renderer that measured
 * it, to the block's visible profile. Running out of memory takes another path, which records the
 * event on the failing decoder and raises the floor of the full one. A choice has to come first
 * where the visible sample should be kept, and the first dispatch of an identity counts as cold.
 */
#include "renderer/adaptive_preview_samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "renderer/preview_profile_identity.h"
#include "tests/renderer/adaptive_preview_fixture.h"

namespace quorbelix::native {
namespace {

using namespace testing;  // NOLINT: the fixture's builders
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Adds builders for timings and pending samples on top of the shared fixture, so that a test
// spells out just the values it is about.
class AdaptivePreviewSamplesTest : public AdaptiveFixture {
 protected:
  // Takes the provider key from block_ as it is now, so call Choose() beforehand if the sample
  // should count as measured by that block. The closing 4 and 16 are the memory figures behind the
  // headroom of 0.25.
  DecodeSampleFacts Facts(const LivePortraitDecoderDescriptor& d, double native_ms, double w_ms = 0,
                          double g_ms = 0) {
    DecodeSampleFacts facts{state_, context_, d, {}, {}, true, true, false, block_.provider_key, 4, 16};
    facts.timings.native_decoder_ms = native_ms;
    facts.timings.w_prediction_ms = w_ms;
    facts.timings.g_prediction_ms = g_ms;
    return facts;
  }
  // Makes the renderer's provider key current, as a choice does before the decode.
  void Choose() { Select(block_, ++generation_); }

  // Give this facts with a usable latency, positive and not NaN. A refused sample leaves the
  // optional empty, and the expectation does not stop the function before the dereference.
  PendingAdaptiveSample Pending(const DecodeSampleFacts& facts) {
    std::optional<PendingAdaptiveSample> pending;
    EXPECT_TRUE(CreatePendingAdaptiveSample(facts, *repository_, pending));
    return *pending;
  }

  // Incremented before use, so the first choice runs as generation 1 and a later one is not taken
  // for a repeat.
  std::uint64_t generation_ = 0;
};

TEST_F(AdaptivePreviewSamplesTest, LatencyComesFromTheDecoderThatRan) {
  std::optional<PendingAdaptiveSample> pending;
  // The two 900 values are decoys: had the prediction times been counted for this backend, the
  // latency would not be 42.5.
  ASSERT_TRUE(CreatePendingAdaptiveSample(Facts(preview_, 42.5, 900, 900), *repository_, pending));
  EXPECT_EQ(pending->passive.neural_latency_ms, 42.5) << "MLX: the native decoder's time";
  EXPECT_EQ(pending->passive.headroom, 0.25);
  EXPECT_EQ(pending->identity.tier, inference::PreviewTier::kPreview);
  EXPECT_TRUE(pending->passive.cold_start);
  // Here the decoy is the native time of 900, and the expected value is the sum 30 + 12.5 = 42.5.
  ASSERT_TRUE(CreatePendingAdaptiveSample(Facts(full_, 900, 30, 12.5), *repository_, pending));
  EXPECT_EQ(pending->passive.neural_latency_ms, 42.5) << "ONNX: warping plus generator prediction";
  EXPECT_EQ(pending->visible.tier, inference::PreviewTier::kFull);
  // A latency that is zero, negative or NaN is refused before the output is touched, so the
  // optional still holds the full-tier sample made above.
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(CreatePendingAdaptiveSample(Facts(preview_, bad), *repository_, pending));
    EXPECT_EQ(pending->visible.tier, inference::PreviewTier::kFull) << "the previous sample stays";
  }
  DecodeSampleFacts changed = Facts(preview_, 10);
  // A timeline change is carried as the interruption flag at index 1.
  changed.timeline_changed = true;
  EXPECT_TRUE(Pending(changed).passive.interruptions[1]);
}

TEST_F(AdaptivePreviewSamplesTest, FirstDispatchIsColdThenSamplesAreAccepted) {
  Choose();
  // Creating the first pending sample uses up the cold start of this identity. The sample is
  // logged but not counted, so both lines it produces report zero samples.
  RecordAdaptiveSample(Pending(Facts(preview_, 40)), {false, true, true, false, 75ms, 120.0, false}, block_,
                       *repository_);
  // The duration is given in microseconds and logged in milliseconds, 12500 becoming 12.5. A
  // change time of -1 is passed through to the log as it stands.
  RecordAdaptiveSample(Pending(Facts(preview_, 40)), {false, true, true, false, 12500us, -1.0, false}, block_,
                       *repository_);
  const auto visible = LinesStartingWith("adaptive-visible-v1");
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(
      visible[0],
      "adaptive-visible-v1 disposition=cold-or-analysis resolution=up-to-2.5mp transfer=identity "
      "temporal=off "
      "tier=preview admitted_to_visible_ms=75.000000 change_to_visible_ms=120.000000 neural_ms=40.000000 "
      "non_neural_p90_ms=0.000000 projected_tier_p90_ms=0.000000 observed_tier_p90_ms=0.000000 "
      "sample_count=0 "
      "tier_sample_count=0");
  // The visible time of 12.5 ms is shorter than the 40 ms neural time, yet the non-neural part is
  // reported as 0 and not as a negative number. The projection therefore stays at 40, while the
  // observed value is 12.5.
  EXPECT_EQ(
      visible[1],
      "adaptive-visible-v1 disposition=accepted resolution=up-to-2.5mp transfer=identity temporal=off "
      "tier=preview admitted_to_visible_ms=12.500000 change_to_visible_ms=-1.000000 neural_ms=40.000000 "
      "non_neural_p90_ms=0.000000 projected_tier_p90_ms=40.000000 observed_tier_p90_ms=12.500000 "
      "sample_count=1 tier_sample_count=1");
  const auto status = LinesStartingWith("decision=sample-");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_THAT(status[0], HasSubstr("maturity=unprofiled samples=0 p50_ms=0.000 p90_ms=0.000 p95_ms=0.000 "
                                   "selected=preview decision=sample-cold-start requested=none "
                                   "requested_available=na fallback=none pressure=none"));
  EXPECT_THAT(status[1], HasSubstr("samples=1 p50_ms=40.000 p90_ms=40.000 p95_ms=40.000 selected=preview "
                                   "decision=sample-accepted"));
}

TEST_F(AdaptivePreviewSamplesTest, AnObsoleteGenerationCountsAsIncompleteInBothProfiles) {
  Choose();
  // Uses up the cold start in advance. Otherwise the sample would be reported as cold and the
  // incomplete outcome could not be seen.
  repository_->MarkDispatchAndCheckCold(MakePreviewProfileIdentity(state_, preview_, context_));
  SampleCompletionFacts facts;
  facts.generation_current = false;
  facts.provider_fallback = true;
  RecordAdaptiveSample(Pending(Facts(preview_, 40)), facts, block_, *repository_);
  EXPECT_THAT(LinesStartingWith("adaptive-visible-v1").at(0), HasSubstr("disposition=incomplete"));
  EXPECT_THAT(LinesStartingWith("decision=sample-").at(0), HasSubstr("decision=sample-incomplete"));
  EXPECT_THAT(LinesStartingWith("decision=sample-").at(0), HasSubstr("fallback=provider"));
  EXPECT_EQ(SavedProfiles().profiles.at(0).incomplete, 1u);
}

TEST_F(AdaptivePreviewSamplesTest, OnlyTheMeasuringRendererKeepsTheVisibleSample) {
  Choose();
  repository_->MarkDispatchAndCheckCold(MakePreviewProfileIdentity(state_, preview_, context_));
  AdaptivePreviewBlock other;
  // The sample below carries block_'s provider key, so this different key marks the second block
  // as a renderer that did not measure it.
  other.provider_key = "another provider";
  const PendingAdaptiveSample sample = Pending(Facts(preview_, 40));
  RecordAdaptiveSample(sample, {false, true, true, false, 50ms, -1, false}, block_, *repository_);
  // The same sample is recorded a second time on purpose. The visible side calls it incomplete and
  // stores nothing in this block, but the persistent profile does not depend on the block and
  // accepts it again.
  RecordAdaptiveSample(sample, {false, true, true, false, 50ms, -1, false}, other, *repository_);
  EXPECT_EQ(block_.visible.profiles.at(0).samples.size(), 1u);
  EXPECT_TRUE(other.visible.profiles.empty());
  EXPECT_THAT(LinesStartingWith("adaptive-visible-v1").at(1), HasSubstr("disposition=incomplete"));
  EXPECT_EQ(SavedProfiles().profiles.at(0).accepted_sample_count, 2u) << "both reach the persistent profile";
}

TEST_F(AdaptivePreviewSamplesTest, OutOfMemoryRaisesTheFullFloorToAcceptedPlusEight) {
  inference::PassivePreviewSample fast;
  fast.neural_latency_ms = 90;
  fast.completed = true;
  // Five accepted samples give the full tier a profile to hold the floor, which becomes 5 + 8 =
  // 13.
  for (int i = 0; i < 5; ++i) repository_->Record(MakePreviewProfileIdentity(state_, full_, context_), fast);
  int released = 0;
  AdaptiveAttemptServices services = Services();
  services.release_dense_flow = [&] { ++released; };
  // The preview decoder is the one that failed, so the event is counted on its profile, while the
  // floor goes to the full profile. The last argument tells whether the provider had fallen back,
  // and true would log fallback=provider.
  RecordAdaptiveDecodeOutOfMemory(state_, context_, preview_, services, false);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(leases_, 1) << "the full decoder is asked under the lease";
  // Starting from epoch 0 means nothing has been seen yet, so the signal reported by the call
  // above is returned.
  std::uint64_t epoch = 0;
  EXPECT_EQ(repository_->PressureSince(epoch), inference::RuntimePressureSignal::kOutOfMemory);
  const auto db = SavedProfiles();
  EXPECT_EQ(inference::FindPreviewProfile(db, MakePreviewProfileIdentity(state_, full_, context_))
                ->promotion_not_before_accepted_sample_count,
            13u);
  EXPECT_EQ(inference::FindPreviewProfile(db, MakePreviewProfileIdentity(state_, preview_, context_))
                ->out_of_memory,
            1u);
  const auto lines = LinesStartingWith("adaptive_preview_status");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("profile_tier=preview"));
  EXPECT_THAT(lines[0],
              HasSubstr("selected=preview decision=sample-pressure requested=none requested_available=na "
                        "fallback=none pressure=out-of-memory"));
  EXPECT_TRUE(LinesStartingWith("adaptive OOM").empty());
}

TEST_F(AdaptivePreviewSamplesTest, OutOfMemoryWithoutAFullProfileLogsNoFloorFailure) {
  // With no accepted samples the floor would be 0 + 8, but there is no full record to hold it. A
  // selection logs that case as a failed floor, whereas this path stays silent and does not create
  // the record.
  RecordAdaptiveDecodeOutOfMemory(state_, context_, preview_, Services(), true);
  EXPECT_TRUE(LinesStartingWith("adaptive OOM").empty()) << "the raise to 8 failed, but full had no sample";
  EXPECT_THAT(LinesStartingWith("adaptive_preview_status").at(0), HasSubstr("fallback=provider"));
  const auto db = SavedProfiles();
  EXPECT_EQ(inference::FindPreviewProfile(db, MakePreviewProfileIdentity(state_, full_, context_)), nullptr);
  const inference::PreviewProfileRecord* preview =
      inference::FindPreviewProfile(db, MakePreviewProfileIdentity(state_, preview_, context_));
  ASSERT_NE(preview, nullptr) << "the event itself creates the failing decoder's profile";
  EXPECT_EQ(preview->out_of_memory, 1u);
  EXPECT_EQ(preview->promotion_not_before_accepted_sample_count, 0u);
}

TEST_F(AdaptivePreviewSamplesTest, DroppedPreviewsAndLastVisibleFallbacks) {
  // Counts how often the last visible frame is kept, so the test can tell a refusal made before
  // the callback from one made after it.
  int preserved = 0;
  const auto preserve = [&] {
    ++preserved;
    return true;
  };
  // A preview that is still eligible and a full frame are both left alone without calling
  // preserve. Only the third call, an ineligible preview, drops the frame, so the count ends at 1.
  EXPECT_FALSE(DropIneligiblePreview(LivePortraitDecodeTier::kPreview, true, preserve));
  EXPECT_FALSE(DropIneligiblePreview(LivePortraitDecodeTier::kFull, false, preserve));
  EXPECT_TRUE(DropIneligiblePreview(LivePortraitDecodeTier::kPreview, false, preserve));
  EXPECT_EQ(preserved, 1);
  EXPECT_EQ(LinesStartingWith("event=drop").size(), 1u);
  EXPECT_EQ(LinesStartingWith("event=drop").at(0),
            "render stage=decode event=drop reason=preview-no-longer-eligible");

  // A first argument of false returns before preserve is called, which is why the count rises only
  // from 1 to 2 over these three calls.
  EXPECT_FALSE(PresentLastVisibleAfterFailedDecode(false, "x", preserve));
  // When nothing could be kept on screen the result is false and no moving-oom line is written, so
  // the log holds just the line of the next call.
  EXPECT_FALSE(PresentLastVisibleAfterFailedDecode(true, "x", [] { return false; }));
  EXPECT_TRUE(PresentLastVisibleAfterFailedDecode(true, "GPU ran out", preserve));
  EXPECT_EQ(preserved, 2);
  EXPECT_EQ(LinesStartingWith("event=moving-oom"),
            std::vector<std::string>{
                "render stage=decode event=moving-oom presented=last-visible reason=GPU ran out"});
}

TEST(AdaptivePreviewSampleWordsTest, HeadroomWarningAndWords) {
  // The first figure is divided by the second, 4 / 16 = 0.25. A first figure above the second, or
  // a second of zero, gives -1 as the mark for an unknown headroom.
  EXPECT_EQ(AdaptiveMemoryHeadroom(4, 16), 0.25);
  EXPECT_EQ(AdaptiveMemoryHeadroom(16, 16), 1.0);
  EXPECT_EQ(AdaptiveMemoryHeadroom(17, 16), -1.0);
  EXPECT_EQ(AdaptiveMemoryHeadroom(0, 0), -1.0);
  EXPECT_EQ(PreviewFallbackWarning("", ""), "");
  // Two texts are joined with a full stop and a space. A fallback message on its own gets the
  // general prefix instead.
  EXPECT_EQ(PreviewFallbackWarning("Using the CPU", "m"), "Using the CPU. m");
  EXPECT_EQ(PreviewFallbackWarning("", "m"), "Quorbelix preview fallback: m");
  // The casts make values outside the named dispositions, which must still produce a word for the
  // log.
  EXPECT_STREQ(PreviewSampleDispositionName(static_cast<inference::SampleDisposition>(6)), "sample-unknown");
  EXPECT_STREQ(VisibleSampleDispositionWord(static_cast<inference::VisibleSampleDisposition>(5)), "unknown");
}

}  // namespace
}  // namespace quorbelix::native
