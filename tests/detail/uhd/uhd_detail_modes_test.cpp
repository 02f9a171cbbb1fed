// The UHD detail mode validators, the denoise radius and the enhanced-detail references.

#include "detail/uhd/uhd_detail_modes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "detail/generated/enhanced_detail_references.h"

namespace quorbelix {
namespace {

TEST(UhdDetailModes, ValidationAndRadius) {
  UhdDetailReprojectionMode reprojection = UhdDetailReprojectionMode::kAuto;
  EXPECT_TRUE(ValidateUhdDetailReprojectionMode(2, reprojection).ok());
  EXPECT_EQ(reprojection, UhdDetailReprojectionMode::kAlways);
  // The values on either side of the three modes are refused, and the enum keeps its last valid
  // value instead of falling back to a default.
  for (const int bad : {-1, 3}) {
    const Status status = ValidateUhdDetailReprojectionMode(bad, reprojection);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "UHD detail reprojection mode must be Off, Auto, or Always.");
    EXPECT_EQ(reprojection, UhdDetailReprojectionMode::kAlways);
  }
  UhdDetailTemporalDenoiseMode denoise = UhdDetailTemporalDenoiseMode::kOff;
  EXPECT_TRUE(ValidateUhdDetailTemporalDenoiseMode(3, denoise).ok());
  EXPECT_EQ(denoise, UhdDetailTemporalDenoiseMode::kRobust);
  const Status bad = ValidateUhdDetailTemporalDenoiseMode(4, denoise);
  EXPECT_EQ(bad.message, "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
  EXPECT_EQ(denoise, UhdDetailTemporalDenoiseMode::kRobust);

  EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::kOff, false), 0);
  EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::kStandard, false), 1);
  EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::kStrong, false), 2);
  EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::kRobust, false), 2);
  // The flag overrides the mode: the same robust setting that gave radius 2 now gives 0.
  EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::kRobust, true), 0);
  // This function takes the raw integer and treats mode 3 differently from the denoise radius
  // above: it yields 0, not 2. Values outside the known modes also yield 0 rather than an error.
  for (const auto& [mode, radius] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) {
    EXPECT_EQ(DetailConsistencyRadius(mode, false), radius) << mode;
    EXPECT_EQ(DetailConsistencyRadius(mode, true), 0) << mode;
  }
}

TEST(UhdDetailModes, NativeDimensionRoundsHalfAwayAndClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double footprint;
    // 700.5 separates the rounding rules, since half-to-even would give 700. Infinity maps to 512
    // while the finite 1e300 maps to 2048, so non-finite input must be handled before the clamp.
    // The clamp in turn must come before the conversion to int, which is undefined for a value
    // that large.
    int side;
  } cases[] = {{511.5, 512}, {700.5, 701},  {700.49, 700},       {2047.5, 2048}, {3000, 2048},  //
               {-5, 512},    {1e300, 2048}, {std::nan(""), 512}, {inf, 512},     {-inf, 512}};
  for (const auto& c : cases) EXPECT_EQ(UhdDetailNativeDimension(c.footprint), c.side) << c.footprint;
}

TEST(UhdDetailModes, CombinedWindowPairsEachTimeWithTheOtherRadius) {
  CombinedTemporalFrameWindow window;
  // Time 10 takes radius 2 and time 12 takes radius 1, giving 8..12 and 11..13, whose union is
  // 8..13. Pairing each time with its own radius would give 9..14 instead.
  ASSERT_TRUE(ComputeCombinedTemporalFrameWindow(10, 12, 1, 2, 0, 100, window).ok());
  EXPECT_EQ(window.first, 8.0);
  EXPECT_EQ(window.last, 13.0);
  // The limits cut 8 to 9 and 13 to 12.5; a fractional limit is kept and not rounded to a whole
  // frame.
  ASSERT_TRUE(ComputeCombinedTemporalFrameWindow(10, 12, 1, 2, 9, 12.5, window).ok());
  EXPECT_EQ(window.first, 9.0);
  EXPECT_EQ(window.last, 12.5);

  const double nan = std::nan("");
  // Only the first case has valid arguments: its window 9..11 lies wholly below 20..30, so it is
  // reported as empty. The others fail on reversed limits, a negative radius or a non-finite
  // value.
  const struct {
    double a, b;
    int ra, rb;
    double lo, hi;
    const char* message;
  } failures[] = {
      {10, 10, 1, 1, 20, 30, "Combined temporal frame window is empty."},
      {10, 12, 1, 2, 30, 20, "Combined temporal frame window is invalid."},
      {10, 12, -1, 2, 0, 100, "Combined temporal frame window is invalid."},
      {10, 12, 1, -2, 0, 100, "Combined temporal frame window is invalid."},
      {nan, 12, 1, 2, 0, 100, "Combined temporal frame window is invalid."},
      {10, 12, 1, 2, 0, std::numeric_limits<double>::infinity(),
       "Combined temporal frame window is invalid."},
  };
  for (const auto& f : failures) {
    // Non-zero start values make the reset on failure visible.
    window = {5, 6};
    const Status status = ComputeCombinedTemporalFrameWindow(f.a, f.b, f.ra, f.rb, f.lo, f.hi, window);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << f.message;
    EXPECT_EQ(status.message, f.message);
    EXPECT_EQ(window.first, 0.0);
    EXPECT_EQ(window.last, 0.0);
  }
}

TEST(EnhancedDetailReferences, GridAndNeighbours) {
  EXPECT_TRUE(SelectEnhancedDetailReferences(5, 0).empty());
  EXPECT_TRUE(SelectEnhancedDetailReferences(5, 3).empty());
  // Frame 8 is a multiple of 4, the grid step in mode 2, so it is its own single reference with
  // full weight.
  const auto on_grid = SelectEnhancedDetailReferences(8, 2);
  ASSERT_EQ(on_grid.size(), 1u);
  EXPECT_EQ(on_grid[0].offset, 0);
  EXPECT_EQ(on_grid[0].weight, 1.0f);
  struct Case {
    std::int64_t frame;
    int mode;
    int before;
    float before_weight;
    int after;
    float after_weight;
  };
  // Weights fall linearly with distance to the grid. Frame 5 in mode 2 lies between 4 and 8, so
  // the nearer frame gets 3/4. Frame -1 lies between -4 and 0, which needs division rounding down;
  // truncation towards zero would pick the wrong interval. Mode 1 uses a step of 2, placing frame
  // 7 midway between 6 and 8.
  for (const Case& c :
       {Case{5, 2, -1, 0.75f, 3, 0.25f}, Case{-1, 2, -3, 0.25f, 1, 0.75f}, Case{7, 1, -1, 0.5f, 1, 0.5f}}) {
    const auto refs = SelectEnhancedDetailReferences(c.frame, c.mode);
    ASSERT_EQ(refs.size(), 2u) << c.frame;
    EXPECT_EQ(refs[0].offset, c.before) << c.frame;
    EXPECT_EQ(refs[0].weight, c.before_weight) << c.frame;
    EXPECT_EQ(refs[1].offset, c.after) << c.frame;
    EXPECT_EQ(refs[1].weight, c.after_weight) << c.frame;
  }
}

TEST(UhdDetailModes, StrengthCurves) {
  using M = UhdDetailReprojectionMode;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Suppression gives zero in every mode tested, even Always. Always ignores the size of the
  // footprint but still needs a positive number, so 0 and NaN switch both strengths off.
  struct Case {
    M mode;
    double footprint;
    bool suppressed;
    double activation;
    double preservation;
  };
  // Auto: preservation rises over 512..576 and activation over 512..768.
  for (const Case& c :
       {Case{M::kOff, 2000.0, false, 0.0, 0.0}, Case{M::kAlways, 100.0, false, 1.0, 1.0},
        Case{M::kAlways, 2000.0, true, 0.0, 0.0}, Case{M::kAlways, nan, false, 0.0, 0.0},
        Case{M::kAlways, 0.0, false, 0.0, 0.0}, Case{M::kAuto, 512.0, false, 0.0, 0.0},
        Case{M::kAuto, 544.0, false, 0.015625 * (3.0 - 0.25), 0.5},
        Case{M::kAuto, 576.0, false, 0.0625 * 2.5, 1.0}, Case{M::kAuto, 640.0, false, 0.5, 1.0},
        Case{M::kAuto, 768.0, false, 1.0, 1.0}, Case{M::kAuto, 768.0, true, 0.0, 0.0}}) {
    // Both ramps are smoothsteps, t * t * (3 - 2t). At footprint 544 activation has t = 32 / 256 =
    // 0.125, about 0.043, while preservation has t = 32 / 64 = 0.5 and is already 0.5. Source
    // preservation therefore leads activation throughout the Auto ramp.
    EXPECT_DOUBLE_EQ(UhdDetailActivationStrength(c.mode, c.footprint, c.suppressed), c.activation)
        << c.footprint;
    EXPECT_DOUBLE_EQ(UhdSourcePreservationStrength(c.mode, c.footprint, c.suppressed), c.preservation)
        << c.footprint;
  }
}

}  // namespace
}  // namespace quorbelix
