// Releasing model sets under memory pressure, quarantine, the idle arena trim and its
// scheduler, and prewarm.

#include "model_set/memory_pressure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "inference/runtime/runtime_admission.h"
#include "model_set/coordinated_load.h"
#include "model_set/runtime_ownership.h"
#include "tests/inference/runtime/scripted_runtime_load.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native::runtime {
namespace {

using inference::InferenceBackendRequest;
using ::testing::Contains;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Exercises what happens to shared model sets when memory runs short: release, arena trimming,
// quarantine, trim requests and prewarm. Loaded takes a set from the registry through State and
// loads it through the coordinator under the same route's key, so the operations under test find
// it registered. Admission and the registry are process-wide, which is why each test opens
// admission first and shuts ownership down last. The installed copy is a fixture member and is
// destroyed after TearDown, so its files outlast the shutdown.
class MemoryPressureTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenRuntimeAdmission(); }
  void TearDown() override { ShutdownRuntimeOwnership(); }

  // A loaded, registered model set for the request (auto and coreml load accelerated here).
  std::shared_ptr<NativeState> Loaded(InferenceBackendRequest request, const char* units = "ALL") {
    inference::ProviderConfiguration configuration;
    configuration.request = request;
    configuration.coreml_compute_units = units;
    std::filesystem::path root;
    std::vector<inference::ValidationModelOverride> overrides;
    ConfigureLocalValidationModels(configuration, root, overrides);
    const auto state = State(configuration, root, overrides);
    // The key is computed from the same three values that State received; with different ones the
    // load would be coordinated under another route's key.
    EXPECT_TRUE(
        EnsureLoadedThroughCoordinator(*state, RuntimeStateKey(configuration, root, overrides), {}).ok());
    return state;
  }

  testing::InstalledRuntime installed_;
};

TEST_F(MemoryPressureTest, AReleaseEmptiesTheRegistryAndTheNextRenderLoadsAgain) {
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  // Holding the first set keeps its address occupied, so the pointer comparison below cannot be
  // fooled by a new set placed in freed memory.
  const auto before = Loaded(InferenceBackendRequest::kCpu);
  {
    // Held from the release through the reopening, so no other holder of this mutex can act while
    // admission is closed. The inner scope gives it back before the next load.
    std::lock_guard pressure(RuntimePressureOperationMutex());
    ReleaseNativeAccelerationForMemoryPressure();
    // The release leaves admission closed; opening it again is a separate call that the caller has
    // to make.
    EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
    EXPECT_EQ(RuntimeRegistrySize(), 0u);
    ReopenRuntimeNativeAdmissionAfterPressure();
  }
  const auto after = route.State();
  EXPECT_NE(after.get(), before.get());
  // The lookup only registers a new, unloaded set; the load is the separate step that follows.
  EXPECT_FALSE(after->loaded.load());
  EXPECT_TRUE(EnsureLoadedThroughCoordinator(*after, route.Key(), {}).ok());
  EXPECT_TRUE(before->loaded.load());  // a holder keeps its own set until it lets go
}

TEST_F(MemoryPressureTest, TrimSkipsSetsInUseAndNeverTouchesCpuSets) {
  const auto accelerated = Loaded(InferenceBackendRequest::kCoreMl);
  const auto busy = Loaded(InferenceBackendRequest::kAuto);
  const auto cpu = Loaded(InferenceBackendRequest::kCpu);
  ASSERT_TRUE(accelerated->Lock()->selection.accelerated);
  ASSERT_TRUE(busy->Lock()->selection.accelerated);
  // Three sets are loaded and idle, but only the two accelerated ones count. The pointers held by
  // this test do not make a set busy.
  EXPECT_EQ(TrimResidentDeviceArenas(), 2u);
  ASSERT_TRUE(busy->runtime_semaphore.TryAcquire());  // a render holds it
  EXPECT_EQ(TrimResidentDeviceArenas(), 1u);
  // Taken by hand above, so it must be given back by hand before TearDown shuts the runtime down.
  busy->runtime_semaphore.Release();
}

TEST_F(MemoryPressureTest, QuarantineTakesOnlyLoadedAcceleratedSets) {
  const auto cpu = Loaded(InferenceBackendRequest::kCpu);
  testing::CapturedDiagnosticLog log;
  // Nothing qualifies, and nothing is logged either: the match at the end admits only the count=2
  // line.
  EXPECT_EQ(QuarantinePoisonedStates(), 0u);
  // The returned pointers are dropped at once, so the test itself does not keep these two sets in
  // use.
  Loaded(InferenceBackendRequest::kCoreMl);
  Loaded(InferenceBackendRequest::kAuto);
  EXPECT_EQ(QuarantinePoisonedStates(), 2u);
  EXPECT_EQ(RuntimeRegistrySize(), 1u);
  // A lookup returns the very same object, so the CPU set stayed registered and was not replaced
  // by a new one.
  EXPECT_EQ(testing::InstalledRoute(InferenceBackendRequest::kCpu).State().get(), cpu.get());
  EXPECT_THAT(testing::LinesStartingWith(log.Lines(), "runtime quarantined poisoned cuda states"),
              ::testing::ElementsAre("runtime quarantined poisoned cuda states count=2"));
}

std::atomic<int> g_trim_requests{0};
void CountTrimRequest() { ++g_trim_requests; }
void RefusingTrimSchedule() { throw std::runtime_error("no thread for the worker"); }

TEST_F(MemoryPressureTest, TrimRequestsReachTheInstalledScheduleUntilShutdown) {
  // The counter lives at namespace scope and outlasts the test, so a repeated run in one process
  // has to start it from zero.
  g_trim_requests = 0;
  InstallResidentArenaTrimScheduler(nullptr);
  ScheduleResidentArenaTrim();  // no schedule installed: nothing to arm
  InstallResidentArenaTrimScheduler(&RefusingTrimSchedule);
  ScheduleResidentArenaTrim();  // a refusal is swallowed
  InstallResidentArenaTrimScheduler(&CountTrimRequest);
  ScheduleResidentArenaTrim();
  ScheduleResidentArenaTrim();
  // Both requests arrive: they are passed on one by one and not merged on the way to the schedule.
  EXPECT_EQ(g_trim_requests, 2);
  // Shutdown stops requests but keeps the installed schedule: after admission opens again, the
  // next request reaches CountTrimRequest without a new installation, taking the count from 2 to
  // 3.
  ShutdownRuntimeOwnership();
  ScheduleResidentArenaTrim();
  EXPECT_EQ(g_trim_requests, 2);
  OpenRuntimeAdmission();
  ScheduleResidentArenaTrim();
  EXPECT_EQ(g_trim_requests, 3);
  // Since the schedule survives a shutdown, TearDown would not remove it and later tests would
  // still call CountTrimRequest.
  InstallResidentArenaTrimScheduler(nullptr);
}

TEST_F(MemoryPressureTest, TrimAfterShutdownReturnsZero) {
  Loaded(InferenceBackendRequest::kCoreMl);
  ShutdownRuntimeOwnership();
  // A trim that comes after shutdown must be harmless and report that it trimmed nothing.
  EXPECT_EQ(TrimResidentDeviceArenas(), 0u);
}

TEST_F(MemoryPressureTest, PrewarmQueuesOnceAndReportsRefusals) {
  testing::CapturedDiagnosticLog log;
  // Hold the worker so that the prewarm stays queued.
  auto slow = testing::ScriptedBuild::Blocking({Status::Ok(), testing::MakeCandidate()});
  // LoadForeground waits for its result, and the scripted build does not finish until it is
  // released, so the call needs a thread of its own.
  auto blocker = std::async(std::launch::async, [&] {
    return RuntimeLoadCoordinatorInstance()->LoadForeground("slow", slow->Operation(), {}, {}, {});
  });
  // Without this wait the prewarm could be queued ahead of the slow build and be finished before
  // the second request, which would then find nothing to be merged with.
  ASSERT_TRUE(slow->started.Wait());
  inference::ProviderConfiguration configuration;
  configuration.request = InferenceBackendRequest::kCpu;
  RequestConfiguredRuntimePrewarm(configuration);
  // The same configuration gives the same key while the first request is still queued, hence the
  // deduplicated line checked below.
  RequestConfiguredRuntimePrewarm(configuration);
  slow->release.Open();
  EXPECT_TRUE(blocker.get().status.ok());
  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  ASSERT_TRUE(testing::Eventually([&] { return route.State()->loaded.load(); }));
  // The summary line is written before the warmed set is published.
  ASSERT_TRUE(testing::Eventually([&] {
    // A loaded set is not yet a warmed one. Waiting for warmed as well ensures that the summary
    // line is in the log before the lines are read.
    const auto state = route.State();
    const auto fields = state->Lock();
    return fields->warmed;
  }));
  ShutdownRuntimeOwnership();
  // Asked for after shutdown, so it is refused with the factory-unload line instead of being
  // queued.
  RequestConfiguredRuntimePrewarm(configuration);

  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("runtime prewarm queued disposition=accepted key=" + route.Key()));
  EXPECT_THAT(lines,
              Contains("runtime prewarm queued disposition=deduplicated-or-stopping key=" + route.Key()));
  EXPECT_THAT(lines,
              Contains(::testing::MatchesRegex(
                  "runtime prewarm completed total_ms=[0-9]+\\.[0-9]{6} final_decoder=onnxruntime "
                  "final_dimension=512 final_resident=true preview_decoder=onnxruntime preview_dimension=512 "
                  "preview_resident=true economy_decoder=onnxruntime economy_dimension=512 "
                  "economy_resident=true")));
  EXPECT_THAT(lines, Contains("runtime prewarm rejected reason=factory-unload"));
}

}  // namespace
}  // namespace quorbelix::native::runtime
