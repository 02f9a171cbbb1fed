#include "host/adobe/ui/setup_window.h"

#include <chrono>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "rights/certification.h"
#include "rights/certification_statement.h"
#include "rights/certification_window.h"
#include "rights/release_attachment.h"
#include "rights/source_ledger.h"

namespace quorbelix::adobe {
namespace {

constexpr std::string_view kCertified = "Certified for this source.";
constexpr std::string_view kChecking = "Checking source content\xE2\x80\xA6";
constexpr std::string_view kUnavailable =
    "Source file unavailable. Quorbelix passes through until a source can be verified.";
constexpr std::string_view kRequired =
    "Certification is required. Source currently passes through unchanged.";
constexpr std::string_view kNotVerified = "Source content could not be verified. Close and retry.";
constexpr std::string_view kPollFailed = "Source could not be verified. Close and retry.";
constexpr std::string_view kChanged = "Source changed. Close and reopen Quorbelix Setup.";
constexpr std::string_view kNotSaved = "The certification could not be saved. Source remains bypassed.";
constexpr std::string_view kDeclined = "Not certified \xE2\x80\x94 source passes through unchanged.";
constexpr std::string_view kCertifyFailed = "Source could not be certified. Close and retry.";

bool FileLocator(const std::string& path, std::string& locator) {
  return rights::ResolveRegularFileLocator(path, locator) == rights::SourceLedgerStatus::kOk;
}

platform::Control& Add(platform::Panel& view, platform::Control control) {
  view.controls.push_back(std::move(control));
  return view.controls.back();
}

platform::Control Label(std::string text, platform::Rect frame, bool section) {
  platform::Control label;
  label.kind = platform::ControlKind::kLabel;
  label.title = std::move(text);
  label.frame = frame;
  label.wraps = true;
  if (section) label.font = platform::ControlFont::kBoldSystem;
  return label;
}

platform::Control Button(std::string title, platform::Rect frame, std::string action) {
  platform::Control button;
  button.kind = platform::ControlKind::kPushButton;
  button.title = std::move(title);
  button.frame = frame;
  button.action = std::move(action);
  return button;
}

// Rows from the top: the rights section (heading, status, the rights button), the pack section
// (heading, the path field with Browse beside it), then Close in the bottom-right corner. The
// top row ends 20 points below the top edge.
platform::Panel SetupPanel(std::string status, std::string pack) {
  platform::Panel panel;
  panel.title = std::string(kSetupWindowTitle);
  panel.content_width = kSetupContentWidth;
  panel.content_height = 284.0;
  panel.controls.reserve(8);
  Add(panel, Label("Rights certification", {24, 242, 592, 22}, true));
  Add(panel, Label(std::move(status), {24, 192, 592, 42}, false)).name = "rightsStatus";
  platform::Control& rights =
      Add(panel, Button("Review rights notice\xE2\x80\xA6", {20, 150, 240, 32}, "certify:"));
  rights.name = "rightsButton";
  rights.enabled = false;
  Add(panel, Label("Generated detail model pack", {24, 110, 592, 22}, true));
  Entry(panel, std::move(pack), {24, 73, 470, 26}).name = "pack";
  Add(panel, Button("Browse\xE2\x80\xA6", {504, 70, 116, 32}, "browse:"));
  Add(panel, Button("Close", {500, 20, 120, 32}, "close:")).key_equivalent =
      std::string(platform::kReturnKey);
  panel.key_view_loop = {"rightsButton", "pack", "Browse\xE2\x80\xA6", "Close"};
  panel.initial_first_responder = "pack";
  panel.default_button = "Close";
  const platform::ApplicationState app = platform::CurrentApplicationState();
  const bool key_window = app.key_window && app.key_window_frame.width > 0 && app.key_window_frame.height > 0;
  panel.frame = platform::CentredIn(key_window ? app.key_window_frame : app.screen_frame, panel.content_width,
                                    panel.content_height);
  return panel;
}

}  // namespace

platform::Control& Entry(platform::Panel& view, std::string text, platform::Rect frame) {
  platform::Control field;
  field.kind = platform::ControlKind::kTextField;
  field.title = std::move(text);
  field.frame = frame;
  field.editable = true;
  field.selectable = true;
  field.bordered = true;
  field.draws_background = true;
  return Add(view, std::move(field));
}

SetupWindowController::SetupWindowController(SetupState& state, std::string status)
    : state_(&state),
      panel_(SetupPanel(std::move(status), rights::IsDisplayableText(state.project.detail_pack_path)
                                               ? state.project.detail_pack_path
                                               : std::string())),
      status_(panel_.Find("rightsStatus")),
      rights_button_(panel_.Find("rightsButton")),
      pack_(panel_.Find("pack")) {}

bool SetupWindowController::PerformKeyEquivalent(std::string_view key) {
  const platform::Control* button = panel_.ForKeyEquivalent(key);
  if (button == nullptr) return false;
  if (button->action == "close:") {
    Close();
  } else if (button->action == "browse:") {
    Browse();
  } else if (button->action == "certify:") {
    Certify();
  }
  return true;
}

bool SetupWindowController::SourceUnchanged() const {
  if (state_->sequence != nullptr) return true;
  std::string now;
  return FileLocator(state_->media_path, now) && now == state_->locator;
}

bool SetupWindowController::AwaitingAnswer() const {
  return !stop_ && !state_->ready && state_->rights_client != nullptr &&
         state_->rights_client->completion() == nullptr;
}

void SetupWindowController::Close() {
  state_->project.detail_pack_path = rights::IsDisplayableText(pack_->title) ? pack_->title : std::string();
  stop_ = 1;
}

void SetupWindowController::Browse() {
  platform::WindowDriver* driver = platform::CurrentWindowDriver();
  if (driver == nullptr) return;
  if (auto chosen = driver->ChooseFile("Choose generated detail model pack", {"json"}))
    pack_->title = *chosen;
}

void SetupWindowController::Poll() {
  SetupState& s = *state_;
  if (stop_ || s.ready || s.rights_client == nullptr) return;
  try {
    const auto completion = s.rights_client->completion();
    if (completion == nullptr) return;
    if (s.sequence != nullptr && s.locator.empty()) {
      s.locator = completion->source_key;
      if (s.automatic && !s.locator.empty() && s.locator == s.project.declined_locator) {
        stop_ = 1;
        return;
      }
    }
    if (completion->source_key != s.locator || !SourceUnchanged()) return;
    s.ready = true;
    s.project.source_identity = completion->source_identity;
    s.project.certified_locator = s.locator;
    switch (completion->outcome) {
      case rights::RightsHashOutcome::kApproved:
        s.project.receipt = completion->receipt;
        s.project.declined_locator.clear();
        s.decided = true;
        SetStatus(kCertified);
        rights_button_->enabled = true;
        if (s.automatic) Close();
        break;
      case rights::RightsHashOutcome::kCertificationRequired:
        SetStatus(kRequired);
        rights_button_->enabled = true;
        if (s.automatic) Certify();
        break;
      default: SetStatus(kNotVerified); break;
    }
  } catch (...) {
    SetStatus(kPollFailed);
  }
}

void SetupWindowController::Certify() {
  SetupState& s = *state_;
  if (!s.ready || s.certifying) return;
  try {
    if (!SourceUnchanged()) return;
    s.certifying = true;
    rights::ReleaseAttachmentEdit edit;
    edit.record = s.project.release_attachment;
    rights::SourceIdentityInputs inputs{s.project.source_identity, {}};
    rights::SourceIdentityScope scope{};
    // A digest that cannot be computed leaves the edit without one; an import then fails.
    (void)rights::CurrentSourceIdentitySha256(inputs, scope, edit.source_sha256);
    const int answer = rights::ShowRightsCertificationDialog(
        rights::kCertificationStatementTitle, rights::kCertificationStatementFirstLine,
        rights::kCertificationStatementParagraph, rights::kCertificationStatementQuestion, &edit);
    s.certifying = false;
    if (!SourceUnchanged()) {
      SetStatus(kChanged);
      return;
    }
    if (answer == 1) {
      rights::ApprovalRequest request;
      request.checkbox = 1;
      request.accepted_at_unix_seconds =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
      request.inputs = inputs;
      std::string receipt;
      bool saved = rights::BuildCertificationReceipt(request, receipt) == rights::ReceiptStatus::kOk;
      if (saved) {
        rights::LocalRightsSourceLedger ledger(UserRightsLedgerFile().string());
        saved = ledger.Upsert(s.locator, s.project.source_identity, receipt, {}) ==
                rights::SourceLedgerStatus::kOk;
      }
      if (!saved) {
        SetStatus(kNotSaved);
      } else {
        s.project.receipt = receipt;
        s.project.certified_locator = s.locator;
        s.project.declined_locator.clear();
        if (edit.changed) s.project.release_attachment = edit.record;
        s.decided = true;
        SetStatus(kCertified);
      }
    } else if (answer == 0) {
      s.project.receipt.clear();
      s.project.declined_locator = s.locator;
      s.decided = true;
      SetStatus(kDeclined);
    }
    if (s.automatic && s.decided) Close();
  } catch (...) {
    s.certifying = false;
    SetStatus(kCertifyFailed);
  }
}

bool ShowSetupDialog(ProjectState& state, const RightsSource& source, bool automatic,
                     std::string_view notice) {
  platform::WindowDriver* driver = platform::CurrentWindowDriver();
  if (!rights::CanPresentAutomaticRightsCertificationDialog() || driver == nullptr) return false;
  SetupState s;
  s.project = state;
  s.media_path = source.sequence != nullptr ? std::string() : source.media_path.string();
  s.sequence = source.sequence;
  s.automatic = automatic;

  rights::RightsHashRequest request;
  request.purpose = rights::RightsHashPurpose::kResolveExisting;
  request.generation = 1;
  request.receipt = s.project.receipt;
  bool checking = false;
  rights::RightsHashManager& manager = rights::RightsHashManager::Instance();
  if (s.sequence != nullptr) {
    request.sequence = s.sequence;
    checking = true;
  } else if (!s.media_path.empty() && FileLocator(s.media_path, s.locator)) {
    if (automatic && s.locator == s.project.declined_locator) return true;
    request.media_path = s.media_path;
    request.observation_key = s.locator;
    checking = true;
  }
  if (checking) {
    s.rights_client = manager.CreateClient();
    if (!manager.Submit(s.rights_client, std::move(request))) s.rights_client.reset();
  }

  std::string status = checking          ? std::string(kChecking)
                       : !notice.empty() ? std::string(notice)
                                         : std::string(kUnavailable);
  SetupWindowController controller(s, std::move(status));
  bool key = false;
  driver->PresentSetupPanel(controller.panel(), key);
  const bool active = platform::CurrentApplicationState().active;
  WriteDiagnosticLogLine(std::string("adobe setup presented host_active=") + (active ? "true" : "false") +
                         " window_key=" + (key ? "true" : "false"));
  driver->RunSetupPanel(controller);
  if (controller.StopCode() != 1) return false;
  if (!s.locator.empty() && s.sequence == nullptr) {
    std::string now;
    if (!FileLocator(s.media_path, now) || now != s.locator) return false;
  }
  state = std::move(s.project);
  return true;
}

}  // namespace quorbelix::adobe
