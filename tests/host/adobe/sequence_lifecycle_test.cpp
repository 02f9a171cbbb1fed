// The sequence life cycle through a simulated host of each kind, with the dispatch linked into
// this program so its registries can be read: setup, flattening, global setdown and setup, and
// re-setup from the saved bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/idle_release.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host/adobe/shared/state_storage.h"
#include "host_sim/simulated_host.h"
#include "renderer/production_renderer.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using host_sim::HostKind;

// Runs the commands of one effect against the host kind given as the test parameter. The module's
// registries belong to the process, not to the fixture, so each test brackets its work with a
// global setup and setdown and must not leave anything pending for the next one.
class SequenceLifecycleTest : public ::testing::TestWithParam<HostKind> {
 protected:
  void SetUp() override {
    host_ = quorbelix::testing::InProcessHost(GetParam());
    ASSERT_NE(host_, nullptr);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  }
  // Sequences go down before the module does. An instance whose sequence_data is null was already
  // set down by its test and is skipped. The audit comes last so that it sees what is left after
  // every setdown, and each problem it finds fails the test.
  void TearDown() override {
    for (host_sim::EffectInstance* instance : instances_) {
      if (instance->sequence_data != nullptr) Send(*instance, PF_Cmd_SEQUENCE_SETDOWN);
    }
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << "host audit: " << problem;
  }

  bool after_effects() const { return GetParam() == HostKind::kAfterEffects; }

  // The pointer is kept so that TearDown can reach the instance, which the host owns. Tests hold
  // the returned reference while they add more instances, so its address has to stay put.
  host_sim::EffectInstance& Add(A_long filter_id) {
    host_sim::EffectInstance& instance = host_->AddInstance();
    instance.filter_instance_id = filter_id;
    instances_.push_back(&instance);
    return instance;
  }
  // Sends on the interface thread. The optional prepare callback can change the in-data and
  // out-data of this one command, for example to take the effect reference away.
  host_sim::CommandResult Send(host_sim::EffectInstance& instance, PF_Cmd command,
                               std::function<void(PF_InData&, PF_OutData&)> prepare = {}) {
    host_sim::CommandOptions options;
    options.instance = &instance;
    options.prepare = std::move(prepare);
    return host_->SendOnUiThread(command, options);
  }
  // Copies the bytes out, so the result outlives the handle, which a flatten or setdown may
  // replace or dispose.
  Bytes Saved(host_sim::EffectInstance& instance) {
    const auto bytes = host_->handles().Bytes(instance.sequence_data);
    return Bytes(bytes.begin(), bytes.end());
  }
  AfterEffectsSequence Read(host_sim::EffectInstance& instance) {
    return ParseAfterEffectsSequence(Saved(instance));
  }
  // Looks the instance up by the address of its effect reference. An empty result has two
  // meanings: the instance is not in the live map, or it is live without an engine. A test that
  // must tell them apart has to read the map itself. The function takes the liveness mutex, so
  // don't call it with that mutex held.
  static std::optional<std::int64_t> EngineOf(host_sim::EffectInstance& instance) {
    std::lock_guard lock(Module().liveness_mutex);
    const auto& live = Liveness().live();
    const auto found = live.find(reinterpret_cast<std::uint64_t>(instance.effect_ref()));
    return found == live.end() ? std::nullopt : found->second;
  }

  // Member order matters from here on. The directory has to exist before the two environment
  // entries take its path, and the renderer factory stands before the host starts. Destruction
  // runs the other way, so the host goes while the factory, the environment and the directory are
  // still in place.
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  quorbelix::testing::ScopedEnvironment state_home_{"XDG_STATE_HOME", scratch_.path().c_str()};
  native::ScopedProductionRendererFactory factory_{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
  std::unique_ptr<host_sim::SimulatedHost> host_;
  std::vector<host_sim::EffectInstance*> instances_;
};

// Follows one state through its whole life: set on the running instance, written by flattening,
// kept as bytes across a global setdown and setup, and read back by a re-setup on a new instance.
TEST_P(SequenceLifecycleTest, SavedBytesGiveTheSameStateAfterGlobalSetdownAndSetup) {
  host_sim::EffectInstance& first = Add(41);
  const host_sim::CommandResult setup = Send(first, PF_Cmd_SEQUENCE_SETUP);
  ASSERT_EQ(setup.answer, PF_Err_NONE);
  EXPECT_NE(setup.out.out_flags & PF_OutFlag_SEND_DO_DIALOG, 0);
  ASSERT_NE(first.sequence_data, nullptr);
  const std::optional<std::int64_t> engine = EngineOf(first);
  ASSERT_TRUE(engine.has_value());
  // Premiere takes the engine id from the filter instance id, hence 41. For After Effects the test
  // only requires that some id exists and that it comes back after reopening.
  if (!after_effects()) {
    EXPECT_EQ(*engine, 41);
  }

  // The instance takes a live state; flattening writes it, a flat copy carries it too.
  ProjectState live;
  live.detail_pack_path = "/packs/a";
  live.revision = 3;
  auto instance = EngineInstance(*engine);
  ASSERT_NE(instance, nullptr);
  // The state is given to the engine instance and not to the sequence handle, so the flatten below
  // has to fetch it from there to pass the check.
  instance->rights().Source(scratch_.path() / "missing.mov", live, true);
  PF_Handle before_flatten = first.sequence_data;
  ASSERT_EQ(Send(first, PF_Cmd_SEQUENCE_FLATTEN).answer, PF_Err_NONE);
  EXPECT_FALSE(host_->handles().IsLive(before_flatten));  // replaced
  const Bytes saved = Saved(first);
  const AfterEffectsSequence flattened = ParseAfterEffectsSequence(saved);
  EXPECT_EQ(flattened.state, live);
  const host_sim::CommandResult copy = Send(first, PF_Cmd_GET_FLATTENED_SEQUENCE_DATA);
  ASSERT_EQ(copy.answer, PF_Err_NONE);
  // A flat copy comes back in a handle of its own through the out-data, whereas the plain flatten
  // above replaced the instance's handle.
  EXPECT_NE(copy.out.sequence_data, first.sequence_data);
  EXPECT_EQ(Saved(first), saved);  // the live handle is kept

  // Drops the test's own reference first, so that it does not keep the engine instance alive
  // through the setdowns.
  instance.reset();
  ASSERT_EQ(Send(first, PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  EXPECT_EQ(first.sequence_data, nullptr);
  ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
  ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);

  // The project is opened again: the host hands the saved bytes to re-setup.
  host_sim::EffectInstance& reopened = Add(41);
  reopened.sequence_data = host_->handles().NewWithBytes(saved);
  ASSERT_EQ(Send(reopened, PF_Cmd_SEQUENCE_RESETUP).answer, PF_Err_NONE);
  const AfterEffectsSequence again = ParseAfterEffectsSequence(Saved(reopened));
  EXPECT_EQ(again.state, live);
  // The id comes out the same although the module was set down in between, so it does not depend
  // on a counter or record that ends with the module.
  EXPECT_EQ(EngineOf(reopened), engine);
  if (after_effects()) {
    ASSERT_TRUE(flattened.uuid.has_value());
    EXPECT_EQ(again.uuid, flattened.uuid);
  }
  // With no registered instance, flattening writes back exactly what it read.
  ASSERT_EQ(Send(reopened, PF_Cmd_SEQUENCE_FLATTEN).answer, PF_Err_NONE);
  EXPECT_EQ(ParseAfterEffectsSequence(Saved(reopened)).state, live);
  EXPECT_EQ(ParseAfterEffectsSequence(Saved(reopened)).uuid, again.uuid);
}

// Reads the order of scheduling and cancelling from the diagnostic log, so the test never has to
// sit out the delay itself.
TEST_P(SequenceLifecycleTest, ReleasesAreScheduledAtSetdownAndCancelledByActivityWithinTheDelay) {
  host_sim::EffectInstance& kept = Add(61);
  host_sim::EffectInstance& dropped = Add(62);
  ASSERT_EQ(Send(kept, PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE);
  ASSERT_EQ(Send(dropped, PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE);
  const std::optional<std::int64_t> engine = EngineOf(dropped);
  ASSERT_TRUE(engine.has_value());
  const auto instance = EngineInstance(*engine);
  ASSERT_NE(instance, nullptr);
  // Taken before the setdown, after which the instance no longer has this handle to read.
  const Bytes saved = Saved(dropped);
  // Opened after both setups, so the lines compared at the end start with the first setdown.
  quorbelix::testing::CapturedDiagnosticLog log;

  // Undo brings the effect back: the host sets it up again from its saved bytes, and the instance
  // keeps its engine state.
  ASSERT_EQ(Send(dropped, PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  dropped.sequence_data = host_->handles().NewWithBytes(saved);
  ASSERT_EQ(Send(dropped, PF_Cmd_SEQUENCE_RESETUP).answer, PF_Err_NONE);
  EXPECT_EQ(EngineOf(dropped), engine);
  // The same object and not just the same id: the registry still holds the instance that the test
  // took before the setdown, and it has not been shut down.
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(*engine), instance);
  EXPECT_FALSE(instance->IsShutDown());

  // The first setdown leaves a live sequence, so only its instance is released later; the last
  // leaves none, so the whole module is; a render before then cancels the module's release.
  ASSERT_EQ(Send(dropped, PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  ASSERT_EQ(Send(kept, PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  // Each host kind gets its own render command. The answer is not checked, because the command is
  // sent only for the activity it counts as.
  Send(kept, after_effects() ? PF_Cmd_SMART_RENDER : PF_Cmd_RENDER);
  CancelInstanceRelease(*engine);  // nothing is left pending for a later test of this process

  const std::string id = std::to_string(*engine);
  std::vector<std::string> releases;
  for (const std::string& line : log.Lines()) {
    if (line.starts_with("adobe instance release") || line.starts_with("adobe idle release"))
      releases.push_back(line);
  }
  // The order is exact. Setting down the dropped effect schedules its release, its re-setup
  // cancels it, and the second setdown schedules it again. Setting down the kept one then empties
  // the live set and schedules the idle release, which the render cancels. That render leaves the
  // instance release pending, so the last line comes from the explicit cancel.
  EXPECT_THAT(releases,
              ::testing::ElementsAre("adobe instance release scheduled id=" + id + " (15s debounce)",
                                     "adobe instance release canceled id=" + id,
                                     "adobe instance release scheduled id=" + id + " (15s debounce)",
                                     "adobe idle release: scheduled (15s debounce)",
                                     "adobe idle release: canceled by sequence activity",
                                     "adobe instance release canceled id=" + id));
}

// Instance UUIDs are After Effects' own.
class AfterEffectsLifecycleTest : public SequenceLifecycleTest {};

// Both copies start from the bytes of an original that is still live, so both arrive with a uuid
// already in use. The duplicate must get a new uuid and its own engine. The render-only copy must
// keep the uuid and so share the original's engine.
TEST_P(AfterEffectsLifecycleTest, ADuplicatedLayerRemintsWhileARenderOnlyCopyKeepsItsUuid) {
  host_sim::EffectInstance& original = Add(0);
  ASSERT_EQ(Send(original, PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE);
  const Bytes saved = Saved(original);
  const auto uuid = Read(original).uuid;
  ASSERT_TRUE(uuid.has_value());

  host_sim::EffectInstance& duplicate = Add(0);
  duplicate.sequence_data = host_->handles().NewWithBytes(saved);
  ASSERT_EQ(Send(duplicate, PF_Cmd_SEQUENCE_RESETUP).answer, PF_Err_NONE);
  ASSERT_TRUE(Read(duplicate).uuid.has_value());
  EXPECT_NE(Read(duplicate).uuid, uuid);
  EXPECT_NE(EngineOf(duplicate), EngineOf(original));

  host_sim::EffectInstance& render_only = Add(0);
  render_only.sequence_data = host_->handles().NewWithBytes(saved);
  // This flag is the only difference from the duplicate above; it is what turns minting a new uuid
  // into sharing the old one.
  render_only.in_flags = PF_InFlag_PROJECT_IS_RENDER_ONLY;
  ASSERT_EQ(Send(render_only, PF_Cmd_SEQUENCE_RESETUP).answer, PF_Err_NONE);
  EXPECT_EQ(Read(render_only).uuid, uuid);
  EXPECT_EQ(EngineOf(render_only), EngineOf(original));
}

TEST_P(AfterEffectsLifecycleTest, SetupAsksForTheDialogOnlyInAnInteractiveSessionOnTheInterfaceThread) {
  struct Case {
    const char* name;
    bool ui_thread;
    bool render_engine;
    bool ui_suppressed;
    bool dialog;
  };
  // Each row after the first changes one condition of the interactive case, so a wrong answer
  // points at that condition alone.
  const Case cases[] = {
      {"interactive", true, false, false, true},
      {"off the interface thread", false, false, false, false},
      {"render engine", true, true, false, false},
      {"interface suppressed", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set on every pass, since the host would otherwise carry the previous row's
    // value over. The new instance per row does the same for the engine's pending mark.
    host_->SetRenderEngine(c.render_engine);
    host_->SetInteractiveUiSuppressed(c.ui_suppressed);
    host_sim::EffectInstance& instance = Add(0);
    host_sim::CommandOptions options;
    options.instance = &instance;
    const host_sim::CommandResult result = c.ui_thread ? host_->SendOnUiThread(PF_Cmd_SEQUENCE_SETUP, options)
                                                       : host_->Send(PF_Cmd_SEQUENCE_SETUP, options);
    ASSERT_EQ(result.answer, PF_Err_NONE);
    EXPECT_TRUE(Read(instance).uuid.has_value());  // the sequence data is written in every case
    EXPECT_EQ((result.out.out_flags & PF_OutFlag_SEND_DO_DIALOG) != 0, c.dialog);
    const std::optional<std::int64_t> engine = EngineOf(instance);
    ASSERT_TRUE(engine.has_value());
    // The pending mark in the module has to agree with the flag sent to the host: a mark without a
    // request would wait for a dialog that nobody asked for.
    EXPECT_EQ(FirstApplicationPending(*engine), c.dialog);
  }
}

// Filter instance ids are Premiere Pro's.
class PremiereLifecycleTest : public SequenceLifecycleTest {};

TEST_P(PremiereLifecycleTest, AnEffectWithoutAFilterIdIsLiveWithoutAnEngineAndStillAsksForTheDialog) {
  host_sim::EffectInstance& instance = Add(0);  // the id query fails
  const host_sim::CommandResult result = Send(instance, PF_Cmd_SEQUENCE_SETUP);
  ASSERT_EQ(result.answer, PF_Err_NONE);
  EXPECT_NE(result.out.out_flags & PF_OutFlag_SEND_DO_DIALOG, 0);
  EXPECT_EQ(ParseAfterEffectsSequence(Saved(instance)).state, ProjectState{});
  // Reads the map directly because EngineOf gives the same empty answer for a missing instance and
  // for one without an engine. Here the entry must exist and hold no id. The lock lasts to the end
  // of the test body and is gone before TearDown sends its setdowns.
  std::lock_guard lock(Module().liveness_mutex);
  const auto found = Liveness().live().find(reinterpret_cast<std::uint64_t>(instance.effect_ref()));
  ASSERT_NE(found, Liveness().live().end());
  EXPECT_FALSE(found->second.has_value());
}

TEST_P(SequenceLifecycleTest, AnUnknownSequenceKeyMakesLivenessUncertainUntilGlobalSetup) {
  host_sim::EffectInstance& instance = Add(5);
  ASSERT_EQ(Send(instance, PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE);
  // A setdown without an effect reference: the record can no longer tell what is live.
  ASSERT_EQ(
      Send(instance, PF_Cmd_SEQUENCE_SETDOWN, [](PF_InData& in, PF_OutData&) { in.effect_ref = nullptr; })
          .answer,
      PF_Err_NONE);
  {
    // The inner scope releases the mutex before the global commands below are sent, so they don't
    // run while this thread holds it.
    std::lock_guard lock(Module().liveness_mutex);
    EXPECT_TRUE(Liveness().uncertain());
  }
  ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
  ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  std::lock_guard lock(Module().liveness_mutex);
  EXPECT_FALSE(Liveness().uncertain());
  EXPECT_TRUE(Liveness().live().empty());
}

TEST_P(SequenceLifecycleTest, SetdownNeverCountsActivityBelowZero) {
  host_sim::EffectInstance& instance = Add(6);
  // The counter belongs to the module and may not start at zero, so the setup is measured against
  // this value.
  const std::int64_t before = Module().sequence_activity.load();
  ASSERT_EQ(Send(instance, PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE);
  EXPECT_EQ(Module().sequence_activity.load(), before + 1);
  // Forces the counter to zero while the sequence is still live. Both setdowns then find nothing
  // to subtract: a plain decrement would end at -2, and the expected result is 0.
  Module().sequence_activity.store(0);
  ASSERT_EQ(Send(instance, PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  ASSERT_EQ(Send(instance, PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  EXPECT_EQ(Module().sequence_activity.load(), 0);
}

// Tests written for the base fixture run once for each host kind. The two derived fixtures add no
// code; they exist so that tests bound to one host can be instantiated with that kind alone.
INSTANTIATE_TEST_SUITE_P(BothHosts, SequenceLifecycleTest,
                         ::testing::Values(HostKind::kAfterEffects, HostKind::kPremiere));
INSTANTIATE_TEST_SUITE_P(Premiere, PremiereLifecycleTest, ::testing::Values(HostKind::kPremiere));
INSTANTIATE_TEST_SUITE_P(AfterEffects, AfterEffectsLifecycleTest, ::testing::Values(HostKind::kAfterEffects));

}  // namespace
}  // namespace quorbelix::adobe
