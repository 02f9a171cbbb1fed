/*
 * Measures flow between two grey images in both directions and, separately, keeps finished pairs
 * for reuse. EstimateDenseFlowPair checks its inputs and passes a body to RunDenseFlow, which may
 * run it twice, first with a device lease and then without; it neither consults nor fills the
 * cache. The cache joins a list ordered by use with a map from key to list position, and one mutex
 * keeps these two and the byte count in step.
 */
#include "detail/flow/dense_flow_pair.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "detail/flow/dense_flow_run.h"
#include "imaging/all_finite.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

Status Cancelled() { return Status::Error(StatusCode::kCancelled, "Flow cancelled"); }

// The dimension tests precede size(), which OpenCV supports only up to two dimensions, and the
// finiteness scans come last because they read every pixel.
bool ValidImages(const cv::Mat& first, const cv::Mat& second) {
  const auto side_ok = [](int side) { return side >= 32 && side <= 2048; };
  return first.type() == CV_32FC1 && second.type() == CV_32FC1 && first.dims == 2 && second.dims == 2 &&
         first.size() == second.size() && side_ok(first.cols) && side_ok(first.rows) && AllFinite(first) &&
         AllFinite(second);
}

bool HasNaN(const Matrix3& m) {
  return std::any_of(m.begin(), m.end(), [](double v) { return std::isnan(v); });
}

// Counts pixel data without row padding: a 512 x 512 flow of two floats takes 512 * 512 * 8 =
// 2097152 bytes.
std::uint64_t Size(const cv::Mat& m) { return static_cast<std::uint64_t>(m.total()) * m.elemSize(); }

}  // namespace

Status EstimateDenseFlowPair(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                             const CancelCallback& cancel) {
  forward.release();
  backward.release();
  if (CancelRequested(cancel)) return Cancelled();
  if (!ValidImages(first, second)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid dense flow inputs");
  }
  return RunDenseFlow(first.cols, first.rows, cancel, Cancelled(), [&](AcceleratedDenseFlow* lease) {
    // Locals belong to one attempt, so a device run that fails halfway leaves nothing in the
    // caller's outputs or in the CPU repeat.
    cv::Mat f;
    cv::Mat b;
    try {
      Status s;
      if (lease != nullptr) {
        s = lease->ComputePair(first, second, f, b, false, cancel);
      } else if (CancelRequested(cancel)) {
        s = Cancelled();
      } else {
        s = FarnebackPairCpu(first, second, f, b, kCoarseFarneback, cancel, Cancelled());
      }
      if (!s.ok()) return s;
    } catch (const std::exception& e) {
      // RunDenseFlow lets exceptions through but repeats the work for a failing status, so a
      // throwing device attempt must become a status to get its CPU retry.
      return Status::Error(StatusCode::kInternal, e.what());
    }
    if (CancelRequested(cancel)) return Cancelled();
    // Checked inside the body so that nonfinite device output also counts as a failed attempt and
    // is computed again on the CPU.
    if (!AllFinite(f) || !AllFinite(b)) {
      return Status::Error(StatusCode::kInternal, "Nonfinite dense flow");
    }
    forward = f;
    backward = b;
    return Status::Ok();
  });
}

bool operator<(const DenseFlowPairKey& a, const DenseFlowPairKey& b) {
  return std::tie(a.first_identity, a.second_identity, a.transform, a.crop_size, a.caller_flag, a.format,
                  a.backend, a.device) < std::tie(b.first_identity, b.second_identity, b.transform,
                                                  b.crop_size, b.caller_flag, b.format, b.backend, b.device);
}

// Each list entry has exactly one index iterator, and bytes is the sum over the entries. A
// std::list keeps iterators valid while other entries come and go, and each entry carries its key
// so that eviction can find its map node.
struct DenseFlowPairCache::State {
  struct Entry {
    DenseFlowPairKey key;
    cv::Mat forward;
    cv::Mat backward;
    std::uint64_t bytes = 0;
  };

  mutable std::mutex mutex;
  std::uint64_t budget = 0;
  std::uint64_t bytes = 0;
  std::list<Entry> entries;  // most recently used first
  std::map<DenseFlowPairKey, std::list<Entry>::iterator> index;
};

DenseFlowPairCache::DenseFlowPairCache(std::uint64_t budget_bytes) : state_(std::make_unique<State>()) {
  state_->budget = budget_bytes;
}

DenseFlowPairCache::~DenseFlowPairCache() = default;

bool DenseFlowPairCache::Lookup(const DenseFlowPairKey& key, DenseFlowPairValue& value) {
  // A NaN compares neither below nor above anything, so the map would take it for a match.
  if (HasNaN(key.transform)) return false;
  std::lock_guard lock(state_->mutex);
  const auto found = state_->index.find(key);
  if (found == state_->index.end()) return false;
  // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
  state_->entries.splice(state_->entries.begin(), state_->entries, found->second);
  // These assignments share the reference-counted pixels, so the caller's flows outlive a later
  // eviction or Clear.
  value.forward = found->second->forward;
  value.backward = found->second->backward;
  return true;
}

bool DenseFlowPairCache::Publish(const DenseFlowPairKey& key, const cv::Mat& forward,
                                 const cv::Mat& backward) {
  if (forward.empty() || backward.empty() || key.first_identity.empty() || key.second_identity.empty() ||
      HasNaN(key.transform)) {
    return false;
  }
  const std::uint64_t bytes = Size(forward) + Size(backward);
  try {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // A pair larger than the whole budget is refused here; the loop below would otherwise evict
    // everything, the new entry included.
    if (bytes > s.budget || s.index.count(key) != 0) return false;
    s.entries.push_front({key, forward.clone(), backward.clone(), bytes});
    // If the map insertion throws, the list entry is taken back so that both containers still
    // agree; the outer handler then answers false.
    try {
      s.index.emplace(key, s.entries.begin());
    } catch (...) {
      s.entries.pop_front();
      throw;
    }
    s.bytes += bytes;
    // With a budget of 100 and entries of 40 and 50, the 50 being oldest, adding 30 makes 120;
    // dropping the 50 leaves 70 and the loop stops.
    while (s.bytes > s.budget) {
      const State::Entry& oldest = s.entries.back();
      s.bytes -= oldest.bytes;
      // The key is a reference into the last list entry, so the map node must go before pop_back
      // destroys it.
      s.index.erase(oldest.key);
      s.entries.pop_back();
    }
    return true;
  } catch (const std::exception&) {  // memory ran out copying the flows
    return false;
  }
}

void DenseFlowPairCache::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->index.clear();
  state_->entries.clear();
  state_->bytes = 0;
}

std::uint64_t DenseFlowPairCache::Bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

std::size_t DenseFlowPairCache::Count() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

DenseFlowPairCache& ProcessDenseFlowPairCache() {
  static DenseFlowPairCache* const cache =
      NeverDestroyed(new DenseFlowPairCache(kProcessDenseFlowPairBudget));
  return *cache;
}

}  // namespace quorbelix
