/*
 * Drives the process-wide admission state: a shutdown flag, an epoch, an open flag and the
 * coordinator that RuntimeLoadCoordinatorInstance creates on first use after opening. A test opens
 * admission, starts loads on scripted builds, closes and detaches the coordinator, then joins the
 * detached one, which writes the stop line the tests compare. A close that succeeds releases the
 * waiters at once, whereas joining waits for the worker, so a blocked build has to be released
 * before a join on the same thread. The state outlives a test, so the fixture closes admission
 * again afterwards, and the initial values are checked in a child process.
 */
#include "inference/runtime/runtime_admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inference/runtime/runtime_admission_internal.h"
#include "tests/inference/runtime/scripted_runtime_load.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native::runtime {
namespace {

using inference::RuntimeLoadCoordinator;
using inference::RuntimeLoadResult;
using quorbelix::testing::Built;
using quorbelix::testing::CapturedDiagnosticLog;
using quorbelix::testing::Eventually;
using quorbelix::testing::ExpectStatus;
using quorbelix::testing::LoadAsync;
using quorbelix::testing::MakeCandidate;
using quorbelix::testing::Ready;
using quorbelix::testing::RecordingObserver;
using quorbelix::testing::ScriptedBuild;
using quorbelix::testing::ScriptedPublication;

constexpr const char* kStopPrefix = "runtime load coordinator stopped reason=";

// What global setup does to the admission state.
void OpenAdmission() {
  // The three values change under one hold of the mutex, so other code that takes it does not see
  // a half-opened state.
  std::unique_lock lock(RuntimeActivityMutex());
  RuntimeShutdownRequested().store(false);
  // Opening moves the epoch just as closing does, which is why the tests read the epoch after this
  // call and then expect exactly one more.
  RuntimeAdmissionEpoch().fetch_add(1);
  RuntimeNativeAdmissionOpen().store(true);
}

// Opens admission and leaves a foreground load of "key" waiting on a running, blocked build.
struct RunningLoad {
  std::shared_ptr<RuntimeLoadCoordinator> coordinator;
  std::shared_ptr<ScriptedBuild> build;
  std::future<RuntimeLoadResult> waiter;
};
// Returns void and fills an out parameter because a fatal ASSERT can only be used in a void
// function. A failed ASSERT ends just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void OpenWithARunningForegroundLoad(RunningLoad& load) {
  OpenAdmission();
  load.coordinator = RuntimeLoadCoordinatorInstance();
  ASSERT_NE(load.coordinator, nullptr);
  load.build = ScriptedBuild::Blocking(Built(MakeCandidate()));
  load.waiter = LoadAsync(*load.coordinator, "key", load.build->Operation());
  // Without this wait the close could find the load still queued; its build would then not run,
  // and builds_started and late_rejected would be 0 instead of 1.
  ASSERT_TRUE(load.build->started.Wait());
}

std::vector<std::string> LinesStartingWith(CapturedDiagnosticLog& log, const std::string& prefix) {
  std::vector<std::string> matching;
  for (const std::string& line : log.Lines()) {
    if (line.rfind(prefix, 0) == 0) matching.push_back(line);
  }
  return matching;
}

class RuntimeAdmissionTest : public ::testing::Test {
 protected:
  // Leaves the process state as a plug-in that was never set up: admission closed, no coordinator.
  void TearDown() override {
    // The fault is cleared first: a test that stopped early may have left it set, and the close
    // below would run into it.
    SetRuntimeAdmissionCloseFaultForTesting({});
    JoinDetachedRuntimeLoadCoordinator(CloseAdmissionAndDetachRuntimeLoadCoordinator(false),
                                       "memory-pressure");
  }

  CapturedDiagnosticLog log_;
};

// Runs in a fresh process: these objects are process-wide.
TEST(RuntimeAdmissionFreshProcessTest, StartsClosedAndAShutDownCloseKeepsTheAccessorEmpty) {
  // The threadsafe style runs the test binary again for the child, so the statement sees the
  // initial values and not those that earlier tests left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, since a failed expectation inside it would not count
  // in the parent: 1 to 4 name the check that failed, 0 means success.
  EXPECT_EXIT(
      {
        if (RuntimeLoadCoordinatorInstance() || RuntimeAdmissionEpoch().load() != 1 ||
            RuntimeNativeAdmissionOpen().load() || RuntimeShutdownRequested().load()) {
          std::_Exit(1);
        }
        if (CloseAdmissionAndDetachRuntimeLoadCoordinator(true)) std::_Exit(2);
        if (!RuntimeShutdownRequested().load() || RuntimeNativeAdmissionOpen().load() ||
            RuntimeAdmissionEpoch().load() != 2) {
          std::_Exit(3);
        }
        // Shut-down requested keeps the accessor empty even with the admission flag raised.
        RuntimeNativeAdmissionOpen().store(true);
        std::_Exit(RuntimeLoadCoordinatorInstance() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// One round of loads giving every counter of the stop line a known value; the background load
// "late" is left running for closing to overtake.
void RunRoundOfLoads(RuntimeLoadCoordinator& coordinator, ScriptedBuild& late,
                     RecordingObserver& late_observer) {
  // The blocker keeps the single worker busy, so the loads queued below stay queued until it is
  // released and the joins between them are deterministic.
  auto blocker = ScriptedBuild::Blocking(Built(MakeCandidate()));
  ASSERT_TRUE(coordinator.QueueBackground("blocker", blocker->Operation(), {}));
  ASSERT_TRUE(blocker->started.Wait());
  auto promoted = ScriptedBuild::Immediate(Built(MakeCandidate()));
  ASSERT_TRUE(coordinator.QueueBackground("promoted", promoted->Operation(), {}));
  auto promoted_waiter = LoadAsync(coordinator, "promoted", promoted->Operation());
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().promoted_background == 1; }));
  auto failing = ScriptedBuild::Immediate(
      {Status::Error(StatusCode::kFailedPrecondition, "Model file is missing"), nullptr});
  auto first_failing = LoadAsync(coordinator, "failing", failing->Operation());
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().accepted_foreground == 1; }));
  auto second_failing = LoadAsync(coordinator, "failing", failing->Operation());
  // Expects 2 because the promoted waiter already counted as coalesced. If the blocker were
  // released before this request attached, the failing flight could finish first and the request
  // would start a sixth build.
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().coalesced_foreground == 2; }));
  ScriptedPublication refusing(ScriptedPublication::Answer::kRefuse);
  RecordingObserver superseded;
  ASSERT_TRUE(coordinator.QueueBackgroundObserved(
      "superseded", ScriptedBuild::Immediate(Built(MakeCandidate()))->Operation(), refusing.Function(),
      superseded.Function()));
  blocker->release.Open();

  ASSERT_TRUE(Ready(promoted_waiter));
  EXPECT_TRUE(promoted_waiter.get().status.ok());
  for (auto* waiter : {&first_failing, &second_failing}) {
    ASSERT_TRUE(Ready(*waiter));
    ExpectStatus(waiter->get().status, StatusCode::kFailedPrecondition, "Model file is missing");
  }
  ASSERT_TRUE(superseded.called.Wait());
  ASSERT_TRUE(coordinator.QueueBackgroundObserved("late", late.Operation(), {}, late_observer.Function()));
  // A load still queued at the close would be dropped without a build, so builds_started would be
  // 4 and late_rejected 0.
  ASSERT_TRUE(late.started.Wait());
}

TEST_F(RuntimeAdmissionTest, OpenCloseOpenRepeatedlyLogsEachCoordinatorsCounters) {
  std::vector<std::string> expected;
  // Owning the last coordinator until the next comparison keeps its address in use; a freed one
  // could be handed to the new coordinator and make EXPECT_NE fail by chance.
  std::shared_ptr<RuntimeLoadCoordinator> previous;
  for (int round = 0; round < 4; ++round) {
    const bool shutdown = round % 2 == 1;
    const char* reason = shutdown ? "factory-unload" : "memory-pressure";
    SCOPED_TRACE(reason);
    OpenAdmission();
    EXPECT_FALSE(RuntimeShutdownRequested().load());
    EXPECT_TRUE(RuntimeNativeAdmissionOpen().load());
    std::shared_ptr<RuntimeLoadCoordinator> coordinator = RuntimeLoadCoordinatorInstance();
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(RuntimeLoadCoordinatorInstance(), coordinator);
    EXPECT_NE(coordinator, previous);
    EXPECT_EQ(coordinator->Statistics().builds_started, 0u);

    auto late = ScriptedBuild::Blocking(Built(MakeCandidate()));
    RecordingObserver late_observer;
    ASSERT_NO_FATAL_FAILURE(RunRoundOfLoads(*coordinator, *late, late_observer));

    const std::uint64_t epoch = RuntimeAdmissionEpoch().load();
    std::shared_ptr<RuntimeLoadCoordinator> detached =
        CloseAdmissionAndDetachRuntimeLoadCoordinator(shutdown);
    EXPECT_EQ(detached, coordinator);
    EXPECT_EQ(RuntimeShutdownRequested().load(), shutdown);
    EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
    EXPECT_EQ(RuntimeAdmissionEpoch().load(), epoch + 1);
    EXPECT_EQ(RuntimeLoadCoordinatorInstance(), nullptr);
    // The observer hears of the close while the build is still blocked. The message speaks of
    // memory pressure in the shutdown rounds too; the reason passed to the join shows in the stop
    // line.
    ASSERT_TRUE(late_observer.called.Wait());
    ExpectStatus(late_observer.Results()[0].status, StatusCode::kCancelled,
                 "Runtime load invalidated by memory pressure");

    late->release.Open();
    JoinDetachedRuntimeLoadCoordinator(std::move(detached), reason);
    EXPECT_TRUE(coordinator->Statistics().stopped);
    EXPECT_EQ(late_observer.Calls(), 1u);
    // Five flights were accepted (failing, then blocker, promoted, superseded and late) and five
    // builds started. Their ends add up to the same five: blocker and promoted published, one
    // superseded, one rejected late, one failed.
    expected.push_back(
        std::string(kStopPrefix) + reason +
        " accepted_foreground=1 accepted_background=4 coalesced_foreground=2 promoted_background=1"
        " builds_started=5 published=2 superseded=1 late_rejected=1 failed=1");
    previous = std::move(coordinator);
  }
  EXPECT_EQ(LinesStartingWith(log_, kStopPrefix), expected);
}

TEST_F(RuntimeAdmissionTest, ClosingReleasesAForegroundLoadForShutDownAndPressureAlike) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shut-down" : "memory pressure");
    RunningLoad load;
    ASSERT_NO_FATAL_FAILURE(OpenWithARunningForegroundLoad(load));
    auto& build = load.build;

    std::shared_ptr<RuntimeLoadCoordinator> detached =
        CloseAdmissionAndDetachRuntimeLoadCoordinator(shutdown);
    EXPECT_EQ(detached, load.coordinator);
    ASSERT_TRUE(Ready(load.waiter));
    const RuntimeLoadResult result = load.waiter.get();
    ExpectStatus(result.status, StatusCode::kCancelled, "Runtime load invalidated by memory pressure");
    EXPECT_EQ(result.candidate, nullptr);
    EXPECT_FALSE(build->release.IsOpen());  // released while the build still ran

    build->release.Open();
    JoinDetachedRuntimeLoadCoordinator(std::move(detached), shutdown ? "factory-unload" : "memory-pressure");
    EXPECT_TRUE(build->cancelled_at_end.load());
  }
  EXPECT_EQ(
      LinesStartingWith(log_, kStopPrefix),
      (std::vector<std::string>{
          "runtime load coordinator stopped reason=memory-pressure accepted_foreground=1 "
          "accepted_background=0"
          " coalesced_foreground=0 promoted_background=0 builds_started=1 published=0 superseded=0"
          " late_rejected=1 failed=0",
          "runtime load coordinator stopped reason=factory-unload accepted_foreground=1 accepted_background=0"
          " coalesced_foreground=0 promoted_background=0 builds_started=1 published=0 superseded=0"
          " late_rejected=1 failed=0"}));
}

TEST_F(RuntimeAdmissionTest, ClosingWithoutACoordinatorDetachesNothingAndJoiningItLogsNothing) {
  OpenAdmission();
  const std::uint64_t epoch = RuntimeAdmissionEpoch().load();
  std::shared_ptr<RuntimeLoadCoordinator> detached = CloseAdmissionAndDetachRuntimeLoadCoordinator(false);
  EXPECT_EQ(detached, nullptr);
  EXPECT_EQ(RuntimeAdmissionEpoch().load(), epoch + 1);
  EXPECT_FALSE(RuntimeShutdownRequested().load());
  JoinDetachedRuntimeLoadCoordinator(nullptr, "memory-pressure");
  // This prefix is wider than kStopPrefix and would also catch the line logged for a failed close.
  EXPECT_THAT(LinesStartingWith(log_, "runtime load"), ::testing::IsEmpty());
}

// Closing must never end the process: a failure inside it is logged, admission is left closed,
// and the detached coordinator still stops when joined, releasing its waiters.
TEST_F(RuntimeAdmissionTest, AFailureWhileClosingLeavesAdmissionClosedAndTheProcessRunning) {
  struct FaultCase {
    bool shutdown;
    std::function<void()> fault;
    const char* line;
  };
  // An exception derived from std::exception is logged with its what() text; a thrown int has none
  // and is logged as unknown.
  const std::vector<FaultCase> cases = {
      {false, [] { throw std::runtime_error("injected close failure"); },
       "runtime load admission close failed shutdown=false reason=injected close failure"},
      {true, [] { throw 42; }, "runtime load admission close failed shutdown=true reason=unknown"},
  };
  for (const FaultCase& test : cases) {
    SCOPED_TRACE(test.line);
    RunningLoad load;
    ASSERT_NO_FATAL_FAILURE(OpenWithARunningForegroundLoad(load));

    SetRuntimeAdmissionCloseFaultForTesting(test.fault);
    const std::uint64_t epoch = RuntimeAdmissionEpoch().load();
    std::shared_ptr<RuntimeLoadCoordinator> detached =
        CloseAdmissionAndDetachRuntimeLoadCoordinator(test.shutdown);
    SetRuntimeAdmissionCloseFaultForTesting({});
    EXPECT_EQ(detached, load.coordinator);
    EXPECT_EQ(RuntimeShutdownRequested().load(), test.shutdown);
    EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
    EXPECT_EQ(RuntimeAdmissionEpoch().load(), epoch + 1);
    EXPECT_EQ(RuntimeLoadCoordinatorInstance(), nullptr);
    EXPECT_THAT(log_.Lines(), ::testing::Contains(test.line));

    // The join blocks until the build returns, so it runs on its own thread while this one checks
    // that the waiter is freed first.
    std::thread joiner([&] { JoinDetachedRuntimeLoadCoordinator(std::move(detached), "memory-pressure"); });
    // Kept in a variable and asserted after the join: an ASSERT that returned here would destroy a
    // joinable std::thread, which calls std::terminate.
    const bool released_before_the_build_returned = Ready(load.waiter);
    load.build->release.Open();
    joiner.join();
    ASSERT_TRUE(released_before_the_build_returned);
    // The stop message, not the memory pressure one, shows that the failed close did not release
    // the waiter and that the join did.
    ExpectStatus(load.waiter.get().status, StatusCode::kCancelled, "Runtime load coordinator stopped");
  }
  EXPECT_EQ(LinesStartingWith(log_, kStopPrefix).size(), 2u);
}

}  // namespace
}  // namespace quorbelix::native::runtime
