/*
 * Builds the feathered face-crop mask and caches warped copies of it by transform and region. A
 * lookup searches the entry list under the mutex; on a miss it drops the lock, runs the caller's
 * factory, checks the result and locks again to publish it. The list doubles as the recency order,
 * and its nodes, byte total and counters change only under that mutex. Callers share ownership of
 * const snapshots, so eviction drops the cache's reference and leaves theirs intact.
 */
#include "imaging/paste_back_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

namespace quorbelix {
namespace {

// Distance in pixels into the feather band, 0 on the flat part: 8 at index 8, 15 at index 511.
double EdgeDistance(int i) {
  if (i <= 16) return 16.0 - i;
  if (i > 496) return i - 496.0;
  return 0.0;
}

std::vector<float> BuildPasteBackMask() {
  std::vector<float> mask(static_cast<std::size_t>(kPasteBackMaskSize) * kPasteBackMaskSize);
  for (int y = 0; y < kPasteBackMaskSize; ++y) {
    for (int x = 0; x < kPasteBackMaskSize; ++x) {
      const double d = std::hypot(EdgeDistance(x), EdgeDistance(y));
      // Coverage is floored to a whole 255th: at (8, 100) d is 8, 8 * 255 / 16 is 127.5 and the
      // pixel holds 127/255. In a corner d can exceed 16, as at (4, 4) with about 16.97, and the
      // clamp turns the negative result into 0.
      const double q = std::clamp(std::floor((16.0 - d) * 255.0 * 0.0625), 0.0, 255.0);
      mask[static_cast<std::size_t>(y) * kPasteBackMaskSize + x] = static_cast<float>(q) / 255.0f;
    }
  }
  return mask;
}

struct Entry {
  WarpedMaskCacheKey key;
  std::shared_ptr<const WarpedMaskSnapshot> snapshot;
  std::uint64_t cost = 0;
};

}  // namespace

const std::vector<float>& LivePortraitPasteBackMask512() {
  static const std::vector<float> mask = BuildPasteBackMask();
  return mask;
}

bool operator==(const WarpedMaskCacheKey& a, const WarpedMaskCacheKey& b) {
  return std::memcmp(a.matrix.data(), b.matrix.data(), sizeof(a.matrix)) == 0 && a.mask_size == b.mask_size &&
         a.region_x == b.region_x && a.region_y == b.region_y && a.region_width == b.region_width &&
         a.region_height == b.region_height && a.source_identity == b.source_identity;
}

Status MakeWarpedMaskCacheKey(const Matrix3& matrix, std::int32_t mask_size, std::int32_t region_x,
                              std::int32_t region_y, std::int32_t region_width, std::int32_t region_height,
                              WarpedMaskCacheKey& key) {
  if (mask_size <= 0 || region_width <= 0 || region_height <= 0) {
    return Status::Error(StatusCode::kInvalidLayout, "Warped mask cache geometry is invalid.");
  }
  if (!IsFiniteMatrix3(matrix)) {
    return Status::Error(StatusCode::kInvalidArgument, "Warped mask transform must be finite.");
  }
  key.matrix = matrix;
  key.mask_size = mask_size;
  key.region_x = region_x;
  key.region_y = region_y;
  key.region_width = region_width;
  key.region_height = region_height;
  key.source_identity = 0;
  return Status::Ok();
}

struct WarpedMaskCache::State {
  mutable std::mutex mutex;
  std::list<Entry> entries;  // most recently used first
  // Equals the sum of the costs in entries; insertion, Trim and Clear change both together.
  std::uint64_t bytes_held = 0;
  std::uint64_t maximum_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t rejected = 0;

  // On a hit: the entry moves to the front, its snapshot goes out and the hit is counted.
  // Caller holds the mutex.
  bool Hit(const WarpedMaskCacheKey& key, std::shared_ptr<const WarpedMaskSnapshot>& snapshot, bool* hit) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    if (found == entries.end()) return false;
    // Splicing relinks the node without invalidating found, which the next line still reads.
    entries.splice(entries.begin(), entries, found);
    snapshot = found->snapshot;
    ++hits;
    if (hit != nullptr) *hit = true;
    return true;
  }

  // The lock, or one that does not own the mutex when locking failed.
  std::unique_lock<std::mutex> TryLock() const {
    // Despite the name this waits while another thread holds the mutex. Deferring the lock keeps
    // the step that can throw inside the try.
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error&) {
    }
    return lock;
  }

  // Drops entries from the back until the total fits; the caller holds the mutex. With a budget of
  // 1000 and two 10 x 10 masks of 560 bytes each, 1120 is too much, so the older goes and 560
  // remain.
  void Trim() {
    while (!entries.empty() && bytes_held > maximum_bytes) {
      bytes_held -= entries.back().cost;
      entries.pop_back();
      ++evictions;
    }
  }
};

WarpedMaskCache::WarpedMaskCache(std::uint64_t maximum_bytes) : state_(std::make_unique<State>()) {
  state_->maximum_bytes = maximum_bytes;
}

WarpedMaskCache::~WarpedMaskCache() = default;

std::uint64_t WarpedMaskCache::EntryCost(std::int32_t width, std::int32_t height) {
  return 4u * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) + 160u;
}

Status WarpedMaskCache::LookupOrCreate(const WarpedMaskCacheKey& key, const Factory& factory,
                                       std::shared_ptr<const WarpedMaskSnapshot>& snapshot, bool* hit) {
  snapshot.reset();
  if (hit != nullptr) *hit = false;
  if (!state_ || !factory || key.mask_size < 1 || key.region_width < 1 || key.region_height < 1) {
    return Status::Error(StatusCode::kInvalidArgument, "Warped mask cache request is invalid.");
  }
  {
    // The lock ends with this block, so a slow factory holds up no other lookup. The miss stays
    // counted even if the second search below finds the key, so one call can count both a miss and
    // a hit.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->Hit(key, snapshot, hit)) return Status::Ok();
    ++state_->misses;
  }

  WarpedMaskSnapshot fresh;
  try {
    Status status = factory(fresh);
    if (!status.ok()) return status;
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Warped mask factory failed: ") + e.what());
  } catch (...) {
    return Status::Error(StatusCode::kInternal, "Warped mask factory failed.");
  }
  if (!fresh.valid() || fresh.width != key.region_width || fresh.height != key.region_height) {
    return Status::Error(StatusCode::kInvalidLayout, "Warped mask factory returned an invalid ROI.");
  }
  const std::uint64_t cost = EntryCost(fresh.width, fresh.height);
  auto published = std::make_shared<const WarpedMaskSnapshot>(std::move(fresh));

  std::lock_guard<std::mutex> lock(state_->mutex);
  // Another render may have published this key while the factory ran: adopt its mask.
  if (state_->Hit(key, snapshot, hit)) return Status::Ok();
  // Taken before published is moved into the entry, and also given out when the mask is too large
  // to keep.
  snapshot = published;
  // Inserting an oversized mask would make Trim empty the whole list. One that passes this test
  // survives Trim, because it sits at the front and fits the budget alone.
  if (cost > state_->maximum_bytes) {
    ++state_->rejected;
    return Status::Ok();
  }
  state_->entries.push_front(Entry{key, std::move(published), cost});
  state_->bytes_held += cost;
  state_->Trim();
  return Status::Ok();
}

// These three never fail: when the lock cannot be taken they do nothing (Statistics answers zeros).
void WarpedMaskCache::SetMaximumBytes(std::uint64_t maximum_bytes) {
  if (!state_) return;
  const std::unique_lock<std::mutex> lock = state_->TryLock();
  if (!lock.owns_lock()) return;
  state_->maximum_bytes = maximum_bytes;
  state_->Trim();
}

void WarpedMaskCache::Clear() {
  if (!state_) return;
  const std::unique_lock<std::mutex> lock = state_->TryLock();
  if (!lock.owns_lock()) return;
  state_->entries.clear();
  state_->bytes_held = 0;
}

WarpedMaskCacheStatistics WarpedMaskCache::Statistics() const {
  if (!state_) return {};
  const std::unique_lock<std::mutex> lock = state_->TryLock();
  if (!lock.owns_lock()) return {};
  // The initialisers are positional and must follow the struct's field order; as the fields share
  // one type, a swapped pair would compile unnoticed.
  return {state_->entries.size(), state_->bytes_held, state_->maximum_bytes, state_->hits,
          state_->misses,         state_->evictions,  state_->rejected};
}

}  // namespace quorbelix
