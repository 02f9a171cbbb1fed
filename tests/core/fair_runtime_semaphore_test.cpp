#include "core/fair_runtime_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorbelix::native {
namespace {

TEST(FairRuntimeSemaphoreTest, TryAcquireTakesOnlyFreePermitsAndReleaseReturnsThem) {
  FairRuntimeSemaphore semaphore;
  EXPECT_TRUE(semaphore.TryAcquire());
  EXPECT_FALSE(semaphore.TryAcquire());
  semaphore.Release();
  EXPECT_TRUE(semaphore.TryAcquire());
  semaphore.Release();

  FairRuntimeSemaphore two(2);
  EXPECT_TRUE(two.TryAcquire());
  EXPECT_TRUE(two.TryAcquire());
  EXPECT_FALSE(two.TryAcquire());
}

// A permit handed back while a waiter is queued belongs to the waiter: a try made straight after
// the release refuses, whether or not the waiter has woken yet. Each round races the try against
// the waiter's wake-up; a try that overtakes the queue wins that race nearly every round.
TEST(FairRuntimeSemaphoreTest, TryAcquireRefusesWhileAWaiterIsQueued) {
  FairRuntimeSemaphore semaphore;
  int overtaken = 0;
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(semaphore.TryAcquire());
    std::atomic<bool> tried{false};
    std::thread waiter([&] {
      if (!semaphore.AcquireUnlessCancelled([] { return false; })) return;
      while (!tried) std::this_thread::yield();  // holds the permit until the try has been made
      semaphore.Release();
    });
    while (semaphore.QueuedWaiters() == 0) std::this_thread::yield();
    semaphore.Release();
    if (semaphore.TryAcquire()) {
      ++overtaken;
      semaphore.Release();  // lets the waiter through
    }
    tried = true;
    waiter.join();
    EXPECT_EQ(semaphore.QueuedWaiters(), 0u);
  }
  EXPECT_EQ(overtaken, 0);
  EXPECT_TRUE(semaphore.TryAcquire());  // every permit came back
}

}  // namespace
}  // namespace quorbelix::native
