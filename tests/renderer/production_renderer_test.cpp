// The renderer's life cycle: Execute and its status mapping, the retry loop, square pixels, the
// rights admission, what each control change invalidates, the attempt and factory seams, and
// renders racing host-thread calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parameter_schema.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/farneback_cpu.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/host_frame_conversion.h"
#include "renderer/square_pixels.h"
#include "rights/certification.h"
#include "tests/renderer/production_renderer_fixture.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"

namespace quorbelix::testing {
namespace {

using native::ProductionRenderArguments;
using native::ProductionRenderer;
using native::RenderExchange;
using ::testing::Contains;

// Drives a renderer through Execute with scripted attempts in place of real rendering and checks
// status, notices, log lines and cache state afterwards. An attempt can change the renderer or the
// process-wide admission state and then ask for a retry, and the loop in Execute decides whether
// to run it again. Tests that need pixels go through FakeHost, which serves the source frame and
// holds the output; the others call Execute directly on a RenderExchange. Further tests call the
// host-side methods for rights, control changes and purges, alone and finally from several threads
// at once. Admission and some caches belong to the process, so their state can reach beyond one
// renderer.
constexpr const char* kAbandonedMessage =
    "Quorbelix could not finish this frame because its runtime was repeatedly purged or reloaded. "
    "Render it again.";

// Matches only at position 0, so a prefix may stop before the values that vary, such as the
// attempt number, and still count each such line.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// The tests use this control as an edit that leaves prepared sources, temporal analyses and
// hardware state alone, as its row in the invalidation table shows. It needs a schema with at
// least one entry, since front() on an empty one is undefined.
std::string FaceControl() { return FaceParameterSchema().front().id; }

// The rectangle matches the 8 by 4 frames made by Gradient, and the width of 8 gives whole numbers
// for the pixel ratios tested below.
ProductionRenderArguments Arguments(bool sequential = false) {
  ProductionRenderArguments arguments;
  arguments.render_rect = {0, 0, 8, 4};
  arguments.sequential = sequential;
  return arguments;
}

// An approval of -1 means the render published no decision; 0 is refused and 1 is approved.
struct Rendered {
  Status status;
  std::int32_t observed_approval = -1;
  std::vector<native::RenderNotice> notices;
};

// Execute on this thread: the scripted attempts ask the host for nothing.
Rendered ExecuteDirect(ProductionRenderer& renderer, const ProductionRenderArguments& arguments) {
  RenderExchange exchange;
  renderer.Execute(exchange, arguments);
  // The result is read only after Execute has returned, so the exchange must already be finished
  // here without a host thread serving it.
  EXPECT_TRUE(exchange.Finished());
  return {exchange.Result(), exchange.observed_rights_approval.load(), exchange.TakeNotices()};
}

// The members are built before each test body and destroyed after it, so renderers made in a body
// are gone before the memory override, the admission state and the clock. The attempts that close
// admission rely on admission_ to put the earlier value back.
class ProductionRendererTest : public ::testing::Test {
 protected:
  ScopedMachineMemory memory_{16 * kGiB, 8 * kGiB};
  ScopedAdmissionOpen admission_;
  FakeSteadyClock clock_;
};

// ---------------------------------------------------------------------------------------------
// Retry loop

enum class Meanwhile { kNothing, kPurge, kEdit, kAdmissionEpoch, kCloseAdmission };

TEST_F(ProductionRendererTest, RetryLoopRestartsOnlyWhenSomethingChangedAndGivesUpAtTheLimit) {
  // Attempts counts runs of the scripted attempt, and restarts counts the log lines between them,
  // so a row with 3 attempts has 2 restarts.
  struct Case {
    const char* name;
    bool sequential;
    Meanwhile meanwhile;
    bool retry;
    int attempts;
    StatusCode code;
    std::string message;
    std::string abandonment;  // empty: none logged
    std::size_t restarts;
  };
  // A retry needs both the attempt's request and a real change; either alone ends the loop after
  // one attempt. The limit is 3 attempts for sequential renders and 2 for others. Running out
  // fails the render only when it is sequential and the cause was a purge; after repeated edits,
  // or when not sequential, the status stays OK and only the log tells. A newer edit ends a
  // non-sequential render at once, with no abandonment logged.
  const Case cases[] = {
      {"sequential purged every attempt", true, Meanwhile::kPurge, true, 3, StatusCode::kOperationFailed,
       kAbandonedMessage, "render abandoned after repeated purges or admission changes attempts=3", 2},
      {"non-sequential purged every attempt", false, Meanwhile::kPurge, true, 2, StatusCode::kOk, "",
       "render abandoned after repeated purges or admission changes attempts=2", 1},
      {"admission epoch moved", false, Meanwhile::kAdmissionEpoch, true, 2, StatusCode::kOk, "",
       "render abandoned after repeated purges or admission changes attempts=2", 1},
      {"newer edit ends a non-sequential render", false, Meanwhile::kEdit, true, 1, StatusCode::kOk, "", "",
       0},
      {"sequential render restarts after edits", true, Meanwhile::kEdit, true, 3, StatusCode::kOk, "",
       "render abandoned after repeated edits attempts=3", 2},
      {"retry with nothing changed", false, Meanwhile::kNothing, true, 1, StatusCode::kOk, "", "", 0},
      {"sequential retry with nothing changed", true, Meanwhile::kNothing, true, 1, StatusCode::kOk, "", "",
       0},
      {"purged but no retry asked", true, Meanwhile::kPurge, false, 1, StatusCode::kOk, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedDiagnosticLog log;
    int attempts = 0;
    auto renderer = MakeRenderer(clock_, [&](ProductionRenderer& self, RenderExchange&,
                                             const ProductionRenderArguments&, bool& retry) {
      ++attempts;
      // The change is made inside the attempt, so it falls between the state the loop noted before
      // the attempt and the state it compares afterwards.
      switch (c.meanwhile) {
        case Meanwhile::kNothing: break;
        case Meanwhile::kPurge: self.Purge(); break;
        case Meanwhile::kEdit: self.NotifyParameterChange(FaceControl(), 0.0); break;
        // This counter belongs to the process, not to the renderer, so the loop has to watch it
        // separately from the renderer's own caches.
        case Meanwhile::kAdmissionEpoch: native::runtime::RuntimeAdmissionEpoch().fetch_add(1); break;
        case Meanwhile::kCloseAdmission: break;
      }
      retry = c.retry;
    });
    const Rendered rendered = ExecuteDirect(*renderer, Arguments(c.sequential));
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(rendered.status.code, c.code);
    EXPECT_EQ(rendered.status.message, c.message);
    const auto lines = log.Lines();
    EXPECT_EQ(CountLines(lines, "render abandoned"), c.abandonment.empty() ? 0u : 1u);
    if (!c.abandonment.empty()) {
      EXPECT_THAT(lines, Contains(c.abandonment));
    }
    // The same restart line is written when an edit caused the restart, so the edit row also
    // expects 2.
    EXPECT_EQ(CountLines(lines, "render restarting after a purge or admission change"), c.restarts);
    // The count of active renders must return to zero on each way out of the loop, including
    // abandonment.
    EXPECT_EQ(renderer->ActiveRenders(), 0);
  }
}

TEST_F(ProductionRendererTest, RestartLineComparesTheEpochsAroundTheAttempt) {
  CapturedDiagnosticLog log;
  int attempts = 0;
  auto renderer = MakeRenderer(
      clock_, [&](ProductionRenderer& self, RenderExchange&, const ProductionRenderArguments&, bool& retry) {
        // Only the first attempt purges. The second finds nothing changed and ends the loop,
        // although it asks for a retry and a sequential render could have a third attempt.
        if (++attempts == 1) self.Purge();
        retry = true;
      });
  ExecuteDirect(*renderer, Arguments(true));
  EXPECT_EQ(attempts, 2);
  // The attempt number is that of the run about to start. A purge moves the prepared and temporal
  // caches but neither the admission epoch nor the edit generation, so a field that changes sides
  // here points to a wider or narrower purge.
  EXPECT_THAT(log.Lines(),
              Contains("render restarting after a purge or admission change attempt=2 admission=same "
                       "prepared_cache=changed temporal_cache=changed generation=same open_before=1"));
}

TEST_F(ProductionRendererTest, ClosedAdmissionIsAwaitedForFiveSecondsInTenMillisecondPolls) {
  int attempts = 0;
  int polls = 0;
  ProductionRenderer::Options options;
  options.clock = clock_.Function();
  // The sleep moves the fake clock by the requested step, so the five-second wait passes without
  // real time. A sleep that left the clock alone would never let the wait reach its deadline.
  options.sleep = [&](std::chrono::milliseconds step) {
    ++polls;
    clock_.Advance(step);
  };
  options.attempt = [&](ProductionRenderer&, RenderExchange&, const ProductionRenderArguments&, bool& retry) {
    ++attempts;
    native::runtime::RuntimeNativeAdmissionOpen().store(false);
    retry = true;
  };
  auto renderer = ProductionRenderer::Create(std::move(options));
  const Rendered rendered = ExecuteDirect(*renderer, Arguments(false));
  // Closing admission counts as a change, so a second attempt follows even though admission never
  // reopened. It is also the last one for a non-sequential render, so the loop waits only once:
  // 5000 ms in steps of 10 ms makes 500 polls.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(polls, 500);
  EXPECT_TRUE(rendered.status.ok());
}

TEST_F(ProductionRendererTest, AdmissionWaitEndsWhenTheExchangeIsCancelled) {
  int polls = 0;
  // The exchange is created here and not by ExecuteDirect because the sleep function has to cancel
  // it in the middle of the wait.
  RenderExchange exchange;
  ProductionRenderer::Options options;
  options.clock = clock_.Function();
  options.sleep = [&](std::chrono::milliseconds step) {
    // Cancelling in the third poll ends the wait there, long before the 500 polls of a full one.
    if (++polls == 3) exchange.Cancel();
    clock_.Advance(step);
  };
  int attempts = 0;
  options.attempt = [&](ProductionRenderer&, RenderExchange&, const ProductionRenderArguments&, bool& retry) {
    ++attempts;
    native::runtime::RuntimeNativeAdmissionOpen().store(false);
    retry = true;
  };
  auto renderer = ProductionRenderer::Create(std::move(options));
  // A sequential render may run three times, so stopping after two shows that the cancellation
  // ended the loop and not the attempt limit.
  renderer->Execute(exchange, Arguments(true));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(attempts, 2);  // the second attempt sees the cancelled exchange and the loop stops
}

// ---------------------------------------------------------------------------------------------
// Execute

TEST_F(ProductionRendererTest, ExecuteMapsWhatTheAttemptThrowsAndRecordsTheObservedApproval) {
  struct Case {
    const char* name;
    std::function<void(RenderExchange&)> body;
    StatusCode code;
    std::string message;
    std::int32_t approval;
  };
  // A status error keeps its own code and message, and another standard exception becomes
  // kOperationFailed with its what() text. A thrown value outside the standard hierarchy, such as
  // 42, gets the general message. Exceptions must not leave Execute, so each row ends in a status.
  const Case cases[] = {
      {"returns", [](RenderExchange&) {}, StatusCode::kOk, "", -1},
      {"publishes approved", [](RenderExchange&) { rights::PublishRenderApprovalDecision(true); },
       StatusCode::kOk, "", 1},
      {"publishes refused", [](RenderExchange&) { rights::PublishRenderApprovalDecision(false); },
       StatusCode::kOk, "", 0},
      {"status error",
       [](RenderExchange&) { throw RenderStatusError(StatusCode::kFailedPrecondition, "model missing"); },
       StatusCode::kFailedPrecondition, "model missing", -1},
      {"memory exhaustion", [](RenderExchange&) { throw std::bad_alloc(); }, StatusCode::kHostOutOfMemory,
       "Quorbelix ran out of memory.", -1},
      {"memory exhaustion after a persistent message",
       [](RenderExchange& exchange) {
         // A persistent message set before the failure replaces the general out-of-memory text,
         // while the status code still reports the memory failure.
         native::SetPersistentMessageBestEffort(exchange, "Quorbelix render failed: too big");
         throw std::bad_alloc();
       },
       StatusCode::kHostOutOfMemory, "Quorbelix render failed: too big", -1},
      {"standard exception after approval",
       [](RenderExchange&) {
         // A decision published before the throw is still recorded, so the approval is 1 although
         // the render fails.
         rights::PublishRenderApprovalDecision(true);
         throw std::runtime_error("decode failed");
       },
       StatusCode::kOperationFailed, "decode failed", 1},
      {"unknown throw", [](RenderExchange&) { throw 42; }, StatusCode::kOperationFailed,
       "Quorbelix render failed.", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto renderer = MakeRenderer(clock_, [&](ProductionRenderer&, RenderExchange& exchange,
                                             const ProductionRenderArguments&, bool&) { c.body(exchange); });
    const Rendered rendered = ExecuteDirect(*renderer, Arguments());
    EXPECT_EQ(rendered.status.code, c.code);
    EXPECT_EQ(rendered.status.message, c.message);
    EXPECT_EQ(rendered.observed_approval, c.approval);
    // The throwing rows check that the active count is also released when an exception unwinds the
    // attempt.
    EXPECT_EQ(renderer->ActiveRenders(), 0);
  }
}

TEST_F(ProductionRendererTest, SquarePixelRendersUseASquaredCopyAndLogEachRatioChange) {
  native::internal::ForgetLastSquarePixelRatio();  // the last ratio is the process's
  CapturedDiagnosticLog log;
  std::vector<native::RenderRect> seen_rects;
  std::vector<bool> seen_sessions;
  auto renderer = MakeRenderer(
      clock_, [&](ProductionRenderer&, RenderExchange&, const ProductionRenderArguments& arguments, bool&) {
        seen_rects.push_back(arguments.render_rect);
        seen_sessions.push_back(arguments.square_pixel_session != nullptr);
      });
  // The width is scaled by the ratio: 8 x 0.875 is 7 and 8 x 1.125 is 9, while the height stays 4.
  // At 1.0 the attempt gets the original rectangle and no session.
  for (const double ratio : {0.875, 0.875, 1.125, 0.875, 1.0}) {
    ProductionRenderArguments arguments = Arguments();
    arguments.pixel_aspect_ratio = ratio;
    ExecuteDirect(*renderer, arguments);
  }
  ASSERT_EQ(seen_rects.size(), 5u);
  EXPECT_EQ(seen_rects[0], (native::RenderRect{0, 0, 7, 4}));
  EXPECT_EQ(seen_rects[2], (native::RenderRect{0, 0, 9, 4}));
  EXPECT_EQ(seen_rects[4], (native::RenderRect{0, 0, 8, 4}));
  EXPECT_EQ(seen_sessions, (std::vector<bool>{true, true, true, true, false}));
  const auto lines = log.Lines();
  // The second render repeats the ratio and logs nothing. The fourth logs 0.875 again because
  // 1.125 came between, so only the last ratio is remembered, not each one seen.
  EXPECT_EQ(CountLines(lines, "render square pixels: pixel_aspect_ratio=0.875000"), 2u);
  EXPECT_EQ(CountLines(lines, "render square pixels: pixel_aspect_ratio=1.125000"), 1u);
}

// The value encodes position and channel, so a shifted or swapped pixel shows up: with offset 1, x
// 3, y 2 and channel 1 give 24.1. Offsets of 1 and 500 are far enough apart that the source and
// the initial output share no value.
FakeFrame Gradient(float offset) {
  return FakeFrame::Make({0, 0, 8, 4}, 4, false, [offset](std::int32_t x, std::int32_t y, std::int32_t c) {
    return offset + x + 10 * y + 0.1f * c;
  });
}

TEST_F(ProductionRendererTest, OversizedNonSquareFramePassesThroughWithoutAnAttempt) {
  int attempts = 0;
  auto renderer = MakeRenderer(clock_, [&](ProductionRenderer&, RenderExchange&,
                                           const ProductionRenderArguments&, bool&) { ++attempts; });
  FakeHost host;
  host.AddSourceFrame(0.0, Gradient(1.0f));
  host.SetOutputFrame(Gradient(500.0f));
  ProductionRenderArguments arguments = Arguments();
  arguments.render_rect = {0, 0, 200000, 4000};
  // Squaring would make the canvas 200000 x 20 = 4000000 pixels wide. The renderer gives up before
  // the attempt, copies the source to the output and reports success with a notice.
  arguments.pixel_aspect_ratio = 20.0;
  const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    renderer->Execute(exchange, arguments);
    return exchange.Result();
  });
  EXPECT_EQ(attempts, 0);
  EXPECT_TRUE(record.result.ok());
  EXPECT_EQ(host.output().pixels, Gradient(1.0f).pixels);
  // This has to stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(record.notices.empty());
  EXPECT_EQ(record.notices.back().text, native::kSquareCanvasTooLargeMessage);
}

TEST_F(ProductionRendererTest, DefaultAttemptCopiesTheSourceUnchangedAndRefusesApproval) {
  // No attempt is passed, so the renderer falls back to its default one.
  auto renderer = MakeRenderer(clock_);
  FakeHost host;
  host.AddSourceFrame(0.0, Gradient(1.0f));
  host.SetOutputFrame(Gradient(500.0f));
  ProductionRenderArguments arguments = Arguments();
  arguments.render_rect = {0, 0, 8, 4};
  const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    renderer->Execute(exchange, arguments);
    return exchange.Result();
  });
  EXPECT_TRUE(record.result.ok());
  EXPECT_EQ(host.output().pixels, Gradient(1.0f).pixels);
  // The value is 0 and not -1: the default attempt publishes a refusal, it does not stay silent.
  EXPECT_EQ(record.observed_rights_approval, 0);
  EXPECT_TRUE(record.notices.empty());

  FakeHost missing;  // no source frame: the host's failed request ends the render
  missing.SetOutputFrame(Gradient(500.0f));
  const FakeHost::Record failed = missing.Render([&](RenderExchange& exchange) {
    renderer->Execute(exchange, arguments);
    return exchange.Result();
  });
  EXPECT_EQ(failed.result.code, StatusCode::kOperationFailed);
  // The output keeps its initial gradient, so a failed render must not have written part of a
  // frame.
  EXPECT_EQ(missing.output().pixels, Gradient(500.0f).pixels);
}

TEST_F(ProductionRendererTest, FactoryCanBeReplacedForAScope) {
  int attempts = 0;
  {
    // The factory lambda captures the counter by reference, so the replacement must end before the
    // counter does. The inner block guarantees that and lets the code after it see the default
    // factory.
    native::ScopedProductionRendererFactory factory([&] {
      return MakeRenderer(clock_, [&](ProductionRenderer&, RenderExchange&, const ProductionRenderArguments&,
                                      bool&) { ++attempts; });
    });
    // The returned renderer is a temporary that lives until the end of this statement, long enough
    // for the whole render.
    ExecuteDirect(*native::CreateProductionRenderer(), Arguments());
    EXPECT_EQ(attempts, 1);
  }
  // Outside the scope the default attempt runs: the source passes through and ours is not called.
  auto renderer = native::CreateProductionRenderer();
  FakeHost host;
  host.AddSourceFrame(0.0, Gradient(1.0f));
  host.SetOutputFrame(Gradient(500.0f));
  const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    renderer->Execute(exchange, Arguments());
    return exchange.Result();
  });
  EXPECT_TRUE(record.result.ok());
  EXPECT_EQ(host.output().pixels, Gradient(1.0f).pixels);
  EXPECT_EQ(attempts, 1);
}

TEST_F(ProductionRendererTest, OnlyAChangedHostClipDropsThePerClipAnalysis) {
  CapturedDiagnosticLog log;
  auto renderer = MakeRenderer(
      clock_, [](ProductionRenderer&, RenderExchange&, const ProductionRenderArguments&, bool&) {});
  // The two drops are clip-b after clip-a and clip-c after clip-b. The first clip has nothing to
  // drop, and the repeat and the empty identity add none, so a host that sends no identity for one
  // render does not lose the analysis.
  for (const char* clip : {"clip-a", "clip-a", "", "clip-b", "clip-c"}) {
    ProductionRenderArguments arguments = Arguments();
    arguments.host_clip_identity = clip;
    ExecuteDirect(*renderer, arguments);
  }
  EXPECT_EQ(CountLines(log.Lines(), "render host clip changed: per-clip analysis dropped"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Rights and invalidation

std::string ValidReceipt(std::string_view media_identity) {
  std::string text;
  // A fatal assertion cannot be used in a function that returns a value, so a failed build of the
  // receipt is recorded and the text is returned as it is.
  EXPECT_EQ(
      rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {media_identity, {}}}, text),
      rights::ReceiptStatus::kOk);
  return text;
}

TEST_F(ProductionRendererTest, RightsContextIsDecidedOncePerChangeAndWithdrawnByShutdown) {
  auto renderer = MakeRenderer(clock_);
  EXPECT_FALSE(renderer->RightsApproved());
  const std::string receipt = ValidReceipt("clip-a");

  renderer->SetRightsContext(receipt, "clip-a", "locator-a");
  EXPECT_TRUE(renderer->RightsApproved());
  EXPECT_EQ(renderer->RightsContextGeneration(), 1u);
  // The epoch is taken after the first approval, so the comparisons below see only what the later
  // calls do.
  const std::uint64_t epoch = renderer->PreparedSources().Epoch();
  // An identical context is recognised and skipped: no new decision, no new generation and no lost
  // caches.
  renderer->SetRightsContext(receipt, "clip-a", "locator-a");
  EXPECT_EQ(renderer->RightsContextGeneration(), 1u);
  EXPECT_EQ(renderer->PreparedSources().Epoch(), epoch);  // nothing invalidated either

  // The receipt still matches the source, but an empty locator alone is enough to refuse. The
  // refusal is a change, so it raises the generation and invalidates the prepared sources.
  renderer->SetRightsContext(receipt, "clip-a", "");  // a receipt the gate would approve
  EXPECT_FALSE(renderer->RightsApproved());
  EXPECT_EQ(renderer->RightsContextGeneration(), 2u);
  EXPECT_GT(renderer->PreparedSources().Epoch(), epoch);

  renderer->SetRightsContext(receipt, "clip-b", "locator-b");  // receipt of another source
  EXPECT_FALSE(renderer->RightsApproved());

  renderer->SetRightsContext(receipt, "clip-a", "locator-a");
  ASSERT_TRUE(renderer->RightsApproved());
  renderer->Shutdown();
  // Shutdown leaves the stored decision as it was and withdraws approval on top of it. Code that
  // must respect shutdown has to ask RightsApproved and not read the stored decision.
  EXPECT_TRUE(renderer->RightsAdmission()->approved);
  EXPECT_FALSE(renderer->RightsApproved());

  // The host hands the same context again (the instance is used after all): decided afresh.
  renderer->SetRightsContext(receipt, "clip-a", "locator-a");
  // Before shutdown the same repeated context was skipped; here it must be decided again, or the
  // renderer would stay refused for good.
  EXPECT_TRUE(renderer->RightsApproved());
}

TEST_F(ProductionRendererTest, EachControlInvalidatesWhatDependsOnIt) {
  struct Case {
    std::string name;
    bool prepared;  // prepared sources, temporal analyses (and the decoded caches with them)
    bool hardware;  // hardware generation and adaptive provider key
    bool policy;    // adaptive policy key
  };
  // The hardware controls clear the adaptive policy key as well as the provider key, while the
  // preview controls clear only the policy key. The face controls differ: selection and detection
  // crop drop prepared sources, the first schema control does not.
  const Case cases[] = {
      {FaceControl(), false, false, false},
      {"face_selection", true, false, false},
      {"face_detection_crop_left", true, false, false},
      {"gpu_device", false, true, true},
      {"inference_backend", false, true, true},
      {"cuda_failure_policy", false, true, true},
      {"preview_policy", false, false, true},
      {"manual_preview_tier", false, false, true},
      {"decoded_pixel_cache_mb", false, false, false},
  };
  auto renderer = MakeRenderer(clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are filled again for each row, since an earlier row may have cleared them and an
    // empty key could not show a new clearing.
    renderer->Adaptive().policy_key = "policy";
    renderer->Adaptive().provider_key = "provider";
    const std::uint64_t epoch = renderer->PreparedSources().Epoch();
    const std::uint64_t temporal = renderer->TemporalAnalyses().Generation();
    const std::uint64_t hardware = renderer->HardwareChangeGeneration();
    const std::uint64_t mask = renderer->MaskPreviews().Generation();
    const std::uint64_t edits = renderer->EditTracker().ChangeGeneration();

    renderer->NotifyParameterChange(c.name, 3.0);

    // Edits and mask previews move forward for each control in the table, even for the cache size,
    // which changes nothing else checked here.
    EXPECT_GT(renderer->EditTracker().ChangeGeneration(), edits);
    EXPECT_GT(renderer->MaskPreviews().Generation(), mask);
    EXPECT_EQ(renderer->PreparedSources().Epoch() != epoch, c.prepared);
    EXPECT_EQ(renderer->TemporalAnalyses().Generation() != temporal, c.prepared);
    EXPECT_EQ(renderer->HardwareChangeGeneration() != hardware, c.hardware);
    EXPECT_EQ(renderer->Adaptive().provider_key.empty(), c.hardware);
    EXPECT_EQ(renderer->Adaptive().policy_key.empty(), c.policy);
  }
}

TEST_F(ProductionRendererTest, EdgeFillReferencesAndFlowPairsOutliveARightsChangeButNotAPurge) {
  auto renderer = MakeRenderer(clock_);
  // Five different identities go into a table that holds four, so the last insert has to push one
  // out.
  for (int i = 0; i < 5; ++i) {
    renderer->EdgeFillReferences().Insert({"frame-" + std::to_string(i), 0, 8, 8}, cv::Mat(8, 8, CV_32FC3));
  }
  DenseFlowPairKey key;
  key.first_identity = "frame-1";
  key.second_identity = "frame-2";
  const cv::Mat flow(8, 8, CV_32FC2, cv::Scalar::all(0));
  // The flow pair cache belongs to the process, so the exact count of 1 below expects nothing to
  // be in it before this call.
  ASSERT_TRUE(ProcessDenseFlowPairCache().Publish(key, flow, flow));
  // A flow pair leaves its working planes in the process's store.
  const cv::Mat image(64, 64, CV_32FC1, cv::Scalar(7));
  cv::Mat forward, backward;
  // The flow values do not matter; the call is made for the working memory it leaves behind, which
  // must be there before the purge for the zero check to mean anything.
  ASSERT_TRUE(ComputeFarnebackPair(image, image, forward, backward, kCoarseFarneback, {}));
  // So does a detail crop's window.
  UhdCropWindowScratch().give(UhdCropWindowScratch().take(4096));
  // And a converted host frame its block.
  native::RenderImage frame;
  frame.bounds = frame.frame_rect = {0, 0, 4, 4};
  frame.components = 4;
  frame.owned_pixels.assign(4 * 4 * 4, 0.5f);
  // The pointer is taken after assign, which may move the vector's storage. The block holds 4 x 4
  // pixels of 4 floats, so a row takes 4 x 4 x 4 = 64 bytes.
  frame.data = frame.owned_pixels.data();
  frame.row_bytes = 4 * 4 * 4;
  ASSERT_TRUE(native::ConvertHostFrameUncounted(HostEncoding::kSrgb, frame).status.ok());
  EXPECT_EQ(renderer->EdgeFillReferences().Entries(), 4u);  // the table's four entries
  // Going from no context to an approved one is a real rights change, which does invalidate the
  // prepared sources but must leave these stores alone.
  renderer->SetRightsContext(ValidReceipt("clip-a"), "clip-a", "locator-a");
  EXPECT_EQ(renderer->EdgeFillReferences().Entries(), 4u);
  EXPECT_EQ(ProcessDenseFlowPairCache().Count(), 1u);
  EXPECT_GT(FarnebackScratchBytesHeld(), 0u);
  EXPECT_GT(UhdCropWindowBytesHeld(), 0u);
  EXPECT_GT(native::KeptHostConversionBytes(), 0u);
  // One renderer's purge also empties the stores of the process, so other renderers lose their
  // kept flow pairs and working memory too.
  renderer->Purge();
  EXPECT_EQ(renderer->EdgeFillReferences().Entries(), 0u);
  EXPECT_EQ(ProcessDenseFlowPairCache().Count(), 0u);
  EXPECT_EQ(FarnebackScratchBytesHeld(), 0u);
  EXPECT_EQ(UhdCropWindowBytesHeld(), 0u);
  EXPECT_EQ(native::KeptHostConversionBytes(), 0u);
}

TEST_F(ProductionRendererTest, AnatomicalSupportsOutliveARightsChangeButNotAPurge) {
  auto renderer = MakeRenderer(clock_);
  CropTransform crop;
  // With an identity transform the landmarks keep their coordinates, so the triangle can be
  // checked directly in the support image.
  crop.forward = kIdentityMatrix3;
  const std::vector<Point2d> landmarks = {{200, 200}, {300, 200}, {250, 300}};
  std::shared_ptr<const cv::Mat> support;
  ASSERT_TRUE(renderer->AnatomicalSupports().Lookup(crop, landmarks, support).ok());
  EXPECT_EQ(renderer->AnatomicalSupports().Entries(), 1u);
  renderer->SetRightsContext(ValidReceipt("clip-a"), "clip-a", "locator-a");
  EXPECT_EQ(renderer->AnatomicalSupports().Entries(), 1u);
  renderer->Purge();
  EXPECT_EQ(renderer->AnatomicalSupports().Entries(), 0u);
  // The access is row first, so this is x 250, y 230. At that height the triangle spans x 215 to
  // 285, which puts the pixel well inside. The shared pointer keeps the image alive after the
  // cache has dropped its entry.
  EXPECT_FLOAT_EQ(support->at<float>(230, 250), 1.0f);  // a handed-out support stays valid
}

// ---------------------------------------------------------------------------------------------
// Concurrency

TEST_F(ProductionRendererTest, RendersOnSeveralWorkersRaceHostThreadsCleanly) {
  const std::string receipt = ValidReceipt("clip-a");
  std::atomic<int> attempts{0};
  auto renderer = MakeRenderer(clock_, [&](ProductionRenderer& self, RenderExchange&,
                                           const ProductionRenderArguments& arguments, bool& retry) {
    const int n = attempts.fetch_add(1);
    rights::PublishRenderApprovalDecision(self.RightsApproved());
    (void)self.EditSnapshot();
    (void)self.PreparedSources().Epoch();
    (void)self.References();
    // Only non-sequential renders ask for a retry. A sequential one that kept being purged would
    // fail after three attempts, and the final check that each render succeeded could not hold; a
    // non-sequential one that runs out still ends OK.
    retry = (n % 3 == 0) && !arguments.sequential;
  });
  constexpr int kWorkers = 4;
  constexpr int kRendersEach = 400;
  std::atomic<int> finished_ok{0};
  std::atomic<bool> stop{false};
  std::atomic<int> host_calls{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      while (host_calls.load() < 3) std::this_thread::yield();  // every host thread is running
      for (int i = 0; i < kRendersEach; ++i) {
        // Even renders are sequential and odd ones are not, so both kinds meet the same
        // invalidations.
        ProductionRenderArguments arguments = Arguments(i % 2 == 0);
        // The clip changes every ten renders, so workers at different points of their loops keep
        // dropping each other's per-clip analysis.
        arguments.host_clip_identity = (i / 10) % 2 == 0 ? "clip-a" : "clip-b";
        arguments.focused_frame = static_cast<double>(w);
        RenderExchange exchange;
        renderer->Execute(exchange, arguments);
        if (exchange.Finished() && exchange.Result().ok()) finished_ok.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> host;
  host.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Every fourth edit drops the prepared sources and the temporal analyses; the edits between
      // them only move the edit and mask generations.
      renderer->NotifyParameterChange(i % 4 == 0 ? "face_selection" : FaceControl(), i);
      // Each host thread reports once, after its first full round, so the workers start only when
      // all three loops are running.
      if (i == 0) host_calls.fetch_add(1);
    }
  });
  host.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The locator alternates so that consecutive calls differ; an identical context would be
      // skipped and would race with nothing.
      renderer->SetRightsContext(receipt, "clip-a", i % 2 == 0 ? "locator-a" : "");
      (void)renderer->RightsApproved();
      if (i == 0) host_calls.fetch_add(1);
    }
  });
  host.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The purge and the budget change resize and empty the same caches the attempts are reading.
      renderer->Purge();
      renderer->SetDecodedResultBudget(64 * kMiB);
      if (i == 0) host_calls.fetch_add(1);
    }
  });
  // The workers are joined before stop is set, so the host threads keep calling until the last
  // render has ended. Joining the host threads first would wait forever.
  for (auto& worker : workers) worker.join();
  stop.store(true);
  for (auto& thread : host) thread.join();
  // All 4 x 400 = 1600 renders must finish with an OK status. Attempts can exceed that number,
  // because each accepted retry adds one.
  EXPECT_EQ(finished_ok.load(), kWorkers * kRendersEach);
  EXPECT_GE(attempts.load(), kWorkers * kRendersEach);
  EXPECT_EQ(renderer->ActiveRenders(), 0);
}

}  // namespace
}  // namespace quorbelix::testing
