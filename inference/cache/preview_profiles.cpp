/*
 * Keeps learnt preview timings per identity and turns them into statistics. A passive sample
 * enters through the add function, which validates identity and sample before it touches the
 * database, finds or creates the record, stamps its recency and hands over to the recording
 * function. That one classifies the sample and either bumps a counter or appends to the rolling
 * window. The statistics read the window without changing it: isolated stalls are dropped from a
 * copy first, then percentiles are taken from what remains. There is no locking, so callers that
 * share a database must serialise their calls.
 */
#include "inference/cache/preview_profiles.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorbelix::inference {
namespace {

// Counters stick at the limit instead of wrapping, and a value that is already above the limit is
// pulled back down to it.
std::uint64_t SaturatingIncrement(std::uint64_t value) {
  return value >= kAdaptiveCounterLimit ? kAdaptiveCounterLimit : value + 1;
}

// Accepts both letter cases and does not normalise them, so the same digest in upper and lower
// case passes here but makes two different identities under the exact string comparison.
bool IsSha256TextOrEmpty(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Must reject exactly what ClassifyPassivePreviewSample calls kInvalid, because adding relies on
// it to refuse a sample before a record is created or evicted. Latency and headroom are checked
// only without pressure; a pressure event stores neither, so a NaN latency does not disqualify it.
bool IsSampleInvalidForAdding(const PassivePreviewSample& sample) {
  const auto pressure = static_cast<std::int32_t>(sample.pressure);
  if (pressure < 0 || pressure > 2) return true;
  return pressure == 0 &&
         (!IsValidPreviewLatency(sample.neural_latency_ms) || !IsValidPreviewHeadroom(sample.headroom));
}

}  // namespace

// This and the following overloads have no default case, which lets compilers warn when a new
// enumerator lacks a text. A value cast from outside the enumeration falls through to the final
// return.
const char* ToString(MovingTierAvailabilityReason reason) {
  switch (reason) {
    case MovingTierAvailabilityReason::kAvailable: return "available";
    case MovingTierAvailabilityReason::kNoAdmittedMovingDescriptor: return "no-admitted-moving-descriptor";
    case MovingTierAvailabilityReason::kNoQualifiedMovingTier: return "no-qualified-moving-tier";
  }
  return "unknown";
}

const char* ToString(ProfileConfidence confidence) {
  switch (confidence) {
    case ProfileConfidence::kUnprofiled: return "unprofiled";
    case ProfileConfidence::kProvisional: return "provisional";
    case ProfileConfidence::kStable: return "stable";
    case ProfileConfidence::kMature: return "mature";
  }
  return "invalid";
}

const char* ToString(VisibleResolutionClass resolution) {
  switch (resolution) {
    case VisibleResolutionClass::kUpTo2_5Mp: return "up-to-2.5mp";
    case VisibleResolutionClass::kUpTo5Mp: return "up-to-5mp";
    case VisibleResolutionClass::kUpTo9Mp: return "up-to-9mp";
    case VisibleResolutionClass::kOver9Mp: return "over-9mp";
  }
  return "invalid";
}

const char* ToString(VisibleTransferClass transfer) {
  switch (transfer) {
    case VisibleTransferClass::kIdentity: return "identity";
    case VisibleTransferClass::kNonlinear: return "nonlinear";
  }
  return "invalid";
}

const char* ToString(VisibleTemporalClass temporal) {
  switch (temporal) {
    case VisibleTemporalClass::kOff: return "off";
    case VisibleTemporalClass::kEnabled: return "enabled";
  }
  return "invalid";
}

bool IsValidPreviewLatency(double latency_ms) { return std::isfinite(latency_ms) && latency_ms >= 0.0; }

bool IsValidPreviewHeadroom(double headroom) {
  // The unknown marker is compared exactly, so -1.0 passes while -0.5 or -1.0001 is refused.
  return std::isfinite(headroom) && (headroom == -1.0 || (headroom >= 0.0 && headroom <= 1.0));
}

bool IsSafeIdentityLabel(std::string_view text, bool required) {
  if (text.empty()) return !required;
  if (text.size() > 160) return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  if (text.find("..") != std::string_view::npos) return false;
  // Catches a drive-relative form such as "C:name", which holds no separator and would pass the
  // checks above. Only a single leading letter counts, so "cuda:0" is accepted.
  if (text.size() >= 2 && IsAsciiLetter(static_cast<unsigned char>(text[0])) && text[1] == ':') return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and compare below 0x20; the cast
    // keeps non-ASCII UTF-8 text acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool ValidatePreviewProfileIdentity(const PreviewProfileIdentity& identity, std::string* error) {
  if (error != nullptr) error->clear();
  // Returns false in each case, so a rule can report and leave in one statement, also when the
  // caller passed no error string.
  const auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  if (!IsValidPreviewTier(identity.tier)) return fail("preview profile tier is invalid");
  if (identity.device_id < 0) return fail("preview profile device index must be non-negative");
  // Holds pointers, so no identity string is copied. The order decides which field is named when
  // several are bad. The driver identity and the two digests are left out because they may be
  // empty; they have their own checks below.
  const std::pair<const char*, const std::string*> required[] = {
      {"policy_version", &identity.policy_version},
      {"plugin_build_identity", &identity.plugin_build_identity},
      {"platform", &identity.platform},
      {"cpu_identity", &identity.cpu_identity},
      {"system_memory_class", &identity.system_memory_class},
      {"operating_context_identity", &identity.operating_context_identity},
      {"provider", &identity.provider},
      {"device_identity", &identity.device_identity},
      {"runtime_identity", &identity.runtime_identity},
      {"model_identity", &identity.model_identity},
      {"decoder_descriptor", &identity.decoder_descriptor},
      {"precision", &identity.precision},
      {"input_dimensions", &identity.input_dimensions},
      {"preprocessing_identity", &identity.preprocessing_identity},
      {"device_memory_class", &identity.device_memory_class},
  };
  for (const auto& [name, value] : required) {
    if (!IsSafeIdentityLabel(*value, true))
      return fail(std::string("unsafe or missing profile identity field: ") + name);
  }
  if (!IsSafeIdentityLabel(identity.driver_identity, false)) return fail("unsafe profile driver identity");
  if (!IsSha256TextOrEmpty(identity.provider_artifact_sha256) ||
      !IsSha256TextOrEmpty(identity.provider_configuration_sha256)) {
    return fail("provider identities must be empty or SHA-256 values");
  }
  return true;
}

// The order of the tests is the precedence. Pressure wins over everything else, so it is counted
// even with unusable measurements. Bad measurements come next, so an interrupted sample with a NaN
// latency is kInvalid, not kIncomplete. A sample flagged as both cache hit and cold start counts
// only as a cache hit.
SampleDisposition ClassifyPassivePreviewSample(const PassivePreviewSample& sample) {
  const auto pressure = static_cast<std::int32_t>(sample.pressure);
  if (pressure < 0 || pressure > 2) return SampleDisposition::kInvalid;
  if (pressure != 0) return SampleDisposition::kPressureEvent;
  if (!IsValidPreviewLatency(sample.neural_latency_ms) || !IsValidPreviewHeadroom(sample.headroom)) {
    return SampleDisposition::kInvalid;
  }
  if (sample.cache_hit) return SampleDisposition::kCacheHit;
  if (sample.cold_start) return SampleDisposition::kColdStart;
  const bool interrupted = sample.interruptions[0] || sample.interruptions[1] || sample.interruptions[2];
  return sample.completed && !interrupted ? SampleDisposition::kAccepted : SampleDisposition::kIncomplete;
}

SampleDisposition RecordPassivePreviewSample(PreviewProfileRecord& record,
                                             const PassivePreviewSample& sample) {
  const SampleDisposition disposition = ClassifyPassivePreviewSample(sample);
  switch (disposition) {
    case SampleDisposition::kInvalid: return disposition;
    case SampleDisposition::kPressureEvent:
      if (sample.pressure == RuntimePressureSignal::kMemoryPressure) {
        record.memory_pressure = SaturatingIncrement(record.memory_pressure);
      } else {
        record.out_of_memory = SaturatingIncrement(record.out_of_memory);
      }
      // Pressure on the full tier postpones promotion until more samples have been accepted. With
      // 40 accepted the floor becomes 48; a second event at 40 leaves it there, and one at 44
      // raises it to 52. The outer max means the floor never moves down. Taking the larger of
      // window length and count covers a record whose count lags behind its window.
      if (record.identity.tier == PreviewTier::kFull) {
        const std::uint64_t evidence =
            std::max<std::uint64_t>(record.samples.size(), record.accepted_sample_count);
        record.promotion_not_before_accepted_sample_count = std::max(
            record.promotion_not_before_accepted_sample_count, NextAdaptiveStableEvidenceFloor(evidence));
      }
      return disposition;
    case SampleDisposition::kCacheHit:
      record.cache_hits = SaturatingIncrement(record.cache_hits);
      return disposition;
    case SampleDisposition::kColdStart:
      record.cold_starts = SaturatingIncrement(record.cold_starts);
      return disposition;
    case SampleDisposition::kIncomplete:
      record.incomplete = SaturatingIncrement(record.incomplete);
      return disposition;
    case SampleDisposition::kAccepted: break;
  }
  // Lifts a lagging count to the window length before the window changes: 10 samples with a count
  // of 0 give 10 here and 11 after the increment. Done after the erase below, a full window would
  // lift it to 31 only and lose one sample.
  record.accepted_sample_count = std::max<std::uint64_t>(record.accepted_sample_count, record.samples.size());
  // The oldest sample sits at the front; dropping it before the append keeps the window within its
  // limit and in time order, which the stall detection depends on.
  if (record.samples.size() >= kPreviewProfileWindow) record.samples.erase(record.samples.begin());
  record.samples.push_back({sample.neural_latency_ms, sample.headroom});
  record.accepted_sample_count = SaturatingIncrement(record.accepted_sample_count);
  return disposition;
}

SampleDisposition AddPassivePreviewSample(PreviewProfileDatabase& database,
                                          const PreviewProfileIdentity& identity,
                                          const PassivePreviewSample& sample, std::string* error) {
  if (error != nullptr) error->clear();
  if (!ValidatePreviewProfileIdentity(identity, error)) return SampleDisposition::kInvalid;
  // Has to come before the lookup: past this point a new identity may evict an old record, which
  // an unusable sample must not cause.
  if (IsSampleInvalidForAdding(sample)) {
    if (error != nullptr) *error = "passive preview sample is invalid";
    return SampleDisposition::kInvalid;
  }
  PreviewProfileRecord* record = FindPreviewProfile(database, identity);
  if (record == nullptr) {
    PreviewProfileRecord fresh;
    fresh.identity = identity;
    database.profiles.reserve(database.profiles.size() + 1);  // a failure here leaves everything as it was
    if (database.profiles.size() >= kPreviewProfileLimit) {
      // With equal stamps the first one in the vector is evicted. The new record is not in the
      // vector yet, so its stamp of 0 cannot make it the victim.
      const auto oldest = std::min_element(database.profiles.begin(), database.profiles.end(),
                                           [](const PreviewProfileRecord& a, const PreviewProfileRecord& b) {
                                             return a.use_sequence < b.use_sequence;
                                           });
      database.profiles.erase(oldest);
    }
    database.profiles.push_back(std::move(fresh));
    // Taken after the erase and the append, since both can move elements. The vector keeps its
    // size from here on, so the pointer stays valid until the sample is recorded.
    record = &database.profiles.back();
  }
  // Renumbers when the next stamp is unset or has reached the limit, keeping relative recency.
  // Stamps 10, 7 and 0 (a record just created) become 3, 2 and 1, and the next stamp is 4, which
  // the current record then takes. Sorting pointers leaves the records in place, so `record` still
  // points at the right one.
  if (database.next_use_sequence == 0 || database.next_use_sequence >= kAdaptiveCounterLimit) {
    std::vector<PreviewProfileRecord*> order;
    order.reserve(database.profiles.size());
    for (PreviewProfileRecord& each : database.profiles) order.push_back(&each);
    std::stable_sort(order.begin(), order.end(),
                     [](const PreviewProfileRecord* a, const PreviewProfileRecord* b) {
                       return a->use_sequence < b->use_sequence;
                     });
    std::uint64_t stamp = 0;
    for (PreviewProfileRecord* each : order) each->use_sequence = ++stamp;
    database.next_use_sequence = database.profiles.size() + 1;
  }
  // The stamp is below the limit here, so adding one reaches the limit at most, and the next call
  // then renumbers. The next stamp thus stays above those handed out.
  record->use_sequence = database.next_use_sequence;
  database.next_use_sequence = record->use_sequence + 1;
  return RecordPassivePreviewSample(*record, sample);
}

// A linear scan, fine for the small number of profiles. The result points into the vector and is
// invalid once profiles are added or removed.
const PreviewProfileRecord* FindPreviewProfile(const PreviewProfileDatabase& database,
                                               const PreviewProfileIdentity& identity) {
  // Profiles of one machine share most fields; the decoder, model and tier tell them apart
  // first, so most mismatches cost one or two short comparisons.
  for (const PreviewProfileRecord& record : database.profiles) {
    const PreviewProfileIdentity& other = record.identity;
    if (other.tier != identity.tier || other.decoder_descriptor != identity.decoder_descriptor ||
        other.model_identity != identity.model_identity) {
      continue;
    }
    // The tests above only skip early; equality of the whole identity decides, so a differing
    // driver or digest still means another profile.
    if (other == identity) return &record;
  }
  return nullptr;
}

PreviewProfileRecord* FindPreviewProfile(PreviewProfileDatabase& database,
                                         const PreviewProfileIdentity& identity) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting const away is allowed because the caller's database is not const.
  return const_cast<PreviewProfileRecord*>(FindPreviewProfile(std::as_const(database), identity));
}

double NearestRankPercentile(std::span<double> values, double q) {
  if (values.empty()) return 0.0;
  // Repeated calls on the same values skip the sort, so asking for several percentiles costs one
  // sort.
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  // Ranks count from 1 and nothing is interpolated. For 10 values, q 0.5 gives rank 5 and index 4,
  // while q 0.95 gives ceil(9.5) = 10 and index 9. A rank of 0 maps to the smallest value and one
  // past the end to the largest.
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  const std::size_t position = k == 0 ? 0 : std::min(values.size(), k) - 1;
  return values[position];
}

std::size_t RetainWithoutIsolatedStalls(std::span<const double> values, double floor,
                                        const AdaptivePreviewThresholds& thresholds,
                                        std::array<double, kPreviewProfileWindow>& kept) {
  // Keeps the newest values, and also bounds the fixed-size arrays below.
  if (values.size() > kPreviewProfileWindow) values = values.subspan(values.size() - kPreviewProfileWindow);
  const std::size_t n = values.size();
  if (n <= 2) {
    std::copy(values.begin(), values.end(), kept.begin());
    return n;
  }
  // The median needs sorted data, but the window scan needs time order, so a copy is sorted.
  std::array<double, kPreviewProfileWindow> sorted{};
  std::copy(values.begin(), values.end(), sorted.begin());
  const double median = NearestRankPercentile(std::span<double>(sorted.data(), n), 0.5);
  // With the default factor 3 and floor 450, a median of 100 gives 450 and a median of 200 gives
  // 600, so a slow but steady profile is not treated as stalling.
  const double threshold = std::max(floor, thresholds.stall_median_factor * median);
  // Clamped to between 1 and n, so the scan below runs at least once even when there are fewer
  // values than the configured window.
  std::size_t window = thresholds.stall_window == 0
                           ? 1
                           : static_cast<std::size_t>(std::min<std::uint64_t>(thresholds.stall_window, n));
  std::array<bool, kPreviewProfileWindow> above{};
  for (std::size_t i = 0; i < n; ++i) above[i] = values[i] > threshold;
  // real[i]: some window holding i holds stall_count or more values above the threshold.
  std::array<bool, kPreviewProfileWindow> real{};
  for (std::size_t start = 0; start + window <= n; ++start) {
    std::uint64_t count = 0;
    for (std::size_t i = start; i < start + window; ++i) count += above[i] ? 1 : 0;
    // By default, 100, 100, 900, 100, 100 has one value above 450, short of 3, so the 900 is
    // dropped. Five times 100 followed by three times 900 still has median 100, but the last
    // window holds three stalls, so they stay.
    if (count >= thresholds.stall_count) {
      // Marks the ordinary values of the window too; that has no effect, as the flag matters only
      // for values above the threshold.
      for (std::size_t i = start; i < start + window; ++i) real[i] = true;
    }
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!above[i] || real[i]) kept[count++] = values[i];
  }
  return count;
}

PreviewSampleStatistics ComputePreviewSampleStatistics(const PreviewProfileRecord& record,
                                                       const AdaptivePreviewThresholds& thresholds) {
  return ComputePreviewSampleStatistics(record.samples, record.accepted_sample_count,
                                        record.promotion_not_before_accepted_sample_count, thresholds);
}

PreviewSampleStatistics ComputePreviewSampleStatistics(std::span<const ComparablePreviewSample> samples,
                                                       std::uint64_t accepted_sample_count,
                                                       std::uint64_t promotion_floor,
                                                       const AdaptivePreviewThresholds& thresholds) {
  PreviewSampleStatistics statistics;
  const std::size_t length = samples.size();
  statistics.samples = length;
  statistics.accepted_samples = std::max<std::uint64_t>(accepted_sample_count, length);
  statistics.promotion_floor = promotion_floor;
  // Confidence follows the samples held in the window, not the accepted total: 7 samples are
  // provisional and 8 are stable.
  statistics.confidence = length >= 20  ? ProfileConfidence::kMature
                          : length >= 8 ? ProfileConfidence::kStable
                          : length >= 3 ? ProfileConfidence::kProvisional
                                        : ProfileConfidence::kUnprofiled;
  // One unknown headroom makes the whole result unknown, and the minimum then stays at 0. The
  // length test is needed because all_of is true for an empty range.
  statistics.headroom_known =
      length > 0 && std::all_of(samples.begin(), samples.end(),
                                [](const ComparablePreviewSample& s) { return s.headroom >= 0.0; });
  if (statistics.headroom_known) {
    double minimum = samples.front().headroom;
    for (const ComparablePreviewSample& s : samples) minimum = std::min(minimum, s.headroom);
    statistics.minimum_headroom = std::min(minimum, 1.0);
  }
  // A caller may pass more than 32 samples. Only the newest 32 feed the percentiles (of 40, those
  // from index 8), while confidence and headroom look at the whole span.
  const std::size_t window = std::min(length, kPreviewProfileWindow);
  std::array<double, kPreviewProfileWindow> latencies{};
  for (std::size_t i = 0; i < window; ++i) latencies[i] = samples[length - window + i].neural_latency_ms;
  std::array<double, kPreviewProfileWindow> kept{};
  const std::size_t kept_count = RetainWithoutIsolatedStalls(
      std::span<const double>(latencies.data(), window), thresholds.stall_floor_ms, thresholds, kept);
  statistics.isolated_stalls_removed = window - kept_count;
  // Sorted once; the later percentiles read the same sorted values.
  const std::span<double> kept_values(kept.data(), kept_count);
  // This call sorts `kept` in place, so its time order is gone afterwards.
  statistics.p50_ms = NearestRankPercentile(kept_values, 0.5);
  statistics.p90_ms = NearestRankPercentile(kept_values, 0.9);
  statistics.p95_ms = NearestRankPercentile(kept_values, 0.95);
  // Looks at up to five of the newest samples, fewer if the history or the configured window is
  // shorter. It reads the unfiltered samples against the fixed floor, so a single late stall that
  // the percentiles ignore still shows up here. A latency equal to the floor does not count.
  const std::size_t recent =
      static_cast<std::size_t>(std::min<std::uint64_t>({length, thresholds.stall_window, std::uint64_t{5}}));
  for (std::size_t i = length - recent; i < length; ++i) {
    if (samples[i].neural_latency_ms > thresholds.stall_floor_ms) ++statistics.recent_stalls;
  }
  return statistics;
}

std::uint64_t NextAdaptiveStableEvidenceFloor(std::uint64_t count) {
  // Comparing against the limit less 8 avoids adding first and overflowing for huge counts.
  return count < kAdaptiveCounterLimit - 8 ? count + 8 : kAdaptiveCounterLimit;
}

}  // namespace quorbelix::inference
