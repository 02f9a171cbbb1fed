#pragma once
// The MLX operating context: a small snapshot of the conditions an accelerated decode runs
// under (memory the process may still use, power source, low-power mode, thermal state), with
// an identity that summarises them so that timings learnt on battery or under thermal pressure
// never mix with those learnt on mains power.
//
// One process-wide cache (CurrentMlxOperatingContext) hands out the same snapshot for up to one
// second from its capture, lets one thread capture at a time while the others wait for its
// result, and is emptied under memory pressure; a capture that began before an invalidation is
// discarded. Any thread may call anything here; nothing throws. Query failures zero their field
// and make the snapshot invalid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

enum class MlxOperatingContextState : std::uint8_t { kUnknown = 0, kValid = 1, kStale = 2 };

// A snapshot with its age when it was observed: valid while younger than 1.001 s, then stale;
// an invalid snapshot is unknown.
struct MlxOperatingContextObservation {
  MlxOperatingContextSnapshot snapshot;
  std::uint64_t age_ms = 0;
  MlxOperatingContextState state = MlxOperatingContextState::kUnknown;
};

// The four system queries; any may be empty (its field stays 0 and the snapshot is invalid).
// A query that throws counts as a failed one.
struct MlxOperatingContextQueries {
  std::function<std::uint64_t()> available_memory_bytes;
  std::function<MlxPowerSource()> power_source;
  std::function<bool()> low_power_mode;
  std::function<MlxThermalState()> thermal_state;
};

struct MlxOperatingContextStatistics {
  std::uint64_t captures = 0;
  std::uint64_t available_memory_queries = 0;
  std::uint64_t power_source_queries = 0;
  std::uint64_t low_power_queries = 0;
  std::uint64_t thermal_queries = 0;
  std::uint64_t memory_pressure_invalidations = 0;
  std::uint64_t capture_number = 0;
};

using MlxOperatingContextClock = std::function<std::chrono::steady_clock::time_point()>;

// The snapshot identity: FNV-1a, one step per value, over the memory class of the available
// bytes (0 for none, then classes 1..9 with inclusive limits 4, 6, 8, 12, 16, 24, 32, 64 GiB
// and above), the power source, the low-power flag, the thermal state and the valid flag;
// a result of 0 or 1 becomes 1.
std::uint64_t MlxOperatingContextIdentity(const MlxOperatingContextSnapshot& snapshot);

class MlxOperatingContextCache {
 public:
  // An empty clock means the system steady clock.
  MlxOperatingContextCache(MlxOperatingContextQueries queries, MlxOperatingContextClock clock);
  ~MlxOperatingContextCache();
  MlxOperatingContextCache(const MlxOperatingContextCache&) = delete;
  MlxOperatingContextCache& operator=(const MlxOperatingContextCache&) = delete;

  // The cached snapshot while it is at most 999,999,999 ns old (and not from the future),
  // else a fresh capture; a zero snapshot if the cache's lock cannot be taken.
  MlxOperatingContextSnapshot Current();
  MlxOperatingContextObservation Observe(const MlxOperatingContextSnapshot& snapshot) const;
  // Raises the pressure epoch and forgets the cached snapshot.
  void InvalidateForMemoryPressure();
  MlxOperatingContextStatistics Statistics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide cache, built on first use with the system's queries and steady clock.
MlxOperatingContextSnapshot CurrentMlxOperatingContext();
MlxOperatingContextObservation ObserveMlxOperatingContext(const MlxOperatingContextSnapshot& snapshot);
void InvalidateMlxOperatingContextForMemoryPressure();
// The system's queries as the process-wide cache runs them.
MlxOperatingContextQueries SystemMlxOperatingContextQueries();

}  // namespace quorbelix::inference
