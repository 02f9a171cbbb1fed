/*
 * Checks the toolkit's geometry and control lookup on hand-built values, with no real window.
 * TextHeight turns a text and a width into a height from fixed character metrics, and VisibleArea
 * shrinks a scroll view's frame by its decorations. The panel test builds three controls whose
 * titles and keys overlap on purpose, so the results show which match wins and how hidden or
 * disabled state counts.
 */
#include "platform/shell/window_toolkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbelix::platform {
namespace {

TEST(TextHeight, WrapsByWordsAtTheFixedMetric) {
  // 7 points a character and 16 a line: 70 points hold 10 characters.
  struct Case {
    const char* name;
    std::string text;
    double width;
    double height;
  };
  // Height is the line count times 16. A width of 69.9 holds 9 whole characters (69.9 / 7 = 9.98,
  // rounded down), so ten letters need two lines. A width of 3 would hold none and is raised to
  // one.
  const std::vector<Case> cases = {
      {"empty", "", 70, 0},
      {"one short line", "abc", 70, 16},
      {"exactly one line", "abcde fghi", 70, 16},
      {"a word moves to the next line", "abcde fghij", 70, 32},
      {"line feeds break lines", "a\nb", 70, 32},
      {"a trailing line feed starts an empty line", "a\n", 70, 32},
      {"an empty line between paragraphs", "a\n\nb", 70, 48},
      {"a word wider than a line breaks by characters", std::string(25, 'x'), 70, 48},
      {"after a short word it starts its own line", "ab " + std::string(25, 'x'), 70, 64},
      {"a multi-byte character is one character",
       "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94"
       "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94",
       70, 16},
      {"a width below one character still holds one", "ab", 3, 32},
      {"partial characters do not fit", "abcdefghij", 69.9, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(TextHeight(c.text, c.width), c.height) << c.name;
}

TEST(WindowToolkit, ScrollViewsLoseTheirBorderAndShownLegacyScrollerToTheVisibleArea) {
  Control scroll;
  scroll.kind = ControlKind::kScrollView;
  scroll.frame = {10, 20, 540, 80};
  EXPECT_EQ(VisibleArea(scroll), (Rect{10, 20, 540, 80}));
  scroll.bezel_border = true;
  scroll.has_vertical_scroller = true;
  scroll.legacy_scrollers = true;
  // The border takes 1 point from each side, giving 538 by 78, and the legacy scroller takes
  // another 15 from the width: 538 - 15 = 523. Hiding the scroller gives those 15 points back.
  EXPECT_EQ(VisibleArea(scroll), (Rect{11, 21, 523, 78}));
  scroll.vertical_scroller_hidden = true;
  EXPECT_EQ(VisibleArea(scroll), (Rect{11, 21, 538, 78}));
}

TEST(WindowToolkit, ControlsAreFoundByNameIdentifierOrTitleAndKeysPickEnabledVisibleButtons) {
  Panel panel;
  Control hidden_yes;
  hidden_yes.kind = ControlKind::kPushButton;
  hidden_yes.title = "Yes";
  hidden_yes.key_equivalent = std::string(kReturnKey);
  hidden_yes.hidden = true;
  // The copy keeps the title and the Return key, so both controls compete for the same lookups.
  Control yes = hidden_yes;
  yes.hidden = false;
  yes.enabled = false;
  yes.name = "yesButton";
  yes.accessibility_identifier = "YesId";
  Control no;
  no.kind = ControlKind::kPushButton;
  no.title = "No";
  no.key_equivalent = std::string(kEscapeKey);
  panel.controls = {hidden_yes, yes, no};
  panel.key_view_loop = {"yesButton", "No"};

  EXPECT_EQ(panel.Find("yesButton"), &panel.controls[1]);
  EXPECT_EQ(panel.Find("YesId"), &panel.controls[1]);
  // Both of the first two controls carry this title. The earlier one wins although it is hidden,
  // because Find ignores visibility, unlike ForKeyEquivalent.
  EXPECT_EQ(panel.Find("Yes"), &panel.controls[0]);
  EXPECT_EQ(panel.Find("Maybe"), nullptr);
  EXPECT_EQ(ControlKey(panel.controls[1]), "yesButton");
  EXPECT_EQ(ControlKey(panel.controls[2]), "No");

  EXPECT_EQ(panel.ForKeyEquivalent(kReturnKey), nullptr);  // one hidden, one disabled
  panel.controls[1].enabled = true;
  EXPECT_EQ(panel.ForKeyEquivalent(kReturnKey), &panel.controls[1]);
  EXPECT_EQ(panel.ForKeyEquivalent(kEscapeKey), &panel.controls[2]);
  EXPECT_EQ(panel.ForKeyEquivalent(""), nullptr);

  EXPECT_EQ(panel.NextKeyView("yesButton"), "No");
  EXPECT_EQ(panel.NextKeyView("No"), "yesButton");
  EXPECT_EQ(panel.NextKeyView("Maybe"), "");
  // Half the spare room goes before the box on each axis: 100 + (1000 - 640) / 2 = 280 and 200 +
  // (700 - 300) / 2 = 400.
  EXPECT_EQ(CentredIn({100, 200, 1000, 700}, 640, 300), (Rect{280, 400, 640, 300}));
}

}  // namespace
}  // namespace quorbelix::platform
