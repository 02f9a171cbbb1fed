#pragma once
// Two small per-renderer stores kept beside the prepared-source cache.
//
// ReferenceSources keeps prepared sources of reference frames (neighbouring frames decoded as
// references by the temporal stages), keyed by the reference's decoded-result key, so that a
// reference needed again is not prepared again. An LRU list bounded by an entry capacity, with
// the prepared-source cache's focused-frame protection; it holds entries only while enabled
// (while the decoded-result budget is not zero). Keys that are not finite could never be found
// again and are not stored.
//
// LastVisible remembers the last decoded face actually presented, in a settled slot and a moving
// slot, so that a later render of exactly the same frame, presentation and rectangle can show it
// again at once. An older edit generation never overwrites a newer one. ClearAt never blocks.
//
// Threading: each store has its own mutex and never takes the other's. Returned prepared sources
// and decodes are shared immutable objects used outside the mutex.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

class ReferenceSources {
 public:
  // capacity: min(2 x runtime entry limit, 12) as the renderer builds it.
  ReferenceSources(std::uint64_t capacity, bool enabled);

  // When enabled and the capacity is not zero (and the key is finite): removes every entry with
  // an equal key, puts the new one at the front and trims. Otherwise nothing.
  void Insert(const inference::DecodedResultCacheKey& key,
              std::shared_ptr<const inference::PreparedSource> source);
  // The first entry from the front whose key equals `key`, moved to the front; or null.
  std::shared_ptr<const inference::PreparedSource> Lookup(const inference::DecodedResultCacheKey& key);
  // Evicts while the size exceeds the capacity: the least recently used entry whose frame time
  // is not within 10 of the focused time, or the least recently used one when all are.
  void Trim();
  // A new capacity (the shared budget), then Trim.
  void SetCapacity(std::uint64_t capacity);
  // Disabling drops every entry.
  void SetEnabled(bool enabled);
  void Clear();
  // The host's focused frame: set only when given and finite, else cleared.
  void SetFocusedTime(std::optional<double> time);
  std::size_t Size() const;
  std::uint64_t Capacity() const;
  // Called by tests only; no product code calls it.
  bool Enabled() const;

 private:
  struct Entry {
    inference::DecodedResultCacheKey key;
    std::shared_ptr<const inference::PreparedSource> source;
  };
  void TrimLocked(std::list<Entry>& released);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::uint64_t capacity_ = 0;
  bool enabled_ = false;
  std::optional<double> focused_time_;
};

class LastVisible {
 public:
  struct Snapshot {
    std::shared_ptr<const inference::LivePortraitDecodeResult> decode;
    CropTransform crop;
    std::uint64_t generation = 0;
    std::vector<Point2d> landmarks;
    double pair[2] = {0.0, 0.0};  // the caller's fixed pair, returned unchanged
  };

  struct Frame {
    std::uint64_t source_identity = 0;
    std::string presentation;
    double time = 0.0;
    RenderRect rect;
  };

  // Copies the matching slot (settled first, then moving) into `out` and answers true; false and
  // `out` untouched when none matches. A slot matches when occupied and its source identity,
  // presentation text, time (exact ==) and rectangle equal the frame's.
  bool Lookup(const Frame& frame, Snapshot& out) const;

  // Stores a presented decode; false for a null decode, a NaN time (no lookup could match it) or
  // when the matching slot holds a newer generation. With `settled` the settled slot is written (a matching
  // moving slot is emptied); without it the matching slot, or the moving slot when none matches.
  bool StoreSettled(const Frame& frame, const CropTransform& crop, std::uint64_t generation,
                    std::shared_ptr<const inference::LivePortraitDecodeResult> decode,
                    std::span<const Point2d> landmarks, double first, double second, bool settled);

  // Empties each occupied slot at exactly this time, unless the mutex is busy: then nothing.
  void ClearAt(double time);
  // Empties both slots.
  void Clear();

 private:
  struct Slot {
    std::vector<Point2d> landmarks;
    double pair[2] = {0.0, 0.0};
    std::uint64_t source_identity = 0;
    std::string presentation;
    double time = 0.0;
    RenderRect rect;
    CropTransform crop;
    std::uint64_t generation = 0;
    std::shared_ptr<const inference::LivePortraitDecodeResult> decode;  // occupied when set
  };
  Slot* MatchingLocked(const Frame& frame);
  const Slot* MatchingLocked(const Frame& frame) const;
  static void Empty(Slot& slot);

  mutable std::mutex mutex_;
  Slot settled_;
  Slot moving_;
};

}  // namespace quorbelix::native
