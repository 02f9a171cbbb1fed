/*
 * Admits one render at a time, choosing among waiting tickets by priority. Enter registers a
 * ticket, and Step is then called repeatedly until it grants or refuses. A grant marks the gate
 * busy until ReleaseLease, which a Lease calls when released or destroyed. The focused frame
 * raises priorities, while the initial window and the post-edit hold keep drafts of other frames
 * back. One mutex guards this shared state, and changes to it wake the waiting steps.
 */
#include "host/adobe/shared/render_admission.h"

#include <cmath>
#include <utility>

#include "platform/never_destroyed.h"
#include "platform/override_slot.h"

namespace quorbelix::adobe {

namespace {

constexpr double kSameFrame = 1e-6;

OverrideSlot<RenderAdmissionClock>& InstanceClockSlot() {
  static auto* slot = NeverDestroyed(new OverrideSlot<RenderAdmissionClock>);
  return *slot;
}

}  // namespace

RenderAdmissionClock InstanceAdmissionClock() { return InstanceClockSlot().Get(); }

// The replaced clock is kept and put back by the destructor, so nested overrides must end in
// reverse order.
ScopedInstanceAdmissionClock::ScopedInstanceAdmissionClock(RenderAdmissionClock clock)
    : previous_(InstanceClockSlot().Exchange(std::move(clock))) {}

ScopedInstanceAdmissionClock::~ScopedInstanceAdmissionClock() {
  InstanceClockSlot().Exchange(std::move(previous_));
}

RenderAdmission::Lease::Lease(Lease&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), priority_(other.priority_) {}

RenderAdmission::Lease& RenderAdmission::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Overwriting a held gate without releasing it would leave that gate busy for good.
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    priority_ = other.priority_;
  }
  return *this;
}

RenderAdmission::Lease::~Lease() { Release(); }

void RenderAdmission::Lease::Release() noexcept {
  if (gate_ == nullptr) return;
  // The pointer is cleared before the call, so a second Release does nothing.
  std::exchange(gate_, nullptr)->ReleaseLease();
}

// Each missing function gets its own default, so a clock may replace just one of the two.
RenderAdmission::RenderAdmission(RenderAdmissionClock clock) : clock_(std::move(clock)) {
  if (!clock_.now) clock_.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.wait) {
    clock_.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     std::chrono::milliseconds slice) { wake.wait_for(lock, slice); };
  }
}

std::chrono::steady_clock::time_point RenderAdmission::Now() const { return clock_.now(); }

// On the focused frame a requested 0 becomes 3, 1 and 2 become 2, and higher values stay. Negative
// requests, non-finite times and other frames keep the requested value.
int RenderAdmission::EffectivePriority(const Ticket& ticket) const {
  if (ticket.requested < 0 || !focused_frame_ || !std::isfinite(ticket.frame_time) ||
      !(std::fabs(ticket.frame_time - *focused_frame_) < kSameFrame)) {
    return ticket.requested;
  }
  if (ticket.requested == 0) return 3;
  if (ticket.requested <= 2) return 2;
  return ticket.requested;
}

bool RenderAdmission::Enter(int priority, double frame_time, std::uint64_t& ticket,
                            std::chrono::steady_clock::time_point& settle_deadline) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ticket = ++ticket_counter_;
  settle_deadline = Now() + kSettleDelay;
  tickets_.emplace(ticket, Ticket{priority, frame_time});
  return true;
}

// Makes one attempt; kWaiting means the caller must step again. Priority is worked out anew each
// time, so moving the focus promotes or demotes tickets already waiting.
RenderAdmission::Outcome RenderAdmission::Step(std::uint64_t ticket,
                                               std::chrono::steady_clock::time_point settle_deadline,
                                               std::uint64_t generation, bool cancelled, bool interactive,
                                               int& granted) {
  std::unique_lock lock(mutex_);
  const auto own = tickets_.find(ticket);
  const int priority = own == tickets_.end() ? 0 : EffectivePriority(own->second);
  const auto now = Now();

  // A draft ticket of a frame other than the focused one is refused while the initial window is
  // open, and otherwise waits out the post-edit hold.
  bool held_after_edit = false;
  bool refused = false;
  // A focused draft would have priority 3 here, so 0 means its frame is not the focused one.
  if (own != tickets_.end() && own->second.requested == 0 && priority == 0) {
    if (initial_window_ && now < initial_window_deadline_) {
      refused = true;
    } else {
      held_after_edit = true;
    }
  }

  if (cancelled || refused || closed_ || own == tickets_.end()) {
    // A refused ticket must leave the map, or it could remain the best one and block the others.
    if (own != tickets_.end()) tickets_.erase(own);
    wake_.notify_all();
    return Outcome::kRefused;
  }

  // The best ticket: highest effective priority, the earliest among equals.
  auto best = tickets_.end();
  int best_priority = 0;
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    const int p = EffectivePriority(it->second);
    if (best == tickets_.end() || p > best_priority) {
      best = it;
      best_priority = p;
    }
  }

  // The best ticket blocks the rest even while it is held back itself. Below priority 2 it waits
  // during interaction, and below 1 also until its settle deadline.
  const bool may_run = !busy_ && best == own && !(priority < 2 && interactive) &&
                       !(held_after_edit && post_edit_hold_ && now < post_edit_deadline_) &&
                       (priority >= 1 || !(Now() < settle_deadline));
  if (may_run) {
    tickets_.erase(own);
    busy_ = true;
    if (priority >= 2) {
      initial_window_ = false;
      // Only a render of the latest edit ends the hold; one made for an older generation leaves it
      // running.
      if (generation == edit_generation_) post_edit_hold_ = false;
    }
    granted = priority;
    return Outcome::kGranted;
  }

  // The default wait gives up the mutex for at most one slice. The limit matters because deadlines
  // pass, and the caller's flags change, without a notification.
  clock_.wait(lock, wake_, kWaitSlice);
  return Outcome::kWaiting;
}

void RenderAdmission::Withdraw(std::uint64_t ticket) noexcept {
  std::lock_guard lock(mutex_);
  tickets_.erase(ticket);
  wake_.notify_all();
}

void RenderAdmission::ReleaseLease() noexcept {
  std::lock_guard lock(mutex_);
  busy_ = false;
  wake_.notify_all();
}

void RenderAdmission::FocusFrame(double time, bool keep) {
  if (!std::isfinite(time)) return;
  std::lock_guard lock(mutex_);
  // With keep set, an existing focus stays as it is. Without it, the focus is replaced and the
  // initial window closes.
  if (keep) {
    if (focused_frame_) return;
    focused_frame_ = time;
  } else {
    focused_frame_ = time;
    initial_window_ = false;
  }
  wake_.notify_all();
}

void RenderAdmission::BeginInitialFrame(double time) {
  if (!std::isfinite(time)) return;
  std::lock_guard lock(mutex_);
  // An existing focus wins, and then no window opens.
  if (focused_frame_) return;
  focused_frame_ = time;
  initial_window_ = true;
  initial_window_deadline_ = Now() + kInitialWindow;
  wake_.notify_all();
}

std::optional<double> RenderAdmission::FocusedFrame() const {
  std::lock_guard lock(mutex_);
  return focused_frame_;
}

void RenderAdmission::NoteEditGeneration(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Repeated or older numbers are ignored: after 5, a late 4 does not restart the hold.
  if (generation <= edit_generation_) return;
  edit_generation_ = generation;
  post_edit_hold_ = true;
  post_edit_deadline_ = Now() + kPostEditHold;
  wake_.notify_all();
}

void RenderAdmission::Close() {
  std::lock_guard lock(mutex_);
  // Waiting tickets are refused at their next step, while a lease already granted runs until it is
  // released.
  closed_ = true;
  wake_.notify_all();
}

}  // namespace quorbelix::adobe
