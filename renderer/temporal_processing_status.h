#pragma once
// The renderer's record of the temporal work in progress: each render attempt brackets its
// tracker geometry query with Begin and End. It records only while recording is on, which it is
// not when the renderer is built; nothing in the system switches it on or reads the list.
//
// Threading: any thread; one mutex guards the list, and the latest identifier is published with
// a sequentially consistent store.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorbelix::native {

class TemporalProcessingStatus {
 public:
  struct Work {
    std::uint64_t identifier = 0;
    std::uint64_t first = 0;   // the prepared-source cache generation of the render
    std::uint64_t second = 0;  // a second identifier of the render
    double time = 0.0;
    std::array<double, 4> region{};  // full-resolution square pixels
    std::chrono::steady_clock::time_point start{};
  };

  // The new work's identifier, or 0 when nothing was recorded (recording off, the identifiers
  // used up, or the lock unavailable).
  std::uint64_t Begin(std::uint64_t first, std::uint64_t second, double time,
                      const std::array<double, 4>& region, std::chrono::steady_clock::time_point start);
  // Removes the work with that identifier; 0 does nothing.
  void End(std::uint64_t identifier);

  // Called by tests only; no product code calls it.
  void SetRecording(bool on);
  // Called by tests only; no product code calls it.
  std::uint64_t Latest() const { return latest_.load(std::memory_order_seq_cst); }
  std::vector<Work> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  bool recording_ = false;
  std::uint64_t counter_ = 0;
  std::atomic<std::uint64_t> latest_{0};
  std::vector<Work> work_;
};

}  // namespace quorbelix::native
