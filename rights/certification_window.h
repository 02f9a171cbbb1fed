#pragma once
// The rights-certification window and the main-thread services the rights flows use: whether a
// window can be presented now, and callbacks queued on the main queue.
//
// The window is a controller over the installed window driver. It describes itself with the
// window toolkit's records (an alert whose accessory view holds the statement's scroll view, the
// checkbox, the prompt row with Yes and No, and the optional release-attachment section) and
// keeps the description current; the driver shows it. The statement must scroll, Yes counts only
// with the checkbox ticked, and the attachment buttons edit the caller's attachment in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/ui_services.h"
#include "rights/release_attachment.h"

namespace quorbelix::rights {

inline constexpr std::string_view kCertificationCheckboxTitle =
    "I have read and certify the statement above.";
inline constexpr int kRightsDecisionYes = 1000;
inline constexpr int kRightsDecisionNo = 1001;

// Accessibility identifiers of the window's elements.
inline constexpr std::string_view kRightsNoticeScrollViewIdentifier = "QuorbelixRightsNoticeScrollView";
inline constexpr std::string_view kRightsNoticeTextIdentifier = "QuorbelixRightsNoticeText";
inline constexpr std::string_view kRightsCheckboxIdentifier = "QuorbelixRightsCertificationCheckbox";
inline constexpr std::string_view kRightsYesIdentifier = "QuorbelixRightsCertificationYes";
inline constexpr std::string_view kRightsNoIdentifier = "QuorbelixRightsCertificationNo";
inline constexpr std::string_view kReleaseAttachmentExplanationIdentifier =
    "QuorbelixReleaseAttachmentExplanation";

inline constexpr std::string_view kReleaseAttachmentExplanation =
    "This release attachment is provided as a convenience if you'd prefer to embed the release form with "
    "the clip being altered for ease-of-auditing.";

// The accessory view's width.
inline constexpr double kRightsAccessoryWidth = 540.0;

// Whether text can be shown: valid UTF-8 without a zero byte.
bool IsDisplayableText(std::string_view text);

// 1 certified (Yes with the box ticked), 0 declined (No or the close box), 2 not presented or
// no decision. Main thread only.
int ShowRightsCertificationDialog(std::string_view title, std::string_view notice, std::string_view statement,
                                  std::string_view prompt, ReleaseAttachmentEdit* attachment);

// True only on the main thread while the application exists and is active and its key window
// exists, is visible and is not miniaturised.
bool CanPresentAutomaticRightsCertificationDialog();

using ScheduledCallback = void (*)(std::uint64_t id) noexcept;

// Queues `callback(id)` on the main queue after `delay_ms`. False for id 0, no callback, a call
// off the main thread, a module that cannot be kept loaded, or a queue that refuses.
bool ScheduleRightsCallbackOnMainQueue(std::uint64_t id, ScheduledCallback callback, std::uint32_t delay_ms);
bool ScheduleLifecycleCallbackOnMainQueue(std::uint64_t id, ScheduledCallback callback,
                                          std::uint32_t delay_ms);
// Has no effect: a queued callback finds out from its id whether its work is still current.
// Called by tests only; no product code calls it.
void CancelAllScheduledRightsCallbacks() noexcept;

// The window's controller; exposed for the drivers' tests.
class RightsCertificationController final : public platform::RightsDialogSession {
 public:
  // `statement` is what the scroll view shows: the notice, two line feeds and the statement.
  // The panel is laid out at once and centred on the screen.
  RightsCertificationController(std::string title, std::string statement, std::string prompt,
                                ReleaseAttachmentEdit* attachment);
  RightsCertificationController(const RightsCertificationController&) = delete;
  RightsCertificationController& operator=(const RightsCertificationController&) = delete;

  const platform::Panel& panel() const override { return panel_; }
  bool PerformKeyEquivalent(std::string_view key) override;
  std::string Title() const override { return panel_.title; }
  std::string Statement() const override { return text_->title; }
  std::string Prompt() const override { return prompt_->title; }
  std::string CheckboxTitle() const override { return checkbox_->title; }
  bool HasAttachment() const override { return attachment_ != nullptr; }
  void SetCheckbox(bool on) override;
  bool YesEnabled() const override { return yes_->enabled; }
  void Decide(int tag) override;
  void CloseBox() override { stop_ = kRightsDecisionNo; }
  void Attachment(int tag) override;
  std::string AttachmentLabel() const override;
  bool ExportEnabled() const override { return export_ != nullptr && export_->enabled; }
  bool RemoveEnabled() const override { return remove_ != nullptr && remove_->enabled; }
  std::optional<int> StopCode() const override { return stop_; }

  // Lets the system pass over the laid-out panel (window_toolkit.h), then answers whether the
  // statement scrolls: a vertical scroller that is shown, and a text view taller than the
  // visible area. A window whose statement does not scroll is not shown.
  bool PrepareToShow(platform::WindowDriver& driver);
  // The window's answer for its stop code.
  int Answer() const;

 private:
  void RefreshAttachment();

  ReleaseAttachmentEdit* attachment_;
  platform::Panel panel_;
  // The controls the controller reads or changes, in panel_ (the attachment ones null without
  // an attachment edit).
  platform::Control* scroll_view_ = nullptr;
  platform::Control* text_ = nullptr;
  platform::Control* checkbox_ = nullptr;
  platform::Control* prompt_ = nullptr;
  platform::Control* yes_ = nullptr;
  platform::Control* attachment_label_ = nullptr;
  platform::Control* export_ = nullptr;
  platform::Control* remove_ = nullptr;
  std::optional<int> stop_;
};

}  // namespace quorbelix::rights
