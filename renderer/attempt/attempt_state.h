#pragma once
// The state one render attempt shares between its stages.
//
// The attempt (ProductionRenderer's production attempt, attempt_frame.h) owns one AttemptState
// for its whole run: the copied arguments, the two host images, the settings read at intake, the
// change-generation record, the runtime of the current try, the at-edit-time flag, the
// cold-loading progress and the records the later stages fill (localisation, preparation,
// decodes, paste-back). Each stage is a function over the state (AttemptStage) that answers
// whether the attempt goes on, ends (with the disposition the stage set in the telemetry) or
// runs the inner pipeline again on the CPU. The attempt calls them through an AttemptStages
// table, so a test can script any of them; a stage left empty is skipped.
//
// Threading: the attempt's render worker thread only; the stages' own workers receive copies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/interactive_edit.h"
#include "core/render_telemetry.h"
#include "core/status.h"
#include "detail/dense_flow_scope.h"
#include "detail/features/uhd_feature_geometry.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "imaging/face_region_mask.h"
#include "imaging/host_encoding.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/cache/preview_policy.h"
#include "inference/cache/visible_preview_profiles.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/face_controls.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "inference/liveportrait/mlx_operating_context.h"
#include "inference/runtime/provider_configuration.h"
#include "model_set/coordinated_load.h"
#include "model_set/native_state.h"
#include "renderer/attempt/attempt_commits.h"
#include "renderer/attempt/attempt_paste_record.h"
#include "renderer/attempt/attempt_predicates.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_records.h"
#include "renderer/attempt/backend_fallback.h"
#include "renderer/attempt/edited_decode_ahead.h"
#include "renderer/attempt/model_readiness.h"
#include "renderer/attempt/paste_back.h"
#include "renderer/attempt/render_diagnostics.h"
#include "renderer/attempt/render_memory_report.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"
#include "renderer/prepared_source_cache.h"
#include "renderer/production_renderer.h"
#include "temporal/feature_motion_smoothing.h"
#include "temporal/keyframe_shares.h"
#include "tracking/declared_frame_window.h"
#include "tracking/face_geometry.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {

// The controls of one attempt, read once at intake; a generation collapse replaces the face
// controls, the Mix, the no-face behaviour and the reprojection blend.
struct AttemptSettings {
  RenderSettings sampled;  // the sampled controls as read, with their edit snapshot
  inference::QuorbelixParameters controls;
  FaceRegionMaskSettings mask;
  OperationalSettings operational;  // what the back-stage comparison re-reads
  DeclaredFrameSettings declared;   // its manual keyframe span points into sampled

  double mix = 1.0;  // clamped to [0, 1] once the render context is set
  HostEncoding input_encoding = HostEncoding::kSrgb;
  std::int32_t inference_backend = 0;  // InferenceBackendRequest index, 0..3
  std::int32_t gpu_device = 0;
  std::int32_t cuda_failure_policy = 0;  // 0 Fail Render, 1 Fall Back to CPU
  std::int32_t no_face_behavior = 0;     // 0 Pass Through, else Fail Render
  std::int32_t temporal_consistency = 0;
  std::int32_t detail_consistency = 0;
  double mouth_motion_smoothing = 0.0;  // percent
  double eye_motion_smoothing = 0.0;    // percent
  std::int32_t motion_blur = 0;
  double motion_blur_shutter_angle = 0.0;  // degrees
  double keyframe_stabilizer = 0.0;        // percent
  std::int32_t keyframe_interval = 0;
  std::int32_t keyframe_offset = 0;
  std::int32_t keyframe_small_faces = 0;
  std::int32_t keyframe_placement = 0;
  std::int32_t keyframe_region = 0;
  double keyframe_region_expand = 0.0;    // percent
  double keyframe_region_softness = 0.0;  // percent
  bool mask_overlay = false;              // the control on and the mask mode not 0
  std::int32_t uhd_detail_reprojection = 0;
  bool generated_feature_detail = false;
  std::int32_t uhd_mouth_pixels = 0;
  std::int32_t automatic_mouth_source = 0;
  std::int32_t frame_edge_fill = 0;
  double plate_grain_mix = 0.0;
  double automatic_placement_softness = 0.0;
  std::int32_t temporal_stabilize = 0;
  std::int32_t uhd_eye_pixels = 0;
  std::string generated_detail_pack_path;
  std::int32_t uhd_detail_temporal_denoise = 0;
  double uhd_detail_reprojection_blend = 0.0;  // clamped to [0, 1] by validation
  std::int32_t face_selection = 0;             // 0-based face ordinal
  NormalizedDetectionInsets detection_insets;
  bool show_face_detectable_region = false;
  std::int32_t preview_policy = 0;
  std::int32_t manual_preview_tier = 0;
  std::int32_t decoded_pixel_cache_mb = 0;
  std::vector<std::int64_t> manual_keyframe_frames;  // only with Manual placement and the stabilizer on

  // Derived.
  bool matte_output = false;  // mask mode not 0 and "mask_output" 1
  UhdFeaturePixelPolicy uhd_pixel_policy;
  DenseFlowOptions dense_flow;
  inference::PreviewPolicyRequest preview_request;
  bool temporal_features = false;
  FeatureMotionSmoothing motion_smoothing;
  double motion_blur_shutter_fraction = 0.0;
  KeyframePlacement keyframe_placement_rule;
};

// The attempt's change generations and cadence.
struct AttemptGenerations {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::uint64_t requested = 0;  // the edit snapshot's generation at intake; never changes
  std::uint64_t admitted = 0;   // the generation rendered; a collapse replaces it
  std::uint64_t compatibility_epoch = 0;
  bool user_edit = false;  // an edit was in progress when the cadence stage began
  InteractiveCadenceResult cadence;
  TimePoint begin_time{};
  std::optional<TimePoint> compatible_change_start;
  TimePoint queue_start{};
  TimePoint queue_end{};
  bool attempt_collapsed = false;  // the last refresh found a newer generation
};

// The cache epochs read at intake, which later stages compare.
struct AttemptEpochs {
  std::uint64_t runtime_admission = 0;  // RuntimeAdmissionEpoch at entry
  std::uint64_t prepared_source = 0;    // prepared-source cache epoch
  std::uint64_t temporal = 0;           // temporal cache generation
  std::uint64_t shot_signatures = 0;    // shot-signature cache generation
  std::uint64_t mask_preview = 0;       // mask-preview cache generation
  std::uint64_t hardware_change = 0;    // the renderer's hardware-change counter at entry
};

// The runtime of the current try of the inner pipeline.
struct AttemptRuntime {
  // Base configuration, built once per attempt; a CPU fallback rewrites its request.
  inference::ProviderConfiguration base;
  AttemptBackend backend;  // requested backend, policy, try number and limit, fallback reason
  // This try.
  inference::ProviderConfiguration configuration;
  std::filesystem::path model_root;
  std::vector<inference::ValidationModelOverride> overrides;
  std::string key;
  std::shared_ptr<runtime::NativeState> state;
  bool already_loaded = false;
  runtime::RuntimeLoadOutcome outcome;
  std::unique_ptr<ColdRuntimeProgress> progress;
};

// The host frame fetched for tracking, kept for one tracker geometry query.
struct TrackingImage {
  std::int64_t frame = 0;
  std::unique_ptr<RenderImage> image;
  std::string identity;  // its content identity
  cv::Mat converted;     // float sRGB, empty until a function needs pixels
};

// What face localisation and source preparation leave for the later stages.
struct AttemptLocalisation {
  FrameGeometry geometry;
  bool shared_localisation = false;
  std::uint64_t localisation_identity = 0;
  std::optional<FaceDetection> detection;
  // The prepared source the later stages work on: found in the cache or newly inserted.
  std::shared_ptr<const PreparedSourceCache::Value> prepared;
  bool prepared_cache_hit = false;
  // The 512 face crop of the current frame that this try's source preparation sampled for the
  // prepared source it made, until the neutral registration takes it; empty otherwise.
  cv::Mat source_crop;
};

// The decisions of source preparation that the decodes and the paste read.
struct AttemptDecisions {
  bool non_default_controls = false;
  bool rapid = false;
  bool moving = false;
  bool full_tier = false;
  bool detail_gate = false;
  bool preserving = false;
  bool detail_stage_wanted = false;
  std::int32_t uhd_temporal_radius = 0;
  inference::LivePortraitDecoderDescriptor descriptor;
  std::uint64_t source_denoise_window_fingerprint = 0;
};

// The edited decode and what the paste needs of it.
struct AttemptDecode {
  std::shared_ptr<const inference::LivePortraitDecodeResult> edited;
  // The published neutral decode as a decode record, made when the reference preparation first
  // asks for it (AttemptOwnNeutral).
  std::shared_ptr<const inference::LivePortraitDecodeResult> neutral;
  inference::DecodedResultCacheKey key;
  std::int32_t public_dimension = 512;
  Point2d registration{};
  bool committed_current = false;  // committed as the current generation
  bool completed_hit = false;      // a completed result was replayed
  // The edited decode started ahead beside the lazy UHD detail preparation, until its stage takes
  // it (edited_decode_ahead.h).
  std::unique_ptr<EditedDecodeAhead> ahead;
};

class AttemptState;
class TemporalStages;
struct KeyframeInputsAhead;

// What a stage tells the attempt.
enum class StageResult {
  kNext,        // hand on to the next stage
  kEnd,         // end the attempt with the disposition set in the telemetry
  kRetryOnCpu,  // the configuration switched to the CPU: run the inner pipeline again
};

using AttemptStage = std::function<StageResult(AttemptState&)>;

// The stages of the inner pipeline in the order the attempt calls them; an empty one is skipped.
struct AttemptStages {
  AttemptStage fast_paths;          // result-cache fast paths before the queue
  AttemptStage localisation;        // tracking, detection, selection, landmarks
  AttemptStage source_preparation;  // prepared-source cache and preparation
  AttemptStage uhd_decisions;       // UHD detail decisions and the tier line
  AttemptStage neighbours;          // shot index and UHD temporal neighbours
  AttemptStage reliability_hold;    // reliability hold of the localised face
  AttemptStage completed_lookup;    // completed-result lookup and replay
  AttemptStage neutral_decode;      // neutral decode and registration
  AttemptStage edited_decode;       // edited decode and its commit; a moving commit ends here
  AttemptStage keyframes;           // keyframe stabilizer
  AttemptStage detail_consistency;  // detail consistency, face alignment and temporal detail
  AttemptStage motion_blur;         // motion blur
  AttemptStage generated_detail;    // generated feature detail and enhanced temporal detail
  AttemptStage uhd_application;     // UHD detail application and the feature-reference line
  AttemptStage paste_back;          // paste gate, paste-back and presented layer
  AttemptStage publication;         // completed-result publication
  AttemptStage completion;          // paste-back line, visible sample and completion summary

  // Model readiness: the foreground load of the try's model set, filling the state's load
  // outcome (empty: through the process's load coordinator), and the coordinator of background
  // loads (empty: the process's).
  std::function<Status(AttemptState&, const runtime::RuntimeLoadProgress&)> load;
  std::function<std::shared_ptr<inference::RuntimeLoadCoordinator>()> coordinator;
};

// The paste of a face into this attempt's output: rectangles, host images, mix, encoding, mask
// cache and settings, overlay flag, matte record and the photographic mouth flag set; the caller
// adds the face itself.
FacePasteInputs AttemptPasteInputs(const AttemptState& state);

// The drag-preview support of a face of this attempt: its reprojection mode and face controls, and
// the renderer's anatomical supports.
PreviewSupport AttemptDragPreviewSupport(AttemptState& state, const CropTransform& crop,
                                         std::span<const Point2d> landmarks);

// The mask-preview key of this attempt's frame, rectangles, controls and keyframe schedule. Computes
// the source's content identity first when the host gave none (a failure throws
// RenderStatusError).
MaskPreviewKey AttemptMaskPreviewKey(AttemptState& state);

// Set (release) once a sequential render has completed an edited decode in this process; the
// moving-tier warm-up waits for it (acquire).
std::atomic<std::uint8_t>& SequentialEditedDecodeCompleted();

// The stages the production attempt runs (attempt_stages.cpp); each stage's file adds its entry.
AttemptStages ProductionAttemptStages();

class AttemptState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `start` is the attempt's entry time, from which the telemetry counts.
  AttemptState(ProductionRenderer& renderer_in, RenderExchange& exchange_in,
               const ProductionRenderArguments& arguments_in, TimePoint start)
      : renderer(renderer_in),
        exchange(exchange_in),
        arguments(arguments_in),
        start_time(start),
        telemetry(RenderHotPathWorkload{}, start) {}
  AttemptState(const AttemptState&) = delete;
  AttemptState& operator=(const AttemptState&) = delete;

  ProductionRenderer& renderer;
  RenderExchange& exchange;
  const ProductionRenderArguments arguments;  // copied at entry
  std::shared_ptr<const ProductionRenderer::RightsAdmissionSnapshot> rights;
  std::uint64_t rights_generation = 0;
  // The operating context taken at entry, which the decoder choice, the pending adaptive sample and
  // an out-of-memory record of this attempt all describe.
  inference::MlxOperatingContextSnapshot operating_context;

  TimePoint start_time;
  RenderHotPathTelemetry telemetry;
  HostConversionDiagnostics* host_conversion = nullptr;  // the attempt's scope object
  RenderMemoryReport* memory = nullptr;                  // the attempt's scope object

  // Host images; released to the exchange when the attempt ends.
  std::unique_ptr<RenderImage> source;
  std::unique_ptr<RenderImage> output;
  RenderRect render;              // the render rectangle intersected with both images
  std::int32_t channels = 4;      // 3 or 4
  bool source_in_output = false;  // the exact source was copied into the output

  AttemptSettings settings;
  AttemptEpochs epochs;
  AttemptGenerations generations;
  std::string source_identity;  // the source image's content identity text
  std::uint64_t visible_context = 0;

  // Face Detectable Region: status 5 means empty (decided after the cadence stage).
  Status region_status;
  DetectionPixelRegion region;

  // Keyframe candidates and the declared frame window.
  std::vector<std::int32_t> keyframe_offsets;
  std::uint64_t keyframe_offsets_hash = 0;
  DeclaredFrameRange frame_window;

  // The runtime of the current try and the at-edit-time flag, computed when the inner pipeline
  // is first entered.
  AttemptRuntime runtime;
  std::optional<bool> at_edit_time;
  inference::VisiblePreviewWorkload workload{};
  std::int32_t temporal_analysis_radius = 0;

  // Presentation and cancellation; made once the admitted generation is known.
  std::unique_ptr<AttemptPresentationState> presentation;
  std::unique_ptr<AttemptCommits> commits;
  std::unique_ptr<AttemptCancellation> cancellation;
  MatteOutputGeometry* matte = nullptr;  // the matte guard's geometry; null when not armed
  std::uint64_t paste_count_at_start = 0;
  bool last_visible_presented = false;
  // Pastes one face into the output with the attempt's views, mix, encoding, mask settings and
  // matte geometry; the commits and the last-visible repaint use it.
  PasteFace paste_face;

  // Later stages.
  std::optional<TrackingImage> tracking;  // empty, or the one frame fetched for tracking
  // The temporal stages of the current try (temporal_stages.h), made by localisation.
  std::shared_ptr<TemporalStages> temporal;
  AttemptLocalisation localisation;
  AttemptDecisions decisions;
  AttemptDecode decode;
  AttemptStageRecords records;  // localisation, preparation, neighbour and decode stages
  AttemptPasteRecord paste;     // paste-back, publication and completion
  // The UHD detail preparation's neighbour crops started at the neutral decode, until the
  // preparation has taken them (decode_stages.cpp).
  std::vector<std::shared_ptr<UhdNeighbourCropAhead>> uhd_neighbour_crops_ahead;
  // The keyframe stabilizer's inputs made beside the UHD detail preparation, until its stage
  // takes them (keyframe_stabilizer_stage.h). The last member: its tasks are joined first.
  std::shared_ptr<KeyframeInputsAhead> keyframe_inputs_ahead;

  // The terminal disposition lives in the telemetry; the last one set decides the retry flag.
  RenderTerminalDisposition disposition() const { return telemetry.terminal_disposition(); }
  void SetDisposition(RenderTerminalDisposition disposition) {
    telemetry.SetTerminalDisposition(disposition);
  }
  bool ExchangeCancelled() const { return exchange.cancelled(); }
};

}  // namespace quorbelix::native
