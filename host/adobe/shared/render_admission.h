#pragma once

// The admission gate of one effect instance: render calls of the instance, on any number of host
// threads, each take a ticket and wait until the gate grants them the single lease; a call renders
// only while it holds the lease. Among waiting tickets the gate prefers the frame the user works on
// (the focused frame), lets low-priority tickets settle for 24 ms so that urgent ones can overtake
// them, holds draft tickets of other frames back for 250 ms after an edit and refuses them outright
// during the 30 s initial window that follows the first focusing render.
//
// Threads: every member may be called from any thread. One mutex guards the whole gate; every
// change that could let a ticket proceed wakes all waiters. `Acquire` calls its two predicates
// with the mutex released, because they may take other locks or call the host, and re-checks them
// at least every 8 ms. Nothing here throws except what a predicate throws; such a ticket is
// withdrawn before the exception leaves `Acquire`.
//
// Frame times are in frames; two denote the same frame when they differ by less than 1e-6. A
// non-finite frame time never matches the focused frame.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace quorbelix::adobe {

// The gate's clock: `now` reads the steady clock; `wait` waits on `wake` (with `lock` held on
// entry and on return) for at most `slice`, returning earlier on a notification. The default
// members use std::chrono::steady_clock and the condition variable's own timed wait; tests inject
// a clock that counts the slices.
struct RenderAdmissionClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     std::chrono::milliseconds slice)>
      wait;
};

// The clock every effect instance's gate is made with: the steady clock, or the one a test installs
// for a scope (instances made within the scope keep it). Takes a process-wide mutex.
RenderAdmissionClock InstanceAdmissionClock();

// Called by tests only; no product code installs one.
class ScopedInstanceAdmissionClock {
 public:
  explicit ScopedInstanceAdmissionClock(RenderAdmissionClock clock);
  ~ScopedInstanceAdmissionClock();
  ScopedInstanceAdmissionClock(const ScopedInstanceAdmissionClock&) = delete;
  ScopedInstanceAdmissionClock& operator=(const ScopedInstanceAdmissionClock&) = delete;

 private:
  RenderAdmissionClock previous_;
};

class RenderAdmission {
 public:
  static constexpr std::chrono::milliseconds kSettleDelay{24};
  static constexpr std::chrono::milliseconds kPostEditHold{250};
  static constexpr std::chrono::milliseconds kInitialWindow{30000};
  static constexpr std::chrono::milliseconds kWaitSlice{8};

  // The right to render, held by one caller at a time. Destruction or `reset` of the optional that
  // holds it lets the gate go; a moved-from or default lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    // Releases what this lease held, then takes over `other`'s gate and priority.
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The effective priority the ticket had when it was granted.
    int granted_priority() const { return priority_; }

   private:
    friend class RenderAdmission;
    Lease(RenderAdmission* gate, int priority) : gate_(gate), priority_(priority) {}
    void Release() noexcept;

    RenderAdmission* gate_ = nullptr;
    int priority_ = 0;
  };

  // An empty clock member falls back to the steady clock or the condition variable's timed wait.
  explicit RenderAdmission(RenderAdmissionClock clock = {});
  RenderAdmission(const RenderAdmission&) = delete;
  RenderAdmission& operator=(const RenderAdmission&) = delete;

  // Waits for the lease. `priority` is the requested class: -1 a superseded final re-render, 0 a
  // draft render, 1 any other render, 2 a render of the frame the user edits or views. A ticket of
  // class 0 or more at the focused frame is promoted (0 to 3, 1 to 2). `generation` is the edit
  // generation the caller's render started from; `frame_time` the frame it renders.
  // `cancelled()` ends the wait when true; `interactive()` true means the user is dragging a
  // control now, when only tickets of effective priority 2 or more may start.
  // Empty: not admitted (closed gate, cancelled, or a draft ticket of another frame during the
  // initial window); the caller must not render.
  template <typename Cancelled, typename Interactive>
  std::optional<Lease> Acquire(int priority, Cancelled&& cancelled, std::uint64_t generation,
                               double frame_time, Interactive&& interactive) {
    std::uint64_t ticket = 0;
    std::chrono::steady_clock::time_point settle_deadline;
    if (!Enter(priority, frame_time, ticket, settle_deadline)) return std::nullopt;
    try {
      for (;;) {
        const bool cancel = static_cast<bool>(cancelled());
        const bool dragging = static_cast<bool>(interactive());
        int granted = 0;
        switch (Step(ticket, settle_deadline, generation, cancel, dragging, granted)) {
          case Outcome::kGranted: return Lease(this, granted);
          case Outcome::kRefused: return std::nullopt;
          case Outcome::kWaiting: break;
        }
      }
    } catch (...) {
      Withdraw(ticket);
      throw;
    }
  }

  // Moves the focused frame to `time`; with `keep` set only when no frame is focused yet. A move
  // with `keep` clear also ends the initial window. Ignored for a non-finite time.
  void FocusFrame(double time, bool keep);
  // When no frame is focused yet: focuses `time` and opens the 30 s initial window. Ignored for a
  // non-finite time.
  void BeginInitialFrame(double time);
  std::optional<double> FocusedFrame() const;
  // A generation above the last one noted becomes current and opens the 250 ms post-edit hold.
  void NoteEditGeneration(std::uint64_t generation);
  // Refuses every waiting and later ticket, for good.
  void Close();

 private:
  enum class Outcome { kGranted, kRefused, kWaiting };
  struct Ticket {
    int requested = 0;
    double frame_time = 0.0;
  };

  bool Enter(int priority, double frame_time, std::uint64_t& ticket,
             std::chrono::steady_clock::time_point& settle_deadline);
  // One pass of the wait loop with the predicates' answers; waits one slice when kWaiting.
  Outcome Step(std::uint64_t ticket, std::chrono::steady_clock::time_point settle_deadline,
               std::uint64_t generation, bool cancelled, bool interactive, int& granted);
  void Withdraw(std::uint64_t ticket) noexcept;
  void ReleaseLease() noexcept;
  int EffectivePriority(const Ticket& ticket) const;
  std::chrono::steady_clock::time_point Now() const;

  RenderAdmissionClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Ticket> tickets_;
  std::uint64_t ticket_counter_ = 0;
  std::optional<double> focused_frame_;
  bool busy_ = false;
  bool closed_ = false;
  std::uint64_t edit_generation_ = 0;
  bool post_edit_hold_ = false;
  std::chrono::steady_clock::time_point post_edit_deadline_;
  bool initial_window_ = false;
  std::chrono::steady_clock::time_point initial_window_deadline_;
};

}  // namespace quorbelix::adobe
