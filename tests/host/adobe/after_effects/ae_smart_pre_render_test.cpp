// After Effects smart pre-render through the simulated host: which frames pass through and why,
// which checkouts the host is asked for and which it declares, what is mixed into the host's cache
// identity, and the rights wait that ends when the instance shuts down.

#include "host/adobe/after_effects/ae_smart_pre_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/adobe/host_access/ae_guid_mix.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/project_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "renderer/source_frame_plan.h"
#include "rights/certification.h"
#include "rights/source_keys.h"
#include "tests/host/adobe/ae_project_fixture.h"
#include "tests/host/adobe/certified_state.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/renderer/support/scripted_attempt.h"
#include "tests/rights/read_gate.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using host_sim::AeItem;
using host_sim::AeLayer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Item and layer ids of the simulated project. Layer 300 shows item 200 and layer 302 shows item
// 201, while the text layer 301 is added with source 0.
constexpr A_long kFootageId = 200;
constexpr A_long kSequenceId = 201;
constexpr A_long kLayerId = 300;
constexpr A_long kTextLayerId = 301;
constexpr A_long kSequenceLayerId = 302;

// The host's side of one pre-render: the checkout callback answers from a script and records every
// call; the identity callback keeps every record mixed in.
struct HostCheckouts {
  // One checkout as the effect asked for it. The request is stored by value, so it can still be
  // checked after the pre-render has returned.
  struct Call {
    A_long id = 0;
    A_long time = 0;
    PF_RenderRequest request{};
  };
  std::vector<Call> calls;
  // One byte vector per identity call, in call order, so a test can check both how often the
  // effect mixed and what it mixed.
  std::vector<std::vector<std::uint8_t>> mixes;
  // The answer of the n-th neighbour checkout (ids 2 and up), 0 when absent.
  std::function<PF_Err(std::size_t)> neighbour_answer;
  // Index handed to neighbour_answer. It advances only while a script is set and starts again at 0
  // with each PreRender, which makes a fresh HostCheckouts.
  std::size_t neighbours = 0;
};
// The callbacks are plain function pointers without a user argument, so they find their script and
// log here. PreRender sets it for the length of one command; outside that it is null and the
// callbacks must not run.
HostCheckouts* g_host = nullptr;

// The three rectangles differ on purpose, so a test can tell where a value came from: a right edge
// of 64 is the probe's, 63 the current frame's maximum and 60 its result.
constexpr PF_LRect kProbeMax{0, 0, 64, 48};
constexpr PF_LRect kCurrentResult{2, 3, 60, 44};
constexpr PF_LRect kCurrentMax{1, 1, 63, 47};

// Answers by checkout id: 1 is the probe, 0 the current frame and 2 upwards the neighbours. The
// call is logged before the script may refuse it, so refused and cancelled checkouts count in the
// call list too.
PF_Err CheckoutLayer(PF_ProgPtr, PF_ParamIndex index, A_long id, const PF_RenderRequest* request, A_long time,
                     A_long, A_u_long, PF_CheckoutResult* result) {
  // Parameter 0 is the layer the effect is applied to. A malformed call is refused before it is
  // logged, so it would show up as a missing call.
  if (index != 0 || request == nullptr || result == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  g_host->calls.push_back({id, time, *request});
  // A neighbour without a script falls through to success. On a scripted error the result is left
  // as the caller passed it.
  if (id >= 2 && g_host->neighbour_answer) {
    if (const PF_Err answer = g_host->neighbour_answer(g_host->neighbours++); answer != PF_Err_NONE)
      return answer;
  }
  result->result_rect = id == 0 ? kCurrentResult : kProbeMax;
  result->max_result_rect = id == 0 ? kCurrentMax : kProbeMax;
  return PF_Err_NONE;
}

// Copies the bytes during the call, so the record can be inspected after the effect's buffer is
// gone.
PF_Err MixIn(PF_ProgPtr, A_u_long size, const void* bytes) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  g_host->mixes.emplace_back(begin, begin + size);
  return PF_Err_NONE;
}

// What one pre-render answered and declared; the record is copied out and the host's copy freed.
struct PreRenderResult {
  PF_Err answer = PF_Err_NONE;
  PF_PreRenderOutput output{};
  // Empty when the pre-render left no data with the host, as after a cancel.
  std::optional<AePreRenderData> record;
  std::string message;  // AfterEffectsPassThroughMessage of the record
  // The callbacks write into this member through g_host while the command runs.
  HostCheckouts host;
};

// Each test gets a project with a footage, a text and a sequence layer, and one effect instance
// whose saved sequence carries a UUID and a certified state. The table test also calls TearDown
// and SetUp itself, so both must work repeatedly on the same fixture object.
class AeSmartPreRenderTest : public ::testing::Test {
 public:
  void SetUp() override {
    host_ = quorbelix::testing::InProcessHost(host_sim::HostKind::kAfterEffects);
    ASSERT_NE(host_, nullptr);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    effect_ = &host_->AddInstance();
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = effect_}).answer, PF_Err_NONE);
    // One tick per frame at 24 ticks a second: the default pre-render is for frame 5 of a 12-frame
    // clip, so an edited frame without a temporal plan declares 5.0.
    effect_->time_step = 1;
    effect_->time_scale = 24;
    effect_->current_time = 5;
    effect_->total_time = 12;

    media_ = scratch_.path() / "take1.mov";
    // Written before the sequence is saved below, because the saved state's receipt is made for
    // this very file.
    rights::testing::WriteFile(media_, rights::testing::PatternBytes(4000, 7));
    quorbelix::testing::AddAeComposition(project());
    AeItem footage = quorbelix::testing::AeFileFootage(kFootageId, {media_.string()});
    footage.flags = AEGP_ItemFlag_STILL;  // frames are counted in layer frames
    project().AddItem(footage);
    AeItem sequence =
        quorbelix::testing::AeFileFootage(kSequenceId, {"/s/0.png", "/s/1.png", "/s/2.png"}, 24);
    sequence.import_options = AEGP_FileSequenceImportOptions{0, 0, 0, 2};
    project().AddItem(sequence);
    AddLayer(kLayerId, kFootageId, AEGP_ObjectType_AV);
    AddLayer(kTextLayerId, 0, AEGP_ObjectType_TEXT);
    AddLayer(kSequenceLayerId, kSequenceId, AEGP_ObjectType_AV);
    // Tests of the other layers attach the effect again, to the text or the sequence layer.
    project().AttachEffect(effect_->effect_ref(), kLayerId);

    // A new UUID on every SetUp keeps a table row from finding the instance of the row before it.
    uuid_ = ae::MintInstanceUuid();
    SaveSequence(CertifiedState());
  }
  // GoogleTest runs TearDown even when an assertion in SetUp failed, so there may be no host yet.
  // The audit comes after the global setdown, when the effect has had its chance to release what
  // it held.
  void TearDown() override {
    if (host_ == nullptr) return;
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << problem;
    host_.reset();
  }

  host_sim::AeProject& project() { return host_->ae_project(); }
  // The duration of 12 ticks at 24 a second matches the effect's total time.
  void AddLayer(A_long id, A_long source, AEGP_ObjectType type) {
    AeLayer layer;
    layer.id = id;
    layer.source_item_id = source;
    layer.object_type = type;
    layer.duration = {12, 24};
    quorbelix::testing::AddAeLayer(project(), layer);
  }

  // A state whose receipt certifies the footage file.
  ProjectState CertifiedState() const { return quorbelix::testing::CertifiedStateFor(media_); }
  // The old handle is disposed before its pointer is overwritten, since the instance has no second
  // reference to it. The instance keeps its UUID and changes only its state.
  void SaveSequence(const ProjectState& state) {
    if (effect_->sequence_data != nullptr) host_->handles().Dispose(effect_->sequence_data);
    effect_->sequence_data = host_->handles().NewWithBytes(ProjectSequenceV2(uuid_, state));
  }
  // Leaves the instance without sequence data, and so without a UUID the effect could read. The
  // pointer is cleared so that no later command is given the disposed handle.
  void DropSequence() {
    host_->handles().Dispose(effect_->sequence_data);
    effect_->sequence_data = nullptr;
  }
  // Takes the value in the control's own units and stores it as the host would hold it, by the
  // row's parameter type. A name that matches no control changes nothing.
  void SetControl(std::string_view name, double value) {
    for (const auto& control : generated::kParameters) {
      if (control.name != name) continue;
      PF_ParamDef& row = effect_->parameters[control.host_row];
      if (row.param_type == PF_Param_POPUP) {
        // Host popups count from 1 and the values here from 0: the 2 given for
        // temporal_consistency would be stored as 3.
        row.u.pd.value = static_cast<PF_ParamValue>(value) + 1;
      } else if (row.param_type == PF_Param_CHECKBOX) {
        row.u.bd.value = value != 0 ? 1 : 0;
      } else {
        // Sliders hold the displayed number, so a control with a display scale of 100 would store
        // 0.5 as 50.
        row.u.fs_d.value = value * control.display_scale;
      }
    }
  }
  // Stabilisation with strong temporal consistency plans every frame of the clip.
  void PlanWholeClip() {
    SetControl("temporal_stabilize", 1);
    SetControl("temporal_consistency", 2);
  }

  // Goes from the UUID to the engine id and from there to the registered instance, the way to
  // reach the state that the effect made for this sequence.
  std::shared_ptr<ProductionEffectState> Instance() {
    std::int64_t id = 0;
    {
      // The id table is read under liveness_mutex, and the inner scope releases it before the
      // registry is searched.
      std::lock_guard lock(Module().liveness_mutex);
      id = ae::InstanceUuids().EngineId(uuid_);
    }
    return ModuleRuntime::Instance().registry.Find(id);
  }

  // Sends one smart pre-render and plays the host around it. The defaults are set first; prepare
  // then runs inside the command and may change the in-data and the request, and neighbour_answer
  // gets the zero-based number of the neighbour asked for.
  PreRenderResult PreRender(const std::function<void(PF_InData&, PF_PreRenderInput&)>& prepare = {},
                            std::function<PF_Err(std::size_t)> neighbour_answer = {}) {
    PreRenderResult result;
    result.host.neighbour_answer = std::move(neighbour_answer);
    // Points at a local, so it is cleared again as soon as the command has returned.
    g_host = &result.host;
    PF_PreRenderInput input{};
    // Smaller than the probe's 64 by 48 maximum. A later checkout whose right edge is 64 instead
    // of 32 therefore shows that the effect widened the request.
    input.output_request.rect = {0, 0, 32, 24};
    input.output_request.field = PF_Field_FRAME;
    input.bitdepth = 16;
    PF_PreRenderCallbacks callbacks{CheckoutLayer, MixIn};
    PF_PreRenderExtra extra{&input, &result.output, &callbacks};
    host_sim::CommandOptions options;
    options.instance = effect_;
    options.extra = &extra;
    // The input is captured by reference, so a change made by prepare reaches the effect through
    // extra.
    options.prepare = [&](PF_InData& in, PF_OutData&) {
      if (prepare) prepare(in, input);
    };
    result.answer = host_->Send(PF_Cmd_SMART_PRE_RENDER, options).answer;
    g_host = nullptr;
    // From here the test does what the host does with pre-render data: read it, then free it
    // through the function the effect supplied. The record and its message are copied first,
    // because they are compared after the deletion.
    if (result.output.pre_render_data != nullptr) {
      const auto* record = static_cast<const AePreRenderData*>(result.output.pre_render_data);
      result.record = *record;
      result.message = std::string(AfterEffectsPassThroughMessage(*record));
      EXPECT_EQ(result.output.delete_pre_render_data_func, &DeleteAePreRenderData);
      result.output.delete_pre_render_data_func(result.output.pre_render_data);
    }
    return result;
  }

  // The order of these members matters: the environment variable needs the directory's path and
  // the factory needs the scripted attempt. Destruction runs backwards, so the host goes before
  // the factory and the variable is restored before the directory object is destroyed.
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  quorbelix::testing::ScriptedAttempt attempt_;
  native::ScopedProductionRendererFactory factory_{attempt_.Factory()};
  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* effect_ = nullptr;
  std::filesystem::path media_;
  InstanceUuid uuid_{};
};

// The checkout ids in the order the host was asked for them.
std::vector<A_long> Ids(const HostCheckouts& host) {
  std::vector<A_long> ids;
  for (const auto& call : host.calls) ids.push_back(call.id);
  return ids;
}

// One table row. arrange changes the fixture before the command, prepare changes the command's own
// input, and check runs after the checks shared by all rows.
struct Row {
  const char* name;
  std::function<void(AeSmartPreRenderTest&)> arrange;
  std::function<void(PF_InData&, PF_PreRenderInput&)> prepare;
  std::function<PF_Err(std::size_t)> neighbour_answer;
  PF_Err answer;
  AePassThroughReason reason;                         // of a declared record
  std::function<void(const PreRenderResult&)> check;  // further checks of the row
};

TEST_F(AeSmartPreRenderTest, PassThroughReasonsCheckoutsAndIdentity) {
  // The loop calls arrange without testing it, and an empty std::function would throw, so rows
  // with nothing to arrange pass this. prepare, neighbour_answer and check may stay empty.
  const auto nothing = [](AeSmartPreRenderTest&) {};
  const std::vector<Row> rows = {
      {"no instance UUID still declares checkout 0 and mixes the record",
       [](AeSmartPreRenderTest& t) { t.DropSequence(); },
       {},
       {},
       PF_Err_NONE,
       AePassThroughReason::kNoInstanceUuid,
       [](const PreRenderResult& r) {
         // Without a UUID there is no instance to name, so the id stays 0 and no frame is
         // declared. The shared checks then expect a digest of 0 in the mixed record.
         EXPECT_EQ(r.record->engine_id, 0);
         EXPECT_TRUE(r.record->declared_frames.empty());
         EXPECT_EQ(r.message, "");
       }},
      {"a field request wins over a non-square pixel aspect",
       nothing,
       [](PF_InData& in, PF_PreRenderInput& input) {
         // Both conditions would pass the frame through. Setting them together fixes their order,
         // which decides the message the user sees.
         input.output_request.field = PF_Field_UPPER;
         in.pixel_aspect_ratio = {2, 1};
       },
       {},
       PF_Err_NONE,
       AePassThroughReason::kFieldRender,
       [](const PreRenderResult& r) {
         EXPECT_EQ(r.message,
                   "Quorbelix supports only progressive media; interlaced clips pass through unmodified.");
       }},
      {"render scale 1/2 by 1/2 is edited",
       nothing,
       [](PF_InData& in, PF_PreRenderInput&) {
         // Half resolution in both directions keeps the pixels square, so the frame is still
         // edited and declares itself.
         in.downsample_x = {1, 2};
         in.downsample_y = {1, 2};
       },
       {},
       PF_Err_NONE,
       AePassThroughReason::kNone,
       [](const PreRenderResult& r) { EXPECT_THAT(r.record->declared_frames, ElementsAre(5.0)); }},
      {"render scale 1/2 by 1/4",
       nothing,
       [](PF_InData& in, PF_PreRenderInput&) {
         // The pixel aspect is left alone here: 1/2 against 1/4 is uneven by the render scale
         // alone and gets the same reason as non-square pixels.
         in.downsample_x = {1, 2};
         in.downsample_y = {1, 4};
       },
       {},
       PF_Err_NONE,
       AePassThroughReason::kNonSquare,
       [](const PreRenderResult& r) {
         EXPECT_EQ(
             r.message,
             "Quorbelix requires square pixels at an equal horizontal and vertical resolution; this layer "
             "passes through unmodified.");
       }},
      {"render scale 2 by 1",
       nothing,
       [](PF_InData& in, PF_PreRenderInput&) {
         // The scales are compared as ratios, so 2/1 against 1/1 is uneven as well, although
         // neither reduces the resolution.
         in.downsample_x = {2, 1};
         in.downsample_y = {1, 1};
       },
       {},
       PF_Err_NONE,
       AePassThroughReason::kNonSquare,
       {}},
      {"a text layer",
       [](AeSmartPreRenderTest& t) { t.project().AttachEffect(t.effect_->effect_ref(), kTextLayerId); },
       {},
       {},
       PF_Err_NONE,
       AePassThroughReason::kSourceNotEditable,
       [](const PreRenderResult& r) {
         EXPECT_EQ(r.record->source_kind, ae::AeSourceKind::kTextOrShape);
         EXPECT_EQ(r.message, ae::AeSourceMessage(ae::AeSourceKind::kTextOrShape));
         EXPECT_NE(r.message, "");
       }},
      {"an image sequence whose frames cannot be listed",
       [](AeSmartPreRenderTest& t) {
         t.project().AttachEffect(t.effect_->effect_ref(), kSequenceLayerId);
         t.host_->broker().FailFunction("AEGP_GetFootageNumFiles", 5, 1,
                                        1);  // the layer source's call succeeds
       },
       {},
       {},
       PF_Err_NONE,
       AePassThroughReason::kUnreadable,
       [](const PreRenderResult& r) {
         // The kind of the source is still recorded although its files could not be listed. This
         // reason carries no message, unlike a source that cannot be edited.
         EXPECT_EQ(r.record->source_kind, ae::AeSourceKind::kImageSequence);
         EXPECT_EQ(r.message, "");
       }},
      {"the single clock declares only the current frame",
       [](AeSmartPreRenderTest& t) { t.PlanWholeClip(); },
       [](PF_InData& in, PF_PreRenderInput&) { in.time_scale = 0; },
       {},
       PF_Err_NONE,
       AePassThroughReason::kNone,
       [](const PreRenderResult& r) {
         // With a time scale of 0, ticks cannot be turned into seconds. The clock falls back to a
         // single frame 0.0 instead of 5, and the whole-clip plan adds no neighbour: the host sees
         // the probe and the current frame.
         EXPECT_EQ(r.record->clock.kind, ae::AeClockKind::kSingle);
         EXPECT_THAT(r.record->declared_frames, ElementsAre(0.0));
         EXPECT_THAT(Ids(r.host), ElementsAre(1, 0));
       }},
      {"the layer clock checks out every planned neighbour once",
       [](AeSmartPreRenderTest& t) { t.PlanWholeClip(); },
       {},
       {},
       PF_Err_NONE,
       AePassThroughReason::kNone,
       [](const PreRenderResult& r) {
         // Declared frames are in ascending order, while the checkout list below starts with the
         // current frame, which has id 0.
         EXPECT_THAT(r.record->declared_frames, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
         EXPECT_EQ(r.record->planned, 12u);
         EXPECT_EQ(r.record->refused, 0u);
         EXPECT_EQ(r.host.calls.size(), 13u);  // the probe, the current frame and 11 neighbours
         EXPECT_EQ(r.record->checkouts.checkouts.front().id, 0);
         EXPECT_EQ(r.record->checkouts.checkouts.front().time, 5.0);
         // Calls 0 and 1 are the probe and the current frame, so call 2 is frame 0 and call 3 is
         // frame 1: neighbours are requested in ascending time.
         EXPECT_EQ(r.host.calls[3].time, 1);  // frame 1 at its layer tick
       }},
      {"two planned times in one host tick share one checkout",
       [](AeSmartPreRenderTest& t) {
         t.PlanWholeClip();
         // 100 source frames a second against 24 host ticks: about four frames fall on one tick.
         t.project().UpdateItem(kFootageId, [](AeItem& item) {
           // Without the still flag the footage's own rate counts, and the clock becomes the
           // source clock that this row needs.
           item.flags = 0;
           item.native_fps = 100;
         });
       },
       [](PF_InData& in, PF_PreRenderInput&) { in.current_time = 1; },
       {},
       PF_Err_NONE,
       AePassThroughReason::kNone,
       [](const PreRenderResult& r) {
         ASSERT_EQ(r.record->clock.kind, ae::AeClockKind::kSource);
         const auto& checkouts = r.record->checkouts.checkouts;
         // Every planned time keeps its own entry even where several entries name the same
         // checkout id.
         EXPECT_EQ(checkouts.size(), r.record->planned);
         std::set<std::int64_t> ticks;
         std::set<std::int32_t> ids;
         for (const auto& checkout : checkouts) {
           ticks.insert(checkout.ticks);
           ids.insert(checkout.id);
           // The current time is tick 1, so a planned time that lands on tick 1 must reuse
           // checkout 0, and a time on any other tick must not.
           EXPECT_EQ(checkout.id == 0, checkout.ticks == 1) << checkout.time;
         }
         // As many ids as ticks means one checkout per tick. Fewer ids than entries, checked next,
         // proves that times really were shared and the row is not passing trivially.
         EXPECT_EQ(ids.size(), ticks.size());
         EXPECT_LT(ids.size(), checkouts.size());
         EXPECT_EQ(r.host.calls.size(), 1 + ids.size());  // the probe and one per id
       }},
      {"a host cancel during the neighbour checkouts declares nothing",
       [](AeSmartPreRenderTest& t) { t.PlanWholeClip(); },
       {},
       [](std::size_t n) { return n == 2 ? PF_Interrupt_CANCEL : PF_Err_NONE; },
       PF_Interrupt_CANCEL,
       AePassThroughReason::kNone,
       [](const PreRenderResult& r) {
         // The probe, the current frame and neighbours 0, 1 and 2: the third neighbour answers
         // with the cancel, and no further one is requested.
         EXPECT_EQ(r.host.calls.size(), 5u);
         EXPECT_TRUE(r.host.mixes.empty());
         EXPECT_EQ(r.output.result_rect.right, 0);
       }},
      {"a neighbour the host refuses is dropped and counted",
       [](AeSmartPreRenderTest& t) { t.PlanWholeClip(); },
       {},
       [](std::size_t n) { return n == 0 ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE; },
       PF_Err_NONE,
       AePassThroughReason::kNone,
       [](const PreRenderResult& r) {
         // Neighbour 0 is frame 0, so that frame alone is missing. An ordinary refusal costs one
         // frame, whereas the cancel in the row above ends the whole pre-render.
         EXPECT_THAT(r.record->declared_frames, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
         EXPECT_EQ(r.record->refused, 1u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*this);
    const PreRenderResult r = PreRender(row.prepare, row.neighbour_answer);
    ASSERT_EQ(r.answer, row.answer);
    // The probe and the current frame are requested in every row, even one that passes through.
    // This must be an assertion, since both entries are read next.
    ASSERT_GE(r.host.calls.size(), 2u);
    // The probe comes first because its largest rectangle is what the later requests ask for.
    EXPECT_EQ(r.host.calls[0].id, 1);
    EXPECT_EQ(r.host.calls[1].id, 0);
    // Checkout 0 and every later one ask for the probe's largest rectangle, in all four channels.
    for (std::size_t i = 1; i < r.host.calls.size(); ++i) {
      EXPECT_EQ(r.host.calls[i].request.rect.right, kProbeMax.right);
      EXPECT_EQ(r.host.calls[i].request.channel_mask, PF_ChannelMask_ARGB);
    }
    if (row.answer != PF_Err_NONE) {
      EXPECT_FALSE(r.record);
      EXPECT_EQ(r.output.pre_render_data, nullptr);
    } else {
      ASSERT_TRUE(r.record);
      EXPECT_EQ(r.record->pass_through_reason, row.reason);
      // The answered rectangles are those of checkout 0, not the probe's: left is 2 instead of 0
      // and the maximum's right edge is 63 instead of 64.
      EXPECT_EQ(r.output.result_rect.left, kCurrentResult.left);
      EXPECT_EQ(r.output.result_rect.bottom, kCurrentResult.bottom);
      EXPECT_EQ(r.output.max_result_rect.right, kCurrentMax.right);
      // The result reaches down to 44 although the request ended at 24, so the host has to be told
      // that extra pixels come back.
      EXPECT_EQ(r.output.flags & PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS,
                PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
      // One identity record, ending in the reason byte, its declared-frames digest over the record's frames.
      ASSERT_EQ(r.host.mixes.size(), 1u);
      EXPECT_EQ(r.host.mixes[0].back(), static_cast<std::uint8_t>(row.reason));
      const std::vector<std::uint8_t>& mix = r.host.mixes[0];
      std::uint64_t digest = 0;
      // The digest is the eight bytes that end three from the record's end, lowest byte first.
      // Index size-3 is read first and shifted up to become the highest byte; then follow one byte
      // not checked here and the reason byte.
      for (int k = 7; k >= 0; --k)
        digest = (digest << 8) | mix[mix.size() - 10 + static_cast<std::size_t>(k)];
      EXPECT_EQ(digest, r.record->declared_frames.empty()
                            ? 0
                            : native::SourceFramePlanDigest(r.record->declared_frames));
    }
    if (row.check) row.check(r);
    // A new host, instance and UUID for the next row, so that no cached state carries over. After
    // the last row GoogleTest tears down the fixture that this SetUp made.
    TearDown();
    SetUp();
  }
}

// The working space is asked again only once its answer is a second old, per bit depth.
TEST_F(AeSmartPreRenderTest, TheInputEncodingIsCachedForOneSecondPerBitDepth) {
  // A clock moved by hand, so the one-second limit can be tested to the millisecond without
  // waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads a local by reference, so it has to be taken out again at the end of the test.
  SetAfterEffectsEncodingClock([&now] { return now; });
  SetControl("input_encoding", 0);  // Auto
  // Runs one pre-render at the given bit depth and returns the working space it recorded. The
  // preceding expectations make sure that the frame was edited and its encoding found
  // automatically.
  const auto described = [&](std::int32_t bits) {
    const PreRenderResult r = PreRender(
        [bits](PF_InData&, PF_PreRenderInput& input) { input.bitdepth = static_cast<A_short>(bits); });
    EXPECT_EQ(r.record->pass_through_reason, AePassThroughReason::kNone);
    EXPECT_TRUE(r.record->auto_encoding);
    return r.record->working_space_description;
  };
  host_sim::AeColourSettings colour;
  // Changes the project alone. The effect gets no notice of it, so what the next pre-render
  // reports depends on its cached answer.
  const auto profile = [&](const char* name) {
    colour.description = name;
    project().SetColourSettings(colour);
  };
  profile("First Profile");
  EXPECT_THAT(described(32), HasSubstr("First Profile"));
  profile("Second Profile");
  now += std::chrono::milliseconds(999);
  EXPECT_THAT(described(32), HasSubstr("First Profile"));
  // The instance keeps one entry: another bit depth replaces it, and 32 bits ask again.
  EXPECT_EQ(described(16), "16 bpc");
  // The clock has not moved since the last 32-bit request. The new name appears because the 16-bit
  // answer took the entry's place, and this request starts a new second.
  EXPECT_THAT(described(32), HasSubstr("Second Profile"));
  profile("Third Profile");
  now += std::chrono::milliseconds(999);
  EXPECT_THAT(described(32), HasSubstr("Second Profile"));
  // Brings the entry's age to exactly 1000 ms. At 999 ms it was still used, so the limit itself
  // already counts as expired.
  now += std::chrono::milliseconds(1);
  EXPECT_THAT(described(32), HasSubstr("Third Profile"));
  SetAfterEffectsEncodingClock({});
}

// A frame file of an identified image sequence that changes on disk is noticed by the pre-render
// of a frame it holds, and the sequence is identified again; an unchanged file changes nothing.
TEST_F(AeSmartPreRenderTest, AChangedSequenceFrameFileIsIdentifiedAgain) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const std::filesystem::path frame = scratch_.path() / ("frame" + std::to_string(i) + ".png");
    // The seeds 40, 41 and 42 give the three frames different contents.
    rights::testing::WriteFile(frame, rights::testing::PatternBytes(900, 40 + static_cast<std::uint32_t>(i)));
    paths.push_back(frame.string());
  }
  // The sequence now names files that exist, which identification has to read.
  project().UpdateItem(kSequenceId, [&](AeItem& item) { item.files = paths; });
  project().AttachEffect(effect_->effect_ref(), kSequenceLayerId);
  effect_->current_time = 1;  // frame 1 of the sequence
  quorbelix::testing::CapturedDiagnosticLog log;
  // Counts exact log lines for index 1, so a notice about another frame would not be mistaken for
  // this one.
  const auto changed_lines = [&] {
    const std::vector<std::string> lines = log.Lines();
    return std::count(lines.begin(), lines.end(), "adobe ae sequence frame changed index=1");
  };
  ASSERT_TRUE(PreRender().record);
  const std::shared_ptr<ProductionEffectState> instance = Instance();
  ASSERT_NE(instance, nullptr);
  const std::uint64_t generation = instance->rights().Generation();
  // A locator shows that the first pre-render did identify the sequence. Otherwise a later change
  // of generation could be that first identification.
  ASSERT_FALSE(instance->rights().Locator().empty());

  ASSERT_TRUE(PreRender().record);
  EXPECT_EQ(instance->rights().Generation(), generation);
  EXPECT_EQ(changed_lines(), 0);

  // One byte longer and with another pattern, so the change does not depend on the file's time
  // stamp alone.
  rights::testing::WriteFile(paths[1], rights::testing::PatternBytes(901, 77));
  ASSERT_TRUE(PreRender().record);
  EXPECT_EQ(changed_lines(), 1);
  EXPECT_GT(instance->rights().Generation(), generation);
}

// A rights answer that never comes must not hold the host's thread once the instance is shut
// down: the wait ends without a host abort and the frame passes through as reason 2.
TEST_F(AeSmartPreRenderTest, ShutdownDuringTheRightsWaitEndsItWithReasonTwo) {
  // Must exist before the render starts, or the worker could finish its read before anything holds
  // it.
  rights::testing::ReadGate gate;  // holds the rights worker inside its read of the footage file
  // Written by the render thread and read here only after the join, so it needs no lock.
  std::optional<PreRenderResult> result;
  std::thread render([&] { result = PreRender(); });
  // Shutting down earlier could hit the render before it waits for rights, and the test would not
  // cover the wait.
  gate.WaitUntilEntered();
  const std::shared_ptr<ProductionEffectState> instance = Instance();
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(instance->HashPending());
  instance->Shutdown();
  // Joined while the gate is still closed: the rights answer cannot have arrived, so only the
  // shutdown can have ended the wait. If it did not, the test would hang here.
  render.join();
  gate.Release();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->answer, PF_Err_NONE);
  ASSERT_TRUE(result->record);
  EXPECT_EQ(result->record->pass_through_reason, AePassThroughReason::kNoInstance);
  EXPECT_EQ(result->message, "");
}

}  // namespace
}  // namespace quorbelix::adobe
