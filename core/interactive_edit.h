#pragma once
// Tracking the user's edits while a control is dragged, so that renders can wait out the edit
// cadence, commit only results that are still current, and present moving previews and drag
// releases at the right moments.
//
// Each effect instance's renderer owns one InteractiveEditTracker, one MovingPreviewRefresh and
// one DragReleaseTracker. Host threads record edits; render threads read, wait and commit. All
// operations are thread-safe and never throw unless a caller's callback throws (noted below).
//
// Times: "now" comes from the tracker's clock (steady clock by default; tests inject one).
// Edit times are host timeline times in seconds; a missing or non-finite one counts as absent.
// Quiet windows are in milliseconds; one that is not a positive number counts as 0 (quiet at
// once), and one longer than a day is held to a day.
//
// Lock order: the preview compatibility lock (exclusive only for an incompatible edit) before
// the state mutex. Callbacks of the cadence wait run without the state mutex held.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace quorbelix {

using InteractiveClock = std::function<std::chrono::steady_clock::time_point()>;

enum class InteractiveChangeCadence : std::int32_t {
  kNone = 0,                // no edit was ever recorded
  kRapid = 1,               // a newer edit exists (or mode 1 found the edit still moving)
  kSettled = 2,             // the last edit is at least the quiet window old
  kReleased = 3,            // the pointer was released during the wait
  kCancelled = 4,           // the render was cancelled during the wait
  kTimelineTimeChange = 5,  // the edit was made at another timeline time than this render's
};
// "none", "rapid", "settled", "released", "cancelled", "timeline-time-change"; else "unknown".
std::string_view ToString(InteractiveChangeCadence cadence);

enum class InteractiveCadenceMode : std::int32_t {
  kWait = 0,          // wait, in slices, for the cadence to settle
  kEvaluateOnce = 1,  // decide once without waiting
};

// The two callbacks of the cadence wait have distinct types so that they cannot be swapped:
// each is a BoolQuery with its own tag. An empty one is absent.
template <typename Tag>
class BoolQuery {
 public:
  BoolQuery() = default;
  explicit BoolQuery(std::function<bool()> query) : query_(std::move(query)) {}
  explicit operator bool() const { return static_cast<bool>(query_); }
  bool operator()() const { return query_(); }

 private:
  std::function<bool()> query_;
};
using PointerHeldQuery = BoolQuery<struct PointerHeldTag>;    // true while the pointer is held
using CancellationQuery = BoolQuery<struct CancellationTag>;  // true once the render is cancelled

struct InteractiveCadenceResult {
  InteractiveChangeCadence cadence = InteractiveChangeCadence::kNone;
  std::uint64_t requested_generation = 0;  // as passed in
  std::uint64_t current_generation = 0;    // read with the answer
  double waited_ms = 0.0;
};

struct InteractiveEditSnapshot {
  std::uint64_t change_generation = 0;
  std::uint64_t compatibility_epoch = 0;
  bool face_control = false;  // the last edit was one of the face controls
  bool full_quality = false;  // the last edit's control needs full-quality previews
  bool quiet = true;          // no edit yet, or the last one at least the quiet window old
  bool has_edit_time = false;
  double edit_time = 0.0;  // 0 when absent
};

class InteractiveEditTracker {
 public:
  // The quiet window the renderer uses for snapshots, cadence waits and moving previews.
  static constexpr double kQuietWindowMs = 800.0;
  // Longest single wait of the cadence loop: cancellation and pointer release are noticed
  // within one slice.
  static constexpr std::chrono::milliseconds kWaitSlice{16};

  explicit InteractiveEditTracker(InteractiveClock clock = {});
  InteractiveEditTracker(const InteractiveEditTracker&) = delete;
  InteractiveEditTracker& operator=(const InteractiveEditTracker&) = delete;

  // Nesting of open interactive edits; End never takes the depth below 0.
  void Begin();
  void End();
  bool Active() const;
  std::int32_t Depth() const;

  // Records one user edit and returns the new change generation. An incompatible edit also
  // raises the compatibility epoch, and first waits for every compatible moving preview being
  // presented (holders of the shared lock) to finish.
  std::uint64_t NotifyUserParameterChange(bool compatible, bool full_quality, std::optional<double> edit_time,
                                          bool face_control);

  std::uint64_t ChangeGeneration() const;
  bool IsCurrentGeneration(std::uint64_t generation) const;
  // The same test without the mutex, for hot paths (model runs, cancellation predicates).
  bool IsCurrentGenerationLockFree(std::uint64_t generation) const;
  // Called by tests only; no product code calls it.
  std::uint64_t PreviewCompatibilityEpoch() const;

  // When an edit was recorded and both generation and epoch are still current: true, with the
  // time of the last edit. Otherwise false and change_time untouched.
  bool CompatibleChangeStart(std::uint64_t generation, std::uint64_t epoch,
                             std::chrono::steady_clock::time_point& change_time) const;
  // Milliseconds since that edit under the same condition, else -1.
  double MillisecondsSinceCompatibleChange(std::uint64_t generation, std::uint64_t epoch) const;

  InteractiveEditSnapshot Snapshot(double quiet_ms) const;
  // Called by tests only; no product code calls it.
  bool QuietFor(double quiet_ms) const;

  // Held while a compatible moving preview is presented; an incompatible edit waits for it.
  // Called by tests only; no product code calls it.
  std::shared_lock<std::shared_mutex> AcquirePreviewCompatibilityLock();

  // Waits until the edit cadence lets a render of `generation` go on (see the cadence words).
  // Waits at most kWaitSlice between checks of the callbacks; never holds the state mutex while
  // calling them. A cancellation callback that throws counts as cancelled, a pointer callback
  // that throws as released.
  InteractiveCadenceResult WaitForChangeCadence(std::uint64_t generation, std::optional<double> edit_time,
                                                double quiet_ms, const PointerHeldQuery& pointer_held,
                                                const CancellationQuery& cancelled,
                                                InteractiveCadenceMode mode) const;

  // Runs body under the state mutex only while `generation` is current, so no edit can be
  // recorded between the test and the end of the body; returns whether it ran. The body must
  // not call back into this tracker. Exceptions from the body propagate.
  bool CommitIfCurrentGeneration(std::uint64_t generation, const std::function<void()>& body);

  // Presents a moving preview only while it is still compatible: under the shared preview
  // compatibility lock, runs body when the pointer is down, `epoch` is the current
  // compatibility epoch, the last edit is under 800 ms old and the decode's quality suits the
  // last edit's control (IsMovingPreviewQualityCompatible). Returns what body returned (whether
  // it presented the frame), or false when it did not run. The body must not record edits.
  bool CommitIfMovingPreviewCompatible(std::uint64_t epoch, bool pointer_down, bool decode_full_quality,
                                       const std::function<bool()>& body);
  // The same; body gets the snapshot the preview was admitted under, and `quality_refused`
  // (when given) tells whether only the quality test kept body from running.
  bool CommitIfMovingPreviewCompatible(std::uint64_t epoch, bool pointer_down, bool decode_full_quality,
                                       const std::function<bool(const InteractiveEditSnapshot&)>& body,
                                       bool* quality_refused);

 private:
  std::chrono::steady_clock::time_point Now() const;
  bool QuietLocked(std::chrono::steady_clock::time_point now, double quiet_ms) const;

  InteractiveClock clock_;
  std::atomic<std::int32_t> depth_{0};
  std::shared_mutex preview_compatibility_lock_;
  mutable std::mutex state_mutex_;
  mutable std::condition_variable change_condition_;
  std::uint64_t change_generation_ = 0;
  std::atomic<std::uint64_t> generation_mirror_{0};
  std::uint64_t compatibility_epoch_ = 0;
  bool face_control_ = false;
  bool full_quality_ = false;
  std::chrono::steady_clock::time_point last_change_time_{};
  bool has_change_ = false;
  double edit_time_ = 0.0;
  bool has_edit_time_ = false;
};

// A reduced-quality moving preview is showing and a full-quality refresh is owed.
class MovingPreviewRefresh {
 public:
  void NotePreview(std::uint64_t generation, double time);
  // Clears the pending refresh when generation is newer than the preview's, or the same
  // generation at the same time.
  void NoteFullResult(std::uint64_t generation, double time);
  bool Pending() const;
  // pending and (second or not first); clears pending when it answers true.
  bool TakeDue(bool first, bool second);

 private:
  mutable std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t generation_ = 0;
  double time_ = 0.0;
};

// Remembers which value a drag last showed, so that the release can present it.
class DragReleaseTracker {
 public:
  static constexpr std::size_t kRingSize = 128;

  struct Release {
    std::uint64_t parameter = 0;
    double shown_value = 0.0;
    double time = 0.0;
    bool present = false;
  };

  // begin true arms the tracker for (parameter, time) unless already armed for that pair;
  // begin false records only into a tracker armed for the same pair (another pair disarms it).
  // Called by tests only; no product code calls it.
  void NoteChange(std::uint64_t parameter, std::uint64_t generation, double value, double time, bool begin);
  // The value recorded for generation becomes the shown one, when armed for this time.
  void NoteShown(std::uint64_t generation, double time);
  // Called by tests only; no product code calls it.
  bool Armed() const;
  // Once the pointer is up: disarms and returns the shown value, if any.
  // Called by tests only; no product code calls it.
  Release TakeRelease(bool pointer_held);
  void Clear();

 private:
  struct Entry {
    std::uint64_t generation = 0;
    double value = 0.0;
  };
  mutable std::mutex mutex_;
  std::array<Entry, kRingSize> ring_{};
  std::uint64_t count_ = 0;
  bool armed_ = false;
  std::uint64_t parameter_ = 0;
  double time_ = 0.0;
  double shown_value_ = 0.0;
  bool has_shown_ = false;
};

}  // namespace quorbelix
