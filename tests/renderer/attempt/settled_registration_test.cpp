/*
 * Checks how a render picks the registration offset that it treats as settled. The smoothed
 * alignment comes first, then the render's own neutral alignment and, only when no neutral
 * alignment was given at all, a registration cached for the same frame at another scale. The
 * fixture puts one such registration into a prepared-source cache; each test varies the inputs and
 * reads the result.
 */
#include "renderer/attempt/settled_registration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorbelix::native {
namespace {

using Cache = PreparedSourceCache;
using inference::LivePortraitDecodeTier;

// A prepared-source cache holding frame 7 at downsample 0.5 with a settled registration (3, -3).
class SettledRegistrationTest : public ::testing::Test {
 protected:
  SettledRegistrationTest() {
    Cache::Key key;
    key.epoch = 0;
    key.time = 7.0;
    key.downsample_x = 0.5;
    key.downsample_y = 0.5;
    key.source_identity = "half";
    key.input_bounds = {0, 0, 64, 48};
    key.component_count = 4;
    auto value = std::make_shared<Cache::Value>();
    Cache::Value::NeutralReadiness neutral;
    neutral.registration_valid = true;
    neutral.registration_dx = 3.0;
    neutral.registration_dy = -3.0;
    value->readiness.PublishFirstIfEmpty(std::move(neutral));
    cache_.Insert(key, value);
  }

  // Leaves the downsample factors at their defaults, which count as another scale than the cached
  // 0.5.
  SettledRegistrationInputs Inputs() const {
    SettledRegistrationInputs inputs;
    inputs.prepared_sources = &cache_;
    inputs.frame_time = 7.0;
    return inputs;
  }

  Cache cache_{{8, 100'000'000}};
};

TEST_F(SettledRegistrationTest, ChoosesTheSmoothedTheOwnOrTheOtherScaleRegistration) {
  const NeutralAlignmentResult own{1.0, 2.0, 0.9, true};
  const NeutralAlignmentResult own_invalid{1.0, 2.0, 0.1, false};
  const NeutralAlignmentResult smoothed{-4.0, 0.5, 0.8, true};
  const NeutralAlignmentResult smoothed_invalid{-4.0, 0.5, 0.8, false};
  // In "neither valid" nothing is found although the cache holds (3, -3): a neutral that exists
  // but is invalid does not open the way to the cache. A decoder mismatch rules the neutral out
  // only at the full tier; the preview and economy tiers still accept it.
  const struct {
    const char* name;
    bool matches;
    LivePortraitDecodeTier tier;
    const NeutralAlignmentResult* neutral;
    NeutralAlignmentResult smoothed;
    bool single_frame;
    std::uint64_t epoch;
    bool found;
    double dx;
    double dy;
  } cases[] = {
      {"smoothed wins", true, LivePortraitDecodeTier::kFull, &own, smoothed, false, 0, true, -4.0, 0.5},
      {"invalid smoothed falls back to own", true, LivePortraitDecodeTier::kFull, &own, smoothed_invalid,
       false, 0, true, 1.0, 2.0},
      {"neither valid", true, LivePortraitDecodeTier::kFull, &own_invalid, smoothed_invalid, false, 0, false,
       0, 0},
      {"neutral of another full decoder", false, LivePortraitDecodeTier::kFull, &own, smoothed, false, 0,
       false, 0, 0},
      {"another decoder at the preview tier", false, LivePortraitDecodeTier::kPreview, &own, smoothed_invalid,
       false, 0, true, 1.0, 2.0},
      {"another decoder at the economy tier", false, LivePortraitDecodeTier::kEconomy, &own, smoothed, false,
       0, true, -4.0, 0.5},
      {"no neutral: the other scale", true, LivePortraitDecodeTier::kFull, nullptr, smoothed, false, 0, true,
       3.0, -3.0},
      {"no neutral, single-frame source", true, LivePortraitDecodeTier::kFull, nullptr, smoothed, true, 0,
       false, 0, 0},
      {"no neutral, other cache generation", true, LivePortraitDecodeTier::kFull, nullptr, smoothed, false, 1,
       false, 0, 0},
  };
  for (const auto& entry : cases) {
    SettledRegistrationInputs inputs = Inputs();
    inputs.neutral_matches_decoder = entry.matches;
    inputs.decoder.tier = entry.tier;
    inputs.neutral_alignment = entry.neutral;
    inputs.smoothed = entry.smoothed;
    inputs.single_frame_source = entry.single_frame;
    inputs.prepared_epoch = entry.epoch;
    // 9 is a marker. When nothing is found, dx and dy must be left as they were, so the checks
    // below expect 9 again and not 0.
    SettledRegistration out{9.0, 9.0, false};
    ResolveSettledRegistration(inputs, out);
    EXPECT_EQ(out.found, entry.found) << entry.name;
    EXPECT_EQ(out.dx, entry.found ? entry.dx : 9.0) << entry.name;
    EXPECT_EQ(out.dy, entry.found ? entry.dy : 9.0) << entry.name;
  }
}

TEST_F(SettledRegistrationTest, TheSameScaleDoesNotCount) {
  SettledRegistrationInputs inputs = Inputs();
  inputs.neutral_matches_decoder = true;
  inputs.downsample_x = 0.5;
  inputs.downsample_y = 0.5;
  SettledRegistration out;
  ResolveSettledRegistration(inputs, out);
  EXPECT_FALSE(out.found);
  // One differing axis is enough to make it another scale: (0.5, 1.0) against the cached (0.5,
  // 0.5) finds the registration.
  inputs.downsample_y = 1.0;
  ResolveSettledRegistration(inputs, out);
  EXPECT_TRUE(out.found);
  EXPECT_EQ(out.dx, 3.0);
}

}  // namespace
}  // namespace quorbelix::native
