// The After Effects clip identity, frame clock, checkout plan and sequence frame index.

#include "host/adobe/after_effects/ae_frame_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorbelix::adobe::ae {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sixteen different bytes, 0 to 15, so that a swapped or dropped byte changes the digest.
std::array<std::uint8_t, 16> CountingUuid() {
  std::array<std::uint8_t, 16> uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(i);
  return uuid;
}

// Checks the hash function by itself first, on the well-known SHA-256 test message. If only the
// identities below fail, the fault lies in the layout of the hashed bytes and not in the hash.
TEST(AeClipIdentityTest, HashesTheTaggedLittleEndianLayout) {
  const std::string_view abc = "abc";
  std::string hex;
  for (const std::uint8_t byte :
       Sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half of the byte is written first: 0xba becomes "ba".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Reference digests of "ae-clip-v1", bytes 0..15, a = 1 and b = -2 as little-endian 64-bit,
  // the 32-bit content length and the content, computed outside this code.
  const auto uuid = CountingUuid();
  // The negative value pins the sign handling: -2 is hashed as fe followed by seven ff bytes. Any
  // change to the layout breaks these digests and with them the identities composed earlier.
  EXPECT_EQ(ComposeClipIdentity(uuid, 1, -2),
            "ae-clip-v1:264036206c172b31e7e2b3d047ff42d3cb8c15fcc6e1e38010e632f39ae4de2d");
  const std::uint8_t xyz[] = {'x', 'y', 'z'};
  EXPECT_EQ(ComposeClipIdentity(uuid, 1, -2, xyz),
            "ae-clip-v1:b17ba1d9c8aa11d4fd6982e970e944438371aa1b6cb3a6cab1129c6ab631a756");
}

TEST(AeClipIdentityTest, ChangesWithTheInputStateAndTellsNoContentFromZeros) {
  const auto uuid = CountingUuid();
  std::array<std::uint8_t, 16> state{};
  const std::string zeros = ComposeClipIdentity(uuid, 7, 9, state);
  // Eleven characters of "ae-clip-v1:" and 64 hexadecimal digits.
  EXPECT_EQ(zeros.size(), 75u);
  // Sixteen zero bytes are content, so they must not give the same identity as a call without
  // content.
  EXPECT_NE(zeros, ComposeClipIdentity(uuid, 7, 9));
  state[5] = 1;
  EXPECT_NE(zeros, ComposeClipIdentity(uuid, 7, 9, state));
  // The two numbers are not interchangeable: 7, 9 and 9, 7 name different clips.
  EXPECT_NE(ComposeClipIdentity(uuid, 7, 9), ComposeClipIdentity(uuid, 9, 7));
}

// A valid timing with the remapping and blending flags left at their defaults; the tests set those
// afterwards. In point and duration are in seconds.
AeLayerTiming Timing(double stretch, double rate, double in_point = 0.0, double duration = 10.0) {
  AeLayerTiming timing;
  timing.valid = true;
  timing.stretch = stretch;
  timing.native_frame_rate = rate;
  timing.in_point = in_point;
  timing.duration = duration;
  return timing;
}

// Source frames are counted only for valid, unstretched timing with a usable rate, no remapping
// and no blending. An in point of 1 s and a duration of 2 s give frames 25 to 25 + 50 - 1 = 74 at
// 25 per second, and 24 to 24 + 48 - 1 = 71 on the layer's 24. With a total time of 120500 ticks,
// 120.5 steps, the half step still counts as a frame, so the last is 120.
TEST(AeFrameClockTest, ChoosesTheClockFromTheLayerTiming) {
  const AeHostTime host{0, 1000, 24000, 240000};  // 24 frames per second, 10 seconds
  struct Case {
    const char* name;
    AeLayerTiming timing;
    AeHostTime host;
    AeClockKind kind;
    double first;
    double last;
  };
  AeLayerTiming remapped = Timing(1.0, 25.0);
  remapped.time_remapped = true;
  AeLayerTiming blended = Timing(1.0, 25.0);
  blended.frame_blending = true;
  AeLayerTiming invalid = Timing(1.0, 25.0);
  invalid.valid = false;
  const Case cases[] = {
      {"unstretched footage counts source frames", Timing(1.0, 25.0, 1.0, 2.0), host, AeClockKind::kSource,
       25, 74},
      {"stretched to 200 percent counts layer frames", Timing(2.0, 25.0, 1.0, 2.0), host, AeClockKind::kLayer,
       24, 71},
      {"time remapping counts layer frames", remapped, host, AeClockKind::kLayer, 0, 239},
      {"frame blending counts layer frames", blended, host, AeClockKind::kLayer, 0, 239},
      {"a still has no rate", Timing(1.0, 0.0), host, AeClockKind::kLayer, 0, 239},
      {"a rate of a million is refused", Timing(1.0, 1e6), host, AeClockKind::kLayer, 0, 239},
      {"invalid timing spans the total time", invalid, {0, 1000, 24000, 120500}, AeClockKind::kLayer, 0, 120},
      {"zero duration spans the total time", Timing(1.0, 25.0, 0.0, 0.0), host, AeClockKind::kLayer, 0, 239},
      {"no time step", Timing(1.0, 25.0), {0, 0, 24000, 240000}, AeClockKind::kSingle, 0, 0},
      {"no time scale", Timing(1.0, 25.0), {0, 1000, 0, 240000}, AeClockKind::kSingle, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AeFrameClock clock = SelectAeFrameClock(c.timing, c.host);
    EXPECT_EQ(clock.kind, c.kind);
    EXPECT_EQ(clock.first, c.first);
    EXPECT_EQ(clock.last, c.last);
    // Step and scale are carried over from the host unchanged, even by the single clock, where one
    // of them is zero.
    EXPECT_EQ(clock.step, c.host.time_step);
    EXPECT_EQ(clock.scale, c.host.time_scale);
  }
  EXPECT_EQ(SelectAeFrameClock(Timing(1.0, 25.0), host).rate, 25.0);
  EXPECT_EQ(SelectAeFrameClock(Timing(1.0, 25.0), host).Name(), "source");
  EXPECT_EQ(SelectAeFrameClock(Timing(2.0, 25.0), host).Name(), "layer");
  EXPECT_EQ(SelectAeFrameClock(Timing(1.0, 25.0), {0, 0, 1, 1}).Name(), "single");
}

// A layer clock keeps fractions of a frame, a source clock rounds down to whole frames, and a
// single clock has just frame 0. Ticks answers empty when the result is not finite or does not fit
// the host's range.
TEST(AeFrameClockTest, ConvertsBetweenTicksAndFrames) {
  AeFrameClock layer;
  layer.kind = AeClockKind::kLayer;
  layer.step = 2000000;
  layer.scale = 48000000;
  EXPECT_EQ(layer.Frame(3999999), 2.0);  // 1.9999995 is within 1e-6 of 2
  EXPECT_EQ(layer.Frame(3000000), 1.5);
  EXPECT_EQ(layer.Ticks(1.5), 3000000);
  AeFrameClock two = layer;
  two.step = 2;
  EXPECT_EQ(two.Ticks(-1.25), -3);  // halves away from zero
  EXPECT_EQ(two.Ticks(1.25), 3);
  // 1073.741823 x 2000000 is 2147483646, one below the largest 32-bit value. The next line asks
  // for 2147483800, which no longer fits.
  EXPECT_EQ(layer.Ticks(1073.741823), 2147483646);
  EXPECT_FALSE(layer.Ticks(1073.7419));  // beyond 2^31 - 1
  EXPECT_FALSE(layer.Ticks(kInf));
  EXPECT_FALSE(layer.Ticks(kNaN));

  AeFrameClock source;
  source.kind = AeClockKind::kSource;
  source.rate = 25.0;
  source.step = 100;
  source.scale = 2500;
  EXPECT_EQ(source.Ticks(10.0), 1050);  // the middle of source frame 10
  EXPECT_EQ(source.Frame(1050), 10.0);
  // A source frame lasts 2500 / 25 = 100 ticks here. Tick 999 is 9.99 frames and belongs to frame
  // 9; tick 1000 starts frame 10.
  EXPECT_EQ(source.Frame(999), 9.0);
  EXPECT_EQ(source.Frame(1000), 10.0);

  AeFrameClock single;
  EXPECT_EQ(single.Frame(12345), 0.0);
  EXPECT_FALSE(single.Ticks(0.0));
}

// Runs at 24 frames per second for any step, with frame n at tick n * step.
AeFrameClock LayerClock(std::int64_t step) {
  AeFrameClock clock;
  clock.kind = AeClockKind::kLayer;
  clock.step = step;
  clock.scale = 24 * step;
  return clock;
}

// The current frame holds id 0 and neighbours start at id 2. Times that differ by less than the
// tolerance become one entry, while distinct times that round to one tick stay separate entries
// with a common id.
TEST(AeCheckoutPlanTest, OneCheckoutPerNeighbourTickAndNeverIdOne) {
  const AeFrameClock clock = LayerClock(1000);
  const double frame = 5.0;
  // The current frame repeats and adds nothing, and 6.0000005 merges with 6.0. That leaves two
  // checkouts from four times.
  const std::vector<double> plan_times = {frame, frame + 1, frame + 1 + 5e-7, kInf};
  const AeCheckoutPlan plan = BuildCheckoutPlan(frame, 5000, plan_times, clock);
  ASSERT_EQ(plan.checkouts.size(), 2u);
  EXPECT_EQ(plan.checkouts[0].id, 0);
  EXPECT_EQ(plan.checkouts[0].ticks, 5000);
  EXPECT_EQ(plan.checkouts[1].time, 6.0);
  EXPECT_EQ(plan.checkouts[1].ticks, 6000);
  EXPECT_EQ(plan.checkouts[1].id, 2);
  EXPECT_EQ(plan.refused, 0u);  // the infinite time is skipped, not refused

  // Unsorted times; two on one host tick share an id; one on the current tick shares id 0.
  const std::vector<double> times = {9.0, 7.0004, kNaN, 7.0, 5.0003, -kInf, 8.0};
  const AeCheckoutPlan shared = BuildCheckoutPlan(frame, 5000, times, clock);
  std::vector<std::pair<double, std::int32_t>> got;
  for (const AeCheckout& checkout : shared.checkouts) got.emplace_back(checkout.time, checkout.id);
  // At 1000 ticks per frame, 5.0003 rounds to tick 5000 and takes id 0, and 7.0004 rounds to 7000
  // like 7.0, so both have id 2. Ids follow the sorted times, which gives 8.0 id 3 and 9.0 id 4.
  // NaN and the infinity drop out.
  const std::vector<std::pair<double, std::int32_t>> expected = {{5.0, 0},    {5.0003, 0}, {7.0, 2},
                                                                 {7.0004, 2}, {8.0, 3},    {9.0, 4}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(shared.Frames(), (std::vector<double>{5.0, 5.0003, 7.0, 7.0004, 8.0, 9.0}));
  // Find allows the same small difference: 7.0000005 finds the entry for 7.0, not the one for
  // 7.0004, and 7.5 finds none.
  ASSERT_TRUE(shared.Find(7.0000005));
  EXPECT_EQ(shared.Find(7.0000005)->time, 7.0);
  EXPECT_FALSE(shared.Find(7.5));

  // A time beyond the host's 32-bit ticks is refused.
  const std::vector<double> far = {6.0, 3e6};
  // 3e6 x 1000 is 3000000000 ticks, above 2147483647. The time 6.0 beside it is not counted as
  // refused.
  EXPECT_EQ(BuildCheckoutPlan(frame, 5000, far, clock).refused, 1u);
}

// The current frame is still planned although this clock cannot convert times to ticks. Of the
// four times, 0.0 is that frame and the infinity is skipped, which leaves 1.0 and 2.0 as the two
// refusals.
TEST(AeCheckoutPlanTest, TheSingleClockRefusesEveryNeighbour) {
  const std::vector<double> times = {0.0, 1.0, 2.0, kInf};
  const AeCheckoutPlan plan = BuildCheckoutPlan(0.0, 0, times, AeFrameClock{});
  ASSERT_EQ(plan.checkouts.size(), 1u);
  EXPECT_EQ(plan.checkouts[0].id, 0);
  EXPECT_EQ(plan.refused, 2u);
}

// With three frames the valid indices are 0 to 2, and a fractional time rounds down: 2.9 gives 2.
TEST(AeSequenceFrameIndexTest, OnlySourceFramesInsideTheSequence) {
  AeFrameClock source;
  source.kind = AeClockKind::kSource;
  source.rate = 24.0;
  EXPECT_EQ(AeSequenceFrameIndex(source, -0.0, 3), 0);
  EXPECT_EQ(AeSequenceFrameIndex(source, 2.9, 3), 2);
  EXPECT_FALSE(AeSequenceFrameIndex(source, 3.7, 3));
  EXPECT_FALSE(AeSequenceFrameIndex(source, 3.0, 3));
  // Cutting -0.1 towards zero would yield the valid index 0, so negative times have to be refused
  // before the conversion. Negative zero, tested above, still counts as frame 0.
  EXPECT_FALSE(AeSequenceFrameIndex(source, -0.1, 3));
  EXPECT_FALSE(AeSequenceFrameIndex(source, kNaN, 3));
  // The time 1.0 lies inside the sequence; it is refused because a layer clock does not count
  // source frames.
  EXPECT_FALSE(AeSequenceFrameIndex(LayerClock(1000), 1.0, 3));
}

}  // namespace
}  // namespace quorbelix::adobe::ae
