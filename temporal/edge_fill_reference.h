#pragma once
// Finding the frame a face crop that leaves the frame is filled from: the nearest frame of the
// same shot, within 48 frames on a 4-frame grid, in which the same face lies wholly inside the
// frame. Both sides of the current frame are walked outwards, each following the face's
// identity from frame to frame; a side stops at a lost face, two misses in a row, a frame that
// cannot be analysed or a shot cut. The reference face is carried onto the current face by a
// similarity fit, averaged with the fits of the current frame's neighbours when they allow it,
// and rated by its distance and fit residual.
//
// Frames come from an abstract provider that the render attempt implements; nothing here
// touches the host or a cache. Stateless; runs on the caller's thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "imaging/pixel_views.h"
#include "tracking/primitives/face_detection.h"
#include "tracking/primitives/shot_signature.h"

namespace quorbelix {

// One frame's analysis as the provider delivers it.
struct EdgeFillFace {
  std::string identity;              // content identity of the frame's pixels
  std::vector<FaceDetection> faces;  // every face the detector found
  std::int32_t selected = -1;        // the face the render edits, or -1
  std::vector<Point2d> landmarks;    // the selected face's 203 landmarks in frame pixels, or none
};

// The render attempt's frames, one instance per attempt. Calls come one at a time.
class EdgeFillFrames {
 public:
  virtual ~EdgeFillFrames() = default;
  // Analyses one frame into `out` (cleared by the caller). Code 1: cancelled; any other
  // failure: the frame cannot be analysed.
  virtual Status Analysis(std::int64_t frame, EdgeFillFace& out) = 0;
  // The frame's shot signature, or null when it cannot be obtained.
  virtual const ShotSignature* Signature(std::int64_t frame) = 0;
};

struct EdgeFillRequest {
  double time = 0.0;  // in frames
  double clip_start = 0.0;
  double clip_end = 0.0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  FaceDetection detection;             // the face to fill
  std::span<const Point2d> landmarks;  // its 203 landmarks in frame pixels; borrowed
};

struct EdgeFillReference {
  bool valid = false;
  const char* reason = "";  // "clear", "no-candidates", "no-visible-frame", "poor-fit" or empty
  std::int64_t frame = 0;
  std::string identity;
  std::int32_t distance = 0;
  double strength = 0.0;              // 0..1
  std::array<double, 9> transform{};  // row-major similarity: reference pixels -> current pixels
  double residual = 0.0;              // fit residual in face widths
  std::int32_t pose_frames = 0;       // fits averaged into the transform: 1, 3 or 5
};

// The distance between landmarks 108 and 144 with more than 144 points, else 0.
double EdgeFillFaceWidth(std::span<const Point2d> landmarks);

// True when no fill is needed: 144 points or fewer, a face width that is not a positive finite
// number, or every landmark at least 5% of the face width inside the frame.
bool LandmarksClearOfFrameEdge(std::span<const Point2d> landmarks, int width, int height);

// The frames on the 4-frame grid within 48 frames of the clamped centre and inside the clip,
// nearest first (the smaller frame on a tie); the centre itself only for a fractional time.
std::vector<std::int64_t> EdgeFillCandidateFrames(double time, double clip_start, double clip_end);

// 1 up to a distance of 42, then 1 - smoothstep((d - 42) / 7) down to 0.0554 at 48, 0 beyond.
double FrameEdgeFillStrength(int distance);

// OK for a valid reference and for every reason; a cancellation from the provider is returned
// unchanged with `out` invalid and its reason empty.
Status ResolveFrameEdgeReference(const EdgeFillRequest& request, EdgeFillFrames& frames,
                                 EdgeFillReference& out);

}  // namespace quorbelix
