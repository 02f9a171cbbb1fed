#pragma once
// The converted reference frames of the frame-edge fill: a small least-recently-used cache of
// float RGB frames keyed by the host pixels' content identity, the input encoding and the frame
// size. Images are shared, never deep-copied: an image handed out stays valid after eviction or
// Clear for as long as its holder keeps it. After an insertion the least recently used entries
// go while the entry or byte limit is exceeded, but the newest entry always stays.
//
// Every operation holds the cache's mutex for its whole duration; any thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <string>

namespace quorbelix {

class EdgeFillReferenceCache {
 public:
  struct Key {
    std::string identity;  // content identity of the reference frame's host pixels
    std::int32_t input_encoding = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // An entry limit of 0 counts as 1.
  EdgeFillReferenceCache(std::size_t max_entries, std::size_t max_bytes);

  // The entry's image, which becomes the most recently used, or null.
  std::shared_ptr<const cv::Mat> Lookup(const Key& key);
  // The present entry's image when the key is known (the new image is dropped), else the new
  // image as the most recently used entry.
  std::shared_ptr<const cv::Mat> Insert(const Key& key, cv::Mat image);
  void Clear();
  std::size_t Entries() const;
  std::size_t Bytes() const;

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const cv::Mat> image;
    std::size_t bytes = 0;
  };

  // The entry's image moved to the front, or null; the caller holds the mutex.
  std::shared_ptr<const cv::Mat> PromoteLocked(const Key& key);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace quorbelix
