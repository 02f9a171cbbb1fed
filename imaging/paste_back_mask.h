#pragma once
// The feathered paste-back mask of the 512 x 512 face crop, and the per-renderer cache of that
// mask warped into frame regions.
//
// The mask is process-wide, built once on first use under thread-safe static initialisation and
// never written again. It is 1 over rows and columns 16..496 and feathers to 0 at index 0 on the
// top and left edges (16 indices) and to 15/255 at index 511 on the bottom and right (15
// indices); values are multiples of 1/255 and the corners feather along a circle.
//
// WarpedMaskCache is a thread-safe, byte-bounded least-recently-used cache. Its factories run
// outside its lock, so concurrent misses for one key may each warp the mask; the first to publish
// wins and the others adopt the published snapshot. Published snapshots are immutable and shared:
// they stay valid for as long as a caller holds them, whatever the cache does meanwhile.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/default_init_allocator.h"
#include "core/status.h"
#include "imaging/matrix3.h"

namespace quorbelix {

inline constexpr std::int32_t kPasteBackMaskSize = 512;
// The budget of the cache each production renderer owns.
inline constexpr std::uint64_t kRendererWarpedMaskCacheBytes = std::uint64_t{16} << 20;

// The 262144 mask values, row-major, row 0 first.
const std::vector<float>& LivePortraitPasteBackMask512();

// Identifies one warped mask. Keys are equal when the 72 bytes of their matrices are bitwise
// equal (so -0.0 and +0.0 differ) and the integers and source identity are equal.
struct WarpedMaskCacheKey {
  Matrix3 matrix{};  // mask pixels -> frame pixels (before the region offset)
  std::int32_t mask_size = 512;
  std::int32_t region_x = 0;
  std::int32_t region_y = 0;
  std::int32_t region_width = 0;
  std::int32_t region_height = 0;
  std::uint64_t source_identity = 0;  // 0 for the built-in mask; otherwise another mask's content identity

  friend bool operator==(const WarpedMaskCacheKey& a, const WarpedMaskCacheKey& b);
};

// Code 3 "Warped mask cache geometry is invalid." unless mask size, region width and region
// height are positive (checked first); code 7 "Warped mask transform must be finite." for a
// non-finite matrix element. key is written only on success, with source identity 0.
Status MakeWarpedMaskCacheKey(const Matrix3& matrix, std::int32_t mask_size, std::int32_t region_x,
                              std::int32_t region_y, std::int32_t region_width, std::int32_t region_height,
                              WarpedMaskCacheKey& key);

// One warped mask: width x height values, row-major, row stride = width.
struct WarpedMaskSnapshot {
  std::int32_t width = 0;
  std::int32_t height = 0;
  DefaultInitFloats values;  // a factory may size it unset and write every value

  bool valid() const {
    return width > 0 && height > 0 &&
           values.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
};

struct WarpedMaskCacheStatistics {
  std::uint64_t entries = 0;
  std::uint64_t bytes_held = 0;
  std::uint64_t maximum_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t rejected = 0;
};

class WarpedMaskCache {
 public:
  // Fills an empty snapshot with exactly the key's region and answers its status.
  using Factory = std::function<Status(WarpedMaskSnapshot&)>;

  // The budget is not validated: with one smaller than an entry's cost nothing is ever kept.
  explicit WarpedMaskCache(std::uint64_t maximum_bytes);
  ~WarpedMaskCache();
  WarpedMaskCache(const WarpedMaskCache&) = delete;
  WarpedMaskCache& operator=(const WarpedMaskCache&) = delete;

  // The cost of one entry in bytes: 4 x width x height + 160.
  static std::uint64_t EntryCost(std::int32_t width, std::int32_t height);

  // snapshot is reset (and *hit set false) first. A hit moves the entry to the front. A miss runs
  // the factory without the lock; the snapshot it fills must match the key's region. Failures:
  // code 7 "Warped mask cache request is invalid." (bad key or factory, no counter touched);
  // a factory's failing status unchanged; code 11 "Warped mask factory failed: <what>" or
  // "Warped mask factory failed." when it throws; code 3 "Warped mask factory returned an invalid
  // ROI.". A snapshot costing more than the whole budget is returned but not kept (rejected).
  Status LookupOrCreate(const WarpedMaskCacheKey& key, const Factory& factory,
                        std::shared_ptr<const WarpedMaskSnapshot>& snapshot, bool* hit);

  // Changes the budget and evicts least recently used entries down to it.
  // Called by tests only; no product code calls it.
  void SetMaximumBytes(std::uint64_t maximum_bytes);
  // Drops every entry; the budget and the counters keep their values.
  void Clear();
  WarpedMaskCacheStatistics Statistics() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorbelix
