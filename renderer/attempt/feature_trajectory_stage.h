#pragma once
// The feature trajectory stage: holds the edited face's eye and mouth contours on a smooth path
// over the neighbouring frames before UHD detail and detail consistency read them. It refines the
// landmarks of the edited crop, registers the source landmarks with the decoded face, gathers the
// neighbours' landmark sets and either stabilises the generated contours or, in source-trajectory
// mode, rebuilds the source face's feature trajectory from the neighbours and stabilises against
// it. On success the attempt's edited image, visibility map and edited landmarks are replaced by
// the stabilised ones (the payload pointers are rebound to the stage's own storage).
//
// The attempt may reach the stage twice (before the UHD detail input and before detail
// consistency); it runs at most once. A cancellation or staleness at any check answers false and
// the attempt ends as cancelled; every other outcome answers true. Degraded results (a failed
// refinement or stabilisation, neutral landmarks that were not refined, a retryable trajectory
// failure) keep the render going but clear the attempt's completeness flag.
//
// The stage works over an explicit context of the attempt's inputs; the attempt binds its runtime
// lease, landmark refiner, staleness test and footage crop into its functions.
//
// Threading: the render worker thread. The runtime lease is held only around the refinement.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "renderer/attempt/detail_neighbours.h"
#include "renderer/prepared_source_cache.h"
#include "temporal/feature_motion_smoothing.h"
#include "temporal/source_feature_trajectory.h"
#include "temporal/temporal_feature_geometry.h"

namespace quorbelix::native {

using NeutralReadinessPtr = std::shared_ptr<const PreparedSourceCache::Value::NeutralReadiness>;
using UhdDetailReadinessPtr = std::shared_ptr<const PreparedSourceCache::Value::UhdDetailReadiness>;

// Whether the prepared source's UHD detail readiness can serve this render: it exists, its detail
// source is valid and the settings it was prepared with equal the attempt's current ones in every
// field.
bool IsUhdDetailReadinessCurrent(const PreparedSourceCache::Value::UhdDetailReadiness* readiness,
                                 const PreparedSourceCache::Value::UhdDetailHeader& current);

// One of the attempt's preferred registration shifts, in 512-crop pixels.
struct RegistrationShiftCandidate {
  Point2d shift;
  bool valid = false;
};

// The registration shift the stage subtracts from the source crop landmarks: the first valid
// candidate; else the UHD readiness's alignment shift when the readiness is current; else the
// neutral registration when valid; else (0, 0).
Point2d FeatureRegistrationShift(std::span<const RegistrationShiftCandidate> candidates,
                                 const PreparedSourceCache::Value::UhdDetailReadiness* uhd, bool uhd_current,
                                 const PreparedSourceCache::Value::NeutralReadiness* neutral);

// StabilizeTemporalFeatureGeometry's parameters, for tests to replace.
using FeatureGeometryStabilizer = std::function<Status(
    const UhdFeatureGeometry&, const cv::Mat&, const cv::Mat&, std::span<const TemporalFeatureObservation>,
    std::int32_t, bool, TemporalFeatureGeometryResult&, const CancelCallback&,
    const FeatureMotionSmoothing&)>;
// ReconstructSourceFeatureTrajectory's parameters, for tests to replace.
using SourceTrajectoryReconstructor = std::function<Status(
    const SourceFeatureFrame&, const cv::Mat&, const cv::Mat&, std::span<const TemporalFeatureObservation>,
    std::span<const SourceFeatureObservation>, std::int32_t, bool, const FeatureMotionSmoothing&,
    SourceFeatureTrajectoryResult&, const CancelCallback&, bool)>;

// What the attempt hands the stage.
struct FeatureTrajectoryContext {
  // ---- Gate ----
  bool requested = false;  // source-trajectory mode, or UHD source preservation active
  NeutralReadinessPtr neutral;
  bool source_trajectory = false;
  UhdDetailReadinessPtr uhd;                                 // may be null
  PreparedSourceCache::Value::UhdDetailHeader uhd_settings;  // the attempt's current readiness settings

  // ---- The current frame ----
  std::vector<Point2d> frame_landmarks;  // 203, frame pixels
  CropTransform crop;
  bool uhd_detail_active = false;
  std::array<RegistrationShiftCandidate, 2> shift_candidates;

  // ---- Model use ----
  std::function<std::shared_ptr<void>()> acquire_lease;  // AcquireRuntimeLease; may throw as it does
  // LandmarkRefiner::RefineGeneratedCrop of the model set.
  std::function<Status(const float* crop, std::span<const Point2d> prior, std::vector<Point2d>& points)>
      refine;
  std::function<bool()> stale;  // AttemptIsStale

  // ---- Neighbours and the stabiliser ----
  bool temporal_geometry = false;
  std::span<const EnhancedNeighborInput> neighbours;
  std::int32_t radius = 0;  // TemporalFeatureGeometryRadius
  // Converts the current host frame and takes the current footage crop (SampleCurrentFootageCrop).
  std::function<Status(cv::Mat& footage)> footage_crop;
  std::int32_t mode = 0;
  FeatureMotionSmoothing smoothing;
  bool anchor_transport = false;        // UHD source preservation active
  double mouth_motion_smoothing = 0.0;  // the raw controls, for the log
  double eye_motion_smoothing = 0.0;
  RenderHotPathTelemetry* telemetry = nullptr;  // stage feature_trajectory_ms; may be null
  std::function<TelemetryTimePoint()> now;      // empty: the steady clock
  FeatureGeometryStabilizer stabilize;          // empty: StabilizeTemporalFeatureGeometry
  SourceTrajectoryReconstructor reconstruct;    // empty: ReconstructSourceFeatureTrajectory
};

// What the stage writes.
struct FeatureTrajectoryState {
  bool done = false;
  std::vector<Point2d> source_crop_landmarks;  // the current landmarks in the crop, minus the shift
  std::vector<Point2d> edited_landmarks;
  // The attempt's current payloads: the edited image (512 x 512 x 3), its visibility (64 x 64) and
  // the presented image; rebound to the storages below on success (the presented image only when
  // it was the edited image).
  const std::vector<float>* edited_image = nullptr;
  const std::vector<float>* edited_visibility = nullptr;
  const std::vector<float>* presented_image = nullptr;
  std::vector<float> stabilised_image;
  std::vector<float> stabilised_map;
};

// Runs the stage once per attempt (see the file comment). `complete` is the attempt's completeness
// flag. Lines: "render uhd_feature_landmarks tier=edited …" after a refinement that was not
// cancelled, "render source_feature_trajectory …" in source-trajectory mode (also when the footage
// failed, with zero counters) and "render feature_trajectory …" when the stabiliser ran.
bool RunFeatureTrajectoryStage(const FeatureTrajectoryContext& context, FeatureTrajectoryState& state,
                               bool& complete);

// "render source_feature_trajectory references=… considered=… accepted_source_regions=…
// rejected_source_regions=… anchor_neighbors=… rejected_anchor_neighbors=… transported_anchors=…
// rejected_anchor_correspondences=… mean_anchor_adjustment=… retryable_failure=0|1
// correspondence_ms=… total_ms=…".
std::string SourceFeatureTrajectoryLine(const SourceFeatureTrajectoryResult& result);

}  // namespace quorbelix::native
