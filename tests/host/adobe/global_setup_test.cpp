// Global setup and setdown of the dispatch linked into this program, so the services it starts
// can be asked directly.

#include <gtest/gtest.h>

#include "host/adobe/entry_points.h"
#include "host_sim/simulated_host.h"
#include "inference/runtime/runtime_admission.h"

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

}  // namespace
}  // namespace quorbelix::adobe
