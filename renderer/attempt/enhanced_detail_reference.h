#pragma once
// The enhanced detail of a reference frame, as the enhanced-detail stabiliser asks for it by frame
// offset: the frame's canonical references, its generated-detail coverage (the photographed face
// reprojected onto the generated one), the generated-feature enhancement of its spatial reference
// under that coverage, and the EnhancedDetailFrame built from them.
//
// The coverage is kept in the reference cache beside the frame's references, keyed by content:
// the spatial reference key with the identity text "feature-coverage-v3", the UHD controls it
// depends on and its crop digest refolded with the crop size and the UHD detail strength. The
// entry holds the coverage floats in `weight_mask`, the coverage offset in the alignment's
// (dx, dy) and the feature classes in `label_map`. A coverage computed while the GPU flow engine
// fell back to the CPU is used for this render only; the enhancement itself is cached by the
// generated-feature runtime.
//
// Threading: the render worker thread, called synchronously by the stabiliser. The model run
// holds the runtime lease; the canonical preparation takes it itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "detail/generated/enhanced_detail_frame.h"
#include "detail/generated/generated_feature_pack.h"
#include "imaging/row_blocks.h"
#include "inference/cache/decoded_result_cache.h"
#include "inference/runtime/provider_selection.h"
#include "renderer/attempt/canonical_crops.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/detail_neighbours.h"

namespace quorbelix::native {

// The identity text of a coverage entry's source.
inline constexpr std::string_view kEnhancedCoverageIdentity = "feature-coverage-v3";

// The attempt's integer controls a coverage depends on.
struct EnhancedCoverageControls {
  std::int32_t uhd_mouth_pixels = 0;
  std::int32_t uhd_eye_pixels = 0;
  std::int32_t automatic_mouth_source = 0;
  std::int32_t frame_edge_fill = 0;
};

// The coverage key: the spatial reference key with source identity "feature-coverage-v3", the
// four controls in their completed-identity fields and the crop digest d refolded as
// ((d XOR bits(crop_size)) x 0x100000001b3 XOR bits(uhd_strength)) x 0x100000001b3.
inference::DecodedResultCacheKey EnhancedCoverageKey(const inference::DecodedResultCacheKey& spatial_key,
                                                     const EnhancedCoverageControls& controls,
                                                     double crop_size, double uhd_strength);

// RunCachedGeneratedFeatureEnhancement's parameters, for tests to replace.
using GeneratedFeatureEnhancer = std::function<Status(
    inference::DecodedResultCache& cache, const inference::DecodedResultCacheKey& key,
    const inference::GeneratedFeaturePack& pack, int choice, const inference::ProviderSelection& provider,
    const cv::Mat& decode, const cv::Mat& coverage, int side, cv::Point2d offset, std::vector<float>& detail,
    const CancelCallback& cancel, bool* hit)>;

// What the attempt hands the loader.
struct EnhancedDetailReferenceContext {
  // ---- The frames ----
  const std::vector<EnhancedNeighborInput>* neighbours = nullptr;  // the walk's; null: none
  const std::map<int, AnchorCrops>* anchors = nullptr;             // by offset; null: none
  std::vector<Point2d> current_landmarks;                          // the current frame's, frame pixels
  EdgeFillPlanPtr current_plan;                                    // may be null
  const cv::Mat* current_frame = nullptr;                          // float RGB
  std::map<std::int32_t, EdgeFillPlanPtr>* plans = nullptr;        // the attempt's table; offset 0 written

  // ---- Canonical preparation ----
  std::function<bool()> current;  // the attempt-currency test
  CanonicalSampleAndPrepare sample_and_prepare;
  CanonicalPrepare prepare;

  // ---- Coverage ----
  EnhancedCoverageControls controls;
  double uhd_strength = 0.0;  // activation strength x uhd_detail_reprojection_blend
  UhdFeaturePixelPolicy pixel_policy;
  double head_pose_coverage = 0.0;
  inference::DecodedResultCache* reference_cache = nullptr;  // null: the decoded-result cache
  inference::DecodedResultCache* decoded_cache = nullptr;
  std::function<std::uint32_t()> transient_fallbacks;  // of the attempt's flow scope
  std::function<bool()> epoch_current;                 // prepared-source cache generation unchanged
  CancelCallback cancel;

  // ---- Enhancement ----
  std::function<std::shared_ptr<void>()> acquire_lease;    // the runtime lease, held while alive
  std::function<inference::ProviderSelection()> provider;  // the model set's full-decoder provider
  const inference::GeneratedFeaturePack* pack = nullptr;
  int choice = 0;
  int native_side = 512;
  GeneratedFeatureEnhancer enhance;  // empty: RunCachedGeneratedFeatureEnhancement
  std::int64_t* neighbour_cache_hits = nullptr;
};

// Fills `frame` with the enhanced detail of the frame at `offset`. Success without writing `frame`
// means no reference: an offset other than 0 without an anchor entry or a usable neighbour, an
// empty or all-zero coverage. Code 1 "Enhanced neighbor canceled" when the attempt is no longer
// current at the start, "Reference metadata canceled" when the cancel callback fires during the
// coverage; every other failure of the called operations is returned unchanged.
Status LoadEnhancedDetailReference(const EnhancedDetailReferenceContext& context, int offset,
                                   EnhancedDetailFrame& frame);

}  // namespace quorbelix::native
