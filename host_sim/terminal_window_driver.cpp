#include "host_sim/terminal_window_driver.h"

#include <istream>
#include <ostream>
#include <thread>
#include <utility>

namespace quorbelix::host_sim {
namespace {

constexpr std::string_view kCertifiedStatus = "Certified for this source.";

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

TerminalWindowDriver::TerminalWindowDriver(std::istream& in, std::ostream& out, Wait wait)
    : in_(in), out_(out), wait_(std::move(wait)) {
  if (!wait_) wait_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::optional<std::string> TerminalWindowDriver::ReadLine() {
  std::string line;
  if (!std::getline(in_, line)) return std::nullopt;
  return Trimmed(std::move(line));
}

void TerminalWindowDriver::PresentSetupPanel(bool& key) { key = true; }

void TerminalWindowDriver::RunSetupPanel(platform::SetupPanelSession& panel) {
  out_ << panel.Title() << "\n";
  std::string shown = panel.Status();
  out_ << "Status: " << shown << "\n";
  certified_ = certified_ || shown == kCertifiedStatus;
  const auto report = [&] {
    if (panel.Status() == shown) return;
    shown = panel.Status();
    out_ << "Status: " << shown << "\n";
    certified_ = certified_ || shown == kCertifiedStatus;
  };
  for (int polls = 0; !panel.StopCode() && polls < kMaximumWaitingPolls; ++polls) {
    panel.Poll();
    report();
    if (!panel.AwaitingAnswer()) break;
    wait_(std::chrono::milliseconds(100));
  }
  if (!panel.StopCode() && panel.RightsButtonEnabled() && panel.Status() != kCertifiedStatus) {
    panel.Certify();
    report();
  }
  if (!panel.StopCode()) panel.Close();
  out_.flush();
}

bool TerminalWindowDriver::StatementScrolls(std::string_view) { return true; }

void TerminalWindowDriver::RunRightsDialog(platform::RightsDialogSession& dialog) {
  out_ << "\n"
       << dialog.Title() << "\n\n"
       << dialog.Statement() << "\n\n"
       << dialog.Prompt() << "\n"
       << "Type \"yes\" to confirm: " << dialog.CheckboxTitle() << " ";
  out_.flush();
  const auto answer = ReadLine();
  if (answer && *answer == "yes") {
    dialog.SetCheckbox(true);
    dialog.Decide(1000);
  } else {
    dialog.Decide(1001);
  }
  out_ << "\n";
}

std::optional<std::string> TerminalWindowDriver::ChooseFile(std::string_view title,
                                                            const std::vector<std::string>&) {
  out_ << title << " (path, empty to cancel): ";
  out_.flush();
  auto line = ReadLine();
  if (!line || line->empty()) return std::nullopt;
  return line;
}

std::optional<std::string> TerminalWindowDriver::ChooseSaveLocation(std::string_view title,
                                                                    std::string_view proposed) {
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
