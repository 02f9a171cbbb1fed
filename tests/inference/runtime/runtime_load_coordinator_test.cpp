/*
 * Checks the coordinator on its own: one worker thread takes keyed flights, runs their build
 * operation, offers the candidate to an optional publication and hands the result to the waiting
 * callers and observers. Requests for a key whose flight is alive join that flight instead of
 * building again. The tests fix the interleaving by blocking a build, waiting for its `started`
 * gate, polling Statistics until a request has attached and then opening `release`. Shutdown joins
 * the worker, so counters and observer calls read after it are final.
 */
#include "inference/runtime/runtime_load_coordinator.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/inference/runtime/scripted_runtime_load.h"

namespace quorbelix::inference {
namespace {

using testing::Built;
using testing::Eventually;
using testing::ExpectStatus;
using testing::Gate;
using testing::LoadAsync;
using testing::MakeCandidate;
using testing::Ready;
using testing::RecordingObserver;
using testing::ScriptedBuild;
using testing::ScriptedPublication;

// accepted_background, accepted_foreground, coalesced_foreground, promoted_background,
// cancelled_waiters, builds_started, published, superseded, late_rejected, failed.
using Counters = std::array<std::uint64_t, 10>;
// The order has to follow the list above and the brace lists in the tests; the array elements
// share one type, so a swapped pair would still compile. Epoch, active flight and stopped are
// checked separately because they are states and not totals.
Counters CountersOf(const RuntimeLoadCoordinatorStatistics& s) {
  return {s.accepted_background,
          s.accepted_foreground,
          s.coalesced_foreground,
          s.promoted_background,
          s.cancelled_waiters,
          s.builds_started,
          s.published,
          s.superseded,
          s.late_rejected,
          s.failed};
}

TEST(RuntimeLoadCoordinatorTest, FreshAndMovedFromCoordinators) {
  RuntimeLoadCoordinator coordinator;
  RuntimeLoadCoordinatorStatistics fresh = coordinator.Statistics();
  EXPECT_EQ(CountersOf(fresh), Counters{});
  EXPECT_EQ(fresh.epoch, 1u);
  EXPECT_FALSE(fresh.has_active_flight);
  EXPECT_FALSE(fresh.stopped);

  // The move takes the implementation away, so the calls on `coordinator` below must answer
  // without it: loads are refused, InvalidateForPressure and Shutdown do nothing, and Statistics
  // still reports epoch 1.
  RuntimeLoadCoordinator taken(std::move(coordinator));
  auto build = ScriptedBuild::Immediate(Built(MakeCandidate()));
  RecordingObserver observer;
  // A moved-from coordinator answers "unavailable", while one that was invalidated or stopped
  // answers "admission is closed", so a caller can tell them apart.
  ExpectStatus(coordinator.LoadForeground("key", build->Operation(), {}, {}, {}).status,
               StatusCode::kCancelled, "Runtime load coordinator is unavailable");
  EXPECT_FALSE(coordinator.QueueBackground("key", build->Operation(), {}));
  EXPECT_FALSE(coordinator.QueueBackgroundObserved("key", build->Operation(), {}, observer.Function()));
  EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("key", build->Operation(), {}, observer.Function()),
            RuntimeLoadQueueDisposition::kRejected);
  coordinator.InvalidateForPressure();
  coordinator.Shutdown();
  EXPECT_EQ(coordinator.Statistics().epoch, 1u);
  EXPECT_EQ(build->runs.load(), 0);
  EXPECT_EQ(observer.Calls(), 0u);

  // The coordinator that took the implementation still works.
  EXPECT_TRUE(taken.LoadForeground("key", build->Operation(), {}, {}, {}).status.ok());
  EXPECT_EQ(build->runs.load(), 1);
}

TEST(RuntimeLoadCoordinatorTest, ConcurrentForegroundRequestsForOneKeyBuildOnce) {
  RuntimeLoadCoordinator coordinator;
  const std::shared_ptr<void> candidate = MakeCandidate();
  auto build = ScriptedBuild::Blocking(Built(candidate));
  // Holds another candidate, so a result taken from the second request's operation would show up
  // as a wrong pointer and not just as a count.
  auto never = ScriptedBuild::Immediate(Built(MakeCandidate(2)));
  ScriptedPublication publication;

  auto first = LoadAsync(coordinator, "key", build->Operation(), publication.Function());
  ASSERT_TRUE(build->started.Wait());
  EXPECT_TRUE(coordinator.Statistics().has_active_flight);
  auto second = LoadAsync(coordinator, "key", never->Operation(), publication.Function());
  // The second request must have attached before the release; arriving later it could find no
  // flight and start a build of its own.
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().coalesced_foreground == 1; }));
  build->release.Open();

  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(Ready(second));
  for (const RuntimeLoadResult& result : {first.get(), second.get()}) {
    EXPECT_TRUE(result.status.ok()) << result.status.message;
    EXPECT_EQ(result.candidate, candidate);
    EXPECT_EQ(result.phase, RuntimeLoadPhase::kComplete);
    EXPECT_EQ(result.fraction, 1.0);
    EXPECT_FALSE(result.waited_behind_background_provider_call);
  }
  EXPECT_EQ(build->runs.load(), 1);
  EXPECT_EQ(never->runs.load(), 0);
  ASSERT_EQ(publication.Calls(), 1u);
  EXPECT_EQ(publication.offered[0], candidate);
  // Reads as one accepted foreground load, one coalesced, one build started and one published; the
  // second request is not counted as accepted.
  EXPECT_EQ(CountersOf(coordinator.Statistics()), (Counters{0, 1, 1, 0, 0, 1, 1, 0, 0, 0}));

  // The completed flight left the map: the next request builds again.
  auto again = ScriptedBuild::Immediate(Built(MakeCandidate(3)));
  EXPECT_TRUE(coordinator.LoadForeground("key", again->Operation(), {}, {}, {}).status.ok());
  EXPECT_EQ(again->runs.load(), 1);
}

TEST(RuntimeLoadCoordinatorTest, ForegroundRequestPromotesAQueuedBackgroundLoad) {
  RuntimeLoadCoordinator coordinator;
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Wraps a build so that it notes its name while it runs. The name is captured by value because
  // the parameter is gone when the worker calls `during`; the vector and its mutex are shared by
  // reference.
  auto recording = [&](std::shared_ptr<ScriptedBuild> build, std::string name) {
    build->during = [&order_mutex, &order, name](const auto&, const auto&) {
      std::lock_guard lock(order_mutex);
      order.push_back(name);
    };
    return build;
  };
  auto blocker = recording(ScriptedBuild::Blocking(Built(MakeCandidate())), "blocker");
  auto a = recording(ScriptedBuild::Immediate(Built(MakeCandidate())), "a");
  auto b = recording(ScriptedBuild::Immediate(Built(MakeCandidate())), "b");
  auto c = recording(ScriptedBuild::Immediate(Built(MakeCandidate())), "c");

  EXPECT_TRUE(coordinator.QueueBackground("blocker", blocker->Operation(), {}));
  ASSERT_TRUE(blocker->started.Wait());
  EXPECT_TRUE(coordinator.QueueBackground("a", a->Operation(), {}));
  EXPECT_TRUE(coordinator.QueueBackground("b", b->Operation(), {}));
  EXPECT_TRUE(coordinator.QueueBackground("c", c->Operation(), {}));
  auto unused = ScriptedBuild::Immediate(Built(MakeCandidate()));
  auto foreground_b = LoadAsync(coordinator, "b", unused->Operation());
  // Waiting between the two requests fixes the order of promotion as b, then c; started together
  // they could be promoted either way round.
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().promoted_background == 1; }));
  auto foreground_c = LoadAsync(coordinator, "c", unused->Operation());
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().promoted_background == 2; }));
  blocker->release.Open();

  ASSERT_TRUE(Ready(foreground_b));
  ASSERT_TRUE(Ready(foreground_c));
  EXPECT_TRUE(foreground_b.get().status.ok());
  EXPECT_TRUE(foreground_c.get().status.ok());
  // Load a has no waiter, so the futures above say nothing about it. Polling for four entries also
  // makes sure that the worker has made its last push before `order` is destroyed.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == 4;
  }));
  // Promoted flights run first, in the order of their promotion.
  EXPECT_EQ(order, (std::vector<std::string>{"blocker", "b", "c", "a"}));
  EXPECT_EQ(unused->runs.load(), 0);
  // The joins leave accepted_foreground at 0: a request that joins a background flight counts as
  // coalesced, and also as promoted when that flight was still queued.
  EXPECT_EQ(CountersOf(coordinator.Statistics()), (Counters{4, 0, 2, 2, 0, 4, 4, 0, 0, 0}));
}

// A foreground request joins a running background load without promoting it, is told that it
// waited behind a background provider call, and makes the load skip its warm-up.
TEST(RuntimeLoadCoordinatorTest, RunningBackgroundLoadYieldsItsWarmUpToAForegroundWaiter) {
  RuntimeLoadCoordinator coordinator;
  const std::shared_ptr<void> candidate = MakeCandidate();
  auto build = ScriptedBuild::Immediate(Built(candidate));
  // Holds the build between loading and warm-up until the foreground waiter is known to have
  // joined; asked earlier, the reporter could find no waiter and allow the warm-up.
  Gate may_warm_up;
  // Starts at -1 so that a warm-up question that was not asked is distinct from a refused one (0)
  // and an allowed one (1).
  std::atomic<int> warm_up_answer{-1};
  build->during = [&](const RuntimeLoadCancelPredicate&, const RuntimeLoadProgressReporter& progress) {
    EXPECT_TRUE(progress(RuntimeLoadPhase::kLoading, 0.5));
    EXPECT_TRUE(may_warm_up.Wait());
    warm_up_answer = progress(RuntimeLoadPhase::kWarmingUp, 0.97) ? 1 : 0;
    // Still true after the refused warm-up: that refusal means skip this phase and is not a
    // cancellation of the load.
    EXPECT_TRUE(progress(RuntimeLoadPhase::kLoading, 2.5));  // clamped to 1
  };
  EXPECT_TRUE(coordinator.QueueBackground("key", build->Operation(), {}));
  // The load has to be running before the foreground request arrives, otherwise it could be
  // promoted from the queue and the promoted count would not stay 0.
  ASSERT_TRUE(build->started.Wait());

  Gate saw_loading;
  // The joining request's own build has a null candidate, so the check of the result's candidate
  // would fail if this operation were used.
  auto foreground = LoadAsync(coordinator, "key", ScriptedBuild::Immediate(Built(nullptr))->Operation(), {},
                              {}, [&](RuntimeLoadPhase phase, double fraction) {
                                if (phase == RuntimeLoadPhase::kLoading && fraction == 0.5)
                                  saw_loading.Open();
                                return true;
                              });
  ASSERT_TRUE(saw_loading.Wait());
  may_warm_up.Open();
  ASSERT_TRUE(Ready(foreground));
  const RuntimeLoadResult result = foreground.get();
  EXPECT_TRUE(result.status.ok()) << result.status.message;
  EXPECT_EQ(result.candidate, candidate);
  EXPECT_TRUE(result.waited_behind_background_provider_call);
  EXPECT_EQ(warm_up_answer.load(), 0);
  EXPECT_EQ(CountersOf(coordinator.Statistics()), (Counters{1, 0, 1, 0, 0, 1, 1, 0, 0, 0}));

  // Without foreground waiters a background load warms up.
  auto alone = ScriptedBuild::Immediate(Built(MakeCandidate()));
  std::atomic<bool> alone_answer{false};
  alone->during = [&](const auto&, const RuntimeLoadProgressReporter& progress) {
    alone_answer = progress(RuntimeLoadPhase::kWarmingUp, 0.97);
  };
  RecordingObserver observer;
  EXPECT_TRUE(coordinator.QueueBackgroundObserved("alone", alone->Operation(), {}, observer.Function()));
  ASSERT_TRUE(observer.called.Wait());
  EXPECT_TRUE(alone_answer.load());
  EXPECT_FALSE(observer.Results()[0].waited_behind_background_provider_call);
}

// One row is run twice on a new coordinator, first as a foreground load and then as an observed
// background load, and both must give the same result. `built` is what the scripted build returns,
// and it plays no part when the operation is empty or throws.
struct OutcomeCase {
  const char* name;
  RuntimeLoadBuildResult built;
  bool empty_operation;
  bool build_throws;
  bool with_publication;
  ScriptedPublication::Answer answer;
  StatusCode code;
  const char* message;
  FailureClass failure_class;
  bool candidate_published;
  std::size_t publication_calls;
  Counters counters;  // after one foreground and one background load
};

TEST(RuntimeLoadCoordinatorTest, OutcomesReachForegroundWaitersAndObserversAlike) {
  using Answer = ScriptedPublication::Answer;
  const std::shared_ptr<void> candidate = MakeCandidate();
  const Status model_missing = Status::Error(StatusCode::kFailedPrecondition, "Model file is missing",
                                             FailureClass::kIntegrityOrConfiguration);
  const Status build_cancelled =
      Status::Error(StatusCode::kCancelled, "Runtime initialization was cancelled", FailureClass::kCancelled);
  // Some rows draw fine lines. A publication that throws is treated like one that refuses: the
  // load ends as cancelled and counts as superseded, not failed. A build that throws and an empty
  // operation both end as kInternal and count as failed. A build that itself reports kCancelled
  // keeps its own message and adds to no outcome counter, so its row has 2 builds started and then
  // zeros. Success with a null candidate stays kOk, but the publication is not called and nothing
  // is counted as published.
  const std::vector<OutcomeCase> cases = {
      {"published",
       Built(candidate),
       false,
       false,
       true,
       Answer::kInstall,
       StatusCode::kOk,
       "",
       FailureClass::kUnclassified,
       true,
       1,
       {1, 1, 0, 0, 0, 2, 2, 0, 0, 0}},
      {"no publication",
       Built(candidate),
       false,
       false,
       false,
       Answer::kInstall,
       StatusCode::kOk,
       "",
       FailureClass::kUnclassified,
       true,
       0,
       {1, 1, 0, 0, 0, 2, 2, 0, 0, 0}},
      {"publication refuses",
       Built(candidate),
       false,
       false,
       true,
       Answer::kRefuse,
       StatusCode::kCancelled,
       "Runtime load candidate lost publication race",
       FailureClass::kUnclassified,
       false,
       1,
       {1, 1, 0, 0, 0, 2, 0, 2, 0, 0}},
      {"publication throws",
       Built(candidate),
       false,
       false,
       true,
       Answer::kThrow,
       StatusCode::kCancelled,
       "Runtime load candidate lost publication race",
       FailureClass::kUnclassified,
       false,
       1,
       {1, 1, 0, 0, 0, 2, 0, 2, 0, 0}},
      {"build fails",
       {model_missing, nullptr},
       false,
       false,
       true,
       Answer::kInstall,
       StatusCode::kFailedPrecondition,
       "Model file is missing",
       FailureClass::kIntegrityOrConfiguration,
       false,
       0,
       {1, 1, 0, 0, 0, 2, 0, 0, 0, 2}},
      {"build cancelled itself",
       {build_cancelled, nullptr},
       false,
       false,
       true,
       Answer::kInstall,
       StatusCode::kCancelled,
       "Runtime initialization was cancelled",
       FailureClass::kCancelled,
       false,
       0,
       {1, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"build throws",
       Built(candidate),
       false,
       true,
       true,
       Answer::kInstall,
       StatusCode::kInternal,
       "Runtime load operation threw",
       FailureClass::kUnclassified,
       false,
       0,
       {1, 1, 0, 0, 0, 2, 0, 0, 0, 2}},
      {"empty operation",
       Built(candidate),
       true,
       false,
       true,
       Answer::kInstall,
       StatusCode::kInternal,
       "Runtime load operation is empty",
       FailureClass::kUnclassified,
       false,
       0,
       {1, 1, 0, 0, 0, 2, 0, 0, 0, 2}},
      {"success without candidate",
       Built(nullptr),
       false,
       false,
       true,
       Answer::kInstall,
       StatusCode::kOk,
       "",
       FailureClass::kUnclassified,
       false,
       0,
       {1, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
  };
  for (const OutcomeCase& test : cases) {
    SCOPED_TRACE(test.name);
    RuntimeLoadCoordinator coordinator;
    ScriptedPublication publication(test.answer);
    auto build = ScriptedBuild::Immediate(test.built);
    build->throw_at_end = test.build_throws;
    auto operation = [&]() -> RuntimeLoadBuildOperation {
      return test.empty_operation ? RuntimeLoadBuildOperation{} : build->Operation();
    };
    auto publish = [&]() -> RuntimeLoadPublication {
      return test.with_publication ? publication.Function() : RuntimeLoadPublication{};
    };
    const std::shared_ptr<void> expected_candidate = test.candidate_published ? candidate : nullptr;

    // Blocks until the flight has ended, so the background load below, which also has a different
    // key, cannot join it.
    const RuntimeLoadResult foreground = coordinator.LoadForeground("fg", operation(), publish(), {}, {});
    ExpectStatus(foreground.status, test.code, test.message, test.failure_class);
    EXPECT_EQ(foreground.candidate, expected_candidate);
    EXPECT_EQ(foreground.phase, RuntimeLoadPhase::kComplete);

    RecordingObserver observer;
    EXPECT_TRUE(coordinator.QueueBackgroundObserved("bg", operation(), publish(), observer.Function()));
    ASSERT_TRUE(observer.called.Wait());
    // Ends the worker before the counts are read, so a second observer call or a late counter
    // change cannot slip past the checks.
    coordinator.Shutdown();
    ASSERT_EQ(observer.Calls(), 1u);
    const RuntimeLoadResult observed = observer.Results()[0];
    ExpectStatus(observed.status, test.code, test.message, test.failure_class);
    EXPECT_EQ(observed.candidate, expected_candidate);
    EXPECT_EQ(observed.phase, RuntimeLoadPhase::kComplete);
    EXPECT_FALSE(observed.waited_behind_background_provider_call);

    EXPECT_EQ(publication.Calls(), 2 * test.publication_calls);
    EXPECT_EQ(CountersOf(coordinator.Statistics()), test.counters);
  }
}

TEST(RuntimeLoadCoordinatorTest, InvalidationReleasesEveryWaiterAndRejectsTheLateCandidate) {
  RuntimeLoadCoordinator coordinator;
  ScriptedPublication publication;
  auto running = ScriptedBuild::Blocking(Built(MakeCandidate()));
  auto queued = ScriptedBuild::Blocking(Built(MakeCandidate()));
  auto queued_background = ScriptedBuild::Blocking(Built(MakeCandidate()));

  auto first = LoadAsync(coordinator, "running", running->Operation(), publication.Function());
  ASSERT_TRUE(running->started.Wait());
  // Passes the operation of `queued` although the key is "running": the request joins, so that
  // operation must stay unused, which the zero run count checks at the end.
  auto second = LoadAsync(coordinator, "running", queued->Operation(), publication.Function());
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().coalesced_foreground == 1; }));
  auto third = LoadAsync(coordinator, "queued", queued->Operation(), publication.Function());
  ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().accepted_foreground == 2; }));
  RecordingObserver on_running;
  RecordingObserver on_queued;
  // Attaches an observer to the foreground flight without counting as an accepted background load;
  // accepted_background ends at 1, for "queued-bg" alone.
  EXPECT_TRUE(coordinator.QueueBackgroundObserved("running", queued->Operation(), {}, on_running.Function()));
  EXPECT_TRUE(coordinator.QueueBackgroundObserved("queued-bg", queued_background->Operation(), {},
                                                  on_queued.Function()));

  coordinator.InvalidateForPressure();
  for (auto* waiter : {&first, &second, &third}) {
    ASSERT_TRUE(Ready(*waiter));
    const RuntimeLoadResult result = waiter->get();
    ExpectStatus(result.status, StatusCode::kCancelled, "Runtime load invalidated by memory pressure");
    EXPECT_EQ(result.candidate, nullptr);
  }
  for (RecordingObserver* observer : {&on_running, &on_queued}) {
    // No wait is needed: the observers have been called by the time InvalidateForPressure returns,
    // although one build is still blocked.
    ASSERT_EQ(observer->Calls(), 1u);
    ExpectStatus(observer->Results()[0].status, StatusCode::kCancelled,
                 "Runtime load invalidated by memory pressure");
  }
  EXPECT_FALSE(running->release.IsOpen());  // released before the build returned
  // Invalidation closes admission and moves the epoch from 1 to 2, but it does not wait for the
  // worker, and `stopped` stays false until Shutdown.
  RuntimeLoadCoordinatorStatistics during = coordinator.Statistics();
  EXPECT_EQ(during.epoch, 2u);
  EXPECT_FALSE(during.stopped);

  // Every later request is refused; a refused observer is never called.
  RecordingObserver refused;
  ExpectStatus(coordinator.LoadForeground("new", queued->Operation(), {}, {}, {}).status,
               StatusCode::kCancelled, "Runtime load admission is closed");
  EXPECT_FALSE(coordinator.QueueBackground("new", queued->Operation(), {}));
  EXPECT_FALSE(coordinator.QueueBackgroundObserved("new", queued->Operation(), {}, refused.Function()));
  EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("new", queued->Operation(), {}, refused.Function()),
            RuntimeLoadQueueDisposition::kRejected);

  // Has to come before Shutdown, which makes this thread wait for the worker inside that build.
  running->release.Open();
  coordinator.Shutdown();
  EXPECT_TRUE(running->cancelled_at_end.load());
  // The candidate came back after the invalidation, so it is dropped without being offered to the
  // publication.
  EXPECT_EQ(publication.Calls(), 0u);
  EXPECT_EQ(queued->runs.load(), 0);
  EXPECT_EQ(queued_background->runs.load(), 0);
  EXPECT_EQ(on_running.Calls(), 1u);
  EXPECT_EQ(on_queued.Calls(), 1u);
  EXPECT_EQ(refused.Calls(), 0u);
  RuntimeLoadCoordinatorStatistics after = coordinator.Statistics();
  // One background and two foreground loads accepted, one coalesced, one build started and one
  // candidate rejected late. Waiters released by the invalidation do not count as
  // cancelled_waiters; callers that leave by themselves do.
  EXPECT_EQ(CountersOf(after), (Counters{1, 2, 1, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(after.epoch, 3u);  // the stop after an invalidation moves the epoch again
  EXPECT_TRUE(after.stopped);
  EXPECT_FALSE(after.has_active_flight);
}

TEST(RuntimeLoadCoordinatorTest, StopReleasesWaitersAndReturnsOnceTheWorkerEnded) {
  RuntimeLoadCoordinator coordinator;
  auto running = ScriptedBuild::Blocking(Built(MakeCandidate()));
  auto queued = ScriptedBuild::Blocking(Built(MakeCandidate()));
  auto waiter = LoadAsync(coordinator, "running", running->Operation());
  ASSERT_TRUE(running->started.Wait());
  RecordingObserver observer;
  EXPECT_TRUE(coordinator.QueueBackgroundObserved("queued", queued->Operation(), {}, observer.Function()));

  std::atomic<bool> stop_returned{false};
  // Shutdown blocks until the build returns, so it runs on another thread while this one watches
  // the waiter and the observer being released.
  std::thread stopper([&] {
    coordinator.Shutdown();
    stop_returned = true;
  });
  ASSERT_TRUE(Ready(waiter));
  ExpectStatus(waiter.get().status, StatusCode::kCancelled, "Runtime load coordinator stopped");
  ASSERT_TRUE(observer.called.Wait());
  ExpectStatus(observer.Results()[0].status, StatusCode::kCancelled, "Runtime load coordinator stopped");
  EXPECT_FALSE(stop_returned.load());  // still joining the worker, whose build is blocked
  EXPECT_TRUE(coordinator.Statistics().stopped);

  running->release.Open();
  stopper.join();
  EXPECT_TRUE(running->cancelled_at_end.load());
  coordinator.Shutdown();  // a second stop changes nothing
  RuntimeLoadCoordinatorStatistics after = coordinator.Statistics();
  // The first stop moved the epoch from 1 to 2 and the repeated call left it there.
  EXPECT_EQ(after.epoch, 2u);
  EXPECT_EQ(CountersOf(after), (Counters{1, 1, 0, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(queued->runs.load(), 0);
  EXPECT_EQ(observer.Calls(), 1u);
  ExpectStatus(coordinator.LoadForeground("again", queued->Operation(), {}, {}, {}).status,
               StatusCode::kCancelled, "Runtime load admission is closed");
}

// The only waiter of a queued flight gives up in each way a caller can; the next request for the
// key takes the same flight up again instead of starting another.
TEST(RuntimeLoadCoordinatorTest, CancelledQueuedFlightIsRevivedByTheNextRequest) {
  struct GiveUp {
    const char* name;
    RuntimeLoadCancelPredicate cancel;
    RuntimeLoadProgressReporter progress;
  };
  // A callback that throws counts as giving up: the exception does not reach the caller, and the
  // last two ways end with the same status and message as the first two.
  const std::vector<GiveUp> ways = {
      {"cancel predicate", [] { return true; }, {}},
      {"progress refused", {}, [](RuntimeLoadPhase, double) { return false; }},
      {"cancel predicate throws", []() -> bool { throw std::runtime_error("host gone"); }, {}},
      {"progress throws",
       {},
       [](RuntimeLoadPhase, double) -> bool { throw std::runtime_error("host gone"); }},
  };
  for (const GiveUp& way : ways) {
    SCOPED_TRACE(way.name);
    RuntimeLoadCoordinator coordinator;
    auto blocker = ScriptedBuild::Blocking(Built(MakeCandidate()));
    EXPECT_TRUE(coordinator.QueueBackground("blocker", blocker->Operation(), {}));
    ASSERT_TRUE(blocker->started.Wait());

    const std::shared_ptr<void> candidate = MakeCandidate(11);
    auto original = ScriptedBuild::Immediate(Built(candidate));
    // Runs on this thread with the worker blocked, so it can return only because the callback ends
    // the wait.
    const RuntimeLoadResult gave_up =
        coordinator.LoadForeground("key", original->Operation(), {}, way.cancel, way.progress);
    ExpectStatus(gave_up.status, StatusCode::kCancelled, "Runtime load waiter was cancelled");
    EXPECT_EQ(gave_up.candidate, nullptr);
    // A waiter that leaves reports how far the flight had got, here still queued at 0, in contrast
    // to kComplete for a flight that ended.
    EXPECT_EQ(gave_up.phase, RuntimeLoadPhase::kQueued);
    EXPECT_EQ(gave_up.fraction, 0.0);

    auto replacement = ScriptedBuild::Immediate(Built(MakeCandidate(12)));
    auto revived = LoadAsync(coordinator, "key", replacement->Operation());
    // Taking up the abandoned flight counts as an accepted load, not as a coalesced one.
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().accepted_foreground == 2; }));
    blocker->release.Open();
    ASSERT_TRUE(Ready(revived));
    const RuntimeLoadResult result = revived.get();
    EXPECT_TRUE(result.status.ok()) << result.status.message;
    EXPECT_EQ(result.candidate, candidate);
    EXPECT_EQ(original->runs.load(), 1);
    EXPECT_EQ(replacement->runs.load(), 0);
    // One background load (the blocker), two foreground loads (the abandoned one and its revival),
    // one cancelled waiter, and two builds, both published.
    EXPECT_EQ(CountersOf(coordinator.Statistics()), (Counters{1, 2, 0, 0, 1, 2, 2, 0, 0, 0}));
  }
}

// A waiter leaving a running load cancels it unless a background request still wants it.
TEST(RuntimeLoadCoordinatorTest, LastWaiterLeavingARunningLoadCancelsItUnlessRetained) {
  for (const bool retained : {false, true}) {
    SCOPED_TRACE(retained ? "retained by a background request" : "foreground only");
    RuntimeLoadCoordinator coordinator;
    ScriptedPublication publication;
    auto build = ScriptedBuild::Blocking(Built(MakeCandidate()));
    std::atomic<bool> leave{false};
    auto waiter = LoadAsync(coordinator, "key", build->Operation(), publication.Function(),
                            [&] { return leave.load(); });
    ASSERT_TRUE(build->started.Wait());
    RecordingObserver observer;
    if (retained) {
      EXPECT_TRUE(coordinator.QueueBackgroundObserved("key", build->Operation(), {}, observer.Function()));
    }
    leave = true;
    ASSERT_TRUE(Ready(waiter));
    ExpectStatus(waiter.get().status, StatusCode::kCancelled, "Runtime load waiter was cancelled");

    build->release.Open();
    if (retained) {
      ASSERT_TRUE(observer.called.Wait());
    }
    // The case without a background request has no observer to wait for, so both cases poll until
    // the worker has put the flight away.
    ASSERT_TRUE(Eventually([&] { return !coordinator.Statistics().has_active_flight; }));
    EXPECT_EQ(build->cancelled_at_end.load(), !retained);
    // The background request brought no publication, so the one call in the retained case shows
    // that the flight keeps that of the foreground request which started it.
    EXPECT_EQ(publication.Calls(), retained ? 1u : 0u);
    const RuntimeLoadCoordinatorStatistics statistics = coordinator.Statistics();
    EXPECT_EQ(statistics.published, retained ? 1u : 0u);
    EXPECT_EQ(statistics.late_rejected, retained ? 0u : 1u);
    EXPECT_EQ(statistics.cancelled_waiters, 1u);
    if (retained) {
      ASSERT_EQ(observer.Calls(), 1u);
      EXPECT_TRUE(observer.Results()[0].status.ok());
    }
  }
}

TEST(RuntimeLoadCoordinatorTest, BackgroundRequestsJoinLiveFlightsAndObserversAreCalledOnce) {
  RuntimeLoadCoordinator coordinator;
  const std::shared_ptr<void> candidate = MakeCandidate();
  auto build = ScriptedBuild::Blocking(Built(candidate));
  auto other = ScriptedBuild::Immediate(Built(MakeCandidate()));
  std::atomic<int> throwing_calls{0};
  RecordingObserver joined;
  RecordingObserver not_attached;
  RecordingObserver fresh;

  // This observer throws on purpose: `joined` sits on the same flight and must still be called,
  // and the worker must go on to build "other".
  EXPECT_TRUE(
      coordinator.QueueBackgroundObserved("key", build->Operation(), {}, [&](const RuntimeLoadResult&) {
        ++throwing_calls;
        throw std::runtime_error("observer failure");
      }));
  ASSERT_TRUE(build->started.Wait());
  // With the key in flight, a plain request gets false and the IfNew form gets kAlreadyInFlight
  // without attaching its observer, while QueueBackgroundObserved returns true, even for an empty
  // observer.
  EXPECT_FALSE(coordinator.QueueBackground("key", other->Operation(), {}));
  EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("key", other->Operation(), {}, not_attached.Function()),
            RuntimeLoadQueueDisposition::kAlreadyInFlight);
  EXPECT_TRUE(coordinator.QueueBackgroundObserved("key", other->Operation(), {}, {}));
  EXPECT_TRUE(coordinator.QueueBackgroundObserved("key", other->Operation(), {}, joined.Function()));
  EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("other", other->Operation(), {}, fresh.Function()),
            RuntimeLoadQueueDisposition::kAccepted);
  build->release.Open();

  ASSERT_TRUE(joined.called.Wait());
  ASSERT_TRUE(fresh.called.Wait());
  // Called after both flights have reported, so it cancels nothing and just ends the worker before
  // the counts are read.
  coordinator.Shutdown();
  EXPECT_EQ(throwing_calls.load(), 1);
  ASSERT_EQ(joined.Calls(), 1u);
  EXPECT_TRUE(joined.Results()[0].status.ok());
  EXPECT_EQ(joined.Results()[0].candidate, candidate);
  EXPECT_EQ(joined.Results()[0].fraction, 1.0);
  EXPECT_EQ(not_attached.Calls(), 0u);
  EXPECT_EQ(fresh.Calls(), 1u);
  EXPECT_EQ(build->runs.load(), 1);
  EXPECT_EQ(other->runs.load(), 1);  // only as the flight of "other"
  // Background requests that joined are counted nowhere: accepted_background is 2, for "key" and
  // "other", and coalesced_foreground stays 0.
  EXPECT_EQ(CountersOf(coordinator.Statistics()), (Counters{2, 0, 0, 0, 0, 2, 2, 0, 0, 0}));
}

// A build that drops the last owner of its coordinator runs the coordinator's destructor on the
// worker thread itself: it must neither deadlock joining itself nor free state the worker uses.
TEST(RuntimeLoadCoordinatorTest, CoordinatorReleasedFromItsOwnWorker) {
  auto coordinator = std::make_shared<RuntimeLoadCoordinator>();
  std::weak_ptr<RuntimeLoadCoordinator> watch = coordinator;
  // A shared holder around the owning pointer: copies of the operation capture the holder, so one
  // reset through a copy drops the ownership for them all.
  auto owner = std::make_shared<std::shared_ptr<RuntimeLoadCoordinator>>(coordinator);
  Gate may_drop;
  Gate dropped;
  RecordingObserver observer;
  RuntimeLoadBuildOperation operation = [owner, &may_drop, &dropped](const RuntimeLoadCancelPredicate& cancel,
                                                                     const RuntimeLoadProgressReporter&) {
    // Waits until the test has given up its own reference, so that the reset below drops the last
    // one.
    EXPECT_TRUE(may_drop.Wait());
    owner->reset();
    // Called after the coordinator's destructor has run, so the predicate must rest on state that
    // outlives the coordinator.
    const bool cancelled = cancel();
    dropped.Open();
    return RuntimeLoadBuildResult{cancelled ? Status::Error(StatusCode::kCancelled, "stopped") : Status{},
                                  MakeCandidate()};
  };
  EXPECT_TRUE(coordinator->QueueBackgroundObserved("key", operation, {}, observer.Function()));
  coordinator.reset();
  may_drop.Open();
  ASSERT_TRUE(dropped.Wait());
  // Proves that the reset inside the build released the last owner, so the destructor did run on
  // the worker thread.
  EXPECT_TRUE(watch.expired());
  ASSERT_TRUE(observer.called.Wait());
  ASSERT_EQ(observer.Calls(), 1u);
  // The text comes from the destructor's stop; the build's own result says "stopped" and comes too
  // late to be delivered.
  ExpectStatus(observer.Results()[0].status, StatusCode::kCancelled, "Runtime load coordinator stopped");
}

}  // namespace
}  // namespace quorbelix::inference
