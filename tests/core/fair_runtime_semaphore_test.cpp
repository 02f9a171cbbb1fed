#include "core/fair_runtime_semaphore.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorbelix::native
