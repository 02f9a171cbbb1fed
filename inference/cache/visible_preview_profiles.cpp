/*
 * Turns timing samples of shown preview frames into per-workload statistics and limit warnings. A
 * sample is first classified, and only an accepted one reaches the table, where it joins the
 * profile with the same workload key or starts a new one. Stamps drawn from a counter in the table
 * record which profile was fed last and decide which one is evicted. The statistics read one
 * profile without changing it, taking percentiles from filtered values but counting recent stalls
 * from the raw ones.
 */
#include "inference/cache/visible_preview_profiles.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <span>

namespace quorbelix::inference {
namespace {

// Tests run from the highest bound down, so the first match wins: 19 samples give kStable, 20 give
// kMature, 2 give kUnprofiled.
ProfileConfidence ConfidenceForCount(std::size_t count) {
  return count >= 20  ? ProfileConfidence::kMature
         : count >= 8 ? ProfileConfidence::kStable
         : count >= 3 ? ProfileConfidence::kProvisional
                      : ProfileConfidence::kUnprofiled;
}

// Filters into a local copy, so the percentile helper, which receives a mutable span, cannot
// disturb the caller's arrival order. The stall count in ComputeVisiblePreviewStatistics still
// depends on that order after this call. Only the first count entries are real samples; the rest
// of the array is zero padding and must stay out of the span.
double FilteredP90(const std::array<double, kPreviewProfileWindow>& values, std::size_t count,
                   const AdaptivePreviewThresholds& thresholds) {
  std::array<double, kPreviewProfileWindow> kept{};
  const std::size_t kept_count = RetainWithoutIsolatedStalls(
      std::span<const double>(values.data(), count), thresholds.visible_stall_floor_ms, thresholds, kept);
  return NearestRankPercentile(std::span<double>(kept.data(), kept_count), 0.9);
}

}  // namespace

// Frames of similar size share a key and so pool their samples: 1920 x 1080 is 2,073,600 pixels
// and lands in kUpTo2_5Mp, 3840 x 2160 is 8,294,400 and lands in kUpTo9Mp.
VisiblePreviewWorkload ClassifyVisiblePreviewWorkload(std::uint64_t pixels, bool nonlinear_transfer,
                                                      bool temporal) {
  VisiblePreviewWorkload workload;
  workload.resolution = pixels <= 2'500'000   ? VisibleResolutionClass::kUpTo2_5Mp
                        : pixels <= 5'000'000 ? VisibleResolutionClass::kUpTo5Mp
                        : pixels <= 9'000'000 ? VisibleResolutionClass::kUpTo9Mp
                                              : VisibleResolutionClass::kOver9Mp;
  workload.transfer = nonlinear_transfer ? VisibleTransferClass::kNonlinear : VisibleTransferClass::kIdentity;
  workload.temporal = temporal ? VisibleTemporalClass::kEnabled : VisibleTemporalClass::kOff;
  return workload;
}

// The order of the tests decides the answer when several apply. Bad numbers win over everything,
// so a cache hit with an invalid latency is kInvalid, and a cache hit that was also cold is
// kDecodedCacheHit.
VisibleSampleDisposition ClassifyVisiblePreviewSample(const VisiblePreviewSample& sample) {
  if (!IsValidPreviewTier(sample.tier)) return VisibleSampleDisposition::kInvalid;
  if (!IsValidPreviewLatency(sample.admitted_to_visible_ms)) return VisibleSampleDisposition::kInvalid;
  if (!IsValidPreviewLatency(sample.neural_ms)) return VisibleSampleDisposition::kInvalid;
  // Exactly -1.0 is the marker for an unknown time and must bypass the latency check; other values
  // have to pass it.
  if (sample.change_to_visible_ms != -1.0 && !IsValidPreviewLatency(sample.change_to_visible_ms)) {
    return VisibleSampleDisposition::kInvalid;
  }
  if (sample.decoded_cache_hit) return VisibleSampleDisposition::kDecodedCacheHit;
  if (sample.cold_or_analysis || !sample.warm) return VisibleSampleDisposition::kColdOrAnalysis;
  const bool interrupted =
      std::any_of(sample.interruptions.begin(), sample.interruptions.end(), [](bool b) { return b; });
  const bool complete =
      std::all_of(sample.completion_flags.begin(), sample.completion_flags.end(), [](bool b) { return b; });
  return interrupted || !complete ? VisibleSampleDisposition::kIncomplete
                                  : VisibleSampleDisposition::kAccepted;
}

VisibleSampleDisposition AddVisiblePreviewSample(VisiblePreviewProfileTable& table,
                                                 const VisiblePreviewSample& sample) {
  const VisibleSampleDisposition disposition = ClassifyVisiblePreviewSample(sample);
  if (disposition != VisibleSampleDisposition::kAccepted) return disposition;
  try {
    auto found = std::find_if(table.profiles.begin(), table.profiles.end(),
                              [&](const VisiblePreviewProfile& p) { return p.workload == sample.workload; });
    // The profile is remembered by index because the reserve and erase below can invalidate
    // iterators.
    std::size_t index = 0;
    if (found == table.profiles.end()) {
      VisiblePreviewProfile fresh;
      fresh.workload = sample.workload;
      // Both reservations come before the eviction, so a failed allocation throws while the old
      // profiles are still in place.
      fresh.samples.reserve(kPreviewProfileWindow);
      table.profiles.reserve(table.profiles.size() + 1);
      // Nothing below allocates, so the table changes all at once or not at all.
      if (table.profiles.size() >= kVisibleProfileLimit) {
        table.profiles.erase(
            std::min_element(table.profiles.begin(), table.profiles.end(),
                             [](const VisiblePreviewProfile& a, const VisiblePreviewProfile& b) {
                               // Stamps grow with each accepted sample, so the smallest belongs to
                               // the profile that has gone longest without one.
                               return a.use_sequence < b.use_sequence;
                             }));
      }
      table.profiles.push_back(std::move(fresh));
      index = table.profiles.size() - 1;
    } else {
      index = static_cast<std::size_t>(found - table.profiles.begin());
      // A copied vector need not keep its capacity, so room for the whole window is secured again
      // before the sample is added.
      table.profiles[index].samples.reserve(kPreviewProfileWindow);
    }
    // Zero means a new table or a counter that wrapped past its maximum. Profiles are then
    // renumbered from 1 in table order, and the counter continues above them: with 3 profiles they
    // get 1, 2, 3 and the current one is restamped 4.
    if (table.next_use_sequence == 0) {
      std::uint64_t stamp = 0;
      for (VisiblePreviewProfile& profile : table.profiles) profile.use_sequence = ++stamp;
      table.next_use_sequence = table.profiles.size() + 1;
    }
    VisiblePreviewProfile& profile = table.profiles[index];
    profile.use_sequence = table.next_use_sequence;
    table.next_use_sequence = profile.use_sequence + 1;
    // Dropping the front entry first keeps the size within the reserved window and the order
    // oldest first.
    if (profile.samples.size() >= kPreviewProfileWindow) profile.samples.erase(profile.samples.begin());
    // The clamp covers a neural time longer than the visible time: 120 ms with 90 neural stores
    // 30, while 40 ms with 55 neural stores 0 instead of -15.
    profile.samples.push_back({sample.tier, sample.admitted_to_visible_ms,
                               std::max(0.0, sample.admitted_to_visible_ms - sample.neural_ms)});
  } catch (const std::bad_alloc&) {
    return VisibleSampleDisposition::kInvalid;
  }
  return VisibleSampleDisposition::kAccepted;
}

// The pointer refers into the table's vector and can dangle after the next
// AddVisiblePreviewSample. A lookup does not renew the stamp, so it does not protect a profile
// from eviction.
const VisiblePreviewProfile* FindVisiblePreviewProfile(const VisiblePreviewProfileTable& table,
                                                       const VisiblePreviewWorkload& workload) {
  for (const VisiblePreviewProfile& profile : table.profiles) {
    if (profile.workload == workload) return &profile;
  }
  return nullptr;
}

VisiblePreviewStatistics ComputeVisiblePreviewStatistics(const VisiblePreviewProfile& profile,
                                                         PreviewTier tier, double neural_p90_ms,
                                                         const AdaptivePreviewThresholds& thresholds) {
  VisiblePreviewStatistics statistics;
  const std::size_t n = profile.samples.size();
  const std::size_t count = std::min(n, kPreviewProfileWindow);
  statistics.sample_count = count;
  statistics.confidence = ConfidenceForCount(n);
  std::array<double, kPreviewProfileWindow> all{};
  std::array<double, kPreviewProfileWindow> of_tier{};
  std::size_t tier_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Picks the newest count entries, still oldest first; a profile of 40 samples with a window of
    // 32 would be read from index 8 to 39.
    const ComparableVisiblePreviewSample& sample = profile.samples[n - count + i];
    // Samples of every tier feed the non-neural cost, so a tier that was never shown can still be
    // projected.
    all[i] = sample.non_neural_ms;
    if (sample.tier == tier) of_tier[tier_count++] = sample.admitted_to_visible_ms;
  }
  statistics.tier_sample_count = tier_count;
  statistics.non_neural_p90_ms = FilteredP90(all, count, thresholds);
  // NaN needs its own test because std::max would return it when it is the first argument;
  // negative values become 0.
  const double neural = std::isnan(neural_p90_ms) ? 0.0 : std::max(neural_p90_ms, 0.0);
  statistics.projected_tier_p90_ms = neural + statistics.non_neural_p90_ms;
  if (tier_count > 0) statistics.observed_tier_p90_ms = FilteredP90(of_tier, tier_count, thresholds);
  // The guard keeps the start index from going below zero. With 12 tier samples and a window of 5,
  // indices 7 to 11 are checked.
  if (tier_count >= thresholds.visible_stall_window) {
    for (std::size_t i = tier_count - static_cast<std::size_t>(thresholds.visible_stall_window);
         i < tier_count; ++i) {
      // A time equal to the floor is not a stall.
      if (of_tier[i] > thresholds.visible_stall_floor_ms) ++statistics.recent_tier_stalls;
    }
  }
  // Three samples of any tier suffice here, as for kProvisional, whereas the observed warning
  // needs eight of this very tier. Both limits are exclusive.
  statistics.projected_over_limit = tier == PreviewTier::kFull && n >= 3 &&
                                    statistics.projected_tier_p90_ms > thresholds.visible_projected_limit_ms;
  statistics.observed_over_limit =
      statistics.observed_tier_p90_ms > thresholds.visible_observed_limit_ms && tier_count >= 8;
  statistics.recent_stalls_over_limit = tier_count >= thresholds.visible_stall_window &&
                                        statistics.recent_tier_stalls >= thresholds.visible_stall_count;
  return statistics;
}

}  // namespace quorbelix::inference
