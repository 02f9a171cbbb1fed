#pragma once
// The payloads the decoded-result cache keeps besides plain decodes, the rules a payload must
// pass under its key before the cache retains it, and the bytes each entry is charged.
//
// All validators are pure: they never fail, they answer false. They check shapes before values
// and stop at the first violation, so a completed face of millions of floats is walked once.
// Entry bytes count reserved capacity, not size, and saturate at 2^64 - 1.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/default_init_allocator.h"
#include "imaging/face_alignment.h"
#include "imaging/original_source_warp.h"
#include "imaging/pixel_views.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/cache/generated_feature_model_result.h"
#include "inference/liveportrait/liveportrait_records.h"

namespace quorbelix::inference {

// A face ready for paste-back, built by the render attempt. E below is the decode's public side.
struct CompletedFaceResult {
  LivePortraitDecodeResult decode;       // full tier, native 512, public 512..2048
  std::vector<float> face_mask;          // empty or 512 x 512 values in 0..1
  std::vector<float> source_pull_field;  // empty or 512 x 512 records of 10 or 6 floats
  DefaultInitFloats detail_rgb;          // empty or E x E x 3; may be sized unset, then filled whole
  std::vector<float> generated_rgb;      // empty or E x E x 3
  bool has_uhd_detail = false;
  std::vector<float> motion_velocity;  // empty or 512 x 512 x 2
  double motion_shutter_fraction = 0.0;
  std::vector<Point2d> landmarks;  // empty or 203
  double registration_x = 0.0;     // carried untouched: the paste registration
  double registration_y = 0.0;
  std::vector<float> region_mask;        // empty or 512 x 512 values in 0..1
  std::int32_t region_mask_present = 0;  // 1 when present
  std::vector<float> uhd_detail_rgb;     // empty or 512 x 512 x 3
  double uhd_registration_x = 0.0;       // finite
  double uhd_registration_y = 0.0;
  // Carried untouched: the plate grain the paste mixed into a face pulled from the source, so
  // that a replay adds the same grain.
  std::optional<SourcePullGrain> plate_grain;
};

// A generated-detail image.
struct GeneratedDetailResult {
  std::vector<float> rgb;  // dimension x dimension x 3, or empty
  std::int32_t dimension = 0;
};

// A reference decode with its flows and fields, built by the temporal and detail stages and the
// keyframe workers.
struct ReferenceDecodeResult {
  LivePortraitDecodeResult decode;        // possibly empty
  std::vector<Point2d> first_landmarks;   // empty or 203
  std::vector<Point2d> second_landmarks;  // empty or 203
  std::vector<float> weight_mask;         // empty or 512 x 512 values in 0..1
  std::vector<std::uint8_t> label_map;    // empty or 512 x 512 values 0..4
  NeutralAlignmentResult alignment;       // dx, dy and response finite
  std::vector<float> edit_flow;           // empty or 512 x 512 x 4
  std::vector<float> registration_field;  // empty or 512 x 512 x 2
};

// The decoded-payload rules: no kind flag and key version 1; an allowed public (256, 512) and
// native (128, 256, 512) side, tier <= 2, backend <= 1, non-zero identities; an allowed
// descriptor combination; a non-empty source identity; a payload whose shapes and descriptor
// fields match the key; every value finite.
bool IsDecodedResultCachePayloadValid(const DecodedResultCacheKey& key,
                                      const LivePortraitDecodeResult& result);
bool IsCompletedResultCachePayloadValid(const DecodedResultCacheKey& key, const CompletedFaceResult& result);
bool IsGeneratedResultCachePayloadValid(const DecodedResultCacheKey& key,
                                        const GeneratedDetailResult& result);
bool IsGeneratedModelResultCachePayloadValid(const DecodedResultCacheKey& key,
                                             const GeneratedFeatureModelResult& result);
bool IsReferenceResultCachePayloadValid(const DecodedResultCacheKey& key,
                                        const ReferenceDecodeResult& result);

// Every entry: 1,456 + 2S + 2C, S and C the capacities of the key's two texts (each at least
// the 22 characters of a short text); plus, by kind, the array capacities and a fixed part.
std::uint64_t DecodedResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                           const LivePortraitDecodeResult& result);
std::uint64_t CompletedResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                             const CompletedFaceResult& result);
std::uint64_t GeneratedResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                             const GeneratedDetailResult& result);
std::uint64_t GeneratedModelResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                                  const GeneratedFeatureModelResult& result);
std::uint64_t ReferenceResultCacheEntryBytes(const DecodedResultCacheKey& key,
                                             const ReferenceDecodeResult& result);

}  // namespace quorbelix::inference
