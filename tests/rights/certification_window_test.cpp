/*
 * Runs the rights certification dialog against a scripted driver instead of a real screen: the
 * driver hands the dialog session to a callback, which ticks, presses and reads back as a user
 * would, and it keeps the panel that was described. The dialog call returns 1 for Yes, 0 for No or
 * a closed window, and 2 when it could not be presented. An optional attachment edit is passed by
 * pointer and changed in place. The last tests cover when the dialog may open by itself and how
 * delayed callbacks run on the main queue.
 */
#include "rights/certification_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "rights/certification_statement.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

using testing::ScopedInteractiveApplication;
using testing::ScriptedWindowDriver;

// A null edit asks for the dialog without its attachment section. The notice is a parameter
// because the refusal cases vary it.
int Show(ReleaseAttachmentEdit* edit = nullptr, std::string_view notice = "Notice.") {
  return ShowRightsCertificationDialog("Title", notice, "Statement.", "Certify?", edit);
}

struct DecisionCase {
  const char* name;
  std::function<void(platform::RightsDialogSession&)> act;
  int answer;
};

TEST(RightsCertificationDialog, AnswersByCheckboxAndButton) {
  // A Yes counts only while the box is ticked, so unticking takes the permission back, and a
  // session that ends without an accepted decision answers 0. In the Return case the stop code
  // stays unset after the refused key, which shows that the dialog is still waiting.
  const std::vector<DecisionCase> cases = {
      {"tick then Yes", [](auto& d) { d.SetCheckbox(true), d.Decide(kRightsDecisionYes); }, 1},
      {"Yes without tick is ignored, then No",
       [](auto& d) { d.Decide(kRightsDecisionYes), d.Decide(kRightsDecisionNo); }, 0},
      {"tick, untick, Yes ignored, close box",
       [](auto& d) { d.SetCheckbox(true), d.SetCheckbox(false), d.Decide(kRightsDecisionYes); }, 0},
      {"tick then No (Escape)", [](auto& d) { d.SetCheckbox(true), d.Decide(kRightsDecisionNo); }, 0},
      {"close box", [](auto& d) { d.CloseBox(); }, 0},
      {"no action at all", nullptr, 0},
      {"Return does nothing until ticked, then answers Yes",
       [](auto& d) {
         EXPECT_FALSE(d.PerformKeyEquivalent(platform::kReturnKey));
         EXPECT_FALSE(d.StopCode());
         d.SetCheckbox(true);
         EXPECT_TRUE(d.PerformKeyEquivalent(platform::kReturnKey));
       },
       1},
      {"Escape answers No",
       [](auto& d) { d.SetCheckbox(true), d.PerformKeyEquivalent(platform::kEscapeKey); }, 0},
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

// The window as described: read from the panel the driver was shown.
platform::Panel Shown(ReleaseAttachmentEdit* edit, std::string_view notice, std::string_view statement) {
  // No action is scripted, so the dialog ends unanswered and returns 0. The panel is copied out
  // because the driver that holds it is gone once this function returns.
  ScriptedWindowDriver driver;
  ScopedInteractiveApplication app(driver);
  EXPECT_EQ(ShowRightsCertificationDialog("Title", notice, statement, "Certify?", edit), 0);
  EXPECT_EQ(driver.rights_descriptions.size(), 1u);
  return driver.rights_descriptions.empty() ? platform::Panel{} : driver.rights_descriptions[0];
}

// Callers pass identifiers and, for some controls, the caption, such as "OPTIONAL:". The result
// refers into the panel, so the panel must outlive it. A failed lookup is reported and yields an
// empty static control, so later checks can go on without reading through null.
const platform::Control& Get(const platform::Panel& panel, std::string_view key) {
  const platform::Control* control = panel.Find(key);
  EXPECT_NE(control, nullptr) << key;
  static const platform::Control missing;
  return control != nullptr ? *control : missing;
}

TEST(RightsCertificationDialog, DescribesTheStatementCheckboxAndDecisionRow) {
  // The layout is measured from the bottom, with y growing upwards: the prompt row fills 0 to 28,
  // the checkbox 40 to 68, and the notice 80 to 160, which is also the content height.
  const platform::Panel panel =
      Shown(nullptr, kCertificationStatementFirstLine, kCertificationStatementParagraph);
  EXPECT_TRUE(panel.alert);
  EXPECT_EQ(panel.title, "Title");
  EXPECT_EQ(panel.message_text, "Title");
  EXPECT_EQ(panel.informative_text, "");
  // The alert's own buttons are hidden, disabled and without keys.
  for (const char* standard : {"standardYes", "standardNo"}) {
    const platform::Control& button = Get(panel, standard);
    EXPECT_TRUE(button.hidden && !button.enabled && button.key_equivalent.empty()) << standard;
  }

  const platform::Control& prompt = Get(panel, "prompt");
  EXPECT_EQ(prompt.title, "Certify?");
  EXPECT_EQ(prompt.frame, (platform::Rect{0, 0, 320, 28}));  // at the bottom without an attachment
  EXPECT_TRUE(prompt.selectable && !prompt.editable && !prompt.bordered && !prompt.draws_background &&
              prompt.wraps);
  struct ButtonCase {
    std::string_view identifier;
    const char* title;
    double x;
    int tag;
    std::string_view key;
    bool enabled;
  };
  // The row adds up to the full width of 540: 320 for the prompt, a gap of 28, Yes from 348 to
  // 438, a gap of 12, and No from 450 to 540. Yes starts disabled because the box is not ticked,
  // while No can be chosen at once.
  for (const ButtonCase& c : {ButtonCase{kRightsYesIdentifier, "Yes", 348, 1000, platform::kReturnKey, false},
                              ButtonCase{kRightsNoIdentifier, "No", 450, 1001, platform::kEscapeKey, true}}) {
    const platform::Control& button = Get(panel, c.identifier);
    EXPECT_EQ(button.kind, platform::ControlKind::kPushButton);
    EXPECT_EQ(button.title, c.title);
    EXPECT_EQ(button.accessibility_label, c.title);
    EXPECT_EQ(button.frame, (platform::Rect{c.x, 0, 90, 28}));
    EXPECT_EQ(button.tag, c.tag);
    EXPECT_EQ(button.key_equivalent, c.key);
    EXPECT_EQ(button.action, "decisionChosen:");
    EXPECT_EQ(button.enabled, c.enabled) << c.title;
  }

  const platform::Control& checkbox = Get(panel, kRightsCheckboxIdentifier);
  EXPECT_EQ(checkbox.kind, platform::ControlKind::kCheckBox);
  EXPECT_EQ(checkbox.title, kCertificationCheckboxTitle);
  EXPECT_EQ(checkbox.accessibility_label, kCertificationCheckboxTitle);
  EXPECT_FALSE(checkbox.on);
  EXPECT_EQ(checkbox.action, "verificationChanged:");
  // 12 points above the prompt row, max(text height at 500 + 12, 28) high.
  EXPECT_EQ(checkbox.frame, (platform::Rect{0, 40, 540, 28}));

  const platform::Control& scroll = Get(panel, kRightsNoticeScrollViewIdentifier);
  EXPECT_EQ(scroll.accessibility_label, "Rights certification notice");
  EXPECT_EQ(scroll.frame, (platform::Rect{0, 80, 540, 80}));
  EXPECT_TRUE(scroll.has_vertical_scroller && scroll.legacy_scrollers && scroll.bezel_border);
  EXPECT_FALSE(scroll.has_horizontal_scroller || scroll.autohides_scrollers ||
               scroll.vertical_scroller_hidden);
  EXPECT_EQ(scroll.vertical_scroller_class, "QuorbelixAdobeRightsCertificationScrollerBuild136");
  EXPECT_EQ(scroll.scroll_offset, 0.0);  // scrolled to the start
  const platform::Control& text = Get(panel, kRightsNoticeTextIdentifier);
  EXPECT_EQ(text.accessibility_label, "Rights certification statement");
  EXPECT_EQ(text.container, kRightsNoticeScrollViewIdentifier);
  EXPECT_EQ(text.title, std::string(kCertificationStatementFirstLine) + "\n\n" +
                            std::string(kCertificationStatementParagraph));
  EXPECT_TRUE(text.selectable && !text.editable && !text.rich_text && !text.imports_graphics &&
              text.tracks_width);
  EXPECT_EQ(text.inset_width, 8.0);
  EXPECT_EQ(text.inset_height, 8.0);
  // The visible area is 540 less the border and the legacy scroller, 80 less the border.
  EXPECT_EQ(text.container_width, 540.0 - 2 - 15 - 16);
  EXPECT_EQ(text.frame.height, std::ceil(platform::TextHeight(text.title, text.container_width) + 16));
  // 78 is the visible height, 80 less the 2 points of border, so this statement has to scroll.
  EXPECT_GT(text.frame.height, 78.0);

  EXPECT_EQ(panel.content_width, 540.0);
  EXPECT_EQ(panel.content_height, scroll.frame.MaxY());
  EXPECT_EQ(panel.frame.MidX(), platform::ApplicationState{}.screen_frame.MidX());  // centred
  EXPECT_EQ(panel.frame.MidY(), platform::ApplicationState{}.screen_frame.MidY());
  EXPECT_EQ(panel.initial_first_responder, kRightsCheckboxIdentifier);
  EXPECT_EQ(panel.Find(panel.default_button), &Get(panel, kRightsYesIdentifier));
  std::vector<const platform::Control*> order;
  // Follows the keyboard focus order for four entries. The fourth must be the checkbox again,
  // which shows that the loop closes; the size limit ends the walk even if it does not.
  for (std::string key = panel.initial_first_responder; order.size() < 4; key = panel.NextKeyView(key))
    order.push_back(panel.Find(key));
  EXPECT_EQ(order, (std::vector<const platform::Control*>{&checkbox, &Get(panel, kRightsYesIdentifier),
                                                          &Get(panel, kRightsNoIdentifier), &checkbox}));
  EXPECT_EQ(panel.Find("attachmentLabel"), nullptr);
  EXPECT_EQ(panel.Find(kReleaseAttachmentExplanationIdentifier), nullptr);
}

TEST(RightsCertificationDialog, AShortStatementIsStillOnePointTallerThanItsView) {
  const platform::Panel panel = Shown(nullptr, "Notice.", "Statement.");
  const platform::Control& scroll = Get(panel, kRightsNoticeScrollViewIdentifier);
  // The extra point keeps a short text longer than its visible area, so the view still has
  // something to scroll. That matters because the dialog answers 2 when the statement does not
  // scroll.
  EXPECT_EQ(Get(panel, kRightsNoticeTextIdentifier).frame.height, platform::VisibleArea(scroll).height + 1);
}

TEST(RightsCertificationDialog, TheAttachmentSectionSitsBelowThePromptRow) {
  ReleaseAttachmentEdit edit;
  edit.source_sha256 = std::string(64, 'a');
  const platform::Panel panel = Shown(&edit, "Notice.", "Statement.");
  // With an edit, the attachment section takes the bottom of the window and pushes the prompt row
  // up. The label fills 0 to 48, the buttons 52 to 80, and the explanation starts at 92. Heading,
  // separator and prompt are then placed relative to the explanation, whose height depends on its
  // text.
  EXPECT_EQ(Get(panel, "attachmentLabel").frame, (platform::Rect{0, 0, 540, 48}));
  EXPECT_TRUE(Get(panel, "attachmentLabel").selectable && Get(panel, "attachmentLabel").wraps);
  const char* titles[] = {"Attach release...", "Export copy...", "Remove"};
  // The tag is both the column and the command: tags 0, 1 and 2 put the buttons at x 0, 150 and
  // 300, each 142 wide with a gap of 8.
  for (int tag = 0; tag < 3; ++tag) {
    const platform::Control& button = Get(panel, titles[tag]);
    EXPECT_EQ(button.frame, (platform::Rect{150.0 * tag, 52, 142, 28})) << titles[tag];
    EXPECT_EQ(button.tag, tag);
    EXPECT_EQ(button.action, "attachmentChanged:");
    EXPECT_EQ(button.enabled, tag == 0) << titles[tag];  // an empty record: no Export, no Remove
  }
  const platform::Control& explanation = Get(panel, kReleaseAttachmentExplanationIdentifier);
  EXPECT_EQ(explanation.title, kReleaseAttachmentExplanation);
  EXPECT_TRUE(explanation.secondary_colour);
  EXPECT_EQ(explanation.frame,
            (platform::Rect{0, 92, 540, platform::TextHeight(explanation.title, 540) + 4}));
  const platform::Control& heading = Get(panel, "OPTIONAL:");
  EXPECT_EQ(heading.font, platform::ControlFont::kSmallBoldSystem);
  EXPECT_EQ(heading.frame, (platform::Rect{0, explanation.frame.MaxY() + 6, 540, 18}));
  const auto separator = std::find_if(panel.controls.begin(), panel.controls.end(), [](const auto& c) {
    return c.kind == platform::ControlKind::kSeparator;
  });
  ASSERT_NE(separator, panel.controls.end());
  EXPECT_EQ(separator->frame, (platform::Rect{0, heading.frame.MaxY() + 10, 540, 1}));
  const platform::Control& prompt = Get(panel, "prompt");
  EXPECT_EQ(prompt.frame.y, separator->frame.MaxY() + 12);
  EXPECT_EQ(Get(panel, kRightsYesIdentifier).frame.y, prompt.frame.y);
  EXPECT_EQ(Get(panel, kRightsCheckboxIdentifier).frame.y, prompt.frame.MaxY() + 12);
  EXPECT_EQ(panel.key_view_loop,
            (std::vector<std::string>{std::string(kRightsCheckboxIdentifier), "yesButton",
                                      std::string(kRightsNoIdentifier), "Attach release...", "exportButton",
                                      "removeButton"}));
}

TEST(RightsCertificationDialog, NotPresentedAnswersTwoAndShowsNothing) {
  struct Case {
    const char* name;
    bool main_thread;
    bool application;
    bool scrolls;
    std::string notice;
  };
  // One condition is wrong in each row. The text rows cover a zero byte, a lead byte with nothing
  // after it, a two-byte form of "/" where one byte is the valid form, and an encoded surrogate,
  // U+D800.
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
    // Would answer Yes if the window ever opened, so a case that slipped through would give 1
    // instead of 2.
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
  // Well-formed three-byte and four-byte characters are accepted, so the refusals above are not
  // simply a limit to ASCII.
  EXPECT_TRUE(IsDisplayableText("\xE2\x80\x94 \xF0\x9F\x98\x80"));
}

// Shares one driver, one edit and two files across the dialogs of a test. The driver is declared
// before the application scope that takes it, because members are built in this order and
// destroyed in reverse.
class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_.source_sha256 = std::string(64, 'a');
    pdf_ = scratch_.path() / "release.pdf";
    // These are 23 bytes, the size that the label shows after attaching.
    std::ofstream(pdf_, std::ios::binary) << "%PDF-1.4 signed release";
    empty_ = scratch_.path() / "empty.pdf";
    std::ofstream(empty_, std::ios::binary).flush();
  }

  // Runs the dialog, applies the attachment buttons by tag, then answers No.
  void Run(std::vector<int> tags) {
    // Copies the tags into the callback, because the driver is a member and still holds the
    // callback after Run returns.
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
  // Removing marks the edit as changed even when there was nothing to remove, so the flag does not
  // prove that the record differs.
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
  // Tag 0 attaches the chosen file and tag 1 exports it again in the same session. Run ends with
  // No, yet the record and the changed flag stay set: the dialog does not roll the edit back, so a
  // caller needs the returned answer as well to know whether the user agreed.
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
    // Clears what the previous case left. This also wipes the source digest, which is why it is
    // set again.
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
  // Each row differs in one field from a state that passes: the first four must be true, and the
  // last, miniaturised, must be false.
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

// The callback is a plain function pointer that gets only an id, so it cannot capture anything and
// records its runs in a global, which the test clears first.
std::vector<std::uint64_t> g_ran;
void Record(std::uint64_t id) noexcept { g_ran.push_back(id); }

TEST(MainQueueScheduling, RefusalsQueueNothingAndDelaysRunOnceInOrder) {
  ScriptedWindowDriver driver;
  ScopedInteractiveApplication app(driver);
  auto& queue = platform::MainQueue::Instance();
  g_ran.clear();
  // A zero id, a null callback, a call from another thread and a queue that refuses work each
  // return false, and the pending count shows that none left an entry behind.
  EXPECT_FALSE(ScheduleRightsCallbackOnMainQueue(0, &Record, 0));
  EXPECT_FALSE(ScheduleRightsCallbackOnMainQueue(1, nullptr, 0));
  bool elsewhere = true;
  std::thread([&] { elsewhere = ScheduleLifecycleCallbackOnMainQueue(1, &Record, 0); }).join();
  EXPECT_FALSE(elsewhere);
  queue.SetRefuseScheduling(true);
  EXPECT_FALSE(ScheduleRightsCallbackOnMainQueue(1, &Record, 0));
  queue.SetRefuseScheduling(false);
  EXPECT_EQ(queue.pending(), 0u);

  // Both scheduling functions feed one queue. Only 8 is due at once; 7 and 9 wait out the full 150
  // ms, so neither runs at 149, and at 150 they run in the order they were queued.
  ASSERT_TRUE(ScheduleRightsCallbackOnMainQueue(7, &Record, 150));
  ASSERT_TRUE(ScheduleLifecycleCallbackOnMainQueue(8, &Record, 0));
  ASSERT_TRUE(ScheduleRightsCallbackOnMainQueue(9, &Record, 150));
  EXPECT_EQ(queue.RunDue(), 1u);
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{8}));
  queue.Advance(std::chrono::milliseconds(149));
  EXPECT_EQ(g_ran.size(), 1u);
  queue.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{8, 7, 9}));
  // A long further wait adds no runs, so a delayed callback runs once and does not repeat.
  queue.Advance(std::chrono::seconds(10));
  EXPECT_EQ(g_ran.size(), 3u);
  CancelAllScheduledRightsCallbacks();
}

}  // namespace
}  // namespace quorbelix::rights
