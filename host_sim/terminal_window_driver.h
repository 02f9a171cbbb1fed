#pragma once
// The window driver of the command-line host: the windows become text on a terminal, printed
// from their descriptions (PanelText). The setup panel is printed, then each new status line
// while it follows the rights worker; the rights dialog is printed and asks for an explicit
// "yes", which stands for ticking the checkbox and pressing Yes (Return) at once; anything else,
// or the end of the input, presses No (Escape). The driver remembers whether a panel reached the
// certified status, so that the tool can tell the user whether its frames will be edited.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/ui_services.h"

namespace quorbelix::host_sim {

// A panel as text: its title, then its visible controls from top to bottom (controls side by side
// on one line, left to right): bold labels as section headings, labels and text, editable fields
// in brackets, buttons in brackets with their key equivalents and "(unavailable)" while
// disabled, check boxes with their state, a scroll view's text behind bars, separators as lines.
std::string PanelText(const platform::Panel& panel);

class TerminalWindowDriver : public platform::WindowDriver {
 public:
  // Waits one poll interval of the panel; the default sleeps 0.1 s.
  using Wait = std::function<void(std::chrono::milliseconds)>;

  TerminalWindowDriver(std::istream& in, std::ostream& out, Wait wait = {});

  void PresentSetupPanel(const platform::Panel& panel, bool& key) override;
  void RunSetupPanel(platform::SetupPanelSession& panel) override;
  void RunRightsDialog(platform::RightsDialogSession& dialog) override;
  std::optional<std::string> ChooseFile(std::string_view title,
                                        const std::vector<std::string>& types) override;
  std::optional<std::string> ChooseSaveLocation(std::string_view title,
                                                std::string_view proposed_name) override;
  void Alert(std::string_view message, std::string_view informative) override;

  // Whether a setup panel has shown the source as certified.
  bool certified() const { return certified_; }

  // Polls given to a panel waiting for the rights worker before it is closed (600: a minute).
  static constexpr int kMaximumWaitingPolls = 600;

 private:
  std::optional<std::string> ReadLine();

  std::istream& in_;
  std::ostream& out_;
  Wait wait_;
  bool certified_ = false;
};

}  // namespace quorbelix::host_sim
