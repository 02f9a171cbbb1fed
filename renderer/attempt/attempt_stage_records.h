#pragma once
// What the localisation, preparation, neighbour and decode stages of a render attempt keep for
// each other beyond the attempt's shared records (attempt_stages.h). Plain data; the attempt's
// render worker thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "imaging/face_region_mask.h"
#include "inference/cache/decoded_result_key.h"
#include "renderer/adaptive_preview_samples.h"
#include "renderer/analysis_caches.h"
#include "renderer/attempt/canonical_crops.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/detail_consistency_records.h"
#include "renderer/attempt/generated_detail_pack.h"
#include "renderer/attempt/neighbour_geometry.h"
#include "renderer/attempt/reliability_hold.h"
#include "renderer/detail_frame_ledger.h"
#include "renderer/exchange/render_records.h"
#include "renderer/host_frame_conversion.h"
#include "renderer/prepared_source_cache.h"
#include "temporal/keyframe_shares.h"
#include "tracking/face_geometry.h"
#include "tracking/segment_layout.h"

namespace quorbelix::native {

// A neighbouring host frame the window accepted.
struct NeighbourSource {
  std::int32_t offset = 0;
  std::unique_ptr<RenderImage> image;  // released once converted eagerly
  std::string identity;                // its content identity
  std::int32_t components = 0;         // 3 or 4
  // An eager window's conversion of the image, started as the window accepted it and taken, in
  // window order, where the window converts its neighbours. Declared last: joined before the image
  // goes.
  std::unique_ptr<HostFrameConversionAhead> conversion;
};

// How a neighbour's sampled controls compare with the current frame's (canonical_references.h).
using NeighbourControlComparison = NeighbourControls;

// What these stages keep for each other beyond the shared records of the attempt.
struct AttemptStageRecords {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The current frame as a top-down float sRGB matrix, converted on first need.
  cv::Mat frame;
  // Localisation.
  bool analysis_needed = false;
  bool deferred_edge_fill = false;
  bool tracked = false;  // the tracker's settled geometry serves the frame
  // The one-frame analysis that serves the frame (shared path), else null.
  std::shared_ptr<const TemporalAnalysisValue> shared_analysis;
  PreparedSourceCache::Key prepared_key;
  inference::DecodedResultSourceIdentity decoded_source;  // of the prepared source in use
  // Decisions.
  const char* reason = "";  // the motion classification's reason word
  bool host_preview = false;
  bool suppressed = false;
  double activation = 0.0;
  double effective_activation = 0.0;
  double preservation = 0.0;
  double head_pose_coverage = 0.0;
  bool feature_trajectory = false;
  std::int32_t detail_mode = 0;
  bool detail_products_wanted = false;
  bool neural_temporal_allowed = false;
  std::int32_t detail_radius = 0;
  std::int32_t feature_radius = 0;
  std::int32_t motion_blur_neighbour = 0;
  std::int32_t base_radius = 0;
  double keyframe_share = 0.0;
  TimePoint decisions_start{};
  std::string provider_key;              // of the last decoder choice
  std::string preview_fallback_message;  // set when a fall-up stands in for a requested tier
  // Neighbour window and the completed result.
  std::int32_t window_radius = 0;
  bool eager = false;
  std::uint64_t window_hash = 0;
  std::uint32_t neighbours_fetched = 0;
  bool completed_eligible = false;
  std::vector<NeighbourSource> neighbour_sources;  // in window order
  // Per offset compared: whether the neighbour's controls or detection region differ.
  std::map<std::int32_t, NeighbourControlComparison> neighbour_controls;
  // Per non-zero offset gathered: its spatial references (and edit flows) belong in the frame-local
  // reference cache, because its controls or detection region differ from this frame's.
  std::map<int, bool> frame_local_flags;
  // The crops the canonical crop sampling took of each offset, for the enhanced-detail references.
  std::map<int, AnchorCrops> anchor_crops;
  // Eager mode: the converted neighbours by offset, also in the ledger under the stages that read
  // them.
  std::map<std::int32_t, HoldEagerFrame> eager_frames;
  // Final eager renders that want detail products: the geometry products of the offsets only the
  // feature radius reaches, built from their conversion and read by the detail walk in place of a
  // ledger frame.
  std::map<std::int32_t, GeometryProducts> geometry_products;
  std::unique_ptr<DetailFrameLedger> ledger;
  inference::DecodedResultCacheKey completed_key;
  // The shot around the frame and the boundaries the shot index could not decide; an empty shot
  // when the index did not run.
  KeyframeShot shot{1, 0};
  std::int32_t unknown_boundaries = 0;
  // The edited decode's adaptive preview sample, completed once the frame is presented.
  std::optional<PendingAdaptiveSample> adaptive_sample;

  // Reliability hold.
  // Left eye, right eye, mouth, held over the neighbours; -1 when not held.
  std::array<float, 3> held_region_reliability{-1.0F, -1.0F, -1.0F};
  // Weight: the held mask validity (-1 when not held); landmarks: a neighbour's, lent in the
  // current crop's pixels.
  FaceRegionMaskTemporal mask_temporal;
  std::int32_t hold_fetches = 0;
  std::uint64_t hold_identity = 0;
  // The tracker's geometry at a time (compute-landmarks flag, the rendered frame's key when the
  // time is the rendered whole frame), bound when the attempt tracks the face; the tracked hold and
  // the neighbour classifiers read their neighbours through it. The clip layout it tracks in.
  std::function<Status(double time, bool landmarks, const std::optional<FrameRecordKey>& focus,
                       FrameGeometry& out)>
      tracked_geometry_at;
  SegmentLayout tracking_layout;

  // Keyframe stabilizer.
  bool keyframes_applied = false;  // the keyframe blend replaced the edited decode's payloads
  // The blended neutral face (512 x 512 x 3) and visibility (64 x 64) when applied, else empty.
  std::vector<float> keyframe_neutral_rgb;
  std::vector<float> keyframe_neutral_visibility;
  cv::Mat keyframe_amount;       // 512 x 512 CV_32FC1 or empty
  cv::Mat keyframe_region_mask;  // 512 x 512 CV_32FC1 or empty
  // The carried edit flow (512 x 512 CV_32FC4: forward x, y, backward x, y) and its weight plane.
  cv::Mat keyframe_edit_flow;
  cv::Mat keyframe_edit_flow_weight;
  cv::Mat keyframe_registration;               // 512 x 512 CV_32FC2 carried registration, or empty
  std::optional<double> keyframe_frame_trust;  // when the current frame is an accepted keyframe

  // Detail consistency, face alignment and temporal detail.
  DetailConsistencyRecords detail;

  // Generated feature detail and enhanced temporal detail.
  GeneratedFeaturePackOnce generated_pack;  // the attempt's pack read, at most once
  bool generated_detail_ran = false;
  std::int64_t enhanced_neighbour_cache_hits = 0;  // counted by the enhanced-detail loader

  // UHD detail application.
  // Outputs of a reprojection with component outputs (512 x 512 each, or empty): the feature map
  // (generated-detail limit), the appearance input (base pull weight) and the first component
  // plane (the full pull weight, the edit support of the appearance limit).
  std::vector<float> uhd_feature_map;
  std::vector<float> uhd_appearance;
  std::vector<float> uhd_edit_support;
  TimePoint uhd_start{};  // when UHD application began; its time spans generated detail
  // What the feature trajectory took from the reference sources.
  CanonicalReferenceCounters feature_references;
};

}  // namespace quorbelix::native
