#pragma once
// The After Effects render path's pure pieces of time and identity: a SHA-256 of bytes, the clip
// identity "ae-clip-v1:", the frame clock of a layer (frame indices to and from the host's
// 32-bit ticks), the plan of neighbour-frame checkouts and the frame file of an image sequence.
// Nothing here calls the host or keeps state; everything is thread-safe.
//
// Frame times are frame indices as doubles in the layer's clock; two times are the same frame
// when they differ by less than kFrameEpsilon.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/adobe/host_access/ae_host_queries.h"

namespace quorbelix::adobe::ae {

inline constexpr double kFrameEpsilon = 1e-6;

// The SHA-256 of the bytes (all zero only when the digest library fails).
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

// "ae-clip-v1:" and 64 lowercase hexadecimal digits: the SHA-256 of "ae-clip-v1", the 16 UUID
// bytes, a and b as little-endian 64-bit, the content length as little-endian 32-bit and the
// content. The render path passes the composition item id and layer id as a and b, and either no
// content or the input layer's 16-byte state word.
std::string ComposeClipIdentity(std::span<const std::uint8_t, 16> uuid, std::int64_t a, std::int64_t b,
                                std::span<const std::uint8_t> content = {});

// The host's time of one call, in ticks (time scale ticks per second, time step ticks a frame).
struct AeHostTime {
  std::int64_t current_time = 0;
  std::int64_t time_step = 0;
  std::int64_t time_scale = 0;
  std::int64_t total_time = 0;
};

enum class AeClockKind : std::uint8_t { kSource = 0, kLayer = 1, kSingle = 2 };

// How a layer's frames are counted: in source frames (footage played at its own rate, unstretched,
// without time remapping or frame blending), in layer frames of the composition, or as a single
// frame when the host's time base is unusable.
struct AeFrameClock {
  AeClockKind kind = AeClockKind::kSingle;
  double rate = 0.0;       // source frames per second (source clock only)
  std::int64_t step = 0;   // ticks per frame
  std::int64_t scale = 0;  // ticks per second
  double first = 0.0;      // first frame index of the clip
  double last = 0.0;       // last frame index of the clip

  // The frame index at a host time.
  double Frame(std::int64_t ticks) const;
  // The host time of a frame index (the middle of a source frame); none for a non-finite time,
  // the single clock, or a time outside the host's 32-bit range.
  std::optional<std::int64_t> Ticks(double frame) const;
  // "source", "layer" or "single".
  std::string_view Name() const;
};

AeFrameClock SelectAeFrameClock(const AeLayerTiming& timing, const AeHostTime& host);

struct AeCheckout {
  double time = 0.0;
  std::int64_t ticks = 0;
  std::int32_t id = 0;
};

struct AeCheckoutPlan {
  std::vector<AeCheckout> checkouts;  // the current frame first
  std::uint64_t refused = 0;          // times that have no host tick

  // The first checkout within kFrameEpsilon of the time.
  std::optional<AeCheckout> Find(double time) const;
  std::vector<double> Frames() const;
};

// The current frame as checkout 0, then every other distinct, finite planned time in ascending
// order; times on one host tick share a checkout id, new ids count from 2 (1 is the pre-render's
// probe of the host's request).
AeCheckoutPlan BuildCheckoutPlan(double frame, std::int64_t current_ticks, std::span<const double> times,
                                 const AeFrameClock& clock);

// The frame file of an image sequence of `count` files that holds the frame: floor of the time,
// for the source clock and a finite time in [0, count) only.
std::optional<std::int64_t> AeSequenceFrameIndex(const AeFrameClock& clock, double frame, std::int64_t count);

}  // namespace quorbelix::adobe::ae
