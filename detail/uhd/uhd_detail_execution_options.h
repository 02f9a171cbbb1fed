#pragma once
// The execution record every UHD detail stage takes: cancellation, threading, flow refinement, a
// precomputed face alignment, the preparation purpose and plate grain. A plain value copied by
// value: a copy holds its own copy of the callback; the alignment is pointed to, not copied, and
// must outlive the call that receives the record.
//
// Stages ask the callback with CancelRequested (imaging/row_blocks.h): an empty callback never
// cancels and one that throws counts as a cancel. The callback must be safe to call from any
// thread. A record is only read while a stage runs, possibly by several of its workers.

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <span>

#include "imaging/face_alignment.h"
#include "imaging/pixel_views.h"
#include "imaging/row_blocks.h"
#include "imaging/task_group.h"

namespace quorbelix {

class UhdNeighbourCropAhead;  // detail/uhd/uhd_neighbour_crop.h

struct UhdDetailExecutionOptions {
  CancelCallback cancel;
  // Every row stage on the calling thread instead of the parallel row loop.
  bool serial_rows = false;
  // Refined flows and the fine band: the edit motion uses the refined detail flow, the detail
  // source keeps and adjusts a fine band, neighbour duplicates are judged strictly and neighbour
  // flows are refined at native size. Set when detail consistency is active.
  bool refine = false;
  // The reprojection hands back its source-anchored components instead of a composed pull field.
  bool component_outputs = false;
  // A face alignment the caller already measured; the preparations then measure none.
  const NeutralAlignmentResult* neutral_alignment = nullptr;
  // When set, the detail source's preparation calls it on its own thread once, right before it
  // first reads *neutral_alignment, so a caller may still be measuring that alignment on another
  // thread while the steps before it run. A preparation that ends earlier does not call it.
  std::function<void()> before_alignment;
  // 0 prepares and keeps the residual and fine bands; any other value prepares the source for
  // source-pixel preservation (residual only for the temporal correction, plate noise estimated).
  std::int32_t source_preservation = 0;
  // Refine each neighbour's flow at native size during temporal denoise even without `refine`.
  bool native_refinement = false;
  // Estimate the plate noise model of the native crop and the grain share left after fusion.
  bool plate_grain = true;
  // When set, a stage that succeeded frees its native-sized working planes on a task of this
  // group while the caller goes on; the group's owner joins it. Pointed to, not owned.
  TaskGroup* release = nullptr;
  // When set, may offer the 512 crop (constant border, bilinear kernel) of the frame given
  // through the preparation's crop, as the caller already sampled it; an empty answer leaves the
  // preparation to sample its own. Asked once, on the preparing thread; it may wait for a crop
  // that is being made.
  std::function<cv::Mat(const FloatRgbFrame&)> crop_512_made;
  // Neighbours' 512 crops the caller started ahead. The neighbour stage waits for the one that
  // serves a neighbour (its frame through the preparation's crop) instead of sampling its own.
  // Pointed to, not owned: they must outlive the call.
  std::span<const std::shared_ptr<UhdNeighbourCropAhead>> neighbour_crops_ahead;
};

}  // namespace quorbelix
