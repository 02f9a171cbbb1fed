#pragma once
// The one owner of the process's preview profile database. Render threads record passive
// samples, read statistics, report memory pressure and raise the full tier's promotion floor;
// one writer thread saves the database a debounce interval after changes, never on a render
// thread. The file is loaded lazily on first use; a missing or invalid file means an empty
// database, and the next successful save replaces an invalid file.
//
// Threading: one mutex guards every member and every public operation takes it; the lazy load
// (at most 262,144 bytes) runs under it, once. The save runs on the writer thread, outside the
// mutex, on a snapshot. Flush, Reset and the destructor are the only operations that wait for
// the writer. The constructor starts the writer; the destructor saves what is unsaved once
// (without debounce) and joins it; nothing here throws from a destructor.
//
// Failures: code 7 for rejected input ("Adaptive profile identity is invalid: ...", "Adaptive
// profile sample was rejected: ...", "Adaptive full-tier profile is unavailable", "Adaptive
// full-tier promotion identity is invalid: ..."), code 11 for writer failures ("Adaptive profile
// writer failed: <what>", "Adaptive profile writer failed"). A failed save is not repeated until
// another change or a flush arrives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/status.h"
#include "inference/cache/preview_profiles.h"

namespace quorbelix::inference {

class AdaptivePreviewRepository {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using SaveFunction = std::function<Status(const std::filesystem::path&, const PreviewProfileDatabase&)>;
  using Clock = std::function<TimePoint()>;
  // When given, the writer calls it with the debounce deadline instead of waiting on its own
  // condition variable; its exceptions are ignored.
  using WaitFunction = std::function<void(TimePoint)>;

  // Empty functions select SavePreviewProfileDatabaseFile and the steady clock; a negative
  // debounce counts as 0. Throws std::system_error "thread constructor failed" when the writer
  // cannot start.
  AdaptivePreviewRepository(std::filesystem::path path, SaveFunction save, std::chrono::milliseconds debounce,
                            Clock clock = {}, WaitFunction wait = {});
  ~AdaptivePreviewRepository();
  AdaptivePreviewRepository(const AdaptivePreviewRepository&) = delete;
  AdaptivePreviewRepository& operator=(const AdaptivePreviewRepository&) = delete;

  // Statistics of the identity's profile with the standard thresholds (all zero without one).
  // `status` receives the load status, or code 7 for an invalid identity.
  PreviewSampleStatistics Statistics(const PreviewProfileIdentity& identity, Status* status = nullptr);
  // Adds the sample; every disposition but kInvalid is a change the writer saves.
  SampleDisposition Record(const PreviewProfileIdentity& identity, const PassivePreviewSample& sample,
                           Status* status = nullptr);
  // Raises the full-tier profile's promotion floor to at least `floor`.
  Status RaisePromotionFloor(const PreviewProfileIdentity& identity, std::uint64_t floor);
  // True the first time the identity is dispatched in this process (until Reset).
  bool MarkDispatchAndCheckCold(const PreviewProfileIdentity& identity);
  void ReportPressure(RuntimePressureSignal signal);
  // The strongest signal reported after `epoch` (out of memory over memory pressure over none);
  // advances `epoch` to the current one.
  RuntimePressureSignal PressureSince(std::uint64_t& epoch);
  // Empties the database, the cold-dispatch list and the pressure epochs, then flushes.
  Status Reset();
  // Waits until every change made before the call is saved; answers the failure of the attempt
  // that covered it otherwise.
  Status Flush();
  // Called by tests only; no product code calls it.
  Status LoadStatus();
  // Called by tests only; no product code calls it.
  Status PersistenceStatus();
  // Called by tests only; no product code calls it.
  bool HasPendingPersistence();
  // The clock's time; the steady clock's when the clock throws.
  TimePoint Now() const;

 private:
  void EnsureLoadedLocked();
  void WriterLoop();
  TimePoint SafeNow() const;

  const std::filesystem::path path_;
  const SaveFunction save_;
  const std::chrono::milliseconds debounce_;
  const Clock clock_;
  const WaitFunction wait_;
  std::mutex mutex_;
  std::condition_variable changed_;
  PreviewProfileDatabase database_;
  bool loaded_ = false;
  Status load_status_;
  Status persistence_status_;
  std::vector<PreviewProfileIdentity> cold_dispatches_;
  std::uint64_t pressure_epoch_ = 0;
  std::uint64_t last_memory_pressure_epoch_ = 0;
  std::uint64_t last_out_of_memory_epoch_ = 0;
  std::uint64_t change_generation_ = 0;
  std::uint64_t persisted_generation_ = 0;
  std::uint64_t attempted_generation_ = 0;
  std::uint64_t completed_attempts_ = 0;
  TimePoint last_write_time_{};
  bool has_written_ = false;
  bool flush_requested_ = false;
  bool stopping_ = false;
  // The writer waits for a change (not for its debounce deadline): only then does a change need
  // to wake it, so a burst of records does not bounce the writer off its debounce wait.
  bool writer_idle_ = false;
  std::thread writer_;
};

// The process-wide repository on (user cache directory)/"adaptive-preview-profiles-v1.json"
// with a debounce of 251 ms, created on first call. Passes on the error of the cache-folder
// lookup (creating nothing). Holders keep the repository alive after a shutdown.
std::shared_ptr<AdaptivePreviewRepository> GlobalAdaptivePreviewRepository();
// Drops the process-wide repository (destroyed outside the lock, writing what is pending once
// its last holder lets go); a later GlobalAdaptivePreviewRepository loads the file again.
// Never throws.
void ShutdownGlobalAdaptivePreviewRepository() noexcept;

}  // namespace quorbelix::inference
