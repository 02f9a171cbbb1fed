/*
 * Plays the user against the setup window through a scripted driver, then checks what
 * ShowSetupDialog leaves in a ProjectState, in the driver's records and in the rights ledger. The
 * fixture starts the shared rights manager on a ledger file, writes a media file and hands the
 * driver to a scoped application. A test sets the driver's callbacks first, because the window
 * opens, ticks and closes inside the one ShowSetupDialog call, and reads the results after it
 * returns. The rights manager is process-wide, so it is initialized and shut down around every
 * test.
 */
#include "host/adobe/ui/setup_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/platform.h"
#include "rights/certification_window.h"
#include "rights/rights_hash_manager.h"
#include "rights/source_ledger.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using quorbelix::testing::ScopedInteractiveApplication;
using quorbelix::testing::ScriptedWindowDriver;
using rights::testing::PatternBytes;
using rights::testing::WriteFile;

constexpr std::string_view kUnavailableText =
    "Source file unavailable. Quorbelix passes through until a source can be verified.";

// The box is ticked before Yes is decided, while AnswerNo decides without touching it.
void AnswerYes(platform::RightsDialogSession& d) {
  d.SetCheckbox(true);
  d.Decide(rights::kRightsDecisionYes);
}
void AnswerNo(platform::RightsDialogSession& d) { d.Decide(rights::kRightsDecisionNo); }

class SetupWindowTest : public ::testing::Test {
 protected:
  // The data members are constructed before SetUp runs, so XDG_DATA_HOME already points into the
  // scratch folder when the ledger path is worked out here.
  void SetUp() override {
    ASSERT_TRUE(rights::RightsHashManager::Instance().Initialize(UserRightsLedgerFile().native()));
    media_ = scratch_.path() / "clip.mov";
    // The seed is static, so successive tests in one process pass 100, 101 and so on. A source
    // certified by one test therefore is not the content another test asks about.
    static std::atomic<std::uint32_t> seed{100};
    WriteFile(media_, PatternBytes(4000, seed++));
  }
  // This runs before the members are destroyed, so the manager stops while the scratch folder and
  // the environment override still exist.
  void TearDown() override { rights::RightsHashManager::Instance().Shutdown(); }

  // Resolves the path with the same ledger function on every call, giving the text that
  // certified_locator and declined_locator are compared with. The media file must exist by then.
  std::string Locator() const {
    std::string locator;
    EXPECT_EQ(rights::ResolveRegularFileLocator(media_.native(), locator), rights::SourceLedgerStatus::kOk);
    return locator;
  }
  RightsSource File() const { return {media_, nullptr}; }

  // Declaration order matters: scratch_ comes first because data_home_ takes its path during
  // construction, and destruction in reverse order restores the environment before the folder
  // goes.
  quorbelix::testing::ScratchDirectory scratch_;
  // The ledger lives in this test's own folder.
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  // Declared before app_, which receives it in its constructor and is destroyed first, so the
  // driver outlives its use there.
  ScriptedWindowDriver driver_;
  ScopedInteractiveApplication app_{driver_};
  std::filesystem::path media_;
};

TEST_F(SetupWindowTest, AutomaticYesCertifiesWritesTheLedgerAndClosesItself) {
  driver_.on_rights_dialog = AnswerYes;
  quorbelix::testing::CapturedDiagnosticLog log;
  ProjectState state;
  state.detail_pack_path = "/packs/a.json";
  ASSERT_TRUE(ShowSetupDialog(state, File(), true, ""));
  EXPECT_EQ(driver_.setup_panels, 1);
  EXPECT_EQ(driver_.rights_dialogs, 1);
  EXPECT_LT(driver_.ticks, driver_.max_ticks);  // closed by itself
  EXPECT_FALSE(state.receipt.empty());
  EXPECT_EQ(state.certified_locator, Locator());
  EXPECT_FALSE(state.source_identity.empty());
  EXPECT_EQ(state.detail_pack_path, "/packs/a.json");
  // The first status is shown while the content check is still running, and the last one after the
  // Yes has been stored.
  EXPECT_EQ(driver_.statuses.front(), "Checking source content\xE2\x80\xA6");
  EXPECT_EQ(driver_.statuses.back(), "Certified for this source.");
  EXPECT_EQ(driver_.statements[0], std::string(rights::kCertificationStatementFirstLine) + "\n\n" +
                                       std::string(rights::kCertificationStatementParagraph));
  EXPECT_THAT(log.Lines(), ::testing::Contains("adobe setup presented host_active=true window_key=true"));

  // Looks the receipt up through a separate ledger object on the same file, which shows that it
  // was written there and not merely placed in the state.
  std::string stored;
  EXPECT_EQ(rights::LocalRightsSourceLedger(UserRightsLedgerFile().native())
                .Find(Locator(), state.source_identity, stored),
            rights::SourceLedgerStatus::kOk);
  EXPECT_EQ(stored, state.receipt);

  // The same source again: approved by the ledger, the window closes on the first poll that
  // sees the answer, without a rights dialog, and hands back the worker's receipt.
  ProjectState again;
  // Only the tick count is reset, so the 1 below belongs to the second window alone. The dialog
  // count keeps running, and its unchanged 1 means that no second dialog opened.
  driver_.ticks = 0;
  ASSERT_TRUE(ShowSetupDialog(again, File(), true, ""));
  EXPECT_EQ(driver_.rights_dialogs, 1);
  EXPECT_EQ(again.receipt, state.receipt);
  EXPECT_EQ(driver_.ticks, 1);
}

TEST_F(SetupWindowTest, AChangedFileDropsEveryEdit) {
  // On the first tick the file grows from 4000 to 5000 bytes with another seed, so it no longer
  // matches what the window opened on. The typed pack path must be dropped together with any
  // rights result, hence the comparison of the whole state.
  driver_.on_setup_tick = [&](platform::SetupPanelSession& panel, int tick) {
    if (tick != 0) return;
    panel.SetPackText("/packs/typed.json");
    WriteFile(media_, PatternBytes(5000, 7));
    panel.Close();
  };
  ProjectState state;
  state.detail_pack_path = "/packs/old.json";
  const ProjectState before = state;
  EXPECT_FALSE(ShowSetupDialog(state, File(), false, ""));
  EXPECT_EQ(state, before);
}

// The declined locator has to equal the one resolved for this file. The call then still answers
// true, with no panel opened and nothing written to the state.
TEST_F(SetupWindowTest, AutomaticWindowForADeclinedSourceIsNotShown) {
  ProjectState state;
  state.declined_locator = Locator();
  const ProjectState before = state;
  EXPECT_TRUE(ShowSetupDialog(state, File(), true, ""));
  EXPECT_EQ(driver_.setup_panels, 0);
  EXPECT_EQ(state, before);
}

TEST_F(SetupWindowTest, DeclineThenCertifyTheSecondAnswerWins) {
  int dialogs = 0;
  driver_.on_rights_dialog = [&](platform::RightsDialogSession& d) {
    // The increment comes first, so dialog 1 gets No and every later one gets Yes.
    ++dialogs == 1 ? AnswerNo(d) : AnswerYes(d);
  };
  std::vector<std::string> after;
  // A window that was not opened automatically waits for Certify before it shows a rights dialog.
  // Certify returns after the dialog is answered, so the status read on the next line already
  // reflects that answer, and both answers fit into tick 0.
  driver_.on_setup_tick = [&](platform::SetupPanelSession& panel, int tick) {
    if (tick != 0) return;
    ASSERT_TRUE(panel.RightsButtonEnabled());
    EXPECT_EQ(panel.Status(), "Certification is required. Source currently passes through unchanged.");
    panel.Certify();
    after.push_back(panel.Status());
    panel.Certify();
    after.push_back(panel.Status());
    panel.Close();
  };
  ProjectState state;
  ASSERT_TRUE(ShowSetupDialog(state, File(), false, ""));
  EXPECT_EQ(after, (std::vector<std::string>{"Not certified \xE2\x80\x94 source passes through unchanged.",
                                             "Certified for this source."}));
  // The Yes has to undo the earlier No: a receipt is present and the declined locator is empty
  // again, so the state does not carry both answers.
  EXPECT_FALSE(state.receipt.empty());
  EXPECT_TRUE(state.declined_locator.empty());
  EXPECT_EQ(state.certified_locator, Locator());
}

TEST_F(SetupWindowTest, AutomaticNoRecordsTheDeclinedLocatorAndCloses) {
  driver_.on_rights_dialog = AnswerNo;
  ProjectState state;
  // Starting from a non-empty receipt proves that No erases an earlier one; with an empty start
  // the check below would pass without any erasing.
  state.receipt = "old";
  ASSERT_TRUE(ShowSetupDialog(state, File(), true, ""));
  EXPECT_TRUE(state.receipt.empty());
  EXPECT_EQ(state.declined_locator, Locator());
}

TEST_F(SetupWindowTest, UnknownSourceShowsTheNoticeAndStillStoresAChosenPack) {
  struct Case {
    std::string notice;
    std::string status;
  };
  // An empty notice falls back to the standard unavailable text, while a given notice replaces it
  // as the first status.
  for (const Case& c : {Case{"", std::string(kUnavailableText)}, Case{"Render once.", "Render once."}}) {
    // Each case gets its own driver, so statuses, dialog counts and file titles start empty and
    // the exact comparisons hold for both.
    ScriptedWindowDriver driver;
    platform::InstallWindowDriver(&driver);
    driver.chosen_files = {"/packs/chosen.json"};
    driver.on_setup_tick = [](platform::SetupPanelSession& panel, int) {
      EXPECT_FALSE(panel.RightsButtonEnabled());
      panel.Certify();  // nothing happens without an answer
      panel.Browse();
      panel.Close();
    };
    ProjectState state;
    ASSERT_TRUE(ShowSetupDialog(state, {scratch_.path() / "missing.mov", nullptr}, false, c.notice));
    EXPECT_EQ(driver.statuses.front(), c.status);
    EXPECT_EQ(driver.rights_dialogs, 0);
    EXPECT_EQ(driver.file_titles, std::vector<std::string>{"Choose generated detail model pack"});
    EXPECT_EQ(state.detail_pack_path, "/packs/chosen.json");
  }
  // The drivers made in the loop have been destroyed by now, so the fixture's driver is put back
  // for whatever still uses the installed one.
  platform::InstallWindowDriver(&driver_);
}

// A missing key records a failure and yields a static default control, so the returned reference
// stays valid and the caller's remaining checks still run.
const platform::Control& Get(const platform::Panel& panel, std::string_view key) {
  const platform::Control* control = panel.Find(key);
  EXPECT_NE(control, nullptr) << key;
  static const platform::Control missing;
  return control != nullptr ? *control : missing;
}

TEST_F(SetupWindowTest, DescribesItsRowsCentredOnTheKeyWindowWithReturnClosing) {
  // Edits a copy of the current state, so only the key window's frame changes and the application
  // stays presentable.
  platform::ApplicationState app = platform::CurrentApplicationState();
  app.key_window_frame = {100, 200, 1000, 700};
  platform::SetApplicationState(app);
  driver_.on_setup_tick = [](platform::SetupPanelSession& panel, int) {
    EXPECT_TRUE(panel.PerformKeyEquivalent(platform::kReturnKey));  // Close
    EXPECT_EQ(panel.StopCode(), 1);
  };
  ProjectState state;
  state.detail_pack_path = "/packs/a.json";
  ASSERT_TRUE(ShowSetupDialog(state, File(), false, ""));
  EXPECT_EQ(driver_.ticks, 1);
  EXPECT_EQ(state.detail_pack_path, "/packs/a.json");
  ASSERT_EQ(driver_.setup_descriptions.size(), 1u);
  const platform::Panel& panel = driver_.setup_descriptions[0];
  EXPECT_EQ(panel.title, kSetupWindowTitle);
  EXPECT_TRUE(panel.titled && panel.closable && panel.buffered && panel.can_become_key);
  EXPECT_FALSE(panel.released_when_closed || panel.becomes_key_only_if_needed || panel.floating);
  EXPECT_EQ(panel.content_width, 640.0);
  // The key window spans x 100 to 1100 and y 200 to 900, so its centre is 100 + 500 = 600 and 200
  // + 350 = 550.
  EXPECT_EQ(panel.frame.MidX(), 600.0);
  EXPECT_EQ(panel.frame.MidY(), 550.0);

  // Top to bottom, with the frames in points from the content's bottom-left corner.
  struct Row {
    std::string_view key;
    platform::ControlKind kind;
    double x;
    double width;
    double height;
    std::string_view title;
    std::string_view action;
    bool enabled;
  };
  using platform::ControlKind;
  // The order of the entries is part of the test, since the loop below requires each row to lie
  // under the one before. The rights button starts disabled because the source check has not
  // answered when the window is described.
  const Row rows[] = {
      {"Rights certification", ControlKind::kLabel, 24, 592, 22, "Rights certification", "", true},
      {"rightsStatus", ControlKind::kLabel, 24, 592, 42, "Checking source content\xE2\x80\xA6", "", true},
      {"rightsButton", ControlKind::kPushButton, 20, 240, 32, "Review rights notice\xE2\x80\xA6",
       "certify:", false},
      {"Generated detail model pack", ControlKind::kLabel, 24, 592, 22, "Generated detail model pack", "",
       true},
      {"pack", ControlKind::kTextField, 24, 470, 26, "/packs/a.json", "", true},
      {"Close", ControlKind::kPushButton, 500, 120, 32, "Close", "close:", true},
  };
  // Holds the lower edge of the row above, starting at the top of the content. As y grows upwards,
  // a row whose top is at or below this value cannot overlap its predecessor: Close spans 20 to
  // 52, so the pack field must start at 52 or higher.
  double above = panel.content_height;
  for (const Row& row : rows) {
    const platform::Control& control = Get(panel, row.key);
    EXPECT_EQ(control.kind, row.kind) << row.key;
    EXPECT_EQ(control.frame.x, row.x) << row.key;
    EXPECT_EQ(control.frame.width, row.width) << row.key;
    EXPECT_EQ(control.frame.height, row.height) << row.key;
    EXPECT_EQ(control.title, row.title) << row.key;
    EXPECT_EQ(control.action, row.action) << row.key;
    EXPECT_EQ(control.enabled, row.enabled) << row.key;
    EXPECT_LE(control.frame.MaxY(), above) << row.key;
    EXPECT_GE(control.frame.y, 0.0) << row.key;
    EXPECT_LE(control.frame.MaxX(), panel.content_width) << row.key;
    above = control.frame.y;
  }
  EXPECT_TRUE(Get(panel, "pack").editable);
  EXPECT_TRUE(Get(panel, "rightsStatus").wraps && Get(panel, "Rights certification").wraps);
  EXPECT_EQ(Get(panel, "Close").frame.y, 20.0);
  EXPECT_EQ(Get(panel, "Close").key_equivalent, platform::kReturnKey);
  // Browse sits beside the field, on its row.
  const platform::Control& browse = Get(panel, "Browse\xE2\x80\xA6");
  const platform::Control& pack = Get(panel, "pack");
  EXPECT_EQ(browse.frame.x, 504.0);
  EXPECT_EQ(browse.frame.width, 116.0);
  EXPECT_EQ(browse.frame.height, 32.0);
  EXPECT_EQ(browse.action, "browse:");
  // The field ends at 24 + 470 = 494, ten points before Browse. The heights differ, 26 against 32,
  // so alignment is checked on the midpoints and not on the bottom edges.
  EXPECT_GT(browse.frame.x, pack.frame.MaxX());
  EXPECT_EQ(browse.frame.MidY(), pack.frame.MidY());

  EXPECT_EQ(panel.initial_first_responder, "pack");
  EXPECT_EQ(panel.default_button, "Close");
  std::vector<std::string> order;
  // Five keys are taken from a ring of four controls, so the last must repeat the first. The size
  // limit also ends the walk if the chain never returns to its start.
  for (std::string key = panel.initial_first_responder; order.size() < 5; key = panel.NextKeyView(key))
    order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"pack", "Browse\xE2\x80\xA6", "Close", "rightsButton", "pack"}));
}

TEST_F(SetupWindowTest, WithoutAKeyWindowFrameThePanelIsCentredOnTheScreen) {
  ProjectState state;
  ASSERT_TRUE(ShowSetupDialog(state, File(), false, ""));
  ASSERT_EQ(driver_.setup_descriptions.size(), 1u);
  const platform::Rect screen = platform::CurrentApplicationState().screen_frame;
  EXPECT_EQ(driver_.setup_descriptions[0].frame.MidX(), screen.MidX());
  EXPECT_EQ(driver_.setup_descriptions[0].frame.MidY(), screen.MidY());
}

TEST_F(SetupWindowTest, NotPresentableLeavesTheStateAlone) {
  platform::SetApplicationState({true, false, true, true, false});
  ProjectState state;
  // False tells the caller that no setup took place, whereas the declined source above also opens
  // no panel but answers true.
  EXPECT_FALSE(ShowSetupDialog(state, File(), false, ""));
  EXPECT_EQ(driver_.setup_panels, 0);
}

}  // namespace
}  // namespace quorbelix::adobe
