/*
 * Provides a replaceable clock and a record of failed device creations that spaces out retries.
 * The clock pairs reading the time with waiting on a condition variable, so a test can replace
 * both together; it sits behind a mutex and is handed out as a copy. The backoff does not read
 * that clock: callers pass the time to Fail, which records a failure, and to Holding, which tells
 * whether a retry must still wait.
 */
#include "detail/gpu/gpu_device_pool.h"

#include <algorithm>

#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kLongestBackoff = std::chrono::seconds(300);

GpuPoolClock SteadyClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, GpuPoolTime until) {
            // The wait can end before the deadline, by a notification or spuriously, so callers
            // have to check their condition again.
            cv.wait_until(lock, until);
          }};
}

struct ClockState {
  std::mutex mutex;
  GpuPoolClock clock = SteadyClock();
};

ClockState& Clock() {
  static ClockState* state = NeverDestroyed(new ClockState());
  return *state;
}

}  // namespace

GpuPoolClock CurrentGpuPoolClock() {
  ClockState& state = Clock();
  std::lock_guard lock(state.mutex);
  return state.clock;
}

ScopedGpuPoolClockForTesting::ScopedGpuPoolClockForTesting(GpuPoolClock clock) {
  ClockState& state = Clock();
  std::lock_guard lock(state.mutex);
  // The replaced clock is kept and put back by the destructor, so nested scopes must end in
  // reverse order. Copies taken earlier through CurrentGpuPoolClock are unaffected.
  previous_ = std::move(state.clock);
  state.clock = std::move(clock);
}

ScopedGpuPoolClockForTesting::~ScopedGpuPoolClockForTesting() {
  ClockState& state = Clock();
  std::lock_guard lock(state.mutex);
  state.clock = std::move(previous_);
}

void GpuCreationBackoff::Fail(int device_index, std::string message, GpuPoolTime now) {
  Failure& failure = failures_[device_index];
  // A zero delay marks a device with no earlier failure. Repeated failures wait 2, 4, 8, 16, 32,
  // 64, 128 and 256 seconds, then 300 from there on, since 512 is over the limit.
  failure.delay = failure.delay.count() == 0 ? kFirstBackoff : std::min(2 * failure.delay, kLongestBackoff);
  failure.retry_time = now + failure.delay;
  failure.message = std::move(message) + " (retry deferred)";
}

const GpuCreationBackoff::Failure* GpuCreationBackoff::Holding(int device_index, GpuPoolTime now) const {
  const auto it = failures_.find(device_index);
  // A failure stops holding at exactly its retry time. The expired entry is left in place, so
  // another Fail doubles its delay instead of starting again at 2 seconds. The result points into
  // failures_ and is null when creation may be tried.
  return it != failures_.end() && it->second.retry_time > now ? &it->second : nullptr;
}

}  // namespace quorbelix
