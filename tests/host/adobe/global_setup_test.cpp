// Global setup and setdown of the dispatch linked into this program, so the services it starts
// can be asked directly.

#include <gtest/gtest.h>

#include "host/adobe/entry_points.h"
#include "host_sim/simulated_host.h"
#include "inference/runtime/runtime_admission.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {
namespace {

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
  auto& admission = native::runtime::RuntimeNativeAdmissionOpen();
  {
    auto host = InProcessHost(PF_ApplId_AFTER_EFFECTS);
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    EXPECT_TRUE(admission.load());
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
    EXPECT_FALSE(admission.load());
    EXPECT_TRUE(native::runtime::RuntimeShutdownRequested().load());
  }
  auto stranger = InProcessHost(PF_FourCharCode('X', 'Y', 'Z', 'W'));
  EXPECT_EQ(stranger->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_UNRECOGNIZED_PARAM_TYPE);
  EXPECT_FALSE(admission.load());
}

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
    EXPECT_TRUE(worker.Submit(client, std::move(request)));
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
    EXPECT_FALSE(worker.initialized());
  }
}

TEST(GlobalSetupServicesTest, RightsWorkerThatCannotStartAnswersInternalFailure) {
  auto host = InProcessHost(PF_ApplId_AFTER_EFFECTS);
  {
    rights::internal::ScopedRightsHashFaults faults({.thread_start = true, .flight_allocation = false});
    EXPECT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_INTERNAL_STRUCT_DAMAGED);
  }
  EXPECT_FALSE(rights::RightsHashManager::Instance().initialized());
  // Runtime admission, opened before the worker's step, stays open until setdown.
  EXPECT_TRUE(native::runtime::RuntimeNativeAdmissionOpen().load());
  ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
}

}  // namespace
}  // namespace quorbelix::adobe
