#include "rights/certification_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

using testing::ScopedInteractiveApplication;
using testing::ScriptedWindowDriver;

int Show(ReleaseAttachmentEdit* edit = nullptr, std::string_view notice = "Notice.") {
  return ShowRightsCertificationDialog("Title", notice, "Statement.", "Certify?", edit);
}

struct DecisionCase {
  const char* name;
  std::function<void(platform::RightsDialogSession&)> act;
  int answer;
};

TEST(RightsCertificationDialog, AnswersByCheckboxAndButton) {
  const std::vector<DecisionCase> cases = {
      {"tick then Yes", [](auto& d) { d.SetCheckbox(true), d.Decide(kRightsDecisionYes); }, 1},
      {"Yes without tick is ignored, then No",
       [](auto& d) { d.Decide(kRightsDecisionYes), d.Decide(kRightsDecisionNo); }, 0},
      {"tick, untick, Yes ignored, close box",
       [](auto& d) { d.SetCheckbox(true), d.SetCheckbox(false), d.Decide(kRightsDecisionYes); }, 0},
      {"tick then No (Escape)", [](auto& d) { d.SetCheckbox(true), d.Decide(kRightsDecisionNo); }, 0},
      {"close box", [](auto& d) { d.CloseBox(); }, 0},
      {"no action at all", nullptr, 0},
  };
  for (const auto& c : cases) {
    ScriptedWindowDriver driver;
    ScopedInteractiveApplication app(driver);
    bool yes_enabled_after_tick = false;
    driver.on_rights_dialog = [&](platform::RightsDialogSession& d) {
      EXPECT_FALSE(d.YesEnabled());
      if (c.act) c.act(d);
      yes_enabled_after_tick = d.YesEnabled();
    };
    EXPECT_EQ(Show(), c.answer) << c.name;
    EXPECT_EQ(driver.rights_dialogs, 1) << c.name;
    ASSERT_EQ(driver.statements.size(), 1u);
    EXPECT_EQ(driver.statements[0], "Notice.\n\nStatement.");
    EXPECT_EQ(driver.prompts[0], "Certify?");
    if (c.answer == 1) {
      EXPECT_TRUE(yes_enabled_after_tick);
    }
  }
}

TEST(RightsCertificationDialog, NotPresentedAnswersTwoAndShowsNothing) {
  struct Case {
    const char* name;
    bool main_thread;
    bool application;
    bool scrolls;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"off the main thread", false, true, true, "Notice."},
      {"no application", true, false, true, "Notice."},
      {"zero byte", true, true, true, std::string("No\0tice", 7)},
      {"invalid UTF-8", true, true, true, "Not\xC3"},
      {"overlong UTF-8", true, true, true, "\xC0\xAF"},
      {"surrogate", true, true, true, "\xED\xA0\x80"},
      {"statement does not scroll", true, true, false, "Notice."},
  };
  for (const auto& c : cases) {
    ScriptedWindowDriver driver;
    ScopedInteractiveApplication app(driver);
    driver.statement_scrolls = c.scrolls;
    driver.on_rights_dialog = [](auto& d) { d.SetCheckbox(true), d.Decide(kRightsDecisionYes); };
    if (!c.application) platform::SetApplicationState({});
    int answer = -1;
    if (c.main_thread) {
      answer = Show(nullptr, c.notice);
    } else {
      std::thread([&] { answer = Show(nullptr, c.notice); }).join();
    }
    EXPECT_EQ(answer, 2) << c.name;
    EXPECT_EQ(driver.rights_dialogs, 0) << c.name;
  }
  EXPECT_TRUE(IsDisplayableText("\xE2\x80\x94 \xF0\x9F\x98\x80"));
}

class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_.source_sha256 = std::string(64, 'a');
    pdf_ = scratch_.path() / "release.pdf";
    std::ofstream(pdf_, std::ios::binary) << "%PDF-1.4 signed release";
    empty_ = scratch_.path() / "empty.pdf";
    std::ofstream(empty_, std::ios::binary).flush();
  }

  // Runs the dialog, applies the attachment buttons by tag, then answers No.
  void Run(std::vector<int> tags) {
    driver_.on_rights_dialog = [this, tags](platform::RightsDialogSession& d) {
      EXPECT_TRUE(d.HasAttachment());
      for (int tag : tags) d.Attachment(tag);
      label_ = d.AttachmentLabel();
      export_enabled_ = d.ExportEnabled();
      remove_enabled_ = d.RemoveEnabled();
      d.Decide(kRightsDecisionNo);
    };
    EXPECT_EQ(Show(&edit_), 0);
  }

  testing::ScratchDirectory scratch_;
  ScriptedWindowDriver driver_;
  ScopedInteractiveApplication app_{driver_};
  ReleaseAttachmentEdit edit_;
  std::filesystem::path pdf_;
  std::filesystem::path empty_;
  std::string label_;
  bool export_enabled_ = true;
  bool remove_enabled_ = true;
};

TEST_F(AttachmentTest, RemoveOnEmptyRecordMarksChangedAndDisablesButtons) {
  Run({2});
  EXPECT_TRUE(edit_.record.empty());
  EXPECT_TRUE(edit_.changed);
  EXPECT_FALSE(export_enabled_);
  EXPECT_FALSE(remove_enabled_);
  EXPECT_EQ(label_, "PDF, JPG or PNG, up to 5 MiB. Saved on Yes; shared with the project.");
  EXPECT_TRUE(driver_.alerts.empty());
}

TEST_F(AttachmentTest, AttachSurvivesNoAndExportWritesTheDocument) {
  const auto copy = scratch_.path() / "copy.pdf";
  driver_.chosen_files = {pdf_.string()};
  driver_.save_locations = {copy.string()};
  Run({0, 1});
  EXPECT_FALSE(edit_.record.empty());
  EXPECT_TRUE(edit_.changed);
  EXPECT_TRUE(export_enabled_);
  EXPECT_TRUE(remove_enabled_);
  EXPECT_EQ(label_, "release.pdf (23 bytes)\nEmbedded; shared with project. Saved on Yes.");
  ASSERT_EQ(driver_.file_titles.size(), 2u);
  EXPECT_EQ(driver_.file_titles[0], "Attach release (up to 5 MiB)");
  EXPECT_EQ(driver_.file_titles[1], "Export release copy");
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4 signed release");
  EXPECT_TRUE(driver_.alerts.empty());
}

TEST_F(AttachmentTest, FailuresAreAlertedAndLeaveTheRecord) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> chosen;
    std::vector<int> tags;
    std::string informative;
  };
  const std::vector<Case> cases = {
      {"empty file", {empty_.string()}, {0}, "Choose a non-empty PDF, JPG or PNG no larger than 5 MiB."},
      {"export without a record", {}, {1}, "No valid embedded release is available."},
      {"attach cancelled", {std::nullopt}, {0}, ""},
  };
  for (const auto& c : cases) {
    driver_.alerts.clear();
    edit_ = {};
    edit_.source_sha256 = std::string(64, 'a');
    driver_.chosen_files = {c.chosen.begin(), c.chosen.end()};
    Run(c.tags);
    EXPECT_TRUE(edit_.record.empty()) << c.name;
    EXPECT_FALSE(edit_.changed) << c.name;
    if (c.informative.empty()) {
      EXPECT_TRUE(driver_.alerts.empty()) << c.name;
    } else {
      ASSERT_EQ(driver_.alerts.size(), 1u) << c.name;
      EXPECT_EQ(driver_.alerts[0].first, "Release attachment");
      EXPECT_EQ(driver_.alerts[0].second, c.informative) << c.name;
    }
  }
}

TEST(RightsCertificationDialog, WithoutAnEditThereAreNoAttachmentControls) {
  ScriptedWindowDriver driver;
  ScopedInteractiveApplication app(driver);
  driver.on_rights_dialog = [](platform::RightsDialogSession& d) {
    EXPECT_FALSE(d.HasAttachment());
    d.Attachment(2);  // does nothing
    d.Decide(kRightsDecisionNo);
  };
  EXPECT_EQ(Show(nullptr), 0);
}

TEST(CanPresentAutomaticRightsCertificationDialog, NeedsMainThreadActiveAppAndVisibleKeyWindow) {
  ScriptedWindowDriver driver;
  ScopedInteractiveApplication app(driver);
  EXPECT_TRUE(CanPresentAutomaticRightsCertificationDialog());
  bool elsewhere = true;
  std::thread([&] { elsewhere = CanPresentAutomaticRightsCertificationDialog(); }).join();
  EXPECT_FALSE(elsewhere);
  const std::vector<platform::ApplicationState> refused = {
      {false, true, true, true, false},  // no application
      {true, false, true, true, false},  // inactive
      {true, true, false, true, false},  // no key window
      {true, true, true, false, false},  // key window hidden
      {true, true, true, true, true},    // key window miniaturised
  };
  for (const auto& state : refused) {
    platform::SetApplicationState(state);
    EXPECT_FALSE(CanPresentAutomaticRightsCertificationDialog());
  }
}

std::vector<std::uint64_t> g_ran;
void Record(std::uint64_t id) noexcept { g_ran.push_back(id); }

TEST(MainQueueScheduling, RefusalsQueueNothingAndDelaysRunOnceInOrder) {
  ScriptedWindowDriver driver;
  ScopedInteractiveApplication app(driver);
  auto& queue = platform::MainQueue::Instance();
  g_ran.clear();
  EXPECT_FALSE(ScheduleRightsCallbackOnMainQueue(0, &Record, 0));
  EXPECT_FALSE(ScheduleRightsCallbackOnMainQueue(1, nullptr, 0));
  bool elsewhere = true;
  std::thread([&] { elsewhere = ScheduleLifecycleCallbackOnMainQueue(1, &Record, 0); }).join();
  EXPECT_FALSE(elsewhere);
  queue.SetRefuseScheduling(true);
  EXPECT_FALSE(ScheduleRightsCallbackOnMainQueue(1, &Record, 0));
  queue.SetRefuseScheduling(false);
  EXPECT_EQ(queue.pending(), 0u);

  ASSERT_TRUE(ScheduleRightsCallbackOnMainQueue(7, &Record, 150));
  ASSERT_TRUE(ScheduleLifecycleCallbackOnMainQueue(8, &Record, 0));
  ASSERT_TRUE(ScheduleRightsCallbackOnMainQueue(9, &Record, 150));
  EXPECT_EQ(queue.RunDue(), 1u);
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{8}));
  queue.Advance(std::chrono::milliseconds(149));
  EXPECT_EQ(g_ran.size(), 1u);
  queue.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{8, 7, 9}));
  queue.Advance(std::chrono::seconds(10));
  EXPECT_EQ(g_ran.size(), 3u);
  CancelAllScheduledRightsCallbacks();
}

}  // namespace
}  // namespace quorbelix::rights
