#include "rights/certification_window.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace quorbelix::rights {
namespace {

constexpr std::string_view kAttachmentUpdateFailed = "The attachment could not be updated.";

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
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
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
  if (dladdr(reinterpret_cast<void*>(&KeepCodeLoaded), &info) == 0 || info.dli_fname == nullptr) return false;
  std::error_code error;
  const auto self = std::filesystem::canonical("/proc/self/exe", error);
  const auto file = std::filesystem::canonical(info.dli_fname, error);
  if (!error && file == self) return true;
  return dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LOCAL | RTLD_NOW) != nullptr;
}

bool CodeKeptLoaded() {
  static std::once_flag once;
  static std::atomic<bool> kept{false};
  std::call_once(once, [] { kept.store(KeepCodeLoaded(), std::memory_order_release); });
  return kept.load(std::memory_order_acquire);
}

}  // namespace

bool IsDisplayableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && ValidUtf8(text);
}

RightsCertificationController::RightsCertificationController(std::string title, std::string statement,
                                                             std::string prompt,
                                                             ReleaseAttachmentEdit* attachment)
    : title_(std::move(title)),
      statement_(std::move(statement)),
      prompt_(std::move(prompt)),
      attachment_(attachment) {
  if (attachment_ != nullptr) RefreshAttachment();
}

void RightsCertificationController::SetCheckbox(bool on) {
  checkbox_ = on;
  yes_enabled_ = on;
}

void RightsCertificationController::Decide(int tag) {
  if (tag == kRightsDecisionYes && !yes_enabled_) return;
  stop_ = tag;
}

int RightsCertificationController::Answer() const {
  if (!stop_) return 2;
  if (*stop_ == kRightsDecisionYes) return checkbox_ ? 1 : 2;
  return 0;
}

void RightsCertificationController::Attachment(int tag) {
  if (attachment_ == nullptr) return;
  try {
    platform::WindowDriver* driver = platform::CurrentWindowDriver();
    std::string error;
    if (tag == 2) {
      attachment_->record.clear();
      attachment_->changed = true;
    } else if (tag == 1) {
      ReleaseAttachment parsed;
      error = ParseReleaseAttachment(attachment_->record, parsed);
      if (error.empty() && driver != nullptr) {
        const std::string proposed = IsDisplayableText(parsed.file_name) ? parsed.file_name : "release.pdf";
        if (auto destination = driver->ChooseSaveLocation("Export release copy", proposed))
          error = ExportReleaseAttachment(*destination, attachment_->record);
      }
    } else if (driver != nullptr) {
      if (auto file = driver->ChooseFile("Attach release (up to 5 MiB)", {"pdf", "jpg", "jpeg", "png"}))
        error = ImportReleaseAttachment(*file, *attachment_);
    }
    if (!error.empty() && driver != nullptr) driver->Alert("Release attachment", error);
    RefreshAttachment();
  } catch (...) {
    attachment_label_ = std::string(kAttachmentUpdateFailed);
  }
}

void RightsCertificationController::RefreshAttachment() {
  std::string label = ReleaseAttachmentLabel(*attachment_);
  attachment_label_ = IsDisplayableText(label) ? std::move(label) : "Invalid attachment filename.";
  record_present_ = !attachment_->record.empty();
}

int ShowRightsCertificationDialog(std::string_view title, std::string_view notice, std::string_view statement,
                                  std::string_view prompt, ReleaseAttachmentEdit* attachment) {
  try {
    platform::WindowDriver* driver = platform::CurrentWindowDriver();
    if (!platform::IsMainThread() || !platform::CurrentApplicationState().exists || driver == nullptr)
      return 2;
    for (std::string_view text : {title, notice, statement, prompt})
      if (!IsDisplayableText(text)) return 2;
    std::string body;
    body.append(notice).append("\n\n").append(statement);
    if (!driver->StatementScrolls(body)) return 2;
    RightsCertificationController controller(std::string(title), std::move(body), std::string(prompt),
                                             attachment);
    driver->RunRightsDialog(controller);
    return controller.Answer();
  } catch (...) {
    return 2;
  }
}

bool CanPresentAutomaticRightsCertificationDialog() {
  if (!platform::IsMainThread()) return false;
  const platform::ApplicationState app = platform::CurrentApplicationState();
  return app.exists && app.active && app.key_window && app.key_window_visible && !app.key_window_miniaturised;
}

bool ScheduleRightsCallbackOnMainQueue(std::uint64_t id, ScheduledCallback callback, std::uint32_t delay_ms) {
  if (id == 0 || callback == nullptr || !platform::IsMainThread()) return false;
  if (!CodeKeptLoaded()) return false;
  try {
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
