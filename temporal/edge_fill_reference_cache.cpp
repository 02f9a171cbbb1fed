/*
 * Keeps shared images in a list ordered by use, with a running byte total. Lookup and Insert both
 * go through PromoteLocked, which scans the list and moves a hit to the front, so eviction can
 * simply take from the back.
 */
#include "temporal/edge_fill_reference_cache.h"

#include <algorithm>

namespace quorbelix {

EdgeFillReferenceCache::EdgeFillReferenceCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(std::max<std::size_t>(max_entries, 1)), max_bytes_(max_bytes) {}

std::shared_ptr<const cv::Mat> EdgeFillReferenceCache::PromoteLocked(const Key& key) {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (found == entries_.end()) return nullptr;
  // splice relinks the node without copying, so `found` stays valid for the return.
  entries_.splice(entries_.begin(), entries_, found);
  return found->image;
}

std::shared_ptr<const cv::Mat> EdgeFillReferenceCache::Lookup(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return PromoteLocked(key);
}

std::shared_ptr<const cv::Mat> EdgeFillReferenceCache::Insert(const Key& key, cv::Mat image) {
  // Must be measured before the image is moved from.
  const std::size_t bytes = image.total() * image.elemSize();
  auto shared = std::make_shared<const cv::Mat>(std::move(image));
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::shared_ptr<const cv::Mat> present = PromoteLocked(key)) return present;
  entries_.push_front(Entry{key, shared, bytes});
  bytes_ += bytes;
  // An image larger than max_bytes_ therefore stays, alone.
  while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
  return shared;
}

void EdgeFillReferenceCache::Clear() {
  // Declared outside the locked block, so the images are released after the mutex is.
  std::list<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(entries_);
    bytes_ = 0;
  }
}

std::size_t EdgeFillReferenceCache::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::size_t EdgeFillReferenceCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace quorbelix
