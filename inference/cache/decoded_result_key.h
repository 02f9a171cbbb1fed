#pragma once
// The exact key of the decoded-result cache and the small pure rules around it.
//
// A key says which source frame in which render context a result belongs to
// (DecodedResultSourceIdentity), which decoder made it (nine descriptor fields), with which 25
// canonical face controls, and, for every kind but the plain decode, under which operational
// settings (CompletedResultIdentity). Two keys match only when every field is equal.
//
// Equality: integers, flags and 64-bit values by value, texts by length and bytes, the doubles of
// the identities by floating-point equality (NaN never matches, +0 matches -0), the face controls
// by their 64-bit patterns. The 64-bit fingerprint is compared first, then the text length, so
// unequal keys are told apart after one comparison in almost every case. A key holding a
// non-finite double never equals even itself; the cache refuses such keys (DecodedResultKeyIsFinite).
//
// Hash: the fields folded in a fixed order (not the field order) with the golden-ratio combine;
// a double that equals zero hashes as 0, so +0 and -0 hash alike as they compare alike.
//
// Everything here is pure and reentrant; nothing allocates but key copies and failure messages.

#include <array>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "inference/liveportrait/face_controls.h"

namespace quorbelix::inference {

struct DecodedResultSourceIdentity {
  std::uint64_t source_fingerprint = 0;  // content identity of the source
  std::string source_identity;           // identity text; every payload kind requires it
  std::uint64_t prepared_source_identity = 0;
  double frame_time = 0.0;  // frame number in the host's frame clock
  double downsample_x = 1.0;
  double downsample_y = 1.0;
  std::array<std::int32_t, 4> render_rect{};  // left, top, right, bottom
  std::int32_t component_count = 0;           // 3 or 4
  std::int32_t input_encoding = 0;
  std::int32_t resolved_backend = 0;
  std::int32_t resolved_device = 0;
  double input_image_value = 1.0;
  std::int32_t temporal_consistency = 0;
  std::int32_t temporal_radius = 0;
  std::uint64_t model_set_fingerprint = 0;
  std::uint64_t temporal_fingerprint = 0;  // fold of the temporal analyses used; 0 when none

  bool operator==(const DecodedResultSourceIdentity& other) const;
};

struct CompletedResultIdentity {
  bool completed = false;  // kind flag: completed face
  std::int32_t detail_consistency = 0;
  std::int32_t detail_consistency_radius = 0;
  std::int32_t uhd_detail_reprojection = 0;
  std::int32_t uhd_detail_temporal_denoise = 0;
  std::int32_t uhd_denoise_radius = 0;
  double uhd_detail_strength = 0.0;
  std::uint64_t temporal_fingerprint = 0;
  std::int32_t generated_detail = 0;
  std::string generated_pack_identity;
  bool generated = false;        // kind flag: generated-detail image
  bool generated_model = false;  // kind flag: generated-feature model residual
  bool reference = false;        // kind flag: reference decode
  std::int32_t uhd_mouth_pixels = 0;
  std::int32_t uhd_eye_pixels = 0;
  double mouth_motion_smoothing = 0.0;
  double eye_motion_smoothing = 0.0;
  std::int32_t feature_geometry_radius = 0;
  std::int32_t motion_blur = 0;
  double motion_shutter_fraction = 0.0;
  double keyframe_share = 0.0;
  std::int32_t keyframe_interval = 0;
  std::int32_t keyframe_offset = 0;
  std::int32_t first_keyframe_offset = 0;
  std::int32_t last_keyframe_offset = 0;
  std::uint64_t keyframe_shares_fingerprint = 0;
  std::int32_t keyframe_region = 0;
  double keyframe_region_expand = 0.0;
  double keyframe_region_softness = 0.0;
  std::int32_t reference_mode = 0;
  std::int32_t automatic_mouth_source = 0;
  std::int32_t frame_edge_fill = 0;
  double plate_grain_mix = 0.0;
  double automatic_placement_softness = 0.0;
  std::int32_t temporal_stabilize = 1;

  bool operator==(const CompletedResultIdentity& other) const;
};

struct DecodedResultCacheKey {
  DecodedResultSourceIdentity source;
  // The decoder-descriptor fields (tier in the decoder's numbering: 0 full, 1 preview, 2 economy).
  std::int32_t key_version = 1;
  std::int32_t public_dimension = 512;
  std::int32_t native_dimension = 512;
  std::int32_t tier = 0;
  std::int32_t backend = 0;  // 0 ONNX Runtime, 1 MLX
  std::uint64_t graph_identity = 1;
  std::uint64_t runtime_identity = 1;
  std::int32_t precision = 0;
  std::int32_t preprocessing_abi = 1;
  QuorbelixParameters controls;  // canonical: finite, clamped, no -0
  CompletedResultIdentity completed;

  bool operator==(const DecodedResultCacheKey& other) const;
};

// The kinds of result a key stands for, read from its four kind flags.
enum class DecodedResultKind { kDecoded, kCompleted, kGenerated, kGeneratedModel, kReference };

// The kind of the first flag set in the order completed, generated, generated model, reference;
// kDecoded when none is.
DecodedResultKind KindOf(const DecodedResultCacheKey& key);
// How many of the four kind flags are set (at most one in a valid key).
int KindFlagCount(const CompletedResultIdentity& identity);

// True when every double of the key is finite, so that the key equals itself.
bool DecodedResultKeyIsFinite(const DecodedResultCacheKey& key);

// The index's hasher: the key folded in the fixed hash order, ANDed with the mask.
struct DecodedResultCacheKeyHasher {
  std::uint64_t mask = ~std::uint64_t{0};
  std::uint64_t operator()(const DecodedResultCacheKey& key) const;
};

// Canonicalises the controls and builds a key from the whole source identity, the descriptor
// fields at their defaults and a default completed-result identity. A control that is NaN or
// infinite answers code 7 "A control contains NaN or infinity" and leaves out untouched.
Status MakeDecodedResultCacheKey(const DecodedResultSourceIdentity& source,
                                 const QuorbelixParameters& controls, DecodedResultCacheKey& out);

// The identity by which the renderer reuses a prepared source without a full key.
struct PreparedResultFastLookupIdentity {
  std::uint64_t source_fingerprint = 0;
  std::string source_identity;
  double frame_time = 0.0;
  double downsample_x = 1.0;
  double downsample_y = 1.0;
  std::array<std::int32_t, 4> render_rect{};
  std::int32_t component_count = 0;
  std::int32_t input_encoding = 0;
  double input_image_value = 1.0;
  std::int32_t temporal_consistency = 0;
  std::int32_t temporal_radius = 0;
  std::uint64_t temporal_fingerprint = 0;
  std::uint64_t model_set_identity = 0;  // never 0 for a loaded model set

  bool operator==(const PreparedResultFastLookupIdentity& other) const;
};

// True only when the candidate equals the request and, in the candidate, no temporal analysis
// takes part (consistency, radius and fingerprint all 0), the identity text is not empty and the
// model-set identity is not 0.
bool PreparedResultFastLookupMatches(const PreparedResultFastLookupIdentity& candidate,
                                     const PreparedResultFastLookupIdentity& request);

// A decoded hit may skip model readiness only when no UHD detail work follows: allowed when the
// strength equals zero (either sign), false otherwise (NaN included).
bool CanBypassRuntimeForDecodedHit(bool allowed, double uhd_detail_strength);

// 0 to 2048 MiB (the count read as unsigned) gives bytes = megabytes x 1 MiB; anything else
// answers code 7 "Decoded result cache must be between 0 and 2048 MiB", bytes untouched.
Status DecodedResultCacheBytesForMegabytes(std::int32_t megabytes, std::uint64_t& bytes);

struct DecodedResultPublicationContext {
  std::uint32_t status_code = 0;  // how the computation ended: 0 success, 1 cancelled, else failed
  bool render_cancelled = false;  // the host cancelled the render
  bool generation_current = false;
  bool epoch_current = false;
};

// Verdicts: 0 publish; 1 cancelled; 2 failed; 3 render cancelled; 4 obsolete edit generation;
// 5 cache epoch changed; 6 (reported by the decode and completed publishes) payload or key
// refused; 7 (reported by the completed publish) no room: the budget, or protected neighbours.
struct DecodedResultPublicationRejection {
  std::uint32_t verdict = 0;
};

inline constexpr std::uint32_t kPublicationRefusedPayload = 6;
inline constexpr std::uint32_t kPublicationRefusedRoom = 7;

// The first rule that applies, in the verdict order above (1 to 5), else 0.
std::uint32_t EvaluateDecodedResultPublication(const DecodedResultPublicationContext& context);

}  // namespace quorbelix::inference
