#pragma once
// Working planes kept between dense-flow calls, so that a call writes into pages that are already
// mapped rather than into fresh ones, which the kernel would have to fault in and zero one by one
// while the call's row loop waits.
//
// A store keeps idle blocks of floats up to a byte limit; a call leases the blocks it needs
// (FlowScratchLease) and gives them back when it ends, however it ends. A leased block belongs to
// one call alone, so calls on several threads never share one. The values a block holds when it
// is taken are whatever its last user left there: a user writes every value before reading it.
//
// A store may also keep spares for large blocks (of at least `spare_floats` floats): when a Take
// of that size finds more of them out than ever since the last release (the demand has grown), the
// store makes up one large block beyond that peak, among the blocks out, the idle ones and the
// spares on their way: each missing one is mapped and its pages faulted in on a thread of the task
// pool, and kept for a later Take of its size. Once the blocks out stop growing, nothing more is
// faulted in.
// While it is being faulted in it counts against the limit; it is kept only if no release came
// meanwhile and the idle bytes still leave room for it, so a spare never pushes a kept block out.
// Nothing is faulted in on the caller, nor when the pool has no thread.
//
// Threading: every member of the store may be called from any thread at any time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

namespace quorbelix {

class FlowScratchStore {
 public:
  // `spare_floats` 0: no spares.
  explicit FlowScratchStore(std::uint64_t limit_bytes, std::size_t spare_floats = 0)
      : limit_(limit_bytes), spare_floats_(spare_floats) {}
  ~FlowScratchStore();
  FlowScratchStore(const FlowScratchStore&) = delete;
  FlowScratchStore& operator=(const FlowScratchStore&) = delete;

  // A continuous 1 x n CV_32FC1 block with n >= floats: the smallest idle block of at most twice
  // `floats`, else a new one. Throws what OpenCV throws when memory runs out.
  cv::Mat Take(std::size_t floats);
  // Keeps the block for a later Take. While the idle bytes pass the limit the longest-kept blocks
  // are freed; a block larger than the limit is freed at once.
  void Give(cv::Mat&& block) noexcept;
  // Frees every idle block; leased blocks are kept when they come back. A spare still being
  // faulted in is freed when it is ready.
  void Release() noexcept;
  // The bytes of the idle blocks: at most the limit. Spares count once they are kept.
  std::uint64_t held() const;
  // Waits until no spare is being faulted in.
  void WaitForSpares() noexcept;

 private:
  bool Large(std::size_t floats) const;  // blocks that have spares
  // Starts faulting in a spare of `floats` when the limit leaves room for it; never throws.
  void StartSpare(std::size_t floats) noexcept;
  // Keeps a spare of `bytes` faulted in for the release generation `generation` (empty when it
  // could not be made), or frees it.
  void AdoptSpare(cv::Mat&& block, std::uint64_t bytes, std::uint64_t generation) noexcept;
  static void SpareEnded(void* context) noexcept;

  const std::uint64_t limit_;
  const std::size_t spare_floats_;
  mutable std::mutex mutex_;
  std::condition_variable spares_ended_;
  std::vector<cv::Mat> idle_;  // in the order they were given back
  std::uint64_t idle_bytes_ = 0;
  std::uint64_t spare_bytes_ = 0;   // spares being faulted in for the current generation
  std::size_t spares_pending_ = 0;  // and how many
  std::size_t large_in_use_ = 0;    // blocks of spare size taken and not given back
  std::size_t large_peak_ = 0;      // the most of them out at once since the last release
  std::uint64_t generation_ = 0;    // counts the releases
  std::size_t spare_jobs_ = 0;      // pool jobs faulting spares in, not yet ended
};

// The blocks one call takes from a store, given back when the lease goes. The pointers it hands
// out must not be used after that.
class FlowScratchLease {
 public:
  explicit FlowScratchLease(FlowScratchStore& store) : store_(store) {}
  ~FlowScratchLease();
  FlowScratchLease(const FlowScratchLease&) = delete;
  FlowScratchLease& operator=(const FlowScratchLease&) = delete;

  // The start of a block of at least `floats` floats, held until the lease goes.
  float* Floats(std::size_t floats);

 private:
  FlowScratchStore& store_;
  std::vector<cv::Mat> blocks_;
};

// The smallest m x 2^k (8 <= m < 16) at or above `floats`: requests rounded so are served by the
// same blocks while a size grows by a few per cent from one call to the next.
std::size_t RoundedScratchFloats(std::size_t floats);

// Offers the 2 MiB-aligned part of a matrix's pixels to the kernel for huge pages (advice only; a
// matrix being faulted in then costs a few dozen page faults instead of tens of thousands).
void AdviseHugePages(const cv::Mat& matrix);

// An image of `size` and `type` made by `allocator` (OpenCV's own when null); its values are unset.
cv::Mat ImageFrom(cv::MatAllocator* allocator, cv::Size size, int type);

// Images whose pixels are blocks of a store: an image whose `allocator` is set to this one before
// it is created takes a block from the store, and its last reference gives the block back, on
// whatever thread lets it go. With `rounded`, each image asks for RoundedScratchFloats of its
// floats. The allocator and its store must outlive every image made with it. Making an image
// throws nothing of its own: when the store cannot give a block, OpenCV makes the image with its
// default allocator.
class FlowScratchAllocator final : public cv::MatAllocator {
 public:
  explicit FlowScratchAllocator(FlowScratchStore& store, bool rounded = false)
      : store_(store), rounded_(rounded) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
  void deallocate(cv::UMatData* data) const override;

 private:
  FlowScratchStore& store_;
  const bool rounded_;
};

// A store and the allocator that makes images over its blocks, for a stage whose images are kept
// between its calls. The allocator goes before the store.
struct KeptImageStore {
  explicit KeptImageStore(std::uint64_t limit_bytes, bool rounded = false, std::size_t spare_floats = 0)
      : store(limit_bytes, spare_floats), allocator(store, rounded) {}

  FlowScratchStore store;
  FlowScratchAllocator allocator;
};

}  // namespace quorbelix
