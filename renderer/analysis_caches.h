#pragma once
// The renderer's two generation reservation caches: the per-frame temporal analysis that
// tracking and the neighbouring-frame stages share (256 entries), and the per-frame shot
// signatures used for cut detection (4096 entries). Both carry the cache generation as the first
// field of their keys; see generation_reservation_cache.h for the protocol.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "renderer/exchange/render_records.h"
#include "renderer/generation_reservation_cache.h"
#include "temporal/frame_edge_fill_plan.h"
#include "tracking/face_detection.h"
#include "tracking/primitives/shot_signature.h"

namespace quorbelix::native {

struct TemporalCacheKey {
  std::uint64_t generation = 0;
  double time = 0.0;
  std::string identity;  // the frame's content identity
  RenderRect rect;
  double pixel_aspect_ratio = 1.0;
  std::int32_t input_encoding = 0;
  std::int32_t backend = 0;
  std::int32_t device = 0;
  std::uint64_t manifest_fingerprint = 0;
  std::int32_t face = 0;           // 0-based ordinal of the chosen face
  std::array<double, 4> insets{};  // left, right, top, bottom
  std::int32_t version = 5;

  bool operator==(const TemporalCacheKey& other) const;
};

struct TemporalCacheKeyHash {
  std::size_t operator()(const TemporalCacheKey& key) const;
};

// One frame's single-frame analysis, immutable once published.
struct TemporalAnalysisValue {
  double time = 0.0;
  RenderRect rect;
  double pixel_aspect_ratio = 1.0;
  std::vector<FaceDetection> detections;  // every detection in the detectable region
  std::int32_t selected = -1;             // index of the chosen detection
  FaceDetection face;                     // copy of the chosen detection
  std::vector<Point2d> refiner_points;    // 203, in the 224-pixel refiner crop
  std::vector<Point2d> landmarks;         // the same 203 in frame pixels
  CropTransform crop;                     // 512-pixel face crop, quantised
  std::array<double, 32> histogram{};     // luma histogram of a 64 x 36 copy of the frame
  std::uint64_t fingerprint = 0;          // never 0 or 1 once computed
  double confidence = 0.0;                // 0..1
  std::uint64_t eligible = 0;             // faces eligible for selection
  bool landmarks_valid = false;
  std::shared_ptr<const FrameEdgeFillPlan> edge_fill_plan;
};

class TemporalCache
    : public GenerationReservationCache<TemporalCacheKey, TemporalAnalysisValue, TemporalCacheKeyHash> {
 public:
  static constexpr std::uint64_t kCapacity = 256;
  TemporalCache() : GenerationReservationCache(kCapacity) {}
};

struct ShotSignatureKey {
  std::uint64_t generation = 0;
  std::int64_t frame = 0;
  RenderRect rect;
  double pixel_aspect_ratio = 1.0;

  bool operator==(const ShotSignatureKey& other) const;
};

struct ShotSignatureKeyHash {
  std::size_t operator()(const ShotSignatureKey& key) const;
};

// A frame's shot signature with the content identity of the frame it was computed from; the
// signature is the first member, so a pointer to the record points to its signature.
struct ShotSignatureRecord {
  ShotSignature signature;
  std::string identity;
};

class ShotSignatures
    : public GenerationReservationCache<ShotSignatureKey, ShotSignatureRecord, ShotSignatureKeyHash> {
 public:
  static constexpr std::uint64_t kCapacity = 4096;
  ShotSignatures() : GenerationReservationCache(kCapacity) {}

  // The stored signature, or null. Signatures are never waited for: a miss leaves no
  // reservation behind, and its caller computes the signature and publishes it.
  std::shared_ptr<const ShotSignatureRecord> Lookup(const ShotSignatureKey& key);
};

}  // namespace quorbelix::native
