// A foreground load of the installed stand-in runtime, with the attempt's loading notices.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inference/runtime/runtime_admission.h"
#include "model_set/coordinated_load.h"
#include "model_set/runtime_ownership.h"
#include "renderer/attempt/model_readiness.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/fake_host.h"

namespace quorbelix::native {
namespace {

using K = RenderNoticeKind;
using testing::FakeHost;

// Runs a CPU model load through the coordinator inside a fake host's render and checks the notices
// the host recorded. Each test opens runtime admission, calls Load once and then shuts the runtime
// down. Load returns the notices and passes the load's own status out by reference, so a failed
// load can still be inspected notice by notice.
class ColdLoadNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::OpenRuntimeAdmission(); }
  // Shutting down marks the process's runtime as shut down for good; the next test starts, as in a
  // fresh process, from a runtime that was never shut down.
  void TearDown() override {
    runtime::ShutdownRuntimeOwnership();
    // Has to follow the shutdown, which sets the flag; in the other order the next test would
    // start with it still true.
    runtime::RuntimeShutdownRequested().store(false);
  }

  // Loads the route's state with the notices of a cold load, as model readiness does.
  FakeHost::Record Load(const testing::InstalledRoute& route, Status& status) {
    const auto state = route.State();
    testing::FakeHost host;
    return host.Render([&](RenderExchange& exchange) {
      std::unique_ptr<ColdRuntimeProgress> progress = std::make_unique<ColdRuntimeProgress>(exchange, "cpu");
      progress->Update(0.02);
      ColdLoadProgressCallback callback(exchange, progress);
      status = runtime::EnsureLoadedThroughCoordinator(*state, route.Key(),
                                                       [&](double fraction) { return callback(fraction); });
      // Reached after a failed load too, so only Finish, which is told the outcome, separates the
      // two endings.
      progress->Update(0.98);
      progress->Finish(status.ok());
      // The render succeeds whatever the load did; callers judge the load by `status`.
      return Status::Ok();
    });
  }

  testing::InstalledRuntime installed_;
};

std::vector<K> Kinds(const testing::FakeHost::Record& record) {
  std::vector<K> kinds;
  for (const RenderNotice& notice : record.notices) {
    // Only adjacent repeats collapse: progress, progress, end becomes progress, end, while a kind
    // that returns after another is listed again.
    if (kinds.empty() || kinds.back() != notice.kind) kinds.push_back(notice.kind);
  }
  return kinds;
}

TEST_F(ColdLoadNoticesTest, ColdLoadPostsBeginRisingProgressEndAndClear) {
  Status status;
  const testing::FakeHost::Record record =
      Load(testing::InstalledRoute(inference::InferenceBackendRequest::kCpu), status);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(Kinds(record), (std::vector<K>{K::kLoadingMessage, K::kLoadingBegins, K::kProgress,
                                           K::kLoadingEnds, K::kClearMessage}));
  std::vector<double> fractions;
  for (const RenderNotice& notice : record.notices) {
    if (notice.kind == K::kProgress) fractions.push_back(notice.value);
  }
  ASSERT_GE(fractions.size(), 3u);
  // Strictly greater, so a repeated fraction fails as well as a falling one.
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]) << i;
  EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(ColdLoadNoticesTest, FailedLoadEndsWithEndAndClear) {
  testing::InstalledRoute route(inference::InferenceBackendRequest::kCpu);
  // Must precede Load, which takes the state and key from the route as it then stands.
  route.model_root = route.model_root / "missing";
  Status status;
  const testing::FakeHost::Record record = Load(route, status);
  ASSERT_FALSE(status.ok());
  // Stops the test before the unsigned `size() - 2` below could wrap around.
  ASSERT_GE(record.notices.size(), 2u);
  EXPECT_EQ(record.notices[record.notices.size() - 2].kind, K::kLoadingEnds);
  EXPECT_EQ(record.notices.back().kind, K::kClearMessage);
  for (const RenderNotice& notice : record.notices) {
    EXPECT_FALSE(notice.kind == K::kProgress && notice.value == 1.0);
  }
}

}  // namespace
}  // namespace quorbelix::native
