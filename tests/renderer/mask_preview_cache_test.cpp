/*
 * Checks a cache that keeps a settled face together with the pixels painted for it, so that a
 * preview can be repainted from memory. StoreSettled validates the key, the face and the output
 * before it stores; Lookup then hands out the shared face, StoreOverlay attaches a capture to that
 * very face, and Restore copies captured pixels back into an output. Keys carry the cache's
 * generation, so Invalidate cuts off keys built earlier. A separate number passed to the store
 * calls orders stores under the same key.
 */
#include "renderer/mask_preview_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace quorbelix::native {
namespace {

// Host float pixels owned by the test, rows top to bottom of `bounds`.
struct Pixels {
  // The size comes from half-open bounds: {0, 0, 8, 8} with four channels gives 256 floats.
  Pixels(PixelBounds b, std::int32_t c, float fill) : bounds(b), channels(c) {
    values.assign(static_cast<std::size_t>(b.width() * b.height() * c), fill);
  }
  // The view points into values and has a stride in bytes, 8 * 4 * 4 = 128 for an 8-pixel RGBA
  // row. It is valid while this object lives and values is not resized.
  PixelBufferView View() { return {values.data(), bounds.width() * channels * 4, bounds, channels}; }
  PixelBounds bounds;
  std::int32_t channels;
  std::vector<float> values;
};

// A smile of 0.5 makes this an edited face, for which the decoded pixel count is checked. Tests
// that store pass the cache's current generation, because a key from an older one is refused.
MaskPreviewKey EditedKey(std::uint64_t generation = 1) {
  MaskPreviewKey key;
  key.generation = generation;
  key.source_identity = "source";
  key.time = 12.0;
  key.channels = 4;
  key.controls.smile = 0.5;
  return key;
}

// The pixel storage sits beside the face, so it lives as long as the face that is given it. The
// default is a valid input: dimension 4 goes with 4 * 4 * 3 = 48 decoded floats.
struct SettledInputs {
  std::vector<float> decoded = std::vector<float>(4 * 4 * 3, 0.25f);
  std::vector<float> field;
  std::vector<float> second;
  MaskPreviewSettledFace face;
  SettledInputs() {
    face.dimension = 4;
    face.decoded_rgb = decoded;
  }
};

TEST(MaskPreviewCacheTest, SettledStoreChecksItsInputs) {
  struct Case {
    const char* name;
    // Runs on a valid key and valid inputs just before the store, so the outcome of a case is due
    // to what it changes here.
    std::function<void(MaskPreviewKey&, SettledInputs&)> mutate;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"valid edited face", [](MaskPreviewKey&, SettledInputs&) {}, true},
      {"key holding NaN", [](MaskPreviewKey& k, SettledInputs&) { k.settings[3] = std::nan(""); }, false},
      {"dimension 0", [](MaskPreviewKey&, SettledInputs& in) { in.face.dimension = 0; }, false},
      {"dimension 2049", [](MaskPreviewKey&, SettledInputs& in) { in.face.dimension = 2049; }, false},
      {"channel count differs from the output", [](MaskPreviewKey& k, SettledInputs&) { k.channels = 3; },
       false},
      {"flag of 2", [](MaskPreviewKey& k, SettledInputs&) { k.uhd_eye_pixels = 2; }, false},
      {"mode 3", [](MaskPreviewKey& k, SettledInputs&) { k.automatic_mouth_source = 3; }, false},
      {"percentage above 100", [](MaskPreviewKey& k, SettledInputs&) { k.mouth_motion_smoothing = 100.5; },
       false},
      {"negative zero percentage", [](MaskPreviewKey& k, SettledInputs&) { k.eye_motion_smoothing = -0.0; },
       true},
      {"negative percentage", [](MaskPreviewKey& k, SettledInputs&) { k.eye_motion_smoothing = -1.0; },
       false},
      {"decoded pixels of the wrong size", [](MaskPreviewKey&, SettledInputs& in) { in.face.dimension = 5; },
       false},
      {"unedited face ignores the pixel count",
       [](MaskPreviewKey& k, SettledInputs& in) {
         // Dimension 5 would need 75 decoded floats and 48 are present. The same mismatch is
         // refused in the case above, where the smile is still 0.5.
         k.controls.smile = 0.0;
         in.face.dimension = 5;
       },
       true},
      {"non-float mask",
       [](MaskPreviewKey&, SettledInputs& in) { in.face.mask = cv::Mat::zeros(512, 512, CV_8UC1); }, false},
      {"float mask of another size",
       [](MaskPreviewKey&, SettledInputs& in) { in.face.mask = cv::Mat::zeros(511, 512, CV_32FC1); }, false},
      {"float mask",
       [](MaskPreviewKey&, SettledInputs& in) { in.face.mask = cv::Mat::zeros(512, 512, CV_32FC1); }, true},
      {"planes without a UHD field",
       [](MaskPreviewKey&, SettledInputs& in) {
         // 48 floats match a 4 x 4 face with three channels, so the refusal is due to the absent
         // field and not to the plane's size.
         in.second.assign(48, 0.0f);
         in.face.second_plane = in.second;
       },
       false},
      {"10-float field within its weights",
       [](MaskPreviewKey&, SettledInputs& in) {
         in.field.assign(512 * 512 * 10, 0.0f);
         // Entries 2, 8 and 9 of the first cell are its weights: 0.5 + 0.3 + 0.2 = 1.0 is still
         // accepted. The other cells stay at zero.
         in.field[2] = 0.5f;
         in.field[8] = 0.3f;
         in.field[9] = 0.2f;
         in.face.uhd_field = in.field;
         in.face.overlay = true;
       },
       true},
      {"10-float field whose weights sum to 1.01",
       [](MaskPreviewKey&, SettledInputs& in) {
         in.field.assign(512 * 512 * 10, 0.0f);
         in.field[2] = 0.5f;
         in.field[8] = 0.3f;
         // Raising the last weight to 0.21 brings the sum to 1.01. One such cell among 512 * 512
         // is enough to refuse the whole store.
         in.field[9] = 0.21f;
         in.face.uhd_field = in.field;
         in.face.overlay = true;
       },
       false},
      {"UHD field without the overlay flag",
       [](MaskPreviewKey&, SettledInputs& in) {
         in.field.assign(512 * 512 * 6, 0.0f);
         in.face.uhd_field = in.field;
       },
       false},
      {"completed result of another dimension",
       [](MaskPreviewKey&, SettledInputs& in) {
         auto completed = std::make_shared<inference::CompletedFaceResult>();
         // The face has dimension 4, so a completed result of dimension 8 cannot belong to it.
         completed->decode.public_dimension = 8;
         in.face.completed = completed;
       },
       false},
  };
  for (const auto& c : cases) {
    MaskPreviewCache cache;
    // Each case has its own cache and that cache's current generation, so neither an earlier case
    // nor a stale key can cause a refusal.
    MaskPreviewKey key = EditedKey(cache.Generation());
    SettledInputs inputs;
    c.mutate(key, inputs);
    Pixels output({0, 0, 8, 8}, 4, 0.0f);
    EXPECT_EQ(cache.StoreSettled(key, 1, inputs.face, output.View(), output.bounds, true), c.stored)
        << c.name;
    // A refused store must leave nothing behind that the same key could find.
    EXPECT_EQ(cache.Lookup(key) != nullptr, c.stored) << c.name;
  }
}

TEST(MaskPreviewCacheTest, GenerationsFacesAndInvalidation) {
  MaskPreviewCache cache;
  const MaskPreviewKey key = EditedKey(cache.Generation());
  SettledInputs inputs;
  Pixels output({0, 0, 8, 8}, 4, 1.0f);
  ASSERT_TRUE(cache.StoreSettled(key, 4, inputs.face, output.View(), output.bounds, false));
  // The store number may not go down: 3 comes after 4 and is refused although the key and the
  // inputs are the same.
  EXPECT_FALSE(cache.StoreSettled(key, 3, inputs.face, output.View(), output.bounds, false));
  const auto face = cache.Lookup(key);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->DecodedPixels().size(), 48u);
  EXPECT_FALSE(face->no_edit);

  // An overlay store needs the very face stored and a generation not below the stored one.
  const auto foreign = std::make_shared<const MaskPreviewFace>(*face);
  // The copy has equal contents but another address, so the cache must compare the face by pointer
  // and not by value.
  EXPECT_FALSE(cache.StoreOverlay(key, 4, foreign, output.View(), output.bounds));
  EXPECT_FALSE(cache.StoreOverlay(key, 3, face, output.View(), output.bounds));
  EXPECT_TRUE(cache.StoreOverlay(key, 5, face, output.View(), output.bounds));
  MaskPreviewKey other = key;
  other.settings[28] = 1.0;
  // One changed setting makes another key, and the right face with an accepted number does not
  // make up for it.
  EXPECT_FALSE(cache.StoreOverlay(other, 5, face, output.View(), output.bounds));

  cache.Invalidate();
  EXPECT_EQ(cache.Lookup(key), nullptr);
  MaskPreviewKey current = key;
  current.generation = cache.Generation();
  EXPECT_EQ(cache.Lookup(current), nullptr);  // nothing stored since
  // The store number 9 is the highest used here, yet the key still carries the generation from
  // before the invalidation, and that decides.
  EXPECT_FALSE(cache.StoreSettled(key, 9, inputs.face, output.View(), output.bounds, false));  // built before
  // Number 1 is accepted although 5 was reached earlier, so invalidation also resets the number
  // that stores are compared with.
  EXPECT_TRUE(cache.StoreSettled(current, 1, inputs.face, output.View(), output.bounds, false));
}

// A settled face repaints with the plate grain its paste added, the grain's values included: its
// own copy, or the grain of the completed result it shares (then not copied).
TEST(MaskPreviewCacheTest, TheFaceKeepsThePlateGrainWithItsValues) {
  SourcePullGrain grain;
  grain.model.valid = true;
  grain.model.grain_sigma = 0.75f;
  grain.grain_share.assign(std::size_t{512} * 512, 0.5f);
  grain.seed = 42;
  grain.amount = 0.5f;
  auto completed = std::make_shared<inference::CompletedFaceResult>();
  // The completed result has to match the face's dimension of 4, or the store would be refused
  // before any grain is kept.
  completed->decode.public_dimension = 4;
  completed->decode.rgb.assign(4 * 4 * 3, 0.25f);
  completed->plate_grain = grain;
  for (const bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared completed result" : "own copy");
    MaskPreviewCache cache;
    const MaskPreviewKey key = EditedKey(cache.Generation());
    SettledInputs inputs;
    // The face is given the grain in both rounds. Attaching the completed result is what switches
    // from a copy to sharing.
    inputs.face.grain = &grain;
    if (share) inputs.face.completed = completed;
    Pixels output({0, 0, 8, 8}, 4, 1.0f);
    ASSERT_TRUE(cache.StoreSettled(key, 1, inputs.face, output.View(), output.bounds, false));
    const auto face = cache.Lookup(key);
    ASSERT_NE(face, nullptr);
    const SourcePullGrain* held = face->Grain();
    ASSERT_NE(held, nullptr);
    // Pointer equality shows whether the grain lives inside the completed result. The empty
    // grain_share checked next shows that its 512 * 512 floats were not duplicated.
    EXPECT_EQ(held == &*completed->plate_grain, share);
    EXPECT_EQ(face->grain.grain_share.empty(), share) << "a shared grain is not copied";
    EXPECT_TRUE(held->model.valid);
    EXPECT_EQ(held->model.grain_sigma, 0.75f);
    EXPECT_EQ(held->grain_share, grain.grain_share);
    EXPECT_EQ(held->seed, 42u);
    EXPECT_EQ(held->amount, 0.5f);
  }
}

TEST(MaskPreviewCacheTest, CaptureOverTheRemainingBudgetStoresNoOverlay) {
  // The budget is 1,048,576 bytes. The small capture takes 8 * 8 * 4 * 4 = 1024 of them, while the
  // large one would need 5,760,000.
  MaskPreviewCache cache(1 << 20);
  const MaskPreviewKey key = EditedKey(cache.Generation());
  SettledInputs inputs;
  Pixels small({0, 0, 8, 8}, 4, 1.0f);
  ASSERT_TRUE(cache.StoreSettled(key, 1, inputs.face, small.View(), small.bounds, true));
  const auto face = cache.Lookup(key);
  Pixels large({0, 0, 600, 600}, 4, 1.0f);  // 5.76 MB of floats
  EXPECT_FALSE(cache.StoreOverlay(key, 1, face, large.View(), large.bounds));
  // The budget rule in floats: budget / 4 / height against width x channels.
  EXPECT_NE(MaskPreviewCache::Capture(small.View(), small.bounds, 8 * 8 * 4 * 4), nullptr);
  // One byte less than the exact size fails: 1023 / 4 / 8 is below the 32 floats of a row, whereas
  // 1024 / 4 / 8 is exactly 32.
  EXPECT_EQ(MaskPreviewCache::Capture(small.View(), small.bounds, 8 * 8 * 4 * 4 - 1), nullptr);
  // Right and bottom bounds are exclusive, so {8, 8, 9, 9} shares no pixel with the 8 x 8 buffer.
  // The result is null although the budget is ample.
  EXPECT_EQ(MaskPreviewCache::Capture(small.View(), {8, 8, 9, 9}, 1 << 20), nullptr);
}

TEST(MaskPreviewCacheTest, RestoreRepaintsTheCaptureBitExactlyInsideTheBoundsOnly) {
  MaskPreviewCache cache;
  const MaskPreviewKey key = EditedKey(cache.Generation());
  SettledInputs inputs;
  const PixelBounds frame{0, 0, 16, 12};
  // The area is 8 x 7 pixels, off the frame's origin and not square, so swapped axes or a lost
  // offset would move the repainted pixels.
  const PixelBounds area{3, 2, 11, 9};
  Pixels drawn(frame, 4, 0.0f);
  std::mt19937 random(7);
  // Values outside 0 to 1 would reveal any clamping on the way into the cache or out of it.
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (float& v : drawn.values) {
    v = value(random);
  }
  ASSERT_TRUE(cache.StoreSettled(key, 1, inputs.face, drawn.View(), area, true));

  Pixels source(frame, 4, 0.5f);
  // The fill of -7 lies outside the range of drawn values, so an untouched pixel cannot pass for a
  // restored one, or the other way round.
  Pixels output(frame, 4, -7.0f);
  ASSERT_TRUE(cache.Restore(key, source.View(), output.View(), area));
  for (std::int32_t y = frame.top; y < frame.bottom; ++y) {
    for (std::int32_t x = frame.left; x < frame.right; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * 16 + x) * 4;
      const bool inside = x >= area.left && x < area.right && y >= area.top && y < area.bottom;
      const float outside[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
      const float* expected = inside ? &drawn.values[at] : outside;
      // Comparing the 16 bytes of four floats is stricter than ==, which would accept -0.0 for
      // 0.0.
      EXPECT_EQ(std::memcmp(&output.values[at], expected, 16), 0) << x << "," << y;
    }
  }
  // A key of another channel count, or after an invalidation, writes nothing.
  Pixels untouched(frame, 4, -7.0f);
  MaskPreviewKey three = key;
  three.channels = 3;
  EXPECT_FALSE(cache.Restore(three, source.View(), untouched.View(), area));
  cache.Invalidate();
  EXPECT_FALSE(cache.Restore(key, source.View(), untouched.View(), area));
  EXPECT_EQ(untouched.values, std::vector<float>(untouched.values.size(), -7.0f));
}

}  // namespace
}  // namespace quorbelix::native
