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
#include <string>
#include <vector>

#include "compositing/decoded_face_composite.h"
#include "detail/dense_flow_scope.h"
#include "imaging/crop_transform.h"
#include "imaging/original_source_warp.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/cache/decoded_result_payloads.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/attempt/attempt_commits.h"

namespace quorbelix::native {

struct AttemptPasteRecord {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The edited decode's commit: the tracker accepted the admitted generation, the commit body
  // published the decode, and the decode stage kept an admitted moving preview alive.
  bool decode_accepted = false;
  bool decode_published = false;
  bool moving_preview_retained = false;

  // The motion classification before the UHD decisions and at UHD application; an empty reason
  // at UHD application (the stage is off) prints the first one.
  EditCadence admitted_cadence;
  EditCadence uhd_cadence;

  // Only an eligible attempt publishes a completed result, under the frame's completed-result
  // key (the key its completed-result lookup used); without a key nothing is published.
  bool publication_eligible = true;
  std::optional<inference::DecodedResultCacheKey> completed_key;
  bool undeclared_fetch = false;  // a host-frame fetch was refused as undeclared
  // The attempt's dense-flow scope; a transient GPU fallback in it makes the frame ineligible.
  const ScopedDenseFlowExecution* dense_flow = nullptr;

  std::string preview_fallback_reason;  // the adaptive tier fell back
  std::string generated_detail_notice;  // the generated-detail pack or result was refused

  // UHD application: the 512 x 512 x 3 detailed pixels, their alignment, the three per-pixel
  // spans of the source pull and the support it built.
  bool uhd_applied = false;
  bool uhd_source_only = false;  // the feature-pixel policy takes the source's own pixels only
  double source_preservation_strength = 0.0;
  double uhd_activation = 0.0;
  std::int32_t uhd_native_dimension = 512;
  std::vector<float> uhd_rgb;
  Point2d uhd_registration{};
  std::vector<float> uhd_field;
  std::vector<float> uhd_native_correction;
  std::vector<float> uhd_generated_correction;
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
  PixelBounds changed;  // the host rectangle the last paste of the attempt changed
  TimePoint paste_start{};
  TimePoint paste_end{};
  // The UHD-detailed pixels as stored to the last-visible slot, held for publication.
  std::shared_ptr<const inference::LivePortraitDecodeResult> visible_uhd;
  std::shared_ptr<const inference::CompletedFaceResult> completed;
};

}  // namespace quorbelix::native
