#pragma once
// A simulated host with the effect linked into the test program, an interactive application
// whose windows a scripted driver shows, the real rights worker on a ledger in the test's own
// folder, one applied effect and a media file for its source.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/adobe/host_access/parameter_tables.h"
#include "renderer/production_renderer.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::testing {

class InteractiveHostTest : public ::testing::Test {
 protected:
  // Global setup with the driver installed, the media file written and the effect added with its
  // parameters declared.
  void Start(host_sim::HostKind kind, A_long filter_id, std::uint32_t media_seed) {
    host_ = InProcessHost(kind);
    ASSERT_NE(host_, nullptr);
    host_->InstallWindowDriver(&driver_);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    media_ = scratch_.path() / "clip.mov";
    rights::testing::WriteFile(media_, rights::testing::PatternBytes(4000, media_seed));
    effect_ = &host_->AddInstance();
    effect_->filter_instance_id = filter_id;
    ASSERT_EQ(Send(PF_Cmd_PARAMS_SETUP).answer, PF_Err_NONE);
  }
  void Stop() {
    if (effect_ != nullptr && effect_->sequence_data != nullptr) Send(PF_Cmd_SEQUENCE_SETDOWN);
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  }

  host_sim::CommandResult Send(PF_Cmd command, void* extra = nullptr) {
    return host_->SendOnUiThread(command, {.instance = effect_, .extra = extra});
  }
  // The user picks a setup popup item.
  host_sim::CommandResult Popup(std::uint32_t value) {
    effect_->parameters[adobe::generated::kSetupRow].u.pd.value = static_cast<PF_ParamValue>(value);
    PF_UserChangedParamExtra change{adobe::generated::kSetupRow};
    return Send(PF_Cmd_USER_CHANGED_PARAM, &change);
  }

  ScratchDirectory scratch_;
  ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  native::ScopedProductionRendererFactory factory_{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
  ScriptedWindowDriver driver_;
  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* effect_ = nullptr;
  std::filesystem::path media_;
};

}  // namespace quorbelix::testing
