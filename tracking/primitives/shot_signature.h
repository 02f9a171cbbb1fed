#pragma once
// Shot signatures: a small fingerprint of a frame, the distance between two of them, the test
// for a cut between two consecutive frames and the search for the shot around a frame. Face
// tracks never run across a cut, and neighbouring frames are borrowed only within one shot.
//
// Rows: row 0 is the top row of the picture. A view's data points at the top row's first byte;
// a negative row stride walks a bottom-up image upwards in memory.
//
// Errors: only ComputeShotSignature fails, with code 7 "Invalid shot signature image." and a
// cleared (invalid) signature. Every comparison treats an invalid signature as maximally
// different (distance 1), and every boundary test as missing (a cut).
//
// Threading: pure functions of their arguments; the lookup of ShotAround is called on the
// caller's thread. Any number may run at once.
//
// Cost: a signature reads a fixed 128 x 128 grid of samples whatever the frame's size, and a
// distance is one pass over 48 histogram bins and 1,024 thumbnail cells.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/status.h"

namespace quorbelix {

enum class ShotSampleDepth : std::int32_t {
  kUnsigned8 = 0,   // values 0..255
  kUnsigned16 = 1,  // values 0..65535
  kFloat32 = 2,     // values as stored; 0..1 is the range read
};

// The interleaved image a signature is computed from. The caller owns the pixels.
struct ShotPixelView {
  const unsigned char* data = nullptr;  // first byte of the top row
  std::int64_t row_stride_bytes = 0;    // from one row to the next; negative for bottom-up images
  std::int32_t width = 0;               // at least 32
  std::int32_t height = 0;              // at least 32
  std::int32_t channels = 0;            // 1 grey, 3 RGB, 4 RGBA (the fourth channel is ignored)
  ShotSampleDepth depth = ShotSampleDepth::kUnsigned8;
};

inline constexpr int kShotLumaBins = 32;
inline constexpr int kShotChromaBins = 8;
inline constexpr int kShotThumbnailSide = 32;

// 1,072 floats and a flag. A default or failed signature is all zero and not valid.
struct ShotSignature {
  std::array<float, kShotLumaBins> luma_histogram{};                       // Rec. 709 luma; sums to 1
  std::array<float, kShotChromaBins> blue_difference_histogram{};          // (B - Y) / 1.8556 + 0.5
  std::array<float, kShotChromaBins> red_difference_histogram{};           // (R - Y) / 1.5748 + 0.5
  std::array<float, kShotThumbnailSide * kShotThumbnailSide> thumbnail{};  // mean luma, top row first
  bool valid = false;  // set only by a successful ComputeShotSignature
};

// The thresholds of the cut test. Every caller uses these values.
struct ShotBoundaryThresholds {
  double low = 0.2;        // a jump below this is never a cut
  double high = 0.45;      // a jump at or above this is a cut (when isolated and a local peak)
  double ratio = 2.0;      // between low and high, the jump must be this many times the larger
                           // neighbouring jump
  double isolation = 0.5;  // the distances across the boundary, two frames apart, must exceed
                           // this fraction of the jump
};

// The first and last frame of a shot; both inclusive.
struct ShotRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  friend bool operator==(const ShotRange&, const ShotRange&) = default;
};

// Fills `signature` from a 128 x 128 grid of samples: grid row r reads image row
// trunc((r + 0.5) x height / 128), grid column c image column trunc((c + 0.5) x width / 128),
// and thumbnail cell (i, j) is the mean luma of grid rows 4i..4i+3 and columns 4j..4j+3.
// Samples read as values in [0, 1] (8-bit / 255, 16-bit / 65535, floats as stored); NaN,
// infinite and negative values read as 0, values above 1 as 1. A grey sample is R = G = B.
//
// The signature is cleared first. The view is refused (code 7 "Invalid shot signature image.")
// unless data is set, width and height are at least 32, channels is 1, 3 or 4, the depth is
// one of the three above and |row_stride_bytes| covers width x channels samples.
Status ComputeShotSignature(const ShotPixelView& view, ShotSignature& signature);

// In [0, 1]: half a histogram term (one minus the weighted intersections, 0.6 luma, 0.2 each
// colour difference) plus half a structure term ((1 - r) / 2 for the Pearson correlation r of
// the thumbnails; two flat thumbnails have r = 1, one flat thumbnail r = 0). 1 when either
// signature is not valid.
double ShotSignatureDistance(const ShotSignature& a, const ShotSignature& b);

// Whether the boundary between `previous` and `current` is a cut. `before` is the frame before
// `previous` and `after` the frame after `current`; null when there is none. The jump must be
// isolated (the distances from `before` to `current` and from `previous` to `after` exceed
// `isolation` times it, so a one-frame flash on either side is no cut) and a strict local peak;
// then it is a cut at or above `high`, or at or above `low` when it is at least `ratio` times
// the larger neighbouring jump.
bool IsShotCut(const ShotSignature* before, const ShotSignature& previous, const ShotSignature& current,
               const ShotSignature* after, const ShotBoundaryThresholds& thresholds);

// Frame number to its signature, or none. An empty function has none for every frame.
using ShotSignatureLookup = std::function<std::optional<ShotSignature>(std::int64_t frame)>;

// The shot around `frame` within [max(lower_limit, clip_first), min(upper_limit, clip_last)].
// A frame outside that range gives (frame, frame) without a lookup. The boundary after frame b
// is a cut when IsShotCut says so, or when a signature it needs is missing or invalid (b and
// b + 1 always, b - 1 when b > clip_first, b + 2 when b + 2 <= clip_last); each such boundary
// adds one to *missing, which is set to 0 first when given. The answer lies within the range
// and holds the frame.
ShotRange ShotAround(std::int64_t frame, std::int64_t lower_limit, std::int64_t upper_limit,
                     std::int64_t clip_first, std::int64_t clip_last, const ShotSignatureLookup& lookup,
                     int* missing, const ShotBoundaryThresholds& thresholds);

}  // namespace quorbelix
