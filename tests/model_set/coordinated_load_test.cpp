// Foreground loads through the process coordinator, publication into the registry, and the
// back-off messages a render sees.

#include "model_set/coordinated_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "inference/runtime/runtime_admission.h"
#include "model_set/memory_pressure.h"
#include "model_set/native_state_testing.h"
#include "model_set/runtime_ownership.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::native::runtime {
namespace {

using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class CoordinatedLoadTest : public ::testing::Test {
 protected:
  // Admission is opened for each test because the shutdown in TearDown leaves it closed, and
  // closed admission refuses foreground loads.
  void SetUp() override { OpenRuntimeAdmission(); }
  void TearDown() override {
    // A fake clock is local to a test body and is already destroyed here, so the override is
    // replaced before the shutdown runs.
    SetRuntimeSteadyClockForTesting({});
    ShutdownRuntimeOwnership();
  }

  // As a fixture member, it is built before SetUp and destroyed after TearDown, so it outlasts the
  // shutdown.
  testing::InstalledRuntime installed_;
};

TEST_F(CoordinatedLoadTest, TwoRenderThreadsBuildOnceAndBothSucceed) {
  testing::CapturedDiagnosticLog log;
  const testing::InstalledRoute route(InferenceBackendRequest::kAuto);
  // The coordinator instance outlives a single test, so its counters may already be above zero.
  // Only the difference from this snapshot is checked.
  const auto statistics_before = RuntimeLoadCoordinatorInstance()->Statistics();
  // Each thread fetches the state itself, as a render would, and counts as successful only if the
  // status is ok and that same state is loaded.
  auto render = [&route] {
    const auto state = route.State();
    const Status status = EnsureLoadedThroughCoordinator(*state, route.Key(), {});
    return status.ok() && state->loaded.load();
  };
  auto first = std::async(std::launch::async, render);
  auto second = std::async(std::launch::async, render);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(RuntimeLoadCoordinatorInstance()->Statistics().builds_started - statistics_before.builds_started,
            1u);

  const auto lines = log.Lines();
  EXPECT_EQ(testing::LinesStartingWith(lines, "runtime load timing prefetched=9 ").size(), 1u);
  const auto backend = testing::LinesStartingWith(lines, "backend initialized ");
  // An assertion that stops the test, because the lines below index the first element.
  ASSERT_EQ(backend.size(), 1u);
  EXPECT_THAT(backend[0],
              StartsWith("backend initialized request=auto resolved=coreml provider=CoreML device=0 "));
  EXPECT_THAT(backend[0], HasSubstr(" accelerated=true "));
  // A loaded state answers without the coordinator.
  EXPECT_TRUE(EnsureLoadedThroughCoordinator(*route.State(), route.Key(), {}).ok());
}

TEST_F(CoordinatedLoadTest, ABackOffAnswersTheRecordedFailureWithItsSuffix) {
  testing::FakeSteadyClock clock;
  SetRuntimeSteadyClockForTesting(clock.Function());
  const testing::InstalledRoute route(InferenceBackendRequest::kCoreMl);
  const auto state = route.State();
  struct Case {
    FailureRecovery recovery;
    // Time from the fake clock's present to retry_at. The clock is never advanced, so the
    // remaining wait is exactly this value.
    std::chrono::nanoseconds left;
    const char* suffix;
  };
  // The remaining wait is rounded up to whole seconds: 1200 ms is announced as 2 s and 300 ms as 1
  // s. A permanent failure names the settings to change instead of a time, and a poisoned one adds
  // nothing, although both still have an hour left.
  const Case cases[] = {
      {FailureRecovery::kRetryable, 1200ms, " Quorbelix will try the GPU again in 2 s."},
      {FailureRecovery::kRetryable, 300ms, " Quorbelix will try the GPU again in 1 s."},
      {FailureRecovery::kPermanent, 1h,
       " Change Inference Backend, GPU Device or CUDA Failure Policy to try again."},
      {FailureRecovery::kPoison, 1h, ""},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the lock's life before the coordinator call, which has to consult
      // this same failure record.
      const auto fields = state->Lock();
      fields->failure.Clear();
      fields->failure.present = true;
      fields->failure.code = StatusCode::kUnavailable;
      fields->failure.message = "CoreML failed.";
      fields->failure.failure_class = FailureClass::kOther;
      fields->failure.recovery = c.recovery;
      fields->failure.retry_at = clock.Now() + c.left;
    }
    // A fresh outcome for each case, so the flags checked below cannot be left over from the
    // previous one.
    RuntimeLoadOutcome outcome;
    const Status status = EnsureLoadedThroughCoordinator(*state, route.Key(), {}, &outcome);
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    EXPECT_EQ(status.message, std::string("CoreML failed.") + c.suffix);
    EXPECT_TRUE(outcome.from_backoff);
    EXPECT_EQ(outcome.recovery, c.recovery);
  }
}

TEST_F(CoordinatedLoadTest, AFailedLoadIsRecordedOnceAndThenBacksOff) {
  // Damages one model before any load, so the hash check fails during the build and produces a
  // real failure for the state to record.
  installed_.FlipByte("models/v1/retarget_eye.onnx");
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  const auto state = route.State();
  RuntimeLoadOutcome outcome;
  const Status failed = EnsureLoadedThroughCoordinator(*state, route.Key(), {}, &outcome);
  EXPECT_EQ(failed.code, StatusCode::kFailedPrecondition);
  EXPECT_THAT(failed.message, StartsWith("Validation model SHA-256 mismatch: "));
  // The first call did the work and failed by itself, so its message has no suffix and the outcome
  // is not a back-off. The failure is stored with a count of one.
  EXPECT_FALSE(outcome.from_backoff);
  EXPECT_EQ(outcome.recovery, FailureRecovery::kPermanent);
  EXPECT_EQ(state->Lock()->failure.failure_count, 1u);
  const Status again = EnsureLoadedThroughCoordinator(*state, route.Key(), {}, &outcome);
  // The second answer is the first message plus the permanent suffix. The outcome object is
  // reused, so from_backoff has to change from false to true here.
  EXPECT_EQ(again.message,
            failed.message + " Change Inference Backend, GPU Device or CUDA Failure Policy to try again.");
  EXPECT_TRUE(outcome.from_backoff);
}

TEST_F(CoordinatedLoadTest, PublicationInstallsOrTransplantsOnceAndRefusesASecondCandidate) {
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  const auto registered = route.State();
  const std::uint64_t identity = registered->identity;
  // The operation can be called repeatedly. Its first callback tells the build whether it is
  // cancelled, and the second receives a phase and a fraction and answers whether to go on.
  auto build = MakeRuntimeLoadOperation(route.configuration, route.model_root, route.overrides, false);
  const auto first = build([] { return false; }, [](inference::RuntimeLoadPhase, double) { return true; });
  ASSERT_TRUE(first.status.ok()) << first.status.message;
  const auto second = build([] { return false; }, [](inference::RuntimeLoadPhase, double) { return true; });
  ASSERT_TRUE(second.status.ok());
  // The first candidate is not yet published, so the second build finds no loaded registered state
  // and makes a candidate of its own.
  EXPECT_NE(first.candidate, second.candidate);

  const auto publish = MakeRuntimeLoadPublication(route.Key());
  EXPECT_TRUE(publish(first.candidate));
  EXPECT_TRUE(registered->loaded.load());
  // Publication loads the state that is already registered and keeps its address and identity, so
  // a render that fetched it earlier sees it become loaded without fetching again.
  EXPECT_EQ(route.State().get(), registered.get());
  EXPECT_EQ(registered->identity, identity);
  // The registered state is loaded by now, so a different candidate is turned away and does not
  // replace it.
  EXPECT_FALSE(publish(second.candidate));
  // A build for a loaded registered state returns that state; publishing it refreshes the entry.
  const auto third = build([] { return false; }, [](inference::RuntimeLoadPhase, double) { return true; });
  // The candidate is held as an untyped pointer, so the registered state's address is cast to
  // void* for the comparison.
  EXPECT_EQ(third.candidate.get(), static_cast<void*>(registered.get()));
  EXPECT_TRUE(publish(third.candidate));
}

TEST_F(CoordinatedLoadTest, APrewarmYieldsItsWarmUpToAForegroundRequest) {
  testing::CapturedDiagnosticLog log;
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  auto build = MakeRuntimeLoadOperation(route.configuration, route.model_root, route.overrides, true);
  std::vector<std::pair<inference::RuntimeLoadPhase, double>> reports;
  // The coordinator refuses warm-up reports once a foreground request waits for the key.
  const auto result = build([] { return false; },
                            [&](inference::RuntimeLoadPhase phase, double fraction) {
                              reports.emplace_back(phase, fraction);
                              // Refuses exactly one report, warming up at 0.98, and accepts the
                              // others so that the earlier phases complete. The fraction is
                              // compared exactly, so a build that reported another value there
                              // would never be refused.
                              return !(phase == inference::RuntimeLoadPhase::kWarmingUp && fraction == 0.98);
                            });
  ASSERT_TRUE(result.status.ok()) << result.status.message;
  const auto candidate = std::static_pointer_cast<NativeState>(result.candidate);
  EXPECT_TRUE(candidate->loaded.load());
  // Refusing the warm-up is not a failure: the build still returns an ok status and a loaded
  // candidate, with warmed left false.
  EXPECT_FALSE(candidate->Lock()->warmed);
  EXPECT_EQ(reports.front().first, inference::RuntimeLoadPhase::kVerifying);
  // The refused report is also the last one, which shows that the build stopped warming up at that
  // point.
  EXPECT_EQ(reports.back(), std::make_pair(inference::RuntimeLoadPhase::kWarmingUp, 0.98));
  EXPECT_THAT(log.Lines(), ::testing::Contains("runtime prewarm yielded to a foreground load"));

  // A cancelled build hands back no candidate.
  const auto cancelled = build([] { return true; }, [](inference::RuntimeLoadPhase, double) { return true; });
  EXPECT_EQ(cancelled.status.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.candidate, nullptr);
}

TEST_F(CoordinatedLoadTest, AStateReplacedWhileLoadingAsksTheCallerToFetchItAgain) {
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  // This shared pointer keeps the old state alive after the registry has let go of it.
  const auto stale = route.State();
  // A pressure release empties the registry while a render still holds its state.
  {
    // The mutex is held across both the release and the reopening, and the block drops it before
    // the load below begins.
    std::lock_guard pressure(RuntimePressureOperationMutex());
    ReleaseNativeAccelerationForMemoryPressure();
    ReopenRuntimeNativeAdmissionAfterPressure();
  }
  const Status status = EnsureLoadedThroughCoordinator(*stale, route.Key(), {});
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Runtime state was replaced while loading");
  // The load went to the state now registered for the key, not to the one passed in. The old state
  // stays unloaded, while fetching through the route gives a loaded one, so a caller that gets
  // this status can succeed by fetching again.
  EXPECT_FALSE(stale->loaded.load());
  EXPECT_TRUE(route.State()->loaded.load());
}

TEST_F(CoordinatedLoadTest, ClosedAdmissionRefusesForegroundLoads) {
  // Undoes the opening done in SetUp. TearDown shuts down once more, so the shutdown has to
  // tolerate being called twice.
  ShutdownRuntimeOwnership();
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  const Status status = EnsureLoadedThroughCoordinator(*route.State(), route.Key(), {});
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  // The code is the same kCancelled that a replaced state gives, so only the message tells the two
  // cases apart.
  EXPECT_EQ(status.message, "Runtime load admission is closed");
}

TEST_F(CoordinatedLoadTest, ClassificationAndRecoveryOfBackgroundFailures) {
  // Neither of these two errors is given a failure class. An invalid argument is classified from
  // its code, while kUnavailable stays unclassified.
  EXPECT_EQ(ClassifiedRuntimeLoadFailure(Status::Error(StatusCode::kInvalidArgument, "x")).failure_class,
            FailureClass::kIntegrityOrConfiguration);
  EXPECT_EQ(ClassifiedRuntimeLoadFailure(Status::Error(StatusCode::kUnavailable, "x")).failure_class,
            FailureClass::kUnclassified);
  const Status retryable = Status::Error(StatusCode::kUnavailable, "x", FailureClass::kOther);
  inference::ProviderConfiguration configuration;
  // The same failure is judged twice, and only the requested backend changes. It is permanent
  // under the default request and retryable once CoreML is asked for by name.
  EXPECT_EQ(RuntimeLoadFailureRecovery(configuration, retryable), FailureRecovery::kPermanent);
  configuration.request = InferenceBackendRequest::kCoreMl;
  EXPECT_EQ(RuntimeLoadFailureRecovery(configuration, retryable), FailureRecovery::kRetryable);
}

}  // namespace
}  // namespace quorbelix::native::runtime
