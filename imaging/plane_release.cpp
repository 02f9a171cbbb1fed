#include "imaging/plane_release.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorbelix {
namespace {

constexpr std::size_t kSmallestReturned = std::size_t{1} << 20;

}  // namespace

bool ReturnPlanePages(cv::Mat& plane) {
  const cv::UMatData* u = plane.u;
  // Another holder may let its reference go on another thread meanwhile, so the count is read as
  // the atomic it is; once it reads 1 this is the last holder, and no other thread can add one.
  if (u == nullptr || __atomic_load_n(&u->refcount, __ATOMIC_ACQUIRE) != 1 || u->origdata == nullptr ||
      u->currAllocator != cv::Mat::getStdAllocator()) {
    return false;
  }
  return ReturnPages(u->origdata, u->size);
}

bool ReturnPages(const void* start, std::size_t size) {
#if defined(__linux__)
  if (start == nullptr || size < kSmallestReturned) return false;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + size) / page * page;
  if (last <= first) return false;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
#else
  (void)start;
  (void)size;
  return false;
#endif
}

void ReleasePlane(cv::Mat& plane) {
  ReturnPlanePages(plane);
  plane.release();
}

void ReleasePlanesBeside(TaskGroup* group, std::initializer_list<cv::Mat*> planes) {
  ReleasePlanesBeside(group, std::span<cv::Mat* const>(planes.begin(), planes.size()));
}

void ReleasePlanesBeside(TaskGroup* group, std::span<cv::Mat* const> planes) {
  if (group == nullptr || planes.empty()) return;
  try {
    std::vector<cv::Mat> taken;
    taken.reserve(planes.size());
    for (cv::Mat* plane : planes) taken.push_back(*plane);
    std::function<void()> free_them = [taken = std::move(taken)]() mutable {
      for (cv::Mat& plane : taken) ReleasePlane(plane);
    };
    for (cv::Mat* plane : planes) plane->release();
    group->Run(std::move(free_them));
  } catch (const std::bad_alloc&) {
    // What the task did not take is freed here.
  }
}

}  // namespace quorbelix
