// Destroying an unfinished loading progress while no notice can be queued. This program
// replaces the global allocation functions so that a test can make allocations on its own
// thread fail.

#include <gtest/gtest.h>

#include <memory>

#include "renderer/attempt/model_readiness.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/failing_allocations.h"

namespace quorbelix::native {
namespace {

TEST(ColdRuntimeProgressFailure, DestroyingItWhileNoticesThrowLeavesTheProcessRunning) {
  testing::FakeHost host;
  bool destroyed = false;
  const testing::FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    auto progress = std::make_unique<ColdRuntimeProgress>(exchange, "cpu");
    testing::g_fail_allocations = true;
    progress.reset();  // the end notice cannot be queued
    testing::g_fail_allocations = false;
    destroyed = true;
    return Status::Ok();
  });
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(record.result.ok());
  ASSERT_EQ(record.notices.size(), 2u);  // begin only: the failed end was not posted
  EXPECT_EQ(record.notices[1].kind, RenderNoticeKind::kLoadingBegins);
}

}  // namespace
}  // namespace quorbelix::native
