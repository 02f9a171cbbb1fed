#pragma once
// The standard edit support: where the edit changed the face, from the neutral and edited decodes
// and the crop's anatomical support (UhdStandardEditSupport). The paste-back takes it as its
// detail-edit support when nothing better is at hand, and it is one of the supports the attempt
// chooses among after falling back from the UHD detail path.
//
// Threading: the attempt's render worker thread; the anatomical support cache locks itself.

#include <functional>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/render_telemetry.h"
#include "detail/uhd/uhd_face_supports.h"
#include "imaging/crop_transform.h"
#include "imaging/row_blocks.h"
#include "inference/liveportrait/face_controls.h"

namespace quorbelix::native {

// What the attempt hands the support.
struct StandardEditSupportInputs {
  const std::vector<float>* neutral = nullptr;    // the neutral decode, 512 x 512 x 3 floats
  const std::vector<float>* edited = nullptr;     // the edited decode, the same
  UhdAnatomicalSupportCache* supports = nullptr;  // the renderer's
  CropTransform crop;                             // the current crop
  // The current landmarks in frame pixels: the anatomical support maps them through the crop, and
  // the drag-preview support looks the same (crop, landmarks) up, so both share one entry.
  std::span<const Point2d> landmarks;
  inference::QuorbelixParameters controls;  // for the head-pose coverage strength
  CancelCallback cancel;
  std::function<bool(const char* stage)> stage_cancelled;  // StageCancelled; empty: never
  std::function<TelemetryTimePoint()> now;                 // empty: the steady clock
};

// Empty without two decodes of exactly 512 x 512 x 3 floats (and without a line). Otherwise looks
// the anatomical support up and runs UhdStandardEditSupport with the controls' head-pose coverage
// strength. A cancellation of either (code 1), or StageCancelled("standard-support") afterwards,
// sets `failed` and gives an empty support without a line. Otherwise writes "render
// standard_edit_support elapsed_ms=… applied=0|1 status=ok|message" and returns the support on
// success (empty when the decodes do not differ); a failure sets `failed` and gives an empty
// matrix.
cv::Mat BuildStandardEditSupport(const StandardEditSupportInputs& inputs, bool& failed);

}  // namespace quorbelix::native
