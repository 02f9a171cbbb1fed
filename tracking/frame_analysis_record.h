#pragma once
// One analysed source frame as the face-track analysis cache keeps it: the key that identifies
// the frame's content and analysis settings, the record of its detections with their colours and
// its shot signature, and the abstract frame source through which the cache reaches frames
// (the cache never reads pixels itself).
//
// Records are immutable once published and shared (std::shared_ptr<const FrameAnalysisRecord>).
// AnalyzeFrameForTracking is pure apart from the detector it runs and keeps its threading rules.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "imaging/pixel_views.h"
#include "temporal/frame_edge_fill_plan.h"
#include "tracking/face_selection.h"
#include "tracking/landmark_refiner.h"
#include "tracking/primitives/face_colour.h"
#include "tracking/primitives/face_detection.h"
#include "tracking/primitives/shot_signature.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix {

struct FrameRecordKey {
  std::string identity;  // content identity of the frame image, as the frame source computes it
  std::int32_t width = 0;
  std::int32_t height = 0;
  double pixel_aspect = 1.0;
  std::int32_t input_encoding = 0;
  std::uint64_t model_fingerprint = 0;
  NormalizedDetectionInsets insets;
  std::int32_t variant = 2;
};

// Every field equal; doubles compare as numbers (so -0 equals +0).
bool operator==(const FrameRecordKey& a, const FrameRecordKey& b);

// FNV-1a 64 over 64-bit little-endian words: each identity byte zero-extended, width, height,
// the bits of pixel_aspect, input_encoding, model_fingerprint, the bits of the four insets
// (left, right, top, bottom), variant. Doubles hash -0 as +0, so equal keys hash equal.
// Called by tests only; no product code calls it.
std::uint64_t FrameRecordKeyHash(const FrameRecordKey& key);

struct TrackCandidate {
  FaceDetection detection;
  FaceColour colour;
};

struct FrameAnalysisRecord {
  std::vector<TrackCandidate> candidates;  // detector order; the index is the detection index
  ShotSignature signature;                 // not valid when none could be computed
  // The record's own size plus the candidates' capacity: what the record store charges.
  std::uint64_t Bytes() const;
};

// The render attempt's frames, as the cache reaches them. The cache never owns a source and never
// calls it while holding one of its locks.
class TrackFrameSource {
 public:
  virtual ~TrackFrameSource() = default;
  // Fills the key of the frame's content and analysis settings; a failure aborts the solve.
  virtual Status Key(std::int64_t frame, FrameRecordKey& key) = 0;
  // Candidates and shot signature of the frame, into an empty record.
  virtual Status Analyze(std::int64_t frame, FrameAnalysisRecord& record) = 0;
  // The 203 landmarks of a detection, in frame pixels.
  virtual Status Refine(std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                        std::vector<Point2d>& points) = 0;
  // Landmarks measured on a crop filled beyond the frame edge, with the plan that filled it;
  // success without a plan means the face needs no fill (the plain landmarks stand).
  virtual Status RefineFilled(std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                              const std::vector<Point2d>& plain, std::vector<Point2d>& points,
                              std::shared_ptr<const FrameEdgeFillPlan>& plan) = 0;
  virtual bool Cancelled() = 0;
};

// The detections inside the Face Detectable Region, each with its face colour; a frame without a
// face there is an empty record and success. Other detector failures are returned unchanged with
// the record empty. The shot signature is left to the frame source.
Status AnalyzeFrameForTracking(const FloatRgbFrame& frame, const NormalizedDetectionInsets& insets,
                               YuNetFaceDetector& detector, FrameAnalysisRecord& record);

// RefineTrackCandidate (landmark_refiner.h) gives a detection's landmarks for the source's Refine.

}  // namespace quorbelix
