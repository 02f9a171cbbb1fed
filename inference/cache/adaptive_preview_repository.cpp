/*
 * Holds preview profiles in memory and saves them from a background thread, with generation
 * counters linking the two sides. A caller that changes the database raises change_generation_ in
 * the same locked step; WriterLoop copies the database, saves the copy unlocked, then moves
 * attempted_generation_ and, on success, persisted_generation_ up to the generation it copied.
 * Flush sleeps until those counters reach the generation it saw. One condition variable carries
 * both the requests to the writer and its results, so notifications go to all waiters.
 */
#include "inference/cache/adaptive_preview_repository.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "core/platform.h"
#include "inference/cache/preview_profile_file.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {

// The thread starts in the body, once the other members are initialized, because WriterLoop uses
// them right away. Empty clock_ and wait_ functions are stored as they are and tested where they
// are used.
AdaptivePreviewRepository::AdaptivePreviewRepository(std::filesystem::path path, SaveFunction save,
                                                     std::chrono::milliseconds debounce, Clock clock,
                                                     WaitFunction wait)
    : path_(std::move(path)),
      save_(save ? std::move(save) : SaveFunction(SavePreviewProfileDatabaseFile)),
      debounce_(std::max(debounce, std::chrono::milliseconds(0))),
      clock_(std::move(clock)),
      wait_(std::move(wait)) {
  try {
    writer_ = std::thread([this] { WriterLoop(); });
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

AdaptivePreviewRepository::~AdaptivePreviewRepository() {
  {
    // Both flags change under the mutex so that the writer cannot test its predicate, miss them
    // and then sleep through the notification. The flush flag also ends a debounce wait on the
    // condition variable.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    flush_requested_ = true;
  }
  changed_.notify_all();
  try {
    if (writer_.joinable()) writer_.join();
  } catch (...) {
    // join fails only for a thread that cannot be joined; detaching keeps the host alive.
    if (writer_.joinable()) writer_.detach();
  }
}

// WriterLoop calls this with mutex_ held, so a supplied clock must not call back into a locking
// method of the repository: the mutex is not recursive.
AdaptivePreviewRepository::TimePoint AdaptivePreviewRepository::SafeNow() const {
  if (!clock_) return std::chrono::steady_clock::now();
  try {
    return clock_();
  } catch (...) {
    return std::chrono::steady_clock::now();
  }
}

AdaptivePreviewRepository::TimePoint AdaptivePreviewRepository::Now() const { return SafeNow(); }

// The caller holds mutex_. A failed load also sets loaded_, so the file is read once and the
// database stays empty; filling `fresh` first keeps a partly read file out of database_.
void AdaptivePreviewRepository::EnsureLoadedLocked() {
  if (loaded_) return;
  PreviewProfileDatabase fresh;
  load_status_ = LoadPreviewProfileDatabaseFile(path_, fresh);
  loaded_ = true;
  if (load_status_.ok()) database_ = std::move(fresh);
}

PreviewSampleStatistics AdaptivePreviewRepository::Statistics(const PreviewProfileIdentity& identity,
                                                              Status* status) {
  // Validation and the statistics are pure; only the lookup and the copy of the window hold the
  // lock, so render threads wait for each other as little as possible.
  std::string error;
  const bool valid = ValidatePreviewProfileIdentity(identity, &error);
  std::array<ComparablePreviewSample, kPreviewProfileWindow> window{};
  std::size_t length = 0;
  std::uint64_t accepted = 0;
  std::uint64_t floor = 0;
  {
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
    if (!valid) {
      if (status != nullptr) {
        *status =
            Status::Error(StatusCode::kInvalidArgument, "Adaptive profile identity is invalid: " + error);
      }
      return {};
    }
    if (status != nullptr) *status = load_status_;
    const PreviewProfileRecord* record = FindPreviewProfile(database_, identity);
    if (record == nullptr) return {};
    // Takes the tail of the samples when there are more than the window holds: with a window of 4
    // and 6 samples, indexes 2 to 5 are copied. The fixed array avoids an allocation under the
    // lock.
    length = std::min(record->samples.size(), window.size());
    std::copy(record->samples.end() - static_cast<std::ptrdiff_t>(length), record->samples.end(),
              window.begin());
    accepted = record->accepted_sample_count;
    floor = record->promotion_not_before_accepted_sample_count;
  }
  return ComputePreviewSampleStatistics(std::span<const ComparablePreviewSample>(window.data(), length),
                                        accepted, floor, AdaptivePreviewThresholds{});
}

SampleDisposition AdaptivePreviewRepository::Record(const PreviewProfileIdentity& identity,
                                                    const PassivePreviewSample& sample, Status* status) {
  SampleDisposition disposition;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
    std::string error;
    disposition = AddPassivePreviewSample(database_, identity, sample, &error);
    if (disposition == SampleDisposition::kInvalid) {
      if (status != nullptr) {
        *status =
            Status::Error(StatusCode::kInvalidArgument, "Adaptive profile sample was rejected: " + error);
      }
      return disposition;
    }
    // Raised in the same locked step as the edit, so a snapshot taken at generation 7 contains
    // every change counted up to 7.
    ++change_generation_;
    // A writer that is saving or debouncing needs no wake: it compares the generations again
    // before it next sleeps, so the change is not lost.
    wake = writer_idle_;
    if (status != nullptr) *status = Status::Ok();
  }
  if (wake) changed_.notify_all();
  return disposition;
}

Status AdaptivePreviewRepository::RaisePromotionFloor(const PreviewProfileIdentity& identity,
                                                      std::uint64_t floor) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
    std::string error;
    const bool valid = ValidatePreviewProfileIdentity(identity, &error);
    if (!valid || identity.tier != PreviewTier::kFull) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "Adaptive full-tier promotion identity is invalid: " + error);
    }
    PreviewProfileRecord* record = FindPreviewProfile(database_, identity);
    if (record == nullptr)
      return Status::Error(StatusCode::kInvalidArgument, "Adaptive full-tier profile is unavailable");
    // The floor only rises. With 40 stored, a request for 30 returns Ok and schedules no save.
    if (record->promotion_not_before_accepted_sample_count < floor) {
      record->promotion_not_before_accepted_sample_count = floor;
      ++change_generation_;
      changed = writer_idle_;
    }
  }
  if (changed) changed_.notify_all();
  return Status::Ok();
}

// Search and insertion share one lock, so of two threads dispatching the same identity exactly one
// gets true. The list is never saved and needs no loaded database.
bool AdaptivePreviewRepository::MarkDispatchAndCheckCold(const PreviewProfileIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (std::find(cold_dispatches_.begin(), cold_dispatches_.end(), identity) != cold_dispatches_.end())
    return false;
  cold_dispatches_.push_back(identity);
  return true;
}

void AdaptivePreviewRepository::ReportPressure(RuntimePressureSignal signal) {
  if (signal == RuntimePressureSignal::kNone) return;
  std::lock_guard lock(mutex_);
  // Each signal takes the next epoch, and the last epoch of each kind is kept. After memory
  // pressure at 1 and out of memory at 2, a reader at 0 gets out of memory and moves to 2; the
  // weaker signal is not reported to it later.
  ++pressure_epoch_;
  if (signal == RuntimePressureSignal::kOutOfMemory) {
    last_out_of_memory_epoch_ = pressure_epoch_;
  } else if (signal == RuntimePressureSignal::kMemoryPressure) {
    last_memory_pressure_epoch_ = pressure_epoch_;
  }
}

RuntimePressureSignal AdaptivePreviewRepository::PressureSince(std::uint64_t& epoch) {
  std::lock_guard lock(mutex_);
  const std::uint64_t seen = epoch;
  epoch = pressure_epoch_;
  if (seen < last_out_of_memory_epoch_) return RuntimePressureSignal::kOutOfMemory;
  if (seen < last_memory_pressure_epoch_) return RuntimePressureSignal::kMemoryPressure;
  return RuntimePressureSignal::kNone;
}

Status AdaptivePreviewRepository::Reset() {
  {
    std::lock_guard lock(mutex_);
    // Loading first marks the file as read; otherwise the lazy load inside Flush would bring the
    // old profiles back into the emptied database.
    EnsureLoadedLocked();
    database_ = PreviewProfileDatabase{};
    cold_dispatches_.clear();
    pressure_epoch_ = 0;
    last_memory_pressure_epoch_ = 0;
    last_out_of_memory_epoch_ = 0;
    // Counts as a change even if the database was already empty, so Flush has a generation to wait
    // for and the file is rewritten. The lock ends before Flush, which takes it again.
    ++change_generation_;
  }
  changed_.notify_all();
  return Flush();
}

Status AdaptivePreviewRepository::Flush() {
  std::unique_lock lock(mutex_);
  EnsureLoadedLocked();
  const std::uint64_t wanted = change_generation_;
  if (persisted_generation_ >= wanted) return Status::Ok();
  // Remembering the attempt count makes Flush wait for a new attempt instead of answering with an
  // old failure. With changes at 7 and a save of generation 6 running, the end of that save raises
  // the count but attempted_generation_ is only 6, so the wait goes on until 7 has been tried.
  const std::uint64_t attempts = completed_attempts_;
  flush_requested_ = true;
  // Notifies even when the writer is not idle, because a flush must also cut short its debounce
  // wait.
  changed_.notify_all();
  changed_.wait(lock, [&] {
    return persisted_generation_ >= wanted ||
           (completed_attempts_ != attempts && attempted_generation_ >= wanted);
  });
  return persisted_generation_ >= wanted ? Status::Ok() : persistence_status_;
}

Status AdaptivePreviewRepository::LoadStatus() {
  std::lock_guard lock(mutex_);
  EnsureLoadedLocked();
  return load_status_;
}

Status AdaptivePreviewRepository::PersistenceStatus() {
  std::lock_guard lock(mutex_);
  return persistence_status_;
}

bool AdaptivePreviewRepository::HasPendingPersistence() {
  std::lock_guard lock(mutex_);
  return persisted_generation_ < change_generation_;
}

// Holds the lock except while waiting and while saving. Each pass waits for work, debounces,
// copies the database, saves the copy and publishes the outcome.
void AdaptivePreviewRepository::WriterLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_) {
      writer_idle_ = true;
      // Compares with the attempted generation, not the persisted one: after a failed save of
      // generation 7 the writer sleeps until change 8 or a flush instead of retrying in a tight
      // loop.
      changed_.wait(
          lock, [&] { return stopping_ || flush_requested_ || attempted_generation_ < change_generation_; });
      writer_idle_ = false;
    }
    if (!stopping_ && !flush_requested_ && debounce_.count() > 0) {
      const TimePoint now = SafeNow();
      // Spacing counts from the last unforced save. With 251 ms and a save at 1000, a change at
      // 1100 waits until 1251, while one at 2000 is saved at once. The first change waits the full
      // interval.
      const TimePoint deadline = (has_written_ ? last_write_time_ : now) + debounce_;
      if (now < deadline) {
        if (wait_) {
          lock.unlock();
          try {
            wait_(deadline);
          } catch (...) {
          }
          lock.lock();
        } else {
          // New changes do not end this wait; they join the snapshot, since the generation is read
          // only afterwards.
          changed_.wait_until(lock, deadline, [&] { return stopping_ || flush_requested_; });
        }
      }
    }
    if (stopping_ && persisted_generation_ >= change_generation_) return;
    const std::uint64_t generation = change_generation_;
    // A flush can find nothing left to save. Its request must be cleared here, or the wait
    // predicate would stay true and the loop would spin.
    if (persisted_generation_ >= generation) {
      flush_requested_ = false;
      if (stopping_) return;
      continue;
    }
    const bool stopping = stopping_;
    Status result;
    PreviewProfileDatabase snapshot;
    bool copied = false;
    try {
      snapshot = database_;
      copied = true;
    } catch (const std::exception& error) {
      result = Status::Error(StatusCode::kInternal,
                             std::string("Adaptive profile writer failed: ") + error.what());
    }
    // A save forced by a flush or a stop leaves the debounce schedule alone. The time is taken
    // before saving, so a slow save does not lengthen the interval.
    if (!stopping_ && !flush_requested_) {
      last_write_time_ = SafeNow();
      has_written_ = true;
    }
    // Cleared before unlocking, so a Flush that arrives during the save sets it again and gets
    // another pass.
    flush_requested_ = false;
    lock.unlock();
    if (copied) {
      try {
        result = save_(path_, snapshot);
      } catch (const std::exception& error) {
        result = Status::Error(StatusCode::kInternal,
                               std::string("Adaptive profile writer failed: ") + error.what());
      } catch (...) {
        result = Status::Error(StatusCode::kInternal, "Adaptive profile writer failed");
      }
    }
    lock.lock();
    // Moves on failure too, which lets waiting Flush calls return the error.
    attempted_generation_ = std::max(attempted_generation_, generation);
    ++completed_attempts_;
    const bool saved = result.ok();
    persistence_status_ = std::move(result);
    if (saved) {
      persisted_generation_ = std::max(persisted_generation_, generation);
      // The file now holds this database, so an earlier load error no longer describes it.
      load_status_ = Status::Ok();
    }
    changed_.notify_all();
    // An attempt begun with the stop flag set is the last, unless it saved and newer changes came
    // in meanwhile. A stop that arrives during a save gets another pass, which returns if all is
    // saved and otherwise tries once more.
    if (stopping && !(saved && persisted_generation_ < change_generation_)) return;
  }
}

namespace {

std::mutex& GlobalRepositoryMutex() {
  static std::mutex* mutex = NeverDestroyed(new std::mutex);  // usable during static teardown
  return *mutex;
}

std::shared_ptr<AdaptivePreviewRepository>& GlobalRepositorySlot() {
  static auto* slot = NeverDestroyed(new std::shared_ptr<AdaptivePreviewRepository>);
  return *slot;
}

}  // namespace

std::shared_ptr<AdaptivePreviewRepository> GlobalAdaptivePreviewRepository() {
  std::lock_guard lock(GlobalRepositoryMutex());
  std::shared_ptr<AdaptivePreviewRepository>& slot = GlobalRepositorySlot();
  // Created under the lock, so simultaneous first callers share one instance. If construction
  // throws, the slot stays empty and the next call tries again.
  if (!slot) {
    slot = std::make_shared<AdaptivePreviewRepository>(
        UserCacheDirectory() / std::string(kPreviewProfileFileName),
        AdaptivePreviewRepository::SaveFunction{}, std::chrono::milliseconds(251));
  }
  return slot;
}

void ShutdownGlobalAdaptivePreviewRepository() noexcept {
  std::shared_ptr<AdaptivePreviewRepository> taken;
  {
    std::lock_guard lock(GlobalRepositoryMutex());
    // Only the pointer swap needs the lock; destroying the repository may write a file and join a
    // thread, which would block other callers.
    taken.swap(GlobalRepositorySlot());
  }
  taken.reset();
}

}  // namespace quorbelix::inference
