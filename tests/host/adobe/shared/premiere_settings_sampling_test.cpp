// Premiere settings sampling: the three routes, manual keyframes in both host branches and the
// exact messages of failed requests.

#include "host/adobe/shared/premiere_settings_sampling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/shared/effect_state.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using quorbelix::testing::PremiereGraphHostTest;

// Returns a reference into the generated control table. An unknown name throws, so a misspelled
// control stops the test instead of quietly touching the wrong row.
const generated::ParameterDeclaration& Control(std::string_view name) {
  for (const auto& control : generated::kParameters) {
    if (control.name == name) return control;
  }
  throw std::invalid_argument("no such control");
}

// Drives SamplePremiereSettings against the fake host with two separate sources of values: rows_
// stands for the parameters handed over with the current render, while instance_->keyframes feeds
// what the host answers on checkout. A test picks the source by asking for the context's current
// frame or for another one.
class SettingsSamplingTest : public PremiereGraphHostTest {
 public:
  void SetUp() override {
    PremiereGraphHostTest::SetUp();
    ASSERT_EQ(host_->Send(PF_Cmd_PARAMS_SETUP, {.instance = instance_}).answer, PF_Err_NONE);
    // Copied after PARAMS_SETUP has succeeded. Later edits to rows_ change only the render's
    // parameters, not the instance the host answers from.
    rows_ = instance_->parameters;
    // These point at the elements of rows_, so SetCurrent reaches the sampler without further
    // work; resizing rows_ after this would leave them dangling.
    for (PF_ParamDef& def : rows_) params_.push_back(&def);
    state_ = std::make_shared<ProductionEffectState>();
  }
  void TearDown() override {
    // The state is null when SetUp stopped at its assertion, because GoogleTest still runs
    // TearDown then. Shutdown comes before the base fixture takes down the host.
    if (state_) state_->Shutdown();
    state_.reset();
    PremiereGraphHostTest::TearDown();
  }

  // Sets a current row to a canonical value.
  void SetCurrent(std::string_view name, double canonical) {
    // Converts from canonical to host form. Popups are stored one-based, so canonical 1 becomes 2;
    // other kinds are stored in display units, so 0.5 with a display scale of 100 would become 50.
    const auto& control = Control(name);
    PF_ParamDef& def = rows_[static_cast<std::size_t>(control.host_row)];
    if (control.kind == generated::ParameterKind::kPopup) {
      def.u.pd.value = static_cast<PF_ParamValue>(canonical) + 1;
    } else {
      def.u.fs_d.value = canonical * control.display_scale;
    }
  }
  // Takes the context by value and fills in its pointers here, leaving the caller's copy
  // unchanged. The prepare hook runs before sampling so that it can alter the PF_InData the
  // sampler sees.
  SampledSettings SampleAt(PremiereSettingsContext context, double time,
                           const std::function<void(PF_InData&)>& prepare = {}) {
    SampledSettings result;
    WithInData([&](PF_InData& in) {
      if (prepare) prepare(in);
      context.in_data = &in;
      context.params = params_.data();
      context.state = state_.get();
      result = SamplePremiereSettings(context, time);
    });
    return result;
  }
  // With 5 as the current frame, a request for time 5 reads the render parameters, and any other
  // time has to be resolved by another route.
  PremiereSettingsContext Plain() {
    PremiereSettingsContext context;
    context.current_frame = 5;
    context.timeline_frame = 5;
    context.media_path = "/media/take1.mov";
    return context;
  }

  std::vector<PF_ParamDef> rows_;
  std::vector<PF_ParamDef*> params_;
  std::shared_ptr<ProductionEffectState> state_;
};

TEST_F(SettingsSamplingTest, CurrentFrameReadsTheRenderParameters) {
  SetCurrent("smile", 0.5);
  const auto sampled = SampleAt(Plain(), 5);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  EXPECT_EQ(sampled.settings->values.size(), generated::kParameterCount);
  EXPECT_DOUBLE_EQ(sampled.settings->Number("smile"), 0.5);
  // No checkout shows that the value came from rows_ and not from the host.
  EXPECT_EQ(host_->broker().CallCount("checkout_param"), 0);
}

TEST_F(SettingsSamplingTest, ClassicCheckoutAtTheHostTime) {
  // Time step 1001 at scale 30000: frame 10 is host time 10010, halfway between the keys.
  instance_->time_step = 1001;
  instance_->time_scale = 30000;
  const auto& smile = Control("smile");
  // Host keys hold display units, hence the scale factor. The second key, 20020, is frame 20, so
  // time 10010 interpolates to 10010 / 20020 = 0.5.
  instance_->keyframes[smile.host_row] = {{0, 0.0}, {20020, 1.0 * smile.display_scale}};
  const auto sampled = SampleAt(Plain(), 10);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  EXPECT_NEAR(sampled.settings->Number("smile"), 0.5, 1e-9);
  EXPECT_GT(host_->broker().CallCount("checkout_param"), 0);
  // Each checked-out parameter must be given back to the host.
  EXPECT_EQ(host_->broker().CallCount("checkout_param"), host_->broker().CallCount("checkin_param"));
}

TEST_F(SettingsSamplingTest, FailuresCarryTheirMessages) {
  struct Row {
    const char* name;
    // May change the fixture, the context and the requested time before the sample is taken.
    std::function<void(SettingsSamplingTest&, PremiereSettingsContext&, double&)> arrange;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"retimed without clock asked for another frame",
       [](SettingsSamplingTest&, PremiereSettingsContext& c, double& t) {
         c.single_frame_source = true;
         t = 6;
       },
       "single-frame source"},
      {"host time beyond 32 bits",
       [](SettingsSamplingTest& s, PremiereSettingsContext&, double& t) {
         // 3e6 frames at a step of 1000 give 3e9, above the signed 32-bit limit of 2147483647.
         s.instance_->time_step = 1000;
         t = 3e6;
       },
       "Premiere sample time is out of range."},
      {"not a finite time",
       [](SettingsSamplingTest&, PremiereSettingsContext&, double& t) { t = std::nan(""); },
       "Premiere sample time is out of range."},
      {"checkout refused",
       [](SettingsSamplingTest& s, PremiereSettingsContext&, double&) {
         s.host_->broker().FailFunction("checkout_param", PF_Err_OUT_OF_MEMORY);
       },
       "Premiere parameter checkout failed."},
      {"checked-out value out of range",
       [](SettingsSamplingTest& s, PremiereSettingsContext&, double&) {
         s.instance_->keyframes[Control("smile").host_row] = {{0, 1e6}};
       },
       "Premiere returned an invalid parameter."},
      {"current row of the wrong type",
       [](SettingsSamplingTest& s, PremiereSettingsContext&, double& t) {
         // Only the render's copy of the row is altered, so the time must be 5 for the sampler to
         // look at it.
         s.rows_[static_cast<std::size_t>(Control("smile").host_row)].param_type = PF_Param_CHECKBOX;
         t = 5;
       },
       "Premiere returned an invalid current parameter."},
      {"manual placement without graph keys",
       [](SettingsSamplingTest& s, PremiereSettingsContext&, double& t) {
         // A stabilizer above 0 makes manual placement need its keys, and Plain() sets no graph
         // source to supply them.
         s.SetCurrent("keyframe_placement", 1);
         s.SetCurrent("keyframe_stabilizer", 50);
         t = 5;
       },
       "Premiere could not resolve this clip's Manual Keyframes clock."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilding the host for each row clears injected failures, keyframes and call counts from
    // the row before. TearDown goes first because GoogleTest has already run SetUp once, and its
    // own TearDown closes the last round.
    TearDown();
    SetUp();
    PremiereSettingsContext context = Plain();
    // Differs from current frame 5, so rows that leave the time alone go through checkout.
    double time = 7;
    row.arrange(*this, context, time);
    const auto sampled = SampleAt(context, time);
    EXPECT_FALSE(sampled.settings);
    EXPECT_EQ(sampled.error, row.message);
    // A refused checkout is counted but leaves nothing to check in, hence the allowance of 1. The
    // other rows must balance, including the one whose value is rejected after checkout.
    EXPECT_EQ(host_->broker().CallCount("checkout_param") -
                  (row.message == std::string("Premiere parameter checkout failed.") ? 1 : 0),
              host_->broker().CallCount("checkin_param"));
  }
}

TEST_F(SettingsSamplingTest, SingleFrameSourceCurrentFrameTakesTheCurrentTime) {
  PremiereSettingsContext context = Plain();
  context.single_frame_source = true;
  context.current_frame = 0;
  context.timeline_frame = 12;
  context.edit_snapshot.has_edit_time = true;
  context.edit_snapshot.edit_time = 12;
  const auto sampled = SampleAt(context, 0);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  // The snapshot arrives with edit time 12 and must leave with the sampled time, 0.
  EXPECT_EQ(sampled.settings->edit_snapshot.edit_time, 0);
}

TEST_F(SettingsSamplingTest, ManualKeysInBothHostBranches) {
  SetCurrent("keyframe_placement", 1);
  SetCurrent("keyframe_stabilizer", 0);
  // Manual placement with the stabilizer at 0 reads no keys, even without a graph.
  auto sampled = SampleAt(Plain(), 5);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  EXPECT_TRUE(sampled.settings->manual_keyframe_frames.empty());

  SetCurrent("keyframe_stabilizer", 50);
  PremiereGraphSource graph_source;
  graph_source.manual_keys_queried = true;
  graph_source.manual_keys_valid = true;
  graph_source.manual_key_frames = {2, 9};
  PremiereSettingsContext context = Plain();
  context.graph_source = &graph_source;
  sampled = SampleAt(context, 5);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  EXPECT_EQ(sampled.settings->manual_keyframe_frames, (std::vector<std::int64_t>{2, 9}));

  // Another host reads the row's keys through the parameter utilities: at a time step of 2, keys
  // at 48, 24 and 0 are frames 24, 12 and 0.
  instance_->time_step = 2;
  // The keys are listed in descending order on purpose: the result must come back ascending.
  instance_->keyframes[63] = {{48, 1}, {24, 1}, {0, 1}};
  auto as_other_host = [](PF_InData& in) { in.appl_id = PF_ApplId_AFTER_EFFECTS; };
  sampled = SampleAt(Plain(), 5, as_other_host);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  EXPECT_EQ(sampled.settings->manual_keyframe_frames, (std::vector<std::int64_t>{0, 12, 24}));
  // The injected failure stays in force on this host, so this check comes last.
  host_->broker().FailFunction("PF_KeyIndexToTime", PF_Err_BAD_CALLBACK_PARAM);
  sampled = SampleAt(Plain(), 5, as_other_host);
  EXPECT_EQ(sampled.error, "Premiere could not sample Manual Keyframes.");
}

// ---- the graph route on a retimed clip with a clock ----

class MappedSamplingTest : public SettingsSamplingTest {
 public:
  void SetUp() override {
    ProcessSampleGate().Reset();  // the route line passes the process-wide sample gate
    SettingsSamplingTest::SetUp();
    const int clip = SimpleGraph("/media/take1.mov", 0, 100000);
    // The speed change is what makes the query report the clip as retimed, as asserted below.
    graph().node(clip).properties["ClipNode::ClipSpeed"] = "2";
    const auto& smile = Control("smile");
    auto params = quorbelix::testing::EffectNodeParams();
    // Media ticks 0 -> smile 0, 1000 -> smile 1 (100 ticks a frame).
    params[static_cast<std::size_t>(smile.host_row - 1)].keys = {{0, 0.0}, {1000, smile.display_scale}};
    // Node parameters are indexed one below the host row. They must be in place before the query,
    // since source_ captures the graph as it stands then.
    graph().node(operator_).params = params;
    PremiereGraphQuery query;
    query.media_path = "/media/take1.mov";
    query.read_instance_data = true;
    source_ = Query(query);
    ASSERT_TRUE(source_.clock);
    ASSERT_TRUE(source_.retimed);
  }
  PremiereSettingsContext Mapped() {
    PremiereSettingsContext context = Plain();
    context.mapped = true;
    context.graph_source = &source_;
    return context;
  }
  PremiereGraphSource source_;
};

TEST_F(MappedSamplingTest, OtherFramesComeFromTheMediaNode) {
  quorbelix::testing::CapturedDiagnosticLog log;
  const auto sampled = SampleAt(Mapped(), 3);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  // Frame 3 is media tick 300, and 300 / 1000 gives 0.3.
  EXPECT_NEAR(sampled.settings->Number("smile"), 0.3, 1e-9);
  EXPECT_EQ(host_->broker().CallCount("checkout_param"), 0);
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr("parameter_route=media-node")));
}

TEST_F(MappedSamplingTest, CurrentFrameStillWalksTheGraph) {
  // The node's keys would give 0.5 at frame 5 (500 / 1000), so reading 0.9 proves that the render
  // parameters win for the current frame.
  SetCurrent("smile", 0.9);
  const auto sampled = SampleAt(Mapped(), 5);
  ASSERT_TRUE(sampled.settings) << sampled.error;
  EXPECT_DOUBLE_EQ(sampled.settings->Number("smile"), 0.9);
  // The effect moved to another clip between the render and the request.
  graph().node(operator_).hash = "moved-effect";
  EXPECT_EQ(SampleAt(Mapped(), 5).error, "Premiere parameter graph changed during temporal sampling.");
  EXPECT_EQ(SampleAt(Mapped(), 3).error, "Premiere parameter graph changed during temporal sampling.");
}

TEST_F(MappedSamplingTest, MediaTimeOutOfRange) {
  auto context = Mapped();
  PremiereGraphSource huge = source_;
  // 2^63 is about 9.22e18. Frame 1 is not the current frame, so the request does reach the media
  // time calculation.
  huge.clock->origin_ticks = 1e19;  // beyond 2^63 ticks while the host time stays small
  context.graph_source = &huge;
  EXPECT_EQ(SampleAt(context, 1).error, "Premiere media parameter time is out of range.");
}

}  // namespace
}  // namespace quorbelix::adobe
