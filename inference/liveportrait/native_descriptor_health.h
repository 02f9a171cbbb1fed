#pragma once
// Run-time health of one accelerated decoder, shared by the whole process.
//
// An accelerated decoder that fails (out of GPU memory, a bridge error, an invalid output) is
// kept away from the tier choice for a growing back-off: 1, 2, 4, 8, 16, then 30 s per
// consecutive failure. When the back-off has passed exactly one probing attempt is let
// through; a probe that fails with code 6 or 7 disables the decoder for the rest of the
// process, and a probe that reports nothing for 30 s counts as lost so another may start.
//
// One decode goes: BeginAttempt; if admitted, run the decoder; then exactly one of
// RecordSuccess, RecordFailure or AbandonAttempt with the token. Every change that ends an
// attempt moves the record's generation on, so a report carrying an older token (a lost probe
// answering late, an attempt begun before a suspension) changes nothing; so does a refused one.
//
// Time is always passed in by the caller (steady-clock time points), so the state machine
// never reads a clock of its own. Every operation takes the record's own mutex for its short
// body; none fails or throws. Records are shared through shared pointers and neither copied
// nor moved; DescriptorHealthFor hands out the one record of a key for the whole process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/status.h"

namespace quorbelix::inference {

enum class NativeDescriptorState : std::uint8_t {
  kAvailable = 0,
  kBackingOff = 1,
  kProbing = 2,
  kSuspendedByPressure = 3,
  kDisabled = 4,
};

using NativeHealthClock = std::chrono::steady_clock;
using NativeHealthTime = NativeHealthClock::time_point;

// The token BeginAttempt hands out; a refused attempt has admitted 0 and generation 0.
struct NativeDescriptorAttempt {
  std::uint8_t admitted = 0;
  std::uint8_t probe = 0;
  std::uint64_t generation = 0;
};

struct NativeDescriptorHealthSnapshot {
  NativeDescriptorState state = NativeDescriptorState::kAvailable;
  std::uint32_t consecutive_failures = 0;
  NativeHealthTime retry_not_before{};
  std::uint64_t generation = 1;
  std::uint64_t pressure_epoch = 0;
  std::string message;
};

class NativeDescriptorHealth {
 public:
  NativeDescriptorHealth() = default;
  NativeDescriptorHealth(const NativeDescriptorHealth&) = delete;
  NativeDescriptorHealth& operator=(const NativeDescriptorHealth&) = delete;

  // Whether the tier choice may pick the decoder now: available; backing off once the back-off
  // has passed; probing once the probe is 30 s old; never while suspended or disabled.
  bool Selectable(NativeHealthTime now) const;
  // An ordinary token while available; a probe token once a back-off has passed (the record
  // turns probing) or once a probe is lost (a new generation); otherwise a refused token.
  NativeDescriptorAttempt BeginAttempt(NativeHealthTime now);
  // A probe that ends without an answer: selectable again at once, no failure counted.
  void AbandonAttempt(const NativeDescriptorAttempt& attempt, NativeHealthTime now);
  void RecordSuccess(const NativeDescriptorAttempt& attempt);
  // Code 1 on a probe behaves as AbandonAttempt (the message is dropped) and is ignored on an
  // ordinary attempt; code 6 or 7 on a probe disables; anything else backs off.
  void RecordFailure(const NativeDescriptorAttempt& attempt, StatusCode code, std::string message,
                     NativeHealthTime now);
  // Called by tests only; no product code calls it.
  void SuspendByPressure(std::uint64_t pressure_epoch, std::string message);
  // Only a suspended record and only for an epoch other than the stored one.
  // Called by tests only; no product code calls it.
  void ResumeAfterPressure(std::uint64_t pressure_epoch, NativeHealthTime now);

  NativeDescriptorHealthSnapshot Snapshot() const;
  std::string Message() const;

 private:
  bool CurrentLocked(const NativeDescriptorAttempt& attempt) const;
  void BackOffNowLocked(NativeHealthTime now);

  mutable std::mutex mutex_;
  NativeDescriptorState state_ = NativeDescriptorState::kAvailable;
  std::uint32_t consecutive_failures_ = 0;
  NativeHealthTime retry_not_before_{};
  NativeHealthTime probe_start_{};
  std::uint64_t generation_ = 1;
  std::uint64_t pressure_epoch_ = 0;
  std::string message_;
};

// The wait after a failure of a decoder or of its load: 1, 2, 4, 8, 16 s, then 30 s, indexed by
// the consecutive failures before this one.
std::chrono::seconds DecoderRetryBackOff(std::uint32_t failures_before);

// The process-wide record of a health key, created on first use and kept until the process
// ends; the same key text always answers the same record. Null only when memory for a new
// record cannot be had; callers treat a missing record as a healthy decoder.
std::shared_ptr<NativeDescriptorHealth> DescriptorHealthFor(const std::string& key);
namespace internal {
// Forgets every key's record, so that a test repeated in one process starts from healthy records.
void ForgetDescriptorHealthRecords();
}  // namespace internal

}  // namespace quorbelix::inference
