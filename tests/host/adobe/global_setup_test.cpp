// Global setup and setdown of the dispatch linked into this program, so the services it starts
// can be asked directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host_sim/simulated_host.h"
#include "inference/runtime/runtime_admission.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {
namespace {

// Loads the plug-in through the entry points linked into this program, so its singletons are the
// very ones the tests query. Creation is checked with EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value.
std::unique_ptr<host_sim::SimulatedHost> InProcessHost(A_long appl_id) {
  host_sim::HostOptions options;
  options.kind = host_sim::HostKind::kAfterEffects;
  options.appl_id = appl_id;
  std::unique_ptr<host_sim::SimulatedHost> host;
  EXPECT_TRUE(host_sim::SimulatedHost::Create(
                  host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host)
                  .ok());
  return host;
}

TEST(GlobalSetupServicesTest, OpensRuntimeAdmissionForKnownHostsOnly) {
  // A reference to the live flag, so each later load sees what setup and setdown did to it.
  auto& admission = native::runtime::RuntimeNativeAdmissionOpen();
  {
    auto host = InProcessHost(PF_ApplId_AFTER_EFFECTS);
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    EXPECT_TRUE(admission.load());
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
    EXPECT_FALSE(admission.load());
    EXPECT_TRUE(native::runtime::RuntimeShutdownRequested().load());
  }
  // The first host is gone and its setdown has closed admission, so the flag staying false shows
  // that the refused setup did not open it.
  auto stranger = InProcessHost(PF_FourCharCode('X', 'Y', 'Z', 'W'));
  EXPECT_EQ(stranger->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_UNRECOGNIZED_PARAM_TYPE);
  EXPECT_FALSE(admission.load());
}

// The second round shows that a worker joined by setdown can be started again by the next setup.
TEST(GlobalSetupServicesTest, StartsTheRightsWorkerAndSetdownJoinsItEveryTime) {
  auto& worker = rights::RightsHashManager::Instance();
  auto host = InProcessHost(PF_ApplId_AFTER_EFFECTS);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    EXPECT_TRUE(worker.initialized());
    const auto client = worker.CreateClient();
    rights::RightsHashRequest request;
    request.generation = 1;
    request.media_path = "/nonexistent/clip.mov";
    request.observation_key = "quorbelix-source-locator:file-stat-v1:" + std::string(64, '0');
    // Hands the worker a request just before setdown, so the join is tested with work submitted
    // and not only on an idle thread.
    EXPECT_TRUE(worker.Submit(client, std::move(request)));
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
    EXPECT_FALSE(worker.initialized());
  }
}

TEST(GlobalSetupServicesTest, RightsWorkerThatCannotStartAnswersInternalFailure) {
  auto host = InProcessHost(PF_ApplId_AFTER_EFFECTS);
  {
    // The fault covers only this block: setup meets a thread that will not start, while the
    // setdown below runs without it.
    rights::internal::ScopedRightsHashFaults faults({.thread_start = true, .flight_allocation = false});
    EXPECT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_INTERNAL_STRUCT_DAMAGED);
  }
  EXPECT_FALSE(rights::RightsHashManager::Instance().initialized());
  // Runtime admission, opened before the worker's step, stays open until setdown.
  EXPECT_TRUE(native::runtime::RuntimeNativeAdmissionOpen().load());
  // Setdown must succeed even after a failed setup, as it is what closes the admission left open
  // above.
  ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
}

TEST(GlobalSetupServicesTest, SetdownShutsLiveInstancesDownInEngineIdOrderAndSetupReopens) {
  native::ScopedProductionRendererFactory factory([] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  });
  auto host = InProcessHost(PF_ApplId_AFTER_EFFECTS);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    // Puts entries into the process-wide registries first, so finding them empty after setdown
    // proves they were cleared.
    FirstApplicationRegistry::Instance().WithWork([](auto& work) { work[1].engine_id = 12; });
    {
      std::lock_guard lock(Module().liveness_mutex);
      Liveness().Observe(0, std::nullopt);
      ae::InstanceUuids().Observe(ae::MintInstanceUuid(), 77, false);
    }

    // Each instance's worker runs a job that ends only once its instance is shut down, and then
    // records the instance: the records come out in shut-down order.
    std::mutex order_mutex;
    std::vector<std::int64_t> order;
    std::vector<RenderWorker::Work> works;
    std::vector<std::shared_ptr<ProductionEffectState>> instances;
    // Created out of order on purpose, to tell signed 64-bit order from others. Creation order
    // would put 30 first, unsigned order would put -4 last, and cutting 2^40 to 32 bits would make
    // it 0, ahead of 7.
    for (const std::int64_t id :
         {std::int64_t{30}, std::int64_t{-4}, std::int64_t{1} << 40, std::int64_t{7}}) {
      auto instance = EngineInstance(id);
      ASSERT_NE(instance, nullptr);
      // The job takes a plain pointer, so it does not keep its own instance alive; the instances
      // vector does that until the round ends. The id is copied because the loop variable changes.
      auto work = instance->worker().Submit([&, id, state = instance.get()] {
        while (!state->IsShutDown()) std::this_thread::yield();
        std::lock_guard lock(order_mutex);
        order.push_back(id);
      });
      ASSERT_TRUE(work.has_value());
      works.push_back(*work);
      instances.push_back(std::move(instance));
    }

    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
    // Read without order_mutex, which relies on setdown returning only after the jobs have ended.
    ASSERT_THAT(order, ::testing::ElementsAre(-4, 7, 30, std::int64_t{1} << 40));
    // Work accepted before the shutdown must have completed, whereas the Submit below must be
    // turned away.
    for (const auto& work : works) EXPECT_TRUE(work.Wait());
    for (const auto& instance : instances) {
      EXPECT_TRUE(instance->IsShutDown());
      EXPECT_FALSE(instance->worker().Submit([] {}).has_value());
    }
    EXPECT_EQ(internal::RenderWorkerThreadsRunning(), 0u);
    // The lookup no longer gives an instance, though the vector still holds the old one. In the
    // next round the same ids must work again after setup.
    EXPECT_EQ(EngineInstance(30), nullptr);
    EXPECT_TRUE(FirstApplicationRegistry::Instance().WithWork([](auto& work) { return work.empty(); }));
    std::lock_guard lock(Module().liveness_mutex);
    EXPECT_FALSE(Liveness().uncertain());
    EXPECT_EQ(ae::InstanceUuids().UuidOf(77), std::nullopt);
  }
}

}  // namespace
}  // namespace quorbelix::adobe
