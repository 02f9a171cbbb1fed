// The executor on its own: order, priority of decodes, inline re-entry, draining at shutdown.

#include "mlx_bridge/mlx_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorbelix::mlx_bridge {
namespace {

// Holds the executor inside one task until opened.
class Gate {
 public:
  // Runs inside the executor's task. It sets entered_ before sleeping, so a test can tell that the
  // executor is occupied. The wait gives up mutex_, which lets AwaitEntered and Open take it, and
  // returns at once if Open came first.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Compares for equality, so a count that is skipped or already passed would spin forever. Callers
// hold the executor at a gate first, which keeps the pending count from falling.
void AwaitPending(MlxExecutor& executor, std::size_t count) {
  while (executor.PendingForTesting() != count) {
    std::this_thread::yield();
  }
}

// Order in which posted tasks ran.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(MlxExecutorTest, WaitingDecodesRunBeforeOtherCallsInTheirOwnOrder) {
  MlxExecutor executor;
  Gate gate;
  Journal journal;
  // Run returns its task's result and so blocks its caller, which is why the gated task gets a
  // thread of its own.
  std::thread busy([&] { executor.Run([&] { gate.Wait(); }, ExecutorQueue::kGeneral); });
  gate.AwaitEntered();

  std::vector<std::thread> callers;
  // The name and queue are copied because the thread outlives this call's parameters. Waiting for
  // the new count before returning fixes the arrival order, which separate threads would otherwise
  // leave to chance.
  auto post = [&](const std::string& name, ExecutorQueue queue, std::size_t pending_after) {
    callers.emplace_back([&, name, queue] { executor.Run([&] { journal.Add(name); }, queue); });
    AwaitPending(executor, pending_after);
  };
  post("status", ExecutorQueue::kGeneral, 1);
  post("decode 1", ExecutorQueue::kDecode, 2);
  post("destroy", ExecutorQueue::kGeneral, 3);
  post("decode 2", ExecutorQueue::kDecode, 4);
  gate.Open();
  busy.join();
  for (std::thread& caller : callers) {
    caller.join();
  }
  // Arrival was status, decode 1, destroy, decode 2. Both decodes overtake the general calls, and
  // each queue keeps its own order.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"decode 1", "decode 2", "status", "destroy"}));
}

TEST(MlxExecutorTest, ResultsAndFailuresComeBackToTheCaller) {
  MlxExecutor executor;
  EXPECT_EQ(executor.Run([] { return 42; }, ExecutorQueue::kDecode), 42);
  EXPECT_THROW(
      executor.Run([]() -> int { throw std::runtime_error("task failed"); }, ExecutorQueue::kGeneral),
      std::runtime_error);
  EXPECT_FALSE(executor.OnExecutorThread());
  EXPECT_TRUE(executor.Run([&] { return executor.OnExecutorThread(); }, ExecutorQueue::kGeneral));
}

TEST(MlxExecutorTest, ACallFromInsideATaskRunsAtOnce) {
  MlxExecutor executor;
  // The outer task occupies the executor thread, so an inner call that queued and waited would
  // never finish. Run inline, it gives 7 + 1 = 8.
  const int result = executor.Run([&] { return executor.Run([] { return 7; }, ExecutorQueue::kDecode) + 1; },
                                  ExecutorQueue::kGeneral);
  EXPECT_EQ(result, 8);
}

TEST(MlxExecutorTest, ShutdownRunsQueuedTasksAndRefusesNewOnes) {
  auto executor = std::make_unique<MlxExecutor>();
  Gate gate;
  std::atomic<int> queued_results{0};
  std::thread busy([&] { executor->Run([&] { gate.Wait(); }, ExecutorQueue::kGeneral); });
  gate.AwaitEntered();
  std::thread queued_decode(
      [&] { queued_results += executor->Run([] { return 1; }, ExecutorQueue::kDecode); });
  AwaitPending(*executor, 1);
  std::thread queued_status(
      [&] { queued_results += executor->Run([] { return 10; }, ExecutorQueue::kGeneral); });
  AwaitPending(*executor, 2);

  std::thread stopper([&] { executor->Shutdown(); });
  // The refusal check must not start until stopping is visible. A call accepted earlier would
  // queue behind the closed gate and block this thread, which is the one that opens it.
  while (!executor->StoppingForTesting()) {
    std::this_thread::yield();
  }
  try {
    executor->Run([] { return 0; }, ExecutorQueue::kDecode);
    ADD_FAILURE() << "a stopping executor took new work";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MLX executor is stopping");
  }
  gate.Open();
  stopper.join();
  busy.join();
  queued_decode.join();
  queued_status.join();
  // The distinct results 1 and 10 add up to 11 only if both queued tasks ran, each once.
  EXPECT_EQ(queued_results.load(), 11);
  // Destroyed only after the joins, since all four threads use the executor by reference.
  executor.reset();
}

TEST(MlxExecutorTest, ARefusedThreadIsReportedAsTheThreadConstructorFailing) {
  try {
    MlxExecutor executor([](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    ADD_FAILURE() << "the executor started without a thread";
  } catch (const std::system_error& error) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the text comes from the error code and varies by platform.
    EXPECT_EQ(std::string(error.what()).rfind("thread constructor failed", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace quorbelix::mlx_bridge
