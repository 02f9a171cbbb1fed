#pragma once
// The reliability hold of a render attempt: how reliable the source's eyes, mouth and face-region
// mask are on the current frame and up to two frames on each side, held over those frames with
// the triangular weights of HoldTriangular (reliability_hold.h). UHD reprojection reads the three
// held region values, the paste-back's region mask the held mask validity and the landmarks a
// neighbour lends it.
//
// Which neighbours take part depends on how the face was localised:
// - association (the face was not tracked): the current frame, then for each side the frame at
//   offset d = -1, +1, accepted only when it shows the same face in the same picture (usable with
//   detections, same rectangle size and scale, luma histograms intersecting at least 0.35, and
//   AssociateFaceDetection from the previous accepted face, predicted at its centre or linearly
//   extrapolated from two known frames, picks the neighbour's own selected face); after an
//   accepted d, the frame at 2d is tested the same way against d.
// - direct (the face was tracked): 0, -1, -2 only when -1 exists, +1, +2 only when +1 exists;
//   the tracker already associated them.
//
// Held values are -1 when there is nothing to hold (no usable current frame, or the hold skipped).
// The hold never fails: an absent neighbour simply does not count; a cancellation seen by a fetch
// is reported in the result, and the attempt then stops through its cancellation path.
//
// Threading: the attempt's render worker thread.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/render_telemetry.h"
#include "imaging/crop_transform.h"
#include "imaging/face_region_mask.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/reliability_hold.h"

namespace quorbelix::native {

enum class HoldRoute : std::int32_t {
  kAssociation = 0,  // the face was not localised by tracking
  kDirect = 1,       // the tracked path
};

// The smallest luma-histogram intersection of a neighbour the association route accepts.
inline constexpr double kHoldHistogramIntersection = 0.35;

struct ReliabilityHoldContext {
  HoldRoute route = HoldRoute::kAssociation;
  // The analysis of the frame at an offset (-2..+2), or null when it cannot be had. Each call
  // counts as one fetch. A fetch that sees a cancellation raises `cancelled`.
  std::function<HoldAnalysis(std::int32_t offset)> fetch;
  std::function<bool()> cancelled;  // the hold-cancelled flag; empty: never
  // The crop the borrowed landmarks are expressed in (the current face's crop).
  CropTransform borrow_crop;
  std::uint64_t base_identity = 0;
  std::function<TelemetryTimePoint()> now;  // empty: the steady clock
};

struct ReliabilityHoldResult {
  bool cancelled = false;
  std::array<bool, 5> present{};                      // slots -2..+2
  std::array<float, 3> regions{-1.0F, -1.0F, -1.0F};  // left eye, right eye, mouth
  float mask = -1.0F;                                 // held mask validity
  bool borrowed = false;
  std::vector<Point2d> borrowed_landmarks;  // the lender's 203 landmarks in the borrow crop's pixels
  std::int32_t fetches = 0;
  std::uint64_t identity = 0;
  double elapsed_ms = 0.0;
};

// The hold over the context's fetches. Writes the "render reliability_hold present=" line unless
// the hold was cancelled.
ReliabilityHoldResult HoldSourceReliability(const ReliabilityHoldContext& context);

// The hold's identity: FNV-1a style over the base identity, the slots' content identities (0 when
// absent) and the four held values at 1/1024 resolution.
std::uint64_t ReliabilityHoldIdentity(std::uint64_t base, const std::array<std::uint64_t, 5>& slots,
                                      const std::array<float, 3>& regions, float mask);

// Whether the attempt skips the hold: a moving request or host preview, a preview or economy
// decode tier, no edit, UHD source preservation inactive, or Temporal Stabilize off.
bool ReliabilityHoldSkipped(const AttemptState& state);

// Binds the attempt's tracked_geometry_at to the tracker (the clip's layout, the attempt's face
// ordinal, Temporal Consistency mode and frame source) when the tracker serves the frame and
// nothing bound it yet; the tracked hold and the neighbour classifiers read it.
void BindTrackedGeometry(AttemptState& state);

// The attempt's stage: the skip rules, the route by localisation, the fetches through the
// attempt's single-frame analyses (or the tracker when it tracks), and the held values into the
// reliability-hold records. A cancelled fetch ends the attempt without a disposition.
StageResult HoldAttemptReliability(AttemptState& state);

}  // namespace quorbelix::native
