/*
 * Converts between host ticks and frame numbers, and plans which frames to check out.
 * SelectAeFrameClock picks a source, layer or single clock from the layer's timing; Frame and
 * Ticks then follow that kind, and BuildCheckoutPlan uses Ticks to give each wanted time a tick
 * and an id. One shared epsilon decides when two frame times count as equal. Clip identities are
 * hashed here too.
 */
#include "host/adobe/after_effects/ae_frame_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "host/adobe/host_access/little_endian.h"
#include "rights/crypto.h"

namespace quorbelix::adobe::ae {
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
  rights::crypto::Sha256Digest digest{};
  if (!rights::crypto::Sha256Of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                digest)) {
    digest.fill(0);
  }
  return digest;
}

std::string ComposeClipIdentity(std::span<const std::uint8_t, 16> uuid, std::int64_t a, std::int64_t b,
                                std::span<const std::uint8_t> content) {
  constexpr std::string_view kTag = "ae-clip-v1";
  std::vector<std::uint8_t> bytes(kTag.begin(), kTag.end());
  bytes.insert(bytes.end(), uuid.begin(), uuid.end());
  AppendLittleEndian<std::int64_t>(bytes, a);
  AppendLittleEndian<std::int64_t>(bytes, b);
  // The content's length goes in before its bytes, and the parts before it have fixed sizes, so
  // different inputs cannot run together into the same byte string. Changing the order or a width
  // changes the identities.
  AppendLittleEndian<std::uint32_t>(bytes, static_cast<std::uint32_t>(content.size()));
  bytes.insert(bytes.end(), content.begin(), content.end());
  const auto digest = Sha256(bytes);
  std::string hex;
  rights::crypto::HexEncode(digest.data(), digest.size(), hex);
  return "ae-clip-v1:" + hex;
}

double AeFrameClock::Frame(std::int64_t ticks) const {
  switch (kind) {
    case AeClockKind::kLayer: {
      const double x = static_cast<double>(ticks) / static_cast<double>(step);
      const double nearest = std::round(x);
      // Snaps only near a whole frame; a time between frames stays fractional, so 250 ticks at
      // step 100 give 2.5.
      return std::fabs(x - nearest) < kFrameEpsilon ? nearest : x;
    }
    case AeClockKind::kSource:
      // The epsilon keeps a product that rounding left just below a whole frame from dropping to
      // the frame before.
      return std::floor(rate * static_cast<double>(ticks) / static_cast<double>(scale) + kFrameEpsilon);
    case AeClockKind::kSingle: break;
  }
  return 0.0;
}

std::optional<std::int64_t> AeFrameClock::Ticks(double frame) const {
  if (!std::isfinite(frame)) return std::nullopt;
  double u = 0.0;
  switch (kind) {
    case AeClockKind::kLayer: u = frame * static_cast<double>(step); break;
    // Aims at the middle of the frame, so rounding to a tick stays away from its edges: at rate 25
    // and scale 100, frame 2 becomes tick 10, and Frame floors 2.5 back to 2.
    case AeClockKind::kSource: u = (frame + 0.5) / rate * static_cast<double>(scale); break;
    case AeClockKind::kSingle: return std::nullopt;
  }
  if (!std::isfinite(u)) return std::nullopt;
  const double rounded = std::round(u);
  // Ticks must fit a signed 32-bit value despite the wider return type; the test is done in
  // double, before the cast.
  if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(rounded);
}

std::string_view AeFrameClock::Name() const {
  switch (kind) {
    case AeClockKind::kSource: return "source";
    case AeClockKind::kLayer: return "layer";
    case AeClockKind::kSingle: break;
  }
  return "single";
}

AeFrameClock SelectAeFrameClock(const AeLayerTiming& timing, const AeHostTime& host) {
  AeFrameClock clock;
  clock.step = host.time_step;
  clock.scale = host.time_scale;
  // Leaves before a zero or negative step or scale can become a divisor.
  if (clock.step < 1 || clock.scale < 1) return clock;
  const double step = static_cast<double>(clock.step);
  const double scale = static_cast<double>(clock.scale);
  if (timing.valid && std::isfinite(timing.in_point) && std::isfinite(timing.duration) &&
      timing.duration > 0.0) {
    const double end = timing.in_point + timing.duration;
    const bool unstretched = std::isfinite(timing.stretch) && std::fabs(timing.stretch - 1.0) <= 1e-9;
    const double rate = timing.native_frame_rate;
    // Source frames can be counted only while layer time runs straight along media time; stretch,
    // remapping, blending or an unusable rate leads to the layer clock.
    if (unstretched && !timing.time_remapped && !timing.frame_blending && std::isfinite(rate) && rate > 0.0 &&
        rate < 1000000.0) {
      clock.kind = AeClockKind::kSource;
      clock.rate = rate;
      clock.first = std::floor(timing.in_point * rate + kFrameEpsilon);
      // The end is exclusive and last is inclusive: from 0 to 2 seconds at rate 25, last is 50 - 1
      // = 49. The max keeps at least one frame for a very short layer.
      clock.last = std::max(clock.first, std::ceil(end * rate - kFrameEpsilon) - 1.0);
    } else {
      const double d = step / scale;
      clock.kind = AeClockKind::kLayer;
      // Rounds up to the first whole step at or after the in point: 0.05 s with steps of 0.04 s is
      // 1.25, so first is 2.
      clock.first = std::ceil(timing.in_point / d - kFrameEpsilon);
      clock.last = std::max(clock.first, std::ceil(end / d - kFrameEpsilon) - 1.0);
    }
    return clock;
  }
  clock.kind = AeClockKind::kLayer;
  // Without usable layer timing the range comes from the host's total time: 1000 ticks at step 40
  // give a last frame of 24.
  clock.last = std::max(std::ceil(static_cast<double>(host.total_time) / step - kFrameEpsilon) - 1.0, 0.0);
  return clock;
}

std::optional<AeCheckout> AeCheckoutPlan::Find(double time) const {
  for (const AeCheckout& checkout : checkouts) {
    if (std::fabs(checkout.time - time) < kFrameEpsilon) return checkout;
  }
  return std::nullopt;
}

std::vector<double> AeCheckoutPlan::Frames() const {
  std::vector<double> frames;
  frames.reserve(checkouts.size());
  for (const AeCheckout& checkout : checkouts) frames.push_back(checkout.time);
  return frames;
}

AeCheckoutPlan BuildCheckoutPlan(double frame, std::int64_t current_ticks, std::span<const double> times,
                                 const AeFrameClock& clock) {
  AeCheckoutPlan plan;
  // The current frame leads the plan with id 0 and the host's own ticks, not ticks recomputed from
  // the frame.
  plan.checkouts.push_back({frame, current_ticks, 0});
  std::vector<double> sorted(times.begin(), times.end());
  // NaN has no place in an ordering; it is skipped below like every non-finite time.
  std::erase_if(sorted, [](double t) { return std::isnan(t); });
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> distinct;
  for (const double t : sorted) {
    // Because the times are sorted, comparing with the last kept one is enough to drop
    // near-duplicates.
    if (distinct.empty() || !(std::fabs(t - distinct.back()) < kFrameEpsilon)) distinct.push_back(t);
  }
  std::map<std::int64_t, std::int32_t> ids{{current_ticks, 0}};
  // Ids belong to ticks, so times that round to the same tick share one. The clock's own tick for
  // this frame may differ from the host's, and it maps to 0 as well.
  if (const auto own = clock.Ticks(frame)) ids.emplace(*own, 0);
  std::int32_t next_id = 2;
  for (const double t : distinct) {
    if (!std::isfinite(t) || std::fabs(t - frame) < kFrameEpsilon) continue;
    const auto ticks = clock.kind == AeClockKind::kSingle ? std::nullopt : clock.Ticks(t);
    if (!ticks) {
      // Counts finite times that have no tick, which on a single clock is every time but the
      // current one; infinite times are skipped uncounted.
      ++plan.refused;
      continue;
    }
    auto [it, added] = ids.emplace(*ticks, next_id);
    if (added) ++next_id;
    plan.checkouts.push_back({t, *ticks, it->second});
  }
  return plan;
}

std::optional<std::int64_t> AeSequenceFrameIndex(const AeFrameClock& clock, double frame,
                                                 std::int64_t count) {
  // The range is checked before the cast, with count exclusive: for a count of 50, frame 49.9
  // gives index 49 and frame 50 gives nothing.
  if (clock.kind != AeClockKind::kSource || !std::isfinite(frame) || frame < 0.0 ||
      frame >= static_cast<double>(count)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::floor(frame));
}

}  // namespace quorbelix::adobe::ae
