// The panel observation record, the state-refresh step and the release settle rule on their own,
// and the interface commands of a Premiere Pro host with the effect linked into this program:
// control visibility, edit registration, the drag-release settle and the state-refresh walk.

#include "host/adobe/shared/edit_observation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/native_ui_observation.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host_sim/simulated_host.h"
#include "renderer/production_renderer.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using generated::kParameters;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives the position in kParameters, which is also the order of PanelValues, and not the host row.
// An unknown name fails the test but returns 0, so the caller goes on with a valid index.
std::size_t IndexOf(std::string_view name) {
  for (std::size_t i = 0; i < kParameters.size(); ++i) {
    if (kParameters[i].name == name) return i;
  }
  ADD_FAILURE() << "no control " << name;
  return 0;
}

// Host rows index effect_->parameters and are what the host reports as changed; use IndexOf for
// vectors of canonical values instead.
int RowOf(std::string_view name) { return kParameters[IndexOf(name)].host_row; }

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) kept.push_back(line);
  }
  return kept;
}

// ---- the observation record ----

using Observation = NativeUIObservation<3>;
using Values = Observation::Values;

// The cases run in order against one record, so each expectation depends on the observations
// accepted before it. A new key or frame resets the comparison and reports no changed controls,
// even when the values differ too.
TEST(NativeUIObservationTest, ResetsChangesAndRejections) {
  Observation record;
  struct Case {
    const char* what;
    std::uint64_t key;
    double frame;
    Values values;
    bool accepted;
    bool reset;
    std::string changed;  // bitset text, highest control first
    std::uint64_t generation;
  };
  // Going from {0, 0, 0} to {0, 5, 6} changes controls 1 and 2, which reads "110" with the highest
  // first. A rejected observation returns generation 0 and leaves the record alone: the last case
  // is compared with {1, 1, 2} from before the rejections and gets generation 6, directly after 5.
  const Case cases[] = {
      {"first observation", 1, 4, {0, 0, 0}, true, true, "000", 1},
      {"same values, same frame", 1, 4, {0, 0, 0}, true, false, "000", 2},
      {"two controls moved", 1, 4, {0, 5, 6}, true, false, "110", 3},
      {"another frame", 1, 7, {1, 1, 1}, true, true, "000", 4},
      {"another key", 2, 7, {1, 1, 2}, true, true, "000", 5},
      {"non-finite frame", 2, kNaN, {1, 1, 2}, false, false, "000", 0},
      {"non-finite value", 2, 7, {1, INFINITY, 2}, false, false, "000", 0},
      {"rejections changed nothing", 2, 7, {1, 1, 3}, true, false, "100", 6},
  };
  for (const Case& c : cases) {
    const Observation::Result result = record.Observe(c.key, c.frame, c.values);
    EXPECT_EQ(result.accepted, c.accepted) << c.what;
    EXPECT_EQ(result.reset, c.reset) << c.what;
    EXPECT_EQ(result.changed.to_string(), c.changed) << c.what;
    EXPECT_EQ(result.generation, c.generation) << c.what;
  }
}

// Being superseded takes two steps: Observe stores the shown values, then ConfirmGeneration ties
// that observation's generation to a stamp. Until both have happened, a render with other values
// is not reported as overtaken.
TEST(NativeUIObservationTest, ARenderIsSupersededOnlyAtTheConfirmedStampOfTheSameKeyAndFrame) {
  Observation record;
  const Values shown{1, 2, 3};
  const Values older{1, 2, 0};
  EXPECT_FALSE(record.RenderIsSuperseded(9, 4, older, 30));  // nothing observed
  const auto observed = record.Observe(9, 4, shown);
  EXPECT_FALSE(record.RenderIsSuperseded(9, 4, older, 30));  // not confirmed yet
  record.ConfirmGeneration(observed.generation + 1, 30);     // not the newest generation
  EXPECT_FALSE(record.RenderIsSuperseded(9, 4, older, 30));
  record.ConfirmGeneration(observed.generation, 30);

  struct Case {
    const char* what;
    std::uint64_t key;
    double frame;
    Values values;
    std::uint64_t stamp;
    bool superseded;
  };
  // After the first row, each case departs from it in one argument, so a failure points at the
  // condition that broke.
  const Case cases[] = {
      {"older values at the stamp", 9, 4, older, 30, true},
      {"the shown values", 9, 4, shown, 30, false},
      {"another stamp", 9, 4, older, 31, false},
      {"stamp 0", 9, 4, older, 0, false},
      {"another key", 8, 4, older, 30, false},
      {"another frame", 9, 5, older, 30, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record.RenderIsSuperseded(c.key, c.frame, c.values, c.stamp), c.superseded) << c.what;
  }
  // A newer observation forgets the confirmation.
  record.Observe(9, 4, shown);
  // The values are the same as before, yet the confirmation is gone: it belongs to one
  // observation, not to the values.
  EXPECT_FALSE(record.RenderIsSuperseded(9, 4, older, 30));
}

TEST(StateRefreshStepTest, WalksTheMultiplesOfOne4096thInsideTheUnitInterval) {
  struct Case {
    double value;
    double next;
  };
  const Case cases[] = {
      {0.0, 1.0 / 4096},    {-0.0, 1.0 / 4096},   {0.5, 2049.0 / 4096},   {4094.0 / 4096, 4095.0 / 4096},
      {4095.0 / 4096, 0.0}, {0.9999, 1.0 / 4096}, {1.0, 1.0 / 4096},      {7.0, 1.0 / 4096},
      {-0.25, 1.0 / 4096},  {kNaN, 1.0 / 4096},   {INFINITY, 1.0 / 4096},
  };
  for (const Case& c : cases) EXPECT_EQ(StateRefreshStep(c.value), c.next) << c.value;
}

// The scale converts the shown value to host units before the comparison: 0.29 * 100 = 29, and
// 31.5 is 2.5 away. The limit is inclusive, as 26.0 against 29 shows, and a NaN on either side
// never settles.
TEST(DragReleaseSettlesTest, WithinThreeHostUnitsOfTheShownValue) {
  struct Case {
    double released;
    double shown;
    double scale;
    bool settles;
  };
  const Case cases[] = {
      {31.5, 29, 1, true},     {32.1, 29, 1, false},     {26.0, 29, 1, true},  {25.9, 29, 1, false},
      {31.5, 0.29, 100, true}, {32.1, 0.29, 100, false}, {kNaN, 29, 1, false}, {29, kNaN, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DragReleaseSettles(c.released, c.shown, c.scale), c.settles) << c.released << " " << c.shown;
  }
}

// The panel's frame in Premiere Pro: through the clip's clock, which here starts 2 frames into the
// media (200 ticks, 100 ticks a frame) and shows 10 frames.
class NativeUIFrameTest : public testing::PremiereGraphHostTest {};

TEST_F(NativeUIFrameTest, PremiereMapsTheHostTimeThroughTheClipsClock) {
  struct Case {
    A_long current_time;  // sequence frames at 24 per second
    A_long time_step;
    std::optional<double> frame;
  };
  // The clip frame is the sequence frame minus the 2-frame start: 5 gives 3 and 11 gives 9, the
  // last of the 10 frames. Frame 12 would give 10 and frame 1 would give -1, so neither has an
  // answer; nor does a time step of 0.
  const Case cases[] = {
      {2, 1, 0.0},          {5, 1, 3.0},           {11, 1, 9.0},         {12, 1, std::nullopt},
      {1, 1, std::nullopt}, {-4, 1, std::nullopt}, {5, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The fixture has already been set up once for this test, so it is torn down first to give
    // each case a fresh host and graph.
    TearDown();
    SetUp();
    SimpleGraph("/media/take1.mov", 200, 1200);
    graph().clip_file_name = "/media/take1.mov";
    instance_->current_time = c.current_time;
    instance_->time_step = c.time_step;
    std::optional<double> frame;
    WithInData([&](PF_InData& in) { frame = QueryNativeUIFrame(&in); });
    EXPECT_EQ(frame, c.frame) << c.current_time << " step " << c.time_step;
  }
  // Without a clock the host's own frame counts.
  TearDown();
  SetUp();
  instance_->current_time = 7;
  std::optional<double> frame;
  WithInData([&](PF_InData& in) { frame = QueryNativeUIFrame(&in); });
  EXPECT_EQ(frame, 7.0);
}

// ---- through a Premiere Pro host ----

constexpr A_long kFilterId = 7301;

// Runs one effect instance in a simulated Premiere Pro host and holds both sides of it: effect_ is
// the host's view with its parameter rows, instance_ the engine state found by filter id. Tests
// change rows, send commands on the UI thread, then compare the rows, the engine state and the
// captured log.
class PremiereEditObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The button state is static in the simulated host and outlives a test, so it is cleared here
    // and again in TearDown. With the button up, a reported change counts as a drag release.
    host_sim::SimulatedHost::SetPointerButton(false);
    host_ = testing::InProcessHost(host_sim::HostKind::kPremiere);
    ASSERT_NE(host_, nullptr);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    effect_ = &host_->AddInstance();
    // The id has to be in place before the setup command, since the engine instance is looked up
    // by it just below.
    effect_->filter_instance_id = kFilterId;
    ASSERT_EQ(Send(PF_Cmd_PARAMS_SETUP).answer, PF_Err_NONE);
    instance_ = EngineInstance(kFilterId);
    ASSERT_NE(instance_, nullptr);
    // Capturing starts last, so lines logged during setup do not enter the expectations.
    log_.emplace();
  }
  void TearDown() override {
    host_sim::SimulatedHost::SetPointerButton(false);
    log_.reset();
    // The test's own reference to the engine state is dropped before global setdown, and the audit
    // comes last so that it covers the setdown as well.
    instance_.reset();
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << "host audit: " << problem;
  }

  host_sim::CommandResult Send(PF_Cmd command, void* extra = nullptr) {
    return host_->SendOnUiThread(command, {.instance = effect_, .extra = extra});
  }
  // The user sets a control (host units; popups count from 1) and the host reports the change.
  void Change(std::string_view name, double host_value) {
    host_sim::SetParameterValue(effect_->parameters[static_cast<std::size_t>(RowOf(name))], host_value);
    Changed(RowOf(name));
  }
  // Reports a row without touching its value, which lets a test report a different row from the
  // one that moved.
  void Changed(int row) {
    PF_UserChangedParamExtra change{row};
    ASSERT_EQ(Send(PF_Cmd_USER_CHANGED_PARAM, &change).answer, PF_Err_NONE);
  }
  double HostValue(int row) const { return effect_->parameters[static_cast<std::size_t>(row)].u.fs_d.value; }
  // The canonical values the panel shows now.
  std::vector<double> PanelValues() const {
    // Values are collected in kParameters order, so IndexOf finds a control's entry.
    std::vector<double> values;
    for (const auto& control : kParameters) {
      values.push_back(
          *ReadCanonicalValue(control, effect_->parameters[static_cast<std::size_t>(control.host_row)]));
    }
    return values;
  }
  std::vector<std::string> Lines(std::string_view prefix) { return LinesStartingWith(log_->Lines(), prefix); }

  // Being a member with an initializer, the factory is in place before SetUp sends its first
  // command; being declared before the host, it is destroyed after it.
  native::ScopedProductionRendererFactory factory_{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* effect_ = nullptr;
  std::shared_ptr<ProductionEffectState> instance_;
  // Optional so that capturing can begin after setup and end before setdown, rather than span the
  // fixture's lifetime.
  std::optional<testing::CapturedDiagnosticLog> log_;
};

TEST_F(PremiereEditObservationTest, MaskModeFromNoneToCustomRegionsShowsTwelveRowsWithOneUpdateEach) {
  const std::vector<std::string_view> mask_details = {
      "mask_expand", "mask_feather", "mask_eye_left", "mask_eye_right", "mask_brows",   "mask_nose",
      "mask_mouth",  "mask_cheeks",  "mask_jaw",      "mask_forehead",  "mask_overlay", "mask_output"};
  // Checks the starting point: without twelve hidden rows, the update count below would not show
  // that the mode change revealed them.
  for (std::string_view name : mask_details) {
    EXPECT_NE(effect_->parameters[static_cast<std::size_t>(RowOf(name))].ui_flags & PF_PUI_INVISIBLE, 0)
        << name;
  }
  Change("mask_mode", 3);  // Custom Regions

  // The order of updates is left open by sorting both lists. Comparing them as vectors still
  // catches a row updated twice, because a duplicate would make the lists differ.
  std::vector<int> updated;
  for (const auto& [row, flags] : host_->ParamUiUpdates()) {
    updated.push_back(row);
    EXPECT_EQ(flags & PF_PUI_INVISIBLE, 0) << row;
  }
  std::vector<int> expected;
  for (std::string_view name : mask_details) expected.push_back(RowOf(name));
  std::sort(expected.begin(), expected.end());
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(updated, expected);
  EXPECT_THAT(Lines("adobe ui visibility"),
              ElementsAre(::testing::StartsWith("adobe ui visibility updates=12 elapsed_ms=")));

  // An unrelated control changes no visibility and writes no line.
  Change("rotate_yaw", 5);
  // The host's update list accumulates over the test, so 12 here means that no update was added.
  EXPECT_EQ(host_->ParamUiUpdates().size(), 12u);
  EXPECT_EQ(Lines("adobe ui visibility").size(), 1u);

  // Back to Face Mask: the eight region popups hide again.
  Change("mask_mode", 2);
  // 12 earlier updates plus 8 for the region popups make 20. The other four detail rows stay
  // visible and get no second update.
  EXPECT_EQ(host_->ParamUiUpdates().size(), 20u);
  for (std::string_view name : {"mask_eye_left", "mask_jaw", "mask_forehead"}) {
    EXPECT_NE(effect_->parameters[static_cast<std::size_t>(RowOf(name))].ui_flags & PF_PUI_INVISIBLE, 0)
        << name;
  }
  EXPECT_EQ(effect_->parameters[static_cast<std::size_t>(RowOf("mask_feather"))].ui_flags & PF_PUI_INVISIBLE,
            0);
  EXPECT_THAT(Lines("adobe ui visibility"),
              ElementsAre(::testing::StartsWith("adobe ui visibility updates=12 "),
                          ::testing::StartsWith("adobe ui visibility updates=8 ")));
}

TEST_F(PremiereEditObservationTest, EditsAreRegisteredOnlyForChangedValuesAtTheObservedFrame) {
  // Reads the log anew at each call, so every expectation sees all edit lines since setup, not
  // just the latest.
  const auto edits = [this] { return Lines("adobe native edit"); };
  ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI).answer, PF_Err_NONE);  // first observation: a reset
  ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI).answer, PF_Err_NONE);  // the same values again
  EXPECT_THAT(edits(), IsEmpty());

  // Taken before the edit, so that both the growth of the generation and the overtaking of the old
  // values can be checked afterwards.
  const std::uint64_t generation = instance_->renderer().EditSnapshot().change_generation;
  const std::vector<double> before = PanelValues();
  Change("rotate_yaw", 5);
  EXPECT_THAT(edits(), ElementsAre("adobe native edit frame=0.000000 callback_frame=0.000000 "
                                   "parameter=rotate_yaw origin=user-change"));
  EXPECT_GT(instance_->renderer().EditSnapshot().change_generation, generation);
  EXPECT_EQ(instance_->admission().FocusedFrame(), 0.0);
  // A render made for the values before the edit, at the confirmed generation, is overtaken.
  ProductionEffectState::UIObservation::Values old_values{};
  std::copy(before.begin(), before.end(), old_values.begin());
  // Frame 0.0 and the current rights epoch must match the observation. The stamp passed is the
  // renderer's change generation after the edit, so this also shows that the edit confirmed its
  // observation with that generation.
  EXPECT_TRUE(instance_->ui_observation().RenderIsSuperseded(
      instance_->rights().Epoch(), 0.0, old_values, instance_->renderer().EditSnapshot().change_generation));

  // The panel moves to frame 3: a reset without a change record reports nothing.
  effect_->current_time = 3;
  // Frame 0 to frame 3 resets the observation, so there are no changed controls to register, but
  // the focused frame still follows the panel.
  ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI).answer, PF_Err_NONE);
  EXPECT_EQ(edits().size(), 1u);
  EXPECT_EQ(instance_->admission().FocusedFrame(), 3.0);

  // At frame 5 two controls differ, but after a reset only the changed row is an edit.
  effect_->current_time = 5;
  // Pitch moves without being reported. Going from frame 3 to 5 is a reset, which yields no set of
  // changed controls, so the reported yaw row alone becomes an edit.
  host_sim::SetParameterValue(effect_->parameters[static_cast<std::size_t>(RowOf("rotate_pitch"))], 4);
  Change("rotate_yaw", 6);
  EXPECT_THAT(edits(), ElementsAre(::testing::_,
                                   "adobe native edit frame=5.000000 callback_frame=5.000000 "
                                   "parameter=rotate_yaw origin=user-change"));
}

TEST_F(PremiereEditObservationTest, ReleasesStepTheStateRefreshOnlyAfterAShownPreview) {
  const int refresh_row = generated::kStateRefreshRow;
  // Records a shown preview with no frame and the panel's own values. That is enough for a release
  // to count as following a preview, and since yaw is already 5 by then, no control differs from
  // what was shown.
  const auto show_preview = [this] { instance_->drag_previews().MarkShown(PanelValues(), nullptr, 1); };
  const double initial = HostValue(refresh_row);

  // No preview was shown during the drag: the release is counted, nothing else happens.
  Change("rotate_yaw", 5);
  EXPECT_EQ(instance_->DragReleaseCount(), 1u);
  EXPECT_EQ(HostValue(refresh_row), initial);
  EXPECT_THAT(Lines("adobe drag release state refresh"), IsEmpty());

  struct Case {
    const char* what;
    std::optional<double> row_before;  // set by the host before the release
    double expected;
  };
  // Each case continues from the one before. The step starts from the greater of the row and the
  // stored value: with the row put back to 0 and 2/4096 stored, the result is 3/4096. With the row
  // at 4095/4096 the step wraps to 0.
  const Case cases[] = {
      {"from the row's value", std::nullopt, 1.0 / 4096},
      {"onwards", std::nullopt, 2.0 / 4096},
      {"from the stored value when it is greater", 0.0, 3.0 / 4096},
      {"from the row when it is greater", 4095.0 / 4096, 0.0},
  };
  // Starts at 1 because the release without a preview, above, was counted too.
  std::uint64_t releases = 1;
  for (const Case& c : cases) {
    if (c.row_before) host_sim::SetParameterValue(effect_->parameters[refresh_row], *c.row_before);
    show_preview();
    Change("rotate_yaw", 5);
    ++releases;
    EXPECT_EQ(HostValue(refresh_row), c.expected) << c.what;
    EXPECT_EQ(instance_->LastStateRefresh(), c.expected) << c.what;
    EXPECT_EQ(instance_->DragReleaseCount(), releases) << c.what;
    // The release is tied to the edit that came with it: its generation equals the renderer's
    // newest change generation.
    EXPECT_EQ(instance_->ReleaseEditGeneration(), instance_->renderer().EditSnapshot().change_generation);
  }
  // Six decimals round 1/4096 = 0.00024414 to 0.000244. Exactly four lines also confirm that each
  // release steps the row once.
  EXPECT_THAT(Lines("adobe drag release state refresh"),
              ElementsAre("adobe drag release state refresh value=0.000244",
                          "adobe drag release state refresh value=0.000488",
                          "adobe drag release state refresh value=0.000732",
                          "adobe drag release state refresh value=0.000000"));

  // While the pointer is held nothing is released.
  show_preview();
  // With the button down the same change is still part of the drag, so the count stays and the
  // shown preview is kept.
  host_sim::SimulatedHost::SetPointerButton(true);
  Change("rotate_yaw", 5);
  EXPECT_EQ(instance_->DragReleaseCount(), releases);
  EXPECT_TRUE(instance_->drag_previews().CurrentShown().has_value());
}

TEST_F(PremiereEditObservationTest, AnInterfaceUpdateDropsTheCurrentPreviewsAndKeepsTheReleasedOnes) {
  const auto frame = std::make_shared<const OwnedRgbaFloat32Frame>(
      OwnedRgbaFloat32Frame::Create({0, 0, 4, 4}, native::AlphaAssociation::kStraight, 2, {1, 1}, 0));
  // The two keys differ in frame time as well as values. Newest ignores values, so with equal
  // times it could answer for the released key with the current preview.
  const DragPreviewKey released{instance_->rights().Epoch(), 0.0, {1.0}};
  const DragPreviewKey current{instance_->rights().Epoch(), 1.0, {2.0}};
  auto& store = instance_->drag_previews();
  store.Publish(released, store.Arrive(released), 4, 4, frame);
  // Moves the first preview to the released set; what is published after this call belongs to the
  // current set.
  store.Release();
  const std::uint64_t arrival = store.Arrive(current);
  store.Publish(current, arrival, 4, 4, frame);
  store.MarkShown(current.values, frame, arrival);

  // The host asks for an interface update without any reported change, so the current previews go
  // while the release count stays 0.
  ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI).answer, PF_Err_NONE);
  EXPECT_EQ(store.Find(current, arrival, 4, 4).frame, nullptr);
  EXPECT_FALSE(store.CurrentShown().has_value());
  // Compares pointers, so the released preview must be the very frame published earlier.
  EXPECT_EQ(store.Newest(released, 4, 4), frame);
  EXPECT_EQ(instance_->DragReleaseCount(), 0u);
}

// Each case makes the shown values differ from the panel, reports a change with the pointer up,
// and expects one log line with the outcome. Settling requires that the differing control is the
// reported row, that no other control differs, that it is a float control outside face detection,
// and that it lies within three host units.
TEST_F(PremiereEditObservationTest, AReleasedSliderSettlesOnTheShownValueWhenItAloneMovedNearby) {
  const auto frame = std::make_shared<const OwnedRgbaFloat32Frame>(
      OwnedRgbaFloat32Frame::Create({0, 0, 2, 2}, native::AlphaAssociation::kStraight, 2, {1, 1}, 0));
  struct Case {
    const char* what;
    std::string_view control;     // its shown value differs from the panel's
    double shown;                 // canonical
    double released;              // host units
    int changed_row;              // reported by the host
    std::string_view also_moved;  // a later control whose shown value differs too
    std::string line;
  };
  const int yaw = RowOf("rotate_yaw");
  // 31.5 is 2.5 from the shown 29 and settles, while 32.1 is 3.1 away and is refused as far. When
  // two controls differ, the line names the later one, mask_feather, beside the reported row. The
  // face detection case gets its own reason rather than being judged by distance.
  const Case cases[] = {
      {"within 3 host units", "rotate_yaw", 29, 31.5, yaw, "",
       "adobe drag release settled parameter=rotate_yaw from=31.500000 to=29.000000"},
      {"too far", "rotate_yaw", 29, 32.1, yaw, "",
       "adobe drag release settle skipped parameter=rotate_yaw reason=far from=32.100000 shown=29.000000"},
      {"another row reported", "rotate_yaw", 29, 31.5, yaw + 1, "",
       "adobe drag release settle skipped parameter=rotate_yaw changed_index=" + std::to_string(yaw + 1)},
      {"a later control moved too", "rotate_yaw", 29, 31.5, yaw, "mask_feather",
       "adobe drag release settle skipped parameter=mask_feather changed_index=" + std::to_string(yaw)},
      {"not a float control", "mask_mode", 1, 1, RowOf("mask_mode"), "",
       "adobe drag release settle skipped parameter=mask_mode changed_index=" +
           std::to_string(RowOf("mask_mode"))},
      {"face detection", "face_detection_crop_left", 0.29, 31.5, RowOf("face_detection_crop_left"), "",
       "adobe drag release settle skipped parameter=face_detection_crop_left reason=face-detection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing over the cases, so its length is noted here to isolate the lines of
    // this case.
    const std::size_t logged = Lines("adobe drag release settle").size();
    std::vector<double> shown = PanelValues();
    shown[IndexOf(c.control)] = c.shown;
    // Only the shown values are shifted; the panel is untouched, so this control needs no
    // restoring after the case.
    if (!c.also_moved.empty()) shown[IndexOf(c.also_moved)] += 1;
    instance_->drag_previews().MarkShown(shown, frame, 3);
    const std::uint64_t releases = instance_->DragReleaseCount();
    auto& row = effect_->parameters[static_cast<std::size_t>(RowOf(c.control))];
    // The popup is set to 3, not to the table's released number, so that the panel really differs
    // from the shown mode.
    host_sim::SetParameterValue(row, c.control == "mask_mode" ? 3 : c.released);
    // Taken after the released value is set but before it is reported, so a refused settle can be
    // recognized by an unchanged control.
    const std::vector<double> before = PanelValues();

    Changed(c.changed_row);
    const bool settled = c.line.starts_with("adobe drag release settled");
    const std::vector<std::string> lines = Lines("adobe drag release settle");
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
                ElementsAre(c.line));
    // Settling writes the shown value back into the control, for example 31.5 becomes 29; a
    // refused settle leaves the user's value.
    EXPECT_EQ(PanelValues()[IndexOf(c.control)], settled ? c.shown : before[IndexOf(c.control)]);
    EXPECT_EQ(instance_->DragReleaseCount(), releases + 1);
    // A settled release leaves a record with its own count, the shown values and the shown frame.
    // After a refusal the record keeps a lower count, which tells a reader that it does not belong
    // to the newest release.
    const ProductionEffectState::SettledRelease record = instance_->SettledReleaseRecord();
    if (settled) {
      EXPECT_EQ(record.release_count, releases + 1);
      EXPECT_EQ(record.values, shown);
      EXPECT_EQ(record.frame, frame);
    } else {
      EXPECT_LT(record.release_count, releases + 1);
    }
    // The next case starts from the panel as it is.
    host_sim::SetParameterValue(row, c.control == "mask_mode" ? 1 : 0);
  }
}

// The After Effects counterpart: visibility does not follow the mask mode, and an edit line
// carries the frames but no parameter name or origin.
TEST(AfterEffectsEditObservationTest, OnlyTheChangedRowIsAnEditAndEveryControlStaysVisible) {
  const native::ScopedProductionRendererFactory factory{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
  const auto host = testing::InProcessHost(host_sim::HostKind::kAfterEffects);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  host_sim::EffectInstance& effect = host->AddInstance();
  const auto send = [&](PF_Cmd command, void* extra = nullptr) {
    return host->SendOnUiThread(command, {.instance = &effect, .extra = extra}).answer;
  };
  ASSERT_EQ(send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
  ASSERT_EQ(send(PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
  std::optional<std::int64_t> engine;
  {
    // The engine id is found here through the liveness table, keyed by the effect reference,
    // instead of by a filter id. The inner scope holds the mutex for the lookup only.
    std::lock_guard lock(Module().liveness_mutex);
    engine = Liveness().live().at(reinterpret_cast<std::uint64_t>(effect.effect_ref()));
  }
  ASSERT_TRUE(engine.has_value());
  const auto instance = EngineInstance(*engine);
  ASSERT_NE(instance, nullptr);
  const std::uint64_t generation = instance->renderer().EditSnapshot().change_generation;
  {
    testing::CapturedDiagnosticLog log;
    effect.current_time = 4;
    // Two controls move but only yaw is reported. The single line expected below shows that
    // neither the mask mode nor the interface update that follows adds an edit.
    host_sim::SetParameterValue(effect.parameters[static_cast<std::size_t>(RowOf("mask_mode"))], 3);
    host_sim::SetParameterValue(effect.parameters[static_cast<std::size_t>(RowOf("rotate_yaw"))], 5);
    PF_UserChangedParamExtra change{RowOf("rotate_yaw")};
    ASSERT_EQ(send(PF_Cmd_USER_CHANGED_PARAM, &change), PF_Err_NONE);
    ASSERT_EQ(send(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_THAT(LinesStartingWith(log.Lines(), "adobe native edit"),
                ElementsAre("adobe native edit frame=4.000000 callback_frame=4.000000"));
  }
  EXPECT_GT(instance->renderer().EditSnapshot().change_generation, generation);
  EXPECT_EQ(instance->renderer().EditSnapshot().edit_time, 4.0);
  // Mask mode 3 makes Premiere Pro reveal twelve rows; here the host must receive no visibility
  // update at all.
  EXPECT_THAT(host->ParamUiUpdates(), IsEmpty());
  // The sequence is set down before the module, and the audit runs after both so that it sees the
  // final state.
  ASSERT_EQ(send(PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  EXPECT_THAT(host->Audit(), IsEmpty());
}

}  // namespace
}  // namespace quorbelix::adobe
