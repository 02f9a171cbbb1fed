#pragma once
// What the production renderer suites share: fixed machine memory (installed and available) for
// the cache table, runtime admission held open, a fake steady clock and renderers built on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "inference/runtime/runtime_admission.h"
#include "platform/system_facts.h"
#include "renderer/production_renderer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_support.h"

namespace quorbelix::testing {

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Installs `physical` bytes of memory of which `available` are free to the process (a fake
// /proc whose resident size is the difference, no cgroup limit).
class ScopedMachineMemory {
 public:
  ScopedMachineMemory(std::uint64_t physical, std::uint64_t available) {
    std::filesystem::create_directories(scratch_.path() / "proc" / "self");
    std::filesystem::create_directories(scratch_.path() / "sys");
    std::ofstream(scratch_.path() / "proc" / "self" / "status")
        << "Name:\ttest\nVmRSS:\t" << (physical - available) / 1024 << " kB\n";
    platform::PlatformOverrides overrides = platform::CurrentPlatformOverrides();
    overrides.physical_memory_bytes = physical;
    overrides.proc_root = scratch_.path() / "proc";
    overrides.sys_root = scratch_.path() / "sys";
    overrides_.emplace(std::move(overrides));
  }

 private:
  ScratchDirectory scratch_;
  std::optional<platform::ScopedPlatformOverrides> overrides_;
};

// Runtime admission open (as after a model set loaded) for the scope; restored afterwards.
class ScopedAdmissionOpen {
 public:
  ScopedAdmissionOpen() : previous_(native::runtime::RuntimeNativeAdmissionOpen().exchange(true)) {}
  ~ScopedAdmissionOpen() { native::runtime::RuntimeNativeAdmissionOpen().store(previous_); }

 private:
  bool previous_;
};

inline std::unique_ptr<native::ProductionRenderer> MakeRenderer(
    const FakeSteadyClock& clock, native::ProductionRenderer::RenderAttempt attempt = {}) {
  native::ProductionRenderer::Options options;
  options.attempt = std::move(attempt);
  options.clock = clock.Function();
  return native::ProductionRenderer::Create(std::move(options));
}

}  // namespace quorbelix::testing
