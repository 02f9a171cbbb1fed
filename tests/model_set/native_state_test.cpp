// The runtime registry: one state per route, keys that follow every part of a route, and
// eviction that keeps at most three idle states and never one in use.

#include "model_set/native_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "core/platform.h"
#include "inference/runtime/cuda_poison_retention.h"
#include "model_set/runtime_ownership.h"
#include "tests/support/test_support.h"

namespace quorbelix::native::runtime {
namespace {

using inference::InferenceBackendRequest;
using inference::ProviderConfiguration;
using inference::ValidationModelOverride;

// Routes that differ only in their model root.
std::filesystem::path Root(int n) { return "/routes/" + std::to_string(n) + "/models/v1"; }

// Checks the registry that gives one shared NativeState to each route, its keys and its eviction.
// The registry tests load no models, since State creates its entries unloaded, so Root can name
// folders that need not exist and supply as many routes as a test wants. Holding the returned
// pointer is what keeps a state in use, and pointer identity and RuntimeRegistrySize show what was
// kept. The registry is process-wide, so it is emptied before and after each test.
class NativeStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ShutdownRuntimeOwnership(); }  // starts from an empty registry
  void TearDown() override { ShutdownRuntimeOwnership(); }
};

TEST_F(NativeStateTest, IdentitiesAreNeverZeroAndNeverRepeat) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t identity = AllocateNativeStateIdentity();
    EXPECT_NE(identity, 0u);
    // insert reports false for a value already in the set, so a repeat among the 1000 draws fails
    // at once.
    EXPECT_TRUE(seen.insert(identity).second);
  }
}

TEST_F(NativeStateTest, KeysFollowEveryPartOfTheRouteButTheOverrideSize) {
  ProviderConfiguration configuration;
  const ValidationModelOverride warping{"warping_module.onnx", "/candidates/./warping_module.onnx", 10,
                                        std::string(64, 'a')};
  // The reference key. Each comparison below changes one thing against it, so a difference can be
  // traced to that part alone.
  const std::string base = RuntimeStateKey(configuration, Root(1), {warping});
  EXPECT_EQ(base.size(), 64u);
  // A second spelling of Root(1). Both must give one key, or a single folder would get two states.
  EXPECT_EQ(base, RuntimeStateKey(configuration, "/routes/1/./models/v1", {warping}));
  ValidationModelOverride resized = warping;
  // The digest is unchanged and already pins down the content, so going from 10 to 11 bytes must
  // not lead to a second state.
  resized.expected_bytes = 11;
  EXPECT_EQ(base, RuntimeStateKey(configuration, Root(1), {resized}));
  ValidationModelOverride other_digest = warping;
  other_digest.expected_sha256 = std::string(64, 'b');
  EXPECT_NE(base, RuntimeStateKey(configuration, Root(1), {other_digest}));
  EXPECT_NE(base, RuntimeStateKey(configuration, Root(2), {warping}));
  ProviderConfiguration cpu;
  cpu.request = InferenceBackendRequest::kCpu;
  EXPECT_NE(base, RuntimeStateKey(cpu, Root(1), {warping}));
}

TEST_F(NativeStateTest, OneRouteSharesOneStateCreatedUnloaded) {
  const auto first = State({}, Root(1), {});
  const auto second = State({}, Root(1), {});
  EXPECT_EQ(first.get(), second.get());
  EXPECT_FALSE(first->loaded.load());
  // The starting value of a state that has not been loaded, not the outcome of choosing a
  // provider.
  EXPECT_EQ(first->Lock()->selection.provider_name, "CPUExecutionProvider");
  EXPECT_TRUE(first->Lock()->selection.options.empty());
  EXPECT_FALSE(first->Lock()->failure.present);
  EXPECT_NE(State({}, Root(2), {}).get(), first.get());
}

TEST_F(NativeStateTest, KeepsThreeIdleStatesEvictingTheOldest) {
  // The returned shared pointer dies at the end of the statement. That leaves the state idle, and
  // the weak pointer can watch its eviction without preventing it.
  std::weak_ptr<NativeState> oldest = State({}, Root(1), {});
  // Routes 2 and 3 fill the registry up to three idle states; route 4 is one too many and pushes
  // out route 1.
  for (int n = 2; n <= 4; ++n) State({}, Root(n), {});
  EXPECT_EQ(RuntimeRegistrySize(), 3u);
  EXPECT_TRUE(oldest.expired());
}

TEST_F(NativeStateTest, NeverEvictsStatesInUseNorTheKeyJustRequested) {
  std::vector<std::shared_ptr<NativeState>> held;
  for (int n = 1; n <= 4; ++n) held.push_back(State({}, Root(n), {}));
  held.push_back(State({}, Root(5), {}));
  // Five is above the limit of three, but the limit applies to idle states and all five are held.
  EXPECT_EQ(RuntimeRegistrySize(), 5u);
  // Letting go evicts nothing by itself; the five states stay registered until the next lookup.
  held.clear();
  // The next lookup evicts down to three, keeping the route it asks for even though it is oldest.
  const auto again = State({}, Root(1), {});
  EXPECT_EQ(RuntimeRegistrySize(), 3u);
  // The same object comes back, so route 1 was kept through the eviction and not created anew.
  EXPECT_EQ(State({}, Root(1), {}).get(), again.get());
}

TEST_F(NativeStateTest, LocalValidationUsesTheInstalledModelsWithoutOverrides) {
  ProviderConfiguration configuration;
  configuration.request = InferenceBackendRequest::kCoreMl;
  // Both outputs start with values that must not survive, so the checks below show that they were
  // replaced and not merely left alone.
  std::filesystem::path root = "/elsewhere";
  std::vector<ValidationModelOverride> overrides{{"warping_module.onnx", "/x", 1, std::string(64, 'a')}};
  EXPECT_TRUE(ConfigureLocalValidationModels(configuration, root, overrides).ok());
  EXPECT_EQ(root, InstalledModelDirectory());
  EXPECT_TRUE(overrides.empty());
  EXPECT_EQ(configuration.request, InferenceBackendRequest::kCoreMl);
}

TEST_F(NativeStateTest, LeakIfCudaPoisonedChangesNothingUnlessEnabledInAPoisonedProcess) {
  // The poison flag belongs to the process. If it were already set, the calls below would test
  // another case, so the test stops here.
  ASSERT_FALSE(inference::CudaPoisoned());
  LandmarkRefiner refiner;
  EXPECT_FALSE(inference::LeakIfCudaPoisoned(refiner, false));
  EXPECT_FALSE(inference::LeakIfCudaPoisoned(refiner, true));
  // A successful load shows that the refiner is still usable after both calls, so neither took
  // anything away from it.
  EXPECT_TRUE(refiner.Load(testing::BuildPath("runtime/models/v1/landmark.onnx")).ok());
}

}  // namespace
}  // namespace quorbelix::native::runtime
