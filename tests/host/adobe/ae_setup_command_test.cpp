// The setup command in After Effects: the layer's source, the interaction checks and the notice
// for a layer whose footage is not named.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/adobe/effect_state.h"
#include "host/adobe/instance_registry.h"
#include "host/adobe/module_state.h"
#include "host/adobe/parameter_tables.h"
#include "host/adobe/sequence_identity.h"
#include "host/adobe/setup_command.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using host_sim::AeItem;
using host_sim::AeLayer;
using ::testing::Contains;

constexpr A_long kCompId = 100;
constexpr A_long kFootageId = 200;
constexpr A_long kSolidId = 201;
constexpr std::string_view kNotice =
    "After Effects did not name this layer's footage here. Certification becomes available after "
    "Quorbelix renders this layer once.";

class AeSetupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = quorbelix::testing::InProcessHost(host_sim::HostKind::kAfterEffects);
    ASSERT_NE(host_, nullptr);
    host_->InstallWindowDriver(&driver_);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    media_ = scratch_.path() / "clip.mov";
    rights::testing::WriteFile(media_, rights::testing::PatternBytes(4000, 21));
    AeItem comp;
    comp.id = kCompId;
    comp.type = AEGP_ItemType_COMP;
    project().AddItem(comp);
    AeItem footage;
    footage.id = kFootageId;
    footage.type = AEGP_ItemType_FOOTAGE;
    footage.signature = 0x46696c65;  // a file: neither solid nor placeholder
    footage.files = {media_.string()};
    footage.native_fps = 25.0;
    project().AddItem(footage);
    AeItem solid;
    solid.id = kSolidId;
    solid.type = AEGP_ItemType_FOOTAGE;
    solid.signature = AEGP_FootageSignature_SOLID;
    project().AddItem(solid);
    effect_ = &host_->AddInstance();
    ASSERT_EQ(Send(PF_Cmd_PARAMS_SETUP).answer, PF_Err_NONE);
  }
  void TearDown() override {
    if (effect_->sequence_data != nullptr) Send(PF_Cmd_SEQUENCE_SETDOWN);
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  }

  host_sim::AeProject& project() { return host_->ae_project(); }
  void AttachTo(A_long layer_id, A_long source_id) {
    AeLayer layer;
    layer.id = layer_id;
    layer.comp_item_id = kCompId;
    layer.source_item_id = source_id;
    project().AddLayer(layer);
    project().AttachEffect(effect_->effect_ref(), layer_id);
  }
  host_sim::CommandResult Send(PF_Cmd command, void* extra = nullptr) {
    return host_->SendOnUiThread(command, {.instance = effect_, .extra = extra});
  }
  host_sim::CommandResult Popup(std::uint32_t value) {
    effect_->parameters[generated::kSetupRow].u.pd.value = static_cast<PF_ParamValue>(value);
    PF_UserChangedParamExtra change{generated::kSetupRow};
    return Send(PF_Cmd_USER_CHANGED_PARAM, &change);
  }

  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  native::ScopedProductionRendererFactory factory_{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
  quorbelix::testing::ScriptedWindowDriver driver_;
  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* effect_ = nullptr;
  std::filesystem::path media_;
};

TEST_F(AeSetupCommandTest, DialogCommandCases) {
  struct Case {
    const char* name;
    A_long source;
    bool render_engine;
    bool ui_suppressed;
    bool on_ui_thread;
    int windows;
    std::string line;  // written by this command
    std::string first_status;
  };
  const std::vector<Case> cases = {
      {"render engine", kFootageId, true, false, true, 0, "adobe ae setup skipped: no interactive UI", ""},
      {"suppressed UI", kFootageId, false, true, true, 0, "adobe ae setup skipped: no interactive UI", ""},
      {"not the UI thread", kFootageId, false, false, false, 0, "adobe ae setup skipped: no interactive UI",
       ""},
      {"a solid, first time", kSolidId, false, false, true, 0,
       "adobe ae automatic setup deferred until the footage is observed", ""},
      {"named footage", kFootageId, false, false, true, 1,
       "adobe setup presented host_active=true window_key=true", "Checking source content\xE2\x80\xA6"},
  };
  A_long layer_id = 300;
  for (const Case& c : cases) {
    AttachTo(++layer_id, c.source);
    host_->SetRenderEngine(c.render_engine);
    host_->SetInteractiveUiSuppressed(c.ui_suppressed);
    driver_.statuses.clear();
    quorbelix::testing::CapturedDiagnosticLog log;
    const int before = driver_.setup_panels;
    const auto result =
        c.on_ui_thread ? Send(PF_Cmd_DO_DIALOG) : host_->Send(PF_Cmd_DO_DIALOG, {.instance = effect_});
    EXPECT_EQ(result.answer, PF_Err_NONE) << c.name;
    EXPECT_EQ(driver_.setup_panels - before, c.windows) << c.name;
    EXPECT_THAT(log.Lines(), Contains(c.line)) << c.name;
    if (c.windows == 1) {
      EXPECT_EQ(driver_.statuses.front(), c.first_status) << c.name;
    }
  }
}

TEST_F(AeSetupCommandTest, UnnamedFootageShowsTheNoticeOnRequest) {
  AttachTo(301, kSolidId);
  quorbelix::testing::CapturedDiagnosticLog log;
  ASSERT_EQ(Popup(2).answer, PF_Err_NONE);
  EXPECT_EQ(driver_.setup_panels, 1);
  ASSERT_FALSE(driver_.statuses.empty());
  EXPECT_EQ(driver_.statuses.front(), kNotice);
  EXPECT_THAT(log.Lines(), Contains("adobe ae setup source=solid error=0"));
}

}  // namespace
}  // namespace quorbelix::adobe
