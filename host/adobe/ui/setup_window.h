#pragma once
// The effect's setup window for one instance: shows whether its source is certified, opens the
// rights-certification window for it, and edits the generated-detail pack path. It works on a
// copy of the instance's project state and hands the copy back only when the window is closed
// and the source file is still the one it was opened for.
//
// The window is a controller over the installed window driver: it describes its panel with the
// window toolkit's records and keeps that description current; the driver shows it, runs it
// modally and sends it a poll every 0.1 s.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/adobe/shared/instance_rights.h"
#include "host/adobe/shared/project_state.h"
#include "platform/shell/ui_services.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {

inline constexpr std::string_view kSetupWindowTitle =
    "Quorbelix Setup \xE2\x80\x94 rights certification and detail models";

// The content view's width; the rows are placed from its bottom-left corner, in points.
inline constexpr double kSetupContentWidth = 640.0;

// Makes an editable text field with that frame and text, adds it to the view and returns it.
platform::Control& Entry(platform::Panel& view, std::string text, platform::Rect frame);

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
  // The panel shows `status` first and the state's pack path; it is centred on the host's key
  // window, or on the screen when there is none.
  SetupWindowController(SetupState& state, std::string status);
  SetupWindowController(const SetupWindowController&) = delete;
  SetupWindowController& operator=(const SetupWindowController&) = delete;

  const platform::Panel& panel() const override { return panel_; }
  bool PerformKeyEquivalent(std::string_view key) override;
  std::string Title() const override { return panel_.title; }
  std::string Status() const override { return status_->title; }
  bool RightsButtonEnabled() const override { return rights_button_->enabled; }
  std::string PackText() const override { return pack_->title; }
  void SetPackText(std::string text) override { pack_->title = std::move(text); }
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

  void SetStatus(std::string_view text) { status_->title = std::string(text); }

  SetupState* state_;
  platform::Panel panel_;
  // The controls the controller changes, in panel_.
  platform::Control* status_ = nullptr;
  platform::Control* rights_button_ = nullptr;
  platform::Control* pack_ = nullptr;
  std::optional<int> stop_;
};

// Runs the setup window on `state`. True when `state` was replaced by the edited copy, or when
// an automatic window was not needed (the source was declined before); false when the window
// could not be presented or its edits were dropped. Main thread only.
bool ShowSetupDialog(ProjectState& state, const RightsSource& source, bool automatic,
                     std::string_view notice);

}  // namespace quorbelix::adobe
