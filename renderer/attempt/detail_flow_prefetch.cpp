/*
 * Runs flow measurements on background tasks and hands them out later by comparing image content.
 * Start records an entry for each new image pair and launches its task; Take looks the pair up,
 * waits for the whole task group and returns copies. Entries stay for the object's lifetime, so a
 * pair can be taken more than once.
 */
#include "renderer/attempt/detail_flow_prefetch.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "detail/flow/refined_detail_flow.h"

namespace quorbelix::native {

bool SameImage(const cv::Mat& a, const cv::Mat& b) {
  if (a.size != b.size || a.type() != b.type()) return false;
  // Two headers over one buffer match without reading pixels; this also makes two
  // default-constructed images equal.
  if (a.data == b.data && a.step == b.step) return true;
  if (a.empty()) return false;
  // Only the pixel bytes of a row are compared, since padding between rows may differ.
  const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
  }
  return true;
}

void DetailFlowPrefetch::Start(const cv::Mat& from, const cv::Mat& to, const DetailFlowEstimator& estimate,
                               const CancelCallback& cancel) {
  for (const std::unique_ptr<Entry>& entry : entries_) {
    if (SameImage(entry->from, from) && SameImage(entry->to, to)) return;
  }
  entries_.push_back(std::make_unique<Entry>());
  // The task keeps this pointer; it stays valid when the vector grows because each entry is
  // allocated separately.
  Entry* entry = entries_.back().get();
  entry->from = from;
  entry->to = to;
  joined_ = false;
  tasks_.Run([entry, estimate, cancel] {
    try {
      entry->status = estimate ? estimate(entry->from, entry->to, entry->forward, entry->backward, cancel)
                               : EstimateRefinedDetailFlow(entry->from, entry->to, entry->forward,
                                                           entry->backward, cancel);
    } catch (const std::exception& error) {
      entry->status = Status::Error(StatusCode::kInternal, error.what());
    } catch (...) {
      entry->status = Status::Error(StatusCode::kInternal, "Detail flow failed");
    }
  });
}

bool DetailFlowPrefetch::Take(const cv::Mat& from, const cv::Mat& to, Status& status, cv::Mat& forward,
                              cv::Mat& backward) {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const std::unique_ptr<Entry>& entry) {
    return SameImage(entry->from, from) && SameImage(entry->to, to);
  });
  if (found == entries_.end()) return false;
  // Tasks write the status and flows without a lock, so they must be joined before an entry is
  // read.
  if (!joined_) {
    tasks_.Wait();  // the measurements keep their own failures; nothing is thrown here
    joined_ = true;
  }
  const Entry& entry = **found;
  status = entry.status;
  forward = entry.forward.clone();
  backward = entry.backward.clone();
  return true;
}

}  // namespace quorbelix::native
