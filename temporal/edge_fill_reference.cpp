/*
 * Finds a frame of the clip that shows the whole face and computes how its pixels map onto the
 * current frame. ResolveFrameEdgeReference leaves early when the landmarks are clear, then visits
 * grid frames by distance; each visit advances one of two Side states, and Examine decides whether
 * the same face is still there. The first match with every landmark inside and no shot cut in
 * between becomes the reference. Its landmarks are fitted to the current ones, the pose is
 * averaged over neighbour pairs, and distance and residual set the strength. A cancellation leaves
 * as a status, a missing reference as a reason.
 */
#include "temporal/edge_fill_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "temporal/edge_fill_similarity.h"
#include "temporal/smoothstep.h"
#include "tracking/primitives/face_association.h"
#include "tracking/primitives/frame_center.h"

namespace quorbelix {
namespace {

constexpr std::int64_t kGrid = 4;
// Equals the distance at which FrameEdgeFillStrength is cut, so distance alone never brings a
// candidate's strength to 0.
constexpr std::int64_t kReach = 48;
// Just below 2^53, so whole frame numbers within it are exact in a double.
constexpr double kLargestTime = 9e15;
constexpr double kClearMargin = 0.05;
constexpr std::size_t kMinLandmarks = 145;
const ShotBoundaryThresholds kShotThresholds{0.2, 0.45, 2.0, 0.5};

// kNoFace is tolerated once per side before a second one in a row ends it; kStop ends the side at
// once.
enum class Step { kFound = 0, kNoFace = 1, kStop = 2 };

// Every landmark at least margin x face width inside the frame.
bool AllInside(std::span<const Point2d> landmarks, double face_width, int width, int height) {
  const double margin = kClearMargin * face_width;
  return std::all_of(landmarks.begin(), landmarks.end(), [&](const Point2d& p) {
    // The last pixel is width - 1: at a face width of 200 the margin is 10, so in a 1920 wide
    // frame x must lie in 10..1909.
    return std::min({p.x, width - 1 - p.x, p.y, height - 1 - p.y}) >= margin;
  });
}

// Tracking state of one walking direction. The two sides share nothing, so losing the face on one
// leaves the other running.
struct Side {
  bool active = true;
  FaceDetection followed;
  // Frame in which `followed` was seen; `previous` and `previous_centre` describe the match before
  // it and mean nothing until `tracked` is set.
  std::int64_t last = 0;
  std::int64_t previous = 0;
  Point2d previous_centre;
  bool tracked = false;
  int misses = 0;
};

// Analyses one frame and says whether its selected face continues `followed` (predicted at
// `prediction`). A cancellation is returned; every other failure is a stop.
Status Examine(EdgeFillFrames& frames, std::int64_t frame, const FaceDetection& followed,
               const Point2d& prediction, EdgeFillFace& face, Step& step) {
  // Preset to kStop, so a failed analysis or a rejected association needs no assignment of its
  // own.
  step = Step::kStop;
  face = EdgeFillFace{};
  Status status = frames.Analysis(frame, face);
  if (status.code == StatusCode::kCancelled) return status;
  if (!status.ok()) return Status::Ok();
  if (face.selected < 0 || face.selected >= static_cast<std::int32_t>(face.faces.size())) {
    step = Step::kNoFace;
    return Status::Ok();
  }
  // The association weighs all detected faces, yet its choice must also be the selected one,
  // because the landmarks belong to that face only.
  const FaceAssociation association = AssociateFaceDetection(followed, prediction, face.faces);
  if (association.accepted && association.index == face.selected) step = Step::kFound;
  return Status::Ok();
}

}  // namespace

double EdgeFillFaceWidth(std::span<const Point2d> landmarks) {
  if (landmarks.size() <= 144) return 0.0;
  return std::hypot(landmarks[144].x - landmarks[108].x, landmarks[144].y - landmarks[108].y);
}

bool LandmarksClearOfFrameEdge(std::span<const Point2d> landmarks, int width, int height) {
  if (landmarks.size() <= 144) return true;
  const double w = EdgeFillFaceWidth(landmarks);
  if (!std::isfinite(w) || !(w > 0.0)) return true;
  return AllInside(landmarks, w, width, height);
}

std::vector<std::int64_t> EdgeFillCandidateFrames(double time, double clip_start, double clip_end) {
  std::vector<std::int64_t> frames;
  if (!std::isfinite(time) || std::fabs(time) >= kLargestTime || !std::isfinite(clip_start) ||
      !std::isfinite(clip_end) || time < clip_start - 1.0 || time > clip_end + 1.0 || clip_start > clip_end ||
      std::ceil(clip_start) > std::floor(clip_end)) {
    return frames;
  }
  const auto centre = static_cast<std::int64_t>(ClampedFrameCenter(time, clip_start, clip_end));
  // Rounding the start up and the end down keeps each candidate inside a clip with fractional
  // bounds.
  const std::int64_t first = std::max(centre - kReach, static_cast<std::int64_t>(std::ceil(clip_start)));
  const std::int64_t last = std::min(centre + kReach, static_cast<std::int64_t>(std::floor(clip_end)));
  // The first multiple of 4 at or after `first`, for negative frames too.
  std::int64_t frame = first + ((kGrid - first % kGrid) % kGrid);
  // The inner remainder can be negative: first = -5 gives (4 + 1) % 4 = 1 and starts at -4, while
  // first = 5 gives 3 and starts at 8.
  for (; frame <= last; frame += kGrid) {
    // At a whole time the centre is the current frame itself, whose face is the one being cut off.
    if (frame == centre && time == static_cast<double>(centre)) continue;
    frames.push_back(frame);
  }
  std::stable_sort(frames.begin(), frames.end(), [centre](std::int64_t a, std::int64_t b) {
    const std::int64_t da = a > centre ? a - centre : centre - a;
    const std::int64_t db = b > centre ? b - centre : centre - b;
    return da != db ? da < db : a < b;
  });
  return frames;
}

double FrameEdgeFillStrength(int distance) {
  const double d = std::fabs(static_cast<double>(distance));
  if (d <= 42.0) return 1.0;
  if (d > 48.0) return 0.0;
  // The ramp's divisor is 7 while it is cut at 48, so it steps from 0.0554 to 0 at 49.
  const double x = std::min((d - 42.0) / 7.0, 1.0);
  return 1.0 - x * x * (3.0 - 2.0 * x);
}

Status ResolveFrameEdgeReference(const EdgeFillRequest& request, EdgeFillFrames& frames,
                                 EdgeFillReference& out) {
  out = EdgeFillReference{};
  const std::span<const Point2d> current = request.landmarks;
  const double w = EdgeFillFaceWidth(current);
  // Same tests as LandmarksClearOfFrameEdge, so unusable landmarks also end as "clear", before the
  // provider is asked for anything.
  if (current.size() < kMinLandmarks || !std::isfinite(w) || !(w > 0.0) ||
      AllInside(current, w, request.width, request.height)) {
    out.reason = "clear";
    return Status::Ok();
  }
  const std::vector<std::int64_t> candidates =
      EdgeFillCandidateFrames(request.time, request.clip_start, request.clip_end);
  if (candidates.empty()) {
    out.reason = "no-candidates";
    return Status::Ok();
  }
  // Computed as in EdgeFillCandidateFrames, so sides and distances refer to the same centre the
  // candidates were sorted around.
  const auto centre =
      static_cast<std::int64_t>(ClampedFrameCenter(request.time, request.clip_start, request.clip_end));
  const auto lo = static_cast<std::int64_t>(std::ceil(request.clip_start));
  const auto hi = static_cast<std::int64_t>(std::floor(request.clip_end));
  const ShotSignatureLookup signatures = [&frames](std::int64_t frame) -> std::optional<ShotSignature> {
    const ShotSignature* s = frames.Signature(frame);
    if (s == nullptr) return std::nullopt;
    return *s;
  };
  // Takes the shot around the centre, not around `frame`, and checks that `frame` falls within it.
  const auto in_shot = [&](std::int64_t frame, std::int64_t lower, std::int64_t upper) {
    const ShotRange shot = ShotAround(centre, lower, upper, lo, hi, signatures, nullptr, kShotThresholds);
    return shot.first <= frame && frame <= shot.last;
  };

  // Walk both sides outwards until one of them reaches a qualifying frame.
  Side sides[2];
  for (Side& side : sides) {
    side.followed = request.detection;
    side.last = centre;
  }
  EdgeFillFace face;
  std::optional<std::int64_t> reference_frame;
  EdgeFillFace reference;
  // Candidates come nearest first, so the sides alternate (centre 100 at a whole time: 96, 104,
  // 92, 108) and the first frame to qualify is the nearest on either side.
  for (const std::int64_t c : candidates) {
    Side& side = sides[c <= centre ? 0 : 1];
    if (!side.active) continue;
    Point2d prediction = FaceBoxCentre(side.followed);
    // Extrapolates the box centre linearly from the last two matches. With matches at 100 (x =
    // 200) and 104 (x = 210), frame 108 gives t = 1 and x = 220; if 108 had no face, 112 gives t =
    // 2 and x = 230. Equal frames occur when the centre itself was the first match, and would
    // divide by zero.
    if (side.tracked && side.last != side.previous) {
      const double t = static_cast<double>(c - side.last) / static_cast<double>(side.last - side.previous);
      prediction = {prediction.x + (prediction.x - side.previous_centre.x) * t,
                    prediction.y + (prediction.y - side.previous_centre.y) * t};
    }
    Step step = Step::kStop;
    if (Status s = Examine(frames, c, side.followed, prediction, face, step); !s.ok()) return s;
    if (step == Step::kNoFace) {
      if (++side.misses >= 2) side.active = false;
      continue;
    }
    if (step == Step::kStop) {
      side.active = false;
      continue;
    }
    side.misses = 0;
    // The old match must be saved before `followed` and `last` are overwritten, or the next
    // prediction would see no motion.
    side.previous_centre = FaceBoxCentre(side.followed);
    side.previous = side.last;
    side.tracked = true;
    side.followed = face.faces[static_cast<std::size_t>(face.selected)];
    side.last = c;
    const double width = EdgeFillFaceWidth(face.landmarks);
    if (face.landmarks.size() < kMinLandmarks || !(width > 0.0) ||
        (std::isfinite(width) && !AllInside(face.landmarks, width, request.width, request.height))) {
      continue;  // still touching the border: keep following it
    }
    // Tested only once a frame qualifies, so frames that still touch the border need no shot
    // signatures. A cut ends this side; the other may still find a frame.
    if (!in_shot(c, std::min(c, centre), std::max(c, centre))) {
      side.active = false;
      continue;
    }
    reference_frame = c;
    // `face` is reused for the neighbours below; Examine resets it first, so its moved-from state
    // is not read.
    reference = std::move(face);
    break;
  }
  if (!reference_frame) {
    out.reason = "no-visible-frame";
    return Status::Ok();
  }
  const std::int64_t c = *reference_frame;
  const auto distance = static_cast<std::int32_t>(std::llabs(c - centre));
  const double distance_strength = FrameEdgeFillStrength(distance);
  std::array<double, 4> fit{};
  double residual = 0.0;
  if (!FitEdgeFillSimilarity(reference.landmarks, current, request.width, request.height, fit, residual)) {
    out.reason = "poor-fit";
    return Status::Ok();
  }

  // Average the pose with the fits of the current frame's neighbours on both sides.
  std::array<double, 4> sum = fit;
  int count = 1;
  const Point2d request_centre = FaceBoxCentre(request.detection);
  // Neighbours count only in pairs at equal distance, so steady motion cancels out: tx of 8, 10
  // and 12 still averages to 10. The first pair that fails ends the loop, which leaves 1, 3 or 5
  // fits.
  for (std::int64_t k = 1; k <= 2; ++k) {
    if (centre - k < lo || centre + k > hi) break;
    if (!in_shot(centre - k, centre - k, centre) || !in_shot(centre + k, centre, centre + k)) break;
    std::array<double, 4> fits[2];
    bool usable = true;
    for (int side = 0; side < 2 && usable; ++side) {
      const std::int64_t frame = side == 0 ? centre - k : centre + k;
      Step step = Step::kStop;
      // The neighbours are at most two frames away, so the request's own box centre serves as the
      // prediction.
      if (Status s = Examine(frames, frame, request.detection, request_centre, face, step); !s.ok()) {
        out = EdgeFillReference{};
        return s;
      }
      double unused = 0.0;
      // The neighbour's residual is discarded; only the current frame's fit rates the reference.
      usable =
          step == Step::kFound && FitEdgeFillSimilarity(reference.landmarks, face.landmarks, request.width,
                                                        request.height, fits[side], unused);
    }
    if (!usable) break;
    // Added only after both fits succeeded, so half a pair never enters the sum.
    for (int i = 0; i < 4; ++i) sum[i] += fits[0][i] + fits[1][i];
    count += 2;
  }

  // Full strength up to a residual of 0.02, fading to none at 0.03, the largest the fit accepts;
  // 0.025 gives q = 0.5.
  const double q = std::clamp((residual - 0.02) / (0.03 - 0.02), 0.0, 1.0);
  const double a = sum[0] / count, b = sum[1] / count, tx = sum[2] / count, ty = sum[3] / count;
  out.valid = true;
  out.reason = "";
  out.frame = c;
  out.identity = reference.identity;
  out.distance = distance;
  out.strength = distance_strength * (1.0 - Smoothstep(q));
  // Averaging a and b separately still yields a similarity, since the matrix keeps the form [a -b;
  // b a].
  out.transform = {a, -b, tx, b, a, ty, 0.0, 0.0, 1.0};
  out.residual = residual;
  out.pose_frames = count;
  return Status::Ok();
}

}  // namespace quorbelix
