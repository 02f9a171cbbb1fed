// The back-off, probing and disabling of an accelerated decoder's health record.

#include "inference/liveportrait/native_descriptor_health.h"

#include <gtest/gtest.h>

namespace quorbelix::inference {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An hour past the clock's zero, so a real retry time cannot be confused with the default
// NativeHealthTime{} that a healthy record holds.
const NativeHealthTime kStart = NativeHealthTime{} + std::chrono::hours(1);

// Begins an attempt at `now` and fails it with `code`.
void Fail(NativeDescriptorHealth& health, NativeHealthTime now,
          StatusCode code = StatusCode::kOperationFailed) {
  // The same `now` begins and fails the attempt, so the back-off is measured from it. The attempt
  // must be admissible at that time; a failed ASSERT only returns from this helper, and the
  // calling test runs on.
  const auto attempt = health.BeginAttempt(now);
  ASSERT_EQ(attempt.admitted, 1);
  health.RecordFailure(attempt, code, "bridge failed", now);
}

TEST(NativeDescriptorHealthTest, BacksOffLongerAfterEachFailureAndRecoversOnSuccess) {
  NativeDescriptorHealth health;
  EXPECT_TRUE(health.Selectable(kStart));
  // This attempt is never reported, yet the loop's first attempt at the same time is admitted as
  // well: ordinary attempts on an available record do not exclude each other, unlike probes.
  const auto first = health.BeginAttempt(kStart);
  EXPECT_EQ(first.admitted, 1);
  EXPECT_EQ(first.probe, 0);
  EXPECT_EQ(first.generation, 1u);

  NativeHealthTime now = kStart;
  // The wait doubles from 1 s and is capped, so the sixth failure gives 30 s and not 32. Each pass
  // moves `now` to the exact retry time, so from the second pass on the failing attempt is a
  // probe.
  for (int expected_seconds : {1, 2, 4, 8, 16, 30, 30}) {
    Fail(health, now);
    const auto snapshot = health.Snapshot();
    EXPECT_EQ(snapshot.state, NativeDescriptorState::kBackingOff);
    EXPECT_EQ(snapshot.retry_not_before, now + seconds(expected_seconds));
    EXPECT_EQ(health.Message(), "bridge failed");
    // The retry time itself is inclusive: 1 ms earlier the record refuses both the query and the
    // attempt, and at the exact time it is selectable.
    EXPECT_FALSE(health.Selectable(now + seconds(expected_seconds) - milliseconds(1)));
    EXPECT_EQ(health.BeginAttempt(now + seconds(expected_seconds) - milliseconds(1)).admitted, 0);
    now += seconds(expected_seconds);
    EXPECT_TRUE(health.Selectable(now));
  }
  EXPECT_EQ(health.Snapshot().consecutive_failures, 7u);

  const auto probe = health.BeginAttempt(now);
  EXPECT_EQ(probe.admitted, 1);
  EXPECT_EQ(probe.probe, 1);
  // One successful probe clears the failure count, the retry time and the message together,
  // however many failures came before it.
  health.RecordSuccess(probe);
  const auto healthy = health.Snapshot();
  EXPECT_EQ(healthy.state, NativeDescriptorState::kAvailable);
  EXPECT_EQ(healthy.consecutive_failures, 0u);
  EXPECT_EQ(healthy.retry_not_before, NativeHealthTime{});
  EXPECT_TRUE(healthy.message.empty());
}

TEST(NativeDescriptorHealthTest, OneProbeAtATimeUntilItReportsOrIsLost) {
  NativeDescriptorHealth health;
  Fail(health, kStart);
  const NativeHealthTime later = kStart + seconds(1);
  // Selectable() only asks; it is BeginAttempt() at or after the retry time that moves the record
  // to probing and takes the single probe slot.
  const auto probe = health.BeginAttempt(later);
  ASSERT_EQ(probe.probe, 1);
  EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kProbing);
  // The limit runs from the start of the probe, so at 29 s the slot is still taken.
  EXPECT_EQ(health.BeginAttempt(later + seconds(29)).admitted, 0);
  EXPECT_FALSE(health.Selectable(later + seconds(29)));

  // After 30 s the probe counts as lost: a new probe with a new generation, and the old
  // probe's late report changes nothing.
  EXPECT_TRUE(health.Selectable(later + seconds(30)));
  const auto second = health.BeginAttempt(later + seconds(30));
  EXPECT_EQ(second.admitted, 1);
  EXPECT_EQ(second.probe, 1);
  EXPECT_GT(second.generation, probe.generation);
  health.RecordSuccess(probe);
  EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kProbing);
  health.RecordSuccess(second);
  EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kAvailable);
}

TEST(NativeDescriptorHealthTest, ProbeOutcomesByStatusCode) {
  // Each case first fails an ordinary attempt at kStart, which leaves one failure and a retry time
  // of kStart + 1 s, and then probes at exactly that time. The expected values describe the record
  // after the probe's outcome.
  struct Case {
    const char* name;
    StatusCode code;
    // When set, the probe is given up through AbandonAttempt() and `code` is not reported.
    bool abandon;
    NativeDescriptorState state;
    std::uint32_t failures;
    // For the disabled cases this is the first failure's retry time, left untouched. Running out
    // of memory is a second failure, so it adds 2 s to the probe time; a cancelled or abandoned
    // probe sets the probe time itself and leaves the count at 1.
    NativeHealthTime retry_not_before;
    bool selectable_now;
  };
  const NativeHealthTime probe_time = kStart + seconds(1);
  const Case cases[] = {
      {"out of memory backs off longer", StatusCode::kDeviceOutOfMemory, false,
       NativeDescriptorState::kBackingOff, 2, probe_time + seconds(2), false},
      {"invalid argument disables", StatusCode::kInvalidArgument, false, NativeDescriptorState::kDisabled, 1,
       kStart + seconds(1), false},
      {"failed precondition disables", StatusCode::kFailedPrecondition, false,
       NativeDescriptorState::kDisabled, 1, kStart + seconds(1), false},
      {"cancelled is selectable at once", StatusCode::kCancelled, false, NativeDescriptorState::kBackingOff,
       1, probe_time, true},
      {"abandoned is selectable at once", StatusCode::kOk, true, NativeDescriptorState::kBackingOff, 1,
       probe_time, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeDescriptorHealth health;
    Fail(health, kStart);
    const auto probe = health.BeginAttempt(probe_time);
    ASSERT_EQ(probe.probe, 1);
    if (c.abandon) {
      health.AbandonAttempt(probe, probe_time);
    } else {
      health.RecordFailure(probe, c.code, "probe failed", probe_time);
    }
    const auto snapshot = health.Snapshot();
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.consecutive_failures, c.failures);
    EXPECT_EQ(snapshot.retry_not_before, c.retry_not_before);
    EXPECT_EQ(health.Selectable(probe_time), c.selectable_now);
    // The cancelled and abandoned probes keep the first failure's message.
    EXPECT_EQ(snapshot.message,
              c.code == StatusCode::kCancelled || c.abandon ? "bridge failed" : "probe failed");
    // Disabling is final for the record: neither a day's wait nor a suspension followed by a
    // resume with a newer epoch opens it again.
    if (c.state == NativeDescriptorState::kDisabled) {
      EXPECT_FALSE(health.Selectable(probe_time + std::chrono::hours(24)));
      EXPECT_EQ(health.BeginAttempt(probe_time + std::chrono::hours(24)).admitted, 0);
      health.SuspendByPressure(3, "pressure");
      health.ResumeAfterPressure(4, probe_time);
      EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kDisabled);
    }
  }
}

TEST(NativeDescriptorHealthTest, OrdinaryAttemptsOnlyBackOff) {
  NativeDescriptorHealth health;
  // The code that disables the record when a probe reports it merely backs off when an ordinary
  // attempt does.
  Fail(health, kStart, StatusCode::kInvalidArgument);
  EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kBackingOff);

  // A cancelled ordinary attempt reports nothing; abandoning one does nothing either.
  NativeDescriptorHealth fresh;
  const auto attempt = fresh.BeginAttempt(kStart);
  fresh.RecordFailure(attempt, StatusCode::kCancelled, "cancelled", kStart);
  fresh.AbandonAttempt(attempt, kStart);
  const auto snapshot = fresh.Snapshot();
  EXPECT_EQ(snapshot.state, NativeDescriptorState::kAvailable);
  // The generation is still the one the attempt was given, so neither call counted as a change of
  // the record.
  EXPECT_EQ(snapshot.generation, 1u);
  EXPECT_TRUE(snapshot.message.empty());
  // A refused token reports nothing.
  fresh.RecordFailure(NativeDescriptorAttempt{}, StatusCode::kOperationFailed, "refused", kStart);
  EXPECT_EQ(fresh.Snapshot().generation, 1u);
}

TEST(NativeDescriptorHealthTest, SuspensionMakesOlderTokensStaleAndResumesOncePerEpoch) {
  NativeDescriptorHealth health;
  // Taken before the suspension and reported after it, this token must not replace the suspended
  // state or its message with a back-off.
  const auto before = health.BeginAttempt(kStart);
  health.SuspendByPressure(7, "memory pressure");
  EXPECT_FALSE(health.Selectable(kStart));
  EXPECT_EQ(health.BeginAttempt(kStart).admitted, 0);
  health.RecordFailure(before, StatusCode::kOperationFailed, "late", kStart);
  EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kSuspendedByPressure);
  EXPECT_EQ(health.Message(), "memory pressure");

  health.ResumeAfterPressure(7, kStart);  // same epoch: nothing
  EXPECT_EQ(health.Snapshot().state, NativeDescriptorState::kSuspendedByPressure);
  // Only an epoch other than the suspending one lifts the suspension, here 8 after 7, and the
  // record then keeps 8 as its own. With no failures behind it, it returns straight to available.
  health.ResumeAfterPressure(8, kStart);
  auto snapshot = health.Snapshot();
  EXPECT_EQ(snapshot.state, NativeDescriptorState::kAvailable);
  EXPECT_EQ(snapshot.pressure_epoch, 8u);
  EXPECT_TRUE(snapshot.message.empty());

  // Failures are remembered through a suspension: resuming backs off, selectable at once.
  Fail(health, kStart);
  health.SuspendByPressure(9, "memory pressure");
  const std::uint64_t generation = health.Snapshot().generation;
  // The failure at kStart would have allowed a retry from kStart + 1 s; resuming puts the retry
  // time at the moment of the resume instead and keeps the failure count at 1.
  health.ResumeAfterPressure(10, kStart + seconds(5));
  snapshot = health.Snapshot();
  EXPECT_EQ(snapshot.state, NativeDescriptorState::kBackingOff);
  EXPECT_EQ(snapshot.retry_not_before, kStart + seconds(5));
  EXPECT_EQ(snapshot.consecutive_failures, 1u);
  // Resuming itself starts a new generation, one above the value read during the suspension.
  EXPECT_EQ(snapshot.generation, generation + 1);
  EXPECT_TRUE(health.Selectable(kStart + seconds(5)));
}

TEST(NativeDescriptorHealthTest, RegistryAnswersOneRecordPerKey) {
  // Without this, a repeated run in the same process would find the first record still backing off
  // from kStart, and Fail() would be refused.
  internal::ForgetDescriptorHealthRecords();  // the records live as long as the process
  // The keys differ only in the device number, which is enough to give a separate record. The
  // suffix keeps them apart from keys used by other tests.
  const auto a = DescriptorHealthFor("role=full|runtime=x|device=0|health-registry-test");
  const auto b = DescriptorHealthFor("role=full|runtime=x|device=0|health-registry-test");
  const auto c = DescriptorHealthFor("role=full|runtime=x|device=1|health-registry-test");
  ASSERT_NE(a, nullptr);
  // Compares the pointers, so both holders must have the very same record and not two equal ones.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The history is shared: a failure seen through one holder is seen through the other.
  Fail(*a, kStart);
  EXPECT_EQ(b->Snapshot().state, NativeDescriptorState::kBackingOff);
  EXPECT_EQ(c->Snapshot().state, NativeDescriptorState::kAvailable);
}

}  // namespace
}  // namespace quorbelix::inference
