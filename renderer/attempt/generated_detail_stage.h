#pragma once
// Generated feature detail in the render attempt: after a successful UHD reprojection, the
// super-resolved eye and mouth delta of the generated-detail pack, made temporally consistent
// against the enhanced detail of neighbouring frames, joined with the source detail band at
// native resolution, scaled by the source preservation, limited by the appearance support and
// blurred along the crop's motion. The result is the third UHD span of the paste-back.
//
// Order and gates:
// - the stage runs when the generated-detail mode is at least 1, the edit is active and some
//   value of the reprojection's feature map is above 0;
// - the pack's status decides first (status 1: the attempt ends as cancelled); with a usable pack
//   the model runs under the runtime lease and its status replaces the pack's;
// - any failing status empties the delta, blocks publication and sets the notice
//   "Generated Feature Detail unavailable. Using normal UHD. <message>"; the later steps run
//   only on a non-empty delta;
// - an appearance-support refusal drops the delta, blocks publication and sets the notice
//   "Generated detail could not be applied safely."; the UHD output is pasted without it.
// Every failure but cancellation degrades to plain UHD detail and blocks publication; a
// cancellation (status 1 of a call, or a stage checkpoint) ends the attempt with no paste.
//
// Lines: "render generated_detail mode=…", "render enhanced_detail_temporal mode=…" (whenever
// enhanced temporal was entered), "render generated_detail band_join levels=…",
// "render generated_detail appearance_support fallback reason=…" and
// "render motion_blur generated_detail gpu_passes=…".
//
// The stage works over an explicit context; the attempt binds its lease, provider, cache,
// checkpoints and the records of the reprojection into it (GenerateFeatureDetail).
//
// Threading: the render worker thread. The model call holds the runtime lease; the image
// operations may use OpenCV's workers internally.

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/status.h"
#include "detail/generated/enhanced_detail_references.h"
#include "detail/generated/enhanced_detail_stabilization.h"
#include "detail/generated/generated_feature_pack.h"
#include "detail/uhd/uhd_detail_source.h"
#include "imaging/pixel_views.h"
#include "imaging/row_blocks.h"
#include "inference/cache/decoded_result_cache.h"
#include "inference/runtime/provider_selection.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/enhanced_detail_reference.h"

namespace quorbelix::native {

inline constexpr const char* kGeneratedDetailUnavailableNotice =
    "Generated Feature Detail unavailable. Using normal UHD. ";
inline constexpr const char* kGeneratedDetailUnsafeNotice = "Generated detail could not be applied safely.";

// What the attempt hands the stage. Pointers are the attempt's and outlive the call; a null
// vector pointer reads as empty.
struct GeneratedDetailContext {
  // ---- Gate and pack ----
  int mode = 0;  // generated_feature_detail
  bool edit_active = false;
  Status pack_status;                                     // of the attempt's pack read
  const inference::GeneratedFeaturePack* pack = nullptr;  // null: an empty pack
  std::string pack_path;                                  // the effect's pack path, UTF-8

  // ---- The reprojection's outputs ----
  int native_side = 512;                             // N
  const std::vector<float>* generation = nullptr;    // 512·512·3, the current generation
  const std::vector<float>* feature_map = nullptr;   // 512·512
  const std::vector<float>* appearance = nullptr;    // 512·512 appearance input, or empty
  const std::vector<float>* edit_support = nullptr;  // first component plane, 512·512
  const std::vector<float>* pull_field = nullptr;    // second component plane, 512·512·C
  const UhdDetailSource* source = nullptr;           // the prepared UHD detail source
  Point2d alignment{};                               // the UHD alignment offset

  // ---- Enhanced temporal ----
  bool detail_consistency_active = false;
  int detail_consistency_mode = 0;
  // The current frame's native N x N source crop (CV_32FC3) on the delta's grid, or empty: enhanced
  // temporal detail runs only with it.
  cv::Mat reference_image;
  std::vector<Point2d> landmarks;                   // 203, the current generation's (512-crop pixels)
  std::vector<EnhancedDetailReference> references;  // the planned neighbour offsets
  EnhancedDetailFrameLoader loader;
  const std::int64_t* neighbour_cache_hits = nullptr;  // counted by the loader; may be null

  // ---- Band join, scaling and blur ----
  bool automatic_mouth = false;  // mouth pixel policy Automatic with the Auto-mouth-source flag
  double preservation = 1.0;     // the source-preservation strength
  const std::vector<float>* velocity = nullptr;  // 512·512·2, or empty
  double shutter_fraction = 0.0;

  // ---- Services ----
  inference::DecodedResultCache* cache = nullptr;          // the reference (else decoded-result) cache
  inference::DecodedResultCacheKey key;                    // the attempt's decode key
  std::function<std::shared_ptr<void>()> acquire_lease;    // held while alive; may be empty
  std::function<inference::ProviderSelection()> provider;  // the full decoder's
  GeneratedFeatureEnhancer enhance;                        // empty: RunCachedGeneratedFeatureEnhancement
  std::function<bool(const char* stage)> stage_cancelled;  // StageCancelled; empty: never
  CancelCallback cancel;
};

// What the stage leaves.
struct GeneratedDetailResult {
  std::vector<float> delta;  // N·N·3 or empty: the third UHD span
  std::string notice;        // posted at completion; empty when nothing failed visibly
  bool publishable = true;   // false: the frame must not be published as completed
};

// Whether the stage runs: mode at least 1, the edit active and some feature-map value above 0.
bool GeneratedDetailWanted(int mode, bool edit_active, const std::vector<float>* feature_map);

// Runs the stage (see the file comment). False when the attempt ends through the cancellation
// path; `result` then holds what was done so far and is not to be used.
bool RunGeneratedDetail(const GeneratedDetailContext& context, GeneratedDetailResult& result);

// The attempt's generated-detail pack, read once (the effect's path, the generated-detail
// choice and the UHD detail reprojection mode of the attempt's settings).
GeneratedFeaturePackOnce& ReadAttemptGeneratedPack(AttemptState& state);

// The slot of the attempt: runs the stage once, right after a successful reprojection, over the
// attempt's records; hands the delta to the paste-back as its third UHD span and the notice to
// the completion, and clears the completed-result eligibility when the stage degraded. A
// cancellation ends the attempt with the disposition left as it was.
StageResult GenerateFeatureDetail(AttemptState& state);

}  // namespace quorbelix::native
