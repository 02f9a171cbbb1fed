/*
 * Checks how SuiteBroker hands out function tables by name and version, keeps count of who holds
 * them, and injects faults on request. The fixture offers one table with two functions, and the
 * tests acquire, release and break it through the broker, then read its records of holdings,
 * violations and attempts.
 */
#include "host_sim/suite_broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace quorbelix::host_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TwoFunctions {
  int (*first)();
  int (*second)();
};

int One() { return 1; }

class SuiteBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each function name comes with an action that clears its slot; RemoveFunction depends on it
    // to take that function out of the table.
    broker_.Offer(
        "Test Suite", 2, &table_,
        {{"first", [this] { table_.first = nullptr; }}, {"second", [this] { table_.second = nullptr; }}});
  }
  // Declared before the broker, so it is destroyed after it and the pointer given to Offer stays
  // valid for the broker's whole life.
  TwoFunctions table_{One, One};
  SuiteBroker broker_;
};

TEST_F(SuiteBrokerTest, AcquiresByNameAndVersionAndCountsPerThread) {
  const void* suite = nullptr;
  EXPECT_EQ(broker_.Acquire("Test Suite", 1, &suite), kSPSuiteNotFoundError);
  EXPECT_EQ(suite, nullptr);
  ASSERT_EQ(broker_.Acquire("Test Suite", 2, &suite), kSPNoError);
  EXPECT_EQ(suite, &table_);
  EXPECT_THAT(broker_.Outstanding(std::this_thread::get_id()), ElementsAre("Test Suite 2"));

  // Another thread holds nothing and cannot release what this one holds.
  std::thread([&] {
    EXPECT_THAT(broker_.Outstanding(std::this_thread::get_id()), IsEmpty());
    EXPECT_NE(broker_.Release("Test Suite", 2), kSPNoError);
  }).join();
  EXPECT_EQ(broker_.Release("Test Suite", 2), kSPNoError);
  EXPECT_THAT(broker_.AllOutstanding(), IsEmpty());
  // Only the other thread's attempt counts as a violation. The log below also keeps the failed
  // request for version 1.
  EXPECT_THAT(broker_.Violations(), ElementsAre("released a suite it did not hold: Test Suite 2"));
  EXPECT_THAT(broker_.AcquisitionLog(), ElementsAre("Test Suite 1", "Test Suite 2"));
}

TEST_F(SuiteBrokerTest, InjectsMissingSuitesFunctionsAndFailures) {
  broker_.RemoveFunction("Test Suite", 2, "second");
  EXPECT_EQ(table_.second, nullptr);
  EXPECT_NE(table_.first, nullptr);

  // Call 1 is skipped, calls 2 and 3 answer 77, and call 4 passes again. Calls that pass are
  // counted too, hence the 4 below.
  broker_.FailFunction("first", 77, /*skip=*/1, /*times=*/2);
  EXPECT_EQ(broker_.InjectedFailure("first"), std::nullopt);
  EXPECT_EQ(broker_.InjectedFailure("first"), 77);
  EXPECT_EQ(broker_.InjectedFailure("first"), 77);
  EXPECT_EQ(broker_.InjectedFailure("first"), std::nullopt);
  EXPECT_EQ(broker_.CallCount("first"), 4);

  broker_.FailRelease("Test Suite", 2, 9);
  const void* suite = nullptr;
  ASSERT_EQ(broker_.Acquire("Test Suite", 2, &suite), kSPNoError);
  EXPECT_EQ(broker_.Release("Test Suite", 2), 9);
  EXPECT_THAT(broker_.AllOutstanding(), IsEmpty());  // a failed release still lets go

  broker_.RemoveSuite("Test Suite", 2);
  EXPECT_EQ(broker_.Acquire("Test Suite", 2, &suite), kSPSuiteNotFoundError);
}

}  // namespace
}  // namespace quorbelix::host_sim
