#pragma once
// A least-recently-used cache of Hanning windows for phase correlation, bounded both by entry
// count and by bytes. The neutral alignment runs every frame at the same crop size, so its
// window is built once and shared.
//
// Thread safety: every lookup, creation and eviction runs under the cache's mutex. Windows are
// handed out with shared ownership, are never changed, and stay valid after eviction.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

namespace quorbelix::internal {

class HanningWindowCache {
 public:
  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::size_t max_entries = 0;
    std::size_t max_bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t windows_created = 0;
    std::uint64_t evictions = 0;
    std::uint64_t windows_not_kept = 0;
  };

  HanningWindowCache(std::size_t max_entries, std::size_t max_bytes);
  HanningWindowCache(const HanningWindowCache&) = delete;
  HanningWindowCache& operator=(const HanningWindowCache&) = delete;

  // The window of that size and OpenCV element type (CV_32F or CV_64F), created on a miss.
  // A window larger than the byte limit (or any window when the entry limit is 0) is returned
  // without being kept. Throws cv::Exception for a size or type OpenCV cannot build.
  std::shared_ptr<const cv::Mat> Get(int width, int height, int type);

  Stats GetStats() const;

 private:
  struct Entry {
    int width;
    int height;
    int type;
    std::size_t bytes;
    std::shared_ptr<const cv::Mat> window;
  };

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  Stats stats_;
};

// The process-wide cache of the neutral alignment: 8 entries, 64 MiB.
HanningWindowCache& NeutralAlignmentHanningWindowCache();

}  // namespace quorbelix::internal
