#include "inference/runtime/cuda_admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorbelix::inference {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

CudaCapacitySample Sample(std::uint64_t usable, std::uint64_t free) {
  return CudaCapacitySample{usable, free};
}

TEST(CudaCapacityTest, CombinesTheSources) {
  struct Case {
    const char* name;
    std::optional<CudaCapacitySample> driver, nvml, adapter;
    std::uint64_t usable, free;
    const char* source;
  };
  const std::vector<Case> cases = {
      {"nvml tightened by driver", Sample(7 * kGiB, 7 * kGiB), Sample(8 * kGiB, 6 * kGiB), std::nullopt,
       7 * kGiB, 6 * kGiB, "cuda+nvml"},
      {"incomplete driver", Sample(7 * kGiB, 0), Sample(8 * kGiB, 6 * kGiB), std::nullopt, 8 * kGiB, 6 * kGiB,
       "nvml-only"},
      {"adapter with driver", Sample(8 * kGiB, 9 * kGiB + kGiB / 2), std::nullopt,
       Sample(10 * kGiB, 9 * kGiB), 8 * kGiB, 8 * kGiB, "cuda+dxgi"},
      {"adapter alone", std::nullopt, Sample(0, 1), Sample(10 * kGiB, 9 * kGiB), 10 * kGiB, 9 * kGiB,
       "dxgi-only"},
      {"driver alone", Sample(5 * kGiB, 6 * kGiB), std::nullopt, Sample(1, 0), 5 * kGiB, 5 * kGiB,
       "cuda-only"},
  };
  for (const Case& c : cases) {
    CombinedCudaCapacity out;
    ASSERT_TRUE(CombineCudaCapacity(c.driver, c.nvml, c.adapter, out).ok()) << c.name;
    EXPECT_EQ(out.usable_bytes, c.usable) << c.name;
    EXPECT_EQ(out.free_bytes, c.free) << c.name;
    EXPECT_EQ(out.source, c.source) << c.name;
  }
  CombinedCudaCapacity untouched{1, 1, "kept"};
  const Status status = CombineCudaCapacity(Sample(4 * kGiB, 0), std::nullopt, std::nullopt, untouched);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.failure_class, FailureClass::kOther);
  EXPECT_EQ(
      status.message,
      "CUDA usable/free memory is unknown: NVML, the CUDA driver and the adapter memory budget all failed");
  EXPECT_EQ(untouched.source, "kept");
}

CudaDeviceCapabilities Device(std::int32_t major, std::int32_t minor, std::uint64_t usable_mib) {
  CudaDeviceCapabilities device;
  device.ordinal = 0;
  device.name = "Test GPU";
  device.total_bytes = 24 * kGiB;
  device.usable_bytes = usable_mib * kMiB;
  device.major = major;
  device.minor = minor;
  device.device_unit_count = 40;
  return device;
}

CudaDeviceAdmissionPolicy GovernedPolicy() {
  CudaDeviceAdmissionPolicy policy;
  policy.architectures = {75, 80, 86, 89, 120};
  policy.requirement = GovernedCudaArtifactRequirement();
  policy.requirement.safety_headroom_bytes = 512 * kMiB;
  policy.placement_peaks = GovernedCudaPlacementPeaks(policy.requirement);
  return policy;
}

TEST(CudaAdmissionTest, GovernedArtifact) {
  const CudaArtifactMemoryRequirement& governed = GovernedCudaArtifactRequirement();
  EXPECT_EQ(governed.identity.size(), 93u);
  EXPECT_EQ(governed.peak_bytes, 4394582016u);
  const CudaPlacementPeaks peaks = GovernedCudaPlacementPeaks(governed);
  EXPECT_EQ(peaks.full_decoder_peak_bytes, 3217031168u);
  EXPECT_EQ(peaks.moving_decoder_peak_bytes, 2260729856u);
  EXPECT_EQ(peaks.preparation_peak_bytes, 1099956224u);
  CudaArtifactMemoryRequirement other = governed;
  other.peak_bytes += 1;
  EXPECT_EQ(GovernedCudaPlacementPeaks(other).full_decoder_peak_bytes, 0u);
  other = governed;
  other.identity.back() = 'x';
  EXPECT_EQ(GovernedCudaPlacementPeaks(other).preparation_peak_bytes, 0u);
}

TEST(CudaAdmissionTest, PlacementsByUsableMemory) {
  struct Case {
    std::uint64_t usable_mib;
    std::uint64_t limit;
    std::uint64_t budget_mib;
    CudaPlacement placement;
    std::uint64_t peak_mib;
  };
  const std::vector<Case> cases = {
      {5000, 0, 4488, CudaPlacement::kAll, 4191},
      {3000, 0, 2488, CudaPlacement::kMovingDecoder, 2156},
      {4000, 0, 3488, CudaPlacement::kFullDecoder, 3068},
      {1600, 0, 1088, CudaPlacement::kPreparation, 1049},
      {5000, 3100 * kMiB, 3100, CudaPlacement::kFullDecoder, 3068},
  };
  for (const Case& c : cases) {
    CudaDeviceAdmission admission;
    ASSERT_TRUE(
        EvaluateCudaDeviceAdmission(Device(8, 6, c.usable_mib), GovernedPolicy(), c.limit, admission).ok())
        << c.usable_mib;
    EXPECT_EQ(admission.architecture, 86);
    EXPECT_EQ(admission.budget_bytes, c.budget_mib * kMiB) << c.usable_mib;
    EXPECT_EQ(admission.placement, c.placement) << c.usable_mib;
    EXPECT_EQ(admission.placement_peak_bytes, c.peak_mib * kMiB) << c.usable_mib;
  }
}

TEST(CudaAdmissionTest, RefusesWhatCannotFit) {
  CudaDeviceAdmission admission{1, 2, CudaPlacement::kPreparation, 3};
  Status status = EvaluateCudaDeviceAdmission(Device(8, 6, 1400), GovernedPolicy(), 0, admission);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.failure_class, FailureClass::kGpuOutOfMemory);
  EXPECT_EQ(status.message,
            "CUDA device 'Test GPU' has " + std::to_string(1400 * kMiB) +
                " usable bytes, below the artifact peak plus safety headroom requirement of " +
                std::to_string(1561 * kMiB));
  EXPECT_EQ(admission.budget_bytes, 2u);  // untouched

  status = EvaluateCudaDeviceAdmission(Device(8, 6, 5000), GovernedPolicy(), 1024 * kMiB, admission);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.failure_class, FailureClass::kIntegrityOrConfiguration);
  EXPECT_EQ(status.message, "Configured CUDA provider limit is below the declared artifact peak");

  // Peaks that do not shrink turn the partial placements off: only the whole set is admitted.
  CudaDeviceAdmissionPolicy unchained = GovernedPolicy();
  unchained.placement_peaks.moving_decoder_peak_bytes = 3500 * kMiB;
  status = EvaluateCudaDeviceAdmission(Device(8, 6, 3000), unchained, 0, admission);
  EXPECT_EQ(status.failure_class, FailureClass::kGpuOutOfMemory);
  EXPECT_NE(status.message.find(std::to_string((4191 + 512) * kMiB)), std::string::npos);
  ASSERT_TRUE(EvaluateCudaDeviceAdmission(Device(8, 6, 5000), unchained, 0, admission).ok());
  EXPECT_EQ(admission.placement, CudaPlacement::kAll);

  // Without partial peaks the whole set is the only choice.
  CudaDeviceAdmissionPolicy whole_only = GovernedPolicy();
  whole_only.placement_peaks = {};
  status = EvaluateCudaDeviceAdmission(Device(8, 6, 3000), whole_only, 0, admission);
  EXPECT_EQ(status.failure_class, FailureClass::kGpuOutOfMemory);
}

TEST(CudaAdmissionTest, RefusesBadInputsAndDevices) {
  struct Case {
    const char* name;
    CudaDeviceCapabilities device;
    CudaDeviceAdmissionPolicy policy;
    std::uint64_t limit;
    StatusCode code;
    FailureClass failure_class;
    std::string message;
  };
  auto with = [](auto change) {
    CudaDeviceCapabilities device = Device(8, 6, 5000);
    change(device);
    return device;
  };
  auto policy_with = [](auto change) {
    CudaDeviceAdmissionPolicy policy = GovernedPolicy();
    change(policy);
    return policy;
  };
  const std::string incomplete = "CUDA device capabilities are incomplete";
  const std::string unordered = "CUDA admission architectures must be governed, unique, and ordered";
  const std::string unmeasured =
      "CUDA artifact peak, safety headroom, and identity are not measured-approved";
  const std::vector<Case> cases = {
      {"negative ordinal", with([](auto& d) { d.ordinal = -1; }), GovernedPolicy(), 0,
       StatusCode::kInvalidArgument, FailureClass::kUnclassified, incomplete},
      {"no name", with([](auto& d) { d.name.clear(); }), GovernedPolicy(), 0, StatusCode::kInvalidArgument,
       FailureClass::kUnclassified, incomplete},
      {"no total", with([](auto& d) { d.total_bytes = 0; }), GovernedPolicy(), 0,
       StatusCode::kInvalidArgument, FailureClass::kUnclassified, incomplete},
      {"no units", with([](auto& d) { d.device_unit_count = 0; }), GovernedPolicy(), 0,
       StatusCode::kInvalidArgument, FailureClass::kUnclassified, incomplete},
      {"minor 10", Device(8, 10, 5000), GovernedPolicy(), 0, StatusCode::kInvalidArgument,
       FailureClass::kUnclassified, "CUDA compute capability is invalid"},
      {"major 0", Device(0, 5, 5000), GovernedPolicy(), 0, StatusCode::kInvalidArgument,
       FailureClass::kUnclassified, "CUDA compute capability is invalid"},
      {"descending", Device(8, 6, 5000), policy_with([](auto& p) {
         p.architectures = {80, 75};
       }),
       0, StatusCode::kInvalidArgument, FailureClass::kUnclassified, unordered},
      {"repeated", Device(8, 6, 5000), policy_with([](auto& p) {
         p.architectures = {80, 80};
       }),
       0, StatusCode::kInvalidArgument, FailureClass::kUnclassified, unordered},
      {"ungoverned", Device(8, 6, 5000), policy_with([](auto& p) {
         p.architectures = {75, 90};
       }),
       0, StatusCode::kInvalidArgument, FailureClass::kUnclassified, unordered},
      {"empty policy", Device(8, 6, 5000), policy_with([](auto& p) { p.architectures.clear(); }), 0,
       StatusCode::kInvalidArgument, FailureClass::kUnclassified, unordered},
      {"too old", Device(6, 1, 5000), GovernedPolicy(), 0, StatusCode::kUnavailable,
       FailureClass::kIncompatible,
       "CUDA device 'Test GPU' has compute capability 6.1. Quorbelix's CUDA backend requires 7.5 or newer."},
      {"no code", Device(9, 0, 5000), GovernedPolicy(), 0, StatusCode::kUnavailable,
       FailureClass::kIncompatible,
       "This Quorbelix build has no CUDA code for 'Test GPU' (compute capability 9.0); it supports 7.5, 8.0, "
       "8.6, "
       "8.9 and 12.0."},
      {"not in a short policy", Device(12, 0, 5000), policy_with([](auto& p) {
         p.architectures = {75, 86};
       }),
       0, StatusCode::kUnavailable, FailureClass::kIncompatible,
       "This Quorbelix build has no CUDA code for 'Test GPU' (compute capability 12.0); it supports 7.5 and "
       "8.6."},
      {"memory unknown", Device(8, 6, 0), GovernedPolicy(), 0, StatusCode::kUnavailable, FailureClass::kOther,
       "CUDA usable/free memory could not be determined for device 'Test GPU'"},
      {"no identity", Device(8, 6, 5000), policy_with([](auto& p) { p.requirement.identity.clear(); }), 0,
       StatusCode::kUnavailable, FailureClass::kIntegrityOrConfiguration, unmeasured},
      {"no headroom", Device(8, 6, 5000),
       policy_with([](auto& p) { p.requirement.safety_headroom_bytes = 0; }), 0, StatusCode::kUnavailable,
       FailureClass::kIntegrityOrConfiguration, unmeasured},
      {"overflow", Device(8, 6, 5000), policy_with([](auto& p) { p.requirement.peak_bytes = ~0ull; }), 0,
       StatusCode::kUnavailable, FailureClass::kIntegrityOrConfiguration, unmeasured},
      {"small limit", Device(8, 6, 5000), GovernedPolicy(), 268435455, StatusCode::kInvalidArgument,
       FailureClass::kUnclassified, "GPU memory limit must be zero or at least 256 MiB"},
  };
  for (const Case& c : cases) {
    CudaDeviceAdmission admission{7, 7, CudaPlacement::kPreparation, 7};
    const Status status = EvaluateCudaDeviceAdmission(c.device, c.policy, c.limit, admission);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(status.failure_class, c.failure_class) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(admission.architecture, 7) << c.name;
  }
  EXPECT_EQ(CudaComputeArchitecture(Device(7, 5, 1)), 75);
  EXPECT_EQ(CudaComputeArchitecture(Device(7, -1, 1)), 0);
}

TEST(CudaAdmissionTest, ProbesRefuseOnThisPlatform) {
  CudaDeviceCapabilities device = Device(8, 6, 5000);
  Status status = DiscoverCudaDeviceCapabilities(0, device);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "CUDA device discovery is available only on Windows");
  EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
  EXPECT_EQ(device.name, "Test GPU");

  CudaDeviceMemoryMonitor monitor;
  std::uint64_t total = 11, free = 12;
  status = monitor.Observe(0, total, free);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "CUDA memory observation is available only on Windows");
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(free, 12u);

  CudaPlacement placement = CudaPlacement::kMovingDecoder;
  status = PrecheckCudaAdmission(ProviderConfiguration{}, &placement, 5);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "CUDA is unavailable on this platform build");
  EXPECT_EQ(status.failure_class, FailureClass::kIncompatible);
  EXPECT_EQ(placement, CudaPlacement::kMovingDecoder);
  EXPECT_TRUE(PrecheckCudaAdmission(ProviderConfiguration{}, nullptr, 0).code == StatusCode::kUnavailable);
}

}  // namespace
}  // namespace quorbelix::inference
