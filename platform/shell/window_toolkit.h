#pragma once
// The window toolkit as records. A panel is described, not drawn: its frame on the screen, its
// content view's size, and its controls (labels, text fields, push buttons, check boxes, scroll
// views with their text, separators), each with its frame, title, key equivalent, accessibility
// identifier and label, action and state, plus the panel's keyboard order, first responder and
// default button. The effect builds its windows onto these records; a window driver shows a
// panel from its description (the command-line host prints it), and tests read it.
//
// Geometry is in points. A control's frame is in its container's coordinates from the
// bottom-left corner: the content view's, or for a scroll view's document the document's own.
// Text is measured with one fixed metric standing in for the system font at its system size, so
// every layout that depends on text height comes out the same on every machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix::platform {

struct Rect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  double MaxX() const { return x + width; }
  double MaxY() const { return y + height; }
  double MidX() const { return x + width / 2.0; }
  double MidY() const { return y + height / 2.0; }
  bool operator==(const Rect&) const = default;
};

// A rectangle of the given size whose centre is the centre of `outer`.
Rect CentredIn(const Rect& outer, double width, double height);

// Key equivalents.
inline constexpr std::string_view kReturnKey = "\r";
inline constexpr std::string_view kEscapeKey = "\x1b";

// The fixed font metric: every character (a UTF-8 code point) of the system font at the system
// size is this wide, and a line is this high (font leading included). The small bold font of
// section headings shares the line height.
inline constexpr double kSystemFontCharacterWidth = 7.0;
inline constexpr double kSystemFontLineHeight = 16.0;

// The height, rounded up to a whole point, that `text` needs at `width` in the system font:
// lines break at line feeds and wrap by words (a word wider than the line breaks by
// characters); a trailing line feed starts one more, empty line. Empty text needs 0.
double TextHeight(std::string_view text, double width);

enum class ControlKind : std::uint8_t {
  kLabel,       // static text
  kTextField,   // editable or selectable text field
  kPushButton,  // a push button with a rounded bezel
  kCheckBox,    // a switch button
  kScrollView,  // holds one document, a text view
  kTextView,    // the document of a scroll view
  kSeparator,   // a horizontal line
};

enum class ControlFont : std::uint8_t {
  kSystem,           // the system font at the system size
  kBoldSystem,       // the bold system font at the system size
  kSmallBoldSystem,  // the bold system font at the small system size
};

struct Control {
  ControlKind kind = ControlKind::kLabel;
  // The controller's name for the control (its outlet), empty when it keeps none.
  std::string name;
  Rect frame;
  // A label's or field's text, a button's or check box's title, a text view's text.
  std::string title;
  // Empty for none; kReturnKey, kEscapeKey or one character.
  std::string key_equivalent;
  std::string accessibility_identifier;
  std::string accessibility_label;
  // The message a click sends to the controller ("close:"), empty for none; and its tag.
  std::string action;
  int tag = 0;
  // The scroll view (by accessibility identifier or name) whose document this is; empty for
  // a control of the content view.
  std::string container;
  bool enabled = true;
  bool hidden = false;
  bool on = false;  // a check box's state; check boxes here have no mixed state
  bool editable = false;
  bool selectable = false;
  bool wraps = false;  // wraps by words
  bool bordered = false;
  bool draws_background = false;
  bool secondary_colour = false;  // drawn in the secondary label colour
  ControlFont font = ControlFont::kSystem;

  // Scroll views.
  bool has_vertical_scroller = false;
  bool vertical_scroller_hidden = false;
  bool has_horizontal_scroller = false;
  bool autohides_scrollers = false;
  bool legacy_scrollers = false;  // always shown, taking their width from the visible area
  bool bezel_border = false;
  std::string vertical_scroller_class;
  double scroll_offset = 0.0;  // how far the document is scrolled from its start

  // Text views: the inset around the text, the text container's width, and whether the view's
  // width follows the container (fixed width, growing height).
  double inset_width = 0.0;
  double inset_height = 0.0;
  double container_width = 0.0;
  bool tracks_width = false;
  bool rich_text = false;
  bool imports_graphics = false;
};

// The width of a vertical legacy scroller and of a bezel border line.
inline constexpr double kLegacyScrollerWidth = 15.0;
inline constexpr double kBezelBorderWidth = 1.0;

// The visible area of a scroll view: its frame less its border and the legacy scrollers it shows.
Rect VisibleArea(const Control& scroll_view);

struct Panel {
  std::string title;  // the window title
  // An alert's message and informative texts; empty for a plain panel.
  std::string message_text;
  std::string informative_text;
  bool alert = false;
  // The frame on the screen (the stand-in draws no title bar, so it is the content's size).
  Rect frame;
  double content_width = 0.0;
  double content_height = 0.0;
  bool titled = true;
  bool closable = true;
  bool buffered = true;
  bool released_when_closed = false;
  bool becomes_key_only_if_needed = false;
  bool floating = false;
  bool can_become_key = true;
  std::vector<Control> controls;
  // The keyboard order, each entry a control's key (below); Tab after the last goes back to
  // the first.
  std::vector<std::string> key_view_loop;
  std::string initial_first_responder;
  std::string default_button;

  // A control by its key: its name, else its accessibility identifier, else its title (first
  // match in that order of preference). Null when none matches.
  const Control* Find(std::string_view key) const;
  Control* Find(std::string_view key);
  // The visible, enabled push button whose key equivalent is `key`; null when none.
  const Control* ForKeyEquivalent(std::string_view key) const;
  // The control after `key` in the keyboard order (wrapping); empty when `key` is not in it.
  std::string NextKeyView(std::string_view key) const;
};

// The key by which a panel's keyboard order names the control: its name, else its
// accessibility identifier, else its title.
std::string ControlKey(const Control& control);

}  // namespace quorbelix::platform
