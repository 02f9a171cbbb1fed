/*
 * Pins down two free functions: one turns an integer index into a mode or refuses it with a
 * status, the other turns a mode and a reduced flag into an analysis radius.
 */
#include "tracking/primitives/temporal_consistency_mode.h"

#include <gtest/gtest.h>

namespace quorbelix {
namespace {

TEST(TemporalConsistencyModeTest, ValidIndicesAreStoredOthersRefusedWithTheModeUntouched) {
  for (std::int32_t index : {0, 1, 2}) {
    TemporalConsistencyMode mode = TemporalConsistencyMode::kStrong;
    // The start value has to differ from the mode being asked for, or a call that stores nothing
    // would still pass; index 2 therefore starts from kOff.
    if (index == 2) mode = TemporalConsistencyMode::kOff;
    ASSERT_TRUE(ValidateTemporalConsistencyMode(index, mode).ok());
    EXPECT_EQ(static_cast<std::int32_t>(mode), index);
  }
  for (std::int32_t index : {3, -1, 1 << 30}) {
    TemporalConsistencyMode mode = TemporalConsistencyMode::kStandard;
    const Status status = ValidateTemporalConsistencyMode(index, mode);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << index;
    EXPECT_EQ(status.message, "Temporal Consistency index must be in [0,2].");
    EXPECT_EQ(mode, TemporalConsistencyMode::kStandard) << index;
  }
}

TEST(TemporalConsistencyModeTest, AnalysisRadius) {
  struct Case {
    TemporalConsistencyMode mode;
    bool reduced;
    std::int32_t radius;
  };
  // Reduced caps the radius at 1, so 2 and 4 both become 1 while 0 stays 0. The cast 7 matches no
  // mode named here and must give 0.
  const Case cases[] = {
      {TemporalConsistencyMode::kOff, false, 0},           {TemporalConsistencyMode::kStandard, false, 2},
      {TemporalConsistencyMode::kStrong, false, 4},        {TemporalConsistencyMode::kOff, true, 0},
      {TemporalConsistencyMode::kStandard, true, 1},       {TemporalConsistencyMode::kStrong, true, 1},
      {static_cast<TemporalConsistencyMode>(7), false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemporalAnalysisRadius(c.mode, c.reduced), c.radius)
        << static_cast<int>(c.mode) << (c.reduced ? " reduced" : "");
  }
}

}  // namespace
}  // namespace quorbelix
