/*
 * Decides when a failing decoder may be tried again, using a small state machine per decoder and a
 * process-wide map from key to record. BeginAttempt issues a token stamped with the current
 * generation, and the reporting methods act on a token only while that generation still stands.
 * Failures lead to timed back-off, then a single probe, whose outcome makes the decoder available,
 * backs it off again or disables it. Each record has its own mutex, separate from the one guarding
 * the map.
 */
#include "inference/liveportrait/native_descriptor_health.h"

#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

// Selectable and BeginAttempt must use the same limit, or a decoder could be offered for selection
// and then refused.
constexpr std::chrono::seconds kProbeTimeout{30};

}  // namespace

std::chrono::seconds DecoderRetryBackOff(std::uint32_t failures_before) {
  static constexpr std::int64_t kSeconds[] = {1, 2, 4, 8, 16, 30};
  // The index is capped at the last entry: 0 earlier failures wait 1 s, 3 wait 8 s, and 5 or more
  // wait 30 s.
  return std::chrono::seconds(kSeconds[failures_before < 5 ? failures_before : 5]);
}

// Reserves nothing: several threads may be told true for the same expired back-off, and
// BeginAttempt then lets one of them probe.
bool NativeDescriptorHealth::Selectable(NativeHealthTime now) const {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case NativeDescriptorState::kAvailable: return true;
    case NativeDescriptorState::kBackingOff: return now >= retry_not_before_;
    case NativeDescriptorState::kProbing: return now >= probe_start_ + kProbeTimeout;
    case NativeDescriptorState::kSuspendedByPressure:
    case NativeDescriptorState::kDisabled: return false;
  }
  return false;
}

NativeDescriptorAttempt NativeDescriptorHealth::BeginAttempt(NativeHealthTime now) {
  std::lock_guard lock(mutex_);
  // Ordinary attempts do not change the state, so several may run at once under one generation.
  // The first report that counts moves the generation on, and the rest are ignored.
  if (state_ == NativeDescriptorState::kAvailable) return {1, 0, generation_};
  if (state_ == NativeDescriptorState::kProbing && now >= probe_start_ + kProbeTimeout) {
    // The earlier probe is lost; its late report must not count.
    ++generation_;
    // Restarts the 30 s for the new probe; the state stays probing.
    probe_start_ = now;
    return {1, 1, generation_};
  }
  if (state_ == NativeDescriptorState::kBackingOff && now >= retry_not_before_) {
    // No new generation is needed, because entering the back-off already made older tokens stale,
    // except on resuming and abandoning, which raise it as well.
    state_ = NativeDescriptorState::kProbing;
    probe_start_ = now;
    return {1, 1, generation_};
  }
  return {};
}

// The caller holds the mutex. A refused token fails on both counts, since generations start at 1.
bool NativeDescriptorHealth::CurrentLocked(const NativeDescriptorAttempt& attempt) const {
  return attempt.admitted == 1 && attempt.generation == generation_;
}

// The caller holds the mutex. With the retry time set to now, the next BeginAttempt may probe at
// once; the failure count and message are kept.
void NativeDescriptorHealth::BackOffNowLocked(NativeHealthTime now) {
  state_ = NativeDescriptorState::kBackingOff;
  retry_not_before_ = now;
  probe_start_ = {};
  ++generation_;
}

void NativeDescriptorHealth::AbandonAttempt(const NativeDescriptorAttempt& attempt, NativeHealthTime now) {
  std::lock_guard lock(mutex_);
  if (!CurrentLocked(attempt) || attempt.probe != 1 || state_ != NativeDescriptorState::kProbing) return;
  BackOffNowLocked(now);
}

void NativeDescriptorHealth::RecordSuccess(const NativeDescriptorAttempt& attempt) {
  std::lock_guard lock(mutex_);
  if (!CurrentLocked(attempt)) return;
  state_ = NativeDescriptorState::kAvailable;
  consecutive_failures_ = 0;
  retry_not_before_ = {};
  pressure_epoch_ = 0;
  message_.clear();
  ++generation_;
}

void NativeDescriptorHealth::RecordFailure(const NativeDescriptorAttempt& attempt, StatusCode code,
                                           std::string message, NativeHealthTime now) {
  std::lock_guard lock(mutex_);
  if (!CurrentLocked(attempt)) return;
  if (code == StatusCode::kCancelled) {
    if (attempt.probe == 1 && state_ == NativeDescriptorState::kProbing) BackOffNowLocked(now);
    return;
  }
  // Only a probe can disable the decoder; the same code from an ordinary attempt takes the
  // back-off branch.
  if (attempt.probe == 1 &&
      (code == StatusCode::kFailedPrecondition || code == StatusCode::kInvalidArgument)) {
    state_ = NativeDescriptorState::kDisabled;
  } else {
    // Read before the count goes up: the first failure waits 1 s, and with 3 already counted the
    // wait is 8 s and the count becomes 4.
    const auto delay = DecoderRetryBackOff(consecutive_failures_);
    // Stops at the maximum, as wrapping to 0 would shorten the wait to 1 s again.
    if (consecutive_failures_ != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
    retry_not_before_ = now + delay;
    state_ = NativeDescriptorState::kBackingOff;
  }
  message_ = std::move(message);
  ++generation_;
}

// A disabled record stays disabled. The failure count is kept because ResumeAfterPressure chooses
// the next state by it.
void NativeDescriptorHealth::SuspendByPressure(std::uint64_t pressure_epoch, std::string message) {
  std::lock_guard lock(mutex_);
  if (state_ == NativeDescriptorState::kDisabled) return;
  state_ = NativeDescriptorState::kSuspendedByPressure;
  pressure_epoch_ = pressure_epoch;
  message_ = std::move(message);
  ++generation_;
}

void NativeDescriptorHealth::ResumeAfterPressure(std::uint64_t pressure_epoch, NativeHealthTime now) {
  std::lock_guard lock(mutex_);
  if (state_ != NativeDescriptorState::kSuspendedByPressure || pressure_epoch == pressure_epoch_) return;
  pressure_epoch_ = pressure_epoch;
  // A decoder that was failing before the suspension must still pass a probe, though without
  // further waiting; one with no failures is available straight away.
  if (consecutive_failures_ != 0) {
    state_ = NativeDescriptorState::kBackingOff;
    retry_not_before_ = now;
  } else {
    state_ = NativeDescriptorState::kAvailable;
    retry_not_before_ = {};
  }
  message_.clear();
  ++generation_;
}

NativeDescriptorHealthSnapshot NativeDescriptorHealth::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_, consecutive_failures_, retry_not_before_, generation_, pressure_epoch_, message_};
}

std::string NativeDescriptorHealth::Message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

namespace {

struct HealthRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<NativeDescriptorHealth>> records;
};

// Leaked on purpose: records outlive every runtime and static destruction order.
HealthRegistry& Registry() {
  static auto* registry = NeverDestroyed(new HealthRegistry());
  return *registry;
}

}  // namespace

std::shared_ptr<NativeDescriptorHealth> DescriptorHealthFor(const std::string& key) {
  HealthRegistry& registry = Registry();
  try {
    std::lock_guard lock(registry.mutex);
    // Inserts a null pointer for a new key. If creating the record then throws, that entry stays
    // null and the next call tries again.
    auto& record = registry.records[key];
    if (!record) record = std::make_shared<NativeDescriptorHealth>();
    return record;
  } catch (...) {
    return nullptr;  // no record reads as healthy; the decoder's own failures still surface
  }
}

// Holders of a shared pointer keep their old record, while the next lookup of the key creates a
// new one.
void internal::ForgetDescriptorHealthRecords() {
  HealthRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.records.clear();
}

}  // namespace quorbelix::inference
