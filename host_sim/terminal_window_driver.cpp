/*
 * Stands in for the plug-in's windows on a text terminal: panels are flattened to lines of text,
 * and answers are read as lines of input. RunSetupPanel drives a panel from start to close without
 * asking the user anything itself, while the rights dialog and the two path prompts each block on
 * one line of input. Output is flushed before each read, so that the prompt is visible while the
 * program waits. The only state that outlives a call is the certified flag, which is set but not
 * cleared again.
 */
#include "host_sim/terminal_window_driver.h"

#include <algorithm>
#include <cstddef>
#include <istream>
#include <ostream>
#include <thread>
#include <utility>

namespace quorbelix::host_sim {
namespace {

// Compared with the panel's status word for word, so a change of the status text must be made here
// too.
constexpr std::string_view kCertifiedStatus = "Certified for this source.";

std::string KeyName(std::string_view key) {
  if (key == platform::kReturnKey) return "Return";
  if (key == platform::kEscapeKey) return "Escape";
  return std::string(key);
}

// Every line of `text` behind `prefix`.
std::string Prefixed(std::string_view text, std::string_view prefix) {
  // Lines a and b behind "| " become "| a" and "| b". An empty text still yields one bare prefix,
  // and a final line feed yields one more.
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', at);
    out.append(prefix).append(
        text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at));
    if (feed == std::string_view::npos) return out;
    out += '\n';
    at = feed + 1;
  }
}

std::string ControlText(const platform::Panel& panel, const platform::Control& control) {
  using platform::ControlKind;
  switch (control.kind) {
    case ControlKind::kLabel:
      return control.font == platform::ControlFont::kSystem ? control.title : "== " + control.title + " ==";
    case ControlKind::kTextField: return control.editable ? "[ " + control.title + " ]" : control.title;
    case ControlKind::kPushButton: {
      std::string text = "[ " + control.title + " ]";
      if (!control.key_equivalent.empty()) text += " (" + KeyName(control.key_equivalent) + ")";
      if (!control.enabled) text += " (unavailable)";
      return text;
    }
    case ControlKind::kCheckBox: return (control.on ? "[x] " : "[ ] ") + control.title;
    case ControlKind::kScrollView: {
      std::string text;
      for (const platform::Control& document : panel.controls) {
        // A text belongs to the scroll view whose key its container names. The test for an empty
        // container keeps top-level controls out even if that key were empty.
        if (document.container.empty() || document.container != platform::ControlKey(control)) continue;
        if (!text.empty()) text += '\n';
        text += Prefixed(document.title, "| ");
      }
      return text;
    }
    case ControlKind::kTextView: return {};  // shown by its scroll view
    case ControlKind::kSeparator: return std::string(40, '-');
  }
  return {};
}

std::string Trimmed(std::string text) {
  // The carriage return is stripped as well, so input with Windows line ends still matches "yes".
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

TerminalWindowDriver::TerminalWindowDriver(std::istream& in, std::ostream& out, Wait wait)
    : in_(in), out_(out), wait_(std::move(wait)) {
  // An empty function would throw when called, so the sleeping default fills in for it.
  if (!wait_) wait_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::optional<std::string> TerminalWindowDriver::ReadLine() {
  std::string line;
  if (!std::getline(in_, line)) return std::nullopt;
  return Trimmed(std::move(line));
}

std::string PanelText(const platform::Panel& panel) {
  std::vector<const platform::Control*> shown;
  for (const platform::Control& control : panel.controls) {
    // Contained controls reach the text through their scroll view in ControlText; listing them
    // here as well would repeat them.
    if (!control.hidden && control.container.empty() && control.kind != platform::ControlKind::kTextView)
      shown.push_back(&control);
  }
  // From the top edge down; a control whose extent overlaps the row's first joins that row.
  std::stable_sort(shown.begin(), shown.end(), [](const platform::Control* a, const platform::Control* b) {
    // Frames grow upward, so the larger MaxY is nearer the top. The stable sort keeps the panel's
    // own order among equal tops.
    return a->frame.MaxY() > b->frame.MaxY();
  });
  std::string text = panel.title + "\n";
  if (!panel.message_text.empty() && panel.message_text != panel.title) text += panel.message_text + "\n";
  if (!panel.informative_text.empty()) text += panel.informative_text + "\n";
  for (std::size_t first = 0; first < shown.size();) {
    // With a first control spanning y 100 to 120, a next one whose top is at 110 joins the row,
    // while a top at exactly 100 starts a new one. Only the first control's extent counts, so a
    // row cannot creep downward from neighbour to neighbour.
    std::size_t end = first + 1;
    while (end < shown.size() && shown[end]->frame.MaxY() > shown[first]->frame.y) ++end;
    std::vector<const platform::Control*> row(shown.begin() + static_cast<std::ptrdiff_t>(first),
                                              shown.begin() + static_cast<std::ptrdiff_t>(end));
    std::sort(row.begin(), row.end(),
              [](const platform::Control* a, const platform::Control* b) { return a->frame.x < b->frame.x; });
    std::string line;
    for (const platform::Control* control : row) {
      const std::string piece = ControlText(panel, *control);
      if (piece.empty()) continue;
      if (!line.empty()) line += "   ";
      line += piece;
    }
    // A piece of several lines, such as a scroll view, is indented on each of them.
    if (!line.empty()) text += Prefixed(line, "  ") + "\n";
    first = end;
  }
  return text;
}

void TerminalWindowDriver::PresentSetupPanel(const platform::Panel&, bool& key) { key = true; }

void TerminalWindowDriver::RunSetupPanel(platform::SetupPanelSession& panel) {
  out_ << PanelText(panel.panel());
  std::string shown = panel.Status();
  // Tested here because report reacts only to changes, and a panel that opens already certified
  // may show none.
  certified_ = certified_ || shown == kCertifiedStatus;
  const auto report = [&] {
    if (panel.Status() == shown) return;
    shown = panel.Status();
    out_ << "Status: " << shown << "\n";
    certified_ = certified_ || shown == kCertifiedStatus;
  };
  // Ends when the panel has a stop code, no longer awaits an answer, or has had 600 polls of 100
  // ms each, a minute with the default wait.
  for (int polls = 0; !panel.StopCode() && polls < kMaximumWaitingPolls; ++polls) {
    panel.Poll();
    report();
    if (!panel.AwaitingAnswer()) break;
    wait_(std::chrono::milliseconds(100));
  }
  // Certify is pressed at most once, and only while the panel is open, its button is enabled and
  // the source is not yet certified.
  if (!panel.StopCode() && panel.RightsButtonEnabled() && panel.Status() != kCertifiedStatus) {
    panel.Certify();
    report();
  }
  // Close is the panel's Return key.
  if (!panel.StopCode() && !panel.PerformKeyEquivalent(platform::kReturnKey)) panel.Close();
  out_.flush();
}

void TerminalWindowDriver::RunRightsDialog(platform::RightsDialogSession& dialog) {
  out_ << "\n"
       << PanelText(dialog.panel()) << "\nType \"yes\" to tick \"" << dialog.CheckboxTitle()
       << "\" and press Yes; anything else presses No: ";
  out_.flush();
  const auto answer = ReadLine();
  // The box is ticked before the key is sent, because Return means Yes only while it is ticked.
  // The match is exact: "Yes" or "y" counts as No.
  if (answer && *answer == "yes") dialog.SetCheckbox(true);
  // Yes is the Return key (while the box is ticked), No the Escape key.
  if (!dialog.PerformKeyEquivalent(answer && *answer == "yes" ? platform::kReturnKey : platform::kEscapeKey))
    dialog.Decide(1001);
  out_ << "\n";
}

std::optional<std::string> TerminalWindowDriver::ChooseFile(std::string_view title,
                                                            const std::vector<std::string>&) {
  out_ << title << " (path, empty to cancel): ";
  out_.flush();
  auto line = ReadLine();
  // The end of the input and a blank line both cancel; any other text is returned as typed,
  // without a look at the disk.
  if (!line || line->empty()) return std::nullopt;
  return line;
}

std::optional<std::string> TerminalWindowDriver::ChooseSaveLocation(std::string_view title,
                                                                    std::string_view proposed) {
  // The proposed name is only shown: an empty line cancels and does not accept it.
  out_ << title << " [" << proposed << "] (path, empty to cancel): ";
  out_.flush();
  auto line = ReadLine();
  if (!line || line->empty()) return std::nullopt;
  return line;
}

void TerminalWindowDriver::Alert(std::string_view message, std::string_view informative) {
  out_ << message << ": " << informative << "\n";
  out_.flush();
}

}  // namespace quorbelix::host_sim
