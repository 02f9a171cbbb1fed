#include "inference/runtime/inference_termination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "inference/runtime/failure_classification.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination_internal.h"
#include "inference/runtime/provider_selection.h"
#include "tests/inference/runtime/runtime_test_graphs.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::inference {
namespace {

using testing::FloatTensor;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

const char* const kInputNames[] = {"input"};
const char* const kOutputNames[] = {"output"};

std::unique_ptr<Ort::Session> OpenSession(const std::filesystem::path& model,
                                          const ProviderSelection& selection = ProviderSelection{}) {
  std::unique_ptr<Ort::Session> session;
  const Status status = CreateInferenceSession(model, selection, session);
  EXPECT_TRUE(status.ok()) << status.message;
  return session;
}

// The default route's Core ML selection, its cache folder in a scratch user-caches folder.
ProviderSelection CoreMlSelection(const testing::ScratchDirectory& caches) {
  testing::ScopedEnvironment user_caches("XDG_CACHE_HOME", caches.path().c_str());
  ProviderSelection selection;
  const Status status = ResolveProvider(ProviderConfiguration{}, selection, [] { return false; });
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCoreMl);
  return selection;
}

// Counts the watcher's passes from another thread: its own scope answers false and counts.
class PassCounter {
 public:
  PassCounter() {
    thread_ = std::thread([this] {
      ScopedInferenceTermination scope([this] {
        ++passes_;
        return false;
      });
      InferenceTerminationWatch watch([] {});
      registered_ = true;
      while (!done_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    EXPECT_TRUE(WaitUntil([this] { return registered_.load() && passes_ > 0; }));
  }
  ~PassCounter() {
    done_ = true;
    thread_.join();
  }
  // Waits until the watcher has made `count` more passes.
  bool WaitPasses(int count) {
    const int target = passes_ + count;
    return WaitUntil([&] { return passes_ >= target; });
  }

 private:
  std::atomic<int> passes_{0};
  std::atomic<bool> registered_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(InferenceTerminationTest, RunsWithoutAScopeAreNeverWatched) {
  ShutdownInferenceWatcher();
  auto session = OpenSession(testing::IdentityGraph());
  ASSERT_TRUE(session);
  std::vector<float> data = {1, 2, 3, 4};
  Ort::Value input = FloatTensor(data, {1, 4});
  bool terminated = true;
  auto outputs = RunWatched(*session, nullptr, kInputNames, &input, 1, kOutputNames, 1, terminated);
  EXPECT_FALSE(terminated);
  ASSERT_EQ(outputs.size(), 1u);
  const float* out = outputs[0].GetTensorData<float>();
  EXPECT_EQ(std::vector<float>(out, out + 4), data);
  EXPECT_FALSE(InferenceWatcherRunning());

  // A watch with no active check stays inactive and starts nothing either.
  InferenceTerminationWatch watch([] {});
  EXPECT_FALSE(watch.Terminated());
  EXPECT_FALSE(InferenceWatcherRunning());
}

TEST(InferenceTerminationTest, EmptyScopesAndSuspensionsLeaveWatchesInactive) {
  std::atomic<int> inactive_fired{0};
  ScopedInferenceTermination outer([] { return true; });
  {
    ScopedInferenceTermination empty{std::function<bool()>()};
    InferenceTerminationWatch watch([&] { ++inactive_fired; });
    {
      ScopedInferenceTerminationSuspension suspension;
      InferenceTerminationWatch suspended([&] { ++inactive_fired; });
      PassCounter passes;
      ASSERT_TRUE(passes.WaitPasses(2));
      EXPECT_FALSE(suspended.Terminated());
    }
    EXPECT_FALSE(watch.Terminated());
  }
  EXPECT_EQ(inactive_fired, 0);
  // The outer check governs again once both have ended.
  std::atomic<int> fired{0};
  InferenceTerminationWatch active([&] { ++fired; });
  ASSERT_TRUE(WaitUntil([&] { return active.Terminated(); }));
  EXPECT_EQ(fired, 1);
}

TEST(InferenceTerminationTest, InnermostScopeGoverns) {
  std::atomic<bool> outer_stop{false};
  std::atomic<int> outer_calls{0};
  ScopedInferenceTermination outer([&] {
    ++outer_calls;
    return outer_stop.load();
  });
  {
    ScopedInferenceTermination inner([] { return true; });
    InferenceTerminationWatch watch([] {});
    ASSERT_TRUE(WaitUntil([&] { return watch.Terminated(); }));
    EXPECT_EQ(outer_calls, 0);
  }
  InferenceTerminationWatch watch([] {});
  PassCounter passes;
  ASSERT_TRUE(passes.WaitPasses(2));
  EXPECT_GT(outer_calls, 0);
  EXPECT_FALSE(watch.Terminated());
  outer_stop = true;
  EXPECT_TRUE(WaitUntil([&] { return watch.Terminated(); }));
}

TEST(InferenceTerminationTest, ThrowingPredicatesStopAndActionsRunOnce) {
  std::atomic<int> actions{0};
  ScopedInferenceTermination scope([]() -> bool { throw std::runtime_error("predicate failed"); });
  InferenceTerminationWatch watch([&] {
    ++actions;
    throw std::runtime_error("action failed");
  });
  ASSERT_TRUE(WaitUntil([&] { return watch.Terminated(); }));
  PassCounter passes;
  ASSERT_TRUE(passes.WaitPasses(3));
  EXPECT_TRUE(watch.Terminated());
  EXPECT_EQ(actions, 1);
}

// The watcher asks a predicate once when its watch registers and then once per 5 ms pass: on a
// test clock that only the watcher's waits move, a predicate that turns true at 50 ms is asked
// 11 times.
TEST(InferenceTerminationTest, WatcherPassesEveryFiveMilliseconds) {
  ShutdownInferenceWatcher();  // the watch below starts a watcher from its first pass
  testing::FakeSteadyClock clock;
  std::atomic<int> waits{0};
  internal::SetInferenceWatcherWaitForTesting([&](Clock::duration wait) {
    clock.Advance(wait);
    ++waits;
    std::this_thread::yield();
  });
  struct RealWaits {
    ~RealWaits() {
      ShutdownInferenceWatcher();
      internal::SetInferenceWatcherWaitForTesting({});
    }
  } restore;
  const auto start = clock.Now();
  std::atomic<int> polls{0};
  {
    ScopedInferenceTermination scope([&] {
      ++polls;
      return clock.Now() - start >= std::chrono::milliseconds(50);
    });
    InferenceTerminationWatch watch([] {});
    ASSERT_TRUE(WaitUntil([&] { return watch.Terminated(); }));
    EXPECT_EQ(polls.load(), 11);
    EXPECT_GE(waits.load(), 10);
  }
}

TEST(InferenceTerminationTest, SlowRunStopsSoonAfterItsPredicateTurnsTrue) {
  testing::ScratchDirectory caches;
  auto session = OpenSession(testing::SlowChainGraph(), CoreMlSelection(caches));
  ASSERT_TRUE(session);
  std::vector<float> data(128 * 128, 0.25f);
  Ort::Value input = FloatTensor(data, {128, 128});

  // The predicate turns true on its fourth poll, well inside the run.
  std::atomic<int> polls{0};
  std::atomic<Clock::rep> turned_true_at{0};
  ScopedInferenceTermination scope([&] {
    if (++polls < 4) return false;
    Clock::rep expected = 0;
    turned_true_at.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    return true;
  });
  bool terminated = false;
  std::string failure;
  try {
    RunWatched(*session, nullptr, kInputNames, &input, 1, kOutputNames, 1, terminated);
  } catch (const Ort::Exception& error) {
    failure = error.what();
  }
  const auto stopped_at = Clock::now();
  EXPECT_TRUE(terminated);
  EXPECT_THAT(failure, ::testing::HasSubstr("Exiting due to terminate flag being set to true."));
  ASSERT_NE(turned_true_at.load(), 0);
  const auto latency = stopped_at - Clock::time_point(Clock::duration(turned_true_at.load()));
  // The run takes half a second or more; the stop comes within one pass and one kernel
  // (bench_inference_runtime measures it). The bound only separates a stop from a full run.
  EXPECT_LT(latency, std::chrono::milliseconds(250));

  // The caller's classification of the failed run: a requested stop.
  const Status status = ClassifiedInferenceFailure(failure, ResolvedInferenceBackend::kCoreMl, terminated);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.failure_class, FailureClass::kCancelled);
}

TEST(InferenceTerminationTest, CallerRunOptionsKeepTheirTerminateFlag) {
  auto session = OpenSession(testing::SlowChainGraph());
  ASSERT_TRUE(session);
  std::vector<float> data(128 * 128, 0.25f);
  Ort::Value input = FloatTensor(data, {128, 128});
  Ort::RunOptions run_options;
  bool terminated = false;
  {
    // Already true when the run starts: the watcher's next pass stops it.
    ScopedInferenceTermination scope([] { return true; });
    EXPECT_THROW(RunWatched(*session, &run_options, kInputNames, &input, 1, kOutputNames, 1, terminated),
                 Ort::Exception);
    EXPECT_TRUE(terminated);
  }
  // Without a scope the same options still carry the flag, so the next run stops at once.
  try {
    RunWatched(*session, &run_options, kInputNames, &input, 1, kOutputNames, 1, terminated);
    ADD_FAILURE() << "the run options lost their terminate flag";
  } catch (const Ort::Exception& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("terminate flag"));
  }
  EXPECT_FALSE(terminated);  // that stop was not the watch's doing
}

TEST(InferenceTerminationTest, ShutdownAndRestart) {
  ShutdownInferenceWatcher();
  ShutdownInferenceWatcher();  // twice, and without a thread, is harmless
  EXPECT_FALSE(InferenceWatcherRunning());
  for (int round = 0; round < 2; ++round) {
    ScopedInferenceTermination scope([] { return true; });
    InferenceTerminationWatch watch([] {});
    EXPECT_TRUE(InferenceWatcherRunning());
    EXPECT_TRUE(WaitUntil([&] { return watch.Terminated(); })) << round;
    ShutdownInferenceWatcher();
    EXPECT_FALSE(InferenceWatcherRunning());
    // The watch registered before the shutdown keeps its answer.
    EXPECT_TRUE(watch.Terminated());
  }
}

}  // namespace
}  // namespace quorbelix::inference
