#pragma once
// A window driver for tests: it runs the setup panel tick by tick (one tick is the panel's
// 0.1 s poll), lets the test act on the panel or the rights dialog at scripted moments, answers
// open and save panels from queues, records alerts and keeps a copy of each panel as it was
// presented. While the panel waits for the real
// rights worker thread, a tick first waits for that answer (bounded), so the script does not
// depend on the worker's speed.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/ui_services.h"

namespace quorbelix::testing {

class ScriptedWindowDriver : public platform::WindowDriver {
 public:
  // Called after each tick's poll, with the tick number from 0.
  std::function<void(platform::SetupPanelSession&, int)> on_setup_tick;
  // Called once the rights dialog is shown; with nothing set the close box is used.
  std::function<void(platform::RightsDialogSession&)> on_rights_dialog;
  bool panel_becomes_key = true;
  // False hides every vertical scroller, as a system setting can.
  bool statement_scrolls = true;
  int max_ticks = 50;  // the panel is closed after this many ticks
  std::deque<std::optional<std::string>> chosen_files;
  std::deque<std::optional<std::string>> save_locations;

  // What was shown.
  int setup_panels = 0;
  int rights_dialogs = 0;
  int ticks = 0;
  std::vector<std::string> statuses;                 // the panel's first status, then each change
  std::vector<platform::Panel> setup_descriptions;   // each setup panel as presented
  std::vector<platform::Panel> rights_descriptions;  // each rights dialog as shown
  std::vector<std::string> statements;
  std::vector<std::string> prompts;
  std::vector<std::string> file_titles;
  std::vector<std::pair<std::string, std::string>> alerts;

  void PresentSetupPanel(const platform::Panel& panel, bool& key) override {
    ++setup_panels;
    setup_descriptions.push_back(panel);
    key = panel_becomes_key;
  }

  void RunSetupPanel(platform::SetupPanelSession& panel) override {
    statuses.push_back(panel.Status());
    for (int tick = 0; tick < max_ticks && !panel.StopCode(); ++tick) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (panel.AwaitingAnswer() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ticks;
      panel.Poll();
      if (statuses.back() != panel.Status()) statuses.push_back(panel.Status());
      if (on_setup_tick && !panel.StopCode()) on_setup_tick(panel, tick);
      if (statuses.back() != panel.Status()) statuses.push_back(panel.Status());
    }
    if (!panel.StopCode()) panel.Close();
  }

  void ApplySystemAppearance(platform::Panel& panel) override {
    if (statement_scrolls) return;
    for (platform::Control& control : panel.controls) control.vertical_scroller_hidden = true;
  }

  void RunRightsDialog(platform::RightsDialogSession& dialog) override {
    ++rights_dialogs;
    rights_descriptions.push_back(dialog.panel());
    statements.push_back(dialog.Statement());
    prompts.push_back(dialog.Prompt());
    if (on_rights_dialog) on_rights_dialog(dialog);
    if (!dialog.StopCode()) dialog.CloseBox();
  }

  std::optional<std::string> ChooseFile(std::string_view title, const std::vector<std::string>&) override {
    file_titles.emplace_back(title);
    return Next(chosen_files);
  }
  std::optional<std::string> ChooseSaveLocation(std::string_view title, std::string_view) override {
    file_titles.emplace_back(title);
    return Next(save_locations);
  }
  void Alert(std::string_view message, std::string_view informative) override {
    alerts.emplace_back(message, informative);
  }

 private:
  static std::optional<std::string> Next(std::deque<std::optional<std::string>>& queue) {
    if (queue.empty()) return std::nullopt;
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
};

// Installs a driver, makes the calling thread the main thread of an active application with a
// visible key window, and undoes all of it at the end of the scope.
class ScopedInteractiveApplication {
 public:
  explicit ScopedInteractiveApplication(platform::WindowDriver& driver) {
    platform::InstallWindowDriver(&driver);
    platform::BecomeMainThread();
    platform::SetApplicationState({true, true, true, true, false});
  }
  ~ScopedInteractiveApplication() {
    platform::MainQueue::Instance().DropAll();
    platform::MainQueue::Instance().SetRefuseScheduling(false);
    platform::SetApplicationState({});
    platform::ClearMainThread();
    platform::InstallWindowDriver(nullptr);
  }
  ScopedInteractiveApplication(const ScopedInteractiveApplication&) = delete;
  ScopedInteractiveApplication& operator=(const ScopedInteractiveApplication&) = delete;
};

}  // namespace quorbelix::testing
