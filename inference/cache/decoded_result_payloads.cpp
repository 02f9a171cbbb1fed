/*
 * Decides whether a result may be stored under a cache key and computes the bytes charged for the
 * entry. Each payload type has one validator, tied to a kind flag in the key's completed identity;
 * a plain decode requires that no flag is set. The validators share the small range, size and
 * finiteness helpers, and the reference validator runs the plain-decode rules on a copy of the
 * key. The byte functions start from one key charge and chain array capacities through a
 * saturating counter. Nothing is kept between calls.
 */
#include "inference/cache/decoded_result_payloads.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/all_finite.h"

namespace quorbelix::inference {
namespace {

constexpr std::size_t kCrop = 512;
constexpr std::size_t kCropPixels = kCrop * kCrop;
constexpr std::size_t kVisibilityValues = 64 * 64;
constexpr std::size_t kLandmarkCount = 203;
// Three float weights meant to add up to one can round slightly above it. The slack is eight float
// steps above 1, since the spacing there is 2^-23.
constexpr float kPullWeightSumLimit = 1.0f + 0x1p-20f;  // 1 + 2^-20, compared in single precision

// NaN fails both comparisons, so this also rejects non-finite values. An empty vector passes.
bool AllInUnitRange(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}
bool InRange(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }
// The cast turns a negative value into a large unsigned one, so a single comparison checks both
// ends: -1 becomes 4294967295 and is refused.
bool AtMost(std::int32_t v, std::uint32_t high) { return static_cast<std::uint32_t>(v) <= high; }
// Widens before multiplying, so the product is not formed in 32 bits. A side of 512 gives 786,432.
std::size_t Square3(std::int64_t side) {
  return static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 3u;
}

// Empty, or exactly 203 points with finite coordinates.
bool LandmarksValid(const std::vector<Point2d>& points) {
  if (points.empty()) return true;
  if (points.size() != kLandmarkCount) return false;
  return std::all_of(points.begin(), points.end(),
                     [](const Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}
// Empty, or exactly 512 x 512 values in 0..1.
bool CropMaskValid(const std::vector<float>& mask) {
  return mask.empty() || (mask.size() == kCropPixels && AllInUnitRange(mask));
}

// Ties each preprocessing ABI to the descriptor fields it may appear with. ABI 1 only limits the
// precision and leaves the other fields to the caller's own checks; the other listed ABIs pin all
// five. For example, ABI 3 passes with precision 2, tier 2, backend 1, native 128 and public 256,
// but not with native 256. An unlisted ABI such as 7 is refused.
bool DescriptorCombinationAllowed(const DecodedResultCacheKey& k) {
  const auto is = [](std::int32_t v, std::int32_t a) { return v == a; };
  switch (k.preprocessing_abi) {
    case 1: return k.precision == 0 || k.precision == 1;
    case 2:
    case 6:
    case 9:
      return is(k.precision, 2) && is(k.tier, 1) && is(k.backend, 1) && is(k.native_dimension, 256) &&
             is(k.public_dimension, 256);
    case 3:
      return is(k.precision, 2) && is(k.tier, 2) && is(k.backend, 1) && is(k.native_dimension, 128) &&
             is(k.public_dimension, 256);
    case 4:
    case 8:
      return is(k.precision, 0) && is(k.tier, 1) && is(k.backend, 0) && is(k.native_dimension, 256) &&
             is(k.public_dimension, 256);
    case 5:
      return is(k.precision, 0) && is(k.tier, 2) && is(k.backend, 0) && is(k.native_dimension, 128) &&
             is(k.public_dimension, 256);
    default: return false;
  }
}

// The decoded-payload rules without the kind flags, for the reference payload's embedded decode
// (checked under a key whose completed-result identity is at its defaults).
bool DecodeMatchesKey(const DecodedResultCacheKey& key, const LivePortraitDecodeResult& r) {
  if (key.key_version != 1) return false;
  if (key.public_dimension != 256 && key.public_dimension != 512) return false;
  if (key.native_dimension != 128 && key.native_dimension != 256 && key.native_dimension != 512) return false;
  if (!AtMost(key.tier, 2) || !AtMost(key.backend, 1) || key.graph_identity == 0 ||
      key.runtime_identity == 0) {
    return false;
  }
  if (!DescriptorCombinationAllowed(key) || key.source.source_identity.empty()) return false;
  // The public side was limited to 256 or 512 above, so the expected colour size is 196,608 or
  // 786,432 values.
  if (r.rgb.size() != Square3(key.public_dimension) || r.visibility.size() != kVisibilityValues) return false;
  // The decode carries its own copy of the descriptor. Each field has to match, or a decode from
  // another graph or runtime could be served under this key.
  if (r.public_dimension != key.public_dimension || r.native_dimension != key.native_dimension ||
      r.backend != key.backend || r.tier != key.tier || r.graph_identity != key.graph_identity ||
      r.runtime_identity != key.runtime_identity || r.precision != key.precision ||
      r.preprocessing_abi != key.preprocessing_abi) {
    return false;
  }
  return AllFinite(r.rgb) && AllFinite(r.visibility);
}

// The two radii have only a lower bound here; the other settings are bounded at both ends, and a
// NaN in a fractional setting is refused by InRange.
bool CompletedIdentityInRange(const CompletedResultIdentity& c) {
  return AtMost(c.detail_consistency, 2) && c.detail_consistency_radius >= 0 &&
         AtMost(c.uhd_detail_reprojection, 2) && AtMost(c.uhd_detail_temporal_denoise, 3) &&
         c.uhd_denoise_radius >= 0 && InRange(c.uhd_detail_strength, 0.0, 1.0) &&
         AtMost(c.generated_detail, 1) && AtMost(c.uhd_mouth_pixels, 1) && AtMost(c.uhd_eye_pixels, 1) &&
         InRange(c.mouth_motion_smoothing, 0.0, 100.0) && InRange(c.eye_motion_smoothing, 0.0, 100.0) &&
         AtMost(c.feature_geometry_radius, 4) && AtMost(c.motion_blur, 2) &&
         InRange(c.motion_shutter_fraction, 0.0, 1.0) && InRange(c.keyframe_share, 0.0, 1.0) &&
         AtMost(c.keyframe_interval, 12) && AtMost(c.keyframe_offset, 11) && c.first_keyframe_offset >= -48 &&
         c.first_keyframe_offset <= 48 && c.last_keyframe_offset >= c.first_keyframe_offset &&
         c.last_keyframe_offset <= 48 && AtMost(c.keyframe_region, 3) &&
         InRange(c.keyframe_region_expand, 0.0, 50.0) && InRange(c.keyframe_region_softness, 0.0, 25.0) &&
         InRange(c.plate_grain_mix, 0.0, 1.0) && InRange(c.automatic_placement_softness, 0.0, 8.0);
}

// A 10-float record's weights at 2, 8 and 9 each in 0..1 with a sum of at most 1 + 2^-20; a
// 6-float record's weight at 2 in 0..1. Every value finite.
bool PullFieldValid(const std::vector<float>& field) {
  // The record width is inferred from the total length: 2,621,440 floats mean ten per pixel,
  // 1,572,864 mean six. Any other length, including zero, falls through to false, so callers must
  // skip an absent field.
  if (field.size() == kCropPixels * 10) {
    for (std::size_t i = 0; i < field.size(); i += 10) {
      const float* r = field.data() + i;
      // This has to come before the range test below, because a NaN weight would pass comparisons
      // of the form a < 0 or a > 1.
      for (int k = 0; k < 10; ++k) {
        if (!std::isfinite(r[k])) return false;
      }
      const float a = r[2], b = r[8], c = r[9];
      if (a < 0.0f || a > 1.0f || b < 0.0f || b > 1.0f || c < 0.0f || c > 1.0f) return false;
      const float sum = a + b + c;
      // Weights 0.5, 0.5 and 0.25 each lie in range but sum to 1.25 and are refused here.
      if (!(sum <= kPullWeightSumLimit)) return false;
    }
    return true;
  }
  if (field.size() == kCropPixels * 6) {
    for (std::size_t i = 0; i < field.size(); i += 6) {
      const float* r = field.data() + i;
      for (int k = 0; k < 6; ++k) {
        if (!std::isfinite(r[k])) return false;
      }
      if (r[2] < 0.0f || r[2] > 1.0f) return false;
    }
    return true;
  }
  return false;
}

// Saturating byte counts.
class ByteCount {
 public:
  ByteCount& Add(std::uint64_t bytes) {
    // Compares against the remaining room instead of adding first, because an unsigned sum would
    // wrap to a small number and undercharge the entry.
    total_ = bytes > kMax - total_ ? kMax : total_ + bytes;
    return *this;
  }
  template <typename T, typename A>
  ByteCount& Capacity(const std::vector<T, A>& values) {
    // The division tests whether capacity times element size would overflow before the product is
    // formed.
    const std::uint64_t capacity = values.capacity();
    return Add(capacity > kMax / sizeof(T) ? kMax : capacity * sizeof(T));
  }
  std::uint64_t value() const { return total_; }

 private:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total_ = 0;
};

// Raising each capacity to at least 22 gives short texts one fixed charge, whatever smaller inline
// capacity the string type reports. With two short texts the result is 1456 + 4 * 22 = 1,544
// bytes.
ByteCount Base(const DecodedResultCacheKey& key) {
  constexpr std::uint64_t kShortText = 22;
  const std::uint64_t s = std::max<std::uint64_t>(key.source.source_identity.capacity(), kShortText);
  const std::uint64_t c =
      std::max<std::uint64_t>(key.completed.generated_pack_identity.capacity(), kShortText);
  ByteCount bytes;
  bytes.Add(1456).Add(s).Add(s).Add(c).Add(c);  // the key is held twice
  return bytes;
}

}  // namespace

bool IsDecodedResultCachePayloadValid(const DecodedResultCacheKey& key,
                                      const LivePortraitDecodeResult& result) {
  // All payload kinds share the key type, so a key marked for another kind must not hold a plain
  // decode.
  return KindFlagCount(key.completed) == 0 && DecodeMatchesKey(key, result);
}

// Works from cheap to costly: key fields, then array sizes and flags, then the embedded decode's
// descriptor, and finally the scans over whole arrays. A new size rule belongs before the value
// scans, some of which rely on it.
bool IsCompletedResultCachePayloadValid(const DecodedResultCacheKey& key, const CompletedFaceResult& r) {
  const CompletedResultIdentity& c = key.completed;
  if (key.key_version != 1 || key.public_dimension != 512 || key.native_dimension != 512 || key.tier != 0) {
    return false;
  }
  if (!c.completed || c.generated || c.generated_model || c.reference || key.source.source_identity.empty()) {
    return false;
  }
  // The descriptor table is not consulted on this path; ABI 1 with precision 0 or 1 is the same
  // rule that table applies to ABI 1.
  if (!AtMost(key.backend, 1) || key.preprocessing_abi != 1 || !AtMost(key.precision, 1)) return false;
  if (!CompletedIdentityInRange(c)) return false;

  // The output side comes from the payload because the key fixes its public side at 512, while a
  // finished face may reach 2048.
  const std::int64_t e = r.decode.public_dimension;
  const bool pull = !r.source_pull_field.empty();
  // Shapes and flags first.
  if (!r.motion_velocity.empty() && (r.motion_velocity.size() != kCropPixels * 2 || r.has_uhd_detail ||
                                     !std::isfinite(r.motion_shutter_fraction) ||
                                     !(r.motion_shutter_fraction > 0.0) || r.motion_shutter_fraction > 1.0)) {
    return false;
  }
  if (!LandmarksValid(r.landmarks)) return false;
  if (!r.uhd_detail_rgb.empty() &&
      (r.uhd_detail_rgb.size() != kCropPixels * 3 || !r.has_uhd_detail ||
       !std::isfinite(r.uhd_registration_x) || !std::isfinite(r.uhd_registration_y))) {
    return false;
  }
  if (r.region_mask_present == 1 && (!r.has_uhd_detail || !pull)) return false;
  // A generated image needs the setting switched on, a pack identity and a pull field. The image
  // may also be absent with the setting on, but never present with it off.
  if (c.generated_detail == 1) {
    if (c.generated_pack_identity.empty()) return false;
    if (!r.generated_rgb.empty() && (!pull || r.generated_rgb.size() != Square3(e))) return false;
  } else if (!r.generated_rgb.empty()) {
    return false;
  }
  // The generated-image size test above may already have used a side outside this range. Its
  // arithmetic is unsigned, so it cannot overflow into undefined behaviour, and such a side is
  // refused here.
  if (e < 512 || e > 2048) return false;
  // UHD detail needs a non-zero reprojection setting, and a strength above zero unless a pull
  // field is present. Without it the strength must be zero and the side exactly 512, so a 1024
  // face without the flag is refused.
  if (r.has_uhd_detail) {
    if (c.uhd_detail_reprojection == 0) return false;
    if (c.uhd_detail_strength == 0.0 && !pull) return false;
  } else if (c.uhd_detail_strength != 0.0 || e != 512) {
    return false;
  }
  const LivePortraitDecodeResult& d = r.decode;
  if (d.native_dimension != 512 || d.tier != 0 || d.backend != key.backend || d.graph_identity == 0 ||
      d.runtime_identity == 0 || d.graph_identity != key.graph_identity ||
      d.runtime_identity != key.runtime_identity || d.precision != key.precision ||
      d.preprocessing_abi != 1) {
    return false;
  }
  // The decode's colour may be left out only when a pull field is present. Otherwise it must fill
  // the output side: 3,145,728 values for 1024.
  if (!(d.rgb.size() == Square3(e) || (d.rgb.empty() && pull))) return false;
  if (d.visibility.size() != kVisibilityValues) return false;
  if (!r.face_mask.empty() && r.face_mask.size() != kCropPixels) return false;
  if (pull) {
    if (!r.has_uhd_detail) return false;
    if (r.source_pull_field.size() != kCropPixels * 10 && r.source_pull_field.size() != kCropPixels * 6)
      return false;
    // Separate detail colour is accepted only alongside a pull field, and then at the full output
    // side.
    if (!r.detail_rgb.empty() && r.detail_rgb.size() != Square3(e)) return false;
  } else if (!r.detail_rgb.empty()) {
    return false;
  }
  if (r.region_mask_present == 1 && !CropMaskValid(r.region_mask)) return false;

  // Values last.
  if (pull && !PullFieldValid(r.source_pull_field)) return false;
  if (!r.uhd_detail_rgb.empty() && !AllFinite(r.uhd_detail_rgb)) return false;
  // The face mask's length was settled above, so only its values remain; an empty mask passes.
  return AllFinite(d.rgb) && AllFinite(d.visibility) && AllFinite(r.detail_rgb) &&
         AllFinite(r.generated_rgb) && AllFinite(r.motion_velocity) && AllInUnitRange(r.face_mask);
}

bool IsGeneratedResultCachePayloadValid(const DecodedResultCacheKey& key, const GeneratedDetailResult& r) {
  const CompletedResultIdentity& c = key.completed;
  if (!c.generated || c.completed || c.generated_model || c.reference) return false;
  if (c.generated_detail != 1 || c.generated_pack_identity.empty() || key.source.source_identity.empty())
    return false;
  if (r.dimension < 512 || r.dimension > 2048 || r.dimension != key.native_dimension) return false;
  // An empty image is a storable outcome, but its dimension must still be in range and equal the
  // key's native side.
  if (r.rgb.empty()) return true;
  return r.rgb.size() == Square3(r.dimension) && AllFinite(r.rgb);
}

bool IsGeneratedModelResultCachePayloadValid(const DecodedResultCacheKey& key,
                                             const GeneratedFeatureModelResult& result) {
  const CompletedResultIdentity& c = key.completed;
  if (!c.generated_model || c.completed || c.generated || c.reference) return false;
  if (c.generated_detail != 1 || c.generated_pack_identity.empty() || key.source.source_identity.empty())
    return false;
  // The payload describes its own rectangle, so no key dimension is compared with it.
  return IsGeneratedFeatureModelResultValid(result);
}

bool IsReferenceResultCachePayloadValid(const DecodedResultCacheKey& key, const ReferenceDecodeResult& r) {
  const CompletedResultIdentity& c = key.completed;
  if (!c.reference || c.completed || c.generated || c.generated_model) return false;
  if (!AtMost(c.uhd_mouth_pixels, 1) || !AtMost(c.uhd_eye_pixels, 1) ||
      !InRange(c.mouth_motion_smoothing, 0, 100) || !InRange(c.eye_motion_smoothing, 0, 100) ||
      !AtMost(c.feature_geometry_radius, 4) || key.source.source_identity.empty() ||
      !AtMost(c.reference_mode, 4)) {
    return false;
  }
  // Without decoded colour, some other array must be filled and visibility must be empty. This
  // keeps an entirely empty result, or visibility alone, out of the cache.
  if (r.decode.rgb.empty()) {
    const bool other = !r.first_landmarks.empty() || !r.second_landmarks.empty() || !r.weight_mask.empty() ||
                       !r.label_map.empty() || !r.edit_flow.empty() || !r.registration_field.empty();
    if (!r.decode.visibility.empty() || !other) return false;
  } else {
    // The reference flag in the original key would make the plain-decode validator refuse, so the
    // check runs on a copy with a reset completed identity.
    DecodedResultCacheKey plain = key;
    plain.completed = CompletedResultIdentity{};
    if (!IsDecodedResultCachePayloadValid(plain, r.decode)) return false;
  }
  // Modes 1 and 2 carry only an edit flow (1,048,576 floats), modes 3 and 4 only a registration
  // field (524,288 floats), and none of them a decode. The range check above leaves mode 0 alone
  // for the default branch, where both fields must be empty.
  switch (c.reference_mode) {
    case 1:
    case 2:
      if (!r.decode.rgb.empty() || r.edit_flow.size() != kCropPixels * 4 || !r.registration_field.empty()) {
        return false;
      }
      if (!AllFinite(r.edit_flow)) return false;
      break;
    case 3:
    case 4:
      if (!r.decode.rgb.empty() || !r.edit_flow.empty() || r.registration_field.size() != kCropPixels * 2) {
        return false;
      }
      if (!AllFinite(r.registration_field)) return false;
      break;
    default:
      if (!r.edit_flow.empty() || !r.registration_field.empty()) return false;
      break;
  }
  if (!LandmarksValid(r.first_landmarks) || !LandmarksValid(r.second_landmarks)) return false;
  if (!CropMaskValid(r.weight_mask)) return false;
  // Labels are unsigned bytes, so an upper bound is enough.
  if (!r.label_map.empty() &&
      (r.label_map.size() != kCropPixels ||
       !std::all_of(r.label_map.begin(), r.label_map.end(), [](std::uint8_t v) { return v <= 4; }))) {
    return false;
  }
  // The alignment is tested in every mode, even when no flow or field is present.
  return std::isfinite(r.alignment.dx) && std::isfinite(r.alignment.dy) &&
         std::isfinite(r.alignment.response);
}

// With short key texts, a 512 decode of 4-byte values and no spare capacity, the charge is 1,544 +
// (786,432 + 4,096) * 4 = 3,163,656 bytes.
std::uint64_t DecodedResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                           const LivePortraitDecodeResult& r) {
  return Base(key).Capacity(r.rgb).Capacity(r.visibility).value();
}

std::uint64_t CompletedResultCacheEntryBytes(const DecodedResultCacheKey& key, const CompletedFaceResult& r) {
  ByteCount bytes = Base(key);
  bytes.Add(392)
      .Capacity(r.decode.rgb)
      .Capacity(r.decode.visibility)
      .Capacity(r.face_mask)
      .Capacity(r.source_pull_field)
      .Capacity(r.detail_rgb)
      .Capacity(r.generated_rgb)
      .Capacity(r.motion_velocity)
      .Capacity(r.landmarks)
      .Capacity(r.region_mask)
      .Capacity(r.uhd_detail_rgb);
  // The grain is optional, so its array is charged only after testing that it exists; an empty
  // optional must not be dereferenced.
  if (r.plate_grain) bytes.Capacity(r.plate_grain->grain_share);
  return bytes.value();
}

std::uint64_t GeneratedResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                             const GeneratedDetailResult& r) {
  return Base(key).Add(32).Capacity(r.rgb).value();
}

std::uint64_t GeneratedModelResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                                  const GeneratedFeatureModelResult& r) {
  // A residual covering the full 2048 square dominates the charge: 50,331,648 bytes, against
  // 262,144 for the mask, when neither has spare capacity.
  return Base(key).Add(64).Capacity(r.residual).Capacity(r.mask).value();
}

std::uint64_t ReferenceResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                             const ReferenceDecodeResult& r) {
  return Base(key)
      .Add(176)
      .Capacity(r.decode.rgb)
      .Capacity(r.decode.visibility)
      .Capacity(r.first_landmarks)
      .Capacity(r.second_landmarks)
      .Capacity(r.weight_mask)
      .Capacity(r.label_map)
      .Capacity(r.edit_flow)
      .Capacity(r.registration_field)
      .value();
}

}  // namespace quorbelix::inference
