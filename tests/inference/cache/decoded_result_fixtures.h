/*
 * Builds cache keys and payloads that agree with each other, so a test can begin with an accepted
 * pair and break one thing. DecodeKey is the base of the other key builders, which then set fields
 * in its completed part. The payload builders copy the descriptor out of the key they are given,
 * so a key has to be fully set up before its payload is made.
 */
#pragma once
// Small valid keys and payloads of every kind for the decoded-result cache tests.

#include <string>

#include "inference/cache/decoded_result_cache.h"

namespace quorbelix::inference::testing {

inline constexpr std::size_t kCropPixels = 512 * 512;

inline DecodedResultCacheKey DecodeKey(std::uint64_t fingerprint = 1, double frame = 0.0,
                                       std::int32_t tier = 0) {
  DecodedResultSourceIdentity source;
  source.source_fingerprint = fingerprint;
  source.source_identity = "source";
  source.frame_time = frame;
  DecodedResultCacheKey key;
  MakeDecodedResultCacheKey(source, QuorbelixParameters{}, key);
  key.tier = tier;
  if (tier != 0) {  // an ONNX preview or economy decoder
    // Tier 1 takes ABI 4 with a native side of 256, and a higher tier takes ABI 5 with 128. Both
    // publish at 256, and both combinations are accepted rows in DescriptorCombinations.
    key.preprocessing_abi = tier == 1 ? 4 : 5;
    key.native_dimension = tier == 1 ? 256 : 128;
    key.public_dimension = 256;
  }
  return key;
}

// A decode that matches the key's descriptor, every value finite.
inline LivePortraitDecodeResult DecodeFor(const DecodedResultCacheKey& key) {
  LivePortraitDecodeResult r;
  r.public_dimension = key.public_dimension;
  r.native_dimension = key.native_dimension;
  r.backend = key.backend;
  r.tier = key.tier;
  r.graph_identity = key.graph_identity;
  r.runtime_identity = key.runtime_identity;
  r.precision = key.precision;
  r.preprocessing_abi = key.preprocessing_abi;
  // Three floats per pixel of the public side, so a side of 512 gives 786,432 values.
  r.rgb.assign(static_cast<std::size_t>(key.public_dimension) * key.public_dimension * 3, 0.5f);
  r.visibility.assign(64 * 64, 1.0f);
  return r;
}

inline DecodedResultCacheKey CompletedKey(std::uint64_t fingerprint = 1, double frame = 0.0) {
  DecodedResultCacheKey key = DecodeKey(fingerprint, frame);
  key.completed.completed = true;
  return key;
}

// A plain completed face: the full decode at 512, no UHD detail.
inline CompletedFaceResult CompletedFor(const DecodedResultCacheKey& key) {
  CompletedFaceResult r;
  DecodedResultCacheKey decode_key = key;
  decode_key.completed = CompletedResultIdentity{};
  r.decode = DecodeFor(decode_key);
  return r;
}

inline DecodedResultCacheKey ReferenceKey(std::int32_t mode, std::uint64_t fingerprint = 1) {
  DecodedResultCacheKey key = DecodeKey(fingerprint);
  key.completed.reference = true;
  key.completed.reference_mode = mode;
  return key;
}

inline DecodedResultCacheKey GeneratedKey(std::int32_t dimension = 512) {
  DecodedResultCacheKey key = DecodeKey();
  key.completed.generated = true;
  key.completed.generated_detail = 1;
  key.completed.generated_pack_identity = "pack";
  // The side goes into native_dimension, which a generated image's own dimension has to match;
  // public_dimension stays as DecodeKey left it.
  key.native_dimension = dimension;
  return key;
}

inline DecodedResultCacheKey GeneratedModelKey() {
  DecodedResultCacheKey key = GeneratedKey();
  key.completed.generated = false;
  key.completed.generated_model = true;
  return key;
}

inline DecodedResultPublicationContext Publishable() {
  return DecodedResultPublicationContext{0, false, true, true};
}

}  // namespace quorbelix::inference::testing
