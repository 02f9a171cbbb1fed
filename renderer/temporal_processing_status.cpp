/*
 * Keeps a mutex-guarded list of running work: Begin appends an entry and returns its identifier,
 * End erases the entry by that identifier, and Snapshot copies the list. Begin answers 0 when it
 * records nothing, and End ignores 0, so callers can pass the result on unchecked.
 */
#include "renderer/temporal_processing_status.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace quorbelix::native {

std::uint64_t TemporalProcessingStatus::Begin(std::uint64_t first, std::uint64_t second, double time,
                                              const std::array<double, 4>& region,
                                              std::chrono::steady_clock::time_point start) {
  std::unique_lock<std::mutex> lock;
  try {
    lock = std::unique_lock(mutex_);
  } catch (const std::system_error&) {
    return 0;
  }
  // Stopping at the maximum keeps the counter from wrapping to 0, which means nothing was
  // recorded.
  if (!recording_ || counter_ == std::numeric_limits<std::uint64_t>::max()) return 0;
  const std::uint64_t identifier = ++counter_;
  work_.push_back({identifier, first, second, time, region, start});
  latest_.store(identifier, std::memory_order_seq_cst);
  return identifier;
}

void TemporalProcessingStatus::End(std::uint64_t identifier) {
  if (identifier == 0) return;
  std::lock_guard lock(mutex_);
  std::erase_if(work_, [identifier](const Work& work) { return work.identifier == identifier; });
}

void TemporalProcessingStatus::SetRecording(bool on) {
  std::lock_guard lock(mutex_);
  // Switching off leaves existing entries in place; End still removes them.
  recording_ = on;
}

std::vector<TemporalProcessingStatus::Work> TemporalProcessingStatus::Snapshot() const {
  std::lock_guard lock(mutex_);
  return work_;
}

}  // namespace quorbelix::native
