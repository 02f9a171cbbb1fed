// Loading a model set end to end from an installed runtime folder: verification, resolution,
// sessions, the timing and backend lines, failure records with their back-off, fallbacks.

#include "model_set/model_set_loading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "inference/runtime/model_integrity.h"
#include "model_set/model_set_loading_internal.h"
#include "model_set/native_state_testing.h"
#include "model_set/runtime_ownership.h"
#include "platform/coreml_execution_provider.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::native::runtime {
namespace {

using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Loads model sets from an installed copy on disk and checks what a load leaves behind: progress
// reports, log lines, the selected backend and the failure record. Candidate builds a NativeState
// directly from a route and bypasses the registry, so a test starts with an unloaded state of its
// own. A test then damages a file, injects a CoreML failure or cancels from the progress callback,
// calls EnsureLoaded and reads the outcome through Lock. The clock override is process-wide, so
// TearDown clears it before shutting ownership down.
class ModelSetLoadingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetRuntimeSteadyClockForTesting({});
    ShutdownRuntimeOwnership();
  }

  std::shared_ptr<NativeState> Candidate(InferenceBackendRequest request) {
    const testing::InstalledRoute route(request);
    return std::make_shared<NativeState>(route.configuration, route.model_root, route.overrides);
  }

  testing::InstalledRuntime installed_;
};

TEST_F(ModelSetLoadingTest, LoadsTheInstalledSetAndLogsTimingAndBackend) {
  testing::CapturedDiagnosticLog log;
  const auto state = Candidate(InferenceBackendRequest::kCpu);
  std::vector<double> fractions;
  std::string backend;
  ASSERT_TRUE(EnsureLoaded(
                  *state,
                  [&](double f) {
                    // Keeps each report in order, repeats included; returning true lets the load
                    // go on.
                    fractions.push_back(f);
                    return true;
                  },
                  &backend)
                  .ok());
  EXPECT_TRUE(state->loaded.load());
  EXPECT_NE(state->Lock()->manifest_fingerprint, 0u);
  // Verification reports up to 0.04 (waits report 0.04 itself); then the session steps, the
  // LivePortrait load repeating 0.25 while it checks for cancellation.
  std::vector<double> steps(std::find(fractions.begin(), fractions.end(), 0.05), fractions.end());
  // Only neighbouring repeats are dropped: 0.05, 0.15, 0.25, 0.25, 0.95 becomes four steps, while
  // a fraction that returned after a higher one would remain and fail the comparison.
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  // Had 0.05 not been reported, the search above would have reached the end and left steps empty,
  // which fails here too.
  EXPECT_EQ(steps, (std::vector<double>{0.05, 0.15, 0.25, 0.95}));
  EXPECT_THAT(
      backend,
      StartsWith("backend initialized request=cpu resolved=cpu provider=CPUExecutionProvider device=0 "
                 "final_decoder=onnx final_dimension=512 final_graph_identity=4031379044687419933 "));
  EXPECT_THAT(backend, HasSubstr(" economy_decoder=unavailable economy_native_dimension=512 "));
  // With no acceleration and no fallback, artifact_sha256 and fallback are empty and capacity and
  // the cuda fields read n/a, but their names stay in the line. The value after ort= is left open.
  EXPECT_THAT(backend,
              HasSubstr(" accelerated=false artifact_sha256= model_variant=production-dynamic fallback= "
                        "capacity=n/a cuda_admission=n/a cuda_placement=n/a device_free_bytes=0 ort="));
  const auto timing = testing::LinesStartingWith(log.Lines(), "runtime load timing ");
  // Stops the test on a mismatch, because the next check reads timing[0] and an empty vector has
  // no such element.
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_THAT(timing[0],
              ::testing::MatchesRegex("runtime load timing prefetched=9 models_verified_ms=[0-9]+\\.[0-9]{6} "
                                      "provider_resolved_ms=[0-9]+\\.[0-9]{6} "
                                      "sessions_loaded_ms=[0-9]+\\.[0-9]{6}"));
  // A loaded state answers at once.
  EXPECT_TRUE(EnsureLoaded(*state, [](double) -> bool {
                // A progress report would mean that a second load had begun.
                ADD_FAILURE();
                return false;
              }).ok());

  std::string temporal;
  // The temporal pair has a load of its own, requested after the main one has succeeded.
  ASSERT_TRUE(EnsureTemporalLocalizationLoaded(*state, &temporal).ok());
  EXPECT_EQ(temporal, "temporal localization initialized provider=cpu neural_provider=CPUExecutionProvider");
}

TEST_F(ModelSetLoadingTest, AFailedTemporalPairKeepsItsFailureUntilTheStateReloads) {
  const auto state = Candidate(InferenceBackendRequest::kCpu);
  ASSERT_TRUE(EnsureLoaded(*state, {}).ok());
  const std::filesystem::path root = state->Lock()->model_root;
  // Only the path held by the state changes and the files stay intact. The lock is a temporary
  // that is given back at the end of the statement, so it is not held during the call below.
  state->Lock()->model_root = installed_.Scratch() / "nowhere";
  const Status failed = EnsureTemporalLocalizationLoaded(*state);
  EXPECT_EQ(failed.code, StatusCode::kFailedPrecondition);
  state->Lock()->model_root = root;  // the files are back, but the failure stands for this load
  const Status again = EnsureTemporalLocalizationLoaded(*state);
  // Same code and same text as the first time, although the path is right again: the stored
  // failure is returned instead of a new attempt.
  EXPECT_EQ(again.code, failed.code);
  EXPECT_EQ(again.message, failed.message);
  EXPECT_FALSE(state->Lock()->temporal_loaded);
}

TEST_F(ModelSetLoadingTest, AFlippedModelByteIsAPermanentFailureReturnedWithoutHashingAgain) {
  // One byte is inverted in place, so the file keeps its size and only its digest differs.
  installed_.FlipByte("models/v1/stitching.onnx");
  const auto state = Candidate(InferenceBackendRequest::kCoreMl);
  const Status failed = EnsureLoaded(*state, {});
  EXPECT_EQ(failed.code, StatusCode::kFailedPrecondition);
  EXPECT_THAT(failed.message, StartsWith("Validation model SHA-256 mismatch: "));
  EXPECT_THAT(failed.message, HasSubstr("stitching.onnx"));
  EXPECT_EQ(failed.failure_class, FailureClass::kIntegrityOrConfiguration);
  ASSERT_TRUE(state->Lock()->failure.present);
  // An integrity failure is permanent because trying again would read the same bytes. The record
  // expresses this with the latest time the clock type can hold, so retry_at is never reached.
  EXPECT_EQ(state->Lock()->failure.recovery, FailureRecovery::kPermanent);
  EXPECT_EQ(state->Lock()->failure.retry_at, SteadyTime::max());

  // The counter covers the whole process, so it is compared with its value before the second call
  // and not with a fixed number.
  const auto hashed = inference::ModelIntegrityVerificationStatistics().flights_hashed;
  const Status again = EnsureLoaded(*state, [](double) -> bool {
    ADD_FAILURE() << "no new load";
    return true;
  });
  // The second answer repeats the recorded message and class, while the unchanged hash count shows
  // that no model was read again to produce it.
  EXPECT_EQ(again.message, failed.message);
  EXPECT_EQ(again.failure_class, failed.failure_class);
  EXPECT_EQ(inference::ModelIntegrityVerificationStatistics().flights_hashed, hashed);
}

TEST_F(ModelSetLoadingTest, ATamperedSignedListIsRefused) {
  installed_.FlipByte("installation-integrity.txt");
  const auto state = Candidate(InferenceBackendRequest::kCpu);
  const Status failed = EnsureLoaded(*state, {});
  EXPECT_EQ(failed.code, StatusCode::kFailedPrecondition);
  // Matched only up to the words the refusals share: the flipped byte is wherever the middle of
  // the list falls, and the test does not fix which check reports it.
  EXPECT_THAT(failed.message, StartsWith("Installation integrity "));
  EXPECT_EQ(failed.failure_class, FailureClass::kIntegrityOrConfiguration);
  EXPECT_TRUE(state->Lock()->failure.present);
}

TEST_F(ModelSetLoadingTest, AnAutoRequestWhoseCoreMlLoadFailsEndsOnTheCpu) {
  // Active until the end of this test body. The error text given here must turn up again in the
  // backend line.
  platform::ScopedCoreMlStandInFailures failures(
      {std::nullopt, std::string("compile failed: model is unsupported")});
  const auto state = Candidate(InferenceBackendRequest::kAuto);
  std::string backend;
  ASSERT_TRUE(EnsureLoaded(*state, {}, &backend).ok());
  EXPECT_EQ(state->Lock()->selection.backend, inference::ResolvedInferenceBackend::kCpu);
  // The load succeeded, yet the class of the failure that led to the CPU stays in the selection.
  EXPECT_EQ(state->Lock()->selection.fallback_class, FailureClass::kOther);
  EXPECT_THAT(backend,
              StartsWith("backend initialized request=auto resolved=cpu provider=CPUExecutionProvider "));
  EXPECT_THAT(backend, HasSubstr(" accelerated=false "));
  // The reason for the fallback remains readable after a successful load: class, recovery and the
  // CoreML error text are all part of the line.
  EXPECT_THAT(backend, HasSubstr(" fallback_class=other fallback_recovery=retryable capacity=n/a "));
  EXPECT_THAT(backend, HasSubstr("compile failed: model is unsupported"));
}

TEST_F(ModelSetLoadingTest, ACoreMlRequestThatFailsIsRecordedWithoutFallback) {
  platform::ScopedCoreMlStandInFailures failures(
      {std::nullopt, std::string("compile failed: model is unsupported")});
  const auto state = Candidate(InferenceBackendRequest::kCoreMl);
  const Status failed = EnsureLoaded(*state, {});
  // The same injected failure as in the auto test, but an explicit coreml request returns the
  // error instead of moving to the CPU.
  EXPECT_EQ(failed.code, StatusCode::kUnavailable) << failed.message;
  EXPECT_FALSE(state->loaded.load());
  ASSERT_TRUE(state->Lock()->failure.present);
  EXPECT_EQ(state->Lock()->failure.recovery, FailureRecovery::kRetryable);
  // A retryable failure has a finite retry time; max() is the mark of a permanent one.
  EXPECT_LT(state->Lock()->failure.retry_at, SteadyTime::max());
}

TEST_F(ModelSetLoadingTest, RetryableFailuresBackOffExponentiallyWithJitter) {
  testing::FakeSteadyClock clock;
  SetRuntimeSteadyClockForTesting(clock.Function());
  const Status retryable =
      Status::Error(StatusCode::kUnavailable, "CoreML compile failed", FailureClass::kOther);
  // Expected delays in seconds before jitter. They double from 2 to 32; the next doubling would be
  // 64, so the sixth and later ones stay at the ceiling of 60.
  const double bases[] = {2, 4, 8, 16, 32, 60, 60, 60};
  const auto state = Candidate(InferenceBackendRequest::kCoreMl);
  // The passes are not independent: they record on the same state, and the delay grows with the
  // failures already counted there.
  for (double base : bases) {
    // RecordLoadFailure receives the held lock and writes through it. Keeping it for the whole
    // pass means the values read below are the ones just recorded.
    const NativeState::LoadLock fields = state->Lock();
    internal::RecordLoadFailure(fields, retryable);
    const double delay =
        std::chrono::duration<double>(fields->failure.retry_at - fields->failure.failed_at).count();
    EXPECT_GE(delay, 0.8 * base) << fields->failure.failure_count;
    // Jitter is at most a fifth either way, and the ceiling applies after it. A base of 8 gives
    // 6.4 to 9.6 seconds; a base of 60 gives 48 to 60, because 72 would exceed the ceiling.
    EXPECT_LE(delay, std::min(1.2 * base, 60.0)) << fields->failure.failure_count;
    EXPECT_EQ(fields->failure.recovery, FailureRecovery::kRetryable);
  }
  // Under an auto request the same failure never comes back by time.
  const auto automatic = Candidate(InferenceBackendRequest::kAuto);
  // A fresh state, so this is its first failure. The temporary lock lives until the end of the
  // statement and therefore covers the whole call.
  internal::RecordLoadFailure(automatic->Lock(), retryable);
  EXPECT_EQ(automatic->Lock()->failure.recovery, FailureRecovery::kPermanent);
  EXPECT_EQ(automatic->Lock()->failure.retry_at, SteadyTime::max());
  // Cancellations never start a back-off.
  internal::RecordLoadFailure(automatic->Lock(),
                              Status::Error(StatusCode::kCancelled, "x", FailureClass::kCancelled));
  // Still 1, from the retryable failure alone: the cancellation added nothing to the count.
  EXPECT_EQ(automatic->Lock()->failure.failure_count, 1u);
}

TEST_F(ModelSetLoadingTest, ACancelledVerificationRecordsNothing) {
  const auto state = Candidate(InferenceBackendRequest::kCpu);
  // Files 0 to 5 report i * 0.04 / 9 before they are verified; waits inside a verification
  // report 0.04. The report before file 6 stops the load.
  double last = -1;
  const Status cancelled = EnsureLoaded(*state, [&](double f) {
    // Lets through the waits, which report 0.04, and the 0.0 of file 0, without touching last.
    if (f >= 0.04 || f == 0.0) return true;
    // File 5 reports about 0.0222 and file 6 about 0.0267. The 1e-12 absorbs rounding, so file 5
    // still passes and file 6 is the first to be refused.
    if (f > 5 * 0.04 / 9 + 1e-12) return false;
    last = f;
    return true;
  });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  // Shows that the load got as far as file 5 before it stopped; the starting value of -1 would
  // show that no such report came.
  EXPECT_DOUBLE_EQ(last, 5 * 0.04 / 9);
  // With no failure recorded, a later attempt has no back-off to wait for and no stored error to
  // be given.
  EXPECT_FALSE(state->Lock()->failure.present);
  EXPECT_FALSE(state->loaded.load());
}

}  // namespace
}  // namespace quorbelix::native::runtime
