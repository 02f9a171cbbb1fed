/*
 * Samples a neighbour frame through a 512 face crop, checks it for finite values and makes its
 * grey version, either directly or on a task started early. The task object keeps the frame
 * header, the crop and the result together: a reader asks Serves whether it matches, then calls
 * Made, which joins the task before it copies the result. The blur windows borrow their blocks
 * from one process-wide store.
 */
#include "detail/uhd/uhd_neighbour_crop.h"

#include <cstddef>
#include <new>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "detail/detail_sampling.h"
#include "detail/flow/flow_scratch.h"
#include "imaging/all_finite.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

constexpr int kCropSide = 512;

// Exact comparison without tolerance; a NaN field makes a crop unequal even to itself.
bool SameCrop(const CropTransform& a, const CropTransform& b) {
  return a.forward == b.forward && a.inverse == b.inverse && a.center_x == b.center_x &&
         a.center_y == b.center_y && a.size == b.size && a.angle == b.angle && a.crop_size == b.crop_size;
}

// Never destroyed, like the scratch that lends its blocks: a window may come back after the
// module's statics (a render still running at exit).
FlowScratchStore& CropWindows() {
  static FlowScratchStore* const store = NeverDestroyed(new FlowScratchStore(kUhdCropWindowLimit));
  return *store;
}

}  // namespace

const DetailCropWindowScratch& UhdCropWindowScratch() {
  static const DetailCropWindowScratch* const scratch = NeverDestroyed(new DetailCropWindowScratch{
      [](std::size_t floats) { return CropWindows().Take(RoundedScratchFloats(floats)); },
      [](cv::Mat&& block) { CropWindows().Give(std::move(block)); }});
  return *scratch;
}

void ReleaseUhdCropWindows() noexcept { CropWindows().Release(); }

std::uint64_t UhdCropWindowBytesHeld() { return CropWindows().held(); }

void SampleUhdNeighbourCrop(const FloatRgbFrame& frame, const CropTransform& crop,
                            UhdNeighbourCrop& out) noexcept {
  try {
    out.status =
        SampleAntialiasedDetailCrop(frame, crop, kCropSide, out.crop_512, DetailCropBorder::kConstant,
                                    DetailCropKernel::kBilinear, nullptr, &UhdCropWindowScratch());
    if (!out.status.ok()) return;
    out.finite = AllFinite(out.crop_512);
    // Grey is made only from a finite crop, so readers must test finite before they use it.
    if (out.finite) cv::cvtColor(out.crop_512, out.grey, cv::COLOR_RGB2GRAY);
  } catch (...) {
    // Letting this escape a noexcept function would terminate the process. The status can still
    // read ok when the conversion threw, so error has to be tested as well.
    out.error = std::current_exception();
  }
}

std::shared_ptr<UhdNeighbourCropAhead> UhdNeighbourCropAhead::Start(const cv::Mat& frame,
                                                                    const CropTransform& crop) {
  if (frame.empty() || frame.type() != CV_32FC3) return nullptr;
  try {
    auto ahead = std::make_shared<UhdNeighbourCropAhead>(frame, crop);
    // The task captures a raw pointer, since a shared one would let the object's own task keep it
    // alive. The destructor's join keeps the pointer valid.
    UhdNeighbourCropAhead* own = ahead.get();
    own->task_.Run(
        [own] { SampleUhdNeighbourCrop(detail_sampling::FrameView(own->frame_), own->crop_, own->made_); });
    return ahead;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool UhdNeighbourCropAhead::Serves(const FloatRgbFrame& frame, const CropTransform& crop) const {
  return SameFramePixels(detail_sampling::FrameView(frame_), frame) && SameCrop(crop_, crop);
}

UhdNeighbourCrop UhdNeighbourCropAhead::Made() {
  {
    const std::lock_guard lock(wait_mutex_);
    task_.Wait();  // the task throws nothing: what sampling throws is in made_.error
  }
  // Read outside the lock: the task has ended and nothing writes made_ again.
  return made_;
}

}  // namespace quorbelix
