#pragma once
// Visible preview profiles: what the user actually saw, from admission of a render to the frame
// on screen, grouped by a coarse workload key, and the three warnings the preview policy acts on
// (the full tier projected too slow, a tier observed too slow, a tier that stalled on screen).
//
// The table lives in memory only, one per effect instance; the owner serialises access. Pure
// functions on the caller's values; the statistics work on fixed arrays without allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "inference/cache/preview_profiles.h"

namespace quorbelix::inference {

inline constexpr std::size_t kVisibleProfileLimit = 16;

struct VisiblePreviewWorkload {
  VisibleResolutionClass resolution = VisibleResolutionClass::kUpTo2_5Mp;
  VisibleTransferClass transfer = VisibleTransferClass::kIdentity;
  VisibleTemporalClass temporal = VisibleTemporalClass::kOff;

  bool operator==(const VisiblePreviewWorkload&) const = default;
};

struct VisiblePreviewSample {
  VisiblePreviewWorkload workload;
  PreviewTier tier = PreviewTier::kPreview;
  double admitted_to_visible_ms = 0.0;
  double change_to_visible_ms = -1.0;  // -1 when unknown
  double neural_ms = 0.0;
  std::array<bool, 3> completion_flags{};  // all must be set
  bool warm = false;                       // unset: cold
  bool decoded_cache_hit = false;
  bool cold_or_analysis = false;
  std::array<bool, 4> interruptions{};  // any one set: incomplete
};

enum class VisibleSampleDisposition : std::int32_t {
  kAccepted = 0,
  kDecodedCacheHit = 1,
  kColdOrAnalysis = 2,
  kIncomplete = 3,
  kInvalid = 4,
};

struct ComparableVisiblePreviewSample {
  PreviewTier tier = PreviewTier::kPreview;
  double admitted_to_visible_ms = 0.0;
  double non_neural_ms = 0.0;  // max(0, admitted_to_visible_ms - neural_ms)

  bool operator==(const ComparableVisiblePreviewSample&) const = default;
};

struct VisiblePreviewProfile {
  VisiblePreviewWorkload workload;
  std::vector<ComparableVisiblePreviewSample> samples;  // oldest first, at most 32
  std::uint64_t use_sequence = 0;
};

struct VisiblePreviewProfileTable {
  std::vector<VisiblePreviewProfile> profiles;  // at most 16
  std::uint64_t next_use_sequence = 0;          // 0: nothing stamped since the table was made
};

struct VisiblePreviewStatistics {
  std::uint64_t sample_count = 0;
  std::uint64_t tier_sample_count = 0;
  ProfileConfidence confidence = ProfileConfidence::kUnprofiled;
  double non_neural_p90_ms = 0.0;
  double projected_tier_p90_ms = 0.0;
  double observed_tier_p90_ms = 0.0;
  std::uint64_t recent_tier_stalls = 0;
  bool projected_over_limit = false;
  bool observed_over_limit = false;
  bool recent_stalls_over_limit = false;

  bool operator==(const VisiblePreviewStatistics&) const = default;
};

// Pixel bounds 2,500,000, 5,000,000 and 9,000,000 are inclusive.
VisiblePreviewWorkload ClassifyVisiblePreviewWorkload(std::uint64_t pixels, bool nonlinear_transfer,
                                                      bool temporal);

VisibleSampleDisposition ClassifyVisiblePreviewSample(const VisiblePreviewSample& sample);
// Only an accepted sample changes the table (evicting the least recently stamped of 16
// profiles, dropping the oldest of 32 samples). An allocation failure answers kInvalid and
// leaves the table as it was.
VisibleSampleDisposition AddVisiblePreviewSample(VisiblePreviewProfileTable& table,
                                                 const VisiblePreviewSample& sample);

const VisiblePreviewProfile* FindVisiblePreviewProfile(const VisiblePreviewProfileTable& table,
                                                       const VisiblePreviewWorkload& workload);

VisiblePreviewStatistics ComputeVisiblePreviewStatistics(const VisiblePreviewProfile& profile,
                                                         PreviewTier tier, double neural_p90_ms,
                                                         const AdaptivePreviewThresholds& thresholds);

}  // namespace quorbelix::inference
