/*
 * Numbers each parameter change with a generation and tells callers whether the user is still
 * editing, has paused or has let go. Changes that invalidate previews also raise a compatibility
 * epoch, and the commit methods run a caller's body only while its generation or epoch still
 * holds. The cadence wait watches the same state, polling its callbacks between short sleeps. Two
 * smaller trackers, each with its own mutex, remember a preview still awaiting a full result and
 * the last value shown during a drag. Where both tracker locks are needed, the preview
 * compatibility lock is taken before state_mutex_.
 */
#include "core/interactive_edit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/interactive_edit_internal.h"
#include "core/interactive_policy.h"

namespace quorbelix {

namespace {

using Clock = std::chrono::steady_clock;
using SliceWait = std::function<void(Clock::duration)>;

// The replacement of the cadence loop's timed wait; null outside tests.
std::atomic<const SliceWait*> g_slice_wait{nullptr};

double MillisecondsBetween(Clock::time_point begin, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

// Converting a NaN or an out-of-range double to the clock's integer ticks is undefined, so a
// window that is not a positive number counts as none and a huge one is held to a day.
Clock::duration QuietWindow(double quiet_ms) {
  constexpr double kLongestMs = 86400000.0;
  if (!(quiet_ms > 0.0)) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(std::min(quiet_ms, kLongestMs)));
}

}  // namespace

std::string_view ToString(InteractiveChangeCadence cadence) {
  switch (cadence) {
    case InteractiveChangeCadence::kNone: return "none";
    case InteractiveChangeCadence::kRapid: return "rapid";
    case InteractiveChangeCadence::kSettled: return "settled";
    case InteractiveChangeCadence::kReleased: return "released";
    case InteractiveChangeCadence::kCancelled: return "cancelled";
    case InteractiveChangeCadence::kTimelineTimeChange: return "timeline-time-change";
  }
  // Reached only by a value outside the enumerators above; leaving out a default label lets
  // compilers warn when a new one is not handled.
  return "unknown";
}

// An empty clock falls back to the steady clock, so Now can call clock_ without a check.
InteractiveEditTracker::InteractiveEditTracker(InteractiveClock clock)
    : clock_(clock ? std::move(clock) : InteractiveClock(&Clock::now)) {}

Clock::time_point InteractiveEditTracker::Now() const { return clock_(); }

void InteractiveEditTracker::Begin() { depth_.fetch_add(1, std::memory_order_acq_rel); }

// An unmatched End leaves the depth at zero; a negative depth would make Active answer true. When
// two calls race at depth 1, one stores 0 and the other reloads 0 and stops.
void InteractiveEditTracker::End() {
  std::int32_t depth = depth_.load(std::memory_order_acquire);
  while (depth > 0 && !depth_.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) {
  }
}

bool InteractiveEditTracker::Active() const { return depth_.load(std::memory_order_acquire) != 0; }

std::int32_t InteractiveEditTracker::Depth() const { return depth_.load(std::memory_order_acquire); }

// Records the change as the newest one, restarts the quiet window and wakes cadence waiters.
// Returns the new generation, which callers pass back to the waiting and commit methods.
std::uint64_t InteractiveEditTracker::NotifyUserParameterChange(bool compatible, bool full_quality,
                                                                std::optional<double> edit_time,
                                                                bool face_control) {
  // An incompatible edit must not land while a compatible preview is being presented: the
  // presenter checked the epoch under the shared lock and relies on it until it lets go.
  std::unique_lock<std::shared_mutex> exclusive(preview_compatibility_lock_, std::defer_lock);
  // Waits for all shared holders, so a body run by CommitIfMovingPreviewCompatible must not report
  // an incompatible change: its own thread still holds the shared lock.
  if (!compatible) exclusive.lock();
  std::uint64_t generation = 0;
  {
    const Clock::time_point now = Now();
    std::lock_guard<std::mutex> lock(state_mutex_);
    generation = ++change_generation_;
    if (!compatible) ++compatibility_epoch_;
    face_control_ = face_control;
    full_quality_ = full_quality;
    // A NaN differs from every number, so keeping one would make the cadence wait see a timeline
    // change each time.
    has_edit_time_ = edit_time.has_value() && std::isfinite(*edit_time);
    edit_time_ = has_edit_time_ ? *edit_time : 0.0;
    last_change_time_ = now;
    has_change_ = true;
    // Stored while state_mutex_ is held, so the mirror follows the order of the generations and
    // cannot step back.
    generation_mirror_.store(generation, std::memory_order_release);
  }
  change_condition_.notify_all();
  return generation;
}

std::uint64_t InteractiveEditTracker::ChangeGeneration() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return change_generation_;
}

bool InteractiveEditTracker::IsCurrentGeneration(std::uint64_t generation) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return generation == change_generation_;
}

// Avoids state_mutex_, so it suits frequent polling. The answer may be outdated at once; work that
// must not overlap a change belongs in CommitIfCurrentGeneration.
bool InteractiveEditTracker::IsCurrentGenerationLockFree(std::uint64_t generation) const {
  return generation == generation_mirror_.load(std::memory_order_acquire);
}

std::uint64_t InteractiveEditTracker::PreviewCompatibilityEpoch() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return compatibility_epoch_;
}

// Succeeds only for the latest change with a matching epoch; otherwise change_time is left
// untouched.
bool InteractiveEditTracker::CompatibleChangeStart(std::uint64_t generation, std::uint64_t epoch,
                                                   Clock::time_point& change_time) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!has_change_ || generation != change_generation_ || epoch != compatibility_epoch_) {
    return false;
  }
  change_time = last_change_time_;
  return true;
}

double InteractiveEditTracker::MillisecondsSinceCompatibleChange(std::uint64_t generation,
                                                                 std::uint64_t epoch) const {
  Clock::time_point change_time;
  // A negative value marks a generation or epoch that no longer matches, not an elapsed time.
  if (!CompatibleChangeStart(generation, epoch, change_time)) return -1.0;
  return MillisecondsBetween(change_time, Now());
}

// The caller must hold state_mutex_. Having seen no change counts as quiet. With a window of 120
// ms and a change at 1000 ms, 1119 ms is not quiet and 1120 ms is.
bool InteractiveEditTracker::QuietLocked(Clock::time_point now, double quiet_ms) const {
  return !has_change_ || now - last_change_time_ >= QuietWindow(quiet_ms);
}

InteractiveEditSnapshot InteractiveEditTracker::Snapshot(double quiet_ms) const {
  // The clock is read before the lock, so a change landing in between can have a negative age,
  // which counts as not quiet.
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> lock(state_mutex_);
  InteractiveEditSnapshot snapshot;
  snapshot.change_generation = change_generation_;
  snapshot.compatibility_epoch = compatibility_epoch_;
  snapshot.face_control = face_control_;
  snapshot.full_quality = full_quality_;
  snapshot.quiet = QuietLocked(now, quiet_ms);
  snapshot.has_edit_time = has_edit_time_;
  snapshot.edit_time = has_edit_time_ ? edit_time_ : 0.0;
  return snapshot;
}

bool InteractiveEditTracker::QuietFor(double quiet_ms) const {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> lock(state_mutex_);
  return QuietLocked(now, quiet_ms);
}

// While the caller keeps the returned lock, incompatible changes block in
// NotifyUserParameterChange; compatible ones still pass.
std::shared_lock<std::shared_mutex> InteractiveEditTracker::AcquirePreviewCompatibilityLock() {
  return std::shared_lock<std::shared_mutex>(preview_compatibility_lock_);
}

// Waits until the change has been quiet for quiet_ms, or until something ends the wait sooner. The
// lock is dropped around callbacks, so the state is checked again after each relock.
InteractiveCadenceResult InteractiveEditTracker::WaitForChangeCadence(std::uint64_t generation,
                                                                      std::optional<double> edit_time,
                                                                      double quiet_ms,
                                                                      const PointerHeldQuery& pointer_held,
                                                                      const CancellationQuery& cancelled,
                                                                      InteractiveCadenceMode mode) const {
  const Clock::time_point start = Now();
  InteractiveCadenceResult result;
  result.requested_generation = generation;
  const bool caller_has_time = edit_time.has_value() && std::isfinite(*edit_time);
  const Clock::duration quiet = QuietWindow(quiet_ms);

  std::unique_lock<std::mutex> lock(state_mutex_);
  // Call only with the lock held and return its result at once: it copies the generation under the
  // lock and then releases it.
  auto answer = [&](InteractiveChangeCadence cadence) {
    result.cadence = cadence;
    result.current_generation = change_generation_;
    lock.unlock();
    result.waited_ms = MillisecondsBetween(start, Now());
    return result;
  };
  if (!has_change_) return answer(InteractiveChangeCadence::kNone);
  if (change_generation_ > generation) return answer(InteractiveChangeCadence::kRapid);
  // Written as a negation so that NaN also settles at once, as does a window under 1 ms; no
  // callback is polled.
  if (!(quiet_ms >= 1.0)) return answer(InteractiveChangeCadence::kSettled);

  for (;;) {
    // Checked ahead of the callbacks, so a change that is already quiet is reported as settled
    // even if the caller has been cancelled.
    if (Now() - last_change_time_ >= quiet) return answer(InteractiveChangeCadence::kSettled);

    // state_mutex_ is not recursive, so a callback that queries this tracker would deadlock if the
    // lock were kept.
    lock.unlock();
    bool stop_cancelled = false;
    bool stop_released = false;
    if (cancelled) {
      try {
        stop_cancelled = cancelled();
      } catch (...) {
        // A throwing callback ends the wait, here as cancelled and below as released, instead of
        // passing the exception to the caller.
        stop_cancelled = true;
      }
    }
    if (!stop_cancelled && pointer_held) {
      try {
        stop_released = !pointer_held();
      } catch (...) {
        stop_released = true;
      }
    }
    lock.lock();
    // Cancellation wins over release, and both win over a newer change that arrived while the lock
    // was open.
    if (stop_cancelled) return answer(InteractiveChangeCadence::kCancelled);
    if (stop_released) return answer(InteractiveChangeCadence::kReleased);

    if (change_generation_ > generation) return answer(InteractiveChangeCadence::kRapid);
    const Clock::time_point now = Now();
    if (now - last_change_time_ >= quiet) return answer(InteractiveChangeCadence::kSettled);
    // The generation is unchanged here, so this catches a caller whose time differs from the one
    // stored with that change. If either side has no time, nothing is compared.
    if (caller_has_time && has_edit_time_ && *edit_time != edit_time_) {
      return answer(InteractiveChangeCadence::kTimelineTimeChange);
    }
    // Still inside the window: a single evaluation calls this rapid instead of sleeping.
    if (mode == InteractiveCadenceMode::kEvaluateOnce) return answer(InteractiveChangeCadence::kRapid);

    // The quiet deadline is measured on the tracker's clock; the slice on the real one, so an
    // injected clock steers the window while cancellation still gets polled every slice.
    const Clock::duration until_quiet = last_change_time_ + quiet - now;
    const Clock::duration slice = std::min<Clock::duration>(kWaitSlice, until_quiet);
    if (const SliceWait* wait = g_slice_wait.load(std::memory_order_acquire)) {
      lock.unlock();
      (*wait)(slice);
      lock.lock();
      // The replacement wait does not listen to the condition variable, so a newer change has to
      // be looked for here.
      if (change_generation_ > generation) return answer(InteractiveChangeCadence::kRapid);
      continue;
    }
    const auto deadline = Clock::now() + slice;
    // The predicate filters out spurious wake-ups. A timeout goes round the loop to poll the
    // callbacks again.
    if (change_condition_.wait_until(lock, deadline, [&] { return change_generation_ > generation; })) {
      return answer(InteractiveChangeCadence::kRapid);
    }
  }
}

// Runs body under state_mutex_, so no change can be recorded between the check and the end of the
// commit. The body must not call tracker methods that take this mutex, and a long one delays every
// new change.
bool InteractiveEditTracker::CommitIfCurrentGeneration(std::uint64_t generation,
                                                       const std::function<void()>& body) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (generation != change_generation_) return false;
  body();
  return true;
}

bool InteractiveEditTracker::CommitIfMovingPreviewCompatible(std::uint64_t epoch, bool pointer_down,
                                                             bool decode_full_quality,
                                                             const std::function<bool()>& body) {
  return CommitIfMovingPreviewCompatible(
      epoch, pointer_down, decode_full_quality, [&body](const InteractiveEditSnapshot&) { return body(); },
      nullptr);
}

bool InteractiveEditTracker::CommitIfMovingPreviewCompatible(
    std::uint64_t epoch, bool pointer_down, bool decode_full_quality,
    const std::function<bool(const InteractiveEditSnapshot&)>& body, bool* quality_refused) {
  if (quality_refused != nullptr) *quality_refused = false;
  // Taken before the snapshot so that the epoch checked below holds until body returns. Compatible
  // changes may still raise the generation meanwhile.
  std::shared_lock<std::shared_mutex> shared(preview_compatibility_lock_);
  const InteractiveEditSnapshot snapshot = Snapshot(kQuietWindowMs);
  // These refusals leave quality_refused false, so the caller can tell them from a quality
  // mismatch.
  if (!pointer_down || epoch != snapshot.compatibility_epoch || snapshot.quiet) return false;
  if (!IsMovingPreviewQualityCompatible(snapshot.full_quality, decode_full_quality)) {
    if (quality_refused != nullptr) *quality_refused = true;
    return false;
  }
  // body runs without state_mutex_ held, so it may query the tracker; its own answer becomes the
  // result.
  return body(snapshot);
}

// ---------------------------------------------------------------------------------------------

void MovingPreviewRefresh::NotePreview(std::uint64_t generation, double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = true;
  generation_ = generation;
  time_ = time;
}

void MovingPreviewRefresh::NoteFullResult(std::uint64_t generation, double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a preview of generation 7 at time 2.0, a full result of generation 7 at time 1.5 leaves
  // the refresh pending, while generation 8 at any time clears it.
  if (generation > generation_ || (generation == generation_ && time == time_)) pending_ = false;
}

bool MovingPreviewRefresh::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

bool MovingPreviewRefresh::TakeDue(bool first, bool second) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Withheld only while first is true and second is false. Taking a due refresh clears it, so one
  // preview yields at most one.
  const bool due = pending_ && (second || !first);
  if (due) pending_ = false;
  return due;
}

// ---------------------------------------------------------------------------------------------

void DragReleaseTracker::NoteChange(std::uint64_t parameter, std::uint64_t generation, double value,
                                    double time, bool begin) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool same_pair = armed_ && parameter_ == parameter && time_ == time;
  // Beginning again on the same parameter and time continues the drag, keeping its recorded values
  // and the shown one.
  if (begin) {
    if (!same_pair) {
      armed_ = true;
      parameter_ = parameter;
      time_ = time;
      count_ = 0;
      has_shown_ = false;
      shown_value_ = 0.0;
    }
  } else if (!same_pair) {
    // A change to another parameter or time without begin ends the tracking; nothing is recorded
    // until the next begin.
    armed_ = false;
    return;
  }
  // Once kRingSize entries are stored, each new one overwrites the oldest.
  ring_[count_ % kRingSize] = Entry{generation, value};
  ++count_;
}

void DragReleaseTracker::NoteShown(std::uint64_t generation, double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!armed_ || time != time_) return;
  // Limits the search to slots written in this drag: after 3 changes only slots 0 to 2 count,
  // provided the ring is that large. A generation no longer in the ring leaves the earlier shown
  // value in place.
  const std::uint64_t filled = std::min<std::uint64_t>(count_, kRingSize);
  for (std::uint64_t slot = 0; slot < filled; ++slot) {
    if (ring_[slot].generation == generation) {
      shown_value_ = ring_[slot].value;
      has_shown_ = true;
      return;
    }
  }
}

bool DragReleaseTracker::Armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

DragReleaseTracker::Release DragReleaseTracker::TakeRelease(bool pointer_held) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pointer_held || !armed_) return Release{};
  // Disarmed even when nothing was shown, so a drag gives at most one release.
  armed_ = false;
  if (!has_shown_) return Release{};
  return Release{parameter_, shown_value_, time_, true};
}

// The parameter, time and ring may keep old contents, because nothing reads them as current until
// a begin arms the tracker again.
void DragReleaseTracker::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  count_ = 0;
  has_shown_ = false;
  shown_value_ = 0.0;
}

namespace internal {

// An empty function restores the real wait. The replaced one is deleted at once, so swap only
// while no cadence wait is running.
void SetCadenceSliceWaitForTesting(std::function<void(std::chrono::steady_clock::duration)> wait) {
  const SliceWait* replaced =
      g_slice_wait.exchange(wait ? new SliceWait(std::move(wait)) : nullptr, std::memory_order_acq_rel);
  delete replaced;
}

}  // namespace internal
}  // namespace quorbelix
