/*
 * Finds windows by exact size and type in a list ordered by use, and on a miss builds one and
 * evicts from the back until it fits. One mutex guards list and counters, and is held during
 * creation too, so threads missing together on a window that is kept build it once.
 */
#include "imaging/hanning_window_cache.h"

#include <opencv2/imgproc.hpp>

#include "platform/never_destroyed.h"

namespace quorbelix::internal {

HanningWindowCache::HanningWindowCache(std::size_t max_entries, std::size_t max_bytes) {
  stats_.max_entries = max_entries;
  stats_.max_bytes = max_bytes;
}

std::shared_ptr<const cv::Mat> HanningWindowCache::Get(int width, int height, int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->width == width && it->height == height && it->type == type) {
      ++stats_.hits;
      // Splicing relinks the node without copying the entry.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().window;
    }
  }
  ++stats_.misses;
  auto window = std::make_shared<cv::Mat>();
  cv::createHanningWindow(*window, cv::Size(width, height), type);
  ++stats_.windows_created;
  const std::size_t bytes = window->total() * window->elemSize();
  std::shared_ptr<const cv::Mat> shared = std::move(window);

  // This test precedes eviction so that a window which can never fit does not empty the cache.
  if (stats_.max_entries == 0 || bytes > stats_.max_bytes) {
    ++stats_.windows_not_kept;
    return shared;
  }
  while (!entries_.empty() &&
         (entries_.size() >= stats_.max_entries || stats_.bytes + bytes > stats_.max_bytes)) {
    stats_.bytes -= entries_.back().bytes;
    entries_.pop_back();
    ++stats_.evictions;
  }
  entries_.push_front(Entry{width, height, type, bytes, shared});
  stats_.bytes += bytes;
  return shared;
}

HanningWindowCache::Stats HanningWindowCache::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats stats = stats_;
  // The entry count is taken from the list here; stats_.entries itself is not maintained.
  stats.entries = entries_.size();
  return stats;
}

HanningWindowCache& NeutralAlignmentHanningWindowCache() {
  static HanningWindowCache* const cache = NeverDestroyed(new HanningWindowCache(8, 64u * 1024u * 1024u));
  return *cache;
}

}  // namespace quorbelix::internal
