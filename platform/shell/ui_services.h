#pragma once
// Process-wide user-interface services: the scripted primary pointer button, the application's
// state (which thread is the main thread, whether the application is active and has a key
// window), the main queue and the window driver. Windows are described with the records of the
// window toolkit (window_toolkit.h); the driver shows them.
//
// They live in a shared library of their own, like the system frameworks they stand in for, so
// that a host and the effect module it loads with dlopen (whose own symbols are hidden) reach one
// and the same state: the host installs its driver and runs the queue on its user-interface
// thread, and the module's windows and queued steps use them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shell/window_toolkit.h"

namespace quorbelix::platform {

// The primary pointer button; released unless a host or test presses it.
bool SharedPointerButtonDown() noexcept;
void SetSharedPointerButtonDown(bool down) noexcept;

// What the host application looks like to a window that wants to present itself.
struct ApplicationState {
  bool exists = false;              // an application object exists
  bool active = false;              // the application is frontmost
  bool key_window = false;          // a key window exists
  bool key_window_visible = false;  // it is visible
  bool key_window_miniaturised = false;
  Rect key_window_frame;                       // on the screen; empty when unknown
  Rect screen_frame{0.0, 0.0, 1440.0, 900.0};  // the main screen's visible frame
};

ApplicationState CurrentApplicationState() noexcept;
// Entry point for the simulated host and tests; no product code calls it.
void SetApplicationState(const ApplicationState& state) noexcept;

// The calling thread becomes the main thread (the one that runs the main queue).
// Entry point for the simulated host and tests; no product code calls it.
void BecomeMainThread() noexcept;
// No thread is the main thread.
// Entry point for the simulated host and tests; no product code calls it.
void ClearMainThread() noexcept;
bool IsMainThread() noexcept;

// The main queue: callbacks queued with a delay run on the main thread, in order of their due
// times (ties in order of queueing), when the thread running the queue advances its time. Time
// is the queue's own: a test advances it step by step; a host advances it by the time that
// really passed.
class MainQueue {
 public:
  using Callback = std::function<void()>;

  static MainQueue& Instance();

  // Queues the callback `delay` after the queue's current time. False (nothing queued) for an
  // empty callback or while scheduling is refused.
  bool Schedule(std::chrono::milliseconds delay, Callback callback);
  // Moves the queue's time forward and runs every callback that became due, including callbacks
  // those callbacks queue when they fall within the step. Returns how many ran.
  std::size_t Advance(std::chrono::nanoseconds step);
  // Runs the callbacks due at the current time.
  // Called by tests only; no product code calls it.
  std::size_t RunDue() { return Advance(std::chrono::nanoseconds(0)); }
  // The queue's time since it was created.
  std::chrono::nanoseconds Now() const;
  std::size_t pending() const;
  // Due time of the earliest callback, if any.
  // Called by tests only; no product code calls it.
  std::optional<std::chrono::nanoseconds> NextDue() const;

  // Test hooks: refuse every Schedule call; drop queued callbacks without running them.
  void SetRefuseScheduling(bool refuse) noexcept;
  // Entry point for the simulated host and tests; no product code calls it.
  void DropAll() noexcept;

 private:
  MainQueue() = default;
  struct Impl;
  Impl* impl();
  const Impl* impl() const;
};

// A window as the driver sees it: its description, kept current by its controller (a status text
// or an enabled state changes in the description), and the actions its controls send. The setup
// panel.
class SetupPanelSession {
 public:
  virtual ~SetupPanelSession() = default;
  virtual const Panel& panel() const = 0;
  // A key pressed while the panel is key: the visible, enabled push button with that key
  // equivalent is clicked. False when there is none.
  virtual bool PerformKeyEquivalent(std::string_view key) = 0;
  virtual std::string Title() const = 0;
  virtual std::string Status() const = 0;
  virtual bool RightsButtonEnabled() const = 0;
  virtual std::string PackText() const = 0;
  virtual void SetPackText(std::string text) = 0;
  // The panel's actions: its 0.1 s timer, the rights button, Browse, and Close (also Return and
  // the close box).
  virtual void Poll() = 0;
  virtual void Certify() = 0;
  virtual void Browse() = 0;
  virtual void Close() = 0;
  // The modal session's stop code once an action stopped it.
  virtual std::optional<int> StopCode() const = 0;
  // True while the panel waits for an answer from a worker thread.
  virtual bool AwaitingAnswer() const = 0;
};

// The rights-certification dialog.
class RightsDialogSession {
 public:
  virtual ~RightsDialogSession() = default;
  // The alert and its accessory view (the accessory view is the panel's content).
  virtual const Panel& panel() const = 0;
  virtual bool PerformKeyEquivalent(std::string_view key) = 0;
  virtual std::string Title() const = 0;
  // Entry point for the simulated host and tests; no product code calls it.
  virtual std::string Statement() const = 0;  // the notice, two line feeds, the statement
  // Entry point for the simulated host and tests; no product code calls it.
  virtual std::string Prompt() const = 0;
  // Entry point for the simulated host; no product code calls it.
  virtual std::string CheckboxTitle() const = 0;
  // Called by tests only; no product code calls it.
  virtual bool HasAttachment() const = 0;
  // Entry point for the simulated host and tests; no product code calls it.
  virtual void SetCheckbox(bool on) = 0;
  // Called by tests only; no product code calls it.
  virtual bool YesEnabled() const = 0;
  // Yes (1000) or No (1001); Yes is ignored while disabled.
  virtual void Decide(int tag) = 0;
  // Called by tests only; no product code calls it.
  virtual void CloseBox() = 0;
  // Attach (0), Export (1), Remove (2).
  // Called by tests only; no product code calls it.
  virtual void Attachment(int tag) = 0;
  // Called by tests only; no product code calls it.
  virtual std::string AttachmentLabel() const = 0;
  // Called by tests only; no product code calls it.
  virtual bool ExportEnabled() const = 0;
  // Called by tests only; no product code calls it.
  virtual bool RemoveEnabled() const = 0;
  virtual std::optional<int> StopCode() const = 0;
};

// What shows windows. The effect module only calls the installed driver.
class WindowDriver {
 public:
  virtual ~WindowDriver() = default;
  // Presents the setup panel as described and runs it modally: the driver calls Poll every
  // 0.1 s until an action stopped the session. `key` answers whether the panel became the key
  // window.
  virtual void PresentSetupPanel(const Panel& panel, bool& key) = 0;
  virtual void RunSetupPanel(SetupPanelSession& panel) = 0;
  // The system's own pass over a laid-out panel before it is shown: a system setting may, for
  // example, hide scrollers. The default changes nothing.
  virtual void ApplySystemAppearance(Panel& panel) { static_cast<void>(panel); }
  virtual void RunRightsDialog(RightsDialogSession& dialog) = 0;
  // Open and save panels: the chosen path, or nothing when the user cancels.
  virtual std::optional<std::string> ChooseFile(std::string_view title,
                                                const std::vector<std::string>& types) = 0;
  virtual std::optional<std::string> ChooseSaveLocation(std::string_view title,
                                                        std::string_view proposed_name) = 0;
  virtual void Alert(std::string_view message, std::string_view informative) = 0;
};

// The process's driver; null when none is installed (no window can be shown).
WindowDriver* CurrentWindowDriver() noexcept;
// Entry point for the simulated host and tests; no product code calls it.
void InstallWindowDriver(WindowDriver* driver) noexcept;

}  // namespace quorbelix::platform
