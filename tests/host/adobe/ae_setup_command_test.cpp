// The setup command in After Effects: the layer's source, the interaction checks and the notice
// for a layer whose footage is not named.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/setup_command.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "tests/host/adobe/ae_project_fixture.h"
#include "tests/host/adobe/interactive_host_fixture.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using host_sim::AeItem;
using host_sim::AeLayer;
using ::testing::Contains;

// Item ids share one project with the composition, which has id 100, so these must differ from it
// and from each other.
constexpr A_long kFootageId = 200;
constexpr A_long kSolidId = 201;
constexpr std::string_view kNotice =
    "After Effects did not name this layer's footage here. Certification becomes available after "
    "Quorbelix renders this layer once.";

// Runs the setup command in a simulated After Effects project with one composition and two
// possible layer sources: a file, which the command can name, and a solid, which it cannot. Tests
// choose between them with AttachTo.
class AeSetupCommandTest : public quorbelix::testing::InteractiveHostTest {
 protected:
  void SetUp() override {
    // The host has to be started first, because project() reaches the project through host_.
    Start(host_sim::HostKind::kAfterEffects, 0, 21);
    quorbelix::testing::AddAeComposition(project());
    project().AddItem(quorbelix::testing::AeFileFootage(kFootageId, {media_.string()}, 25.0));
    AeItem solid;
    solid.id = kSolidId;
    solid.type = AEGP_ItemType_FOOTAGE;
    solid.signature = AEGP_FootageSignature_SOLID;
    project().AddItem(solid);
  }
  void TearDown() override { Stop(); }

  host_sim::AeProject& project() { return host_->ae_project(); }
  // Puts a new layer on the given source and attaches the effect to it. The composition id is
  // filled in by AttachAeLayer, so it is not set here.
  void AttachTo(A_long layer_id, A_long source_id) {
    AeLayer layer;
    layer.id = layer_id;
    layer.source_item_id = source_id;
    quorbelix::testing::AttachAeLayer(project(), effect_->effect_ref(), layer);
  }
};

// Sends the dialog command in five situations that share one host and one effect. Just the last
// one, with named footage and an interactive UI thread, may open a window; the others must log why
// none appeared.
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
  // Each case gets a layer of its own, 301 to 305, so the effect moves to a layer that no earlier
  // case has used.
  A_long layer_id = 300;
  for (const Case& c : cases) {
    AttachTo(++layer_id, c.source);
    // Both switches are set in each round, since the host would otherwise keep the value from the
    // case before.
    host_->SetRenderEngine(c.render_engine);
    host_->SetInteractiveUiSuppressed(c.ui_suppressed);
    driver_.statuses.clear();
    quorbelix::testing::CapturedDiagnosticLog log;
    // The driver's panel count runs on through the whole test, so a case is judged by the
    // difference.
    const int before = driver_.setup_panels;
    // The case off the UI thread calls the host directly instead of going through the fixture's
    // Send.
    const auto result =
        c.on_ui_thread ? Send(PF_Cmd_DO_DIALOG) : host_->Send(PF_Cmd_DO_DIALOG, {.instance = effect_});
    EXPECT_EQ(result.answer, PF_Err_NONE) << c.name;
    EXPECT_EQ(driver_.setup_panels - before, c.windows) << c.name;
    EXPECT_THAT(log.Lines(), Contains(c.line)) << c.name;
    // The first status is compared just for the case that opens a window, as the others expect no
    // panel to show one.
    if (c.windows == 1) {
      EXPECT_EQ(driver_.statuses.front(), c.first_status) << c.name;
    }
  }
}

// The solid that merely defers setup on the dialog command above does open a panel when the popup
// is used. The notice must be the first status shown, ahead of anything else in the panel.
TEST_F(AeSetupCommandTest, UnnamedFootageShowsTheNoticeOnRequest) {
  AttachTo(301, kSolidId);
  quorbelix::testing::CapturedDiagnosticLog log;
  ASSERT_EQ(Popup(2).answer, PF_Err_NONE);
  EXPECT_EQ(driver_.setup_panels, 1);
  // This must stop the test when no status arrived, because front() on an empty list is undefined.
  ASSERT_FALSE(driver_.statuses.empty());
  EXPECT_EQ(driver_.statuses.front(), kNotice);
  EXPECT_THAT(log.Lines(), Contains("adobe ae setup source=solid error=0"));
}

}  // namespace
}  // namespace quorbelix::adobe
