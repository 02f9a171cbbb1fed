#pragma once
// What the end of a render attempt works with: the facts the decode and detail stages hand to the
// paste-back, and what the paste-back hands on to publication and the completion line.
//
// The decode stage fills the commit facts; the detail stages (UHD application, generated
// detail, motion blur) fill their fields and clear the publication eligibility when their result
// must not be replayed; while a detail stage is off its fields keep their defaults (nothing
// applied). The paste-back writes the second half.
//
// Threading: the attempt's render worker thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compositing/decoded_face_composite.h"
#include "core/default_init_allocator.h"
#include "detail/dense_flow_scope.h"
#include "imaging/crop_transform.h"
#include "imaging/original_source_warp.h"
#include "imaging/task_group.h"
#include "inference/cache/decoded_result_payloads.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/attempt/attempt_commits.h"
#include "renderer/prepared_source_cache.h"

namespace quorbelix::native {

// A side x side x 3 correction copied on a task ahead of the reader that keeps the copy. Take
// hands over the copy made ahead only when it is of the same floats at the same side, else
// copies there and then: either way the floats, and the capacity, are those of the one copy. A
// failed copy ahead is thrown by Take. The destructor joins the task.
class CorrectionCopyAhead {
 public:
  // Starts the copy; `owner` keeps `from` alive until it ends. A copy started before is joined
  // and dropped.
  void Start(std::shared_ptr<const void> owner, std::span<const float> from, std::int32_t side);
  void Take(std::span<const float> from, std::int32_t side, DefaultInitFloats& to);

 private:
  std::span<const float> from_;
  std::int32_t side_ = 0;
  bool started_ = false;
  DefaultInitFloats values_;
  TaskGroup task_;  // declared last: joined before the copy goes
};

struct AttemptPasteRecord {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The edited decode's commit when it was not committed as current: whether the tracker still
  // accepted the admitted generation (then the body found the source changed), and whether the
  // decode stage kept an admitted moving preview alive through a cancellation.
  bool decode_accepted = false;
  bool moving_preview_retained = false;

  // The motion classification at UHD application; an empty reason (the stage is off) prints the
  // one taken before the UHD decisions.
  EditCadence uhd_cadence;

  bool undeclared_fetch = false;  // a host-frame fetch was refused as undeclared
  // The attempt's dense-flow scope; a transient GPU fallback in it makes the frame ineligible.
  const ScopedDenseFlowExecution* dense_flow = nullptr;

  std::string generated_detail_notice;  // the generated-detail pack or result was refused

  // UHD application: the 512 x 512 x 3 detailed pixels, their alignment, the three per-pixel
  // spans of the source pull and the support it built.
  bool uhd_applied = false;
  bool uhd_source_only = false;  // the feature-pixel policy takes the source's own pixels only
  // The UHD readiness the reprojection checked against this attempt's settings and used. Later
  // stages read it, never the prepared source's slot again: another attempt may replace the slot.
  std::shared_ptr<const PreparedSourceCache::Value::UhdDetailReadiness> uhd_readiness;
  std::int32_t uhd_native_dimension = 512;
  std::vector<float> uhd_rgb;
  Point2d uhd_registration{};
  std::vector<float> uhd_field;
  // The readiness's own native temporal correction (N x N x 3, or empty), viewed: uhd_readiness
  // keeps it alive, and nothing writes it.
  std::span<const float> uhd_native_correction;
  std::vector<float> uhd_generated_correction;
  // The copy of uhd_native_correction that publication hands to the completed-result cache,
  // made from the end of the UHD application beside the paste-back.
  CorrectionCopyAhead correction_copy;
  cv::Mat uhd_support;
  std::vector<float> velocity;  // 512 x 512 x 2 with motion blur along velocity, else empty
  std::vector<Point2d> refined_landmarks;
  std::optional<SourcePullGrain> grain;

  // Written by the paste-back.
  EditCadence moving_now;
  cv::Mat support;  // 512 x 512 CV_32FC1 or empty
  std::uint64_t support_identity = 0;
  Point2d registration{};
  bool registration_carried = false;
  std::int32_t pasted_dimension = 512;
  FaceCompositeDiagnostics diagnostics;
  PixelBounds changed;  // the host rectangle the final paste changed
  TimePoint paste_start{};
  TimePoint paste_end{};
  // The UHD-detailed pixels as stored to the last-visible slot, held for publication.
  std::shared_ptr<const inference::LivePortraitDecodeResult> visible_uhd;
  std::shared_ptr<const inference::CompletedFaceResult> completed;
  // Frees the final paste's region planes while publication and completion run; it joins when
  // the attempt ends.
  TaskGroup release;
};

}  // namespace quorbelix::native
