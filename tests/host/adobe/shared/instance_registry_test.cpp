// The instance registry, the engine state's shut-down and the filter instance id query.

#include "host/adobe/shared/instance_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host_sim/simulated_host.h"

namespace quorbelix::adobe {

// Reaches the rights state directly, under its own mutex. It stands in the named namespace because
// a type of this name in the anonymous one would be a different type, which a friend declaration
// for this one would not cover.
struct ProductionEffectStateAccess {
  // Puts the state in the middle of a rights request without starting one: a client is held and
  // the pending flag is set, both under one lock so that no reader sees half of it.
  static void SetPendingRequest(ProductionEffectState& state) {
    std::lock_guard lock(state.rights_.mutex_);
    state.rights_.client_ = rights::RightsHashManager::Instance().CreateClient();
    state.rights_.hash_pending_ = true;
  }
  static bool HoldsClient(ProductionEffectState& state) {
    std::lock_guard lock(state.rights_.mutex_);
    return state.rights_.client_ != nullptr;
  }
};

namespace {

// Renderers whose attempt only passes the source through, for every instance made in a test.
class InstanceRegistryTest : public ::testing::Test {
 protected:
  // The flag and the registry are shared by the whole process, and either one left closed by an
  // earlier test would make EngineInstance return null.
  void SetUp() override {
    Module().shutting_down.store(false);
    ReopenInstances();
  }
  void TearDown() override {
    ShutDownInstances();
    ReopenInstances();
    Module().shutting_down.store(false);
  }

  native::ScopedProductionRendererFactory factory_{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
};

TEST_F(InstanceRegistryTest, CreatesOneStatePerIdAndReplacesAShutDownOne) {
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(31), nullptr);
  const auto first = EngineInstance(31);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(EngineInstance(31), first);
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(31), first);
  EXPECT_NE(EngineInstance(32), first);

  // Shuts the state down directly, not through the registry. The next request for 31 has to notice
  // this and build a new state instead of handing out the dead one.
  first->Shutdown();
  const auto second = EngineInstance(31);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->IsShutDown());
  EXPECT_TRUE(first->IsShutDown());
}

TEST_F(InstanceRegistryTest, NoInstanceWhileShuttingDownOrClosed) {
  // Two separate barriers are tested: first the module's flag with an open registry, then a closed
  // registry with the flag cleared.
  Module().shutting_down.store(true);
  EXPECT_EQ(EngineInstance(40), nullptr);
  Module().shutting_down.store(false);

  const auto live = EngineInstance(41);
  ShutDownInstances();
  // The caller's own pointer keeps the object alive, but it has been shut down all the same.
  EXPECT_TRUE(live->IsShutDown());
  EXPECT_EQ(EngineInstance(41), nullptr);
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(41), nullptr);
  ReopenInstances();
  EXPECT_NE(EngineInstance(41), nullptr);
}

TEST_F(InstanceRegistryTest, ConcurrentRequestsForOneIdShareOneState) {
  std::vector<std::shared_ptr<ProductionEffectState>> seen(8);
  std::vector<std::thread> threads;
  // The vector already has its full size and each thread writes its own element, so no lock is
  // needed; the joins come before the reads.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = EngineInstance(50); });
  for (std::thread& thread : threads) thread.join();
  for (const auto& state : seen) EXPECT_EQ(state, seen.front());
}

TEST_F(InstanceRegistryTest, ShutdownRunsTheQueuedJobStopsTheWorkerAndLeavesNoRequestPending) {
  const auto state = std::make_shared<ProductionEffectState>();
  ProductionEffectStateAccess::SetPendingRequest(*state);
  ASSERT_TRUE(state->HashPending());

  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> queued_ran{false};
  // Occupies the worker until release is set, so the next job has to wait in the queue. The jobs
  // capture the flags by reference, and Shutdown finishes them before the flags go out of scope.
  ASSERT_TRUE(state->worker().Submit([&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
  }));
  while (!started.load()) std::this_thread::yield();
  auto queued = state->worker().Submit([&] { queued_ran = true; });
  ASSERT_TRUE(queued.has_value());
  // Must come before Shutdown, which runs the queue to its end and would otherwise wait forever
  // for the spinning job.
  release = true;

  state->Shutdown();
  EXPECT_TRUE(state->IsShutDown());
  EXPECT_TRUE(queued_ran.load());
  // Both halves of the planted request are gone: the pending flag and the client.
  EXPECT_FALSE(state->HashPending());
  EXPECT_FALSE(ProductionEffectStateAccess::HoldsClient(*state));
  // A stopped worker refuses the job and gives an empty result.
  EXPECT_FALSE(state->worker().Submit([] {}).has_value());
  EXPECT_FALSE(state->renderer().RightsApproved());
  state->Shutdown();  // a second shut-down changes nothing
  EXPECT_TRUE(state->IsShutDown());
}

// An in-process host whose command entry point answers with the filter instance id query, or
// with the engine id query for command 9.
std::optional<std::int64_t> g_queried;
// The host calls this through the plug-in entry signature, which has no room for a result of its
// own, so the answer goes into g_queried for the test to read after Send.
PF_Err QueryingEntry(PF_Cmd command, PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void*) {
  g_queried = command == PF_Cmd_DO_DIALOG ? InstanceEngineId(in_data) : QueryFilterInstanceId(in_data);
  return PF_Err_NONE;
}
// Both hosts here are built from in-process functions, so the registration callback only has to
// report success.
PF_Err NoRegistration(PF_PluginDataPtr, PF_PluginDataCB2, SPBasicSuite*, const char*, const char*) {
  return PF_Err_NONE;
}

TEST(QueryFilterInstanceIdTest, GivesTheIdOnlyWhenSuiteFunctionAndCallSucceed) {
  host_sim::HostOptions options;
  options.kind = host_sim::HostKind::kPremiere;
  std::unique_ptr<host_sim::SimulatedHost> host;
  ASSERT_TRUE(host_sim::SimulatedHost::Create(
                  host_sim::PluginModule::InProcess(NoRegistration, QueryingEntry), options, host)
                  .ok());
  host_sim::EffectInstance& instance = host->AddInstance();
  instance.filter_instance_id = 7001;
  const host_sim::CommandOptions command{.instance = &instance};

  host->Send(PF_Cmd_RENDER, command);
  EXPECT_EQ(g_queried, std::int64_t{7001});

  instance.filter_instance_id = 0;  // the host answers the query with an error
  host->Send(PF_Cmd_RENDER, command);
  // The value was 7001 before, so an empty one also proves that the entry ran again and replaced
  // it.
  EXPECT_EQ(g_queried, std::nullopt);

  // A valid id again, so the missing function is the sole reason for the next empty answer.
  instance.filter_instance_id = 7002;
  host->broker().RemoveFunction(kPFUtilitySuite, kPFUtilitySuiteVersion4, "GetFilterInstanceID");
  host->Send(PF_Cmd_RENDER, command);
  EXPECT_EQ(g_queried, std::nullopt);
  // Taken away after the function, so that a suite without the function and a missing suite are
  // each tested.
  host->broker().RemoveSuite(kPFUtilitySuite, kPFUtilitySuiteVersion4);
  host->Send(PF_Cmd_RENDER, command);
  EXPECT_EQ(g_queried, std::nullopt);
  // Each problem the host noted during the calls becomes a test failure of its own.
  for (const std::string& problem : host->Audit()) ADD_FAILURE() << problem;
}

TEST(InstanceEngineIdTest, AfterEffectsNamesTheStoredUuidsEngineId) {
  std::unique_ptr<host_sim::SimulatedHost> host;
  ASSERT_TRUE(
      host_sim::SimulatedHost::Create(host_sim::PluginModule::InProcess(NoRegistration, QueryingEntry),
                                      host_sim::HostOptions{}, host)
          .ok());
  host_sim::EffectInstance& instance = host->AddInstance();
  const host_sim::CommandOptions command{.instance = &instance};
  host->Send(PF_Cmd_DO_DIALOG, command);
  EXPECT_EQ(g_queried, std::nullopt);  // no sequence data, no UUID

  const InstanceUuid uuid = ae::MintInstanceUuid();
  std::int64_t expected = 0;
  {
    std::lock_guard lock(Module().liveness_mutex);
    // The id is obtained for the UUID before the host is asked, so the equality below shows that a
    // UUID keeps the same engine id. The lookup runs under liveness_mutex.
    expected = ae::InstanceUuids().EngineId(uuid);
  }
  // Gives the instance sequence data that carries the UUID, in a handle from the host's own
  // allocator; this is the only change since the empty answer above.
  instance.sequence_data = host->handles().NewWithBytes(ProjectSequenceV2(uuid, ProjectState{}));
  host->Send(PF_Cmd_DO_DIALOG, command);
  EXPECT_EQ(g_queried, expected);
  EXPECT_GE(expected, ae::kFirstAfterEffectsEngineId);
  for (const std::string& problem : host->Audit()) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace quorbelix::adobe
