#include "detail/flow/flow_scratch.h"

#include <memory>
#include <utility>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "imaging/plane_release.h"
#include "imaging/task_threads.h"

namespace quorbelix {
namespace {

std::uint64_t Bytes(const cv::Mat& block) {
  return static_cast<std::uint64_t>(block.total()) * sizeof(float);
}

}  // namespace

std::size_t RoundedScratchFloats(std::size_t floats) {
  std::size_t step = 1;
  while ((floats + step - 1) / step >= 16) step *= 2;
  return (floats + step - 1) / step * step;
}

FlowScratchStore::~FlowScratchStore() {
  // A spare's job runs this store's code: it ends before the store goes.
  WaitForSpares();
  Release();
}

cv::Mat FlowScratchStore::Take(std::size_t floats) {
  cv::Mat block;
  std::size_t spares = 0;
  {
    std::lock_guard lock(mutex_);
    std::size_t best = idle_.size();
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      const std::size_t have = idle_[i].total();
      if (have >= floats && have <= 2 * floats && (best == idle_.size() || have < idle_[best].total()))
        best = i;
    }
    if (best != idle_.size()) {
      block = std::move(idle_[best]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
      idle_bytes_ -= Bytes(block);
    }
    if (Large(block.empty() ? floats : block.total())) ++large_in_use_;
    // The demand grows when the blocks out pass the most held at once since the last release.
    if (Large(floats) && large_in_use_ > large_peak_) {
      large_peak_ = large_in_use_;
      std::size_t have = large_in_use_ + spares_pending_;
      for (const cv::Mat& m : idle_) have += Large(m.total()) ? 1 : 0;
      spares = have < large_peak_ + 1 ? large_peak_ + 1 - have : 0;
    }
  }
  if (block.empty()) {
    try {
      block.create(1, static_cast<int>(floats), CV_32FC1);
    } catch (...) {
      if (Large(floats)) {
        std::lock_guard lock(mutex_);
        --large_in_use_;
      }
      throw;
    }
  }
  for (; spares > 0; --spares) StartSpare(floats);
  return block;
}

bool FlowScratchStore::Large(std::size_t floats) const {
  return spare_floats_ != 0 && floats >= spare_floats_;
}

void FlowScratchStore::StartSpare(std::size_t floats) noexcept {
  const std::uint64_t bytes = static_cast<std::uint64_t>(floats) * sizeof(float);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (idle_bytes_ + spare_bytes_ + bytes > limit_) return;
    spare_bytes_ += bytes;
    ++spares_pending_;
    generation = generation_;
    ++spare_jobs_;
  }
  bool started = false;
  try {
    TaskThreadJob job;
    job.run = [this, floats, bytes, generation] {
      cv::Mat block;
      try {
        block.create(1, static_cast<int>(floats), CV_32FC1);
        AdviseHugePages(block);
        // One write a page faults every page in; the values are left for the next user to write.
        constexpr std::size_t kPageFloats = 4096 / sizeof(float);
        float* const data = block.ptr<float>();
        for (std::size_t i = 0; i < floats; i += kPageFloats) data[i] = 0.0f;
      } catch (...) {
        block.release();  // no memory: no spare
      }
      AdoptSpare(std::move(block), bytes, generation);
    };
    job.ended = &FlowScratchStore::SpareEnded;
    job.context = this;
    started = ProcessTaskThreads().Start(job);
  } catch (...) {
    // No job: the next Take of this size makes its block itself.
  }
  if (started) return;
  std::lock_guard lock(mutex_);
  if (generation == generation_) {
    spare_bytes_ -= bytes;
    --spares_pending_;
  }
  --spare_jobs_;
  spares_ended_.notify_all();
}

void FlowScratchStore::AdoptSpare(cv::Mat&& block, std::uint64_t bytes, std::uint64_t generation) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      spare_bytes_ -= bytes;
      --spares_pending_;
      if (!block.empty() && idle_bytes_ + bytes <= limit_) {
        idle_.push_back(std::move(block));
        idle_bytes_ += Bytes(idle_.back());
      }
    }
  } catch (...) {
    // No memory for the list: the spare is freed below.
  }
  ReleasePlane(block);
}

void FlowScratchStore::SpareEnded(void* context) noexcept {
  auto* const self = static_cast<FlowScratchStore*>(context);
  // Notified under the lock, so the store cannot see the job end, and go, before it is done.
  std::lock_guard lock(self->mutex_);
  --self->spare_jobs_;
  self->spares_ended_.notify_all();
}

void FlowScratchStore::WaitForSpares() noexcept {
  std::unique_lock lock(mutex_);
  spares_ended_.wait(lock, [this] { return spare_jobs_ == 0; });
}

void FlowScratchStore::Give(cv::Mat&& block) noexcept {
  std::vector<cv::Mat> spent;
  try {
    if (Large(block.total())) {
      std::lock_guard lock(mutex_);
      if (large_in_use_ > 0) --large_in_use_;
    }
    if (!block.empty() && Bytes(block) <= limit_) {
      std::lock_guard lock(mutex_);
      spent.reserve(idle_.size() + 1);
      idle_.push_back(std::move(block));
      idle_bytes_ += Bytes(idle_.back());
      std::size_t drop = 0;
      for (; idle_bytes_ > limit_; ++drop) {
        idle_bytes_ -= Bytes(idle_[drop]);
        spent.push_back(std::move(idle_[drop]));
      }
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  } catch (...) {
    // No memory for the lists: the block is freed below.
  }
  ReleasePlane(block);
  for (cv::Mat& m : spent) ReleasePlane(m);
}

void FlowScratchStore::Release() noexcept {
  std::vector<cv::Mat> spent;
  try {
    std::lock_guard lock(mutex_);
    spent.swap(idle_);
    idle_bytes_ = 0;
    spare_bytes_ = 0;
    spares_pending_ = 0;
    large_peak_ = large_in_use_;  // the demand is learnt again from the blocks still out
    ++generation_;                // a spare still being faulted in is freed when it is ready
  } catch (...) {
    // The lock failed: the blocks stay for the next release.
  }
  for (cv::Mat& m : spent) ReleasePlane(m);
}

std::uint64_t FlowScratchStore::held() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

FlowScratchLease::~FlowScratchLease() {
  for (cv::Mat& block : blocks_) store_.Give(std::move(block));
}

float* FlowScratchLease::Floats(std::size_t floats) {
  blocks_.reserve(blocks_.size() + 1);
  blocks_.push_back(store_.Take(floats));
  return blocks_.back().ptr<float>();
}

void AdviseHugePages(const cv::Mat& matrix) {
#if defined(__linux__)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(matrix.data);
  const std::uintptr_t end = start + matrix.total() * matrix.elemSize();
  const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = end / kHugePage * kHugePage;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)matrix;
#endif
}

cv::Mat ImageFrom(cv::MatAllocator* allocator, cv::Size size, int type) {
  cv::Mat image;
  image.allocator = allocator;
  image.create(size, type);
  return image;
}

cv::UMatData* FlowScratchAllocator::allocate(int dims, const int* sizes, int type, void* data,
                                             std::size_t* step, cv::AccessFlag flags,
                                             cv::UMatUsageFlags usage) const {
  if (data != nullptr) {  // an image over the caller's memory takes no block
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  // The steps of a continuous image, as OpenCV's own allocator lays it out.
  std::size_t total = CV_ELEM_SIZE(type);
  for (int i = dims - 1; i >= 0; --i) {
    if (step != nullptr) step[i] = total;
    total *= static_cast<std::size_t>(sizes[i]);
  }
  const std::size_t floats = (total + sizeof(float) - 1) / sizeof(float);
  auto block = std::make_unique<cv::Mat>(store_.Take(rounded_ ? RoundedScratchFloats(floats) : floats));
  auto u = std::make_unique<cv::UMatData>(this);
  u->data = u->origdata = block->data;
  u->size = total;
  u->userdata = block.release();
  return u.release();
}

bool FlowScratchAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const {
  return data != nullptr;
}

void FlowScratchAllocator::deallocate(cv::UMatData* data) const {
  if (data == nullptr) return;
  std::unique_ptr<cv::Mat> block(static_cast<cv::Mat*>(data->userdata));
  data->userdata = nullptr;
  data->origdata = data->data = nullptr;
  delete data;
  if (block != nullptr) store_.Give(std::move(*block));
}

}  // namespace quorbelix
