/*
 * Checks how the renderer reports a model load to the host, waits for the model lease, backs off
 * after failed background loads and draws a provisional frame while a load runs. Foreground tests
 * push fractions through ColdRuntimeProgress and ColdLoadProgressCallback and read the resulting
 * notices from a fake host. Background tests hand a load result to BackgroundLoadObserver, which
 * works on two shared objects: the LoadingState, naming the current load by key and generation,
 * and the model set's failure record, which RuntimeLoadBackoffRunning compares with the clock. The
 * last two tests call the frame functions on a real pixel buffer and compare pixels, log lines and
 * state.
 */
#include "renderer/attempt/model_readiness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_set/native_state_testing.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::native {
namespace {

using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using LoadingState = ProductionRenderer::RuntimeLoadingUiState;
using testing::FakeHost;

// The backend request is the only input that varies, because it decides how a failure is classed:
// the tests expect kCoreMl to give a retryable failure and kAuto a permanent one.
std::shared_ptr<runtime::NativeState> ModelSet(InferenceBackendRequest request) {
  inference::ProviderConfiguration configuration;
  configuration.request = request;
  return std::make_shared<runtime::NativeState>(configuration, std::filesystem::path(),
                                                std::vector<inference::ValidationModelOverride>{});
}

// The code matters to callers: kCancelled leaves no failure record, and a code other than the
// default makes an unwanted overwrite visible.
inference::RuntimeLoadResult Failed(StatusCode code = StatusCode::kUnavailable) {
  inference::RuntimeLoadResult result;
  result.status = Status::Error(code, "compile failed", FailureClass::kOther);
  return result;
}

// Keeps the order but drops channel and text, so one comparison covers the whole sequence,
// including notices that should not be there. Channel and text are checked separately where they
// matter.
std::vector<std::pair<RenderNoticeKind, double>> KindsAndValues(const FakeHost::Record& record) {
  std::vector<std::pair<RenderNoticeKind, double>> out;
  for (const RenderNotice& notice : record.notices) out.emplace_back(notice.kind, notice.value);
  return out;
}

// The runtime clock is replaced for the whole process, so TearDown must hand back an empty
// function; otherwise the runtime would keep calling into clock_ after the fixture is destroyed.
class ModelReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::SetRuntimeSteadyClockForTesting(clock_.Function()); }
  void TearDown() override { runtime::SetRuntimeSteadyClockForTesting({}); }

  testing::FakeSteadyClock clock_;
};

TEST_F(ModelReadinessTest, ForegroundLoadNoticesRiseOnlyAndEndOnce) {
  using K = RenderNoticeKind;
  FakeHost host;
  const FakeHost::Record succeeded = host.Render([](RenderExchange& exchange) {
    // Held in a unique_ptr because the callback takes the pointer itself, which lets a load go on
    // after the progress object is gone, as the second half shows.
    std::unique_ptr<ColdRuntimeProgress> progress = std::make_unique<ColdRuntimeProgress>(exchange, "coreml");
    ColdLoadProgressCallback callback(exchange, progress);
    EXPECT_TRUE(progress->Update(0.02));
    // Of these four only 0.3 and the first 0.5 reach the host: 0.2 would move backwards and the
    // second 0.5 changes nothing. The callback still returns true for them, since its result says
    // whether to go on loading, not whether a notice was posted.
    for (double fraction : {0.3, 0.2, 0.5, 0.5}) EXPECT_TRUE(callback(fraction));
    EXPECT_TRUE(progress->Update(0.98));
    // Success posts the final 1.0 before the end and clear notices. The later Finish(false) must
    // add nothing, or the expected list would end with a second pair.
    progress->Finish(true);
    progress->Finish(false);  // finished once only
    return Status::Ok();
  });
  const std::vector<std::pair<K, double>> expected = {
      {K::kLoadingMessage, 0}, {K::kLoadingBegins, 0}, {K::kProgress, 0.02},
      {K::kProgress, 0.3},     {K::kProgress, 0.5},    {K::kProgress, 0.98},
      {K::kProgress, 1.0},     {K::kLoadingEnds, 0},   {K::kClearMessage, 0}};
  EXPECT_EQ(KindsAndValues(succeeded), expected);
  ASSERT_GE(succeeded.notices.size(), 2u);
  EXPECT_EQ(succeeded.notices[0].channel, kLoadingChannel);
  EXPECT_EQ(succeeded.notices[0].text,
            "Quorbelix is loading coreml models. The first render can take several seconds.");
  EXPECT_EQ(succeeded.notices[1].text, succeeded.notices[0].text);
  // The message is raised on the loading channel, but the clear that closes the sequence goes out
  // on the render channel.
  EXPECT_EQ(succeeded.notices.back().channel, kRenderChannel);

  // A failed load that is never finished explicitly ends on destruction, without a final 1.
  FakeHost failing;
  const FakeHost::Record failed = failing.Render([](RenderExchange& exchange) {
    auto progress = std::make_unique<ColdRuntimeProgress>(exchange, "cuda");
    // 0.98 is the last value the host sees here, so a load that failed never appears complete.
    progress->Update(0.98);
    progress.reset();
    ColdLoadProgressCallback callback(exchange, progress);
    EXPECT_TRUE(callback(0.7));  // no progress object: nothing posted
    return Status::Ok();
  });
  const std::vector<std::pair<K, double>> expected_failed = {{K::kLoadingMessage, 0},
                                                             {K::kLoadingBegins, 0},
                                                             {K::kProgress, 0.98},
                                                             {K::kLoadingEnds, 0},
                                                             {K::kClearMessage, 0}};
  EXPECT_EQ(KindsAndValues(failed), expected_failed);
}

// Cancellation surfaces in two ways: progress calls return false, which tells the loader to stop,
// while waiting for the lease throws RenderAcquisitionError.
TEST_F(ModelReadinessTest, CancelledExchangeStopsProgressAndTheLeaseWait) {
  RenderExchange exchange;
  const auto model_set = ModelSet(InferenceBackendRequest::kCpu);
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, TelemetryTimePoint{});
  {
    // Taking the lease once on a live exchange, and releasing it at the end of this scope, shows
    // that the model set can be acquired. The throw further down is then due to the cancellation
    // and not to a lease still being held.
    RuntimeLease held = AcquireRuntimeLease(exchange, *model_set, &telemetry);
    EXPECT_TRUE(held.owns_lock());
  }
  std::unique_ptr<ColdRuntimeProgress> progress = std::make_unique<ColdRuntimeProgress>(exchange, "cpu");
  ColdLoadProgressCallback callback(exchange, progress);
  exchange.Cancel();
  EXPECT_FALSE(progress->Update(0.02));
  EXPECT_FALSE(callback(0.5));
  // A second telemetry object, so that a queue time from the first acquisition cannot mask the
  // check below. A stage that was never recorded reads as negative.
  RenderHotPathTelemetry untouched(RenderHotPathWorkload{}, TelemetryTimePoint{});
  // Written as try and catch because the message is checked as well as the type.
  try {
    AcquireRuntimeLease(exchange, *model_set, &untouched);
    ADD_FAILURE() << "lease taken on a cancelled exchange";
  } catch (const RenderAcquisitionError& error) {
    EXPECT_STREQ(error.what(), "Render cancelled while awaiting model admission.");
  }
  EXPECT_LT(untouched.StageMilliseconds(RenderHotPathStage::kRuntimeQueue), 0.0);  // unset
  // The lease was given back: the next render can take it.
  RenderExchange next;
  // Telemetry is optional, so null is accepted. The lease is a temporary and is released at the
  // end of this statement.
  EXPECT_TRUE(AcquireRuntimeLease(next, *model_set, nullptr).owns_lock());
}

TEST_F(ModelReadinessTest, BackgroundFailuresBackOffWithJitterAndNewerFailuresWin) {
  const auto model_set = ModelSet(InferenceBackendRequest::kCoreMl);
  auto loading = std::make_shared<LoadingState>();
  // The base delay in seconds doubles with each consecutive failure and stops at 60: the sixth
  // would be 64 but is held at 60, and the seventh stays there.
  const double bases[] = {2, 4, 8, 16, 32, 60, 60};
  std::uint32_t count = 0;
  for (double base : bases) {
    {
      // Each round starts a new current load, because the observer clears the loading flag only
      // for the generation it was created with. The lock keeps key, generation and flag consistent
      // with each other.
      std::lock_guard lock(loading->mutex);
      loading->key = "k";
      loading->generation = ++count;
      loading->loading = true;
    }
    // The clock moves before queueing and again before failing, so each load is queued after the
    // previous failure. With the start at 0 ms, the first is queued at 10 and fails at 20, and the
    // second is queued at 30. Queued earlier than 20, it would count as stale and the failure
    // count would stop rising.
    clock_.Advance(std::chrono::milliseconds(10));
    const BackgroundLoadObserver observer(loading, model_set, count, "k", clock_.Now());
    clock_.Advance(std::chrono::milliseconds(10));
    observer(Failed());
    EXPECT_FALSE(loading->loading.load());
    EXPECT_TRUE(RuntimeLoadBackoffRunning(*model_set));
    // Taken after the backoff check and held to the end of the round, so the record is read as one
    // consistent state and let go before the next observer writes it.
    const auto fields = model_set->Lock();
    EXPECT_EQ(fields->failure.failure_count, count);
    EXPECT_EQ(fields->failure.recovery, FailureRecovery::kRetryable);
    const double delay =
        std::chrono::duration<double>(fields->failure.retry_at - fields->failure.failed_at).count();
    // Jitter moves the delay by up to a fifth either way, and the 60 second cap applies after it.
    // A base of 32 allows 25.6 to 38.4 seconds, while a base of 60 allows 48 to 60.
    EXPECT_GE(delay, 0.8 * base) << count;
    EXPECT_LE(delay, std::min(1.2 * base, 60.0)) << count;
  }
  // An observer queued before the latest failure leaves the record alone.
  const BackgroundLoadObserver stale(loading, model_set, count, "k", clock_.Now() - std::chrono::seconds(1));
  stale(Failed(StatusCode::kOperationFailed));
  EXPECT_EQ(model_set->Lock()->failure.failure_count, count);
  EXPECT_EQ(model_set->Lock()->failure.code, StatusCode::kUnavailable);
  // One second past the longest possible delay, so the backoff is over whatever jitter was drawn.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(RuntimeLoadBackoffRunning(*model_set));
}

TEST_F(ModelReadinessTest, PermanentFailureNeverRetriesAndOnlyTheCurrentOpenLoadIsCleared) {
  // An auto request makes the same failure permanent.
  const auto model_set = ModelSet(InferenceBackendRequest::kAuto);
  auto loading = std::make_shared<LoadingState>();
  {
    std::lock_guard lock(loading->mutex);
    loading->key = "new";
    loading->generation = 2;
    loading->loading = true;
  }
  // The observer belongs to generation 1 while generation 2 is loading. The two effects are
  // independent: the failure goes into the model set's record, but the newer load's flag is not
  // touched.
  BackgroundLoadObserver(loading, model_set, 1, "old", clock_.Now())(Failed());
  EXPECT_TRUE(loading->loading.load());  // an older generation leaves loading set
  // Permanent is expressed as the largest time point, so the ordinary comparison with the clock
  // never lets a retry through, even after the 1000 hours below.
  EXPECT_EQ(model_set->Lock()->failure.retry_at, runtime::SteadyTime::max());
  EXPECT_EQ(model_set->Lock()->failure.recovery, FailureRecovery::kPermanent);
  clock_.Advance(std::chrono::hours(1000));
  EXPECT_TRUE(RuntimeLoadBackoffRunning(*model_set));

  // Key and generation match this time, leaving closed as the one reason not to clear the flag. A
  // new model set is used so that the failure seen afterwards can only come from this observer.
  loading->closed = true;
  const auto other = ModelSet(InferenceBackendRequest::kCoreMl);
  BackgroundLoadObserver(loading, other, 2, "new", clock_.Now())(Failed());
  EXPECT_TRUE(loading->loading.load());         // closed: left alone
  EXPECT_TRUE(other->Lock()->failure.present);  // the failure is still recorded

  // A success or a cancellation records nothing; gone references are tolerated.
  const auto fresh = ModelSet(InferenceBackendRequest::kCoreMl);
  // A default-constructed result stands for a successful load.
  BackgroundLoadObserver(loading, fresh, 2, "new", clock_.Now())(inference::RuntimeLoadResult{});
  BackgroundLoadObserver(loading, fresh, 2, "new", clock_.Now())(Failed(StatusCode::kCancelled));
  EXPECT_FALSE(fresh->Lock()->failure.present);
  // There is no state left to inspect; the check is that the call returns without dereferencing
  // either null pointer.
  BackgroundLoadObserver({}, {}, 2, "new", clock_.Now())(Failed());
}

// Reads the backoff from one thread while another records failures, so the two must synchronise on
// the model set without help from the caller.
TEST_F(ModelReadinessTest, BackoffReadRacesTheObserverCleanly) {
  const auto model_set = ModelSet(InferenceBackendRequest::kCoreMl);
  auto loading = std::make_shared<LoadingState>();
  std::atomic<bool> done{false};
  // Needs no atomic, since the reader thread alone touches it.
  std::size_t running_seen = 0;
  std::thread reader([&] {
    while (!done.load()) running_seen += RuntimeLoadBackoffRunning(*model_set) ? 1 : 0;
  });
  for (int i = 0; i < 200; ++i) {
    // A step before each load puts its queue time after the previous failure, so all 200 count as
    // new and the final count is exact.
    clock_.Advance(std::chrono::milliseconds(1));
    BackgroundLoadObserver(loading, model_set, 0, "", clock_.Now())(Failed());
  }
  // Must come before the join, because the reader loops until it sees this.
  done = true;
  reader.join();
  EXPECT_TRUE(RuntimeLoadBackoffRunning(*model_set));
  EXPECT_EQ(model_set->Lock()->failure.failure_count, 200u);
}

// Drawing needs the requested rectangle to cover the whole output and enough channels for colour.
// The partial window leaves a log line with its reason, while too few channels are refused
// silently.
TEST(ColdRuntimeLoadingFrame, DrawsOnlyOverAWholeOutputWithColour) {
  const RenderRect whole{0, 0, 64, 48};
  struct Case {
    const char* name;
    RenderRect arguments_rect;
    std::int32_t channels;
    bool drawn;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"whole output", whole, 4, true, {}},
      {"partial window",
       RenderRect{0, 0, 32, 48},
       4,
       false,
       {"runtime loading provisional frame skipped reason=partial-render-window"}},
      {"two channels", whole, 2, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The uniform 0.25 works as a marker: any other value afterwards means something was drawn.
    // The buffer keeps four channels per pixel in each case; only the channel count passed to the
    // function changes.
    std::vector<float> pixels(64 * 48 * 4, 0.25f);
    RenderImage output;
    output.data = pixels.data();
    output.row_bytes = 64 * 4 * sizeof(float);
    output.bounds = whole;
    output.frame_rect = whole;
    ProductionRenderArguments arguments;
    arguments.render_rect = c.arguments_rect;
    testing::CapturedDiagnosticLog log;
    EXPECT_EQ(ApplyColdRuntimeLoadingFrame(output, arguments, whole, c.channels), c.drawn);
    const bool changed = std::any_of(pixels.begin(), pixels.end(), [](float v) { return v != 0.25f; });
    // The return value must agree with the pixels, so a refused frame leaves the output exactly as
    // it was.
    EXPECT_EQ(changed, c.drawn);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

TEST(ProvisionalLoadingFrame, OneFramePerEditGenerationWhileTheLoadRuns) {
  const RenderRect whole{0, 0, 64, 48};
  std::vector<float> pixels(64 * 48 * 4, 0.25f);
  RenderImage output;
  output.data = pixels.data();
  output.row_bytes = 64 * 4 * sizeof(float);
  output.bounds = whole;
  ProductionRenderArguments arguments;
  arguments.render_rect = whole;
  const auto coordinator = std::make_shared<inference::RuntimeLoadCoordinator>();
  ProvisionalFrameRequest request;
  request.loading_state = std::make_shared<LoadingState>();
  request.model_set = ModelSet(InferenceBackendRequest::kCpu);
  request.key = "set-a";
  // The edit generation, which is separate from the load generation set to 3 below. The first
  // limits frames to one per edit; the second identifies the load.
  request.admitted_generation = 7;
  request.output = &output;
  request.rectangle = whole;
  // A load of this key is already running: the attempt joins it and draws.
  request.loading_state->key = "set-a";
  request.loading_state->generation = 3;
  request.loading_state->loading = true;
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, TelemetryTimePoint{});
  {
    testing::CapturedDiagnosticLog log;
    EXPECT_TRUE(RenderProvisionalLoadingFrame(coordinator, request, arguments, &telemetry));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"render provisional cold-loading frame key=set-a"});
  }
  EXPECT_EQ(telemetry.terminal_disposition(), RenderTerminalDisposition::kProvisional);
  // Remembering the edit that got its frame is what makes the next call with generation 7 return
  // false.
  EXPECT_EQ(request.loading_state->provisional_generation, 7u);
  EXPECT_EQ(request.loading_state->generation, 3u);  // joined, not restarted
  EXPECT_TRUE(std::any_of(pixels.begin(), pixels.end(), [](float v) { return v != 0.25f; }));
  // The same edit generation gets no second frame.
  EXPECT_FALSE(RenderProvisionalLoadingFrame(coordinator, request, arguments, nullptr));

  // A refused load clears loading again and goes on to a foreground load.
  coordinator->Shutdown();
  // The new key does not match the set-a load, so the call has to start a load of its own, and
  // edit generation 8 gets past the limit of one frame per edit. The coordinator is shut down by
  // then and refuses.
  request.key = "set-b";
  request.admitted_generation = 8;
  {
    testing::CapturedDiagnosticLog log;
    EXPECT_FALSE(RenderProvisionalLoadingFrame(coordinator, request, arguments, nullptr));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "runtime background loading rejected reason=admission-closed key=set-b"});
  }
  EXPECT_FALSE(request.loading_state->loading.load());
  // The refused attempt still used up a load generation, moving it from 3 to 4, so an observer of
  // generation 3 no longer matches.
  EXPECT_EQ(request.loading_state->generation, 4u);

  // A closed state or a loaded set draws nothing and starts nothing.
  request.loading_state->closed = true;
  EXPECT_FALSE(RenderProvisionalLoadingFrame(coordinator, request, arguments, nullptr));
  EXPECT_EQ(request.loading_state->generation, 4u);
  // Reopened so that the loaded flag alone is responsible for the next refusal.
  request.loading_state->closed = false;
  request.model_set->loaded = true;
  EXPECT_FALSE(RenderProvisionalLoadingFrame(coordinator, request, arguments, nullptr));
  EXPECT_EQ(request.loading_state->generation, 4u);
}

}  // namespace
}  // namespace quorbelix::native
