/*
 * Decides when two cached results are interchangeable and when a finished one may be kept.
 * Canonical controls and a source identity are built into a key; the hasher folds that key to pick
 * a bucket, and the equality operators then settle the match field by field. Hash and equality
 * must stay in step: a field missing from the hash only costs collisions, while one missing from
 * equality would hand out a result made under other settings. The remaining functions are
 * stateless checks on kind, finiteness, budget size, fast reuse and publication.
 */
#include "inference/cache/decoded_result_key.h"

#include <bit>
#include <cmath>
#include <functional>
#include <string_view>

namespace quorbelix::inference {
namespace {

// Accumulates one 64-bit state from a sequence of fields. Each step mixes in shifted copies of the
// state so far, so the result depends on the order of the calls as well as on the values.
class HashFold {
 public:
  // The constant makes a zero field count too: the first Add(0) takes the state from 0 to
  // 0x9E3779B97F4A7C15 rather than leaving it at 0. Unsigned arithmetic wraps, so overflow is well
  // defined.
  void Add(std::uint64_t value) { h_ ^= value + 0x9E3779B97F4A7C15ull + (h_ << 6) + (h_ >> 2); }
  // Widens through the signed 64-bit type, so -1 folds as 0xFFFFFFFFFFFFFFFF and distinct inputs
  // stay distinct.
  void Add(std::int32_t value) { Add(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }
  void Add(bool value) { Add(std::uint64_t{value ? 1u : 0u}); }
  // Equal doubles hash equal: both zeros as 0, every other value by its bits.
  void Add(double value) { Add(value == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(value)); }
  // std::hash promises equal results only within one run of the program, so key hashes must not be
  // stored or compared across processes.
  void Add(const std::string& text) {
    Add(static_cast<std::uint64_t>(std::hash<std::string_view>{}(std::string_view(text))));
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0;
};

// Compares bit patterns, so +0 and -0 count as different here, unlike in the identities. Keys must
// therefore carry canonical controls, as MakeDecodedResultCacheKey stores them, or equal-looking
// settings would miss each other.
bool ControlsBitwiseEqual(const QuorbelixParameters& a, const QuorbelixParameters& b) {
  for (const FaceControlMember member : kFaceControlMembers) {
    if (std::bit_cast<std::uint64_t>(a.*member) != std::bit_cast<std::uint64_t>(b.*member)) return false;
  }
  return true;
}

bool Finite(std::initializer_list<double> values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

bool DecodedResultSourceIdentity::operator==(const DecodedResultSourceIdentity& o) const {
  // The && chain stops at the first difference, so the cheap integer and length tests spare most
  // text comparisons. The doubles have no tolerance: frame 12.0 and frame 12.0000001 are different
  // sources.
  return source_fingerprint == o.source_fingerprint && source_identity.size() == o.source_identity.size() &&
         source_identity == o.source_identity && prepared_source_identity == o.prepared_source_identity &&
         frame_time == o.frame_time && downsample_x == o.downsample_x && downsample_y == o.downsample_y &&
         render_rect == o.render_rect && component_count == o.component_count &&
         input_encoding == o.input_encoding && resolved_backend == o.resolved_backend &&
         resolved_device == o.resolved_device && input_image_value == o.input_image_value &&
         temporal_consistency == o.temporal_consistency && temporal_radius == o.temporal_radius &&
         model_set_fingerprint == o.model_set_fingerprint && temporal_fingerprint == o.temporal_fingerprint;
}

// Every setting is compared whatever the kind flags say. Even a plain decode is found again only
// if these fields held the same values at publish and at lookup.
bool CompletedResultIdentity::operator==(const CompletedResultIdentity& o) const {
  return completed == o.completed && detail_consistency == o.detail_consistency &&
         detail_consistency_radius == o.detail_consistency_radius &&
         uhd_detail_reprojection == o.uhd_detail_reprojection &&
         uhd_detail_temporal_denoise == o.uhd_detail_temporal_denoise &&
         uhd_denoise_radius == o.uhd_denoise_radius && uhd_detail_strength == o.uhd_detail_strength &&
         temporal_fingerprint == o.temporal_fingerprint && generated_detail == o.generated_detail &&
         generated_pack_identity == o.generated_pack_identity && generated == o.generated &&
         generated_model == o.generated_model && reference == o.reference &&
         uhd_mouth_pixels == o.uhd_mouth_pixels && uhd_eye_pixels == o.uhd_eye_pixels &&
         mouth_motion_smoothing == o.mouth_motion_smoothing &&
         eye_motion_smoothing == o.eye_motion_smoothing &&
         feature_geometry_radius == o.feature_geometry_radius && motion_blur == o.motion_blur &&
         motion_shutter_fraction == o.motion_shutter_fraction && keyframe_share == o.keyframe_share &&
         keyframe_interval == o.keyframe_interval && keyframe_offset == o.keyframe_offset &&
         first_keyframe_offset == o.first_keyframe_offset && last_keyframe_offset == o.last_keyframe_offset &&
         keyframe_shares_fingerprint == o.keyframe_shares_fingerprint &&
         keyframe_region == o.keyframe_region && keyframe_region_expand == o.keyframe_region_expand &&
         keyframe_region_softness == o.keyframe_region_softness && reference_mode == o.reference_mode &&
         automatic_mouth_source == o.automatic_mouth_source && frame_edge_fill == o.frame_edge_fill &&
         plate_grain_mix == o.plate_grain_mix &&
         automatic_placement_softness == o.automatic_placement_softness &&
         temporal_stabilize == o.temporal_stabilize;
}

bool DecodedResultCacheKey::operator==(const DecodedResultCacheKey& o) const {
  // The source goes first because its fingerprint is the likeliest to differ; the loop over the
  // controls runs only once everything else has matched.
  return source == o.source && key_version == o.key_version && public_dimension == o.public_dimension &&
         native_dimension == o.native_dimension && tier == o.tier && backend == o.backend &&
         graph_identity == o.graph_identity && runtime_identity == o.runtime_identity &&
         precision == o.precision && preprocessing_abi == o.preprocessing_abi && completed == o.completed &&
         ControlsBitwiseEqual(controls, o.controls);
}

// With several flags set the earliest test wins: generated and reference together read as
// kGenerated. KindFlagCount returns 2 for that key, which is how such a mix can be told from a
// proper one.
DecodedResultKind KindOf(const DecodedResultCacheKey& key) {
  const CompletedResultIdentity& c = key.completed;
  if (c.completed) return DecodedResultKind::kCompleted;
  if (c.generated) return DecodedResultKind::kGenerated;
  if (c.generated_model) return DecodedResultKind::kGeneratedModel;
  if (c.reference) return DecodedResultKind::kReference;
  return DecodedResultKind::kDecoded;
}

int KindFlagCount(const CompletedResultIdentity& identity) {
  return int{identity.completed} + int{identity.generated} + int{identity.generated_model} +
         int{identity.reference};
}

// Stricter than self-equality needs. Only a NaN in an identity double stops a key from equalling
// itself; infinities and non-finite controls are turned down as well. A double added to either
// identity must also be added to this list.
bool DecodedResultKeyIsFinite(const DecodedResultCacheKey& key) {
  const DecodedResultSourceIdentity& s = key.source;
  const CompletedResultIdentity& c = key.completed;
  if (!Finite({s.frame_time, s.downsample_x, s.downsample_y, s.input_image_value, c.uhd_detail_strength,
               c.mouth_motion_smoothing, c.eye_motion_smoothing, c.motion_shutter_fraction, c.keyframe_share,
               c.keyframe_region_expand, c.keyframe_region_softness, c.plate_grain_mix,
               c.automatic_placement_softness})) {
    return false;
  }
  for (const FaceControlMember member : kFaceControlMembers) {
    if (!std::isfinite(key.controls.*member)) return false;
  }
  return true;
}

std::uint64_t DecodedResultCacheKeyHasher::operator()(const DecodedResultCacheKey& key) const {
  HashFold h;
  const DecodedResultSourceIdentity& s = key.source;
  h.Add(s.source_fingerprint);
  h.Add(s.source_identity);
  h.Add(s.prepared_source_identity);
  h.Add(s.frame_time);
  h.Add(s.downsample_x);
  h.Add(s.downsample_y);
  // Each edge is folded separately and in order, so rectangles with the same edges in swapped
  // places normally hash apart.
  for (const std::int32_t edge : s.render_rect) h.Add(edge);
  h.Add(s.component_count);
  h.Add(s.input_encoding);
  h.Add(s.resolved_backend);
  h.Add(s.resolved_device);
  h.Add(s.input_image_value);
  h.Add(s.temporal_consistency);
  h.Add(s.temporal_radius);
  h.Add(s.model_set_fingerprint);
  h.Add(s.temporal_fingerprint);

  h.Add(key.key_version);
  h.Add(key.public_dimension);
  h.Add(key.native_dimension);
  h.Add(key.tier);
  h.Add(key.backend);
  h.Add(key.graph_identity);
  h.Add(key.runtime_identity);
  h.Add(key.precision);
  h.Add(key.preprocessing_abi);

  const CompletedResultIdentity& c = key.completed;
  h.Add(c.completed);
  h.Add(c.detail_consistency);
  h.Add(c.detail_consistency_radius);
  h.Add(c.uhd_detail_reprojection);
  h.Add(c.uhd_detail_temporal_denoise);
  h.Add(c.uhd_denoise_radius);
  h.Add(c.uhd_detail_strength);
  h.Add(c.temporal_fingerprint);
  h.Add(c.generated_detail);
  h.Add(c.generated);
  h.Add(c.generated_model);
  h.Add(c.reference);
  h.Add(c.uhd_mouth_pixels);
  h.Add(c.automatic_mouth_source);
  h.Add(c.frame_edge_fill);
  h.Add(c.plate_grain_mix);
  h.Add(c.automatic_placement_softness);
  h.Add(c.temporal_stabilize);
  h.Add(c.uhd_eye_pixels);
  h.Add(c.mouth_motion_smoothing);
  h.Add(c.eye_motion_smoothing);
  h.Add(c.feature_geometry_radius);
  h.Add(c.motion_blur);
  h.Add(c.motion_shutter_fraction);
  h.Add(c.keyframe_share);
  h.Add(c.keyframe_interval);
  h.Add(c.keyframe_offset);
  h.Add(c.first_keyframe_offset);
  h.Add(c.last_keyframe_offset);
  h.Add(c.keyframe_shares_fingerprint);
  h.Add(c.keyframe_region);
  h.Add(c.keyframe_region_expand);
  h.Add(c.keyframe_region_softness);
  h.Add(c.reference_mode);
  h.Add(c.generated_pack_identity);

  // The controls by their raw bits, as they compare.
  for (const FaceControlMember member : kFaceControlMembers)
    h.Add(std::bit_cast<std::uint64_t>(key.controls.*member));
  // Masking happens after the whole fold. A mask of 0 puts every key on hash 0, and lookups then
  // rest on equality alone.
  return h.value() & mask;
}

Status MakeDecodedResultCacheKey(const DecodedResultSourceIdentity& source,
                                 const QuorbelixParameters& controls, DecodedResultCacheKey& out) {
  QuorbelixParameters canonical;
  Status status = CanonicalizeQuorbelixParameters(controls, canonical);
  if (!status.ok()) return status;
  // Built in a local and moved out last, so a failed canonicalisation or a throwing text copy
  // leaves the caller's key as it was. Tier, backend and the completed-result settings keep their
  // defaults, so a caller wanting another kind sets them afterwards.
  DecodedResultCacheKey key;
  key.source = source;
  key.controls = canonical;
  out = std::move(key);
  return Status::Ok();
}

bool PreparedResultFastLookupIdentity::operator==(const PreparedResultFastLookupIdentity& o) const {
  return source_fingerprint == o.source_fingerprint && source_identity.size() == o.source_identity.size() &&
         source_identity == o.source_identity && frame_time == o.frame_time &&
         downsample_x == o.downsample_x && downsample_y == o.downsample_y && render_rect == o.render_rect &&
         component_count == o.component_count && input_encoding == o.input_encoding &&
         input_image_value == o.input_image_value && temporal_consistency == o.temporal_consistency &&
         temporal_radius == o.temporal_radius && temporal_fingerprint == o.temporal_fingerprint &&
         model_set_identity == o.model_set_identity;
}

bool PreparedResultFastLookupMatches(const PreparedResultFastLookupIdentity& candidate,
                                     const PreparedResultFastLookupIdentity& request) {
  // Testing the candidate alone is enough, since equality has already shown that the request holds
  // the same values.
  return candidate == request && candidate.temporal_consistency == 0 && candidate.temporal_radius == 0 &&
         candidate.temporal_fingerprint == 0 && !candidate.source_identity.empty() &&
         candidate.model_set_identity != 0;
}

bool CanBypassRuntimeForDecodedHit(bool allowed, double uhd_detail_strength) {
  return uhd_detail_strength == 0.0 ? allowed : false;
}

Status DecodedResultCacheBytesForMegabytes(std::int32_t megabytes, std::uint64_t& bytes) {
  // The unsigned cast folds both bounds into one test: -1 becomes 4294967295 and fails the upper
  // limit.
  const auto count = static_cast<std::uint32_t>(megabytes);
  if (count > 2048u) {
    return Status::Error(StatusCode::kInvalidArgument, "Decoded result cache must be between 0 and 2048 MiB");
  }
  // Widened before multiplying, since 2048 MiB is 2147483648 bytes, one more than a signed 32-bit
  // integer holds. A count of 0 is accepted and gives a budget of 0 bytes.
  bytes = std::uint64_t{count} * 1048576u;
  return Status::Ok();
}

// The order decides which reason is reported: a cancelled computation from an outdated generation
// answers 1, not 4. A default-constructed context answers 4, because both currency flags start
// false and must be set on purpose before anything is retained.
std::uint32_t EvaluateDecodedResultPublication(const DecodedResultPublicationContext& context) {
  if (context.status_code == 1) return 1;
  if (context.status_code != 0) return 2;
  if (context.render_cancelled) return 3;
  if (!context.generation_current) return 4;
  if (!context.epoch_current) return 5;
  return 0;
}

}  // namespace quorbelix::inference
