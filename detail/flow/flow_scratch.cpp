#include "detail/flow/flow_scratch.h"

#include <memory>
#include <utility>

#include "imaging/plane_release.h"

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

cv::Mat FlowScratchStore::Take(std::size_t floats) {
  {
    std::lock_guard lock(mutex_);
    std::size_t best = idle_.size();
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      const std::size_t have = idle_[i].total();
      if (have >= floats && have <= 2 * floats && (best == idle_.size() || have < idle_[best].total()))
        best = i;
    }
    if (best != idle_.size()) {
      cv::Mat block = std::move(idle_[best]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
      idle_bytes_ -= Bytes(block);
      return block;
    }
  }
  return cv::Mat(1, static_cast<int>(floats), CV_32FC1);
}

void FlowScratchStore::Give(cv::Mat&& block) noexcept {
  std::vector<cv::Mat> spent;
  try {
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
