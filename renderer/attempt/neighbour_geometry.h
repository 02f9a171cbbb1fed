#pragma once
// The face's geometry in frames other than the current one, and why a neighbour's face cannot be
// used, in one word.
//
// TrackedGeometryAt is the attempt's one call into the tracker for a time (one frame of slack at
// each end of the clip). The two classifiers give a neighbour's landmarks or its crop geometry
// from the tracker when the attempt tracks, else from the single-frame analysis, and say in one
// word why not: "cancelled", "localization", "face-unavailable", "face-bridged" (landmark form
// only), "landmarks", "face-association" (geometry form only). They write the frame-edge fill
// plan of each usable offset into the context's plan table; BuildNeighbourDetailProducts fills a
// neighbour's products for the keyframe stabilizer.
//
// The functions work over an explicit context of the attempt's inputs; the attempt binds its
// tracker, frame source and fill stages into the context's functions.
//
// Threading: the attempt's render worker thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "imaging/crop_transform.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/output_guards.h"
#include "renderer/attempt/reliability_hold.h"
#include "renderer/attempt/render_memory_report.h"
#include "renderer/exchange/render_exchange.h"
#include "temporal/frame_edge_fill_plan.h"
#include "tracking/face_geometry.h"
#include "tracking/frame_analysis_record.h"
#include "tracking/segment_layout.h"

namespace quorbelix::native {

// A neighbour's geometry as the detail stages use it (not the tracker's record).
struct NeighbourFrameGeometry {
  CropTransform crop;
  std::vector<Point2d> landmarks;  // 203, in that frame's pixels
  EdgeFillPlanPtr plan;
};

// A neighbour's products built by the neighbour window and read by the detail stages.
struct GeometryProducts {
  Status conversion;
  std::optional<std::string> reason = std::string("localization");  // none when usable
  std::vector<Point2d> landmarks;
  CanonicalCrops crops;
  Status detail_status;
};

// One neighbour frame as the neighbour stages hold it.
struct DetailNeighborStorage {
  std::int32_t offset = 0;
  cv::Mat frame;  // full-frame float RGB, may be empty
  std::string identity;
};

// A neighbour's products for the keyframe stabilizer.
struct DetailProducts {
  std::optional<std::string> reason = std::string("unavailable");  // none when usable
  NeighbourFrameGeometry geometry;
  cv::Mat crop;  // the 512 edge-filled crop, sampled only when usable
};

// What the attempt hands the tracked-geometry functions, and the tables they fill.
struct NeighbourGeometryContext {
  // ---- Tracker query ----
  SegmentLayout layout;
  std::int64_t clip_first = 0;
  std::int64_t clip_last = -1;
  double render_time = 0.0;
  bool whole_frame = false;
  std::int64_t current_frame = 0;
  // The frame source's Key slot.
  std::function<Status(std::int64_t, FrameRecordKey&)> frame_key;
  // The tracker cache's geometry query with the layout, Face ordinal, Temporal Consistency mode,
  // frame source and edge-fill flag bound: (time, compute landmarks, focus key, out).
  std::function<Status(double, bool, const std::optional<FrameRecordKey>&, FrameGeometry&)> tracker;
  // Empties the tracking frame slot.
  std::function<void()> release_frame;

  // ---- Classifiers ----
  bool tracking = false;
  bool moving = false;  // the edit cadence is moving
  std::function<double(std::int32_t)> neighbour_time;
  std::function<bool()> attempt_is_stale;
  HoldFrameAnalysis analyze;  // the single-frame analysis through the frame-edge fill
  RenderRect rect;
  double pixel_aspect_ratio = 1.0;
  std::function<bool(const FrameGeometry&)> needs_edge_fill;
  std::function<Status(double, const cv::Mat&, FrameGeometry&)> plan_edge_fill;
  EdgeFilledCropSampler sample_crop;
  std::function<bool(std::int32_t, const cv::Mat*, cv::Mat&)> native_detail_crop;
  RenderMemoryReport* memory = nullptr;

  // ---- Filled for the attempt ----
  std::map<std::int32_t, EdgeFillPlanPtr> plans;  // 0 is the current frame
  std::map<std::int32_t, DetailProducts> detail_products;
};

// Code 7 "Face tracking needs a time inside the clip." for an invalid layout or a time outside
// [clip first - 1, clip last + 1]; else the tracker's status. The focus key is built only for
// the current whole frame. The tracking frame slot is emptied after every query.
Status TrackedGeometryAt(NeighbourGeometryContext& context, double time, bool compute_landmarks,
                         FrameGeometry& out);

std::optional<std::string> ClassifyNeighbourLandmarks(NeighbourGeometryContext& context,
                                                      const DetailNeighborStorage& neighbour,
                                                      std::vector<Point2d>& out);
std::optional<std::string> ClassifyNeighbourGeometry(NeighbourGeometryContext& context,
                                                     const DetailNeighborStorage& neighbour,
                                                     NeighbourFrameGeometry& out);

EdgeFillPlanPtr EdgeFillPlanForOffset(const NeighbourGeometryContext& context, std::int32_t offset);

// The products of `offset` from `frame`: ClassifyNeighbourDetailProducts, then
// SampleNeighbourDetailCrop.
void BuildNeighbourDetailProducts(NeighbourGeometryContext& context, std::int32_t offset,
                                  const cv::Mat& frame, const std::string& identity);
// The first part of the products: the geometry (ClassifyNeighbourGeometry), whose word is the
// products' reason, and the native detail crop of the frame, whichever the word.
void ClassifyNeighbourDetailProducts(NeighbourGeometryContext& context, std::int32_t offset,
                                     const cv::Mat& frame, const std::string& identity);
// The second part: the 512 edge-filled crop of `frame`, sampled when the products of `offset` are
// usable and counted in the memory report.
void SampleNeighbourDetailCrop(NeighbourGeometryContext& context, std::int32_t offset, const cv::Mat& frame);

// A neighbour's geometry products from its conversion: `converted` and the converted frame, whose
// size must be `working` (else code 11 "Neighbour size changed"); then the classification of its
// landmarks (ClassifyNeighbourLandmarks, which writes the offset's plan) and, for usable
// landmarks, at the crop the detail walk associates the face with (512, scale 2.3, shift -0.125)
// the edge-filled crop through the offset's plan and the antialiased detail crop, whose status is
// kept apart so that a failed detail crop leaves the edge-filled one.
GeometryProducts BuildNeighbourGeometryProducts(NeighbourGeometryContext& context, std::int32_t offset,
                                                const Status& converted, const cv::Mat& frame,
                                                cv::Size working, const std::string& identity);

}  // namespace quorbelix::native
