/*
 * Captures memory, power, low-power and thermal readings into one snapshot and shares it among
 * threads through a cache guarded by a mutex. Current returns the cached snapshot while it is
 * fresh; otherwise one thread runs the queries with the lock released while the others sleep on a
 * condition variable. The pressure epoch ties the two sides together: an invalidation raises it,
 * and a capture that finds it changed throws its result away and starts again. Observe judges the
 * age of a snapshot the caller holds without touching the cached state. The free functions at the
 * end forward to a single process-wide cache.
 */
#include "inference/liveportrait/mlx_operating_context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/fnv1a_fold.h"
#include "core/platform.h"
#include "platform/never_destroyed.h"
#include "platform/system_facts.h"

namespace quorbelix::inference {
namespace {

using Clock = std::chrono::steady_clock;

// The state that, after one step with the memory class, gives the fixed per-class states the
// identities of the operating context are built on.
constexpr std::uint64_t kIdentityBasis = 0x14650fb0739d0383ULL;
// Compared with raw tick counts, so steady-clock ticks are taken to be nanoseconds.
constexpr std::int64_t kReuseNanoseconds = 999'999'999;
// Longer than the reuse window on purpose of the numbers: a snapshot handed out at the last
// reusable nanosecond still has 1,000,001 ns before Observe calls it stale.
constexpr std::int64_t kValidObservationNanoseconds = 1'001'000'000;

// Coarse classes keep the identity stable while free memory drifts; it changes only when a limit
// is crossed. For example, exactly 4 GiB is class 1, one byte more is class 2, and 20 GiB first
// fits under the 24 GiB limit at index 5, giving class 6.
std::uint64_t MemoryClass(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  constexpr std::uint64_t kLimits[] = {4 * kGiB,  6 * kGiB,  8 * kGiB,  12 * kGiB,
                                       16 * kGiB, 24 * kGiB, 32 * kGiB, 64 * kGiB};
  if (bytes == 0) return 0;
  for (std::uint64_t i = 0; i < std::size(kLimits); ++i) {
    if (bytes <= kLimits[i]) return i + 1;
  }
  return 9;
}

Clock::time_point Now(const MlxOperatingContextClock& clock) {
  if (clock) {
    try {
      return clock();
    } catch (...) {
      // a failing clock counts as the steady clock
    }
  }
  return Clock::now();
}

// Reports whether the query answered. An empty query is not counted and leaves the field at its
// default.
template <typename T, typename Query>
bool RunQuery(const Query& query, std::atomic<std::uint64_t>& count, T& field) {
  if (!query) return false;
  // Counted before the call, so a query that throws is included in the statistics.
  count.fetch_add(1, std::memory_order_relaxed);
  try {
    field = query();
    return true;
  } catch (...) {
    field = T{};
    return false;
  }
}

}  // namespace

// Capture time, capture number and pressure epoch are left out, so two captures under the same
// conditions get the same identity. The order of the values is part of the result.
std::uint64_t MlxOperatingContextIdentity(const MlxOperatingContextSnapshot& snapshot) {
  Fnv1aFold fold(kIdentityBasis);
  const std::uint64_t values[] = {
      MemoryClass(snapshot.available_memory_bytes), static_cast<std::uint64_t>(snapshot.power_source),
      snapshot.low_power_mode ? 1ULL : 0ULL, static_cast<std::uint64_t>(snapshot.thermal_state),
      snapshot.valid ? 1ULL : 0ULL};
  for (const std::uint64_t value : values) fold.WholeWord(value);
  const std::uint64_t hash = fold.value();
  return hash <= 1 ? 1 : hash;
}

// The mutex guards the cached snapshot, both flags, the pressure epoch and the capture number. The
// queries and the clock are set in the constructor and then read without it. The counters are
// atomic because captures update them while the lock is released.
struct MlxOperatingContextCache::Impl {
  MlxOperatingContextQueries queries;
  MlxOperatingContextClock clock;
  std::mutex mutex;
  std::condition_variable captured;
  MlxOperatingContextSnapshot cached;
  bool has_cached = false;
  bool capturing = false;
  std::uint64_t pressure_epoch = 0;
  std::uint64_t capture_number = 0;
  std::atomic<std::uint64_t> captures{0};
  std::atomic<std::uint64_t> memory_queries{0};
  std::atomic<std::uint64_t> power_queries{0};
  std::atomic<std::uint64_t> low_power_queries{0};
  std::atomic<std::uint64_t> thermal_queries{0};
  std::atomic<std::uint64_t> invalidations{0};

  // Runs without the mutex, by the thread that set the capturing flag. The time is read before the
  // queries, so a slow query uses up part of the snapshot's lifetime. The capture number stays 0
  // until Current accepts the result.
  MlxOperatingContextSnapshot Capture(Clock::time_point time, std::uint64_t epoch) {
    MlxOperatingContextSnapshot snapshot;
    snapshot.capture_time = time;
    snapshot.pressure_epoch = epoch;
    captures.fetch_add(1, std::memory_order_relaxed);
    bool answered = RunQuery(queries.available_memory_bytes, memory_queries, snapshot.available_memory_bytes);
    // The call stands to the left of the && so that it still runs after an earlier query has
    // failed.
    answered = RunQuery(queries.power_source, power_queries, snapshot.power_source) && answered;
    answered = RunQuery(queries.low_power_mode, low_power_queries, snapshot.low_power_mode) && answered;
    answered = RunQuery(queries.thermal_state, thermal_queries, snapshot.thermal_state) && answered;
    snapshot.valid = answered && snapshot.available_memory_bytes != 0 &&
                     snapshot.power_source != MlxPowerSource::kUnknown &&
                     snapshot.thermal_state != MlxThermalState::kUnknown;
    // Must follow the valid flag, which is one of the hashed values.
    snapshot.identity = MlxOperatingContextIdentity(snapshot);
    return snapshot;
  }
};

MlxOperatingContextCache::MlxOperatingContextCache(MlxOperatingContextQueries queries,
                                                   MlxOperatingContextClock clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->queries = std::move(queries);
  impl_->clock = std::move(clock);
}

MlxOperatingContextCache::~MlxOperatingContextCache() = default;

MlxOperatingContextSnapshot MlxOperatingContextCache::Current() {
  try {
    for (;;) {
      // Read again on each pass, since waiting or a discarded capture makes the earlier time too
      // old.
      const Clock::time_point now = Now(impl_->clock);
      std::unique_lock lock(impl_->mutex);
      // The time was read before the lock was taken, so another thread may have stored a later
      // snapshot meanwhile. The first comparison rejects that one instead of working with a
      // negative age.
      if (impl_->has_cached && impl_->cached.capture_time <= now &&
          (now - impl_->cached.capture_time).count() <= kReuseNanoseconds) {
        return impl_->cached;
      }
      if (impl_->capturing) {
        // Waking does not promise a usable snapshot, because the capture may have been discarded.
        // The loop checks again, and one of the waiters may become the next to capture.
        impl_->captured.wait(lock, [this] { return !impl_->capturing; });
        continue;
      }
      impl_->capturing = true;
      // Remembered before unlocking, so that an invalidation during the queries can be noticed
      // afterwards.
      const std::uint64_t epoch = impl_->pressure_epoch;
      lock.unlock();
      MlxOperatingContextSnapshot snapshot = impl_->Capture(now, epoch);
      lock.lock();
      std::uint64_t assigned = 0;
      // If the epoch was 4 at the start and is 5 now, the readings predate the memory pressure:
      // nothing is stored, no number is used up and the loop captures again.
      if (impl_->pressure_epoch == epoch) {
        assigned = ++impl_->capture_number;
        snapshot.capture_number = assigned;
        impl_->cached = snapshot;
        impl_->has_cached = true;
      }
      // Cleared and announced for a discarded capture too; otherwise the waiters would sleep on.
      impl_->capturing = false;
      impl_->captured.notify_all();
      if (assigned != 0 && impl_->has_cached && impl_->cached.capture_number == assigned)
        return impl_->cached;
    }
  } catch (const std::system_error&) {
    return {};
  }
}

MlxOperatingContextObservation MlxOperatingContextCache::Observe(
    const MlxOperatingContextSnapshot& snapshot) const {
  MlxOperatingContextObservation observation;
  observation.snapshot = snapshot;
  const Clock::time_point now = Now(impl_->clock);
  // A snapshot taken at or after this moment keeps age 0 and cannot be stale.
  if (snapshot.capture_time < now) {
    const std::int64_t elapsed = (now - snapshot.capture_time).count();
    // Whole milliseconds, rounded down: 1,000,500,000 ns gives 1000 and is still valid, while
    // 1,001,000,000 ns gives 1001 and is stale.
    observation.age_ms = static_cast<std::uint64_t>(elapsed) / 1'000'000;
    observation.state = !snapshot.valid                          ? MlxOperatingContextState::kUnknown
                        : elapsed < kValidObservationNanoseconds ? MlxOperatingContextState::kValid
                                                                 : MlxOperatingContextState::kStale;
  } else {
    observation.state =
        snapshot.valid ? MlxOperatingContextState::kValid : MlxOperatingContextState::kUnknown;
  }
  return observation;
}

void MlxOperatingContextCache::InvalidateForMemoryPressure() {
  try {
    std::lock_guard lock(impl_->mutex);
    // Clearing the cache alone would not be enough, since a capture already under way would store
    // its older readings. The capturing flag is left alone because that capture clears it itself.
    ++impl_->pressure_epoch;
    impl_->has_cached = false;
    impl_->cached = {};
    impl_->invalidations.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::system_error&) {
    // nothing happens when the lock cannot be taken
  }
}

// Each counter is loaded separately, so the figures may come from slightly different moments.
// Captures can exceed the capture number, which counts just the accepted ones. If the lock cannot
// be taken, the capture number stays 0.
MlxOperatingContextStatistics MlxOperatingContextCache::Statistics() const {
  MlxOperatingContextStatistics statistics;
  statistics.captures = impl_->captures.load(std::memory_order_relaxed);
  statistics.available_memory_queries = impl_->memory_queries.load(std::memory_order_relaxed);
  statistics.power_source_queries = impl_->power_queries.load(std::memory_order_relaxed);
  statistics.low_power_queries = impl_->low_power_queries.load(std::memory_order_relaxed);
  statistics.thermal_queries = impl_->thermal_queries.load(std::memory_order_relaxed);
  statistics.memory_pressure_invalidations = impl_->invalidations.load(std::memory_order_relaxed);
  try {
    std::lock_guard lock(impl_->mutex);
    statistics.capture_number = impl_->capture_number;
  } catch (const std::system_error&) {
  }
  return statistics;
}

MlxOperatingContextQueries SystemMlxOperatingContextQueries() {
  MlxOperatingContextQueries queries;
  queries.available_memory_bytes = [] { return AvailableMemoryBytes(); };
  queries.power_source = [] {
    switch (platform::CurrentPowerSource()) {
      case platform::PowerSource::kMains: return MlxPowerSource::kAc;
      case platform::PowerSource::kBattery: return MlxPowerSource::kBattery;
      case platform::PowerSource::kUnknown: break;
    }
    return MlxPowerSource::kUnknown;
  };
  queries.low_power_mode = [] { return platform::LowPowerModeEnabled(); };
  queries.thermal_state = [] {
    const int level = platform::ThermalPressureLevel();
    // Levels are shifted up by one because 0 means unknown here: level 0 becomes kNominal and
    // level 2 becomes kSerious. A level outside 0 to 3 makes the whole snapshot invalid.
    return level >= 0 && level <= 3 ? static_cast<MlxThermalState>(level + 1) : MlxThermalState::kUnknown;
  };
  return queries;
}

namespace {
MlxOperatingContextCache& ProcessCache() {
  // Used by decodes until the process ends, so never destroyed.
  static MlxOperatingContextCache* const cache =
      NeverDestroyed(new MlxOperatingContextCache(SystemMlxOperatingContextQueries(), {}));
  return *cache;
}
}  // namespace

MlxOperatingContextSnapshot CurrentMlxOperatingContext() { return ProcessCache().Current(); }

MlxOperatingContextObservation ObserveMlxOperatingContext(const MlxOperatingContextSnapshot& snapshot) {
  return ProcessCache().Observe(snapshot);
}

// May be the first use of the cache, in which case it builds it and raises the epoch from 0 to 1.
void InvalidateMlxOperatingContextForMemoryPressure() { ProcessCache().InvalidateForMemoryPressure(); }

}  // namespace quorbelix::inference
