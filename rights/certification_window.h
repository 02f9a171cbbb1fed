#pragma once
// The rights-certification window and the main-thread services the rights flows use: whether a
// window can be presented now, and callbacks queued on the main queue.
//
// The window is a controller over the installed window driver: the statement must scroll, Yes
// counts only with the checkbox ticked, and the optional release-attachment buttons edit the
// caller's attachment in place.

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
  RightsCertificationController(std::string title, std::string statement, std::string prompt,
                                ReleaseAttachmentEdit* attachment);

  std::string Title() const override { return title_; }
  std::string Statement() const override { return statement_; }
  std::string Prompt() const override { return prompt_; }
  std::string CheckboxTitle() const override { return std::string(kCertificationCheckboxTitle); }
  bool HasAttachment() const override { return attachment_ != nullptr; }
  void SetCheckbox(bool on) override;
  bool YesEnabled() const override { return yes_enabled_; }
  void Decide(int tag) override;
  void CloseBox() override { stop_ = kRightsDecisionNo; }
  void Attachment(int tag) override;
  std::string AttachmentLabel() const override { return attachment_label_; }
  bool ExportEnabled() const override { return record_present_; }
  bool RemoveEnabled() const override { return record_present_; }
  std::optional<int> StopCode() const override { return stop_; }

  // The window's answer for its stop code.
  int Answer() const;

 private:
  void RefreshAttachment();

  std::string title_;
  std::string statement_;
  std::string prompt_;
  ReleaseAttachmentEdit* attachment_;
  bool checkbox_ = false;
  bool yes_enabled_ = false;
  std::string attachment_label_;
  bool record_present_ = false;
  std::optional<int> stop_;
};

}  // namespace quorbelix::rights
