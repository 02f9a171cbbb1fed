/*
 * Checks the bookkeeping around a user's live edits: which edit is current, whether a preview
 * still matches it, and when the user has paused or let go. Each edit raises a generation, and an
 * incompatible one also raises an epoch; renders carry these numbers back so that stale work can
 * be refused. The cadence wait runs in slices on a fake clock, so tests of 800 ms windows finish
 * without real waiting. Tests of blocking use real threads and short timeouts instead. Two small
 * helpers, for refreshing after a preview and for releasing a drag, are tested without a tracker.
 */
#include "core/interactive_edit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include "core/interactive_edit_internal.h"
#include "tests/support/fake_clock.h"

namespace quorbelix {
namespace {

using namespace std::chrono_literals;
using testing::FakeSteadyClock;
using Cadence = InteractiveChangeCadence;

// Quiet window in milliseconds, used by most of the tests below.
constexpr double kQuiet = 800.0;

// The cadence loop's slice waits run on the tracker's fake clock: each one advances it by the
// slice it stands for, is recorded, and then runs the test's `on_slice` step (if any).
class TrackerTest : public ::testing::Test {
 protected:
  // The hook is set through a free function and not on the tracker, so it captures this fixture
  // and has to be removed before the fixture goes away.
  TrackerTest() {
    internal::SetCadenceSliceWaitForTesting([this](std::chrono::steady_clock::duration slice) {
      clock_.Advance(slice);
      slices_.push_back(slice);
      if (on_slice_) on_slice_(static_cast<int>(slices_.size()));
    });
  }
  // Clears the hook, which would otherwise keep a pointer to a destroyed fixture and be called by
  // a later wait.
  ~TrackerTest() override { internal::SetCadenceSliceWaitForTesting({}); }

  // Must stay above tracker_, because members are built in declaration order and the tracker takes
  // its time source from this clock.
  FakeSteadyClock clock_;
  InteractiveEditTracker tracker_{clock_.Function()};
  std::vector<std::chrono::steady_clock::duration> slices_;  // written by the waiting thread
  // Runs after the clock has moved and the slice has been recorded, so the first call gets 1 and
  // already sees the later time.
  std::function<void(int slice_number)> on_slice_;
};

// An End without a Begin is dropped and not stored as a debt: after the first End, two Begins
// still give a depth of two, so one End leaves the tracker active.
TEST_F(TrackerTest, DepthNeverGoesBelowZero) {
  tracker_.End();
  EXPECT_EQ(tracker_.Depth(), 0);
  EXPECT_FALSE(tracker_.Active());
  tracker_.Begin();
  tracker_.Begin();
  tracker_.End();
  EXPECT_TRUE(tracker_.Active());
  tracker_.End();
  tracker_.End();
  EXPECT_EQ(tracker_.Depth(), 0);
}

// The first argument of NotifyUserParameterChange says whether the edit is compatible with the
// preview on screen. False moves both counters, true moves the generation alone.
TEST_F(TrackerTest, GenerationsEpochsAndCompatibleChangeStart) {
  EXPECT_EQ(tracker_.NotifyUserParameterChange(false, false, 1.0, true), 1u);
  EXPECT_EQ(tracker_.PreviewCompatibilityEpoch(), 1u);
  const auto first_change = clock_.Now();
  clock_.Advance(5ms);
  EXPECT_EQ(tracker_.NotifyUserParameterChange(true, false, 1.0, true), 2u);
  EXPECT_EQ(tracker_.PreviewCompatibilityEpoch(), 1u);  // a compatible edit keeps the epoch
  EXPECT_TRUE(tracker_.IsCurrentGeneration(2));
  EXPECT_TRUE(tracker_.IsCurrentGenerationLockFree(2));
  EXPECT_FALSE(tracker_.IsCurrentGenerationLockFree(1));

  // Starts at the first edit's time so that the check below can tell that the call replaced it
  // with the time of generation 2, which is 5 ms later.
  std::chrono::steady_clock::time_point change_time = first_change;
  EXPECT_TRUE(tracker_.CompatibleChangeStart(2, 1, change_time));
  EXPECT_EQ(change_time, first_change + 5ms);
  clock_.Advance(40ms);
  EXPECT_DOUBLE_EQ(tracker_.MillisecondsSinceCompatibleChange(2, 1), 40.0);

  EXPECT_FALSE(tracker_.CompatibleChangeStart(1, 1, change_time));  // stale generation
  EXPECT_FALSE(tracker_.CompatibleChangeStart(2, 0, change_time));  // stale epoch
  // An age of -1 means there is no matching change, which keeps it apart from a real age of 0 ms.
  EXPECT_EQ(tracker_.MillisecondsSinceCompatibleChange(2, 0), -1.0);
  tracker_.NotifyUserParameterChange(false, false, 1.0, true);
  // Generation 3 is current here, but the incompatible edit raised the epoch to 2, so asking with
  // epoch 1 fails on the epoch alone.
  EXPECT_EQ(tracker_.MillisecondsSinceCompatibleChange(3, 1), -1.0);  // the epoch moved on
}

TEST_F(TrackerTest, SnapshotReportsTheLastEditAndItsQuietness) {
  InteractiveEditSnapshot snapshot = tracker_.Snapshot(kQuiet);
  EXPECT_TRUE(snapshot.quiet);  // no edit yet
  EXPECT_EQ(snapshot.change_generation, 0u);

  tracker_.NotifyUserParameterChange(true, true, 2.5, true);
  snapshot = tracker_.Snapshot(kQuiet);
  EXPECT_FALSE(snapshot.quiet);
  EXPECT_TRUE(snapshot.face_control);
  EXPECT_TRUE(snapshot.full_quality);
  EXPECT_TRUE(snapshot.has_edit_time);
  EXPECT_EQ(snapshot.edit_time, 2.5);
  // The window is closed at its end: 799 ms after the edit is not quiet, and exactly 800 ms is.
  clock_.Advance(799ms);
  EXPECT_FALSE(tracker_.QuietFor(kQuiet));
  // An infinite window can't be completed, so the edit stays unquiet, while a NaN window counts as
  // already passed. The cadence wait treats NaN the same way and answers settled.
  EXPECT_FALSE(tracker_.QuietFor(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(tracker_.QuietFor(std::numeric_limits<double>::quiet_NaN()));
  clock_.Advance(1ms);
  EXPECT_TRUE(tracker_.QuietFor(kQuiet));

  // An edit time that is not finite is stored as no time at all, with edit_time reset to 0.0. The
  // 2.5 from the earlier edit must not show through.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    tracker_.NotifyUserParameterChange(true, false, bad, false);
    snapshot = tracker_.Snapshot(kQuiet);
    EXPECT_FALSE(snapshot.has_edit_time);
    EXPECT_EQ(snapshot.edit_time, 0.0);
  }
  tracker_.NotifyUserParameterChange(true, false, std::nullopt, false);
  EXPECT_FALSE(tracker_.Snapshot(kQuiet).has_edit_time);
}

// One call of the cadence wait that has to answer at once. With record_edit set, the test makes
// two edits, so generation 2 is current and generation 1 is stale.
struct ImmediateCase {
  const char* name;
  bool record_edit;
  std::uint64_t render_generation;
  std::optional<double> render_time;
  double quiet_ms;
  InteractiveCadenceMode mode;
  Cadence expected;
};

class ImmediateCadence : public TrackerTest, public ::testing::WithParamInterface<ImmediateCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const ImmediateCase& c, std::ostream* os) { *os << c.name; }

// The pointer reads as held throughout, so a release can't be what ends the call. An empty slice
// list shows that the loop never waited.
TEST_P(ImmediateCadence, AnswersWithoutWaiting) {
  const ImmediateCase& c = GetParam();
  if (c.record_edit) {
    tracker_.NotifyUserParameterChange(true, false, 3.0, true);
    tracker_.NotifyUserParameterChange(true, false, 3.0, true);
  }
  std::atomic<int> polls{0};
  const PointerHeldQuery held([&] {
    ++polls;
    return true;
  });
  const auto result = tracker_.WaitForChangeCadence(c.render_generation, c.render_time, c.quiet_ms, held,
                                                    CancellationQuery(), c.mode);
  EXPECT_EQ(result.cadence, c.expected) << ToString(result.cadence);
  EXPECT_EQ(result.requested_generation, c.render_generation);
  EXPECT_EQ(result.current_generation, c.record_edit ? 2u : 0u);
  // One look at the pointer is allowed, since a single evaluation may need it; a second would mean
  // that the loop had gone round.
  EXPECT_LE(polls.load(), 1);
  EXPECT_TRUE(slices_.empty());
  EXPECT_EQ(result.waited_ms, 0.0);
}

// The edits are made at time 3.0, so a render at 4.0 is answered as a timeline change.
// Evaluate-once gives rapid where the waiting mode would start its slices, and a render without a
// time skips the time comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImmediateCadence,
    ::testing::Values(
        ImmediateCase{"NoEditEver", false, 0, 3.0, kQuiet, InteractiveCadenceMode::kWait, Cadence::kNone},
        ImmediateCase{"NewerEditExists", true, 1, 3.0, kQuiet, InteractiveCadenceMode::kWait,
                      Cadence::kRapid},
        ImmediateCase{"ZeroQuietWindow", true, 2, 3.0, 0.0, InteractiveCadenceMode::kWait, Cadence::kSettled},
        ImmediateCase{"NaNQuietWindow", true, 2, 3.0, std::numeric_limits<double>::quiet_NaN(),
                      InteractiveCadenceMode::kWait, Cadence::kSettled},
        ImmediateCase{"EditAtAnotherTime", true, 2, 4.0, kQuiet, InteractiveCadenceMode::kWait,
                      Cadence::kTimelineTimeChange},
        ImmediateCase{"EvaluateOnceWhileMoving", true, 2, 3.0, kQuiet, InteractiveCadenceMode::kEvaluateOnce,
                      Cadence::kRapid},
        ImmediateCase{"EvaluateOnceWithoutRenderTime", true, 2, std::nullopt, kQuiet,
                      InteractiveCadenceMode::kEvaluateOnce, Cadence::kRapid}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TrackerTest, CadenceIsSettledWhenTheEditIsAlreadyQuiet) {
  tracker_.NotifyUserParameterChange(true, false, 3.0, true);
  // The edit is already 800 ms old at the call, so the window is complete even though no pointer
  // callback is given.
  clock_.Advance(800ms);
  EXPECT_EQ(tracker_.WaitForChangeCadence(1, 3.0, kQuiet, {}, {}, InteractiveCadenceMode::kWait).cadence,
            Cadence::kSettled);
}

// While the pointer stays down the loop polls its callbacks once per 16 ms slice until the quiet
// window has passed: 800 ms take exactly 50 slices and 50 polls.
TEST_F(TrackerTest, CadenceWaitPollsOncePerSixteenMillisecondSlice) {
  tracker_.NotifyUserParameterChange(true, false, 3.0, true);
  int polls = 0;
  const PointerHeldQuery held([&] {
    ++polls;
    return true;
  });
  const auto result = tracker_.WaitForChangeCadence(1, 3.0, kQuiet, held, {}, InteractiveCadenceMode::kWait);
  EXPECT_EQ(result.cadence, Cadence::kSettled) << ToString(result.cadence);
  EXPECT_EQ(polls, 50);
  ASSERT_EQ(slices_.size(), 50u);
  for (const auto slice : slices_) EXPECT_EQ(slice, 16ms);
  EXPECT_EQ(result.waited_ms, 800.0);  // measured on the tracker's clock

  // A window that is not a whole number of slices ends with the remainder.
  slices_.clear();
  // A fresh edit restarts the window and makes generation 2 current. Without it the old edit,
  // already 800 ms old, would settle at once and no slice would be recorded.
  tracker_.NotifyUserParameterChange(true, false, 3.0, true);
  tracker_.WaitForChangeCadence(2, 3.0, 40.0, held, {}, InteractiveCadenceMode::kWait);
  // After two slices 8 of the 40 ms remain. A third full slice would overshoot the window by 8 ms.
  EXPECT_EQ(slices_, (std::vector<std::chrono::steady_clock::duration>{16ms, 16ms, 8ms}));
}

// The trigger fires during the third slice wait; the answer must come before a fourth.
struct ScriptedCase {
  const char* name;
  Cadence expected;
};

class ScriptedCadence : public TrackerTest, public ::testing::WithParamInterface<ScriptedCase> {};

void PrintTo(const ScriptedCase& c, std::ostream* os) { *os << c.name; }

// The slice hook stands in for the outside world: during slice 3, with the clock 48 ms past the
// edit, it makes one thing happen. Finding three slices afterwards shows that the loop noticed it
// on its next check.
TEST_P(ScriptedCadence, AnswersWithinOneSliceOfItsTrigger) {
  const Cadence expected = GetParam().expected;
  tracker_.NotifyUserParameterChange(true, false, 3.0, true);
  bool pointer_held = true;
  bool cancelled = false;
  const PointerHeldQuery held([&] { return pointer_held; });
  const CancellationQuery cancel([&] { return cancelled; });
  on_slice_ = [&](int slice_number) {
    if (slice_number != 3) return;
    switch (expected) {
      // This edit is made from inside the wait, on the waiting thread, so the loop must not hold a
      // lock there that NotifyUserParameterChange needs.
      case Cadence::kRapid: tracker_.NotifyUserParameterChange(true, false, 3.0, true); break;
      case Cadence::kReleased: pointer_held = false; break;
      case Cadence::kCancelled:  // both at once: cancellation wins
        cancelled = true;
        pointer_held = false;
        break;
      // Three slices have used 48 ms, so this jump puts the clock at 848 ms, beyond the window and
      // not exactly on it. That is why the waited time is checked with a lower bound.
      case Cadence::kSettled: clock_.Advance(800ms); break;
      default: ADD_FAILURE();
    }
  };
  const auto result =
      tracker_.WaitForChangeCadence(1, 3.0, kQuiet, held, cancel, InteractiveCadenceMode::kWait);
  EXPECT_EQ(result.cadence, expected) << ToString(result.cadence);
  EXPECT_EQ(slices_.size(), 3u);
  // Only the newer-edit case records a second edit; the other triggers leave generation 1 current.
  EXPECT_EQ(result.current_generation, expected == Cadence::kRapid ? 2u : 1u);
  if (expected == Cadence::kSettled) {
    EXPECT_GE(result.waited_ms, 800.0);  // measured on the tracker's clock
  }
}

INSTANTIATE_TEST_SUITE_P(Triggers, ScriptedCadence,
                         ::testing::Values(ScriptedCase{"NewerEdit", Cadence::kRapid},
                                           ScriptedCase{"PointerReleased", Cadence::kReleased},
                                           ScriptedCase{"CancelledAndReleased", Cadence::kCancelled},
                                           ScriptedCase{"QuietWindowPassed", Cadence::kSettled}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// An exception from a callback must not leave the wait. It is taken as the answer that ends it: a
// failing cancellation query counts as cancelled and a failing pointer query as released.
TEST_F(TrackerTest, ThrowingCallbacksEndTheWait) {
  tracker_.NotifyUserParameterChange(true, false, 3.0, true);
  const CancellationQuery throwing_cancel([]() -> bool { throw std::runtime_error("host gone"); });
  EXPECT_EQ(tracker_.WaitForChangeCadence(1, 3.0, kQuiet, {}, throwing_cancel, InteractiveCadenceMode::kWait)
                .cadence,
            Cadence::kCancelled);
  const PointerHeldQuery throwing_pointer([]() -> bool { throw std::runtime_error("no pointer"); });
  EXPECT_EQ(tracker_.WaitForChangeCadence(1, 3.0, kQuiet, throwing_pointer, {}, InteractiveCadenceMode::kWait)
                .cadence,
            Cadence::kReleased);
}

// The lock stands for a preview being put on screen. Compatible edits pass it, while an
// incompatible one has to wait, so the epoch can't change under the preview.
TEST_F(TrackerTest, IncompatibleEditWaitsForThePresentedPreviewButCompatibleOnesDoNot) {
  auto presenting = tracker_.AcquirePreviewCompatibilityLock();
  EXPECT_EQ(tracker_.NotifyUserParameterChange(true, false, 1.0, true), 1u);  // no wait

  // Makes sure the thread is running before the 50 ms timeout starts, so that slow thread start-up
  // is less likely to pass for blocking.
  std::atomic<bool> started{false};
  auto incompatible = std::async(std::launch::async, [&] {
    started = true;
    return tracker_.NotifyUserParameterChange(false, false, 1.0, false);
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_EQ(incompatible.wait_for(50ms), std::future_status::timeout);
  // Neither counter has moved, so the blocked edit waits before it changes anything and readers
  // don't see half of it.
  EXPECT_EQ(tracker_.PreviewCompatibilityEpoch(), 0u);
  EXPECT_EQ(tracker_.ChangeGeneration(), 1u);
  // Has to come before get(), which would otherwise wait for an edit that itself waits for this
  // lock.
  presenting.unlock();
  EXPECT_EQ(incompatible.get(), 2u);
  EXPECT_EQ(tracker_.PreviewCompatibilityEpoch(), 1u);
}

TEST_F(TrackerTest, CommitIfCurrentGenerationRunsOnlyForTheCurrentOneAndHoldsOffEdits) {
  tracker_.NotifyUserParameterChange(true, false, 1.0, true);
  tracker_.NotifyUserParameterChange(true, false, 1.0, true);
  int runs = 0;
  EXPECT_FALSE(tracker_.CommitIfCurrentGeneration(1, [&] { ++runs; }));
  EXPECT_EQ(runs, 0);

  // Declared outside the commit body on purpose. The destructor of a future from std::async waits
  // for its task, so a future local to the body would wait for an edit that can't land until the
  // body returns.
  std::future<std::uint64_t> edit;
  EXPECT_TRUE(tracker_.CommitIfCurrentGeneration(2, [&] {
    ++runs;
    edit = std::async(std::launch::async,
                      [&] { return tracker_.NotifyUserParameterChange(true, false, 1.0, true); });
    // The edit cannot land while the commit runs.
    EXPECT_EQ(edit.wait_for(30ms), std::future_status::timeout);
    // The lock-free check can be used inside the body, where the tracker is holding edits off.
    EXPECT_TRUE(tracker_.IsCurrentGenerationLockFree(2));
  }));
  EXPECT_EQ(runs, 1);
  // The held-off edit was delayed and not lost: it lands as generation 3 once the commit has
  // returned.
  EXPECT_EQ(edit.get(), 3u);
}

// One attempt to present a moving preview. expected_run covers both whether the body ran and what
// the call returned; quality_refused defaults to false because just one case is refused for its
// quality.
struct MovingPreviewCase {
  const char* name;
  bool pointer_down;
  bool stale_epoch;
  bool quiet;
  bool edit_needs_full_quality;
  bool decode_full_quality;
  bool expected_run;
  bool quality_refused = false;
};

class MovingPreviewCommit : public TrackerTest, public ::testing::WithParamInterface<MovingPreviewCase> {};

void PrintTo(const MovingPreviewCase& c, std::ostream* os) { *os << c.name; }

TEST_P(MovingPreviewCommit, PresentsOnlyWhileCompatible) {
  const MovingPreviewCase& c = GetParam();
  tracker_.NotifyUserParameterChange(false, c.edit_needs_full_quality, 1.0, true);
  // The edit above is incompatible so that the epoch is 1. A stale epoch is then 0, and the
  // unsigned subtraction does not wrap.
  const std::uint64_t epoch = tracker_.PreviewCompatibilityEpoch() - (c.stale_epoch ? 1 : 0);
  if (c.quiet) clock_.Advance(800ms);
  bool ran = false;
  // Starts true so that the cases expecting false prove that the call writes the flag even when
  // quality is not the reason.
  bool quality_refused = true;
  std::uint64_t admitted = 0;
  const bool presented = tracker_.CommitIfMovingPreviewCompatible(
      epoch, c.pointer_down, c.decode_full_quality,
      [&](const InteractiveEditSnapshot& snapshot) {
        ran = true;
        admitted = snapshot.change_generation;
        return true;
      },
      &quality_refused);
  EXPECT_EQ(ran, c.expected_run);
  EXPECT_EQ(presented, c.expected_run);
  EXPECT_EQ(quality_refused, c.quality_refused);
  if (ran) {
    // The snapshot given to the body names the edit that was current at admission, and no later
    // edit has been made here.
    EXPECT_EQ(admitted, tracker_.ChangeGeneration());
  }
}

// Each refusal departs from the compatible case in one condition. The last row has an edit that
// needs full quality and a decode that lacks it, the one pairing that sets the quality flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovingPreviewCommit,
    ::testing::Values(MovingPreviewCase{"Compatible", true, false, false, false, false, true},
                      MovingPreviewCase{"FullQualityDecodeForGaze", true, false, false, true, true, true},
                      MovingPreviewCase{"PointerUp", false, false, false, false, false, false},
                      MovingPreviewCase{"StaleEpoch", true, true, false, false, false, false},
                      MovingPreviewCase{"EditQuiet", true, false, true, false, false, false},
                      MovingPreviewCase{"ReducedDecodeForGaze", true, false, false, true, false, false,
                                        true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Here the body takes no snapshot and no flag is passed. The edit is compatible, so epoch 0 still
// matches, and the body's own false becomes the result.
TEST_F(TrackerTest, MovingPreviewCommitReportsWhatTheBodyDid) {
  tracker_.NotifyUserParameterChange(true, false, 1.0, true);
  EXPECT_FALSE(tracker_.CommitIfMovingPreviewCompatible(0, true, false, [] { return false; }));
}

// A full result settles the pending preview if its generation is newer, whatever its time, or if
// generation and time both match. So 7 at 9.0 settles 6 at 2.0, but 5 at 3.0 does not settle 5 at
// 2.0.
TEST(MovingPreviewRefreshTest, PendingUntilANewerOrMatchingFullResult) {
  MovingPreviewRefresh refresh;
  EXPECT_FALSE(refresh.Pending());
  refresh.NotePreview(5, 2.0);
  refresh.NoteFullResult(4, 2.0);  // older
  EXPECT_TRUE(refresh.Pending());
  refresh.NoteFullResult(5, 3.0);  // same generation, other time
  EXPECT_TRUE(refresh.Pending());
  refresh.NoteFullResult(5, 2.0);
  EXPECT_FALSE(refresh.Pending());
  refresh.NotePreview(6, 2.0);
  refresh.NoteFullResult(7, 9.0);
  EXPECT_FALSE(refresh.Pending());

  // TakeDue: pending and (second or not first), cleared when due.
  refresh.NotePreview(8, 1.0);
  // True with false is the combination that holds the refresh back, and it must stay pending so
  // that the later call can still take it.
  EXPECT_FALSE(refresh.TakeDue(true, false));
  EXPECT_TRUE(refresh.Pending());
  EXPECT_TRUE(refresh.TakeDue(true, true));
  EXPECT_FALSE(refresh.Pending());
  EXPECT_FALSE(refresh.TakeDue(false, false));  // nothing pending any more
  refresh.NotePreview(9, 1.0);
  EXPECT_TRUE(refresh.TakeDue(false, false));
}

// NoteChange gets a control, a generation, a value, a time and an arming flag. NoteShown later
// gives just generation and time, and the tracker looks up the value: generation 2 leads to 0.2.
// The release reports that value although the drag had gone on to 0.3, which was not shown at this
// time.
TEST(DragReleaseTrackerTest, ReleasesTheValueTheDragShowedLast) {
  DragReleaseTracker drag;
  drag.NoteChange(7, 1, 0.1, 2.0, false);  // not armed: ignored
  EXPECT_FALSE(drag.Armed());
  drag.NoteChange(7, 1, 0.1, 2.0, true);
  drag.NoteChange(7, 2, 0.2, 2.0, false);
  drag.NoteChange(7, 3, 0.3, 2.0, true);  // same pair: only records
  drag.NoteShown(2, 2.0);
  drag.NoteShown(3, 5.0);  // another time: ignored
  // With true the call returns nothing and keeps the drag armed, so it can be asked repeatedly
  // until the drag ends.
  EXPECT_TRUE(drag.TakeRelease(true).present == false);
  EXPECT_TRUE(drag.Armed());
  const DragReleaseTracker::Release release = drag.TakeRelease(false);
  ASSERT_TRUE(release.present);
  EXPECT_EQ(release.parameter, 7u);
  EXPECT_EQ(release.shown_value, 0.2);
  EXPECT_EQ(release.time, 2.0);
  EXPECT_FALSE(drag.Armed());
  EXPECT_FALSE(drag.TakeRelease(false).present);

  // Without a shown value the release disarms but presents nothing.
  drag.NoteChange(7, 10, 1.0, 2.0, true);
  EXPECT_FALSE(drag.TakeRelease(false).present);
  EXPECT_FALSE(drag.Armed());

  // Another control during the drag disarms.
  drag.NoteChange(7, 11, 1.0, 2.0, true);
  drag.NoteChange(8, 12, 1.0, 2.0, false);
  EXPECT_FALSE(drag.Armed());

  // Re-arming for another pair forgets the shown value; Clear disarms.
  drag.NoteChange(7, 13, 1.0, 2.0, true);
  drag.NoteShown(13, 2.0);
  // The pair is control and time. The control is still 7, but the time moves from 2.0 to 3.0, so
  // the value shown for generation 13 no longer applies.
  drag.NoteChange(7, 14, 1.5, 3.0, true);
  EXPECT_FALSE(drag.TakeRelease(false).present);
  drag.NoteChange(7, 15, 1.0, 2.0, true);
  drag.Clear();
  EXPECT_FALSE(drag.Armed());
}

// Of 200 changes the ring still holds numbers 72 to 199. Arming happens on the first one, so the
// drag stays armed after that entry has been overwritten.
TEST(DragReleaseTrackerTest, RingKeepsTheLast128Changes) {
  DragReleaseTracker drag;
  for (std::uint64_t i = 0; i < 200; ++i) drag.NoteChange(1, 1000 + i, static_cast<double>(i), 4.0, i == 0);
  drag.NoteShown(1000 + 10, 4.0);  // overwritten by change 138
  drag.NoteShown(1000 + 199, 4.0);
  const auto release = drag.TakeRelease(false);
  ASSERT_TRUE(release.present);
  EXPECT_EQ(release.shown_value, 199.0);

  // The first drag would report 199 even if the overwritten entry had been matched wrongly.
  // Showing nothing but that entry here exposes such a match, which would give a value where none
  // is expected.
  DragReleaseTracker other;
  for (std::uint64_t i = 0; i < 200; ++i) other.NoteChange(1, 1000 + i, static_cast<double>(i), 4.0, i == 0);
  other.NoteShown(1000 + 10, 4.0);
  EXPECT_FALSE(other.TakeRelease(false).present);
}

TEST(InteractiveChangeCadenceTest, Words) {
  EXPECT_EQ(ToString(Cadence::kNone), "none");
  EXPECT_EQ(ToString(Cadence::kRapid), "rapid");
  EXPECT_EQ(ToString(Cadence::kSettled), "settled");
  EXPECT_EQ(ToString(Cadence::kReleased), "released");
  EXPECT_EQ(ToString(Cadence::kCancelled), "cancelled");
  EXPECT_EQ(ToString(Cadence::kTimelineTimeChange), "timeline-time-change");
  // A number that matches no named cadence still gets a word, so the function is usable on any
  // value cast to the type.
  EXPECT_EQ(ToString(static_cast<Cadence>(6)), "unknown");
}

}  // namespace
}  // namespace quorbelix
