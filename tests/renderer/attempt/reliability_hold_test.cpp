#include "renderer/attempt/reliability_hold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorbelix::native {
namespace {

HoldSample Present(int offset, float value) { return {offset, true, true, value}; }

TEST(HoldTriangular, WeighsOneTwoThreeTwoOneAndNeedsTheInnerSample) {
  const struct {
    const char* name;
    std::vector<HoldSample> samples;
    float expected;
  } cases[] = {
      {"centre only", {Present(0, 0.5F)}, 0.5F},
      {"outer sample without its inner one",
       {Present(-2, 1.0F), {-1, false, true, 0.9F}, Present(0, 0.4F), Present(1, 0.7F), Present(2, 0.1F)},
       static_cast<float>((3 * 0.4 + 2 * 0.7 + 0.1) / 6)},
      {"all five",
       {Present(-2, 0.1F), Present(-1, 0.2F), Present(0, 0.3F), Present(1, 0.4F), Present(2, 0.5F)},
       static_cast<float>((0.1 + 2 * 0.2 + 3 * 0.3 + 2 * 0.4 + 0.5) / 9)},
      {"centre marked unusable still counts",
       {{0, true, false, 0.6F}, Present(1, 0.0F)},
       static_cast<float>(3 * 0.6 / 5)},
      {"an unusable inner sample drops its side",
       {Present(0, 1.0F), {1, true, false, 0.0F}, Present(2, 0.0F)},
       1.0F},
      {"the later duplicate wins", {Present(0, 0.9F), Present(0, 0.3F)}, 0.3F},
      {"offsets beyond two are ignored", {Present(0, 0.3F), Present(3, 0.0F), Present(-3, 0.0F)}, 0.3F},
  };
  for (const auto& entry : cases) {
    EXPECT_FLOAT_EQ(HoldTriangular(entry.samples), entry.expected) << entry.name;
  }
}

TEST(HoldTriangular, NothingToHoldIsNaN) {
  EXPECT_TRUE(std::isnan(HoldTriangular({})));
  const std::vector<HoldSample> absent_centre = {{0, false, true, 0.5F}, Present(1, 0.5F)};
  EXPECT_TRUE(std::isnan(HoldTriangular(absent_centre)));
  const std::vector<HoldSample> no_centre = {Present(-1, 0.5F), Present(1, 0.5F)};
  EXPECT_TRUE(std::isnan(HoldTriangular(no_centre)));
}

}  // namespace
}  // namespace quorbelix::native
