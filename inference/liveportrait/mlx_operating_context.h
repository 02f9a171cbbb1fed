#pragma once
// The MLX operating context: a small snapshot of the conditions an accelerated decode runs
// under (memory the process may still use, power source, low-power mode, thermal state), with
// an identity that summarises them so that timings learnt on battery or under thermal pressure
// never mix with those learnt on mains power. Plain values.

#include <chrono>
#include <cstdint>

namespace quorbelix::inference {

enum class MlxPowerSource : std::uint8_t {
  kUnknown = 0,
  kAc = 1,  // mains or uninterruptible power supply
  kBattery = 2,
};

enum class MlxThermalState : std::uint8_t {
  kUnknown = 0,
  kNominal = 1,
  kFair = 2,
  kSerious = 3,
  kCritical = 4,
};

// A default-constructed snapshot is invalid (valid false, identity 0): readers treat it as an
// unknown operating context.
struct MlxOperatingContextSnapshot {
  std::uint64_t available_memory_bytes = 0;
  MlxPowerSource power_source = MlxPowerSource::kUnknown;
  bool low_power_mode = false;
  MlxThermalState thermal_state = MlxThermalState::kUnknown;
  std::chrono::steady_clock::time_point capture_time{};
  std::uint64_t identity = 0;  // never 0 for a captured snapshot
  std::uint64_t capture_number = 0;
  std::uint64_t pressure_epoch = 0;
  bool valid = false;  // every query answered and the answers are usable
};

}  // namespace quorbelix::inference
