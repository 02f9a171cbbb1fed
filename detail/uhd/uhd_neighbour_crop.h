#pragma once
// A temporal neighbour's 512 crop as the UHD detail source's neighbour stage reads it: the
// neighbour frame sampled through the current frame's face crop (constant border, bilinear
// kernel), checked finite, and in grey. It reads nothing of the current frame but the crop, so a
// caller that holds the neighbour frames before the preparation starts may have it made ahead on a
// task (UhdNeighbourCropAhead) and hand it over through
// UhdDetailExecutionOptions::neighbour_crops_ahead; the preparation then waits for it instead of
// sampling it again. Either way the crop is the same, byte for byte.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/antialiased_detail_crop.h"
#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "imaging/task_group.h"

namespace quorbelix {

struct UhdNeighbourCrop {
  Status status;             // the sampler's
  bool finite = false;       // the sampled crop holds no value that is not finite
  cv::Mat crop_512;          // CV_32FC3 512 x 512, when sampled
  cv::Mat grey;              // the crop in grey, 0..1, when it is finite
  std::exception_ptr error;  // what sampling threw, rethrown where the crop is read
};

// The blocks the UHD detail source's 512 crops (the current frame's and the neighbours') blur their
// windows into: at 4K a window is tens of megabytes, which as fresh memory the kernel would fault
// in and zero page by page while the blur waits, and take back when it is freed. Up to
// kUhdCropWindowLimit bytes of idle blocks are kept between crops and renders, until
// ReleaseUhdCropWindows empties them (the renderer's purge, the host's idle trim and global
// setdown call it). A request is rounded up to one of eight sizes per power of two, so a window
// a little larger than the last one's still finds its block. Safe on any thread.
inline constexpr std::uint64_t kUhdCropWindowLimit = 201326592;  // 192 MiB: three 4K face windows
const DetailCropWindowScratch& UhdCropWindowScratch();
// Frees the idle blocks; blocks lent to running crops are kept when they come back.
void ReleaseUhdCropWindows() noexcept;
// The bytes of the idle blocks.
std::uint64_t UhdCropWindowBytesHeld();

// Samples `frame` through `crop` into `out` (blurring its window into UhdCropWindowScratch's
// blocks); never throws (what OpenCV or the allocator throws
// is kept in out.error).
void SampleUhdNeighbourCrop(const FloatRgbFrame& frame, const CropTransform& crop,
                            UhdNeighbourCrop& out) noexcept;

// One neighbour's crop, made on a task of its own from the moment it is started. It holds the
// frame's pixels (a CV_32FC3 image shares them) and a copy of the crop until it is destroyed; the
// destructor joins the task.
class UhdNeighbourCropAhead {
 public:
  // Starts sampling `frame` through `crop`; null when `frame` is not CV_32FC3 or memory ran out.
  static std::shared_ptr<UhdNeighbourCropAhead> Start(const cv::Mat& frame, const CropTransform& crop);

  UhdNeighbourCropAhead(const cv::Mat& frame, const CropTransform& crop) : frame_(frame), crop_(crop) {}
  UhdNeighbourCropAhead(const UhdNeighbourCropAhead&) = delete;
  UhdNeighbourCropAhead& operator=(const UhdNeighbourCropAhead&) = delete;

  // True when this is the crop of `frame` (the same pixels: address, size and stride) through a
  // crop equal to `crop`. Any thread; never waits.
  bool Serves(const FloatRgbFrame& frame, const CropTransform& crop) const;
  // Waits until the crop is made and answers it (its planes shared with this object). Any
  // thread.
  UhdNeighbourCrop Made();

 private:
  const cv::Mat frame_;
  const CropTransform crop_;
  UhdNeighbourCrop made_;  // written by the task, read after its join
  std::mutex wait_mutex_;  // one waiter at a time joins the task
  TaskGroup task_;         // the last member, so the task is joined before what it writes goes
};

}  // namespace quorbelix
