/*
 * Checks how a provider configuration is resolved into a selection, and what the helpers then
 * derive from one. The fixture tests go through ResolveProvider with the user caches pointed at a
 * scratch folder, because resolving to Core ML creates a cache folder on disk. An explicit Core ML
 * request reports its failure as a status, while an automatic one turns it into a CPU selection
 * that keeps the reason. The helper tests fill in selections by hand, CUDA ones included, since
 * resolution refuses CUDA on this build. They cover decoder placement and its user message, memory
 * headroom and the performance identity.
 */
#include "inference/runtime/provider_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system_facts.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr char kProfileVariable[] = "QUORBELIX_COREML_PROFILE_COMPUTE_PLAN";

// Points the user caches at a scratch folder and clears the profiling variable.
class ProviderSelectionTest : public ::testing::Test {
 protected:
  // Only names the folder and does not make it, so a test can tell whether resolution created it.
  fs::path CoreMlCacheRoot() const { return scratch_.path() / "com.halvane.Quorbelix" / "CoreML"; }

  // Members are built in this order and destroyed in reverse. The initializer of caches_ reads
  // scratch_.path(), so scratch_ has to be declared first.
  testing::ScratchDirectory scratch_;
  testing::ScopedEnvironment caches_{"XDG_CACHE_HOME", scratch_.path().c_str()};
  testing::ScopedEnvironment profile_{kProfileVariable, nullptr};
};

// Resolutions in these tests pass through here, so they all run with the same callback.
Status Resolve(const ProviderConfiguration& configuration, ProviderSelection& out) {
  return ResolveProvider(configuration, out, [] { return false; });
}

// The selection keeps the request as it was made, so an automatic one still reads kAuto, while
// backend tells what it became.
TEST_F(ProviderSelectionTest, AutoAndCoreMlResolveToCoreMlWithTheExactOptions) {
  for (const auto request : {InferenceBackendRequest::kAuto, InferenceBackendRequest::kCoreMl}) {
    ProviderConfiguration configuration;
    configuration.request = request;
    configuration.device = 3;
    ProviderSelection selection;
    ASSERT_TRUE(Resolve(configuration, selection).ok());
    // The folder name joins the runtime version, model format, shape mode, a fixed "approved-v1"
    // and the compute units.
    const fs::path folder = CoreMlCacheRoot() / "ort-1.29.0-neuralnetwork-dynamic-approved-v1-all";
    EXPECT_EQ(selection.request, request);
    EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCoreMl);
    EXPECT_EQ(selection.device, 3);
    EXPECT_TRUE(selection.accelerated);
    EXPECT_EQ(selection.provider_name, "CoreML");
    EXPECT_TRUE(selection.fallback_reason.empty());
    EXPECT_EQ(selection.fallback_class, FailureClass::kUnclassified);
    // The whole set of options is compared, so an extra option fails the test just as a missing
    // one does.
    const ProviderOptions expected = {{"EnableOnSubgraphs", "0"},
                                      {"MLComputeUnits", "ALL"},
                                      {"ModelCacheDirectory", folder.native()},
                                      {"ModelFormat", "NeuralNetwork"},
                                      {"RequireStaticInputShapes", "0"}};
    EXPECT_EQ(selection.options, expected);
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

// Each option that varies here has its own part in the folder name, so models cached under
// different options do not share a folder. CPUAndNeuralEngine with MLProgram and static shapes,
// for instance, ends in "mlprogram-static-approved-v1-cpu-ne".
TEST_F(ProviderSelectionTest, CoreMlCacheFolderNamesItsOptions) {
  struct Case {
    const char* units;
    const char* format;
    bool static_shapes;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {"CPUAndNeuralEngine", "MLProgram", true, "ort-1.29.0-mlprogram-static-approved-v1-cpu-ne"},
      {"CPUAndGPU", "NeuralNetwork", true, "ort-1.29.0-neuralnetwork-static-approved-v1-cpu-gpu"},
      {"ALL", "MLProgram", false, "ort-1.29.0-mlprogram-dynamic-approved-v1-all"},
  };
  for (const Case& c : cases) {
    ProviderConfiguration configuration;
    configuration.request = InferenceBackendRequest::kCoreMl;
    configuration.coreml_compute_units = c.units;
    configuration.coreml_model_format = c.format;
    configuration.coreml_require_static_shapes = c.static_shapes;
    ProviderSelection selection;
    ASSERT_TRUE(Resolve(configuration, selection).ok()) << c.folder;
    EXPECT_EQ(selection.options.at("ModelCacheDirectory"), (CoreMlCacheRoot() / c.folder).native());
    EXPECT_EQ(selection.options.at("MLComputeUnits"), c.units);
    EXPECT_EQ(selection.options.at("ModelFormat"), c.format);
    EXPECT_EQ(selection.options.at("RequireStaticInputShapes"), c.static_shapes ? "1" : "0");
    EXPECT_TRUE(fs::is_directory(CoreMlCacheRoot() / c.folder));
  }
  // An existing folder is fine.
  ProviderConfiguration configuration;
  ProviderSelection selection;
  // The default combination is not in the table above, so the first call makes its folder and the
  // second call finds it there.
  ASSERT_TRUE(Resolve(configuration, selection).ok());
  ASSERT_TRUE(Resolve(configuration, selection).ok());
}

TEST_F(ProviderSelectionTest, ProfilingOptionOnlyForExactlyOne) {
  // The value is compared as text and not read as a number or a truth word, so "01" and "1 " do
  // not switch profiling on.
  for (const char* value : {"01", "true", "1 ", "", "0"}) {
    testing::ScopedEnvironment variable(kProfileVariable, value);
    ProviderSelection selection;
    ASSERT_TRUE(Resolve(ProviderConfiguration{}, selection).ok());
    EXPECT_EQ(selection.options.count("ProfileComputePlan"), 0u) << "'" << value << "'";
  }
  testing::ScopedEnvironment variable(kProfileVariable, "1");
  ProviderSelection selection;
  ASSERT_TRUE(Resolve(ProviderConfiguration{}, selection).ok());
  // Collecting the keys in iteration order also pins that order: it follows byte values, which
  // puts "MLComputeUnits" before "ModelCacheDirectory".
  std::vector<std::string> keys;
  for (const auto& entry : selection.options) keys.push_back(entry.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"EnableOnSubgraphs", "MLComputeUnits", "ModelCacheDirectory",
                                      "ModelFormat", "ProfileComputePlan", "RequireStaticInputShapes"}));
  EXPECT_EQ(selection.options.at("ProfileComputePlan"), "1");
}

TEST_F(ProviderSelectionTest, CpuAndCudaAndInvalidRequests) {
  ProviderConfiguration configuration;
  configuration.request = InferenceBackendRequest::kCpu;
  configuration.device = 3;
  ProviderSelection selection;
  ASSERT_TRUE(Resolve(configuration, selection).ok());
  EXPECT_EQ(selection.request, InferenceBackendRequest::kCpu);
  EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCpu);
  // The requested device 3 is replaced by 0, since a device number has no meaning for the CPU.
  EXPECT_EQ(selection.device, 0);
  EXPECT_FALSE(selection.accelerated);
  EXPECT_EQ(selection.provider_name, "CPUExecutionProvider");
  EXPECT_EQ(selection.options, (ProviderOptions{{"cpu_fallback", "not_applicable"}}));
  EXPECT_TRUE(selection.fallback_reason.empty());
  // A CPU resolution must not leave a Core ML cache folder behind.
  EXPECT_FALSE(fs::exists(CoreMlCacheRoot()));

  configuration.request = InferenceBackendRequest::kCuda;
  // The selection still holds the CPU result from above. A refused request clears the provider
  // name and options and takes over the new request and device, yet backend reads kCpu, so callers
  // must look at the status before using the selection.
  Status status = Resolve(configuration, selection);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "CUDA is unavailable on this platform build");
  EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
  EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCpu);
  EXPECT_EQ(selection.request, InferenceBackendRequest::kCuda);
  EXPECT_EQ(selection.device, 3);
  EXPECT_TRUE(selection.provider_name.empty());
  EXPECT_TRUE(selection.options.empty());

  configuration.request = static_cast<InferenceBackendRequest>(7);
  status = Resolve(configuration, selection);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid inference backend request");
}

// A bad limit is an error even for requests that make no use of it, and an automatic request does
// not fall back to the CPU because of it. The boundary is 256 * 1024 * 1024 = 268435456 bytes: one
// byte less is refused, while 0 passes.
TEST_F(ProviderSelectionTest, MemoryLimitIsCheckedBeforeTheRequest) {
  const std::vector<std::pair<std::uint64_t, bool>> limits = {
      {0, true}, {1, false}, {268435455, false}, {268435456, true}, {1ull << 40, true}};
  for (const auto request :
       {InferenceBackendRequest::kCpu, InferenceBackendRequest::kAuto, InferenceBackendRequest::kCoreMl}) {
    for (const auto& [limit, passes] : limits) {
      ProviderConfiguration configuration;
      configuration.request = request;
      configuration.gpu_memory_limit = limit;
      ProviderSelection selection;
      const Status status = Resolve(configuration, selection);
      EXPECT_EQ(status.ok(), passes) << limit;
      if (!passes) {
        EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
        EXPECT_EQ(status.message, "GPU memory limit must be zero or at least 256 MiB");
      }
      // A CPU or Core ML selection never carries the limit; only a CUDA resolution would.
      EXPECT_EQ(selection.gpu_memory_limit, 0u);
    }
  }
}

// The resolution succeeds although Core ML was refused. What went wrong survives only in
// fallback_reason, which carries the same message that an explicit Core ML request returns as its
// status.
TEST_F(ProviderSelectionTest, AutoFallsBackToTheCpuOnAnyCoreMlFailure) {
  ProviderConfiguration configuration;
  configuration.coreml_compute_units = "all";
  ProviderSelection selection;
  ASSERT_TRUE(Resolve(configuration, selection).ok());
  EXPECT_EQ(selection.request, InferenceBackendRequest::kAuto);
  EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCpu);
  EXPECT_FALSE(selection.accelerated);
  EXPECT_EQ(selection.provider_name, "CPUExecutionProvider");
  EXPECT_EQ(selection.fallback_reason, "Core ML compute units must be ALL, CPUAndGPU, or CPUAndNeuralEngine");
  EXPECT_EQ(selection.fallback_class, FailureClass::kOther);
  EXPECT_EQ(selection.options, (ProviderOptions{{"cpu_fallback", "not_applicable"}}));

  configuration.request = InferenceBackendRequest::kCoreMl;
  Status status = Resolve(configuration, selection);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Core ML compute units must be ALL, CPUAndGPU, or CPUAndNeuralEngine");

  // The units are made valid again first, so the model format is the only bad field left.
  configuration.coreml_compute_units = "ALL";
  configuration.coreml_model_format = "mlprogram";
  status = Resolve(configuration, selection);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Core ML model format must be NeuralNetwork or MLProgram");
}

TEST_F(ProviderSelectionTest, CacheFolderFailures) {
  // The user caches folder is a file, so the cache folder cannot be made below it.
  const fs::path blocker = scratch_.path() / "not-a-folder";
  // A regular file in the path makes directory creation fail even for a privileged user, which a
  // folder with restricted permissions would not.
  std::ofstream(blocker) << "x";
  {
    testing::ScopedEnvironment caches("XDG_CACHE_HOME", blocker.c_str());
    ProviderConfiguration configuration;
    configuration.request = InferenceBackendRequest::kCoreMl;
    ProviderSelection selection;
    const Status status = Resolve(configuration, selection);
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    // The rest of the message comes from the system and can vary, so only the prefix is compared.
    // The size check then requires that some detail follows it.
    EXPECT_THAT(status.message, StartsWith("Core ML cache directory creation failed: "));
    EXPECT_GT(status.message.size(), std::string("Core ML cache directory creation failed: ").size());
    EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);

    configuration.request = InferenceBackendRequest::kAuto;
    ASSERT_TRUE(Resolve(configuration, selection).ok());
    EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCpu);
    // The automatic request repeats the status message word for word. The classes differ, though:
    // the status is unclassified, while the fallback is recorded as kOther.
    EXPECT_EQ(selection.fallback_reason, status.message);
    EXPECT_EQ(selection.fallback_class, FailureClass::kOther);
  }
  // The inner cache setting has ended here, so the caches folder is usable again and the forced
  // lookup failure is the only cause. Its text follows the same prefix as a failed creation.
  platform::PlatformOverrides overrides;
  overrides.failing_directory_lookups = {
      {platform::DirectoryKind::kCaches, platform::DirectoryDomain::kUser}};
  platform::ScopedPlatformOverrides scoped(overrides);
  ProviderConfiguration configuration;
  configuration.request = InferenceBackendRequest::kCoreMl;
  ProviderSelection selection;
  const Status status = Resolve(configuration, selection);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "Core ML cache directory creation failed: Linux user caches lookup failed");
}

// The reason is moved into the selection, which leaves the caller's string empty. This call keeps
// the class unclassified, in contrast to the kOther that an automatic fallback ends up with.
TEST(ProviderSelectionHelpersTest, CpuSelectionTakesItsReason) {
  std::string reason = "Core ML failed";
  const ProviderSelection selection =
      CpuProviderSelection(InferenceBackendRequest::kCoreMl, std::move(reason));
  EXPECT_TRUE(reason.empty());
  EXPECT_EQ(selection.request, InferenceBackendRequest::kCoreMl);
  EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCpu);
  EXPECT_EQ(selection.fallback_reason, "Core ML failed");
  EXPECT_EQ(selection.fallback_class, FailureClass::kUnclassified);
  EXPECT_EQ(selection.options, (ProviderOptions{{"cpu_fallback", "not_applicable"}}));
  // The options taken on their own have no ModelCacheDirectory; that entry appears only in a
  // resolved selection.
  EXPECT_EQ(CoreMlProviderOptions(), (ProviderOptions{{"EnableOnSubgraphs", "0"},
                                                      {"MLComputeUnits", "ALL"},
                                                      {"ModelFormat", "NeuralNetwork"},
                                                      {"RequireStaticInputShapes", "0"}}));
}

// The usable and free sizes differ on purpose for the checks below: a message built from the wrong
// one would speak of 3 GB and not 1.5 GB.
ProviderSelection CudaSelection(CudaPlacement placement) {
  ProviderSelection selection;
  selection.request = InferenceBackendRequest::kCuda;
  selection.backend = ResolvedInferenceBackend::kCuda;
  selection.accelerated = true;
  selection.provider_name = "CUDAExecutionProvider";
  selection.cuda_placement = placement;
  selection.usable_device_bytes = 3ull << 30;
  selection.free_device_bytes = 1610612736;  // 1.5 GiB
  return selection;
}

// One selection is split into a selection for each of two decoders. kAll and kFullDecoder leave
// both on CUDA, kMovingDecoder sends only the moving decoder to the CPU, and kPreparation sends
// both there.
TEST(ProviderSelectionHelpersTest, DecoderPlacementAndItsMessage) {
  ProviderSelection core_ml;
  core_ml.backend = ResolvedInferenceBackend::kCoreMl;
  core_ml.provider_name = "CoreML";
  // Selections for other backends, and CUDA with kAll, are passed on to both decoders with neither
  // flag set and no message.
  for (const ProviderSelection& selection :
       {ProviderSelection{}, core_ml, CudaSelection(CudaPlacement::kAll)}) {
    const DecoderPlacement placement = DecoderPlacementFor(selection);
    EXPECT_EQ(placement.full_decoder.provider_name, selection.provider_name);
    EXPECT_EQ(placement.moving_decoder.provider_name, selection.provider_name);
    EXPECT_FALSE(placement.placement_is_full_decoder);
    EXPECT_FALSE(placement.placement_is_moving_decoder);
    EXPECT_EQ(CudaPlacementMessage(selection), "");
  }
  // The decoders run where they would under kAll; only the flag tells the two placements apart,
  // and the user gets no message.
  DecoderPlacement full = DecoderPlacementFor(CudaSelection(CudaPlacement::kFullDecoder));
  EXPECT_TRUE(full.placement_is_full_decoder);
  EXPECT_EQ(full.full_decoder.backend, ResolvedInferenceBackend::kCuda);
  EXPECT_EQ(full.moving_decoder.backend, ResolvedInferenceBackend::kCuda);
  EXPECT_EQ(CudaPlacementMessage(CudaSelection(CudaPlacement::kFullDecoder)), "");

  DecoderPlacement moving = DecoderPlacementFor(CudaSelection(CudaPlacement::kMovingDecoder));
  EXPECT_TRUE(moving.placement_is_moving_decoder);
  EXPECT_EQ(moving.full_decoder.backend, ResolvedInferenceBackend::kCuda);
  EXPECT_EQ(moving.moving_decoder.backend, ResolvedInferenceBackend::kCpu);
  // The decoder moved to the CPU still records CUDA as the request, and its reason names the
  // placement that caused the move.
  EXPECT_EQ(moving.moving_decoder.request, InferenceBackendRequest::kCuda);
  EXPECT_EQ(moving.moving_decoder.fallback_reason,
            "CUDA placement moving-decoder keeps this decoder on the CPU");

  DecoderPlacement preparation = DecoderPlacementFor(CudaSelection(CudaPlacement::kPreparation));
  EXPECT_FALSE(preparation.placement_is_full_decoder);
  EXPECT_EQ(preparation.full_decoder.backend, ResolvedInferenceBackend::kCpu);
  EXPECT_EQ(preparation.moving_decoder.fallback_reason,
            "CUDA placement preparation keeps this decoder on the CPU");

  // The amount is free_device_bytes in units of 2^30 bytes with one decimal: 1610612736 /
  // 1073741824 = 1.5. Both placements that use the CPU share this text.
  const std::string expected =
      "Quorbelix is using CPU for part of its work because the GPU has only 1.5 GB free. For full speed, "
      "close "
      "other applications that use the GPU, then restart the host or change Inference Backend.";
  EXPECT_EQ(CudaPlacementMessage(CudaSelection(CudaPlacement::kMovingDecoder)), expected);
  EXPECT_EQ(CudaPlacementMessage(CudaSelection(CudaPlacement::kPreparation)), expected);

  // A placement number outside the enum keeps the full decoder on CUDA, as kAll does, and has only
  // "invalid" as its word.
  EXPECT_EQ(DecoderPlacementFor(CudaSelection(static_cast<CudaPlacement>(9))).full_decoder.backend,
            ResolvedInferenceBackend::kCuda);
  EXPECT_STREQ(ToString(static_cast<CudaPlacement>(9)), "invalid");
  EXPECT_STREQ(ToString(CudaPlacement::kFullDecoder), "full-decoder");
}

// The need is the sum of the two artifact figures, and twice that sum must fit in the free memory.
// With 3000 and 1000 the limit is exactly 8000, so 7999 is refused.
TEST(ProviderSelectionHelpersTest, GenerousHeadroom) {
  ProviderSelection selection = CudaSelection(CudaPlacement::kAll);
  selection.usable_device_bytes = 10'000;
  selection.free_device_bytes = 8'000;
  selection.artifact_memory = {"artifact", 3'000, 1'000};
  EXPECT_TRUE(HasGenerousCudaFullPreviewHeadroom(selection));  // 8000 >= 2 * 4000
  selection.free_device_bytes = 7'999;
  EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
  selection.free_device_bytes = 8'000;
  // A headroom of zero is refused although twice 3000 would fit in 8000, so the figure must be
  // present and not merely small.
  selection.artifact_memory.safety_headroom_bytes = 0;
  EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
  // In 64 bits this sum wraps to 0, which would fit anywhere. Both memory sizes are set to their
  // maximum so that a shortage cannot be the cause of the refusal.
  selection.artifact_memory = {"artifact", ~0ull, 1};  // overflows
  selection.usable_device_bytes = selection.free_device_bytes = ~0ull;
  EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
  // Here the sum still fits, but doubling 2^63 wraps to 0, so the doubling needs its own guard.
  selection.artifact_memory = {"artifact", 1ull << 62, 1ull << 62};  // reaches 2^63
  EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
  ProviderSelection core_ml = CudaSelection(CudaPlacement::kAll);
  core_ml.backend = ResolvedInferenceBackend::kCoreMl;
  // The need is only 2 * (1 + 1) = 4 bytes, so the numbers would pass and the backend alone
  // decides.
  core_ml.artifact_memory = {"artifact", 1, 1};
  EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(core_ml));
}

TEST(ProviderSelectionHelpersTest, PerformanceIdentity) {
  ProviderConfiguration configuration;
  configuration.provider_directory = "/opt/p";
  ProviderSelection selection;
  // Two options go in but the expected count is 1, because gpu_mem_limit is left out of the lines
  // and of the count.
  selection.options = {{"cpu_fallback", "not_applicable"}, {"gpu_mem_limit", "1024"}};
  const std::string route = ProviderConfigurationRouteIdentity(configuration);
  // The complete route text is nested as one value, line breaks included, which works because its
  // byte length stands before it. An empty value, such as the artifact memory identity, still gets
  // its line with length 0.
  const std::string expected =
      "quorbelix-provider-performance-v2\n"
      "24:requested_route_identity=" +
      std::to_string(route.size()) + ":" + route +
      "\n"
      "16:resolved_request=1:1\n"
      "16:resolved_backend=1:1\n"
      "15:resolved_device=1:0\n"
      "20:resolved_accelerated=1:0\n"
      "22:resolved_artifact_peak=1:0\n"
      "24:resolved_safety_headroom=1:0\n"
      "33:resolved_artifact_memory_identity=0:\n"
      "13:provider_name=20:CPUExecutionProvider\n"
      "12:option_count=1:1\n"
      "11:option_name=12:cpu_fallback\n"
      "12:option_value=14:not_applicable\n";
  EXPECT_EQ(ProviderPerformanceConfigurationIdentity(configuration, selection), expected);

  // Neither a new value nor the removal of the resolved limit changes the text. The limit the
  // caller asked for still counts, since it is a line of the nested route.
  ProviderSelection other_limit = selection;
  other_limit.options["gpu_mem_limit"] = "2048";
  EXPECT_EQ(ProviderPerformanceConfigurationIdentity(configuration, other_limit), expected);
  other_limit.options.erase("gpu_mem_limit");
  EXPECT_EQ(ProviderPerformanceConfigurationIdentity(configuration, other_limit), expected);

  // With the limit as the sole option the count line remains and reads 0.
  ProviderSelection only_limit;
  only_limit.options = {{"gpu_mem_limit", "1"}};
  EXPECT_NE(ProviderPerformanceConfigurationIdentity(configuration, only_limit).find("12:option_count=1:0\n"),
            std::string::npos);
  // Ruling fields stay outside the identity.
  ProviderSelection named = selection;
  // The same configuration and options therefore keep one identity when the device name, its
  // memory size or the driver version differs.
  named.device_name = "GPU";
  named.device_memory_bytes = 42;
  named.driver_version = "1.0";
  EXPECT_EQ(ProviderPerformanceConfigurationIdentity(configuration, named), expected);
}

}  // namespace
}  // namespace quorbelix::inference
