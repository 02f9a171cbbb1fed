/*
 * Tests a gate that hands out one render lease at a time, choosing among waiting calls by class,
 * by whether they ask for the focused frame, and by arrival. Acquire polls a cancellation and a
 * dragging predicate and waits in slices between rounds, so the tests replace the clock and count
 * slices instead of sleeping. SliceClock serves calls on one thread, where a wait only moves fake
 * time; ThreadedClock adds a real wait that a notification can end. RunAcquire drops its lease
 * before returning, while tests that need a busy gate call Acquire and keep the lease.
 */
#include "host/adobe/shared/render_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorbelix::adobe {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// NaN compares unequal to every number, so a NaN frame cannot match the focus, and a NaN focus
// must not replace a real one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A steady clock that stands still until a wait slice passes: each wait advances it by the full
// slice and counts it, with the gate's lock released while `on_wait` runs.
struct SliceClock {
  std::atomic<std::int64_t> ms{1'000'000};
  int waits = 0;
  std::function<void(int)> on_wait;

  void Advance(std::int64_t by) { ms += by; }
  // The closures keep a pointer to this object, so the clock must outlive the gate. Declaring it
  // before the gate ensures that, as locals are destroyed in reverse order.
  RenderAdmissionClock Clock() {
    return {[this] { return steady_clock::time_point(milliseconds(ms.load())); },
            [this](std::unique_lock<std::mutex>& lock, std::condition_variable&, milliseconds slice) {
              // The gate's mutex must be free while on_wait runs, because a callback may call
              // Acquire on the same gate and would otherwise deadlock. It is locked again before
              // returning, as after a condition variable wait.
              lock.unlock();
              ms += slice.count();
              ++waits;
              if (on_wait) on_wait(waits);
              lock.lock();
            }};
  }
};

struct AcquireResult {
  std::optional<int> granted;  // the granted priority; empty when not admitted
  int waits = 0;
  int checks = 0;  // calls of the cancellation predicate
};

// One Acquire on the calling thread. The interactivity predicate answers true for its first
// `dragging_checks` calls; the cancellation predicate fires at call `cancel_at` (a stuck ticket
// comes back empty after 1000 checks instead of hanging the test).
AcquireResult RunAcquire(RenderAdmission& gate, SliceClock& clock, int priority, double frame,
                         std::uint64_t generation = 0, int dragging_checks = 0, int cancel_at = 1000) {
  AcquireResult result;
  int drag_calls = 0;
  const int waits_before = clock.waits;
  auto lease = gate.Acquire(
      priority, [&] { return ++result.checks >= cancel_at; }, generation, frame,
      [&] { return ++drag_calls <= dragging_checks; });
  result.waits = clock.waits - waits_before;
  if (lease) result.granted = lease->granted_priority();
  return result;
}

struct AdmissionCase {
  const char* name;
  std::function<void(RenderAdmission&, SliceClock&)> setup;
  int priority;
  double frame;
  int dragging_checks;
  int cancel_at;
  std::optional<int> granted;
  // Expected slices of 8 ms: a 24 ms settle takes 3, and the 250 ms hold takes 32, since 31 slices
  // reach only 248 ms.
  int waits;
};

void Focus10(RenderAdmission& gate, SliceClock&) { gate.FocusFrame(10.0, false); }
void Initial10(RenderAdmission& gate, SliceClock&) { gate.BeginInitialFrame(10.0); }
void Edited(RenderAdmission& gate, SliceClock&) {
  gate.FocusFrame(10.0, false);
  gate.NoteEditGeneration(1);
}

TEST(RenderAdmission, SingleCallerCases) {
  // The values after the setup are class, frame, dragging checks, cancelling call, expected class
  // and expected waits. With the focus on 10, class 0 at frame 11 keeps its class and waits 3
  // slices, while at frame 10 it becomes 3 and runs at once.
  const std::vector<AdmissionCase> cases = {
      {"class 1 on an idle gate runs at once", nullptr, 1, 5.0, 0, 1000, 1, 0},
      {"class 0 of another frame settles for 24 ms", Focus10, 0, 11.0, 0, 1000, 0, 3},
      {"class 0 without any focus settles", nullptr, 0, 11.0, 0, 1000, 0, 3},
      {"class -1 at the focus is not promoted and settles", Focus10, -1, 10.0, 0, 1000, -1, 3},
      {"class 0 at the focus becomes 3", Focus10, 0, 10.0, 0, 1000, 3, 0},
      {"class 0 within 1e-6 of the focus becomes 3", Focus10, 0, 10.0 + 0.9e-6, 0, 1000, 3, 0},
      {"class 0 1.1e-6 from the focus stays 0", Focus10, 0, 10.0 + 1.1e-6, 0, 1000, 0, 3},
      {"class 1 at the focus becomes 2", Focus10, 1, 10.0, 0, 1000, 2, 0},
      {"class 2 elsewhere stays 2", Focus10, 2, 11.0, 0, 1000, 2, 0},
      {"class 1 with a NaN frame stays 1", Focus10, 1, kNaN, 0, 1000, 1, 0},
      {"initial window refuses class 0 of another frame at once", Initial10, 0, 11.0, 0, 1000, std::nullopt,
       0},
      {"initial window refuses class 0 with a NaN frame", Initial10, 0, kNaN, 0, 1000, std::nullopt, 0},
      {"initial window grants class 0 at the focus", Initial10, 0, 10.0, 0, 1000, 3, 0},
      {"initial window lets class 1 of another frame run", Initial10, 1, 11.0, 0, 1000, 1, 0},
      {"initial window still open at 29 999 ms",
       [](RenderAdmission& gate, SliceClock& clock) {
         gate.BeginInitialFrame(10.0);
         clock.Advance(29'999);
       },
       0, 11.0, 0, 1000, std::nullopt, 0},
      {"initial window over at 30 000 ms",
       [](RenderAdmission& gate, SliceClock& clock) {
         gate.BeginInitialFrame(10.0);
         // The window's end is exclusive: at 29 999 ms class 0 elsewhere is still refused, at
         // exactly 30 000 ms it settles for 3 waits as usual.
         clock.Advance(30'000);
       },
       0, 11.0, 0, 1000, 0, 3},
      {"focusing with keep clear ends the initial window",
       [](RenderAdmission& gate, SliceClock&) {
         gate.BeginInitialFrame(10.0);
         gate.FocusFrame(12.0, false);
       },
       0, 11.0, 0, 1000, 0, 3},
      {"BeginInitialFrame after a focus changes nothing",
       [](RenderAdmission& gate, SliceClock&) {
         gate.FocusFrame(10.0, false);
         // Had this moved the focus, class 0 at 20.0 would be granted as 3 without waiting; had it
         // only opened the window, the call would be refused. A plain settle of 3 waits rules out
         // both.
         gate.BeginInitialFrame(20.0);
       },
       0, 20.0, 0, 1000, 0, 3},
      {"keep flag with a focus changes nothing",
       [](RenderAdmission& gate, SliceClock&) {
         gate.FocusFrame(10.0, false);
         gate.FocusFrame(11.0, true);
       },
       0, 10.0, 0, 1000, 3, 0},
      {"keep flag without a focus focuses",
       [](RenderAdmission& gate, SliceClock&) { gate.FocusFrame(11.0, true); }, 0, 11.0, 0, 1000, 3, 0},
      {"a NaN focus changes nothing",
       [](RenderAdmission& gate, SliceClock&) {
         gate.FocusFrame(10.0, false);
         gate.FocusFrame(kNaN, false);
         gate.BeginInitialFrame(kNaN);
       },
       0, 10.0, 0, 1000, 3, 0},
      {"post-edit hold keeps class 0 of another frame until 250 ms", Edited, 0, 11.0, 0, 1000, 0, 32},
      {"post-edit hold does not apply at the focus", Edited, 0, 10.0, 0, 1000, 3, 0},
      {"post-edit hold does not apply to class 1", Edited, 1, 11.0, 0, 1000, 1, 0},
      {"post-edit hold does not apply to class -1", Edited, -1, 11.0, 0, 1000, -1, 3},
      {"a generation not above the last opens no hold",
       [](RenderAdmission& gate, SliceClock& clock) {
         gate.NoteEditGeneration(2);
         // Lets the hold of generation 2 run out first. Repeating 2 or going back to 1 must not
         // start another, or the call would take 32 waits rather than 3.
         clock.Advance(1000);
         gate.NoteEditGeneration(2);
         gate.NoteEditGeneration(1);
       },
       0, 11.0, 0, 1000, 0, 3},
      {"dragging holds class 1 on an idle gate", nullptr, 1, 5.0, 5, 1000, 1, 5},
      {"dragging lets a promoted class 3 start", Focus10, 0, 10.0, 1000, 1000, 3, 0},
      {"dragging lets class 2 start", Focus10, 2, 11.0, 1000, 1000, 2, 0},
      {"cancelled at the first check on an idle gate", nullptr, 1, 5.0, 0, 1, std::nullopt, 0},
      {"cancelled while settling", Focus10, 0, 11.0, 0, 3, std::nullopt, 2},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SliceClock clock;
    RenderAdmission gate(clock.Clock());
    if (c.setup) c.setup(gate, clock);
    const AcquireResult result =
        RunAcquire(gate, clock, c.priority, c.frame, 0, c.dragging_checks, c.cancel_at);
    EXPECT_EQ(result.granted, c.granted);
    EXPECT_EQ(result.waits, c.waits);
    // Cancellation is asked once per round, before any wait, so a call with n waits makes n + 1
    // checks. Cancelling at check 3 therefore gives 2 waits and no lease.
    EXPECT_EQ(result.checks, c.waits + 1);
    // Whatever happened, the ticket is gone and the lease released: a class-1 call runs at once.
    EXPECT_EQ(RunAcquire(gate, clock, 1, 99.0).waits, 0);
  }
}

TEST(RenderAdmission, FocusedFrameFollowsFocusMoves) {
  SliceClock clock;
  RenderAdmission gate(clock.Clock());
  EXPECT_EQ(gate.FocusedFrame(), std::nullopt);
  gate.BeginInitialFrame(4.0);
  EXPECT_EQ(gate.FocusedFrame(), 4.0);
  gate.FocusFrame(6.0, true);
  EXPECT_EQ(gate.FocusedFrame(), 4.0);
  gate.FocusFrame(7.0, false);
  EXPECT_EQ(gate.FocusedFrame(), 7.0);
}

TEST(RenderAdmission, ClosedGateRefusesWithoutTakingATicket) {
  SliceClock clock;
  RenderAdmission gate(clock.Clock());
  gate.Close();
  const AcquireResult result = RunAcquire(gate, clock, 2, 5.0);
  EXPECT_EQ(result.granted, std::nullopt);
  // Zero checks shows that a closed gate answers before its first round, without consulting the
  // caller.
  EXPECT_EQ(result.checks, 0);
}

// A predicate that throws withdraws its ticket: a later class-1 call is not held behind it.
TEST(RenderAdmission, ThrowingPredicateWithdrawsItsTicket) {
  SliceClock clock;
  RenderAdmission gate(clock.Clock());
  // The dragging predicate is asked even for class 2, which dragging does not hold back, so it can
  // throw here. A leftover class 2 ticket would outrank the next call, which would then come back
  // empty after 1000 checks.
  EXPECT_THROW(gate.Acquire(
                   2, [] { return false; }, 0, 5.0, []() -> bool { throw std::runtime_error("host"); }),
               std::runtime_error);
  EXPECT_EQ(RunAcquire(gate, clock, 1, 6.0).granted, 1);
}

// A class-2 lease of the current edit generation ends the hold early; one of an older generation
// does not. The other lease is taken and dropped during the held ticket's second wait (16 ms), so
// the held ticket runs at its settle deadline (24 ms, the third wait) instead of after 250 ms.
TEST(RenderAdmission, PostEditHoldEndsWithAFocusLeaseOfTheCurrentGeneration) {
  struct Case {
    const char* name;
    std::uint64_t other_generation;
    int waits;
  };
  for (const Case& c : {Case{"current generation", 1, 3}, Case{"older generation", 0, 32}}) {
    SCOPED_TRACE(c.name);
    SliceClock clock;
    RenderAdmission gate(clock.Clock());
    gate.FocusFrame(10.0, false);
    gate.NoteEditGeneration(1);
    std::optional<int> other;
    // Runs on the same thread in the middle of the held call's wait. The inner lease ends with the
    // callback, so only its effect on the hold remains.
    clock.on_wait = [&](int wait) {
      if (wait != 2) return;
      auto lease = gate.Acquire(
          2, [] { return false; }, c.other_generation, 10.0, [] { return false; });
      if (lease) other = lease->granted_priority();
    };
    const AcquireResult held = RunAcquire(gate, clock, 0, 11.0, 1);
    EXPECT_EQ(other, 2);
    EXPECT_EQ(held.granted, 0);
    EXPECT_EQ(held.waits, c.waits);
  }
}

// Shows whether a gate is free: a class-1 call that gives up after three checks.
bool GateFree(RenderAdmission& gate, SliceClock& clock) {
  // A free gate grants at once and the lease is dropped on return, so probing leaves the gate
  // free. A held one costs 2 waits before the third check cancels.
  return RunAcquire(gate, clock, 1, 0.0, 0, 0, 3).granted.has_value();
}

TEST(RenderAdmission, MovingALeaseIntoAHeldOneReleasesTheOldFirst) {
  SliceClock clock;
  RenderAdmission a(clock.Clock());
  RenderAdmission b(clock.Clock());
  auto never = [] { return false; };
  std::optional<RenderAdmission::Lease> slot = a.Acquire(1, never, 0, 1.0, never);
  std::optional<RenderAdmission::Lease> from_b = b.Acquire(2, never, 0, 1.0, never);
  ASSERT_TRUE(slot && from_b);
  EXPECT_FALSE(GateFree(a, clock));
  // Both sides hold a lease here. The assignment must give back a's lease as it takes over b's, or
  // gate a would stay held.
  slot = std::move(from_b);
  EXPECT_EQ(slot->granted_priority(), 2);
  EXPECT_TRUE(GateFree(a, clock));
  EXPECT_FALSE(GateFree(b, clock));
  from_b.reset();  // the moved-from lease holds nothing
  EXPECT_FALSE(GateFree(b, clock));
  RenderAdmission::Lease moved(std::move(*slot));
  // The optional still contains a moved-from lease, and destroying it must not free gate b, whose
  // lease now belongs to moved.
  slot.reset();
  EXPECT_FALSE(GateFree(b, clock));
  moved = RenderAdmission::Lease();
  EXPECT_TRUE(GateFree(b, clock));
}

// For callers on several threads: the clock advances by a slice at every wait, and the wait itself
// is a short real wait that a notification ends early.
struct ThreadedClock {
  std::atomic<std::int64_t> ms{1'000'000};
  std::atomic<int> timeouts{0};
  milliseconds real_wait{1};

  RenderAdmissionClock Clock() {
    return {[this] { return steady_clock::time_point(milliseconds(ms.load())); },
            [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake, milliseconds slice) {
              // Fake time moves by a slice for each waiting thread, so with several waiters it
              // runs ahead of any one thread's own waits. The tests on this clock do not count the
              // slices a call took.
              ms += slice.count();
              if (wake.wait_for(lock, real_wait) == std::cv_status::timeout) ++timeouts;
            }};
  }
};

struct Request {
  int priority;
  double frame;
};

// Two tickets wait behind a held lease; when it goes, the better one must run first.
TEST(RenderAdmission, WaitingTicketsRunByEffectivePriorityThenArrival) {
  struct Case {
    const char* name;
    Request first;
    Request second;
    // Index of the request that must run first. Classes are compared after promotion: class 0 at
    // the focus counts as 3 and beats 2, while class 1 at the focus counts as 2 and only ties with
    // 2, so arrival decides.
    int winner;
  };
  const std::vector<Case> cases = {
      {"equal classes: the earlier", {1, 5.0}, {1, 6.0}, 0},
      {"class 0 at the focus outranks an earlier class 2 elsewhere", {2, 11.0}, {0, 10.0}, 1},
      {"class 2 elsewhere ties with a later class 1 at the focus", {2, 11.0}, {1, 10.0}, 0},
      {"class 1 at the focus ties with a later class 2 elsewhere", {1, 10.0}, {2, 11.0}, 0},
      {"class -1 at the focus is not promoted over class 0", {-1, 10.0}, {0, 11.0}, 1},
      {"a NaN frame is not promoted", {1, kNaN}, {2, 11.0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadedClock clock;
    RenderAdmission gate(clock.Clock());
    gate.FocusFrame(10.0, false);
    auto never = [] { return false; };
    std::optional<RenderAdmission::Lease> held = gate.Acquire(2, never, 0, 20.0, never);
    ASSERT_TRUE(held);
    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    const Request requests[] = {c.first, c.second};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        bool seen = false;
        // The first call of this predicate signals that the ticket is queued; later calls are not
        // counted. The main thread waits for that signal before starting the next request, which
        // fixes the arrival order.
        auto lease = gate.Acquire(requests[i].priority, never, 0, requests[i].frame, [&] {
          if (!std::exchange(seen, true)) ++taken;
          return false;
        });
        // The lease is declared before the lock and so destroyed after it. Each index is recorded
        // while its lease is held, which makes this order the order of grants.
        std::lock_guard lock(order_mutex);
        order.push_back(lease ? i : -1);
      });
      while (taken.load() <= i) std::this_thread::yield();  // its ticket is in the queue
    }
    held.reset();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], c.winner);
    EXPECT_EQ(order[1], 1 - c.winner);
  }
}

TEST(RenderAdmission, ConcurrentCallersNeverHoldTwoLeases) {
  ThreadedClock clock;
  RenderAdmission gate(clock.Clock());
  gate.BeginInitialFrame(10.0);
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  // Moves the focus over frames 9 to 12 and notes a higher edit generation each time, so
  // priorities and holds change under waiting tickets. Class 0 calls here ask for frame 10, which
  // comes round every fourth step.
  std::thread mover([&] {
    for (std::uint64_t g = 1; !done.load(); ++g) {
      gate.FocusFrame(static_cast<double>(9 + g % 4), false);
      gate.NoteEditGeneration(g);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = t * kCalls + i;
        int checks = 0;
        int drags = 0;
        // The call number alone sets the mix: n = 70 gives class 1, frame 11, generation 1, a
        // cancel at the second check and dragging for the first three asks.
        auto lease = gate.Acquire(
            n % 4 - 1, [&] { return n % 7 == 0 && ++checks >= 2; }, static_cast<std::uint64_t>(n % 3),
            static_cast<double>(9 + n % 4), [&] { return n % 5 == 0 && ++drags <= 3; });
        if (!lease) {
          ++refused;
          continue;
        }
        const int now = ++in_flight;
        int seen = most_in_flight.load();
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Must come down while the lease is still held. Lowered after the release, it could count
        // the next holder beside this one and report an overlap that never happened.
        --in_flight;
        ++granted;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // Set only after the callers have joined, so the focus keeps moving for the whole run; the
  // mover's loop has no other end.
  done = true;
  mover.join();
  EXPECT_EQ(most_in_flight.load(), 1);
  EXPECT_EQ(granted.load() + refused.load(), kThreads * kCalls);
  EXPECT_GT(granted.load(), 0);
}

TEST(RenderAdmission, CloseWakesEveryWaiter) {
  ThreadedClock clock;
  clock.real_wait = milliseconds(30'000);  // only a notification ends a wait in time
  RenderAdmission gate(clock.Clock());
  gate.FocusFrame(10.0, false);
  auto never = [] { return false; };
  std::optional<RenderAdmission::Lease> held = gate.Acquire(1, never, 0, 20.0, never);
  ASSERT_TRUE(held);
  const std::vector<Request> waiting = {{-1, 11.0}, {0, 11.0}, {0, 10.0}, {1, 12.0}, {2, 13.0}, {1, 10.0}};
  std::atomic<int> taken{0};
  std::atomic<int> admitted{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (const Request& r : waiting) {
    threads.emplace_back([&, r] {
      bool seen = false;
      auto lease = gate.Acquire(r.priority, never, 0, r.frame, [&] {
        if (!std::exchange(seen, true)) ++taken;
        return false;
      });
      if (lease) ++admitted;
      ++returned;
    });
  }
  while (taken.load() < static_cast<int>(waiting.size())) std::this_thread::yield();
  // The first lease is still out, so no waiter can be admitted and closing is the only way for
  // them to return.
  gate.Close();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(returned.load(), static_cast<int>(waiting.size()));
  EXPECT_EQ(admitted.load(), 0);
  EXPECT_EQ(clock.timeouts.load(), 0);
  held.reset();
  int checks = 0;
  // The lease has been returned, yet the closed gate still refuses. The predicate would cancel on
  // its first call, so the zero count below shows that the refusal came from the gate.
  EXPECT_FALSE(gate.Acquire(
      1, [&] { return ++checks > 0; }, 0, 20.0, never));
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace quorbelix::adobe
