#pragma once
// The previews rendered while the user drags one of the effect's controls in Premiere Pro.
//
// During a drag the host asks for the frame under the playhead again and again, each time with
// newer control values, on several threads at once; renders finish out of order and a render of
// older values may end after one of newer values. DragPreviewOutputs keeps, per effect instance:
// at most one preview per raster size and at most four rasters, the previews of the drag released
// last, the key and number of the latest request that arrived, and the preview shown last. The
// render path uses it to answer a request from a stored preview, to tell whether a request was
// overtaken by newer values, and never to show an older preview after a newer one.
//
// Every operation takes the store's one mutex for its whole duration and neither waits nor calls
// out while holding it; any thread may call any operation. Frames are immutable once published
// and shared by reference, so a frame returned from the store stays valid after it left it.
// Nothing here throws except std::bad_alloc from copying values.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorbelix::adobe {

// The identity of a drag request (rights epoch and frame time) and the control values it shows.
struct DragPreviewKey {
  std::uint64_t rights_epoch = 0;
  double frame_time = 0.0;     // in frames
  std::vector<double> values;  // the canonical control values, in schema order
};

// Same rights epoch and same frame time (compared with ==).
bool SameDragIdentity(const DragPreviewKey& a, const DragPreviewKey& b) noexcept;
// Same length and equal elements (compared with ==); two empty vectors are the same.
bool SameDragValues(const std::vector<double>& a, const std::vector<double>& b) noexcept;
// A preview rendered for width × height serves a raster of w × h down to half its size in each
// direction: 2 × width ≥ w and 2 × height ≥ h.
bool PreviewServesRaster(std::int64_t width, std::int64_t height, std::int64_t w, std::int64_t h) noexcept;

template <typename Frame>
class DragPreviewOutputs {
 public:
  using FramePtr = std::shared_ptr<const Frame>;

  // The preview shown last: its values, its frame (null when a final render showed the values)
  // and the arrival number of the request it belongs to.
  struct Shown {
    std::vector<double> values;
    FramePtr frame;
    std::uint64_t arrival = 0;
  };

  // What Find returns; frame is null (own false, no values, arrival 0) when nothing serves.
  struct Found {
    FramePtr frame;
    bool own = false;  // the entry shows the request's own values
    std::vector<double> values;
    std::uint64_t arrival = 0;
  };

  static constexpr std::size_t kCapacity = 4;

  DragPreviewOutputs() = default;
  DragPreviewOutputs(const DragPreviewOutputs&) = delete;
  DragPreviewOutputs& operator=(const DragPreviewOutputs&) = delete;

  // Records `key` as the latest request and returns its arrival number (1, 2, … for the life of
  // the store; Clear does not reset it).
  std::uint64_t Arrive(DragPreviewKey key) {
    std::lock_guard lock(mutex_);
    latest_key_ = std::move(key);
    latest_arrival_ = ++arrival_counter_;
    return latest_arrival_;
  }

  // True when a later request arrived for the same frame with other values.
  bool Superseded(const DragPreviewKey& key, std::uint64_t arrival) const {
    std::lock_guard lock(mutex_);
    return SupersededLocked(key, arrival);
  }

  // The best stored preview of the key's frame that serves the raster: one of the request's own
  // values, or, once the request was superseded, any preview of that frame. Own beats not own;
  // then the greater arrival, then the greater width; on a full tie the older entry.
  Found Find(const DragPreviewKey& key, std::uint64_t arrival, std::int64_t w, std::int64_t h) const {
    std::lock_guard lock(mutex_);
    const bool superseded = SupersededLocked(key, arrival);
    const Entry* best = nullptr;
    bool best_own = false;
    for (const Entry& entry : entries_) {
      if (!SameDragIdentity(entry.key, key) || !PreviewServesRaster(entry.width, entry.height, w, h))
        continue;
      const bool own = SameDragValues(entry.key.values, key.values);
      if (!own && !superseded) continue;
      if (best == nullptr || Better(entry, own, *best, best_own)) {
        best = &entry;
        best_own = own;
      }
    }
    if (best == nullptr) return {};
    return Found{best->frame, best_own, best->key.values, best->arrival};
  }

  // The frame of the latest-arrived preview of the key's frame that serves the raster, among the
  // current and then the released entries; values are not compared. Null when none.
  FramePtr Newest(const DragPreviewKey& key, std::int64_t w, std::int64_t h) const {
    std::lock_guard lock(mutex_);
    const Entry* best = nullptr;
    for (const auto* queue : {&entries_, &released_}) {
      for (const Entry& entry : *queue) {
        if (!SameDragIdentity(entry.key, key) || !PreviewServesRaster(entry.width, entry.height, w, h))
          continue;
        if (best == nullptr || entry.arrival > best->arrival) best = &entry;
      }
    }
    return best == nullptr ? nullptr : best->frame;
  }

  // Stores the preview rendered for raster w × h, replacing any preview of that raster size
  // (whatever its key) and dropping the oldest beyond four. Nothing when w or h ≤ 0 or no frame.
  void Publish(DragPreviewKey key, std::uint64_t arrival, std::int64_t w, std::int64_t h, FramePtr frame) {
    if (w <= 0 || h <= 0 || frame == nullptr) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.width == w && entry.height == h; });
    entries_.push_back(Entry{std::move(key), arrival, w, h, std::move(frame)});
    while (entries_.size() > kCapacity) entries_.pop_front();
  }

  // Sets the shown flag. When the preview shown last has a frame and a greater arrival, returns
  // it unchanged (the caller shows it instead); otherwise records this one and returns nothing.
  std::optional<Shown> ShowInOrder(std::vector<double> values, FramePtr frame, std::uint64_t arrival) {
    std::lock_guard lock(mutex_);
    shown_flag_ = true;
    if (shown_ && shown_->frame != nullptr && arrival < shown_->arrival) return shown_;
    shown_ = Shown{std::move(values), std::move(frame), arrival};
    return std::nullopt;
  }

  // Sets the shown flag and records this preview as shown, whatever was shown before; the frame
  // may be null when a final render showed the values.
  void MarkShown(std::vector<double> values, FramePtr frame, std::uint64_t arrival) {
    std::lock_guard lock(mutex_);
    shown_flag_ = true;
    shown_ = Shown{std::move(values), std::move(frame), arrival};
  }

  // Ends the drag: the current previews become the released ones (Newest still finds them, Find
  // does not), the shown preview is forgotten, and the shown flag is returned and cleared.
  bool Release() {
    std::lock_guard lock(mutex_);
    released_ = std::move(entries_);
    entries_.clear();
    shown_.reset();
    return std::exchange(shown_flag_, false);
  }

  // Empties the current and released previews and forgets the shown preview; the shown flag, the
  // latest key and the arrival counter stay.
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    released_.clear();
    shown_.reset();
  }

  // Empties the current previews and forgets the shown preview, after an interface update outside
  // a drag; the released previews, the shown flag, the latest key and the arrival counter stay.
  void DropCurrent() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    shown_.reset();
  }

  // Sets the shown flag alone, for an output showing a frame the store does not hold.
  void SetShownFlag() {
    std::lock_guard lock(mutex_);
    shown_flag_ = true;
  }

  // A copy of the preview shown last, if any.
  std::optional<Shown> CurrentShown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  struct Entry {
    DragPreviewKey key;  // identity and values of the request that rendered it
    std::uint64_t arrival = 0;
    std::int64_t width = 0;  // the raster it was rendered for
    std::int64_t height = 0;
    FramePtr frame;
  };

  bool SupersededLocked(const DragPreviewKey& key, std::uint64_t arrival) const noexcept {
    return latest_arrival_ > arrival && SameDragIdentity(latest_key_, key) &&
           !SameDragValues(latest_key_.values, key.values);
  }

  // Whether `entry` replaces the current best; a full tie keeps the earlier one.
  static bool Better(const Entry& entry, bool own, const Entry& best, bool best_own) noexcept {
    if (own != best_own) return own;
    if (entry.arrival != best.arrival) return entry.arrival > best.arrival;
    return entry.width > best.width;
  }

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;   // oldest first, at most kCapacity
  std::deque<Entry> released_;  // the entries of the drag released last
  DragPreviewKey latest_key_;
  std::uint64_t latest_arrival_ = 0;
  std::uint64_t arrival_counter_ = 0;
  bool shown_flag_ = false;
  std::optional<Shown> shown_;
};

}  // namespace quorbelix::adobe
