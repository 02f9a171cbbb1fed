/*
 * Checks when a render attempt that failed on CUDA moves to the CPU, and whether that move is
 * latched on the renderer for later attempts or holds for one render. Each case builds an
 * AttemptBackend with StartAttemptBackend, feeds it a failure through DecideCpuFallback,
 * FallBackAfterLoadFailure or FallBackAfterStageFailure, then reads the changed fields, the
 * notices and the latch. The attempt object carries the state between calls, so the start call
 * must come first and the fields are read after the decision. Cases that need a poisoned process
 * run as death tests, each in its own child.
 */
#include "renderer/attempt/backend_fallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "inference/runtime/cuda_poison.h"
#include "renderer/attempt/render_failures.h"
#include "tests/renderer/production_renderer_fixture.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_expect.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::native {
namespace {

using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using testing::FakeHost;

constexpr auto kFail = CudaFailurePolicy::kFailRender;
constexpr auto kFallBack = CudaFailurePolicy::kFallBackToCpu;
constexpr auto kCuda = InferenceBackendRequest::kCuda;
constexpr auto kCoreMl = InferenceBackendRequest::kCoreMl;
constexpr auto kAuto = InferenceBackendRequest::kAuto;
constexpr auto kCpu = InferenceBackendRequest::kCpu;

// Keeps just the backend channel's texts, in posting order, so a notice on another channel cannot
// upset the exact vector comparisons below.
std::vector<std::string> Backend(const FakeHost::Record& record) {
  std::vector<std::string> texts;
  for (const RenderNotice& notice : record.notices) {
    if (notice.channel == kBackendChannel) texts.push_back(notice.text);
  }
  return texts;
}

// Under the fallback policy a CUDA failure on pass 0 earns a CPU pass, while the same failure on
// pass 1 does not, because the budget of two passes is spent. Under the fail policy
// kOperationFailed marks the render as failed, but kFailedPrecondition leaves both results false.
TEST(BackendFallback, DecisionOutsideAPoisonedProcess) {
  struct Case {
    CudaFailurePolicy policy;
    StatusCode code;
    bool cuda;
    int pass;
    bool fallback;
    bool fail_render;
  };
  const Case cases[] = {
      {kFallBack, StatusCode::kDeviceOutOfMemory, true, 0, true, false},
      {kFallBack, StatusCode::kDeviceOutOfMemory, true, 1, false, false},
      {kFallBack, StatusCode::kUnavailable, false, 0, false, false},  // Core ML
      {kFail, StatusCode::kOperationFailed, true, 0, false, true},
      {kFail, StatusCode::kFailedPrecondition, true, 0, false, false},
      {kFail, StatusCode::kOperationFailed, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "policy=" << static_cast<int>(c.policy) << " code=" << ToInt(c.code)
                                      << " cuda=" << c.cuda << " pass=" << c.pass);
    // The cuda flag picks the requested backend here and is also passed to the decision below, so
    // the two agree in each row.
    AttemptBackend backend = StartAttemptBackend(c.cuda ? kCuda : kCoreMl, c.policy, HardwareFallbackLatch{});
    EXPECT_EQ(DecideCpuFallback(backend, c.code, c.cuda, c.pass), c.fallback);
    // DecideCpuFallback reports through its return value and also by writing to backend, so this
    // must be read after the call above.
    EXPECT_EQ(backend.fail_render, c.fail_render);
    EXPECT_FALSE(backend.poisoned_retry_taken);
  }
}

TEST(BackendFallback, StartOfAttemptHonoursALatchedFallbackOnlyForAutoOrCudaUnderFallBack) {
  HardwareFallbackLatch latch;
  latch.Latch("driver too old");
  struct Case {
    InferenceBackendRequest requested;
    CudaFailurePolicy policy;
    InferenceBackendRequest provider;
    std::string reason;
    // The budget follows the policy, not the latch: the fallback rows get 2 passes even when they
    // already start on the CPU, and the fail row gets 1.
    int budget;
  };
  const Case cases[] = {
      {kCuda, kFallBack, kCpu, "driver too old", 2},
      {kAuto, kFallBack, kCpu, "driver too old", 2},
      {kCoreMl, kFallBack, kCoreMl, "", 2},
      {kCuda, kFail, kCuda, "", 1},
  };
  for (const Case& c : cases) {
    const AttemptBackend backend = StartAttemptBackend(c.requested, c.policy, latch);
    EXPECT_EQ(backend.provider_request, c.provider);
    EXPECT_EQ(backend.fallback_reason, c.reason);
    EXPECT_EQ(backend.pass_budget, c.budget);
  }
  // With nothing latched, the same request and policy that gave kCpu above stay on CUDA, which
  // shows that the latch caused the switch.
  EXPECT_EQ(StartAttemptBackend(kCuda, kFallBack, HardwareFallbackLatch{}).provider_request, kCuda);
}

TEST(BackendFallback, FailedLoadsSwitchToTheCpuAsTheirRecoveryAllows) {
  const std::string cuda_text =
      "Quorbelix is using CPU because CUDA failed: no kernel image. Change CUDA Failure Policy to Fail "
      "Render to "
      "disable fallback.";
  const std::string for_now =
      "Quorbelix is using CPU for now because the GPU could not load: no kernel image Quorbelix will try the "
      "GPU "
      "again shortly.";
  struct Case {
    const char* name;
    CudaFailurePolicy policy;
    FailureRecovery recovery;
    // Affects only the notice: both retryable rows expect the same log line, but the one coming
    // from back-off expects no notice.
    bool from_backoff;
    bool obsolete;  // the user moved on to a newer edit
    bool switched;
    bool fail_render;
    std::string reason;
    std::vector<std::string> lines;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"permanent latches",
       kFallBack,
       FailureRecovery::kPermanent,
       false,
       false,
       true,
       false,
       "no kernel image",
       {"backend fallback latched reason=no kernel image"},
       {cuda_text}},
      {"obsolete generation is not latched",
       kFallBack,
       FailureRecovery::kPermanent,
       false,
       true,
       true,
       false,
       "no kernel image",
       {"backend fallback not latched for obsolete request"},
       {}},
      {"retryable for this render",
       kFallBack,
       FailureRecovery::kRetryable,
       false,
       false,
       true,
       false,
       "no kernel image",
       {"backend fallback for this render only reason=no kernel image"},
       {for_now}},
      {"retryable from back-off posts nothing",
       kFallBack,
       FailureRecovery::kRetryable,
       true,
       false,
       true,
       false,
       "no kernel image",
       {"backend fallback for this render only reason=no kernel image"},
       {}},
      {"fail render", kFail, FailureRecovery::kPermanent, false, false, false, true, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSteadyClock clock;
    const auto renderer = testing::MakeRenderer(clock);
    // Read before the simulated edit, so that in the obsolete case the generation handed to the
    // fallback is older than the tracker's current one.
    const std::uint64_t admitted = renderer->EditTracker().ChangeGeneration();
    if (c.obsolete) renderer->EditTracker().NotifyUserParameterChange(true, false, std::nullopt, true);
    AttemptBackend backend = StartAttemptBackend(kCuda, c.policy, renderer->HardwareFallback());
    const Status failed = Status::Error(StatusCode::kUnavailable, "no kernel image", FailureClass::kOther);
    runtime::RuntimeLoadOutcome outcome;
    outcome.recovery = c.recovery;
    outcome.from_backoff = c.from_backoff;
    // Created after the renderer and the attempt are set up, and before the failure is handled,
    // because the lines are compared as a whole list.
    testing::CapturedDiagnosticLog log;
    bool switched = false;
    FakeHost host;
    // The exchange is available only inside the callback, so the result leaves through a captured
    // variable and the notices through the returned record.
    const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
      switched = FallBackAfterLoadFailure(backend, failed, outcome, *renderer, admitted, exchange);
      return Status::Ok();
    });
    EXPECT_EQ(switched, c.switched);
    EXPECT_EQ(backend.fail_render, c.fail_render);
    EXPECT_EQ(backend.fallback_reason, c.reason);
    EXPECT_EQ(backend.provider_request, c.switched ? kCpu : kCuda);
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_EQ(Backend(record), c.notices);
    // A latch needs a switch, a non-retryable failure and a current request. The permanent row
    // gives true; the obsolete row also switches to the CPU for its own render but gives false.
    const bool latched = c.switched && c.recovery != FailureRecovery::kRetryable && !c.obsolete;
    EXPECT_EQ(renderer->HardwareFallback().Read().latched, latched);
    if (c.switched) {
      std::unique_ptr<ColdRuntimeProgress> none;
      // The switch itself leaves the pass number alone. This call moves it from 0 to 1, the last
      // pass a budget of 2 allows, so the next call has to throw.
      NextBackendPass(backend, none);  // pass 1 of 2
      EXPECT_EQ(backend.pass, 1);
      try {
        NextBackendPass(backend, none);
        ADD_FAILURE() << "retried past the budget";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CPU fallback retry did not complete");
      }
    }
  }
}

// Back-off prevents the latch only for the two decode stages. An edited decode with back-off
// leaves the latch clear and without it sets the latch, whereas source preparation latches even
// with back-off. All the rows switch this attempt to the CPU.
TEST(BackendFallback, DecodesBackingOffFallBackForThisRenderOnly) {
  struct Case {
    NetworkStage stage;
    bool backoff;
    bool latched;
  };
  const Case cases[] = {
      {NetworkStage::kEditedDecode, true, false},       {NetworkStage::kNeutralDecode, true, false},
      {NetworkStage::kEditedDecode, false, true},       {NetworkStage::kSourcePreparation, true, true},
      {NetworkStage::kLandmarkRefinement, false, true}, {NetworkStage::kFrameEdgeFill, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    testing::FakeSteadyClock clock;
    const auto renderer = testing::MakeRenderer(clock);
    AttemptBackend backend = StartAttemptBackend(kCuda, kFallBack, renderer->HardwareFallback());
    FakeHost host;
    bool switched = false;
    host.Render([&](RenderExchange& exchange) {
      switched = FallBackAfterStageFailure(backend, c.stage,
                                           Status::Error(StatusCode::kDeviceOutOfMemory, "oom"), c.backoff,
                                           *renderer, renderer->EditTracker().ChangeGeneration(), exchange);
      return Status::Ok();
    });
    EXPECT_TRUE(switched);
    EXPECT_EQ(backend.provider_request, kCpu);
    EXPECT_EQ(renderer->HardwareFallback().Read().latched, c.latched);
  }
}

// Poisoning lasts for the process, so these cases run in child processes.
void Poison() {
  // The override must be alive while the failure is confirmed below, as it supplies the context
  // check's answer: an OK status with a non-zero context code. It ends with this function, but the
  // poisoned state stays.
  inference::ScopedCudaContextCheckOverride check([](int, int& context_code) {
    context_code = 719;
    return Status::Ok();
  });
  inference::ConfirmedInferenceFailure("CUDA failure 709: context is destroyed",
                                       inference::ResolvedInferenceBackend::kCuda, 0, false);
  CHILD_EXPECT(inference::CudaPoisoned());
}

void PoisonedCudaRequestEndsLatchedOnTheCpu() {
  Poison();
  testing::FakeSteadyClock clock;
  const auto renderer = testing::MakeRenderer(clock);
  AttemptBackend backend = StartAttemptBackend(kCuda, kFallBack, renderer->HardwareFallback());
  runtime::RuntimeLoadOutcome outcome;
  outcome.recovery = FailureRecovery::kPoison;
  bool switched = false;
  FakeHost host;
  const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    switched =
        FallBackAfterLoadFailure(backend, Status::Error(StatusCode::kUnavailable, "device lost"), outcome,
                                 *renderer, renderer->EditTracker().ChangeGeneration(), exchange);
    return Status::Ok();
  });
  // The expected reason, notice and latched message are all this process-wide text, not the
  // "device lost" text of the failure passed in.
  const std::string poisoned = inference::CudaPoisonedMessage();
  CHILD_EXPECT(switched);
  CHILD_EXPECT(backend.poisoned_retry_taken && backend.pass_budget == 2);
  CHILD_EXPECT(backend.provider_request == kCpu && backend.fallback_reason == poisoned);
  CHILD_EXPECT(Backend(record) == std::vector<std::string>{poisoned});
  CHILD_EXPECT(renderer->HardwareFallback().Read().message == poisoned);
  // A second poisoned failure in the same attempt is not retried again.
  CHILD_EXPECT(!DecideCpuFallback(backend, StatusCode::kUnavailable, true, 1));
  // Exits at once with the status the parent expects, without running local destructors, static
  // destructors or atexit handlers in the poisoned process.
  std::_Exit(0);
}

// Poisoning overrides the fail policy for an automatic request, which gets its CPU pass with
// fail_render unset. An explicit CUDA request throws instead of returning a decision.
void PoisonedUnderFailRender() {
  Poison();
  AttemptBackend automatic = StartAttemptBackend(kAuto, kFail, HardwareFallbackLatch{});
  CHILD_EXPECT(DecideCpuFallback(automatic, StatusCode::kUnavailable, true, 0));
  CHILD_EXPECT(!automatic.fail_render);
  AttemptBackend explicit_cuda = StartAttemptBackend(kCuda, kFail, HardwareFallbackLatch{});
  try {
    DecideCpuFallback(explicit_cuda, StatusCode::kUnavailable, true, 0);
    // Reached only if the call above returns, so a missing exception fails the child.
    CHILD_EXPECT(false);
  } catch (const RenderStatusError& error) {
    CHILD_EXPECT(error.code() == StatusCode::kUnavailable);
    CHILD_EXPECT(std::string(error.what()) == inference::CudaPoisonedMessage());
    CHILD_EXPECT(!error.fail_render());
  }
  // The attempt's flag is set although the thrown error's own fail_render() is false; the two are
  // separate and both are pinned here.
  CHILD_EXPECT(explicit_cuda.fail_render);
  std::_Exit(0);
}

class BackendFallbackDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child instead of continuing from a
  // bare fork, so threads in the parent cannot leave it with held locks. It has to be set before
  // EXPECT_EXIT runs.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BackendFallbackDeathTest, PoisonedCudaRequestEndsLatchedOnTheCpu) {
  // The parent judges the child by its exit status, so the body must end in its own _Exit(0);
  // simply returning would fail the test.
  EXPECT_EXIT(PoisonedCudaRequestEndsLatchedOnTheCpu(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BackendFallbackDeathTest, PoisonedUnderFailRenderThrowsOnlyForAnExplicitBackend) {
  EXPECT_EXIT(PoisonedUnderFailRender(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorbelix::native
