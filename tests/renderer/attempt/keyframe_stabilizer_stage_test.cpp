/*
 * Exercises the keyframe stabilizer at two levels. The first group calls RunKeyframeStabilizer
 * directly with a scripted preparation and edit-flow estimate, and judges it by the outcome and by
 * the summary line in the captured log. The second sends a photograph through the attempt stages
 * from localisation to StabilizeAttemptKeyframes and compares the decode before and after.
 * Counters raised on worker threads are atomic, since the test thread reads them too. In these
 * tests a run that completes logs one summary line even when nothing was applied, while a skipped,
 * cancelled or thrown run logs none.
 */
#include "renderer/attempt/keyframe_stabilizer_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/renderer/attempt/attempt_stages_fixture.h"
#include "tests/renderer/support/reference_crops.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

// Shares name frames, while the preparation and the log use the distance from this frame: 36
// becomes -4, 40 becomes 0 and 44 becomes 4.
constexpr std::int64_t kCentre = 40;

// Where each pixel of the current crop reads a keyframe that did not move.
cv::Mat IdentityMap() {
  cv::Mat map(512, 512, CV_32FC2);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) map.at<cv::Vec2f>(y, x) = {static_cast<float>(x), static_cast<float>(y)};
  }
  return map;
}

std::vector<float> Flat(std::size_t count, float value) { return std::vector<float>(count, value); }

// A stage over keyframes around frame 40: the preparation accepts a keyframe with textured
// references unless a reason is scripted for its offset, and the edit-flow estimate writes
// constant fields unless a test replaces it.
class KeyframeStabilizerStage : public ::testing::Test {
 protected:
  // The defaults describe a frame that can be stabilised: inputs ready, an amount above zero, a
  // shot around the centre frame. A test adds shares and then changes the one condition it is
  // about.
  KeyframeStabilizerStage() {
    context_.settings.strength = 50.0;
    context_.settings.interval = 4;
    context_.amount = 0.4;
    context_.shot = {0, 96};
    context_.centre_frame = kCentre;
    context_.inputs_ready = true;
    context_.build_depth = [](FaceDepth& depth) {
      // Comes back in the summary line as depth_confidence=0.750000.
      depth.reliability = 0.75;
      return Status::Ok();
    };
    KeyframeStageContext& stage = context_.stage;
    // An empty return value accepts the keyframe, any other is the reason for its rejection. `out`
    // is filled in both cases, so a rejected keyframe carries usable references too, and it is up
    // to the stage to keep them out of the blend.
    stage.prepare = [this](std::int32_t offset, double weight, KeyframeGeneration& out, std::string& text) {
      ++prepared_;
      out = KeyframeGeneration{};
      out.offset = offset;
      out.weight = weight;
      out.input.spatial_reference = testing::TexturedReference(1.0F);
      out.input.neutral_reference = testing::TexturedReference(0.0F);
      out.generation_map = map_;
      // Only the centre frame gets a trust mask. Its constant 0.25 is where the reported frame
      // trust comes from; without a share for frame 40 the line says "none".
      if (offset == 0) out.trust_mask = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.25));
      text = "prepared";
      return reasons_.contains(offset) ? reasons_.at(offset) : std::string();
    };
    stage.stage_cancelled = [this](const char*) { return cancelled_; };
    KeyframeWorkerContext& w = stage.workers;
    // Both cache pointers name the same member. Members are constructed before this body runs, so
    // their addresses can be taken although they are declared further down.
    w.reference_cache = &references_;
    w.decoded_cache = &references_;
    w.stale = [] { return false; };
    w.epoch_current = [] { return true; };
    w.estimate_edit_flow = [this](const cv::Mat&, const cv::Mat&, bool, cv::Mat& forward, cv::Mat& backward,
                                  const CancelCallback&) -> Status {
      // Counted before the scripted throw, so a worker that fails still shows in `flows_`.
      ++flows_;
      if (throw_in_flow_) throw std::runtime_error("flow threw");
      // The four constants differ, so the packed result (1, 2, 3, 4) shows which channel came from
      // which field and axis.
      forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(1.0, 2.0));
      backward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(3.0, 4.0));
      return Status::Ok();
    };
    context_.payloads = {&edited_rgb_, &edited_visibility_, &neutral_rgb_, &neutral_visibility_};
  }

  // Begins with an empty list, so a second call within a test replaces the shares and does not add
  // to them.
  void Shares(std::vector<KeyframeShare> shares) {
    context_.shares = KeyframeShares{};
    for (const KeyframeShare& share : shares) context_.shares.entries[context_.shares.count++] = share;
  }

  std::vector<std::string> SummaryLines() {
    std::vector<std::string> found;
    for (const std::string& line : log_.Lines()) {
      const std::size_t at = line.find("render keyframe_stabilizer strength=");
      // Cuts off whatever the log puts before the marker, so a test can compare the text from its
      // first character.
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }
  // The one summary line, or empty.
  std::string Line() {
    const std::vector<std::string> found = SummaryLines();
    // The log keeps the lines of earlier runs, so this suits tests that complete one run. Tests
    // that complete several take the last of SummaryLines().
    EXPECT_LE(found.size(), 1u);
    return found.empty() ? std::string() : found.front();
  }

  // The same `outcome_` goes in at each call without a reset here. A test that compares runs has
  // to copy it before the next one.
  Status Run() { return RunKeyframeStabilizer(context_, outcome_); }

  testing::CapturedDiagnosticLog log_;
  KeyframeStabilizerContext context_;
  KeyframeStabilizerOutcome outcome_;
  cv::Mat map_ = IdentityMap();
  // Keyed by offset, not by frame number; an offset without an entry is accepted.
  std::map<std::int32_t, std::string> reasons_;
  std::atomic<int> prepared_{0};
  std::atomic<int> flows_{0};
  std::atomic<bool> throw_in_flow_{false};
  bool cancelled_ = false;
  inference::DecodedResultCache references_{512ULL << 20};
  std::vector<float> edited_rgb_ = Flat(512 * 512 * 3, 0.5F);
  std::vector<float> edited_visibility_ = Flat(64 * 64, 1.0F);
  std::vector<float> neutral_rgb_ = Flat(512 * 512 * 3, 0.5F);
  std::vector<float> neutral_visibility_ = Flat(64 * 64, 1.0F);
};

// The line must not depend on there being any keyframe: it still gives the settings, the shot and
// an empty share list, and ends with an OK status.
TEST_F(KeyframeStabilizerStage, WithNoSharesTheSummaryStillReportsNothingApplied) {
  ASSERT_TRUE(Run().ok());
  const std::string line = Line();
  // rfind with position 0 matches at the start of the line only. The size share agrees with the
  // constructor's values: amount 0.4 at strength 50 of 100 gives 0.4 / 0.5 = 0.8.
  EXPECT_EQ(line.rfind("render keyframe_stabilizer strength=50.000000 size_share=0.800000 placement=every_n "
                       "manual_keyframes=0 interval=4 offset=0 region=0 ",
                       0),
            0u)
      << line;
  EXPECT_NE(
      line.find(" shot=0,96 unknown_boundaries=0 shares= keyframe_frame_trust=none keyframes=0 applied=0 "),
      std::string::npos)
      << line;
  // Looks for entries such as " k-4=" or " k0=". The fields " keyframe_frame_trust=" and "
  // keyframes=" do not match, because a digit or a minus sign has to follow the k.
  EXPECT_FALSE(std::regex_search(line, std::regex(" k-?[0-9]+=")));
  EXPECT_EQ(line.find("rejected="), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 10), " status=ok");
  EXPECT_FALSE(outcome_.applied);
  EXPECT_FALSE(outcome_.publication_blocked);
  EXPECT_EQ(prepared_, 0);
}

TEST_F(KeyframeStabilizerStage, FailedInputsPrepareNoKeyframeButStillSummarise) {
  // Neither share is for frame 40, so no trust mask could be reported here even if the inputs were
  // ready.
  Shares({{36, 0.5, 1.0, 0.5}, {44, 0.5, 1.0, 0.5}});
  context_.inputs_ready = false;
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(prepared_, 0);
  EXPECT_NE(Line().find(" shares=-4:0.500000,4:0.500000 keyframe_frame_trust=none keyframes=0 applied=0 "),
            std::string::npos);
}

// With a zero amount (a face below the size share's threshold) no keyframe could change the face:
// none is prepared and no worker runs, and the line still lists the frame's shares.
TEST_F(KeyframeStabilizerStage, AZeroAmountPreparesNoKeyframe) {
  // Frame 40 has a share this time, yet its trust is still "none": the trust comes from the
  // prepared keyframe, and none is prepared.
  Shares({{36, 0.5, 1.0, 0.5}, {40, 0.5, 1.0, 0.5}});
  context_.amount = 0.0;
  // Asks for the edit flow, so that zero estimates can only be due to the amount and not to a
  // switch that was off.
  context_.edit_flow_wanted = true;
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(prepared_, 0);
  EXPECT_EQ(flows_, 0);
  EXPECT_FALSE(outcome_.applied);
  const std::string line = Line();
  EXPECT_NE(line.find(" size_share=0.000000 "), std::string::npos) << line;
  EXPECT_NE(line.find(" shares=-4:0.500000,0:0.500000 keyframe_frame_trust=none keyframes=0 applied=0 "),
            std::string::npos)
      << line;
}

// The motion steps measured ahead read the face depth, so they start once it is built and before
// the first keyframe is prepared; a stage that prepares no keyframe starts none.
TEST_F(KeyframeStabilizerStage, MotionStepsStartAheadAfterTheDepthAndOnlyForKeyframesToPrepare) {
  std::vector<std::string> events;
  context_.build_depth = [&events](FaceDepth& depth) {
    events.push_back("depth");
    depth.reliability = 0.75;
    return Status::Ok();
  };
  // Records what it can see at the moment it is called: the finished depth in the context and the
  // number of keyframes prepared so far. One string thus proves both halves of the order.
  context_.measure_ahead = [this, &events] {
    events.push_back("ahead reliability=" + std::to_string(context_.depth.reliability) +
                     " prepared=" + std::to_string(prepared_.load()));
  };
  Shares({{36, 0.5, 1.0, 0.5}, {40, 0.5, 1.0, 0.5}});
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(events, (std::vector<std::string>{"depth", "ahead reliability=0.750000 prepared=0"}));
  EXPECT_EQ(prepared_, 2);

  // Each entry removes one of the conditions for preparing a keyframe. The loop first restores all
  // three, so a case does not inherit the change made by the one before it.
  for (const auto& [name, arrange] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"zero amount", [this] { context_.amount = 0.0; }},
           {"inputs not ready", [this] { context_.inputs_ready = false; }},
           {"no shares", [this] { Shares({}); }}}) {
    SCOPED_TRACE(name);
    events.clear();
    context_.amount = 0.4;
    context_.inputs_ready = true;
    Shares({{36, 0.5, 1.0, 0.5}});
    arrange();
    ASSERT_TRUE(Run().ok());
    // "depth" must be missing as well: a stage with nothing to prepare does not build the face
    // depth either.
    EXPECT_TRUE(events.empty());
  }
}

// Every keyframe rejected: the line lists each with its reason; only a retryable reason keeps the
// frame from the completed-result cache.
TEST_F(KeyframeStabilizerStage, AllRejectedListsEveryOffsetAndOnlyARetryableReasonBlocksPublication) {
  struct Case {
    std::map<std::int32_t, std::string> reasons;
    const char* rejected;
    bool blocked;
  };
  // The second case pairs a final reason with a retryable one: "appearance" alone would let the
  // frame be published, and the added "flow" is enough to block it.
  const Case cases[] = {
      {{{-4, "appearance"}, {4, "face-association"}},
       " rejected=offset-4=appearance offset4=face-association ",
       false},
      {{{-4, "appearance"}, {4, "flow"}}, " rejected=offset-4=appearance offset4=flow ", true},
      {{{-4, "decode-or-provider"}, {4, "unavailable"}},
       " rejected=offset-4=decode-or-provider offset4=unavailable ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejected);
    Shares({{36, 0.5, 0.9, 0.5}, {44, 0.5, 0.8, 0.5}});
    reasons_ = c.reasons;
    ASSERT_TRUE(Run().ok());
    // The loop runs the stage once per case and the log keeps all the lines, so the last one
    // belongs to this case.
    const std::string line = SummaryLines().back();
    EXPECT_NE(line.find(" keyframes=0 applied=0 "), std::string::npos) << line;
    EXPECT_NE(line.find(c.rejected), std::string::npos) << line;
    // The fields after the offset are the second and third number of the share, the reason, the
    // preparation's text and the time: " k-4=0.500000:0.900000:appearance:prepared:ms=".
    EXPECT_NE(line.find(" k-4=0.500000:0.900000:" + c.reasons.at(-4) + ":prepared:ms="), std::string::npos)
        << line;
    EXPECT_EQ(outcome_.publication_blocked, c.blocked);
    EXPECT_FALSE(outcome_.applied);
    EXPECT_EQ(flows_, 0);  // a rejected keyframe never gets a worker
  }
}

TEST_F(KeyframeStabilizerStage, AcceptedKeyframesReplaceThePayloadsAndCarryTheirEditFlow) {
  Shares({{40, 0.6, 1.0, 0.6}, {44, 0.4, 1.0, 0.4}});
  context_.edit_flow_wanted = true;
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(flows_, 2);
  EXPECT_TRUE(outcome_.applied);
  EXPECT_EQ(outcome_.accepted, 2);
  // Asserted before the contents are compared, since a payload of the wrong size would also count
  // as different.
  ASSERT_EQ(outcome_.payloads[0].size(), edited_rgb_.size());
  EXPECT_NE(outcome_.payloads[0], edited_rgb_);
  ASSERT_TRUE(outcome_.frame_trust.has_value());
  // The trust of the keyframe at offset 0 alone; the one at +4 has no trust mask and does not
  // alter the value.
  EXPECT_DOUBLE_EQ(*outcome_.frame_trust, 0.25);
  ASSERT_EQ(outcome_.edit_flow.type(), CV_32FC4);
  // Channels 0 and 1 hold the forward field, 2 and 3 the backward one. Both keyframes carry the
  // same constants, so weighting them changes nothing: 0.6 * 1 + 0.4 * 1 = 1 and 0.6 * 4 + 0.4 * 4
  // = 4. The tolerance allows for rounding.
  const cv::Vec4f carried = outcome_.edit_flow.at<cv::Vec4f>(256, 256);
  EXPECT_NEAR(carried[0], 1.0F, 1e-5F);
  EXPECT_NEAR(carried[3], 4.0F, 1e-5F);
  EXPECT_GT(outcome_.edit_flow_amount, 0.0);
  EXPECT_GT(outcome_.face_amount, 0.0);
  EXPECT_FALSE(outcome_.publication_blocked);
  const std::string line = Line();
  EXPECT_NE(line.find(" depth_confidence=0.750000 "), std::string::npos) << line;
  EXPECT_NE(line.find(" shares=0:0.600000,4:0.400000 keyframe_frame_trust=0.250000 keyframes=2 applied=1 "),
            std::string::npos)
      << line;
  // The two colons in a row enclose an empty reason, which is how an accepted keyframe appears.
  EXPECT_NE(line.find(" k0=0.600000:1.000000::prepared:flows_ms="), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 10), " status=ok");
}

TEST_F(KeyframeStabilizerStage, AMovingEditSkipsTheStageWithoutALine) {
  Shares({{40, 1.0, 1.0, 1.0}});
  context_.moving = true;
  ASSERT_TRUE(Run().ok());
  EXPECT_TRUE(outcome_.skipped);
  // The frame was left without stabilisation, so although the status is OK it must not be stored
  // as a completed result.
  EXPECT_TRUE(outcome_.publication_blocked);
  EXPECT_EQ(prepared_, 0);
  EXPECT_EQ(Line(), "");
}

// The exception must not leave the worker: it becomes the reason "edit-flow" for that keyframe,
// the other one is still measured, and the stage returns OK.
TEST_F(KeyframeStabilizerStage, AThrowingWorkerRejectsItsKeyframeAndTheStageGoesOn) {
  Shares({{36, 0.5, 1.0, 0.5}, {44, 0.5, 1.0, 0.5}});
  context_.edit_flow_wanted = true;
  throw_in_flow_ = true;
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(flows_, 2);
  EXPECT_TRUE(outcome_.publication_blocked);  // "edit-flow" is retryable
  EXPECT_NE(Line().find(" keyframes=0 applied=0 "), std::string::npos);
  EXPECT_NE(Line().find(" rejected=offset-4=edit-flow offset4=edit-flow "), std::string::npos) << Line();
}

TEST_F(KeyframeStabilizerStage, AKeyframeItsWorkerRejectsIsBlendedAsIfItsPreparationHadRejectedIt) {
  Shares({{40, 0.6, 1.0, 0.6}, {44, 0.4, 1.0, 0.4}});
  context_.edit_flow_wanted = true;
  // The keyframe at +4 shows another face image, and its edit flow fails whenever it is measured.
  const auto other_face = testing::TexturedReference(0.25F);
  // Held by value, because the member is overwritten next. A wrapper that went through the member
  // would end up calling itself.
  const auto prepare = context_.stage.prepare;
  context_.stage.prepare = [prepare, other_face](std::int32_t offset, double weight, KeyframeGeneration& out,
                                                 std::string& text) {
    const std::string reason = prepare(offset, weight, out, text);
    // Replaced in both runs, so the rejected keyframe holds a face that would visibly change the
    // blend if any of it got in.
    if (offset == 4) out.input.spatial_reference = other_face;
    return reason;
  };
  const auto estimate = context_.stage.workers.estimate_edit_flow;
  context_.stage.workers.estimate_edit_flow =
      [estimate, other_face](const cv::Mat& edited, const cv::Mat& neutral, bool refine, cv::Mat& forward,
                             cv::Mat& backward, const CancelCallback& cancel) {
        // Recognises the keyframe by the address of its image buffer, which works as long as the
        // worker passes that buffer on without copying it. The capture keeps the reference alive.
        if (edited.ptr<float>() == other_face->decode.rgb.data())
          return Status::Error(StatusCode::kInternal, "x");
        return estimate(edited, neutral, refine, forward, backward, cancel);
      };
  std::vector<KeyframeStabilizerOutcome> outcomes;
  for (const bool by_preparation : {true, false}) {
    SCOPED_TRACE(by_preparation ? "rejected by its preparation" : "rejected by its worker");
    reasons_.clear();
    // In the first run the preparation turns +4 down, so its flow is not measured. In the second
    // it is accepted and the failing estimate rejects it in the worker.
    if (by_preparation) reasons_[4] = "appearance";
    ASSERT_TRUE(Run().ok());
    EXPECT_EQ(outcome_.accepted, 1);
    EXPECT_TRUE(outcome_.applied);
    outcomes.push_back(outcome_);
  }
  // Compared without tolerance: the share of 0.4 that belonged to the rejected keyframe must be
  // handled identically in both runs.
  for (std::size_t i = 0; i < outcomes[0].payloads.size(); ++i)
    EXPECT_EQ(outcomes[1].payloads[i], outcomes[0].payloads[i]);
  EXPECT_EQ(outcomes[1].face_amount, outcomes[0].face_amount);
  // The infinity norm is the largest single difference, so 0 means that all the values agree.
  EXPECT_EQ(cv::norm(outcomes[1].edit_flow, outcomes[0].edit_flow, cv::NORM_INF), 0.0);
  // Guards against a hollow match, in which both runs had simply left the payloads unblended.
  EXPECT_NE(outcomes[0].payloads[0], edited_rgb_);
}

TEST_F(KeyframeStabilizerStage, AThreadThatCannotStartLeavesTheStageAfterEveryStartedWorkerJoined) {
  Shares({{36, 0.4, 1.0, 0.4}, {40, 0.3, 1.0, 0.3}, {44, 0.3, 1.0, 0.3}});
  context_.edit_flow_wanted = true;
  std::atomic<bool> refused{false};
  std::atomic<int> finished{0};
  int starts = 0;
  context_.stage.start_thread = [&](std::function<void()> body) {
    if (++starts == 2) {
      // Set before the throw: the first worker spins until it sees this flag, and joining it would
      // otherwise not end.
      refused = true;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The first worker cannot finish before the second start has been refused, so it is certain to
    // be running when the exception is raised. `finished` is 1 after the catch only if the stage
    // waited for it.
    return std::jthread([&refused, &finished, body = std::move(body)] {
      while (!refused.load()) std::this_thread::yield();
      body();
      ++finished;
    });
  };
  try {
    static_cast<void>(Run());
    ADD_FAILURE() << "the refused start was not raised";
  } catch (const std::system_error& error) {
    // The exception thrown above carries no text of its own, so this prefix has to be added on the
    // way out of the stage.
    EXPECT_EQ(std::string(error.what()).rfind("thread constructor failed", 0), 0u) << error.what();
    EXPECT_EQ(finished, 1);  // the worker started first was joined before the failure left
  }
  // The second keyframe was prepared before its thread was refused; the third is not reached.
  EXPECT_EQ(prepared_, 2);
  EXPECT_EQ(Line(), "");
}

TEST_F(KeyframeStabilizerStage, ACancelledKeyframeOfAStaleAttemptStopsTheStageWithoutALine) {
  Shares({{36, 0.5, 1.0, 0.5}, {44, 0.5, 1.0, 0.5}});
  // The share at -4 comes first. With stage_cancelled answering true, its "cancelled" reason ends
  // the stage at once, which leaves one preparation and not two.
  reasons_[-4] = "cancelled";
  cancelled_ = true;
  EXPECT_EQ(Run().code, StatusCode::kCancelled);
  EXPECT_EQ(prepared_, 1);
  EXPECT_EQ(Line(), "");
}

}  // namespace
}  // namespace quorbelix::native

namespace quorbelix::testing {
namespace {

using native::AttemptState;
using native::StageResult;

// Frame 0 of a clip 0..8 with a keyframe every 4 frames, through localisation, the decodes and the
// keyframe stabilizer; `committed` is the edited decode the stabilizer was handed.
class KeyframeStabilizerAttempt : public AttemptStagesFixture {
 protected:
  // With `window`, the neighbour window fetches the frames the keyframes need from the host.
  Outcome RunStabilizer(bool small_faces, bool& applied, bool window = false) {
    // `applied` is written after the run. The tests start it at the opposite of what they expect,
    // so a callback that did not run would be noticed.
    arguments_.clip_first_frame = 0.0;
    arguments_.clip_last_frame = 8.0;
    // Runs as a stage of its own between the source preparation and the later decisions, so that
    // the stages after it already see the keyframe settings.
    const auto keyframes_on = [small_faces, window](AttemptState& state) {
      state.settings.keyframe_stabilizer = 100.0;
      state.settings.keyframe_interval = 4;
      state.settings.keyframe_placement_rule.interval = 4;
      state.settings.keyframe_small_faces = small_faces ? 1 : 0;
      if (window) {
        state.keyframe_offsets = {0, 4};
        state.frame_window = {0.0, 8.0};
      }
      return StageResult::kNext;
    };
    // Both arms are wrapped in Stage to give the conditional a single type. Without a window the
    // place is taken by a stage that does nothing.
    const Stage neighbours = window ? Stage(native::AcquireNeighbourWindow)
                                    : Stage([](AttemptState&) { return StageResult::kNext; });
    return Run({native::LocaliseFace, native::PrepareAttemptSource, keyframes_on, native::DecideUhdDetail,
                neighbours, native::DecodeNeutral, native::DecodeEdited,
                [this](AttemptState& state) {
                  // Taken directly before the stabilizer. Holding the shared pointer keeps the old
                  // decode alive, so later checks can compare both its identity and its size.
                  committed_ = state.decode.edited;
                  if (before_stabilizer_) before_stabilizer_(state);
                  return StageResult::kNext;
                },
                native::StabilizeAttemptKeyframes},
               Settings(1.0), [&applied](AttemptState& state) { applied = state.records.keyframes_applied; });
  }

  std::shared_ptr<const inference::LivePortraitDecodeResult> committed_;
  std::function<void(AttemptState&)> before_stabilizer_;
};

// The frame is its own keyframe: its references are decoded with the model set and blended into
// the committed decode (Stabilize Small Faces gives the photograph's face, smaller than 512 pixels,
// its share). Frame 4 was not fetched by any neighbour window, so it is unavailable, which is final.
TEST_F(KeyframeStabilizerAttempt, TheCurrentFrameAsItsOwnKeyframeReplacesTheCommittedDecode) {
  bool applied = false;
  const Outcome outcome = RunStabilizer(true, applied);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result, StageResult::kNext);
  const auto lines = LinesWith("render keyframe_stabilizer strength=100.000000 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" size_share=1.000000 "), std::string::npos) << lines[0];
  // The search must fail here: a face amount of zero would mean that the keyframe had no effect.
  EXPECT_EQ(lines[0].find(" face_amount=0.000000 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" shot=0,8 unknown_boundaries=0 shares=0:0.833333,4:0.166667 "
                          "keyframe_frame_trust=1.000000 keyframes=1 applied=1 "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" k4=0.166667:1.000000:unavailable:0.000000:0.000000:"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" rejected=offset4=unavailable status=ok"), std::string::npos) << lines[0];
  EXPECT_TRUE(applied);
  ASSERT_TRUE(outcome.edited);
  // Compares pointers: the stage has to hand on a new decode and leave the committed one as it
  // was.
  EXPECT_NE(outcome.edited, committed_);
  EXPECT_EQ(outcome.edited->rgb.size(), committed_->rgb.size());
}

// The stage's inputs made ahead while the decodes run give the blend and the line (but for its
// times) the stage gives when it makes them itself.
TEST_F(KeyframeStabilizerAttempt, InputsMadeAheadGiveWhatTheStageMakesItself) {
  const auto run = [this](bool made_ahead) {
    // A new renderer for each run, so that the second cannot draw on what the first one holds.
    renderer_ = MakeRenderer(clock_);
    // The log goes on across both runs, so the check is for exactly one line more than before.
    const std::size_t before = LinesWith("render keyframe_stabilizer strength=").size();
    bool kept = false;
    before_stabilizer_ = [&kept, made_ahead](AttemptState& state) {
      // Noted before the reset: in both runs the decodes must have made the inputs. The second run
      // then drops them, which forces the stage to make its own.
      kept = state.keyframe_inputs_ahead != nullptr;
      if (!made_ahead) state.keyframe_inputs_ahead.reset();
    };
    bool applied = false;
    const Outcome outcome = RunStabilizer(true, applied, true);
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(kept) << "the decodes made no inputs ahead";
    EXPECT_TRUE(applied);
    const auto lines = LinesWith("render keyframe_stabilizer strength=");
    EXPECT_EQ(lines.size(), before + 1);
    // Blanks the measured times, for example "flows_ms=3.1" to "flows_ms=", since they differ from
    // run to run. The check for an empty list avoids back() on no lines.
    const std::string line =
        lines.empty() ? std::string() : std::regex_replace(lines.back(), std::regex("ms=[0-9.]+"), "ms=");
    return std::pair{outcome.edited ? outcome.edited->rgb : std::vector<float>(), line};
  };
  // The next frame a little to the right, so that its motion step measures a motion.
  const FakeFrame photo = Photo();
  // Each pixel reads three columns to its left, which moves the picture three pixels to the right:
  // x = 10 takes column 7. The first columns repeat column 0, because x - 3 is held at 0.
  neighbours_[1.0] = FakeFrame::Make(
      photo.bounds, 4, false, [&photo](int x, int y, int c) { return photo.At(std::max(x - 3, 0), y, c); });
  for (const double time : {2.0, 3.0, 4.0, 5.0}) neighbours_[time] = photo;
  const auto ahead = run(true);
  const auto in_stage = run(false);
  EXPECT_EQ(ahead.second, in_stage.second);
  // Two empty results would compare equal, so there has to be a decode before the comparison means
  // anything.
  ASSERT_FALSE(ahead.first.empty());
  EXPECT_TRUE(ahead.first == in_stage.first) << "the blended decode differs";
}

// Without Stabilize Small Faces the photograph's face gets no keyframe share: the stage decides so
// before it decodes any keyframe, and the committed decode stays the frame's generation.
TEST_F(KeyframeStabilizerAttempt, ASmallFaceKeepsTheCommittedDecodeWithoutPreparingKeyframes) {
  bool applied = true;
  const Outcome outcome = RunStabilizer(false, applied);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result, StageResult::kNext);
  const auto lines = LinesWith("render keyframe_stabilizer strength=100.000000 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" size_share=0.000000 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" shares=0:0.833333,4:0.166667 keyframe_frame_trust=none keyframes=0 applied=0 "),
            std::string::npos)
      << lines[0];
  // No entry for offset 0 means that the keyframe was not even tried, as opposed to tried and
  // rejected.
  EXPECT_EQ(lines[0].find(" k0="), std::string::npos) << lines[0];
  EXPECT_FALSE(applied);
  // The same object, not just equal contents.
  EXPECT_EQ(outcome.edited, committed_);
}

}  // namespace
}  // namespace quorbelix::testing
