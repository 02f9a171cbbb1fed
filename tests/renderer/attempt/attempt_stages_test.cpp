// The localisation, preparation, neighbour and decode stages of the render attempt on the
// bundled photograph with the installed stand-in model set.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "inference/cache/decoded_result_payloads.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_neighbour_services.h"
#include "renderer/attempt/paste_back.h"
#include "renderer/attempt/render_failures.h"
#include "rights/certification.h"
#include "tests/renderer/attempt/attempt_stages_fixture.h"
#include "tracking/face_selection.h"

namespace quorbelix::testing {

InstalledRuntime* AttemptStagesFixture::runtime_ = nullptr;
std::shared_ptr<native::runtime::NativeState>* AttemptStagesFixture::model_set_ = nullptr;

namespace {

using native::StageResult;

// Adds the way through the whole production attempt to the stage-by-stage runs of the fixture.
// Those runs fill the state through Prepare, while the production attempt gets there by itself and
// therefore needs the rights context.
class AttemptStagesTest : public AttemptStagesFixture {
 protected:
  // Gives the renderer an approved rights context, so the production attempt edits the frame.
  void CertifyClip() {
    std::string receipt;
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE. The receipt is built for the same clip that is named to
    // the renderer below.
    ASSERT_EQ(
        rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {"clip-a", {}}}, receipt),
        rights::ReceiptStatus::kOk);
    renderer_->SetRightsContext(receipt, "clip-a", "locator-a");
  }
  // Runs the production attempt against `host` with the fixture's arguments; answers what it
  // threw, empty when nothing.
  std::string RenderThroughAttempt(FakeHost& host) {
    std::string thrown;
    host.Render([&](native::RenderExchange& exchange) {
      bool retry = false;
      try {
        native::RunRenderAttempt(*renderer_, exchange, arguments_, retry, native::ProductionAttemptStages());
      } catch (const std::exception& error) {
        // Taken inside the render, so the host sees Ok and the caller compares the text: an empty
        // string means that the attempt ran through.
        thrown = error.what();
      }
      return Status::Ok();
    });
    return thrown;
  }
};

// The second run is compared with the first in two ways. Equal addresses show that the prepared
// source and the edited decode came out of the caches, and log counts that stay at one show that
// detection, the neutral decode and the edited decode did not run again.
TEST_F(AttemptStagesTest, FirstRenderLocalisesPreparesAndDecodesTheRepeatReusesBoth) {
  const Outcome first = Run(AllStages(), Settings(1.0));
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.stages_run, AllStages().size());
  EXPECT_EQ(first.result, StageResult::kNext);
  ASSERT_TRUE(first.prepared);
  // The face of the photograph lies in its upper middle.
  const CropTransform& crop = first.prepared->crop;
  // A rough box and not exact values: in the 512 by 512 frame the crop centre must fall between x
  // 150 and 330 and at a y below 260.
  EXPECT_GT(crop.center_x, 150.0);
  EXPECT_LT(crop.center_x, 330.0);
  EXPECT_LT(crop.center_y, 260.0);
  EXPECT_GT(crop.size, 100.0);
  EXPECT_EQ(first.prepared->landmarks.size(), 203u);
  EXPECT_NE(first.prepared->crop_fingerprint, 0u);
  EXPECT_GT(first.prepared->prepared.lip_opening_ratio, 0.0f);
  EXPECT_EQ(LinesWith("render landmarks refined=203").size(), 1u);
  EXPECT_EQ(LinesWith("render source prepared cache=miss").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=decode tier=neutral").size(), 1u);
  EXPECT_EQ(LinesWith("render neural_registration accepted=").size(), 1u);
  EXPECT_EQ(LinesWith("render tier=neural dimensions=512x512 ").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=uhd-neighbor-acquisition").size(), 1u);
  // The acquisition stage runs and logs itself, but with temporal features off there is no window
  // to hash.
  EXPECT_TRUE(LinesWith("render uhd_detail_temporal window_hash=").empty());
  EXPECT_EQ(LinesWith("render stage=decode tier=full-edited").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=commit tier=full").size(), 1u);
  ASSERT_TRUE(first.edited);
  EXPECT_TRUE(first.committed);
  // The decode is a 512 by 512 image with three channels, 786432 floats, and does not carry the
  // frame's alpha channel.
  EXPECT_EQ(first.edited->rgb.size(), 512u * 512u * 3u);
  // Nothing is pasted before the paste stage: the output still holds the source.
  EXPECT_EQ(first.output, source_.pixels);

  const Outcome second = Run(AllStages(), Settings(1.0));
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.prepared, first.prepared);
  EXPECT_EQ(second.edited, first.edited);
  EXPECT_TRUE(second.committed);
  // These counts cover both runs. The hit line comes from the second, while the single lines for
  // detection and for the decodes date from the first.
  EXPECT_EQ(LinesWith("render source prepared cache=hit").size(), 1u);
  EXPECT_EQ(LinesWith("render detections=").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=decode tier=neutral").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=result-cache event=hit tier=full skipped_w=true").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=decode tier=full-edited").size(), 1u);
}

// The stage list stops before pasting, so the first run's callback does the rest by hand: it
// pastes the decode and publishes it under the completed key that the stages recorded. The replay
// has no callback, so pasted pixels in its output must come from the stages themselves.
TEST_F(AttemptStagesTest, CompletedResultReplaysWithoutDecodingAndPastesIdenticalPixels) {
  // The first render decodes; the face is then pasted and published as its completed result.
  std::vector<float> pasted;
  // The ASSERTs in this callback leave only the lambda, so the checks after the run are reached
  // even if one of them fails.
  const Outcome first = Run(AllStages(), Settings(1.0), [&](native::AttemptState& state) {
    ASSERT_TRUE(state.decode.edited);
    const native::PreparedSourceCache::Value& value = *state.localisation.prepared;
    const Status status = native::PasteDecode(state, *state.decode.edited, value.crop, value.landmarks,
                                              state.decode.registration, false, {});
    ASSERT_TRUE(status.ok()) << status.message;
    inference::CompletedFaceResult completed;
    completed.decode = *state.decode.edited;
    completed.landmarks = value.landmarks;
    // Published under the key from this run's own records. The replay has to arrive at an equal
    // key from the same settings and source to find it.
    ASSERT_TRUE(state.renderer.DecodedResults().PublishCompleted(
        state.records.completed_key, std::move(completed), {0, false, true, true}));
  });
  ASSERT_EQ(first.error, "");
  pasted = first.output;
  // Without this the comparison below would prove nothing, as an output that still held the source
  // would match a replay that pasted nothing.
  ASSERT_NE(pasted, source_.pixels);

  const Outcome replay = Run(AllStages(), Settings(1.0));
  ASSERT_EQ(replay.error, "");
  EXPECT_TRUE(replay.completed_hit);
  EXPECT_EQ(replay.output, pasted);
  EXPECT_EQ(LinesWith("render stage=decode tier=neutral").size(), 1u);
  // Matches the edited decode of any tier, so a count of one rules out a second decode at another
  // tier as well.
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), 1u);
  EXPECT_TRUE(LinesWith("render stage=completed-result-cache event=miss").size() == 1u);

  // Other controls miss the completed result and decode again.
  const Outcome other = Run(AllStages(), Settings(0.5));
  EXPECT_FALSE(other.completed_hit);
  EXPECT_EQ(LinesWith("render stage=completed-result-cache event=miss").size(), 2u);
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), 2u);
}

// The fast path needs a render that counts as moving and a decode already in the cache. The first
// run supplies the decode through the normal stages, and the second runs the fast path on its own
// against the same renderer.
TEST_F(AttemptStagesTest, MovingRenderWithADecodedHitBypassesTheQueue) {
  platform::SetPointerButtonDown(true);
  // Marks an edit in progress, together with the pressed pointer button. It comes before the first
  // run so that both runs are admitted at the same generation.
  renderer_->EditTracker().NotifyUserParameterChange(true, false, 0.0, true);
  const Outcome decoded = Run(AllStages(), Settings(1.0));
  ASSERT_EQ(decoded.error, "");
  ASSERT_TRUE(decoded.committed);
  EXPECT_TRUE(LinesWith("queue_bypassed=true").empty());

  const Outcome bypass = Run({native::RunResultFastPaths}, Settings(1.0));
  ASSERT_EQ(bypass.error, "");
  EXPECT_EQ(bypass.result, StageResult::kEnd);
  EXPECT_EQ(bypass.disposition, RenderTerminalDisposition::kCompleted);
  EXPECT_EQ(LinesWith("render stage=result-cache event=hit queue_bypassed=true tier=full").size(), 1u);
  // The fast path pastes the cached face itself, as no other stage runs here to do it.
  EXPECT_NE(bypass.output, source_.pixels);

  // A still edit never takes the fast path, and other controls miss it.
  platform::SetPointerButtonDown(false);
  EXPECT_EQ(Run({native::RunResultFastPaths}, Settings(1.0)).result, StageResult::kNext);
  platform::SetPointerButtonDown(true);
  EXPECT_EQ(Run({native::RunResultFastPaths}, Settings(0.25)).result, StageResult::kNext);
  // The count still stands at one, from the bypass above: neither the still render nor the one
  // with smile at 0.25 added a line.
  EXPECT_EQ(LinesWith("queue_bypassed=true").size(), 1u);
}

// Two independent decisions are checked: whether the neutral decode runs or is skipped with a
// logged reason, and whether the edited decode is still dispatched once a newer edit has come in.
// In each case the counterpart line must appear exactly when the decode does not.
TEST_F(AttemptStagesTest, NeutralDecodeAndDispatchFollowTheEdit) {
  struct Case {
    const char* name;
    bool draft_preview_off_edit_time;  // a draft host preview whose frame is not the edit's time
    bool newer_edit_before_decode;     // the edit moves on, pointer up, before the edited decode
    bool neutral_decoded;
    bool edited_decoded;
    RenderTerminalDisposition disposition;
  };
  for (const Case& c : {Case{"still", false, false, true, true, RenderTerminalDisposition::kPartial},
                        Case{"draft preview", true, false, false, true, RenderTerminalDisposition::kPartial},
                        Case{"overtaken", false, true, true, false, RenderTerminalDisposition::kObsolete}}) {
    SCOPED_TRACE(c.name);
    // A new renderer per case starts with empty caches; otherwise the first case's decodes would
    // be hits for the next ones and their log lines would be missing.
    renderer_ = MakeRenderer(clock_);
    arguments_.draft = c.draft_preview_off_edit_time;
    arguments_.moving_hint = c.draft_preview_off_edit_time;
    std::vector<Stage> stages = AllStages();
    // Goes in front of every other stage, so they all see the changed flag. Prepare has already
    // run by then and cannot put it back.
    stages.insert(stages.begin(), [&](native::AttemptState& state) {
      if (c.draft_preview_off_edit_time) state.at_edit_time = false;
      return StageResult::kNext;
    });
    // Lands between DecodeNeutral and DecodeEdited. The neutral decode therefore still belongs to
    // the admitted edit, while the edited one finds the generation moved on and is dropped.
    stages.insert(stages.end() - 1, [&](native::AttemptState&) {
      if (c.newer_edit_before_decode)
        renderer_->EditTracker().NotifyUserParameterChange(true, false, 0.0, true);
      return StageResult::kNext;
    });
    // The log grows over the three cases, so counts are taken before the run and subtracted
    // afterwards.
    const std::size_t neutral_before = LinesWith("render stage=decode tier=neutral").size();
    const std::size_t edited_before = LinesWith("-edited elapsed_ms=").size();
    const std::size_t skipped_before =
        LinesWith("render skipped neutral decode reason=non-default-no-uhd").size();
    const std::size_t dropped_before =
        LinesWith("render stage=decode event=drop reason=dispatch-tier-or-generation-changed").size();
    const Outcome outcome = Run(stages, Settings(1.0));
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(LinesWith("render stage=decode tier=neutral").size() - neutral_before,
              c.neutral_decoded ? 1u : 0u);
    EXPECT_EQ(LinesWith("render skipped neutral decode reason=non-default-no-uhd").size() - skipped_before,
              c.neutral_decoded ? 0u : 1u);
    EXPECT_EQ(LinesWith("-edited elapsed_ms=").size() - edited_before, c.edited_decoded ? 1u : 0u);
    EXPECT_EQ(LinesWith("render stage=decode event=drop reason=dispatch-tier-or-generation-changed").size() -
                  dropped_before,
              c.edited_decoded ? 0u : 1u);
    // Kept at partial when the edited decode succeeds, because the paste that would complete the
    // frame is not in this list. An overtaken attempt ends as obsolete and commits nothing.
    EXPECT_EQ(outcome.disposition, c.disposition);
    EXPECT_EQ(outcome.committed, c.edited_decoded);
  }
}

// Repeats the bypass through the production attempt, where the fast path has to be reached in its
// proper place among the other stages. Two equal renders go through one renderer: the first
// decodes and the second takes the cached result.
TEST_F(AttemptStagesTest, ThroughTheAttemptAMovingRenderWithADecodedHitBypassesTheQueue) {
  ASSERT_NO_FATAL_FAILURE(CertifyClip());
  ScopedAdmissionOpen admission;
  arguments_.render_rect = source_.bounds;
  arguments_.interactive = true;
  arguments_.cadence_mode = InteractiveCadenceMode::kEvaluateOnce;
  platform::SetPointerButtonDown(true);
  renderer_->EditTracker().NotifyUserParameterChange(true, false, 0.0, true);
  // Makes a new host and a blank output for each render, so the renderer is what links the two and
  // a hit in the second comes from its caches.
  const auto render = [&] {
    FakeHost host;
    host.AddSourceFrame(0.0, source_);
    host.SetOutputFrame(FakeFrame::Make(source_.bounds, 4, false, [](int, int, int) { return 0.0f; }));
    native::RenderSettings settings = Settings(1.0);
    // The host samples the edit tracker with the controls.
    settings.edit_snapshot = renderer_->EditSnapshot();
    host.SetSettings(settings);
    const std::string thrown = RenderThroughAttempt(host);
    return std::pair{thrown, host.output().pixels};
  };
  const auto [first_error, first] = render();
  ASSERT_EQ(first_error, "");
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), 1u);
  EXPECT_TRUE(LinesWith("queue_bypassed=true").empty());

  const auto [second_error, second] = render();
  ASSERT_EQ(second_error, "");
  EXPECT_EQ(LinesWith("render stage=result-cache event=hit queue_bypassed=true").size(), 1u);
  // Still one over both renders, so the second did not decode the edited face.
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), 1u);
  EXPECT_NE(second, source_.pixels);
}

// A radius of 2 asks for the offsets -2, -1, 1 and 2. Each row accounts for all four as fetched,
// outside the clip or missing: a clip of one frame gives 0 + 4 + 0, and a window that lacks +2
// gives 3 + 0 + 1.
TEST_F(AttemptStagesTest, TheNeighbourWindowFetchesTheClipsFramesAndHashesTheirContent) {
  // Frame 0 with two neighbours each side for UHD denoising and a detail radius of 1, which also
  // indexes the shot.
  std::vector<Stage> stages = AllStages();
  // Placed after DecideUhdDetail and before AcquireNeighbourWindow, so the radius set here is not
  // overwritten by the decision and is in place when the window is fetched.
  stages.insert(stages.begin() + 3, [](native::AttemptState& state) {
    state.decisions.uhd_temporal_radius = 2;
    state.records.detail_radius = 1;
    state.frame_window = {-5.0, 5.0};
    return StageResult::kNext;
  });
  FakeFrame tinted = Photo();
  // Steps from pixel to pixel in a four-channel buffer, so it halves red and leaves green, blue
  // and alpha alone. That is enough to give the frame other content at the same size.
  for (std::size_t i = 0; i < tinted.pixels.size(); i += 4) tinted.pixels[i] *= 0.5f;
  struct Case {
    const char* name;
    double clip_first;
    std::vector<double> present;  // neighbour times the host holds
    bool tint_next;               // frame +1 holds other content
    std::uint32_t fetched;
    std::size_t out_of_range;
    std::size_t missing;
    // A neighbour outside the clip is an ordinary edge and keeps the result eligible for the
    // completed cache. One that lies inside the clip but that the host cannot supply makes it
    // ineligible.
    bool eligibility_kept;
    const char* shot;  // the shot line's start
  };
  const std::vector<Case> cases = {
      {"a clip of one frame", 0.0, {}, false, 0, 4, 0, true, "first=0 last=0 scan=-1,1 unknown_boundaries=0"},
      {"every neighbour present",
       -5.0,
       {-2.0, -1.0, 1.0, 2.0},
       false,
       4,
       0,
       0,
       true,
       "first=-1 last=1 scan=-1,1 unknown_boundaries=0"},
      {"the same window again",
       -5.0,
       {-2.0, -1.0, 1.0, 2.0},
       false,
       4,
       0,
       0,
       true,
       "first=-1 last=1 scan=-1,1 unknown_boundaries=0"},
      {"other content next", -5.0, {-2.0, -1.0, 1.0, 2.0}, true, 4, 0, 0, true, "first=-1 "},
      {"a missing neighbour", -5.0, {-2.0, -1.0, 1.0}, false, 3, 0, 1, false, "first=-1 "},
  };
  std::vector<std::uint64_t> hashes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembers where this case's lines begin; the helper below counts from there, so the rows can
    // expect absolute numbers.
    const std::size_t before = log_.Lines().size();
    const auto lines = [&](const std::string& text) {
      const std::vector<std::string> all = log_.Lines();
      return static_cast<std::size_t>(
          std::count_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    };
    arguments_.clip_first_frame = c.clip_first;
    // A clip starting at 0 ends at 0 and holds one frame; the other rows span -5 to 5, which
    // leaves room for the whole window around frame 0.
    arguments_.clip_last_frame = c.clip_first == 0.0 ? 0.0 : 5.0;
    neighbours_.clear();
    for (const double time : c.present) neighbours_[time] = c.tint_next && time == 1.0 ? tinted : Photo();
    std::uint64_t hash = 0;
    bool eligible = false;
    bool allowed = false;
    std::size_t converted = 0;
    const Outcome outcome = Run(stages, Settings(1.0), [&](native::AttemptState& state) {
      hash = state.records.window_hash;
      eligible = state.records.completed_eligible;
      allowed = state.records.neural_temporal_allowed;
      converted = state.records.eager_frames.size();
      EXPECT_EQ(state.records.neighbours_fetched, c.fetched);
      // Each kept neighbour carries its own frame's identity: only the tinted frame differs.
      std::map<std::int32_t, std::string> identities;
      for (const native::NeighbourSource& source : state.records.neighbour_sources)
        identities[source.offset] = source.identity;
      for (const auto& [offset, identity] : identities) {
        // The reference is the entry with the lowest offset, -2 in the rows that fetch something,
        // and that frame is not tinted. The others must equal it, except +1 in the tinted row.
        // With nothing fetched the map is empty and the loop does not run.
        EXPECT_EQ(identity != identities.begin()->second, c.tint_next && offset == 1) << offset;
      }
    });
    ASSERT_EQ(outcome.error, "");
    hashes.push_back(hash);
    // Holds for the clip of one frame too: an empty window still has a hash of its own.
    EXPECT_NE(hash, 0u);
    EXPECT_EQ(lines("render uhd_detail_temporal window_hash=" + std::to_string(hash) +
                    " fetched=" + std::to_string(c.fetched)),
              1u);
    EXPECT_EQ(lines("rejected=out_of_range"), c.out_of_range);
    EXPECT_EQ(lines("rejected=missing"), c.missing);
    EXPECT_EQ(lines(std::string("render shot_index ") + c.shot), 1u);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(eligible, c.eligibility_kept);
    // No completed result exists yet, so the window is converted eagerly.
    EXPECT_EQ(converted, c.fetched);
    EXPECT_EQ(outcome.completed_key.completed.uhd_denoise_radius, 2);
    // The window hash is part of the completed key, so a change in a neighbour's content asks for
    // a different completed result even though the rendered frame is the same.
    EXPECT_EQ(outcome.completed_key.completed.temporal_fingerprint, hash);
  }
  EXPECT_EQ(hashes[1], hashes[2]) << "the same content hashes the same";
  EXPECT_NE(hashes[1], hashes[3]) << "other content never shares a completed result";
  // A window that lacks a neighbour must not pass for the full one, although the three frames it
  // does hold are the same.
  EXPECT_NE(hashes[1], hashes[4]);
}

// Each row must leave its own trace in the log and in the localisation identity. Plain detection
// records 0, the tracker records the identity of its geometry, and the two shared routes record
// fixed constants that tell them apart.
TEST_F(AttemptStagesTest, LocalisationTakesTheTrackerTheSharedAnalysisOrTheDetector) {
  constexpr std::uint64_t kTrackingFallback = 0x747261636B6C6F63ULL;  // "trackloc"
  constexpr std::uint64_t kSharedAnalysis = 0x73686172656C6F63ULL;    // "shareloc"
  struct Case {
    const char* name;
    std::int32_t temporal;
    std::int32_t detail;
    bool still;
    const char* tracking;  // the tracking line's provenance, or null for no line
    const char* landmarks;
    // The tracker's identity is not known in advance, so 1 is a marker here: the check then
    // compares with the geometry found by the run.
    std::uint64_t identity;  // 1: the tracker's geometry identity
    // Set for the tracking fallback but not for analysis alone, although both rows expect the same
    // landmarks line.
    bool shared;
  };
  const std::vector<Case> cases = {
      {"nothing temporal: direct detection", 0, 0, false, nullptr, "render landmarks refined=203", 0, false},
      {"analysis without tracking", 0, 1, false, nullptr,
       "render landmarks shared_localization=cpu refined=203", kSharedAnalysis, false},
      {"tracking", 1, 0, false, "provenance=settled", "render using tracked crop measured=", 1, false},
      {"tracking a still", 1, 0, true, "provenance=local",
       "render landmarks shared_localization=cpu refined=203", kTrackingFallback, true},
  };
  // A clip of five identical frames.
  arguments_.clip_last_frame = 4.0;
  for (const double time : {1.0, 2.0, 3.0, 4.0}) neighbours_[time] = Photo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t tracking_before = LinesWith("render tracking time=").size();
    // Two rows share the same landmarks text, so each looks for one more line than before and not
    // for a fixed number.
    const std::size_t landmarks_before = LinesWith(c.landmarks).size();
    arguments_.single_frame_source = c.still;
    // Sets the fields on the state, after Prepare has read the controls. Settings() turns Temporal
    // Stabilize off, so asking through the control values would be forced back to 0.
    std::vector<Stage> stages = {[&c](native::AttemptState& state) {
                                   state.settings.temporal_consistency = c.temporal;
                                   state.settings.detail_consistency = c.detail;
                                   state.frame_window = {0.0, 4.0};
                                   return StageResult::kNext;
                                 },
                                 native::LocaliseFace, native::PrepareAttemptSource};
    std::uint64_t identity = 0;
    std::uint64_t geometry = 0;
    bool shared = false;
    const Outcome outcome = Run(stages, Settings(1.0), [&](native::AttemptState& state) {
      identity = state.localisation.localisation_identity;
      geometry = state.localisation.geometry.identity;
      shared = state.localisation.shared_localisation;
      // The prepared source is keyed by the way the face was found, so a source prepared from
      // direct detection is not taken for a tracked one.
      EXPECT_EQ(state.records.prepared_key.localisation_identity, identity);
    });
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, StageResult::kNext);
    ASSERT_TRUE(outcome.prepared);
    EXPECT_EQ(outcome.prepared->landmarks.size(), 203u);
    EXPECT_EQ(LinesWith(c.landmarks).size(), landmarks_before + 1);
    const std::vector<std::string> tracking = LinesWith("render tracking time=");
    ASSERT_EQ(tracking.size(), tracking_before + (c.tracking ? 1u : 0u));
    if (c.tracking) {
      EXPECT_NE(tracking.back().find(c.tracking), std::string::npos) << tracking.back();
    }
    if (c.still) {
      // Tracking a still fails with a logged error, yet the attempt goes on: the same run has
      // already been checked for a prepared source and the shared landmarks line.
      EXPECT_NE(tracking.back().find(" error=Face tracking needs a time inside the clip."),
                std::string::npos);
    }
    EXPECT_EQ(identity, c.identity == 1 ? geometry : c.identity);
    if (c.identity == 1) {
      // Rules out that both identities are merely zero, which would satisfy the comparison above.
      EXPECT_NE(identity, 0u);
    }
    EXPECT_EQ(shared, c.shared);
  }
  arguments_.single_frame_source = false;
}

// The neighbours' tracker queries as the attempt binds them: at the rendered whole frame the focus
// key comes from the tracking frame source and the answer is the geometry localisation used; at a
// neighbour's time no key is built; every query empties the tracking frame slot.
TEST_F(AttemptStagesTest, TheNeighbourTrackerQueryKeysTheRenderedFrameAndEmptiesTheSlot) {
  arguments_.clip_last_frame = 4.0;
  for (const double time : {1.0, 2.0, 3.0, 4.0}) neighbours_[time] = Photo();
  std::vector<Stage> stages = {[](native::AttemptState& state) {
                                 state.settings.temporal_consistency = 1;
                                 state.frame_window = {0.0, 4.0};
                                 return StageResult::kNext;
                               },
                               native::LocaliseFace};
  // The queries run in the callback because they need the live state: the tracked geometry that
  // LocaliseFace left there and the services bound to it.
  const Outcome outcome = Run(stages, Settings(1.0), [](native::AttemptState& state) {
    ASSERT_TRUE(state.records.tracked);
    native::AttemptNeighbourServices services(state);
    native::BindNeighbourGeometry(state, services);
    int keys = 0;
    // Wraps the bound key function to count its calls. The init capture copies the bound function
    // before the assignment replaces it, so the wrapper calls that one and not itself.
    services.neighbours.frame_key = [&keys, key = services.neighbours.frame_key](std::int64_t frame,
                                                                                 FrameRecordKey& out) {
      ++keys;
      return key(frame, out);
    };
    for (const double time : {0.0, 1.0}) {
      SCOPED_TRACE(time);
      FrameGeometry geometry;
      const Status status = native::TrackedGeometryAt(services.neighbours, time, true, geometry);
      ASSERT_TRUE(status.ok()) << status.message;
      EXPECT_TRUE(geometry.tracked);
      EXPECT_FALSE(state.tracking.has_value()) << "the tracking frame slot is emptied";
      if (time == 0.0) {
        EXPECT_EQ(geometry.identity, state.localisation.geometry.identity);
        // At the rendered time the query must agree with what localisation used, or the neighbours
        // would be aligned to a different crop. At 1.0 there is nothing to compare with, so being
        // tracked is enough.
        EXPECT_EQ(geometry.crop.center_x, state.localisation.geometry.crop.center_x);
      }
    }
    EXPECT_EQ(keys, 1) << "only the rendered frame is keyed";
  });
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result, StageResult::kNext);
}

// A flat grey frame gives the analysis nothing to find. With detail consistency on, the analysis
// runs first and its failure ends the search for a face, so the attempt reports no face without
// trying the detector as well.
TEST_F(AttemptStagesTest, AnAnalysisWithoutAFaceReportsItAsTheTemporalAnalysis) {
  source_ = FakeFrame::Make({0, 0, 320, 240}, 4, false, [](int, int, int c) { return c == 3 ? 1.0f : 0.2f; });
  std::vector<Stage> stages = AllStages();
  stages.insert(stages.begin(), [](native::AttemptState& state) {
    state.settings.detail_consistency = 1;
    return StageResult::kNext;
  });
  const Outcome pass = Run(stages, Settings(1.0));
  EXPECT_EQ(pass.error, "");
  EXPECT_EQ(pass.disposition, RenderTerminalDisposition::kNoFace);
  // Unchanged because the source was copied into the output before the stages began.
  EXPECT_EQ(pass.output, source_.pixels);
  EXPECT_EQ(
      LinesWith("temporal current analysis unavailable reason=" + FaceOrdinalUnavailableMessage(0, 0)).size(),
      1u);
  EXPECT_TRUE(LinesWith("render detections=").empty()) << "no direct detection after the analysis";
}

// The prepared source is found again in the cache from run to run, while the UHD detail source
// attached to it is built on demand and replaced when its settings change. Grain values of 0, 0
// and 0.5 therefore give one, one and two preparations.
TEST_F(AttemptStagesTest, APreservingAttemptPreparesTheUhdDetailSourceOncePerSettings) {
  double grain = 0.0;
  std::vector<Stage> stages = AllStages();
  // Captures grain by reference, so the list is built once and each run picks up the value of its
  // row. It sits behind DecideUhdDetail, which would otherwise decide `preserving` again.
  stages.insert(stages.begin() + 3, [&grain](native::AttemptState& state) {
    state.decisions.preserving = true;
    state.settings.plate_grain_mix = grain;
    return StageResult::kNext;
  });
  const char* kPrepared = "render lazy uhd_detail prepared after shared analysis cache hit elapsed_ms=";
  const struct {
    const char* name;
    double grain;
    std::size_t prepared;  // preparations so far
  } cases[] = {
      {"first render", 0.0, 1},
      {"the same settings reuse it", 0.0, 1},
      {"plate grain asks for another", 0.5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grain = c.grain;
    bool current = false;
    const Outcome outcome = Run(stages, Settings(1.0), [&](native::AttemptState& state) {
      const auto held = state.localisation.prepared->readiness.LoadBoth().second;
      // Having something attached is not enough: its header must equal the one this attempt would
      // build, which shows that the third run did not keep the source made for grain 0.
      current =
          held != nullptr && held->source.valid() && held->header == native::AttemptUhdDetailHeader(state);
    });
    ASSERT_EQ(outcome.error, "");
    EXPECT_TRUE(LinesWith("preparation fallback").empty());
    EXPECT_EQ(LinesWith(kPrepared).size(), c.prepared);
    EXPECT_TRUE(current);
  }
}

// Takes the temporal path as a host would ask for it, by control values and not by changed state.
// Frame 2 lies in the middle of a clip from 0 to 4, so the neighbours on both sides exist.
TEST_F(AttemptStagesTest, WithTemporalStabilizeOnAFinalRenderTracksTheFaceAndFetchesItsNeighbours) {
  ASSERT_NO_FATAL_FAILURE(CertifyClip());
  ScopedAdmissionOpen admission;
  arguments_.render_rect = source_.bounds;
  arguments_.sequential = true;
  arguments_.frame_time = 2.0;
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 4.0;
  FakeHost host;
  for (const double time : {0.0, 1.0, 2.0, 3.0, 4.0}) host.AddSourceFrame(time, Photo());
  host.SetOutputFrame(FakeFrame::Make(source_.bounds, 4, false, [](int, int, int) { return 0.0f; }));
  native::RenderSettings settings = Settings(1.0);
  // Overrides the 0 from Settings(). Left off, it would have the two controls below forced to 0
  // and no tracking would take place.
  settings.values["temporal_stabilize"] = 1.0;
  settings.values["temporal_consistency"] = 1.0;
  settings.values["uhd_detail_temporal_denoise"] = 1.0;
  host.SetSettings(settings);
  ASSERT_EQ(RenderThroughAttempt(host), "");
  EXPECT_TRUE(LinesWith("Temporal Stabilize off").empty());
  ASSERT_EQ(LinesWith("render tracking time=2.000000 mode=1 provenance=settled").size(), 1u);
  EXPECT_EQ(LinesWith("render using tracked crop measured=").size(), 1u);
  EXPECT_EQ(LinesWith("render stage=uhd-neighbor-acquisition").size(), 1u);
  EXPECT_NE(host.output().pixels, source_.pixels) << "the edited face is pasted";
}

// The same faceless frame is rendered under both settings of the no-face behaviour. With 0 the run
// ends quietly with a warning to the host, and with 1 the same message is thrown as an error.
TEST_F(AttemptStagesTest, NoFacePassesThroughOrFailsTheRender) {
  source_ = FakeFrame::Make({0, 0, 320, 240}, 4, false, [](int, int, int c) { return c == 3 ? 1.0f : 0.2f; });
  const std::string message = FaceOrdinalUnavailableMessage(0, 0);

  const Outcome pass = Run(AllStages(), Settings(1.0));
  EXPECT_EQ(pass.error, "");
  EXPECT_EQ(pass.result, StageResult::kEnd);
  EXPECT_EQ(pass.disposition, RenderTerminalDisposition::kNoFace);
  EXPECT_EQ(pass.output, source_.pixels);
  bool warned = false;
  for (const native::RenderNotice& notice : pass.record.notices) {
    // Gathers over all notices, since others may be posted besides this one; channel and text must
    // match in the same notice.
    warned = warned || (notice.channel == native::kFaceSelectionChannel && notice.text == message);
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(LinesWith("render face unavailable reason=" + message).size(), 1u);
  EXPECT_FALSE(pass.prepared);

  no_face_behavior_ = 1;
  const Outcome fail = Run(AllStages(), Settings(1.0));
  EXPECT_EQ(fail.error, message);
  // Even the failing run leaves the copied source in the output, as localisation stops it before
  // anything is pasted.
  EXPECT_EQ(fail.output, source_.pixels);
}

// With smile at 0 there is no edit to decode, so the attempt completes with the face geometry
// alone. It ends before the source is prepared, which the missing prepare_source line and the
// empty decode show.
TEST_F(AttemptStagesTest, DefaultControlsPresentTheGeometryWithoutADecode) {
  const Outcome outcome = Run(AllStages(), Settings(0.0));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result, StageResult::kEnd);
  EXPECT_EQ(outcome.disposition, RenderTerminalDisposition::kCompleted);
  EXPECT_EQ(LinesWith("render default controls: face geometry only, no decode").size(), 1u);
  EXPECT_TRUE(LinesWith("render stage=prepare_source").empty());
  EXPECT_FALSE(outcome.edited);
}

}  // namespace
}  // namespace quorbelix::testing
