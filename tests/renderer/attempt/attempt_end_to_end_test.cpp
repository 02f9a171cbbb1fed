// One whole approved render attempt on the bundled photograph through FakeHost, with the
// installed stand-in model set: the main road from the rights gate to the completion line. Then a
// 4K image sequence made from the photograph, rendered with every temporal control on: the
// photograph is enlarged so that the face's 512 crop covers more than 576 frame pixels (UHD detail
// and full source preservation take part) and drifts slowly from frame to frame.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "detail/flow/dense_flow_pair.h"
#include "imaging/task_group.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/edited_decode_ahead.h"
#include "rights/certification.h"
#include "tests/renderer/attempt/attempt_stages_fixture.h"
#include "tests/renderer/support/photo_sequence.h"

namespace quorbelix::native {
namespace {

using testing::FakeHost;

std::string ValidReceipt() {
  std::string text;
  EXPECT_EQ(rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {"photo", {}}}, text),
            rights::ReceiptStatus::kOk);
  return text;
}

class AttemptEndToEndTest : public testing::AttemptStagesFixture {
 protected:
  struct Render {
    FakeHost::Record record;
    std::vector<float> output;
    PixelBounds pasted;  // the host rectangle the final paste changed
  };

  AttemptEndToEndTest() {
    MakeProductionRenderer();
    arguments_.render_rect = source_.bounds;
    arguments_.sequential = true;
  }

  // A renderer with empty caches that runs the production stages; the paste-back stage also
  // reports what it changed, and `before_edited` runs as the edited decode stage starts.
  void MakeProductionRenderer(std::function<void(AttemptState&)> before_edited = {}) {
    AttemptStages stages = ProductionAttemptStages();
    if (before_edited) {
      stages.edited_decode = [before_edited, edited = stages.edited_decode](AttemptState& state) {
        before_edited(state);
        return edited(state);
      };
    }
    stages.paste_back = [this, paste_back = stages.paste_back](AttemptState& state) {
      const StageResult result = paste_back(state);
      pasted_ = state.paste.changed;
      return result;
    };
    renderer_ = testing::MakeRenderer(clock_, MakeRenderAttempt(std::move(stages)));
    renderer_->SetRightsContext(ValidReceipt(), "photo", "locator-photo");
  }

  // The log's lines from `first` on, with every measured time (a field whose name ends in "ms")
  // blanked; without the adaptive-preview lines, whose process-wide samples grow with each render,
  // and the flow scope's summary, whose GPU retry deferral follows the wall clock.
  std::vector<std::string> UntimedLinesFrom(std::size_t first) {
    static const std::regex kTime("([A-Za-z0-9_]*ms)=[-+0-9.e]+");
    const std::vector<std::string> lines = log_.Lines();
    std::vector<std::string> out;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (lines[i].rfind("adaptive", 0) == 0 || lines[i].rfind("optical_flow backend=", 0) == 0) continue;
      out.push_back(std::regex_replace(lines[i], kTime, "$1="));
    }
    return out;
  }

  // One host render call of the photograph through the renderer's retry loop; the output starts
  // grey.
  Render Execute() {
    FakeHost host;
    host.AddSourceFrame(0.0, source_);
    host.SetSettings(Settings(1.0));
    return Execute(host,
                   testing::FakeFrame::Make(source_.bounds, 4, false, [](int, int, int) { return 0.5f; }));
  }
  // One host render call of `host`'s frames into `output`.
  Render Execute(FakeHost& host, testing::FakeFrame output) {
    host.SetOutputFrame(std::move(output));
    pasted_ = {};
    Render render;
    render.record = host.Render([&](RenderExchange& exchange) {
      renderer_->Execute(exchange, arguments_);
      return exchange.Result();
    });
    render.output = host.output().pixels;
    render.pasted = pasted_;
    return render;
  }

  testing::ScopedAdmissionOpen admission_;
  PixelBounds pasted_;
};

TEST_F(AttemptEndToEndTest, SmileRenderCompletesChangingOnlyThePastedFace) {
  const Render render = Execute();
  ASSERT_TRUE(render.record.result.ok()) << render.record.result.message;
  const std::vector<std::string> complete = LinesWith("render complete backend=");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].rfind("render complete backend=coreml tier=full paste_back_alignment=source-anchored "
                              "uhd_detail=base512",
                              0),
            0u)
      << complete[0];
  EXPECT_NE(complete[0].find(" decode_gate=sequential-final uhd_detail_gate=sequential-final "
                             "uhd_native_dimension=512 "),
            std::string::npos)
      << complete[0];
  ASSERT_FALSE(render.pasted.empty());
  EXPECT_LT(render.pasted.width() * render.pasted.height(),
            source_.bounds.width() * source_.bounds.height() / 2)
      << "the paste covers the face, not the frame";

  const RenderRect bounds = source_.bounds;
  const auto width = static_cast<std::size_t>(bounds.width());
  std::size_t changed_inside = 0;
  for (std::int32_t y = bounds.y0; y < bounds.y1; ++y) {
    for (std::int32_t x = bounds.x0; x < bounds.x1; ++x) {
      const bool inside = x >= render.pasted.left && x < render.pasted.right && y >= render.pasted.top &&
                          y < render.pasted.bottom;
      for (std::int32_t c = 0; c < 4; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4 + c;
        if (inside) {
          changed_inside += render.output[i] != source_.pixels[i] ? 1 : 0;
        } else {
          ASSERT_EQ(render.output[i], source_.pixels[i]) << x << "," << y << "," << c;
        }
      }
    }
  }
  EXPECT_GT(changed_inside, 1000u) << "the smile must change the face";

  // The same frame and controls again: the completed result is replayed without a decode.
  const std::size_t decodes = LinesWith("-edited elapsed_ms=").size();
  const Render repeat = Execute();
  ASSERT_TRUE(repeat.record.result.ok()) << repeat.record.result.message;
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), decodes);
  EXPECT_EQ(LinesWith("render stage=completed-result-cache event=hit skipped_flow=true").size(), 1u);
  EXPECT_EQ(repeat.output, render.output);
}

// The number after " key=" in `line`; -1 when absent.
double Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1.0;
  return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

class TemporalSequenceEndToEndTest : public AttemptEndToEndTest {
 protected:
  static constexpr int kFrames = 5;  // frames 0..4 of the clip
  static constexpr int kRendered = 2;

  TemporalSequenceEndToEndTest() {
    // The host keeps the frames; the test keeps the rendered one to compare.
    for (int k = 0; k < kFrames; ++k) {
      testing::FakeFrame frame = sequence_.Frame(k);
      if (k == kRendered) rendered_source_ = frame.pixels;
      host_.AddSourceFrame(k, std::move(frame));
    }
    host_.SetSettings(testing::TemporalControlsOn(1.0));
    arguments_.render_rect = {0, 0, sequence_.width, sequence_.height};
    arguments_.frame_time = kRendered;
    arguments_.clip_first_frame = 0.0;
    arguments_.clip_last_frame = kFrames - 1;
    arguments_.host_clip_identity = "sequence";
  }

  Render ExecuteFrame() { return Execute(host_, sequence_.Blank(0.5f)); }

  const testing::PhotoSequence sequence_;
  FakeHost host_;
  std::vector<float> rendered_source_;
};

// The lazy UHD detail preparation starts before the neutral decode, the edited decode runs beside
// the neutral one, and the neutral registration beside both ends: the frame and every line of a
// render of the large face (temporal controls off) are those of the same render from empty caches
// with every task run in turn. A first render sets up what the process makes once (and logs once).
TEST_F(TemporalSequenceEndToEndTest, AnEditedDecodeRunAheadChangesNeitherTheFrameNorTheLines) {
  host_.SetSettings(Settings(1.0));
  ASSERT_TRUE(ExecuteFrame().record.result.ok());
  MakeProductionRenderer();
  ProcessDenseFlowPairCache().Clear();
  const std::uint64_t taken = EditedDecodesTakenAhead();
  const std::uint64_t prepared_ahead = UhdDetailPreparationsTakenAhead();
  const std::size_t together_from = log_.Lines().size();
  const Render together = ExecuteFrame();
  ASSERT_TRUE(together.record.result.ok()) << together.record.result.message;
  EXPECT_EQ(EditedDecodesTakenAhead(), taken + 1);
  EXPECT_EQ(UhdDetailPreparationsTakenAhead(), prepared_ahead + 1);
  const std::vector<std::string> together_lines = UntimedLinesFrom(together_from);

  MakeProductionRenderer();
  ProcessDenseFlowPairCache().Clear();
  const std::size_t in_turn_from = log_.Lines().size();
  Render in_turn;
  {
    const ScopedSequentialTasks sequential;
    in_turn = ExecuteFrame();
  }
  ASSERT_TRUE(in_turn.record.result.ok()) << in_turn.record.result.message;
  EXPECT_EQ(EditedDecodesTakenAhead(), taken + 2);
  EXPECT_EQ(UhdDetailPreparationsTakenAhead(), prepared_ahead + 1)
      << "tasks in turn prepare after the decode";
  EXPECT_TRUE(together.output == in_turn.output) << "the frames differ";
  const std::vector<std::string> in_turn_lines = UntimedLinesFrom(in_turn_from);
  ASSERT_EQ(together_lines.size(), in_turn_lines.size());
  for (std::size_t i = 0; i < together_lines.size(); ++i) EXPECT_EQ(together_lines[i], in_turn_lines[i]);
  EXPECT_EQ(LinesWith("render lazy uhd_detail prepared ").size(), 3u);

  // The neutral registration is measured beside the UHD detail source, which uses it; the lines
  // of the registration, the neutral features and the source still come one after another.
  const auto at = [&together_lines](const std::string& start) {
    for (std::size_t i = 0; i < together_lines.size(); ++i) {
      if (together_lines[i].rfind(start, 0) == 0) return i;
    }
    ADD_FAILURE() << "no line " << start;
    return together_lines.size();
  };
  const std::size_t registration = at("render neural_registration ");
  EXPECT_LT(registration, at("render decoded lazy neutral"));
  EXPECT_LT(at("render decoded lazy neutral"), at("render uhd_feature_landmarks tier=neutral "));
  EXPECT_LT(at("render uhd_feature_landmarks tier=neutral "), at("render lazy uhd_detail support_mask_ms="));
  ASSERT_LT(registration, together_lines.size());
  const std::string& measured = together_lines[registration];
  const std::string& source = together_lines[at("render lazy uhd_detail support_mask_ms=")];
  EXPECT_EQ(Field(measured, "accepted"), 1.0) << measured;
  EXPECT_EQ(Field(source, "alignment_accepted"), 1.0) << source;
  EXPECT_NEAR(Field(source, "alignment_dx"), Field(measured, "dx"), 0.0005) << source;
  EXPECT_NEAR(Field(source, "alignment_dy"), Field(measured, "dy"), 0.0005) << source;
}

// A host cancellation that arrives after the decode ran ahead ends the render at the edited decode
// as it does when the decode runs in turn: no decode line, no commit, the same answer and lines.
TEST_F(TemporalSequenceEndToEndTest, ACancellationAtTheEditedDecodeEndsTheRenderAsInTurn) {
  host_.SetSettings(Settings(1.0));
  ASSERT_TRUE(ExecuteFrame().record.result.ok());
  const auto render = [this](bool in_turn) {
    MakeProductionRenderer([](AttemptState& state) { state.exchange.Cancel(); });
    ProcessDenseFlowPairCache().Clear();
    const std::size_t from = log_.Lines().size();
    std::optional<ScopedSequentialTasks> sequential;
    if (in_turn) sequential.emplace();
    const Render cancelled = ExecuteFrame();
    return std::pair(cancelled, UntimedLinesFrom(from));
  };
  const std::uint64_t taken = EditedDecodesTakenAhead();
  const auto [together, together_lines] = render(false);
  const auto [in_turn, in_turn_lines] = render(true);
  EXPECT_EQ(EditedDecodesTakenAhead(), taken) << "a cancelled stage takes no decode";
  EXPECT_EQ(together.record.result.code, in_turn.record.result.code);
  EXPECT_EQ(together.record.result.message, in_turn.record.result.message);
  EXPECT_TRUE(together.output == in_turn.output);
  EXPECT_EQ(together_lines, in_turn_lines);
  for (const std::string& line : together_lines) {
    EXPECT_EQ(line.find("-edited elapsed_ms="), std::string::npos) << line;
    EXPECT_EQ(line.find("render stage=commit "), std::string::npos) << line;
  }
  EXPECT_FALSE(together_lines.empty());
}

TEST_F(TemporalSequenceEndToEndTest, ALargeDriftingFaceRendersWithEveryTemporalControlOn) {
  const Render render = ExecuteFrame();
  ASSERT_TRUE(render.record.result.ok()) << render.record.result.message;

  // The face is large enough for UHD detail and full source preservation.
  const std::vector<std::string> decisions = LinesWith("render uhd_detail mode=");
  ASSERT_FALSE(decisions.empty());
  EXPECT_GT(Field(decisions.back(), "footprint"), 576.0) << decisions.back();
  EXPECT_EQ(Field(decisions.back(), "preservation"), 1.0) << decisions.back();

  // Each temporal stage writes its line. The hold finds all five frames of the clip, each with
  // the same usable face.
  const std::vector<std::string> hold = LinesWith("render reliability_hold present=");
  ASSERT_EQ(hold.size(), 1u);
  EXPECT_EQ(hold[0].rfind("render reliability_hold present=11111 held=", 0), 0u) << hold[0];
  EXPECT_GE(Field(hold[0], "held"), 0.0) << hold[0];
  EXPECT_GE(Field(hold[0], "mask"), 0.0) << hold[0];
  // Tracking localises the face through the clip. The keyframes of the clip, 0 and 4, share the
  // frame equally; detail consistency and the temporal detail step run.
  const std::vector<std::string> tier = LinesWith("render tier=neural ");
  ASSERT_EQ(tier.size(), 1u);
  EXPECT_NE(tier[0].find(" temporal_mode=1 "), std::string::npos) << tier[0];
  const std::vector<std::string> keyframes = LinesWith("render keyframe_stabilizer strength=100.000000 ");
  ASSERT_EQ(keyframes.size(), 1u);
  EXPECT_NE(keyframes[0].find(" placement=every_n manual_keyframes=0 interval=4 offset=0 "),
            std::string::npos)
      << keyframes[0];
  EXPECT_NE(keyframes[0].find(" shot=0,4 unknown_boundaries=0 shares=-2:0.500000,2:0.500000 "),
            std::string::npos)
      << keyframes[0];
  EXPECT_NE(keyframes[0].find(" status=ok"), std::string::npos) << keyframes[0];
  // Both keyframes are located through the clip's track and the blend is applied.
  EXPECT_EQ(Field(keyframes[0], "keyframes"), 2.0) << keyframes[0];
  EXPECT_NE(keyframes[0].find(" applied=1 "), std::string::npos) << keyframes[0];
  const std::vector<std::string> detail = LinesWith("render detail_consistency mode=1 ");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_NE(detail[0].find(" status=ok"), std::string::npos) << detail[0];
  EXPECT_GE(Field(detail[0], "accepted"), 1.0) << detail[0];
  EXPECT_EQ(Field(detail[0], "rejected"), 0.0) << detail[0];
  const std::vector<std::string> temporal = LinesWith("render stage=temporal_detail elapsed_ms=");
  ASSERT_EQ(temporal.size(), 1u);
  EXPECT_GE(Field(temporal[0], "neighbors"), 1.0) << temporal[0];
  // The drift's motion is measured from both neighbours, and UHD detail is reprojected.
  const std::vector<std::string> motion = LinesWith("render motion_blur mode=2 shutter_angle=180.000000 ");
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_NE(motion[0].find(" previous=1 next=1 "), std::string::npos) << motion[0];
  EXPECT_NE(motion[0].find(" status=ok"), std::string::npos) << motion[0];
  const std::vector<std::string> uhd = LinesWith("render stage=uhd-application elapsed_ms=");
  ASSERT_EQ(uhd.size(), 1u);
  EXPECT_NE(uhd[0].find(" activation=1.000000 applied=true"), std::string::npos) << uhd[0];
  EXPECT_EQ(LinesWith("render feature_references raw_cache_hits=").size(), 1u);
  // Generated detail is added and blurred along the motion.
  const std::vector<std::string> generated = LinesWith("render generated_detail mode=1 ");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_NE(generated[0].find(" status=ok"), std::string::npos) << generated[0];
  EXPECT_EQ(LinesWith("render motion_blur generated_detail gpu_passes=").size(), 1u);

  const std::vector<std::string> complete = LinesWith("render complete backend=");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(
      complete[0].rfind("render complete backend=coreml tier=full paste_back_alignment=source-anchored ", 0),
      0u)
      << complete[0];
  // The face is pulled from the source at the prepared detail's native dimension.
  EXPECT_NE(complete[0].find(" uhd_detail=enhanced "), std::string::npos) << complete[0];
  EXPECT_GT(Field(complete[0], "uhd_native_dimension"), 576.0) << complete[0];
  EXPECT_EQ(LinesWith("render uhd_detail paste-back fallback").size(), 0u);
  EXPECT_EQ(LinesWith("render stage=completed-result-cache event=publication").size(), 1u);

  ASSERT_FALSE(render.pasted.empty());
  EXPECT_LT(render.pasted.width() * render.pasted.height(),
            std::int64_t{sequence_.width} * sequence_.height / 4)
      << "the paste covers the face, not the frame";
  const testing::PhotoSequence::Changes changes =
      sequence_.Compare(render.output, rendered_source_, render.pasted);
  EXPECT_EQ(changes.outside, 0u) << "a sample outside the pasted face changed";
  EXPECT_GT(changes.inside, 10000u) << "the smile must change the face";

  // The same frame and controls again: the completed result is replayed without a decode.
  const std::size_t decodes = LinesWith("-edited elapsed_ms=").size();
  const Render repeat = ExecuteFrame();
  ASSERT_TRUE(repeat.record.result.ok()) << repeat.record.result.message;
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), decodes);
  EXPECT_EQ(LinesWith("render stage=completed-result-cache event=hit").size(), 1u);
  const testing::PhotoSequence::Changes replayed =
      sequence_.Compare(repeat.output, rendered_source_, render.pasted);
  EXPECT_EQ(replayed.outside, 0u);
  EXPECT_GT(replayed.inside, 10000u) << "the replay must paste the edited face";
}

// A replayed completed result is the picture its first render gave, byte for byte, with motion
// blur on and plate grain mixed in, and the replay decodes nothing.
class ReplayEndToEndTest : public TemporalSequenceEndToEndTest {
 protected:
  // The first render's output.
  std::vector<float> ExpectReplayIsFirstRender(double uhd_detail_reprojection,
                                               const std::string& uhd_detail) {
    std::vector<float> first;
    Replay(uhd_detail_reprojection, uhd_detail, first);
    return first;
  }
  void Replay(double uhd_detail_reprojection, const std::string& uhd_detail, std::vector<float>& first) {
    native::RenderSettings settings = testing::TemporalControlsOn(1.0);
    settings.values["plate_grain_mix"] = 0.5;
    settings.values["uhd_detail_reprojection"] = uhd_detail_reprojection;
    host_.SetSettings(settings);
    const Render render = ExecuteFrame();
    ASSERT_TRUE(render.record.result.ok()) << render.record.result.message;
    const std::vector<std::string> complete = LinesWith("render complete backend=");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_NE(complete[0].find(" uhd_detail=" + uhd_detail + " "), std::string::npos) << complete[0];
    ASSERT_EQ(LinesWith("render motion_blur mode=2 ").size(), 1u);
    ASSERT_EQ(LinesWith("render stage=completed-result-cache event=publication").size(), 1u);

    const std::size_t decodes = LinesWith("-edited elapsed_ms=").size();
    ASSERT_GT(decodes, 0u);
    const Render replay = ExecuteFrame();
    ASSERT_TRUE(replay.record.result.ok()) << replay.record.result.message;
    EXPECT_EQ(LinesWith("render stage=completed-result-cache event=hit").size(), 1u);
    EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), decodes) << "the replay must not decode";
    ASSERT_EQ(replay.output.size(), render.output.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < render.output.size(); ++i)
      differ += replay.output[i] != render.output[i] ? 1 : 0;
    EXPECT_EQ(differ, 0u) << "samples of the replay that differ from the first render";
    first = render.output;
  }
};

// UHD detail applied: the face is pulled from the source with the plate grain mixed in. The
// reprojection has blurred its generated share along the velocity, so the paste blurs nothing
// more: the face equals the one of "Invented Detail" alone. That render has other controls, so it
// misses the completed result held for its source and renders again, with every neighbour.
TEST_F(ReplayEndToEndTest, AUhdFrameWithMotionBlurAndGrainReplaysAsRendered) {
  const std::vector<float> first = ExpectReplayIsFirstRender(1.0, "enhanced");
  ASSERT_FALSE(first.empty());
  native::RenderSettings settings = testing::TemporalControlsOn(1.0);
  settings.values["plate_grain_mix"] = 0.5;
  settings.values["motion_blur"] = 1.0;
  host_.SetSettings(settings);
  const Render detail_only = ExecuteFrame();
  ASSERT_TRUE(detail_only.record.result.ok()) << detail_only.record.result.message;
  EXPECT_EQ(LinesWith("render stage=completed-result-cache event=hit").size(), 1u) << "a render of its own";
  const std::vector<std::string> motion = LinesWith("render motion_blur mode=1 ");
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_NE(motion[0].find(" previous=1 next=1 "), std::string::npos) << motion[0];
  EXPECT_TRUE(detail_only.output == first) << "blurred again at the paste, or rendered without neighbours";
}

// Without UHD detail the decoded face is blurred along the crop velocity at the paste.
TEST_F(ReplayEndToEndTest, APlainFrameWithMotionBlurReplaysAsRendered) {
  ExpectReplayIsFirstRender(0.0, "base512");
}

// The mask overlay of a settled frame is repainted from the mask-preview cache without a decode;
// the repaint must show the face the render showed, UHD pull, motion blur and plate grain included.
TEST_F(TemporalSequenceEndToEndTest, AMaskPreviewRepaintIsTheRenderItStandsFor) {
  native::RenderSettings settings = testing::TemporalControlsOn(1.0);
  settings.values["mask_mode"] = 1.0;
  settings.values["mask_overlay"] = 1.0;
  settings.values["plate_grain_mix"] = 0.5;
  host_.SetSettings(settings);
  arguments_.sequential = false;
  const Render render = ExecuteFrame();
  ASSERT_TRUE(render.record.result.ok()) << render.record.result.message;
  ASSERT_EQ(LinesWith("render mask_preview lookup=miss").size(), 1u);
  const std::vector<std::string> uhd = LinesWith("render stage=uhd-application elapsed_ms=");
  ASSERT_EQ(uhd.size(), 1u);
  EXPECT_NE(uhd[0].find(" applied=true"), std::string::npos) << uhd[0];
  ASSERT_EQ(LinesWith("render motion_blur mode=2 ").size(), 1u);

  const std::size_t decodes = LinesWith("-edited elapsed_ms=").size();
  const Render repaint = ExecuteFrame();
  ASSERT_TRUE(repaint.record.result.ok()) << repaint.record.result.message;
  EXPECT_EQ(LinesWith("render mask_preview lookup=hit").size(), 1u);
  EXPECT_EQ(LinesWith("-edited elapsed_ms=").size(), decodes);
  EXPECT_TRUE(repaint.output == render.output) << "the repaint differs from the render";
}

}  // namespace
}  // namespace quorbelix::native
