/*
 * Shows the rights dialog and turns the user's choice into a number: 1 for Yes with the checkbox
 * on, 0 for No, and 2 when there is no valid answer or the dialog cannot be shown.
 * ShowRightsCertificationDialog checks the surroundings and the texts, builds a controller, lets
 * the window driver run it and then reads Answer. The controller owns the panel laid out by
 * RightsPanel and keeps pointers to its controls; Decide, SetCheckbox and Attachment work through
 * these. Separately, callbacks can be queued for the main thread, but only once this code's own
 * file is held in memory.
 */
#include "rights/certification_window.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace quorbelix::rights {
namespace {

constexpr std::string_view kAttachmentUpdateFailed = "The attachment could not be updated.";

// The lead byte gives the number of following bytes and the top bits of the code point, and each
// following byte adds six bits. For E2 80 94 the value goes from 0x02 to 0x80 to 0x2014.
bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      point = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead, by 0xC0 and 0xC1, which could only spell
      // values below 0x80 in two bytes, and by 0xF5 and above, which lie beyond 0x10FFFF.
      return false;
    }
    // Refuses a sequence cut off by the end of the text and keeps the loop below within bounds. In
    // "ab" followed by E2 80, `i` is 2 and `extra` is 2, and 4 is not below the size 4.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The lead byte ranges still let some bad values through: E0 80 80 spells 0 in three bytes,
    // and ED A0 80 gives the surrogate 0xD800.
    if ((extra == 2 && point < 0x800) || (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Keeps the code of this function's file mapped for the rest of the process, so that a queued
// callback never runs in unloaded code: the file is opened again through the dynamic loader
// without loading it anew, and never closed. The main program needs nothing.
bool KeepCodeLoaded() {
  Dl_info info{};
  // dladdr finds the loaded file that contains this function's own address, so the right file is
  // held whether the code sits in the program or in a shared library.
  if (dladdr(reinterpret_cast<void*>(&KeepCodeLoaded), &info) == 0 || info.dli_fname == nullptr) return false;
  std::error_code error;
  const auto self = std::filesystem::canonical("/proc/self/exe", error);
  const auto file = std::filesystem::canonical(info.dli_fname, error);
  // If either path cannot be resolved, this test does not succeed and the dlopen below decides. A
  // failure of the first call leaves `self` empty, which cannot equal a resolved path.
  if (!error && file == self) return true;
  // With RTLD_NOLOAD a handle comes back only for a file that is already loaded, and it adds one
  // reference. Dropping the handle is intended: closing it would give that reference back and
  // allow unloading.
  return dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LOCAL | RTLD_NOW) != nullptr;
}

// The attempt's result is kept for the process, false included, so after a failed attempt each
// later scheduling request is refused without another try.
bool CodeKeptLoaded() {
  static std::once_flag once;
  static std::atomic<bool> kept{false};
  std::call_once(once, [] { kept.store(KeepCodeLoaded(), std::memory_order_release); });
  return kept.load(std::memory_order_acquire);
}

platform::Control Button(std::string title, platform::Rect frame, int tag, std::string action) {
  platform::Control button;
  button.kind = platform::ControlKind::kPushButton;
  button.title = std::move(title);
  button.frame = frame;
  button.tag = tag;
  button.action = std::move(action);
  return button;
}

// A selectable, non-editable, borderless text field without background that wraps.
platform::Control Text(std::string text, platform::Rect frame) {
  platform::Control field;
  field.kind = platform::ControlKind::kTextField;
  field.title = std::move(text);
  field.frame = frame;
  field.selectable = true;
  field.wraps = true;
  return field;
}

// The alert and its accessory view, laid out from the bottom: the attachment section when there
// is an edit, the prompt row, the checkbox, the statement's scroll view. The accessory view is
// the panel's content.
platform::Panel RightsPanel(std::string title, std::string statement, std::string prompt, bool attachment) {
  constexpr double kWidth = kRightsAccessoryWidth;
  platform::Panel panel;
  panel.alert = true;
  // The title is needed twice: copied here, then moved on the next line. Swapping the two would
  // leave the panel's title unspecified.
  panel.title = title;
  panel.message_text = std::move(title);
  // The alert's own Yes and No stay hidden and disabled, without key equivalents: the accessory
  // view's buttons answer instead.
  for (const char* standard : {"Yes", "No"}) {
    platform::Control button = Button(standard, {}, 0, "");
    button.name = std::string("standard") + standard;
    button.hidden = true;
    button.enabled = false;
    panel.controls.push_back(std::move(button));
  }

  double row = 0.0;  // where the prompt row starts
  if (attachment) {
    platform::Control label = Text({}, {0, 0, kWidth, 48});
    label.name = "attachmentLabel";
    panel.controls.push_back(std::move(label));
    const char* titles[] = {"Attach release...", "Export copy...", "Remove"};
    const char* names[] = {"", "exportButton", "removeButton"};
    // The array index doubles as the tag that Attachment switches on: 0 attaches, 1 exports and 2
    // removes. Reordering the titles without changing Attachment would make the buttons do each
    // other's work.
    for (int tag = 0; tag < 3; ++tag) {
      platform::Control button = Button(titles[tag], {150.0 * tag, 52, 142, 28}, tag, "attachmentChanged:");
      button.name = names[tag];
      panel.controls.push_back(std::move(button));
    }
    std::string explanation(kReleaseAttachmentExplanation);
    // Measured before the string is moved into its control; the heading, the separator and the
    // prompt row all shift up with this height.
    const double explanation_height = platform::TextHeight(explanation, kWidth) + 4.0;
    platform::Control text = Text(std::move(explanation), {0, 92, kWidth, explanation_height});
    text.selectable = false;
    text.secondary_colour = true;
    text.accessibility_identifier = std::string(kReleaseAttachmentExplanationIdentifier);
    panel.controls.push_back(std::move(text));
    platform::Control heading = Text("OPTIONAL:", {0, 92 + explanation_height + 6.0, kWidth, 18});
    heading.kind = platform::ControlKind::kLabel;
    heading.selectable = false;
    heading.wraps = false;
    heading.font = platform::ControlFont::kSmallBoldSystem;
    // Read before `heading` is moved away. With an explanation height h, the heading ends at 116 +
    // h, the separator lies at 126 + h and the prompt row starts at 139 + h.
    const double separator_y = heading.frame.MaxY() + 10.0;
    panel.controls.push_back(std::move(heading));
    platform::Control separator;
    separator.kind = platform::ControlKind::kSeparator;
    separator.frame = {0, separator_y, kWidth, 1};
    panel.controls.push_back(std::move(separator));
    row = separator_y + 1.0 + 12.0;
  }

  // The row is at least as tall as its 28-point buttons, so a one-line prompt does not let the
  // checkbox overlap them.
  const double prompt_height = std::max(platform::TextHeight(prompt, 320), 28.0);
  panel.controls.push_back(Text(std::move(prompt), {0, row, 320, prompt_height}));
  panel.controls.back().name = "prompt";
  const struct {
    const char* title;
    double x;
    int tag;
    std::string_view key;
    std::string_view identifier;
  } decisions[] = {{"Yes", 348, kRightsDecisionYes, platform::kReturnKey, kRightsYesIdentifier},
                   {"No", 450, kRightsDecisionNo, platform::kEscapeKey, kRightsNoIdentifier}};
  for (const auto& d : decisions) {
    platform::Control button = Button(d.title, {d.x, row, 90, 28}, d.tag, "decisionChosen:");
    button.key_equivalent = std::string(d.key);
    button.accessibility_identifier = std::string(d.identifier);
    button.accessibility_label = d.title;
    // Yes starts disabled to match the unchecked checkbox; SetCheckbox keeps the two in step from
    // then on.
    if (d.tag == kRightsDecisionYes) {
      button.name = "yesButton";
      button.enabled = false;
    }
    panel.controls.push_back(std::move(button));
  }

  platform::Control checkbox;
  checkbox.kind = platform::ControlKind::kCheckBox;
  checkbox.title = std::string(kCertificationCheckboxTitle);
  checkbox.accessibility_identifier = std::string(kRightsCheckboxIdentifier);
  checkbox.accessibility_label = checkbox.title;
  checkbox.action = "verificationChanged:";
  checkbox.wraps = true;
  const double checkbox_height = std::max(platform::TextHeight(checkbox.title, 500) + 12.0, 28.0);
  checkbox.frame = {0, row + prompt_height + 12.0, kWidth, checkbox_height};
  // Taken from the checkbox before it is moved into the panel, like the content height from the
  // scroll view further down.
  const double scroll_y = checkbox.frame.MaxY() + 12.0;
  panel.controls.push_back(std::move(checkbox));

  platform::Control scroll;
  scroll.kind = platform::ControlKind::kScrollView;
  scroll.frame = {0, scroll_y, kWidth, 80};
  scroll.accessibility_identifier = std::string(kRightsNoticeScrollViewIdentifier);
  scroll.accessibility_label = "Rights certification notice";
  scroll.has_vertical_scroller = true;
  scroll.legacy_scrollers = true;
  scroll.bezel_border = true;
  scroll.vertical_scroller_class = "QuorbelixAdobeRightsCertificationScrollerBuild136";
  // Call this only after the scroll view's frame, scrollers and border are set, because the area
  // is worked out from the control as it stands.
  const platform::Rect visible = platform::VisibleArea(scroll);
  platform::Control text;
  text.kind = platform::ControlKind::kTextView;
  // The text view is linked to its scroll view by identifier rather than by nesting, so both sit
  // side by side in the panel's control list.
  text.container = scroll.accessibility_identifier;
  text.accessibility_identifier = std::string(kRightsNoticeTextIdentifier);
  text.accessibility_label = "Rights certification statement";
  text.title = std::move(statement);
  text.selectable = true;
  text.draws_background = true;
  text.inset_width = 8;
  text.inset_height = 8;
  text.tracks_width = true;
  // The 16 points are the two side insets of 8. The floor of 1 keeps the width positive for a very
  // narrow area.
  text.container_width = std::max(visible.width - 16.0, 1.0);
  // One point taller than the visible area at least, so the text always scrolls.
  const double used = platform::TextHeight(text.title, text.container_width);
  // For a visible height of 78, a text 200.3 points tall gives a frame of 217, and one of 40
  // points gives 79 rather than 56. PrepareToShow relies on that extra point.
  text.frame = {0, 0, visible.width, std::max(visible.height + 1.0, std::ceil(used + 16.0))};
  panel.content_height = scroll.frame.MaxY();
  panel.controls.push_back(std::move(scroll));
  panel.controls.push_back(std::move(text));

  panel.content_width = kWidth;
  // The loop's entries are a mix of control names and accessibility identifiers, in the order in
  // which the keyboard focus moves.
  for (std::string_view key :
       {kRightsCheckboxIdentifier, std::string_view("yesButton"), kRightsNoIdentifier}) {
    panel.key_view_loop.emplace_back(key);
  }
  if (attachment) {
    // The attach button has an empty name, so its title stands in for it here and must change
    // together with the title above.
    for (std::string_view key : {"Attach release...", "exportButton", "removeButton"}) {
      panel.key_view_loop.emplace_back(key);
    }
  }
  panel.initial_first_responder = std::string(kRightsCheckboxIdentifier);
  panel.default_button = "yesButton";
  // Centring needs the final content size, so this comes after both measures are set.
  panel.frame = platform::CentredIn(platform::CurrentApplicationState().screen_frame, panel.content_width,
                                    panel.content_height);
  return panel;
}

}  // namespace

// A zero byte is valid UTF-8, so it needs a test of its own.
bool IsDisplayableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && ValidUtf8(text);
}

// The control pointers lead into `panel_`, so it must be declared before them in the class, and
// its list of controls must not grow or be rebuilt afterwards. The attachment edit stays the
// caller's and has to outlive the controller.
RightsCertificationController::RightsCertificationController(std::string title, std::string statement,
                                                             std::string prompt,
                                                             ReleaseAttachmentEdit* attachment)
    : attachment_(attachment),
      panel_(RightsPanel(std::move(title), std::move(statement), std::move(prompt), attachment != nullptr)),
      scroll_view_(panel_.Find(kRightsNoticeScrollViewIdentifier)),
      text_(panel_.Find(kRightsNoticeTextIdentifier)),
      checkbox_(panel_.Find(kRightsCheckboxIdentifier)),
      prompt_(panel_.Find("prompt")),
      yes_(panel_.Find("yesButton")),
      attachment_label_(panel_.Find("attachmentLabel")),
      export_(panel_.Find("exportButton")),
      remove_(panel_.Find("removeButton")) {
  // The label and the export and remove buttons are added to the panel only when there is an edit,
  // so refreshing without one would have nothing to write to.
  if (attachment_ != nullptr) RefreshAttachment();
}

// The checks follow the appearance change, so they judge the panel as it will be shown. False
// means the statement could not be scrolled with a visible scroller, and the caller then gives up
// with 2.
bool RightsCertificationController::PrepareToShow(platform::WindowDriver& driver) {
  driver.ApplySystemAppearance(panel_);
  return scroll_view_->has_vertical_scroller && !scroll_view_->vertical_scroller_hidden &&
         text_->frame.height > platform::VisibleArea(*scroll_view_).height;
}

// True means that a button has this key, not that a decision was made: Decide may still ignore a
// Yes while the checkbox is off.
bool RightsCertificationController::PerformKeyEquivalent(std::string_view key) {
  const platform::Control* button = panel_.ForKeyEquivalent(key);
  if (button == nullptr) return false;
  if (button->action == "decisionChosen:") {
    Decide(button->tag);
  } else if (button->action == "attachmentChanged:") {
    Attachment(button->tag);
  }
  return true;
}

void RightsCertificationController::SetCheckbox(bool on) {
  checkbox_->on = on;
  yes_->enabled = on;
}

// A Yes without the checkbox is dropped and leaves `stop_` as it was. Otherwise the latest choice
// replaces an earlier one.
void RightsCertificationController::Decide(int tag) {
  if (tag == kRightsDecisionYes && !yes_->enabled) return;
  stop_ = tag;
}

int RightsCertificationController::Answer() const {
  if (!stop_) return 2;
  // The checkbox is read again here, so a Yes followed by clearing the checkbox yields 2, not 1.
  if (*stop_ == kRightsDecisionYes) return checkbox_->on ? 1 : 2;
  return 0;
}

std::string RightsCertificationController::AttachmentLabel() const {
  return attachment_label_ != nullptr ? attachment_label_->title : std::string();
}

void RightsCertificationController::Attachment(int tag) {
  // Besides skipping useless work, this guards the refresh and the handler below, which use
  // `attachment_label_` without a null test.
  if (attachment_ == nullptr) return;
  try {
    platform::WindowDriver* driver = platform::CurrentWindowDriver();
    std::string error;
    if (tag == 2) {
      attachment_->record.clear();
      attachment_->changed = true;
    } else if (tag == 1) {
      // Parsing first means a damaged record is reported before any save location is asked for.
      // The parsed copy only supplies the proposed name; the export works from the stored record.
      ReleaseAttachment parsed;
      error = ParseReleaseAttachment(attachment_->record, parsed);
      if (error.empty() && driver != nullptr) {
        const std::string proposed = IsDisplayableText(parsed.file_name) ? parsed.file_name : "release.pdf";
        // A cancelled choice leaves `error` empty, so no alert follows.
        if (auto destination = driver->ChooseSaveLocation("Export release copy", proposed))
          error = ExportReleaseAttachment(*destination, attachment_->record);
      }
    } else if (driver != nullptr) {
      if (auto file = driver->ChooseFile("Attach release (up to 5 MiB)", {"pdf", "jpg", "jpeg", "png"}))
        error = ImportReleaseAttachment(*file, *attachment_);
    }
    if (!error.empty() && driver != nullptr) driver->Alert("Release attachment", error);
    // Runs after failures and cancellations as well, so label and buttons always follow the record
    // as it now stands.
    RefreshAttachment();
  } catch (...) {
    attachment_label_->title = std::string(kAttachmentUpdateFailed);
  }
}

void RightsCertificationController::RefreshAttachment() {
  std::string label = ReleaseAttachmentLabel(*attachment_);
  // A stored file name can hold bytes that are not valid text, so the finished label is checked
  // before it reaches the control.
  attachment_label_->title = IsDisplayableText(label) ? std::move(label) : "Invalid attachment filename.";
  export_->enabled = remove_->enabled = !attachment_->record.empty();
}

int ShowRightsCertificationDialog(std::string_view title, std::string_view notice, std::string_view statement,
                                  std::string_view prompt, ReleaseAttachmentEdit* attachment) {
  try {
    platform::WindowDriver* driver = platform::CurrentWindowDriver();
    if (!platform::IsMainThread() || !platform::CurrentApplicationState().exists || driver == nullptr)
      return 2;
    // All four texts are checked before any panel is built; one that is not displayable prevents
    // the whole dialog instead of being shown in part.
    for (std::string_view text : {title, notice, statement, prompt})
      if (!IsDisplayableText(text)) return 2;
    std::string body;
    body.append(notice).append("\n\n").append(statement);
    RightsCertificationController controller(std::string(title), std::move(body), std::string(prompt),
                                             attachment);
    if (!controller.PrepareToShow(*driver)) return 2;
    driver->RunRightsDialog(controller);
    return controller.Answer();
  } catch (...) {
    return 2;
  }
}

bool CanPresentAutomaticRightsCertificationDialog() {
  if (!platform::IsMainThread()) return false;
  // One snapshot is taken so that all the flags come from the same reading, and only after the
  // main-thread test has passed.
  const platform::ApplicationState app = platform::CurrentApplicationState();
  return app.exists && app.active && app.key_window && app.key_window_visible && !app.key_window_miniaturised;
}

bool ScheduleRightsCallbackOnMainQueue(std::uint64_t id, ScheduledCallback callback, std::uint32_t delay_ms) {
  if (id == 0 || callback == nullptr || !platform::IsMainThread()) return false;
  // Must come before scheduling: once the callback is queued, it may run after a caller has tried
  // to unload this code.
  if (!CodeKeptLoaded()) return false;
  try {
    // Only the number and the function pointer are captured, so the queued task holds no reference
    // to an object that could be gone by then. `callback` itself must still be valid when the
    // delay ends.
    return platform::MainQueue::Instance().Schedule(std::chrono::milliseconds(delay_ms),
                                                    [id, callback] { callback(id); });
  } catch (...) {
    return false;
  }
}

bool ScheduleLifecycleCallbackOnMainQueue(std::uint64_t id, ScheduledCallback callback,
                                          std::uint32_t delay_ms) {
  return ScheduleRightsCallbackOnMainQueue(id, callback, delay_ms);
}

void CancelAllScheduledRightsCallbacks() noexcept {}

}  // namespace quorbelix::rights
