// The idle-release worker on a fake clock, its module actions, and its place in global setup and
// setdown.

#include "host/adobe/shared/idle_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host_sim/simulated_host.h"
#include "inference/runtime/runtime_admission.h"
#include "tests/host/adobe/in_process_host.h"

namespace quorbelix::adobe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Time moves only when the test advances it. Settle returns once the worker has parked again
// after everything the test did before it (so it has re-planned and run whatever fell due).
class FakeClock final : public IdleReleaseClock {
 public:
  IdleReleaseTime Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Called by the worker with the record's lock held. It publishes that the worker is parked, then
  // sleeps until a notify; the deadline is compared with the fake time once and never timed for
  // real.
  void Wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
            std::optional<IdleReleaseTime> deadline) override {
    {
      std::lock_guard own(mutex_);
      // A deadline already reached returns without parking, so the worker runs the due work first
      // and Settle keeps waiting. With a deadline of 15 s and a time of 35 s the worker does not
      // sleep.
      if (deadline && now_ >= *deadline) return;
      record_mutex_ = lock.mutex();
      record_wake_ = &wake;
      // Stamps the park with the epoch it saw, so Settle can tell it from a park that began before
      // its own call.
      parked_epoch_ = epoch_;
      parked_ = true;
    }
    // Settle may wake here before the worker really sleeps. That is harmless, because the record's
    // lock stays held until wake.wait releases it, and the next Settle needs that lock to notify.
    parked_changed_.notify_all();
    // No timeout here: a real one would let wall time decide when work runs. Any wake, even a
    // spurious one, returns to the worker, which has to look at its deadlines again.
    wake.wait(lock);
    std::lock_guard own(mutex_);
    parked_ = false;
  }

  // Advances the time and waits until the worker has acted on it.
  [[nodiscard]] bool Advance(std::chrono::nanoseconds step) {
    {
      // The lock ends before Settle, which takes the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      now_ += step;
    }
    return Settle();
  }

  // Bumps the epoch, wakes the worker and waits until it parks under the new epoch. False means
  // that it did not park in time.
  [[nodiscard]] bool Settle() {
    std::mutex* record_mutex = nullptr;
    std::condition_variable* record_wake = nullptr;
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
      // The pointers are copied out so that mutex_ is free before the record's lock is taken. The
      // worker takes the two in the order record lock, then mutex_, and nesting them the other way
      // round here could deadlock.
      record_mutex = record_mutex_;
      record_wake = record_wake_;
    }
    // Null until the worker first parks. No wake is needed then, because that first park will
    // already read the epoch bumped above.
    if (record_mutex != nullptr) {
      // Holding the record's lock while notifying means the worker is either asleep or has yet to
      // read the new epoch, so the wake cannot be lost between its park and its sleep.
      std::lock_guard lock(*record_mutex);
      record_wake->notify_all();
    }
    // A bound against a hung worker only; no timing depends on it.
    std::unique_lock lock(mutex_);
    // parked_ alone is not enough: it stays true from the earlier park until the worker has woken
    // and cleared it. The matching epoch proves a fresh park.
    return parked_changed_.wait_for(lock, seconds(20), [&] { return parked_ && parked_epoch_ == epoch_; });
  }

  IdleReleaseTime start() const { return IdleReleaseTime{}; }

 private:
  std::mutex mutex_;
  std::condition_variable parked_changed_;
  IdleReleaseTime now_{};
  std::uint64_t epoch_ = 0;
  std::uint64_t parked_epoch_ = 0;
  bool parked_ = false;
  // Borrowed from the latest Wait call, not owned; they point into the record that uses this
  // clock.
  std::mutex* record_mutex_ = nullptr;
  std::condition_variable* record_wake_ = nullptr;
};

struct Event {
  std::string what;
  std::int64_t at_ms;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& event, std::ostream* out) { *out << event.what << "@" << event.at_ms; }

// Records every action with the fake time it ran at.
class IdleReleaseWorkerTest : public ::testing::Test {
 protected:
  IdleReleaseActions Actions() {
    IdleReleaseActions actions;
    actions.release_instance = [this](std::int64_t id) { Record("release " + std::to_string(id)); };
    actions.trim_arenas = [this] { Record("trim"); };
    // Read on the worker's thread while a test may change it, hence the atomic.
    actions.nothing_live = [this] { return nothing_live_.load(); };
    actions.idle_release = [this] { Record("idle"); };
    return actions;
  }

  // The time is read before events_mutex_ is taken, so the clock's lock and this one are never
  // nested. It is the fake time when the action runs, which is later than the deadline if a test
  // jumps past it.
  void Record(std::string what) {
    const auto at = std::chrono::duration_cast<milliseconds>(clock_.Now() - clock_.start()).count();
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::move(what), at});
  }

  std::vector<Event> Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  FakeClock clock_;
  std::atomic<bool> nothing_live_{true};
  std::mutex events_mutex_;
  std::vector<Event> events_;
  // Declared last so that it is destroyed first: it refers to clock_, and its actions reach the
  // flag, the mutex and the event list above.
  IdleReleaseRecord record_{clock_, Actions()};
};

// Each scheduling sets the id's deadline to 15 s after the given time, replacing an earlier one.
TEST(PendingInstanceReleasesTest, TakesDueIdsInAscendingOrderAndDebounces) {
  PendingInstanceReleases pending;
  const IdleReleaseTime t0{};
  pending.Schedule(9, t0);
  pending.Schedule(5, t0 + seconds(1));
  pending.Schedule(9, t0 + seconds(3));  // debounced: moved to 18 s
  pending.Schedule(3, t0 + seconds(4));
  // Id 5 is due at 1 + 15 = 16 s. Id 9 no longer counts with its first deadline of 15 s, and id 3
  // follows at 19 s.
  EXPECT_EQ(pending.Earliest(), t0 + seconds(16));

  struct Case {
    std::chrono::nanoseconds at;
    std::vector<std::int64_t> due;
  };
  // The cases run in order on one object, so each sees what the earlier ones left behind. At 60 s
  // the remaining deadlines are 18 s for id 9 and 19 s for id 3.
  const Case cases[] = {
      {seconds(16) - std::chrono::nanoseconds(1), {}},
      {seconds(16), {5}},     // a deadline equal to now is due
      {seconds(16), {}},      // taken ids are gone
      {seconds(60), {3, 9}},  // ascending ids, not deadline order
  };
  for (const Case& c : cases) EXPECT_EQ(pending.TakeDue(t0 + c.at), c.due) << c.at.count();
  EXPECT_TRUE(pending.empty());
  // Cancel reports whether the id was still pending; 9 has just been taken.
  EXPECT_FALSE(pending.Cancel(9));
  pending.Schedule(4, t0);
  EXPECT_TRUE(pending.Cancel(4));
  EXPECT_TRUE(pending.TakeDue(t0 + seconds(100)).empty());
}

// Cancelling and rearming have nothing to wait for and start no thread; the first scheduling does.
TEST_F(IdleReleaseWorkerTest, NoThreadBeforeTheFirstScheduling) {
  record_.CancelIdleRelease();
  record_.CancelInstanceRelease(1);
  record_.Rearm();
  EXPECT_FALSE(record_.HasWorker());
  record_.ScheduleArenaTrim();
  EXPECT_TRUE(record_.HasWorker());
}

TEST_F(IdleReleaseWorkerTest, RendersEveryFiveSecondsNeverTrimAndTheTrimRunsOnceTenSecondsAfterTheLast) {
  record_.ScheduleArenaTrim();
  ASSERT_TRUE(clock_.Settle());
  // Each round moves the trim to 10 s after itself, always 5 s before it would fall due. The last
  // scheduling is at 30 s, which gives a deadline of 40 s.
  for (int render = 0; render < 6; ++render) {
    ASSERT_TRUE(clock_.Advance(seconds(5)));
    record_.ScheduleArenaTrim();
  }
  // Stops at 39.999 s, one millisecond short of the deadline.
  ASSERT_TRUE(clock_.Advance(seconds(10) - milliseconds(1)));
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(clock_.Advance(milliseconds(1)));
  // A further minute would show a trim that repeats.
  ASSERT_TRUE(clock_.Advance(seconds(60)));
  EXPECT_EQ(Events(), (std::vector<Event>{{"trim", 40'000}}));
}

TEST_F(IdleReleaseWorkerTest, InstanceReleasesAreDebouncedCancelledAndEachDueFifteenSecondsAfterItsSetdown) {
  record_.ScheduleInstanceRelease(7);  // t = 0
  ASSERT_TRUE(clock_.Advance(seconds(5)));
  record_.ScheduleInstanceRelease(8);  // set down at 5 s, set up again at 10 s
  ASSERT_TRUE(clock_.Advance(seconds(5)));
  // Id 8 would have been due at 5 + 15 = 20 s; the cancel at 10 s removes it.
  record_.CancelInstanceRelease(8);
  record_.ScheduleInstanceRelease(9);  // t = 10 s
  ASSERT_TRUE(clock_.Settle());
  ASSERT_TRUE(clock_.Advance(seconds(5)));   // 15 s
  // The steps stop exactly at 15 s and 25 s, so the recorded times equal the deadlines. One large
  // jump would stamp both releases with the final time.
  ASSERT_TRUE(clock_.Advance(seconds(10)));  // 25 s
  ASSERT_TRUE(clock_.Advance(seconds(60)));
  EXPECT_EQ(Events(), (std::vector<Event>{{"release 7", 15'000}, {"release 9", 25'000}}));
}

TEST_F(IdleReleaseWorkerTest, ActivityCancelsTheIdleReleaseAndTheNextSetdownRestartsItsDelay) {
  record_.ScheduleIdleRelease();
  ASSERT_TRUE(clock_.Advance(seconds(14)));
  // One second before the deadline of 15 s.
  record_.CancelIdleRelease();  // a render 14 s later
  ASSERT_TRUE(clock_.Advance(seconds(10)));
  EXPECT_TRUE(Events().empty());
  record_.ScheduleIdleRelease();  // t = 24 s
  // The delay starts over at 24 s, so the new deadline is 24 + 15 = 39 s and this step ends a
  // millisecond before it.
  ASSERT_TRUE(clock_.Advance(seconds(15) - milliseconds(1)));
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(clock_.Advance(milliseconds(1)));
  ASSERT_TRUE(clock_.Advance(seconds(60)));
  EXPECT_EQ(Events(), (std::vector<Event>{{"idle", 39'000}}));
}

TEST_F(IdleReleaseWorkerTest, AnIdleReleaseThatFindsALiveSequenceDoesNothingAndIsNotRetried) {
  record_.ScheduleIdleRelease();
  ASSERT_TRUE(clock_.Settle());
  nothing_live_ = false;  // set up after the deadline was planned, without a cancel
  // The deadline is reached while nothing_live answers false, so the attempt is used up without
  // calling idle_release.
  ASSERT_TRUE(clock_.Advance(seconds(15)));
  nothing_live_ = true;
  // Nothing is live any more, yet no event follows: a new release needs a new scheduling.
  ASSERT_TRUE(clock_.Advance(seconds(60)));
  EXPECT_TRUE(Events().empty());
}

TEST_F(IdleReleaseWorkerTest, DueInstanceReleasesRunBeforeATrimAndAnIdleReleaseDueTogether) {
  record_.ScheduleIdleRelease();
  record_.ScheduleInstanceRelease(12);
  record_.ScheduleInstanceRelease(11);
  ASSERT_TRUE(clock_.Advance(seconds(5)));
  // Due at 5 + 10 = 15 s, the same deadline as the idle release and both instance releases
  // scheduled at 0 s.
  record_.ScheduleArenaTrim();
  // Jumps from 5 s to 35 s, so one pass finds everything due and stamps it 35'000. The order then
  // comes from the worker: instances by ascending id although 12 was scheduled first, then the
  // trim, then the idle release.
  ASSERT_TRUE(clock_.Advance(seconds(30)));
  EXPECT_EQ(Events(),
            (std::vector<Event>{
                {"release 11", 35'000}, {"release 12", 35'000}, {"trim", 35'000}, {"idle", 35'000}}));
}

TEST_F(IdleReleaseWorkerTest, StopJoinsTheWorkerAndNothingIsScheduledUntilRearmed) {
  record_.ScheduleArenaTrim();
  record_.ScheduleIdleRelease();
  ASSERT_TRUE(clock_.Settle());
  record_.Stop();
  EXPECT_FALSE(record_.HasWorker());

  // While stopped, the three schedulings below must neither start a thread nor change the
  // generation.
  const std::uint64_t generation = record_.Generation();
  record_.ScheduleIdleRelease();
  record_.ScheduleInstanceRelease(3);
  record_.ScheduleArenaTrim();
  EXPECT_FALSE(record_.HasWorker());
  EXPECT_EQ(record_.Generation(), generation);

  // The pending trim survives; the idle release was dropped by the stop.
  record_.Rearm();
  // Starts a worker again, which also picks up the trim kept from before the stop. Both are
  // overdue at 60 s and run in one pass, the instance first; id 3, scheduled while stopped, never
  // appears.
  record_.ScheduleInstanceRelease(4);
  EXPECT_TRUE(record_.HasWorker());
  ASSERT_TRUE(clock_.Advance(seconds(60)));
  EXPECT_EQ(Events(), (std::vector<Event>{{"release 4", 60'000}, {"trim", 60'000}}));
}

TEST_F(IdleReleaseWorkerTest, ConcurrentSchedulingDuringAStopLeavesNoThread) {
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 200; ++n) {
        record_.ScheduleArenaTrim();
        record_.ScheduleInstanceRelease(i);
        record_.CancelIdleRelease();
        record_.ScheduleIdleRelease();
        record_.CancelInstanceRelease(i);
      }
    });
  }
  go = true;
  // Stops and rearms while six threads schedule and cancel, so a stop can meet a scheduling that
  // is just starting a worker.
  for (int round = 0; round < 20; ++round) {
    record_.Stop();
    record_.Rearm();
  }
  for (std::thread& caller : callers) caller.join();
  // The loop ended with a rearm, so a caller may have started another worker since. This stop
  // comes after the joins, when nobody can schedule any more.
  record_.Stop();
  EXPECT_FALSE(record_.HasWorker());
  record_.ScheduleArenaTrim();
  EXPECT_FALSE(record_.HasWorker());
}

// The module's own actions on the registry and the liveness record.
class IdleReleaseActionsTest : public ::testing::Test {
 protected:
  // The module state, registry and liveness record outlive a test, so each test begins with an
  // open registry and an empty record. The liveness record is touched under liveness_mutex
  // throughout.
  void SetUp() override {
    Module().shutting_down.store(false);
    ReopenInstances();
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Clear();
  }
  void TearDown() override {
    // Shutting down empties the registry; reopening it lets the next test create instances again.
    ShutDownInstances();
    ReopenInstances();
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Clear();
  }

  static void Observe(std::uint64_t key, std::optional<std::int64_t> id) {
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Observe(key, id);
  }
  static void Remove(std::uint64_t key) {
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Remove(key);
  }

  native::ScopedProductionRendererFactory factory_{[] {
    return native::ProductionRenderer::Create({.attempt = native::ProductionRenderer::UnapprovedPassThrough});
  }};
};

TEST_F(IdleReleaseActionsTest, AnInstanceIsReleasedOnlyWhenNoLiveSequenceCarriesItAndLivenessIsCertain) {
  const auto instance = EngineInstance(21);
  ASSERT_NE(instance, nullptr);
  Observe(100, 21);
  Observe(101, 22);
  ReleaseInstance(21);  // still carried by sequence 100
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(21), instance);

  Remove(100);
  Remove(999);  // unknown key: the liveness becomes uncertain
  ReleaseInstance(21);
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(21), instance);
  EXPECT_FALSE(instance->IsShutDown());

  {
    // Clearing makes the liveness certain again; removing more keys would not.
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Clear();
  }
  // A live sequence that carries another id, 22, does not hold back 21.
  Observe(101, 22);
  ReleaseInstance(21);
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(21), nullptr);
  EXPECT_TRUE(instance->IsShutDown());
  ReleaseInstance(23);  // never registered: nothing happens
}

TEST_F(IdleReleaseActionsTest,
       TheIdleReleasePurgesAndDropsEveryInstanceWithoutShuttingItDownAndReopensAdmission) {
  const auto first = EngineInstance(31);
  const auto second = EngineInstance(32);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  native::runtime::RuntimeShutdownRequested().store(false);
  native::runtime::RuntimeNativeAdmissionOpen().store(true);
  // Kept to show below that the idle release moved the epoch. An open admission alone would look
  // the same if it had never been touched.
  const std::uint64_t epoch = native::runtime::RuntimeAdmissionEpoch().load();
  // A finished output and a drag preview of the first instance.
  const auto frame = std::make_shared<const OwnedRgbaFloat32Frame>(
      OwnedRgbaFloat32Frame::Create({0, 0, 2, 2}, native::AlphaAssociation::kStraight, 2, {1, 1}, 0));
  const OutputMemoKey memo_key{1, 1, 0.0, {0.5}, 2, 2, 9};
  // The first request for a key receives the lead, and publishing through it is what puts a
  // finished output into the memo.
  auto acquired = first->output_memo().Acquire(memo_key, [] { return false; });
  ASSERT_TRUE(acquired.lead.has_value());
  acquired.lead->Publish(frame, OutputThumbnail{});
  ASSERT_TRUE(first->output_memo().HasRequest(memo_key));
  const DragPreviewKey drag_key{1, 0.0, {0.5}};
  // The arrival number belongs to this preview and is needed again for Find after the purge.
  const std::uint64_t arrival = first->drag_previews().Arrive(drag_key);
  first->drag_previews().Publish(drag_key, arrival, 2, 2, frame);

  PerformIdleRelease();

  // The test still holds the instance, so these lookups check that its caches were emptied, not
  // merely that the registry let go of it.
  EXPECT_FALSE(first->output_memo().HasRequest(memo_key));
  EXPECT_EQ(first->drag_previews().Find(drag_key, arrival, 2, 2).frame, nullptr);
  EXPECT_EQ(first->drag_previews().Newest(drag_key, 2, 2), nullptr);

  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(31), nullptr);
  EXPECT_EQ(ModuleRuntime::Instance().registry.Find(32), nullptr);
  EXPECT_FALSE(first->IsShutDown());
  EXPECT_FALSE(second->IsShutDown());
  EXPECT_TRUE(native::runtime::RuntimeNativeAdmissionOpen().load());
  EXPECT_GT(native::runtime::RuntimeAdmissionEpoch().load(), epoch);
  // The registry stays open: the next call for an id builds a new instance.
  const auto rebuilt = EngineInstance(31);
  ASSERT_NE(rebuilt, nullptr);
  // A meaningful comparison because first is still held, so its address cannot have been reused.
  EXPECT_NE(rebuilt, first);
}

TEST_F(IdleReleaseActionsTest, ModuleActionsReleaseNothingWhileLivenessIsUncertain) {
  const IdleReleaseActions actions = ModuleIdleReleaseActions();
  EXPECT_TRUE(actions.nothing_live());
  Observe(0, std::nullopt);  // key 0 makes the record uncertain
  EXPECT_FALSE(actions.nothing_live());
  {
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Clear();
  }
  // Certain again, but now a live sequence exists, which blocks the release just as uncertainty
  // did.
  Observe(5, 1);
  EXPECT_FALSE(actions.nothing_live());
}

TEST(IdleReleaseGlobalCommandsTest, SetdownJoinsTheWorkerAndSetupRearmsIt) {
  const std::unique_ptr<host_sim::SimulatedHost> host =
      testing::InProcessHost(host_sim::HostKind::kAfterEffects);
  ASSERT_NE(host, nullptr);
  // The second round starts from a stopped record, so its worker can appear only if global setup
  // rearms it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    ScheduleArenaTrim();
    EXPECT_TRUE(IdleRelease().HasWorker());
    ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
    EXPECT_FALSE(IdleRelease().HasWorker());
    // Late calls after setdown must not bring a thread back.
    ScheduleIdleRelease();
    ScheduleInstanceRelease(77);
    EXPECT_FALSE(IdleRelease().HasWorker());
  }
}

}  // namespace
}  // namespace quorbelix::adobe
