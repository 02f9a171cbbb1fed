/*
 * Supplies the arithmetic and lookups behind panel descriptions: text height from a fixed
 * character width, the visible part of a scroll view, and searches over controls and keyboard
 * order. TextHeight splits text at line feeds and has WrappedLines count the lines of each
 * paragraph. Nothing here keeps state between calls.
 */
#include "platform/shell/window_toolkit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <utility>

namespace quorbelix::platform {
namespace {

// Code points in a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t CodePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lines that one paragraph (no line feed) takes when `per_line` characters fit on a line.
std::size_t WrappedLines(std::string_view paragraph, std::size_t per_line) {
  // An empty paragraph still takes one line.
  std::size_t lines = 1;
  std::size_t used = 0;  // characters on the current line
  std::size_t at = 0;
  while (at < paragraph.size()) {
    const std::size_t space = paragraph.find(' ', at);
    const std::string_view word =
        paragraph.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    const std::size_t length = CodePoints(word);
    // The space before a word counts only when the line already holds something. At 7 per line,
    // "aaa bbb cc" fills the first line with 3 + 1 + 3 and puts "cc" on a second.
    const std::size_t gap = used == 0 ? 0 : 1;
    if (used + gap + length <= per_line) {
      used += gap + length;
    } else if (length <= per_line) {
      ++lines;
      used = length;
    } else {
      // A word wider than a line starts a line of its own and breaks by characters.
      if (used > 0) ++lines;
      // With 4 per line, a word of 10 adds (10 - 1) / 4 = 2 lines and leaves 2 characters on the
      // last. Subtracting 1 makes a word of 8 end on a full line instead of adding an empty one.
      const std::size_t more = (length - 1) / per_line;
      lines += more;
      used = length - more * per_line;
    }
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return lines;
}

bool Matches(const Control& control, std::string_view key, int field) {
  switch (field) {
    // Unset names and identifiers are skipped, so an empty key can match only an empty title.
    case 0: return !control.name.empty() && control.name == key;
    case 1: return !control.accessibility_identifier.empty() && control.accessibility_identifier == key;
    default: return control.title == key;
  }
}

}  // namespace

Rect CentredIn(const Rect& outer, double width, double height) {
  return {outer.MidX() - width / 2.0, outer.MidY() - height / 2.0, width, height};
}

double TextHeight(std::string_view text, double width) {
  if (text.empty()) return 0.0;
  // At least one character per line, even for a zero or negative width, because WrappedLines
  // divides by this number. A width of 70 gives 10.
  const auto per_line =
      static_cast<std::size_t>(std::max(1.0, std::floor(std::max(width, 0.0) / kSystemFontCharacterWidth)));
  std::size_t lines = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', at);
    const std::string_view paragraph =
        text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    lines += WrappedLines(paragraph, per_line);
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return std::ceil(static_cast<double>(lines) * kSystemFontLineHeight);
}

Rect VisibleArea(const Control& scroll_view) {
  const double border = scroll_view.bezel_border ? kBezelBorderWidth : 0.0;
  const double scroller = scroll_view.has_vertical_scroller && scroll_view.legacy_scrollers &&
                                  !scroll_view.vertical_scroller_hidden
                              ? kLegacyScrollerWidth
                              : 0.0;
  // The border comes off both sides but the scroller only off the width: a 200 by 100 frame with
  // both leaves 183 by 98, its origin moved by 1 each way.
  Rect visible = scroll_view.frame;
  visible.x += border;
  visible.y += border;
  visible.width = std::max(0.0, visible.width - 2.0 * border - scroller);
  visible.height = std::max(0.0, visible.height - 2.0 * border);
  return visible;
}

const Control* Panel::Find(std::string_view key) const {
  // Fields form the outer loop, so a name on a later control beats an identifier or title on an
  // earlier one. The pointer returned goes stale when the controls vector reallocates.
  for (int field = 0; field < 3; ++field) {
    for (const Control& control : controls) {
      if (Matches(control, key, field)) return &control;
    }
  }
  return nullptr;
}

Control* Panel::Find(std::string_view key) { return const_cast<Control*>(std::as_const(*this).Find(key)); }

const Control* Panel::ForKeyEquivalent(std::string_view key) const {
  // Controls without a key equivalent hold an empty string, so an empty key would otherwise pick
  // the first usable button.
  if (key.empty()) return nullptr;
  for (const Control& control : controls) {
    if (control.kind == ControlKind::kPushButton && control.enabled && !control.hidden &&
        control.key_equivalent == key) {
      return &control;
    }
  }
  return nullptr;
}

std::string Panel::NextKeyView(std::string_view key) const {
  // If a key is listed twice, the search stops at its first place, so the entry after the second
  // is not reached from it.
  const auto found = std::find(key_view_loop.begin(), key_view_loop.end(), key);
  if (found == key_view_loop.end()) return {};
  const auto next = std::next(found);
  return next == key_view_loop.end() ? key_view_loop.front() : *next;
}

// Uses the same order of preference as Find; keep the two in step, or keyboard order entries stop
// resolving to their controls.
std::string ControlKey(const Control& control) {
  if (!control.name.empty()) return control.name;
  if (!control.accessibility_identifier.empty()) return control.accessibility_identifier;
  return control.title;
}

}  // namespace quorbelix::platform
