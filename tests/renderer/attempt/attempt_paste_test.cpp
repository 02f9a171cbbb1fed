/*
 * Exercises the late stages of a render attempt, from pasting the decoded face through refusing or
 * committing a moving preview to publishing and logging completion, on a fake host with a
 * patterned source. Run builds an AttemptState, Prepare fills it by hand, a test's setup then
 * bends it, and the stage runs inside the host's render callback. What the test compares is copied
 * into an Outcome before the state goes away. The renderer, its caches and the captured log
 * outlive a run, so table rows clear what they leave behind and compare log counts as differences.
 * The last test needs no renderer and checks the handover of a correction copied ahead.
 */
#include "renderer/attempt/attempt_paste.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/crop_transform.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "platform/system_facts.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/attempt/render_notices.h"
#include "renderer/attempt/temporal_stages.h"
#include "tests/renderer/attempt/attempt_fixture.h"
#include "tests/renderer/attempt/attempt_host_images.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using inference::InferenceBackendRequest;
using inference::ResolvedInferenceBackend;
using testing::FakeFrame;
using testing::FakeHost;

constexpr RenderRect kRender{0, 0, 320, 240};

// Colours stay between 0.1 and 0.299 and alpha is 1, so the 0.95 red of the decodes and the 0.9 or
// 0.0 that tests write by hand always differ from the source. The modulus keeps the pattern in
// that range whatever the position.
float Plate(std::int32_t x, std::int32_t y, std::int32_t c) {
  return c == 3 ? 1.0f : 0.1f + 0.001f * static_cast<float>((x * 3 + y * 7 + c * 11) % 200);
}

// Right and bottom are exclusive, matching the loops over kRender, so bounds with equal edges
// contain no pixel.
bool InsideBounds(const PixelBounds& bounds, std::int32_t x, std::int32_t y) {
  return x >= bounds.left && x < bounds.right && y >= bounds.top && y < bounds.bottom;
}

// A flat red decode of the given shape.
std::shared_ptr<inference::LivePortraitDecodeResult> RedDecode(inference::LivePortraitDecodeTier tier,
                                                               int native, int dimension) {
  auto decode = std::make_shared<inference::LivePortraitDecodeResult>();
  decode->tier = static_cast<std::int32_t>(tier);
  decode->native_dimension = native;
  decode->public_dimension = dimension;
  decode->rgb.assign(static_cast<std::size_t>(dimension) * dimension * 3, 0.0f);
  // Samples are interleaved in threes, so a step of 3 sets indices 0, 3, 6 and so on, and leaves
  // the other two channels at zero.
  for (std::size_t i = 0; i < decode->rgb.size(); i += 3) decode->rgb[i] = 0.95f;
  // The visibility grid is 64 by 64 for both tiers; it does not follow the decode's dimension.
  decode->visibility.assign(64 * 64, 1.0f);
  return decode;
}

std::shared_ptr<inference::LivePortraitDecodeResult> FullDecode() {
  return RedDecode(inference::LivePortraitDecodeTier::kFull, 512, 512);
}
std::shared_ptr<inference::LivePortraitDecodeResult> PreviewDecode() {
  return RedDecode(inference::LivePortraitDecodeTier::kPreview, 256, 256);
}

// Snapshot of one run. A stage that throws leaves `result` at its kNext default, so a test that
// expects success should look at `failure` as well as `result`.
struct Outcome {
  FakeHost::Record record;
  FakeFrame output;
  RenderTerminalDisposition disposition = RenderTerminalDisposition::kPartial;
  StageResult result = StageResult::kNext;
  std::string failure;  // the RenderStatusError's text, when one left the stage
  PixelBounds changed;
  bool last_visible = false;  // the frame's last-visible slot holds a decode
};

// The settings, arguments, admitted generation and decode are the inputs of the next Run. A test
// assigns them first and uses the setup callback for what has to change in the state itself.
class AttemptPasteTest : public testing::AttemptFixture {
 protected:
  using Setup = std::function<void(AttemptState&)>;
  using Stage = std::function<StageResult(AttemptState&)>;

  AttemptPasteTest() {
    // Same value as the smile in the controls that Prepare builds the decode key from, so the
    // host's settings and the key describe one edit.
    settings_.values["smile"] = 1.0;
    arguments_.render_rect = kRender;
  }

  // Runs `stage` on an attempt whose output already holds the source, with a prepared face of
  // the synthetic landmarks, the admitted generation current and `decode_` as its edited decode.
  Outcome Run(const Setup& setup, const Stage& stage) {
    // A new host for each run starts without notices or a presented layer, while `renderer_` keeps
    // its caches and last-visible slots from the run before.
    FakeHost host;
    host.AddSourceFrame(0.0, FakeFrame::Make(kRender, 4, false, Plate));
    // The output begins as an exact copy of the source, so a pixel that differs afterwards was
    // written by the setup or the stage.
    host.SetOutputFrame(FakeFrame::Make(kRender, 4, false, Plate));
    host.SetSettings(settings_);
    Outcome out;
    out.record = host.Render([&](RenderExchange& exchange) {
      AttemptState state(*renderer_, exchange, arguments_, clock_.Now());
      Prepare(state);
      // Runs after Prepare so that a row's overrides win over the defaults put there.
      if (setup) setup(state);
      // A RenderStatusError becomes text for the test to compare. The lines below still run after
      // it, which is how the failure test can see the disposition and the slot that a throwing
      // stage leaves.
      try {
        out.result = stage(state);
      } catch (const RenderStatusError& error) {
        out.failure = error.what();
      }
      out.disposition = state.disposition();
      out.changed = state.paste.changed;
      LastVisible::Snapshot slot;
      // A slot may exist without a face, so both the lookup and a non-null decode are required
      // before the frame counts as having a last-visible face.
      out.last_visible = renderer_->LastVisibleSlots().Lookup(state.presentation->VisibleFrame(), slot) &&
                         slot.decode != nullptr;
      return Status::Ok();
    });
    out.output = host.output();
    return out;
  }

  // Fills the state with a consistent, settled, publishable attempt. The order matters: the
  // generations and epochs are read first because the presentation state copies them, and the
  // commits are built on the presentation.
  void Prepare(AttemptState& state) {
    testing::TakeHostImages(state, kRender);
    // The operational settings come from what the exchange samples, not from `settings_` directly.
    // A test can therefore alter the operational copy and leave the host's value as it is, which
    // looks like a setting changed during the render.
    state.settings.sampled = SettingsForRender(state.exchange, state.arguments, false);
    state.settings.operational = ReadOperationalSettings(state.settings.sampled);
    state.settings.mask = ReadMaskSettings(settings_);
    state.settings.input_encoding = HostEncoding::kSrgb;
    // Current as long as no Edit() follows the one stored in `admitted_`. A test that calls Edit()
    // again without storing the result makes this attempt out of date.
    state.generations.admitted = admitted_;
    state.generations.compatibility_epoch = renderer_->EditTracker().Snapshot(800.0).compatibility_epoch;
    state.epochs.prepared_source = renderer_->PreparedSources().Epoch();
    state.epochs.mask_preview = renderer_->MaskPreviews().Generation();
    auto presentation = std::make_unique<AttemptPresentationState>(*renderer_, state.exchange,
                                                                   state.arguments, state.telemetry);
    presentation->clock = clock_.Function();
    presentation->requested_generation = admitted_;
    presentation->compatibility_epoch = state.generations.compatibility_epoch;
    presentation->cache_epoch = state.epochs.prepared_source;
    presentation->content_identity = "plate";
    presentation->attempt_start = state.start_time;
    state.presentation = std::move(presentation);
    // Dereferences `state.presentation`, so it has to come after the move above.
    state.commits = std::make_unique<AttemptCommits>(*state.presentation, AttemptPasteFace(state));
    // The counter is not reset between runs, so its present value is the baseline from which this
    // attempt's own pastes are counted.
    state.paste_count_at_start = t_face_pastes;

    auto prepared = std::make_shared<PreparedSourceCache::Value>();
    prepared->landmarks = testing::SyntheticFaceLandmarks({{160.0, 110.0}, 90.0, 0.0});
    EXPECT_TRUE(ComputeLandmarkCropTransform(prepared->landmarks, prepared->crop, 512, 2.3, 0, -0.125).ok());
    state.localisation.prepared = std::move(prepared);
    // Shares the fixture's decode instead of copying it, so a change a test makes to `decode_`,
    // such as shrinking its pixels, is what the stage sees.
    state.decode.edited = decode_;
    state.decode.committed_current = true;
    state.decisions.non_default_controls = true;
    // Derived from the decode, so tier and descriptor agree by default. The publication test
    // breaks that agreement on purpose to describe a face of a lower tier than the one chosen.
    state.decisions.descriptor = DescriptorOf(*decode_);
    Status running;
    inference::QuorbelixParameters controls;
    controls.smile = 1.0;
    state.decode.key = DecodedResultKeyFor({}, 7, controls, state.decisions.descriptor, running);
    // The completed key is the decode key plus the completed flag and a source identity, which is
    // the same "plate" as the presentation's content identity.
    inference::DecodedResultCacheKey completed = state.decode.key;
    completed.completed.completed = true;
    completed.source.source_identity = "plate";
    state.records.completed_key = completed;
    // Eligible by default, so that a publication row can switch off one condition and be sure that
    // this one caused the refusal.
    state.records.completed_eligible = true;
    // Comes out again as decode_gate=mouse-release in the completion line checked further down.
    state.records.reason = "mouse-release";
  }

  // How many output pixels differ from the source; after a final paste they all lie inside the
  // rectangle it reported.
  static int ChangedPixels(const Outcome& out, bool inside_final_paste = true) {
    // Counting also asserts: by default each differing pixel must lie in `changed`. Pass false for
    // provisional or restored faces, where the pixels are just counted.
    int changed = 0;
    for (std::int32_t y = kRender.y0; y < kRender.y1; ++y) {
      for (std::int32_t x = kRender.x0; x < kRender.x1; ++x) {
        bool differs = false;
        // Exact comparison is right here, since an untouched pixel still holds the very float
        // Plate returned. A pixel counts once however many of its channels differ.
        for (std::int32_t c = 0; c < 4; ++c) differs = differs || out.output.At(x, y, c) != Plate(x, y, c);
        if (!differs) continue;
        ++changed;
        EXPECT_TRUE(!inside_final_paste || InsideBounds(out.changed, x, y)) << x << "," << y;
      }
    }
    return changed;
  }

  RenderSettings settings_ = testing::DefaultAttemptSettings();
  // Initialised before the constructor body runs, so every test starts with one edit made and
  // admitted.
  std::uint64_t admitted_ = Edit();
  std::shared_ptr<inference::LivePortraitDecodeResult> decode_ = FullDecode();
};

// The "only" in the name is checked inside ChangedPixels, which fails for a differing pixel
// outside the reported rectangle. The floor of 100 pixels tells a real paste from a few stray
// ones.
TEST_F(AttemptPasteTest, FinalPasteChangesOnlyThePastedRegionAndRecordsTheVisibleFace) {
  const Outcome out = Run({}, PasteBackFace);
  EXPECT_EQ(out.failure, "");
  EXPECT_EQ(out.result, StageResult::kNext);
  EXPECT_EQ(out.disposition, RenderTerminalDisposition::kCompleted);
  EXPECT_GT(ChangedPixels(out), 100);
  EXPECT_TRUE(out.last_visible);
  EXPECT_FALSE(out.record.presented_layer.present) << "a render without the moving hint presents no layer";
}

// Two separate reasons lead to a drop: a newer edit than the admitted one, unless the render is
// sequential, and a preview-tier decode when nothing is moving. The rows vary one reason at a
// time.
TEST_F(AttemptPasteTest, GateDropsObsoleteResultsAndReducedTiersOnceSettled) {
  struct Case {
    const char* name;
    bool newer_edit;
    bool sequential;
    bool preview_tier;
    bool pointer_down;  // with a recent edit, an interactive render is moving now
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"current full result", false, false, false, false, false},
      {"newer edit drops the full result", true, false, false, false, true},
      {"a sequential render is final", true, true, false, false, false},
      {"preview tier once the pointer is up", false, false, true, false, true},
      {"preview tier while moving", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The admitted edit must come first; the optional second one then makes it obsolete. Being
    // recent, the edit also lets the pointer-down row count as moving.
    admitted_ = Edit();
    if (c.newer_edit) Edit();
    arguments_.sequential = c.sequential;
    arguments_.interactive = c.pointer_down;
    decode_ = c.preview_tier ? PreviewDecode() : FullDecode();
    platform::SetPointerButtonDown(c.pointer_down);
    // The log runs on across rows, so the test compares the growth in matching lines and not their
    // total.
    const std::size_t drops_before = LinesWith("event=drop reason=obsolete-request-or-tier").size();
    const Outcome out = Run({}, PasteBackFace);
    EXPECT_EQ(LinesWith("event=drop reason=obsolete-request-or-tier").size() - drops_before,
              c.dropped ? 1u : 0u);
    EXPECT_EQ(out.disposition,
              c.dropped ? RenderTerminalDisposition::kObsolete : RenderTerminalDisposition::kCompleted);
    EXPECT_EQ(ChangedPixels(out) > 0, !c.dropped);
    // A face remembered from this row could be put back on a later one, and its pixels would then
    // count as a change.
    renderer_->LastVisibleSlots().Clear();
  }
}

TEST_F(AttemptPasteTest, FailedFinalPasteWithdrawsWhatItWroteBeforeReporting) {
  // The output already carries a face from earlier in the attempt, as a composite that failed
  // half-way would leave it; the final paste then fails on its payload.
  decode_ = FullDecode();
  // The dimensions still say 512 by 512, which calls for 786432 floats, so 100 of them fail the
  // size check. `decode_` is replaced just above so that the damage stays in this test's own
  // object.
  decode_->rgb.resize(100);
  const Outcome out = Run(
      [](AttemptState& state) {
        // A block of 100 by 100 pixels gets a red of 0.9, far above the plate's maximum, so
        // leaving any of it unrestored would show in ChangedPixels.
        for (std::int32_t y = 50; y < 150; ++y) {
          for (std::int32_t x = 100; x < 200; ++x) state.output->getPixelAddress(x, y)[0] = 0.9f;
        }
        // The layer covers the same block as the pixels. Both have to be withdrawn, or the host
        // would go on showing the face that the output no longer holds.
        state.exchange.SetPresentedLayer({1, 100, 50, 200, 150, {1.0f}, std::vector<float>(3, 1.0f)});
      },
      PasteBackFace);
  EXPECT_EQ(out.failure, "Decoded face payload has an invalid size.");
  EXPECT_EQ(ChangedPixels(out), 0) << "the source must stand, not a partial face";
  EXPECT_FALSE(out.record.presented_layer.present);
  EXPECT_FALSE(out.last_visible);
}

TEST_F(AttemptPasteTest, ChangedSettingsEndObsoleteWithTheSourceWhenNothingWasVisible) {
  // The host samples 0.5, while the setup below puts 0.0 in the attempt's own copy. The paste
  // finds the two unequal and gives the result up as obsolete.
  settings_.values["plate_grain_mix"] = 0.5;
  const Outcome out = Run(
      [](AttemptState& state) {
        state.settings.operational.plate_grain_mix = 0.0;   // read before the change
        // The plate holds 0.161 here: 160 * 3 + 110 * 7 + 11 is 1261, which leaves 61 after the
        // modulus. A zero is therefore a visible change that the stage must undo, as no
        // last-visible face exists to show instead.
        state.output->getPixelAddress(160, 110)[1] = 0.0f;  // a face shown earlier in the attempt
      },
      PasteBackFace);
  EXPECT_EQ(out.disposition, RenderTerminalDisposition::kObsolete);
  EXPECT_EQ(ChangedPixels(out), 0);
  EXPECT_FALSE(out.last_visible);
}

// The layer goes to the host for a moving render with preview permitted. A sequential render or a
// visible detection region outline rules it out even with the moving hint set, and the face is
// then not handed over separately.
TEST_F(AttemptPasteTest, MovingHostPreviewHandsTheFaceLayerToTheHost) {
  struct Case {
    const char* name;
    bool sequential;
    bool show_region;
    bool presented;
  };
  const std::vector<Case> cases = {
      {"moving preview", false, false, true},
      {"sequential render", true, false, false},
      {"detection region outline shown", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arguments_.moving_hint = true;
    arguments_.preview_permitted = true;
    arguments_.sequential = c.sequential;
    const Outcome out =
        Run([&](AttemptState& state) { state.settings.show_face_detectable_region = c.show_region; },
            PasteBackFace);
    ASSERT_EQ(out.failure, "");
    EXPECT_EQ(out.record.presented_layer.present, c.presented ? 1 : 0);
    if (c.presented) {
      // Checked before the area, because a width and a height that were both negative would still
      // multiply to a plausible positive size.
      EXPECT_LT(out.record.presented_layer.x0, out.record.presented_layer.x1);
      // One alpha value per layer pixel: a layer 100 wide and 100 high carries 10000 of them.
      EXPECT_EQ(out.record.presented_layer.alpha.size(),
                static_cast<std::size_t>((out.record.presented_layer.x1 - out.record.presented_layer.x0) *
                                         (out.record.presented_layer.y1 - out.record.presented_layer.y0)));
    }
  }
}

// Commits the decode for now if it was admitted as moving, and otherwise refuses it. The log line
// tells the refusals apart: a generation accepted but not published gives obsolete-source, the
// others obsolete-request. A retained preview is still shown after cancellation.
TEST_F(AttemptPasteTest, MovingDecodeIsPresentedProvisionallyOrRefused) {
  struct Case {
    const char* name;
    bool moving;
    bool accepted;  // the tracker accepted the generation but the body did not publish
    bool cancelled;
    bool retained;
    const char* line;
    RenderTerminalDisposition disposition;
  };
  const std::vector<Case> cases = {
      {"moving preview", true, false, false, false, "accepted=provisional-visible cache_published=false",
       RenderTerminalDisposition::kProvisional},
      {"not admitted as moving", false, false, false, false, "accepted=false reason=obsolete-request",
       RenderTerminalDisposition::kObsolete},
      {"published nowhere", false, true, false, false, "accepted=false reason=obsolete-source",
       RenderTerminalDisposition::kObsolete},
      {"cancelled", true, false, true, false, "accepted=false reason=obsolete-request",
       RenderTerminalDisposition::kObsolete},
      {"cancelled but retained", true, false, true, true, "accepted=provisional-visible",
       RenderTerminalDisposition::kProvisional},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetPointerButtonDown(true);
    admitted_ = Edit();
    Edit();  // the decode is of an older generation than the latest edit
    decode_ = PreviewDecode();
    // Set before Run, because Prepare derives the descriptor and the decode key from the decode as
    // it stands at that moment.
    decode_->graph_identity = inference::kFusedPreviewDecoderGraphIdentity;
    decode_->runtime_identity = inference::kFusedDecoderRuntimeSetIdentity;
    decode_->preprocessing_abi = 4;
    // Counted separately for each row's text. The retained row's text is also the beginning of the
    // first row's line, so a total over the log would include both.
    const std::size_t before = LinesWith(c.line).size();
    const Outcome out = Run(
        [&](AttemptState& state) {
          state.decisions.moving = c.moving;
          state.paste.decode_accepted = c.accepted;
          state.paste.moving_preview_retained = c.retained;
          if (c.cancelled) state.exchange.Cancel();
        },
        CommitOrRefuseMovingPreview);
    // Shown or refused, the stage ends the attempt, so a provisional face does not go on to the
    // later stages.
    EXPECT_EQ(out.result, StageResult::kEnd);
    EXPECT_EQ(out.disposition, c.disposition);
    EXPECT_EQ(LinesWith(c.line).size() - before, 1u);
    EXPECT_EQ(ChangedPixels(out, false) > 0, c.disposition == RenderTerminalDisposition::kProvisional);
    // A refusal keeps the last visible face on screen. Without clearing, the face committed in the
    // first row would reappear in the refused rows, which expect an unchanged source.
    renderer_->LastVisibleSlots().Clear();
  }
}

TEST_F(AttemptPasteTest, RefusalKeepsTheLastVisibleFaceOnScreen) {
  const Outcome first = Run({}, PasteBackFace);
  ASSERT_TRUE(first.last_visible);
  Edit();
  // This run has a new host whose output is the plain plate, so the face pixels found below can
  // come only from the renderer's last-visible slot. The Edit() above makes the admitted
  // generation obsolete, and the attempt was not admitted as moving.
  const Outcome refused = Run({}, CommitOrRefuseMovingPreview);
  EXPECT_EQ(refused.disposition, RenderTerminalDisposition::kObsolete);
  EXPECT_GT(ChangedPixels(refused, false), 100);
  EXPECT_EQ(LinesWith("render preserved last-visible decoded pixels").size(), 1u);
}

// Starts from a state that would be published and breaks one condition per row. A null `refused`
// means the stage held the face back by itself and logged nothing; a line there means the cache
// was offered the face and turned it down with a verdict.
TEST_F(AttemptPasteTest, PublicationRules) {
  struct Case {
    const char* name;
    std::function<void(AttemptState&)> adjust;
    bool published;
    const char* refused = nullptr;  // the refusal line when the cache was offered the face
  };
  // Remembered because one row shrinks the cache to 4096 bytes; every row puts the budget back
  // before it starts.
  const std::uint64_t budget = renderer_->DecodedResults().GetStats().max_bytes;
  const std::vector<Case> cases = {
      {"eligible settled frame", {}, true},
      {"moving now", [](AttemptState& s) { s.paste.moving_now.moving = true; }, false},
      {"ineligible", [](AttemptState& s) { s.records.completed_eligible = false; }, false},
      {"undeclared fetch", [](AttemptState& s) { s.paste.undeclared_fetch = true; }, false},
      {"undeclared fetch after the window",
       [](AttemptState& s) { EXPECT_EQ(AttemptTemporalStages(s).FetchSourceFrame(5.0), nullptr); }, false},
      {"edit inactive", [](AttemptState& s) { s.decisions.non_default_controls = false; }, false},
      {"lower tier than chosen",
       [](AttemptState& s) { s.decisions.descriptor.tier = inference::LivePortraitDecodeTier::kPreview; },
       false},
      {"source preservation without UHD detail", [](AttemptState& s) { s.records.preservation = 0.5; },
       false},
      {"support of another size",
       [](AttemptState& s) { s.paste.support = cv::Mat(256, 256, CV_32FC1, 1.0f); }, false},
      {"cancelled", [](AttemptState& s) { s.exchange.Cancel(); }, false},
      {"obsolete generation", [this](AttemptState&) { Edit(); }, false},
      {"a key the cache refuses", [](AttemptState& s) { s.records.completed_key.completed.motion_blur = 3; },
       false, "render stage=completed-result-cache event=refused verdict=6"},
      {"no room in the cache", [this](AttemptState&) { renderer_->DecodedResults().SetMaxBytes(4096); },
       false, "render stage=completed-result-cache event=refused verdict=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admitted_ = Edit();
    // Rows can share a completed key, so a face left from an earlier one would make the lookup
    // below succeed wrongly.
    renderer_->DecodedResults().Clear();
    renderer_->DecodedResults().SetMaxBytes(budget);
    inference::DecodedResultCacheKey key;
    const std::size_t lines = LinesWith("event=publication").size();
    const std::size_t refusals = LinesWith("event=refused").size();
    Run(
        [&](AttemptState& state) {
          // Matches the 512 by 512 decode and is set before the row's change, so the row with a
          // 256 by 256 support can replace it.
          state.paste.support = cv::Mat(512, 512, CV_32FC1, 0.5f);
          if (c.adjust) c.adjust(state);
          // Read after the adjustment, since a row may alter the key, as the motion blur row does;
          // the lookup has to use the key that was really offered.
          key = state.records.completed_key;
        },
        PublishCompletedFace);
    const auto completed = renderer_->DecodedResults().LookupCompleted(key);
    EXPECT_EQ(completed != nullptr, c.published);
    EXPECT_EQ(LinesWith("event=publication").size() - lines, c.published ? 1u : 0u);
    const std::vector<std::string> refused = LinesWith("event=refused");
    // An assertion and not an expectation, because refused.back() needs at least one line.
    ASSERT_EQ(refused.size() - refusals, c.refused != nullptr ? 1u : 0u);
    if (c.refused != nullptr) {
      EXPECT_EQ(refused.back(), c.refused);
    }
    if (completed) {
      // The mask has one value for each decoded pixel, 262144 in all, and not three as the colours
      // have.
      EXPECT_EQ(completed->face_mask.size(), 512u * 512u);
    }
  }
  renderer_->DecodedResults().SetMaxBytes(budget);
}

// The face is stored for a settled, non-sequential render with the region mask on. Each other row
// removes one of these conditions and expects the lookup to find nothing.
TEST_F(AttemptPasteTest, SettledRegionMaskFaceIsKeptForTheMaskPreview) {
  struct Case {
    const char* name;
    double mask_mode;
    bool sequential;
    bool moving;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"settled region-mask render", 1.0, false, false, true},
      {"mask off", 0.0, false, false, false},
      {"sequential render", 1.0, true, false, false},
      {"moving now", 1.0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.values["mask_mode"] = c.mask_mode;
    arguments_.sequential = c.sequential;
    // Drops what the previous row stored, so that a hit in the lookup belongs to this row.
    renderer_->MaskPreviews().Invalidate();
    bool stored = false;
    Run({}, [&](AttemptState& state) {
      state.source_identity = "plate";
      const StageResult pasted = PasteBackFace(state);
      // Set between the two stages, so the paste runs as settled in every row and the move is seen
      // by publication alone.
      state.paste.moving_now.moving = c.moving;
      PublishCompletedFace(state);
      // The key is computed from the live state, so the lookup has to happen before the callback
      // returns.
      stored = renderer_->MaskPreviews().Lookup(AttemptMaskPreviewKey(state)) != nullptr;
      return pasted;
    });
    EXPECT_EQ(stored, c.stored);
  }
}

// The reliability hold's held mask validity replaces the frame's own as the region mask's blend
// weight in the paste, and is kept with the settled face for the mask preview.
TEST_F(AttemptPasteTest, TheHeldMaskValidityReachesThePasteAndTheMaskPreview) {
  settings_.values["mask_mode"] = 1.0;
  // Differs from both weights tried below, so a face missing from the preview cache cannot pass
  // for a stored weight of -1 or 0.
  float kept = -2.0f;
  const auto paste = [&](float held) {
    // Without this the second run could read back the face kept by the first one, and its weight
    // would say nothing about the run itself.
    renderer_->MaskPreviews().Invalidate();
    return Run([held](AttemptState& state) { state.records.mask_temporal.weight = held; },
               [&](AttemptState& state) {
                 state.source_identity = "plate";
                 const StageResult pasted = PasteBackFace(state);
                 PublishCompletedFace(state);
                 const auto face = renderer_->MaskPreviews().Lookup(AttemptMaskPreviewKey(state));
                 kept = face ? face->mask_temporal.weight : -2.0f;
                 return pasted;
               });
  };
  const Outcome own = paste(-1.0f);
  EXPECT_EQ(kept, -1.0f);
  const Outcome held = paste(0.0f);
  EXPECT_EQ(kept, 0.0f);
  // Both runs begin from the same plate and the same decode, so any difference in colour comes
  // from the weight. This counts samples, up to three for one pixel.
  int differing = 0;
  for (std::int32_t y = kRender.y0; y < kRender.y1; ++y) {
    for (std::int32_t x = kRender.x0; x < kRender.x1; ++x) {
      for (std::int32_t c = 0; c < 3; ++c)
        differing += own.output.At(x, y, c) != held.output.At(x, y, c) ? 1 : 0;
    }
  }
  EXPECT_GT(differing, 0) << "a held validity of 0 widens the region mask to the whole paste";
}

// The support is made for a non-default edit whose prepared source has a neutral decode. Lacking
// either, the paste goes ahead without it and without a log line; a support that was tried and
// failed stops the attempt before the paste.
TEST_F(AttemptPasteTest, ASettledEditIsPastedWithItsStandardSupport) {
  struct Case {
    const char* name;
    bool neutral;       // the prepared source holds a neutral decode
    bool no_landmarks;  // the anatomical support has nothing to stand on
    bool default_controls;
    const char* line;  // the support line's ending, or null for none
    bool supported;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"settled edit", true, false, false, "applied=1 status=ok", true, false},
      {"default controls take none", true, false, true, nullptr, false, false},
      {"no neutral decode yet", false, false, false, nullptr, false, false},
      {"a failed support ends the attempt, still partial", true, true, false, "applied=0 status=", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lines_before = LinesWith("render standard_edit_support").size();
    bool supported = false;
    const Outcome out = Run(
        [&c](AttemptState& state) {
          // A separate value takes over the crop and landmarks that Prepare computed, so a row can
          // empty the landmarks or add a neutral decode without disturbing the first one.
          auto value = std::make_shared<PreparedSourceCache::Value>();
          value->crop = state.localisation.prepared->crop;
          value->landmarks = state.localisation.prepared->landmarks;
          if (c.no_landmarks) value->landmarks.clear();
          if (c.neutral) {
            PreparedSourceCache::Value::NeutralReadiness neutral;
            neutral.neutral_rgb.assign(std::size_t{512} * 512 * 3, 0.5f);
            value->readiness.PublishFirstIfEmpty(std::move(neutral));
          }
          state.localisation.prepared = std::move(value);
          state.decisions.non_default_controls = !c.default_controls;
        },
        [&supported](AttemptState& state) {
          const StageResult result = PasteBackFace(state);
          // Noted while the state still exists; Outcome has no field for the support.
          supported = !state.paste.support.empty();
          return result;
        });
    const std::vector<std::string> lines = LinesWith("render standard_edit_support");
    // Stops here when the count is wrong, since the check below reads the last line and would
    // otherwise judge one from an earlier row.
    ASSERT_EQ(lines.size(), lines_before + (c.line ? 1u : 0u));
    if (c.line) {
      EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    }
    EXPECT_EQ(supported, c.supported);
    EXPECT_EQ(out.result, c.ends ? StageResult::kEnd : StageResult::kNext);
    EXPECT_EQ(out.disposition,
              c.ends ? RenderTerminalDisposition::kPartial : RenderTerminalDisposition::kCompleted);
    if (c.ends) {
      EXPECT_EQ(ChangedPixels(out), 0) << "no paste after a failed support";
    }
    renderer_->LastVisibleSlots().Clear();
  }
}

// Unlike the 4096-byte row above, which logs a refusal, a budget of zero logs nothing at all. A
// single run lets the test ask for an empty result without a starting count.
TEST_F(AttemptPasteTest, ZeroBudgetSkipsPublicationSilently) {
  renderer_->DecodedResults().SetMaxBytes(0);
  Run({}, PublishCompletedFace);
  EXPECT_TRUE(LinesWith("completed-result-cache").empty());
}

// The reason in the notice is the attempt's own if it has one, else the model set's, and a preview
// reason is added after a full stop: "load failed" and "tier full unavailable" become "load
// failed. tier full unavailable". An automatic request is worded as Core ML.
TEST_F(AttemptPasteTest, CompletionLineAndBackendNoticeNameWhatRanAndWhatFailed) {
  struct Case {
    const char* name;
    InferenceBackendRequest requested;
    ResolvedInferenceBackend resolved;
    std::string attempt_reason;
    std::string model_set_reason;
    std::string preview_reason;
    std::string line_start;
    std::string notice;  // empty: the persistent message is cleared
    RenderTerminalDisposition disposition;
  };
  const std::vector<Case> cases = {
      {"core ml ran", InferenceBackendRequest::kAuto, ResolvedInferenceBackend::kCoreMl, "", "", "",
       "render complete backend=coreml tier=full paste_back_alignment=source-anchored uhd_detail=base512", "",
       RenderTerminalDisposition::kCompleted},
      {"auto fell back for this render", InferenceBackendRequest::kAuto, ResolvedInferenceBackend::kCpu,
       "compile failed", "", "", "render complete backend=cpu tier=full",
       "Quorbelix is using CPU because Core ML initialization or inference failed: compile failed",
       RenderTerminalDisposition::kFallback},
      {"core ml fell back with a preview fallback", InferenceBackendRequest::kCoreMl,
       ResolvedInferenceBackend::kCpu, "load failed", "", "tier full unavailable",
       "render complete backend=cpu",
       "Quorbelix is using CPU because Core ML initialization or inference failed: load failed. tier full "
       "unavailable",
       RenderTerminalDisposition::kFallback},
      {"cuda fell back", InferenceBackendRequest::kCuda, ResolvedInferenceBackend::kCpu, "out of memory", "",
       "", "render complete backend=cpu",
       "Quorbelix is using CPU because CUDA initialization or inference failed: out of memory",
       RenderTerminalDisposition::kFallback},
      {"cuda model set recorded its own fallback", InferenceBackendRequest::kCuda,
       ResolvedInferenceBackend::kCpu, "", "no device", "", "render complete backend=cpu",
       "Quorbelix is using CPU because CUDA initialization or inference failed: no device",
       RenderTerminalDisposition::kFallback},
      {"cuda ran", InferenceBackendRequest::kCuda, ResolvedInferenceBackend::kCuda, "", "", "",
       "render complete backend=cuda", "", RenderTerminalDisposition::kCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = LinesWith(c.line_start).size();
    std::shared_ptr<runtime::NativeState> model_set =
        testing::LoadedModelSet(c.attempt_reason.empty() ? c.requested : InferenceBackendRequest::kCpu,
                                c.resolved, c.model_set_reason);
    const Outcome out = Run(
        [&](AttemptState& state) {
          state.runtime.state = model_set;
          state.runtime.backend.requested = c.requested;
          state.runtime.backend.fallback_reason = c.attempt_reason;
          state.records.preview_fallback_message = c.preview_reason;
          // The second value appears as uhd_detail_gate=800ms-pause in the completion line.
          state.paste.uhd_cadence = {false, "800ms-pause"};
        },
        CompleteAttempt);
    EXPECT_EQ(LinesWith(c.line_start).size() - before, 1u);
    EXPECT_EQ(out.disposition, c.disposition);
    // Exactly one notice even on success, where it clears the message that an earlier fallback may
    // have left standing.
    ASSERT_EQ(out.record.notices.size(), 1u);
    const RenderNotice& notice = out.record.notices[0];
    if (c.notice.empty()) {
      EXPECT_EQ(notice.kind, RenderNoticeKind::kClearMessage);
    } else {
      EXPECT_EQ(notice.channel, kBackendChannel);
      EXPECT_EQ(notice.text, c.notice);
    }
  }
  // Just the first row resolves to Core ML, so one line is expected. The text compared stops
  // before the elapsed time, which is no fixed value.
  const std::vector<std::string> lines = LinesWith("render complete backend=coreml");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" decode_gate=mouse-release uhd_detail_gate=800ms-pause uhd_native_dimension=512 "
                          "total_elapsed_ms="),
            std::string::npos)
      << lines[0];
}

// Publication takes the native correction's copy made ahead only when it is a copy of that very
// correction at that side; anything else is copied when taken, never handed a stale copy.
TEST(CorrectionCopyAheadTest, HandsOverItsCopyOnlyForTheSameCorrectionAndSide) {
  constexpr std::int32_t kSide = 9;
  // Gives every position its own value. With 9 * 9 * 3, or 243, values the started correction runs
  // from 1.0 to about 1.242 and the other from 5.0 to about 5.242, so a wrong or shifted copy
  // cannot compare equal.
  const auto ramp = [](std::size_t count, float start) {
    auto values = std::make_shared<std::vector<float>>(count);
    for (std::size_t i = 0; i < count; ++i) (*values)[i] = start + 0.001f * static_cast<float>(i);
    return values;
  };
  const auto started = ramp(std::size_t{kSide} * kSide * 3, 1.0f);
  const auto other = ramp(started->size(), 5.0f);
  const std::span<const float> whole(*started);
  struct Case {
    const char* name;
    bool start;
    std::span<const float> taken;
    std::int32_t side;
  };
  // The third row is the subtle one: it begins at the same address as the started correction but
  // covers 192 of its 243 values, so matching the address alone would hand over a copy of the
  // wrong length.
  const std::vector<Case> cases = {
      {"the started correction", true, whole, kSide},
      {"another correction of its size", true, std::span<const float>(*other), kSide},
      {"the start of it at a smaller side", true, whole.first(std::size_t{8} * 8 * 3), 8},
      {"nothing started", false, whole, kSide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorrectionCopyAhead copy;
    if (c.start) copy.Start(started, whole, kSide);
    DefaultInitFloats taken;
    copy.Take(c.taken, c.side, taken);
    // Must hold before the comparison below, which takes its length from `taken` and would read
    // past the source if that were longer.
    ASSERT_EQ(taken.size(), c.taken.size());
    EXPECT_EQ(taken.capacity(), taken.size());
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), c.taken.begin()));
    // Taken once: a second take copies afresh.
    DefaultInitFloats again;
    copy.Take(c.taken, c.side, again);
    // Giving both ends of both ranges makes this check the length too.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), c.taken.begin(), c.taken.end()));
  }
}

}  // namespace
}  // namespace quorbelix::native
