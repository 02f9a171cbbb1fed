#pragma once
// What the localisation, preparation, neighbour and decode stages of a render attempt keep for
// each other beyond the attempt's shared records (attempt_stages.h). Plain data; the attempt's
// render worker thread only.

#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "detail/enhanced_detail_references.h"
#include "detail/enhanced_detail_stabilization.h"
#include "inference/cache/decoded_result_key.h"
#include "renderer/adaptive_preview_samples.h"
#include "renderer/attempt/generated_detail_pack.h"
#include "renderer/prepared_source_cache.h"

namespace quorbelix::native {

// What these stages keep for each other beyond the shared records of the attempt.
struct AttemptStageRecords {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The current frame as a top-down float sRGB matrix, converted on first need.
  cv::Mat frame;
  // Localisation.
  bool analysis_needed = false;
  bool deferred_edge_fill = false;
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
  inference::DecodedResultCacheKey completed_key;
  // The edited decode's adaptive preview sample, completed once the frame is presented.
  std::optional<PendingAdaptiveSample> adaptive_sample;
  // The enhanced-detail references of this frame (offsets and weights), empty unless generated
  // detail can use them.
  std::vector<EnhancedDetailReference> enhanced_references;

  // Reliability hold.

  // Keyframe stabilizer.

  // Detail consistency, face alignment and temporal detail.
  // The current frame's enhanced-detail reference image and the loader of its neighbours'
  // enhanced detail (LoadEnhancedDetailReference over the walk's neighbours); empty while enhanced
  // temporal detail cannot run.
  cv::Mat enhanced_reference_image;
  EnhancedDetailFrameLoader enhanced_reference_loader;

  // Motion blur.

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
};

}  // namespace quorbelix::native
