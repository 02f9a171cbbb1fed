/*
 * Pins down how a decoded-result key is built, compared, hashed and checked for finite values,
 * along with the small rules for the cache budget, publication and lookup shortcuts. The key tests
 * take the key made from Source() and default controls, change copies of it and compare the
 * outcome. Equality and hash are checked side by side because a hash lookup finds an entry only
 * when equal keys also hash alike. No test leaves state behind for another, so they can run in any
 * order.
 */
#include "inference/cache/decoded_result_key.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix::inference {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The equality test overwrites some of these fields with fixed values, such as a component_count
// of 3, so the values here have to differ from those or the change would be no change.
DecodedResultSourceIdentity Source() {
  DecodedResultSourceIdentity s;
  s.source_fingerprint = 0x1234;
  s.source_identity = "clip-a.mov#frame";
  s.prepared_source_identity = 77;
  s.frame_time = 12.0;
  s.render_rect = {0, 0, 1920, 1080};
  s.component_count = 4;
  s.model_set_fingerprint = 99;
  return s;
}

DecodedResultCacheKey Key() {
  DecodedResultCacheKey key;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns a key.
  EXPECT_TRUE(MakeDecodedResultCacheKey(Source(), QuorbelixParameters{}, key).ok());
  return key;
}

TEST(DecodedResultKeyTest, SignedZeroControlsMakeEqualKeysAndNaNLeavesTheKeyUntouched) {
  QuorbelixParameters plus, minus;
  plus.smile = 0.0;
  minus.smile = -0.0;
  minus.rotate_yaw = -0.0;
  DecodedResultCacheKey a, b;
  ASSERT_TRUE(MakeDecodedResultCacheKey(Source(), plus, a).ok());
  ASSERT_TRUE(MakeDecodedResultCacheKey(Source(), minus, b).ok());
  // Comparing with 0.0 would not show the difference, since -0.0 == 0.0 holds. The sign bit shows
  // that the stored control was normalized, which matters because the hash folds the raw bits of
  // the controls.
  EXPECT_FALSE(std::signbit(b.controls.smile));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(DecodedResultCacheKeyHasher{}(a), DecodedResultCacheKeyHasher{}(b));

  // Controls are clamped to their hard limits on the way in.
  QuorbelixParameters wild;
  wild.aaa = 5000.0;
  ASSERT_TRUE(MakeDecodedResultCacheKey(Source(), wild, b).ok());
  EXPECT_EQ(b.controls.aaa, 1200.0);

  // Clamping alone would turn an infinity into a limit value, so the refusal shows that values
  // which are not finite are rejected instead of being clamped.
  for (const double bad : {kNaN, kInf, -kInf}) {
    QuorbelixParameters broken;
    broken.blink = bad;
    DecodedResultCacheKey out = Key();
    // Tier 2 serves as a marker. A made key has tier 0, so a failed call that still wrote to its
    // output would show up here.
    out.tier = 2;
    const Status status = MakeDecodedResultCacheKey(Source(), broken, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "A control contains NaN or infinity");
    EXPECT_EQ(out.tier, 2) << "the output key must stay as it was";
  }
}

TEST(DecodedResultKeyTest, MadeKeysCarryTheDescriptorDefaults) {
  const DecodedResultCacheKey key = Key();
  EXPECT_EQ(key.key_version, 1);
  EXPECT_EQ(key.public_dimension, 512);
  EXPECT_EQ(key.native_dimension, 512);
  EXPECT_EQ(key.tier, 0);
  EXPECT_EQ(key.backend, 0);
  EXPECT_EQ(key.graph_identity, 1u);
  EXPECT_EQ(key.runtime_identity, 1u);
  EXPECT_EQ(key.precision, 0);
  EXPECT_EQ(key.preprocessing_abi, 1);
  EXPECT_TRUE(key.completed == CompletedResultIdentity{});
  // The one completed field checked here for a default of 1, which is why the equality test below
  // changes it to 0 while it sets other fields to nonzero values.
  EXPECT_EQ(key.completed.temporal_stabilize, 1);
  EXPECT_EQ(KindOf(key), DecodedResultKind::kDecoded);
}

// Every field takes part in equality; doubles compare numerically (+0 == -0, NaN never equal).
TEST(DecodedResultKeyTest, EveryFieldTakesPartInEquality) {
  using Change = std::function<void(DecodedResultCacheKey&)>;
  // Each row changes one field of a made key, and the name is printed when that field is ignored.
  // A row only tests something if its new value differs from what Key() yields, so a changed
  // default may call for a changed row.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"source_fingerprint", [](auto& k) { k.source.source_fingerprint++; }},
      {"source_identity", [](auto& k) { k.source.source_identity += "x"; }},
      {"prepared_source_identity", [](auto& k) { k.source.prepared_source_identity++; }},
      {"frame_time", [](auto& k) { k.source.frame_time += 0.5; }},
      {"downsample_x", [](auto& k) { k.source.downsample_x = 0.5; }},
      {"downsample_y", [](auto& k) { k.source.downsample_y = 0.5; }},
      {"render_rect", [](auto& k) { k.source.render_rect[3]--; }},
      {"component_count", [](auto& k) { k.source.component_count = 3; }},
      {"input_encoding", [](auto& k) { k.source.input_encoding = 2; }},
      {"resolved_backend", [](auto& k) { k.source.resolved_backend = 1; }},
      {"resolved_device", [](auto& k) { k.source.resolved_device = 1; }},
      {"input_image_value", [](auto& k) { k.source.input_image_value = 2.0; }},
      {"temporal_consistency", [](auto& k) { k.source.temporal_consistency = 1; }},
      {"temporal_radius", [](auto& k) { k.source.temporal_radius = 2; }},
      {"model_set_fingerprint", [](auto& k) { k.source.model_set_fingerprint++; }},
      {"source temporal_fingerprint", [](auto& k) { k.source.temporal_fingerprint++; }},
      {"key_version", [](auto& k) { k.key_version = 2; }},
      {"public_dimension", [](auto& k) { k.public_dimension = 256; }},
      {"native_dimension", [](auto& k) { k.native_dimension = 256; }},
      {"tier", [](auto& k) { k.tier = 1; }},
      {"backend", [](auto& k) { k.backend = 1; }},
      {"graph_identity", [](auto& k) { k.graph_identity = 5; }},
      {"runtime_identity", [](auto& k) { k.runtime_identity = 5; }},
      {"precision", [](auto& k) { k.precision = 1; }},
      {"preprocessing_abi", [](auto& k) { k.preprocessing_abi = 4; }},
      {"a control", [](auto& k) { k.controls.mouth_mix = 0.5; }},
      {"completed", [](auto& k) { k.completed.completed = true; }},
      {"detail_consistency", [](auto& k) { k.completed.detail_consistency = 1; }},
      {"uhd_detail_strength", [](auto& k) { k.completed.uhd_detail_strength = 0.25; }},
      {"generated_pack_identity", [](auto& k) { k.completed.generated_pack_identity = "pack"; }},
      {"reference", [](auto& k) { k.completed.reference = true; }},
      {"keyframe_shares_fingerprint", [](auto& k) { k.completed.keyframe_shares_fingerprint = 3; }},
      {"keyframe_region_softness", [](auto& k) { k.completed.keyframe_region_softness = 1.0; }},
      {"reference_mode", [](auto& k) { k.completed.reference_mode = 3; }},
      {"automatic_placement_softness", [](auto& k) { k.completed.automatic_placement_softness = 2.0; }},
      {"temporal_stabilize", [](auto& k) { k.completed.temporal_stabilize = 0; }},
  };
  const DecodedResultCacheKey base = Key();
  for (const auto& [name, change] : changes) {
    DecodedResultCacheKey changed = base;
    change(changed);
    EXPECT_FALSE(changed == base) << name;
    EXPECT_FALSE(base == changed) << name;
    // Unequal keys may share a hash in general. For these fixed inputs at full width a difference
    // is expected, and it shows that the field reaches the hash as well as the comparison.
    EXPECT_NE(DecodedResultCacheKeyHasher{}(changed), DecodedResultCacheKeyHasher{}(base)) << name;
  }

  // This field is set after the key was made, so no normalization on the way in can help. The
  // comparison and the hash have to treat the two zeros alike themselves.
  DecodedResultCacheKey zero = base, negative_zero = base;
  zero.completed.uhd_detail_strength = 0.0;
  negative_zero.completed.uhd_detail_strength = -0.0;
  EXPECT_TRUE(zero == negative_zero);
  EXPECT_EQ(DecodedResultCacheKeyHasher{}(zero), DecodedResultCacheKeyHasher{}(negative_zero));

  DecodedResultCacheKey nan = base;
  nan.source.frame_time = kNaN;
  // A key that is not equal to itself could be stored but never found again, so the finiteness
  // check has to catch it beforehand.
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(DecodedResultKeyIsFinite(nan));
  EXPECT_TRUE(DecodedResultKeyIsFinite(base));
  nan = base;
  // Infinity equals itself, so comparison would not reveal it. This also shows that the finiteness
  // check reaches into the completed part of the key.
  nan.completed.keyframe_share = kInf;
  EXPECT_FALSE(DecodedResultKeyIsFinite(nan));
}

// The hash folds the fields in its own fixed order (not the field order), then applies the mask.
TEST(DecodedResultKeyTest, HashFollowsTheFixedOrderAndMask) {
  // The fields set here move some completed values and one control away from their defaults, so
  // their places in the fold affect the result.
  DecodedResultCacheKey key = Key();
  key.completed.completed = true;
  key.completed.uhd_mouth_pixels = 1;
  key.completed.automatic_mouth_source = 2;
  key.completed.generated_pack_identity = "pack";
  key.controls.smile = 0.5;

  // Both zeros map to 0 before the fold, because their bit patterns differ while the keys compare
  // equal.
  const auto bits = [](double v) { return v == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(v); };
  // The value of std::hash depends on the standard library, so the expected hash is computed here
  // and not written as a constant.
  const auto text = [](const std::string& s) { return std::uint64_t{std::hash<std::string_view>{}(s)}; };
  // Widening goes through a signed 64-bit type, so -1 would become 64 set bits and not just the
  // lower 32.
  const auto i32 = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  const DecodedResultSourceIdentity& s = key.source;
  const CompletedResultIdentity& c = key.completed;
  std::vector<std::uint64_t> values = {
      s.source_fingerprint, text(s.source_identity), s.prepared_source_identity, bits(s.frame_time),
      bits(s.downsample_x), bits(s.downsample_y), i32(s.render_rect[0]), i32(s.render_rect[1]),
      i32(s.render_rect[2]), i32(s.render_rect[3]), i32(s.component_count), i32(s.input_encoding),
      i32(s.resolved_backend), i32(s.resolved_device), bits(s.input_image_value), i32(s.temporal_consistency),
      i32(s.temporal_radius), s.model_set_fingerprint, s.temporal_fingerprint,
      // descriptor
      1, 512, 512, 0, 0, 1, 1, 0, 1,
      // completed-result identity in hash order
      1, 0, 0, 0, 0, 0, bits(0.0), 0, 0, 0, 0, 0, /*uhd_mouth_pixels*/ 1, /*automatic_mouth_source*/ 2, 0,
      bits(0.0), bits(0.0), /*temporal_stabilize*/ 1, 0, bits(0.0), bits(0.0), 0, 0, bits(0.0), bits(0.0), 0,
      0, 0, 0, 0, 0, bits(0.0), bits(0.0), 0, text(c.generated_pack_identity)};
  // Controls come last, in the order of kFaceControlMembers, and use raw bits with no mapping of
  // zeros. This agrees with the key maker, which has already removed negative zeros.
  for (const FaceControlMember member : kFaceControlMembers) {
    values.push_back(std::bit_cast<std::uint64_t>(key.controls.*member));
  }
  std::uint64_t h = 0;
  // Each step mixes in the hash so far, so the order of the values matters. The first value,
  // 0x1234, meets h = 0 and gives 0x9E3779B97F4A7C15 + 0x1234 = 0x9E3779B97F4A8E49. Unsigned
  // arithmetic wraps around, which is well defined.
  for (const std::uint64_t v : values) h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  EXPECT_EQ(DecodedResultCacheKeyHasher{}(key), h);
  // The mask is applied once after the fold: 0xFF keeps the low eight bits. A mask of 0 gives
  // equal hashes to different keys, which leaves equality alone to tell them apart.
  EXPECT_EQ((DecodedResultCacheKeyHasher{0xFF}(key)), h & 0xFF);
  EXPECT_EQ((DecodedResultCacheKeyHasher{0}(key)), 0u);
}

TEST(DecodedResultKeyTest, CacheBudgetInMegabytes) {
  // Both ends of the range are accepted, and one step outside either end is refused. The top, 2048
  // MiB, is 2,147,483,648 bytes, one more than a signed 32-bit integer holds, so the byte count
  // has to be 64 bits wide.
  const struct {
    std::int32_t megabytes;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {0, true, 0}, {1, true, 1048576}, {2048, true, 2048ull * 1048576}, {2049, false, 0}, {-1, false, 0}};
  for (const auto& c : cases) {
    // The value 42 is a marker: a refused request must leave the output as it was.
    std::uint64_t bytes = 42;
    const Status status = DecodedResultCacheBytesForMegabytes(c.megabytes, bytes);
    EXPECT_EQ(status.ok(), c.ok) << c.megabytes;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    } else {
      EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message, "Decoded result cache must be between 0 and 2048 MiB");
      EXPECT_EQ(bytes, 42u);
    }
  }
}

// Rows with several causes fix the precedence. Status 7 with everything else bad gives 2, so the
// status is looked at first; with status 0 the same row gives 3 for the cancelled render. Without
// the cancellation it gives 4 for the generation, and only when that is good does the epoch give
// 5.
TEST(DecodedResultKeyTest, PublicationVerdictsTakeTheFirstRuleThatApplies) {
  const struct {
    std::uint32_t status;
    bool render_cancelled, generation, epoch;
    std::uint32_t verdict;
  } cases[] = {
      {0, false, true, true, 0},  {1, false, true, true, 1},  {7, false, true, true, 2},
      {7, true, false, false, 2}, {0, true, false, false, 3}, {0, false, false, false, 4},
      {0, false, true, false, 5}, {1, true, false, false, 1},
  };
  for (const auto& c : cases) {
    const DecodedResultPublicationContext context{c.status, c.render_cancelled, c.generation, c.epoch};
    EXPECT_EQ(EvaluateDecodedResultPublication(context), c.verdict) << c.status << c.render_cancelled;
  }
}

TEST(DecodedResultKeyTest, FastLookupAndRuntimeBypass) {
  PreparedResultFastLookupIdentity candidate;
  candidate.source_fingerprint = 5;
  candidate.source_identity = "clip";
  candidate.model_set_identity = 3;
  PreparedResultFastLookupIdentity request = candidate;
  EXPECT_TRUE(PreparedResultFastLookupMatches(candidate, request));
  request.frame_time = 1.0;
  EXPECT_FALSE(PreparedResultFastLookupMatches(candidate, request));
  request = candidate;
  candidate.temporal_radius = 1;
  request.temporal_radius = 1;
  EXPECT_FALSE(PreparedResultFastLookupMatches(candidate, request))
      << "temporal analysis never takes the shortcut";
  // Both sides are changed together from here on, so the two identities stay equal. A refusal then
  // comes from the value itself, here a model set identity of 0, and not from a mismatch.
  candidate.temporal_radius = request.temporal_radius = 0;
  candidate.model_set_identity = request.model_set_identity = 0;
  EXPECT_FALSE(PreparedResultFastLookupMatches(candidate, request));
  // The model set identity is restored first, so the empty source identity is the only cause left
  // for the next refusal.
  candidate.model_set_identity = request.model_set_identity = 3;
  candidate.source_identity.clear();
  request.source_identity.clear();
  EXPECT_FALSE(PreparedResultFastLookupMatches(candidate, request));

  EXPECT_TRUE(CanBypassRuntimeForDecodedHit(true, 0.0));
  EXPECT_TRUE(CanBypassRuntimeForDecodedHit(true, -0.0));
  EXPECT_FALSE(CanBypassRuntimeForDecodedHit(false, 0.0));
  EXPECT_FALSE(CanBypassRuntimeForDecodedHit(true, 0.1));
  // NaN has to be refused explicitly or by an equality test with zero; a test such as "not greater
  // than zero" would let it through.
  EXPECT_FALSE(CanBypassRuntimeForDecodedHit(true, kNaN));
}

}  // namespace
}  // namespace quorbelix::inference
