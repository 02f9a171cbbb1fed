#pragma once
// The detail-consistency neighbour walk: after the current frame's neutral and edited decodes
// exist, each neighbouring frame of the window is examined in window order and, when it may take
// part, gives the inputs of three consumers: detail consistency (a DetailOutputNeighbor in the
// current crop, with its flows), temporal feature geometry and the feature trajectory (an
// EnhancedNeighborInput) and the smoothing of the generated face's alignment over time.
//
// A bad neighbour never fails the render: it is rejected with one word (RejectDetailNeighbour)
// or skipped, and the walk goes on; an OpenCV or allocation failure rejects only that neighbour.
// Only a cancellation stops the walk, with code 1.
//
// The walk works over an explicit context of the attempt's inputs; the attempt binds its frame
// source, ledger, classifiers, reference preparation and flow measurement into its functions.
//
// Threading: the render worker thread. The flows of each accepted neighbour are measured on a task
// of their own while the walk goes on; the walk joins them all before it returns and takes their
// results in window order, so the neighbours come out as a walk that measured each in turn leaves
// them. A measurement that runs on the walk's thread (tasks made sequential, or no thread free)
// is taken at once, exactly as in turn.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "detail/uhd/detail_consistency.h"
#include "imaging/crop_transform.h"
#include "imaging/face_alignment.h"
#include "inference/cache/decoded_result_payloads.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/detail_neighbour_flows.h"
#include "renderer/attempt/neighbour_geometry.h"
#include "renderer/detail_frame_ledger.h"
#include "renderer/prepared_source_cache.h"
#include "tracking/primitives/shot_signature.h"

namespace quorbelix::native {

// Writes "render detail_consistency neighbor=<offset> rejected=<reason>" to the diagnostic log,
// increments `rejected` and, for a retryable reason, clears `complete`.
void RejectDetailNeighbour(int offset, std::string_view reason, bool& complete, std::int64_t& rejected);

// A neighbour as temporal feature geometry and the feature trajectory read it.
struct EnhancedNeighborInput {
  std::int32_t offset = 0;
  std::vector<Point2d> landmarks;  // in that frame's pixels
  CropTransform crop;              // its 512 face crop
  // Its controls equal the current frame's; for a neighbour that reached the detail stage, also
  // within the detail radius.
  bool usable_for_detail = false;
  std::vector<Point2d> crop_landmarks;     // the landmarks in the current crop
  std::vector<Point2d> neutral_landmarks;  // the neutral reference's landmarks in the current crop
  std::vector<Point2d> spatial_landmarks;  // the spatial reference's landmarks in the current crop
  NeutralAlignmentResult alignment;        // its neutral alignment in the current crop
  std::shared_ptr<const CanonicalFeatureInput> input;  // may be null
  double weight = 0.0;                                 // the face-association weight
};

// Whether the frame at `offset` lies in the current shot (both ends inclusive): its position is
// FrameTimeForOffset of the offset (a whole frame beyond `radius` when `whole_frame_offset`),
// rounded half up.
bool NeighbourInCurrentShot(double render_time, double clip_first, double clip_last, std::int32_t offset,
                            std::int32_t radius, bool whole_frame_offset, const ShotRange& shot);

// Whether the prepared source's neutral decode comes from the decoder `current`: the same graph,
// backend, runtime set and native and public dimensions (what the neutral readiness records of
// its decoder). False without a neutral decode.
bool NeutralDecoderMatches(const PreparedSourceCache::Value::NeutralReadiness* neutral,
                           const inference::LivePortraitDecoderDescriptor& current);

// Whether the walk runs: neighbours wanted, detail consistency or temporal feature geometry
// active, and the neutral decode from the current decoder (`neutral_matches`). When it would run
// but the neutral decode is of another decoder, clears `complete` and writes
// "render detail_consistency fallback=neutral-decoder-mismatch".
bool DetailWalkRuns(bool neighbours_wanted, bool detail_active, bool feature_geometry_active,
                    bool neutral_matches, bool& complete);

// The current frame as detail consistency reads it.
struct CurrentDetailFrameInputs {
  bool uhd_detail_active = false;
  std::function<Status(cv::Mat&)> sample_footage_crop;  // SampleCurrentFootageCrop
  cv::Mat frame;                                        // the current frame, float RGB
  CropTransform crop;                                   // the current crop
  cv::Mat neutral;                                      // 512 x 512 x 3 floats
  cv::Mat edited;
  cv::Mat visibility;  // 64 x 64 of the edited decode
  NeutralAlignmentResult alignment;
  double coverage = 0.0;  // the head-pose coverage strength
};

// Sets up the current DetailOutputFrame: its 512 source crop is the footage crop while a UHD
// detail source is active, else the frame warped by the crop's forward matrix (bilinear, zero
// border); the decodes, alignment and coverage are taken as given. The crop's failure is returned.
Status BuildCurrentDetailOutputFrame(const CurrentDetailFrameInputs& inputs, DetailOutputFrame& out);

// One entry of the neighbour window: its offset and its host frame's content identity.
struct DetailWalkEntry {
  std::int32_t offset = 0;
  std::string identity;
};

// What the attempt hands the walk.
struct DetailNeighbourWalkContext {
  // ---- The window ----
  std::vector<DetailWalkEntry> window;
  DetailFrameLedger* ledger = nullptr;                                 // may be null
  const std::map<std::int32_t, GeometryProducts>* products = nullptr;  // may be null
  // IsNeighbourOffsetNeeded: another temporal stage needs the offset.
  std::function<bool(std::int32_t)> offset_needed;
  // Fetches the neighbour at its time (counted, timed) and converts it to float RGB; refuses a
  // frame of another layout or bounds than the current frame or whose identity differs from
  // `identity`. Code 1 when cancelled.
  std::function<Status(std::int32_t offset, const std::string& identity, cv::Mat& frame)> acquire;
  std::function<bool(const char* stage)> stage_cancelled;  // StageCancelled

  // ---- Radii and decisions ----
  std::int32_t neighbour_radius = 0;
  std::int32_t detail_radius = 0;
  std::int32_t feature_radius = 0;
  std::int32_t plain_feature_radius = 0;
  std::function<bool(std::int32_t)> enhanced_reference;  // listed with a positive weight
  bool detail_active = false;
  bool feature_geometry_active = false;
  bool trajectory_consumes = false;  // the feature trajectory consumes neighbours
  bool enhanced_detail_active = false;
  bool uhd_detail_active = false;

  // ---- The current frame ----
  CropTransform current_crop;
  cv::Size frame_size;  // the current frame's
  inference::LivePortraitDecoderDescriptor descriptor;

  // ---- Per neighbour ----
  std::function<NeighbourControls(std::int32_t)> controls;
  // NativeDetailCropForOffset.
  std::function<bool(std::int32_t, const cv::Mat*, cv::Mat&)> native_detail_crop;
  std::function<bool(std::int32_t)> in_current_shot;  // NeighbourInCurrentShot
  // ClassifyNeighbourLandmarks.
  std::function<std::optional<std::string>(const DetailNeighborStorage&, std::vector<Point2d>&)> classify;
  CanonicalSampleAndPrepare sample_and_prepare;
  CanonicalPrepare prepare;
  // Called on the walk's thread before a neighbour's flows are measured (the attempt takes the
  // current frame's crop then); its failure is that neighbour's measurement failure. May be empty.
  std::function<Status()> prepare_flows;
  // MeasureDetailNeighbourFlows. It runs on a task of its own (dense_flow_tasks.h) while the walk
  // goes on with the next neighbours, so it must be safe on any thread and beside other calls; it
  // writes only the four flow images of its output.
  std::function<Status(const DetailNeighbourFlowSource& neighbour, const CanonicalFeatureInput& input,
                       const Matrix3& crop_map, DetailOutputNeighbor& output)>
      measure_flows;
};

// What the walk leaves for the attempt.
struct DetailNeighbourWalk {
  std::vector<DetailOutputNeighbor> neighbours;  // in window order
  std::vector<EnhancedNeighborInput> enhanced;   // in window order
  std::vector<FaceAlignmentSample> alignment_samples;
  // Both references of every accepted neighbour, held until the step ends.
  std::vector<std::shared_ptr<const inference::ReferenceDecodeResult>> references;
  std::int64_t rejected = 0;
  std::int64_t own_crop_neighbors = 0;
  std::int64_t own_crop_identity = 0;
  std::uint64_t acquired_bytes = 0;  // of the frames the walk fetched itself
};

// Walks the window. Code 1 (the attempt ends as cancelled) when a poll or a call saw the
// cancellation; success otherwise, whatever became of the neighbours. Clears `complete` for every
// retryable rejection and incomplete neighbour.
Status WalkDetailNeighbours(const DetailNeighbourWalkContext& context, DetailNeighbourWalk& walk,
                            bool& complete);

// The alignment smoothing after the walk.
struct NeighbourAlignmentSmoothing {
  std::int32_t neighbour_radius = 0;
  std::int64_t frame_index = 0;
  ShotRange shot;
  NeutralAlignmentResult own;  // the neutral decode's alignment
};

// Smooths the current frame's alignment over the neighbour samples (window clamped to four frames
// and to the shot; the own sample appended; measurement scale 4, process noise 0.0625) and writes
// "render face_alignment own_response=… own_weight=… own_dx=… own_dy=… smoothed_dx=… smoothed_dy=…
// measurements=… window=first..last smoothed=0|1 bridged=0|1 status=ok|message". Does nothing
// without a neighbour sample. Returns the alignment that replaces the current one, or none.
std::optional<NeutralAlignmentResult> SmoothNeighbourAlignment(const NeighbourAlignmentSmoothing& inputs,
                                                               std::vector<FaceAlignmentSample> samples);

}  // namespace quorbelix::native
