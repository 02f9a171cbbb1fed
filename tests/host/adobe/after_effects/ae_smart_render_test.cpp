// After Effects smart render through the simulated host with a scripted renderer: the record a
// pre-render would leave is built here, the host's checkout callbacks hand out the test's worlds
// and count every checkout.

#include "host/adobe/after_effects/ae_smart_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/adobe/after_effects/ae_smart_pre_render.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/host_access/ae_guid_mix.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "renderer/production_renderer.h"
#include "rights/certification.h"
#include "rights/source_keys.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/renderer/support/scripted_attempt.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using host_sim::HostWorld;
using host_sim::WorldFormat;
using ::testing::Contains;
using ::testing::HasSubstr;

// The record declares frames 10 and 11. Frame 10 is the one rendered and uses checkout 0; frame 11
// is the neighbour and uses checkout 2.
constexpr double kFrame = 10;
constexpr double kNeighbour = 11;
constexpr A_long kNeighbourId = 2;

// The host's side of the smart-render callbacks: the worlds by checkout id, and every checkout.
struct HostCheckouts {
  // Held by the two layer callbacks, so that calls from different threads cannot corrupt the maps.
  // The tests read the counts after the render has returned.
  std::mutex mutex;
  std::map<A_long, HostWorld*> worlds;
  HostWorld* output = nullptr;
  // Given to every checkout except id 0, so the current frame stays available whatever a case
  // scripts.
  PF_Err neighbour_answer = PF_Err_NONE;
  std::map<A_long, int> checkouts;
  std::map<A_long, int> checkins;
};
// The way for the callbacks, which have no user argument, to reach the running fixture. SetUp sets
// it and TearDown clears it.
HostCheckouts* g_host = nullptr;

// Counts the checkout before answering, so a refused one is counted as well. An id without a world
// succeeds with null pixels, while a refusal leaves the caller's pointer alone.
PF_Err CheckoutLayerPixels(PF_ProgPtr, A_long id, PF_EffectWorld** pixels) {
  std::lock_guard lock(g_host->mutex);
  ++g_host->checkouts[id];
  if (id != 0 && g_host->neighbour_answer != PF_Err_NONE) return g_host->neighbour_answer;
  const auto found = g_host->worlds.find(id);
  *pixels = found == g_host->worlds.end() ? nullptr : found->second->world();
  return PF_Err_NONE;
}
PF_Err CheckinLayerPixels(PF_ProgPtr, A_long id) {
  std::lock_guard lock(g_host->mutex);
  ++g_host->checkins[id];
  return PF_Err_NONE;
}
PF_Err CheckoutOutput(PF_ProgPtr, PF_EffectWorld** output) {
  *output = g_host->output->world();
  return PF_Err_NONE;
}

// Builds a live instance and the record that a pre-render would have handed over, so that smart
// render is tested by itself. A case then calls Worlds for the pictures and, if it should render,
// Certify.
class AeSmartRenderTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Every case expects its message at its first render: no condition announced before.
    ProcessFailureResponder().Reset();
    g_host = &checkouts_;
    host_ = quorbelix::testing::InProcessHost(host_sim::HostKind::kAfterEffects);
    ASSERT_NE(host_, nullptr);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    effect_ = &host_->AddInstance();
    ASSERT_EQ(Send(PF_Cmd_PARAMS_SETUP).answer, PF_Err_NONE);
    // The instance is set up as sequence data before the engine id is looked up below, because
    // that lookup asserts that the effect is already listed as live.
    ASSERT_EQ(Send(PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE);
    {
      // The live table is read under its mutex. It is keyed by the effect reference's address, and
      // an entry may still lack an engine id, hence the separate check of the value.
      std::lock_guard lock(Module().liveness_mutex);
      const auto& live = Liveness().live();
      const auto found = live.find(reinterpret_cast<std::uint64_t>(effect_->effect_ref()));
      ASSERT_NE(found, live.end());
      ASSERT_TRUE(found->second.has_value());
      engine_id_ = *found->second;
    }
    // Starts from a fresh record, because cases write to it and the fixture object is reused
    // between them.
    record_ = AePreRenderData{};
    record_.engine_id = engine_id_;
    record_.frame = kFrame;
    record_.clock = {ae::AeClockKind::kLayer, 0.0, 1, 24, 0.0, 239.0};
    // Each entry is a frame time, its host tick and its checkout id: frame 10 at tick 10 has id 0
    // and frame 11 at tick 11 has id 2. Any other time, such as 13, counts as undeclared.
    record_.checkouts.checkouts = {{kFrame, 10, 0}, {kNeighbour, 11, kNeighbourId}};
    record_.declared_frames = {kFrame, kNeighbour};
    record_.input_identity = "ae-clip-v1:test";
    record_.source_kind = ae::AeSourceKind::kFootage;
  }
  // The sequence is set down before the module, and g_host is cleared last so that it stays valid
  // through both commands.
  void TearDown() override {
    if (effect_ != nullptr && effect_->sequence_data != nullptr) Send(PF_Cmd_SEQUENCE_SETDOWN);
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    host_.reset();
    g_host = nullptr;
  }

  host_sim::CommandResult Send(PF_Cmd command, void* extra = nullptr) {
    return host_->SendOnUiThread(command, {.instance = effect_, .extra = extra});
  }

  // Worlds of the formats at the origins, filled with patterns; the neighbour shares the input's.
  void Worlds(WorldFormat input_format, WorldFormat output_format, A_long output_x = 0, A_long output_y = 0) {
    input_ = &host_->AddWorld({16, 12, input_format});
    // The three worlds get different patterns, so comparing pictures shows whether the output
    // holds the input, the neighbour or its own old pixels.
    input_->FillPattern(11);
    HostWorld* neighbour = &host_->AddWorld({16, 12, input_format});
    neighbour->FillPattern(23);
    output_ = &host_->AddWorld({16, 12, output_format});
    output_->FillPattern(29);
    // Only the output is moved and the input keeps its place, so the origin given here is directly
    // the offset between the two.
    output_->world()->origin_x = output_x;
    output_->world()->origin_y = output_y;
    checkouts_.worlds = {{0, input_}, {kNeighbourId, neighbour}};
    checkouts_.output = output_;
  }

  // A certified rights context on the instance's renderer, so that the frame is rendered.
  void Certify() {
    // The steps build on each other: the locator goes into the identity, the identity into the
    // receipt, and all three into the renderer. It has to run after the loop has shut the instance
    // down, so that the context reaches the renderer that will do the work.
    const std::filesystem::path media = scratch_.path() / "take.mov";
    rights::testing::WriteFile(media, rights::testing::PatternBytes(4000, 7));
    std::string locator;
    std::string identity;
    std::string receipt;
    ASSERT_EQ(rights::ResolveRegularFileLocator(media.native(), locator), rights::SourceLedgerStatus::kOk);
    ASSERT_EQ(rights::ComputeRegularFileIdentity(media.native(), locator, {}, identity),
              rights::SourceLedgerStatus::kOk);
    ASSERT_EQ(
        rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {identity, {}}}, receipt),
        rights::ReceiptStatus::kOk);
    Instance()->renderer().SetRightsContext(receipt, identity, locator);
    // Without approval the frame would not be rendered, and a case could then fail far from the
    // cause.
    ASSERT_TRUE(Instance()->renderer().RightsApproved());
  }

  std::shared_ptr<ProductionEffectState> Instance() { return EngineInstance(engine_id_); }

  // Renders the fixture's record. The record stays the fixture's and is not freed here, so a case
  // can render it several times.
  host_sim::CommandResult SmartRender(A_short bitdepth = 8) {
    PF_SmartRenderInput input{};
    input.bitdepth = bitdepth;
    input.pre_render_data = &record_;
    PF_SmartRenderCallbacks callbacks{CheckoutLayerPixels, CheckinLayerPixels, CheckoutOutput};
    PF_SmartRenderExtra extra{&input, &callbacks};
    return host_->Send(PF_Cmd_SMART_RENDER, {.instance = effect_, .extra = &extra});
  }

  // Declared before the two environment variables because both point at its path.
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  quorbelix::testing::ScopedEnvironment state_home_{"XDG_STATE_HOME", scratch_.path().c_str()};
  HostCheckouts checkouts_;
  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* effect_ = nullptr;
  std::int64_t engine_id_ = 0;
  AePreRenderData record_;
  HostWorld* input_ = nullptr;
  HostWorld* output_ = nullptr;
  // Another render's hold on the instance's admission.
  std::shared_ptr<ProductionEffectState> holder_;
  // Declared after the instance it belongs to, so it is destroyed first if a case leaves early.
  std::optional<RenderAdmission::Lease> lease_;
};

// The depth the host announces for a format; a format that is neither float nor 16-bit counts as
// 8.
A_short BitsPerChannel(WorldFormat format) {
  return format == WorldFormat::kAeArgb32f ? 32 : format == WorldFormat::kAeArgb16 ? 16 : 8;
}

// An 8-bit ARGB picture with the 16 × 12 block at (x0, y0)–(x1, y1) in opaque red.
std::vector<unsigned char> WithRed(std::vector<unsigned char> bytes, int x0, int y0, int x1, int y1) {
  // The right and bottom edges are exclusive, so the block (0, 0) to (13, 10) covers columns 0 to
  // 12 and rows 0 to 9.
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // Rows are 16 pixels of 4 bytes without padding: pixel (12, 9) starts at byte (9 * 16 + 12)
      // * 4 = 624.
      unsigned char* argb = &bytes[static_cast<std::size_t>(y * 16 + x) * 4];
      // Alpha comes first, then red, green and blue.
      argb[0] = 255;
      argb[1] = 255;
      argb[2] = 0;
      argb[3] = 0;
    }
  }
  return bytes;
}

TEST_F(AeSmartRenderTest, EdgeCases) {
  // One edge case: arrange sets the scene once, the render is repeated as often as asked, and
  // check looks at the end state before the fixture is torn down.
  struct Case {
    std::string name;
    // Worlds, record and script; the script is run by every render of the case.
    std::function<void(AeSmartRenderTest&, quorbelix::testing::ScriptedAttempt&)> arrange;
    // Two renders are what shows that a message is not repeated.
    int renders;
    PF_Err answer;        // of every render
    std::string message;  // of the first render; empty: none
    bool later_message;   // a later render shows it again
    std::function<void(AeSmartRenderTest&, const quorbelix::testing::ScriptedAttempt&,
                       const std::vector<std::string>& log)>
        check;
  };
  // Given as red, green, blue, alpha, which the 8-bit output holds as the bytes 255, 255, 0, 0 in
  // ARGB order.
  const std::array<float, 4> red{1, 0, 0, 1};
  const std::vector<Case> cases = {
      {"offset worlds touch only the overlap",
       [&](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb8, WorldFormat::kAeArgb8, 3, 2);
         t.Certify();
         // The script paints the full 16 by 12 frame, so the limit to the overlap has to come from
         // the smart render.
         attempt.Paint({0, 0, 16, 12}, red).PublishApproval(true);
       },
       1, PF_Err_NONE, "", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt&,
          const std::vector<std::string>& log) {
         // The output sits 3 right and 2 down of the input: its first 13 columns and 10 rows meet
         // the input; the rest keeps the output's own pixels.
         HostWorld untouched({16, 12, WorldFormat::kAeArgb8});
         // The same pattern that Worlds puts in the output, so this picture equals the output
         // before the render.
         untouched.FillPattern(29);
         EXPECT_EQ(t.output_->PictureBytes(), WithRed(untouched.PictureBytes(), 0, 0, 13, 10));
         EXPECT_THAT(log, Contains("adobe ae smart render worlds differ input=16x12@0,0 output=16x12@3,2"));
       }},
      {"a solid's message is shown once for the instance",
       [](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt&) {
         t.Worlds(WorldFormat::kAeArgb8, WorldFormat::kAeArgb8);
         // The decision to pass through was made in the pre-render, and smart render follows the
         // record. The instance is not certified because the renderer should not run.
         t.record_.pass_through_reason = AePassThroughReason::kSourceNotEditable;
         t.record_.source_kind = ae::AeSourceKind::kSolid;
       },
       2, PF_Err_NONE, std::string(ae::AeSourceMessage(ae::AeSourceKind::kSolid)), false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>&) {
         EXPECT_EQ(t.output_->PictureBytes(), t.input_->PictureBytes());
         EXPECT_EQ(attempt.runs(), 0);
       }},
      {"16-bit input with 8-bit output",
       [](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt&) {
         // The host announces 16 bits, taken from the input, while the output has 8.
         t.Worlds(WorldFormat::kAeArgb16, WorldFormat::kAeArgb8);
         t.Certify();
       },
       2, PF_Err_BAD_CALLBACK_PARAM, std::string(kAfterEffectsPixelContractMessage), false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>&) {
         HostWorld untouched({16, 12, WorldFormat::kAeArgb8});
         untouched.FillPattern(29);
         // Unlike the other cases that do not render, this one does not copy the input either: the
         // formats differ, so the output keeps its pattern. The error is answered both times, the
         // message shown once.
         EXPECT_EQ(t.output_->PictureBytes(), untouched.PictureBytes());
         EXPECT_EQ(attempt.runs(), 0);
       }},
      {"an undeclared time gets the exact text",
       [&](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb8, WorldFormat::kAeArgb8);
         t.Certify();
         // Frame 13 is in neither entry of the record.
         attempt.RequestSource(13).Paint({0, 0, 16, 12}, red).PublishApproval(true);
       },
       1, PF_Err_NONE, "", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>& log) {
         ASSERT_EQ(attempt.outcomes().size(), 1u);
         EXPECT_FALSE(attempt.outcomes()[0].delivered);
         EXPECT_EQ(attempt.outcomes()[0].error, "After Effects frame was not declared in pre-render.");
         // The refusal comes from the record alone, without asking the host for any neighbour.
         EXPECT_EQ(t.checkouts_.checkouts[kNeighbourId], 0);
         EXPECT_THAT(log, Contains(HasSubstr("fetched=0 declared=2 undeclared=1 draft=false")));
         // A source that was not delivered does not stop the render: the scripted painting still
         // reaches the whole frame.
         EXPECT_EQ(t.output_->PictureBytes(), WithRed(t.input_->PictureBytes(), 0, 0, 16, 12));
       }},
      {"a second request for one neighbour is served from the cache",
       [&](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb32f, WorldFormat::kAeArgb32f);
         t.Certify();
         // The second time differs from 11 by far less than a frame and must find the same cached
         // picture. An exact comparison would fetch it again.
         attempt.RequestSource(kNeighbour).RequestSource(kNeighbour + 1e-7).PublishApproval(true);
       },
       1, PF_Err_NONE, "", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>& log) {
         ASSERT_EQ(attempt.outcomes().size(), 2u);
         for (const auto& outcome : attempt.outcomes()) {
           EXPECT_TRUE(outcome.delivered) << outcome.error;
           EXPECT_EQ(outcome.width, 16);
           // Equal first pixels show that both requests were given the same picture.
           EXPECT_EQ(outcome.first_pixel, attempt.outcomes()[0].first_pixel);
         }
         EXPECT_EQ(t.checkouts_.checkouts[kNeighbourId], 1);
         // One checkin for the one checkout, so serving the second request from the cache does not
         // upset the balance.
         EXPECT_EQ(t.checkouts_.checkins[kNeighbourId], 1);
         EXPECT_THAT(log, Contains(HasSubstr("bpc=32 fetched=1 declared=2 undeclared=0")));
       }},
      {"the host cancels while a neighbour is checked out",
       [](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb16, WorldFormat::kAeArgb16);
         t.Certify();
         t.checkouts_.neighbour_answer = PF_Interrupt_CANCEL;
         // The script would paint the frame red. That the output equals the input afterwards shows
         // that a cancelled render's picture is not used.
         attempt.RequestSource(kNeighbour).Paint({0, 0, 16, 12}, {1, 0, 0, 1}).PublishApproval(true);
       },
       1, PF_Interrupt_CANCEL, "", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>&) {
         ASSERT_FALSE(attempt.outcomes().empty());
         // The host's cancel cancels the exchange, which the waiting request sees first.
         EXPECT_FALSE(attempt.outcomes()[0].delivered);
         EXPECT_EQ(attempt.outcomes()[0].error, native::kRenderAcquisitionCancelledMessage);
         // The count includes the cancelled call, and it is not tried again.
         EXPECT_EQ(t.checkouts_.checkouts[kNeighbourId], 1);
         EXPECT_EQ(t.output_->PictureBytes(), t.input_->PictureBytes());
       }},
      {"a failed render marks the frame and the next interface update re-renders",
       [](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb8, WorldFormat::kAeArgb8);
         t.Certify();
         // The red is painted before the failure, so the check can tell an unmodified frame from a
         // half-finished one.
         attempt.Paint({0, 0, 16, 12}, {1, 0, 0, 1})
             .EndWith(Status::Error(StatusCode::kInternal, "The scripted render failed."));
         // The interface check before the failure records the ledger as it was.
         EXPECT_EQ(t.Send(PF_Cmd_UPDATE_PARAMS_UI).out.out_flags & PF_OutFlag_FORCE_RERENDER, 0);
       },
       1, PF_Err_NONE, "The scripted render failed.", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt&, const std::vector<std::string>&) {
         EXPECT_EQ(t.output_->PictureBytes(), t.input_->PictureBytes());
         ae::FailureRetryLedger& ledger = t.Instance()->failure_ledger();
         // The failure is noted for the rendered frame and not for the declared neighbour, so the
         // neighbour's cache identity stays as it was.
         EXPECT_EQ(ledger.Token(kFrame), 1u);
         EXPECT_EQ(ledger.Token(kNeighbour), 0u);
         // The token is the field of the frame's cache identity record that a failure changes.
         ae::GuidMixInputs before;
         ae::GuidMixInputs after;
         // The two records are alike except for this token. If they came out equal, the host could
         // keep showing the frame it cached from the failed render.
         after.failure_token = ledger.Token(kFrame);
         EXPECT_NE(ae::BuildGuidMixRecord(before), ae::BuildGuidMixRecord(after));
         // The first update after the failure asks for a new render and takes note of it. The
         // second must not ask again, or every interface update would start another render.
         EXPECT_NE(t.Send(PF_Cmd_UPDATE_PARAMS_UI).out.out_flags & PF_OutFlag_FORCE_RERENDER, 0);
         EXPECT_EQ(t.Send(PF_Cmd_UPDATE_PARAMS_UI).out.out_flags & PF_OutFlag_FORCE_RERENDER, 0);
       }},
      {"a render waits while another render of the instance holds its lease, until the host cancels",
       [](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb8, WorldFormat::kAeArgb8);
         t.Certify();
         attempt.Paint({0, 0, 16, 12}, {1, 0, 0, 1}).PublishApproval(true);
         // Keeps the instance alive for as long as the lease on its admission is held.
         t.holder_ = t.Instance();
         // Both callbacks answer false, so nothing interrupts this acquisition, and it succeeds
         // because no other render is running yet.
         t.lease_ = t.holder_->admission().Acquire(
             1, [] { return false; }, 0, kFrame, [] { return false; });
         ASSERT_TRUE(t.lease_.has_value());
         t.host_->ScriptAbort(1, PF_Interrupt_CANCEL);  // the entry check passes, the wait is cancelled
       },
       1, PF_Interrupt_CANCEL, "", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>&) {
         // The render was still waiting for the lease when it was cancelled, so the script did not
         // start. The output nevertheless holds the unmodified input.
         EXPECT_EQ(attempt.runs(), 0);
         EXPECT_EQ(t.output_->PictureBytes(), t.input_->PictureBytes());
         // The lease goes before the instance it belongs to, and both go before the loop tears the
         // host down.
         t.lease_.reset();
         t.holder_.reset();
       }},
      {"a render is not admitted while the module shuts down",
       [](AeSmartRenderTest& t, quorbelix::testing::ScriptedAttempt& attempt) {
         t.Worlds(WorldFormat::kAeArgb8, WorldFormat::kAeArgb8);
         t.Certify();
         attempt.Paint({0, 0, 16, 12}, {1, 0, 0, 1}).PublishApproval(true);
         // Set after Certify, so the instance is ready and the flag alone keeps the render out.
         Module().shutting_down.store(true);
       },
       1, PF_Err_NONE, "", false,
       [](AeSmartRenderTest& t, const quorbelix::testing::ScriptedAttempt& attempt,
          const std::vector<std::string>&) {
         // The flag belongs to the module and not to the fixture, so it is restored before the
         // teardown and before later cases run.
         Module().shutting_down.store(false);
         // Refusing the render is not an error for the host: it gets a success answer, no message
         // and the input as picture.
         EXPECT_EQ(attempt.runs(), 0);
         EXPECT_EQ(t.output_->PictureBytes(), t.input_->PictureBytes());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the factory that uses it, so it outlives the factory at the end of the pass.
    quorbelix::testing::ScriptedAttempt attempt;
    const native::ScopedProductionRendererFactory factory{attempt.Factory()};
    // The instance's renderer is made under the scripted factory.
    Instance()->Shutdown();
    c.arrange(*this, attempt);
    // Starts after arrange, so the lines given to check come from the renders and not from the
    // preparation.
    quorbelix::testing::CapturedDiagnosticLog log;
    for (int i = 0; i < c.renders; ++i) {
      // The announced depth follows the input's format, including the case whose output has
      // another one.
      const host_sim::CommandResult result = SmartRender(BitsPerChannel(input_->shape().format));
      EXPECT_EQ(result.answer, c.answer) << "render " << i;
      const bool shown = (result.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0;
      // A message is due at the first render, and later only in a case that says so.
      const bool expected = !c.message.empty() && (i == 0 || c.later_message);
      EXPECT_EQ(shown, expected) << "render " << i << ": " << result.message();
      if (expected) {
        EXPECT_EQ(result.message(), c.message);
      }
      EXPECT_THAT(result.problems, ::testing::IsEmpty());
    }
    // Runs before TearDown because the checks read the instance and worlds of the current host.
    c.check(*this, attempt, log.Lines());
    TearDown();
    // These counters live in the fixture and survive SetUp, so they are reset by hand. A leftover
    // cancel answer would also break the next case that fetches a neighbour.
    checkouts_.checkouts.clear();
    checkouts_.checkins.clear();
    checkouts_.neighbour_answer = PF_Err_NONE;
    SetUp();
  }
}

}  // namespace
}  // namespace quorbelix::adobe
