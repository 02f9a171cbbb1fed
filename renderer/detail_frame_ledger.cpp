/*
 * Keeps a list of images, each with the set of stage bits that still need it, and drops an image
 * when its last bit is cleared. Store adds entries, Find and FramesFor hand out pointers into the
 * list, and Done clears a bit and releases. A non-empty image in the list is a counted one, so
 * each path that empties or destroys it goes through Uncount.
 */
#include "renderer/detail_frame_ledger.h"

#include <algorithm>
#include <new>
#include <utility>

#include "imaging/plane_release.h"

namespace quorbelix::native {

DetailFrameLedger::DetailFrameLedger(RenderMemoryFrameCounters* counters, TaskGroup* release)
    : counters_(counters), release_(release) {}

DetailFrameLedger::~DetailFrameLedger() {
  for (Entry& entry : entries_) {
    if (!entry.frame.image.empty()) {
      Uncount(entry.frame.image);
    }
  }
}

std::uint64_t DetailFrameLedger::Bytes(const cv::Mat& image) {
  return image.empty() ? 0 : static_cast<std::uint64_t>(image.total()) * image.elemSize();
}

void DetailFrameLedger::Store(std::int32_t offset, const cv::Mat& image, std::string label,
                              DetailStage stages) {
  const bool held = stages != 0 && !image.empty();
  // The entry is added before anything is counted, so a failed allocation here leaves the counters
  // matching the list.
  entries_.push_back({{offset, held ? image : cv::Mat(), std::move(label)}, stages});
  if (held && counters_ != nullptr) {
    counters_->full_frame_bytes += Bytes(image);
    counters_->full_frame_count += 1;
    counters_->full_frame_peak_bytes =
        std::max(counters_->full_frame_peak_bytes, counters_->full_frame_bytes);
    counters_->full_frame_peak_count =
        std::max(counters_->full_frame_peak_count, counters_->full_frame_count);
  }
}

const DetailFrameLedger::Entry* DetailFrameLedger::Find(std::int32_t offset, DetailStage stage) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [offset](const Entry& entry) { return entry.frame.offset == offset; });
  if (it == entries_.end()) {
    return nullptr;
  }
  if ((it->stages & stage) != 0 && !it->frame.image.empty()) {
    return &*it;
  }
  if (counters_ != nullptr) {
    counters_->ledger_violations += 1;
  }
  return nullptr;
}

bool DetailFrameLedger::Contains(std::int32_t offset) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [offset](const Entry& entry) { return entry.frame.offset == offset; });
}

std::vector<const DetailFrameLedger::Entry*> DetailFrameLedger::FramesFor(DetailStage stage) const {
  std::vector<const Entry*> frames;
  for (const Entry& entry : entries_) {
    if ((entry.stages & stage) != 0 && !entry.frame.image.empty()) {
      // Points into entries_, so a later Store, which may reallocate the list, can leave it
      // dangling; Done keeps it valid but may empty its image.
      frames.push_back(&entry);
    }
  }
  return frames;
}

void DetailFrameLedger::Done(DetailStage stage) {
  // The frames this call releases go to one task.
  std::vector<cv::Mat*> released;
  try {
    if (release_ != nullptr) released.reserve(entries_.size());
  } catch (const std::bad_alloc&) {
    // Freed here, one by one.
  }
  for (Entry& entry : entries_) {
    if ((entry.stages & stage) == 0) {
      continue;
    }
    entry.stages &= ~stage;
    // An entry stored with stages 3 keeps its image after Done(1), which leaves 2, and gives it up
    // on Done(2).
    if (entry.stages == 0 && !entry.frame.image.empty()) {
      // Has to precede the release, because the byte count is read from the image itself.
      Uncount(entry.frame.image);
      if (counters_ != nullptr) {
        counters_->released_early += 1;
      }
      // Without a release group, or after a failed reserve, the capacity is 0 and the image is
      // freed here. Otherwise the reserve covers the whole list, so push_back cannot reallocate or
      // throw.
      if (released.size() < released.capacity()) {
        released.push_back(&entry.frame.image);
      } else {
        entry.frame.image.release();
      }
    }
  }
  ReleasePlanesBeside(release_, released);
  for (cv::Mat* image : released) image->release();
}

void DetailFrameLedger::Uncount(const cv::Mat& image) {
  if (counters_ == nullptr) {
    return;
  }
  const std::uint64_t bytes = Bytes(image);
  counters_->full_frame_bytes = counters_->full_frame_bytes > bytes ? counters_->full_frame_bytes - bytes : 0;
  counters_->full_frame_count = std::max(counters_->full_frame_count - 1, 0);
}

}  // namespace quorbelix::native
