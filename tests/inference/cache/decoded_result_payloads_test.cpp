/*
 * Checks which payloads may be stored under which keys, with one validator for each kind of
 * result, and how many bytes an entry is charged. Most cases build a matching pair from the
 * fixtures, alter one property and expect a fixed verdict. The table cases build fresh pairs, so
 * they cannot affect each other. The closing steps of the reference test and the whole generated
 * test reuse one object, so the order of their steps matters.
 */
#include "inference/cache/decoded_result_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tests/inference/cache/decoded_result_fixtures.h"

namespace quorbelix::inference {
namespace {

using namespace testing;  // NOLINT: the fixtures

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The descriptor combinations: ABI, precision, tier, backend, native, public.
TEST(DecodedPayloadTest, DescriptorCombinations) {
  // DecodeFor copies these values from the key, so key and payload agree and a refusal can come
  // only from the combination itself. Some rows differ in a single column: ABI 4 is accepted with
  // backend 0 and refused with backend 1, and ABI 8 at native 256 is accepted with a public side
  // of 256 but not 512.
  const struct {
    std::int32_t abi, precision, tier, backend, native, public_side;
    bool valid;
  } cases[] = {
      {1, 0, 0, 0, 512, 512, true},  {1, 1, 1, 0, 256, 256, true},  {1, 2, 1, 0, 256, 256, false},
      {1, 0, 2, 1, 128, 512, true},  {1, 0, 0, 0, 384, 512, false}, {1, 0, 3, 0, 512, 512, false},
      {2, 2, 1, 1, 256, 256, true},  {2, 2, 2, 1, 256, 256, false}, {3, 2, 2, 1, 128, 256, true},
      {3, 2, 2, 1, 256, 256, false}, {4, 0, 1, 0, 256, 256, true},  {4, 0, 1, 1, 256, 256, false},
      {5, 0, 2, 0, 128, 256, true},  {5, 1, 2, 0, 128, 256, false}, {6, 2, 1, 1, 256, 256, true},
      {9, 2, 1, 1, 256, 256, true},  {8, 0, 1, 0, 256, 256, true},  {7, 0, 1, 0, 256, 256, false},
      {8, 0, 1, 0, 256, 512, false},
  };
  for (const auto& c : cases) {
    DecodedResultCacheKey key = DecodeKey();
    key.preprocessing_abi = c.abi;
    key.precision = c.precision;
    key.tier = c.tier;
    key.backend = c.backend;
    key.native_dimension = c.native;
    key.public_dimension = c.public_side;
    EXPECT_EQ(IsDecodedResultCachePayloadValid(key, DecodeFor(key)), c.valid)
        << "abi " << c.abi << " precision " << c.precision << " tier " << c.tier << " backend " << c.backend;
  }
}

TEST(DecodedPayloadTest, KeyAndPayloadMustAgree) {
  using Change = std::function<void(DecodedResultCacheKey&, LivePortraitDecodeResult&)>;
  // Some rows alter only one side, to break the agreement or the array sizes. The graph identity
  // is set to 0 on both sides, so the two still agree and the zero itself has to be what is
  // refused.
  const std::vector<std::pair<const char*, Change>> refusals = {
      {"a kind flag", [](auto& k, auto&) { k.completed.reference = true; }},
      {"key version", [](auto& k, auto&) { k.key_version = 2; }},
      {"zero graph identity", [](auto& k, auto& r) { k.graph_identity = r.graph_identity = 0; }},
      {"empty source identity", [](auto& k, auto&) { k.source.source_identity.clear(); }},
      {"short RGB", [](auto&, auto& r) { r.rgb.pop_back(); }},
      {"visibility size", [](auto&, auto& r) { r.visibility.resize(4095); }},
      {"runtime identity differs", [](auto&, auto& r) { r.runtime_identity = 9; }},
      {"NaN in RGB", [](auto&, auto& r) { r.rgb[7] = kNaNf; }},
      {"infinite visibility",
       [](auto&, auto& r) { r.visibility[0] = std::numeric_limits<float>::infinity(); }},
  };
  for (const auto& [name, change] : refusals) {
    DecodedResultCacheKey key = DecodeKey();
    LivePortraitDecodeResult result = DecodeFor(key);
    // The pair has to be valid before the change, or the refusal below would prove nothing about
    // the named property.
    ASSERT_TRUE(IsDecodedResultCachePayloadValid(key, result));
    change(key, result);
    EXPECT_FALSE(IsDecodedResultCachePayloadValid(key, result)) << name;
  }
}

// A completed face with UHD detail from a pull field: the decode's RGB may then be empty.
CompletedFaceResult PulledFace(const DecodedResultCacheKey& key, std::size_t record) {
  CompletedFaceResult r = CompletedFor(key);
  r.has_uhd_detail = true;
  r.decode.rgb.clear();
  // One record per crop pixel, 262,144 in all, of either 10 or 6 floats. Zero weights are within
  // the limit, so the field is valid until a case writes into it.
  r.source_pull_field.assign(kCropPixels * record, 0.0f);
  return r;
}

DecodedResultCacheKey UhdKey() {
  DecodedResultCacheKey key = CompletedKey();
  // A payload with UHD detail is refused while reprojection is off, so the pull field cases need
  // this key instead of the plain completed one.
  key.completed.uhd_detail_reprojection = 1;
  return key;
}

TEST(CompletedPayloadTest, Cases) {
  // Weight sums may exceed 1 by 2^-20, which a float holds exactly because its spacing just above
  // 1 is 2^-23. The next float up is therefore 1 + 9 x 2^-23, the smallest float sum that has to
  // be refused.
  const float limit = 1.0f + 0x1p-20f;
  const float above = std::nextafter(limit, 2.0f);
  using Build = std::function<std::pair<DecodedResultCacheKey, CompletedFaceResult>()>;
  // The table holds functions and not payloads, so the large arrays exist for one case at a time.
  // The lambdas that use limit and above capture them by reference, which works because they are
  // called before this test returns.
  const struct {
    const char* name;
    Build build;
    bool valid;
  } cases[] = {
      {"plain face",
       [] {
         return std::pair{CompletedKey(), CompletedFor(CompletedKey())};
       },
       true},
      {"empty decode RGB without a pull field",
       [] {
         auto r = CompletedFor(CompletedKey());
         r.decode.rgb.clear();
         return std::pair{CompletedKey(), r};
       },
       false},
      {"empty decode RGB with a 10-float pull field",
       [] {
         return std::pair{UhdKey(), PulledFace(UhdKey(), 10)};
       },
       true},
      {"empty decode RGB with a 6-float pull field",
       [] {
         return std::pair{UhdKey(), PulledFace(UhdKey(), 6)};
       },
       true},
      {"pull weights summing to 1 + 2^-20",
       [&] {
         auto r = PulledFace(UhdKey(), 10);
         r.source_pull_field[2] = 0.5f;
         r.source_pull_field[8] = 0.5f;
         // Subtracting 1 leaves exactly 2^-20, so the three weights add up to the limit without
         // rounding. Acceptance shows that the limit itself is allowed.
         r.source_pull_field[9] = limit - 1.0f;
         return std::pair{UhdKey(), r};
       },
       true},
      {"pull weights summing just above 1 + 2^-20",
       [&] {
         auto r = PulledFace(UhdKey(), 10);
         r.source_pull_field[2] = 1.0f;
         r.source_pull_field[8] = above - 1.0f;
         return std::pair{UhdKey(), r};
       },
       false},
      {"6-float pull weight above 1",
       [] {
         auto r = PulledFace(UhdKey(), 6);
         // This is float 2 of the second record, so the check has to look beyond the first pixel
         // to find it.
         r.source_pull_field[6 + 2] = 1.5f;
         return std::pair{UhdKey(), r};
       },
       false},
      {"pull field without UHD detail",
       [] {
         auto r = PulledFace(UhdKey(), 10);
         r.has_uhd_detail = false;
         return std::pair{UhdKey(), r};
       },
       false},
      {"UHD detail with reprojection off",
       [] {
         return std::pair{CompletedKey(), PulledFace(CompletedKey(), 10)};
       },
       false},
      {"motion velocity with a shutter fraction of 0",
       [] {
         auto r = CompletedFor(CompletedKey());
         // Two floats per crop pixel. The array has the same length in the next case, where a
         // shutter fraction of 0.5 makes it acceptable, so the refusal here is due to the
         // fraction.
         r.motion_velocity.assign(kCropPixels * 2, 0.0f);
         return std::pair{CompletedKey(), r};
       },
       false},
      {"motion velocity with shutter 0.5",
       [] {
         auto r = CompletedFor(CompletedKey());
         r.motion_velocity.assign(kCropPixels * 2, 0.0f);
         r.motion_shutter_fraction = 0.5;
         return std::pair{CompletedKey(), r};
       },
       true},
      {"202 landmarks",
       [] {
         auto r = CompletedFor(CompletedKey());
         // A plain face with no landmarks is accepted, but a partly filled array is not. 202 is
         // one short of the 203 that EntryBytesTest reserves.
         r.landmarks.resize(202);
         return std::pair{CompletedKey(), r};
       },
       false},
      {"face mask value above 1",
       [] {
         auto r = CompletedFor(CompletedKey());
         r.face_mask.assign(kCropPixels, 0.5f);
         // The mask has its full length and the other values are 0.5, so this single value decides
         // the case.
         r.face_mask[3] = 1.01f;
         return std::pair{CompletedKey(), r};
       },
       false},
      {"generated RGB without generated detail",
       [] {
         auto r = PulledFace(UhdKey(), 10);
         r.generated_rgb.assign(512 * 512 * 3, 0.0f);
         return std::pair{UhdKey(), r};
       },
       false},
      {"UHD strength without UHD detail",
       [] {
         auto key = CompletedKey();
         key.completed.uhd_detail_strength = 0.5;
         return std::pair{key, CompletedFor(key)};
       },
       false},
      {"keyframe offsets out of order",
       [] {
         auto key = CompletedKey();
         key.completed.first_keyframe_offset = 4;
         key.completed.last_keyframe_offset = 3;
         return std::pair{key, CompletedFor(key)};
       },
       false},
      {"negative keyframe offsets",
       [] {
         auto key = CompletedKey();
         // Offsets may be negative as long as the first is not after the last: -48 comes before
         // -2, whereas the case above has 4 before 3.
         key.completed.first_keyframe_offset = -48;
         key.completed.last_keyframe_offset = -2;
         return std::pair{key, CompletedFor(key)};
       },
       true},
  };
  for (const auto& c : cases) {
    const auto [key, result] = c.build();
    EXPECT_EQ(IsCompletedResultCachePayloadValid(key, result), c.valid) << c.name;
  }
}

TEST(ReferencePayloadTest, ModesAndArrays) {
  const auto flow = [] { return std::vector<float>(kCropPixels * 4, 0.25f); };
  const auto field = [] { return std::vector<float>(kCropPixels * 2, 0.25f); };
  // Mode 0 goes with the decode, modes 1 and 2 with the edit flow, and modes 3 and 4 with the
  // registration field. The rows that add a second of these arrays are refused, and so is mode 5,
  // even with a decode that mode 0 accepts.
  const struct {
    std::int32_t mode;
    bool with_decode, with_flow, with_field, valid;
  } cases[] = {
      {0, true, false, false, true},  {0, true, true, false, false}, {1, false, true, false, true},
      {2, false, true, false, true},  {1, true, true, false, false}, {2, false, false, true, false},
      {3, false, false, true, true},  {4, false, false, true, true}, {4, false, true, true, false},
      {5, true, false, false, false},
  };
  for (const auto& c : cases) {
    const DecodedResultCacheKey key = ReferenceKey(c.mode);
    ReferenceDecodeResult r;
    if (c.with_decode) {
      DecodedResultCacheKey plain = key;
      plain.completed = CompletedResultIdentity{};
      r.decode = DecodeFor(plain);
    }
    if (c.with_flow) r.edit_flow = flow();
    if (c.with_field) r.registration_field = field();
    EXPECT_EQ(IsReferenceResultCachePayloadValid(key, r), c.valid) << "mode " << c.mode;
  }
  // An empty decode needs some other array; label values above 4 and NaN alignment are refused.
  ReferenceDecodeResult empty;
  EXPECT_FALSE(IsReferenceResultCachePayloadValid(ReferenceKey(0), empty));
  empty.label_map.assign(kCropPixels, 4);
  EXPECT_TRUE(IsReferenceResultCachePayloadValid(ReferenceKey(0), empty));
  empty.label_map[9] = 5;
  EXPECT_FALSE(IsReferenceResultCachePayloadValid(ReferenceKey(0), empty));
  // The label goes back into range first, so that the NaN alignment is the only thing left to
  // refuse.
  empty.label_map[9] = 0;
  empty.alignment.response = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(IsReferenceResultCachePayloadValid(ReferenceKey(0), empty));
}

TEST(GeneratedPayloadTest, ImagesAndModelResiduals) {
  GeneratedDetailResult image;
  image.dimension = 1024;
  EXPECT_TRUE(IsGeneratedResultCachePayloadValid(GeneratedKey(1024), image))
      << "an empty image of the key's side";
  image.rgb.assign(1024 * 1024 * 3, 0.0f);
  EXPECT_TRUE(IsGeneratedResultCachePayloadValid(GeneratedKey(1024), image));
  // The same image is refused once the key asks for a side of 512, so the pixels cannot be stored
  // under a key of another size.
  EXPECT_FALSE(IsGeneratedResultCachePayloadValid(GeneratedKey(512), image));
  DecodedResultCacheKey no_pack = GeneratedKey(1024);
  no_pack.completed.generated_pack_identity.clear();
  EXPECT_FALSE(IsGeneratedResultCachePayloadValid(no_pack, image));

  GeneratedFeatureModelResult residual;
  // A default residual with no arrays is a valid payload, so an empty model result can be cached
  // too.
  EXPECT_TRUE(IsGeneratedModelResultCachePayloadValid(GeneratedModelKey(), residual));
  // The rectangle lies in a space of 2048, four times the side of the 512 mask. It spans x 8 to 24
  // and y 4 to 12, which is mask columns 2 to 5 and rows 1 to 2, and a mask value set outside that
  // area is refused.
  residual.x = 8;
  residual.y = 4;
  residual.width = 16;
  residual.height = 8;
  residual.residual.assign(16 * 8 * 3, 0.0f);
  residual.mask.assign(kCropPixels, 0);
  residual.mask[1 * 512 + 2] = 255;  // decode row 1, column 2: inside 4..12 x 8..24
  EXPECT_TRUE(IsGeneratedModelResultCachePayloadValid(GeneratedModelKey(), residual));
  residual.mask[1 * 512 + 6] = 255;  // column 6 maps to 24: outside
  EXPECT_FALSE(IsGeneratedModelResultCachePayloadValid(GeneratedModelKey(), residual));
  residual.mask[1 * 512 + 6] = 0;
  // Mask column 2 covers x 8 to 12 and still lies inside 6 to 22, so the refusal is down to the
  // alignment.
  residual.x = 6;  // not a multiple of 4
  EXPECT_FALSE(IsGeneratedFeatureModelResultValid(residual));
  // 2040 is a multiple of 4, but adding the width of 16 gives 2056, which overruns the space.
  residual.x = 2040;  // past the 2048 space
  EXPECT_FALSE(IsGeneratedFeatureModelResultValid(residual));
  EXPECT_FALSE(IsGeneratedModelResultCachePayloadValid(GeneratedKey(), GeneratedFeatureModelResult{}))
      << "the generated-image flag is not the model flag";
}

TEST(EntryBytesTest, ChargesReservedCapacity) {
  DecodedResultCacheKey key = DecodeKey();
  LivePortraitDecodeResult empty;
  // The two strings in the key are each charged twice, at no less than 22 bytes a time. That floor
  // hides the different inline capacities that standard libraries give short strings.
  EXPECT_EQ(DecodedResultCacheEntryBytes(key, empty), 1544u);  // 1,456 + 4 x 22
  empty.rgb.reserve(100);
  // The size drops to 10 while the reserved memory stays, and the charge follows the memory: a
  // capacity of 100 floats adds 400 bytes, not 40.
  empty.rgb.resize(10);
  EXPECT_EQ(DecodedResultCacheEntryBytes(key, empty), 1544u + empty.rgb.capacity() * 4);

  key.source.source_identity.assign(100, 's');
  const std::uint64_t s = key.source.source_identity.capacity();
  // Only the long string rises above the floor. With a capacity of exactly 100 the sum is 1,456 +
  // 200 + 44 = 1,700.
  EXPECT_EQ(DecodedResultCacheEntryBytes(key, LivePortraitDecodeResult{}), 1456u + 2 * s + 44);

  const DecodedResultCacheKey completed = CompletedKey();
  CompletedFaceResult face;
  EXPECT_EQ(CompletedResultCacheEntryBytes(completed, face), 1544u + 392);
  face.landmarks.reserve(203);
  face.uhd_detail_rgb.reserve(3);
  // Landmarks cost 16 bytes each and the three RGB floats 12 in all, so the total is 1,544 + 392 +
  // 3,248 + 12 = 5,196.
  EXPECT_EQ(CompletedResultCacheEntryBytes(completed, face), 1544u + 392 + 203 * 16 + 12);
  EXPECT_EQ(GeneratedResultCacheEntryBytes(GeneratedKey(), GeneratedDetailResult{}),
            1456u + 44 +
                2 * std::max<std::size_t>(22, GeneratedKey().completed.generated_pack_identity.capacity()) +
                32);
  ReferenceDecodeResult reference;
  // Labels take one byte each, so the capacity is added without a factor; a capacity of 7 gives
  // 1,544 + 176 + 7 = 1,727.
  reference.label_map.reserve(7);
  EXPECT_EQ(ReferenceResultCacheEntryBytes(DecodeKey(), reference),
            1544u + 176 + reference.label_map.capacity());
}

}  // namespace
}  // namespace quorbelix::inference
