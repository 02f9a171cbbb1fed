#pragma once
// The effect's setup window for one instance: shows whether its source is certified, opens the
// rights-certification window for it, and edits the generated-detail pack path. It works on a
// copy of the instance's project state and hands the copy back only when the window is closed
// and the source file is still the one it was opened for.
//
// The window is a controller over the installed window driver; the driver runs it modally and
// sends it a poll every 0.1 s.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/adobe/shared/instance_rights.h"
#include "host/adobe/shared/project_state.h"
#include "platform/shell/ui_services.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {

inline constexpr std::string_view kSetupWindowTitle =
    "Quorbelix Setup \xE2\x80\x94 rights certification and detail models";

// One open window's state.
struct SetupState {
  ProjectState project;  // the edited copy
  std::string media_path;
  std::shared_ptr<const rights::RightsSequenceSource> sequence;
  std::string locator;
  std::shared_ptr<rights::RightsHashClientState> rights_client;
  bool automatic = false;
  bool ready = false;
  bool decided = false;
  bool certifying = false;
};

class SetupWindowController final : public platform::SetupPanelSession {
 public:
  SetupWindowController(SetupState& state, std::string status);

  // Entry point for the simulated host and tests; no product code calls it.
  std::string Title() const override { return std::string(kSetupWindowTitle); }
  std::string Status() const override { return status_; }
  // Entry point for the simulated host and tests; no product code calls it.
  bool RightsButtonEnabled() const override { return rights_button_; }
  std::string PackText() const override { return pack_; }
  // Called by tests only; no product code calls it.
  void SetPackText(std::string text) override { pack_ = std::move(text); }
  void Poll() override;
  void Certify() override;
  // Called by tests only; no product code calls it.
  void Browse() override;
  void Close() override;
  std::optional<int> StopCode() const override { return stop_; }
  // Entry point for the simulated host and tests; no product code calls it.
  bool AwaitingAnswer() const override;

 private:
  // Whether the source file still resolves to the window's locator (always true for a sequence).
  bool SourceUnchanged() const;

  SetupState* state_;
  std::string status_;
  bool rights_button_ = false;
  std::string pack_;
  std::optional<int> stop_;
};

// Runs the setup window on `state`. True when `state` was replaced by the edited copy, or when
// an automatic window was not needed (the source was declined before); false when the window
// could not be presented or its edits were dropped. Main thread only.
bool ShowSetupDialog(ProjectState& state, const RightsSource& source, bool automatic,
                     std::string_view notice);

}  // namespace quorbelix::adobe
