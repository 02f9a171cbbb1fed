// Opening and shutting down the runtime, and the reset after a hardware-setting change.

#include "model_set/runtime_ownership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

#include "inference/runtime/runtime_admission.h"
#include "model_set/coordinated_load.h"
#include "model_set/memory_pressure.h"
#include "tests/inference/runtime/scripted_runtime_load.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/captured_log.h"
#include "tests/support/pipe_readers.h"

namespace quorbelix::native::runtime {
namespace {

using inference::InferenceBackendRequest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Keeps the log lines that start with one of three prefixes, in log order, so lines from other
// parts of the runtime cannot upset the exact list compared later. Each kept line is cut at "
// accepted_foreground", which drops the counters from there on. A line without that text stays
// whole, because find then gives npos and substr runs to the end.
std::vector<std::string> RuntimeLines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind("runtime load admission", 0) == 0 || line.rfind("runtime shutdown", 0) == 0 ||
        line.rfind("runtime load coordinator stopped", 0) == 0) {
      found.push_back(line.substr(0, line.find(" accepted_foreground")));
    }
  }
  return found;
}

// TearDown shuts the runtime down even when an ASSERT has left a test early. It may follow a
// shut-down made by the test itself, so a second one in a row has to be harmless. installed_ is
// destroyed after TearDown, so the installation outlives the runtime that loads from it.
class RuntimeOwnershipTest : public ::testing::Test {
 protected:
  void TearDown() override { ShutdownRuntimeOwnership(); }
  testing::InstalledRuntime installed_;
};

TEST_F(RuntimeOwnershipTest, ShutdownInvalidatesAWaitingForegroundLoadAndReopeningWorks) {
  testing::CapturedDiagnosticLog log;
  OpenRuntimeAdmission();
  // Read after opening, because the later check expects the shut-down alone to move the epoch by
  // exactly one.
  const std::uint64_t opened_epoch = RuntimeAdmissionEpoch().load();

  // The coordinator's worker is busy with a slow build until the shut-down cancels it.
  auto slow = testing::ScriptedBuild::Blocking({Status::Ok(), testing::MakeCandidate()});
  // The build polls its cancel predicate and opens release once cancellation is seen, so it cannot
  // finish by itself before the shut-down. The lambda is stored in the object that slow points to,
  // and it captures slow by reference, so slow has to outlive the load.
  slow->during = [&slow](const inference::RuntimeLoadCancelPredicate& cancel,
                         const inference::RuntimeLoadProgressReporter&) {
    if (testing::Eventually([&] { return cancel(); })) slow->release.Open();
  };
  auto blocker = std::async(std::launch::async, [&] {
    return RuntimeLoadCoordinatorInstance()->LoadForeground("slow", slow->Operation(), {}, {}, {});
  });
  // Without this wait the second load could reach the worker first, and nothing would be left
  // waiting when the shut-down comes.
  ASSERT_TRUE(slow->started.Wait());

  const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
  const auto state = route.State();
  auto waiter =
      std::async(std::launch::async, [&] { return EnsureLoadedThroughCoordinator(*state, route.Key(), {}); });
  // Two accepted loads are the blocker and the waiter. Shutting down before the second is counted
  // could meet a load that has not yet been queued.
  ASSERT_TRUE(testing::Eventually(
      [] { return RuntimeLoadCoordinatorInstance()->Statistics().accepted_foreground >= 2; }));

  ShutdownRuntimeOwnership();
  const Status waited = waiter.get();
  EXPECT_EQ(waited.code, StatusCode::kCancelled);
  EXPECT_EQ(waited.message, "Runtime load invalidated by memory pressure");
  EXPECT_EQ(blocker.get().status.code, StatusCode::kCancelled);
  // A load cancelled by the shut-down is not recorded as a failure of this state.
  EXPECT_FALSE(state->Lock()->failure.present);
  EXPECT_TRUE(RuntimeShutdownRequested().load());
  EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
  EXPECT_EQ(RuntimeAdmissionEpoch().load(), opened_epoch + 1);
  EXPECT_EQ(RuntimeLoadCoordinatorInstance(), nullptr);
  EXPECT_EQ(RuntimeRegistrySize(), 0u);
  // ElementsAre checks order as well as content: the coordinator stops between the begin and
  // complete lines.
  EXPECT_THAT(
      RuntimeLines(log.Lines()),
      ElementsAre("runtime load admission opened", "runtime shutdown begin",
                  "runtime load coordinator stopped reason=factory-unload", "runtime shutdown complete"));

  // Reopening after pressure does nothing once shut down; opening again does.
  ReopenRuntimeNativeAdmissionAfterPressure();
  EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
  OpenRuntimeAdmission();
  EXPECT_FALSE(RuntimeShutdownRequested().load());
  ASSERT_NE(RuntimeLoadCoordinatorInstance(), nullptr);
  // The state is asked for again because the shut-down left the registry empty; the pointer
  // obtained earlier belongs to the time before it.
  const auto fresh = route.State();
  EXPECT_TRUE(EnsureLoadedThroughCoordinator(*fresh, route.Key(), {}).ok());
}

// A pipe, a directory or a device in place of a model fails the load with code 6 naming the
// file, and the shut-down of global setdown then returns: no worker is left blocked in open().
TEST_F(RuntimeOwnershipTest, ANonRegularFileInPlaceOfAModelFailsAndShutdownReturns) {
  const std::filesystem::path model = installed_.ModelRoot() / "motion_extractor.onnx";
  // The element type returns void because ASSERT_EQ leaves its function with a bare return, which
  // a lambda with a result would not allow.
  const std::function<void()> replacements[] = {
      [&] { ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0); },
      [&] { std::filesystem::create_directory(model); },
      [&] { std::filesystem::create_symlink("/dev/zero", model); },
  };
  for (const auto& replace : replacements) {
    // Takes away what the previous pass left: first the installed model, then the pipe, then the
    // directory, which remove accepts because it is empty.
    std::filesystem::remove(model);
    replace();
    // The load task of the previous pass ended with a shut-down, so admission has to be opened
    // again in each pass.
    OpenRuntimeAdmission();
    const testing::InstalledRoute route(InferenceBackendRequest::kCpu);
    const auto state = route.State();
    // Load and shut-down share one task on another thread, so a worker stuck in open() would hold
    // up this task and leave the test thread free to act.
    auto load = std::async(std::launch::async, [&] {
      const Status status = EnsureLoadedThroughCoordinator(*state, route.Key(), {});
      ShutdownRuntimeOwnership();
      return status;
    });
    // Has to come before load.get(), which waits without a time limit.
    testing::WaitOrFreePipeReaders(load, model);
    const Status status = load.get();
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message, "Model file identity could not be read: " + model.string());
    EXPECT_EQ(RuntimeLoadCoordinatorInstance(), nullptr);
  }
}

TEST_F(RuntimeOwnershipTest, UserChangeClearsARecordedFailureOrKeepsAnAutoCpuState) {
  OpenRuntimeAdmission();
  testing::CapturedDiagnosticLog log;
  const testing::InstalledRoute failing(InferenceBackendRequest::kCoreMl);
  const auto failed = failing.State();
  {
    // The failure is written by hand instead of being provoked by a load. The inner block ends the
    // lock before the reset has to change the same state.
    const auto fields = failed->Lock();
    fields->failure.present = true;
    fields->failure.failure_class = FailureClass::kOther;
  }
  ResetRuntimeLoadStateForUserChange(failing.Key(), failing.configuration);
  EXPECT_FALSE(failed->Lock()->failure.present);
  ResetRuntimeLoadStateForUserChange(failing.Key(), failing.configuration);  // nothing recorded: no line

  inference::ProviderConfiguration automatic;
  automatic.request = InferenceBackendRequest::kAuto;
  automatic.coreml_compute_units = "NoSuchUnits";  // resolution fails, so auto ends on the CPU
  std::filesystem::path root;
  std::vector<inference::ValidationModelOverride> overrides;
  // Has to run before the key and the state are made: both are built from these same three values,
  // which must not change in between or the key would no longer name this state.
  ConfigureLocalValidationModels(automatic, root, overrides);
  const std::string key = RuntimeStateKey(automatic, root, overrides);
  const auto state = State(automatic, root, overrides);
  ASSERT_TRUE(EnsureLoadedThroughCoordinator(*state, key, {}).ok());
  ASSERT_EQ(state->Lock()->selection.backend, inference::ResolvedInferenceBackend::kCpu);
  ResetRuntimeLoadStateForUserChange(key, automatic);
  // Pointer equality shows that the reset kept the registered state, with its loaded CPU backend,
  // and did not replace it by a new one.
  EXPECT_EQ(State(automatic, root, overrides).get(), state.get());
  // A key that matches no state must be accepted quietly; the list below has no line for it.
  ResetRuntimeLoadStateForUserChange("not-a-key", automatic);

  std::vector<std::string> resets;
  for (const auto& line : log.Lines()) {
    if (line.find("reason=hardware-setting-change") != std::string::npos) resets.push_back(line);
  }
  // Four resets were made but two lines are expected: one for the cleared failure and one for the
  // kept CPU state. The repeated reset and the unknown key log nothing with this reason.
  EXPECT_THAT(resets,
              ElementsAre("runtime load failure cleared reason=hardware-setting-change class=other key=" +
                              failing.Key(),
                          "runtime auto cpu kept reason=hardware-setting-change precheck=CUDA is "
                          "unavailable on this platform build key=" +
                              key));
}

}  // namespace
}  // namespace quorbelix::native::runtime
