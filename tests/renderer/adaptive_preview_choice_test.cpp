/*
 * Runs SelectAdaptiveDecoder against the fixture's scripted decoders and checks the descriptor it
 * returns together with what it leaves behind. A test usually teaches the repository some
 * latencies, calls Select with a block and a generation, then reads the block, the outputs, the
 * captured log or the saved profiles. The block carries policy state from one call to the next, so
 * the order of calls and the generation numbers matter. The last test covers the mapping from
 * control values to a policy request on its own.
 */
#include "renderer/adaptive_preview_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "inference/fingerprint/sha256_hex.h"
#include "renderer/preview_profile_identity.h"
#include "tests/renderer/adaptive_preview_fixture.h"

namespace quorbelix::native {
namespace {

using namespace testing;  // NOLINT: the fixture's builders
using ::testing::HasSubstr;

class AdaptivePreviewChoiceTest : public AdaptiveFixture {
 protected:
  // The identity depends on the current state_ and context_, so a test must look a profile up
  // under the same settings it was taught with.
  inference::PreviewProfileIdentity IdentityOf(const LivePortraitDecoderDescriptor& d) {
    return MakePreviewProfileIdentity(state_, d, context_);
  }
  // Records straight into the repository, without a dispatch or a pending sample, so no sample is
  // spent on a cold start and the accepted count rises by the full number given.
  void Teach(const LivePortraitDecoderDescriptor& d, int samples, double latency_ms) {
    inference::PassivePreviewSample s;
    s.neural_latency_ms = latency_ms;
    s.completed = true;
    for (int i = 0; i < samples; ++i) repository_->Record(IdentityOf(d), s);
  }
};

TEST_F(AdaptivePreviewChoiceTest, WithoutMovingTiersOnlyTheFullDecoderIsAsked) {
  AdaptiveDecoderOutputs outputs;
  // The final false switches the moving tiers off: preview and economy are not even queried, and
  // no policy key or status line is produced.
  EXPECT_EQ(SelectAdaptiveDecoder(Inputs(block_), outputs, 5, false), full_);
  EXPECT_EQ(asked_, std::vector<LivePortraitDecodeTier>{LivePortraitDecodeTier::kFull});
  EXPECT_EQ(outputs.provider_key, "");
  EXPECT_EQ(block_.policy_key, "");
  EXPECT_TRUE(LinesStartingWith("adaptive_preview_status").empty());
  EXPECT_EQ(leases_, 0) << "a loaded state is asked without the lease";
  // An unloaded state has to be asked under the lease, so the counter moves from 0 to 1 on the
  // next call.
  state_.loaded = false;
  SelectAdaptiveDecoder(Inputs(block_), outputs, 5, false);
  EXPECT_EQ(leases_, 1);
}

TEST_F(AdaptivePreviewChoiceTest, FreshRendererStartsOnPreviewAndReportsIt) {
  AdaptiveDecoderOutputs outputs;
  EXPECT_EQ(Select(block_, 1, 0, 0, &outputs), preview_);
  const std::string sha = inference::Sha256Hex(inference::ProviderPerformanceConfigurationIdentity(
      state_.Loaded().configuration, state_.Loaded().selection));
  // After the provider, device and configuration hash come the decoder numbers in decimal. Full
  // gives 17:33 (0x11, 0x21), preview gives 18:34:256:256:2:9 (0x12, 0x22, then sizes, precision
  // and ABI), and economy gives 19:34:128:256:2:3. Changing a fixture descriptor changes this
  // text.
  EXPECT_EQ(outputs.provider_key,
            "CPUExecutionProvider:0:" + sha + ":17:33:18:34:256:256:2:9:19:34:128:256:2:3");
  EXPECT_EQ(block_.policy_key, "0:0:" + outputs.provider_key);
  EXPECT_EQ(outputs.fallback_message, "");
  const auto lines = LinesStartingWith("adaptive_preview_status");
  ASSERT_EQ(lines.size(), 1u);
  // The graph number is written in hexadecimal here, so 0x12 reads as 12, while the provider key
  // shows the same value as 18.
  EXPECT_THAT(lines[0], HasSubstr(" decoder=mlx-native256-public256-graph-12 "));
  EXPECT_THAT(lines[0],
              HasSubstr(" profile_tier=preview maturity=unprofiled samples=0 p50_ms=0.000 p90_ms=0.000 "
                        "p95_ms=0.000 selected=preview decision=adaptive-initial requested=none "
                        "requested_available=na fallback=none pressure=none"));
  EXPECT_FALSE(repository_->HasPendingPersistence()) << "a decision without a floor writes nothing";
}

TEST_F(AdaptivePreviewChoiceTest, FastFullIsChosenAndRecentStallsSendItDown) {
  Teach(full_, 10, 100);
  ASSERT_TRUE(repository_->Flush().ok());
  EXPECT_EQ(Select(block_, 1), full_) << "full meets its promotion target from the start";
  Teach(full_, 5, 2000);
  // The generation must advance. Asking again with generation 1 and unchanged keys would answer
  // already-evaluated without looking at the new slow samples.
  EXPECT_EQ(Select(block_, 2), preview_) << "three recent stalls force the full tier down";
  const auto floors = SavedProfiles();
  // Only the full tier was taught, so the raised floor sits on the single saved profile: 10 + 5
  // accepted samples plus 8 gives 23.
  ASSERT_EQ(floors.profiles.size(), 1u);
  EXPECT_EQ(floors.profiles[0].promotion_not_before_accepted_sample_count, 23u)
      << "15 accepted + 8 persisted";
  EXPECT_THAT(LinesStartingWith("adaptive_preview_status").back(), HasSubstr("decision=tail-downgrade"));
}

TEST_F(AdaptivePreviewChoiceTest, RuntimeWithoutMovingDecodersKeepsFullWithAWarning) {
  // Both moving slots now answer with a descriptor whose own tier is full, which is how a runtime
  // without moving decoders appears to the selection.
  preview_ = full_;
  economy_ = full_;
  AdaptiveDecoderOutputs outputs;
  EXPECT_EQ(Select(block_, 1, 0, 0, &outputs), full_);
  const std::string text =
      "Requested moving preview tier 'preview' is unavailable for provider 'CPUExecutionProvider' "
      "reason=no-qualified-moving-tier; using the admitted 'full' tier on the already resolved provider.";
  EXPECT_EQ(outputs.fallback_message, text);
  // Comparing the whole vector also proves that the warning is posted exactly once. The same text
  // reaches the outputs, the warning and the log, with a different prefix in the last two.
  EXPECT_EQ(warnings_, std::vector<std::string>{"Quorbelix preview fallback: " + text});
  EXPECT_EQ(LinesStartingWith("adaptive preview tier fallback reason=").at(0),
            "adaptive preview tier fallback reason=" + text);
  EXPECT_THAT(LinesStartingWith("adaptive_preview_status").at(0),
              HasSubstr("selected=full decision=tier-unavailable requested=preview requested_available=false "
                        "fallback=tier pressure=none"));
}

TEST_F(AdaptivePreviewChoiceTest, EconomySharingThePreviewGraphIsNotAssessed) {
  // Economy keeps its own tier and sizes, but the shared graph identity is enough to rule it out.
  // The manual request (policy 3, manual 2) then moves up to preview.
  economy_.graph_identity = preview_.graph_identity;
  AdaptiveDecoderOutputs outputs;
  EXPECT_EQ(Select(block_, 1, 3, 2, &outputs), preview_);
  EXPECT_THAT(outputs.fallback_message,
              ::testing::EndsWith(
                  "reason=available; using the admitted 'preview' tier on the already resolved provider."));
  EXPECT_THAT(outputs.fallback_message, ::testing::StartsWith("Requested moving preview tier 'economy'"));
  economy_ = EconomyDecoder();
  EXPECT_EQ(Select(block_, 2, 3, 2), economy_) << "a distinct economy decoder serves the manual economy tier";
}

TEST_F(AdaptivePreviewChoiceTest, NoAdmittedFallUpEndsTheAttempt) {
  // Preview and economy stay valid here, yet neither is used: a tier that cannot be served is
  // replaced by a higher one, and nothing lies above full.
  full_.preprocessing_abi = 7;  // not an approved descriptor
  AdaptiveDecoderOutputs outputs;
  try {
    Select(block_, 1, 3, 1, &outputs);
    ADD_FAILURE() << "expected the unavailable tier to throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Requested moving preview tier 'full' is unavailable for provider 'CPUExecutionProvider' "
                 "reason=available; no admitted fallback tier is available.");
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(AdaptivePreviewChoiceTest, KeysResetPolicyStateAndVisibleProfilesSeparately) {
  Select(block_, 1);
  // An empty profile serves as a marker: whether it is still there later shows if the visible
  // profiles were cleared.
  block_.visible.profiles.push_back({});
  const inference::AdaptivePreviewPolicyState after_first = block_.policy_state;
  ASSERT_TRUE(after_first.committed);
  Select(block_, 1, 0, 2);
  EXPECT_EQ(block_.policy_state.last_generation, 1u) << "a new manual tier starts a fresh policy state";
  EXPECT_EQ(block_.visible.profiles.size(), 1u) << "the visible profiles stay";
  // With policy 0 the manual value resets the policy state but does not pick the decoder, so
  // manual 2 still yields preview. The keys and generation repeat the previous call, hence
  // already-evaluated.
  EXPECT_EQ(Select(block_, 1, 0, 2), preview_);
  EXPECT_THAT(LinesStartingWith("adaptive_preview_status").back(), HasSubstr("decision=already-evaluated"));
  // The device is part of the provider key, so this one change resets both the policy state and
  // the visible profiles, and generation 1 is judged afresh.
  state_.Lock()->selection.device = 1;
  Select(block_, 1, 0, 2);
  EXPECT_TRUE(block_.visible.profiles.empty()) << "another device clears what the user saw";
  EXPECT_THAT(LinesStartingWith("adaptive_preview_status").back(), HasSubstr("decision=adaptive-initial"));
}

TEST_F(AdaptivePreviewChoiceTest, MemoryPressureIsConsumedOncePerRenderer) {
  Teach(full_, 3, 100);
  AdaptivePreviewBlock other;
  Select(block_, 1);
  Select(other, 1);
  repository_->ReportPressure(inference::RuntimePressureSignal::kMemoryPressure);
  // The first renderer handles the signal at generation 2 and must not count it again at
  // generation 3. The second renderer still handles it once for itself, which makes two events in
  // total.
  Select(block_, 2);
  Select(block_, 3);
  Select(other, 2);
  const auto db = SavedProfiles();
  const inference::PreviewProfileRecord* full = inference::FindPreviewProfile(db, IdentityOf(full_));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->memory_pressure, 2u);
  // Three accepted samples plus 8. The second event computes the same floor again, because no
  // sample was accepted in between.
  EXPECT_EQ(full->promotion_not_before_accepted_sample_count, 11u);
  const auto lines = LinesStartingWith("adaptive_preview_status");
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("pressure=memory-pressure") != std::string::npos; }),
            2);
}

TEST_F(AdaptivePreviewChoiceTest, FailedPersistenceIsLoggedAndTheAnswerStands) {
  // Out of memory before the renderer's first choice: the floor goes to the full profile, which
  // does not exist yet.
  repository_->ReportPressure(inference::RuntimePressureSignal::kOutOfMemory);
  // The floor cannot be stored without a full profile, but that failure only reaches the log and
  // the choice is still returned.
  EXPECT_EQ(Select(block_, 1), preview_);
  EXPECT_EQ(LinesStartingWith("adaptive promotion floor persistence failed").at(0),
            "adaptive promotion floor persistence failed reason=Adaptive full-tier profile is unavailable");
}

TEST(AdaptivePolicyRequestTest, ControlsMapOntoTheRequest) {
  // Manual values do not follow tier order: 0 is preview, 1 is full and 2 is economy. Requiring
  // full quality sets a separate flag and leaves the manual tier as given.
  EXPECT_EQ(AdaptivePolicyRequest(3, 0, false).manual_tier, inference::PreviewTier::kPreview);
  EXPECT_EQ(AdaptivePolicyRequest(3, 1, false).manual_tier, inference::PreviewTier::kFull);
  EXPECT_EQ(AdaptivePolicyRequest(3, 2, true).manual_tier, inference::PreviewTier::kEconomy);
  EXPECT_TRUE(AdaptivePolicyRequest(3, 2, true).control_requires_full_quality);
  EXPECT_EQ(AdaptivePolicyRequest(2, 0, false).mode, 2u);
}

}  // namespace
}  // namespace quorbelix::native
