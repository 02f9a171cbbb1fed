#pragma once
// The completed-output memo of one effect instance, and the input thumbnail it compares.
//
// Premiere asks an instance for the same frame several times, from several render threads at
// once and again shortly after the frame was rendered. The memo keeps the last two completed
// outputs for 30 seconds under their exact request key and coalesces identical requests in
// flight: the first caller of a key leads and renders, later callers of that key follow and wait
// for the leader's frame instead of rendering it again. While the user edits, a stored output may
// also stand in for a reduced preview of the same request when the new input is nearly the same,
// judged by the 9 × 16 cell colour thumbnail of ComputeOutputThumbnail.
//
// Ownership: stored frames are immutable and shared (shared pointers to const frames); a caller
// may keep a frame after the memo evicted it. A Lead points at its memo, which must outlive it
// (the memo lives in the instance state, which every render holds for its whole call).
//
// Threading: every member may be called from any number of threads at once. One mutex guards the
// entries, the pending requests and the request counter; Finish wakes every follower. The
// follower's cancellation predicate and the thumbnail computation run without that mutex.
//
// Clocks: expiry reads the memo's steady clock, and a follower waits on the memo's condition
// variable in slices of 8 ms; both are injectable (MemoClock) so that tests count slices and
// advance time by hand.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorbelix::adobe {

// 144 cells of a 9-row × 16-column grid in row-major order (cell = row × 16 + column), three floats
// per cell: the mean red, green and blue of the samples that fell into the cell (0 for a cell
// without samples).
inline constexpr std::size_t kOutputThumbnailRows = 9;
inline constexpr std::size_t kOutputThumbnailColumns = 16;
using OutputThumbnail = std::array<float, kOutputThumbnailRows * kOutputThumbnailColumns * 3>;

// The thumbnail of packed RGBA float pixels (four floats a pixel, rows back to back). Reads every
// max(1, height ÷ 180)-th row and every max(1, width ÷ 320)-th column; an infinite or NaN channel
// adds 0 to its cell but the sample still counts; alpha is not read. A null pointer or an empty
// size gives all zeros. Allocates nothing.
OutputThumbnail ComputeOutputThumbnail(const float* rgba, std::uint64_t width, std::uint64_t height);

// The exact identity of one render request.
struct OutputMemoKey {
  std::uint64_t rights_epoch = 0;
  std::uint64_t edit_generation = 0;   // of the edit snapshot taken when the render call began
  double frame_time = 0.0;             // in frames
  std::vector<double> control_values;  // the canonical control values, in schema order
  std::int64_t width = 0;              // of the render rectangle
  std::int64_t height = 0;
  std::uint64_t input_fingerprint = 0;  // exact fingerprint of the input inside the render rectangle

  // Every field equal: doubles by ==, the vectors by length and element by element.
  friend bool operator==(const OutputMemoKey&, const OutputMemoKey&) = default;
};

// The weaker equality of the preview lookups: every field but the input fingerprint.
bool SameRequestAnyInput(const OutputMemoKey& a, const OutputMemoKey& b);

// The memo's time source and follower wait.
struct MemoClock {
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // Waits once for at most the given slice on the condition variable; the lock is held on entry
  // and on return. A wait may end early (a notification or a spurious wake-up).
  using WaitSlice =
      std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds)>;
  Now now;               // empty: the system's steady clock
  WaitSlice wait_slice;  // empty: the condition variable's own timed wait
};

template <typename Frame>
class CompletedOutputMemo {
 public:
  static constexpr std::size_t kCapacity = 2;
  static constexpr std::chrono::milliseconds kTimeToLive{30000};
  static constexpr std::chrono::milliseconds kFollowerSlice{8};

  // The right to render one request and publish its output. Move-only. Ending it any other way
  // than Publish (destruction, reset of the optional holding it) ends the request without an
  // output, so that one waiting follower leads next.
  class Lead {
   public:
    Lead(Lead&& other) noexcept
        : memo_(std::exchange(other.memo_, nullptr)), request_id_(other.request_id_) {}
    Lead& operator=(Lead&& other) noexcept {
      if (this != &other) {
        End();
        memo_ = std::exchange(other.memo_, nullptr);
        request_id_ = other.request_id_;
      }
      return *this;
    }
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    ~Lead() { End(); }

    // Stores the output for the lead's request (replacing a stored entry of the same key and
    // evicting the oldest beyond two) and wakes the followers; ends the lead. A null frame stores
    // nothing and only ends the request. Does nothing on a lead already ended.
    void Publish(std::shared_ptr<const Frame> frame, const OutputThumbnail& thumbnail) {
      if (CompletedOutputMemo* memo = std::exchange(memo_, nullptr)) {
        memo->Finish(request_id_, std::move(frame), &thumbnail);
      }
    }

    std::uint64_t request_id() const { return request_id_; }

   private:
    friend class CompletedOutputMemo;
    Lead(CompletedOutputMemo* memo, std::uint64_t request_id) noexcept
        : memo_(memo), request_id_(request_id) {}

    void End() noexcept {
      if (CompletedOutputMemo* memo = std::exchange(memo_, nullptr)) {
        try {
          memo->Finish(request_id_, nullptr, nullptr);
        } catch (...) {
          // Ending a request without an output only erases and notifies; a failure to lock is
          // not something a destructor can report, and the followers still re-check every slice.
        }
      }
    }

    CompletedOutputMemo* memo_ = nullptr;
    std::uint64_t request_id_ = 0;
  };

  // Exactly one of: a stored frame, a lead, or the cancelled flag.
  struct Acquired {
    std::shared_ptr<const Frame> frame;
    std::optional<Lead> lead;
    bool cancelled = false;
  };

  explicit CompletedOutputMemo(MemoClock clock = {}) : clock_(std::move(clock)) {}
  CompletedOutputMemo(const CompletedOutputMemo&) = delete;
  CompletedOutputMemo& operator=(const CompletedOutputMemo&) = delete;

  // The stored frame of the exact key; else, while a request of an equal key is pending, waits
  // for it in slices of 8 ms, asking `cancelled` (no arguments, returns bool; called without the
  // memo's mutex) before every slice; else opens a request and leads it. A follower whose
  // predicate answers true returns the cancelled flag and leaves the pending request to its leader.
  template <typename Cancelled>
  Acquired Acquire(const OutputMemoKey& key, Cancelled&& cancelled) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (std::shared_ptr<const Frame> frame = FindLocked(key))
        return Acquired{std::move(frame), std::nullopt, false};
      const bool following = std::any_of(pending_.begin(), pending_.end(),
                                         [&](const PendingRequest& pending) { return pending.key == key; });
      if (!following) break;
      lock.unlock();
      const bool stop = cancelled();
      lock.lock();
      if (stop) return Acquired{nullptr, std::nullopt, true};
      WaitSlice(lock);
    }
    const std::uint64_t request_id = ++request_counter_;
    pending_.push_back(PendingRequest{request_id, key});
    // Nothing below can throw: a Lead destroyed here would try to take the mutex this call holds.
    return Acquired{nullptr, std::optional<Lead>(Lead(this, request_id)), false};
  }

  // Whether a stored, unexpired entry matches the key by SameRequestAnyInput.
  bool HasRequest(const OutputMemoKey& key) {
    std::lock_guard lock(mutex_);
    Expire();
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return SameRequestAnyInput(entry.key, key); });
  }

  // The newest stored frame that matches the key by SameRequestAnyInput and whose thumbnail's mean
  // absolute difference from `thumbnail` (over the 432 values) is at most `tolerance`; null when
  // none does (a NaN difference never qualifies).
  std::shared_ptr<const Frame> FindForPreview(const OutputMemoKey& key, const OutputThumbnail& thumbnail,
                                              double tolerance) {
    std::lock_guard lock(mutex_);
    Expire();
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      if (!SameRequestAnyInput(entry->key, key)) continue;
      double sum = 0.0;
      for (std::size_t i = 0; i < thumbnail.size(); ++i) {
        sum += std::abs(static_cast<double>(entry->thumbnail[i]) - static_cast<double>(thumbnail[i]));
      }
      if (tolerance >= sum / static_cast<double>(thumbnail.size())) return entry->frame;
    }
    return nullptr;
  }

  // Drops every stored entry (the instance was released for idleness, or its setup or automatic
  // rights flow finished); requests in flight are left to their leaders.
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    OutputMemoKey key;
    std::shared_ptr<const Frame> frame;
    OutputThumbnail thumbnail{};
    std::chrono::steady_clock::time_point stored_at;
  };
  struct PendingRequest {
    std::uint64_t id = 0;
    OutputMemoKey key;
  };

  std::chrono::steady_clock::time_point Now() const {
    return clock_.now ? clock_.now() : std::chrono::steady_clock::now();
  }

  void WaitSlice(std::unique_lock<std::mutex>& lock) {
    if (clock_.wait_slice) {
      clock_.wait_slice(changed_, lock, kFollowerSlice);
    } else {
      changed_.wait_for(lock, kFollowerSlice);
    }
  }

  // Drops the entries stored more than the time to live ago. Mutex held.
  void Expire() {
    const auto now = Now();
    while (!entries_.empty() && now - entries_.front().stored_at > kTimeToLive) entries_.pop_front();
  }

  // The frame of the newest unexpired entry of exactly this key; null when none. Mutex held.
  std::shared_ptr<const Frame> FindLocked(const OutputMemoKey& key) {
    Expire();
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      if (entry->key == key) return entry->frame;
    }
    return nullptr;
  }

  // The common end of every lead: stores the frame under the request's key when both a frame and
  // a thumbnail are given, removes the request and wakes every follower.
  void Finish(std::uint64_t request_id, std::shared_ptr<const Frame> frame,
              const OutputThumbnail* thumbnail) {
    std::lock_guard lock(mutex_);
    {
      const auto pending = std::find_if(pending_.begin(), pending_.end(), [&](const PendingRequest& request) {
        return request.id == request_id;
      });
      if (pending == pending_.end()) return;
      // The request leaves the pending list before anything that allocates, so that a failed
      // store can never leave followers waiting on a request nobody leads.
      OutputMemoKey key = std::move(pending->key);
      pending_.erase(pending);
      changed_.notify_all();  // under the lock, so that a failed store below still wakes them
      if (frame && thumbnail) {
        Entry entry{std::move(key), std::move(frame), *thumbnail, Now()};
        std::erase_if(entries_, [&](const Entry& stored) { return stored.key == entry.key; });
        entries_.push_back(std::move(entry));
        while (entries_.size() > kCapacity) entries_.pop_front();
      }
    }
  }

  MemoClock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;            // oldest first
  std::vector<PendingRequest> pending_;  // in the order they were opened
  std::uint64_t request_counter_ = 0;
};

}  // namespace quorbelix::adobe
